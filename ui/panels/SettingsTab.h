#pragma once
// The Settings side panel.

#include <imgui.h>

struct UILayout;

// Draws the Settings tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawSettingsTab(ImDrawList* draw, const UILayout& layout);
