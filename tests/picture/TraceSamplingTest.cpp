/*
 * Reads values and curves back from small hand-made traces and compares them with numbers worked
 * out by hand. A time multiplied by analysisFps gives a position among the frames, and the value
 * is interpolated between the two neighbours; before the first frame the first segment's slope
 * runs on, after the last frame its value is held. The last tests cover moving and resetting a
 * whole result and the defaults of a new event.
 */
#include "picture/TraceSampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Composite rises to 1 and falls back over 0.2 s, brightness is half of it, and accentThr is
// constant, so interpolating it must give 0.3 anywhere.
TraceResult ThreeFrames() {
    TraceResult r;
    r.analysisFps = 10.0f;
    r.frames.resize(3);
    const float composite[] = {0.0f, 1.0f, 0.0f};
    for (size_t i = 0; i < 3; ++i) {
        r.frames[i].time = 0.1f * static_cast<float>(i);
        r.frames[i].composite = composite[i];
        r.frames[i].brightness = composite[i] * 0.5f;
        r.frames[i].accentThr = 0.3f;
    }
    return r;
}

TEST(TraceSampling, CompositeBetweenFramesIsInterpolated) {
    const TraceResult r = ThreeFrames();
    // At 10 frames a second 0.05 s is position 0.5, halfway from 0 to 1. At -0.05 s the position
    // is -0.5, and the first segment's slope of 1 per frame gives -0.5.
    struct Case {
        float t;
        float expected;
    } cases[] = {{0.0f, 0.0f}, {0.05f, 0.5f}, {0.1f, 1.0f}, {0.15f, 0.5f}, {0.2f, 0.0f}, {0.35f, 0.0f}, {9.0f, 0.0f},
                 {-0.05f, -0.5f}};
    for (const Case& c : cases) EXPECT_NEAR(TraceCompositeAt(r, c.t), c.expected, 1e-5f) << c.t;
    EXPECT_NEAR(TraceBrightnessAt(r, 0.05f), 0.25f, 1e-6f);
    EXPECT_NEAR(TraceChannelAt(r, 0.05f, kTraceAccentThr), 0.3f, 1e-6f);
    EXPECT_NEAR(TraceChannelAt(r, 0.05f, kTraceComposite), 0.5f, 1e-6f);
    // A channel number that names no channel reads as 0.
    EXPECT_EQ(TraceChannelAt(r, 0.05f, 9), 0.0f);
}

TEST(TraceSampling, NoFramesOrNoRateGiveZeroEverywhere) {
    TraceResult empty;
    empty.analysisFps = 10.0f;
    // The frames stay, with accentThr at 0.3, so the zeros expected below come from the missing
    // rate and not from the data.
    TraceResult noRate = ThreeFrames();
    noRate.analysisFps = 0.0f;
    for (const TraceResult* r : {&empty, &noRate}) {
        for (float t : {-1.0f, 0.0f, 0.05f, 100.0f}) {
            EXPECT_EQ(TraceCompositeAt(*r, t), 0.0f);
            EXPECT_EQ(TraceAdaptiveThresholdAt(*r, t), 0.0f);
            for (uint32_t channel = 0; channel <= 9; ++channel) EXPECT_EQ(TraceChannelAt(*r, t, channel), 0.0f);
        }
    }
}

TEST(TraceSampling, CurvesAreScaledToTheirRange) {
    TraceResult r;
    r.analysisFps = 10.0f;
    r.frames.resize(20);
    // Frames 0 to 9 are flat at 0.3; frames 10 to 19 climb from 0.5 to 0.95.
    for (size_t i = 0; i < 20; ++i) r.frames[i].composite = i < 10 ? 0.3f : 0.05f * static_cast<float>(i);
    float out[256];
    SampleTraceCurve(r, 20, 0.0f, 0.9f, out, 256);  // flat stretch
    // A flat stretch has no range to divide by, so it is drawn at mid-height.
    for (float v : out) EXPECT_EQ(v, 0.5f);
    SampleTraceCurve(r, 20, 1.0f, 1.9f, out, 256);  // ramp
    EXPECT_NEAR(out[0], 0.0f, 1e-6f);
    EXPECT_NEAR(out[255], 1.0f, 1e-6f);
    // Sample k lies k/255 of the way along the span, and on a straight ramp that is also its
    // scaled height.
    EXPECT_NEAR(out[128], 128.0f / 255.0f, 1e-3f);
    for (int k = 1; k < 256; ++k) EXPECT_GE(out[k], out[k - 1]);
}

TEST(TraceSampling, TimesFarOutsideTheFramesHoldTheEndFrames) {
    // A video whose container claims ages puts the timeline's times far past the frames read: each time
    // lands on the last frame (or the first), however far off, and a frame index is never overrun.
    TraceResult r = ThreeFrames();
    // With a last frame that is not 0, a held value can be told from the 0 given for no data.
    r.frames[2].composite = 0.25f;
    r.frames[2].accentThr = 0.75f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Times 10 frames a second, even the smallest is position 1e10, beyond what an int32_t holds.
    for (const float t : {1e9f, 3e9f, 1e30f}) {
        EXPECT_FLOAT_EQ(TraceCompositeAt(r, t), 0.25f) << t;
        EXPECT_FLOAT_EQ(TraceChannelAt(r, t, kTraceAccentThr), 0.75f) << t;
    }
    EXPECT_FLOAT_EQ(TraceBrightnessAt(r, -1e30f), -1e30f * 10.0f * 0.5f) << "the first segment's slope";
    EXPECT_TRUE(std::isnan(TraceCompositeAt(r, nan)));
    float out[4];
    SampleTraceCurve(r, 3, 0.0f, 1e9f, out, 4);
    for (const float v : out) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;

    // Positions are cut to whole frames and kept within 0 and last; NaN gives 0, and so does a
    // last of -1.
    const struct {
        double position;
        int32_t last;
        int32_t index;
    } cases[] = {{2.7, 9, 2},   {9.0, 9, 9},     {1e10, 9, 9}, {3e38, 9, 9}, {-0.5, 9, 0},
                 {-1e30, 9, 0}, {nan, 9, 0},     {5.0, 0, 0},  {5.0, -1, 0}, {2147483647.5, 2147483647, 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(TraceFrameIndex(c.position, c.last), c.index) << c.position << " " << c.last;
}

TEST(TraceResultRecords, MovingAResultTakesItsVectorsAndLeavesItselfAlone) {
    TraceResult a = ThreeFrames();
    a.valid = 1;
    a.durationSec = 0.3f;
    a.numFrames = 3;
    a.maxComposite = 1.0f;
    a.events.resize(2);
    // The reference makes this a move of a into itself, which must not empty the vectors it is
    // taking.
    TraceResult& same = a;
    a = std::move(same);
    EXPECT_EQ(a.frames.size(), 3u);
    EXPECT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(a.numFrames, 3);

    TraceResult b;
    b = std::move(a);
    EXPECT_EQ(b.frames.size(), 3u);
    EXPECT_EQ(b.events.size(), 2u);
    EXPECT_EQ(b.valid, 1);
    EXPECT_FLOAT_EQ(b.durationSec, 0.3f);
    EXPECT_FLOAT_EQ(b.maxComposite, 1.0f);
    EXPECT_TRUE(a.frames.empty());
    EXPECT_TRUE(a.events.empty());

    ResetTraceResult(b);
    EXPECT_EQ(b.valid, 0);
    EXPECT_TRUE(b.frames.empty());
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(b.maxComposite, 0.0f);
    // A reset leaves durationSec and numFrames alone, so numFrames may be 3 while frames is empty.
    EXPECT_FLOAT_EQ(b.durationSec, 0.3f);
    EXPECT_EQ(b.numFrames, 3);
}

TEST(TraceResultRecords, ANewEventHasItsDefaults) {
    const TraceEvent e;
    EXPECT_EQ(e.accepted, 1);
    EXPECT_EQ(e.shotIndex, -1);
    EXPECT_EQ(e.depthSalience, 1.0f);
    EXPECT_EQ(e.sliceScore, 1.0f);
    EXPECT_EQ(e.suggestedDuration, 1.0f);
}

}  // namespace
