#include "app/LayerSoundJobs.h"

#include <mutex>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "builder/NextLayerSound.h"
#include "builder/RenderCache.h"
#include "library/LibraryManager.h"
#include "model/LayerHistory.h"
#include "model/Project.h"
#include "model/Undo.h"

namespace {

// The id of layer `layerIndex` now; 0 (no layer has id 0) for an index out of range.
int32_t IdOfLayer(int32_t layerIndex) {
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (layerIndex < 0 || layerIndex >= static_cast<int32_t>(project.results.size())) return 0;
    return project.results[static_cast<size_t>(layerIndex)].id;
}

template <typename Body>
bool StartLayerJob(const char* label, int32_t layerIndex, Body body) {
    const int32_t id = IdOfLayer(layerIndex);
    if (id == 0) return false;
    PushUndo();
    return StartBusyJob(label, [id, body] { body(id); }, false, -1.0f);
}

void FinishJob() { GetAppState().busyJob.done.store(true, std::memory_order_release); }

}  // namespace

int32_t LayerIndexOfId(const Project& project, int32_t layerId) {
    const auto n = static_cast<int32_t>(project.results.size());
    for (int32_t i = 0; i < n; ++i) {
        if (project.results[static_cast<size_t>(i)].id == layerId) return i;
    }
    return -1;
}

bool StartNextSoundJob(int32_t layerIndex) {
    return StartLayerJob(kNextSoundJobLabel, layerIndex, [](int32_t id) { NextSoundJob(id); });
}

bool StartPreviousSoundJob(int32_t layerIndex) {
    return StartLayerJob(kSwitchLayerJobLabel, layerIndex, [](int32_t id) { PreviousSoundJob(id); });
}

bool StartHistoryNextJob(int32_t layerIndex) {
    return StartLayerJob(kSwitchLayerJobLabel, layerIndex, [](int32_t id) { HistoryNextJob(id); });
}

void NextSoundJob(int32_t layerId) {
    Project& project = GetProject();
    {
        // Held across the draw so that the list cannot remove or renumber the layer under it; the
        // interface only tries this mutex while drawing.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        const int32_t layer = LayerIndexOfId(project, layerId);
        // The library list does not change while a busy job runs: its merges wait for the slot to be free.
        if (layer >= 0 && NextLayerSound(project, layer, GetLibraryManager().libraries)) {
            RerenderEventForPlayback(layer);
        }
    }
    FinishJob();
}

void PreviousSoundJob(int32_t layerId) {
    Project& project = GetProject();
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        const int32_t layer = LayerIndexOfId(project, layerId);
        if (layer >= 0 && StepLayerHistoryBack(project.results[static_cast<size_t>(layer)])) {
            RerenderEventForPlayback(layer);
        }
    }
    FinishJob();
}

void HistoryNextJob(int32_t layerId) {
    Project& project = GetProject();
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        const int32_t layer = LayerIndexOfId(project, layerId);
        if (layer >= 0 && StepLayerHistoryForward(project.results[static_cast<size_t>(layer)])) {
            RerenderEventForPlayback(layer);
        }
    }
    FinishJob();
}
