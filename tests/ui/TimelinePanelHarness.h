#pragma once
// The timeline panel inside a main window that fills the display, as the frame draws it, for tests that
// drive headless Dear ImGui frames (support/ImGuiHarness.h) over the timeline.

#include "support/MainWindowHarness.h"
#include "ui/timeline/Timeline.h"

namespace timeline_panel_test {

using main_window_test::kDisplay;
using main_window_test::LayoutFor;

// The main window with the timeline in it.
inline void DrawPanel(const UILayout& layout) { main_window_test::DrawInMainWindow(DrawTimeline, layout); }

}  // namespace timeline_panel_test
