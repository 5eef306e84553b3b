#pragma once
// How each library file's channels are meant: a speaker layout, independent mono channels or an
// Ambisonic B-format signal. The user sets it per file or per library; the sound-file readers ask for it
// by path on every read, from any thread, through one process-wide map with a mutex of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library/LibraryRecords.h"

enum ChannelInterpretation : int32_t {
    InterpretAuto = 0,       // the file's own channel map and its channel count decide
    InterpretSurround = 1,   // a speaker layout even when the count alone suggests Ambisonics
    InterpretDiscrete = 2,   // independent channels (multi-mono)
    InterpretAmbisonic = 3,  // Ambisonic B-format
};

// "Auto", "Surround", "Discrete (multi-mono)", "Ambisonic"; "Auto" for any other value.
const char* ChannelInterpretationLabel(int32_t interpretation);

// Replaces the map with one built from the libraries: for every record, its interpretOverride, or its
// library's paletteInterpret when that is 0; zeros are not stored, and a later library's non-zero value
// wins for the same path.
// The new map is built without the lock, which is held only for the exchange.
void RebuildInterpretationMap(const std::vector<LibraryIndex>& libraries);

// The interpretation of the file at exactly this path; 0 when the path is empty or unknown. Any thread.
int32_t GetFileChannelInterpretation(const std::string& path);

// Writes one changed library to its index file; gets the file's path ("<index folder>/<name>.qvlib").
using LibraryIndexWriter = std::function<bool(const std::string& indexFilePath, const LibraryIndex& library)>;

// Sets interpretOverride = mode on every record of the path in every library. Each library that changed
// is written through `write` when `indexFolder` is not empty (and `write` is set); when anything changed
// the map is rebuilt and true is returned, so the caller marks its channel facts dirty. A mode outside
// 0..3, a path no library holds or a record that already has the mode change nothing and return false.
// UI thread: the libraries are not locked.
bool SetFileInterpretation(std::vector<LibraryIndex>& libraries, const std::string& indexFolder,
                           const std::string& path, int32_t mode, const LibraryIndexWriter& write);
