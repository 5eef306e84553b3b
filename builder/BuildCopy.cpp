#include "builder/BuildCopy.h"

#include <functional>
#include <mutex>
#include <unordered_map>

#include "builder/EventBuild.h"
#include "library/LibraryManager.h"

namespace {

// Under the project mutex: whether the project is still the one the copy's build of event `e` (which
// was `before` when the build started) saw: no event added or removed, that event unchanged, and no
// layers replaced by anyone else since the copy last matched.
bool CopyStillMatches(const Project& project, const BuildCopy& copy, int32_t e, const Event& before) {
    return project.events.size() == copy.project.events.size() && project.resultsRevision == copy.revision &&
           SameEvent(project.events[static_cast<std::size_t>(e)], before);
}

// Under the project mutex: what the copy's build of event `e` changed, put into the project. Its new
// layers go in at their place by start; every layer takes the fades, group, provisional track and pitch
// the build's finishing steps gave its copy (found by id through `copyIndex`); the event, the groups'
// used tracks and the draw counters follow the copy.
void SpliceBuiltEvent(Project& project, BuildCopy& copy, int32_t e,
                      const std::unordered_map<int32_t, std::size_t>& copyIndex) {
    const Project& built = copy.project;
    std::erase_if(project.results.Writable(), [e](const LayerResult& layer) { return layer.eventIdx == e; });
    for (const LayerResult& layer : built.results) {
        if (layer.eventIdx == e) project.results.push_back(layer);
    }
    SortLayersByStart(project.results);
    for (LayerResult& layer : project.results) {
        const auto found = copyIndex.find(layer.id);
        if (found == copyIndex.end()) continue;
        const LayerResult& from = built.results[found->second];
        layer.fadeIn = from.fadeIn;
        layer.fadeOut = from.fadeOut;
        layer.group = from.group;
        layer.budgetMuted = from.budgetMuted;
        layer.groupTrack = from.groupTrack;
        layer.track = from.track;
        layer.layerGain = from.layerGain;
        layer.pitchShift = from.pitchShift;
    }
    project.events[static_cast<std::size_t>(e)] = built.events[static_cast<std::size_t>(e)];
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        project.trackGroups[static_cast<std::size_t>(g)].usedTracks = built.trackGroups[static_cast<std::size_t>(g)].usedTracks;
    }
    project.pickCounter = built.pickCounter;
    project.buildCounter = built.buildCounter;
    project.hasResults = true;
    project.resultsRevision += 1;
    project.stableLayerCount.store(static_cast<int32_t>(project.results.size()), std::memory_order_release);
    copy.revision = project.resultsRevision;
}

}  // namespace

// The fields of an event that steer its build, compared to see whether the designer changed the event
// while the build worked on a copy of it.
bool SameEvent(const Event& a, const Event& b) {
    return a.time == b.time && a.duration == b.duration && a.spread == b.spread && a.weightCenter == b.weightCenter &&
           a.intensityScale == b.intensityScale && a.weightOffset == b.weightOffset && a.syncOffset == b.syncOffset &&
           a.shape == b.shape && a.userShapeIdx == b.userShapeIdx && a.locked == b.locked && a.muted == b.muted &&
           a.stereo == b.stereo && a.hero == b.hero && a.gain == b.gain && a.alloy == b.alloy &&
           a.alloyMorph == b.alloyMorph && a.pitchVariation == b.pitchVariation &&
           a.scaleTuneOverride == b.scaleTuneOverride && a.reverbSend == b.reverbSend && a.fillLayers == b.fillLayers &&
           a.groupOverride == b.groupOverride && a.sceneLink == b.sceneLink && a.sceneCrossfade == b.sceneCrossfade &&
           a.sceneFill == b.sceneFill && a.keywords == b.keywords && a.pinnedFile == b.pinnedFile &&
           a.pinnedFileId == b.pinnedFileId && a.hasPins == b.hasPins && a.pinnedFiles == b.pinnedFiles &&
           a.pinnedFileIds == b.pinnedFileIds && a.bedLayerLoop == b.bedLayerLoop &&
           a.bedLayerWeight == b.bedLayerWeight && a.clipSourceOffset == b.clipSourceOffset &&
           a.clipSourceDuration == b.clipSourceDuration && a.clipFadeIn == b.clipFadeIn &&
           a.clipFadeOut == b.clipFadeOut && a.clipPitchRate == b.clipPitchRate && a.clipReverse == b.clipReverse &&
           a.clipWeight == b.clipWeight && a.bounceSource.size() == b.bounceSource.size() && a.folder == b.folder &&
           a.libFilter == b.libFilter && a.presetName == b.presetName && a.intensityMode == b.intensityMode &&
           a.weight == b.weight && a.intensity == b.intensity && a.traceGain == b.traceGain &&
           a.hasTraceGain == b.hasTraceGain;
}

// Copies what an event build reads of `from` into `to` (the lists included). Project mutex held.
void SyncBuildCopy(const Project& from, BuildCopy& copy) {
    Project& to = copy.project;
    to.results.reserve(from.results.capacity());
    CopyProjectDocument(from, to);
    to.resultsRevision = from.resultsRevision;
    to.pickCounter = from.pickCounter;
    to.buildCounter = from.buildCounter;
    to.likedFiles = from.likedFiles;
    to.likesEnabled = from.likesEnabled;
    to.likedBandMeans = from.likedBandMeans;
    to.likedDescriptorMeans = from.likedDescriptorMeans;
    to.likedCount = from.likedCount;
    copy.revision = from.resultsRevision;
}

// Splits `layers` into those of events `targets` rebuilds (`previous`, put back for the events a cancel
// skips) and the others (`kept`); layers naming no event are dropped.
void SetAsideRebuiltLayers(const std::vector<LayerResult>& layers, const std::vector<int32_t>& targets,
                           std::size_t eventCount, std::vector<LayerResult>& kept, std::vector<LayerResult>& previous) {
    kept.clear();
    previous.clear();
    std::vector<char> rebuilt(eventCount, 0);
    for (int32_t e : targets) rebuilt[static_cast<std::size_t>(e)] = 1;
    for (const LayerResult& layer : layers) {
        if (layer.eventIdx < 0 || static_cast<std::size_t>(layer.eventIdx) >= eventCount) continue;
        (rebuilt[static_cast<std::size_t>(layer.eventIdx)] ? previous : kept).push_back(layer);
    }
}

bool EventsUnchanged(const std::vector<Event>& now, const std::vector<Event>& before) {
    if (now.size() != before.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!SameEvent(now[i], before[i])) return false;
    }
    return true;
}

// Builds event `e` on the copy, outside the project mutex, and splices the result into the project under
// it. When the designer changed the project meanwhile, the copy is taken again and the event built again;
// after a few such races the event is built in place under the mutex, as the copy cannot keep up.
void BuildEventFromCopy(Project& project, BuildCopy& copy, int32_t e, const std::function<void()>& beforeSplice) {
    constexpr int kTries = 3;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const Event before = copy.project.events[static_cast<std::size_t>(e)];
        BuildEvent(copy.project, GetLibraryManager(), e, -1.0f, -1.0f, true, true, 0);
        if (attempt == 0 && beforeSplice) beforeSplice();
        std::unordered_map<int32_t, std::size_t> copyIndex;
        copyIndex.reserve(2 * copy.project.results.size());
        for (std::size_t i = 0; i < copy.project.results.size(); ++i) copyIndex.emplace(copy.project.results[i].id, i);
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        if (e < static_cast<int32_t>(project.events.size()) && CopyStillMatches(project, copy, e, before)) {
            SpliceBuiltEvent(project, copy, e, copyIndex);
            return;
        }
        // The copy's build is stale: take the project as it is now and build the event again.
        SyncBuildCopy(project, copy);
        std::erase_if(copy.project.results.Writable(), [e](const LayerResult& layer) { return layer.eventIdx == e; });
    }
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (e < static_cast<int32_t>(project.events.size())) {
        BuildEvent(project, GetLibraryManager(), e, -1.0f, -1.0f, true, true, 0);
    }
    SyncBuildCopy(project, copy);
}

