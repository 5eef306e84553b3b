#pragma once
// The command step of the frame: a command id for each key press of the frame (the chord table first,
// then the key tables) or the id posted in AppState::pendingCommand, the busy rule, the commands
// themselves, the Audio Focus follow-up, the quit request and the project path handed over by another
// start.
// Menu items, chords, keys and buttons share one numbering. UI thread only; the key record comes from
// KeyLayer.h, the rest from the process-wide project, application state, engine and video player.

#include <cstdint>
#include <string>

#include "app/KeyLayer.h"

struct AppState;
struct AudioEngine;
struct VideoPlayer;

// What the frame's user interface says about the keys.
struct CommandKeyContext {
    bool textInput = false;  // a text field has keyboard focus: only chords act
    bool menuOpen = false;   // the title menu is open: no key acts
};

// The key tables: the command of the frame's keys, 0 when none. `traceSet` picks the Trace tab's set.
int32_t KeyTableCommand(const KeyFrame& keys, bool traceSet);

// The key that runs the command where the main window shows no trace suggestions, as a menu shows it
// ("Ctrl+Shift+E", "S", "Del"): the chord of the accelerator table, else the first row of the normal key
// set with Ctrl, else without. Empty for a command no key runs.
std::string CommandShortcutText(int32_t id);

// The trace key set applies: the Trace tab is shown and it has picture suggestions or imported markers.
bool TraceKeySetActive(const AppState& app);

// The command runs while a busy job runs (view and window commands); any other is dropped then.
bool CommandRunsWhileBusy(int32_t id);

// Chooses the frame's command: a chord posts its id (and the key tables are skipped), else the key tables
// give one; the posted id is taken by one exchange and loses to a key; the busy rule drops the rest.
int32_t ChooseFrameCommand(AppState& app, const KeyFrame& keys, const CommandKeyContext& context);
// Ctrl+S while a build runs (also under its overlay): the save is not dropped but waits for the build's
// end, and the toast "Saving after the build" says so; ChooseFrameCommand then runs it, for the project it
// was asked for. Nothing while text is typed or no build runs.
void NoteSaveDuringBuild(AppState& app, const KeyFrame& keys, bool textInput);
// "Saving after the build" while a save waits for the running build, else empty. The build's overlay
// covers the footer and a build drawn live takes the footer's line, so neither would show that toast
// before the save replaces it: the overlay and the live line show this beside the build's own text.
const char* SaveAfterBuildNote(const AppState& app);

// What the step asks of the drawing side afterwards.
struct CommandStepResult {
    int32_t command = 0;      // the command that ran (0 none)
    bool resetInput = false;  // a dialog ran: clear the active item and every held key
};

// The whole step: choose, run, Audio Focus follow-up, quit request, pending project path. A frame that
// recorded several presses runs the step once for each, in order (the posted id goes with the first);
// `command` is then the last command that ran, and a command that ran a dialog ends the frame's presses.
CommandStepResult RunCommandStep(const KeyFrame& keys, const CommandKeyContext& context);

// Runs one command as the step does, without the busy rule. Used by the step and by buttons that act at
// once.
CommandStepResult ExecuteCommand(int32_t id);

// Frames the view around the selected events (all events when none is selected) with margins; false,
// nothing changed, when they span no time.
bool FrameSelectionInView();

// Creates an event of kind 0..3 (Spot, Bloom, Contour, Fill) at the playhead as one undo step and
// selects it; the toolbar's shape buttons call it too.
void CreateEventAtPlayhead(int32_t kind);

// Play or pause: the transport flag toggled; a loaded video plays only while the playhead lies on it and
// pauses otherwise; the engine is sought to the playhead and follows when its blocks are ready. Starting
// while no audio output runs first tries the default output again (RetryAudioOutput).
void PlayOrPause(AppState& app, AudioEngine& engine, VideoPlayer& player);

// The Audio Focus follow-up of every frame: a changed selection re-frames (latched) or ends the focus.
void FollowAudioFocus(AppState& app);

// Opens the unsaved-changes card when the project has unsaved changes; true when it opened (the caller
// leaves its action waiting behind the card).
bool AskAboutUnsavedChanges(AppState& app);
