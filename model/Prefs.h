#pragma once
// The preferences file: one "key=value" line per setting in the configuration folder, read once on the
// first frame and rewritten whole (atomically) at every save.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

struct AppState;

// The spatial amount remembered for switching spatial placement back on (spatialAmountLast), as every
// writer of it keeps it: 0.01 to 1, the range the preferences read it back in.
inline float RememberedSpatialAmount(float amount) {
    return std::isnan(amount) ? 0.01f : std::clamp(amount, 0.01f, 1.0f);
}

// The display-side settings the preferences carry but the core library cannot reach itself: the colour
// theme, the weight colours and the text-size preset. The program installs them at start-up; without
// them the theme and colours are written with their defaults and read values are not applied.
struct PrefsDisplayHooks {
    int32_t (*colorTheme)() = nullptr;                    // the theme index to write
    void (*applyColorTheme)(int32_t theme) = nullptr;     // ApplyColorTheme, then the toolkit's style
    void (*getWeightColors)(uint32_t colors[3]) = nullptr;  // low, mid, high (IM_COL32 layout)
    void (*setWeightColor)(int32_t slot, uint32_t color) = nullptr;
    void (*setTextSizePreset)(AppState& app, int32_t preset) = nullptr;
};
void SetPrefsDisplayHooks(const PrefsDisplayHooks& hooks);

// Reads PrefsPath() and applies it with ApplyPrefsText. Nothing happens when the path is empty or the
// file cannot be opened (every value keeps its default). First removes the temporaries that preference
// writes killed part-way left beside the file. UI thread only.
void LoadPrefs();

// Writes BuildPrefsText to PrefsPath() through a temporary file and one rename. The old file stays on any
// failure (nothing written when the path is empty). The text is made at once, on the calling thread.
// While the writer thread runs (StartPrefsWriter), the write is its to do: a save never waits for the
// disk, and one asked for before the last was written replaces it; true then means handed over, and a
// failure is shown by ReportPrefsWriteFailure. Otherwise the file is written now: true when the new file
// is in place, and a failure is shown at once ("Couldn't save the settings: <reason>").
bool SavePrefs();

// Starts the thread that writes the preferences for SavePrefs (the program does at start-up).
void StartPrefsWriter();
// Waits until every text handed to the writer before the call is on disk (or failed); true when the last
// write put its file in place. True at once without the writer (its saves were written in place).
bool FlushPrefsWrites();
// Writes what still waits, then ends the writer thread and joins it (the program does at shutdown, so a
// quit never loses a save). SavePrefs then writes in place again.
void StopPrefsWriter();
// Shows the toast of a write the writer could not make since the last call (UI thread, every turn).
void ReportPrefsWriteFailure();

// The whole file text for the current settings, keys in their fixed order. Values holding control bytes
// are left out and logged ("[SavePrefs] ...").
std::string BuildPrefsText(const AppState& app);

// Applies file text line by line, then the steps after reading (migration, monitoring, channel map,
// automatic text size, pruning of missing recent projects, forced switches, library records). Returns
// true when recent projects were removed because their files are gone (the caller rewrites the file).
bool ApplyPrefsText(AppState& app, std::string_view text);
