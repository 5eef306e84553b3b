// The mark in front of the product name in the title bar: the logo glyph font the build makes from
// data/quorvane.svg, found beside the program and merged into the title bar's font, drawn on the real
// window and read back from the screen.
#include <gtest/gtest.h>

#include <imgui.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/AppState.h"
#include "app/Theme.h"
#include "platform/Hooks.h"
#include "support/WindowScreenshot.h"
#include "window/PrivateDisplay.h"

namespace {

// Where the mark should be, in points, from the running program's own font and title bar.
struct ExpectedMark {
    bool found = false;
    float left = 0, top = 0, right = 0, bottom = 0;  // the glyph's box
    float nameLeft = 0;                               // where the "Q" of the name starts
    float fontSize = 0;
    float titleBarHeight = 0;
};

ExpectedMark MarkOfRunningProgram() {
    ExpectedMark m;
    const AppState& app = GetAppState();
    const ImFont* font = app.fontMedium;
    if (!font) return m;
    const ImFontGlyph* mark = font->FindGlyphNoFallback(0xE400);
    const ImFontGlyph* q = font->FindGlyphNoFallback('Q');
    const ImFontGlyph* space = font->FindGlyphNoFallback(' ');
    if (!mark || !q || !space) return m;
    // The product mark is drawn 4 points into its button at the left pad, its line centred in the bar.
    const float s = font->Scale;
    const float fs = font->FontSize * s;
    const float x = app.titleBarLeftPad + 4.0f;
    const float y = app.titleBarHeight * 0.5f - fs * 0.5f;
    m.found = true;
    m.left = x + mark->X0 * s;
    m.right = x + mark->X1 * s;
    m.top = y + mark->Y0 * s;
    m.bottom = y + mark->Y1 * s;
    m.nameLeft = x + (mark->AdvanceX + 2.0f * space->AdvanceX) * s + q->X0 * s;
    m.fontSize = fs;
    m.titleBarHeight = app.titleBarHeight;
    return m;
}

struct Box {
    int count = 0;
    float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
};

// The pixels in a box (points) that stand out from the title bar's colour, and their bounds in points.
Box MarkedIn(const FramePixels& f, float scale, float x0, float y0, float x1, float y1, uint32_t background) {
    const int br = static_cast<int>(background & 0xFF);
    const int bg = static_cast<int>((background >> 8) & 0xFF);
    const int bb = static_cast<int>((background >> 16) & 0xFF);
    Box box;
    const int px0 = std::max(0, static_cast<int>(x0 * scale));
    const int py0 = std::max(0, static_cast<int>(y0 * scale));
    const int px1 = std::min(f.width, static_cast<int>(x1 * scale));
    const int py1 = std::min(f.height, static_cast<int>(y1 * scale));
    for (int y = py0; y < py1; ++y) {
        for (int x = px0; x < px1; ++x) {
            const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
            if (std::abs(p[0] - br) + std::abs(p[1] - bg) + std::abs(p[2] - bb) < 60) continue;
            ++box.count;
            box.left = std::min(box.left, x / scale);
            box.right = std::max(box.right, (x + 1) / scale);
            box.top = std::min(box.top, y / scale);
            box.bottom = std::max(box.bottom, (y + 1) / scale);
        }
    }
    return box;
}

bool LogoFontBesideTheProgram() {
    return std::filesystem::exists(std::filesystem::path(ExecutableFolder()) / "Fonts" / "qv_logo.ttf");
}

void ExpectMarkInTitleBar(const std::string& pngName, float scale) {
    ExpectedMark expected;
    const std::string png = TestOutputDir() + "/" + pngName;
    WindowScreenshot shot = CaptureProgramWindow(png, 3, {}, [&expected] {
        expected = MarkOfRunningProgram();
        return true;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    std::printf("screenshot: %s\n", png.c_str());
    ASSERT_TRUE(expected.found) << "the title bar's font has no logo glyph";

    const uint32_t bar = GetPalette().panelBg;
    const float TH = expected.titleBarHeight;
    // Drawn where the glyph belongs: its ink fills most of the glyph's box and nothing of it spills more
    // than a pixel (plus the glyph offset) out of that box.
    const float slack = 1.0f + 1.0f / scale;
    const Box mark = MarkedIn(shot.frame, scale, expected.left - 4.0f, 2.0f, expected.right + 1.0f, TH - 2.0f, bar);
    ASSERT_GT(mark.count, 0) << "no mark in front of the name";
    EXPECT_NEAR(mark.left, expected.left, slack);
    EXPECT_NEAR(mark.right, expected.right, slack);
    EXPECT_NEAR(mark.top, expected.top, slack);
    EXPECT_NEAR(mark.bottom, expected.bottom, slack);
    // The ring, wave and tail, not a filled tile and not a speck: a fair share of the box is ink.
    const float area = (mark.right - mark.left) * (mark.bottom - mark.top) * scale * scale;
    EXPECT_GT(mark.count, 0.2f * area);
    EXPECT_LT(mark.count, 0.75f * area);
    // Sized like an icon beside the text and well inside the bar.
    EXPECT_GT(mark.bottom - mark.top, 0.65f * expected.fontSize);
    EXPECT_LT(mark.bottom - mark.top, 0.95f * expected.fontSize);
    EXPECT_GT(mark.top, 0.2f * TH);
    EXPECT_LT(mark.bottom, 0.8f * TH);
    // Two spaces of clear bar between the mark and the name, then the name.
    EXPECT_EQ(MarkedIn(shot.frame, scale, expected.right + slack, 2.0f, expected.nameLeft - slack, TH - 2.0f, bar).count, 0)
        << "gap between the mark and the name";
    const Box name = MarkedIn(shot.frame, scale, expected.nameLeft - slack, 2.0f, expected.nameLeft + 60.0f, TH - 2.0f, bar);
    EXPECT_GT(name.count, 40) << "the name after the mark";
    EXPECT_NEAR(name.left, expected.nameLeft, slack);
    // On the text line like an icon: centred on the capitals (the top of the "Q" to the foot of "uorvane"),
    // reaching down to the baseline and not far below it.
    const Box capital = MarkedIn(shot.frame, scale, expected.nameLeft - slack, 2.0f,
                                 expected.nameLeft + 0.5f * expected.fontSize, TH - 2.0f, bar);
    const Box lower = MarkedIn(shot.frame, scale, expected.nameLeft + 0.9f * expected.fontSize, 2.0f,
                               expected.nameLeft + 60.0f, TH - 2.0f, bar);
    ASSERT_GT(lower.count, 0);
    const float baseline = lower.bottom;
    EXPECT_NEAR((mark.top + mark.bottom) * 0.5f, (capital.top + baseline) * 0.5f, 2.0f);
    EXPECT_GE(mark.bottom, baseline - 0.5f);
    EXPECT_LE(mark.bottom, baseline + 0.25f * expected.fontSize);
}

}  // namespace

TEST(TitleBarMarkScreenshot, TheMarkStandsBeforeTheNameOnTheTextLine) {
#ifndef QV_LOGO_FONT_MADE
    if (!LogoFontBesideTheProgram()) GTEST_SKIP() << "the build made no logo glyph font (fontforge missing)";
#endif
    ASSERT_TRUE(LogoFontBesideTheProgram()) << ExecutableFolder() << "/Fonts/qv_logo.ttf";
    ExpectMarkInTitleBar("title-bar-mark.png", 1.0f);
}

TEST(TitleBarMarkScreenshot, ScaleTwoKeepsTheMarkInPlace) {
#ifndef QV_LOGO_FONT_MADE
    if (!LogoFontBesideTheProgram()) GTEST_SKIP() << "the build made no logo glyph font (fontforge missing)";
#endif
    ASSERT_TRUE(LogoFontBesideTheProgram()) << ExecutableFolder() << "/Fonts/qv_logo.ttf";
    PrivateDisplay display(2800, 1600);
    ASSERT_TRUE(display.Ok()) << display.Error();
    DisplayScope onDisplay(display.Name());
    struct ScaleTwo {
        ScaleTwo() { setenv("QV_UI_SCALE", "2", 1); }
        ~ScaleTwo() { unsetenv("QV_UI_SCALE"); }
    } scaleTwo;
    ExpectMarkInTitleBar("title-bar-mark-scale2.png", 2.0f);
}
