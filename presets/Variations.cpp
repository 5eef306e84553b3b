#include "presets/Variations.h"

#include <atomic>

#include "app/AppState.h"

void ExportVariationsJob() {
    AppState& app = GetAppState();
    BusyJob& slot = app.busyJob;
    app.variationResultFolder.clear();
    app.variationResultCount = 0;
    // Rendering and writing the takes arrive with the offline renderer and the broadcast-wave writer;
    // until then the job writes nothing and leaves the result empty, so no folder is shown.
    slot.progress.store(1.0f);
    slot.done.store(true, std::memory_order_release);
}
