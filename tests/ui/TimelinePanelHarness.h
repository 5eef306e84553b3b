#pragma once
// The timeline panel inside a main window that fills the display, as the frame draws it, for tests that
// drive headless Dear ImGui frames (support/ImGuiHarness.h) over the timeline.

#include <imgui.h>

#include "app/MainWindowLayout.h"
#include "ui/timeline/Timeline.h"

namespace timeline_panel_test {

inline const ImVec2 kDisplay(1280.0f, 720.0f);

inline UILayout LayoutFor(ImVec2 display) {
    UILayoutInputs in;
    in.displayWidth = display.x;
    in.displayHeight = display.y;
    in.fontSize = 13.0f;
    return ComputeUILayout(in);
}

// The main window with the timeline in it.
inline void DrawPanel(const UILayout& layout) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    DrawTimeline(ImGui::GetWindowDrawList(), layout);
    ImGui::End();
}

}  // namespace timeline_panel_test
