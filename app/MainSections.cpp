#include "app/MainSections.h"

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "ui/panels/ExportTab.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/MixerTab.h"
#include "ui/panels/SettingsTab.h"
#include "ui/panels/TraceTab.h"
#include "ui/timeline/EventsTab.h"

namespace {

void FillRegion(ImDrawList* draw, ImVec2 min, ImVec2 max, uint32_t colour) {
    if (max.x > min.x && max.y > min.y) draw->AddRectFilled(min, max, colour);
}

}  // namespace

void DrawTabStrip(AppState& /*app*/, const UILayout& /*layout*/, ImDrawList* /*draw*/) {
    // The six tab buttons (TabStripButton) are laid out here from the right end of the title bar, left of
    // the caption buttons, once the tab row is drawn; until then the title bar's background shows.
}

void DrawVideoArea(AppState& /*app*/, const UILayout& layout, ImDrawList* draw) {
    const Palette& pal = GetPalette();
    const ImVec2 o = ImGui::GetWindowPos();
    const LayoutRows rows = MainWindowRows(layout);
    const float VW = layout.videoWidth;
    // The video frame, its letterbox and the drop zones are drawn into this area by the video area.
    FillRegion(draw, ImVec2(o.x, o.y + rows.videoTop), ImVec2(o.x + VW, o.y + rows.toolbarTop), pal.videoBg);
    draw->AddLine(ImVec2(o.x + VW - 1.0f, o.y + rows.videoTop), ImVec2(o.x + VW - 1.0f, o.y + rows.toolbarTop),
                  pal.border);
}

void DrawSidePanel(AppState& app, const UILayout& layout, ImDrawList* draw) {
    switch (app.sidePanelTab) {
        case kTabTrace: DrawTraceTab(draw, layout); break;
        case kTabLibrary: DrawLibraryTab(draw, layout); break;
        case kTabMixer: DrawMixerTab(draw, layout); break;
        case kTabExport: DrawExportTab(draw, layout); break;
        case kTabSettings: DrawSettingsTab(draw, layout); break;
        default: DrawEventsTab(draw, layout); break;
    }
}

void DrawToolbar(AppState& /*app*/, const UILayout& layout, ImDrawList* draw) {
    const Palette& pal = GetPalette();
    const ImVec2 o = ImGui::GetWindowPos();
    const LayoutRows rows = MainWindowRows(layout);
    const float W = layout.displayWidth;
    const float bottom = rows.toolbarTop + layout.toolbarHeight;
    // The transport, the Build button and the view controls are drawn into this strip by the toolbar.
    FillRegion(draw, ImVec2(o.x, o.y + rows.toolbarTop), ImVec2(o.x + W, o.y + bottom), pal.transportBg);
    draw->AddLine(ImVec2(o.x, o.y + rows.toolbarTop), ImVec2(o.x + W, o.y + rows.toolbarTop), pal.border);
    draw->AddLine(ImVec2(o.x, o.y + bottom - 1.0f), ImVec2(o.x + W, o.y + bottom - 1.0f), pal.border);
    ImGui::SetCursorPos(ImVec2(0.0f, bottom));
}

void DrawProjectLauncher(AppState& /*app*/) {
    // The launcher card (recent projects, new and open) is drawn here over the main window while
    // showLauncher is set, once the project launcher exists; until then nothing covers the window.
}
