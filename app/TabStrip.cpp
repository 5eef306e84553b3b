// The tab strip at the right end of the title bar: six buttons laid out from the right edge, with labels
// that shrink to icons while the title bar has no room for them, the active tab's accent bar and the
// badges of the Settings and Library tabs.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/AppState.h"
#include "app/MainSections.h"
#include "app/MainWindowLayout.h"
#include "app/SectionRules.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "ui/panels/SettingsUpdates.h"
#include "app/Fonts.h"

namespace {

struct TabEntry {
    int32_t index;
    const char* label;  // icon, two spaces, name
};

// In drawing order, from the right edge: Settings, Export, Library, Mixer, Trace, Events.
constexpr TabEntry kTabsFromRight[] = {
    {kTabSettings, "\xEF\x87\x9E  Settings"},  // U+F1DE
    {kTabExport, "\xEE\x82\x9A  Export"},      // U+E09A
    {kTabLibrary, "\xEE\x94\x9E  Library"},    // U+E51E
    {kTabMixer, "\xEF\x80\xA8  Mixer"},        // U+F028
    {kTabTrace, "\xEF\x85\x80  Trace"},        // U+F140
    {kTabEvents, "\xEF\x97\xBD  Events"},      // U+F5FD
};

float gLabelFraction = 1.0f;  // the strip's label fraction v, for the life of the process

// The count of missing source files after the Library button.
void DrawMissingBadge(ImDrawList* draw, const AppState& app) {
    if (app.missingSources.empty()) return;
    ImFont* font = app.fontSmall ? app.fontSmall : ImGui::GetFont();
    const float size = FontPointSize(font) * 0.7f;
    char text[16];
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(app.missingSources.size()));
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    draw->AddText(font, size, ImVec2(max.x - 6.0f - extent.x, min.y + extent.y - 6.0f), GetPalette().relink, text);
}

}  // namespace

float DrawTabStrip(AppState& app, const UILayout& layout, float leftGroupRight) {
    const Palette& pal = GetPalette();
    const float TH = layout.titleBarHeight;
    const float W = layout.displayWidth;
    ImGui::PushFont(app.fontSmall ? app.fontSmall : ImGui::GetFont());
    const float pad = 0.9f * layout.fontSize;
    const float iconW = std::round(TH);
    const float R0 = W - 12.0f - app.titleBarRightPad;

    float labelled = 0.0f;
    for (const TabEntry& tab : kTabsFromRight) labelled += 2.0f * pad + ImGui::CalcTextSize(tab.label).x;
    const float iconsOnly = 6.0f * iconW;
    const float reserved = app.unsavedCardOpen == 1 ? kUnsavedCardWidth : 0.0f;
    const float room = R0 - leftGroupRight - reserved - 16.0f;
    const float target = TabStripTarget(labelled, room);
    gLabelFraction = StepLabelFraction(gLabelFraction, target, ImGui::GetIO().DeltaTime);
    app.toolbarAnimating = gLabelFraction != target;
    const float v = gLabelFraction;
    const float tabsLeft = R0 - (iconsOnly + (labelled - iconsOnly) * v);

    TabStripContext strip;
    strip.labelFraction = v;
    strip.showLabels = v > kLabelsShownAbove;
    strip.padding = pad;
    strip.iconWidth = iconW;
    strip.right = R0;
    strip.top = 0.0f;
    strip.height = TH;
    strip.drawList = ImGui::GetWindowDrawList();

    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(pal.buttonBgHovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(pal.buttonBg));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    for (const TabEntry& tab : kTabsFromRight) {
        TabStripButton(strip, tab.label, tab.index, true);
        if (tab.index == kTabSettings) DrawUpdateBell(strip.drawList, app);
        if (tab.index == kTabLibrary) DrawMissingBadge(strip.drawList, app);
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();

    app.titleDragEnd = tabsLeft;
    return tabsLeft;
}
