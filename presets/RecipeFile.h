#pragma once
// The recipe file: one pretty-printed JSON object ("format" "QuorvaneRecipe") named after the recipe in
// the Recipes folder, written through a temporary file and one rename, and read back tolerantly. Saving
// starts the bake of the recipe's preview sound (RecipePreview.h). UI thread only; the file-identity cache
// calls take the cache's own mutex.

#include <string>
#include <string_view>

#include "presets/PresetRecords.h"

// What a save did. `message` is the toast text shown for a refusal or failure (empty otherwise).
struct PresetSaveResult {
    bool saved = false;
    std::string path;
    std::string message;
};

// The whole file text of the recipe: keys in their fixed order, optional keys only when they apply,
// hashes and sizes of the pinned files from the file-identity cache, no newline at the end.
std::string RecipeFileText(const EventPreset& preset);

// <Recipes>/<RecipeFileStem(name)>.qvrecipe; empty without a documents folder.
std::string RecipeFilePath(const EventPreset& preset);

// Writes the recipe's file and starts its preview bake. Without a documents folder nothing happens.
// Saving a name again replaces its file; a file of the same stem that holds another recipe's name is not
// replaced ("A recipe named "%s" already uses that file name — choose another name"), while one that
// names no recipe (not JSON, no or an empty "name", an empty file) is; a folder, write or rename failure gives "Couldn't save the recipe: %s" with the system's reason. Refusals and failures show
// their toast, start no bake and leave `saved` false.
PresetSaveResult SaveRecipe(const EventPreset& preset);

// Reads one recipe file; never fails: a file that cannot be opened gives the record's defaults with only
// `path` set. Missing members take the reader's defaults (a missing "alloyMorph" 0.35, a missing
// "syncOffset" half the duration); numbers are clamped; the Clip members are read only for a Clip. A file
// that is cut short or goes on after its object (ParsePresetDocument) is refused: it too gives the
// defaults with only `path` set, and `refusal` (optional) gets the reason; it is emptied otherwise.
EventPreset LoadRecipe(const std::string& path, std::string* refusal = nullptr);
// The same from text already read.
EventPreset ParseRecipeText(std::string_view text, const std::string& path, std::string* refusal = nullptr);
