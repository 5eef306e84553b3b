/*
 * Checks the stereo mixer from two sides: small calculations (block fades, pan gains, curve gain,
 * soft clip) are fed tables of inputs and expected results, while whole buffers are rendered
 * through MixStereo on an engine set up by hand. A mix test adds blocks, sets the playhead or
 * switches, renders, and then reads both the samples and the engine's own state. That state
 * carries over from buffer to buffer, so the order and number of renders is part of what a test
 * says. The reference audio hook is shared by the whole process rather than held by an engine, so
 * tests that install it must also clear it.
 */
#include "audio/MixStereo.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/Reverb.h"
#include "tests/audio/MixFixtures.h"

namespace {

using mix_fixtures::kRate;
// 1/√2, the gain a centred mono block gets on each side. Expected levels below are block level ×
// kCentre unless the block is stereo or panned.
constexpr float kCentre = 0.70710678f;
constexpr float kPi = 3.14159265f;

using mix_fixtures::ConstantBlock;
using mix_fixtures::ReadyEngine;

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// Renders the next buffer: the engine keeps its position, ramps and limiter state between calls,
// so calling this twice gives two consecutive stretches of audio, not the same one again.
Stereo Mix(AudioEngine& engine, int32_t frames)
{
    // The buffers start at 7, not 0, so a frame the mixer fails to write stands out, also in the
    // tests that expect exact silence.
    Stereo out{std::vector<float>(static_cast<size_t>(frames), 7.0f), std::vector<float>(static_cast<size_t>(frames), 7.0f)};
    MixStereo(engine, out.left.data(), out.right.data(), frames);
    return out;
}

// Looks at the half-open range [from, to), with the end cut to the vector's size; an empty range
// gives 0. A NaN sample never replaces the peak, because std::max keeps its first argument when
// the comparison is false, so finiteness has to be tested separately.
float MaxAbs(const std::vector<float>& values, size_t from = 0, size_t to = SIZE_MAX)
{
    float peak = 0.0f;
    for (size_t i = from; i < std::min(to, values.size()); ++i) peak = std::max(peak, std::fabs(values[i]));
    return peak;
}

// --- Fades -----------------------------------------------------------------------------------------

struct FadeCase {
    // Times are in seconds. The first five fields go into ComputeBlockFades, the last two are the
    // lengths it should return.
    float duration;
    float defaultIn;
    float defaultOut;
    bool customFades;
    float customFadeIn;
    float fadeIn;
    float fadeOut;
};

class BlockFadesTest : public ::testing::TestWithParam<FadeCase> {};

TEST_P(BlockFadesTest, FollowTheLimits)
{
    const FadeCase c = GetParam();
    RenderBlock block = ConstantBlock(0.0f, c.duration, 0.0f);
    block.customFades = c.customFades;
    block.customFadeIn = c.customFadeIn;
    const BlockFades fades = ComputeBlockFades(block, c.defaultIn, c.defaultOut);
    EXPECT_NEAR(fades.fadeIn, c.fadeIn, 1e-6f);
    EXPECT_NEAR(fades.fadeOut, c.fadeOut, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockFadesTest,
    ::testing::Values(FadeCase{1.0f, 0.04f, 0.05f, false, 0.0f, 0.04f, 0.05f},
                      FadeCase{0.1f, 0.04f, 0.05f, false, 0.0f, 0.04f, 0.045f},    // out capped at 0.45 d
                      FadeCase{0.02f, 0.04f, 0.05f, false, 0.0f, 0.009f, 0.009f},  // 0.015 each, scaled to 0.9 d
                      FadeCase{1.0f, 0.04f, 0.05f, true, 0.001f, 0.0015f, 0.05f},  // custom floor
                      FadeCase{1.0f, 0.04f, 0.05f, true, 0.01f, 0.01f, 0.05f},     // custom ceiling
                      FadeCase{1.0f, 0.005f, 0.001f, false, 0.0f, 0.015f, 0.015f}, // plain floors
                      FadeCase{1.0f, 0.6f, 0.7f, false, 0.0f, 0.45f, 0.45f},       // both capped, sum 0.9 d
                      FadeCase{0.5f, 0.2f, 0.2f, false, 0.0f, 0.2f, 0.2f}));

// A 0.1 s block in the mix: 0.04 s in with an equal-power midpoint, 0.045 s out ending as r^4.
TEST(MixStereoTest, ShortBlockFadesInTheMix)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    // 0.1 s is 4800 frames at 48 kHz, so the buffer holds exactly the whole block, both fades
    // included.
    engine->blocks.push_back(ConstantBlock(0.0f, 0.1f, 0.5f));
    const Stereo out = Mix(*engine, 4800);
    const float steady = 0.5f * kCentre;
    EXPECT_NEAR(out.left[0], 0.0f, 1e-6f);
    EXPECT_NEAR(out.left[960] / steady, 0.7035f, 2e-3f);  // half of the fade-in: about -3 dB
    EXPECT_LT(out.left[480], out.left[960]);
    EXPECT_NEAR(out.left[1925], steady, 1e-6f);            // fade-in over after 1920 frames
    EXPECT_NEAR(out.left[2630], steady, 1e-6f);            // fade-out starts at 0.055 s
    // The fade-out runs over 0.045 s = 2160 frames from frame 2640. After 1080 of them half is
    // left, and 0.5^4 = 0.0625.
    EXPECT_NEAR(out.left[2640 + 1080] / steady, 0.0625f, 2e-3f);  // halfway out: 0.5^4
    EXPECT_EQ(out.left, out.right);
}

// Blocks start and stop at the nearest frame of their times.
struct EdgeCase {
    // Start and length are given in frames with fractions, and turned into seconds when the block
    // is built, to put the edges between two frames on purpose.
    double startFrames;    // block start, in frames from the buffer start
    double lengthFrames;   // block length in frames
    int32_t firstFrame;    // first frame that sounds
    int32_t lastFrame;     // last frame that sounds
};

class BlockEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(BlockEdgeTest, RoundsToTheNearestFrame)
{
    const EdgeCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    RenderBlock block = ConstantBlock(static_cast<float>(c.startFrames / kRate), static_cast<float>(c.lengthFrames / kRate), 0.5f);
    engine->blocks.push_back(block);
    const Stereo out = Mix(*engine, 1024);
    // Both stay -1 if nothing sounds, which matches no expected frame, so a silent mix fails
    // instead of passing by accident.
    int32_t first = -1, last = -1;
    for (int32_t i = 0; i < 1024; ++i) {
        if (out.left[i] != 0.0f) {
            if (first < 0) first = i;
            last = i;
        }
    }
    EXPECT_EQ(first, c.firstFrame);
    EXPECT_EQ(last, c.lastFrame);
}

// The end is start plus length, rounded, and is itself not played: 100.3 + 600 = 700.3 rounds to
// 700, so 699 is the last frame, while 100.6 + 600 = 700.6 rounds to 701 and gives 700. The two
// blocks starting at 0.0 are first heard at frame 1, since the fade-in has a gain of zero on frame
// 0.
INSTANTIATE_TEST_SUITE_P(Cases, BlockEdgeTest,
                         ::testing::Values(EdgeCase{100.3, 600.0, 100, 699},   // 0.3 frames late: frame 100
                                           EdgeCase{100.6, 600.0, 101, 700},
                                           EdgeCase{0.0, 300.4, 1, 299},       // ends inside: rounded end
                                           EdgeCase{0.0, 300.6, 1, 300}));

// --- Placement -------------------------------------------------------------------------------------

struct PanCase {
    // Positive azimuth is to the left, in radians, and π/2 is fully left. The amount scales how
    // far the placement moves away from the unplaced position.
    float azimuth;
    float width;
    bool stereo;
    float amount;
    std::array<float, 4> gains;  // leftToLeft, leftToRight, rightToLeft, rightToRight
};

class PanGainsTest : public ::testing::TestWithParam<PanCase> {};

// The four gains come back through reference parameters in the order of the matrix in PanCase. A
// mono block uses the first two, and the last two are expected to be 0.
TEST_P(PanGainsTest, Gains)
{
    const PanCase c = GetParam();
    std::array<float, 4> g = {};
    PanGains(c.azimuth, c.width, c.stereo, c.amount, g[0], g[1], g[2], g[3]);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(g[i], c.gains[i], 1e-5f) << "gain " << i;
}

// The gains for a position halfway between centre and hard left. The expected pairs follow cos and
// sin of (π/2 − angle) / 2: π/2 at amount 0.5 is an angle of π/4, which gives π/8.
constexpr float kCos8 = 0.92387953f;  // cos(pi/8)
constexpr float kSin8 = 0.38268343f;

// A stereo block places its two channels on either side of the azimuth, at least π/2 away from it.
// With azimuth π/4 the right channel lands at π/4 − π/2 = −π/4, giving sin(π/8) left and cos(π/8)
// right, while the left channel would reach 3π/4 and is held at π/2. A NaN amount behaves like 0,
// so it centres a mono block.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanGainsTest,
    ::testing::Values(PanCase{0.0f, 0.0f, false, 1.0f, {kCentre, kCentre, 0, 0}},        // centred mono
                      PanCase{kPi / 2, 0.0f, false, 0.0f, {kCentre, kCentre, 0, 0}},      // amount 0 centres
                      PanCase{kPi / 2, 0.0f, false, 1.0f, {1, 0, 0, 0}},                  // hard left
                      PanCase{-kPi / 2, 0.0f, false, 1.0f, {0, 1, 0, 0}},                 // hard right
                      PanCase{kPi, 0.0f, false, 1.0f, {1, 0, 0, 0}},                      // beyond: held
                      PanCase{kPi / 2, 0.0f, false, 0.5f, {kCos8, kSin8, 0, 0}},
                      PanCase{kPi / 2, 0.0f, false, 3.0f, {1, 0, 0, 0}},                  // amount held to 1
                      PanCase{kPi / 2, 0.0f, false, std::nanf(""), {kCentre, kCentre, 0, 0}},
                      PanCase{0.0f, 0.0f, true, 0.0f, {1, 0, 0, 1}},                      // stereo stays wide
                      PanCase{kPi / 2, 2.0f, true, 0.0f, {1, 0, 0, 1}},
                      PanCase{0.0f, 0.0f, true, 1.0f, {1, 0, 0, 1}},                      // spread at least pi/2
                      PanCase{kPi / 4, 0.0f, true, 1.0f, {1, 0, kSin8, kCos8}},           // right drawn in
                      PanCase{0.0f, kPi, true, 1.0f, {1, 0, 0, 1}}));

// For one input channel the squares of its two output gains must sum to 1, so moving a sound does
// not change its loudness. The sweep from −4 to 4 goes well past ±π/2 and so also covers the
// angles that are held at the sides.
TEST(PanGainsTest, KeepsConstantPower)
{
    for (float azimuth = -4.0f; azimuth <= 4.0f; azimuth += 0.37f) {
        for (float amount = 0.0f; amount <= 1.0f; amount += 0.25f) {
            for (bool stereo : {false, true}) {
                float ll, lr, rl, rr;
                PanGains(azimuth, 1.2f, stereo, amount, ll, lr, rl, rr);
                EXPECT_NEAR(ll * ll + lr * lr, 1.0f, 1e-5f);
                if (stereo) {
                    EXPECT_NEAR(rl * rl + rr * rr, 1.0f, 1e-5f);
                }
            }
        }
    }
}

TEST(MixStereoTest, PlacementAmountReachesTheMix)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    RenderBlock block = ConstantBlock(0.0f, 1.0f, 0.5f);
    block.azimuth = kPi / 2;
    engine->blocks.push_back(block);
    // Half a second into a 1 s block, far from both fades, so that the levels depend on the
    // placement alone.
    engine->playhead = kRate / 2;
    Stereo out = Mix(*engine, 256);
    EXPECT_NEAR(out.left[10], 0.5f * kCentre, 1e-6f);  // amount 0: centred
    EXPECT_NEAR(out.right[10], 0.5f * kCentre, 1e-6f);
    // The new amount applies in full to the next buffer: frame 10 already has the hard left level,
    // with nothing left on the right.
    engine->spatialAmount = 1.0f;
    out = Mix(*engine, 256);
    EXPECT_NEAR(out.left[10], 0.5f, 1e-6f);
    EXPECT_NEAR(out.right[10], 0.0f, 1e-6f);
}

// --- Solo and mute ---------------------------------------------------------------------------------

struct SoloCase {
    // The arrays are ordered BG, FX A, FX B, and an empty one means all false. soloBlock is an
    // index into the engine's blocks, with -1 for no soloed block.
    const char* name;
    std::array<bool, 3> blockMuted;
    std::array<bool, 3> groupMute;
    std::array<bool, 3> groupSolo;
    int32_t soloBlock;
    std::array<bool, 3> audible;
};

class SoloMuteTest : public ::testing::TestWithParam<SoloCase> {};

// Three blocks in their own stretches of the buffer, in BG (group -1, played as BG), FX A and FX B
// (group 5, played as FX B).
TEST_P(SoloMuteTest, Matrix)
{
    const SoloCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    const std::array<int32_t, 3> groups = {-1, 1, 5};
    for (int32_t b = 0; b < 3; ++b) {
        // Blocks start 1200 frames apart and last 1000, so they never overlap and the buffer tells
        // them apart by position. With a fade limited to 0.45 of the block, the fade-in is over by
        // frame 450 and the fade-out starts no earlier than 550, which leaves frame 500 at full
        // level.
        RenderBlock block = ConstantBlock(static_cast<float>(b * 1200) / kRate, 1000.0f / kRate, 0.25f, groups[b]);
        block.muted = c.blockMuted[b];
        engine->blocks.push_back(block);
        engine->groupMute[b] = c.groupMute[b];
        engine->groupSolo[b] = c.groupSolo[b];
    }
    engine->soloBlock = c.soloBlock;
    const Stereo out = Mix(*engine, 4096);
    for (int32_t b = 0; b < 3; ++b) {
        const float middle = out.left[static_cast<size_t>(b * 1200 + 500)];
        EXPECT_EQ(middle != 0.0f, c.audible[b]) << "block " << b;
    }
}

// The rows fix which switch wins. Soloing a block overrides its own mute and silences the other
// blocks, but it does not lift a mute on its group or a solo on another group, and in both cases
// nothing is heard at all. A group that is muted and soloed at once stays silent, and several
// groups can be soloed together.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoloMuteTest,
    ::testing::Values(
        SoloCase{"all", {}, {}, {}, -1, {true, true, true}},
        SoloCase{"mutedBlock", {false, true, false}, {}, {}, -1, {true, false, true}},
        SoloCase{"soloedMutedBlock", {false, true, false}, {}, {}, 1, {false, true, false}},
        SoloCase{"soloBlockInMutedGroup", {false, true, false}, {false, true, false}, {}, 1, {false, false, false}},
        SoloCase{"soloBlockOtherGroupSoloed", {false, true, false}, {}, {true, false, false}, 1, {false, false, false}},
        SoloCase{"soloFxA", {}, {}, {false, true, false}, -1, {false, true, false}},
        SoloCase{"soloAndMuteFxA", {}, {false, true, false}, {false, true, false}, -1, {false, false, false}},
        SoloCase{"soloBgAndFxB", {}, {}, {true, false, true}, -1, {true, false, true}},
        SoloCase{"muteFxB", {}, {false, false, true}, {}, -1, {true, true, false}},
        SoloCase{"muteBg", {}, {true, false, false}, {}, -1, {false, true, true}}),
    [](const ::testing::TestParamInfo<SoloCase>& info) { return std::string(info.param.name); });

// --- Sends and curves ------------------------------------------------------------------------------

struct SendCase {
    // A negative reverbSend means the block has no send of its own and takes that of its group.
    // Zero is a real value and keeps the block dry whatever the group is set to.
    float reverbSend;
    float groupSend;
    float ratio;  // send buffer ÷ dry output
};

class SendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTest, SendBuffersGetHalfTheSend)
{
    const SendCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = ReadyEngine();  // reverb off: the output stays dry
    // The middle entry belongs to group 1, the group of the block below. The other two are 0, so
    // reading the wrong group's send would show as an empty send buffer.
    engine->reverb.sends = {0.0f, c.groupSend, 0.0f};
    RenderBlock block = ConstantBlock(0.0f, 1.0f, 0.3f, 1);
    block.reverbSend = c.reverbSend;
    engine->blocks.push_back(block);
    engine->playhead = kRate / 2;
    const Stereo out = Mix(*engine, 512);
    // The send buffers are filled even with the reverb switched off. The first, a middle and the
    // last frame are compared with the dry output: a send of 0.8 gives a ratio of 0.5 × 0.8 = 0.4.
    for (size_t i : {0u, 200u, 511u}) {
        EXPECT_NEAR(engine->sendL[i], out.left[i] * c.ratio, 1e-6f);
        EXPECT_NEAR(engine->sendR[i], out.right[i] * c.ratio, 1e-6f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SendTest,
                         ::testing::Values(SendCase{0.0f, 0.6f, 0.0f},    // own send 0: dry
                                           SendCase{-1.0f, 0.6f, 0.3f},   // group send
                                           SendCase{-0.01f, 0.8f, 0.4f},  // any negative: group
                                           SendCase{0.8f, 0.1f, 0.4f}));

struct CurveCase {
    const char* name;
    int32_t eventPoints;          // 0: no event curve
    bool fullRange;
    float curveScale;
    bool intGain;                 // intGain ramps 0 → 1 over the block
    bool fillGain;                // fillGain ramps 0 → 1 over fillLength
    float fillLength;
    bool deconGain;               // deconGain all 0.5
    bool deconflictionOff;
    float tau;                    // of a 1 s block
    float gain;
};

class CurveGainTest : public ::testing::TestWithParam<CurveCase> {};

// Builds a block with just the curves the case asks for and evaluates the gain at one moment,
// without an engine. The block lasts 1 s, so tau in seconds is also the fraction of the block that
// has passed.
TEST_P(CurveGainTest, Product)
{
    const CurveCase c = GetParam();
    RenderBlock block = ConstantBlock(0.0f, 1.0f, 0.0f);
    if (c.eventPoints > 0) {
        EventCurveData points{};
        for (int32_t i = 0; i < c.eventPoints; ++i) points[i] = static_cast<float>(i) / (c.eventPoints - 1);
        block.eventCurve = MakeEventCurve(points);
        block.eventCurveCount = c.eventPoints;
        block.eventCurveFullRange = c.fullRange;
        block.eventCurveScale = c.curveScale;
    }
    if (c.intGain) {
        block.hasIntGain = true;
        // Dividing by the last index makes the final entry exactly 1, so a ramp read at fraction x
        // should give x.
        for (int32_t i = 0; i < 256; ++i) block.shapes.Write().intGain[i] = i / 255.0f;
    }
    if (c.fillGain) {
        block.hasFillGain = true;
        block.fillGainLength = c.fillLength;
        for (int32_t i = 0; i < 128; ++i) block.shapes.Write().fillGain[i] = i / 127.0f;
    }
    if (c.deconGain) {
        block.hasDeconGain = true;
        block.shapes.Write().deconGain.fill(0.5f);
    }
    EXPECT_NEAR(BlockCurveGain(block, c.tau, c.deconflictionOff), c.gain, 1e-5f);
}

// Curves that are present multiply: in the last case event, fill and decon are each 0.5, giving
// 0.125. An event curve of two or more points replaces intGain instead of multiplying with it, so
// both ramps at 0.2 give 0.2 and not 0.04. One point does not count as a curve, and intGain is
// used. Scaling stops at 1: 0.5 × 4 gives 1. Without full range, an event value of 0.5 is lifted
// to 0.65.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurveGainTest,
    ::testing::Values(
        CurveCase{"none", 0, false, 1, false, false, 0, false, false, 0.5f, 1.0f},
        CurveCase{"eventLifted", 2, false, 1, false, false, 0, false, false, 0.5f, 0.65f},
        CurveCase{"eventFull", 2, true, 1, false, false, 0, false, false, 0.25f, 0.25f},
        CurveCase{"eventScaledClamped", 256, true, 4, false, false, 0, false, false, 0.5f, 1.0f},
        CurveCase{"eventBeatsIntGain", 2, true, 1, true, false, 0, false, false, 0.2f, 0.2f},
        CurveCase{"oneEventPointUsesIntGain", 1, true, 1, true, false, 0, false, false, 0.4f, 0.4f},
        CurveCase{"intGain", 0, false, 1, true, false, 0, false, false, 0.75f, 0.75f},
        CurveCase{"fillOverItsLength", 0, false, 1, false, true, 0.5f, false, false, 0.25f, 0.5f},
        CurveCase{"fillHeldAfterItsLength", 0, false, 1, false, true, 0.5f, false, false, 0.8f, 1.0f},
        CurveCase{"fillOverTheBlock", 0, false, 1, false, true, 0.0f, false, false, 0.25f, 0.25f},
        CurveCase{"decon", 0, false, 1, false, false, 0, true, false, 0.3f, 0.5f},
        CurveCase{"deconOffIgnoresIt", 0, false, 1, false, false, 0, true, true, 0.3f, 1.0f},
        CurveCase{"allTogether", 2, true, 1, false, true, 0.0f, true, false, 0.5f, 0.125f}),
    [](const ::testing::TestParamInfo<CurveCase>& info) { return std::string(info.param.name); });

// --- Output stage ----------------------------------------------------------------------------------

struct ClipCase {
    float in;
    float out;
};

class SoftClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(SoftClipTest, Values) { EXPECT_NEAR(SoftClipSample(GetParam().in), GetParam().out, 1e-4f); }

// Samples pass unchanged up to at least 0.84 in size, are bent above that, and level off near
// 0.891 however large they get. Negative input mirrors positive input.
INSTANTIATE_TEST_SUITE_P(Cases, SoftClipTest,
                         ::testing::Values(ClipCase{0.5f, 0.5f}, ClipCase{-0.84f, -0.84f}, ClipCase{0.9f, 0.8674f},
                                           ClipCase{-0.9f, -0.8674f}, ClipCase{10.0f, 0.891f}, ClipCase{0.0f, 0.0f}));

TEST(MixStereoTest, SustainedFullScaleSettlesUnderTheCeiling)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    RenderBlock block = ConstantBlock(0.0f, 2.0f, 1.0f);
    block.stereo = true;
    block.samplesR = block.samplesL;  // hard left and right at amount 0: full scale on both sides
    engine->blocks.push_back(block);
    Stereo out;
    // The limiter needs time to settle, so just the last of the 100 buffers is kept. That is 51200
    // frames, still inside the 2 s block.
    for (int32_t i = 0; i < 100; ++i) out = Mix(*engine, 512);  // about 1 s
    EXPECT_NEAR(out.left[256], 0.8451f, 5e-4f);
    EXPECT_NEAR(out.right[256], 0.8451f, 5e-4f);
    EXPECT_NEAR(engine->gainReduction.load(), 0.15f, 2e-3f);
    // The peak meter shows the level after limiting: the same value as the output, not the
    // full-scale input.
    EXPECT_NEAR(engine->peakL.load(), 0.8451f, 5e-4f);
}

// Three engines get the same block and differ in master gain alone. Comparing them sample by
// sample shows that the reverb's return is scaled along with the dry sound. Exact halving depends
// on the level being low enough for the limiter and the soft clip to leave it alone, so a louder
// block would break the comparison.
TEST(MixStereoTest, ReverbReturnFollowsTheMasterGain)
{
    std::unique_ptr<AudioEngine> full = ReadyEngine();
    std::unique_ptr<AudioEngine> half = ReadyEngine();
    std::unique_ptr<AudioEngine> none = ReadyEngine();
    for (AudioEngine* engine : {full.get(), half.get(), none.get()}) {
        engine->reverb.enabled = true;
        engine->reverb.sends = {1.0f, 1.0f, 1.0f};
        engine->blocks.push_back(ConstantBlock(0.0f, 0.05f, 0.3f));
    }
    half->masterGain = 0.5f;
    none->masterGain = 0.0f;
    float tail = 0.0f;
    for (int32_t buffer = 0; buffer < 8; ++buffer) {
        const Stereo a = Mix(*full, 1024);
        const Stereo b = Mix(*half, 1024);
        const Stereo c = Mix(*none, 1024);
        for (size_t i = 0; i < 1024; ++i) {
            EXPECT_NEAR(b.left[i], 0.5f * a.left[i], 1e-6f);
            EXPECT_NEAR(b.right[i], 0.5f * a.right[i], 1e-6f);
        }
        EXPECT_EQ(MaxAbs(c.left), 0.0f);
        EXPECT_EQ(MaxAbs(c.right), 0.0f);
        // The block ends at 0.05 s = 2400 frames, in the third buffer, so from frame 4096 on the
        // output is reverb alone. The check on tail after the loop proves there was a tail to
        // compare, since silence would also satisfy the halving.
        if (buffer >= 4) tail = std::max(tail, MaxAbs(a.left));  // after the block: the reverb alone
    }
    EXPECT_GT(tail, 1e-4f);
}

// --- Reference audio -------------------------------------------------------------------------------

std::atomic<int32_t> gHookCalls{0};
// -1 stands for not called yet, as no play time used here is negative.
std::atomic<double> gHookSeconds{-1.0};
// Needs no atomic: the reference tests set it between mixes and call MixStereo on the same thread.
float gHookLevel = 0.0f;

// Stands in for reference audio. It adds to the buffers instead of overwriting them, because they
// already hold the mix when it is called, and it records the play time it was given.
void AddConstantReference(float* left, float* right, int32_t frames, double seconds, int32_t)
{
    gHookCalls.fetch_add(1);
    gHookSeconds.store(seconds);
    for (int32_t i = 0; i < frames; ++i) {
        left[i] += gHookLevel;
        right[i] += gHookLevel;
    }
}

class ReferenceAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gHookCalls = 0;
        gHookSeconds = -1.0;
        gHookLevel = 0.5f;
        SetReferenceAudioHook(&AddConstantReference);
    }
    // The hook would outlive the test and add its level to the mixes of tests that run later.
    void TearDown() override { SetReferenceAudioHook(nullptr); }
};

TEST_F(ReferenceAudioTest, JoinsTheMixAtThePlayTime)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->blocks.push_back(ConstantBlock(0.0f, 10.0f, 0.2f));
    // 1.5 s is frame 72000 at 48 kHz, the position from which the last check counts on.
    SeekPlayhead(*engine, 1.5);
    const Stereo out = Mix(*engine, 512);
    EXPECT_EQ(gHookCalls.load(), 1);
    EXPECT_DOUBLE_EQ(gHookSeconds.load(), 1.5);
    EXPECT_NEAR(out.left[100], 0.2f * kCentre + 0.5f, 1e-6f);
    EXPECT_NEAR(engine->peakL.load(), 0.2f * kCentre, 1e-6f);  // the meters show the mix alone
    EXPECT_EQ(engine->playhead.load(), 72000 + 512);
}

TEST_F(ReferenceAudioTest, MutesSilenceItAndTheSumStaysInFullScale)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    RenderBlock block = ConstantBlock(0.0f, 10.0f, 1.0f);
    block.stereo = true;
    block.samplesR = block.samplesL;
    engine->blocks.push_back(block);
    engine->playhead = kRate;
    gHookLevel = 0.9f;
    // 20 buffers are 10240 frames, about 0.2 s.
    for (int32_t i = 0; i < 20; ++i) Mix(*engine, 512);  // limiter settled
    Stereo out = Mix(*engine, 512);
    // The limited mix of about 0.845 plus a reference of 0.9 would be about 1.75, so the sum is
    // held at exactly 1.
    EXPECT_EQ(MaxAbs(out.left), 1.0f);
    EXPECT_EQ(out.left[300], 1.0f);

    engine->masterMuted = true;
    // Silence is expected in the whole buffer, from its first frame: these mutes cut both mix and
    // reference at once, without a ramp.
    out = Mix(*engine, 512);
    EXPECT_EQ(MaxAbs(out.left), 0.0f);
    EXPECT_EQ(engine->peakL.load(), 0.0f);
    engine->masterMuted = false;
    engine->outputMuted = true;
    out = Mix(*engine, 512);
    EXPECT_EQ(MaxAbs(out.right), 0.0f);
}

TEST_F(ReferenceAudioTest, DrivesThePositionWhileNoBlocksAreReady)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    // With no blocks ready the reference still plays and moves the position on by the buffer's 512
    // frames. It is at full level from frame 0. Once stopped, the hook is no longer called and the
    // position stays put.
    engine->blocksReady = false;
    Stereo out = Mix(*engine, 512);
    EXPECT_EQ(gHookCalls.load(), 1);
    EXPECT_EQ(engine->playhead.load(), 512);
    EXPECT_EQ(out.left[0], 0.5f);
    engine->playing = false;
    out = Mix(*engine, 512);
    EXPECT_EQ(gHookCalls.load(), 1);
    EXPECT_EQ(engine->playhead.load(), 512);
    EXPECT_EQ(MaxAbs(out.left), 0.0f);
}

// --- Long requests, seeks, bad input, dropouts ----------------------------------------------------

TEST(MixStereoTest, LongRequestsAreMixedInPiecesWithReverbThroughout)
{
    std::unique_ptr<AudioEngine> whole = ReadyEngine();
    std::unique_ptr<AudioEngine> pieces = ReadyEngine();
    for (AudioEngine* engine : {whole.get(), pieces.get()}) {
        engine->reverb.enabled = true;
        engine->reverb.sends = {1.0f, 1.0f, 1.0f};
        engine->blocks.push_back(ConstantBlock(0.0f, 0.05f, 0.3f));
    }
    const Stereo a = Mix(*whole, 10000);
    Stereo b{std::vector<float>(10000), std::vector<float>(10000)};
    for (int32_t offset : {0, 4096, 8192}) {
        const int32_t n = std::min(4096, 10000 - offset);
        MixStereo(*pieces, b.left.data() + offset, b.right.data() + offset, n);
    }
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    // The block is over after 2400 frames, so sound this late can come from the reverb alone.
    // Without this check two equally silent tails would pass.
    EXPECT_GT(MaxAbs(a.left, 8192, 10000), 1e-4f);  // the tail past the first 4096 frames
    EXPECT_EQ(whole->playhead.load(), 10000);
}

std::atomic<bool> gMixWaiting{false};
// Together with gMixWaiting this forces one fixed order between the two threads: the mix has
// begun, the seek is done, the mix finishes.
std::atomic<bool> gSeekDone{false};

// Holds the mix (inside the engine mutex, before the position advances) until the other thread seeked.
void WaitForSeek(float*, float*, int32_t, double, int32_t)
{
    gMixWaiting = true;
    while (!gSeekDone.load()) std::this_thread::yield();
}

// A seek that arrives while a buffer is being mixed must win: the mix may not write back its own
// old position plus 512. SeekPlayhead is called while the mixing thread is held inside the engine
// mutex, so it must not wait for that mutex, or neither thread would get any further.
TEST(MixStereoTest, SeekDuringAMixKeepsTheSeek)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->blocks.push_back(ConstantBlock(0.0f, 10.0f, 0.2f));
    // Reset before the hook goes in: a gSeekDone left at true would let the mix run past without
    // waiting for the seek.
    gMixWaiting = false;
    gSeekDone = false;
    SetReferenceAudioHook(&WaitForSeek);
    std::thread audio([&] {
        std::vector<float> left(512), right(512);
        MixStereo(*engine, left.data(), right.data(), 512);
    });
    while (!gMixWaiting.load()) std::this_thread::yield();
    SeekPlayhead(*engine, 5.0);
    gSeekDone = true;
    audio.join();
    SetReferenceAudioHook(nullptr);
    // Exactly 5 s = 240000 frames, with nothing added for the buffer that was being mixed during
    // the seek.
    EXPECT_EQ(engine->playhead.load(), 5 * kRate);

    Mix(*engine, 512);  // undisturbed, the position moves on from there
    EXPECT_EQ(engine->playhead.load(), 5 * kRate + 512);
}

TEST(MixStereoTest, NonFiniteInputNeverReachesTheOutput)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->reverb.enabled = true;
    engine->reverb.sends = {1.0f, 1.0f, 1.0f};
    // Two bad blocks play at the same time, each reaching the mix by another way: this one has NaN
    // samples with one infinity among them, badGain has finite samples with an infinite gain.
    RenderBlock bad = ConstantBlock(0.0f, 0.1f, std::numeric_limits<float>::quiet_NaN());
    bad.samplesL.Write()[100] = std::numeric_limits<float>::infinity();
    engine->blocks.push_back(bad);
    RenderBlock badGain = ConstantBlock(0.0f, 0.1f, 0.2f);
    badGain.normGain = std::numeric_limits<float>::infinity();
    engine->blocks.push_back(badGain);
    engine->blocks.push_back(ConstantBlock(0.2f, 1.0f, 0.25f));  // a good block afterwards
    float late = 0.0f;
    for (int32_t buffer = 0; buffer < 40; ++buffer) {
        const Stereo out = Mix(*engine, 512);
        for (size_t i = 0; i < out.left.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << buffer << " " << i;
        }
        // Buffer 30 starts at frame 15360, or 0.32 s, well after the good block's start at 0.2 s
        // and its fade-in. The expected level there is about 0.25 × 0.707 = 0.18.
        if (buffer >= 30) late = std::max(late, MaxAbs(out.left));
        // The envelope is fed back from buffer to buffer, so a single NaN in it would spoil the
        // gain from then on, even after the bad blocks have ended.
        EXPECT_TRUE(std::isfinite(engine->limiterEnv));
    }
    EXPECT_GT(late, 0.1f);  // the good block is heard: neither the limiter nor the reverb stuck
}

TEST(MixStereoTest, BusyMutexGivesUpTheBufferButKeepsThePreview)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->blocks.push_back(ConstantBlock(0.0f, 10.0f, 0.2f));
    engine->playhead = kRate;
    // A made-up meter value, to show afterwards that the skipped buffer left the meters as they
    // were.
    engine->peakL = 0.33f;
    StartPreview(*engine, std::vector<float>(48000, 0.1f), kRate);
    std::unique_lock<std::mutex> held(engine->mutex);
    // The mix runs on a second thread because a std::mutex must not be tried again by the thread
    // that holds it. The lock is kept until after the join, so a mixer that waited for it instead
    // of giving up would hang here.
    std::thread audio([&] {
        const Stereo out = Mix(*engine, 512);
        EXPECT_NEAR(out.left[10], 0.1f, 1e-7f);  // the preview alone
    });
    audio.join();
    held.unlock();
    // The skipped buffer counts both as a dropout and as a mixed buffer, but the position stays
    // where it was, so the next mix carries on without losing any of the timeline.
    EXPECT_EQ(engine->dropouts.load(), 1u);
    EXPECT_EQ(engine->buffersMixed.load(), 1u);
    EXPECT_EQ(engine->playhead.load(), kRate);
    EXPECT_EQ(engine->peakL.load(), 0.33f);
    const Stereo out = Mix(*engine, 512);
    EXPECT_NEAR(out.left[10], 0.1f + 0.2f * kCentre, 1e-6f);
    EXPECT_EQ(engine->playhead.load(), kRate + 512);
}

// --- Ramps ------------------------------------------------------------------------------------------

TEST(MixStereoTest, StopRampsOutWithinSixMillisecondsThenHolds)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->blocks.push_back(ConstantBlock(0.0f, 10.0f, 0.4f));
    engine->playhead = kRate;
    Mix(*engine, 512);
    // The flag alone does not silence the output: the next buffer still plays and fades to zero
    // over 288 frames. The position moves on for that whole buffer, hence 1024 after two mixes,
    // and is held from the one after.
    engine->playing = false;
    Stereo out = Mix(*engine, 512);
    EXPECT_GT(out.left[0], 0.0f);
    EXPECT_EQ(MaxAbs(out.left, 288), 0.0f);  // 0.006 × 48000 frames
    EXPECT_EQ(engine->playhead.load(), kRate + 1024);
    out = Mix(*engine, 512);
    EXPECT_EQ(MaxAbs(out.left), 0.0f);
    EXPECT_EQ(engine->playhead.load(), kRate + 1024);

    engine->playing = true;  // start: up over the same span
    // The ramp up also takes 288 frames: the level is still rising between frames 100 and 200 and
    // complete by 300.
    out = Mix(*engine, 512);
    EXPECT_LT(out.left[100], out.left[200]);
    EXPECT_NEAR(out.left[300], 0.4f * kCentre, 1e-6f);
}

TEST(MixStereoTest, DeconflictionSwitchFadesThroughSilence)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    RenderBlock block = ConstantBlock(10.0f, 1.0f, 0.4f);  // placed late by deconfliction
    block.originalStart = 0.0f;
    block.hasDeconGain = true;
    block.shapes.Write().deconGain.fill(0.5f);
    engine->blocks.push_back(block);
    engine->blocks.push_back(ConstantBlock(0.0f, 1.0f, 0.2f, 1));  // plays either way
    engine->playhead = kRate / 4;
    Mix(*engine, 512);
    // This is a request, not the switch itself. The mixer fades out first, changes
    // deconflictionOff once the output is silent, and fades in again with the next buffer, so the
    // block's jump from 10 s to its original start is never heard as a click.
    engine->deconflictionOffRequested = true;
    Stereo out = Mix(*engine, 512);
    EXPECT_GT(out.left[0], 0.0f);
    EXPECT_EQ(MaxAbs(out.left, 288), 0.0f);
    EXPECT_TRUE(engine->deconflictionOff.load());
    Mix(*engine, 512);  // fades back in
    out = Mix(*engine, 512);
    // Both blocks now sound in full: (0.4 + 0.2) × 0.7071 is about 0.424. If deconGain still
    // applied, the first would add just 0.2.
    EXPECT_NEAR(out.left[100], (0.4f + 0.2f) * kCentre, 1e-6f);  // from originalStart, no deconGain
}

// --- Preview and meters -----------------------------------------------------------------------------

TEST(MixStereoTest, PreviewAtHalfTheRatePlaysWhole)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->sampleRate = 96000;
    engine->playing = false;
    // Puts the transport at rest from the beginning, so that no stop ramp runs and the output
    // holds the preview alone.
    engine->transportGain = 0.0f;
    std::vector<float> clip(4800);
    // Values run from 0.001 to 0.1 and are never 0, so a skipped, repeated or missing sample shows
    // up in the exact comparison.
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.001f * static_cast<float>(i % 100 + 1);
    StartPreview(*engine, clip, 48000);
    Stereo all{{}, {}};
    for (int32_t i = 0; i < 3; ++i) {
        const Stereo out = Mix(*engine, 4096);
        all.left.insert(all.left.end(), out.left.begin(), out.left.end());
    }
    // At twice the clip's rate each clip sample is played for two frames, unchanged and without
    // interpolation, so 4800 samples fill 9600 frames. The three buffers split the clip at frames
    // 4096 and 8192, which also checks that its position carries over.
    for (size_t i = 0; i < 9600; ++i) ASSERT_EQ(all.left[i], clip[i / 2]) << i;
    EXPECT_EQ(MaxAbs(all.left, 9600), 0.0f);
}

TEST(MixStereoTest, PreviewLevelIsTheSameStoppedAndPlaying)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->masterGain = 0.5f;
    StartPreview(*engine, std::vector<float>(48000, 0.2f), kRate);
    const Stereo playing = Mix(*engine, 512);
    engine->playing = false;
    // This buffer contains the stop ramp and is thrown away, so the next one is fully stopped. The
    // preview is at the master gain in both states, 0.2 × 0.5 = 0.1, and does not get the centre
    // gain of a mono block.
    Mix(*engine, 512);
    const Stereo stopped = Mix(*engine, 512);
    EXPECT_NEAR(playing.left[400], 0.1f, 1e-7f);
    EXPECT_NEAR(stopped.left[400], 0.1f, 1e-7f);
}

TEST(MixStereoTest, GroupMetersFollowTheirBlocks)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->blocks.push_back(ConstantBlock(0.0f, 1.0f, 0.2f, 0));
    engine->blocks.push_back(ConstantBlock(0.0f, 1.0f, 0.4f, 2));
    // Group meters are read after the group gain: 0.4 × 0.5 leaves 0.2, the same as group 0, and
    // the two together give the 0.4 of the main meter. Group 1 has no block and reads exactly 0.
    engine->groupGain[2] = 0.5f;
    engine->playhead = kRate / 2;
    Mix(*engine, 512);
    EXPECT_NEAR(engine->groupPeakL[0].load(), 0.2f * kCentre, 1e-6f);
    EXPECT_EQ(engine->groupPeakL[1].load(), 0.0f);
    EXPECT_NEAR(engine->groupPeakR[2].load(), 0.2f * kCentre, 1e-6f);
    EXPECT_NEAR(engine->peakL.load(), 0.4f * kCentre, 1e-6f);
    EXPECT_EQ(engine->gainReduction.load(), 0.0f);
    EXPECT_EQ(engine->buffersMixed.load(), 1u);
}

}  // namespace

namespace {

// The mix applies the curves frame by frame exactly as BlockCurveGain gives them.
TEST(MixStereoTest, CurvesInTheMixFollowBlockCurveGain)
{
    for (bool fullRange : {false, true}) {
        std::unique_ptr<AudioEngine> engine = ReadyEngine();
        RenderBlock block = ConstantBlock(0.0f, 1.0f, 0.5f);
        EventCurveData points{};
        // A wave between 0 and 1. With the scale of 1.3 its tops go past 1 in the full-range pass,
        // so the clamp is exercised as well as the interpolation.
        for (int32_t i = 0; i < 256; ++i) points[i] = 0.5f + 0.5f * std::sin(0.1f * static_cast<float>(i));
        block.eventCurve = MakeEventCurve(points);
        block.eventCurveCount = 256;
        block.eventCurveFullRange = fullRange;
        block.eventCurveScale = 1.3f;
        block.hasFillGain = true;
        block.fillGainLength = 0.6f;
        for (int32_t i = 0; i < 128; ++i) block.shapes.Write().fillGain[i] = 1.0f - 0.005f * static_cast<float>(i);
        block.hasDeconGain = true;
        for (int32_t i = 0; i < 32; ++i) block.shapes.Write().deconGain[i] = (i % 2) ? 0.9f : 0.6f;
        engine->blocks.push_back(block);
        // The eight buffers cover frames 24000 to 32192, and the fill curve ends at 0.6 s = frame
        // 28800, in the middle of the fifth one. From there its last value, 1 − 0.005 × 127 =
        // 0.365, is held.
        engine->playhead = 24000;  // well inside: no fades, across the fill curve's end at 0.6 s
        for (int32_t buffer = 0; buffer < 8; ++buffer) {
            // Read before the mix, because MixStereo moves the playhead on and the samples belong
            // to the old position.
            const int64_t ph = engine->playhead.load();
            const Stereo out = Mix(*engine, 1024);
            for (int32_t i = 0; i < 1024; i += 7) {
                // The block starts at 0, so the engine's time is also the time within the block.
                // The division is done in double and narrowed afterwards, which keeps the rounding
                // of tau to a single step.
                const float tau = static_cast<float>(static_cast<double>(ph + i) / kRate);
                EXPECT_NEAR(out.left[i], 0.5f * kCentre * BlockCurveGain(block, tau, false), 2e-6f) << ph + i;
            }
        }
    }
}

}  // namespace
