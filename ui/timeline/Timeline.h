#pragma once
// The timeline region below the toolbar.

#include <imgui.h>

struct UILayout;

// Draws the timeline at the window's layout cursor, the layout's timeline height high and the full
// width, and leaves the cursor below it, where the footer follows.
void DrawTimeline(ImDrawList* draw, const UILayout& layout);
