/*
 * Turns pointer movement over the timeline's weight and intensity lanes into edits of an event's
 * 256-entry curve, and works out how such curves are laid out on screen. CurveStrokeSample takes
 * one pointer position at a time: it finds the event under it, converts the position to a curve
 * place and value, and joins it to the previous sample. EndCurveStroke must follow the last
 * sample, because the smoothing and the reset of the stroke happen there. Between calls the stroke
 * lives in the app state's curveStrokeState. The other functions decide when drawing is allowed
 * and fit the view for draw mode.
 */
#include "ui/timeline/CurveDrawState.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/AppState.h"
#include "builder/LayerShaping.h"
#include "model/Project.h"
#include "model/Undo.h"

namespace {

// Event indices are kept in the app state as bare numbers and may outlive their event, so they are
// checked before use. The negative test comes first because the cast would turn -1 into a huge
// size.
bool Valid(int32_t index, const std::vector<Event>& events) {
    return index >= 0 && static_cast<size_t>(index) < events.size();
}

// The body starts ahead of the event's time by the sync offset: time 10, offset 2 and duration 5
// give a body from 8 to 13.
float BodyStart(const Event& e) { return e.time - e.syncOffset; }
float BodyEnd(const Event& e) { return e.time - e.syncOffset + e.duration; }

Curve256& LaneCurve(Event& e, CurveLane lane) { return lane == CurveLane::Weight ? e.weight : e.intensity; }

// Each lane has its own active flag, while the last point, the touched range and the event are
// shared by both.
bool& LaneFlag(CurveStrokeState& s, CurveLane lane) {
    return lane == CurveLane::Weight ? s.weightStrokeActive : s.intensityStrokeActive;
}

// Smooths the curve the stroke drew into last over the indices it touched, and forgets both.
void FinishStrokeCurve(CurveStrokeState& s, Project& project) {
    // The event may have gone since the last sample, and an untouched range has its low end above
    // its high end; in both cases only the reset below is done.
    if (Valid(s.strokeEvent, project.events) && s.strokeMinIndex <= s.strokeMaxIndex) {
        Event& e = project.events[static_cast<size_t>(s.strokeEvent)];
        SmoothCurve(LaneCurve(e, static_cast<CurveLane>(s.strokeLane)), s.strokeMinIndex, s.strokeMaxIndex);
    }
    s.strokeEvent = -1;
    s.strokeLastT = -1.0f;
    s.strokeLastValue = -1.0f;
    // 256 and -1 form an empty range, so the first entry touched becomes both ends through min and
    // max. The -1 in strokeLastT likewise means there is no earlier point to join.
    s.strokeMinIndex = 256;
    s.strokeMaxIndex = -1;
}

}  // namespace

// Draws a straight line from the last point to the new one as a row of soft dabs, and widens `low`
// and `high` to cover them. A negative lastX means no last point, giving a single dab at x. The
// range is never narrowed, so a caller can gather a whole stroke in it.
void RasterizeDrawnCurve(Curve256& curve, float x, float v, float lastX, float lastV, int32_t& low, int32_t& high) {
    int32_t n = 1;
    // Two dabs per curve entry leave no gaps in a fast stroke: going from 0.25 to 0.5 crosses 64
    // entries in 128 dabs.
    if (lastX >= 0.0f) n = std::max(static_cast<int32_t>(2.0f * 256.0f * std::fabs(x - lastX)), 1);
    for (int32_t s = 0; s < n; ++s) {
        float px = x;
        float pv = v;
        if (lastX >= 0.0f && n >= 2) {
            // Counting from s + 1 skips the old point, which already has its dab, and lands the
            // last one exactly on the new point.
            const float f = static_cast<float>(s + 1) / static_cast<float>(n);
            px = lastX + (x - lastX) * f;
            pv = lastV + (v - lastV) * f;
        }
        // x = 0.5 gives entry 128, and x = 1 gives 256, one past the end. The limits below then
        // leave 253 to 255, so the last entries can still be drawn.
        const auto c = static_cast<int32_t>(px * 256.0f);
        const int32_t first = std::max(c - 3, 0);
        const int32_t last = std::min(c + 3, 255);
        for (int32_t i = first; i <= last; ++i) {
            const float d = static_cast<float>(std::abs(i - c)) / 3.0f;
            // The pull towards the drawn value falls off with distance: 1 at the centre, then
            // about 0.89, 0.56 and 0 at three entries away, so the outermost entries count as
            // touched but keep their value.
            const float w = 1.0f - d * d;
            float& value = curve[static_cast<size_t>(i)];
            value = value * (1.0f - w) + pv * w;
        }
        low = std::min(low, first);
        high = std::max(high, last);
    }
}

// Runs a bell-shaped average over seven entries twice, changing only entries from `low` to `high`.
// An empty range such as 256 to -1 changes nothing.
void SmoothCurve(Curve256& curve, int32_t low, int32_t high) {
    std::array<float, 7> weights{};
    float sum = 0.0f;
    for (int32_t k = -3; k <= 3; ++k) {
        const float t = static_cast<float>(k) / 3.0f;
        // The weights come to 1 in the middle, then about 0.80, 0.41 and 0.14. Dividing by their
        // sum later, about 3.69, keeps a flat curve flat.
        weights[static_cast<size_t>(k + 3)] = std::exp(-2.0f * t * t);
        sum += weights[static_cast<size_t>(k + 3)];
    }
    const int32_t first = std::max(low, 0);
    const int32_t last = std::min(high, 255);
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass reads from a copy; working in place would mix already smoothed neighbours into
        // the entries after them.
        const Curve256 copy = curve;
        for (int32_t i = first; i <= last; ++i) {
            float acc = 0.0f;
            for (int32_t k = -3; k <= 3; ++k) {
                // Past either end the first or last entry is repeated, so the curve is not pulled
                // towards zero there.
                acc += weights[static_cast<size_t>(k + 3)] * copy[static_cast<size_t>(std::clamp(i + k, 0, 255))];
            }
            curve[static_cast<size_t>(i)] = acc / sum;
        }
    }
}

namespace {

// The primary event's kind, -1 without a valid primary event.
int32_t PrimaryShape(const AppState& app, const Project& project) {
    return Valid(app.primaryEventIndex, project.events) ? project.events[static_cast<size_t>(app.primaryEventIndex)].shape
                                                        : -1;
}

}  // namespace

bool DrawModePossible(const AppState& app, const Project& project) {
    return DrawModePossible(app, PrimaryShape(app, project));
}

bool DrawModePossible(const AppState& app, int32_t primaryShape) {
    if (app.selectedEvents.size() != 1) return false;
    // A missing primary event arrives here as -1, which is neither kind and therefore passes.
    return primaryShape != kKindSpot && primaryShape != kKindClip;
}

const char* DrawButtonTooltip(const AppState& app, const Project& project) {
    return DrawButtonTooltip(app, PrimaryShape(app, project));
}

// Runs the same tests in the same order as DrawModePossible, so the text names the reason for a
// refusal; a change to one needs the other.
const char* DrawButtonTooltip(const AppState& app, int32_t primaryShape) {
    if (app.selectedEvents.size() != 1) return "Select a single event to draw";
    if (primaryShape == kKindSpot) return "Draw mode not available for Spot";
    if (primaryShape == kKindClip) return "Draw mode not available for Clips";
    return "Toggle curve draw mode (or hold Alt)";
}

void ToggleDrawMode(AppState& app, const Project& project) {
    if (app.drawMode) {
        LeaveDrawMode(app);
        return;
    }
    app.drawMode = true;
    // With nothing selected the mode still turns on, but the view is neither changed nor saved.
    if (app.selectedEvents.empty()) return;
    // Saved before the lane mode and the view change below, so that the earlier values are what is
    // kept.
    app.drawModeSavedViewStart = app.viewStart;
    app.drawModeSavedViewDuration = app.viewDuration;
    app.drawModeSavedLaneMode = app.timelineLaneMode;
    app.timelineLaneMode = 2;
    // Start values from beyond the opposite ends: if no selected index is valid, `lo` stays above
    // `hi` and the view is not fitted.
    float lo = 1e9f;
    float hi = -1e9f;
    for (const int32_t index : app.selectedEvents) {
        if (!Valid(index, project.events)) continue;
        const Event& e = project.events[static_cast<size_t>(index)];
        lo = std::min(lo, BodyStart(e));
        hi = std::max(hi, BodyEnd(e));
    }
    app.drawModeExtentStart = lo;
    app.drawModeExtentEnd = hi;
    if (lo < hi) FitViewToDrawnEvent(app, project.totalDuration);
    app.drawModeSavedViewValid = true;
}

bool CurveDrawingAllowed(const AppState& app, const Project& project, CurveLane lane, bool altHeld) {
    return CurveDrawingAllowed(app, PrimaryShape(app, project), lane, altHeld);
}

bool CurveDrawingAllowed(const AppState& app, int32_t primaryShape, CurveLane lane, bool altHeld) {
    // Alt permits drawing in either lane without draw mode, whatever the primary event's kind.
    // Otherwise draw mode is needed, and a Bloom then takes only the weight lane.
    if (altHeld) return true;
    if (!app.drawMode) return false;
    if (lane == CurveLane::Weight) return true;
    return primaryShape != kKindBloom;
}

// Returns the index of the event drawn into, or -1 when this sample drew nothing. The stroke stays
// active after -1, so the pointer may cross a gap and go on.
int32_t CurveStrokeSample(AppState& app, Project& project, CurveLane lane, const CurveLanePointer& p) {
    CurveStrokeState& s = app.curveStrokeState;
    bool& active = LaneFlag(s, lane);
    // The undo step is pushed on the first sample only, before any curve changes, so a whole
    // stroke is undone at once however many samples it has.
    if (!active) {
        active = true;
        s.strokeLastT = -1.0f;
        s.strokeLastValue = -1.0f;
        s.strokeMinIndex = 256;
        s.strokeMaxIndex = -1;
        s.strokeEvent = -1;
        PushUndo();
    }
    const float t = TimelineXToTime(app, p.area, p.x);
    int32_t target = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(project.events.size()); ++i) {
        const Event& e = project.events[static_cast<size_t>(i)];
        // The first match in list order wins where bodies overlap, and both ends of a body count
        // as inside.
        if (app.selectedEvents.count(i) == 0 || e.shape == kKindClip || BodyStart(e) > t || t > BodyEnd(e)) continue;
        if (lane == CurveLane::Weight ? e.shape == kKindBed : e.intensityMode != 2) continue;
        target = i;
        break;
    }
    // The last point is kept here, so coming back to the same curve joins across the gap with a
    // straight line.
    if (target < 0) return -1;
    Event& e = project.events[static_cast<size_t>(target)];
    const float xs = TimelineTimeToX(app, p.area, BodyStart(e));
    const float w = TimelineTimeToX(app, p.area, BodyEnd(e)) - xs;
    // A body under 2 pixels wide is too narrow to place a point in, and a width of zero would
    // break the division below.
    if (w < 2.0f) return -1;
    // Moving on to another curve: the one left behind is finished, and no line joins the two.
    if (s.strokeEvent >= 0 && (s.strokeEvent != target || s.strokeLane != static_cast<int32_t>(lane))) {
        // This also resets the last point to -1, which is why the next dab starts afresh.
        FinishStrokeCurve(s, project);
    }
    const float x = std::clamp((p.x - xs) / w, 0.0f, 1.0f);
    // Screen y grows downwards, hence the 1 minus: with the lane top at 50 and a height of 80, y =
    // 70 gives 0.75.
    const float v = std::clamp(1.0f - (p.y - p.laneTop) / p.laneHeight, 0.0f, 1.0f);
    float value = v;
    if (lane == CurveLane::Weight) {
        // Stores the value that will show under the pointer once the offset is added again:
        // pointing at 0.7 with an offset of 0.2 stores 0.5. The clamp limits what can be reached.
        value = std::clamp(v - e.weightOffset, 0.0f, 1.0f);
    } else if (e.intensityScale > 0.001f) {
        // The same idea for a scale: 0.6 at scale 2 stores 0.3. At a scale of almost zero the
        // division is skipped and the pointer's value is stored as it is.
        value = std::clamp(v / e.intensityScale, 0.0f, 1.0f);
    }
    RasterizeDrawnCurve(LaneCurve(e, lane), x, value, s.strokeLastT, s.strokeLastValue, s.strokeMinIndex, s.strokeMaxIndex);
    s.strokeLastT = x;
    s.strokeLastValue = value;
    s.strokeEvent = target;
    s.strokeLane = static_cast<int32_t>(lane);
    return target;
}

bool EndCurveStroke(AppState& app, Project& project, CurveLane lane) {
    CurveStrokeState& s = app.curveStrokeState;
    bool& active = LaneFlag(s, lane);
    if (!active) return false;
    // Finished before the flag is cleared, and on the curve drawn into last. Returning false means
    // that no stroke was active in this lane.
    FinishStrokeCurve(s, project);
    active = false;
    return true;
}

// Takes the first event in list order whose body holds the time, ends included. Unlike the search
// in CurveStrokeSample it looks at neither the selection nor the kind.
int32_t CurveLaneEventAt(const Project& project, float time) {
    for (int32_t i = 0; i < static_cast<int32_t>(project.events.size()); ++i) {
        const Event& e = project.events[static_cast<size_t>(i)];
        if (BodyStart(e) <= time && time <= BodyEnd(e)) return i;
    }
    return -1;
}

// Splits the visible part of an event into even steps. An event under 2 pixels wide, or one
// outside the clip range, comes back without steps.
CurveBandLayout LayOutCurveBand(float xStart, float xEnd, float clipLeft, float clipRight) {
    CurveBandLayout b;
    if (xEnd - xStart < 2.0f) return b;
    b.left = std::max(clipLeft, xStart);
    b.right = std::min(clipRight, xEnd);
    if (b.left >= b.right) return b;
    const float width = b.right - b.left;
    // The step grows with the width, so the count stays below 180 however far the view is zoomed
    // in: 100 pixels give 50 steps of 2, and 650 give 130 steps of 5.
    b.step = std::max(2.0f, std::trunc(width / 120.0f));
    b.count = static_cast<int32_t>(width / b.step);
    if (b.count < 1) return b;
    // The steps end up to one step short of the event's end; a last, shorter segment reaches it.
    const float reached = b.left + static_cast<float>(b.count) * b.step;
    // A width of 243 gives 121 steps of 2 and a tail of 1. Remainders up to 0.01 are taken as
    // rounding and dropped.
    b.tail = b.right - reached > 0.01f ? b.right - reached : 0.0f;
    return b;
}

// xStart and xEnd are the event's own edges, not the clipped ones, so the curve keeps its place
// when part of the event is scrolled away. At x = 150 in 100 to 300 the curve is read at 0.25; a
// value of 0.5 there with scale 1.2 and offset 0.1 gives 0.7.
float CurveBandValue(const Curve256& curve, float x, float xStart, float xEnd, float scale, float offset) {
    const float span = xEnd - xStart;
    const float u = span > 0.0f ? (x - xStart) / span : 0.0f;
    return std::clamp(CurveAt(curve, u) * scale + offset, 0.0f, 1.0f);
}
