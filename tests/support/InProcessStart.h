#pragma once
// Starts the program's window in the test process, as "quorvane" run without arguments.

#include "app/Startup.h"

// StartUp with the command line "quorvane"; `exitCode` gets the code when it fails.
inline bool StartUpInProcess(int* exitCode) {
    char program[] = "quorvane";
    char* argv[] = {program, nullptr};
    return StartUp(1, argv, exitCode);
}
