#pragma once
// What the inspector's curve area and controls do, apart from drawing them: the curve editor's sampling,
// mapping and strokes, the offset and scale drags, the sync handle, the event volume, the Clip offset
// (dragged by frames or typed as timecode), the bus toggle and the pitch variation.
//
// UI thread, in frames that hold the project mutex. Functions that change render blocks take the engine
// mutex themselves; functions that push an undo snapshot say so.

#include <cstdint>
#include <optional>

#include "model/Event.h"

struct AudioEngine;
struct Project;

// Curve editor

// How the editor samples its width: `count` segments of `step` pixels (the last may be shorter).
struct CurveEditorSampling {
    float step = 2.0f;
    int32_t count = 1;
};
CurveEditorSampling CurveEditorSegments(float width);
// The shown value at position t (0..1) of the curve: curve × scale + offset, within 0..1.
float CurveEditorShownValue(const Curve256& curve, float t, float scale, float offset);
// The curve value a stroke stores for a shown value: the display mapping inverted, within 0..1.
float CurveEditorStoredValue(float shown, float scale, float offset);

// The one stroke of the inspector's two editors (separate from the timeline's strokes).
struct InspectorCurveStroke {
    bool active = false;
    const float* curve = nullptr;  // the curve it draws
    float lastX = -1.0f;
    float lastValue = -1.0f;
    int32_t low = 256;
    int32_t high = -1;
};
InspectorCurveStroke& GetInspectorCurveStroke();
// One stroke sample at x (0..1) and shown value (0..1): starts the stroke on this curve when none runs
// on it, writes the stored value. The caller pushes no snapshot.
void CurveEditorStrokeSample(InspectorCurveStroke& stroke, Curve256& curve, float x, float shown, float scale,
                             float offset);
// Ends the stroke when it runs on this curve: smooths the touched indices. True when one ended.
bool CurveEditorEndStroke(InspectorCurveStroke& stroke, Curve256& curve);

// Curve area

// A vertical drag of `delta` pixels (negative upward) on a slot `slotHeight` high.
float DraggedWeightOffset(float offset, float delta, float slotHeight);    // offset - delta / h, -1..1
float DraggedIntensityScale(float scale, float delta, float slotHeight);   // scale - 2 delta / h, 0..2
// The sync handle shows for events longer than 0.001 s whose intensity follows the sync point.
bool SyncHandleShown(const Event& event);
// The sync offset for a pointer at `pointerX` over an editor from `left`, `width` wide.
float SyncOffsetAtPointer(const Event& event, float pointerX, float left, float width);
// Regenerates the intensity as a bump peaking at the sync point, for events without a user shape whose
// intensity mode is 0; nothing otherwise.
void ResetIntensityToSyncPoint(Event& event);

// Controls

// Event volume in dB as the field shows it (-24 for a gain up to 0.001), and back.
float EventGainToDb(float gain);
float EventDbToGain(float db);
// Sets the event's gain and, under the engine mutex, the event gain of its render blocks.
void SetEventVolume(Project& project, AudioEngine& engine, int32_t eventIndex, float db);

// Moves a Clip's sync offset to `offset` (clamped to 0..duration); its layers and render blocks move by
// the opposite amount so that the sync point stays at the event's time. No undo.
void ApplySyncOffset(Project& project, AudioEngine& engine, int32_t eventIndex, float offset);

// The Offset field's state between frames.
struct TimecodeFieldState {
    uint32_t editingId = 0;  // the field's id while typing, 0 otherwise
    char text[32] = {};
    bool focusRequest = false;
    int32_t startFrame = 0;
    float dragRemainder = 0.0f;
};
// One frame of a held drag: the frames to move for a vertical mouse movement (up is negative); two
// pixels a frame, the fraction carried in the state.
int32_t OffsetDragFrames(TimecodeFieldState& state, float mouseDeltaY);
// The new offset for a typed timecode, or none when it does not read as one.
std::optional<float> TypedSyncOffset(const char* text, double fps, float duration);

// The bus toggle: one undo snapshot, then FX A <-> FX B (the kind's own bus stored as -1), the stereo
// flag of the new bus, unlocked, layer groups updated (a moved layer's loudness gain, and its rendered
// block's, normalised toward the new group's target) and tracks reassigned.
void ToggleEventBus(Project& project, AudioEngine& engine, int32_t eventIndex);

// Trace to curves: one undo snapshot, then both curves read from the picture over the event's body,
// sample i at t = (time - syncOffset) + i × duration / 255 on the timeline, which is the picture's time
// t - videoStartOffset; the event is unlocked.
struct TraceResult;
void TraceCurvesFromPicture(Project& project, int32_t eventIndex, const TraceResult& trace, float videoStartOffset);

// Pitch variation from the field's semitones (0..24).
float PitchVariationFromSemitones(float semitones);
