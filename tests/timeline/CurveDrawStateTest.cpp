// Drawing curves on the timeline without a display: the stroke routines, strokes in both lanes, draw
// mode, the curve-lane click and the band geometry and colours.

#include "ui/timeline/CurveDrawState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/AppState.h"
#include "app/CommandFixtures.h"
#include "model/Project.h"
#include "model/Undo.h"

namespace {

// All 256 samples are equal, so an expected blend can be worked out by hand and a sample that no
// stroke reached still shows the fill value.
Curve256 Flat(float v) {
    Curve256 c;
    c.fill(v);
    return c;
}

// Runs on the process-wide AppState and Project. They outlive a single test, so the fixture resets
// them both before and after.
class CurveDrawTest : public ::testing::Test {
protected:
    // Also called inside the table loops to start a row afresh. A view of 10 s over the 1000
    // points used by At() gives the 100 points a second that At() assumes.
    void SetUp() override {
        command_test::ResetCommandState();
        // Stroke state carries over from sample to sample, so a stroke left open would be
        // continued by the next test's first sample.
        app.curveStrokeState = CurveStrokeState{};
        app.viewStart = 0.0f;
        app.viewDuration = 10.0f;
        project.totalDuration = 60.0f;
    }
    void TearDown() override {
        command_test::ResetCommandState();
        app.curveStrokeState = CurveStrokeState{};
    }
    // The lane: 100 points high from y = 200; 100 points a second from x = 0.
    CurveLanePointer At(float seconds, float value) const {
        CurveLanePointer p;
        p.area = TimelineTrackArea{0.0f, 1000.0f};
        p.x = seconds * 100.0f;
        p.laneTop = 200.0f;
        p.laneHeight = 100.0f;
        // Screen y grows downwards: value 1 is the lane's top at 200, value 0 its bottom at 300,
        // and 0.25 lands on 275.
        p.y = 200.0f + (1.0f - value) * 100.0f;
        return p;
    }
    // Returns the new event's index. With a zero sync offset the body runs from time to time +
    // duration, so a pointer's place in the curve is (seconds - time) / duration.
    int32_t AddCurveEvent(int32_t kind, float time, float duration) {
        const int32_t i = AddEvent(project, time, kind, duration);
        Event& e = project.events[static_cast<size_t>(i)];
        e.duration = duration;
        e.syncOffset = 0.0f;
        e.weight = Flat(0.3f);
        e.intensity = Flat(0.3f);
        // In mode 2 the intensity lane takes strokes; in mode 0 it refuses them.
        e.intensityMode = 2;
        return i;
    }
    AppState& app = GetAppState();
    Project& project = GetProject();
};

}  // namespace

TEST_F(CurveDrawTest, OneSampleSetsTheCentreAndBlendsTwoEachSide) {
    Curve256 c = Flat(0.0f);
    // An empty range: low starts past the last sample and high before the first, so the first
    // point drawn moves both.
    int32_t low = 256;
    int32_t high = -1;
    // The pair of -1 values means there is no earlier point to draw a line from. 100/256 of the
    // width is sample 100.
    RasterizeDrawnCurve(c, 100.0f / 256.0f, 1.0f, -1.0f, -1.0f, low, high);
    EXPECT_FLOAT_EQ(c[100], 1.0f);
    for (int i = 1; i <= 2; ++i) {
        // The blend weight falls off with the square of distance / 3: 8/9 one sample away, 5/9 two
        // away, 0 at three. Drawing 1 over 0 makes the sample equal to the weight.
        const float w = 1.0f - (i / 3.0f) * (i / 3.0f);
        EXPECT_NEAR(c[static_cast<size_t>(100 - i)], w, 1e-6f);
        EXPECT_NEAR(c[static_cast<size_t>(100 + i)], w, 1e-6f);
    }
    EXPECT_FLOAT_EQ(c[97], 0.0f);
    EXPECT_FLOAT_EQ(c[103], 0.0f);
    // The reported range takes in the samples at distance 3, although their weight is 0 and their
    // value is unchanged.
    EXPECT_EQ(low, 97);
    EXPECT_EQ(high, 103);

    const Curve256 before = c;
    // Smoothing writes only inside low..high: the peak at 100 drops and 97 gains from its
    // neighbour, while 96 and 104 keep their values.
    SmoothCurve(c, low, high);
    EXPECT_EQ(c[96], before[96]);
    EXPECT_EQ(c[104], before[104]);
    EXPECT_LT(c[100], 1.0f);
    EXPECT_GT(c[97], 0.0f);
}

TEST_F(CurveDrawTest, SweepsLeaveNoGapAndTheRightEdgeStaysInside) {
    Curve256 c = Flat(0.0f);
    int32_t low = 256;
    int32_t high = -1;
    RasterizeDrawnCurve(c, 0.1f, 0.5f, -1.0f, -1.0f, low, high);
    // The last point (0.1, 0.5) is passed in, so the samples between are filled as a line. 0.1 and
    // 0.9 of 256 are 25.6 and 230.4, hence the check from 26 to 230.
    RasterizeDrawnCurve(c, 0.9f, 0.5f, 0.1f, 0.5f, low, high);
    for (int i = 26; i <= 230; ++i) EXPECT_NEAR(c[static_cast<size_t>(i)], 0.5f, 1e-5f) << i;

    Curve256 edge = Flat(0.0f);
    int32_t lo = 256;
    int32_t hi = -1;
    // Position 1.0 times 256 is 256, one past the last sample. Three samples either side would be
    // 253 to 259, which is cut to 253..255 so that nothing is written past the array.
    RasterizeDrawnCurve(edge, 1.0f, 0.7f, -1.0f, -1.0f, lo, hi);
    EXPECT_EQ(lo, 253);
    EXPECT_EQ(hi, 255);
    EXPECT_GT(edge[254], 0.0f);
    EXPECT_FLOAT_EQ(edge[252], 0.0f);
}

TEST_F(CurveDrawTest, StrokesWriteThroughOffsetAndScaleAndTakeOneSnapshot) {
    const int32_t e = AddCurveEvent(kKindFill, 2.0f, 2.0f);
    // The lane shows the curve after offset and scale, so a stroke has to undo them before storing
    // a value.
    project.events[0].weightOffset = 0.2f;
    project.events[0].intensityScale = 0.5f;
    app.selectedEvents = {e};
    const size_t undo = GetUndoHistory().undoStack.size();
    ASSERT_EQ(CurveStrokeSample(app, project, CurveLane::Weight, At(3.0f, 1.0f)), e);
    ASSERT_EQ(CurveStrokeSample(app, project, CurveLane::Weight, At(3.1f, 1.0f)), e);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);
    // 3.0 s is halfway through the body at 2..4 s, so sample 128. The pointer's 1.0 less the
    // offset 0.2 is stored as 0.8.
    EXPECT_FLOAT_EQ(project.events[0].weight[128], 0.8f);
    EXPECT_TRUE(EndCurveStroke(app, project, CurveLane::Weight));
    // The return value says whether a stroke was open, so a second end finds nothing to do.
    EXPECT_FALSE(EndCurveStroke(app, project, CurveLane::Weight));

    ASSERT_EQ(CurveStrokeSample(app, project, CurveLane::Intensity, At(3.0f, 0.25f)), e);
    // The pointer's 0.25 divided by the scale 0.5 is stored as 0.5.
    EXPECT_FLOAT_EQ(project.events[0].intensity[128], 0.5f);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 2);
    // There is one undo step per stroke: the first takes back the intensity stroke, the second the
    // weight stroke.
    Undo();
    Undo();
    EXPECT_FLOAT_EQ(project.events[0].weight[128], 0.3f) << "a stroke can be undone";
}

TEST_F(CurveDrawTest, WhichEventsTakeAStrokeInWhichLane) {
    struct Case {
        const char* what;
        int32_t kind;
        int32_t intensityMode;
        bool selected;
        // The index expected back from a stroke in this lane, or -1 when no event takes it.
        int32_t weight;
        int32_t intensity;
    };
    const std::vector<Case> cases = {
        {"Fill, drawn intensity", kKindFill, 2, true, 0, 0},
        {"Bed: intensity only", kKindBed, 2, true, -1, 0},
        {"Clip: neither", kKindClip, 2, true, -1, -1},
        {"intensity follows the sync point", kKindFill, 0, true, 0, -1},
        {"not selected", kKindFill, 2, false, -1, -1},
    };
    for (const Case& c : cases) {
        SetUp();
        AddCurveEvent(c.kind, 2.0f, 2.0f);
        project.events[0].intensityMode = c.intensityMode;
        if (c.selected) app.selectedEvents = {0};
        EXPECT_EQ(CurveStrokeSample(app, project, CurveLane::Weight, At(3.0f, 0.5f)), c.weight) << c.what;
        // Follows the Weight stroke without ending it, so changing lane in mid-stroke has to work
        // as well.
        EXPECT_EQ(CurveStrokeSample(app, project, CurveLane::Intensity, At(3.0f, 0.5f)), c.intensity) << c.what;
    }
}

TEST_F(CurveDrawTest, CrossingIntoAnotherEventStartsAfreshAndSmoothsTheFirst) {
    AddCurveEvent(kKindFill, 2.0f, 2.0f);  // 2..4 s
    AddCurveEvent(kKindFill, 4.0f, 2.0f);  // 4..6 s
    app.selectedEvents = {0, 1};
    ASSERT_EQ(CurveStrokeSample(app, project, CurveLane::Weight, At(3.9f, 1.0f)), 0);
    // A copy, because the next sample changes this event's curve although it lands on the other
    // event.
    const Curve256 firstDrawn = project.events[0].weight;
    ASSERT_EQ(CurveStrokeSample(app, project, CurveLane::Weight, At(4.5f, 1.0f)), 1);
    EXPECT_NE(project.events[0].weight, firstDrawn) << "the curve left behind is smoothed";
    // No line from the first event's last point (x 0.95) into the second: its start is untouched.
    EXPECT_FLOAT_EQ(project.events[1].weight[10], 0.3f);
    // 4.5 s is a quarter into 4..6 s, so sample 64. Sample 10 lies near 4.08 s, between the two
    // pointer positions.
    EXPECT_FLOAT_EQ(project.events[1].weight[64], 1.0f);
}

TEST_F(CurveDrawTest, DrawModeFitsTheEventAndRestoresTheViewExactly) {
    AddCurveEvent(kKindFill, 10.0f, 2.0f);
    app.selectedEvents = {0};
    app.primaryEventIndex = 0;
    // Both values are exact in binary and differ from the fitted view, so the restore can be
    // compared with EXPECT_EQ.
    app.viewStart = 3.25f;
    app.viewDuration = 17.5f;
    app.timelineLaneMode = 0;
    ASSERT_TRUE(DrawModePossible(app, project));
    ToggleDrawMode(app, project);
    EXPECT_TRUE(app.drawMode);
    // The body at 10..12 s is shown with 0.1 s of room on either side.
    EXPECT_NEAR(app.viewStart, 9.9f, 1e-5f);
    EXPECT_NEAR(app.viewDuration, 2.2f, 1e-5f);
    EXPECT_EQ(app.timelineLaneMode, 2);
    ToggleDrawMode(app, project);
    EXPECT_FALSE(app.drawMode);
    EXPECT_EQ(app.viewStart, 3.25f);
    EXPECT_EQ(app.viewDuration, 17.5f);
    EXPECT_EQ(app.timelineLaneMode, 0);

    AddCurveEvent(kKindFill, 20.0f, 2.0f);
    ToggleDrawMode(app, project);
    // The primary event stays 0; the second selected event alone ends draw mode and brings the
    // saved view back.
    app.selectedEvents = {0, 1};
    EXPECT_TRUE(EndDrawModeUnlessSingleSelection(app));
    EXPECT_EQ(app.viewStart, 3.25f);
    EXPECT_FALSE(app.drawMode);
}

TEST_F(CurveDrawTest, DrawButtonRulesAndLanePermissions) {
    AddCurveEvent(kKindSpot, 1.0f, 1.0f);
    AddCurveEvent(kKindClip, 3.0f, 1.0f);
    AddCurveEvent(kKindBloom, 5.0f, 1.0f);
    struct Case {
        std::set<int32_t> selected;
        int32_t primary;
        bool possible;
        const char* tooltip;
    };
    // The first row has a Bloom as primary, which may be drawn on its own, so the selection count
    // decides before the kind does.
    const std::vector<Case> cases = {
        {{0, 2}, 2, false, "Select a single event to draw"},
        {{0}, 0, false, "Draw mode not available for Spot"},
        {{1}, 1, false, "Draw mode not available for Clips"},
        {{2}, 2, true, "Toggle curve draw mode (or hold Alt)"},
    };
    for (const Case& c : cases) {
        app.selectedEvents = c.selected;
        app.primaryEventIndex = c.primary;
        EXPECT_EQ(DrawModePossible(app, project), c.possible) << c.tooltip;
        EXPECT_STREQ(DrawButtonTooltip(app, project), c.tooltip);
        // The timeline's form, with the primary event's kind known, answers the same.
        const int32_t shape = project.events[static_cast<size_t>(c.primary)].shape;
        EXPECT_EQ(DrawModePossible(app, shape), c.possible) << c.tooltip;
        EXPECT_STREQ(DrawButtonTooltip(app, shape), c.tooltip);
    }
    // Without a primary event the kind rules say nothing.
    app.selectedEvents = {0};
    app.primaryEventIndex = -1;
    EXPECT_TRUE(DrawModePossible(app, project));
    // In this form -1 stands for no known kind.
    EXPECT_TRUE(DrawModePossible(app, -1));
    // A Bloom in draw mode draws its weight; its intensity only with Alt.
    app.primaryEventIndex = 2;
    // Event 0, a Spot, is still selected: permission here follows the primary event's kind.
    app.drawMode = true;
    EXPECT_TRUE(CurveDrawingAllowed(app, project, CurveLane::Weight, false));
    EXPECT_FALSE(CurveDrawingAllowed(app, project, CurveLane::Intensity, false));
    EXPECT_TRUE(CurveDrawingAllowed(app, project, CurveLane::Intensity, true));
    EXPECT_FALSE(CurveDrawingAllowed(app, kKindBloom, CurveLane::Intensity, false));
    EXPECT_TRUE(CurveDrawingAllowed(app, kKindFill, CurveLane::Intensity, false));
    app.drawMode = false;
    EXPECT_FALSE(CurveDrawingAllowed(app, project, CurveLane::Weight, false));
}

TEST_F(CurveDrawTest, LaneClickPicksTheLowestIndexBodyOfAnyKind) {
    // The Clip takes no strokes in either lane, yet it wins at 3.0 s where both bodies lie, since
    // a click does not filter by kind.
    AddCurveEvent(kKindClip, 2.0f, 2.0f);
    AddCurveEvent(kKindFill, 1.0f, 4.0f);
    EXPECT_EQ(CurveLaneEventAt(project, 3.0f), 0);
    EXPECT_EQ(CurveLaneEventAt(project, 1.5f), 1);
    EXPECT_EQ(CurveLaneEventAt(project, 7.0f), -1);
}

TEST_F(CurveDrawTest, BandSegmentsReachTheEventsEnd) {
    struct Case {
        float xStart, xEnd, clipLeft, clipRight;
        int32_t count;
        float step;
        float tail;
        float left;
    };
    // Segments are at least 2 points wide and at most 120 in number. A width of 240 gives 120 x 2;
    // 1205 gives 120 x 10 with 5 left for the tail; 1.5 is too narrow for one.
    const std::vector<Case> cases = {
        {100.0f, 340.0f, 0.0f, 2000.0f, 120, 2.0f, 0.0f, 100.0f},
        {100.0f, 1300.0f, 0.0f, 2000.0f, 120, 10.0f, 0.0f, 100.0f},
        {100.0f, 1305.0f, 0.0f, 2000.0f, 120, 10.0f, 5.0f, 100.0f},
        {100.0f, 101.5f, 0.0f, 2000.0f, 0, 0.0f, 0.0f, 0.0f},
        {-500.0f, 140.0f, 0.0f, 2000.0f, 70, 2.0f, 0.0f, 0.0f},  // starts left of the view
        {3000.0f, 4000.0f, 0.0f, 2000.0f, 0, 0.0f, 0.0f, 3000.0f},
    };
    for (const Case& c : cases) {
        const CurveBandLayout b = LayOutCurveBand(c.xStart, c.xEnd, c.clipLeft, c.clipRight);
        EXPECT_EQ(b.count, c.count) << c.xEnd;
        // With no segments nothing is drawn, so the row's other numbers are not compared.
        if (c.count == 0) continue;
        EXPECT_FLOAT_EQ(b.step, c.step) << c.xEnd;
        EXPECT_FLOAT_EQ(b.tail, c.tail) << c.xEnd;
        EXPECT_FLOAT_EQ(b.left, c.left) << c.xEnd;
        EXPECT_FLOAT_EQ(b.left + b.count * b.step + b.tail, b.right) << c.xEnd;
    }
    // Values at the visible left edge come from inside the curve.
    Curve256 ramp{};
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 255.0f;
    // x = 0 is halfway from -500 to 500, which falls between samples 127 and 128 and is
    // interpolated to 0.5.
    EXPECT_NEAR(CurveBandValue(ramp, 0.0f, -500.0f, 500.0f, 1.0f, 0.0f), 0.5f, 1e-4f);
    EXPECT_FLOAT_EQ(CurveBandValue(Flat(0.0f), 10.0f, 0.0f, 100.0f, 1.0f, 0.5f), 0.5f);
    // The last argument is added to the curve value and the sum is held at 1.
    EXPECT_FLOAT_EQ(CurveBandValue(Flat(0.0f), 10.0f, 0.0f, 100.0f, 1.0f, 2.0f), 1.0f);
    EXPECT_FLOAT_EQ(CurveBandValue(Flat(0.3f), 10.0f, 0.0f, 100.0f, 1.0f, 0.2f), 0.5f);
}
