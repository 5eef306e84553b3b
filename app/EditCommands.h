#pragma once
// The commands that change events together with their rendered audio: Copy, Cut, Paste, Delete, the
// one-frame nudges and Mute / Unmute. Each keeps the engine's render blocks in step with the project by
// copying, moving, removing or flagging blocks, never by rendering again, so the result is heard at once.
//
// Locks: the user-interface thread is the only writer of the project and the block list while no job
// runs, so everything is read and prepared without the engine mutex; the mutex is taken only to change
// the block list or block fields, in short holds (an append exchanges a longer list prepared beside the
// live one), because the audio thread only tries it and plays silence while it fails. UI thread only,
// never while a busy job runs.

#include <cstdint>

struct AppState;
struct AudioEngine;
struct Project;

// Copy (6): the selected events, their layers and their layers' render blocks become the clipboard.
void CopySelection(AppState& app, Project& project, AudioEngine& engine);
// Cut (5): one undo step, Copy, then Delete's removal.
void CutSelection(AppState& app, Project& project, AudioEngine& engine);
// Paste (7): the clipboard's events at the playhead (relative times kept, clamped to the timeline) with
// new layers (new ids) and copies of their blocks; one undo step; the pasted events become the selection.
void PasteClipboard(AppState& app, Project& project, AudioEngine& engine);
// Delete (8): the selected events with their layers and blocks; one undo step.
void DeleteSelection(AppState& app, Project& project, AudioEngine& engine);
// Nudge (12: direction -1, 13: +1): the selection (or, without one, the playhead) one frame earlier or
// later; a burst of nudges less than 0.5 s apart is one undo step, ended by any change of the undo
// history (an Undo, a Redo, another edit's step). `now` is the user-interface clock.
void NudgeSelection(AppState& app, Project& project, AudioEngine& engine, int32_t direction, double now);
// Mute / Unmute (20): mutes every selected event when any is unmuted, else unmutes them; blocks follow.
void ToggleMuteSelection(AppState& app, Project& project, AudioEngine& engine);

// The nudge clock: the user-interface time of the last nudge with a selection (0 at start).
double& NudgeClock();
