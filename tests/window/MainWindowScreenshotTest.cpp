#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "support/WindowScreenshot.h"
#include "window/PrivateDisplay.h"

namespace {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

Rgb FromPacked(uint32_t c) {
    return Rgb{static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF)};
}

Rgb PixelAt(const FramePixels& frame, int x, int y) {
    const uint8_t* p = frame.rgba.data() + (static_cast<size_t>(y) * frame.width + x) * 4;
    return Rgb{p[0], p[1], p[2]};
}

bool Same(Rgb a, Rgb b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string Text(Rgb c) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "#%02X%02X%02X", c.r, c.g, c.b);
    return buffer;
}

// The reference layout in points: 1280 x 720, 18 px body font, caption buttons installed.
UILayout ReferenceLayout() {
    UILayoutInputs in;
    in.displayWidth = 1280;
    in.displayHeight = 720;
    in.fontSize = 18;
    in.captionButtons = true;
    return ComputeUILayout(in);
}

// Where along a line of pixels the colour first becomes `to`: scans from `from` (points) towards `until`.
// Returns the position in points, or -1 when the colour never appears.
float FirstVertical(const FramePixels& f, float scale, float x, float from, float until, Rgb to) {
    const int px = static_cast<int>(x * scale);
    for (int y = static_cast<int>(from * scale); y < static_cast<int>(until * scale); ++y) {
        if (Same(PixelAt(f, px, y), to)) return static_cast<float>(y) / scale;
    }
    return -1.0f;
}

float FirstHorizontal(const FramePixels& f, float scale, float y, float from, float until, Rgb to) {
    const int py = static_cast<int>(y * scale);
    for (int x = static_cast<int>(from * scale); x < static_cast<int>(until * scale); ++x) {
        if (Same(PixelAt(f, x, py), to)) return static_cast<float>(x) / scale;
    }
    return -1.0f;
}

// Counts pixels in a box (points) that differ clearly from `background`: text and glyphs drawn there.
int MarkedPixels(const FramePixels& f, float scale, float x0, float y0, float x1, float y1, Rgb background) {
    int marked = 0;
    for (int y = static_cast<int>(y0 * scale); y < static_cast<int>(y1 * scale); ++y) {
        for (int x = static_cast<int>(x0 * scale); x < static_cast<int>(x1 * scale); ++x) {
            if (!Same(PixelAt(f, x, y), background, 24)) ++marked;
        }
    }
    return marked;
}

// Checks the frame against the reference layout, whatever the scale: every position is in points.
void ExpectReferenceLayout(const FramePixels& f, float scale) {
    const Palette& pal = GetPalette();
    const Rgb title = FromPacked(pal.panelBg);
    const Rgb video = FromPacked(pal.videoBg);
    // The side panel opens on the Events tab: the inspector's card on the left, the events list on the right.
    const Rgb inspector = FromPacked(pal.cardBg);
    const Rgb side = FromPacked(pal.panelBg);
    const Rgb toolbar = FromPacked(pal.transportBg);
    const Rgb timeline = FromPacked(pal.timelineBg);
    const Rgb footer = FromPacked(pal.panelBg);
    const UILayout l = ReferenceLayout();
    const LayoutRows rows = MainWindowRows(l);
    // A boundary may fall inside a pixel and carries a one-pixel line: allow 2 pixels either way.
    const float slack = 2.0f / scale + 1.0f;

    // Inside each region, away from its edges.
    const struct {
        const char* region;
        float x;
        float y;
        Rgb colour;
    } inside[] = {
        {"title bar (drag area)", 400, l.titleBarHeight * 0.5f, title},
        {"video area", l.videoWidth * 0.5f, rows.videoTop + 20, video},
        {"video area, bottom right", l.videoWidth - 4, rows.toolbarTop - 4, video},
        {"side panel, inspector", l.videoWidth + 20, rows.videoTop + 20, inspector},
        {"side panel, events list", 1280 - 20, rows.videoTop + l.videoHeight * 0.5f, side},
        {"toolbar, between the transport and the monitor", 850, rows.toolbarTop + l.toolbarHeight * 0.5f, toolbar},
        {"timeline", 640, rows.timelineTop + l.timelineHeight * 0.5f, timeline},
        {"footer", 640, rows.footerTop + l.footerHeight * 0.5f, footer},
    };
    for (const auto& s : inside) {
        const Rgb got = PixelAt(f, static_cast<int>(s.x * scale), static_cast<int>(s.y * scale));
        EXPECT_TRUE(Same(got, s.colour)) << s.region << " at (" << s.x << ", " << s.y << ") points: " << Text(got)
                                         << ", expected " << Text(s.colour);
    }

    // Boundaries, found by scanning across them.
    const struct {
        const char* boundary;
        float found;
        float expected;
    } edges[] = {
        {"title bar -> video area (TH 40.4)", FirstVertical(f, scale, 300, 20, 100, video), l.titleBarHeight},
        {"video area -> side panel (VW 672.64)",
         FirstHorizontal(f, scale, rows.videoTop + 100, 600, 760, inspector), l.videoWidth},
        {"video area -> toolbar (TH + VH 314)", FirstVertical(f, scale, 300, rows.videoTop + 100, 400, toolbar),
         rows.toolbarTop},
        {"toolbar -> timeline (toolbar 41.4)", FirstVertical(f, scale, 300, rows.toolbarTop + 5, 450, timeline),
         rows.timelineTop},
        // In the lane-name column, below the lanes' separator lines and left of the scroll bar.
        {"timeline -> footer (timeline 339.4)", FirstVertical(f, scale, 50, rows.timelineTop + 150, 719, footer),
         rows.footerTop},
    };
    for (const auto& e : edges) {
        EXPECT_NEAR(e.found, e.expected, slack) << e.boundary;
    }

    // The title bar carries the product mark, the menu button and the three caption buttons.
    EXPECT_GT(MarkedPixels(f, scale, 12, 8, 120, 32, title), 40) << "product mark";
    // The menu button ends 4 points before the drag area and is round(0.9 TH) = 36 points wide.
    const float menuRight = GetAppState().titleDragStart - 4.0f;
    EXPECT_GT(MarkedPixels(f, scale, menuRight - 36.0f, 8, menuRight, 32, title), 20) << "menu button";
    EXPECT_GT(menuRight - 36.0f, 12.0f + 24.0f + 60.0f) << "the menu button follows a product mark";
    const char* captions[] = {"minimise", "maximise", "close"};
    for (int i = 0; i < 3; ++i) {
        const float left = 1280 - (3 - i) * 46.0f;
        EXPECT_GT(MarkedPixels(f, scale, left + 13, 10, left + 33, 30, title), 8) << captions[i] << " glyph";
    }
    // Between the menu button and the tab strip the bar is empty: the window drags from there. The tab
    // strip's labels fill the rest up to the caption buttons.
    const float tabsLeft = GetAppState().titleDragEnd;
    EXPECT_GT(tabsLeft, 400.0f);
    EXPECT_EQ(MarkedPixels(f, scale, GetAppState().titleDragStart + 2.0f, 8, tabsLeft - 2.0f, 32, title), 0) << "drag area";
    EXPECT_GT(MarkedPixels(f, scale, tabsLeft, 8, 1280 - 3 * 46.0f - 12.0f, 32, title), 200) << "tab labels";
}

}  // namespace

TEST(MainWindowScreenshot, FrameShowsTheLayoutInTheThemeColours) {
    const std::string png = TestOutputDir() + "/main-window.png";
    WindowScreenshot shot = CaptureProgramWindow(png);
    ASSERT_TRUE(shot.ok) << shot.error;
    ASSERT_EQ(shot.frame.width, 1280);
    ASSERT_EQ(shot.frame.height, 720);
    ExpectReferenceLayout(shot.frame, 1.0f);
}

TEST(MainWindowScreenshot, ScaleTwoDoublesThePixelsNotThePoints) {
    // A screen with room for the whole window at scale 2: nothing is cut to fit.
    PrivateDisplay display(2800, 1600);
    ASSERT_TRUE(display.Ok()) << display.Error();
    DisplayScope onDisplay(display.Name());
    setenv("QV_UI_SCALE", "2", 1);
    const std::string png = TestOutputDir() + "/main-window-scale2.png";
    WindowScreenshot shot = CaptureProgramWindow(png);
    unsetenv("QV_UI_SCALE");
    ASSERT_TRUE(shot.ok) << shot.error;
    ASSERT_EQ(shot.frame.width, 2560);
    ASSERT_EQ(shot.frame.height, 1440);
    ExpectReferenceLayout(shot.frame, 2.0f);
}
