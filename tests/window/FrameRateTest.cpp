#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "app/AppState.h"
#include "app/Startup.h"
#include "platform/GraphicsDevice.h"
#include "support/InProcessStart.h"
#include "support/ProcessLimits.h"
#include "window/FrameWaits.h"

namespace {

// Seconds this thread has stood ready to run while other work had the processors: the second figure of
// the scheduler's statistics for the thread, in nanoseconds. 0 where the system keeps none.
double SecondsWaitingForAProcessor() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (!(in >> running >> waiting)) return 0.0;
    return static_cast<double>(waiting) / 1e9;
}

// Frames presented over some main-loop turns: per second of the clock on the wall, and per second of the
// thread's own time, which leaves out what it spent waiting for a processor. On a loaded machine a frame
// stands in line for the processors, which the idle wait and the limiter do not; the thread's own time is
// its drawing, its waiting for input and its limiter's sleep, as on an idle machine.
struct FrameRates {
    double wall = 0.0;
    double own = 0.0;
};

FrameRates MeasureFrameRates(double seconds) {
    const uint64_t first = PresentedFrameCount();
    const double queuedBefore = SecondsWaitingForAProcessor();
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        if (!RunMainLoopTurn()) break;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double own = elapsed - (SecondsWaitingForAProcessor() - queuedBefore);
    const double frames = static_cast<double>(PresentedFrameCount() - first);
    return {frames / elapsed, frames / own};
}

// Whether the main loop would wait for input now, as it decides each turn (UiIsBusy on this frame's input).
bool LoopWaitsForInput() {
    UiInputActivity input;
    if (ImGui::GetCurrentContext()) {
        input.wantsText = ImGui::GetIO().WantTextInput;
        input.popupOpen = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
        input.itemActive = ImGui::IsAnyItemActive();
    }
    return !UiIsBusy(GetAppState(), input);
}

}  // namespace

// Xvfb's vertical sync does not wait, so these figures show the idle wait and the frame limiter.
TEST(FrameRate, IdleWindowWaitsForInputBusyWindowDrawsAtSixty) {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << "exit code " << exitCode;
    MeasureFrameRates(1.0);  // the window appears, start-up events settle
    AppState& app = GetAppState();
    app.toastTimer = 0.0f;  // a start-up toast (no audio device here) animates, which keeps frames coming
    // Idle is a state: whatever still runs after start-up (a job, a scan, an animation) ends first.
    ASSERT_TRUE(TurnFramesUntil(LoopWaitsForInput)) << "the window never became idle";

    const FrameRates idle = MeasureFrameRates(4.0);
    const bool stayedIdle = LoopWaitsForInput();
    app.isPlaying = true;
    const FrameRates busy = MeasureFrameRates(2.0);
    app.isPlaying = false;
    const FrameRates idleAgain = MeasureFrameRates(2.0);
    const FramePacing pacing = CurrentFramePacing();
    ShutDown();

    std::printf("[ frame rate ] per second of the wall clock: idle %.1f, busy %.1f, idle again %.1f; "
                "of the thread's own time: idle %.1f, busy %.1f, idle again %.1f\n",
                idle.wall, busy.wall, idleAgain.wall, idle.own, busy.own, idleAgain.own);
    // Xvfb's GL takes no swap interval: the limiter is on from the first frame.
    EXPECT_TRUE(pacing.Decided());
    EXPECT_TRUE(pacing.LimiterEngaged());
    // Idle: one frame per 50 ms wait plus the frame itself, so at most 20 a second; a sanitized frame can
    // take as long as the wait.
    EXPECT_LE(idle.own, 30.0) << (stayedIdle ? "" : "something made the window busy while it was measured");
    EXPECT_GE(idle.own, 5.0) << "an idle window still draws";
    EXPECT_LE(idleAgain.own, 30.0);
    // Busy: no waiting; the limiter holds it near 60. It spaces the frames' starts on the wall clock,
    // where waiting for a processor only spaces them further. Under ThreadSanitizer a frame takes about
    // twice the idle wait, and the two rates meet.
    if (!kThreadSanitizer) {
        EXPECT_GT(busy.own, idle.own);
    }
    EXPECT_LE(busy.wall, 80.0);
}
