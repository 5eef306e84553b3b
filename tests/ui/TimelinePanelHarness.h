#pragma once
// The timeline panel inside a main window that fills the display, as the frame draws it, for tests that
// drive headless Dear ImGui frames (support/ImGuiHarness.h) over the timeline.

#include <imgui_internal.h>

#include <cmath>

#include "support/ImGuiHarness.h"
#include "support/MainWindowHarness.h"
#include "ui/timeline/Timeline.h"

namespace timeline_panel_test {

using main_window_test::kDisplay;
using main_window_test::LayoutFor;

// The main window with the timeline in it.
inline void DrawPanel(const UILayout& layout) { main_window_test::DrawInMainWindow(DrawTimeline, layout); }

// Clicks item `label` of the popup menu open on top: the pointer goes down the menu until the item is under
// it, then presses and releases there (the item runs in the release's frame). False when no item of that
// label is found.
inline bool ClickMenuItem(ImGuiHarness& ui, const ImGuiHarness::DrawFn& draw, const char* label) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.OpenPopupStack.empty() || g.OpenPopupStack.back().Window == nullptr) return false;
    ImGuiWindow* menu = g.OpenPopupStack.back().Window;
    const ImGuiID id = menu->GetID(label);
    const float x = std::floor(menu->Pos.x + 30.0f);
    for (float y = menu->Pos.y + 1.0f; y < menu->Pos.y + menu->Size.y; y += 2.0f) {
        ui.MoveMouse(ImVec2(x, std::floor(y)));
        ui.Frame(draw);
        if (g.HoveredId != id) continue;
        ui.SetMouseButton(0, true);
        ui.Frame(draw);
        ui.SetMouseButton(0, false);
        ui.Frame(draw);
        return true;
    }
    return false;
}

}  // namespace timeline_panel_test
