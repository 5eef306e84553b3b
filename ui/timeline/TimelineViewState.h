#pragma once
// The timeline's visible time range (AppState::viewStart and viewDuration): the mapping between time and
// x across the track area, and every change of the range (zoom, scroll bar, middle-button pan, following
// the playhead, the end of draw mode). Also how many layers a timeline frame may show.
//
// Names of the view state: the playhead is `playheadTime`, playback `isPlaying`, the view length
// `viewDuration`, the lane mode `timelineLaneMode`; draw mode keeps its view in `drawModeSaved…` and
// limits the view to `drawModeExtentStart`..`drawModeExtentEnd`. UI thread only.

#include <cstdint>

struct AppState;

// Shortest view, seconds.
inline constexpr float kMinViewLength = 0.5f;

// Horizontal place of the track area in screen points, worked out at the start of each timeline frame.
// The width is at least 1 point, so the mapping never divides by zero in a narrow window.
struct TimelineTrackArea {
    float left = 0.0f;
    float width = 1.0f;
};

// The x of time `t`: left + (t - viewStart) / viewDuration × width. Reads the view at each call, so a
// change of the view during a frame shows in the lanes drawn after it. Neither mapping clamps.
float TimelineTimeToX(const AppState& app, const TimelineTrackArea& area, float t);
// The time at `x`: viewStart + (x - left) / width × viewDuration.
float TimelineXToTime(const AppState& app, const TimelineTrackArea& area, float x);

// Multiplies the view length by `factor` about `anchorTime`, which keeps its place in the view. The
// length stays within [0.5 s, max(duration, 0.5 s)] and the view inside [0, duration]; in draw mode the
// view stays with the drawn event (at most 1.1 × its extent when that is longer than 0.5 s, start kept
// within 5 % margins around it). A factor, anchor or duration that is not a finite number (or a factor
// not above 0) changes nothing.
void ZoomTimelineAbout(AppState& app, float factor, float anchorTime, float duration);

// The scroll bar: moves the view by `pointerDx` points of a bar `barWidth` wide standing for the whole
// duration, kept inside [0, max(duration - viewDuration, 0)].
void ScrollTimelineView(AppState& app, float pointerDx, float barWidth, float duration);

// Middle-button pan: the view follows the pointer's movement across a track area `trackWidth` wide. In
// draw mode (unless `drawModeBounds` is false, as in the trace view) the start stays within 5 % of the
// drawn event's extent.
void PanTimelineView(AppState& app, float pointerDx, float trackWidth, float duration, bool drawModeBounds = true);

// While playing, brings the playhead back into view: left of the view it lands at 10 % of the width,
// right of it at 90 %.
void FollowPlayhead(AppState& app, float duration);

// Draw mode ends by itself when the selection does not hold exactly one event: the saved view and lane
// mode come back when they were saved. Returns whether draw mode ended.
bool EndDrawModeUnlessSingleSelection(AppState& app);
// Leaves draw mode: the saved view and lane mode come back when they were saved.
void LeaveDrawMode(AppState& app);

// Sets the view to the drawn event's extent with 5 % margins: the length within [0.5 s, duration] (0.5 s
// when the duration is shorter).
void FitViewToDrawnEvent(AppState& app, float duration);

// What a timeline frame knows of the layers being built or rendered.
struct LayerCountInputs {
    bool incremental = false;     // the busy job publishes layers one by one
    bool liveOnTimeline = false;  // the busy job renders layers the timeline shows as they come
    int32_t publishedLayers = 0;  // the project's count of layers an incremental build keeps in place
    int32_t renderedLayers = 0;   // the engine's count of layers rendered so far
    int32_t layerCount = 0;       // layers in the project
    bool projectLocked = true;    // the frame holds the project mutex
};

// How many layers, from the front of the layer list, the frame may show: the published count while an
// incremental build runs, the rendered count while a live render runs, else all; never more than there
// are, and none when the frame could not take the project mutex.
int32_t VisibleLayerCount(const LayerCountInputs& in);
