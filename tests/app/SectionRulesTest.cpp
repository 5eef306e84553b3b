/*
 * Checks the rules that place and animate parts of the main window: the label fraction of the tab
 * strip, the video picture inside its box, the time span of a video and the drop zones under a
 * drag. Most are plain functions called with numbers; the drop zone rule instead reads and writes
 * the shared AppState. Layout1280 provides the geometry for both the picture and the drop zone
 * tests, so their points follow the real layout.
 */
#include <gtest/gtest.h>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/SectionRules.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "tests/app/CommandFixtures.h"

namespace {

// Window size and font size are fixed because the expected pixel sizes below hold for these inputs
// alone. Callers vary just the video and its aspect.
UILayout Layout1280(bool video, float aspect) {
    UILayoutInputs in;
    in.displayWidth = 1280.0f;
    in.displayHeight = 720.0f;
    in.fontSize = 18.0f;
    in.hasVideo = video;
    in.videoAspect = aspect;
    return ComputeUILayout(in);
}

}  // namespace

TEST(SectionRules, LabelFractionMovesThenSnaps) {
    // 60 fps: 13/60 of the way each frame.
    EXPECT_NEAR(StepLabelFraction(1.0f, 0.0f, 1.0f / 60.0f), 1.0f - 13.0f / 60.0f, 1e-6f);
    // A long frame moves at most 0.025·13 of the way.
    EXPECT_NEAR(StepLabelFraction(0.0f, 1.0f, 0.5f), 0.325f, 1e-6f);
    // The frame time is 0, so there is no movement at all and the snap alone closes the last
    // 0.003.
    EXPECT_EQ(StepLabelFraction(0.997f, 1.0f, 0.0f), 1.0f) << "within 0.004 it snaps";
    EXPECT_EQ(StepLabelFraction(0.003f, 0.0f, 0.0f), 0.0f);
    float v = 1.0f;
    int frames = 0;
    // A frame at 60 fps keeps 47/60 of the remaining way, which falls below 0.004 after 23 frames,
    // and the snap then gives exactly 0. The limit of 200 ends the loop if that never happens.
    while (v != 0.0f && frames < 200) {
        v = StepLabelFraction(v, 0.0f, 1.0f / 60.0f);
        ++frames;
    }
    EXPECT_EQ(v, 0.0f);
    EXPECT_LT(frames, 30) << "the collapse settles in about half a second";
    // Equal arguments already give 1; the second has to be smaller for the target to be 0.
    EXPECT_EQ(TabStripTarget(500.0f, 499.0f), 0.0f);
    EXPECT_EQ(TabStripTarget(500.0f, 500.0f), 1.0f);
}

TEST(SectionRules, VideoFitsItsBox) {
    const UILayout plain = Layout1280(false, 0.0f);
    ASSERT_NEAR(plain.videoWidth, 672.64f, 0.01f);
    ASSERT_NEAR(plain.videoHeight, 273.6f, 0.01f);
    const VideoPlacement fourThree = FitVideoInBox(plain.videoWidth, plain.videoHeight, 4.0f / 3.0f);
    // The height is the limit here: 273.6 · 4/3 = 364.8 wide, and the rest is split evenly,
    // (672.64 - 364.8) / 2 = 153.92 on the left.
    EXPECT_NEAR(fourThree.width, 364.8f, 0.01f);
    EXPECT_NEAR(fourThree.height, 273.6f, 0.01f);
    EXPECT_NEAR(fourThree.x, 153.92f, 0.01f);
    EXPECT_NEAR(fourThree.y, 0.0f, 0.01f);

    // A wide picture narrows the box; the picture then fills the box's width.
    const UILayout wide = Layout1280(true, 2.39f);
    const VideoPlacement scope = FitVideoInBox(wide.videoWidth, wide.videoHeight, 2.39f);
    EXPECT_NEAR(scope.width, wide.videoWidth, 0.01f);
    EXPECT_NEAR(scope.x, 0.0f, 0.01f);
    EXPECT_NEAR(scope.height, wide.videoWidth / 2.39f, 0.01f);
    EXPECT_NEAR(scope.y, (wide.videoHeight - scope.height) * 0.5f, 0.01f);

    VideoPlayer player;
    player.width = 1920;
    player.height = 800;
    player.fps = 23.976f;
    player.durationSec = 93.25f;
    // 93.25 is exact in binary and lies halfway between two tenths; it goes to the even digit,
    // 93.2.
    EXPECT_EQ(VideoInfoLine(player), "1920x800  24.0fps  93.2s");

    const VideoPlacement none = FitVideoInBox(100.0f, 100.0f, 0.0f);
    EXPECT_EQ(none.width, 0.0f) << "no size: nothing placed";
}

TEST(SectionRules, VideoSpanIncludesBothEnds) {
    VideoPlayer player;
    player.startOffset = 2.0f;
    player.durationSec = 3.0f;
    const struct {
        float t;
        bool covered;
        bool plays;
    } cases[] = {{1.99f, false, false}, {2.0f, true, true}, {4.0f, true, true}, {5.0f, true, false}, {5.01f, false, false}};
    for (const auto& c : cases) {
        // The span runs from 2 to 2 + 3 = 5. At exactly 5 the video still covers the time but no
        // longer plays, while at the start both hold.
        EXPECT_EQ(VideoCoversTime(player, c.t), c.covered) << c.t;
        EXPECT_EQ(VideoPlaysAt(player, c.t), c.plays) << c.t;
    }
}

TEST(SectionRules, DropZonesFollowTheTabThePrimaryEventAndThePoint) {
    command_test::ResetCommandState();
    AppState& app = GetAppState();
    Project& project = GetProject();
    // The returned indexes serve as primaryEventIndex below: the same point over the left column
    // is a drop zone with the Bed primary but not with the Clip.
    const int32_t bed = AddEvent(project, 0.0f, kKindBed, 0.3f);
    const int32_t clip = AddEvent(project, 0.0f, kKindClip, 0.3f);
    const UILayout layout = Layout1280(false, 0.0f);
    // The side panel begins at the right edge of the video, so its column widths are added to
    // videoWidth.
    const float leftMiddle = layout.videoWidth + layout.sidePanelLeftWidth * 0.5f;
    const float rightMiddle = layout.videoWidth + layout.sidePanelLeftWidth + layout.sidePanelRightWidth * 0.5f;
    const float y = layout.titleBarHeight + layout.videoHeight * 0.5f;
    // The row below the panel uses a point exactly on the lower edge, which already counts as
    // outside.
    const struct {
        const char* what;
        int32_t tab;
        int32_t primary;
        float x;
        float y;
        bool audio;
        bool palette;
        bool event;
    } cases[] = {
        {"Events, left column, Bed primary", kTabEvents, bed, leftMiddle, y, true, false, true},
        {"Events, right half", kTabEvents, bed, rightMiddle, y, true, false, false},
        {"Events with a Clip primary", kTabEvents, clip, leftMiddle, y, true, false, false},
        {"Events without a primary", kTabEvents, -1, leftMiddle, y, true, false, false},
        {"Library tab, anywhere on the panel", kTabLibrary, bed, rightMiddle, y, true, true, false},
        {"Library tab, over the video", kTabLibrary, bed, 10.0f, y, true, false, false},
        {"Library tab, below the panel", kTabLibrary, bed, rightMiddle, layout.titleBarHeight + layout.videoHeight, true,
         false, false},
        {"nothing dragged", kTabLibrary, bed, rightMiddle, y, false, false, false},
        {"nothing dragged over Events", kTabEvents, bed, leftMiddle, y, false, false, false},
    };
    for (const auto& c : cases) {
        app.sidePanelTab = c.tab;
        app.primaryEventIndex = c.primary;
        app.dropPointX = c.x;
        app.dropPointY = c.y;
        app.dragHasAudio = c.audio;
        // Both flags start out true, so an expected false shows that UpdateDropZones cleared the
        // flag and did not merely leave it alone.
        app.paletteDropZoneHovered = app.eventDropZoneHovered = true;
        UpdateDropZones(app, project, layout);
        EXPECT_EQ(app.paletteDropZoneHovered, c.palette) << c.what;
        EXPECT_EQ(app.eventDropZoneHovered, c.event) << c.what;
    }
    // The state is shared with other tests, so no drag may be left behind.
    app.dragHasAudio = false;
}
