/*
 * Turns the pointer's place over the event lane into selection changes, moves, resizes and
 * marquees on the project's events. LaneLeftPress decides which gesture a press begins and stores
 * what it needs in AppState: the event to resize, the press time and the grab offset, or the
 * marquee's corners. On later frames LaneMoveStep and LaneResizeStep read those fields, let
 * ComputeLaneMove or ComputeLaneResize work out the timing, and write it to the events. The press
 * must come first, because the steps take no undo snapshot of their own. ResetLaneGesture then
 * readies the move and resize fields for the next press.
 */
#include "ui/timeline/EventLaneEditState.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/WaveformPeaks.h"
#include "builder/EventShifts.h"
#include "builder/Tracks.h"
#include "model/Event.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/RulerState.h"
#include "ui/timeline/SelectionState.h"

namespace {

bool Valid(int32_t index, const std::vector<Event>& events) {
    return index >= 0 && static_cast<size_t>(index) < events.size();
}

// An index beyond the end of rowOf counts as off the row, so a row list shorter than the event
// list is not read past its end.
bool OnRow(const LanePointer& p, int32_t index) {
    if (p.rowOf == nullptr) return true;
    const auto i = static_cast<size_t>(index);
    return i < p.rowOf->size() && (*p.rowOf)[i] == p.row;
}

// An event's time is its sync point, which lies syncOffset after the body's start: time 10,
// syncOffset 2 and duration 5 give a body from 8 to 13.
float BodyStart(const Event& e) { return e.time - e.syncOffset; }
float BodyEnd(const Event& e) { return e.time - e.syncOffset + e.duration; }

bool BodyUnder(const AppState& app, const Event& e, const LanePointer& p) {
    return TimelineTimeToX(app, p.area, BodyStart(e)) <= p.x && p.x <= TimelineTimeToX(app, p.area, BodyEnd(e));
}

// The event is fetched before any test, so the caller must check the index with Valid first.
// `distance` is written only once the selection, mute, group and row tests have passed.
bool OffersHandle(const AppState& app, const std::vector<Event>& events, int32_t index, const LanePointer& p,
                  float& distance) {
    const Event& e = events[static_cast<size_t>(index)];
    if (app.selectedEvents.count(index) == 0 || e.muted || IsGroupLinked(app, e.folder.view()) || !OnRow(p, index)) {
        return false;
    }
    distance = std::fabs(TimelineTimeToX(app, p.area, BodyEnd(e)) - p.x);
    return distance < kLaneResizeGrab;
}

// The inner max keeps the upper bound from falling below 0, since std::clamp needs ordered bounds;
// a negative duration therefore gives 0.
float ClampToProject(float t, float duration) { return std::clamp(t, 0.0f, std::max(0.0f, duration)); }

// One scene-linked event anywhere in the selection is enough to refuse the whole move, even when
// the primary event is not linked.
bool AnySceneLinked(const AppState& app, const std::vector<Event>& events) {
    for (const int32_t index : app.selectedEvents) {
        if (Valid(index, events) && events[static_cast<size_t>(index)].sceneLink >= 0) return true;
    }
    return false;
}

// The playhead (and a loaded video) at `t` while not playing; the engine's play position stays.
void FollowWithPlayhead(AppState& app, VideoPlayer* player, float t) {
    if (app.isPlaying) return;
    app.playheadTime = t;
    if (player != nullptr && player->loaded) SeekVideo(*player, t);
}

}  // namespace

int32_t PickLaneEvent(const AppState& app, const std::vector<Event>& events, const LanePointer& p, bool leftPress) {
    const auto count = static_cast<int32_t>(events.size());
    int32_t best = -1;
    float bestDistance = kLaneSyncPick;
    for (int32_t i = 0; i < count; ++i) {
        if (!OnRow(p, i)) continue;
        const float d = std::fabs(TimelineTimeToX(app, p.area, events[static_cast<size_t>(i)].time) - p.x);
        // The strict comparison leaves out a marker exactly at the pick distance and keeps the
        // earlier event on a tie.
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    // A marker within reach wins over every body, including the primary event's, so the markers of
    // events covered by longer ones can still be picked.
    if (best >= 0) return best;
    const int32_t primary = app.primaryEventIndex;
    // Where bodies overlap, the primary event keeps the press, so it can be dragged even when an
    // event with a higher index covers it.
    if (leftPress && Valid(primary, events) && OnRow(p, primary) &&
        BodyUnder(app, events[static_cast<size_t>(primary)], p)) {
        return primary;
    }
    for (int32_t i = count; i-- > 0;) {
        if (OnRow(p, i) && BodyUnder(app, events[static_cast<size_t>(i)], p)) return i;
    }
    return -1;
}

int32_t ResizeHandleUnder(const AppState& app, const std::vector<Event>& events, const LanePointer& p) {
    int32_t best = -1;
    float bestDistance = std::numeric_limits<float>::max();
    for (const int32_t index : app.selectedEvents) {  // ascending: ties keep the lowest index
        if (!Valid(index, events)) continue;
        float d = 0.0f;
        if (OffersHandle(app, events, index, p, d) && d < bestDistance) {
            best = index;
            bestDistance = d;
        }
    }
    return best;
}

bool AnyResizeHandleUnder(const AppState& app, const std::vector<Event>& events, const LanePointer& p) {
    return ResizeHandleUnder(app, events, p) >= 0;
}

void LaneLeftPress(AppState& app, const Project& project, const std::vector<int32_t>& order, const LanePointer& p,
                   float y, const LaneModifiers& mods) {
    const std::vector<Event>& events = project.events;
    // The press is kept as a time, not as an x. LaneMoveStep converts it back with the current
    // view to measure the dead zone.
    app.lanePressTime = ClampToProject(TimelineXToTime(app, p.area, p.x), project.totalDuration);
    // Handles are tested before the pick, so an end that lies close to a sync marker or over
    // another body starts a resize.
    const int32_t handle = ResizeHandleUnder(app, events, p);
    if (handle >= 0) {
        // The snapshot is taken before the selection or the timing changes. LaneResizeStep runs
        // every frame and relies on this one.
        PushUndo();
        app.laneResizeEvent = handle;
        app.laneMoveArmed = false;
        SelectSingleEvent(app, handle);
        return;
    }
    app.laneResizeEvent = -1;
    const int32_t picked = PickLaneEvent(app, events, p, true);
    if (picked < 0) {
        app.marqueeActive = true;
        app.marqueeMode = 0;
        // Start and end begin equal, so a press released without dragging has no width and
        // EndLaneMarquee treats it as a click.
        app.marqueeStartX = app.marqueeEndX = p.x;
        app.marqueeStartY = app.marqueeEndY = y;
        app.laneMoveArmed = false;
        return;
    }
    const bool wasSelected = app.selectedEvents.count(picked) > 0;
    if (mods.shift) {
        SelectEventRange(app, picked, order);
    } else if (mods.ctrl) {
        ToggleEventSelection(app, picked);
    } else if (!wasSelected) {
        SelectEventWithGroup(app, picked, events, mods.alt);
    } else {
        const int32_t primary = app.primaryEventIndex;
        // Keeps the primary event from jumping to the pointer: a press at 12.0 with the primary at
        // 10.0 stores 2.0, which ComputeLaneMove subtracts from the pointer's time. The offset
        // refers to the primary event even when another selected event was pressed.
        app.laneGrabOffset = Valid(primary, events) ? app.lanePressTime - events[static_cast<size_t>(primary)].time : 0.0f;
        app.laneMoveArmed = true;
        PushUndo();
    }
}

bool LaneRightPress(AppState& app, const Project& project, const LanePointer& p, bool alt) {
    const int32_t picked = PickLaneEvent(app, project.events, p, false);
    if (picked < 0) return false;
    // A pick that is already selected leaves the selection as it is, so a right press does not
    // reduce a multiple selection to one event.
    if (app.selectedEvents.count(picked) == 0) SelectEventWithGroup(app, picked, project.events, alt);
    return true;
}

LaneMove ComputeLaneMove(const std::vector<Event>& events, const AppState& app, float pointerTime, float fps,
                         float duration) {
    LaneMove move;
    const int32_t primary = app.primaryEventIndex;
    if (!Valid(primary, events)) return move;
    const float rate = TimelineFrameRate(fps);
    const float t = ClampToProject(pointerTime, duration);
    // The primary event's time is snapped, not the pointer's. At a rate of 25, a pointer at 12.03
    // with a grab offset of 2.0 gives 10.03 × 25 = 250.75, rounded to 251, so the target is 10.04.
    move.target = std::round(rate * (t - app.laneGrabOffset)) / rate;
    float delta = move.target - events[static_cast<size_t>(primary)].time;
    // One delta serves the whole selection, so the events keep their distances. Each event can
    // only tighten it: a delta of -3 with events at 10, 2 and 1 becomes -2 at the second and -1 at
    // the third.
    for (const int32_t index : app.selectedEvents) {
        if (!Valid(index, events)) continue;
        const float time = events[static_cast<size_t>(index)].time;
        if (time + delta < 0.0f) delta = -time;
        if (time + delta > duration) delta = duration - time;
    }
    move.delta = delta;
    return move;
}

LaneStep LaneMoveStep(AppState& app, Project& project, AudioEngine& engine, VideoPlayer* player,
                      const TimelineTrackArea& area, float pointerX) {
    std::vector<Event>& events = project.events;
    if (!Valid(app.primaryEventIndex, events)) return LaneStep::Idle;
    if (AnySceneLinked(app, events)) return LaneStep::Refused;
    if (!app.laneMoveStarted) {
        // The dead zone applies only until it is first left. After that laneMoveStarted stays set,
        // so the events can be dragged back to where they began.
        if (std::fabs(pointerX - TimelineTimeToX(app, area, app.lanePressTime)) <= kLaneMoveDeadZone) {
            return LaneStep::InDeadZone;
        }
        app.laneMoveStarted = true;
    }
    const LaneMove move =
        ComputeLaneMove(events, app, TimelineXToTime(app, area, pointerX), project.fps, project.totalDuration);
    // The delta is measured from the times earlier frames have already written, so a pointer held
    // still gives about 0 and the audio shift and track assignment are skipped.
    if (std::fabs(move.delta) > 0.0001f) {
        std::vector<EventShift> shifts;
        shifts.reserve(app.selectedEvents.size());
        for (const int32_t index : app.selectedEvents) {
            if (!Valid(index, events)) continue;
            events[static_cast<size_t>(index)].time += move.delta;
            // ShiftEventAudio gets the same delta that was added to the event's time, so both move
            // by one amount. AssignTracks runs after all the times are updated.
            shifts.push_back({index, move.delta});
        }
        ShiftEventAudio(project, engine, shifts);
        AssignTracks(project);
    }
    FollowWithPlayhead(app, player, ClampToProject(move.target, project.totalDuration));
    return LaneStep::Applied;
}

// An event that is no Clip, has no pinned file or gets no peaks from the cache yields 0, which
// ComputeLaneResize takes as no file limit.
float ClipFileLength(const Event& event) {
    if (event.shape != kKindClip || event.pinnedFile.empty()) return 0.0f;
    const auto peaks = GetWaveformPeakCache().Find(std::string(event.pinnedFile.view()));
    return peaks ? peaks->duration : 0.0f;
}

LaneResize ComputeLaneResize(const Event& event, float pointerTime, float fps, float duration, float clipFileLength) {
    const float rate = TimelineFrameRate(fps);
    const float frame = 1.0f / rate;
    const float start = BodyStart(event);
    float latest = duration;
    const bool clip = event.shape == kKindClip;
    // The body can last only as long as the file has sound after the source offset: a file of 8 s
    // with an offset of 3 and a body start of 10 may end at 15 at the latest.
    if (clip && clipFileLength > 0.0f) latest = std::min(latest, clipFileLength - event.clipSourceOffset + start);

    LaneResize out;
    // A body of almost no length gets a share of 1, which avoids dividing by a tiny duration and
    // leads to the branch that keeps the body start.
    const float share = event.duration > 0.001f ? event.syncOffset / event.duration : 1.0f;
    // The limit keeps the tail above 0.05. Nearer to 1, the division by the tail would turn a
    // small pointer movement into a huge change of duration.
    if (!clip && share < 0.95f) {
        // The sync point stays and the pre-roll keeps its share r of the body, so the end lies at
        // time + (1 - r) × duration: solved for the duration, the end meets the pointer in one step.
        const float share0 = std::max(share, 0.0f);
        const float tail = 1.0f - share0;
        // The end is snapped to the frame grid first; a body shorter than one frame is one frame long,
        // and an end rounded past the latest end takes the frame before it.
        float end = std::round(std::min(pointerTime, latest) * rate) / rate;
        // With a latest end of 10.03 at a rate of 25, rounding gives 10.04, which is too late, so
        // the end becomes 250 / 25 = 10.0.
        if (end > latest) end = std::floor(latest * rate) / rate;
        // For time 10, a share of 0.25 and an end of 13, the duration is 3 / 0.75 = 4 and the
        // pre-roll 1, so the body runs from 9 to 13. An end at or before the sync point gives zero
        // or less here, and the one-frame minimum takes over.
        out.duration = std::max((end - event.time) / tail, frame);
        out.syncOffset = std::clamp(share0 * out.duration, 0.0f, out.duration);
        out.end = event.time - out.syncOffset + out.duration;
        return out;
    }
    // A Clip, or a pre-roll that is (nearly) the whole body: the body start stays and only the end moves.
    const float earliest = start + frame;
    // The upper bound is raised to `earliest` when less than one frame is left before the limit,
    // because std::clamp needs ordered bounds.
    float end = std::clamp(pointerTime, earliest, std::max(latest, earliest));
    end = std::round(end * rate) / rate;
    if (end > std::max(latest, earliest)) end = std::max(std::floor(latest * rate) / rate, earliest);
    out.duration = std::max(end - start, frame);
    out.end = start + out.duration;
    out.syncOffset = std::clamp(event.syncOffset, 0.0f, std::max(0.0f, out.duration));
    return out;
}

LaneStep LaneResizeStep(AppState& app, Project& project, VideoPlayer* player, float pointerTime) {
    if (!Valid(app.laneResizeEvent, project.events)) return LaneStep::Idle;
    Event& e = project.events[static_cast<size_t>(app.laneResizeEvent)];
    if (e.sceneLink >= 0) return LaneStep::Refused;
    const LaneResize r = ComputeLaneResize(e, pointerTime, project.fps, project.totalDuration, ClipFileLength(e));
    e.duration = r.duration;
    e.syncOffset = r.syncOffset;
    if (e.shape == kKindClip) e.clipSourceDuration = r.duration;
    FollowWithPlayhead(app, player, r.end);
    e.locked = false;
    return LaneStep::Applied;
}

void EndLaneMarquee(AppState& app, const std::vector<Event>& events, const TimelineTrackArea& area, bool alt) {
    app.marqueeActive = false;
    // Only the horizontal span counts, so a tall, narrow drag is a click too.
    if (std::fabs(app.marqueeEndX - app.marqueeStartX) <= kLaneMarqueeClick) {
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        return;
    }
    const float ta = TimelineXToTime(app, area, std::min(app.marqueeStartX, app.marqueeEndX));
    const float tb = TimelineXToTime(app, area, std::max(app.marqueeStartX, app.marqueeEndX));
    app.selectedEvents.clear();
    for (int32_t i = 0; i < static_cast<int32_t>(events.size()); ++i) {
        const Event& e = events[static_cast<size_t>(i)];
        // The marquee replaces the selection instead of adding to it. Bodies that only touch its
        // edge are included.
        if (BodyEnd(e) >= ta && BodyStart(e) <= tb) app.selectedEvents.insert(i);
    }
    // This comes before the primary event is chosen, as a linked group can bring in a lower index
    // than the marquee caught.
    if (!alt) ExpandSelectionToLinkedGroups(app, events);
    if (app.selectedEvents.empty()) {
        app.primaryEventIndex = -1;
    } else {
        app.primaryEventIndex = *app.selectedEvents.begin();
        app.scrollToSelection = true;
    }
}

// The press time and grab offset may stay, since LaneLeftPress writes them again before a move is
// armed. The marquee is ended by EndLaneMarquee, not here.
void ResetLaneGesture(AppState& app) {
    app.laneResizeEvent = -1;
    app.laneMoveArmed = false;
    app.laneMoveStarted = false;
}
