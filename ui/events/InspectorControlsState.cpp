/*
 * Turns what the user does in the inspector's curve editor and controls into event values, and
 * writes them into the project. Volume and sync offset changes also go straight to the event's
 * blocks in the audio engine, under the engine's mutex. A curve stroke is a run of
 * CurveEditorStrokeSample calls on one InspectorCurveStroke, closed by CurveEditorEndStroke.
 * Functions that take an event index do nothing when it lies outside the event list.
 */
#include "ui/events/InspectorControlsState.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "audio/AudioEngine.h"
#include "builder/RenderLayer.h"
#include "builder/Tracks.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/TraceSampling.h"
#include "ui/timeline/CurveDrawState.h"
#include "ui/timeline/TimecodeState.h"

namespace {

bool ValidEvent(const Project& project, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(project.events.size());
}

}  // namespace

// Curve editor

CurveEditorSampling CurveEditorSegments(float width) {
    CurveEditorSampling s;
    // A width of 600 gives a step of 5 and 120 segments; a width of 100 falls back to the minimum
    // step of 2 and gives 50.
    s.step = std::max(2.0f, std::trunc(width / 120.0f));
    s.count = std::max(1, static_cast<int32_t>(std::trunc(width / s.step)));
    return s;
}

float CurveEditorShownValue(const Curve256& curve, float t, float scale, float offset) {
    const float p = std::clamp(t, 0.0f, 1.0f) * 255.0f;
    // Stopping at 254 keeps the neighbour i + 1 inside the curve: at t = 1, p is 255 and the
    // fraction of 1 yields exactly the last point.
    const int32_t i = std::clamp(static_cast<int32_t>(p), 0, 254);
    const float c = curve[static_cast<size_t>(i)] + (curve[static_cast<size_t>(i) + 1] - curve[static_cast<size_t>(i)]) * (p - static_cast<float>(i));
    return std::clamp(c * scale + offset, 0.0f, 1.0f);
}

float CurveEditorStoredValue(float shown, float scale, float offset) {
    const float unshifted = shown - offset;
    return std::clamp(scale > 0.001f ? unshifted / scale : unshifted, 0.0f, 1.0f);
}

InspectorCurveStroke& GetInspectorCurveStroke() {
    static InspectorCurveStroke stroke;
    return stroke;
}

void CurveEditorStrokeSample(InspectorCurveStroke& stroke, Curve256& curve, float x, float shown, float scale,
                             float offset) {
    // The curve's data address identifies the stroke. A sample for a different curve starts
    // afresh, so no line is drawn from the other curve's last point.
    if (!stroke.active || stroke.curve != curve.data()) {
        stroke = InspectorCurveStroke{};
        stroke.active = true;
        stroke.curve = curve.data();
    }
    const float cx = std::clamp(x, 0.0f, 1.0f);
    const float value = CurveEditorStoredValue(std::clamp(shown, 0.0f, 1.0f), scale, offset);
    RasterizeDrawnCurve(curve, cx, value, stroke.lastX, stroke.lastValue, stroke.low, stroke.high);
    stroke.lastX = cx;
    stroke.lastValue = value;
}

bool CurveEditorEndStroke(InspectorCurveStroke& stroke, Curve256& curve) {
    if (!stroke.active || stroke.curve != curve.data()) return false;
    // Only the range the stroke touched is smoothed; low above high means that range is empty.
    if (stroke.low <= stroke.high) SmoothCurve(curve, stroke.low, stroke.high);
    stroke = InspectorCurveStroke{};
    return true;
}

// Curve area

float DraggedWeightOffset(float offset, float delta, float slotHeight) {
    if (slotHeight <= 0.0f) return offset;
    // Screen y grows downward, so dragging up gives a negative delta and raises the offset: half a
    // slot up adds 0.5.
    return std::clamp(offset - delta / slotHeight, -1.0f, 1.0f);
}

float DraggedIntensityScale(float scale, float delta, float slotHeight) {
    if (slotHeight <= 0.0f) return scale;
    // One full slot height spans the whole range of 0 to 2, hence the factor 2.
    return std::clamp(scale - 2.0f * delta / slotHeight, 0.0f, 2.0f);
}

bool SyncHandleShown(const Event& event) { return event.duration > 0.001f && event.intensityMode == 0; }

float SyncOffsetAtPointer(const Event& event, float pointerX, float left, float width) {
    if (width <= 0.0f) return event.syncOffset;
    return std::clamp((pointerX - left) / width, 0.0f, 1.0f) * event.duration;
}

void ResetIntensityToSyncPoint(Event& event) {
    if (event.userShapeIdx >= 0 || event.intensityMode != 0) return;
    // The peak sits at the sync point's fraction of the event: offset 1 in a duration of 4 peaks
    // at 0.25. An event without length peaks in the middle.
    const float peak = event.duration > 0.0f ? event.syncOffset / event.duration : 0.5f;
    RaisedCosineCurve(event.intensity, std::clamp(peak, 0.0f, 1.0f), 0.0f, 1.0f);
}

// Controls

float EventGainToDb(float gain) { return gain > 0.001f ? 20.0f * std::log10(gain) : -24.0f; }

// The bottom of the range, -24 dB, is a gain of about 0.063, not silence.
float EventDbToGain(float db) { return std::clamp(std::pow(10.0f, std::clamp(db, -24.0f, 0.0f) / 20.0f), 0.0f, 1.0f); }

void SetEventVolume(Project& project, AudioEngine& engine, int32_t eventIndex, float db) {
    if (!ValidEvent(project, eventIndex)) return;
    const float gain = EventDbToGain(db);
    project.events[static_cast<size_t>(eventIndex)].gain = gain;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (RenderBlock& block : engine.blocks)
        if (block.eventIndex == eventIndex) block.eventGain = gain;
}

void ApplySyncOffset(Project& project, AudioEngine& engine, int32_t eventIndex, float offset) {
    if (!ValidEvent(project, eventIndex)) return;
    Event& e = project.events[static_cast<size_t>(eventIndex)];
    const float next = std::clamp(offset, 0.0f, std::max(0.0f, e.duration));
    const float delta = next - e.syncOffset;
    e.syncOffset = next;
    if (std::fabs(delta) <= 0.0001f) return;
    // A layer starts ahead of the event's time by the sync offset, so raising the offset from 0.5
    // to 0.8 moves its start 0.3 earlier. The engine's blocks below get the same shift.
    for (LayerResult& layer : project.results)
        if (layer.eventIdx == eventIndex) layer.startTime -= delta;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (RenderBlock& block : engine.blocks) {
        if (block.eventIndex != eventIndex) continue;
        block.start -= delta;
        block.originalStart -= delta;
    }
}

int32_t OffsetDragFrames(TimecodeFieldState& state, float mouseDeltaY) {
    // Two pixels make one frame, upward counting as positive. The fraction is carried over: 3
    // pixels up return 1 frame and leave 0.5 for the next call.
    state.dragRemainder -= mouseDeltaY * 0.5f;
    const auto n = static_cast<int32_t>(std::trunc(state.dragRemainder));
    if (n != 0) state.dragRemainder -= static_cast<float>(n);
    return n;
}

std::optional<float> TypedSyncOffset(const char* text, double fps, float duration) {
    const double t = ParseTimecode(text, fps);
    // A negative parse result gives no value, so it is never clamped to an offset of zero.
    if (t < 0.0) return std::nullopt;
    return std::clamp(static_cast<float>(t), 0.0f, std::max(0.0f, duration));
}

void ToggleEventBus(Project& project, AudioEngine& engine, int32_t eventIndex) {
    if (!ValidEvent(project, eventIndex)) return;
    PushUndo();
    Event& e = project.events[static_cast<size_t>(eventIndex)];
    const int32_t target = EventGroupIndex(e) == 2 ? 1 : 2;
    // When the target is already the kind's own group, -1 is stored, leaving no override.
    e.groupOverride = target == GroupIndexForKind(e.shape) ? -1 : target;
    e.stereo = project.trackGroups[static_cast<size_t>(target)].stereo;
    e.locked = false;
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    // Read through const access: only the layers whose group changes are written (and marked changed for
    // the undo snapshot), so the Undo of the switch puts back those alone.
    const auto& layers = std::as_const(project.results);
    const auto& events = std::as_const(project.events);
    const auto count = static_cast<int32_t>(layers.size());
    // Walks the layers of all events, not just this one, and skips those whose group already
    // matches.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t eventIdx = layers[static_cast<size_t>(i)].eventIdx;
        if (!ValidEvent(project, eventIdx)) continue;
        const int32_t group = EventGroupIndex(events[static_cast<size_t>(eventIdx)]);
        if (layers[static_cast<size_t>(i)].group == group) continue;
        LayerResult& layer = project.results[static_cast<size_t>(i)];
        // The group is set before RenormalizeLayerBlock receives the layer, and AssignTracks runs
        // once all groups are final.
        layer.group = group;
        RenormalizeLayerBlock(engine, layer, i);
    }
    AssignTracks(project);
}

// 24 semitones are the full variation, so 12 give 0.5; negative input gives 0.
float PitchVariationFromSemitones(float semitones) { return std::clamp(semitones / 24.0f, 0.0f, 1.0f); }

void TraceCurvesFromPicture(Project& project, int32_t eventIndex, const TraceResult& trace, float videoStartOffset) {
    if (!ValidEvent(project, eventIndex)) return;
    PushUndo();
    Event& e = project.events[static_cast<size_t>(eventIndex)];
    const float start = e.time - e.syncOffset;
    for (int32_t i = 0; i < kCurvePoints; ++i) {
        // Spreads the points from the event's start to its end, reached at point 255, then
        // subtracts the video's start to get a time within the picture trace.
        const float t = start + static_cast<float>(i) * e.duration / 255.0f - videoStartOffset;
        // A composite of 0.5 or more reaches full intensity, and the floor keeps every point above
        // zero. Brightness 0 to 1 maps to a weight of 0.3 to 0.8.
        e.intensity[static_cast<size_t>(i)] = std::clamp(2.0f * TraceCompositeAt(trace, t), 0.05f, 1.0f);
        e.weight[static_cast<size_t>(i)] = std::clamp(0.5f * TraceBrightnessAt(trace, t) + 0.3f, 0.05f, 0.95f);
    }
    e.locked = false;
}
