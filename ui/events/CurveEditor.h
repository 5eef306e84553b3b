#pragma once
// The inspector's curve editor: one 256-point curve drawn as a filled line, redrawn freehand with Alt
// held, dragged vertically to shift or scale it (the caller decides what a drag means). Its strokes use
// the inspector's one stroke state (InspectorControlsState.h). UI thread only.

#include <imgui.h>

#include <cstdint>

#include "model/Event.h"

// Draws the curve at `pos` (screen) of `size` into `draw`, shown as curve × scale + offset. `spectral`
// adds the band guides and colours by weight. `dragOut`, when given, receives the pointer's vertical
// movement of this frame while the editor is dragged without Alt. Returns true in a frame in which a
// stroke sample was written (never when `readOnly`).
bool DrawCurveEditor(const char* id, Curve256& curve, ImVec2 pos, ImVec2 size, uint32_t color, ImDrawList* draw,
                     float offset, float scale, bool readOnly, bool spectral, float* dragOut, float alpha);
