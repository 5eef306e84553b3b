#pragma once
// The display-free steps the window's frames take around an open whose file the busy job reads: the
// frozen frame exists, the read is taken before the poll, the poll starts the worker and notices its
// end. For tests that start an open as the window does (StartProjectOpen and the commands, cards and
// launcher rows that call it) without a window.

#include <chrono>
#include <functional>
#include <thread>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "model/ProjectSession.h"

// Runs such frames until `until` holds (by default: until the open has been put in place or refused);
// false when it still did not after a minute.
inline bool RunOpenFrames(const std::function<bool()>& until = [] { return !ProjectOpenWaiting(); }) {
    AppState& app = GetAppState();
    BusyPollInputs in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        app.busyJob.snapshotPending = false;
        FinishProjectOpen();
        if (until()) return true;
        in.now += 0.05;
        PollBusyJob(app, in);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
