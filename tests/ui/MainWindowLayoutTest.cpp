#include <gtest/gtest.h>

#include "app/MainWindowLayout.h"

namespace {

// Single-precision arithmetic: the last digit of these figures may differ slightly.
constexpr float kTolerance = 0.01f;

struct LayoutCase {
    const char* name;
    UILayoutInputs in;
    float titleBar;
    float toolbar;
    float footer;
    float videoHeight;
    float videoWidth;
    float timeline;
};

UILayoutInputs Inputs(float w, float h, float font, bool caption, bool video = false, float aspect = 0.0f) {
    UILayoutInputs in;
    in.displayWidth = w;
    in.displayHeight = h;
    in.fontSize = font;
    in.captionButtons = caption;
    in.hasVideo = video;
    in.videoAspect = aspect;
    return in;
}

}  // namespace

TEST(MainWindowLayout, HeightsAndWidthsFollowWindowAndFont) {
    const LayoutCase cases[] = {
        // The reference window: 1280 x 720, 18 px body font, caption buttons drawn by the platform layer.
        {"reference", Inputs(1280, 720, 18, true), 40.4f, 41.4f, 25.2f, 273.6f, 672.64f, 339.4f},
        // Without caption buttons the title bar is 8 px lower and the timeline gains them.
        {"no caption hook", Inputs(1280, 720, 18, false), 32.4f, 41.4f, 25.2f, 273.6f, 672.64f, 347.4f},
        // Large preset: 20 px body font.
        {"large preset", Inputs(1280, 720, 20, true), 44.0f, 46.0f, 28.0f, 273.6f, 672.64f, 328.4f},
        // Small fonts never shrink the bars below their minimums.
        {"built-in 13 px font", Inputs(1280, 720, 13, true), 40.0f, 40.0f, 24.0f, 273.6f, 672.64f, 342.4f},
        // A narrow window: the video area is capped at 60 % of the width.
        {"narrow window", Inputs(1000, 1000, 18, true), 40.4f, 41.4f, 25.2f, 380.0f, 600.0f, 513.0f},
        // Scale 2 lays out in the same points as scale 1.
        {"2560x1440 at scale 2", Inputs(2560.0f / 2.0f, 1440.0f / 2.0f, 18, true), 40.4f, 41.4f, 25.2f, 273.6f,
         672.64f, 339.4f},
        // A 2.39:1 video in a box wider than 2.39:1 narrows the box to the video's shape.
        {"scope video narrows", Inputs(1280, 300, 18, true, true, 2.39f), 40.4f, 41.4f, 25.2f, 114.0f,
         2.39f * 114.0f, 79.0f},
        {"scope video at the reference size", Inputs(1280, 720, 18, true, true, 2.39f), 40.4f, 41.4f, 25.2f,
         273.6f, 2.39f * 273.6f, 339.4f},
        // The same video in a box narrower than 2.39:1 keeps the box.
        {"scope video in a narrow box", Inputs(1000, 1000, 18, true, true, 2.39f), 40.4f, 41.4f, 25.2f, 380.0f,
         600.0f, 513.0f},
        // A 4:3 video never changes the width (it is letterboxed instead).
        {"4:3 video keeps", Inputs(1280, 300, 18, true, true, 4.0f / 3.0f), 40.4f, 41.4f, 25.2f, 114.0f, 289.6f,
         79.0f},
        // A loaded aspect without a frame texture does not count.
        {"no frame texture", Inputs(1280, 300, 18, true, false, 2.39f), 40.4f, 41.4f, 25.2f, 114.0f, 289.6f, 79.0f},
        // A window too small for the bars (no window manager enforces the minimum size): no timeline.
        {"tiny window", Inputs(400, 150, 18, true), 40.4f, 41.4f, 25.2f, 57.0f, 152.8f, 0.0f},
        {"window of zero size", Inputs(0, 0, 18, true), 40.4f, 41.4f, 25.2f, 0.0f, 0.0f, 0.0f},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const UILayout l = ComputeUILayout(c.in);
        EXPECT_EQ(l.displayWidth, c.in.displayWidth);
        EXPECT_EQ(l.displayHeight, c.in.displayHeight);
        EXPECT_EQ(l.fontSize, c.in.fontSize);
        EXPECT_NEAR(l.titleBarHeight, c.titleBar, kTolerance);
        EXPECT_NEAR(l.toolbarHeight, c.toolbar, kTolerance);
        EXPECT_NEAR(l.footerHeight, c.footer, kTolerance);
        EXPECT_NEAR(l.videoHeight, c.videoHeight, kTolerance);
        EXPECT_NEAR(l.videoWidth, c.videoWidth, kTolerance);
        EXPECT_NEAR(l.timelineHeight, c.timeline, kTolerance);
        EXPECT_GE(l.timelineHeight, 0.0f);
        EXPECT_EQ(l.hasVideo, c.in.hasVideo ? 1 : 0);
        EXPECT_NEAR(l.sidePanelWidth, c.in.displayWidth - l.videoWidth, kTolerance);
        EXPECT_NEAR(l.sidePanelLeftWidth, l.sidePanelWidth * 0.5f, kTolerance);
        EXPECT_NEAR(l.sidePanelLeftWidth + l.sidePanelRightWidth, l.sidePanelWidth, kTolerance);
    }
}

TEST(MainWindowLayout, RowsStackTitleVideoToolbarTimelineFooter) {
    const UILayout l = ComputeUILayout(Inputs(1280, 720, 18, true));
    const LayoutRows rows = MainWindowRows(l);
    EXPECT_NEAR(rows.videoTop, 40.4f, kTolerance);
    EXPECT_NEAR(rows.toolbarTop, 314.0f, kTolerance);
    EXPECT_NEAR(rows.timelineTop, 355.4f, kTolerance);
    EXPECT_NEAR(rows.footerTop, 694.8f, kTolerance);
    EXPECT_NEAR(rows.footerTop + l.footerHeight, 720.0f, kTolerance);

    // Without a timeline the footer follows the toolbar directly.
    const UILayout tiny = ComputeUILayout(Inputs(400, 150, 18, true));
    const LayoutRows tinyRows = MainWindowRows(tiny);
    EXPECT_EQ(tinyRows.footerTop, tinyRows.timelineTop);
}

TEST(MainWindowLayout, SpacingScalesWithTheBodyFont) {
    const struct {
        float font;
        float x;
        float y;
    } cases[] = {
        {17, 8, 4},  // small preset
        {18, 8, 4},  // medium preset
        {20, 9, 4},  // large preset
        {13, 6, 3},  // built-in font
        {36, 16, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.font);
        const LayoutSpacing s = MainWindowSpacing(c.font);
        EXPECT_EQ(s.x, c.x);
        EXPECT_EQ(s.y, c.y);
    }
}
