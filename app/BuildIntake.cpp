#include "app/BuildIntake.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "audio/AudioEngine.h"
#include "builder/BuildJob.h"
#include "builder/RenderCache.h"
#include "model/EventOps.h"
#include "model/Project.h"
#include "model/RemovedIndices.h"
#include "model/Undo.h"
#include "model/TextHelpers.h"
#include "presets/Variations.h"
#include "ui/timeline/SelectionState.h"

namespace {

const char* PluralS(int32_t count) { return count == 1 ? "" : "s"; }

// 1. The timeline's "Remove this background" left an event to remove.
void TakeBackgroundRemoval(AppState& app, Project& project) {
    if (app.pendingBackgroundRemoval < 0) return;
    const int32_t index = std::exchange(app.pendingBackgroundRemoval, -1);
    if (index >= static_cast<int32_t>(project.events.size())) return;
    PushUndo();
    const auto oldCount = static_cast<int32_t>(project.events.size());
    RemoveEventFromSelection(app, index);
    FollowEventRemoval(app, project, {index});
    RemoveEvent(project, index);
    // Its blocks go now, and later events' blocks follow the renumbering: the removed background stops
    // sounding at once instead of when the rebuild below ends.
    AudioEngine& engine = GetAudioEngine();
    DropEventsFromRenderCache({index}, oldCount);
    CheckRenderCacheIntegrity(engine, project);
    SeekPlayhead(engine, static_cast<double>(app.playheadTime));
    app.busyJob.renderCacheStale.store(true, std::memory_order_release);
    app.projectDirty = true;
}

// 2. The render cache is stale: re-render it as a busy job.
void TakeRebuildPending(AppState& app) {
    BusyJob& slot = app.busyJob;
    if (!slot.renderCacheStale.load(std::memory_order_acquire) || slot.busy.load()) return;
    slot.renderCacheStale.store(false, std::memory_order_release);
    if (!RebuildCacheAsync("Updating audio\xE2\x80\xA6", false)) {
        slot.renderCacheStale.store(true, std::memory_order_release);  // the slot was refused: next frame
    }
}

// The "Loading bed…" job for one event.
void RerenderEventJob(int32_t eventIndex) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    RerenderEvent(eventIndex);
    SeekPlayhead(engine, static_cast<double>(app.playheadTime));
    app.busyJob.done.store(true, std::memory_order_release);
}

// 3. One event's layers need rendering again (a Bed whose files changed).
void TakePendingRerender(AppState& app, Project& project) {
    BusyJob& slot = app.busyJob;
    if (slot.pendingRerenderEvent < 0 || slot.busy.load()) return;
    const int32_t index = std::exchange(slot.pendingRerenderEvent, -1);
    if (index >= static_cast<int32_t>(project.events.size())) return;
    StartBusyJob("Loading bed\xE2\x80\xA6", [index] { RerenderEventJob(index); }, false, -1.0f);
}

// 4. The variations request.
void TakeVariationsRequest(AppState& app) {
    if (!app.variationsRequested || app.busyJob.busy.load() || app.pictureReadRunning.load()) return;
    app.variationsRequested = false;
    char label[64];
    std::snprintf(label, sizeof(label), "Rendering %d variations\xE2\x80\xA6", app.varCount);
    StartBusyJob(label, [] { ExportVariationsJob(); }, true, 0.0f);
}

// 5. The variations job left its result: the first take shown in the file manager, how many of the takes
// asked for were written and, when some would have repeated an earlier take, that the written ones are all
// the distinct takes the library allowed, and why: how few sounds all of the run's draws found; when takes
// could not be written, which one first and why.
void TakeVariationsResult(AppState& app) {
    if (app.busyJob.busy.load() || app.variationResultAsked <= 0) return;
    const int32_t asked = std::exchange(app.variationResultAsked, 0);
    const int32_t written = app.variationResultCount;
    const int32_t repeats = std::exchange(app.variationResultRepeats, 0);
    const int32_t sounds = std::exchange(app.variationResultSounds, 0);
    const int32_t draws = std::exchange(app.variationResultDraws, 0);
    const std::string first = std::exchange(app.variationResultPath, std::string());
    if (!first.empty() && app.showInExplorerHook) app.showInExplorerHook(first);
    char text[160];
    const std::string error = std::exchange(app.variationResultError, std::string());
    if (written <= 0) {
        app.ShowToast(error.empty() ? std::string("No variations written") : "No variations written \xE2\x80\x94 " + error,
                      6.0f, ToastKind::Error);
        return;
    }
    const std::string why = error.empty() ? std::string() : " \xE2\x80\x94 " + error;
    if (written < asked && repeats > 0) {
        std::snprintf(text, sizeof(text),
                      "Exported %d of %d variations: the library allowed %d distinct take%s (%d matching sound%s gave no "
                      "other in %d draws)",
                      written, asked, written, PluralS(written), sounds, PluralS(sounds), draws);
        app.ShowToast(text + why, 6.0f, ToastKind::Warning);
        return;
    }
    if (written < asked) {
        std::snprintf(text, sizeof(text), "Exported %d of %d variations", written, asked);
        app.ShowToast(text + why, 6.0f, ToastKind::Warning);
        return;
    }
    std::snprintf(text, sizeof(text), "Exported %d variation%s", written, PluralS(written));
    app.ShowToast(text, 6.0f);
}

}  // namespace

const char* BuildJobLabel(int32_t mode) {
    return (mode == 2 || mode == 3 || mode == 4) ? "Rebuilding\xE2\x80\xA6" : "Building\xE2\x80\xA6";
}

BuildJobParams MakeBuildJobParams(const AppState& app, int32_t mode, int32_t eventIndex,
                                  const std::vector<int32_t>& eventIndices) {
    BuildJobParams params;
    params.mode = mode;
    params.eventIndex = eventIndex;
    params.eventIndices = eventIndices;
    if (WorkAreaIsValid(app)) {
        params.rangeStart = app.workAreaIn;
        params.rangeEnd = app.workAreaOut;
    } else {
        params.rangeStart = -1.0f;
        params.rangeEnd = -1.0f;
    }
    params.fullRender = mode == 1 || mode == 2;
    // What the worker needs of the UI thread's state, copied while the UI thread owns it.
    params.protectSilence = app.protectSilence;
    params.destructiveEQ = app.destructiveEQ;
    params.playheadTime = app.playheadTime;
    params.stateCopied = true;
    return params;
}

bool StartRequestedBuild(AppState& app, Project& project) {
    BuildRequest& request = app.buildRequest;
    if (request.mode <= 0 || app.busyJob.busy.load() || app.pictureReadRunning.load()) return false;
    const int32_t mode = request.mode;
    const int32_t eventIndex = request.eventIndex;
    std::vector<int32_t> eventIndices = std::move(request.eventIndices);
    request.mode = 0;
    request.eventIndex = -1;
    request.eventIndices.clear();
    request.lockWhenDone = true;

    if (app.sidePanelTab == kTabTrace) app.sidePanelTab = kTabEvents;
    if (mode == 2) {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (Event& event : project.events) event.locked = false;
    }
    const BuildJobParams params = MakeBuildJobParams(app, mode, eventIndex, eventIndices);
    TakeBuiltEvents();  // nothing of an earlier job may be locked by this one
    BusyJob& slot = app.busyJob;
    if (!StartBusyJob(BuildJobLabel(mode), [params] { RunBuildJob(params); }, true, -1.0f)) {
        request.lockWhenDone = false;
        return false;
    }
    if (params.fullRender) {
        slot.liveOnTimeline = true;
        AudioEngine& engine = GetAudioEngine();
        engine.blocksReady.store(false);
        engine.renderedCount.store(0);
        engine.blockCount.store(0);
        project.stableLayerCount.store(0);
        slot.eventsDone.store(0);
        slot.eventsTotal.store(0);
        app.layerDragIndex = -1;
        app.layerResizeIndex = -1;
    }
    if (mode == 4) {
        slot.liveOnTimeline = true;
        slot.incremental = true;
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.results.reserve(project.results.size() + 48 * params.eventIndices.size() + 64);
        }
        slot.eventsDone.store(0);
        slot.eventsTotal.store(static_cast<int32_t>(params.eventIndices.size()));
    }
    return true;
}

void RunJobRequests(AppState& app, Project& project) {
    TakeBackgroundRemoval(app, project);
    TakeRebuildPending(app);
    TakePendingRerender(app, project);
    TakeVariationsRequest(app);
    TakeVariationsResult(app);
    StartRequestedBuild(app, project);
}

std::string PlaceholderToastText(int32_t count, bool libraryHasEntries, int32_t cutShort) {
    if (count <= 0) return std::string();
    char text[160];
    const int written = std::snprintf(text, sizeof(text),
                                      libraryHasEntries || cutShort > 0
                                          ? "Some files unreadable \xE2\x80\x94 %d placeholder clip%s"
                                          : "No palette \xE2\x80\x94 %d placeholder clip%s",
                                      count, PluralS(count));
    if (cutShort > 0 && written > 0 && static_cast<size_t>(written) < sizeof(text)) {
        std::snprintf(text + written, sizeof(text) - static_cast<size_t>(written), " (%d cut short)", cutShort);
    }
    return text;
}

void ReportPlaceholders(AppState& app, Project& project, bool libraryHasEntries) {
    int32_t count = 0;
    int32_t cutShort = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (const LayerResult& layer : std::as_const(project.results)) {
            // A layer cut short plays what its file still holds and silence after it: counted with the
            // placeholders, which play silence throughout.
            const bool shortened = layer.sourceCutShort && !layer.placeholder;
            count += layer.placeholder || shortened ? 1 : 0;
            cutShort += shortened ? 1 : 0;
        }
    }
    if (count > 0) app.ShowToast(PlaceholderToastText(count, libraryHasEntries, cutShort), 8.0f, ToastKind::Warning);
}

void ApplyBuildLocks(AppState& app, Project& project) {
    // The list is taken whatever the job was, so it never reaches a later build.
    const std::vector<int32_t> built = TakeBuiltEvents();
    if (!app.buildRequest.lockWhenDone) return;
    app.buildRequest.lockWhenDone = false;
    // Only what the job built is protected: a cancelled build leaves the rest open for the next Build,
    // and a rebuild of some events leaves the others as they were.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const auto count = static_cast<int32_t>(project.events.size());
    for (int32_t index : built) {
        if (index >= 0 && index < count) project.events[static_cast<size_t>(index)].locked = true;
    }
}

void OnBusyJobReleased(AppState& app, Project& project, bool libraryHasEntries) {
    ReportPlaceholders(app, project, libraryHasEntries);
    ApplyBuildLocks(app, project);
}

void PollExportJob(AppState& app, double now) {
    ExportJob& job = app.exportJob;
    if (!job.running.load() || !job.done.load(std::memory_order_acquire)) return;
    WaitAndCloseThreadHandle(job.thread);
    if (job.nativeValid) {
        pthread_join(job.nativeThread, nullptr);
        job.nativeValid = false;
    }
    if (job.progress.load() >= 0.0f) job.progress.store(1.0f);
    if (job.doneTime == 0.0) job.doneTime = now;
    if (now < job.doneTime + 0.8) return;
    job.running.store(false);
    job.done.store(false);
    job.doneTime = 0.0;
    if (job.onDone) {
        std::function<void()> onDone = std::move(job.onDone);
        job.onDone = nullptr;
        onDone();
    }
}
