#include "builder/BuildJob.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/BlockGains.h"
#include "builder/EventBuild.h"
#include "builder/PostBuildPasses.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "builder/RenderTimeline.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

namespace {

std::mutex gBuiltMutex;
std::vector<int32_t> gBuiltEvents;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Reloads the Clip and Bed events once (their changed Beds into `changedBeds` when given), then builds the
// targets one at a time, testing cancel between events and noting each event built. A listed event
// (mode 4) is rebuilt even when it was locked. Returns the number built.
int32_t BuildTargets(Project& project, const BuildJobParams& params, const std::vector<int32_t>& targets,
                     std::vector<int32_t>* changedBeds = nullptr) {
    BusyJob& slot = GetAppState().busyJob;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        std::vector<int32_t> changed = ReloadClipAndBedEvents(project);
        if (changedBeds != nullptr) *changedBeds = std::move(changed);
    }
    int32_t built = 0;
    for (int32_t index : targets) {
        if (slot.cancel.load()) break;
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            if (index >= static_cast<int32_t>(project.events.size())) continue;
            if (params.mode == 4) project.events[static_cast<std::size_t>(index)].locked = false;
            // The sound measures are gathered afresh once per job and kept for its later events.
            BuildEvent(project, GetLibraryManager(), index, -1.0f, -1.0f, false, built > 0, 0);
        }
        ++built;
        NoteEventBuilt(index);
        slot.eventsDone.fetch_add(1);
    }
    return built;
}

// The EQ every layer is rendered with, by layer id, before the passes run.
std::unordered_map<int32_t, std::array<float, 5>> EqById(const Project& project) {
    std::unordered_map<int32_t, std::array<float, 5>> eq;
    eq.reserve(project.results.size());
    for (const LayerResult& layer : project.results) {
        eq.emplace(layer.id, layer.hasEqGains ? layer.eqGains : std::array<float, 5>{1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
    }
    return eq;
}

// Events outside `targets` whose blocks no longer sound as their layers ask: a layer whose EQ the passes
// changed (its blocks bake the EQ in), or a Bed event whose files changed when it was reloaded. Sorted.
std::vector<int32_t> EventsToRenderAgain(const Project& project, const std::unordered_map<int32_t, std::array<float, 5>>& eqBefore,
                                         const std::vector<int32_t>& changedBeds, const std::vector<int32_t>& targets) {
    std::vector<int32_t> events = changedBeds;
    for (const LayerResult& layer : project.results) {
        const auto found = eqBefore.find(layer.id);
        if (found == eqBefore.end()) continue;
        const std::array<float, 5> now =
            layer.hasEqGains ? layer.eqGains : std::array<float, 5>{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        if (now != found->second) events.push_back(layer.eventIdx);
    }
    std::sort(events.begin(), events.end());
    events.erase(std::unique(events.begin(), events.end()), events.end());
    std::erase_if(events, [&](int32_t e) {
        return e < 0 || e >= static_cast<int32_t>(project.events.size()) ||
               std::find(targets.begin(), targets.end(), e) != targets.end();
    });
    return events;
}

void CopyMixSettingsToEngine(AudioEngine& engine, const Project& project) {
    engine.normalizeLUFS = project.normalizeLUFS;
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        engine.groupTargetLUFS[static_cast<std::size_t>(g)] = project.trackGroups[static_cast<std::size_t>(g)].targetLUFS;
    }
}

// A list of events: build them, run the passes, and re-render only their blocks; the kept blocks follow
// what the passes changed in their layers.
void RunIncrementalPath(const BuildJobParams& params) {
    const bool timing = std::getenv("QV_RENDER_TIMING") != nullptr;
    const auto start = std::chrono::steady_clock::now();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    std::vector<int32_t> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        targets = BuildTargetEvents(project, params);
    }
    std::vector<int32_t> changedBeds;
    BuildTargets(project, params, targets, &changedBeds);
    std::unordered_map<int32_t, std::array<float, 5>> eqBefore;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        eqBefore = EqById(project);
    }
    RunPostBuildPasses(project, params.protectSilence, params.destructiveEQ);
    // The listed events render from copies of the lists, outside the project mutex, so the frame keeps
    // drawing; what the renders learned goes back into the layers by id. Kept events whose EQ the passes
    // changed, and changed Beds, render again with them.
    std::vector<LayerResult> layers;
    std::vector<Event> events;
    std::vector<float> gains;
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        CountGroupTracks(project.trackGroups, project.results);
        CopyMixSettingsToEngine(engine, project);
        const std::vector<int32_t> again = EventsToRenderAgain(project, eqBefore, changedBeds, targets);
        targets.insert(targets.end(), again.begin(), again.end());
        layers = project.results;
        events = project.events;
        scaleType = project.scaleType;
        scaleRoot = project.scaleRoot;
    }
    gains.reserve(events.size());
    for (const Event& event : events) gains.push_back(event.gain);
    const auto eventCount = static_cast<int32_t>(events.size());
    for (int32_t index : targets) {
        if (index < 0 || index >= eventCount) continue;
        RerenderEventBlocks(engine, index, layers, GetAppState().projectSampleRate, gains.data(), eventCount,
                            events.data(), scaleType, scaleRoot);
    }
    int32_t layerCount = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        TakeRenderFindingsById(project.results, layers);
        RelinkRenderBlocks(engine, project);
        CheckRenderCacheIntegrity(engine, project);
        RefreshBlockDeconfliction(engine, project);
        layerCount = static_cast<int32_t>(project.results.size());
    }
    NormaliseBlockGains(engine, true);
    if (timing) {
        std::fprintf(stderr, "[RenderTiming] INCREMENTAL | %d event(s) re-rendered, %d total blocks, TOTAL=%.0fms\n",
                     static_cast<int32_t>(params.eventIndices.size()), layerCount, MillisecondsSince(start));
    }
}

// One event (mode 3) or the events of a range without streaming: build, passes, then that event's
// blocks or the whole cache.
void RunTargetedPath(const BuildJobParams& params) {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const int32_t event = params.mode == 3 ? params.eventIndex : -1;
    std::vector<int32_t> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        targets = BuildTargetEvents(project, params);
    }
    std::vector<int32_t> changedBeds;
    BuildTargets(project, params, targets, &changedBeds);
    std::unordered_map<int32_t, std::array<float, 5>> eqBefore;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        eqBefore = EqById(project);
    }
    RunPostBuildPasses(project, params.protectSilence, params.destructiveEQ);
    if (event >= 0) {
        std::vector<int32_t> again;
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            again = EventsToRenderAgain(project, eqBefore, changedBeds, targets);
        }
        RerenderEvent(event);
        for (const int32_t other : again) RerenderEvent(other);
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            CheckRenderCacheIntegrity(engine, project);
            RefreshBlockDeconfliction(engine, project);
        }
        NormaliseBlockGains(engine, true);
    } else {
        // A cancel stopped the builds, not the render: the cache must match the layers now there.
        GetAppState().busyJob.cancel.store(false);
        RebuildRenderCache(false);
    }
}

}  // namespace

std::vector<int32_t> BuildTargetEvents(const Project& project, const BuildJobParams& params) {
    std::vector<int32_t> targets;
    const auto count = static_cast<int32_t>(project.events.size());
    if (params.mode == 4 && !params.eventIndices.empty()) {
        for (int32_t index : params.eventIndices) {
            if (index >= 0 && index < count) targets.push_back(index);
        }
        return targets;
    }
    if (params.mode == 3) {
        if (params.eventIndex >= 0 && params.eventIndex < count) targets.push_back(params.eventIndex);
        return targets;
    }
    const bool ranged = RebuildRangeIsSet(params.rangeStart, params.rangeEnd);
    for (int32_t i = 0; i < count; ++i) {
        const Event& event = project.events[static_cast<size_t>(i)];
        if (event.locked) continue;
        if (ranged && !EventInRebuildRange(event.time, event.duration, params.rangeStart, params.rangeEnd)) continue;
        targets.push_back(i);
    }
    return targets;
}

BuildJobPath ChooseBuildJobPath(const BuildJobParams& params) {
    if (params.mode == 4 && !params.eventIndices.empty()) return BuildJobPath::Incremental;
    if (params.fullRender) return BuildJobPath::Streaming;
    return BuildJobPath::Targeted;
}

void RunBuildJob(const BuildJobParams& requested) {
    AppState& app = GetAppState();
    BuildJobParams params = requested;
    if (!params.stateCopied) {
        params.protectSilence = app.protectSilence;
        params.destructiveEQ = app.destructiveEQ;
        params.playheadTime = app.playheadTime;
        params.stateCopied = true;
    }
    switch (ChooseBuildJobPath(params)) {
        case BuildJobPath::Incremental:
            RunIncrementalPath(params);
            break;
        case BuildJobPath::Streaming:
            RenderTimeline(params);  // re-seats playback itself
            break;
        case BuildJobPath::Targeted:
            RunTargetedPath(params);
            break;
    }
    if (ChooseBuildJobPath(params) != BuildJobPath::Streaming) {
        // Playback continues from the playhead, without the reverb tail of the audio before the build.
        AudioEngine& engine = GetAudioEngine();
        SeekPlayhead(engine, static_cast<double>(params.playheadTime));
        RequestReverbClear(engine);
    }
    app.busyJob.done.store(true, std::memory_order_release);
}

int32_t CountEventsWithoutLayers(const Project& project, const std::vector<int32_t>& built) {
    std::vector<char> state(project.events.size(), 0);  // 1 built, 2 built and has a layer
    for (int32_t e : built) {
        if (e >= 0 && static_cast<std::size_t>(e) < state.size()) state[static_cast<std::size_t>(e)] = 1;
    }
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx >= 0 && static_cast<std::size_t>(layer.eventIdx) < state.size() &&
            state[static_cast<std::size_t>(layer.eventIdx)] == 1 && LayerRendersBlock(layer)) {
            state[static_cast<std::size_t>(layer.eventIdx)] = 2;
        }
    }
    return static_cast<int32_t>(std::count(state.begin(), state.end(), 1));
}

void NoteEventBuilt(int32_t eventIndex) {
    std::lock_guard<std::mutex> lock(gBuiltMutex);
    gBuiltEvents.push_back(eventIndex);
}

std::vector<int32_t> TakeBuiltEvents() {
    std::lock_guard<std::mutex> lock(gBuiltMutex);
    return std::exchange(gBuiltEvents, std::vector<int32_t>());
}
