#pragma once
// Starts the program's window in the test process, as "quorvane" run without arguments.

#include "app/AppState.h"
#include "app/Startup.h"

// StartUp with the command line "quorvane"; `exitCode` gets the code when it fails.
// The project launcher of the first frame is kept away (as after "Don't show on startup"): the tests that
// start the window this way look at and click the window beneath it. Tests of the launcher call StartUp.
inline bool StartUpInProcess(int* exitCode) {
    GetAppState().launcherSuppressed = true;
    char program[] = "quorvane";
    char* argv[] = {program, nullptr};
    return StartUp(1, argv, exitCode);
}
