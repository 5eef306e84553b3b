#pragma once
// The Events tab inside a main window that fills the display, as the frame draws it, for tests that drive
// headless Dear ImGui frames (support/ImGuiHarness.h) over the inspector.

#include "support/MainWindowHarness.h"
#include "ui/events/EventsTab.h"
#include "ui/events/InspectorState.h"

namespace events_tab_test {

using main_window_test::kDisplay;
using main_window_test::LayoutFor;

// The main window with the Events tab in it.
inline void DrawPanel(const UILayout& layout) { main_window_test::DrawInMainWindow(DrawEventsTab, layout); }

// The screen position of a point of the inspector (its top-left corner is the side panel's).
inline ImVec2 InInspector(const UILayout& layout, float x, float y) {
    return ImVec2(layout.videoWidth + x, layout.titleBarHeight + y);
}

}  // namespace events_tab_test
