/*
 * Checks the colour palette, the themes that overwrite it, the colour helper functions and the
 * step that copies the palette into ImGui's style. ApplyColorTheme writes palette slots and stores
 * the theme index; ApplyImGuiTheme then turns the palette into style colours, so it has to be
 * called after the palette changes. Palette, theme index and weight colours are process-wide, and
 * the fixture resets them on both sides of each test. Several tests treat the palette as an array
 * of packed colours, to make statements about all its slots at once.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "app/Theme.h"
#include "support/ImGuiHarness.h"

namespace {

// Restores the process-wide palette, theme and weight colours after each test.
class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        GetPalette() = Palette{};
        GetWeightColors() = WeightColors{};
        // Called to set the stored index to 0, but it also writes theme 0's colours into the
        // palette. The built-in palette is therefore put back afterwards, and a test starts with
        // index 0 and the built-in colours together.
        ApplyColorTheme(0);
        GetPalette() = Palette{};
    }
};

// Holds only while Palette consists of nothing but uint32_t colours. A member of another type
// would make the slots meaningless, and a size that is no multiple of four would stop bit_cast
// from compiling.
constexpr size_t kSlotCount = sizeof(Palette) / sizeof(uint32_t);
using SlotArray = std::array<uint32_t, kSlotCount>;

// The palette is a plain record of colours, so it can be seen as an array of slots.
SlotArray Slots(const Palette& palette) { return std::bit_cast<SlotArray>(palette); }

Palette FilledWith(uint32_t value) {
    SlotArray slots;
    slots.fill(value);
    return std::bit_cast<Palette>(slots);
}

// Red is in the lowest byte, then green, then blue; alpha is ignored. The weights add up to 1, so
// the result lies between 0 and 255: 0x111113 as RGB gives about 17.
float Luminance(uint32_t packed) {
    return 0.2126f * static_cast<float>(packed & 0xFF) + 0.7152f * static_cast<float>((packed >> 8) & 0xFF) +
           0.0722f * static_cast<float>((packed >> 16) & 0xFF);
}

void ExpectColor(const ImVec4& actual, uint32_t packed, const char* what) {
    const ImVec4 expected = ImGui::ColorConvertU32ToFloat4(packed);
    EXPECT_FLOAT_EQ(actual.x, expected.x) << what;
    EXPECT_FLOAT_EQ(actual.y, expected.y) << what;
    EXPECT_FLOAT_EQ(actual.z, expected.z) << what;
    EXPECT_FLOAT_EQ(actual.w, expected.w) << what;
}

}  // namespace

TEST_F(ThemeTest, RgbaNotationMatchesDearImGuiPacking) {
    // Rgba reads its argument as red, green, blue, alpha from the highest byte down, while the
    // packed form has red lowest, so 0x11223344 becomes 0x44332211.
    EXPECT_EQ(Rgba(0x11223344u), IM_COL32(0x11, 0x22, 0x33, 0x44));
    EXPECT_EQ(Rgba(0xFF000080u), IM_COL32(255, 0, 0, 128));
    // The palette starts with the built-in values.
    EXPECT_EQ(GetPalette().windowBg, IM_COL32(0x0E, 0x0E, 0x10, 0xFF));
    EXPECT_EQ(GetPalette().popupBg, IM_COL32(0x14, 0x14, 0x1A, 0xF2));
}

TEST_F(ThemeTest, ThemeZeroReplacesBuiltInGreys) {
    // The index is already 0 after the fixture's reset, yet the colours must still be written:
    // skipping an unchanged index would leave windowBg at its built-in 0x0E0E10FF.
    ApplyColorTheme(0);
    EXPECT_EQ(GetPalette().windowBg, Rgba(0x111113FFu));
    EXPECT_EQ(GetPalette().laneBg, Rgba(0x11111396u));
    EXPECT_EQ(GetColorThemeIndex(), 0);
}

TEST_F(ThemeTest, TimelineHeaderKeepsItsBuiltInValueUnderThemesThreeToSix) {
    const uint32_t builtIn = Rgba(0x18181BFFu);
    const struct {
        int32_t theme;
        uint32_t expected;
    } cases[] = {
        {0, Rgba(0x1B1B1EFFu)}, {1, Rgba(0x94928EFFu)}, {2, Rgba(0x202022FFu)}, {3, builtIn},
        {4, builtIn},           {5, builtIn},           {6, builtIn},
    };
    for (const auto& c : cases) {
        // Needed because themes 3 to 6 leave this slot alone: without the reset, theme 3 would
        // show theme 2's 0x202022FF instead of the built-in value.
        GetPalette() = Palette{};
        ApplyColorTheme(c.theme);
        EXPECT_EQ(GetPalette().timelineHeaderBg, c.expected) << "theme " << c.theme;
        EXPECT_EQ(GetColorThemeIndex(), c.theme);
    }
}

TEST_F(ThemeTest, EveryThemeAssignsAllSlotsButTheMixerOnesAndTheHeaderGap) {
    // A palette of sentinels shows which slots a theme leaves alone.
    const uint32_t sentinel = 0x01020304u;
    for (int32_t theme = 0; theme < kColorThemeCount; ++theme) {
        GetPalette() = FilledWith(sentinel);
        ApplyColorTheme(theme);
        const Palette& p = GetPalette();
        size_t untouched = 0;
        // A slot counts as untouched when it still holds the sentinel, so no theme may use that
        // value as a real colour.
        for (uint32_t slot : Slots(p)) untouched += slot == sentinel ? 1 : 0;
        // Four slots are the ones checked by name below; from theme 3 on, timelineHeaderBg is the
        // fifth. A new palette slot that a theme does not assign raises the count and fails here.
        EXPECT_EQ(untouched, theme >= 3 ? 5u : 4u) << "theme " << theme;
        EXPECT_EQ(p.placementControl, sentinel);
        EXPECT_EQ(p.placementControlHovered, sentinel);
        EXPECT_EQ(p.deconflictIcon, sentinel);
        EXPECT_EQ(p.deconflictIconHovered, sentinel);
    }
}

TEST_F(ThemeTest, ThemeOneIsLightAndTheOthersDark) {
    for (int32_t theme = 0; theme < kColorThemeCount; ++theme) {
        GetPalette() = Palette{};
        ApplyColorTheme(theme);
        const Palette& p = GetPalette();
        // A theme is light when its window is brighter than its text. In theme 1 the window
        // 0xACAAA6 gives about 170 and the text 0x101014 about 16.
        const bool light = Luminance(p.windowBg) > Luminance(p.text);
        EXPECT_EQ(light, theme == 1) << "theme " << theme;
        // Text on accent fills must stand out from the accent in every theme.
        EXPECT_GT(std::fabs(Luminance(p.accent) - Luminance(p.accentText)), 60.0f) << "theme " << theme;
    }
}

// The index is stored without clamping, so a reader of GetColorThemeIndex can get a number that
// has no theme. The value 7 is the first one past the last theme.
TEST_F(ThemeTest, OutOfRangeThemeIsStoredButChangesNothing) {
    for (int32_t theme : {7, -1, 100}) {
        GetPalette() = Palette{};
        ApplyColorTheme(theme);
        EXPECT_EQ(GetColorThemeIndex(), theme);
        EXPECT_EQ(Slots(GetPalette()), Slots(Palette{}));
    }
}

TEST_F(ThemeTest, WithAlphaReplacesOnlyTheAlphaByte) {
    const uint32_t color = Rgba(0x12345678u);
    // Only the low byte of alpha is used, with no clamping: 0x1C8 becomes 0xC8 rather than 0xFF,
    // and -1, with all bits set, becomes 0xFF.
    const struct {
        int32_t alpha;
        uint32_t expected;
    } cases[] = {
        {128, Rgba(0x12345680u)}, {0, Rgba(0x12345600u)},  {255, Rgba(0x123456FFu)},
        {0x1C8, Rgba(0x123456C8u)}, {-1, Rgba(0x123456FFu)},
    };
    for (const auto& c : cases) EXPECT_EQ(WithAlpha(color, c.alpha), c.expected) << c.alpha;
}

TEST_F(ThemeTest, EventKindColorsForEveryKind) {
    const uint32_t expected[] = {0x50B482u, 0x508CD2u, 0xA08764u, 0xC8C3B9u, 0xF0B450u, 0x8C8C91u, 0x96AFA5u};
    for (int32_t kind = 0; kind < 7; ++kind) {
        // The table holds RGB only; shifting by 8 makes room for alpha, so 0x50B482 with alpha
        // 0x40 becomes 0x50B48240.
        EXPECT_EQ(EventKindColor(kind, 0x40), Rgba((expected[kind] << 8) | 0x40u)) << "kind " << kind;
    }
    // Numbers outside the seven kinds, negative ones included, get the grey 0x969696 and still
    // take the caller's alpha.
    EXPECT_EQ(EventKindColor(9, 255), Rgba(0x969696FFu));
    EXPECT_EQ(EventKindColor(-1, 0x10), Rgba(0x96969610u));
    EXPECT_EQ(EventKindColor(2, 0x1FF), Rgba(0xA08764FFu));  // only the low byte of alpha counts
}

TEST_F(ThemeTest, BusColorsAlwaysHaveAlphaC8) {
    EXPECT_EQ(BusColor(0), Rgba(0x7D7364C8u));
    EXPECT_EQ(BusColor(1), Rgba(0x508CD2C8u));
    EXPECT_EQ(BusColor(2), Rgba(0x50B482C8u));
    // Bus 3 and bus -1 share the grey fallback.
    EXPECT_EQ(BusColor(3), Rgba(0x969696C8u));
    EXPECT_EQ(BusColor(-1), Rgba(0x969696C8u));
}

TEST_F(ThemeTest, WeightColorEndsAndMiddleAreTheUserColoursWithAlphaC8) {
    // A reference to the live colours, which the fixture has just reset to their defaults.
    const WeightColors& wc = GetWeightColors();
    // The ramp is flat up to 0.1 and from 0.9 on, with the middle colour at 0.5. NaN fails every
    // ordered comparison, so the low colour for it depends on how the range check is written;
    // rewriting that check can change the result.
    const struct {
        float weight;
        uint32_t expected;
    } cases[] = {
        {0.0f, WithAlpha(wc.weightColorLow, 0xC8)},   {-3.0f, WithAlpha(wc.weightColorLow, 0xC8)},
        {0.1f, WithAlpha(wc.weightColorLow, 0xC8)},   {0.5f, WithAlpha(wc.weightColorMid, 0xC8)},
        {0.9f, WithAlpha(wc.weightColorHigh, 0xC8)},  {1.0f, WithAlpha(wc.weightColorHigh, 0xC8)},
        {7.0f, WithAlpha(wc.weightColorHigh, 0xC8)},
        {std::numeric_limits<float>::quiet_NaN(), WithAlpha(wc.weightColorLow, 0xC8)},
    };
    for (const auto& c : cases) EXPECT_EQ(WeightColor(c.weight), c.expected) << c.weight;
    // The table reads its expectations from the same colours as the function, so this literal pins
    // the default middle colour itself.
    EXPECT_EQ(WeightColor(0.5f), Rgba(0x21918CC8u));
}

TEST_F(ThemeTest, WeightColorBlendsAndTruncatesBetweenTheStops) {
    // Stops chosen so that every expected channel lies half way between two integers.
    GetWeightColors().weightColorLow = Rgba(0x00FF0A00u);  // the stops' alpha is ignored
    GetWeightColors().weightColorMid = Rgba(0xFF006F11u);
    GetWeightColors().weightColorHigh = Rgba(0x0C0D0EFFu);
    // Each half of the ramp spans 0.4, so weight 0.2 gives t = (0.2 - 0.1) / 0.4 = 0.25. Red then
    // goes from 0 towards 255 and reaches 63.75, which is cut to 63 (0x3F); rounding would give
    // 0x40.
    const struct {
        float weight;
        uint32_t expected;
    } cases[] = {
        {0.3f, Rgba(0x7F7F3CC8u)},  // low to mid, t = 0.5: 127.5, 127.5, 60.5
        {0.2f, Rgba(0x3FBF23C8u)},  // low to mid, t = 0.25: 63.75, 191.25, 35.25
        {0.7f, Rgba(0x85063EC8u)},  // mid to high, t = 0.5: 133.5, 6.5, 62.5
    };
    for (const auto& c : cases) EXPECT_EQ(WeightColor(c.weight), c.expected) << c.weight;
}

TEST_F(ThemeTest, ApplyImGuiThemeWritesTheToolkitStyleFromThePalette) {
    // The fixture has no ImGui context, so a test that touches the style makes its own before
    // calling ApplyImGuiTheme.
    ImGuiHarness ui;
    ApplyColorTheme(3);  // a theme whose colours differ from the stock dark style
    ImGuiStyle& style = ImGui::GetStyle();
    // TitleBg is not in the mapping below, so only a full reset to the dark defaults can undo
    // this; Text is mapped and must come from the palette.
    style.Colors[ImGuiCol_TitleBg] = ImVec4(1, 0, 0, 1);  // a stray change the next call must undo
    style.Colors[ImGuiCol_Text] = ImVec4(0, 1, 0, 1);
    ApplyImGuiTheme();

    const Palette& p = GetPalette();
    // Several style colours share a slot, for example border serves the scrollbar grab and the
    // separator too. A slot of 0 means fully transparent.
    const struct {
        ImGuiCol col;
        uint32_t slot;
        const char* name;
    } mapping[] = {
        {ImGuiCol_Text, p.text, "Text"},
        {ImGuiCol_TextDisabled, p.textFaint, "TextDisabled"},
        {ImGuiCol_WindowBg, p.windowBg, "WindowBg"},
        {ImGuiCol_ChildBg, 0, "ChildBg"},
        {ImGuiCol_PopupBg, p.popupBg, "PopupBg"},
        {ImGuiCol_Border, p.border, "Border"},
        {ImGuiCol_FrameBg, p.frameBg, "FrameBg"},
        {ImGuiCol_FrameBgHovered, p.frameBgHovered, "FrameBgHovered"},
        {ImGuiCol_FrameBgActive, p.frameBgActive, "FrameBgActive"},
        {ImGuiCol_ScrollbarBg, p.scrollbarBg, "ScrollbarBg"},
        {ImGuiCol_ScrollbarGrab, p.border, "ScrollbarGrab"},
        {ImGuiCol_CheckMark, p.checkMark, "CheckMark"},
        {ImGuiCol_SliderGrab, p.accent, "SliderGrab"},
        {ImGuiCol_SliderGrabActive, p.accentDark, "SliderGrabActive"},
        {ImGuiCol_Button, p.buttonBg, "Button"},
        {ImGuiCol_ButtonHovered, p.buttonBgHovered, "ButtonHovered"},
        {ImGuiCol_ButtonActive, p.accentDark, "ButtonActive"},
        {ImGuiCol_Header, p.buttonBg, "Header"},
        {ImGuiCol_HeaderHovered, p.buttonBgHovered, "HeaderHovered"},
        {ImGuiCol_HeaderActive, p.accent, "HeaderActive"},
        {ImGuiCol_Separator, p.border, "Separator"},
        {ImGuiCol_NavHighlight, 0, "NavHighlight"},
        {ImGuiCol_NavWindowingHighlight, 0, "NavWindowingHighlight"},
        {ImGuiCol_NavWindowingDimBg, 0, "NavWindowingDimBg"},
    };
    for (const auto& m : mapping) ExpectColor(style.Colors[m.col], m.slot, m.name);

    // A separate style filled by ImGui itself gives the reference for colours the palette does not
    // cover. Both sides come from the same function, so exact comparison is right.
    ImGuiStyle stock;
    ImGui::StyleColorsDark(&stock);
    for (ImGuiCol col : {ImGuiCol_TitleBg, ImGuiCol_Tab, ImGuiCol_PlotLines, ImGuiCol_ModalWindowDimBg}) {
        const ImVec4& a = style.Colors[col];
        const ImVec4& b = stock.Colors[col];
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w) << ImGui::GetStyleColorName(col);
    }

    // These sizes are fixed numbers that do not depend on the theme.
    EXPECT_FLOAT_EQ(style.DisabledAlpha, 0.2f);
    EXPECT_EQ(style.WindowPadding.x, 0.0f);
    EXPECT_EQ(style.WindowPadding.y, 0.0f);
    EXPECT_EQ(style.WindowRounding, 0.0f);
    EXPECT_EQ(style.WindowBorderSize, 0.0f);
    EXPECT_EQ(style.ChildRounding, 0.0f);
    EXPECT_EQ(style.ChildBorderSize, 0.0f);
    EXPECT_EQ(style.FramePadding.x, 6.0f);
    EXPECT_EQ(style.FramePadding.y, 3.0f);
    EXPECT_EQ(style.FrameRounding, 3.0f);
    EXPECT_EQ(style.FrameBorderSize, 0.0f);
    EXPECT_EQ(style.ItemSpacing.x, 8.0f);
    EXPECT_EQ(style.ItemSpacing.y, 4.0f);
    EXPECT_EQ(style.ItemInnerSpacing.x, 6.0f);
    EXPECT_EQ(style.ItemInnerSpacing.y, 4.0f);
    EXPECT_EQ(style.ScrollbarSize, 10.0f);
    EXPECT_EQ(style.ScrollbarRounding, 3.0f);
    EXPECT_EQ(style.GrabMinSize, 8.0f);
    EXPECT_EQ(style.GrabRounding, 3.0f);
}

TEST_F(ThemeTest, ApplyImGuiThemeFollowsAThemeChange) {
    ImGuiHarness ui;
    ApplyImGuiTheme();
    // This is the built-in window colour, not theme 0's 0x111113FF, because the fixture restores
    // the built-in palette after applying theme 0.
    ExpectColor(ImGui::GetStyle().Colors[ImGuiCol_WindowBg], Rgba(0x0E0E10FFu), "built-in");
    ApplyColorTheme(1);
    // Style colours are float copies of the palette slots, so they are written again after the
    // theme change.
    ApplyImGuiTheme();
    ExpectColor(ImGui::GetStyle().Colors[ImGuiCol_WindowBg], Rgba(0xACAAA6FFu), "theme 1");
    ExpectColor(ImGui::GetStyle().Colors[ImGuiCol_Text], Rgba(0x101014FFu), "theme 1 text");
}
