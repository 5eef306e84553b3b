/*
 * Checks that UiIsBusy returns true while an activity in the shared AppState or an input flag is
 * active, and false once it ends. A table pairs a setter with a resetter for each listed activity,
 * and one loop runs them against the same process-wide state. That state must be idle at the
 * start, and each case must undo itself before the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/AppState.h"
#include "app/Startup.h"

TEST(MainLoopBusyTest, EachActivityKeepsTheLoopDrawing) {
    AppState& app = GetAppState();
    const UiInputActivity quiet;
    app.toolbarAnimating = false;  // frames of earlier tests may have left the tab strip moving
    ASSERT_FALSE(UiIsBusy(app, quiet)) << "a fresh state is idle";

    // Event index 0 is a real drag and -1 means none, so a plain nonzero check would get both
    // wrong.
    const struct {
        const char* what;
        std::function<void(AppState&)> set;
        std::function<void(AppState&)> reset;
    } cases[] = {
        {"playing", [](AppState& a) { a.isPlaying = true; }, [](AppState& a) { a.isPlaying = false; }},
        {"busy job", [](AppState& a) { a.busyJob.busy = true; }, [](AppState& a) { a.busyJob.busy = false; }},
        {"picture read", [](AppState& a) { a.pictureReadRunning = true; },
         [](AppState& a) { a.pictureReadRunning = false; }},
        {"toolbar animation", [](AppState& a) { a.toolbarAnimating = true; },
         [](AppState& a) { a.toolbarAnimating = false; }},
        {"toast", [](AppState& a) { a.toastTimer = 0.01f; }, [](AppState& a) { a.toastTimer = 0.0f; }},
        {"export", [](AppState& a) { a.exportJob.running = true; }, [](AppState& a) { a.exportJob.running = false; }},
        {"timeline drag", [](AppState& a) { a.timelineDragActive = true; },
         [](AppState& a) { a.timelineDragActive = false; }},
        {"event drag of event 0", [](AppState& a) { a.dragEventIndex = 0; },
         [](AppState& a) { a.dragEventIndex = -1; }},
        {"dragged folder", [](AppState& a) { a.dragHasFolder = true; }, [](AppState& a) { a.dragHasFolder = false; }},
        {"dragged audio", [](AppState& a) { a.dragHasAudio = true; }, [](AppState& a) { a.dragHasAudio = false; }},
        {"dragged video", [](AppState& a) { a.dragHasVideo = true; }, [](AppState& a) { a.dragHasVideo = false; }},
    };
    for (const auto& c : cases) {
        // A flag left raised here would let the next case pass its busy check for the wrong
        // reason.
        c.set(app);
        EXPECT_TRUE(UiIsBusy(app, quiet)) << c.what;
        c.reset(app);
        EXPECT_FALSE(UiIsBusy(app, quiet)) << c.what << " reset";
    }

    // A finished toast and an expired one are idle.
    app.toastTimer = -0.5f;
    EXPECT_FALSE(UiIsBusy(app, quiet));
    app.toastTimer = 0.0f;

    // The state is idle again, so only the single flag set in each entry can make the result true.
    const UiInputActivity inputs[] = {{true, false, false}, {false, true, false}, {false, false, true}};
    for (const auto& input : inputs) EXPECT_TRUE(UiIsBusy(app, input));
}
