/*
 * Every function here except the layer count works on one shared pair in AppState, the view's
 * start and length in seconds. The two mappings only read the pair, while zoom, scroll, pan and
 * playhead following rewrite it within the project's duration. Draw mode narrows zoom and pan to
 * the drawn extent, but only while a saved view exists, and leaving the mode puts that saved view
 * back.
 */
#include "ui/timeline/TimelineViewState.h"

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "model/TextHelpers.h"

namespace {

float ViewLength(const AppState& app) { return app.viewDuration; }

// Bounds of the view start in draw mode: 5 % of the drawn extent either side of it.
void DrawModeStartBounds(const AppState& app, float length, float& low, float& high) {
    // An extent of 10 to 14 s gives a margin of 0.2. With a view of 4.4 s both bounds come to 9.8,
    // so the start is pinned. A view longer than 1.1 times the extent puts high below low, which
    // the caller has to handle.
    const float margin = 0.05f * (app.drawModeExtentEnd - app.drawModeExtentStart);
    low = std::max(0.0f, app.drawModeExtentStart - margin);
    high = std::max(0.0f, app.drawModeExtentEnd - length + margin);
}

bool DrawModeLimitsView(const AppState& app) { return app.drawMode && app.drawModeSavedViewValid; }

}  // namespace

float TimelineTimeToX(const AppState& app, const TimelineTrackArea& area, float t) {
    return area.left + (t - app.viewStart) / ViewLength(app) * area.width;
}

float TimelineXToTime(const AppState& app, const TimelineTrackArea& area, float x) {
    return app.viewStart + (x - area.left) / area.width * ViewLength(app);
}

void ZoomTimelineAbout(AppState& app, float factor, float anchorTime, float duration) {
    // Rejecting bad input before the first write keeps a NaN out of the stored view.
    if (!std::isfinite(factor) || factor <= 0.0f || !std::isfinite(anchorTime) || !std::isfinite(duration)) return;
    const bool drawView = DrawModeLimitsView(app);
    const float drawnSpan = app.drawModeExtentEnd - app.drawModeExtentStart;
    float longest = std::max(duration, kMinViewLength);
    if (drawView && drawnSpan > kMinViewLength) longest = std::min(1.1f * drawnSpan, longest);

    // A stored length that is not finite is replaced by the longest allowed one, so zooming
    // recovers from it.
    const float current = std::isfinite(app.viewDuration) ? app.viewDuration : longest;
    const float length = std::clamp(current * factor, kMinViewLength, std::max(kMinViewLength, longest));
    // The anchor's place must be taken from the old length, before it is overwritten. With start
    // 10, length 4, anchor 11 and factor 0.5 the fraction is 0.25, the new length 2 and the new
    // start 10.5, so the anchor is still a quarter of the way in.
    const float fraction = current > 0.0f ? (anchorTime - app.viewStart) / current : 0.5f;
    app.viewDuration = length;
    float start = std::clamp(anchorTime - length * fraction, 0.0f, std::max(0.0f, duration - length));
    // std::clamp lets a NaN through, because comparisons with NaN are false.
    if (!std::isfinite(start)) start = 0.0f;
    if (drawView) {
        float low = 0.0f;
        float high = 0.0f;
        DrawModeStartBounds(app, length, low, high);
        // The bounds can cross for a very short event, which std::clamp does not allow. Here low
        // wins.
        start = start < low ? low : std::min(start, std::max(low, high));
    }
    app.viewStart = start;
}

void ScrollTimelineView(AppState& app, float pointerDx, float barWidth, float duration) {
    // The negated comparison also turns away a NaN width.
    if (!std::isfinite(pointerDx) || !(barWidth >= 1.0f) || !std::isfinite(duration)) return;
    const float moved = app.viewStart + pointerDx / barWidth * duration;
    app.viewStart = std::clamp(moved, 0.0f, std::max(duration - app.viewDuration, 0.0f));
}

void PanTimelineView(AppState& app, float pointerDx, float trackWidth, float duration, bool drawModeBounds) {
    if (!std::isfinite(pointerDx) || !(trackWidth >= 1.0f) || !std::isfinite(duration)) return;
    float low = 0.0f;
    float high = std::max(duration - app.viewDuration, 0.0f);
    if (drawModeBounds && DrawModeLimitsView(app)) {
        const float margin = 0.05f * (app.drawModeExtentEnd - app.drawModeExtentStart);
        low = std::max(app.drawModeExtentStart - margin, 0.0f);
        // Raising high to at least low keeps the range valid for std::clamp when the view is
        // longer than the extent with its margins.
        high = std::max(app.drawModeExtentEnd + margin - app.viewDuration, low);
    }
    // The minus sign makes the content follow the pointer: dragging right shows earlier times.
    const float moved = app.viewStart - pointerDx / trackWidth * app.viewDuration;
    app.viewStart = std::clamp(moved, low, high);
}

void FollowPlayhead(AppState& app, float duration) {
    if (!app.isPlaying) return;
    if (app.playheadTime < app.viewStart) {
        app.viewStart = std::max(app.playheadTime - 0.1f * app.viewDuration, 0.0f);
    } else if (app.playheadTime > app.viewStart + app.viewDuration) {
        // For a view of 10 to 20 s and the playhead at 20.5, the start becomes 11.5. Near the end
        // of the project the second bound takes over and the playhead lands further right than 90
        // %.
        app.viewStart = std::min(app.playheadTime - 0.9f * app.viewDuration, std::max(duration - app.viewDuration, 0.0f));
    }
}

void LeaveDrawMode(AppState& app) {
    app.drawMode = false;
    if (app.drawModeSavedViewValid) {
        app.viewStart = app.drawModeSavedViewStart;
        app.viewDuration = app.drawModeSavedViewDuration;
        app.timelineLaneMode = app.drawModeSavedLaneMode;
        // Clearing the flag means a second call cannot restore the same view over later changes.
        app.drawModeSavedViewValid = false;
    }
}

bool EndDrawModeUnlessSingleSelection(AppState& app) {
    if (!app.drawMode || app.selectedEvents.size() == 1) return false;
    LeaveDrawMode(app);
    return true;
}

void FitViewToDrawnEvent(AppState& app, float duration) {
    const float start = app.drawModeExtentStart;
    const float end = app.drawModeExtentEnd;
    const float margin = 0.05f * (end - start);
    // This overwrites the current view without saving it, so a view that is to come back must
    // already be in the saved fields.
    app.viewStart = std::max(start - margin, 0.0f);
    app.viewDuration = ClampFloat(end - start + 2.0f * margin, kMinViewLength, duration);
}

int32_t VisibleLayerCount(const LayerCountInputs& in) {
    if (!in.projectLocked) return 0;
    int32_t count = in.layerCount;
    // An incremental build takes precedence when both flags are set.
    if (in.incremental) {
        count = in.publishedLayers;
    } else if (in.liveOnTimeline) {
        count = in.renderedLayers;
    }
    return std::clamp(count, 0, std::max(in.layerCount, 0));
}
