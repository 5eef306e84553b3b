#pragma once
// The Events side panel: the event inspector on the left, the events list on the right. The inspector
// shows one selected event (header, keywords, curves, controls, Clip and Bed content, recipes), the
// batch editor for several, or "No event selected". It edits the project in place, on the UI thread, in
// frames where it holds the project mutex. A frame in which a job holds it (a build writing its events
// back) reads nothing of the project's events: it draws what the last frame holding the mutex kept, with
// the controls disabled, and an edit already under way goes on in that copy until the next frame holding
// the mutex carries it into the event.

#include <imgui.h>

struct UILayout;

// Draws the Events tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawEventsTab(ImDrawList* draw, const UILayout& layout);
