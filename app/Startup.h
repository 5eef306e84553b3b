#pragma once
// Start-up, main loop and shutdown of the program.

#include <string>

struct AppState;

// The program's entry: start-up, the main loop until the program quits, shutdown. Returns the exit code:
// 0 after a normal run, 1 when no window or graphics device can be created.
int QuorvaneMain(int argc, char** argv);

// The three stages of QuorvaneMain, separately, for callers that drive the loop themselves.
// StartUp returns true when the window runs; otherwise `exitCode` holds the code to exit with.
bool StartUp(int argc, char** argv, int* exitCode);
// One turn of the main loop: waits up to 50 ms for input when idle, handles every waiting event, serves
// a preferences-save request, draws one frame. Returns false once the program is quitting.
bool RunMainLoopTurn();
void ShutDown();

// What the user interface itself reports for the busy test.
struct UiInputActivity {
    bool wantsText = false;    // a text field has keyboard focus
    bool popupOpen = false;    // a popup is open
    bool itemActive = false;   // an item is being dragged or edited
};
// The busy test of the main loop: while anything plays, runs, animates, is dragged or takes input, the
// loop draws as fast as frames allow instead of waiting for input.
bool UiIsBusy(const AppState& app, const UiInputActivity& input);

// The logo image beside the executable.
inline constexpr const char* kLogoFileName = "quorvane_logo_2026_6.png";
