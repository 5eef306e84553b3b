/*
 * Applies Palette colours and fixed sizes as pushes on Dear ImGui's colour, style variable and
 * font stacks. Each constructor pushes its entries and the matching destructor pops them by count,
 * so a push added or removed on one side needs the same change on the other. ImGui pops the newest
 * entries whatever they are, so nested scopes must end in the reverse order of their creation.
 * Colours are read from the palette at construction, so a live scope keeps the ones it started
 * with.
 */
#include "app/StyleScopes.h"

#include "app/AppState.h"
#include "app/Theme.h"

namespace {

// Every colour in this file passes through here in packed form; each call adds one entry for the
// destructor to count.
void PushColor(ImGuiCol index, uint32_t color) { ImGui::PushStyleColor(index, color); }

}  // namespace

// ButtonActive is not pushed, so a held button takes its fill from the surrounding style.
AccentButtonStyle::AccentButtonStyle() {
    const Palette& p = GetPalette();
    PushColor(ImGuiCol_Button, p.accent);
    PushColor(ImGuiCol_ButtonHovered, p.accentDark);
    PushColor(ImGuiCol_Text, p.accentText);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
}

AccentButtonStyle::~AccentButtonStyle() {
    // Variables and colours live on separate stacks, so the order of these two pops does not
    // matter.
    ImGui::PopStyleVar(1);
    ImGui::PopStyleColor(3);
}

PanelStyle::PanelStyle() {
    const Palette& p = GetPalette();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 8.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f, 4.0f));
    PushColor(ImGuiCol_PopupBg, p.popupBg);
    PushColor(ImGuiCol_Button, p.frameBg);
    PushColor(ImGuiCol_ButtonHovered, p.frameBgHovered);
}

PanelStyle::~PanelStyle() {
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
}

RowHighlightStyle::RowHighlightStyle() {
    const Palette& p = GetPalette();
    PushColor(ImGuiCol_Text, p.dangerText);
    PushColor(ImGuiCol_HeaderHovered, p.dangerBgHovered);
}

RowHighlightStyle::~RowHighlightStyle() { ImGui::PopStyleColor(2); }

LibraryRowStyle::LibraryRowStyle() {
    const Palette& p = GetPalette();
    // On a byte scale 0x80 is about half opacity and 0xB3 about 70 percent.
    PushColor(ImGuiCol_ButtonHovered, WithAlpha(p.textFaint, 0x80));
    PushColor(ImGuiCol_Text, WithAlpha(p.textDim, 0xB3));
}

LibraryRowStyle::~LibraryRowStyle() { ImGui::PopStyleColor(2); }

InspectorFieldStyle::InspectorFieldStyle() {
    const Palette& p = GetPalette();
    // Must be read before the push below replaces it. Directly inside a PanelStyle, whose frame
    // padding is 10 by 4, this gives 4 by 4.
    const float pad = ImGui::GetStyle().FramePadding.y;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad, pad));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    PushColor(ImGuiCol_Button, p.frameBgHovered);
    // Hovered and active share one shade, so pressing a hovered field brings no further colour
    // change.
    PushColor(ImGuiCol_ButtonHovered, p.frameBgActive);
    PushColor(ImGuiCol_ButtonActive, p.frameBgActive);
    PushColor(ImGuiCol_Text, p.text);
}

InspectorFieldStyle::~InspectorFieldStyle() {
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
}

SecondaryButtonStyle::SecondaryButtonStyle() {
    // Packed 0 has zero alpha, so no fill is drawn. All three states need it, or the surrounding
    // fill would show on hover or press.
    PushColor(ImGuiCol_Button, 0);
    PushColor(ImGuiCol_ButtonHovered, 0);
    PushColor(ImGuiCol_ButtonActive, 0);
    PushColor(ImGuiCol_Text, GetPalette().textDim);
}

SecondaryButtonStyle::~SecondaryButtonStyle() { ImGui::PopStyleColor(4); }

ToggleButtonStyle::ToggleButtonStyle(bool on) {
    const Palette& p = GetPalette();
    // Both values of `on` push the same four slots, which lets the destructor pop 4 without
    // remembering the state. When off, the fill's alpha argument drops from 0xC8 at rest to 0xA0
    // while pressed.
    PushColor(ImGuiCol_Button, on ? p.muteOn : WithAlpha(p.controlBg, 0xC8));
    PushColor(ImGuiCol_ButtonHovered, on ? p.muteOnHovered : p.muteOffHovered);
    PushColor(ImGuiCol_ButtonActive, on ? p.muteOnActive : WithAlpha(p.controlBg, 0xA0));
    PushColor(ImGuiCol_Text, on ? p.muteOnText : p.textFaint);
}

ToggleButtonStyle::~ToggleButtonStyle() { ImGui::PopStyleColor(4); }

MixerButtonStyle::MixerButtonStyle(bool on) {
    const Palette& p = GetPalette();
    // Same scheme as ToggleButtonStyle with the solo colours; the off state differs only in its
    // hover colour.
    PushColor(ImGuiCol_Button, on ? p.soloOn : WithAlpha(p.controlBg, 0xC8));
    PushColor(ImGuiCol_ButtonHovered, on ? p.soloOnHovered : p.soloOffHovered);
    PushColor(ImGuiCol_ButtonActive, on ? p.soloOnActive : WithAlpha(p.controlBg, 0xA0));
    PushColor(ImGuiCol_Text, on ? p.soloOnText : p.textFaint);
}

MixerButtonStyle::~MixerButtonStyle() { ImGui::PopStyleColor(4); }

PopupMenuStyle::PopupMenuStyle() {
    ImFont* font = GetAppState().fontSmall;
    // With no small font the current one stays in use and pushedFont_ stays false, so the
    // destructor leaves the font stack alone.
    if (font) {
        ImGui::PushFont(font);
        pushedFont_ = true;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 10.0f));
    // ImGui rounds ordinary popups by PopupRounding and modal ones by WindowRounding, so both are
    // set. Window padding and rounding are read when a window begins, so the scope must exist
    // before the popup is opened.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 6.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f, 6.0f));
    PushColor(ImGuiCol_PopupBg, GetPalette().popupBg);
}

PopupMenuStyle::~PopupMenuStyle() {
    ImGui::PopStyleColor(1);
    ImGui::PopStyleVar(5);
    if (pushedFont_) ImGui::PopFont();
}

SubtleButtonStyle::SubtleButtonStyle() {
    const Palette& p = GetPalette();
    PushColor(ImGuiCol_Button, p.frameBg);
    PushColor(ImGuiCol_ButtonHovered, p.frameBgHovered);
    PushColor(ImGuiCol_ButtonActive, p.frameBgActive);
}

SubtleButtonStyle::~SubtleButtonStyle() { ImGui::PopStyleColor(3); }

RoundedFrameStyle::RoundedFrameStyle() {
    const Palette& p = GetPalette();
    PushColor(ImGuiCol_Button, p.lightButton);
    PushColor(ImGuiCol_ButtonHovered, p.lightButtonHovered);
    PushColor(ImGuiCol_ButtonActive, p.frameBg);
    PushColor(ImGuiCol_Text, p.lightButtonText);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
}

RoundedFrameStyle::~RoundedFrameStyle() {
    ImGui::PopStyleVar(1);
    ImGui::PopStyleColor(4);
}

TooltipStyle::TooltipStyle() {
    const Palette& p = GetPalette();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 7.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5.0f);
    // ImGui fills tooltips with PopupBg, not WindowBg, yet rounds them by WindowRounding.
    PushColor(ImGuiCol_PopupBg, p.popupBg);
    PushColor(ImGuiCol_Text, p.text);
    // Tooltips always use the regular small font, even when the bold fonts are active.
    const AppState& app = GetAppState();
    const int32_t preset = app.fontSizePreset;
    // The range check must come before the table lookup. A preset out of range or an empty slot
    // keeps the current font.
    if (preset >= 0 && preset < kFontPresetCount) {
        ImFont* font = app.fontTable[static_cast<size_t>(preset)][0];
        if (font) {
            ImGui::PushFont(font);
            pushedFont_ = true;
        }
    }
}

TooltipStyle::~TooltipStyle() {
    if (pushedFont_) ImGui::PopFont();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
}

SingleColorStyle::SingleColorStyle(ImGuiCol index, uint32_t color) { PushColor(index, color); }

SingleColorStyle::~SingleColorStyle() { ImGui::PopStyleColor(1); }
