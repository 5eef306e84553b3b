#pragma once
// Filling the recipe and chain lists (PresetRecords.h) from their folders, and deleting a recipe or a
// chain. Each refresh rebuilds its whole list; between refreshes the lists do not follow changes other
// programs make to the folders. Refresh points: the first frame (after the demo content), "Restore Demo
// Content", a save from the event editor, a deletion. UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "presets/PresetRecords.h"
#include "presets/RecipeFile.h"

struct Project;

// Rebuilds RecipeList from the Recipes folder: first the temporaries that recipe saves killed part-way
// left there are removed (SweepAbandonedTempFilesIn); then every entry whose extension is exactly
// ".qvrecipe" or ".json" gives a record (an unreadable one, or one refused as cut short or damaged,
// with an empty name), sorted by name without regard to ASCII letter case; then the stale-preview sweep.
// Refused files are reported in one error toast (the first one's reason, "(and N more)"). No documents
// folder or no folder: the list is empty.
void RefreshRecipeList();
// Rebuilds ChainList the same way from the Chains folder (".qvchain" or ".json").
void RefreshChainList();
// Appends one chain per chain file of the folder, unsorted; nothing for an empty or missing folder.
// Listing errors are logged and end the scan with the chains read so far. `refusals` (optional) gets the
// reason of each file refused as cut short or damaged.
void ScanChainsFolder(const std::string& folder, std::vector<ChainPreset>& chains,
                      std::vector<std::string>* refusals = nullptr);

// What a deletion did.
enum class PresetDeletion {
    Done,          // the files went (to the trash, or for good when asked) and the list was refreshed
    NeedsConsent,  // no trash on the folder's file system: nothing went; only a deletion for good can
    Failed,        // an index outside the list, or a file stayed where it was (its toast says why)
};

// Deleting entry `index` of a list: a recipe's preview first, then the file named by its path, each moved to
// the desktop's trash (MoveToTrash; a file already gone is no error), then the list is refreshed and a toast
// names it: "Moved "<name>" to the trash". Where there is no trash nothing is removed and the answer is
// NeedsConsent: the caller asks the user and calls again with `forGood`, which removes the files for good
// ("Deleted "<name>" (no trash here)"). A file that stays (a trash that cannot take it: a link where its
// folder should be, a full disk, every name taken, ...) ends the deletion with "Couldn't move "<name>" to
// the trash: <reason>" (for good: "Couldn't delete "<name>": <reason>") and leaves the list as it was.
PresetDeletion DeleteRecipeAt(int32_t index, bool forGood = false);
PresetDeletion DeleteChainAt(int32_t index, bool forGood = false);

// The event editor's saves, each followed by its refresh point. "Save as recipe": a recipe made from event
// `eventIndex` under `name` (an empty name or a bad index saves nothing); when the file is written the
// recipe list is refreshed and the event takes the name as its preset name. "Save as Chain": the listed
// events under `name`; when the file is written the chain list is refreshed. A refused or failed save has
// shown its toast and changes nothing else. Take the project's mutex to read the events.
PresetSaveResult SaveEventAsRecipe(Project& project, int32_t eventIndex, const char* name);
PresetSaveResult SaveEventsAsChain(Project& project, const char* name, const std::vector<int32_t>& indices);
