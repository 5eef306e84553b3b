/*
 * Runs the app's ImGui widgets (tooltip, pill, tab strip button, menu row, coloured text) through
 * real frames and checks what they draw and how they react to input, then checks the cached file
 * date. Most widget tests wrap a body with InWindow, hand it to the harness and use Capture around
 * the widget call, so that parts can be told apart by vertex colour. Input tests draw one frame
 * before clicking, because ImGui resolves hovering against windows it already knows. Palette and
 * app state are global, so the fixture resets them before and after each test. The date tests need
 * no ImGui; they depend on temporary files and the TZ variable.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "support/ImGuiHarness.h"

namespace fs = std::filesystem;

namespace {

// The vertices one call added to a draw list.
struct Drawn {
    // Copied out of the draw list, so they stay readable after the frame, when ImGui reuses its
    // buffers.
    std::vector<ImDrawVert> vertices;

    // Compares all 32 bits, alpha included. ImGui emits four vertices per visible glyph and none
    // for a space, so text in a colour used by nothing else counts 4 * glyphs: "Spot" gives 16.
    int CountColor(uint32_t color) const {
        return static_cast<int>(std::count_if(vertices.begin(), vertices.end(),
                                              [&](const ImDrawVert& v) { return v.col == color; }));
    }
    // Masks off the alpha byte, so it finds the colour at any opacity, including parts drawn with
    // a reduced alpha.
    bool HasRgb(uint32_t color) const {
        return std::any_of(vertices.begin(), vertices.end(),
                           [&](const ImDrawVert& v) { return (v.col & 0xFFFFFFu) == (color & 0xFFFFFFu); });
    }
    // Bounding box of the vertices in `color`.
    ImRect BoundsOf(uint32_t color) const {
        // Starts inverted so that the first Add sets both corners. If no vertex matches, the
        // rectangle stays inverted, with Min at FLT_MAX.
        ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
        for (const ImDrawVert& v : vertices) {
            if (v.col == color) r.Add(v.pos);
        }
        return r;
    }
};

// Runs `draw` at once and returns what it appended. `list` must be the list that `draw` writes to:
// output that goes to another window, such as a tooltip, is not captured.
Drawn Capture(ImDrawList* list, const std::function<void()>& draw) {
    // Kept as an index, not a pointer, because drawing may grow the buffer and move its data.
    const int start = list->VtxBuffer.Size;
    draw();
    Drawn out;
    out.vertices.assign(list->VtxBuffer.Data + start, list->VtxBuffer.Data + list->VtxBuffer.Size);
    return out;
}

// ImGui gives its first tooltip window this name and keeps the window object after the tooltip is
// gone, so existence alone proves nothing; Active tells whether it was submitted in the latest
// frame.
bool TooltipShown() {
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active;
}

class WidgetsTest : public ::testing::Test {
protected:
    // The harness member is already constructed when this runs, so the theme calls have an ImGui
    // context to work on. Tab 0 and an empty selection are the starting state that the tab strip
    // tests build on.
    void SetUp() override {
        GetPalette() = Palette{};
        ApplyColorTheme(2);
        ApplyImGuiTheme();
        AppState& app = GetAppState();
        app.sidePanelTab = 0;
        app.selectedEvents.clear();
    }
    void TearDown() override {
        GetPalette() = Palette{};
        GetAppState().sidePanelTab = 0;
        GetAppState().selectedEvents.clear();
    }

    // One full-screen window named "w" around `body`.
    ImGuiHarness::DrawFn InWindow(const std::function<void()>& body) {
        // The returned function owns a copy of `body`, but locals that `body` captures by
        // reference must outlive the frames drawn with it.
        return [body] {
            // With the window at the origin and NoMove set, coordinates passed to the widgets
            // equal mouse coordinates, and a press on empty space cannot drag the window away.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1000, 600));
            ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
            body();
            ImGui::End();
        };
    }

    ImGuiHarness ui_;
};

// The tests recognise a pill's own parts by this colour, so it has to differ from the palette
// colours that the pill also draws with.
constexpr uint32_t kPillColor = IM_COL32(0x12, 0xF0, 0x34, 0xFF);

}  // namespace

TEST_F(WidgetsTest, ShowTooltipShowsTheFormattedTextInTheTooltipStyle) {
    ImFont* saved = GetAppState().fontTable[1][0];
    // With this font entry null, the tooltip's text is expected to measure the same as
    // CalcTextSize does with the current font, which the width check at the end relies on. The
    // entry is shared state, so it is put back afterwards.
    GetAppState().fontTable[1][0] = nullptr;
    int depthAfter = -1;
    auto draw = InWindow([&] {
        ShowTooltip("level %d of %s", 42, "seven");
        // InWindow pushes no colours or style variables, so any rest on the two stacks was left by
        // ShowTooltip. Zero means that its pushes and pops balance.
        depthAfter = ImGui::GetCurrentContext()->ColorStack.Size + ImGui::GetCurrentContext()->StyleVarStack.Size;
    });
    // ImGui works out ContentSize in Begin from the contents of the frame before, so a single
    // frame would not give the final width.
    ui_.Frames(3, draw);
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active);
    EXPECT_EQ(depthAfter, 0);
    EXPECT_EQ(tooltip->WindowPadding.x, 10.0f);
    EXPECT_EQ(tooltip->WindowPadding.y, 7.0f);
    EXPECT_EQ(tooltip->WindowRounding, 5.0f);
    // The window is as wide as the formatted text plus the padding.
    EXPECT_FLOAT_EQ(tooltip->ContentSize.x, ImGui::CalcTextSize("level 42 of seven").x);
    GetAppState().fontTable[1][0] = saved;
}

TEST_F(WidgetsTest, PillInactiveIgnoresItsColour) {
    Drawn drawn;
    const Palette& p = GetPalette();
    ui_.Frame(InWindow([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        drawn = Capture(list, [&] {
            // Both the check and the close mark are requested here, yet the pill is inactive, so
            // no vertex may carry the pill's RGB at any alpha.
            DrawPill(list, ImVec2(100, 100), 120, 24, false, "Spot", "pill", kPillColor, nullptr, true, true,
                     nullptr, nullptr);
        });
    }));
    EXPECT_GT(drawn.CountColor(p.buttonBg), 0);
    EXPECT_GT(drawn.CountColor(p.border), 0);
    EXPECT_EQ(drawn.CountColor(p.textFaint), 4 * 4);  // four glyphs of "Spot"
    EXPECT_FALSE(drawn.HasRgb(kPillColor));
    // The close mark is faint while not hovered.
    EXPECT_GT(drawn.CountColor(WithAlpha(p.textFaint, 0x50)), 0);
}

TEST_F(WidgetsTest, PillActiveUsesItsColourForFillOutlineTextAndCheck) {
    Drawn drawn;
    ui_.Frame(InWindow([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        drawn = Capture(list, [&] {
            DrawPill(list, ImVec2(100, 100), 120, 24, true, "Spot", "pill", kPillColor, nullptr, true, false,
                     nullptr, nullptr);
        });
    }));
    // The parts share one RGB and differ in alpha, which is what lets the counts separate them:
    // 0x23 and 0x64 for fill and outline, full alpha for the 16 label vertices, 0xA0 for the
    // single check glyph.
    EXPECT_GT(drawn.CountColor(WithAlpha(kPillColor, 0x23)), 0);
    EXPECT_GT(drawn.CountColor(WithAlpha(kPillColor, 0x64)), 0);
    EXPECT_EQ(drawn.CountColor(kPillColor), 4 * 4);
    EXPECT_EQ(drawn.CountColor(WithAlpha(kPillColor, 0xA0)), 4);  // one check glyph
    EXPECT_EQ(drawn.CountColor(GetPalette().buttonBg), 0);
}

TEST_F(WidgetsTest, PillLabelIsCentredInThePartLeftOfTheCloseMark) {
    Drawn drawn;
    float fontSize = 0.0f;
    ui_.Frame(InWindow([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        fontSize = ImGui::GetFontSize();
        drawn = Capture(list, [&] {
            DrawPill(list, ImVec2(100, 100), 160, 30, true, "Bloom", "pill", kPillColor, nullptr, false, true,
                     nullptr, nullptr);
        });
    }));
    // Bounds the label alone: the check is switched off in this call, and fill and outline use
    // lower alphas that BoundsOf does not match.
    const ImRect text = drawn.BoundsOf(kPillColor);
    // The close mark takes fontSize + 4 from the right end. With a 13-pixel font, 160 - 17 = 143
    // pixels remain, so the centre is at 171.5 instead of the pill's own middle at 180.
    const float mainCentre = 100.0f + (160.0f - (fontSize + 4.0f)) * 0.5f;
    // The tolerance is there because glyph quads cover the visible shape, not the full advance
    // width and line height that the text is laid out with. Vertically the middle is 100 + 30 / 2
    // = 115.
    EXPECT_NEAR((text.Min.x + text.Max.x) * 0.5f, mainCentre, 1.5f);
    EXPECT_NEAR((text.Min.y + text.Max.y) * 0.5f, 115.0f, 1.5f);
}

TEST_F(WidgetsTest, PillWithEmptyLabelOrInvisibleColourDrawsNoText) {
    Drawn empty;
    Drawn invisible;
    // Keeps the pill's RGB with an alpha of 0, the case in which neither label nor check should
    // appear although the pill is active and asks for a check.
    const uint32_t clear = WithAlpha(kPillColor, 0);
    ui_.Frame(InWindow([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        empty = Capture(list, [&] {
            DrawPill(list, ImVec2(10, 10), 80, 20, false, "", "a", kPillColor, nullptr, false, false, nullptr,
                     nullptr);
        });
        invisible = Capture(list, [&] {
            DrawPill(list, ImVec2(10, 40), 80, 20, true, "Text", "b", clear, nullptr, true, false, nullptr,
                     nullptr);
        });
    }));
    EXPECT_EQ(empty.CountColor(GetPalette().textFaint), 0);
    // Looks for the check's usual colour. A check drawn at 0xA0 despite the zero-alpha pill colour
    // would show up here.
    EXPECT_EQ(invisible.CountColor(WithAlpha(kPillColor, 0xA0)), 0);
}

TEST_F(WidgetsTest, PillClicksAndCloseClicksAreReportedSeparately) {
    int pillClicks = 0;
    int closeClicks = 0;
    float fontSize = 13.0f;
    auto draw = InWindow([&] {
        fontSize = ImGui::GetFontSize();
        // Starts false in each frame, so closeClicks grows only in a frame where DrawPill sets it.
        // A click spans several frames; counting instead of setting a flag also catches one that
        // is reported twice.
        bool closed = false;
        if (DrawPill(ImGui::GetWindowDrawList(), ImVec2(100, 100), 120, 24, true, "Scatter", "pill", kPillColor,
                     "Filter", false, true, &closed, "Remove")) {
            ++pillClicks;
        }
        if (closed) ++closeClicks;
    });
    ui_.Frame(draw);
    // x = 140 lies well inside the main part, which for a 13-pixel font ends at 220 - 17 = 203.
    ui_.Click(ImVec2(140, 112), draw);
    EXPECT_EQ(pillClicks, 1);
    EXPECT_EQ(closeClicks, 0);
    // Middle of the close mark: with a 13-pixel font, 220 - 8.5 = 211.5. The pill's own count must
    // stay at 1, so the close area may not also act as part of the pill.
    ui_.Click(ImVec2(100 + 120 - (fontSize + 4) * 0.5f, 112), draw);
    EXPECT_EQ(pillClicks, 1);
    EXPECT_EQ(closeClicks, 1);
    // A click outside the pill changes neither count.
    ui_.Click(ImVec2(300, 300), draw);
    EXPECT_EQ(pillClicks, 1);
    EXPECT_EQ(closeClicks, 1);
}

TEST_F(WidgetsTest, PillWithoutCloseMarkTakesClicksOverItsWholeWidthAndLeavesTheFlagAlone) {
    int clicks = 0;
    // Starts true so that a stray reset to false would show; a flag starting false would hide it.
    bool closeFlag = true;  // must not be written
    auto draw = InWindow([&] {
        if (DrawPill(ImGui::GetWindowDrawList(), ImVec2(100, 100), 120, 24, false, "Fill", "pill", kPillColor,
                     nullptr, false, false, &closeFlag, nullptr)) {
            ++clicks;
        }
    });
    ui_.Frame(draw);
    // Three pixels inside the right edge at 220, where the close mark would take the click if it
    // were shown.
    ui_.Click(ImVec2(217, 112), draw);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(closeFlag);
}

TEST_F(WidgetsTest, PillTooltipShowsWhileHovered) {
    auto draw = InWindow([&] {
        DrawPill(ImGui::GetWindowDrawList(), ImVec2(100, 100), 120, 24, false, "Bed", "pill", kPillColor,
                 "Only Bed events", false, false, nullptr, nullptr);
    });
    // The pointer is first parked outside the pill, which proves that the tooltip comes from
    // hovering and not merely from passing a tooltip text.
    ui_.MoveMouse(ImVec2(500, 500));
    ui_.Frames(2, draw);
    EXPECT_FALSE(TooltipShown());
    // Inside the pill, which spans x 100 to 220 and y 100 to 124. Two frames leave time for the
    // hover to be resolved and the tooltip submitted.
    ui_.MoveMouse(ImVec2(150, 110));
    ui_.Frames(2, draw);
    EXPECT_TRUE(TooltipShown());
}

namespace {

// The two spaces matter: icon mode shows the part before them and uses the part after them as the
// tooltip.
const char* const kEventsLabel = "\xEF\x97\xBD  Events";  // U+F5FD, two spaces, name

// `right` is both input and output: TabStripButton places its item against it and moves it left by
// the item's width, so successive buttons fill the strip from right to left. The label flag and
// the width fraction are separate inputs, and tests combine them freely.
TabStripContext Strip(bool labels, float fraction) {
    TabStripContext strip;
    strip.labelFraction = fraction;
    strip.showLabels = labels;
    strip.padding = 8.0f;
    strip.iconWidth = 30.0f;
    strip.right = 700.0f;
    strip.top = 10.0f;
    strip.height = 30.0f;
    return strip;
}

}  // namespace

TEST_F(WidgetsTest, TabStripButtonWidthFollowsTheLabelFraction) {
    for (float v : {0.0f, 0.5f, 1.0f}) {
        float right = 0.0f;
        float fullWidth = 0.0f;
        ImRect item;
        ui_.Frame(InWindow([&] {
            // Covers both text modes: 0 and 0.5 show the icon, 1 shows the label. The width has to
            // follow the fraction in either mode.
            TabStripContext strip = Strip(v > 0.55f, v);
            // Natural width of a labelled button: the strip's 8 pixels of padding on both sides
            // plus the text width rounded up to whole pixels.
            fullWidth = 2.0f * 8.0f + std::ceil(ImGui::CalcTextSize(kEventsLabel).x);
            TabStripButton(strip, kEventsLabel, 0, true);
            right = strip.right;
            item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        }));
        // Linear blend from the icon width to the full width. If the full width were 90, a
        // fraction of 0.5 would give 30 + 60 * 0.5 = 60.
        const float expected = 30.0f + (fullWidth - 30.0f) * v;
        EXPECT_FLOAT_EQ(700.0f - right, expected) << v;
        EXPECT_FLOAT_EQ(item.GetWidth(), expected) << v;
        // The item's left edge is the strip's new right edge, so a following button would join
        // without a gap.
        EXPECT_FLOAT_EQ(item.Min.x, right) << v;
        EXPECT_FLOAT_EQ(item.Min.y, 10.0f) << v;
        EXPECT_FLOAT_EQ(item.GetHeight(), 30.0f) << v;
    }
}

TEST_F(WidgetsTest, TabStripButtonPressesSwitchTabs) {
    AppState& app = GetAppState();
    // `before` is the tab open at the press, `index` the button's tab and `after` the result.
    // Pressing the active tab falls back to tab 0, which for tab 0 itself means no change.
    const struct {
        int32_t before;
        int32_t index;
        int32_t after;
    } cases[] = {
        {0, 3, 3},  // another tab
        {3, 3, 0},  // the active Mixer tab goes back to Events
        {0, 0, 0},  // the active Events tab stays
        {5, 2, 2},
    };
    for (const auto& c : cases) {
        app.sidePanelTab = c.before;
        int presses = 0;
        ImVec2 centre;
        auto draw = InWindow([&] {
            // Rebuilt in each frame because the button moves strip.right; a strip shared between
            // frames would send the button further left every time.
            TabStripContext strip = Strip(true, 1.0f);
            if (TabStripButton(strip, kEventsLabel, c.index, true)) ++presses;
            // Must follow the button directly, since ImGui's item rectangle describes the last
            // submitted item.
            centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f,
                            (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f);
        });
        ui_.Frame(draw);
        ui_.Click(centre, draw);
        // The press is reported even when the tab stays the same, as in the case of tab 0 pressed
        // while active.
        EXPECT_EQ(presses, 1) << c.before << " -> " << c.index;
        EXPECT_EQ(app.sidePanelTab, c.after) << c.before << " -> " << c.index;
    }
}

TEST_F(WidgetsTest, EnteringTheTraceTabClearsTheSelectionOnlyFromAnotherTab) {
    AppState& app = GetAppState();
    ImVec2 centre;
    auto draw = InWindow([&] {
        TabStripContext strip = Strip(true, 1.0f);
        TabStripButton(strip, "Trace", 1, true);
        centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f,
                        (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f);
    });
    // Starts from a tab other than 1, so that the press counts as entering Trace and has to drop
    // the selection.
    app.sidePanelTab = 2;
    app.selectedEvents = {1, 4};
    ui_.Frame(draw);
    ui_.Click(centre, draw);
    EXPECT_EQ(app.sidePanelTab, 1);
    EXPECT_TRUE(app.selectedEvents.empty());

    // Pressing the active Trace tab leaves for Events and keeps a selection made meanwhile.
    app.selectedEvents = {2};
    // The button has not moved, so the old centre still hits it. This time tab 1 is active, and
    // the press takes the way back to tab 0, which must not touch the selection.
    ui_.Click(centre, draw);
    EXPECT_EQ(app.sidePanelTab, 0);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{2});
}

TEST_F(WidgetsTest, DisabledTabStripButtonDoesNothing) {
    AppState& app = GetAppState();
    app.sidePanelTab = 0;
    int presses = 0;
    ImVec2 centre;
    Drawn drawn;
    auto draw = InWindow([&] {
        TabStripContext strip = Strip(true, 1.0f);
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Overwritten in each frame, so the vertex check at the end sees the last frame of the
        // click.
        drawn = Capture(list, [&] {
            if (TabStripButton(strip, "Export", 4, false)) ++presses;
        });
        centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f,
                        (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f);
    });
    ui_.Frame(draw);
    ui_.Click(centre, draw);
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(app.sidePanelTab, 0);
    // Its text is the faint colour (made fainter still by the disabled alpha).
    const uint32_t faint = GetPalette().textFaint;
    // The disabled alpha scales the colour's own alpha, so an exact colour match would fail. RGB
    // must match and alpha must lie between 1 and 0x80; the lower bound leaves out fully
    // transparent vertices, which ImGui uses for antialiased edges.
    const auto glyphVertices = std::count_if(drawn.vertices.begin(), drawn.vertices.end(), [&](const ImDrawVert& v) {
        return (v.col & 0xFFFFFFu) == (faint & 0xFFFFFFu) && (v.col >> 24) <= 0x80u && (v.col >> 24) > 0;
    });
    // "Export" has six glyphs, hence 24 vertices.
    EXPECT_EQ(glyphVertices, 6 * 4);
}

TEST_F(WidgetsTest, ActiveTabHasAnAccentBarAlongItsBottomEdge) {
    AppState& app = GetAppState();
    const Palette& p = GetPalette();
    for (bool active : {true, false}) {
        // The button drawn below has index 3, so this value alone decides whether it is the active
        // one.
        app.sidePanelTab = active ? 3 : 0;
        Drawn drawn;
        ImRect item;
        ui_.Frame(InWindow([&] {
            TabStripContext strip = Strip(true, 1.0f);
            strip.drawList = ImGui::GetWindowDrawList();
            drawn = Capture(strip.drawList, [&] { TabStripButton(strip, "Mixer", 3, true); });
            item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        }));
        if (!active) {
            EXPECT_EQ(drawn.CountColor(p.accent), 0);
            EXPECT_EQ(drawn.CountColor(p.textDim), 5 * 4);  // an inactive label is dim
            continue;
        }
        const ImRect bar = drawn.BoundsOf(p.accent);
        // Four vertices are one plain filled rectangle, so nothing else in the button may use the
        // accent colour.
        EXPECT_EQ(drawn.CountColor(p.accent), 4);
        EXPECT_FLOAT_EQ(bar.Min.x, item.Min.x);
        EXPECT_FLOAT_EQ(bar.Max.x, item.Max.x);
        // The bar is two pixels high inside the item: the strip starts at y 10 with height 30, so
        // it covers y 38 to 40.
        EXPECT_FLOAT_EQ(bar.Min.y, item.Max.y - 2.0f);
        EXPECT_FLOAT_EQ(bar.Max.y, item.Max.y);
        EXPECT_EQ(drawn.CountColor(p.text), 5 * 4);  // the active label is in the text colour
    }
}

TEST_F(WidgetsTest, IconModeShowsTheIconPartAndTheNameAsTooltip) {
    // `shownGlyphs` counts what is drawn in the strip, while `tooltip` is the full name, which
    // stays uncut even where the strip text is shortened.
    const struct {
        const char* label;
        int shownGlyphs;
        const char* tooltip;
    } cases[] = {
        {kEventsLabel, 1, "Events"},
        {"Events", 6, "Events"},                          // no two spaces: the whole label
        {"VeryLongTabLabelXYZ", 15, "VeryLongTabLabelXYZ"},  // cut at 15 bytes
    };
    const Palette& p = GetPalette();
    for (const auto& c : cases) {
        // A harness for each case keeps tooltip windows and hover state from carrying over. ImGui
        // holds its style per context, so the theme has to be applied again.
        ImGuiHarness ui;
        ApplyImGuiTheme();
        Drawn drawn;
        ImVec2 centre;
        auto draw = InWindow([&] {
            TabStripContext strip = Strip(false, 0.0f);
            strip.iconWidth = 400.0f;  // room for the whole text, so no glyph is clipped
            drawn = Capture(ImGui::GetWindowDrawList(), [&] { TabStripButton(strip, c.label, 2, true); });
            centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f,
                            (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f);
        });
        // Away from the button, which with this icon width spans x 300 to 700 and y 10 to 40, so
        // the first check sees no tooltip.
        ui.MoveMouse(ImVec2(5, 500));
        ui.Frame(draw);
        // The glyphs are dim because tab 0 is active and this button has index 2.
        EXPECT_EQ(drawn.CountColor(p.textDim), c.shownGlyphs * 4) << c.label;
        EXPECT_FALSE(TooltipShown());
        ui.MoveMouse(centre);
        ui.Frames(3, draw);
        ASSERT_TRUE(TooltipShown()) << c.label;
        EXPECT_FLOAT_EQ(ImGui::FindWindowByName("##Tooltip_00")->ContentSize.x, ImGui::CalcTextSize(c.tooltip).x)
            << c.label;
    }
}

TEST_F(WidgetsTest, LabelModeShowsNoTooltip) {
    ImVec2 centre;
    auto draw = InWindow([&] {
        TabStripContext strip = Strip(true, 1.0f);
        TabStripButton(strip, kEventsLabel, 0, true);
        // Holds the item's top-left corner in this test, not its middle; the 4 pixels added below
        // bring the pointer inside.
        centre = ImGui::GetItemRectMin();
    });
    ui_.Frame(draw);
    ui_.MoveMouse(ImVec2(centre.x + 4, centre.y + 4));
    ui_.Frames(3, draw);
    EXPECT_FALSE(TooltipShown());
}

TEST_F(WidgetsTest, MenuRowsWithEqualTextStayDistinctThroughTheirId) {
    bool clicked[2] = {false, false};
    float rowY[2] = {0, 0};
    float rowWidth = 0.0f;
    float available = 0.0f;
    auto draw = InWindow([&] {
        available = ImGui::GetContentRegionAvail().x;
        for (int i = 0; i < 2; ++i) {
            // Both rows have the same label and shortcut and differ only in the last argument, 10
            // and 11. ImGui identifies items by their label's id, so without it the two rows would
            // collide. The flag is set and never cleared here, so a click survives the later
            // frames.
            if (MenuRowItem("Delete", "Del", i == 0, 10 + i)) clicked[i] = true;
            rowY[i] = (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f;
            rowWidth = ImGui::GetItemRectSize().x;
        }
    });
    ui_.Frame(draw);
    EXPECT_GE(rowWidth, available);  // a selectable also covers half the item spacing on each side
    ui_.Click(ImVec2(50, rowY[1]), draw);
    EXPECT_FALSE(clicked[0]);
    EXPECT_TRUE(clicked[1]);
    // Cleared so that the second click can show that row 1 stays quiet when row 0 is pressed.
    clicked[1] = false;
    ui_.Click(ImVec2(50, rowY[0]), draw);
    EXPECT_TRUE(clicked[0]);
    EXPECT_FALSE(clicked[1]);
}

TEST_F(WidgetsTest, MenuRowShowsLabelAndShortcutAndItsSelectedState) {
    const uint32_t header = ImGui::GetColorU32(ImGuiCol_Header);
    for (bool selected : {true, false}) {
        Drawn drawn;
        ui_.Frame(InWindow([&] {
            drawn = Capture(ImGui::GetWindowDrawList(), [&] {
                if (selected) {
                    MenuRowItem("Copy", "Ctrl+C", true, 1);
                } else {
                    // The unselected variant has to draw the same text as MenuRowItem, only
                    // without the header background, so both branches share the checks below.
                    MenuRowItemUnselected("Copy", "Ctrl+C", 1);
                }
            });
        }));
        // The header colour marks the selected background. No mouse is moved onto the row, so
        // hover colours do not come into it.
        EXPECT_EQ(drawn.CountColor(header) > 0, selected);
        // "Copy  Ctrl+C": ten visible glyphs, the id part hidden.
        EXPECT_EQ(drawn.CountColor(GetPalette().text), 10 * 4);
    }
    // A row longer than the buffer is cut, not overrun.
    const std::string longLabel(300, 'x');
    // Nothing is checked afterwards; the test passes if formatting 300 characters plus the
    // shortcut returns normally.
    ui_.Frame(InWindow([&] { MenuRowItem(longLabel.c_str(), "Ctrl+L", false, 7); }));
}

TEST_F(WidgetsTest, DrawTextColoredCentresOneLineInTheWidth) {
    const uint32_t color = IM_COL32(0xAB, 0xCD, 0xEF, 0xFF);
    // The glyph count leaves out spaces, so "centred text" has 11. The empty text still has to
    // submit an item at the centre, but draws nothing.
    const struct {
        const char* text;
        float width;
        int glyphs;
    } cases[] = {{"abc", 200.0f, 3}, {"centred text", 300.0f, 11}, {"", 120.0f, 0}};
    for (const auto& c : cases) {
        Drawn drawn;
        float cursorX = 0.0f;
        float windowX = 0.0f;
        float textWidth = 0.0f;
        ui_.Frame([&] {
            // Uses its own window away from the origin, because at x = 0 a widget that forgot to
            // add the window position would pass unnoticed.
            ImGui::SetNextWindowPos(ImVec2(40, 30));
            ImGui::SetNextWindowSize(ImVec2(500, 200));
            ImGui::Begin("text", nullptr, ImGuiWindowFlags_NoTitleBar);
            windowX = ImGui::GetWindowPos().x;
            textWidth = std::ceil(ImGui::CalcTextSize(c.text).x);
            drawn = Capture(ImGui::GetWindowDrawList(), [&] { DrawTextColored(c.width, c.text, color); });
            cursorX = ImGui::GetItemRectMin().x;
            ImGui::End();
        });
        // Half of the spare width, counted from the window's edge and not from its padded content.
        // For a text 20 pixels wide in a width of 200, that is 40 + 90 = 130.
        EXPECT_FLOAT_EQ(cursorX, windowX + (c.width - textWidth) * 0.5f) << c.text;
        EXPECT_EQ(drawn.CountColor(color), c.glyphs * 4) << c.text;
    }
}

namespace {

// Sets TZ for one test; the previous value (or its absence) comes back when the test ends, however it ends.
class ScopedTimeZone {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive the change.
    explicit ScopedTimeZone(const char* zone) {
        const char* previous = std::getenv("TZ");
        // Tells an unset TZ from an empty one, since the two need different calls to restore.
        hadZone_ = previous != nullptr;
        if (hadZone_) previous_ = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadZone_) {
            setenv("TZ", previous_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps its own copy of the zone data, so tzset follows the change to the
        // variable.
        tzset();
    }
    // A copy would restore the zone a second time, possibly over a setting made in between.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool hadZone_ = false;
    std::string previous_;
};

}  // namespace

TEST(FormatFileDate, TheTimeZoneOfATestIsRestoredAfterIt) {
    // Saves and restores TZ by hand, because ScopedTimeZone is what this test examines. The value
    // is copied before the first setenv.
    const char* before = std::getenv("TZ");
    const bool hadZone = before != nullptr;
    const std::string saved = hadZone ? before : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    {
        ScopedTimeZone utc("UTC");
        EXPECT_STREQ(std::getenv("TZ"), "UTC");
    }
    EXPECT_STREQ(std::getenv("TZ"), "America/New_York");
    // Second case: with no TZ before the scope, the destructor must remove the variable again, not
    // leave it empty.
    unsetenv("TZ");
    {
        ScopedTimeZone utc("UTC");
    }
    EXPECT_EQ(std::getenv("TZ"), nullptr);
    if (hadZone) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(FormatFileDate, FormatsTheModificationTimeInLocalTime) {
    // The date is formatted in local time, so the expected text holds only in a fixed zone.
    ScopedTimeZone utc("UTC");
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qv_date_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/reel.qvproj";
    // The temporary stream closes at the end of this statement. Were it still open, a later flush
    // would overwrite the modification time set below.
    std::ofstream(path) << "{}";
    const struct timespec times[2] = {{1614834360, 0}, {1614834360, 0}};  // 2021-03-04 05:06:00 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    // Bound by reference on purpose: the address is compared later to show that the second call
    // returns the same stored entry.
    const std::string& text = FormatFileDate(path);
    EXPECT_EQ(text, "Mar 04, 2021  05:06");

    // Asked once: a later change of the file does not show, and the same entry is handed out.
    const struct timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_EQ(&FormatFileDate(path), &text);
    EXPECT_EQ(FormatFileDate(path), "Mar 04, 2021  05:06");
    fs::remove_all(pattern);
}

TEST(FormatFileDate, MissingFileStaysEmptyEvenAfterItIsCreated) {
    char pattern[] = "/tmp/qv_date_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/later.qvproj";
    // The empty answer for a missing file is remembered like any other. The fresh directory name
    // ensures that no earlier test has already asked for this path.
    EXPECT_EQ(FormatFileDate(path), "");
    std::ofstream(path) << "{}";
    EXPECT_EQ(FormatFileDate(path), "");
    fs::remove_all(pattern);
}
