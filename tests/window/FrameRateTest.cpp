#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "app/AppState.h"
#include "app/Startup.h"
#include "platform/GraphicsDevice.h"
#include "support/InProcessStart.h"

namespace {

// Frames presented per second over `seconds` of main-loop turns.
double MeasureFramesPerSecond(double seconds) {
    const uint64_t first = PresentedFrameCount();
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        if (!RunMainLoopTurn()) break;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return static_cast<double>(PresentedFrameCount() - first) / elapsed;
}

}  // namespace

// Xvfb's vertical sync does not wait, so these figures show the idle wait and the frame limiter.
TEST(FrameRate, IdleWindowWaitsForInputBusyWindowDrawsAtSixty) {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << "exit code " << exitCode;
    MeasureFramesPerSecond(1.0);  // the window appears, start-up events settle
    AppState& app = GetAppState();
    app.toastTimer = 0.0f;  // a start-up toast (no audio device here) animates, which keeps frames coming

    const double idle = MeasureFramesPerSecond(4.0);
    app.isPlaying = true;
    const double busy = MeasureFramesPerSecond(2.0);
    app.isPlaying = false;
    const double idleAgain = MeasureFramesPerSecond(2.0);
    const FramePacing pacing = CurrentFramePacing();
    ShutDown();

    std::printf("[ frame rate ] idle %.1f fps, busy %.1f fps, idle again %.1f fps\n", idle, busy, idleAgain);
    // Xvfb's GL takes no swap interval: the limiter is on from the first frame.
    EXPECT_TRUE(pacing.Decided());
    EXPECT_TRUE(pacing.LimiterEngaged());
    // Idle: one frame per 50 ms wait plus the frame itself, so at most 20 a second; a sanitized frame on a
    // loaded machine can take as long as the wait.
    EXPECT_LE(idle, 30.0);
    EXPECT_GE(idle, 5.0) << "an idle window still draws";
    EXPECT_LE(idleAgain, 30.0);
    // Busy: no waiting; the limiter holds it near 60.
    EXPECT_GT(busy, idle);
    EXPECT_LE(busy, 80.0);
}
