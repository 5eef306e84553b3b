/*
 * Checks the time ruler without a display: tick spacing, turning a pointer position into a
 * frame-snapped time, what a press grabs, and the In and Out buttons and drags. RulerPressAt
 * decides whether a press starts a marker drag, workAreaDrag holds which marker is dragged, and
 * DragWorkAreaMarker moves it and the selected scene with it. The pointer tests share a track
 * starting at x 100 and 1000 points wide that shows 30 s, which is 33.3 points a second.
 */
#include "ui/timeline/RulerState.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/AppState.h"
#include "model/Project.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

// AppState is shared by the whole process, so the fields used here are reset on both sides of a
// test; otherwise a selection or work area would carry over into the next one.
class RulerStateTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // -1 means unset for the work-area ends, the selected scene and the primary event, and a
    // workAreaDrag of 0 means no marker is held.
    void Reset() {
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        app.workAreaIn = app.workAreaOut = -1.0f;
        app.workAreaDrag = 0;
        app.selectedScene = -1;
        app.playheadTime = 0.0f;
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
    }
    AppState& app = GetAppState();
};

}  // namespace

TEST(RulerStep, FirstStepWithTicksAtLeast80PointsApart) {
    struct Case {
        float width, length, want;
    };
    // The 80-point limit is inclusive, as the 800 by 10 row shows. An hour on 1000 points is 0.278
    // points a second, where 300 s gives 83.3. Input with no usable scale has to end at the
    // largest step, 3600.
    const Case cases[] = {
        {1000.0f, 30.0f, 5.0f},      // 33.3 points a second: 2 s gives 66.7, 5 s gives 166.7
        {1000.0f, 1.0f, 0.1f},       // 1000 points a second
        {1000.0f, 5.0f, 0.5f},       // 200 points a second: 0.25 s gives 50
        {800.0f, 10.0f, 1.0f},       // exactly 80 points
        {1000.0f, 3600.0f, 300.0f},
        {1000.0f, 1.0e6f, 3600.0f},  // nothing spaces ticks 80 apart
        {0.0f, 30.0f, 3600.0f},      // no width
        {1000.0f, 0.0f, 3600.0f},    // no length
        {1000.0f, NAN, 3600.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(RulerStep(c.width, c.length), c.want) << c.width << " over " << c.length;
}

TEST_F(RulerStateTest, TimeUnderThePointerIsClampedAndSnapped) {
    const TimelineTrackArea area{100.0f, 1000.0f};
    struct Case {
        float x, duration, fps, want;
    };
    // x 600 is halfway along the track, so 15 s. x 604 is 15.12 s, frame 378 at 25, which shows
    // that a negative rate also counts as 25.
    const Case cases[] = {
        {600.0f, 60.0f, 25.0f, 15.0f},
        {601.0f, 60.0f, 25.0f, 15.04f},      // 15.03 s snaps to frame 376
        {50.0f, 60.0f, 25.0f, 0.0f},         // left of 0
        {1100.0f, 20.01f, 25.0f, 20.0f},     // past the end: the duration snapped
        {1100.0f, 20.03f, 25.0f, 20.04f},    // snapping rounds, so it may pass the end by half a frame
        {600.0f, 60.0f, 0.0f, 15.0f},        // rate 0 counts as 25
        {604.0f, 60.0f, -1.0f, 15.12f},
        {605.0f, 60.0f, 29.97f, std::round(15.15f * 29.97f) / 29.97f},
    };
    for (const Case& c : cases) {
        // The 29.97 row lands on frame 454. Its expected value divides by 29.97 and not by
        // 30000/1001, which shifts it by about 0.00002 s, well inside the tolerance.
        EXPECT_NEAR(RulerTimeAt(app, area, c.x, c.duration, c.fps), c.want, 1e-4f) << c.x << " at " << c.fps;
    }
    // 0.02 s is half a frame at 25, so it goes up to frame 1.
    EXPECT_EQ(SnapToFrame(0.02f, 25.0f), 0.04f) << "halves away from zero";
    EXPECT_EQ(TimelineFrameRate(NAN), 25.0f);
}

// At the NTSC rates the frames snapped to are those the timecode counts (30000/1001 a second at 29.97):
// an hour in, a time snapped at 29.97 frames a second exactly would sit a tenth of a frame off them.
TEST(RulerFrames, SnappedTimesAreTimecodeFrames) {
    for (const float fps : {23.976f, 29.97f, 59.94f, 25.0f}) {
        // Comparing floats with == works here because the loop values are the same literals.
        const double exact = fps == 23.976f ? 24000.0 / 1001.0
                             : fps == 29.97f ? 30000.0 / 1001.0
                             : fps == 59.94f ? 60000.0 / 1001.0
                                             : 25.0;
        EXPECT_EQ(TimelineFrameRate(fps), static_cast<float>(exact)) << fps;
        for (const float t : {1.0f, 600.3f, 3600.0f, 5000.7f}) {
            const double frames = static_cast<double>(SnapToFrame(t, fps)) * exact;
            // The tolerance leaves room for float storage: near 5000 s neighbouring floats are
            // 0.00049 s apart, so rounding alone can cost 0.00024 s, or 0.015 of a frame at 59.94.
            // The tenth of a frame from a wrong rate would still fail.
            EXPECT_NEAR(frames, std::round(frames), 0.02) << t << " s at " << fps;
        }
    }
}

TEST_F(RulerStateTest, PressesNearTheMarkersStartDrags) {
    const TimelineTrackArea area{100.0f, 1000.0f};  // 33.3 points a second
    app.workAreaIn = 3.0f;                          // x 200
    app.workAreaOut = 3.3f;                         // x 210
    struct Case {
        float x;
        RulerPress want;
    };
    // A marker is grabbed from less than 8 points away: 192.5 is 7.5 from In and drags, 192 is
    // exactly 8 and does not. In is preferred while in reach, so 207.9 drags In although Out is
    // only 2.1 points away. At 208.5 In is out of reach and Out takes over.
    const Case cases[] = {{205.0f, RulerPress::DragIn},  {192.5f, RulerPress::DragIn},   {207.9f, RulerPress::DragIn},
                          {208.5f, RulerPress::DragOut}, {217.5f, RulerPress::DragOut},  {218.0f, RulerPress::Deselect},
                          {192.0f, RulerPress::Deselect}, {500.0f, RulerPress::Deselect}};
    for (const Case& c : cases) EXPECT_EQ(RulerPressAt(app, area, c.x), c.want) << c.x;
    app.workAreaOut = -1.0f;
    EXPECT_EQ(RulerPressAt(app, area, 200.0f), RulerPress::Deselect) << "only In set: no drag";
    EXPECT_FALSE(RulerNearMarker(app, area, 200.0f));
}

TEST_F(RulerStateTest, WorkAreaButtonsAndDrags) {
    std::vector<Scene> scenes(3);
    struct Case {
        const char* what;
        float in, out, playhead;
        int32_t op;  // 1 "##gIn", 2 "##gOut", 3 drag In to t, 4 drag Out to t
        float t;
        int32_t scene;
        float wantIn, wantOut;
    };
    // A dragged marker stops 0.01 s short of the other one: In pulled to 7 with Out at 5 stays at
    // 4.99. A button clears its own marker if that is set. Otherwise it sets the marker at the
    // playhead and drops the other one if the order would be reversed or the two would coincide.
    const Case cases[] = {
        {"drag In past Out", 2.0f, 5.0f, 0.0f, 3, 7.0f, -1, 4.99f, 5.0f},
        {"drag Out before In", 2.0f, 5.0f, 0.0f, 4, 1.0f, -1, 2.0f, 2.01f},
        {"drag In inside", 2.0f, 5.0f, 0.0f, 3, 3.0f, -1, 3.0f, 5.0f},
        {"In with Out at 3 and the playhead at 4", -1.0f, 3.0f, 4.0f, 1, 0.0f, -1, 4.0f, -1.0f},
        {"In before Out keeps Out", -1.0f, 3.0f, 1.0f, 1, 0.0f, -1, 1.0f, 3.0f},
        {"In set clears it wherever the playhead is", 2.0f, 5.0f, 9.0f, 1, 0.0f, -1, -1.0f, 5.0f},
        {"Out with In at the playhead clears In", 4.0f, -1.0f, 4.0f, 2, 0.0f, -1, -1.0f, 4.0f},
        {"Out set clears it", 2.0f, 5.0f, 9.0f, 2, 0.0f, -1, 2.0f, -1.0f},
        {"a drag of a scene's work area moves the scene", 2.0f, 5.0f, 0.0f, 4, 6.0f, 2, 2.0f, 6.0f},
    };
    for (const Case& c : cases) {
        app.workAreaIn = c.in;
        app.workAreaOut = c.out;
        app.playheadTime = c.playhead;
        app.selectedScene = c.scene;
        // The scene drag writes these times, so they are put back for each case.
        scenes[2].inTime = 2.0f;
        scenes[2].outTime = 5.0f;
        if (c.op == 1) ClickWorkAreaIn(app);
        if (c.op == 2) ClickWorkAreaOut(app);
        if (c.op >= 3) {
            // Maps op 3 to 1, the In marker, and op 4 to 2, the Out marker.
            app.workAreaDrag = c.op - 2;
            DragWorkAreaMarker(app, scenes, c.t);
        }
        EXPECT_NEAR(app.workAreaIn, c.wantIn, 1e-5f) << c.what;
        EXPECT_NEAR(app.workAreaOut, c.wantOut, 1e-5f) << c.what;
        if (c.op <= 2) {
            EXPECT_EQ(app.selectedScene, -1) << c.what << ": the buttons unlink the scene";
        }
        if (c.scene == 2) {
            EXPECT_EQ(scenes[2].inTime, c.wantIn) << c.what;
            EXPECT_EQ(scenes[2].outTime, c.wantOut) << c.what;
        }
    }
    // Clicking Out afterwards unlinks the scene and leaves it where it is.
    app.selectedScene = 2;
    // The last case left scene 2 linked with Out at 6, so this click clears the work area's Out
    // while the scene's own end must stay at 6.
    ClickWorkAreaOut(app);
    EXPECT_EQ(app.selectedScene, -1);
    EXPECT_EQ(scenes[2].outTime, 6.0f);
}

TEST_F(RulerStateTest, TheDeselectingClickLeavesTabAndScrollAlone) {
    app.selectedEvents = {1, 2};
    app.primaryEventIndex = 2;
    app.sidePanelTab = kTabLibrary;
    app.scrollToSelection = false;
    ClearSelectionFromRuler(app);
    EXPECT_TRUE(app.selectedEvents.empty());
    EXPECT_EQ(app.primaryEventIndex, -1);
    EXPECT_EQ(app.sidePanelTab, kTabLibrary);
    EXPECT_FALSE(app.scrollToSelection);
    // Reset() does not cover the tab, so it is set here to keep kTabLibrary from reaching later
    // tests.
    app.sidePanelTab = kTabEvents;
}
