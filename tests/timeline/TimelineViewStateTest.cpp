/*
 * Tests the functions that move the visible time window, which AppState holds as viewStart and
 * viewDuration. Zoom, scroll bar, pan, follow and fit write that window, and the mapping functions
 * turn it into x positions and back. Draw mode adds tighter bounds around the drawn event and
 * restores a saved view when it ends. The layer count at the end is separate and depends on its
 * inputs alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/AppState.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

class TimelineViewTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // The saved view start, length and lane mode are not reset here; with drawModeSavedViewValid
    // false, ending draw mode does not apply them.
    void Reset() {
        app.drawMode = false;
        app.drawModeSavedViewValid = false;
        app.drawModeExtentStart = app.drawModeExtentEnd = 0.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        app.isPlaying = false;
        app.playheadTime = 0.0f;
        app.selectedEvents.clear();
        app.timelineLaneMode = 0;
    }
    AppState& app = GetAppState();
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST_F(TimelineViewTest, ZoomKeepsTheAnchorAndClampsLengthAndStart) {
    struct Case {
        const char* what;
        float start, length, factor, anchor, duration;
        float wantStart, wantLength;
    };
    // The factor multiplies the length, and the anchor keeps its relative place in the view. With
    // start 10, length 20 and anchor 30, factor 0.7 gives length 14 and start 30 - 14 = 16. The
    // length stays between 0.5 s and the duration, and 0.5 s wins when the timeline is shorter
    // than that.
    const Case cases[] = {
        {"zoom out at 29 s on a 30 s project", 0.5f, 29.0f, 1.4f, 15.0f, 30.0f, 0.0f, 30.0f},
        {"zoom in from 0.6 s stops at 0.5 s", 5.0f, 0.6f, 0.7f, 5.3f, 60.0f, 5.05f, 0.5f},
        {"anchor at the right edge stays there", 10.0f, 20.0f, 0.7f, 30.0f, 60.0f, 16.0f, 14.0f},
        {"anchor at the right edge, start clamped", 40.0f, 20.0f, 1.4f, 60.0f, 60.0f, 32.0f, 28.0f},
        {"zoom in about the middle", 10.0f, 20.0f, 0.5f, 20.0f, 60.0f, 15.0f, 10.0f},
        {"a timeline shorter than 0.5 s", 0.0f, 0.3f, 4.0f, 0.1f, 0.2f, 0.0f, 0.5f},
        {"a NaN factor changes nothing", 3.0f, 10.0f, kNaN, 5.0f, 60.0f, 3.0f, 10.0f},
        {"an infinite factor changes nothing", 3.0f, 10.0f, kInf, 5.0f, 60.0f, 3.0f, 10.0f},
        {"a zero factor changes nothing", 3.0f, 10.0f, 0.0f, 5.0f, 60.0f, 3.0f, 10.0f},
        {"a NaN anchor changes nothing", 3.0f, 10.0f, 0.7f, kNaN, 60.0f, 3.0f, 10.0f},
        {"an infinite anchor changes nothing", 3.0f, 10.0f, 0.7f, -kInf, 60.0f, 3.0f, 10.0f},
    };
    for (const Case& c : cases) {
        app.viewStart = c.start;
        app.viewDuration = c.length;
        ZoomTimelineAbout(app, c.factor, c.anchor, c.duration);
        EXPECT_NEAR(app.viewStart, c.wantStart, 1e-4f) << c.what;
        EXPECT_NEAR(app.viewDuration, c.wantLength, 1e-4f) << c.what;
    }
}

TEST_F(TimelineViewTest, ZoomAnchoredAtTheRightEdgeKeepsItsX) {
    const TimelineTrackArea area{100.0f, 800.0f};
    app.viewStart = 10.0f;
    app.viewDuration = 20.0f;
    // x 900 is the right edge, 100 + 800, and maps to 30 s. After the zoom the view runs from 16
    // to 30 s, so 30 s must land on 900 again.
    ZoomTimelineAbout(app, 0.7f, TimelineXToTime(app, area, 900.0f), 60.0f);
    EXPECT_NEAR(TimelineTimeToX(app, area, 30.0f), 900.0f, 1e-3f);
}

TEST_F(TimelineViewTest, DrawModeKeepsTheViewWithTheDrawnEvent) {
    // A 2 s event at 10 s: the longest view is 2.2 s, the start within 0.1 s before the event.
    app.drawMode = true;
    app.drawModeSavedViewValid = true;
    // The margin is 5 % of the event's length on each side: 0.1 s for 2 s, so the view may cover
    // 9.9 to 12.1 s.
    app.drawModeExtentStart = 10.0f;
    app.drawModeExtentEnd = 12.0f;
    app.viewStart = 9.9f;
    app.viewDuration = 2.2f;
    ZoomTimelineAbout(app, 1.4f, 11.0f, 60.0f);
    EXPECT_NEAR(app.viewDuration, 2.2f, 1e-4f);
    EXPECT_GE(app.viewStart, 9.9f - 1e-4f);
    ZoomTimelineAbout(app, 0.5f, 10.0f, 60.0f);
    EXPECT_NEAR(app.viewDuration, 1.1f, 1e-4f);
    EXPECT_GE(app.viewStart, 9.9f - 1e-4f);
    app.viewStart = 30.0f;
    // Factor 1 keeps the length but still applies the bounds, which pulls a view left at 30 s back
    // to the drawn event.
    ZoomTimelineAbout(app, 1.0f, 31.0f, 60.0f);
    EXPECT_LE(app.viewStart, 12.0f - 1.1f + 0.1f + 1e-4f) << "not past the extent's end plus 5 %";
    // The pan keeps the same bounds.
    PanTimelineView(app, -10000.0f, 800.0f, 60.0f);
    EXPECT_NEAR(app.viewStart, 12.1f - 1.1f, 1e-4f);
    PanTimelineView(app, 10000.0f, 800.0f, 60.0f);
    EXPECT_NEAR(app.viewStart, 9.9f, 1e-4f);
    // At a length of 1.1 s this movement is 10000 / 800 * 1.1 = 13.75 s, which takes 9.9 below
    // zero, so only the timeline's own start stops it.
    PanTimelineView(app, 10000.0f, 800.0f, 60.0f, false);
    EXPECT_EQ(app.viewStart, 0.0f) << "the trace view pans without the draw-mode bounds";
    // The fit button's fit: the extent with 5 % margins.
    FitViewToDrawnEvent(app, 60.0f);
    EXPECT_NEAR(app.viewStart, 9.9f, 1e-4f);
    EXPECT_NEAR(app.viewDuration, 2.2f, 1e-4f);
}

TEST_F(TimelineViewTest, ScrollPanAndFollowStayInsideTheTimeline) {
    struct Case {
        const char* what;
        int op;  // 0 scroll bar, 1 middle-button pan, 2 follow
        float start, length, dx, width, duration, playhead;
        bool playing;
        float wantStart;
    };
    // The scroll bar scales its movement by the whole duration, 100 / 500 * 60 = 12 s forward,
    // while the pan scales by the view length and runs the other way, 100 / 800 * 20 = 2.5 s back.
    // Follow puts a playhead that left on the left side 10 % into the view, 5 - 1 = 4, and one
    // that left on the right side at 90 %, 40 - 9 = 31.
    const Case cases[] = {
        {"scroll bar: 100 of 500 points is a fifth of 60 s", 0, 10.0f, 20.0f, 100.0f, 500.0f, 60.0f, 0, false, 22.0f},
        {"scroll bar stops at duration - length", 0, 35.0f, 20.0f, 200.0f, 500.0f, 60.0f, 0, false, 40.0f},
        {"scroll bar stops at 0", 0, 5.0f, 20.0f, -400.0f, 500.0f, 60.0f, 0, false, 0.0f},
        {"scroll bar on a view longer than the project", 0, 0.0f, 90.0f, 50.0f, 500.0f, 60.0f, 0, false, 0.0f},
        {"scroll bar ignores a NaN movement", 0, 5.0f, 20.0f, kNaN, 500.0f, 60.0f, 0, false, 5.0f},
        {"scroll bar of no width does nothing", 0, 5.0f, 20.0f, 10.0f, 0.0f, 60.0f, 0, false, 5.0f},
        {"pan right moves the view left", 1, 10.0f, 20.0f, 100.0f, 800.0f, 60.0f, 0, false, 7.5f},
        {"pan clamps at the end", 1, 38.0f, 20.0f, -800.0f, 800.0f, 60.0f, 0, false, 40.0f},
        {"pan ignores an infinite movement", 1, 10.0f, 20.0f, kInf, 800.0f, 60.0f, 0, false, 10.0f},
        {"follow: playhead left of the view", 2, 20.0f, 10.0f, 0, 0, 60.0f, 5.0f, true, 4.0f},
        {"follow: playhead right of the view", 2, 20.0f, 10.0f, 0, 0, 60.0f, 40.0f, true, 31.0f},
        {"follow: clamped at the end", 2, 20.0f, 10.0f, 0, 0, 60.0f, 59.5f, true, 50.0f},
        {"follow: not while stopped", 2, 20.0f, 10.0f, 0, 0, 60.0f, 40.0f, false, 20.0f},
        {"follow: in view, nothing moves", 2, 20.0f, 10.0f, 0, 0, 60.0f, 25.0f, true, 20.0f},
    };
    for (const Case& c : cases) {
        app.viewStart = c.start;
        app.viewDuration = c.length;
        app.playheadTime = c.playhead;
        app.isPlaying = c.playing;
        if (c.op == 0) ScrollTimelineView(app, c.dx, c.width, c.duration);
        if (c.op == 1) PanTimelineView(app, c.dx, c.width, c.duration);
        if (c.op == 2) FollowPlayhead(app, c.duration);
        EXPECT_NEAR(app.viewStart, c.wantStart, 1e-4f) << c.what;
    }
}

TEST_F(TimelineViewTest, MappingRoundTripsAndTheOnePointTrackStaysFinite) {
    const TimelineTrackArea area{64.0f, 1000.0f};
    app.viewStart = 2.0f;
    app.viewDuration = 30.0f;
    EXPECT_FLOAT_EQ(TimelineTimeToX(app, area, 2.0f), 64.0f);
    EXPECT_FLOAT_EQ(TimelineTimeToX(app, area, 32.0f), 1064.0f);
    // 500 of 1000 points is half of the 30 s view, so the time is 2 + 15 = 17.
    EXPECT_FLOAT_EQ(TimelineXToTime(app, area, 564.0f), 17.0f);
    EXPECT_FLOAT_EQ(TimelineTimeToX(app, area, -1.0f), 64.0f - 100.0f) << "no clamping";
    // A width of 1 is the smallest track the layout gives, so the division by the width stays
    // finite.
    const TimelineTrackArea narrow{64.0f, 1.0f};
    EXPECT_TRUE(std::isfinite(TimelineXToTime(app, narrow, 500.0f)));
}

TEST_F(TimelineViewTest, DrawModeEndsWithoutExactlyOneSelectedEvent) {
    app.drawMode = true;
    app.drawModeSavedViewValid = true;
    app.drawModeSavedViewStart = 4.0f;
    app.drawModeSavedViewDuration = 12.0f;
    app.drawModeSavedLaneMode = 1;
    app.timelineLaneMode = 2;
    app.selectedEvents = {3};
    // The result tells whether the mode was ended: false with exactly one event selected, true for
    // two or for none.
    EXPECT_FALSE(EndDrawModeUnlessSingleSelection(app));
    EXPECT_TRUE(app.drawMode);
    app.selectedEvents = {3, 5};
    EXPECT_TRUE(EndDrawModeUnlessSingleSelection(app));
    EXPECT_FALSE(app.drawMode);
    EXPECT_FALSE(app.drawModeSavedViewValid);
    EXPECT_EQ(app.viewStart, 4.0f);
    EXPECT_EQ(app.viewDuration, 12.0f);
    EXPECT_EQ(app.timelineLaneMode, 1);
    // Without a saved view only the mode ends.
    app.drawMode = true;
    app.selectedEvents.clear();
    app.viewStart = 7.0f;
    // The first end cleared drawModeSavedViewValid, so the old saved start of 4 is not applied a
    // second time and 7 stays.
    EXPECT_TRUE(EndDrawModeUnlessSingleSelection(app));
    EXPECT_EQ(app.viewStart, 7.0f);
}

TEST(VisibleLayerCount, FollowsTheRunningJobAndTheLock) {
    struct Case {
        const char* what;
        LayerCountInputs in;
        int32_t want;
    };
    // The inputs are filled by position: incremental build, live render, published layers,
    // rendered layers, total layers, mutex available. The running job picks which count applies,
    // and the result is held between 0 and the total, so 90 of 40 gives 40 and -3 gives 0.
    const Case cases[] = {
        {"no job: every layer", {false, false, 3, 7, 40, true}, 40},
        {"incremental build: the published layers", {true, false, 12, 30, 40, true}, 12},
        {"incremental wins over live", {true, true, 12, 30, 40, true}, 12},
        {"live render: the rendered layers", {false, true, 12, 30, 40, true}, 30},
        {"capped at the layer count", {false, true, 12, 90, 40, true}, 40},
        {"a negative count is none", {true, false, -3, 0, 40, true}, 0},
        {"mutex held elsewhere: none", {false, false, 0, 0, 40, false}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(VisibleLayerCount(c.in), c.want) << c.what;
}
