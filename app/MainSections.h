#pragma once
// The shell's own regions of the main window below and beside the title bar: the tab strip, the video
// area, the side-panel dispatch, the transport strip with the toolbar, and the project launcher.

#include <imgui.h>

struct AppState;
struct UILayout;

// The tab strip at the right end of the title bar, drawn into the title bar's region after its left group,
// which ends at `leftGroupRight`. Returns the strip's left edge (also written to titleDragEnd).
float DrawTabStrip(AppState& app, const UILayout& layout, float leftGroupRight);
// The reference-video area: 0 .. videoWidth across, below the title bar, videoHeight high; also sets the
// side panel's drop zones for the drag point of this frame.
void DrawVideoArea(AppState& app, const UILayout& layout, ImDrawList* draw);
// The side panel of the current tab: Events (also for any tab outside 1..5), Trace, Library, Mixer,
// Export or Settings.
void DrawSidePanel(AppState& app, const UILayout& layout, ImDrawList* draw);
// The transport strip and toolbar below the video area, the full width; leaves the window's layout
// cursor at its bottom, where the timeline begins.
void DrawToolbar(AppState& app, const UILayout& layout, ImDrawList* draw);
// The project launcher over the main window while showLauncher is set.
void DrawProjectLauncher(AppState& app);
