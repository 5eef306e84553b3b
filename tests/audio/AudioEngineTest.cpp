/*
 * Checks the engine's seeking, transport steps, record resets, event curves, reverb clearing,
 * fades and preview clips on one thread, without an audio device. Tests that listen build blocks
 * of constant value, give them to an engine, call MixStereo directly in place of the audio thread
 * and look at the samples it wrote. The engine holds the shared state: the playhead, the flags
 * that let the mix run, the reverb clear request and the published preview clip. The mix is silent
 * until both playing and blocksReady are set, so the helpers set these before a test expects
 * sound.
 */
#include "audio/AudioEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/MixStereo.h"
#include "audio/Reverb.h"

namespace {

// Engine setup and block lengths both use this rate, so a block's samples map one to one onto
// engine frames.
constexpr int32_t kRate = 48000;

// A private engine that mixes as soon as it is given blocks: rate, reverb, limiter, transport running.
std::unique_ptr<AudioEngine> ReadyEngine()
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate = kRate;
    InitReverb(engine->reverbState, kRate);
    SetLimiterRate(*engine, kRate);
    engine->blocksReady = true;
    engine->playing = true;
    // Full transport gain from the start lets a test compare the very first buffer with an exact
    // level.
    engine->transportGain = 1.0f;
    return engine;
}

// A mono block holding `value` in every sample.
RenderBlock ConstantBlock(float start, float duration, float value)
{
    RenderBlock block;
    // Must come before the assignments below: it empties the samples and puts fields back to their
    // defaults.
    ConstructRenderBlock(block);
    block.start = start;
    block.originalStart = start;
    block.duration = duration;
    // Rounded rather than cut off, because a float duration is seldom exact: 0.05 s gives 2400
    // samples.
    block.sampleCount = static_cast<int32_t>(std::lround(duration * kRate));
    block.samplesL.Assign(static_cast<size_t>(block.sampleCount), value);
    return block;
}

float MaxAbs(const std::vector<float>& values)
{
    // Starting at 0 makes an empty buffer count as silent; a result of exactly 0 means no sample
    // had any level.
    float peak = 0.0f;
    for (float v : values) peak = std::max(peak, std::fabs(v));
    return peak;
}

// --- Seeking and the play position ----------------------------------------------------------------

struct SeekCase {
    int32_t rate;
    double seconds;
    int64_t frame;
};

class SeekPlayheadTest : public ::testing::TestWithParam<SeekCase> {};

TEST_P(SeekPlayheadTest, TruncatesTowardZero)
{
    const SeekCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate = c.rate;
    SeekPlayhead(*engine, c.seconds);
    EXPECT_EQ(engine->playhead.load(), c.frame);
    // The time read back is that of the whole frame, not the time asked for: a seek to 1.99999
    // frames reads as 1 / 48000 s.
    EXPECT_DOUBLE_EQ(GetPlayheadSeconds(*engine), static_cast<double>(c.frame) / c.rate);
}

// The cases tell truncation from its neighbours: rounding would turn 1.99999 into 2, and flooring
// would turn -1.5 into -2. Two days at 48000 Hz are 172800 × 48000 = 8294400000 frames, so the
// position needs 64 bits. The ceiling of 4e18 lies below the int64_t maximum of about 9.22e18 and
// is exact as a double.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekPlayheadTest,
    ::testing::Values(SeekCase{48000, 1.99999 / 48000.0, 1},      // just short of two frames
                      SeekCase{48000, 2.0 / 48000.0, 2},
                      SeekCase{48000, -1.5 / 48000.0, -1},        // negative times land on negative frames
                      SeekCase{44100, 10.0, 441000},
                      SeekCase{48000, 3600.0 * 24.0 * 2.0, 8294400000},  // beyond 32 bits of frames
                      SeekCase{48000, std::nan(""), 0},            // a broken time does not leave the timeline
                      SeekCase{48000, 1.0e300, 4000000000000000000}));  // held to a representable frame

TEST(AudioEngineTest, PlayheadSecondsOfAStoppedRateIsZero)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    // A position other than 0 shows that the zero comes from the handling of the rate; a plain
    // division would give infinity.
    engine->playhead = 1000;
    engine->sampleRate = 0;
    EXPECT_EQ(GetPlayheadSeconds(*engine), 0.0);
}

// One step of the transport: frames is signed, each frame lasts 1 / rate seconds, and the result
// is held between 0 and maxSeconds.
struct AdvanceCase {
    float seconds;
    float rate;
    float maxSeconds;
    int32_t frames;
    float expected;
};

class AdvanceTransportTest : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(AdvanceTransportTest, MovesAndClamps)
{
    const AdvanceCase c = GetParam();
    float seconds = c.seconds;
    // Changes seconds in place, so the expectation reads the same variable.
    AdvanceTransport(seconds, c.rate, c.maxSeconds, c.frames);
    EXPECT_NEAR(seconds, c.expected, 1e-6f);
}

// Worked cases: 0.01 - 1/25 = -0.03 is held at 0, and 59.99 + 1/25 = 60.03 is held at 60. Floats
// near 60 lie about 3.8e-6 apart, so the 1e-6 tolerance accepts nothing but 60 itself there.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdvanceTransportTest,
    ::testing::Values(AdvanceCase{1.0f, 24.0f, 60.0f, 1, 1.0f + 1.0f / 24.0f},
                      AdvanceCase{1.0f, 24.0f, 60.0f, -1, 1.0f - 1.0f / 24.0f},  // a step back
                      AdvanceCase{0.0f, 24.0f, 60.0f, -1, 0.0f},                  // not to the end
                      AdvanceCase{0.01f, 25.0f, 60.0f, -1, 0.0f},
                      AdvanceCase{59.99f, 25.0f, 60.0f, 1, 60.0f},
                      AdvanceCase{5.0f, 25.0f, -3.0f, 1, 0.0f},                   // negative maximum
                      AdvanceCase{5.0f, 0.0f, 60.0f, 1, 5.0f}));                  // no rate, no move

// --- Records ---------------------------------------------------------------------------------------

TEST(AudioEngineTest, ConstructRestoresDefaultsOfAUsedEngine)
{
    // The engine is dirtied first, with values that differ from the defaults, so a field the reset
    // forgets shows up below.
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->blocks.push_back(ConstantBlock(0.0f, 1.0f, 0.5f));
    engine->blockFadeIns.push_back(0.3f);
    engine->masterGain = 0.2f;
    engine->groupMute[1] = true;
    engine->soloBlock = 3;
    engine->dropouts = 7;
    engine->reverb.sends[2] = 0.9f;
    ConstructAudioEngine(*engine);
    EXPECT_TRUE(engine->blocks.empty());
    EXPECT_TRUE(engine->blockFadeIns.empty());
    EXPECT_FALSE(engine->blocksReady.load());
    EXPECT_FALSE(engine->playing.load());
    EXPECT_EQ(engine->masterGain.load(), 1.0f);
    EXPECT_FALSE(engine->groupMute[1].load());
    // The resting value is -1 because 0 is a valid block index.
    EXPECT_EQ(engine->soloBlock.load(), -1);
    EXPECT_EQ(engine->dropouts.load(), 0u);
    // Compared with a fresh ReverbSettings, so a changed default needs no edit here.
    EXPECT_EQ(engine->reverb.sends[2], ReverbSettings{}.sends[2]);
    EXPECT_EQ(engine->sampleRate.load(), 48000);
    EXPECT_EQ(engine->groupTargetLUFS[0], -48.0f);
    EXPECT_EQ(engine->speakerFilters[11].coefficients[3], 0.6f);
}

TEST(AudioEngineTest, FreshEngineMixesSilenceAndHoldsThePosition)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    InitReverb(engine->reverbState, kRate);
    engine->blocks.push_back(ConstantBlock(0.0f, 1.0f, 0.5f));
    // Filled with 1.0 so that zeros after the first mix prove silence was written, not that the
    // buffers were left alone.
    std::vector<float> left(512, 1.0f), right(512, 1.0f);
    MixStereo(*engine, left.data(), right.data(), 512);
    EXPECT_EQ(MaxAbs(left), 0.0f);
    EXPECT_EQ(MaxAbs(right), 0.0f);
    engine->playing = true;  // blocks still not ready
    MixStereo(*engine, left.data(), right.data(), 512);
    EXPECT_EQ(MaxAbs(left), 0.0f);
    EXPECT_EQ(engine->playhead.load(), 0);
}

TEST(AudioEngineTest, CopiesShareTheEventCurveAndMovesEmptyTheSource)
{
    RenderBlock a = ConstantBlock(0.0f, 0.5f, 0.25f);
    EventCurveData curve;
    curve.fill(0.5f);
    a.eventCurve = MakeEventCurve(curve);
    a.eventCurveCount = 256;

    RenderBlock b;
    CopyRenderBlock(b, a);
    EXPECT_EQ(b.eventCurve.get(), a.eventCurve.get());
    EXPECT_TRUE(b.samplesL.SharesWith(a.samplesL)) << "a copy shares the samples";

    // The move takes both the samples and the curve out of a. The curve is therefore compared with
    // b, which still shares it.
    RenderBlock c;
    MoveRenderBlock(c, a);
    EXPECT_TRUE(a.samplesL.empty());
    EXPECT_EQ(a.eventCurve, nullptr);
    EXPECT_EQ(c.samplesL.size(), static_cast<size_t>(c.sampleCount));
    EXPECT_EQ(c.eventCurve.get(), b.eventCurve.get());
}

TEST(AudioEngineTest, ConstructingABlockKeepsItsOverview)
{
    RenderBlock block = ConstantBlock(2.0f, 1.0f, 0.1f);
    block.overview.Write().peaks[7] = 0.75f;
    block.group = 2;
    block.eventCurve = MakeEventCurve(EventCurveData{});
    // Resets a block already in use: samples, group and curve go, while the overview peaks written
    // above stay.
    ConstructRenderBlock(block);
    EXPECT_EQ(block.overview->peaks[7], 0.75f);
    EXPECT_EQ(block.group, 0);
    EXPECT_EQ(block.eventCurve, nullptr);
    EXPECT_TRUE(block.samplesL.empty());
    EXPECT_EQ(block.reverbSend, -1.0f);
}

// The curve a block plays survives the event list it came from being reallocated and freed.
TEST(AudioEngineTest, EventCurveOutlivesTheEventList)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    // Reverb would add to the level that is compared exactly below.
    engine->reverb.enabled = false;
    auto events = std::make_unique<std::vector<EventCurveData>>(1);
    (*events)[0].fill(1.0f);
    RenderBlock block = ConstantBlock(0.0f, 1.0f, 0.5f);
    block.eventCurve = MakeEventCurve((*events)[0]);
    block.eventCurveCount = 256;
    block.eventCurveFullRange = true;
    engine->blocks.push_back(block);

    for (int i = 0; i < 100; ++i) events->push_back(EventCurveData{});  // reallocates
    events.reset();                                                       // and frees

    // Half a second in is the middle of the block, clear of the default fades of 0.04 s and 0.05 s
    // at its ends.
    engine->playhead = kRate / 2;
    std::vector<float> left(256), right(256);
    MixStereo(*engine, left.data(), right.data(), 256);
    // A centred mono block reaches each side at the square root of 0.5, and a curve of 1.0 leaves
    // it there: 0.5 × 0.7071 = 0.3536.
    EXPECT_NEAR(left[100], 0.5f * std::sqrt(0.5f), 1e-5f);

    // Clearing the link is one assignment: the block then plays without the curve's 0.3 floor.
    engine->blocks[0].eventCurve = nullptr;
    engine->blocks[0].hasIntGain = true;  // intGain all 0 now rules: silence
    MixStereo(*engine, left.data(), right.data(), 256);
    EXPECT_EQ(MaxAbs(left), 0.0f);
}

// --- Reverb clearing on seek ---------------------------------------------------------------------

TEST(AudioEngineTest, SeekAsksTheAudioThreadToClearTheReverb)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->reverb.sends = {1.0f, 1.0f, 1.0f};
    // 0.05 s is 2400 frames, so the block ends 352 frames into the second buffer of 2048 and the
    // third, from frame 4096, holds reverb alone.
    engine->blocks.push_back(ConstantBlock(0.0f, 0.05f, 0.5f));
    std::vector<float> left(2048), right(2048);
    MixStereo(*engine, left.data(), right.data(), 2048);  // the block and the start of its tail
    MixStereo(*engine, left.data(), right.data(), 2048);  // the block's end
    MixStereo(*engine, left.data(), right.data(), 2048);  // tail only
    // Without an audible tail here, the silence expected after the seek would prove nothing.
    ASSERT_GT(MaxAbs(left), 1e-4f) << "the reverb rings on after the block";

    SeekPlayhead(*engine, 0.5);  // past the block: only the tail could sound
    // The seek only raises a flag and moves the playhead. The next mix clears the reverb and
    // lowers the flag, so the reverb state is not touched by one thread while another mixes with
    // it.
    EXPECT_TRUE(engine->reverbClearRequested.load());
    EXPECT_EQ(engine->playhead.load(), kRate / 2);
    MixStereo(*engine, left.data(), right.data(), 2048);
    EXPECT_FALSE(engine->reverbClearRequested.load());
    EXPECT_EQ(MaxAbs(left), 0.0f);
    EXPECT_EQ(MaxAbs(right), 0.0f);
}

TEST(AudioEngineTest, FadeListsShorterThanTheBlocksUseTheDefaults)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    // The lists differ in length, so index 1 is past the end of the fade-ins but still finds the
    // second fade-out. An index past the end or below 0 gets 0.04 s in and 0.05 s out.
    engine->blockFadeIns = {0.2f};
    engine->blockFadeOuts = {0.3f, 0.1f};
    EXPECT_EQ(DefaultBlockFadeIn(*engine, 0), 0.2f);
    EXPECT_EQ(DefaultBlockFadeIn(*engine, 1), 0.04f);
    EXPECT_EQ(DefaultBlockFadeOut(*engine, 1), 0.1f);
    EXPECT_EQ(DefaultBlockFadeOut(*engine, 2), 0.05f);
    EXPECT_EQ(DefaultBlockFadeIn(*engine, -1), 0.04f);
}

TEST(AudioEngineTest, ProcessWideEngineIsOneAndReady)
{
    // The other tests here make engines of their own, which leaves this shared one untouched and
    // its blocksReady still false.
    AudioEngine& a = GetAudioEngine();
    AudioEngine& b = GetAudioEngine();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.sampleRate.load(), 48000);
    EXPECT_FALSE(a.blocksReady.load());
}

TEST(AudioEngineTest, PreviewEndCoversTheWholeClipAtAnyRate)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate = 96000;
    StartPreview(*engine, std::vector<float>(4800, 0.1f), 48000);
    std::shared_ptr<PreviewClip> clip = engine->preview.load();
    ASSERT_NE(clip, nullptr);
    // The end counts engine frames, not clip samples: 4800 samples at 48000 Hz last 0.1 s, which
    // is 9600 frames at 96000 Hz.
    EXPECT_EQ(clip->previewEnd, 9600);
    EXPECT_EQ(clip->previewPos.load(), 0);
    // An empty clip publishes null, so whatever was playing stops.
    StartPreview(*engine, {}, 48000);
    EXPECT_EQ(engine->preview.load(), nullptr);
}

// The audio thread holds the clip it mixes for the whole buffer. However many clips the user interface
// publishes meanwhile, that reference must never become the last one: the memory would then be freed
// on the audio thread.
TEST(AudioEngineTest, ClipHeldByTheMixIsNeverLeftWithItsLastReference)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    StartPreview(*engine, std::vector<float>(4800, 0.1f), 48000);
    std::shared_ptr<PreviewClip> mixing = engine->preview.load();  // as the audio thread holds it
    ASSERT_NE(mixing, nullptr);
    StopPreview(*engine);
    StartPreview(*engine, std::vector<float>(4800, 0.2f), 48000);
    StartPreview(*engine, std::vector<float>(4800, 0.3f), 48000);
    // More than one means the engine still keeps the replaced clip beside this reference, even
    // after three publishes.
    EXPECT_GT(mixing.use_count(), 1);

    // Once the mix lets go, the next publish frees it on the user interface thread.
    std::weak_ptr<PreviewClip> watch = mixing;
    mixing.reset();
    // Still alive, as the engine's own reference remains; a replaced clip is let go during a later
    // publish, and StopPreview counts as one.
    EXPECT_FALSE(watch.expired());
    StopPreview(*engine);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
