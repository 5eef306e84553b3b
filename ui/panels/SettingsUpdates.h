#pragma once
// The Settings tab's UPDATES section and the bell the tab strip shows on the Settings tab while an update
// is offered. Both read the update state of AppState (the check itself is app/UpdateCheck.h) on the
// user-interface thread.

#include <imgui.h>

#include <cstdint>

struct AppState;

// Draws the section at the cursor of the current window: the offer or the "latest version" line, when the
// last check ran, "Check now" (or "Checking…") and the automatic-check switch. `now` is seconds since
// 1970. "Dismiss" and the switch save the preferences at once. In a build that names no release server
// (UpdateChecksAvailable) the section says update checks are off in this build and "Check now" is
// disabled, its tooltip saying why.
void DrawUpdatesSection(AppState& app, int64_t now);

// The bell after the Settings tab's button, which must be the last item drawn: drawn into `draw` in the
// small font at 0.7 of its size, in the relink colour, only while an update is offered.
void DrawUpdateBell(ImDrawList* draw, const AppState& app);
