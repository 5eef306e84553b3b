/*
 * Places, removes and un-bounces events in the project's event list. Since an event is known only
 * by its index, removal marks the indices, counts the removed ones below each position, renumbers
 * the surviving layers and only then compacts the layer and event lists. The two placing
 * operations start from the same playhead defaults and end by selecting the new event and marking
 * the project dirty. Reverting a Clip removes it through the same path, adds its sources back,
 * then loads their layers or queues a build. The undo snapshot is pushed before the project is
 * changed, except by the removal functions, which leave it to their caller.
 */
#include "model/EventOps.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/WaveformPeaks.h"
#include "builder/RenderCache.h"
#include "library/FileIdentity.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/RemovedIndices.h"
#include "model/Undo.h"
#include "ui/timeline/SelectionState.h"

namespace {

// The fields both placing operations give a new event at the playhead.
Event NewEventAtPlayhead(const Project& project, const AppState& state, int32_t kind, float duration, int32_t group) {
    // Fields not set here keep the defaults of Event. The group index is used unchecked, so it
    // must exist in trackGroups.
    Event event;
    event.time = state.playheadTime;
    event.shape = kind;
    event.userShapeIdx = -1;
    event.weightCenter = 0.3f;
    event.duration = duration;
    event.spread = 0.0f;
    FillCurve(event.weight, 0.5f);
    FillCurve(event.intensity, 1.0f);
    event.stereo = project.trackGroups[static_cast<std::size_t>(group)].stereo;
    return event;
}

// Takes the first matching layer in list order; the fallback is returned when the event has no
// layer, for instance because none could be loaded.
float FirstLayerDuration(const Project& project, int32_t eventIndex, float fallback) {
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx == eventIndex) {
            return layer.duration;
        }
    }
    return fallback;
}

}  // namespace

std::string ClipFileIdentity(const std::string& path) {
    uint64_t hash = 0;
    uint64_t size = 0;
    if (!ComputeQuickFileHash(path, &hash, &size)) {
        return {};
    }
    return IdentifyFileWithHash(GetFileIdentityCache(), path, hash, size).id;
}

void AddDefaultEventAtPlayhead() {
    Project& project = GetProject();
    AppState& state = GetAppState();
    // Taken before the push_back, so the snapshot still holds the list without the new Bed.
    PushUndo();
    Event bed = NewEventAtPlayhead(project, state, kKindBed, 8.0f, kGroupBG);
    bed.intensityMode = 2;
    project.events.push_back(std::move(bed));
    project.events.back().locked = true;
    SelectSingleEvent(state, static_cast<int32_t>(project.events.size()) - 1);
    state.projectDirty = true;
}

void PlaceAudioFile() {
    Project& project = GetProject();
    AppState& state = GetAppState();
    if (state.openFileHook == nullptr) {
        return;
    }
    const std::string path = state.openFileHook("Place Audio File", "wav");
    if (path.empty()) {
        return;
    }
    // A path that does not fit the event's file field is refused rather than cut into another path.
    Event clip = NewEventAtPlayhead(project, state, kKindClip, 2.0f, kGroupFxA);
    std::string status;
    if (!SetEventPinnedFile(clip, path, &status)) {
        state.ShowToast(status, 4.0f, ToastKind::Error);
        return;
    }
    // Reached only after the dialog returned a path and the path fitted, so a cancelled or refused
    // placement leaves no undo step behind.
    PushUndo();
    project.events.push_back(std::move(clip));
    const int32_t index = static_cast<int32_t>(project.events.size()) - 1;
    Event& placed = project.events.back();
    placed.pinnedFileId = ClipFileIdentity(path);
    placed.hasPins = true;
    placed.locked = true;
    // The layer must be loaded before the duration is read below, because the duration comes from
    // that layer.
    LoadClipEventResult(project, index);
    LoadWaveformPeaks(path.c_str());
    Event& loaded = project.events[static_cast<std::size_t>(index)];
    // A 0.04 s file gives an event of 0.1 s, so the Clip never gets a zero length. Without a layer
    // the event keeps the duration it already has.
    loaded.duration = std::max(0.1f, FirstLayerDuration(project, index, loaded.duration));
    AssignTracks(project);
    SelectSingleEvent(state, index);
    state.busyJob.renderCacheStale.store(true);
    state.projectDirty = true;
}

// Uses a one-element list, so single and multiple removal share one renumbering rule.
void RemoveEvent(Project& project, int32_t index) {
    RemoveEvents(project, {index});
}

void RemoveEvents(Project& project, const std::vector<int32_t>& indices) {
    const int32_t count = static_cast<int32_t>(project.events.size());
    // One flag per event makes the order of the indices and any repeats irrelevant, and each
    // removed event is counted once below.
    std::vector<uint8_t> removed(static_cast<std::size_t>(count), 0);
    bool any = false;
    for (const int32_t index : indices) {
        if (index >= 0 && index < count) {
            removed[static_cast<std::size_t>(index)] = 1;
            any = true;
        }
    }
    if (!any) {
        return;
    }
    // below[e]: removed events before index e; below[count]: all of them.
    std::vector<int32_t> below(static_cast<std::size_t>(count) + 1, 0);
    // With five events and 1 and 3 removed, below becomes 0, 0, 1, 1, 2, 2: a layer of event 2
    // moves to 1 and a layer of event 4 moves to 2.
    for (int32_t e = 0; e < count; ++e) {
        below[static_cast<std::size_t>(e) + 1] = below[static_cast<std::size_t>(e)] + removed[static_cast<std::size_t>(e)];
    }

    // Held to the end of the function, so layers and events change under one lock. The mutex is
    // recursive, so a thread that already owns it can call this.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    // Read through const access and removed with KeepOnly; the event index of a later layer is renumbered
    // without a mark (the undo capture reads every layer's place), so the tracking marks none of them.
    auto& layers = project.results;
    std::vector<uint8_t> keepLayer(layers.size(), 0);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const int32_t e = std::as_const(layers)[i].eventIdx;
        if (e >= 0 && e < count && removed[static_cast<std::size_t>(e)] != 0) {
            continue;
        }
        keepLayer[i] = 1;
        // An index of zero or below has nothing removed before it and stays. One past the list is
        // clamped to below[count], the total removed, which keeps the lookup inside the array.
        const int32_t shift = e > 0 ? below[static_cast<std::size_t>(std::min(e, count))] : 0;
        if (shift != 0) {
            layers.Unmarked(i).eventIdx = e - shift;  // a layer's place: every undo capture reads it anyway
        }
    }
    // Parking comes before KeepOnly, while the layers about to go are still in the list; the
    // events below follow the same order.
    ParkLayersBeforeRemoval(project, keepLayer);
    layers.KeepOnly(keepLayer);

    std::vector<uint8_t> keepEvent(removed.size());
    for (std::size_t i = 0; i < removed.size(); ++i) {
        keepEvent[i] = removed[i] == 0 ? 1 : 0;
    }
    ParkEventsBeforeRemoval(project, keepEvent);
    project.events.KeepOnly(keepEvent);
}

void RevertClipToSource(int32_t index) {
    Project& project = GetProject();
    AppState& state = GetAppState();
    if (index < 0 || index >= static_cast<int32_t>(project.events.size())) {
        return;
    }
    // A copy, not a reference: the Clip is removed from the list below, while its bounceSource is
    // still read afterwards.
    const Event clip = project.events[static_cast<std::size_t>(index)];
    if (clip.shape != kKindClip || clip.bounceSource.empty()) {
        return;
    }
    PushUndo();
    const float t0 = clip.time;
    // The count from before the removal is kept because DropEventsFromRenderCache runs when the
    // list is already shorter.
    const int32_t oldCount = static_cast<int32_t>(project.events.size());
    // Called while the event is still in the project; the selection and the render cache are
    // adjusted after it has gone.
    FollowEventRemoval(state, project, {index});
    RemoveEvent(project, index);
    RemoveEventFromSelection(state, index);
    DropEventsFromRenderCache({index}, oldCount);

    std::vector<int32_t> added;
    for (const Event& source : clip.bounceSource) {
        const int32_t at = AddEvent(project, t0 + source.time, source.shape, 0.3f);
        if (at < 0) {
            continue;  // a kind outside 0..6 cannot be placed
        }
        Event& restored = project.events[static_cast<std::size_t>(at)];
        restored = source;  // its own bounce list included, so it can be reverted again
        // The assignment above overwrote the time with the source's offset from the Clip, so it is
        // set again: a Clip at 10 s with a source at 1.5 s gives 11.5 s.
        restored.time = t0 + source.time;
        AssignEventFileIds(restored);
        added.push_back(at);
    }

    std::vector<int32_t> needBuild;
    // A second pass, so layers are loaded only when every source event is in the list with its
    // final fields.
    for (const int32_t at : added) {
        const int32_t kind = project.events[static_cast<std::size_t>(at)].shape;
        if (kind == kKindClip) {
            LoadClipEventResult(project, at);
            Event& restored = project.events[static_cast<std::size_t>(at)];
            // Follows the loaded layer; if none was loaded, the duration copied from the source
            // stays.
            restored.duration = FirstLayerDuration(project, at, restored.duration);
            RerenderEvent(at);
        } else if (kind == kKindBed) {
            LoadBedEventResults(project, at);
        } else {
            needBuild.push_back(at);
        }
    }
    AssignTracks(project);
    CheckRenderCacheIntegrity();

    // All remaining kinds go into a single request, since buildRequest is assigned as a whole and
    // a second assignment would replace the first.
    if (!needBuild.empty()) {
        BuildRequest request;
        request.mode = 4;
        request.eventIndices = needBuild;
        state.buildRequest = std::move(request);
    }
    SeekPlayhead(GetAudioEngine(), state.playheadTime);
    state.busyJob.renderCacheStale.store(true);

    state.selectedEvents.clear();
    state.selectedEvents.insert(added.begin(), added.end());
    if (!added.empty()) {
        state.primaryEventIndex = added.front();
        state.sidePanelTab = kTabEvents;
    }
    state.projectDirty = true;
}
