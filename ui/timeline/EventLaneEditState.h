#pragma once
// The event lane's edits without drawing: which event the pointer picks, the resize handle at an
// event's end, what a press does to the selection, the move and resize steps a held button runs every
// frame, and the end of a marquee. The timeline's lane input calls these with the pointer and the
// modifiers of the frame; they touch nothing of the toolkit, so tests run them with plain values.
//
// Moves shift the events, their layers and their render blocks in place (ShiftEventAudio, under the
// engine mutex) and reassign tracks; resizes unlock the event. Each gesture takes its one undo snapshot
// at the press. UI thread only, while the caller holds the project mutex.

#include <cstdint>
#include <vector>

#include "ui/timeline/TimelineViewState.h"

struct AppState;
struct AudioEngine;
struct Event;
struct Project;
struct VideoPlayer;

// Distances in points: a sync marker is picked within 10, an end within 6; a move starts beyond 3; a
// marquee of 5 or less is a click.
inline constexpr float kLaneSyncPick = 10.0f;
inline constexpr float kLaneResizeGrab = 6.0f;
inline constexpr float kLaneMoveDeadZone = 3.0f;
inline constexpr float kLaneMarqueeClick = 5.0f;

// Where the pointer is in the lane this frame. `rowOf` is the expanded lane's row of each event (null
// when the lane is collapsed: every event is on the pointer's row).
struct LanePointer {
    TimelineTrackArea area;
    const std::vector<int32_t>* rowOf = nullptr;
    int32_t row = 0;
    float x = 0.0f;
};

// The event a press at the pointer picks, or -1: the nearest sync marker within 10 points (ties: the
// lowest index); then, for a left press only, the primary event when its body is under the pointer;
// then the highest index whose body is under the pointer.
int32_t PickLaneEvent(const AppState& app, const std::vector<Event>& events, const LanePointer& p, bool leftPress);

// The event whose resize handle is under the pointer (nearest end, ties the lowest index), or -1. A
// handle is the end of a selected event that is not muted nor in a linked group, within 6 points.
int32_t ResizeHandleUnder(const AppState& app, const std::vector<Event>& events, const LanePointer& p);
// Any event offers a handle under the pointer (the hover cursor).
bool AnyResizeHandleUnder(const AppState& app, const std::vector<Event>& events, const LanePointer& p);

// Modifiers of a press.
struct LaneModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};

// A left press in the lane: a resize on a handle, else the pick's selection change (range, toggle, select
// with its group) or, on an event already selected, an armed move; with nothing picked a marquee begins
// at (x, y). Pushes the undo snapshot of a resize or a move. `order` is the events in time order.
void LaneLeftPress(AppState& app, const Project& project, const std::vector<int32_t>& order, const LanePointer& p,
                   float y, const LaneModifiers& mods);

// A right press: picks without preferring the primary event and selects an unselected pick with its
// group (unless Alt). Returns whether an event was picked (the context menu then opens).
bool LaneRightPress(AppState& app, const Project& project, const LanePointer& p, bool alt);

// The primary event's new time for a grab at `pointerTime` and the delta the selection moves by.
struct LaneMove {
    float target = 0.0f;  // snapped to the frame grid; the playhead goes here
    float delta = 0.0f;   // clamped so that no selected sync point leaves [0, duration]
};
LaneMove ComputeLaneMove(const std::vector<Event>& events, const AppState& app, float pointerTime, float fps,
                         float duration);

enum class LaneStep : int32_t {
    Idle,        // nothing to do (no valid primary or dragged event)
    Refused,     // a scene-linked event: the caller shows the not-allowed cursor and the tooltip
    InDeadZone,  // the move has not left its dead zone
    Applied,
};

// One frame of a held move: refusal, dead zone, snap, clamp, then the events, layers and blocks shifted
// and tracks reassigned when the delta is above 0.0001 s; the playhead (and a loaded video) follow the
// target while not playing. `player` may be null.
LaneStep LaneMoveStep(AppState& app, Project& project, AudioEngine& engine, VideoPlayer* player,
                      const TimelineTrackArea& area, float pointerX);

// The Clip's file length (seconds) that limits a resize, 0 when unknown.
float ClipFileLength(const Event& event);

// The new end, duration and pre-roll of a resized event for an end dragged to `pointerTime`. A Clip
// keeps its body start; other kinds keep the sync point and the pre-roll's share r of the body solved
// directly (duration = (end - time) / (1 - r)), except at r of 0.95 or more (or a body of 0.001 s or
// less), where the pre-roll stays and only the end moves. The duration is at least one frame; the end
// never passes the project's end nor, for a Clip, its file's end.
struct LaneResize {
    float end = 0.0f;
    float duration = 0.0f;
    float syncOffset = 0.0f;
};
LaneResize ComputeLaneResize(const Event& event, float pointerTime, float fps, float duration, float clipFileLength);

// One frame of a held resize of `laneResizeEvent`: refusal for a scene-linked event, else the new timing,
// the Clip's source duration, the playhead at the end (when not playing) and the event unlocked.
LaneStep LaneResizeStep(AppState& app, Project& project, VideoPlayer* player, float pointerTime);

// The end of a lane marquee: a span of 5 points or less clears the selection; a wider one selects every
// event whose body overlaps it (all rows), with linked groups unless Alt.
void EndLaneMarquee(AppState& app, const std::vector<Event>& events, const TimelineTrackArea& area, bool alt);

// Every gesture field back to rest (a frame in which the lane is not held).
void ResetLaneGesture(AppState& app);
