/*
 * Checks the geometry that ComputeTimelineLayout derives from a panel's origin, size, lane mode
 * and expanded flag. One table follows the lanes from top to bottom, the other narrows the panel
 * until no usable track is left. The sizes are compared exactly, so changing a gap or lane height
 * in the layout means changing the sums here.
 */
#include "ui/timeline/TimelineLayoutState.h"

#include <gtest/gtest.h>

#include <cmath>

// In Tracks mode the event lane starts at 147 and is 24 high, followed by two curve lanes of 24
// with gaps of 2, then 3 more, which puts the track region at 226. It ends 26 above the panel
// bottom at 500, so it is 248 high.
TEST(TimelineLayout, LaneStackInEachLaneModeAndExpanded) {
    struct Case {
        const char* what;
        int32_t laneMode;
        bool expanded;
        float height;
        float wantEventHeight, wantCurve, wantRegionTop, wantRegionHeight;
    };
    // Origin y 100, scene lane 20: ruler 104, scenes 125, event lane 147.
    const Case cases[] = {
        {"Tracks", 0, false, 400.0f, 24.0f, 24.0f, 147 + 24 + 2 + 24 + 2 + 24 + 3.0f, 400 - 226 + 100 - 26.0f},
        {"Curves", 1, false, 400.0f, 24.0f, 64.0f, 147 + 24 + 2 + 64 + 2 + 64 + 3.0f, 400 - 306 + 100 - 26.0f},
        {"Curves+", 2, false, 400.0f, 24.0f, 120.0f, 147 + 24 + 2 + 120 + 2 + 120 + 3.0f, 400 - 418 + 100 - 26.0f},
        {"a mode above 2 is Curves+", 7, false, 400.0f, 24.0f, 120.0f, 418.0f, 56.0f},
        {"a negative mode is Tracks", -1, false, 400.0f, 24.0f, 24.0f, 226.0f, 248.0f},
        {"expanded ends 24 above the bottom", 2, true, 400.0f, 400 - 22 - 47 - 2.0f, 120.0f, 147 + 329 + 2.0f, 0.0f},
        {"expanded in a short panel stays 24 high", 0, true, 60.0f, 24.0f, 24.0f, 147 + 24 + 2.0f, 0.0f},
    };
    for (const Case& c : cases) {
        TimelineLayoutInputs in;
        in.originX = 0.0f;
        in.originY = 100.0f;
        in.width = 1200.0f;
        in.height = c.height;
        in.labelColumnWidth = 70.0f;
        in.sceneLaneHeight = 20.0f;
        in.laneMode = c.laneMode;
        in.eventLaneExpanded = c.expanded;
        const TimelineLayout lay = ComputeTimelineLayout(in);
        EXPECT_EQ(lay.rulerTop, 104.0f) << c.what;
        EXPECT_EQ(lay.sceneTop, 125.0f) << c.what;
        EXPECT_EQ(lay.eventTop, 147.0f) << c.what;
        // Expanded, the event lane takes what is left above the bar: 400 - 22 - 47 - 2 = 329. At
        // height 60 the same sum gives -11, and the minimum of 24 applies.
        EXPECT_EQ(lay.eventHeight, c.wantEventHeight) << c.what;
        EXPECT_EQ(lay.curveLaneHeight, c.wantCurve) << c.what;
        EXPECT_EQ(lay.curveLanesShown, !c.expanded) << c.what;
        EXPECT_EQ(lay.trackRegionTop, c.wantRegionTop) << c.what;
        EXPECT_EQ(lay.trackRegionHeight, c.wantRegionHeight) << c.what;
        EXPECT_EQ(lay.barTop, 100.0f + c.height - 22.0f) << c.what;
        // A margin of 8 precedes the 70 wide label column; the same margin on the right makes up
        // the 16 taken from the width.
        EXPECT_EQ(lay.trackLeft, 78.0f) << c.what;
        EXPECT_EQ(lay.trackWidth, 1200.0f - 16.0f - 70.0f) << c.what;
    }
}

TEST(TimelineLayout, LabelColumnAndNarrowWindows) {
    EXPECT_EQ(TimelineLabelColumnWidth(20.0f, 10.0f), 56.0f);
    EXPECT_EQ(TimelineLabelColumnWidth(40.0f, 12.0f), 70.0f);
    EXPECT_EQ(SceneLaneHeight(13.0f), 20.0f);
    EXPECT_EQ(SceneLaneHeight(18.0f), 22.0f);

    struct Case {
        float width;
        float wantTrackWidth;
        bool usable;
    };
    // The margins and label column use 86, so a width of 90 leaves 4. At 86 or less, or for NaN,
    // the width is held at 1 and marked unusable; 2 is kept as it is but is also unusable.
    const Case cases[] = {{1000.0f, 914.0f, true}, {90.0f, 4.0f, true}, {88.0f, 2.0f, false},
                          {86.0f, 1.0f, false}, {10.0f, 1.0f, false}, {NAN, 1.0f, false}};
    for (const Case& c : cases) {
        TimelineLayoutInputs in;
        in.width = c.width;
        in.height = 300.0f;
        in.labelColumnWidth = 70.0f;
        const TimelineLayout lay = ComputeTimelineLayout(in);
        EXPECT_EQ(lay.trackWidth, c.wantTrackWidth) << c.width;
        EXPECT_EQ(lay.trackUsable, c.usable) << c.width;
        EXPECT_EQ(lay.trackRight, lay.trackLeft + lay.trackWidth) << c.width;
    }
}
