#include "app/LayerSoundJobs.h"

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "builder/NextLayerSound.h"
#include "builder/RenderCache.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "model/Undo.h"

bool StartNextSoundJob(int32_t layerIndex) {
    PushUndo();
    return StartBusyJob(kNextSoundJobLabel, [layerIndex] { RunNextSoundJob(layerIndex); }, false, -1.0f);
}

void RunNextSoundJob(int32_t layerIndex) {
    // The library list does not change while a busy job runs: its merges wait for the slot to be free.
    if (NextLayerSound(GetProject(), layerIndex, GetLibraryManager().libraries)) {
        RerenderEventForPlayback(layerIndex);
    }
    GetAppState().busyJob.done.store(true, std::memory_order_release);
}
