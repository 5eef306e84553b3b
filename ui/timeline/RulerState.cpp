/*
 * Chooses the ruler's tick spacing, turns pointer positions into frame-snapped times and edits the
 * work area's two markers in AppState. RulerPressAt tells which marker a press takes; while it is
 * dragged, DragWorkAreaMarker moves the one workAreaDrag names and copies both times to the
 * selected scene. Clicks set or unset a marker at the playhead and deselect the scene.
 */
#include "ui/timeline/RulerState.h"

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "model/FrameRate.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

// Must stay ascending, because RulerStep takes the first entry that is long enough.
constexpr float kSteps[] = {0.1f, 0.25f, 0.5f, 1.0f, 2.0f, 5.0f, 10.0f, 15.0f,
                            30.0f, 60.0f, 120.0f, 300.0f, 600.0f, 900.0f, 1800.0f, 3600.0f};

// A negative bound means unset; one that is not a number also fails this test.
bool Set(float bound) { return bound >= 0.0f; }

}  // namespace

float RulerStep(float trackWidth, float viewLength) {
    const float pointsPerSecond = trackWidth / viewLength;
    // The negated comparison also catches a result that is not a number, such as 0 / 0 from an
    // empty track and view.
    if (!(pointsPerSecond > 0.0f) || !std::isfinite(pointsPerSecond)) return 3600.0f;
    // Ticks stay at least 80 points apart: 1000 points showing 60 s need 4.8 s or more, so the
    // step is 5.
    const float shortest = 80.0f / pointsPerSecond;
    for (const float step : kSteps) {
        if (step >= shortest) return step;
    }
    return 3600.0f;
}

float TimelineFrameRate(float fps) { return static_cast<float>(ExactFrameRateValue(fps)); }

float SnapToFrame(float t, float fps) {
    const float rate = TimelineFrameRate(fps);
    return std::round(t * rate) / rate;
}

float RulerTimeAt(const AppState& app, const TimelineTrackArea& area, float x, float duration, float fps) {
    float t = TimelineXToTime(app, area, x);
    // std::clamp would let a value that is not a number through, so this must come first.
    if (!std::isfinite(t)) t = 0.0f;
    return SnapToFrame(std::clamp(t, 0.0f, std::max(0.0f, duration)), fps);
}

RulerPress RulerPressAt(const AppState& app, const TimelineTrackArea& area, float x) {
    if (!WorkAreaIsValid(app)) return RulerPress::Deselect;
    if (std::fabs(x - TimelineTimeToX(app, area, app.workAreaIn)) < kMarkerGrab) return RulerPress::DragIn;
    if (std::fabs(x - TimelineTimeToX(app, area, app.workAreaOut)) < kMarkerGrab) return RulerPress::DragOut;
    return RulerPress::Deselect;
}

bool RulerNearMarker(const AppState& app, const TimelineTrackArea& area, float x) {
    return RulerPressAt(app, area, x) != RulerPress::Deselect;
}

void ClearSelectionFromRuler(AppState& app) {
    app.selectedEvents.clear();
    app.primaryEventIndex = -1;
}

void ClickWorkAreaIn(AppState& app) {
    if (Set(app.workAreaIn)) {
        app.workAreaIn = -1.0f;
    } else {
        app.workAreaIn = app.playheadTime;
        // An in marker at or past the out marker would leave no range, so the out marker is unset:
        // playhead 5 with out at 4 keeps only in.
        if (Set(app.workAreaOut) && app.playheadTime >= app.workAreaOut) app.workAreaOut = -1.0f;
    }
    // With no scene selected, CarryWorkAreaToScene writes nothing, so later drags leave that
    // scene's times alone.
    app.selectedScene = -1;
}

void ClickWorkAreaOut(AppState& app) {
    if (Set(app.workAreaOut)) {
        app.workAreaOut = -1.0f;
    } else {
        app.workAreaOut = app.playheadTime;
        if (Set(app.workAreaIn) && app.workAreaIn >= app.playheadTime) app.workAreaIn = -1.0f;
    }
    app.selectedScene = -1;
}

bool MoveWorkAreaMarker(AppState& app, float t) {
    if (app.workAreaDrag == 1) {
        app.workAreaIn = t;
        // Unlike a click, a drag keeps the other marker and stops just short of it: out at 8 and t
        // at 9 put in at 7.99.
        if (Set(app.workAreaOut) && t >= app.workAreaOut) app.workAreaIn = app.workAreaOut - 0.01f;
    } else if (app.workAreaDrag == 2) {
        app.workAreaOut = t;
        if (Set(app.workAreaIn) && app.workAreaIn >= t) app.workAreaOut = app.workAreaIn + 0.01f;
    } else {
        return false;
    }
    return true;
}

void CarryWorkAreaToScene(const AppState& app, std::vector<Scene>& scenes) {
    if (app.selectedScene >= 0 && static_cast<size_t>(app.selectedScene) < scenes.size()) {
        Scene& scene = scenes[static_cast<size_t>(app.selectedScene)];
        scene.inTime = app.workAreaIn;
        scene.outTime = app.workAreaOut;
    }
}

void DragWorkAreaMarker(AppState& app, std::vector<Scene>& scenes, float t) {
    if (MoveWorkAreaMarker(app, t)) CarryWorkAreaToScene(app, scenes);
}
