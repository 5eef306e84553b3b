#pragma once
// The Mixer side panel.

#include <imgui.h>

struct UILayout;

// Draws the Mixer tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawMixerTab(ImDrawList* draw, const UILayout& layout);
