#pragma once
// A panel inside a main window that fills the display, as the frame draws it, for tests that drive
// headless Dear ImGui frames (support/ImGuiHarness.h) over one of the main window's panels.

#include <imgui.h>

#include "app/MainWindowLayout.h"

namespace main_window_test {

inline const ImVec2 kDisplay(1280.0f, 720.0f);

inline UILayout LayoutFor(ImVec2 display) {
    UILayoutInputs in;
    in.displayWidth = display.x;
    in.displayHeight = display.y;
    in.fontSize = 13.0f;
    return ComputeUILayout(in);
}

// The main window with `panel` drawn into it.
inline void DrawInMainWindow(void (*panel)(ImDrawList*, const UILayout&), const UILayout& layout) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    panel(ImGui::GetWindowDrawList(), layout);
    ImGui::End();
}

}  // namespace main_window_test
