#pragma once
// The Library side panel.

#include <imgui.h>

struct UILayout;

// Draws the Library tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawLibraryTab(ImDrawList* draw, const UILayout& layout);
