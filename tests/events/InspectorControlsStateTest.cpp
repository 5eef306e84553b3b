// What the inspector's curve area and controls do: sampling, strokes under an offset or scale, drags, the
// sync handle, volume, the Clip offset, the bus and the pitch.

#include <gtest/gtest.h>

#include <cmath>

#include "model/FrameRate.h"
#include "tests/app/CommandFixtures.h"
#include "ui/events/InspectorControlsState.h"

namespace {

// The project and engine references are bound to shared objects before SetUp runs, so the reset
// has to clear them in place. Resetting on both sides keeps events, blocks and snapshots from
// passing between tests.
class InspectorControlsTest : public ::testing::Test {
protected:
    void SetUp() override { command_test::ResetCommandState(); }
    void TearDown() override { command_test::ResetCommandState(); }
    // Looks the event up on each call, so tests can keep plain indices while further events are
    // added.
    Event& E(int32_t i) { return project.events[static_cast<size_t>(i)]; }
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

TEST(CurveEditorMapping, SegmentsFollowTheWidth) {
    struct Case {
        float width;
        float step;
        int32_t count;
    };
    // Step times count covers the width: 250 / 2 = 125 and 480 / 4 = 120. The step has doubled by
    // the wider case, and a width smaller than one step still yields one segment, not zero.
    for (const Case& c : {Case{100.0f, 2.0f, 50}, Case{480.0f, 4.0f, 120}, Case{1.0f, 2.0f, 1}, Case{250.0f, 2.0f, 125}}) {
        const CurveEditorSampling s = CurveEditorSegments(c.width);
        EXPECT_FLOAT_EQ(s.step, c.step) << c.width;
        EXPECT_EQ(s.count, c.count) << c.width;
    }
}

TEST(CurveEditorMapping, ShownValuesStayInsideAndStrokesLandUnderThePen) {
    Curve256 curve;
    curve.fill(0.5f);
    // The offset adds to the curve's value before clamping: 0.5 + 0.7 = 1.2 is held at 1, and 0.5
    // - 0.7 = -0.2 at 0.
    EXPECT_FLOAT_EQ(CurveEditorShownValue(curve, 0.3f, 1.0f, 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(CurveEditorShownValue(curve, 0.3f, 1.0f, 0.7f), 1.0f);   // clamped at the top edge
    EXPECT_FLOAT_EQ(CurveEditorShownValue(curve, 0.3f, 1.0f, -0.7f), 0.0f);  // and the bottom edge

    // With an offset or a scale, a stroke stores the value that shows where the pen is.
    struct Case {
        float scale;
        float offset;
    };
    // With scale 1 and offset 0.2 the curve has to store 0.2 for 0.4 to show; with offset -0.3 it
    // has to store 0.7. Storing the pen's height directly would pass just the first case.
    for (const Case& c : {Case{1.0f, 0.0f}, Case{1.0f, 0.2f}, Case{1.0f, -0.3f}, Case{0.5f, 0.0f}, Case{1.6f, 0.0f}}) {
        Curve256 drawn;
        drawn.fill(0.1f);
        InspectorCurveStroke stroke;
        CurveEditorStrokeSample(stroke, drawn, 0.5f, 0.4f, c.scale, c.offset);
        // The pen at 0.5 lies 127.5 steps along the 256 samples, so the check reads at sample 128
        // exactly. A position between two samples could mix in a neighbour that still holds 0.1.
        // It also comes before the stroke ends, since ending takes the curve by reference and may
        // alter it.
        EXPECT_NEAR(CurveEditorShownValue(drawn, 128.0f / 255.0f, c.scale, c.offset), 0.4f, 1e-5f)
            << c.scale << " " << c.offset;
        EXPECT_TRUE(CurveEditorEndStroke(stroke, drawn));
        EXPECT_FALSE(stroke.active);
    }
}

TEST(CurveEditorMapping, AStrokeOnAnotherCurveAbandonsTheFirstUnsmoothed) {
    Curve256 a, b;
    a.fill(0.0f);
    b.fill(0.0f);
    InspectorCurveStroke stroke;
    CurveEditorStrokeSample(stroke, a, 0.5f, 1.0f, 1.0f, 0.0f);
    // This copy holds the first curve as the pen left it, so any later smoothing of it would show
    // as a difference.
    const Curve256 afterSample = a;
    // Sampling the second curve moves the stroke over to it. Ending on the first is then refused,
    // and the refusal must leave the stroke active, or the last expectation would fail.
    CurveEditorStrokeSample(stroke, b, 0.5f, 1.0f, 1.0f, 0.0f);
    EXPECT_FALSE(CurveEditorEndStroke(stroke, a));
    EXPECT_EQ(a, afterSample);
    EXPECT_TRUE(CurveEditorEndStroke(stroke, b));
}

TEST(InspectorCurves, DragsAndTheSyncHandle) {
    // A full-slot upward drag (negative) raises the weight offset to +1; downward lowers it to -1.
    EXPECT_FLOAT_EQ(DraggedWeightOffset(0.0f, -100.0f, 100.0f), 1.0f);
    // 150 pixels over a slot of 100 would give -1.5, which is held at -1.
    EXPECT_FLOAT_EQ(DraggedWeightOffset(0.0f, 150.0f, 100.0f), -1.0f);
    EXPECT_FLOAT_EQ(DraggedWeightOffset(0.2f, -10.0f, 100.0f), 0.3f);
    // Intensity scale: 2 per slot height, within 0..2.
    EXPECT_FLOAT_EQ(DraggedIntensityScale(1.0f, -25.0f, 100.0f), 1.5f);
    // A full slot upward would give 1 + 2 = 3 and downward 1 - 2 = -1; both stop at the ends of
    // the range.
    EXPECT_FLOAT_EQ(DraggedIntensityScale(1.0f, -100.0f, 100.0f), 2.0f);
    EXPECT_FLOAT_EQ(DraggedIntensityScale(1.0f, 100.0f, 100.0f), 0.0f);

    Event e;
    // Half a millisecond is too short an event to show a handle.
    e.duration = 0.0005f;
    EXPECT_FALSE(SyncHandleShown(e));
    e.duration = 2.0f;
    EXPECT_TRUE(SyncHandleShown(e));
    e.intensityMode = 2;
    EXPECT_FALSE(SyncHandleShown(e));
    // The pointer is 50 of 200 pixels into the area, a quarter of 2 s. At 500 it would be 4 s,
    // held at the duration. The event is still in mode 2, so this mapping works even while the
    // handle is hidden.
    EXPECT_FLOAT_EQ(SyncOffsetAtPointer(e, 150.0f, 100.0f, 200.0f), 0.5f);
    EXPECT_FLOAT_EQ(SyncOffsetAtPointer(e, 500.0f, 100.0f, 200.0f), 2.0f);
}

TEST(InspectorCurves, IntensityFollowsTheSyncPointOnlyInModeZeroWithoutUserShape) {
    Event e;
    e.duration = 2.0f;
    e.syncOffset = 0.5f;  // peak at a quarter
    ResetIntensityToSyncPoint(e);
    const auto peak = std::max_element(e.intensity.begin(), e.intensity.end()) - e.intensity.begin();
    // The peak is a sample index: a quarter of 255 is 63.75, and the tolerance accepts samples 63
    // to 65.
    EXPECT_NEAR(static_cast<double>(peak), 0.25 * 255.0, 1.5);
    EXPECT_NEAR(e.intensity[static_cast<size_t>(peak)], 1.0f, 1e-3f);
    for (int mode : {1, 2}) {
        Event other = e;
        // The flat 0.3 is a marker: a rebuilt curve would replace it with a peak.
        other.intensity.fill(0.3f);
        other.intensityMode = mode;
        ResetIntensityToSyncPoint(other);
        EXPECT_FLOAT_EQ(other.intensity[10], 0.3f);
    }
    Event shaped = e;
    shaped.intensity.fill(0.3f);
    // Index 0 is a real user shape, so a test for "greater than zero" would wrongly let the reset
    // overwrite it.
    shaped.userShapeIdx = 0;
    ResetIntensityToSyncPoint(shaped);
    EXPECT_FLOAT_EQ(shaped.intensity[10], 0.3f);
}

TEST_F(InspectorControlsTest, VolumeInDecibelsReachesTheBlocksAtOnce) {
    struct Case {
        float gain;
        float db;
    };
    // Half gain is 20 * log10(0.5) = -6.02 dB. A gain of 0.001 would be -60 dB and zero has no
    // finite value, so both are held at the -24 dB floor.
    for (const Case& c : {Case{1.0f, 0.0f}, Case{0.5f, -6.0206f}, Case{0.001f, -24.0f}, Case{0.0f, -24.0f}})
        EXPECT_NEAR(EventGainToDb(c.gain), c.db, 1e-3f) << c.gain;
    // The floor converts back to 10^(-24/20) = 0.0631, not to silence, and gains above 0 dB are
    // held at 1.
    EXPECT_NEAR(EventDbToGain(-24.0f), 0.0631f, 1e-4f);
    EXPECT_FLOAT_EQ(EventDbToGain(6.0f), 1.0f);

    const int32_t a = command_test::AddBuiltEvent(2.0f, kKindSpot, 2);
    const int32_t b = command_test::AddBuiltEvent(8.0f, kKindSpot, 1);
    SetEventVolume(project, engine, a, -24.0f);
    EXPECT_NEAR(E(a).gain, 0.0631f, 1e-4f);
    // Blocks 0 and 1 belong to the two layers of the first event, block 2 to the second event,
    // which must keep its gain.
    EXPECT_NEAR(engine.blocks[0].eventGain, 0.0631f, 1e-4f);
    EXPECT_NEAR(engine.blocks[1].eventGain, 0.0631f, 1e-4f);
    EXPECT_FLOAT_EQ(engine.blocks[2].eventGain, 1.0f);
    EXPECT_FLOAT_EQ(E(b).gain, 1.0f);
}

TEST_F(InspectorControlsTest, DraggingTheOffsetUpTenPixelsMovesTheLayersAndBlocksEarlier) {
    project.fps = 25.0f;
    const int32_t clip = command_test::AddBuiltEvent(4.0f, kKindClip, 2);
    // A known duration and a zero offset leave room for the 0.2 s drag and fix the limit for the
    // clamp below.
    E(clip).duration = 3.0f;
    E(clip).syncOffset = 0.0f;
    const float layerStart = project.results[0].startTime;
    const float blockStart = engine.blocks[1].start;
    TimecodeFieldState state;
    int32_t frames = 0;
    // Two pixels make one frame, and upward movement, though negative in pixels, counts as
    // positive frames.
    for (int i = 0; i < 5; ++i) frames += OffsetDragFrames(state, -2.0f);  // 10 px up in five frames
    EXPECT_EQ(frames, 5);
    const double fps = ExactFrameRateValue(project.fps);
    ASSERT_DOUBLE_EQ(fps, 25.0);
    // Five frames at 25 fps are 0.2 s; raising the offset by that much moves layers and blocks
    // earlier by the same amount.
    ApplySyncOffset(project, engine, clip, E(clip).syncOffset + static_cast<float>(frames / fps));
    EXPECT_NEAR(E(clip).syncOffset, 0.2f, 1e-6f);
    EXPECT_NEAR(project.results[0].startTime, layerStart - 0.2f, 1e-6f);
    EXPECT_NEAR(engine.blocks[1].start, blockStart - 0.2f, 1e-6f);
    // One pixel moves nothing until the second.
    TimecodeFieldState slow;
    // The state carries the unused pixel to the next call. A fresh state is used so that nothing
    // is left from the drag above.
    EXPECT_EQ(OffsetDragFrames(slow, 1.0f), 0);
    EXPECT_EQ(OffsetDragFrames(slow, 1.0f), -1);
    // Clamped to the duration.
    ApplySyncOffset(project, engine, clip, 10.0f);
    EXPECT_FLOAT_EQ(E(clip).syncOffset, 3.0f);
}

TEST(OffsetTimecode, TypedTextIsReadAtTheProjectRate) {
    struct Case {
        const char* text;
        float duration;
        bool read;
        float offset;
    };
    const Case cases[] = {
        {"00:00:01", 5.0f, true, 1.0f},
        {"00:00:01:05", 5.0f, true, 1.2f},
        {"99:99:99:99", 100000.0f, true, 23 * 3600.0f + 59 * 60.0f + 59.0f + 24.0f / 25.0f},
        {"99:99:99:99", 5.0f, true, 5.0f},
        {"12", 5.0f, false, 0.0f},
        {"", 5.0f, false, 0.0f},
    };
    for (const Case& c : cases) {
        // At 25 fps, 5 frames are 0.2 s. Each field of 99:99:99:99 is held at its own maximum,
        // giving 23:59:59:24, and the result is then held at the duration. Unreadable text gives
        // no value, so it differs from a typed zero.
        const auto t = TypedSyncOffset(c.text, 25.0, c.duration);
        EXPECT_EQ(t.has_value(), c.read) << c.text;
        // EXPECT_EQ does not stop the test, so this guards against dereferencing an empty result
        // after a mismatch.
        if (t && c.read) {
            EXPECT_NEAR(*t, c.offset, 1e-2f) << c.text;
        }
    }
}

TEST_F(InspectorControlsTest, TheBusToggleGoesBetweenTheEffectBusesWithOneSnapshot) {
    const int32_t bloom = command_test::AddBuiltEvent(2.0f, kKindBloom, 1);  // own bus FX B
    const int32_t spot = command_test::AddBuiltEvent(6.0f, kKindSpot, 1);    // own bus FX A
    // Taken after both events are built, so the count covers the toggle alone.
    const size_t undo = GetUndoHistory().undoStack.size();
    ToggleEventBus(project, engine, bloom);
    EXPECT_EQ(E(bloom).groupOverride, 1);
    EXPECT_EQ(project.results[0].group, 1);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);
    // Going back to the event's own bus clears the override to -1 instead of storing 2, while the
    // layer's group does return to 2.
    ToggleEventBus(project, engine, bloom);
    EXPECT_EQ(E(bloom).groupOverride, -1);
    EXPECT_EQ(project.results[0].group, 2);
    ToggleEventBus(project, engine, spot);
    EXPECT_EQ(E(spot).groupOverride, 2);
    // Changing the bus must not lock the event.
    EXPECT_FALSE(E(spot).locked);
}

TEST(PitchVariation, SemitonesToFraction) {
    // The full range is 24 semitones: 12 / 24 = 0.5, 30 / 24 is held at 1 and negative input at 0.
    EXPECT_FLOAT_EQ(PitchVariationFromSemitones(12.0f), 0.5f);
    EXPECT_FLOAT_EQ(PitchVariationFromSemitones(30.0f), 1.0f);
    EXPECT_FLOAT_EQ(PitchVariationFromSemitones(-1.0f), 0.0f);
}
