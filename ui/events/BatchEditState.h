#pragma once
// The batch editor's rules without drawing: what two or more selected events show together and what a
// batch control does to each of them. "The selection" is every valid selected index, ascending; other
// indices are skipped. UI thread; render blocks change under the engine mutex, layers under the project
// mutex.

#include <cstdint>
#include <string_view>
#include <vector>

struct AppState;
struct AudioEngine;
struct Project;

std::vector<int32_t> BatchSelection(const AppState& app, const Project& project);

// Mute: all muted (true for none); a click gives every event the opposite of that (one undo step) and
// every block of a valid event and layer muted = event muted or layer muted.
bool BatchAllMuted(const Project& project, const std::vector<int32_t>& sel);
void ToggleBatchMute(AppState& app, Project& project, AudioEngine& engine);

// Lock: all locked; a click gives every event the opposite (one undo step).
bool BatchAllLocked(const Project& project, const std::vector<int32_t>& sel);
void ToggleBatchLock(AppState& app, Project& project);

// Rebuild: enabled when some event is not a Clip, the project has built layers and no job runs. A click
// unlocks the non-Clip events and asks to rebuild exactly them (mode 4; 0 when there are none).
bool BatchCanRebuild(const AppState& app, const Project& project, const std::vector<int32_t>& sel);
void RequestBatchRebuild(AppState& app, Project& project);

// Recipe r on every selected event (one undo step), keeping each event's time: events that became Clips
// with a file are reloaded and rendered at once; any other kind asks for a rebuild of the non-Clip events.
void ApplyRecipeToSelection(AppState& app, Project& project, AudioEngine& engine, int32_t recipe);

// Keywords (Enter): every selected event takes the text and is unlocked (one undo step).
void SetBatchKeywords(AppState& app, Project& project, std::string_view keywords);
// Palette filter: every selected non-Clip event takes the filter (one undo step), lock unchanged.
void SetBatchLibFilter(AppState& app, Project& project, std::string_view filter);

// Pitch to scale: mostly off = (count of 0) is not greater than (count of 2), 1 counting in neither. A
// click sets every event to 0 when mostly off, else 2 (one undo step), then re-renders the cache (now,
// or after the running job).
bool BatchScaleTuneMostlyOff(const Project& project, const std::vector<int32_t>& sel);
void ToggleBatchScaleTune(AppState& app, Project& project);

// Volume: 20 log10 of the average linear gain (-24 when it is not above 0.001). A change by delta dB
// moves each event's own dB by delta within -24..0 and gives its blocks the new gain at once.
float BatchVolumeDb(const Project& project, const std::vector<int32_t>& sel);
void ShiftBatchVolume(AppState& app, Project& project, AudioEngine& engine, float deltaDb);

// Pitch variation in semitones: the average × 24 (0 for none); a change sets every event to value / 24
// (0..1) and unlocks it.
float BatchPitchSemitones(const Project& project, const std::vector<int32_t>& sel);
void SetBatchPitch(AppState& app, Project& project, float semitones);

// Bus: all on FX B (true for none). A click moves every event to FX A when all were on FX B, else to FX B
// (one undo step): groupOverride -1 when the target is the kind's own bus, else the target; stereo from
// the target group; unlocked; every layer follows its event's bus (a Fill stays in BG); tracks reassigned.
bool BatchAllOnFxB(const Project& project, const std::vector<int32_t>& sel);
void ToggleBatchBus(AppState& app, Project& project, AudioEngine& engine);
