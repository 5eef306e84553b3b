#pragma once
// The Events tab inside a main window that fills the display, as the frame draws it, for tests that drive
// headless Dear ImGui frames (support/ImGuiHarness.h) over the inspector.

#include <imgui.h>

#include "app/MainWindowLayout.h"
#include "ui/events/EventsTab.h"
#include "ui/events/InspectorState.h"

namespace events_tab_test {

inline const ImVec2 kDisplay(1280.0f, 720.0f);

inline UILayout LayoutFor(ImVec2 display) {
    UILayoutInputs in;
    in.displayWidth = display.x;
    in.displayHeight = display.y;
    in.fontSize = 13.0f;
    return ComputeUILayout(in);
}

inline void DrawPanel(const UILayout& layout) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    DrawEventsTab(ImGui::GetWindowDrawList(), layout);
    ImGui::End();
}

// The screen position of a point of the inspector (its top-left corner is the side panel's).
inline ImVec2 InInspector(const UILayout& layout, float x, float y) {
    return ImVec2(layout.videoWidth + x, layout.titleBarHeight + y);
}

}  // namespace events_tab_test
