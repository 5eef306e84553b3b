/*
 * Keeps the process's one colour palette and turns it into the colours that get drawn. Colour data
 * runs one way: a column of kThemedSlots is copied into gPalette by ApplyColorTheme, and
 * ApplyImGuiTheme then copies palette slots into Dear ImGui's style. A theme change therefore
 * reaches the widgets with the next ApplyImGuiTheme call, while code reading GetPalette() sees it
 * at once. The remaining functions compute single packed colours from fixed tables or, for
 * weights, from the separate gWeightColors.
 */
#include "app/Theme.h"

#include <imgui.h>

#include <algorithm>
#include <array>

namespace {

// Starts with the built-in values from the struct. The placementControl and deconflictIcon slots
// and their hovered variants have no row in kThemedSlots, so no theme change touches them.
Palette gPalette;
WeightColors gWeightColors;
// Holds the index exactly as it was given, so it can lie outside 0..6 and must be checked before
// it is used to index anything.
int32_t gThemeIndex = 0;

// Marks a slot that a theme leaves alone. No theme colour is fully transparent black.
constexpr uint32_t kKeep = 0;

// One row of the theme table. The pointer to member names the palette slot, so a single loop can
// write every themed colour without a line of code per slot.
struct ThemedSlot {
    uint32_t Palette::*slot;
    // The column number is the theme index. A row written with fewer than seven values would be
    // filled up with zeros, which read as kKeep.
    std::array<uint32_t, kColorThemeCount> values;  // 0xRRGGBBAA per theme, or kKeep
};

// clang-format off
const ThemedSlot kThemedSlots[] = {
    {&Palette::windowBg, {0x111113FFu, 0xACAAA6FFu, 0x161618FFu, 0x18181AFFu, 0x08080AFFu, 0x242424FFu, 0x252525FFu}},
    {&Palette::panelBg, {0x1B1B1EFFu, 0x8E8C88FFu, 0x202022FFu, 0x242426FFu, 0x121216FFu, 0x242424FFu, 0x2D2D2DFFu}},
    {&Palette::controlBg, {0x232328FFu, 0xB6B4B0FFu, 0x2A2A2DFFu, 0x2E2E30FFu, 0x1C1C21FFu, 0x343434FFu, 0x373737FFu}},
    {&Palette::cardBg, {0x212124FFu, 0x8A8884FFu, 0x262628FFu, 0x28282AFFu, 0x18181CFFu, 0x282828FFu, 0x282828FFu}},
    {&Palette::laneBg, {0x11111396u, 0xACAAA696u, 0x121214FFu, 0x141416FFu, 0x060608FFu, 0x161616FFu, 0x3A3A3A96u}},
    {&Palette::curveBg, {0x0F0F11FFu, 0xB6B4B0FFu, 0x121214FFu, 0x141416FFu, 0x060608FFu, 0x161616FFu, 0x191919FFu}},
    {&Palette::transportBg, {0x1B1B1EFFu, 0x73716EFFu, 0x202022FFu, 0x242426FFu, 0x121216FFu, 0x2C2C2CFFu, 0x252525FFu}},
    {&Palette::videoBg, {0x040508FFu, 0x0E0E10FFu, 0x060608FFu, 0x060608FFu, 0x020204FFu, 0x060606FFu, 0x060606FFu}},
    {&Palette::popupBg, {0x17171DF2u, 0xA5A39FF8u, 0x1C1C20F2u, 0x202022F5u, 0x0E0E14F5u, 0x222222F5u, 0x282828F5u}},
    {&Palette::overlayBg, {0x080A0EFFu, 0x696764FFu, 0x0A0A0CFFu, 0x0C0C0EFFu, 0x040406FFu, 0x0E0E0EFFu, 0x121212FFu}},
    {&Palette::timelineHeaderBg, {0x1B1B1EFFu, 0x94928EFFu, 0x202022FFu, kKeep, kKeep, kKeep, kKeep}},
    {&Palette::timelineBg, {0x111113FFu, 0xACAAA6FFu, 0x161618FFu, 0x18181AFFu, 0x08080AFFu, 0x1A1A1AFFu, 0x3A3A3AFFu}},
    {&Palette::rulerBg, {0x111113FFu, 0xACAAA6FFu, 0x161618FFu, 0x18181AFFu, 0x08080AFFu, 0x343434FFu, 0x343434FFu}},
    {&Palette::timelineAltBg, {0x232328FFu, 0xB6B4B0FFu, 0x2A2A2DFFu, 0x2E2E30FFu, 0x1C1C21FFu, 0x262626FFu, 0x252525FFu}},
    {&Palette::border, {0x34343AFFu, 0x82807CFFu, 0x3A3A40FFu, 0x3A3A3EFFu, 0x3C3C46FFu, 0x363636FFu, 0x101010FFu}},
    {&Palette::borderSubtle, {0x2C2C30FFu, 0x8C8A86FFu, 0x323236FFu, 0x323235FFu, 0x34343CFFu, 0x303030FFu, 0x323232FFu}},
    {&Palette::text, {0xE6E6E8FFu, 0x101014FFu, 0xE6E6EBFFu, 0xE1E1E4FFu, 0xEBEBF0FFu, 0xE1E1E1FFu, 0xD2D2D2FFu}},
    {&Palette::textDim, {0x9B9BA5FFu, 0x3A3834FFu, 0x9B9BA5FFu, 0x98989CFFu, 0xAAAAB9FFu, 0x9B9B9BFFu, 0xB3B3B3FFu}},
    {&Palette::textFaint, {0x5F5F69FFu, 0x5F5D59FFu, 0x646470FFu, 0x5F5F64FFu, 0x737382FFu, 0x646464FFu, 0x646464FFu}},
    {&Palette::accentText, {0x111113FFu, 0xE8E6E1FFu, 0xFFFFFFFFu, 0x0C0C0EFFu, 0x000000FFu, 0xFFFFFFFFu, 0xBDCDDAFFu}},
    {&Palette::accent, {0xC8CFDAFFu, 0x2D2C28FFu, 0x4B8CDCFFu, 0xE8801CFFu, 0x00E1B9FFu, 0x4182CDFFu, 0x376D95FFu}},
    {&Palette::accentDark, {0x828996FFu, 0x3E3C37FFu, 0x3264AAFFu, 0xB96412FFu, 0x00A587FFu, 0x3064A8FFu, 0x2A587DFFu}},
    {&Palette::accentBright, {0xE1E6F0FFu, 0x201F1CFFu, 0x5FA5F5FFu, 0xF8942AFFu, 0x1EF5C8FFu, 0x559BE6FFu, 0x4B8CB9FFu}},
    {&Palette::accentMuted, {0xA5ACB9FFu, 0x52504BFFu, 0x4178BEFFu, 0xC87016FFu, 0x00C8A0FFu, 0x3773B9FFu, 0x3773A5FFu}},
    {&Palette::frameBg, {0x242428FFu, 0xB9B7B3FFu, 0x28282BFFu, 0x2C2C2EFFu, 0x1C1C21FFu, 0x2C2C2CFFu, 0x343434FFu}},
    {&Palette::frameBgHovered, {0x2A2A2FFFu, 0xAFADA9FFu, 0x2E2E32FFu, 0x323234FFu, 0x222228FFu, 0x343434FFu, 0x3A3A3AFFu}},
    {&Palette::frameBgActive, {0x303036FFu, 0xA5A39FFFu, 0x343438FFu, 0x38383AFFu, 0x28282EFFu, 0x3A3A3AFFu, 0x404040FFu}},
    {&Palette::buttonBg, {0x1F1F24FFu, 0x8C8A86FFu, 0x222226FFu, 0x262628FFu, 0x18181EFFu, 0x262626FFu, 0x333333FFu}},
    {&Palette::buttonBgHovered, {0x2A2A2FFFu, 0x82807CFFu, 0x2E2E34FFu, 0x323234FFu, 0x24242CFFu, 0x343434FFu, 0x3E3E3EFFu}},
    {&Palette::checkMark, {0xC8C8CEFFu, 0x262521FFu, 0xAAAAB4FFu, 0xCDCDD0FFu, 0xBEBEC8FFu, 0xAAAAAAFFu, 0xAAAAAAFFu}},
    {&Palette::scrollbarBg, {0x0F0F1180u, 0x9B999580u, 0x12121480u, 0x14141680u, 0x08080A80u, 0x12121280u, 0x19191980u}},
    {&Palette::lightButton, {0x9B9BA5FFu, 0x3A3834FFu, 0x9696A0FFu, 0x919194FFu, 0xAAAAB9FFu, 0x949494FFu, 0x9B9B9BFFu}},
    {&Palette::lightButtonHovered, {0xA8A8B2FFu, 0x302E2AFFu, 0xA0A0AAFFu, 0x9B9B9EFFu, 0xB6B6C6FFu, 0xA2A2A2FFu, 0xA8A8A8FFu}},
    {&Palette::lightButtonText, {0x141416FFu, 0xE8E6E1FFu, 0x161618FFu, 0x18181AFFu, 0x08080AFFu, 0x161616FFu, 0x191919FFu}},
    {&Palette::muteOn, {0x9B5508C8u, 0xB46E23DEu, 0xBC7628C8u, 0xB67024CDu, 0xCD802ADCu, 0xB47024D2u, 0xB47024D2u}},
    {&Palette::muteOnHovered, {0xAA620FDCu, 0xC37A2AF2u, 0xCA8230DCu, 0xC67D2CE1u, 0xDE8E34F0u, 0xC37D2CE6u, 0xC37D2CE6u}},
    {&Palette::muteOnActive, {0x874802C8u, 0xA2621EDEu, 0xA86922C8u, 0xA2641ECDu, 0xB67024DCu, 0xA0641ED2u, 0xA0641ED2u}},
    {&Palette::muteOffHovered, {0x200C00C8u, 0xACA29AC8u, 0x3E2C1EC8u, 0x3A281AC8u, 0x46301CC8u, 0x37261AC8u, 0x37261AC8u}},
    {&Palette::muteOnText, {0xFFFFFFF0u, 0xF2F0EDF8u, 0xFFFFFFF0u, 0xFCFCFAF2u, 0xFFFFFFFAu, 0xFAFAFAF5u, 0xFAFAFAF5u}},
    {&Palette::soloOn, {0xC8B432C8u, 0xB29B14DEu, 0xC8B432C8u, 0xC6B230CDu, 0xDCC832DCu, 0xC3AF2DD2u, 0xC3AF2DD2u}},
    {&Palette::soloOnHovered, {0xDCC846DCu, 0xC6AC1EF2u, 0xDCC846DCu, 0xDAC641E1u, 0xF0DC46F0u, 0xD7C341E6u, 0xD7C341E6u}},
    {&Palette::soloOnActive, {0xB4A22DC8u, 0xA08C12DEu, 0xB4A22DC8u, 0xB2A02ACDu, 0xC6B42DDCu, 0xAF9E28D2u, 0xAF9E28D2u}},
    {&Palette::soloOffHovered, {0x3C3C28C8u, 0xACAA9AC8u, 0x3C3A28C8u, 0x3A3724C8u, 0x413C23C8u, 0x373423C8u, 0x373423C8u}},
    {&Palette::soloOnText, {0xFFFFFFF0u, 0xF2F0EDF8u, 0xFFFFFFF0u, 0xFCFCFAF2u, 0xFFFFFFFAu, 0xFAFAFAF5u, 0xFAFAFAF5u}},
    {&Palette::dangerText, {0xFF6464DCu, 0xC62A1EF0u, 0xFF645FDCu, 0xF25F4EE1u, 0xFF5A55EBu, 0xF05A50E1u, 0xF05A50E1u}},
    {&Palette::dangerBgHovered, {0x4D1414FFu, 0xB49E9AFFu, 0x4E1614FFu, 0x481410FFu, 0x551210FFu, 0x461412FFu, 0x461412FFu}},
    {&Palette::warning, {0xE69933FFu, 0xC3800CFFu, 0xE69B32FFu, 0xE89E2DFFu, 0xF5AA2DFFu, 0xE19B2DFFu, 0xE19B2DFFu}},
    {&Palette::paletteTag, {0x66BFA6FFu, 0x2A806CFFu, 0x5AB49BFFu, 0x55AF96FFu, 0x1EDCB4FFu, 0x5AAF96FFu, 0x5AAF96FFu}},
    {&Palette::playhead, {0xFFFFFFC8u, 0x16161AE4u, 0xFFFFFFC8u, 0xE8801CD2u, 0xFFFFFFDCu, 0xFFFFFFD2u, 0xFFFFFFD2u}},
    {&Palette::intensityCurve, {0x50A0FFFFu, 0x1E69BCFFu, 0x50A0FFFFu, 0x4B98F5FFu, 0x5AAFFFFFu, 0x4B96F0FFu, 0x4B96F0FFu}},
    {&Palette::intensityFill, {0x5AA0E6FFu, 0x2666A8FFu, 0x5A9BE1FFu, 0x5596DCFFu, 0x64AAF0FFu, 0x5591D7FFu, 0x5591D7FFu}},
    {&Palette::eventLaneMark, {0x8CD2FFFFu, 0x164891FFu, 0x87C8FAFFu, 0x82C3F8FFu, 0x96DCFFFFu, 0x82C3F5FFu, 0x82C3F5FFu}},
    {&Palette::meterLow, {0x00C8A0A0u, 0x378E26C3u, 0x3CBE64A0u, 0x37B95CA5u, 0x00DCAFB4u, 0x41B95FAAu, 0x41B95FAAu}},
    {&Palette::meterMid, {0xDCB428B4u, 0xC39110D2u, 0xDCB428B4u, 0xDAAF26B9u, 0xEBC328C8u, 0xD7AF26B9u, 0xD7AF26B9u}},
    {&Palette::meterHigh, {0xDC3C28C8u, 0xC62A1ADEu, 0xDC3C28C8u, 0xDA3A26CDu, 0xEB3C28DCu, 0xD73726CDu, 0xD73726CDu}},
    {&Palette::relink, {0x00B4DCFFu, 0x1680C0FFu, 0x28AADCFFu, 0x26A5D7FFu, 0x00C3EBFFu, 0x28A5D2FFu, 0x28A5D2FFu}},
    {&Palette::traceGold, {0xDCA028FFu, 0xBC8208FFu, 0xDCA028FFu, 0xDA9B26FFu, 0xEBAF28FFu, 0xD79B26FFu, 0xD79B26FFu}},
    {&Palette::traceRed, {0xFF503CFFu, 0xC6301EFFu, 0xFF503CFFu, 0xF84E37FFu, 0xFF553CFFu, 0xF54B37FFu, 0xF54B37FFu}},
    {&Palette::traceYellow, {0xFFC850FFu, 0xA27A14FFu, 0xFFC850FFu, 0xF8C348FFu, 0xFFD255FFu, 0xF5C34BFFu, 0xF5C34BFFu}},
    {&Palette::tracePicture, {0xDC8C50FFu, 0xA25520FFu, 0xDC8C50FFu, 0xD78748FFu, 0xEB9650FFu, 0xD2874BFFu, 0xD2874BFFu}},
    {&Palette::traceMarkers, {0x6EB978FFu, 0x2D7D3AFFu, 0x69B473FFu, 0x6CB676FFu, 0x78C882FFu, 0x69AF73FFu, 0x69AF73FFu}},
    {&Palette::traceAccent, {0xB4B9C8FFu, 0x2A2A26FFu, 0x50A0DCFFu, 0xE89437FFu, 0x50DC9BFFu, 0x559BD7FFu, 0x559BD7FFu}},
    {&Palette::traceFill, {0x5078B432u, 0x2D558C3Cu, 0x4B82C832u, 0xB46E282Du, 0x508CC841u, 0x4178BE32u, 0x4178BE32u}},
    {&Palette::traceGrey, {0x505050FFu, 0x918F8BFFu, 0x55555AFFu, 0x4E4E52FFu, 0x4B4B50FFu, 0x4B4B4BFFu, 0x4B4B4BFFu}},
    {&Palette::reverbSendOn, {0xAA73DCA0u, 0x5C448AAFu, 0x7864B496u, 0x765FAC9Bu, 0x826EC8A5u, 0x735FAA9Bu, 0x735FAA9Bu}},
    {&Palette::reverbSendOff, {0x46464678u, 0x918F8B8Eu, 0x4B4B5078u, 0x4444487Du, 0x50505582u, 0x4141417Du, 0x4141417Du}},
    {&Palette::reverbAccent, {0x8C5AC3FFu, 0x4B3470FFu, 0x55467DFFu, 0x524178FFu, 0x5A4887FFu, 0x4E3E73FFu, 0x4E3E73FFu}},
};
// clang-format on

ImVec4 ToVec4(uint32_t packed) { return ImGui::ColorConvertU32ToFloat4(packed); }

// Mixes two packed colours channel by channel: t = 0 gives a, t = 1 gives b. The loop visits
// shifts 0, 8 and 16, that is red, green and blue, and skips the alpha byte.
uint32_t Blend(uint32_t a, uint32_t b, float t) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const float ca = static_cast<float>((a >> shift) & 0xFFu);
        const float cb = static_cast<float>((b >> shift) & 0xFFu);
        // The cast drops the fraction: 68 and 33 mixed at t = 0.5 give 50.5, stored as 50.
        const auto c = static_cast<uint32_t>(ca * (1.0f - t) + cb * t);
        // The cap keeps a channel inside its eight bits; a larger value would spill into the next
        // channel.
        out |= std::min(c, 255u) << shift;
    }
    // Alpha is still 0 here, which would draw nothing, so the caller has to set it; WeightColor
    // does so with WithAlpha.
    return out;
}

}  // namespace

// The reference is writable: a change made through it is seen by every later reader, but enters
// Dear ImGui's style only when ApplyImGuiTheme runs again.
Palette& GetPalette() { return gPalette; }

// WeightColor reads these values on each call, so an edit through this reference shows in the next
// colour computed.
WeightColors& GetWeightColors() { return gWeightColors; }

int32_t GetColorThemeIndex() { return gThemeIndex; }

void ApplyColorTheme(int32_t theme) {
    // Stored before the range check: an index outside 0..6 is still reported by
    // GetColorThemeIndex, while the palette stays as it was.
    gThemeIndex = theme;
    if (theme < 0 || theme >= kColorThemeCount) return;
    for (const ThemedSlot& entry : kThemedSlots) {
        // The cast follows the range check above, so a negative index never becomes a huge array
        // position.
        const uint32_t value = entry.values[static_cast<size_t>(theme)];
        // kKeep is compared with the table's 0xRRGGBBAA value, before Rgba reorders the bytes:
        // 0x1B1B1EFF is stored as 0xFF1E1B1B. Because a kept slot holds its earlier value,
        // applying theme 1 and then theme 3 leaves timelineHeaderBg at theme 1's 0x94928EFF.
        if (value != kKeep) gPalette.*entry.slot = Rgba(value);
    }
}

// Rewrites sizes and colours from scratch on each call, so style changes made elsewhere without
// being undone do not survive it. Code that wants a different look has to push and pop it within
// the frame.
void ApplyImGuiTheme() {
    ImGuiStyle& style = ImGui::GetStyle();
    const Palette& p = gPalette;

    style.DisabledAlpha = 0.2f;
    style.WindowPadding = ImVec2(0.0f, 0.0f);
    style.WindowRounding = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.ChildRounding = 0.0f;
    style.ChildBorderSize = 0.0f;
    style.FramePadding = ImVec2(6.0f, 3.0f);
    style.FrameRounding = 3.0f;
    style.FrameBorderSize = 0.0f;
    style.ItemSpacing = ImVec2(8.0f, 4.0f);
    style.ItemInnerSpacing = ImVec2(6.0f, 4.0f);
    style.ScrollbarSize = 10.0f;
    style.ScrollbarRounding = 3.0f;
    style.GrabMinSize = 8.0f;
    style.GrabRounding = 3.0f;

    // Colours the shell does not name stay the stock dark ones, whatever changed them before.
    ImGui::StyleColorsDark(&style);
    // The stock colours are in place by now. The assignments below must follow that call, since it
    // fills the whole colour array and would overwrite them.
    ImVec4* c = style.Colors;
    const ImVec4 clear(0.0f, 0.0f, 0.0f, 0.0f);
    c[ImGuiCol_Text] = ToVec4(p.text);
    c[ImGuiCol_TextDisabled] = ToVec4(p.textFaint);
    c[ImGuiCol_WindowBg] = ToVec4(p.windowBg);
    // Child windows get no fill of their own and show the window behind them. A child that needs a
    // background draws it itself, as the transport strip does with transportBg.
    c[ImGuiCol_ChildBg] = clear;
    c[ImGuiCol_PopupBg] = ToVec4(p.popupBg);
    c[ImGuiCol_Border] = ToVec4(p.border);
    c[ImGuiCol_FrameBg] = ToVec4(p.frameBg);
    c[ImGuiCol_FrameBgHovered] = ToVec4(p.frameBgHovered);
    c[ImGuiCol_FrameBgActive] = ToVec4(p.frameBgActive);
    c[ImGuiCol_ScrollbarBg] = ToVec4(p.scrollbarBg);
    // The grab shares the outline colour. Its hovered and pressed variants are not assigned here
    // and so remain the stock dark ones.
    c[ImGuiCol_ScrollbarGrab] = ToVec4(p.border);
    c[ImGuiCol_CheckMark] = ToVec4(p.checkMark);
    c[ImGuiCol_SliderGrab] = ToVec4(p.accent);
    c[ImGuiCol_SliderGrabActive] = ToVec4(p.accentDark);
    c[ImGuiCol_Button] = ToVec4(p.buttonBg);
    c[ImGuiCol_ButtonHovered] = ToVec4(p.buttonBgHovered);
    // Pressed buttons share accentDark with the pressed slider grab, whereas a pressed header
    // takes the full accent.
    c[ImGuiCol_ButtonActive] = ToVec4(p.accentDark);
    c[ImGuiCol_Header] = ToVec4(p.buttonBg);
    c[ImGuiCol_HeaderHovered] = ToVec4(p.buttonBgHovered);
    c[ImGuiCol_HeaderActive] = ToVec4(p.accent);
    c[ImGuiCol_Separator] = ToVec4(p.border);
    // Dear ImGui 1.86 has no link colour; its keyboard-navigation cursor is NavHighlight.
    c[ImGuiCol_NavHighlight] = clear;
    // With both entries transparent, Dear ImGui's Ctrl+Tab window switching draws no highlight
    // around the target window and does not dim the rest.
    c[ImGuiCol_NavWindowingHighlight] = clear;
    c[ImGuiCol_NavWindowingDimBg] = clear;
}

uint32_t WithAlpha(uint32_t color, int32_t alpha) {
    // The mask wraps instead of clamping: alpha 256 becomes 0 and -1 becomes 255. Callers should
    // pass 0..255.
    return (color & 0x00FFFFFFu) | ((static_cast<uint32_t>(alpha) & 0xFFu) << 24);
}

uint32_t EventKindColor(int32_t kind, int32_t alpha) {
    static constexpr uint32_t kKinds[] = {0x50B482FFu, 0x508CD2FFu, 0xA08764FFu, 0xC8C3B9FFu,
                                          0xF0B450FFu, 0x8C8C91FFu, 0x96AFA5FFu};
    // The bound 7 is the number of entries in kKinds and has to grow with it; the check comes
    // before the index is used.
    const uint32_t rgb = (kind >= 0 && kind < 7) ? kKinds[kind] : 0x969696FFu;
    // The FF at the end of each table value is replaced here. Kind 0 with alpha 200 goes from
    // 0x50B482FF to packed 0xFF82B450 and ends as 0xC882B450.
    return WithAlpha(Rgba(rgb), alpha);
}

uint32_t BusColor(int32_t bus) {
    static constexpr uint32_t kBuses[] = {0x7D7364C8u, 0x508CD2C8u, 0x50B482C8u};
    // Alpha comes from the C8 at the end of each constant, so a new entry must carry it too. Bus 1
    // yields packed 0xC8D28C50.
    return Rgba((bus >= 0 && bus < 3) ? kBuses[bus] : 0x969696C8u);
}

// The ramp has flat ends: weights up to 0.1 show the pure low colour and weights from 0.9 the pure
// high colour. The two stretches between them are each 0.4 wide and meet at the middle colour.
uint32_t WeightColor(float weight) {
    // NaN counts as 0, like any weight below the range.
    const float w = (weight > 0.0f) ? std::min(weight, 1.0f) : 0.0f;
    const WeightColors& wc = gWeightColors;
    uint32_t rgb = 0;
    if (w <= 0.1f) {
        rgb = wc.weightColorLow;
    } else if (w >= 0.9f) {
        rgb = wc.weightColorHigh;
    } else if (w < 0.5f) {
        // Rescales 0.1..0.5 to 0..1: weight 0.3 gives 0.5, an even mix of low and mid.
        rgb = Blend(wc.weightColorLow, wc.weightColorMid, (w - 0.1f) / 0.4f);
    } else {
        // Rescales 0.5..0.9 in the same way. At exactly 0.5 the mix factor is 0, which gives the
        // pure middle colour, so the ramp has no jump there.
        rgb = Blend(wc.weightColorMid, wc.weightColorHigh, (w - 0.5f) / 0.4f);
    }
    // Gives every branch the same alpha: the blended colours arrive with 0 and the user's own
    // colours with whatever alpha they hold.
    return WithAlpha(rgb, 0xC8);
}
