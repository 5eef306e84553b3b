// The mix reverb: its parameter mapping, the impulse response (deterministic, decaying, longer with a
// longer decay), clearing, robustness against non-finite sends, clickless parameter glides that land
// exactly on their targets, and the eight-lane processing against a plain one-line-at-a-time model.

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
    // Init comes first because it prepares the state for the sample rate; Setup then only writes
    // new targets. The current values still have to glide there, so a test that needs them in
    // place also calls JumpToTargets or Settle.
    auto state = std::make_unique<ReverbState>();
    InitReverb(*state, rate);
    SetupReverb(*state, settings);
    return state;
}

// Both channels must have the same length: the helpers below loop over l.size() and index r with
// the same counter.
struct Stereo {
    std::vector<float> l, r;
};

// Runs the reverb over a stereo send in pieces of `chunk` frames.
Stereo RunReverb(ReverbState& state, const std::vector<float>& inL, const std::vector<float>& inR, int32_t chunk = 512) {
    // The frame count comes from inL, so inR must be at least as long. `chunk` must be positive or
    // the loop would not advance.
    Stereo out{std::vector<float>(inL.size()), std::vector<float>(inR.size())};
    const auto n = static_cast<int32_t>(inL.size());
    for (int32_t pos = 0; pos < n; pos += chunk) {
        // The last piece may be shorter: 24000 frames in pieces of 37 make 648 full pieces and one
        // of 24.
        const int32_t count = std::min(chunk, n - pos);
        ProcessReverb(state, inL.data() + pos, inR.data() + pos, out.l.data() + pos, out.r.data() + pos, count);
    }
    return out;
}

Stereo RunSilence(ReverbState& state, int32_t frames) {
    const std::vector<float> zeros(static_cast<size_t>(frames), 0.0f);
    return RunReverb(state, zeros, zeros);
}

// Sets every internal value straight to its target (as a finished glide leaves it; see ReverbSettle).
void JumpToTargets(ReverbState& state) {
    // Copying alone changes only `current`; the update has to follow it so that it works from the
    // new values.
    state.current = state.target;
    UpdateReverbParams(state);
}

// Lets the length and pre-delay glides reach their targets, then silences the network.
void Settle(ReverbState& state) {
    // The clear comes last, so nothing from the glide is left to sound. It keeps the write
    // counters and oscillators, which have moved on by 24000 frames here; runs that are to be
    // compared bit for bit must therefore all settle the same way.
    RunSilence(state, kRate / 2);
    JumpToTargets(state);
    ClearReverb(state);
}

// Sum of squares over both channels in the frames [from, to), cut off at the end of the sound, so
// a range past the end gives 0. One frame of 0.5 on each side adds 0.25 + 0.25 = 0.5.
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
    // The difference needs two earlier frames, so it starts at frame 2 at the earliest. A straight
    // ramp gives 0 and a step of height h gives h, while a 110 Hz sine of amplitude 0.5 at 48 kHz
    // stays near 0.0001.
    for (size_t i = std::max<size_t>(from, 2); i < to && i < s.l.size(); ++i) {
        m = std::max({m, std::fabs(s.l[i] - 2.0f * s.l[i - 1] + s.l[i - 2]),
                      std::fabs(s.r[i] - 2.0f * s.r[i - 1] + s.r[i - 2])});
    }
    return m;
}

// A 110 Hz sine from sample `from` of an endless tone that rose over its first 100 ms.
std::vector<float> Tone(int64_t from, int64_t count, double phase) {
    // The phase is computed from the absolute frame number, so Tone(48000, ...) continues Tone(0,
    // 48000, ...) without a seam. That lets a test split the send at a settings change without the
    // send itself clicking.
    std::vector<float> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const double n = static_cast<double>(from + i);
        // The rise is squared below, so the onset starts with zero slope: at frame 2400 `rise` is
        // 0.5 and the amplitude 0.5 × 0.25 = 0.125, and from frame 4800 on it is the full 0.5.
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

// Crosses size, decay and rate, because the rate changes more than the scaling to samples: the
// same size gives a shorter base at 96 kHz than at 48 kHz.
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

// NaN, infinity and values far outside the range must still give usable targets. Ten seconds of
// pre-delay would be 480000 samples and has to end at 19199. Feedback has to stay below 1, or the
// loop would not decay.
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
    // Comparisons with NaN are false, so these range checks also fail for a NaN length, and the
    // feedback check above does the same.
    for (float len : t.lineLength) {
        EXPECT_TRUE(len >= 64.0f && len <= 16320.0f);
    }
    EXPECT_TRUE(std::isfinite(t.modDepth) && std::isfinite(t.outGain) && std::isfinite(t.loopDamp));
}

TEST(ReverbImpulse, TwoRunsAreIdenticalWhateverTheBufferSize) {
    const int32_t frames = kRate / 2;
    const Stereo a = ImpulseResponse({}, frames);
    const Stereo b = ImpulseResponse({}, frames);
    // The comparison is bitwise, which is stricter than a float tolerance. The energy check after
    // it keeps two silent runs from passing.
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
    // 37 is not a multiple of 32, so buffer edges drift through the 32-sample blocks in which
    // parameters are refreshed. Identical samples are possible only if that block position is
    // carried from call to call rather than restarted in each one.
    const Stereo c = RunReverb(*state, inL, inR, 37);
    EXPECT_EQ(0, std::memcmp(a.l.data(), c.l.data(), a.l.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(a.r.data(), c.r.data(), a.r.size() * sizeof(float)));
}

// Compares the slope of the tail, not its level: the drop is taken between the first and last
// window of the same response, so a gain that changes with decay cancels out.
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
        // The first 200 ms are left out because the echoes are still building up there; the
        // default lines are 4012 to 7239 samples long and first return inside those 9600. With
        // 57600 frames this leaves five windows, starting at 9600, 19200, 28800, 38400 and 48000.
        for (size_t from = window; from + window <= ir.l.size(); from += window) {
            energies.push_back(Energy(ir, from, from + window));
        }
        for (size_t w = 1; w < energies.size(); ++w) {
            EXPECT_LT(energies[w], energies[w - 1]) << "decay " << decay << " window " << w;
        }
        const double drop = 10.0 * std::log10(energies.front() / energies.back());
        // The first decay has no earlier drop to compare with. Each later one must lose at least 1
        // dB less over the same time than the one before it.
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
    // Starts at the length of the response, so a return that is never heard exceeds `latest` and
    // fails.
    size_t first = ir.l.size();
    for (size_t i = 0; i < ir.l.size(); ++i) {
        if (std::fabs(ir.l[i]) > 1e-6f || std::fabs(ir.r[i]) > 1e-6f) {
            first = i;
            break;
        }
    }
    // The earliest frame is the pre-delay plus one sample for each of the three diffuser stages:
    // 0.05 s is 2400 samples, which gives 2403. A pre-delay of 1 s is limited to 19199 samples,
    // which gives 19202.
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
        // Exact zero is required, not just a low level. The oscillators still move the read
        // positions after a clear, but they move over buffers that hold only zeros.
        ASSERT_EQ(silent.l[i], 0.0f) << i;
        ASSERT_EQ(silent.r[i], 0.0f) << i;
    }
}

// Bad samples must neither come out nor stay in the feedback loop, where a single NaN would
// otherwise go round for ever.
TEST(ReverbRobustness, NonFiniteSendsNeverReachTheOutput) {
    auto state = MakeState(kRate);
    dsp_test::Noise noise(11);
    std::vector<float> inL = noise.White(kRate / 2, 0.5);
    std::vector<float> inR = noise.White(kRate / 2, 0.5);
    // 3.0e38 is finite but close to the largest float, so adding or scaling such values overflows
    // to infinity. A test for finite input alone does not stop it; the value has to be limited as
    // well.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f};
    for (size_t i = 0; i < 200; ++i) {
        // Steps of 97 and 89 frames spread the bad samples over the send, and the offset of 2
        // gives the right channel a different kind than the left for the same i. The last ones
        // fall at frames 20303 and 19211, inside the 24000.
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
    // The outputs are the input buffers themselves, so a sample may be overwritten only after it
    // has been read. This is also one call of 8192 frames against pieces of 512 in the expected
    // run.
    ProcessReverb(*b, l.data(), r.data(), l.data(), r.data(), static_cast<int32_t>(l.size()));
    EXPECT_EQ(expected.l, l);
    EXPECT_EQ(expected.r, r);

    // Zero and negative frame counts must leave every byte of the state alone, counters and
    // oscillators included, as well as the sample passed in.
    const ReverbState copy = *b;
    float sample = 1.0f;
    ProcessReverb(*b, &sample, &sample, &sample, &sample, 0);
    ProcessReverb(*b, &sample, &sample, &sample, &sample, -5);
    EXPECT_EQ(sample, 1.0f);
    EXPECT_EQ(0, std::memcmp(&copy, b.get(), sizeof(ReverbState)));
}

// A constant send would build up in the loop and come out as an offset. Three seconds let the
// network and the DC blocker settle; then the mean over the last 9600 frames of both channels,
// which an audible wobble around zero leaves small, must be near zero.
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

// The settings before and after the change. `jumpClicks` selects which of two limits the test
// applies.
struct GlideCase {
    const char* name;
    ReverbSettings from;
    ReverbSettings to;
    bool jumpClicks;  // without the glide, this change is a plain click
};

// Sets four fields and leaves diffusion and modulation at their defaults, so each glide case
// differs from its start in one setting only.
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
    // Only the second half counts as steady: the tone itself rises for 4800 frames, and the
    // network needs time to fill after that.
    const float baseline = MaxCurvature(steady, steadyFrames / 2, steadyFrames);
    // Both variants of the change start from this snapshot, with the same tail, oscillator phase
    // and counters, so they differ only in how the values reach their targets.
    const ReverbState atChange = *state;

    SetupReverb(*state, c.to);
    const Stereo glided =
        RunReverb(*state, Tone(steadyFrames, afterFrames, 0.0), Tone(steadyFrames, afterFrames, 0.7));
    const float glideCurvature = MaxCurvature(glided, 0, glided.l.size());

    *state = atChange;
    SetupReverb(*state, c.to);
    JumpToTargets(*state);
    const Stereo jumped =
        RunReverb(*state, Tone(steadyFrames, afterFrames, 0.0), Tone(steadyFrames, afterFrames, 0.7));
    const float jumpCurvature = MaxCurvature(jumped, 0, jumped.l.size());
    // A change that clicks is judged against its own jump, and the first check proves that there
    // was a click to remove. A change that does not click has no such yardstick and is held to
    // three times the steady sound instead.
    if (c.jumpClicks) {
        // The measure sees the jump; the glide takes nearly all of it away (what is left is the pitch
        // sweep of delays moving, which is smooth).
        EXPECT_GT(jumpCurvature, 10.0f * baseline) << c.name;
        EXPECT_LT(glideCurvature, 0.1f * jumpCurvature) << c.name;
    } else {
        EXPECT_LT(glideCurvature, 3.0f * baseline) << c.name;
    }
}

// The pre-delay case moves from 720 to 1310.4 samples. That is about 1.35 periods of the 110 Hz
// tone, so a jump lands on a different phase of the wave and cannot pass unnoticed.
INSTANTIATE_TEST_SUITE_P(Changes, ReverbGlide,
                         ::testing::Values(GlideCase{"preDelay", With(0.5f, 0.5f, 0.3f, 0.015f), With(0.5f, 0.5f, 0.3f, 0.0273f), true},
                                           GlideCase{"size", With(0.4f, 0.5f, 0.3f, 0.015f), With(0.6f, 0.5f, 0.3f, 0.015f), true},
                                           GlideCase{"bigSize", With(0.1f, 0.5f, 0.3f, 0.015f), With(1.0f, 0.5f, 0.3f, 0.015f), true},
                                           GlideCase{"decay", With(0.5f, 0.0f, 0.3f, 0.015f), With(0.5f, 1.0f, 0.3f, 0.015f), true},
                                           GlideCase{"damping", With(0.5f, 0.5f, 0.0f, 0.015f), With(0.5f, 0.5f, 1.0f, 0.015f), false}),
                         [](const ::testing::TestParamInfo<GlideCase>& info) { return std::string(info.param.name); });

// A state that went through neither Init nor Setup has zero lengths, gains and glide rates.
// Processing it must still index its buffers within bounds and give finite samples.
TEST(ReverbRobustness, ZeroFilledStateWithoutInitIsSilentAndSafe) {
    auto state = std::make_unique<ReverbState>();
    dsp_test::Noise noise(5);
    const Stereo out = RunReverb(*state, noise.White(4096, 0.5), noise.White(4096, 0.5));
    ASSERT_TRUE(AllFinite(out));
}

// --- Landing on the targets ----------------------------------------------------------------------------

namespace {

struct SettleCase {
    const char* name;
    int32_t rate;
    ReverbSettings from;
    ReverbSettings to;
};

// Adds the two settings that With leaves at their defaults, so that a case can move all six at
// once.
ReverbSettings Room(float size, float decay, float damping, float preDelay, float diffusion, float modulation) {
    ReverbSettings s = With(size, decay, damping, preDelay);
    s.diffusion = diffusion;
    s.modulation = modulation;
    return s;
}

}  // namespace

class ReverbSettle : public ::testing::TestWithParam<SettleCase> {};

// Three seconds after a change every internal value equals its target, the diffusers count as settled
// and read whole samples, and the network sounds exactly like one whose values were set to the targets
// at once. A glide that stops a fraction of a sample short (float steps of 1/2400 of the remaining
// distance round away near a few thousand samples) fails all of these.
TEST_P(ReverbSettle, EveryValueLandsOnItsTarget) {
    const SettleCase c = GetParam();
    auto state = MakeState(c.rate, c.from);
    // Starts the glide from values that sit exactly on the old targets, and the noise after it
    // fills the network before the change.
    JumpToTargets(*state);
    dsp_test::Noise noise(21);
    const int32_t lead = c.rate / 10;
    RunReverb(*state, noise.White(lead, 0.5), noise.White(lead, 0.5));

    // The engine sets up the targets before every buffer.
    const int32_t chunk = 512;
    std::vector<float> inL(chunk), inR(chunk), outL(chunk), outR(chunk);
    // Repeating the same setup before every buffer must not restart or disturb the glide. At 44.1
    // kHz the 132300 frames make 258 full buffers and one of 204.
    for (int32_t done = 0; done < 3 * c.rate; done += chunk) {
        const int32_t count = std::min(chunk, 3 * c.rate - done);
        inL = noise.White(count, 0.5);
        inR = noise.White(count, 0.5);
        SetupReverb(*state, c.to);
        ProcessReverb(*state, inL.data(), inR.data(), outL.data(), outR.data(), count);
    }

    const ReverbParams& t = state->target;
    const ReverbParams& v = state->current;
    // Exact equality is intended. At 4320 samples (0.09 s at 48 kHz) neighbouring floats are about
    // 0.0005 apart, so a step of 1/2400 is lost as soon as the remaining distance falls below
    // roughly 0.6 samples, and a glide kept in plain floats would stay there.
    EXPECT_EQ(v.outGain, t.outGain);
    EXPECT_EQ(v.loopDamp, t.loopDamp);
    EXPECT_EQ(v.feedback, t.feedback);
    EXPECT_EQ(v.diffusionCoef, t.diffusionCoef);
    EXPECT_EQ(v.inputLowpass, t.inputLowpass);
    EXPECT_EQ(v.modDepth, t.modDepth);
    EXPECT_EQ(v.preDelaySamples, t.preDelaySamples);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(v.lineLength[i], t.lineLength[i]) << "line " << i;
    }
    // Settled diffusers read at the whole part of their length with no interpolation, whereas the
    // pre-delay checked below keeps its fraction: 1310.4 samples would stay 1310 plus about 0.4.
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(v.diffuserLength[i], t.diffuserLength[i]) << "diffuser " << i;
        EXPECT_EQ(state->diffuserInt[i], static_cast<int32_t>(t.diffuserLength[i])) << "diffuser " << i;
        EXPECT_EQ(state->diffuserFrac[i], 0.0f) << "diffuser " << i;
    }
    EXPECT_TRUE(state->settled);
    EXPECT_EQ(state->preDelayInt, static_cast<int32_t>(t.preDelaySamples));
    EXPECT_EQ(state->preDelayFrac, t.preDelaySamples - static_cast<float>(state->preDelayInt));

    // The same network with its values set straight to the targets, at the same point of its
    // oscillators and write counters.
    auto direct = MakeState(c.rate, c.to);
    JumpToTargets(*direct);
    std::memcpy(direct->lfoA, state->lfoA, sizeof(state->lfoA));
    std::memcpy(direct->lfoB, state->lfoB, sizeof(state->lfoB));
    direct->lineWrite = state->lineWrite;
    std::memcpy(direct->diffuserWrite, state->diffuserWrite, sizeof(state->diffuserWrite));
    direct->preDelayWrite = state->preDelayWrite;
    ClearReverb(*state);

    const int32_t frames = c.rate / 2;
    std::vector<float> impulseL(static_cast<size_t>(frames), 0.0f), impulseR(static_cast<size_t>(frames), 0.0f);
    impulseL[0] = 1.0f;
    impulseR[0] = 0.5f;
    const Stereo glided = RunReverb(*state, impulseL, impulseR);
    const Stereo set = RunReverb(*direct, impulseL, impulseR);
    float peak = 0.0f, worst = 0.0f;
    for (size_t i = 0; i < set.l.size(); ++i) {
        peak = std::max({peak, std::fabs(set.l[i]), std::fabs(set.r[i])});
        worst = std::max({worst, std::fabs(glided.l[i] - set.l[i]), std::fabs(glided.r[i] - set.r[i])});
    }
    EXPECT_GT(peak, 0.01f);
    // The limit is relative to the peak, 120 dB below it, and the check above makes sure that the
    // peak is not that of a silent run.
    EXPECT_LE(worst, 1e-6f * peak);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReverbSettle,
    ::testing::Values(SettleCase{"grow44k", 44100, Room(0.1f, 0.2f, 0.1f, 0.005f, 0.3f, 0.2f), Room(1.0f, 0.9f, 0.8f, 0.09f, 0.9f, 1.0f)},
                      SettleCase{"grow48k", 48000, Room(0.1f, 0.2f, 0.1f, 0.005f, 0.3f, 0.2f), Room(1.0f, 0.9f, 0.8f, 0.09f, 0.9f, 1.0f)},
                      SettleCase{"grow96k", 96000, Room(0.1f, 0.2f, 0.1f, 0.005f, 0.3f, 0.2f), Room(1.0f, 0.9f, 0.8f, 0.09f, 0.9f, 1.0f)},
                      SettleCase{"grow192k", 192000, Room(0.1f, 0.2f, 0.1f, 0.005f, 0.3f, 0.2f), Room(1.0f, 0.9f, 0.8f, 0.09f, 0.9f, 1.0f)},
                      SettleCase{"shrink192k", 192000, Room(1.0f, 0.9f, 0.8f, 0.09f, 0.9f, 1.0f), Room(0.1f, 0.2f, 0.1f, 0.005f, 0.3f, 0.2f)}),
    [](const ::testing::TestParamInfo<SettleCase>& info) { return std::string(info.param.name); });

// The worst sample-to-sample jump of the return while the room grows from 0.1 to 1.0 under a steady
// tone: the per-sample glide stays near the steady sound's own jumps, while the same move in 32-sample
// steps (read positions jumping every 32 samples) shows jumps at least ten times larger.
class ReverbZipper : public ::testing::TestWithParam<int32_t> {};

TEST_P(ReverbZipper, SizeSweepStaysSmooth) {
    const int32_t rate = GetParam();
    // Same shape as Tone, but for the rate under test; Tone is tied to 48 kHz.
    const auto tone = [rate](int64_t from, int64_t count, double phase) {
        std::vector<float> out(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const double n = static_cast<double>(from + i);
            const double rise = std::min(1.0, n / (0.1 * rate));
            out[static_cast<size_t>(i)] =
                static_cast<float>(0.5 * rise * rise * std::sin(2.0 * dsp_test::kPi * 110.0 * n / rate + phase));
        }
        return out;
    };
    // Worst jump between neighbouring frames from frame `from` on.
    const auto worstJump = [](const Stereo& s, size_t from) {
        // First differences are used here, since a read position that jumps shows directly as a
        // step between neighbouring frames.
        float m = 0.0f;
        for (size_t i = std::max<size_t>(from, 1); i < s.l.size(); ++i) {
            m = std::max({m, std::fabs(s.l[i] - s.l[i - 1]), std::fabs(s.r[i] - s.r[i - 1])});
        }
        return m;
    };
    // The return after the change, behind the last frame before it (the change's first jump counts).
    const auto afterSteady = [](const Stereo& steady, const Stereo& after) {
        // Puts the last steady frame at index 0, so the first difference measured is the one
        // across the change itself.
        Stereo joined{{steady.l.back()}, {steady.r.back()}};
        joined.l.insert(joined.l.end(), after.l.begin(), after.l.end());
        joined.r.insert(joined.r.end(), after.r.begin(), after.r.end());
        return joined;
    };

    // Rounds down to whole blocks: 44100 becomes 1378 × 32 = 44096 and 11025 becomes 344 × 32 =
    // 11008. The stepped run below can then process exactly 32 frames at a time.
    const int32_t steadyFrames = rate / 32 * 32;  // the change falls on a 32-sample boundary
    const int32_t afterFrames = rate / 4 / 32 * 32;
    auto state = MakeState(rate, With(0.1f, 0.5f, 0.3f, 0.015f));
    const Stereo steady = RunReverb(*state, tone(0, steadyFrames, 0.0), tone(0, steadyFrames, 0.7));
    const float steadyJump = worstJump(steady, static_cast<size_t>(steadyFrames / 2));
    const ReverbState atChange = *state;
    const std::vector<float> sendL = tone(steadyFrames, afterFrames, 0.0);
    const std::vector<float> sendR = tone(steadyFrames, afterFrames, 0.7);

    SetupReverb(*state, With(1.0f, 0.5f, 0.3f, 0.015f));
    const float glideJump = worstJump(afterSteady(steady, RunReverb(*state, sendL, sendR)), 1);

    // The same move in 32-sample steps: before each block of 32 samples the lengths and the pre-delay
    // take one step of 1 - (1 - k)^32 toward the new targets (and count as arrived, so that the
    // per-sample glide leaves them there).
    *state = atChange;
    SetupReverb(*state, With(1.0f, 0.5f, 0.3f, 0.015f));
    // Keeps the real targets aside, because the loop overwrites those in the state with the
    // stepped values.
    const ReverbParams goal = state->target;
    ReverbParams stepped = state->current;
    // One step that covers the same distance as 32 single ones, since (1 - k)^32 of the gap
    // remains after them. For a per-sample k of 1/2400 it is about 0.0132.
    const double k = 1.0 - std::pow(1.0 - static_cast<double>(state->smoothSlow), 32.0);
    Stereo steppedOut{std::vector<float>(sendL.size()), std::vector<float>(sendR.size())};
    for (int32_t pos = 0; pos < afterFrames; pos += 32) {
        for (int i = 0; i < 8; ++i) {
            stepped.lineLength[i] += static_cast<float>((goal.lineLength[i] - stepped.lineLength[i]) * k);
            // Writing the same value to target and current leaves no distance to glide during the
            // block. Only the lengths and the pre-delay are handled like this; the gains keep
            // gliding as in the other run.
            state->target.lineLength[i] = state->current.lineLength[i] = stepped.lineLength[i];
        }
        for (int i = 0; i < 24; ++i) {
            stepped.diffuserLength[i] += static_cast<float>((goal.diffuserLength[i] - stepped.diffuserLength[i]) * k);
            state->target.diffuserLength[i] = state->current.diffuserLength[i] = stepped.diffuserLength[i];
        }
        stepped.preDelaySamples += static_cast<float>((goal.preDelaySamples - stepped.preDelaySamples) * k);
        state->target.preDelaySamples = state->current.preDelaySamples = stepped.preDelaySamples;
        ProcessReverb(*state, sendL.data() + pos, sendR.data() + pos, steppedOut.l.data() + pos,
                      steppedOut.r.data() + pos, 32);
    }
    const float steppedJump = worstJump(afterSteady(steady, steppedOut), 1);

    // Two limits are needed: the first holds the glide close to the steady sound, and the second
    // shows that this tone does reveal stepping when it happens.
    EXPECT_LT(glideJump, 2.5f * steadyJump) << "steady " << steadyJump << ", stepped " << steppedJump;
    EXPECT_LT(glideJump, 0.1f * steppedJump) << "steady " << steadyJump << ", stepped " << steppedJump;
}

INSTANTIATE_TEST_SUITE_P(Rates, ReverbZipper, ::testing::Values(44100, 48000, 96000),
                         [](const ::testing::TestParamInfo<int32_t>& info) { return std::to_string(info.param); });

// --- The eight-lane processing against a plain model ------------------------------------------------

namespace {

// The network written plainly: a buffer per line, every step a scalar loop over the lines, the glide of
// every value spelled out each sample. It starts from a state InitReverb prepared and follows the
// targets SetupReverb computes.
class PlainReverb {
public:
    // Takes over targets, glide rates, oscillators and current values, but not the audio buffers,
    // which start at zero here, and neither does it take the counters. The state passed in must
    // therefore not have processed any sound yet.
    explicit PlainReverb(const ReverbState& init)
        : target_(init.target), fast_(init.smoothFast), slow_(init.smoothSlow), settled_(init.settled) {
        const ReverbParams& c = init.current;
        // The two arrays run in the same order, so a gain added to one must be added at the same
        // place in the other.
        double* gains[6] = {&outGain_, &loopDamp_, &feedback_, &diffusionCoef_, &inputLowpass_, &modDepth_};
        const float values[6] = {c.outGain, c.loopDamp, c.feedback, c.diffusionCoef, c.inputLowpass, c.modDepth};
        for (int i = 0; i < 6; ++i) {
            *gains[i] = values[i];
        }
        preDelay_ = c.preDelaySamples;
        for (int j = 0; j < 8; ++j) {
            lineLength_[j] = c.lineLength[j];
            lines_[j].assign(kReverbLineSize, 0.0f);
            for (int q = 0; q < 4; ++q) {
                lfoA_[q][j] = init.lfoA[q][j];
                lfoB_[q][j] = init.lfoB[q][j];
            }
        }
        for (int i = 0; i < 24; ++i) {
            diffuserLength_[i] = c.diffuserLength[i];
            diffusers_[i].assign(kReverbDiffuserSize, 0.0f);
            sign_[i] = static_cast<float>(init.diffuserSign[i / 8][i % 8]);
        }
        preL_.assign(kReverbPreDelaySize, 0.0f);
        preR_.assign(kReverbPreDelaySize, 0.0f);
    }

    // Replaces the goal only. The current values go on from wherever their glide has got to.
    void SetTargets(const ReverbParams& target) { target_ = target; }

    // Clears the output before reading the input of the same frame, so unlike ProcessReverb this
    // must not be given the same buffer for both.
    void Process(const float* inL, const float* inR, float* outL, float* outR, int32_t frames) {
        for (int32_t n = 0; n < frames; ++n) {
            outL[n] = 0.0f;
            outR[n] = 0.0f;
            Sample(inL[n], inR[n], outL[n], outR[n]);
        }
    }

private:
    // Moves the value by the fraction k of what is left: from 0 toward 1 with k = 0.25 it goes
    // 0.25, 0.4375 and so on. The running value stays a double, so small steps near a long length
    // are not rounded away; only the result is a float.
    static float Step(double& value, float target, double k) {
        value += (static_cast<double>(target) - value) * k;
        return static_cast<float>(value);
    }

    // Clears filter memories that have decayed far below hearing, before they can shrink into the
    // subnormal range, where arithmetic may be slow and platforms may differ.
    static void Flush(float& v) {
        if (std::fabs(v) < 1.0e-15f) {
            v = 0.0f;
        }
    }

    void Sample(float inL, float inR, float& outL, float& outR) {
        const ReverbParams& t = target_;
        // This check runs once every 32 samples, counted from the start and not per call. The
        // diffusers are settled only if all 24 lie within 0.01 sample of their targets; then they
        // are set exactly onto them. New targets given in the middle of a block do not change
        // `settled_` until the next block starts.
        if (time_ % 32 == 0) {
            settled_ = true;
            for (int i = 0; i < 24; ++i) {
                if (std::fabs(t.diffuserLength[i] - static_cast<float>(diffuserLength_[i])) > 0.01f) {
                    settled_ = false;
                }
            }
            if (settled_) {
                for (int i = 0; i < 24; ++i) {
                    diffuserLength_[i] = t.diffuserLength[i];
                }
            }
            for (int j = 0; j < 8; ++j) {
                Flush(z1_[j]);
                Flush(z2_[j]);
            }
            for (float* v : {&lowpassL_, &lowpassR_, &dcInL_, &dcInR_, &dcOutL_, &dcOutR_}) {
                Flush(*v);
            }
        }
        // Gains and filter coefficients use the fast rate, delays the slow one, because moving a
        // read position bends the pitch of what is being read.
        const float outGain = Step(outGain_, t.outGain, fast_);
        const float loopDamp = Step(loopDamp_, t.loopDamp, fast_);
        const float feedback = Step(feedback_, t.feedback, fast_);
        const float diffusionCoef = Step(diffusionCoef_, t.diffusionCoef, fast_);
        const float inputLowpass = Step(inputLowpass_, t.inputLowpass, fast_);
        const float modDepth = Step(modDepth_, t.modDepth, fast_);
        const float preDelay = std::clamp(Step(preDelay_, t.preDelaySamples, slow_), 0.0f, 19199.0f);
        float lineLength[8];
        for (int j = 0; j < 8; ++j) {
            lineLength[j] = Step(lineLength_[j], t.lineLength[j], slow_);
        }
        int32_t diffuserInt[24];
        float diffuserFrac[24];
        for (int i = 0; i < 24; ++i) {
            // Settled diffusers skip the step and keep their value. The lower limit of 1 matters
            // because a line is written before it is read: a delay of 0 would return the sample
            // just stored.
            const float length = std::clamp(
                settled_ ? static_cast<float>(diffuserLength_[i]) : Step(diffuserLength_[i], t.diffuserLength[i], slow_),
                1.0f, 8191.0f);
            diffuserInt[i] = static_cast<int32_t>(length);
            diffuserFrac[i] = settled_ ? 0.0f : length - static_cast<float>(diffuserInt[i]);
        }

        // Pre-delay and input low-pass.
        float xL = std::isfinite(inL) ? std::clamp(inL, -1.0e6f, 1.0e6f) : 0.0f;
        float xR = std::isfinite(inR) ? std::clamp(inR, -1.0e6f, 1.0e6f) : 0.0f;
        // The write comes before the read. With less than one whole sample of delay the send
        // passes straight through and the fraction is ignored.
        const auto pw = static_cast<int32_t>(time_ % kReverbPreDelaySize);
        preL_[pw] = xL;
        preR_[pw] = xR;
        const auto preInt = static_cast<int32_t>(preDelay);
        const float preFrac = preDelay - static_cast<float>(preInt);
        if (preInt >= 1) {
            // Adding the ring size before the modulo keeps the index from going negative. For
            // 1310.4 samples this reads 1310 back and then mixes in 40 % of the sample one further
            // back.
            const int32_t read = (pw - preInt + kReverbPreDelaySize) % kReverbPreDelaySize;
            const int32_t older = (read - 1 + kReverbPreDelaySize) % kReverbPreDelaySize;
            xL = preL_[read];
            xR = preR_[read];
            if (preFrac >= 0.001f) {
                xL += (preL_[older] - xL) * preFrac;
                xR += (preR_[older] - xR) * preFrac;
            }
        }
        lowpassL_ += (xL - lowpassL_) * inputLowpass;
        lowpassR_ += (xR - lowpassR_) * inputLowpass;

        // Spread and diffusers.
        const float spread[4] = {0.0f, 0.08f, 0.16f, 0.24f};
        float c[8], e[8];
        // Even channels lean to the left and odd ones to the right, with more crossfeed for each
        // pair: c[6] is 0.76 × left + 0.24 × right, and c[7] is the mirror image.
        for (int p = 0; p < 4; ++p) {
            c[2 * p] = (1.0f - spread[p]) * lowpassL_ + spread[p] * lowpassR_;
            c[2 * p + 1] = (1.0f - spread[p]) * lowpassR_ + spread[p] * lowpassL_;
        }
        // `c` keeps the undiffused signal, which is blended back in where the feedback lines are
        // written.
        std::copy(c, c + 8, e);
        const auto dw = static_cast<uint32_t>(time_ % kReverbDiffuserSize);
        for (int k = 0; k < 3; ++k) {
            float a[8];
            for (int j = 0; j < 8; ++j) {
                std::vector<float>& line = diffusers_[8 * k + j];
                line[dw] = e[j];
                const uint32_t at = (dw + kReverbDiffuserSize - static_cast<uint32_t>(diffuserInt[8 * k + j])) % kReverbDiffuserSize;
                const float x0 = line[at];
                // The interpolation partner is one sample older, since the fraction lengthens the
                // delay.
                const float x1 = line[(at + kReverbDiffuserSize - 1) % kReverbDiffuserSize];
                a[j] = settled_ ? x0 : x0 + (x1 - x0) * diffuserFrac[8 * k + j];
            }
            float b[8];
            // Three rounds of sums and differences, over distances 1, 2 and 4, form an 8 × 8
            // Hadamard transform. The factor 0.35355338 is 1/√8, which keeps the energy unchanged:
            // eight inputs of 1 become one output of about 2.83 and seven zeros, with squares
            // adding up to 8 both times.
            for (int i = 0; i < 8; i += 2) {
                b[i] = a[i] + a[i + 1];
                b[i + 1] = a[i] - a[i + 1];
            }
            for (int i = 0; i < 8; i += 4) {
                a[i] = b[i] + b[i + 2];
                a[i + 1] = b[i + 1] + b[i + 3];
                a[i + 2] = b[i] - b[i + 2];
                a[i + 3] = b[i + 1] - b[i + 3];
            }
            for (int j = 0; j < 4; ++j) {
                e[j] = (a[j] + a[j + 4]) * (sign_[8 * k + j] * 0.35355338f);
                e[j + 4] = (a[j] - a[j + 4]) * (sign_[8 * k + j + 4] * 0.35355338f);
            }
        }

        // Feedback network.
        const auto lw = static_cast<uint32_t>(time_ % kReverbLineSize);
        float y[8];
        float sum = 0.0f;
        // All eight lines are read before any is written, because the feedback mix needs the sum
        // of all of them.
        for (int j = 0; j < 8; ++j) {
            for (float(*lfo)[8] : {lfoA_, lfoB_}) {
                // Rows 0 and 1 hold the sine and cosine of the phase, rows 2 and 3 those of the
                // step. This is the angle addition formula, so no trigonometric call is needed per
                // sample; both old values are saved first because each new one uses both.
                const float sine = lfo[0][j], cosine = lfo[1][j];
                lfo[0][j] = sine * lfo[3][j] + cosine * lfo[2][j];
                lfo[1][j] = cosine * lfo[3][j] - sine * lfo[2][j];
            }
            // The swing grows with the line: a depth of 0.05 on 4012 samples gives m of about 200,
            // and both oscillators together reach at most 1.75 × m, about 351 samples. The upper
            // clamp of 16382 leaves room for the neighbour one sample older.
            const float m = lineLength[j] * modDepth;
            const float p = std::clamp(lineLength[j] + m * lfoA_[0][j] + 0.75f * m * lfoB_[0][j], 1.0f, 16382.0f);
            const auto ip = static_cast<uint32_t>(p);
            const uint32_t at = (lw + kReverbLineSize - ip) % kReverbLineSize;
            const float x0 = lines_[j][at];
            const float x1 = lines_[j][(at + kReverbLineSize - 1) % kReverbLineSize];
            y[j] = x0 + (x1 - x0) * (p - static_cast<float>(ip));
            sum += y[j];
        }
        const float lineSign[8] = {1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f};
        for (int j = 0; j < 8; ++j) {
            // Subtracting a quarter of the sum is a Householder reflection for eight lines (2 ÷ 8
            // = 0.25), which mixes every line into every other without changing the total energy.
            // With all y equal to 1 the sum is 8 and each result is 1 - 2 = -1, before the sign.
            const float v = lineSign[j] * (y[j] + -0.25f * sum);
            // Two one-pole low-passes in a row damp the highs on every pass, so the tail grows
            // duller as it decays.
            z1_[j] += (v - z1_[j]) * loopDamp;
            z2_[j] += (z1_[j] - z2_[j]) * loopDamp;
            const float u = diffusionCoef * e[j] + (1.0f - diffusionCoef) * c[j];
            const float in = std::clamp(z2_[j] * feedback + u, -8.0f, 8.0f);
            // The finite check has to follow the clamp: std::clamp limits infinities but returns a
            // NaN unchanged, and one stored here would come round again.
            lines_[j][lw] = std::isfinite(in) ? in : 0.0f;
        }
        ++time_;
        // Rounding makes the rotating pairs slowly drift off unit length. The factor is one Newton
        // step toward 1/length: a squared length of 1.002 gives 0.999, which brings it back to
        // about 0.999997.
        if (time_ % 1024 == 0) {
            for (int j = 0; j < 8; ++j) {
                for (float(*lfo)[8] : {lfoA_, lfoB_}) {
                    const float g = 1.5f - 0.5f * (lfo[0][j] * lfo[0][j] + lfo[1][j] * lfo[1][j]);
                    lfo[0][j] *= g;
                    lfo[1][j] *= g;
                }
            }
        }

        // Taps and DC blocker.
        float tapA = 0.0f, tapB = 0.0f;
        // Even lines feed one side and odd lines the other, with a little of the diffused input
        // added for the early part. The mix below then crosses 18 % of each side into the other.
        for (int j = 0; j < 8; j += 2) {
            tapA += 0.07f * e[j] + y[j];
            tapB += 0.07f * e[j + 1] + y[j + 1];
        }
        float wetL = (tapA + 0.18f * tapB) * (0.25f * outGain);
        float wetR = (tapB + 0.18f * tapA) * (0.25f * outGain);
        wetL = std::isfinite(wetL) ? wetL : 0.0f;
        wetR = std::isfinite(wetR) ? wetR : 0.0f;
        // A constant input cancels in wetL - dcInL_, and what is left in the output shrinks by
        // 0.9995 per sample, halving in about 1390 samples. A result that is not finite is stored
        // as 0, so the recursion cannot stay stuck on it.
        const float yl = wetL - dcInL_ + 0.9995f * dcOutL_;
        const float yr = wetR - dcInR_ + 0.9995f * dcOutR_;
        dcInL_ = wetL;
        dcInR_ = wetR;
        dcOutL_ = std::isfinite(yl) ? yl : 0.0f;
        dcOutR_ = std::isfinite(yr) ? yr : 0.0f;
        outL = dcOutL_;
        outR = dcOutR_;
    }

    ReverbParams target_;
    double fast_, slow_;
    bool settled_;
    // These current values are doubles, like the two lengths below; see Step.
    double outGain_ = 0, loopDamp_ = 0, feedback_ = 0, diffusionCoef_ = 0, inputLowpass_ = 0, modDepth_ = 0;
    double preDelay_ = 0;
    double lineLength_[8] = {};
    double diffuserLength_[24] = {};
    float sign_[24] = {};
    float lfoA_[4][8] = {}, lfoB_[4][8] = {};
    float z1_[8] = {}, z2_[8] = {};
    float lowpassL_ = 0, lowpassR_ = 0, dcInL_ = 0, dcInR_ = 0, dcOutL_ = 0, dcOutR_ = 0;
    std::vector<float> lines_[8];
    std::vector<float> diffusers_[24];
    std::vector<float> preL_, preR_;
    // The single sample counter gives the write position of every ring as well as the rhythm of
    // the 32-sample and 1024-sample work, so it must advance exactly once per frame.
    uint32_t time_ = 0;
};

struct ReferenceCase {
    const char* name;
    int32_t rate;
    ReverbSettings first;
    ReverbSettings second;
};

}  // namespace

class ReverbReference : public ::testing::TestWithParam<ReferenceCase> {};

// A noisy send with scattered non-finite samples, the settings changed mid-way (gains, lengths and
// pre-delay gliding, diffusers read between samples until they settle, then whole samples), buffers of
// odd sizes: the eight-lane processing gives the plain model's samples.
TEST_P(ReverbReference, MatchesThePlainNetwork) {
    const ReferenceCase c = GetParam();
    auto state = std::make_unique<ReverbState>();
    // Only Init has run when the model copies the state, so both start from the same values and
    // both have to glide to the first settings.
    InitReverb(*state, c.rate);
    PlainReverb plain(*state);

    dsp_test::Noise noise(17);
    const int32_t frames = c.rate;
    std::vector<float> inL = noise.White(frames, 0.6);
    std::vector<float> inR = noise.White(frames, 0.6);
    // The bad samples stay in the first half of the send, so the rest also shows that both
    // networks recover alike. 5.0e30 is finite and tests the limit of one million rather than the
    // check for finite input.
    for (int32_t i = 0; i < 40; ++i) {
        inL[static_cast<size_t>((i * 977 + 13) % (frames / 2))] = std::numeric_limits<float>::quiet_NaN();
        inR[static_cast<size_t>((i * 1291 + 7) % (frames / 2))] =
            i % 2 == 0 ? std::numeric_limits<float>::infinity() : 5.0e30f;
    }
    // The send falls silent for the last quarter, so the tail is compared too.
    std::fill(inL.begin() + frames * 3 / 4, inL.end(), 0.0f);
    std::fill(inR.begin() + frames * 3 / 4, inR.end(), 0.0f);

    Stereo got{std::vector<float>(inL.size()), std::vector<float>(inR.size())};
    Stereo want = got;
    // These lengths add up to 914, which is not a multiple of 32, so the calls begin at changing
    // places within a block and new targets can arrive in the middle of one.
    const int32_t sizes[] = {512, 37, 1, 300, 64};
    int32_t pos = 0;
    for (int32_t call = 0; pos < frames; ++call) {
        const ReverbSettings& settings = pos < frames / 3 ? c.first : c.second;
        SetupReverb(*state, settings);
        // The model takes the targets the state has just computed. A fault in the mapping from
        // settings to targets would thus not show here; ReverbParams and ReverbBaseLength cover
        // that.
        plain.SetTargets(state->target);
        const int32_t count = std::min(sizes[call % 5], frames - pos);
        ProcessReverb(*state, inL.data() + pos, inR.data() + pos, got.l.data() + pos, got.r.data() + pos, count);
        plain.Process(inL.data() + pos, inR.data() + pos, want.l.data() + pos, want.r.data() + pos, count);
        pos += count;
    }

    float peak = 0.0f, worst = 0.0f;
    size_t worstAt = 0;
    for (size_t i = 0; i < want.l.size(); ++i) {
        peak = std::max({peak, std::fabs(want.l[i]), std::fabs(want.r[i])});
        const float d = std::max(std::fabs(got.l[i] - want.l[i]), std::fabs(got.r[i] - want.r[i]));
        if (!(d <= worst)) {
            worst = d;
            worstAt = i;
        }
    }
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(worst, 1e-6f * peak) << "at frame " << worstAt;
}

// Between them the cases cover pre-delays with a fraction (0.0523 s at 48 kHz is 2510.4 samples),
// a pre-delay of zero that skips the ring read, and lengths that move in both directions.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReverbReference,
    ::testing::Values(ReferenceCase{"grow48k", 48000, Room(0.2f, 0.3f, 0.2f, 0.01f, 0.5f, 0.5f), Room(0.9f, 0.8f, 0.6f, 0.0523f, 0.9f, 1.0f)},
                      ReferenceCase{"shrink44k", 44100, Room(0.8f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f), Room(0.3f, 0.1f, 1.0f, 0.0031f, 0.0f, 0.7f)},
                      // At this rate the longest diffuser lines are clamped to the whole ring.
                      ReferenceCase{"grow192k", 192000, Room(0.5f, 0.5f, 0.3f, 0.015f, 0.7f, 0.5f), Room(1.0f, 1.0f, 0.3f, 0.1f, 0.7f, 0.5f)}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });
