#pragma once
// Catching the picture read of the window started in this process while it runs, whatever the machine's
// load: the read's result mutex is held on a thread of the test's own, so that a running read measures
// every picture and then waits to install its detection. The read stays running, its progress filling
// or full, for as long as the test draws frames; the user interface only tries that mutex while a read
// runs, so the frames go on.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "app/AppState.h"
#include "app/Startup.h"
#include "picture/TraceRecords.h"
#include "window/FrameWaits.h"

// Holds a mutex on a thread of its own while it lives.
class HeldMutex {
public:
    explicit HeldMutex(std::mutex& mutex) {
        std::promise<void> held;
        std::future<void> taken = held.get_future();
        thread_ = std::thread([this, &mutex, held = std::move(held)]() mutable {
            std::lock_guard<std::mutex> lock(mutex);
            held.set_value();
            std::unique_lock<std::mutex> wait(gate_);
            released_.wait(wait, [this] { return release_; });
        });
        taken.wait();
    }
    ~HeldMutex() {
        {
            std::lock_guard<std::mutex> lock(gate_);
            release_ = true;
        }
        released_.notify_all();
        thread_.join();
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    std::mutex gate_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
};

// With a video loaded and the Trace tab shown (the tab starts the read by itself whenever nothing has
// been read): holds the read before its end and calls `drawn` (which draws a frame and says whether it
// showed what the caller looks for) until it returns true; then lets the read finish. A read that ended
// before the hold is thrown away and run again. False when no read was caught running in 20 tries.
// Call under ASSERT_TRUE; the read may still be finishing when it returns.
inline bool DrawWhileThePictureReadRuns(AppState& app, const std::function<bool()>& drawn) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!TurnFramesUntil([&] { return app.pictureReadRunning.load(); }, 300.0)) {
            ADD_FAILURE() << "the read did not start";
            return false;
        }
        {
            const HeldMutex hold(app.traceResultMutex);
            // What the worker installed before the hold is seen through the mutex.
            if (!app.traceResult.valid) {
                const bool shown = TurnFramesUntil(drawn, 300.0);
                EXPECT_TRUE(shown) << "the frames never showed the running read";
                return shown;
            }
        }
        // It was done before the hold: once it has ended, its result goes and the tab reads again.
        if (!TurnFramesUntil([&] { return !app.pictureReadRunning.load(); }, 300.0)) {
            ADD_FAILURE() << "the read did not end";
            return false;
        }
        std::lock_guard<std::mutex> lock(app.traceResultMutex);
        app.traceResult = TraceResult{};
    }
    return false;
}
