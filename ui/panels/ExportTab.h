#pragma once
// The Export side panel.

#include <imgui.h>

struct UILayout;

// Draws the Export tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawExportTab(ImDrawList* draw, const UILayout& layout);
