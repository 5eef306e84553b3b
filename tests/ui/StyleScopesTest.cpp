/*
 * Checks the scope objects that push ImGui colours, style variables and fonts on construction and
 * pop them on destruction. A table lists, for each scope, how much it pushes and which colours it
 * must show, and one test runs the whole table by comparing stack sizes before, during and after.
 * Further tests look at exact variable values, the choice of font, nesting, early returns and
 * copying. The palette and the font pointers are process-wide, so the fixture sets them before
 * each test and puts them back afterwards.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "support/ImGuiHarness.h"

namespace {

// Serves both as a snapshot of the stacks and, in ScopeCase, as the number of entries a scope
// adds. The defaulted comparison and the stream operator let EXPECT_EQ compare whole snapshots and
// print both when they differ.
struct StackSizes {
    int colors = 0;
    int vars = 0;
    int fonts = 0;
    bool operator==(const StackSizes&) const = default;
};

// Reads the stacks from ImGui's internal context, so a context must be current.
StackSizes Stacks() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return {g.ColorStack.Size, g.StyleVarStack.Size, g.FontStack.Size};
}

std::ostream& operator<<(std::ostream& os, const StackSizes& s) {
    return os << "{colors " << s.colors << ", vars " << s.vars << ", fonts " << s.fonts << "}";
}

// Exact float comparison works because a colour pushed in packed form goes through this same
// conversion. A colour computed as floats could differ in the last bit.
bool SameColor(const ImVec4& a, uint32_t packed) {
    const ImVec4 b = ImGui::ColorConvertU32ToFloat4(packed);
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// A harness with two extra fonts in its atlas, so font pushes can be told apart from the default font.
class StyleScopesTest : public ::testing::Test {
protected:
    // The harness is a member, so it is already constructed when this runs. The two fonts differ
    // in size (21 and 27 pixels) as well as in address, which lets a test tell them apart by
    // either.
    void SetUp() override {
        GetPalette() = Palette{};
        ApplyColorTheme(2);  // distinct accent colours
        ImGuiIO& io = ImGui::GetIO();
        ImFontConfig config;
        config.SizePixels = 21.0f;
        fontA_ = io.Fonts->AddFontDefault(&config);
        config.SizePixels = 27.0f;
        fontB_ = io.Fonts->AddFontDefault(&config);
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        // Builds the atlas, which must come after both fonts are added: a font has no glyphs to
        // use until then. The pixels themselves are not needed.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ApplyImGuiTheme();
        // The pointers in AppState outlive this fixture, while the test fonts belong to its atlas,
        // so the earlier values are kept for TearDown.
        saved_ = {app().fontSmall, app().fontTable[1][0]};
    }
    void TearDown() override {
        app().fontSmall = saved_.first;
        app().fontTable[1][0] = saved_.second;
        app().fontSizePreset = 1;
        GetPalette() = Palette{};
    }
    static AppState& app() { return GetAppState(); }

    // Runs `body` inside a window of one frame.
    void InFrame(const std::function<void()>& body) {
        ui_.Frame([&] {
            // ImGui wants End for every Begin, whatever Begin returned, so the result is ignored.
            // The body must leave the stacks as it found them.
            ImGui::Begin("scopes");
            body();
            ImGui::End();
        });
    }

    ImGuiHarness ui_;
    ImFont* fontA_ = nullptr;
    ImFont* fontB_ = nullptr;
    std::pair<ImFont*, ImFont*> saved_;
};

// The scopes have unrelated types, so each case hides its own behind a callback: `run` builds the
// scope, calls `inside`, and destroys the scope before it returns. `colors` is a function of the
// palette, so the expected values are taken from the palette in force when the check runs.
struct ScopeCase {
    const char* name;
    StackSizes pushed;
    // Constructs the scope and calls `inside` while it lives.
    std::function<void(const std::function<void()>& inside)> run;
    // Colours the scope must show while it lives.
    std::function<std::vector<std::pair<ImGuiCol, uint32_t>>(const Palette&)> colors;
};

// Captures the arguments by value, so the returned function can be run later and builds a fresh
// scope on each call.
template <typename Scope, typename... Args>
std::function<void(const std::function<void()>&)> Make(Args... args) {
    return [=](const std::function<void()>& inside) {
        // With no arguments this is still an object definition: an empty pack expansion does not
        // turn the line into a function declaration.
        Scope scope(args...);
        inside();
    };
}

// The counts are in the order colours, variables, fonts. The zero font counts hold only while the
// small font pointers are null, since PopupMenuStyle and TooltipStyle push a font when they have
// one.
std::vector<ScopeCase> AllScopes() {
    using C = std::vector<std::pair<ImGuiCol, uint32_t>>;
    return {
        {"AccentButtonStyle", {3, 1, 0}, Make<AccentButtonStyle>(),
         [](const Palette& p) {
             return C{{ImGuiCol_Button, p.accent}, {ImGuiCol_ButtonHovered, p.accentDark},
                      {ImGuiCol_Text, p.accentText}};
         }},
        {"PanelStyle", {3, 3, 0}, Make<PanelStyle>(),
         [](const Palette& p) {
             return C{{ImGuiCol_PopupBg, p.popupBg}, {ImGuiCol_Button, p.frameBg},
                      {ImGuiCol_ButtonHovered, p.frameBgHovered}};
         }},
        {"RowHighlightStyle", {2, 0, 0}, Make<RowHighlightStyle>(),
         [](const Palette& p) {
             return C{{ImGuiCol_Text, p.dangerText}, {ImGuiCol_HeaderHovered, p.dangerBgHovered}};
         }},
        {"LibraryRowStyle", {2, 0, 0}, Make<LibraryRowStyle>(),
         [](const Palette& p) {
             return C{{ImGuiCol_ButtonHovered, WithAlpha(p.textFaint, 0x80)},
                      {ImGuiCol_Text, WithAlpha(p.textDim, 0xB3)}};
         }},
        {"InspectorFieldStyle", {4, 2, 0}, Make<InspectorFieldStyle>(),
         [](const Palette& p) {
             // The field rests on the colour other frames use for hover, so hovering and pressing
             // both show the active colour.
             return C{{ImGuiCol_Button, p.frameBgHovered}, {ImGuiCol_ButtonHovered, p.frameBgActive},
                      {ImGuiCol_ButtonActive, p.frameBgActive}, {ImGuiCol_Text, p.text}};
         }},
        {"SecondaryButtonStyle", {4, 0, 0}, Make<SecondaryButtonStyle>(),
         [](const Palette& p) {
             // A packed zero has zero alpha, so the button has no visible fill in any state and
             // only its text is drawn.
             return C{{ImGuiCol_Button, 0}, {ImGuiCol_ButtonHovered, 0}, {ImGuiCol_ButtonActive, 0},
                      {ImGuiCol_Text, p.textDim}};
         }},
        {"ToggleButtonStyle on", {4, 0, 0}, Make<ToggleButtonStyle>(true),
         [](const Palette& p) {
             return C{{ImGuiCol_Button, p.muteOn}, {ImGuiCol_ButtonHovered, p.muteOnHovered},
                      {ImGuiCol_ButtonActive, p.muteOnActive}, {ImGuiCol_Text, p.muteOnText}};
         }},
        {"ToggleButtonStyle off", {4, 0, 0}, Make<ToggleButtonStyle>(false),
         [](const Palette& p) {
             // WithAlpha replaces the slot's own alpha byte, giving 0xC8 at rest and 0xA0 when
             // pressed; the hover colour keeps the alpha stored in the palette.
             return C{{ImGuiCol_Button, WithAlpha(p.controlBg, 0xC8)}, {ImGuiCol_ButtonHovered, p.muteOffHovered},
                      {ImGuiCol_ButtonActive, WithAlpha(p.controlBg, 0xA0)}, {ImGuiCol_Text, p.textFaint}};
         }},
        {"MixerButtonStyle on", {4, 0, 0}, Make<MixerButtonStyle>(true),
         [](const Palette& p) {
             return C{{ImGuiCol_Button, p.soloOn}, {ImGuiCol_ButtonHovered, p.soloOnHovered},
                      {ImGuiCol_ButtonActive, p.soloOnActive}, {ImGuiCol_Text, p.soloOnText}};
         }},
        {"MixerButtonStyle off", {4, 0, 0}, Make<MixerButtonStyle>(false),
         [](const Palette& p) {
             // Differs from the ToggleButtonStyle off case only in its hover slot.
             return C{{ImGuiCol_Button, WithAlpha(p.controlBg, 0xC8)}, {ImGuiCol_ButtonHovered, p.soloOffHovered},
                      {ImGuiCol_ButtonActive, WithAlpha(p.controlBg, 0xA0)}, {ImGuiCol_Text, p.textFaint}};
         }},
        {"PopupMenuStyle", {1, 5, 0}, Make<PopupMenuStyle>(),
         [](const Palette& p) { return C{{ImGuiCol_PopupBg, p.popupBg}}; }},
        {"SubtleButtonStyle", {3, 0, 0}, Make<SubtleButtonStyle>(),
         [](const Palette& p) {
             return C{{ImGuiCol_Button, p.frameBg}, {ImGuiCol_ButtonHovered, p.frameBgHovered},
                      {ImGuiCol_ButtonActive, p.frameBgActive}};
         }},
        {"RoundedFrameStyle", {4, 1, 0}, Make<RoundedFrameStyle>(),
         [](const Palette& p) {
             // Here frameBg is the pressed colour, while SubtleButtonStyle uses it at rest.
             return C{{ImGuiCol_Button, p.lightButton}, {ImGuiCol_ButtonHovered, p.lightButtonHovered},
                      {ImGuiCol_ButtonActive, p.frameBg}, {ImGuiCol_Text, p.lightButtonText}};
         }},
        {"TooltipStyle", {2, 2, 0}, Make<TooltipStyle>(),
         [](const Palette& p) { return C{{ImGuiCol_PopupBg, p.popupBg}, {ImGuiCol_Text, p.text}}; }},
        {"SingleColorStyle", {1, 0, 0}, Make<SingleColorStyle>(ImGuiCol_Separator, Rgba(0x11223344u)),
         [](const Palette&) { return C{{ImGuiCol_Separator, Rgba(0x11223344u)}}; }},
    };
}

}  // namespace

TEST_F(StyleScopesTest, EachScopePushesItsSetAndPopsItAll) {
    // Without fonts to push, only colours and variables move.
    app().fontSmall = nullptr;
    app().fontTable[1][0] = nullptr;
    for (const ScopeCase& scope : AllScopes()) {
        InFrame([&] {
            const StackSizes before = Stacks();
            // Must be a copy: the scope changes the live style in place, so a reference would
            // compare the style with itself.
            const ImGuiStyle styleBefore = ImGui::GetStyle();
            scope.run([&] {
                const StackSizes inside = Stacks();
                // Differences are compared because the frame may already have entries on the
                // stacks, such as the default font.
                EXPECT_EQ(inside.colors - before.colors, scope.pushed.colors) << scope.name;
                EXPECT_EQ(inside.vars - before.vars, scope.pushed.vars) << scope.name;
                EXPECT_EQ(inside.fonts - before.fonts, scope.pushed.fonts) << scope.name;
                for (const auto& [col, packed] : scope.colors(GetPalette())) {
                    EXPECT_TRUE(SameColor(ImGui::GetStyle().Colors[col], packed))
                        << scope.name << " " << ImGui::GetStyleColorName(col);
                }
            });
            // The scope's destructor has run by now, as `run` has returned.
            EXPECT_EQ(Stacks(), before) << scope.name;
            // Popping restored every value, not only the stack depth.
            const ImGuiStyle& after = ImGui::GetStyle();
            // A pop writes back the saved value unchanged, so even a byte comparison must match.
            EXPECT_EQ(std::memcmp(after.Colors, styleBefore.Colors, sizeof(after.Colors)), 0) << scope.name;
            EXPECT_EQ(after.FramePadding.x, styleBefore.FramePadding.x) << scope.name;
            EXPECT_EQ(after.WindowPadding.y, styleBefore.WindowPadding.y) << scope.name;
        });
    }
}

// Each scope sits in its own block, so its values are popped before the next one starts and cannot
// satisfy the next block's checks.
TEST_F(StyleScopesTest, StyleVariablesTakeTheirValuesInsideTheScope) {
    InFrame([&] {
        {
            PanelStyle panel;
            const ImGuiStyle& s = ImGui::GetStyle();
            EXPECT_EQ(s.WindowPadding.x, 10.0f);
            EXPECT_EQ(s.WindowPadding.y, 8.0f);
            EXPECT_EQ(s.PopupRounding, 6.0f);
            EXPECT_EQ(s.FramePadding.x, 10.0f);
            EXPECT_EQ(s.FramePadding.y, 4.0f);
        }
        {
            PopupMenuStyle popup;
            const ImGuiStyle& s = ImGui::GetStyle();
            EXPECT_EQ(s.WindowPadding.x, 10.0f);
            EXPECT_EQ(s.WindowPadding.y, 10.0f);
            EXPECT_EQ(s.WindowRounding, 6.0f);
            EXPECT_EQ(s.PopupRounding, 6.0f);
            EXPECT_EQ(s.ItemSpacing.x, 6.0f);
            EXPECT_EQ(s.ItemSpacing.y, 6.0f);
            EXPECT_EQ(s.FramePadding.x, 8.0f);
            EXPECT_EQ(s.FramePadding.y, 6.0f);
        }
        {
            TooltipStyle tooltip;
            EXPECT_EQ(ImGui::GetStyle().WindowPadding.x, 10.0f);
            EXPECT_EQ(ImGui::GetStyle().WindowPadding.y, 7.0f);
            EXPECT_EQ(ImGui::GetStyle().WindowRounding, 5.0f);
        }
        {
            // ApplyImGuiTheme already sets a FrameRounding of 3, so without this 9 the check below
            // would pass even if the scope pushed nothing.
            ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 9.0f);
            AccentButtonStyle accent;
            EXPECT_EQ(ImGui::GetStyle().FrameRounding, 3.0f);
        }
        // Popped only after the block ends: the stack is last in, first out, so popping while the
        // scope lives would remove the scope's entry instead.
        ImGui::PopStyleVar();
    });
}

TEST_F(StyleScopesTest, InspectorFieldTakesTheCurrentVerticalPaddingForBothAxes) {
    InFrame([&] {
        // The axes differ on purpose: 12 and 5 must become 5 and 5, which shows that the
        // horizontal padding is taken from the vertical one.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, 5.0f));
        {
            InspectorFieldStyle field;
            EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 5.0f);
            EXPECT_EQ(ImGui::GetStyle().FramePadding.y, 5.0f);
        }
        EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 12.0f);
        ImGui::PopStyleVar();
    });
}

TEST_F(StyleScopesTest, PopupMenuPushesTheActiveSmallFontOnlyWhenThereIsOne) {
    InFrame([&] {
        const StackSizes before = Stacks();
        // The scope reads the font pointer when it is constructed, so setting it in the middle of
        // a frame is enough.
        app().fontSmall = fontA_;
        {
            PopupMenuStyle popup;
            EXPECT_EQ(ImGui::GetFont(), fontA_);
            EXPECT_EQ(Stacks().fonts, before.fonts + 1);
        }
        EXPECT_EQ(Stacks(), before);
        EXPECT_NE(ImGui::GetFont(), fontA_);

        app().fontSmall = nullptr;
        {
            PopupMenuStyle popup;
            EXPECT_EQ(Stacks().fonts, before.fonts);
        }
        // A destructor that popped a font without having pushed one would show up here as one
        // entry too few.
        EXPECT_EQ(Stacks(), before);
    });
}

TEST_F(StyleScopesTest, TooltipUsesTheRegularSmallFontEvenWhenBoldIsActive) {
    InFrame([&] {
        const StackSizes before = Stacks();
        // The preset goes with the first index of fontTable, so both are 1 here.
        app().fontSizePreset = 1;
        app().fontTable[1][0] = fontA_;  // regular small
        app().fontSmall = fontB_;        // the active (bold) small font
        {
            TooltipStyle tooltip;
            EXPECT_EQ(ImGui::GetFont(), fontA_);
            // 21 is the pixel size given to fontA_ in SetUp; fontB_ would give 27.
            EXPECT_EQ(ImGui::GetFontSize(), 21.0f);
        }
        EXPECT_EQ(Stacks(), before);

        app().fontTable[1][0] = nullptr;  // missing font: nothing pushed, nothing popped
        {
            TooltipStyle tooltip;
            EXPECT_EQ(Stacks().fonts, before.fonts);
        }
        EXPECT_EQ(Stacks(), before);
    });
}

TEST_F(StyleScopesTest, NestedScopesAndEarlyReturnsLeaveTheStacksBalanced) {
    app().fontSmall = fontA_;
    app().fontTable[1][0] = fontB_;
    app().fontSizePreset = 1;
    // The return value tells which path ran. When leaving early only `row` exists and is popped;
    // otherwise `subtle` is destroyed first and `row` after it, the reverse of the pushes.
    auto earlyReturn = [](bool leave) {
        RowHighlightStyle row;
        if (leave) return 1;
        SubtleButtonStyle subtle;
        return 2;
    };
    InFrame([&] {
        const StackSizes before = Stacks();
        {
            TooltipStyle tooltip;
            {
                PopupMenuStyle popup;
                {
                    PanelStyle panel;
                    ToggleButtonStyle toggle(true);
                    // The terms follow the nesting: tooltip, popup, panel, toggle, 10 colours in
                    // all. The toggle pushes no variables and so has no term in the next line.
                    EXPECT_EQ(Stacks().colors - before.colors, 2 + 1 + 3 + 4);
                    EXPECT_EQ(Stacks().vars - before.vars, 2 + 5 + 3);
                    // One font from the tooltip and one from the popup; the panel and the toggle
                    // push none.
                    EXPECT_EQ(Stacks().fonts - before.fonts, 2);
                    EXPECT_EQ(ImGui::GetFont(), fontA_);  // the innermost font push wins
                }
                EXPECT_EQ(ImGui::GetFont(), fontA_);
            }
            // With the popup gone, the tooltip's font is on top again.
            EXPECT_EQ(ImGui::GetFont(), fontB_);
        }
        EXPECT_EQ(Stacks(), before);
        EXPECT_EQ(earlyReturn(true), 1);
        EXPECT_EQ(Stacks(), before);
        EXPECT_EQ(earlyReturn(false), 2);
        EXPECT_EQ(Stacks(), before);
    });
}

// A copy would run the destructor a second time and pop entries that belong to an outer scope.
TEST_F(StyleScopesTest, ScopesAreNotCopyable) {
    EXPECT_FALSE(std::is_copy_constructible_v<AccentButtonStyle>);
    EXPECT_FALSE(std::is_copy_assignable_v<TooltipStyle>);
    EXPECT_FALSE(std::is_copy_constructible_v<PopupMenuStyle>);
    EXPECT_FALSE(std::is_copy_constructible_v<SingleColorStyle>);
}
