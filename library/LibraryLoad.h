#pragma once
// Loading the libraries at start-up: the index folder is the application data folder, and every index
// file directly inside it becomes a library, summarised, with the keyword vocabulary and the channel
// interpretations rebuilt from the result. UI thread.

struct LibraryManager;

// Sets indexDir to the application data folder (read from the environment now), creates it with its
// parents when it is named (a failure is ignored), removes the temporaries that index writes killed
// part-way left there (SweepAbandonedTempFilesIn), then LoadLibraryIndexes. Called on the first frame,
// before the preferences are read, so that their library settings apply to the loaded libraries.
void InitLibraryManager(LibraryManager& manager);

// Replaces the libraries with every index file found directly in indexDir whose extension is exactly
// ".qvlib", in the order of the listing; files that do not read as an index are left out. A listing
// that fails part-way keeps what was loaded. Then marks the vocabulary and the channel facts for
// rebuilding, rebuilds the vocabulary and the channel-interpretation map. Nothing at all happens beyond
// emptying the libraries when indexDir is empty.
void LoadLibraryIndexes(LibraryManager& manager);
