#pragma once
// Waiting in the window tests: frames are drawn until the state a test needs holds (a job's flag, a popup
// open, the window manager's answer), never for a length of time. The seconds only guard against a hang:
// they are generous, so that a loaded machine or ThreadSanitizer, which run the frames and the jobs many
// times slower, never meets them, and a wait that ends sooner costs nothing.

#include <chrono>
#include <functional>

#include "app/Startup.h"

inline constexpr double kFrameWaitSeconds = 300.0;

// Draws frames until `done` holds; false when it still does not after `seconds`.
inline bool TurnFramesUntil(const std::function<bool()>& done, double seconds = kFrameWaitSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        RunMainLoopTurn();
    }
    return true;
}
