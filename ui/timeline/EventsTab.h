#pragma once
// The Events side panel: the event list and the inspector.

#include <imgui.h>

struct UILayout;

// Draws the Events tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawEventsTab(ImDrawList* draw, const UILayout& layout);
