#pragma once
// The library's upkeep on the UI thread: queued folders become scans, finished scans are merged into the
// library list, waiting folders start once the running scan is done, and every 5 s the library folders
// are checked for availability on a worker (a dead network mount must not stall the window) and the
// answer applied on a later frame. At quit every background worker is stopped and joined.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct AppState;
struct LibraryManager;

// One availability check of the library folders, run on a detached worker: `offline` (one entry per
// folder, 1 = not reachable as a directory) is complete once `done` is set.
struct FolderCheck {
    std::vector<std::string> folders;
    std::vector<uint8_t> offline;
    std::atomic<bool> done{false};
};

// A folder a scan can walk: a directory (links followed) that may be read and entered.
bool FolderIsScannable(const std::string& folder);
// Why a scan could not walk `folder`, as an errno value: it cannot be reached (ENOENT, EIO...), is not a
// directory (ENOTDIR), may not be read or entered (EACCES), or cannot be opened (EIO from a failing disk);
// 0 when it can be walked.
int FolderOpenError(const std::string& folder);

// Empties the add-folder queue: a folder that is a library already or cannot be walked is dropped, the
// second with the manager's `folderReadError` saying why ("Couldn't read the folder "Rain": Input/output
// error");
// while a scan runs the folder waits in pendingRescans with its own enabled and trackGroup; otherwise
// its scan starts (and every later folder of the queue waits).
void ProcessPendingLibraryFolders(LibraryManager& manager);
void ProcessPendingLibraryFolders();  // on the process-wide manager

// Once per frame while no busy job runs, with the UI clock in seconds: merges finished scans (a library
// of the same name is replaced in place), rebuilds the keyword vocabulary and channel interpretations
// when needed, starts the first waiting folder when no scan runs (not in the frame that merged), and
// runs the 5-second folder check (the first one that finds no scan running starts the identity backfill,
// once per run), then merges the backfill's results and rewrites the changed index files once it ended.
void UpdateLibraries(LibraryManager& manager, double now);

// Stops and joins every background worker: the source analysis, the scan (its index is written
// complete), the identity backfill, the recipe-preview bake, then the busy job (cancelled). UI thread, after the preferences are
// saved.
void StopLibraryWorkers(LibraryManager& manager, AppState& app);
void StopLibraryWorkers();  // on the process-wide manager and application state
