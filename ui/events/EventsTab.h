#pragma once
// The Events side panel: the event inspector on the left, the events list on the right. The inspector
// shows one selected event (header, keywords, curves, controls, Clip and Bed content, recipes), the
// batch editor for several, or "No event selected". It edits the project in place, on the UI thread, in
// frames where it holds the project mutex; a frame in which a non-modal job holds it shows the controls
// disabled.

#include <imgui.h>

struct UILayout;

// Draws the Events tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawEventsTab(ImDrawList* draw, const UILayout& layout);
