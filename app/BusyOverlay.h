#pragma once
// The frame's side of the busy-job slot: the "##busy" overlay over the frozen frame, the rings shared
// with the live block, and the input reset after a job.

#include <imgui.h>

struct AppState;

// Three expanding white rings about `centre` (radius up to 100, 10 points thick) for base alpha `alpha`
// at UI clock `clock`.
void DrawBusyRings(ImDrawList* draw, ImVec2 centre, int alpha, double clock);

// The overlay of the running overlay job: frozen frame, dimming, rings, label, progress bar and, for a
// modal job that has not finished, the Cancel button. Takes no input once the job is finished or when
// it is not modal.
void DrawBusyOverlay(AppState& app, double now);

// After a job: no widget stays active, every mouse button and key is released, and a button still held
// from before stays ignored until it is really released.
void ResetInputAfterJob();
// Applies that ignoring to the current frame; call at the start of every frame, before any widget.
void SuppressHeldButtons();
