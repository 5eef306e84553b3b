#include "picture/PictureRead.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/AppState.h"
#include "app/BusyJobs.h"

namespace {

std::atomic<bool> gCancel{false};

}  // namespace

bool PictureReadCancelRequested() { return gCancel.load(); }

void CancelPictureRead(AppState& app) {
    if (!app.pictureReadRunning.load()) return;
    gCancel.store(true);
    while (app.pictureReadRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    JoinWorkerThread(app);
    gCancel.store(false);
    app.traceResult = TraceResult();
}
