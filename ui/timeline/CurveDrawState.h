#pragma once
// Drawing events' weight and intensity curves with the pointer, without drawing on screen: draw mode
// (entering, leaving and the button's rules), one stroke sample and the end of a stroke in either curve
// lane, the two curve routines strokes share with the inspector's editor, the click that selects in a
// curve lane, and the band geometry and colours of DrawCurveLane.
//
// A stroke writes the curves in place; it takes one undo snapshot at its first sample, so a stray stroke
// can be undone, and requests no rebuild. When a stroke moves on to another curve, the one it leaves is
// smoothed and the new one starts without a line from the old event. UI thread only, in frames that hold
// the project mutex.

#include <cstdint>

#include "model/Event.h"
#include "ui/timeline/TimelineViewState.h"

struct AppState;
struct Project;

// The curve lanes: 0 weight, 1 intensity.
enum class CurveLane : int32_t { Weight = 0, Intensity = 1 };

// One stroke sample at position x (0..1) with value v, joined to the previous sample (last x < 0: none)
// without gaps; each point sets its centre index c = trunc(x × 256) to v exactly and blends c ± 2 toward
// it. `low` and `high` widen to the indices touched (c ± 3, within 0..255).
void RasterizeDrawnCurve(Curve256& curve, float x, float v, float lastX, float lastV, int32_t& low, int32_t& high);

// Two passes of a 7-point Gaussian over [low, high] (values outside are read, never written).
void SmoothCurve(Curve256& curve, int32_t low, int32_t high);

// Draw mode can be entered: one event selected and the primary event neither a Spot nor a Clip.
bool DrawModePossible(const AppState& app, const Project& project);
// The draw button's tooltip.
const char* DrawButtonTooltip(const AppState& app, const Project& project);
// The same two with the primary event's kind already known (-1 without a primary event), for the
// timeline's frames that draw from the events as last taken.
bool DrawModePossible(const AppState& app, int32_t primaryShape);
const char* DrawButtonTooltip(const AppState& app, int32_t primaryShape);

// Enters draw mode (the view saved, Curves+ forced, the view fitted to the selected events' extent) or
// leaves it (the saved view and lane mode restored). The draw buttons enter only while DrawModePossible.
void ToggleDrawMode(AppState& app, const Project& project);

// Drawing is allowed in the lane: Alt held or draw mode on; in the intensity lane draw mode does not
// count while the primary event is a Bloom.
bool CurveDrawingAllowed(const AppState& app, const Project& project, CurveLane lane, bool altHeld);
// The same with the primary event's kind already known (the timeline's frames without the project mutex
// know it from the last frame that held it): `primaryShape` is -1 without a primary event.
bool CurveDrawingAllowed(const AppState& app, int32_t primaryShape, CurveLane lane, bool altHeld);

// The pointer over a curve lane.
struct CurveLanePointer {
    TimelineTrackArea area;
    float x = 0.0f;
    float y = 0.0f;
    float laneTop = 0.0f;
    float laneHeight = 1.0f;
};

// One frame of a held stroke in `lane`; returns the event drawn into, or -1 when no selected event under
// the pointer takes this curve (a Clip never; a Bed only its intensity; intensity only in mode 2).
int32_t CurveStrokeSample(AppState& app, Project& project, CurveLane lane, const CurveLanePointer& p);

// The end of the lane's stroke, when one runs: the curve drawn last is smoothed over the touched indices.
// Returns whether a stroke ended.
bool EndCurveStroke(AppState& app, Project& project, CurveLane lane);

// A click in a curve lane while drawing is not allowed: the first event whose body holds `time`, or -1.
int32_t CurveLaneEventAt(const Project& project, float time);

// How DrawCurveLane divides a band: the visible part from `left` to `right` in `count` segments of `step`
// points, and a last, shorter segment to `right` when the steps do not reach it (`tail` > 0). Nothing is
// drawn when count is 0 (an event under 2 points or out of view).
struct CurveBandLayout {
    float left = 0.0f;
    float right = 0.0f;
    float step = 0.0f;
    int32_t count = 0;
    float tail = 0.0f;
};
CurveBandLayout LayOutCurveBand(float xStart, float xEnd, float clipLeft, float clipRight);

// The band's value at x: CurveAt at the position of x in the event, × scale + offset, within 0..1.
float CurveBandValue(const Curve256& curve, float x, float xStart, float xEnd, float scale, float offset);
