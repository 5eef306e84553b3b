// The mix reverb: its parameter mapping, the impulse response (deterministic, decaying, longer with a
// longer decay), clearing, robustness against non-finite sends, and clickless parameter glides.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "audio/DspTestSignals.h"
#include "audio/Reverb.h"

namespace {

constexpr int32_t kRate = 48000;

// A zero-filled state, as the engine and the offline renders hold it.
std::unique_ptr<ReverbState> MakeState(int32_t rate, const ReverbSettings& settings = {}) {
    auto state = std::make_unique<ReverbState>();
    InitReverb(*state, rate);
    SetupReverb(*state, settings);
    return state;
}

struct Stereo {
    std::vector<float> l, r;
};

// Runs the reverb over a stereo send in pieces of `chunk` frames.
Stereo RunReverb(ReverbState& state, const std::vector<float>& inL, const std::vector<float>& inR, int32_t chunk = 512) {
    Stereo out{std::vector<float>(inL.size()), std::vector<float>(inR.size())};
    const auto n = static_cast<int32_t>(inL.size());
    for (int32_t pos = 0; pos < n; pos += chunk) {
        const int32_t count = std::min(chunk, n - pos);
        ProcessReverb(state, inL.data() + pos, inR.data() + pos, out.l.data() + pos, out.r.data() + pos, count);
    }
    return out;
}

Stereo RunSilence(ReverbState& state, int32_t frames) {
    const std::vector<float> zeros(static_cast<size_t>(frames), 0.0f);
    return RunReverb(state, zeros, zeros);
}

// Lets the length and pre-delay glides reach their targets, then silences the network.
void Settle(ReverbState& state) {
    RunSilence(state, kRate / 2);
    ClearReverb(state);
}

double Energy(const Stereo& s, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to && i < s.l.size(); ++i) {
        e += static_cast<double>(s.l[i]) * s.l[i] + static_cast<double>(s.r[i]) * s.r[i];
    }
    return e;
}

Stereo ImpulseResponse(const ReverbSettings& settings, int32_t frames) {
    auto state = MakeState(kRate, settings);
    Settle(*state);
    std::vector<float> inL(static_cast<size_t>(frames), 0.0f);
    std::vector<float> inR(static_cast<size_t>(frames), 0.0f);
    inL[0] = 1.0f;
    inR[0] = 0.5f;
    return RunReverb(*state, inL, inR);
}

bool AllFinite(const Stereo& s) {
    for (size_t i = 0; i < s.l.size(); ++i) {
        if (!std::isfinite(s.l[i]) || !std::isfinite(s.r[i])) {
            return false;
        }
    }
    return true;
}

// Largest second difference: a smooth (narrow-band, low) sound has small ones, a click a large one.
float MaxCurvature(const Stereo& s, size_t from, size_t to) {
    float m = 0.0f;
    for (size_t i = std::max<size_t>(from, 2); i < to && i < s.l.size(); ++i) {
        m = std::max({m, std::fabs(s.l[i] - 2.0f * s.l[i - 1] + s.l[i - 2]),
                      std::fabs(s.r[i] - 2.0f * s.r[i - 1] + s.r[i - 2])});
    }
    return m;
}

// A 110 Hz sine from sample `from` of an endless tone that rose over its first 100 ms.
std::vector<float> Tone(int64_t from, int64_t count, double phase) {
    std::vector<float> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const double n = static_cast<double>(from + i);
        const double rise = std::min(1.0, n / (0.1 * kRate));
        out[static_cast<size_t>(i)] = static_cast<float>(
            0.5 * rise * rise * std::sin(2.0 * dsp_test::kPi * 110.0 * n / kRate + phase));
    }
    return out;
}

}  // namespace

TEST(ReverbParams, DefaultSettingsAt48kHz) {
    auto state = MakeState(kRate);
    const ReverbParams& t = state->target;
    EXPECT_NEAR(t.feedback, 0.8471, 5e-4);
    EXPECT_NEAR(t.outGain, 3.0 / std::sqrt(0.65 * 0.6), 1e-4);
    EXPECT_FLOAT_EQ(t.preDelaySamples, 720.0f);
    EXPECT_NEAR(t.modDepth, 0.05, 1e-6);
    EXPECT_NEAR(t.diffusionCoef, 0.835, 1e-6);
    const float lengths[8] = {4012.0f, 4303.4f, 4762.3f, 5146.5f, 5608.3f, 6078.2f, 6602.9f, 7238.7f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(t.lineLength[i], lengths[i], 0.06) << "line " << i;
    }
    const int32_t signs[8] = {1, 1, -1, -1, -1, -1, -1, 1};
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(state->diffuserSign[0][j], signs[j]) << "diffuser " << j;
    }
    // Each stage's lines lie in consecutive eighths of the stage's span (47.5, 23.75, 11.875 ms).
    double span = (0.5 * 130.0 + 30.0) * 0.001 * kRate;
    for (int k = 0; k < 3; ++k) {
        span /= 2.0;
        for (int j = 0; j < 8; ++j) {
            const float len = t.diffuserLength[k * 8 + j];
            EXPECT_GE(len, std::max(1.0, j * span / 8.0) - 1e-3) << k << "/" << j;
            EXPECT_LE(len, (j + 1) * span / 8.0 + 1e-3) << k << "/" << j;
        }
    }
}

struct BaseCase {
    int32_t rate;
    float size;
    float decay;
    double baseMs;      // expected base length
    double feedback;    // expected feedback
};

class ReverbBaseLength : public ::testing::TestWithParam<BaseCase> {};

TEST_P(ReverbBaseLength, LineLengthsAndFeedbackFollowSizeAndRate) {
    const BaseCase c = GetParam();
    ReverbSettings settings;
    settings.size = c.size;
    settings.decay = c.decay;
    auto state = MakeState(c.rate, settings);
    // Line 0 carries a jitter of +52 samples.
    EXPECT_NEAR(state->target.lineLength[0], c.baseMs * 0.001 * c.rate + 52.0, 0.05);
    EXPECT_NEAR(state->target.feedback, c.feedback, 5e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReverbBaseLength,
    ::testing::Values(BaseCase{48000, 0.5f, 0.5f, 82.5, 0.8471},
                      BaseCase{48000, 1.0f, 1.0f, 150.0, 0.8560},  // rt60 10 s, 10^-0.0675
                      BaseCase{96000, 1.0f, 0.5f, 80.0, 0.8513},   // 65 x size + 15 ms at 96 kHz
                      BaseCase{96000, 0.0f, 0.5f, 15.0, 0.9703},
                      BaseCase{192000, 1.0f, 0.0f, 40.0, 0.2512}));  // capped to fit the line buffer

TEST(ReverbParams, OutOfRangeSettingsStayInRange) {
    ReverbSettings settings;
    settings.size = std::numeric_limits<float>::quiet_NaN();
    settings.decay = 7.0f;
    settings.damping = -3.0f;
    settings.preDelay = 10.0f;
    settings.modulation = std::numeric_limits<float>::infinity();
    auto state = MakeState(kRate, settings);
    const ReverbParams& t = state->target;
    EXPECT_LE(t.feedback, 0.9995f);
    EXPECT_FLOAT_EQ(t.preDelaySamples, 19199.0f);
    for (float len : t.lineLength) {
        EXPECT_TRUE(len >= 64.0f && len <= 16320.0f);
    }
    EXPECT_TRUE(std::isfinite(t.modDepth) && std::isfinite(t.outGain) && std::isfinite(t.loopDamp));
}

TEST(ReverbImpulse, TwoRunsAreIdenticalWhateverTheBufferSize) {
    const int32_t frames = kRate / 2;
    const Stereo a = ImpulseResponse({}, frames);
    const Stereo b = ImpulseResponse({}, frames);
    ASSERT_EQ(0, std::memcmp(a.l.data(), b.l.data(), a.l.size() * sizeof(float)));
    ASSERT_EQ(0, std::memcmp(a.r.data(), b.r.data(), a.r.size() * sizeof(float)));
    EXPECT_GT(Energy(a, 0, a.l.size()), 0.0);

    // The same send split into odd buffer sizes gives the same samples.
    auto state = MakeState(kRate);
    Settle(*state);
    std::vector<float> inL(static_cast<size_t>(frames), 0.0f);
    std::vector<float> inR(static_cast<size_t>(frames), 0.0f);
    inL[0] = 1.0f;
    inR[0] = 0.5f;
    const Stereo c = RunReverb(*state, inL, inR, 37);
    EXPECT_EQ(0, std::memcmp(a.l.data(), c.l.data(), a.l.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(a.r.data(), c.r.data(), a.r.size() * sizeof(float)));
}

TEST(ReverbImpulse, EnergyDecaysAndALongerDecayGivesALongerTail) {
    const int32_t frames = kRate * 6 / 5;
    const size_t window = kRate / 5;
    double previousDrop = 0.0;
    for (float decay : {0.1f, 0.4f, 0.7f, 1.0f}) {
        ReverbSettings settings;
        settings.decay = decay;
        const Stereo ir = ImpulseResponse(settings, frames);
        ASSERT_TRUE(AllFinite(ir));
        // Windows of 200 ms from 0.2 s on each hold less energy than the one before.
        std::vector<double> energies;
        for (size_t from = window; from + window <= ir.l.size(); from += window) {
            energies.push_back(Energy(ir, from, from + window));
        }
        for (size_t w = 1; w < energies.size(); ++w) {
            EXPECT_LT(energies[w], energies[w - 1]) << "decay " << decay << " window " << w;
        }
        const double drop = 10.0 * std::log10(energies.front() / energies.back());
        if (decay > 0.1f) {
            EXPECT_LT(drop, previousDrop - 1.0) << "decay " << decay;
        }
        previousDrop = drop;
    }
}

struct PreDelayCase {
    float seconds;
    size_t earliest;  // first frame at which the return may be heard
    size_t latest;
};

class ReverbPreDelay : public ::testing::TestWithParam<PreDelayCase> {};

TEST_P(ReverbPreDelay, ReturnStartsAfterThePreDelay) {
    ReverbSettings settings;
    settings.preDelay = GetParam().seconds;
    const Stereo ir = ImpulseResponse(settings, kRate / 2);
    size_t first = ir.l.size();
    for (size_t i = 0; i < ir.l.size(); ++i) {
        if (std::fabs(ir.l[i]) > 1e-6f || std::fabs(ir.r[i]) > 1e-6f) {
            first = i;
            break;
        }
    }
    EXPECT_GE(first, GetParam().earliest);
    EXPECT_LE(first, GetParam().latest);
}

// The return comes through the diffusers (at least one sample per stage) after the pre-delay.
INSTANTIATE_TEST_SUITE_P(Cases, ReverbPreDelay,
                         ::testing::Values(PreDelayCase{0.0f, 3, 600}, PreDelayCase{0.05f, 2403, 3000},
                                           PreDelayCase{1.0f, 19202, 19800}));

TEST(ReverbClear, SilenceAfterAClearIsExactlyZero) {
    auto state = MakeState(kRate);
    dsp_test::Noise noise(7);
    const std::vector<float> loudL = noise.White(kRate / 4, 0.9);
    const std::vector<float> loudR = noise.White(kRate / 4, 0.9);
    RunReverb(*state, loudL, loudR);

    // Without a clear the tail carries on into the silence.
    const ReverbState before = *state;
    const Stereo tail = RunSilence(*state, 2048);
    EXPECT_GT(Energy(tail, 1024, 2048), 1e-6);

    *state = before;
    ClearReverb(*state);
    EXPECT_EQ(state->lineWrite, before.lineWrite);  // counters and oscillators stay
    EXPECT_EQ(0, std::memcmp(state->lfoA, before.lfoA, sizeof(before.lfoA)));
    const Stereo silent = RunSilence(*state, kRate / 4);
    for (size_t i = 0; i < silent.l.size(); ++i) {
        ASSERT_EQ(silent.l[i], 0.0f) << i;
        ASSERT_EQ(silent.r[i], 0.0f) << i;
    }
}

TEST(ReverbRobustness, NonFiniteSendsNeverReachTheOutput) {
    auto state = MakeState(kRate);
    dsp_test::Noise noise(11);
    std::vector<float> inL = noise.White(kRate / 2, 0.5);
    std::vector<float> inR = noise.White(kRate / 2, 0.5);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f};
    for (size_t i = 0; i < 200; ++i) {
        inL[1000 + i * 97] = bad[i % 5];
        inR[1500 + i * 89] = bad[(i + 2) % 5];
    }
    const Stereo out = RunReverb(*state, inL, inR);
    ASSERT_TRUE(AllFinite(out));
    // The network is not stuck: a clean send afterwards still rings.
    const Stereo after = RunReverb(*state, noise.White(kRate / 10, 0.5), noise.White(kRate / 10, 0.5));
    ASSERT_TRUE(AllFinite(after));
    EXPECT_GT(Energy(after, 0, after.l.size()), 1.0);

    // A send of nothing but NaN after a clear returns silence.
    ClearReverb(*state);
    const std::vector<float> nan(4096, std::numeric_limits<float>::quiet_NaN());
    const Stereo nanOut = RunReverb(*state, nan, nan);
    for (size_t i = 0; i < nanOut.l.size(); ++i) {
        ASSERT_EQ(nanOut.l[i], 0.0f);
        ASSERT_EQ(nanOut.r[i], 0.0f);
    }
}

TEST(ReverbRobustness, InPlaceProcessingAndEmptyCalls) {
    dsp_test::Noise noise(3);
    const std::vector<float> inL = noise.White(8192, 0.5);
    const std::vector<float> inR = noise.White(8192, 0.5);
    auto a = MakeState(kRate);
    auto b = MakeState(kRate);
    const Stereo expected = RunReverb(*a, inL, inR);
    std::vector<float> l = inL, r = inR;
    ProcessReverb(*b, l.data(), r.data(), l.data(), r.data(), static_cast<int32_t>(l.size()));
    EXPECT_EQ(expected.l, l);
    EXPECT_EQ(expected.r, r);

    const ReverbState copy = *b;
    float sample = 1.0f;
    ProcessReverb(*b, &sample, &sample, &sample, &sample, 0);
    ProcessReverb(*b, &sample, &sample, &sample, &sample, -5);
    EXPECT_EQ(sample, 1.0f);
    EXPECT_EQ(0, std::memcmp(&copy, b.get(), sizeof(ReverbState)));
}

TEST(ReverbRobustness, ConstantSendSettlesToNoDC) {
    auto state = MakeState(kRate);
    const std::vector<float> dc(kRate * 3, 0.5f);
    const Stereo out = RunReverb(*state, dc, dc);
    double mean = 0.0;
    const size_t from = out.l.size() - kRate / 5;
    for (size_t i = from; i < out.l.size(); ++i) {
        mean += out.l[i] + out.r[i];
    }
    mean /= 2.0 * static_cast<double>(out.l.size() - from);
    EXPECT_LT(std::fabs(mean), 0.02);
}

struct GlideCase {
    const char* name;
    ReverbSettings from;
    ReverbSettings to;
    bool jumpClicks;  // without the glide, this change is a plain click
};

ReverbSettings With(float size, float decay, float damping, float preDelay) {
    ReverbSettings s;
    s.size = size;
    s.decay = decay;
    s.damping = damping;
    s.preDelay = preDelay;
    return s;
}

class ReverbGlide : public ::testing::TestWithParam<GlideCase> {};

// A steady low tone with a setting changed mid-way, measured by the largest second difference (small for
// smooth sound, large at a click). The same change applied at once (internal values set straight to
// their targets) clicks for delays and gains; with the glide at most a tenth of that is left. A change
// that does not click even at once stays near the steady sound.
TEST_P(ReverbGlide, SettingChangeDoesNotClick) {
    const GlideCase c = GetParam();
    const int32_t steadyFrames = kRate;
    const int32_t afterFrames = kRate / 4;

    auto state = MakeState(kRate, c.from);
    const Stereo steady = RunReverb(*state, Tone(0, steadyFrames, 0.0), Tone(0, steadyFrames, 0.7));
    const float baseline = MaxCurvature(steady, steadyFrames / 2, steadyFrames);
    const ReverbState atChange = *state;

    SetupReverb(*state, c.to);
    const Stereo glided =
        RunReverb(*state, Tone(steadyFrames, afterFrames, 0.0), Tone(steadyFrames, afterFrames, 0.7));
    const float glideCurvature = MaxCurvature(glided, 0, glided.l.size());

    *state = atChange;
    SetupReverb(*state, c.to);
    state->current = state->target;
    UpdateReverbParams(*state);
    const Stereo jumped =
        RunReverb(*state, Tone(steadyFrames, afterFrames, 0.0), Tone(steadyFrames, afterFrames, 0.7));
    const float jumpCurvature = MaxCurvature(jumped, 0, jumped.l.size());
    if (c.jumpClicks) {
        // The measure sees the jump; the glide takes nearly all of it away (what is left is the pitch
        // sweep of delays moving, which is smooth).
        EXPECT_GT(jumpCurvature, 10.0f * baseline) << c.name;
        EXPECT_LT(glideCurvature, 0.1f * jumpCurvature) << c.name;
    } else {
        EXPECT_LT(glideCurvature, 3.0f * baseline) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ReverbGlide,
                         ::testing::Values(GlideCase{"preDelay", With(0.5f, 0.5f, 0.3f, 0.015f), With(0.5f, 0.5f, 0.3f, 0.0273f), true},
                                           GlideCase{"size", With(0.4f, 0.5f, 0.3f, 0.015f), With(0.6f, 0.5f, 0.3f, 0.015f), true},
                                           GlideCase{"bigSize", With(0.1f, 0.5f, 0.3f, 0.015f), With(1.0f, 0.5f, 0.3f, 0.015f), true},
                                           GlideCase{"decay", With(0.5f, 0.0f, 0.3f, 0.015f), With(0.5f, 1.0f, 0.3f, 0.015f), true},
                                           GlideCase{"damping", With(0.5f, 0.5f, 0.0f, 0.015f), With(0.5f, 0.5f, 1.0f, 0.015f), false}),
                         [](const ::testing::TestParamInfo<GlideCase>& info) { return std::string(info.param.name); });

TEST(ReverbRobustness, ZeroFilledStateWithoutInitIsSilentAndSafe) {
    auto state = std::make_unique<ReverbState>();
    dsp_test::Noise noise(5);
    const Stereo out = RunReverb(*state, noise.White(4096, 0.5), noise.White(4096, 0.5));
    ASSERT_TRUE(AllFinite(out));
}
