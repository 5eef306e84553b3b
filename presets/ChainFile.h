#pragma once
// The chain file: one pretty-printed JSON object ("format" "QuorvaneChain") holding a group of timeline
// events with their start times relative to the earliest of them, named after the chain in the Chains
// folder and written through a temporary file and one rename. Unlike a recipe it is written straight from
// the events and has no preview. UI thread only; the file-identity cache calls take the cache's own mutex.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "presets/PresetRecords.h"
#include "presets/RecipeFile.h"

struct Event;

// The whole file text of the listed events (in list order) under the name; no newline at the end.
std::string ChainFileText(const char* name, const std::vector<Event>& events, const std::vector<int32_t>& indices);

// <Chains>/<ChainFileStem(name)>.qvchain; empty without a documents folder.
std::string ChainFilePath(const char* name);

// Writes the chain's file. Nothing happens without a documents folder or with an empty (or wholly out of
// range) index list. Saving a name again replaces its file; a file of the same stem that holds another
// chain's name is not replaced ("A chain named "%s" already uses that file name — choose another name"),
// while one that names no chain (not JSON, no or an empty "name", an empty file) is; a folder, write or rename failure gives "Couldn't save the chain: %s". Refusals and failures show their
// toast and leave `saved` false.
PresetSaveResult SaveChain(const char* name, const std::vector<Event>& events, const std::vector<int32_t>& indices);

// Reads one chain file; never fails: a file that cannot be opened gives an unnamed chain without steps
// and with its `path`. Steps take the recipe reader's defaults except a missing "syncOffset" (0). A file
// that is cut short or goes on after its object (ParsePresetDocument) is refused: it too gives an
// unnamed chain without steps, and `refusal` (optional) gets the reason; it is emptied otherwise.
ChainPreset LoadChain(const std::string& path, std::string* refusal = nullptr);
ChainPreset ParseChainText(std::string_view text, const std::string& path, std::string* refusal = nullptr);
