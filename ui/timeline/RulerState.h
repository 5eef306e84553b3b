#pragma once
// The ruler's rules without drawing: the tick step, frame snapping of the time under the pointer, what a
// press on the ruler starts, and the work area's In and Out edits (buttons and marker drags). The work
// area is AppState::workAreaIn / workAreaOut (negative = unset; valid when both are set and Out > In);
// while `selectedScene` names a scene, dragging a marker moves that scene's span with it. No undo
// snapshot is taken for any of these. UI thread only.

#include <cstdint>
#include <vector>

struct AppState;
struct Scene;
struct TimelineTrackArea;

// Seconds between labelled ticks: the first step of 0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300,
// 600, 900, 1800, 3600 whose ticks lie at least 80 points apart; 3600 when none does.
float RulerStep(float trackWidth, float viewLength);

// The project's frame rate for timecode and snapping: its exact rate (30000/1001 at 29.97, so that the
// frames snapped to are the frames the timecode counts), 25 when it is not a positive number.
float TimelineFrameRate(float fps);

// round(t × fps) / fps, halves away from zero, with fps as TimelineFrameRate gives it.
float SnapToFrame(float t, float fps);

// The time under `x` for scrubbing and marker drags: clamped to [0, max(duration, 0)], then snapped.
float RulerTimeAt(const AppState& app, const TimelineTrackArea& area, float x, float duration, float fps);

// Distance (points) within which a press grabs a work-area marker.
inline constexpr float kMarkerGrab = 8.0f;

enum class RulerPress : int32_t {
    Deselect = 0,  // away from the markers: empties the selection and scrubs
    DragIn = 1,
    DragOut = 2,
};

// What a press at `x` on the ruler starts: a marker drag when the work area is valid and the pointer is
// less than 8 points from its In (preferred) or Out marker, else a deselecting scrub.
RulerPress RulerPressAt(const AppState& app, const TimelineTrackArea& area, float x);

// The pointer is close enough to a marker of a valid work area for the resize cursor.
bool RulerNearMarker(const AppState& app, const TimelineTrackArea& area, float x);

// The ruler's deselecting click: empties the selection, no primary event; the side tab and the list's
// scroll flag stay as they are.
void ClearSelectionFromRuler(AppState& app);

// The In button: clears In when set, else sets it to the playhead and clears an Out at or before the
// playhead. The Out button is the mirror image. Both unlink the work area's scene.
void ClickWorkAreaIn(AppState& app);
void ClickWorkAreaOut(AppState& app);

// One frame of a marker drag (app.workAreaDrag 1 In, 2 Out) to time `t`: In stays 0.01 s before a set
// Out, Out 0.01 s after a set In; a linked scene takes the new bounds. MoveWorkAreaMarker moves the marker
// alone (false when no marker drag runs); CarryWorkAreaToScene gives the linked scene the work area's
// bounds. The scene is written under the project mutex (the caller holds it).
void DragWorkAreaMarker(AppState& app, std::vector<Scene>& scenes, float t);
bool MoveWorkAreaMarker(AppState& app, float t);
void CarryWorkAreaToScene(const AppState& app, std::vector<Scene>& scenes);
