#pragma once
// The one record of application and user-interface state. It is created before main() runs and
// destroyed after it returns; frame functions read and write it on the user-interface thread.

#include <atomic>
#include <functional>
#include <string>

struct AppState {
    // Timeline, Trace tab and scenes
    float workAreaIn = -1.0f;   // work-area In point in seconds, -1 none
    float workAreaOut = -1.0f;  // work-area Out point in seconds, -1 none

    // Project actions and jobs
    bool quitRequested = false;  // the window was asked to close; the frame turns it into the quit hook

    // Platform hooks
    std::function<void()> quitHook;

    // Project, recent files, launcher and update
    std::string exeFolder;
};

// The process-wide application state.
AppState& GetAppState();
