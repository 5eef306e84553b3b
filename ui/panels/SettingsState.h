#pragma once
// The Settings tab's rules without the drawing: the fixed lists it offers, the timecode fields, the
// project settings that start a render-cache rebuild, the track re-assignment, and the application
// settings of the output (device, monitoring format, identification tone, routing), auto-save and the
// demo content. The tab (SettingsTab.cpp) draws with these; tests reach them without a window.
//
// Threads: user interface only. The engine fields written here (rate, monitor layout, binaural flag,
// identify channel) are single atomics; the routing table is replaced under the engine mutex; every
// reopen of the output clears the engine's playing flag first and restores it after the reopen, which
// serialises with the audio thread under the output's own mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AppState;
struct AudioEngine;
struct AudioOutput;
struct Project;
struct VideoPlayer;

// ---- Fixed lists ----

struct SampleRateChoice {
    const char* label;
    int32_t rate;
};
const std::array<SampleRateChoice, 5>& SampleRateChoices();
// The entry shown for a rate: the one equal to it, else "48000 Hz".
int32_t SampleRateEntry(int32_t rate);

struct FrameRateChoice {
    const char* label;
    float fps;
};
const std::array<FrameRateChoice, 10>& FrameRateChoices();
// The first entry within 0.005 of `fps`, else "24".
int32_t FrameRateEntry(float fps);

// "C" … "B".
const std::array<const char*, 12>& RootNoteNames();
// "Off" for 0, else the scale's name ("Off" for an index outside 0..16).
const char* ScaleName(int32_t scale);
// The scales the list offers, in order; a separator goes before "Maj7" (index 4 of this list).
const std::array<int32_t, 7>& OfferedScales();

struct MonitorFormat {
    const char* label;
    int32_t layout;
    int32_t channelsNeeded;
    bool binaural;
};
const std::array<MonitorFormat, 4>& MonitorFormats();
// The format the list previews: "Headphones (binaural)" while binaural, else the one of the layout.
int32_t MonitorFormatEntry(int32_t layout, bool binaural);
// A non-binaural format needing more channels than the device has is disabled.
bool MonitorFormatEnabled(const MonitorFormat& format, int32_t deviceChannels);

// "L" "R" "C" "LFE" "Ls" "Rs" "Lrs" "Rrs" "Ltf" "Rtf" "Ltr" "Rtr", "?" for any other role.
const char* RoutingRoleName(int32_t role);

struct AutoSaveIntervalChoice {
    const char* label;
    float seconds;
};
const std::array<AutoSaveIntervalChoice, 6>& AutoSaveIntervals();
// The first entry within 1 s of `seconds`, else "5 min".
int32_t AutoSaveIntervalEntry(float seconds);

// ---- Timecode fields ----

// The text of a timecode field for `seconds` at the project rate `fps` (the shared timecode text).
void FormatSettingsTimecode(double seconds, float fps, char* out, size_t outSize);
// Reads an edited field; false (value untouched) with fewer than three numbers. The start of the frame in
// double precision, which the start timecode keeps as it is (29.97 counts 30000/1001 frames a second).
bool ReadSettingsTimecode(const char* text, float fps, double* seconds);
// An edited timeline duration: at least 1 s.
void SetTimelineDuration(Project& project, float seconds);
// An edited video start: at least 0; the timeline grows to hold the whole video, never shrinks.
void SetVideoStart(Project& project, VideoPlayer& player, float seconds);

// ---- Project settings ----

// The project holds at least one layer.
bool ProjectHasLayers(Project& project);
// Starts the render-cache rebuild under `label` when the project has layers. True when it started.
bool StartSettingsRebuild(const char* label);
// Why the sample-rate list is disabled: a busy job, the picture read or an export runs.
bool SampleRateChangeBlocked(const AppState& app);
// A rate chosen from the list: when it differs from the project's, the project and the engine move to
// it (reverb, limiter, binaural monitor, output) and the rebuild "Changing sample rate…" starts.
// Refused (false, nothing changed) while SampleRateChangeBlocked.
bool ChooseSampleRate(AppState& app, int32_t rate);
// Track assignment, then each group's used tracks and every layer's timeline track from its group's
// first track.
void ReassignTracks(Project& project);
// A scale or root chosen: when the project has layers, the rebuild "Applying musical scale…" starts, or
// while a busy job runs the render cache is marked stale so the shell rebuilds it after the job.
void FollowScaleChange(AppState& app);

// ---- Output ----

// The device list is re-read every 3 s of frame time while the tab shows. True when it is due now.
bool TickDeviceRefresh(float& timer, float dt);
// Output channels of the selected device; 2 without a selection.
int32_t SelectedDeviceChannels(const AudioOutput& output);
// Clears the engine's playing flag, reopens the output on `deviceId` at the engine rate and sets the
// flag again when it was set.
void ReopenOutput(AudioEngine& engine, AudioOutput& output, uint32_t deviceId);
// Loads the routing map of the current device key into the engine's routing table (role i to channel
// i where the map has no entry).
void LoadDeviceRouting(const AppState& app, AudioEngine& engine, const AudioOutput& output);
// A device chosen from the list: reopened there when it is another device or no stream runs, then its
// routing loaded.
void ChooseOutputDevice(const AppState& app, AudioEngine& engine, AudioOutput& output, int32_t entry);
// A monitoring format chosen (index into MonitorFormats): stops the identification tone, sets up the
// engine and the output, falls back to stereo when a surround stream opened with fewer than 3 channels,
// loads the routing and saves the preferences. Disabled formats do nothing.
void ChooseMonitorFormat(AppState& app, AudioEngine& engine, AudioOutput& output, int32_t format);
// The roles of the routing block: the layout's while it is surround and not binaural, else L and R.
std::vector<int32_t> RoutingRoles(const AudioEngine& engine);
// The channel role `position` is routed to; a channel outside 0..channels - 1 counts as `position`.
int32_t RoutedChannel(const AudioEngine& engine, int32_t position, int32_t channels);
// Sets one routing entry.
void SetRoutedChannel(AudioEngine& engine, int32_t position, int32_t channel);
// Routing entry k = k for all twelve.
void ResetRouting(AudioEngine& engine);
// Stores the first `roleCount` routing entries as the map of the current device key and saves them.
void StoreDeviceRouting(AppState& app, const AudioEngine& engine, const AudioOutput& output, int32_t roleCount);
// An identify button: that channel sounds, or the tone stops when it already did.
void ToggleIdentifyChannel(AudioEngine& engine, int32_t channel);

// ---- Application ----

// "Restore Demo Content": the demo content copied again (nothing the user has is overwritten), the
// recipe and chain lists re-read, the toast "Demo content restored".
void RestoreDemoContent(AppState& app);
