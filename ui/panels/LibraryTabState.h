#pragma once
// The Library tab's rules that need no display: the order of the rows, the row selection, the
// "in this project" switch over a selection, the file-count text and band profile of a row, the groups
// and the name of a new palette, the spectral coverage cache, the folders dropped on the window, the
// removal and renaming of a library, its channel layout and grouping switch, and the results of the
// relink actions of the missing-sources card.
//
// Everything here runs on the UI thread and keeps `LibraryTabState` in step with the manager's list:
// library indices are positions in that list, so a removal renumbers the selection, its anchor and the
// rename row (ApplyLibraryRemoval). The one exception is the folder search of "Locate folder...", which
// runs as a busy job on the worker: it writes only its own `LibraryFolderSearch` record, which the tab
// reads once the job's `done` is set.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/FixedText.h"

struct AppState;
struct BuildRequest;
struct Event;
struct EventPreset;
struct FileIdentityCache;
struct LibraryFile;
struct LibraryIndex;
struct LibraryManager;
struct Project;

// What "Locate folder..." hands from its busy job back to the tab.
struct LibraryFolderSearch {
    std::string folder;
    std::atomic<int32_t> found{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};         // the search returned (set before the job's own done)
    std::vector<std::string> relinkedIds;  // written by the job before `done`
};

// The tab's own state across frames (one instance, UI thread).
struct LibraryTabState {
    FixedText<128> statusText;  // the accent line under the title, shown for 4 s
    double statusTime = 0.0;    // UI clock when statusText was set
    uint8_t addFolderRequested = 0;
    uint8_t savePaletteRequested = 0;

    // Save-palette groups, parallel, one entry per group in order of creation.
    std::vector<std::string> groupNames;
    std::vector<std::vector<std::string>> groupFiles;
    std::vector<int32_t> groupCounts;
    std::vector<bool> groupChecked;

    // A located file whose content differs, waiting for "Use anyway" or "Cancel".
    std::string pendingForceId;
    std::string pendingForcePath;

    int32_t confirmRemoveIndex = -1;  // the row whose "Remove" was clicked once; -1 none

    // Spectral coverage of the enabled libraries: normalised band sums, the libraries and files counted,
    // and the key of the list they were computed for (0: never computed).
    std::array<float, 5> coverage = {};
    int32_t coverageLibraries = 0;
    int32_t coverageFiles = 0;
    uint64_t coverageKey = 0;

    std::shared_ptr<LibraryFolderSearch> folderSearch;  // the running or finished folder search

    // Each row's band profile, by library index, kept while the library's file list is the same vector
    // of the same length (a scan's result or a relink replaces the vector).
    struct RowProfile {
        const LibraryFile* files = nullptr;
        size_t count = 0;
        std::array<float, 5> profile = {};
    };
    std::vector<RowProfile> rowProfiles;
};

// The process-wide instance the tab draws with.
LibraryTabState& GetLibraryTabState();

// Sets the status line.
void SetLibraryStatus(LibraryTabState& state, std::string_view text, double now);

// ---- Rows and selection ----

// The library indices 0..n-1 in displayed order: by name, byte by byte after ASCII lower-casing, a
// prefix first (LibraryNameLess); equal names by index.
std::vector<int32_t> SortedLibraryOrder(const std::vector<LibraryIndex>& libraries);

// Clears the selection, selects `index` when it is 0 or more, and anchors it (-1 clears both).
void SelectLibraryRow(AppState& app, int32_t index);
// Selects the displayed span from the anchor to `index`, keeping the anchor; without an anchor, or when
// either is not displayed, the same as SelectLibraryRow.
void SelectLibraryRange(AppState& app, int32_t index, const std::vector<int32_t>& order);
// Adds `index` to the selection and anchors it, or removes it and keeps the anchor (Ctrl-click).
void ToggleLibraryRow(AppState& app, int32_t index);

// The row `index` got `enabled` from its check box: when it is selected among several, every other
// selected valid library gets the same value.
void ApplyEnabledToSelection(AppState& app, std::vector<LibraryIndex>& libraries, int32_t index, uint8_t enabled);

// "%d files" with thousands groups: "999 files", "1,000 files", "1,234,567 files".
std::string LibraryFileCountText(int64_t count);

// Per band, the mean over the library's files divided by the largest mean; all 0 without files or when
// the largest mean is 0.
std::array<float, 5> LibraryBandProfile(const LibraryIndex& library);
// LibraryBandProfile of library `index`, computed again only when its file list changed (a frame over a
// large library list sums every record otherwise).
const std::array<float, 5>& CachedBandProfile(LibraryTabState& state, const std::vector<LibraryIndex>& libraries,
                                              int32_t index);
// The height of a row's band bar for a profile value: max(1.5, 14 v) points.
float LibraryBandBarHeight(float value);

// ---- Save palette ----

// The words that may name the group of sounds without a recipe (built once, lower case).
const std::set<std::string, std::less<>>& UnassignedNameWords();

// The tokens of a file name: split at space ( ) - . [ ] _ and before an upper-case letter that follows
// a lower-case one; tokens shorter than 2 or longer than 29 bytes, or only digits, dropped; lower-cased.
std::vector<std::string> FileNameTokens(std::string_view name);

// The name of a group of sounds without a recipe: its most frequent known words (at most three, by
// descending count; equal counts in order of first appearance) joined with ", ", else "Project Sounds".
std::string UnassignedGroupName(const std::vector<std::string>& paths);

// The temporary state of one build of the save-palette groups.
struct SaveGroupBuild {
    LibraryTabState& state;
    const std::vector<Event>& events;
    std::set<std::string> placed;
    std::map<std::string, int32_t> groupIndex;
};

// Places one path in the group of the recipe of event `eventIndex` ("Unassigned" without one); an empty
// path, or one placed already, is ignored.
void GroupSoundByRecipe(SaveGroupBuild& build, const std::string& path, int32_t eventIndex);

// Clears the groups and gathers every sound file of the project: the layers' sources (not those of a
// layer whose source could not be read) and their Alloy sources, then the events' pins; names the
// "Unassigned" groups. True when a group has files. The caller holds the project's mutex.
bool GatherSaveGroups(LibraryTabState& state, const Project& project);
void ClearSaveGroups(LibraryTabState& state);

// The number of files in the ticked groups.
int32_t CheckedGroupFileCount(const LibraryTabState& state);
// "" for no name, "A", "A + B", "A + 2 more".
std::string PaletteNameFromGroups(const std::vector<std::string>& names);

// What the Save button does: collects the ticked groups, names the palette, calls `save` (SavePalette's
// arguments: paths, project path, name; above 0 when it appended the palette), sets the status line with
// the new palette's file count and, for a saved palette, its rename mode; closes the card. Returns that
// file count (0 when nothing was saved).
using PaletteSaver =
    std::function<int32_t(const std::vector<std::string>& paths, const std::string& projectPath, const std::string& name)>;
int32_t SaveCheckedGroups(AppState& app, LibraryTabState& state, const LibraryManager& manager, const PaletteSaver& save,
                          double now);

// ---- Spectral coverage ----

// A key of the list that changes with any library's position, name, file count or enabled flag; 0 for
// an empty list.
uint64_t LibraryListKey(const std::vector<LibraryIndex>& libraries);
// Recomputes the coverage when the key changed. True when it was recomputed.
bool UpdateCoverage(LibraryTabState& state, const std::vector<LibraryIndex>& libraries);

// ---- Folders, removal, rename, layout ----

// Starts a scan of a folder (StartLibraryScan with enabled 1 and group -1); false when refused.
using LibraryScanStarter = std::function<bool(const std::string& folder, uint8_t deepRescan)>;
LibraryScanStarter DefaultScanStarter(LibraryManager& manager);

// Takes the folders dropped on the window: each (trailing "/" removed) that is not a library's folder
// or queued already is scanned when no scan runs, else queued with its last path component as label.
// Empties `droppedFolders`. Returns the number of folders scanned or queued.
int32_t TakeDroppedFolders(AppState& app, LibraryManager& manager, const LibraryScanStarter& startScan);

// Removes library `index` (RemoveLibrary) unless a busy job runs, then renumbers the selection, its
// anchor and the rename row. True when it was removed; otherwise `status` may say why.
bool ApplyLibraryRemoval(AppState& app, LibraryManager& manager, int32_t index, uint8_t busy, std::string* status);

// Why `name` cannot become the name of library `index`, or "" when it can. Refused: empty after trimming
// spaces, "/" or "\" or control bytes, only dots, too long for an index file, or equal to another
// library's name ignoring ASCII case.
std::string LibraryRenameProblem(const std::vector<LibraryIndex>& libraries, int32_t index, std::string_view name);

// Commits the rename field of library `index`: nothing for an empty text or the current name;
// otherwise, when the name is acceptable and the new index file was written (before the old one is
// removed), the library takes the name (the old one joins previousNames) and every event and recipe
// filter follows it. A refusal sets the status line "Can't rename: <why>". Rename mode always ends.
// True when the library was renamed.
bool CommitLibraryRename(AppState& app, LibraryTabState& state, LibraryManager& manager, Project& project,
                         std::vector<EventPreset>& recipes, int32_t index, double now);

// Sets library `index`'s channel layout (0..3): writes its index, rebuilds the interpretation map and
// asks for a full rebuild (mode 2). False, with nothing done, for the layout it has or a bad index.
bool SetLibraryChannelLayout(LibraryManager& manager, BuildRequest& build, int32_t index, int32_t layout);

// Flips "Treat as separate files" of library `index`: ungroups or regroups its files, writes its index
// and marks the channel facts dirty.
void ToggleLibrarySeparateFiles(LibraryManager& manager, int32_t index);

// ---- Missing sources ----

// The extension "Locate..." offers for a display name: its extension without the dot, "wav" without one.
std::string LocateFileExtension(std::string_view displayName);

// The relink actions' results: n relinked files. Brings the library records and the project's paths
// in line, refreshes the missing list, and tells the user; with n above 0 the render cache is rebuilt
// as the busy job "Updating audio…" (or marked stale while another job runs).
struct RelinkOutcome {
    int32_t count = 0;
    std::vector<std::string> relinkedIds;
};
void ApplyRelinkOutcome(AppState& app, LibraryManager& manager, Project& project, FileIdentityCache& cache,
                        const RelinkOutcome& outcome, double now);

// "Locate...": RelinkFile to the chosen path. True when it was relinked (the caller applies one relink);
// other content leaves the pair pending; an unreadable file or unknown id shows "Could not read the
// selected file". An empty path does nothing.
bool LocateMissingFile(AppState& app, LibraryTabState& state, FileIdentityCache& cache, const std::string& id,
                       const std::string& path);
// "Use anyway": ForceRelinkFile with the pending pair, which any result clears. True, with the id in
// `relinkedId`, when it was relinked.
bool ForceLocatedFile(LibraryTabState& state, FileIdentityCache& cache, std::string& relinkedId);

// "Locate folder...": starts the search of `folder` as the modal busy job "Searching for missing
// files…", cancellable. False when the slot was refused.
bool StartMissingFolderSearch(AppState& app, LibraryTabState& state, FileIdentityCache& cache, const std::string& folder);
// Once the search job ended and the slot is free: applies its count (a cancelled search only ends).
// True when a search was taken.
bool TakeFinishedFolderSearch(AppState& app, LibraryTabState& state, LibraryManager& manager, Project& project,
                              FileIdentityCache& cache, double now);
