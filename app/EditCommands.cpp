/*
 * Carries out the edits that must change events, their layers and their rendered blocks together,
 * so that sound follows an edit without a new render. The selection is a set of event indices,
 * layers point to events by index, and blocks name their layer by id as well as by index; much of
 * the work is keeping these three in step. Copy fills a clipboard in the application state, and
 * Paste rebuilds its contents under new indices and ids. Commands that change the project push the
 * undo step before the first change, so the step holds the earlier state. Removal and Paste end
 * with a cache check and a seek to the playhead.
 */
#include "app/EditCommands.h"

#include <algorithm>
#include <cfloat>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/FrameSteps.h"
#include "audio/AudioEngine.h"
#include "builder/EventShifts.h"
#include "builder/RenderCache.h"
#include "model/EventOps.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "model/RemovedIndices.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

namespace {

std::vector<int32_t> ValidSelection(const AppState& app, const Project& project) {
    std::vector<int32_t> indices;
    const auto count = static_cast<int32_t>(project.events.size());
    for (const int32_t index : app.selectedEvents) {
        if (index >= 0 && index < count) indices.push_back(index);
    }
    return indices;  // ascending: the selection is an ordered set
}

// Leaves the undo step to its callers. All indices in `removed` and the count in `oldCount` use
// the numbering before the removal, which is why both are taken first and handed on unchanged to
// the later steps.
void RemoveSelected(AppState& app, Project& project, AudioEngine& engine) {
    const auto oldCount = static_cast<int32_t>(project.events.size());
    const std::vector<int32_t> removed = ValidSelection(app, project);
    if (removed.empty()) return;
    {
        // One hold spans both calls, so a thread that takes this mutex sees them as a single
        // change.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        FollowEventRemoval(app, project, removed);
        RemoveEvents(project, removed);
    }
    std::set<int32_t> kept;
    // Surviving events close the gaps: with events 1 and 3 removed, the event that was at 4 sits
    // at 2. A negative result means there is no index to keep.
    const auto followRemoval = [&removed](int32_t index) { return IndexAfterRemoval(index, removed); };
    for (const int32_t index : app.selectedEvents) {
        const int32_t mapped = followRemoval(index);
        if (mapped >= 0) kept.insert(mapped);
    }
    app.selectedEvents = std::move(kept);
    app.primaryEventIndex = followRemoval(app.primaryEventIndex);
    app.secondaryEventIndex = followRemoval(app.secondaryEventIndex);
    const auto count = static_cast<int32_t>(project.events.size());
    // Keeps the primary index inside the shortened list: an index past the end falls back to the
    // last event, and an empty project leaves -1.
    if (count == 0) {
        app.primaryEventIndex = -1;
    } else if (app.primaryEventIndex >= count) {
        app.primaryEventIndex = count - 1;
    }
    DropEventsFromRenderCache(removed, oldCount);
    CheckRenderCacheIntegrity(engine, project);
    SeekPlayhead(engine, app.playheadTime);
}

}  // namespace

// Hands out a reference to one static value, so NudgeSelection both reads and sets the clock
// through this call.
double& NudgeClock() {
    static double clock = 0.0;
    return clock;
}

namespace {

// The undo history's change count as the last nudge with a selection left it. A nudge joins that nudge's
// step only while the history is unchanged since: after an Undo, a Redo or another edit's step, the next
// nudge pushes a step of its own (and so empties the redo list). Starts where no count matches.
uint64_t gNudgeHistoryMark = ~uint64_t{0};

}  // namespace

// An empty selection returns before anything is cleared, so the earlier clipboard survives.
// Otherwise the clipboard is rebuilt in three steps, each feeding the next: events, the layers of
// those events, then the blocks of those layers.
void CopySelection(AppState& app, Project& project, AudioEngine& engine) {
    const std::vector<int32_t> indices = ValidSelection(app, project);
    if (app.selectedEvents.empty()) return;
    app.clipboardEvents.clear();
    app.clipboardEventIndices.clear();
    app.clipboardLayers.clear();
    app.clipboardBlocks.clear();

    // One flag per project event, so that each layer below needs a single lookup instead of a
    // search through the selection.
    std::vector<int32_t> copiedEvent(project.events.size(), 0);
    float origin = FLT_MAX;
    for (const int32_t index : indices) {
        const Event& event = std::as_const(project.events)[static_cast<size_t>(index)];
        app.clipboardEvents.push_back(event);
        // Runs parallel to clipboardEvents. The old index is what copied layers and blocks still
        // carry, and Paste uses it as the key to find their new event.
        app.clipboardEventIndices.push_back(index);
        origin = std::min(origin, event.time);
        copiedEvent[static_cast<size_t>(index)] = 1;
    }
    // Used as a set: only the keys, the ids of the copied layers, are looked up.
    std::unordered_map<uint32_t, int32_t> copiedIds;
    for (const LayerResult& layer : std::as_const(project.results)) {
        if (layer.eventIdx < 0 || layer.eventIdx >= static_cast<int32_t>(copiedEvent.size())) continue;
        if (!copiedEvent[static_cast<size_t>(layer.eventIdx)]) continue;
        app.clipboardLayers.push_back(layer);
        copiedIds.emplace(static_cast<uint32_t>(layer.id), 1);
    }
    app.clipboardOrigin = origin;
    // The block list is read without the mutex: this thread is its only writer while no job runs, and the
    // audio thread only reads it. The copies share the blocks' samples.
    if (copiedIds.empty()) return;
    for (const RenderBlock& block : engine.blocks) {
        if (copiedIds.count(block.resultKey) == 0) continue;
        app.clipboardBlocks.emplace_back();
        CopyRenderBlock(app.clipboardBlocks.back(), block);
    }
}

// The copy has to come before the removal, because it reads the layers and blocks that the removal
// takes away.
void CutSelection(AppState& app, Project& project, AudioEngine& engine) {
    if (app.selectedEvents.empty()) return;
    PushUndo();
    CopySelection(app, project, engine);
    RemoveSelected(app, project, engine);
}

void DeleteSelection(AppState& app, Project& project, AudioEngine& engine) {
    if (app.selectedEvents.empty()) return;
    PushUndo();
    RemoveSelected(app, project, engine);
}

void PasteClipboard(AppState& app, Project& project, AudioEngine& engine) {
    if (app.clipboardEvents.empty()) return;
    // The earliest copied event lands on the playhead: events copied from 3 s and 5 s have origin
    // 3, so with the playhead at 10 s the offset is 7 and they land at 10 s and 12 s.
    const float offset = app.playheadTime - app.clipboardOrigin;
    // The pasted events keep their distances: the timeline lengthens to hold the last one, as an import
    // lengthens it, and a paste that would need more than a project file keeps is refused.
    float end = 0.0f;
    for (const Event& event : app.clipboardEvents) {
        // Uses the same clamp to 0 as the paste below; a negative duration counts as none.
        end = std::max(end, std::max(event.time + offset, 0.0f) + std::max(event.duration, 0.0f));
    }
    // Tested before the undo step and before the selection is cleared, so a refused paste changes
    // nothing but the toast.
    if (!(end <= kLongestTimeline)) {
        app.ShowToast("Nothing pasted \xe2\x80\x94 the events would end past the longest timeline (24 hours)", 5.0f,
                      ToastKind::Warning);
        return;
    }
    PushUndo();
    app.selectedEvents.clear();
    app.primaryEventIndex = -1;
    const bool hasLayers = !app.clipboardLayers.empty();
    // Leaves one second after the last pasted event where the limit allows: an end at 100 s on a
    // 90 s timeline gives 101 s. A timeline that is already long enough keeps its length.
    if (end > project.totalDuration) project.totalDuration = std::min(end + 1.0f, kLongestTimeline);

    // Events: the clipboard index maps to the new index and to how far the event moved.
    std::unordered_map<int32_t, int32_t> newIndexOf;
    std::unordered_map<int32_t, float> movedBy;  // by clipboard index
    // Clipboard layer id to pasted layer id; the blocks find their new layer through it.
    std::unordered_map<uint32_t, uint32_t> newIdOf;
    // Keyed by the new layer id, so it also tells pasted layers from earlier ones when the block
    // step searches the list.
    std::unordered_map<uint32_t, std::pair<float, float>> fadesOf;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events.reserve(project.events.size() + app.clipboardEvents.size());
        for (size_t i = 0; i < app.clipboardEvents.size(); ++i) {
            Event event = app.clipboardEvents[i];
            const float oldTime = event.time;
            event.time = std::max(oldTime + offset, 0.0f);
            event.sceneLink = -1;
            // Overwrites the source's flag: events pasted with layers are locked, those without
            // are not.
            event.locked = hasLayers;
            project.events.push_back(std::move(event));
            const auto newIndex = static_cast<int32_t>(project.events.size() - 1);
            if (i < app.clipboardEventIndices.size()) {
                newIndexOf[app.clipboardEventIndices[i]] = newIndex;
                // The move is measured after the clamp to 0, so layers and blocks shift by exactly
                // what their event did, even where that differs from `offset`.
                movedBy[app.clipboardEventIndices[i]] = std::as_const(project.events).back().time - oldTime;
            }
            app.selectedEvents.insert(newIndex);
            if (app.primaryEventIndex < 0) app.primaryEventIndex = newIndex;
        }
        if (hasLayers) {
            for (const LayerResult& source : app.clipboardLayers) {
                const auto mapped = newIndexOf.find(source.eventIdx);
                if (mapped == newIndexOf.end()) continue;
                LayerResult layer = source;
                layer.eventIdx = mapped->second;
                layer.startTime += movedBy[source.eventIdx];
                // A fresh id keeps the pasted layer apart from its source, which may still be in
                // the project, and lets the same clipboard be pasted repeatedly.
                layer.id = NextLayerId();
                layer.deconOffset = 0.0f;
                newIdOf[static_cast<uint32_t>(source.id)] = static_cast<uint32_t>(layer.id);
                fadesOf[static_cast<uint32_t>(layer.id)] = {source.fadeIn, source.fadeOut};
                project.results.push_back(std::move(layer));
            }
            project.hasResults = true;
        }
    }

    // Blocks: copied (their samples shared with the clipboard's) and adjusted outside the mutex; each takes
    // its own copy of its new event's curve.
    if (hasLayers && !app.clipboardBlocks.empty()) {
        std::unordered_map<uint32_t, int32_t> layerIndexOfId;
        const auto& layers = std::as_const(project.results);
        // Walking from the back stops at the first layer that was not pasted: with 1000 layers of
        // which the last 3 are new, only 4 are looked at.
        for (size_t k = layers.size(); k-- > 0;) {
            const auto id = static_cast<uint32_t>(layers[k].id);
            if (fadesOf.count(id) == 0) break;  // the pasted layers are the last ones
            layerIndexOfId[id] = static_cast<int32_t>(k);
        }
        // These three lists run in parallel: entry n of each fade list belongs to block n, so each
        // block added must push one value to both.
        std::vector<RenderBlock> fresh;
        std::vector<float> fadeIns;
        std::vector<float> fadeOuts;
        fresh.reserve(app.clipboardBlocks.size());
        const auto eventCount = static_cast<int32_t>(project.events.size());
        for (const RenderBlock& source : app.clipboardBlocks) {
            const auto id = newIdOf.find(source.resultKey);
            if (id == newIdOf.end()) continue;
            fresh.emplace_back();
            RenderBlock& block = fresh.back();
            CopyRenderBlock(block, source);
            block.resultKey = id->second;
            block.resultIndex = layerIndexOfId.count(id->second) ? layerIndexOfId[id->second] : -1;
            const float moved = movedBy.count(source.eventIndex) ? movedBy[source.eventIndex] : 0.0f;
            // Both times shift by the same amount, which keeps the distance between them.
            block.start += moved;
            block.originalStart += moved;
            const auto mapped = newIndexOf.find(source.eventIndex);
            block.eventIndex = mapped == newIndexOf.end() ? -1 : mapped->second;
            if (block.eventIndex >= 0 && block.eventIndex < eventCount) {
                const Event& event = std::as_const(project.events)[static_cast<size_t>(block.eventIndex)];
                block.eventGain = event.gain;
                block.reverbSend = event.reverbSend;
                // A block without a curve stays without one.
                if (block.eventCurve) block.eventCurve = MakeEventCurve(event.intensity);
            }
            const auto fades = fadesOf.find(id->second);
            // fadesOf is filled together with newIdOf, so the layer's own fades are found here;
            // the constants serve only an absent entry.
            fadeIns.push_back(fades != fadesOf.end() ? fades->second.first : 0.02f);
            fadeOuts.push_back(fades != fadesOf.end() ? fades->second.second : 0.04f);
        }
        AppendBlockList(engine, fresh, fadeIns, fadeOuts);
        engine.cacheVersion.fetch_add(1);
    }
    // The pasted blocks name their layers already and no earlier layer moved, so no relink is needed.
    AssignTracks(project);
    CountGroupTracks(project.trackGroups, project.results);
    CheckRenderCacheIntegrity(engine, project);
    SeekPlayhead(engine, app.playheadTime);
}

void NudgeSelection(AppState& app, Project& project, AudioEngine& engine, int32_t direction, double now) {
    VideoPlayer& player = GetVideoPlayer();
    if (app.isPlaying) {
        app.isPlaying = false;
        engine.playing.store(false);
        if (player.loaded) PauseVideo(player);
    }
    const float frame = FrameDurationSeconds(project.fps, 24.0f);
    // std::clamp below needs an upper bound no lower than 0, hence the floor.
    const float end = std::max(project.totalDuration, 0.0f);
    if (!app.selectedEvents.empty()) {
        // Each nudge is compared with the one before it, not with the start of the burst: nudges
        // at 10.0, 10.3 and 10.7 s share one step, and one at 11.3 s starts another.
        if (now - NudgeClock() > 0.5 || GetUndoHistory().changes != gNudgeHistoryMark) PushUndo();
        NudgeClock() = now;
        // Read after the possible PushUndo, so that this nudge's own step does not look like a
        // foreign change to the next one.
        gNudgeHistoryMark = GetUndoHistory().changes;
        const float step = direction < 0 ? -frame : frame;
        std::vector<EventShift> moved;
        for (const int32_t index : ValidSelection(app, project)) {
            Event& event = project.events[static_cast<size_t>(index)];
            const float newTime = std::clamp(event.time + step, 0.0f, end);
            // The real move after clamping, not the step: at 24 frames per second an event at 0.02
            // s nudged earlier moves by -0.02 s, not -0.042 s. An event already at the edge gives
            // 0 and is left out of the audio shift.
            const float delta = newTime - event.time;
            event.time = newTime;
            if (delta != 0.0f) moved.push_back({index, delta});
        }
        ShiftEventAudio(project, engine, moved);
        if (app.primaryEventIndex >= 0 && app.primaryEventIndex < static_cast<int32_t>(project.events.size())) {
            // The playhead follows the primary event, so the seeks below show and play from its
            // new place.
            app.playheadTime = std::as_const(project.events)[static_cast<size_t>(app.primaryEventIndex)].time;
        }
    } else {
        AdvanceTransport(app.playheadTime, 1.0f / frame, end, direction < 0 ? -1 : 1);
    }
    if (player.loaded) SeekVideo(player, app.playheadTime);
    SeekPlayhead(engine, app.playheadTime);
}

void ToggleMuteSelection(AppState& app, Project& project, AudioEngine& engine) {
    const std::vector<int32_t> indices = ValidSelection(app, project);
    if (app.selectedEvents.empty()) return;
    PushUndo();
    bool anyUnmuted = false;
    // Read through const access: only the selected events are written (marked changed for the undo
    // snapshot), and no layer.
    const auto& events = std::as_const(project.events);
    const auto& layers = std::as_const(project.results);
    for (const int32_t index : indices) anyUnmuted = anyUnmuted || !events[static_cast<size_t>(index)].muted;
    // A mixed selection becomes wholly muted first; the next toggle finds none unmuted and unmutes
    // them all.
    for (const int32_t index : indices) project.events[static_cast<size_t>(index)].muted = anyUnmuted;

    const auto eventCount = static_cast<int32_t>(project.events.size());
    const auto layerCount = static_cast<int32_t>(project.results.size());
    std::vector<std::pair<size_t, bool>> changes;
    // Goes over the whole block list and works out each flag afresh, collecting just the
    // differences so the mutex is held only for those writes.
    for (size_t k = 0; k < engine.blocks.size(); ++k) {
        const RenderBlock& block = engine.blocks[k];
        if (block.eventIndex < 0 || block.eventIndex >= eventCount || block.resultIndex < 0 ||
            block.resultIndex >= layerCount) {
            continue;
        }
        // Unmuting an event does not make a block audible while its layer is silent on its own
        // account.
        const bool muted = events[static_cast<size_t>(block.eventIndex)].muted ||
                           LayerSilent(layers[static_cast<size_t>(block.resultIndex)]);
        if (muted != block.muted) changes.emplace_back(k, muted);
    }
    std::lock_guard<std::mutex> lock(engine.mutex);
    // The collected positions still fit, because this thread is the block list's only writer.
    for (const auto& [k, muted] : changes) engine.blocks[k].muted = muted;
}
