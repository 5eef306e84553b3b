#pragma once
// Start-up, main loop and shutdown of the program.

#include <string>

// The program's entry: start-up, the main loop until the program quits, shutdown. Returns the exit code:
// 0 after a normal run, 1 when no window or graphics device can be created.
int QuorvaneMain(int argc, char** argv);

// The three stages of QuorvaneMain, separately, for callers that drive the loop themselves.
// StartUp returns true when the window runs; otherwise `exitCode` holds the code to exit with.
bool StartUp(int argc, char** argv, int* exitCode);
// One turn of the main loop: waits for input when idle, handles every waiting event, draws one frame.
// Returns false once the program is quitting.
bool RunMainLoopTurn();
void ShutDown();
