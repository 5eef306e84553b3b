#pragma once
// What the parts of the timeline panel share within one frame of DrawTimeline: the panel's geometry,
// the fonts, and the values worked out once at the start of the frame. Built by DrawTimeline, passed to
// each part by reference and dropped at the end of the frame. UI thread only.

#include <imgui.h>

#include <cstdint>
#include <vector>

#include "model/Event.h"
#include "ui/timeline/EventLaneState.h"
#include "ui/timeline/TimelineLayoutState.h"
#include "ui/timeline/TimelineViewState.h"

struct AppState;
struct Project;
struct VideoPlayer;

struct TimelineFrame {
    AppState* app = nullptr;
    Project* project = nullptr;
    VideoPlayer* player = nullptr;
    ImDrawList* draw = nullptr;  // the "##timeline" child's list, clipped to the panel
    ImVec2 origin;               // the panel's top-left corner
    float width = 0.0f;
    float height = 0.0f;
    TimelineLayout lay;
    TimelineTrackArea area;
    float duration = 0.0f;  // the project's
    float fps = 25.0f;      // the project's frame rate, 25 when not positive
    bool traceView = false;
    bool expanded = false;  // the expanded event lane is shown
    bool projectLocked = false;
    bool hasResults = false;     // the project has built layers, as the last frame holding the project mutex saw
    bool layersEditable = true;
    int32_t visibleLayers = 0;
    ImFont* smallFont = nullptr;  // never null: the current font when no small font is set
    float smallSize = 13.0f;
    // What the lanes draw of each event, by event index, and the event indices by time: taken in this frame
    // when it holds the project mutex, else last taken. The lanes read the events only through these
    // (`project->events` only where `projectLocked`); the event lane writes the names it draws.
    std::vector<LaneEventView>* events = nullptr;
    const std::vector<int32_t>* timeOrder = nullptr;
    int32_t eventViewTakes = 0;  // how often this frame took them (TakeTimelineEventViews)
};

// Takes the lanes' views of the events and their time order from the project, in a frame holding the project
// mutex: at the frame's start, and again when the frame's own input changed the event list after that.
void TakeTimelineEventViews(TimelineFrame& f);

// The event lane's rows this frame: `rowOf` is each event's row of the expanded lane (null collapsed).
struct EventLaneRows {
    float top = 0.0f;
    float height = 0.0f;
    float rowHeight = 0.0f;
    const std::vector<int32_t>* rowOf = nullptr;
};

// The parts, in the order DrawTimeline calls them.
void DrawTimelineRuler(TimelineFrame& f);       // ticks, bands, scrubbing, In and Out
void DrawTimelineLanes(TimelineFrame& f);       // scene, event, weight and intensity lanes
void DrawEmptyTimelinePrompt(TimelineFrame& f);
// While the Trace tab is active (and the event lane is not expanded), over the track region: the live
// preview, the curve with its slice line, the suggestions, their keys, rubber band and "##traceMarkerCtx".
void DrawTimelineTraceView(TimelineFrame& f);
// The weight and intensity lanes: bands, names, strokes, clicks, draw mode's guides and frame.
void DrawTimelineCurveLanes(TimelineFrame& f);
// One event's 256-point curve as a band under a line between x start and x end (either may lie outside the
// view), clipped to [clip left, clip right]; the value drawn is curve × scale + offset within 0..1. Heat
// colours the band by value with the weight colours; alpha scales every alpha.
void DrawCurveLane(ImDrawList* draw, const Curve256& curve, float xStart, float xEnd, float top, float height,
                   float clipLeft, float clipRight, uint32_t color, bool emphasised, float scale, float offset, bool heat,
                   float alpha);
// Presses, drags and the context menu of the event lane; called by the lanes before the events are drawn.
void HandleEventLaneInput(TimelineFrame& f, const EventLaneRows& rows);
void DrawTimelineOverlays(TimelineFrame& f);    // work-area shading, playhead, seek strip, zone, follow
void DrawTimelineBottomBar(TimelineFrame& f);

// The scene lane (drawn by DrawTimelineLanes in the lane's place) and its background popup "##sceneRecipe".
void DrawSceneLane(TimelineFrame& f);
void DrawSceneBackgroundPopup(TimelineFrame& f);
// Starts dragging edge `edge` (0 in, 1 out) of scene `scene` with one undo snapshot (taken with the drag's
// first change); the lane runs the drag every frame until the left button is released, and moves the edge
// only in frames holding the project mutex.
void StartSceneEdgeDrag(int32_t scene, int32_t edge);
bool SceneEdgeDragRunning();
// The hint's fade (0..1) after the last frame; the scene the background popup was last placed for.
float SceneLaneHintValue();
int32_t& SceneRecipePlacedFor();

// Text in `font` at `size`, measured.
inline ImVec2 MeasureText(ImFont* font, float size, const char* text) {
    return font->CalcTextSizeA(size, 3.0e38f, 0.0f, text);
}
