#pragma once
// The Trace side panel.

#include <imgui.h>

struct UILayout;

// Draws the Trace tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawTraceTab(ImDrawList* draw, const UILayout& layout);
