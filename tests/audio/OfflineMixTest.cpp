// Offline mixing: one block into a stereo pair (against the live mix of the same scene), the reverb
// return of a time range, and the output limiter for finished buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/DspTestSignals.h"
#include "audio/MixStereo.h"
#include "audio/OfflineMix.h"
#include "audio/Reverb.h"

namespace {

constexpr int32_t kRate = 48000;

RenderBlock MakeBlock(float start, int32_t frames, uint32_t seed, bool stereo) {
    RenderBlock b;
    dsp_test::Noise noise(seed);
    b.samplesL.Assign(noise.White(frames, 0.1));
    if (stereo) {
        b.samplesR.Assign(noise.White(frames, 0.1));
        b.stereo = true;
    }
    b.start = start;
    b.originalStart = start;
    b.sampleCount = frames;
    b.duration = static_cast<float>(frames) / kRate;
    return b;
}

std::unique_ptr<AudioEngine> MakeEngine() {
    auto engine = MakeAudioEngine();
    engine->sampleRate.store(kRate);
    SetLimiterRate(*engine, kRate);
    InitReverb(engine->reverbState, kRate);
    engine->reverb.enabled = false;
    engine->blocksReady.store(true);
    return engine;
}

// A scene with every per-block rule in play: mono and stereo placement, all four curves, custom fades,
// the engine's fade lists, three groups with their gains, a block cut at the range's start and one
// running past its end. Starts lie on whole frames and are exact in binary (multiples of 1/64 s).
void FillScene(AudioEngine& engine) {
    engine.spatialAmount.store(0.8f);
    engine.groupGain[0].store(0.9f);
    engine.groupGain[1].store(1.3f);
    engine.groupGain[2].store(0.6f);

    RenderBlock mono = MakeBlock(0.125f, 9000, 1, false);
    mono.azimuth = 0.6f;
    mono.normGain = 1.2f;
    engine.blocks.push_back(mono);

    RenderBlock wide = MakeBlock(0.25f, 20000, 2, true);
    wide.azimuth = -0.4f;
    wide.width = 2.2f;
    wide.group = 1;
    wide.hasIntGain = true;
    for (int i = 0; i < 256; ++i) {
        wide.shapes.Write().intGain[static_cast<size_t>(i)] = 0.5f + 0.5f * std::sin(i * 0.07f);
    }
    wide.hasDeconGain = true;
    for (int i = 0; i < 32; ++i) {
        wide.shapes.Write().deconGain[static_cast<size_t>(i)] = i < 16 ? 1.0f : 0.4f;
    }
    engine.blocks.push_back(wide);

    RenderBlock curved = MakeBlock(0.0625f, 30000, 3, false);
    curved.group = 2;
    curved.eventGain = 1.5f;
    EventCurveData curve;
    for (size_t i = 0; i < curve.size(); ++i) {
        curve[i] = static_cast<float>(i) / 255.0f;
    }
    curved.eventCurve = MakeEventCurve(curve);
    curved.eventCurveCount = 256;
    curved.eventCurveScale = 1.4f;
    curved.hasFillGain = true;
    curved.fillGainLength = 0.5f;
    for (int i = 0; i < 128; ++i) {
        curved.shapes.Write().fillGain[static_cast<size_t>(i)] = i % 2 == 0 ? 1.0f : 0.7f;
    }
    engine.blocks.push_back(curved);

    RenderBlock custom = MakeBlock(0.5f, 4000, 4, true);
    custom.customFades = true;
    custom.customFadeIn = 0.001f;
    custom.group = 7;  // plays in group 2
    engine.blocks.push_back(custom);

    // Starts before the ranges the tests render and runs across them.
    RenderBlock early = MakeBlock(-0.0625f, 36000, 5, false);
    early.azimuth = 1.2f;
    engine.blocks.push_back(early);

    RenderBlock late = MakeBlock(0.6875f, 12000, 6, true);
    late.group = 1;
    engine.blocks.push_back(late);

    engine.blockFadeIns = {0.01f, 0.2f, 0.002f};
    engine.blockFadeOuts = {0.08f};
}

struct Mix {
    std::vector<float> l, r;
};

// The live mix of `frames` frames from `startFrame`, in device buffers of `buffer` frames.
Mix LiveMix(AudioEngine& engine, int64_t startFrame, int32_t frames, int32_t buffer) {
    engine.playhead.store(startFrame);
    engine.playing.store(true);
    engine.transportGain = 1.0f;  // already running: no start ramp
    Mix out{std::vector<float>(static_cast<size_t>(frames)), std::vector<float>(static_cast<size_t>(frames))};
    for (int32_t pos = 0; pos < frames; pos += buffer) {
        const int32_t n = std::min(buffer, frames - pos);
        MixStereo(engine, out.l.data() + pos, out.r.data() + pos, n);
    }
    return out;
}

Mix OfflineMix(const AudioEngine& engine, float startSeconds, int32_t frames) {
    Mix out{std::vector<float>(static_cast<size_t>(frames)), std::vector<float>(static_cast<size_t>(frames))};
    for (size_t b = 0; b < engine.blocks.size(); ++b) {
        const int32_t g = std::clamp(engine.blocks[b].group, 0, 2);
        MixBlockToStereo(engine.blocks[b], static_cast<int32_t>(b), engine, out.l.data(), out.r.data(), frames, kRate,
                         engine.groupGain[static_cast<size_t>(g)].load(), startSeconds);
    }
    return out;
}

double MaxAbs(const std::vector<float>& v) {
    double m = 0.0;
    for (float x : v) {
        m = std::max(m, static_cast<double>(std::fabs(x)));
    }
    return m;
}

double MaxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
    }
    return m;
}

}  // namespace

struct RangeCase {
    int64_t startFrame;
    int32_t frames;
    int32_t buffer;
};

class OfflineAgainstLive : public ::testing::TestWithParam<RangeCase> {};

TEST_P(OfflineAgainstLive, MixBlockToStereoEqualsTheLiveMix) {
    const RangeCase c = GetParam();
    auto engine = MakeEngine();
    FillScene(*engine);
    const Mix live = LiveMix(*engine, c.startFrame, c.frames, c.buffer);
    const Mix offline = OfflineMix(*engine, static_cast<float>(c.startFrame) / kRate, c.frames);
    // The scene stays below the soft clip, so the live output stage leaves it alone.
    ASSERT_LT(MaxAbs(live.l), 0.8);
    ASSERT_GT(MaxAbs(offline.l), 0.05);
    ASSERT_GT(MaxAbs(offline.r), 0.05);
    EXPECT_LT(MaxDifference(live.l, offline.l), 1e-6);
    EXPECT_LT(MaxDifference(live.r, offline.r), 1e-6);
}

// Ranges start on exact binary fractions of a second (0, 0.125 s, 0.25 s).
INSTANTIATE_TEST_SUITE_P(Ranges, OfflineAgainstLive,
                         ::testing::Values(RangeCase{0, 48000, 512}, RangeCase{6000, 30000, 441},
                                           RangeCase{12000, 36000, 4096}));

TEST(MixBlockToStereo, SkipsMutedDirtyEmptyAndInaudibleBlocks) {
    auto engine = MakeEngine();
    RenderBlock base = MakeBlock(0.0f, 2000, 9, false);
    struct Case {
        const char* name;
        void (*change)(RenderBlock&);
        float callerGain;
    };
    const Case cases[] = {
        {"muted", [](RenderBlock& b) { b.muted = true; }, 1.0f},
        {"dirty", [](RenderBlock& b) { b.dirty = true; }, 1.0f},
        {"no samples", [](RenderBlock& b) { b.samplesL.Reset(); }, 1.0f},
        {"zero count", [](RenderBlock& b) { b.sampleCount = 0; }, 1.0f},
        {"tiny gain", [](RenderBlock& b) { b.normGain = 1e-7f; }, 1.0f},
        {"caller gain 0", [](RenderBlock&) {}, 0.0f},
        {"NaN gain", [](RenderBlock& b) { b.eventGain = std::numeric_limits<float>::quiet_NaN(); }, 1.0f},
    };
    for (const Case& c : cases) {
        RenderBlock b = base;
        c.change(b);
        std::vector<float> l(4000, 0.25f), r(4000, 0.25f);
        MixBlockToStereo(b, 0, *engine, l.data(), r.data(), 4000, kRate, c.callerGain, 0.0f);
        EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float v) { return v == 0.25f; })) << c.name;
        EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](float v) { return v == 0.25f; })) << c.name;
    }
}

TEST(MixBlockToStereo, OffsetsTruncateAndBlocksAreCutAtBothEnds) {
    // At 32768 Hz every start below is exact in binary, so the cases test the rule, not float rounding.
    constexpr int32_t rate = 32768;
    auto engine = MakeEngine();
    RenderBlock block = MakeBlock(0.0f, 1000, 10, false);
    block.samplesL.Assign(1000, 0.5f);
    block.duration = 1000.0f / rate;  // fades of 450 samples each (0.9 x duration, shared)
    struct Case {
        double startFrames;   // block start relative to startSeconds, in frames
        int64_t offset;       // where block sample 0 lands
        int64_t lastFrame;    // last frame the block reaches, or -1 when none
    };
    const int64_t frames = 800;
    const Case cases[] = {
        {0.5, 0, 799},       // half a frame late: truncated to 0, unlike the live rounding
        {0.75, 0, 799},
        {10.0, 10, 799},     // runs past the end
        {-300.0, -300, 699}, // loses its head: sample 300 lands on frame 0
        {-1000.0, 0, -1},    // ends before the range
        {800.0, 0, -1},      // starts at the end
    };
    for (const Case& c : cases) {
        const float startSeconds = 1.0f;
        block.start = static_cast<float>(startSeconds + c.startFrames / rate);
        std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
        MixBlockToStereo(block, 0, *engine, l.data(), r.data(), frames, rate, 1.0f, startSeconds);
        int64_t first = -1, last = -1;
        for (int64_t i = 0; i < frames; ++i) {
            if (l[static_cast<size_t>(i)] != 0.0f) {
                if (first < 0) first = i;
                last = i;
            }
        }
        if (c.lastFrame < 0) {
            EXPECT_EQ(first, -1) << c.startFrames;
            continue;
        }
        // The fade-in is exactly 0 on sample 0, so a block whose head is in range sounds one frame later.
        EXPECT_EQ(first, c.offset >= 0 ? c.offset + 1 : 0) << c.startFrames;
        EXPECT_EQ(last, c.lastFrame) << c.startFrames;
        // Between the fades a centred mono block reaches both sides at 0.7071.
        EXPECT_NEAR(l[static_cast<size_t>(c.offset + 500)], 0.5f * 0.70710678f, 1e-6) << c.startFrames;
        EXPECT_EQ(l, r);
    }
}

TEST(RenderReverbReturn, RangeBelowOneFrameAndUnreadyCache) {
    auto engine = MakeEngine();
    FillScene(*engine);
    std::vector<float> wetL(5, 0.5f), wetR(5, 0.5f);
    EXPECT_TRUE(RenderReverbReturn(*engine, engine->reverb, kRate, 0.5f / kRate, 0.0f, wetL, wetR));
    EXPECT_EQ(wetL, std::vector<float>(5, 0.5f));
    EXPECT_EQ(wetR, std::vector<float>(5, 0.5f));

    engine->blocksReady.store(false);
    EXPECT_FALSE(RenderReverbReturn(*engine, engine->reverb, kRate, 0.5f, 0.0f, wetL, wetR));
}

TEST(RenderReverbReturn, SendsDecideWhatReachesTheReturn) {
    auto engine = MakeEngine();
    FillScene(*engine);
    const float duration = 0.75f;
    const auto n = static_cast<size_t>(kRate * duration);
    auto energy = [&](const ReverbSettings& settings) {
        std::vector<float> wetL, wetR;
        EXPECT_TRUE(RenderReverbReturn(*engine, settings, kRate, duration, 0.0f, wetL, wetR));
        EXPECT_EQ(wetL.size(), n);
        EXPECT_EQ(wetR.size(), n);
        double e = 0.0;
        for (size_t i = 0; i < wetL.size(); ++i) {
            EXPECT_TRUE(std::isfinite(wetL[i]) && std::isfinite(wetR[i]));
            e += static_cast<double>(wetL[i]) * wetL[i] + static_cast<double>(wetR[i]) * wetR[i];
        }
        return e;
    };
    ReverbSettings none = engine->reverb;
    none.sends = {0.0f, 0.0f, 0.0f};
    EXPECT_EQ(energy(none), 0.0);

    ReverbSettings sends = engine->reverb;
    sends.sends = {0.3f, 0.3f, 0.3f};
    const double all = energy(sends);
    EXPECT_GT(all, 0.0);

    // A muted group still feeds the offline return; a muted block does not; a block's own send wins.
    engine->groupMute[1].store(true);
    EXPECT_EQ(energy(sends), all);
    engine->groupMute[1].store(false);
    for (RenderBlock& b : engine->blocks) {
        b.muted = true;
    }
    EXPECT_EQ(energy(sends), 0.0);
    engine->blocks[2].muted = false;
    engine->blocks[2].reverbSend = 0.0f;
    EXPECT_EQ(energy(sends), 0.0);
    engine->blocks[2].reverbSend = 0.5f;
    EXPECT_GT(energy(none), 0.0);
}

// The offline return equals the return the live mix adds for the same scene: the reverb is linear,
// and the power-of-two send scaling of the offline path is exact.
TEST(RenderReverbReturn, EqualsTheLiveReturn) {
    auto dryEngine = MakeEngine();
    FillScene(*dryEngine);
    const int32_t frames = kRate / 2;
    const Mix dry = LiveMix(*dryEngine, 0, frames, 512);

    auto wetEngine = MakeEngine();
    FillScene(*wetEngine);
    wetEngine->reverb.enabled = true;
    const Mix withReverb = LiveMix(*wetEngine, 0, frames, 512);

    std::vector<float> wetL, wetR;
    ASSERT_TRUE(RenderReverbReturn(*wetEngine, wetEngine->reverb, kRate, static_cast<float>(frames) / kRate, 0.0f,
                                   wetL, wetR));
    ASSERT_EQ(wetL.size(), static_cast<size_t>(frames));
    std::vector<float> liveL(static_cast<size_t>(frames)), liveR(static_cast<size_t>(frames));
    for (size_t i = 0; i < liveL.size(); ++i) {
        liveL[i] = withReverb.l[i] - dry.l[i];
        liveR[i] = withReverb.r[i] - dry.r[i];
    }
    ASSERT_LT(MaxAbs(withReverb.l), 0.8);  // below the output stage
    ASSERT_GT(MaxAbs(liveL), 1e-3);
    EXPECT_LT(MaxDifference(liveL, wetL), 1e-5);
    EXPECT_LT(MaxDifference(liveR, wetR), 1e-5);
}

// Every offline return starts from a silent reverb at its start values (lines, diffusers, pre-delay, filters,
// oscillator phases, glides): rendering it again, after the live reverb has run and with its state full of
// sound, gives the same samples.
TEST(RenderReverbReturn, StartsAfreshEveryTime) {
    auto engine = MakeEngine();
    FillScene(*engine);
    engine->reverb.enabled = true;
    engine->reverb.decay = 0.9f;
    engine->reverb.modulation = 1.0f;
    const float duration = 0.6f;
    std::vector<float> firstL, firstR;
    ASSERT_TRUE(RenderReverbReturn(*engine, engine->reverb, kRate, duration, 0.0f, firstL, firstR));
    ASSERT_GT(MaxAbs(firstL), 1e-3);

    LiveMix(*engine, 0, kRate / 2, 512);  // the live reverb runs and keeps its tail
    std::vector<float> againL, againR;
    ASSERT_TRUE(RenderReverbReturn(*engine, engine->reverb, kRate, duration, 0.0f, againL, againR));
    EXPECT_TRUE(againL == firstL);
    EXPECT_TRUE(againR == firstR);

    // A return from later in the timeline first, then the first one again: nothing carries over.
    std::vector<float> laterL, laterR;
    ASSERT_TRUE(RenderReverbReturn(*engine, engine->reverb, kRate, duration, 0.2f, laterL, laterR));
    ASSERT_TRUE(RenderReverbReturn(*engine, engine->reverb, kRate, duration, 0.0f, againL, againR));
    EXPECT_TRUE(againL == firstL);
    EXPECT_TRUE(againR == firstR);
}

// Limiter cases: a signal as a function of the frame, and what the output must show.
TEST(LimitStereo, QuietBuffersPassUnchanged) {
    auto engine = MakeEngine();
    dsp_test::Noise noise(21);
    for (double peak : {0.1, 0.5, 0.839}) {
        std::vector<float> l = dsp_test::Sine(440.0, kRate, 4800, peak);
        std::vector<float> r = noise.White(4800, peak);
        const std::vector<float> l0 = l, r0 = r;
        LimitStereo(*engine, l.data(), r.data(), 4800);
        EXPECT_EQ(l, l0) << peak;
        EXPECT_EQ(r, r0) << peak;
    }
}

TEST(LimitStereo, HoldsTheCeilingWithAttackAndRelease) {
    for (bool coefficientsSet : {true, false}) {
        auto engine = MakeEngine();
        if (!coefficientsSet) {
            engine->limiterAttack = 0.0f;  // never set for a rate: the engine's own rate applies
            engine->limiterRelease = 0.0f;
        }
        const int64_t quiet = 4800, loud = 24000, after = 24000;
        std::vector<float> l(quiet + loud + after, 0.2f);
        std::fill(l.begin() + quiet, l.begin() + quiet + loud, 1.0f);
        std::fill(l.begin() + quiet + loud, l.end(), 0.5f);
        std::vector<float> r(l.size(), 0.0f);
        LimitStereo(*engine, l.data(), r.data(), static_cast<int64_t>(l.size()));

        EXPECT_EQ(l[static_cast<size_t>(quiet - 1)], 0.2f);
        // The attack takes a couple of milliseconds: the first loud frame is only soft-clipped.
        EXPECT_GT(l[static_cast<size_t>(quiet)], 0.88f);
        EXPECT_LT(l[static_cast<size_t>(quiet)], 0.891f);
        // Sustained full scale settles at the ceiling through the soft clip (0.8451).
        EXPECT_NEAR(l[static_cast<size_t>(quiet + kRate / 50)], 0.84 + 0.051 * std::tanh(0.1), 2e-3);
        EXPECT_NEAR(l[static_cast<size_t>(quiet + loud - 1)], 0.84 + 0.051 * std::tanh(0.1), 1e-5);
        for (size_t i = static_cast<size_t>(quiet); i < static_cast<size_t>(quiet + loud); ++i) {
            ASSERT_LT(l[i], 0.891f);
        }
        // Release over about 200 ms: still reduced 10 ms later, fully released after 150 ms.
        EXPECT_LT(l[static_cast<size_t>(quiet + loud + kRate / 100)], 0.45f);
        EXPECT_EQ(l[static_cast<size_t>(quiet + loud + kRate * 3 / 20)], 0.5f);
        EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST(LimitStereo, NonFiniteSamplesBecomeSilenceAndDoNotPoisonTheRest) {
    auto engine = MakeEngine();
    std::vector<float> l = dsp_test::Sine(200.0, kRate, 9600, 0.5);
    std::vector<float> r = dsp_test::Sine(300.0, kRate, 9600, 0.5);
    const std::vector<float> l0 = l, r0 = r;
    l[100] = std::numeric_limits<float>::quiet_NaN();
    r[200] = std::numeric_limits<float>::infinity();
    l[300] = -std::numeric_limits<float>::infinity();
    LimitStereo(*engine, l.data(), r.data(), 9600);
    EXPECT_EQ(l[100], 0.0f);
    EXPECT_EQ(r[200], 0.0f);
    EXPECT_EQ(l[300], 0.0f);
    for (size_t i = 400; i < l.size(); ++i) {
        ASSERT_EQ(l[i], l0[i]) << i;
        ASSERT_EQ(r[i], r0[i]) << i;
    }
}

TEST(LimitMultichannel, OneGainForAllChannelsOfAFrame) {
    auto engine = MakeEngine();
    const size_t n = 12000;
    std::vector<std::vector<float>> channels(6, std::vector<float>(n, 0.3f));
    std::fill(channels[2].begin() + 2400, channels[2].begin() + 7200, 1.0f);  // a loud centre
    channels[4][5000] = std::numeric_limits<float>::quiet_NaN();
    channels[5].resize(3000);  // a short channel is processed as far as it reaches
    LimitMultichannel(*engine, channels, static_cast<int64_t>(n));

    EXPECT_EQ(channels[0][2399], 0.3f);
    EXPECT_EQ(channels[5][2999], channels[0][2999]);
    EXPECT_EQ(channels[5].size(), 3000u);
    EXPECT_EQ(channels[4][5000], 0.0f);
    for (size_t i = 2400; i < 7200; ++i) {
        const float gain = channels[0][i] / 0.3f;
        ASSERT_LE(gain, 1.0f);
        ASSERT_EQ(channels[1][i], channels[0][i]) << i;
        ASSERT_EQ(channels[3][i], channels[0][i]) << i;
    }
    // The loud centre pulls the surrounds down with it.
    EXPECT_NEAR(channels[0][7000], 0.3f * 0.85f, 1e-3);
    EXPECT_NEAR(channels[2][7000], 0.84 + 0.051 * std::tanh(0.1), 1e-4);
    EXPECT_EQ(channels[0][n - 1], 0.3f);  // released again
}
