/*
 * Turns folder requests into library scans and keeps the library list current, with the state
 * carried between frames in the LibraryManager. A requested folder either starts a scan at once or
 * is parked in the pending lists; UpdateLibraries later moves the finished index from
 * finishedScans into the library list under scanMutex, and on a later frame starts the first
 * parked folder. Folder availability takes a separate path: a detached thread fills a shared
 * FolderCheck, and the UI thread polls its done flag instead of waiting for it.
 */
#include "library/LibraryUpkeep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "library/ChannelInterpretation.h"
#include "library/IdentityBackfill.h"
#include "library/KeywordVocabulary.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "library/SourceWeights.h"
#include "presets/RecipePreview.h"

namespace fs = std::filesystem;

namespace {

constexpr double kFolderCheckSeconds = 5.0;

// Normalises the library's side only, so the caller must pass a folder that already went through
// NormaliseScanFolder.
bool IsLibraryFolder(const LibraryManager& manager, const std::string& folder) {
    return std::any_of(manager.libraries.begin(), manager.libraries.end(), [&folder](const LibraryIndex& library) {
        return !library.folder.empty() && NormaliseScanFolder(library.folder) == folder;
    });
}

bool IsWaiting(const LibraryManager& manager, const std::string& folder) {
    return std::find(manager.pendingRescans.begin(), manager.pendingRescans.end(), folder) !=
           manager.pendingRescans.end();
}

void RunFolderCheck(const std::shared_ptr<FolderCheck>& check) {
    // Entries start at 0, so a library without a folder, skipped below, is not reported offline.
    check->offline.assign(check->folders.size(), 0);
    for (size_t i = 0; i < check->folders.size(); ++i) {
        const std::string& folder = check->folders[i];
        if (folder.empty()) continue;
        std::error_code ec;
        // The conditional applies to the whole test: 0 needs a directory and no error, and an
        // error while asking counts as offline.
        check->offline[i] = fs::is_directory(fs::path(folder), ec) && !ec ? 0 : 1;
    }
    // Release pairs with the acquire load in ApplyFolderCheck: a reader that sees done set also
    // sees the finished offline list.
    check->done.store(true, std::memory_order_release);
}

// The answer of a finished check, matched by folder (the list may have changed meanwhile).
void ApplyFolderCheck(LibraryManager& manager) {
    if (!manager.folderCheck || !manager.folderCheck->done.load(std::memory_order_acquire)) return;
    const FolderCheck& check = *manager.folderCheck;
    for (LibraryIndex& library : manager.libraries) {
        if (library.folder.empty()) {
            library.folderOffline = 0;
            continue;
        }
        // A library added since the check started matches no entry and keeps its present
        // folderOffline until a later check covers it.
        for (size_t i = 0; i < check.folders.size(); ++i) {
            if (check.folders[i] == library.folder) {
                library.folderOffline = check.offline[i];
                break;
            }
        }
    }
    // Frees the slot; StartFolderCheck does nothing while a check is still held here.
    manager.folderCheck.reset();
}

void StartFolderCheck(LibraryManager& manager) {
    if (manager.folderCheck) return;  // the last one has not answered yet (a stalled mount): no second
    // Shared ownership lets the detached thread finish writing even if the manager has let go of
    // the check.
    auto check = std::make_shared<FolderCheck>();
    check->folders.reserve(manager.libraries.size());
    // The folders are copied, so the worker does not read the library list while the UI thread
    // changes it.
    for (const LibraryIndex& library : manager.libraries) check->folders.push_back(library.folder);
    try {
        std::thread(RunFolderCheck, check).detach();
    } catch (const std::system_error&) {
        return;  // no thread now; the next check tries again
    }
    // Stored only once the thread exists; a check without a thread would never be done and would
    // block later ones.
    manager.folderCheck = std::move(check);
}

}  // namespace

bool FolderIsScannable(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    if (!fs::is_directory(fs::path(folder), ec) || ec) return false;
    // A directory needs both rights: read to list its names, execute to reach the entries inside.
    return access(folder.c_str(), R_OK | X_OK) == 0;
}

int FolderOpenError(const std::string& folder) {
    if (folder.empty()) return ENOENT;
    struct stat st = {};
    if (stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (access(folder.c_str(), R_OK | X_OK) != 0) return errno;
    // Opening it for real catches failures that the type and permission tests above cannot show.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return errno;
    closedir(dir);
    return 0;
}

// A scan runs, or its finished index waits to be merged: a new scan now could take the name of a library that
// is not in the list yet and replace it.
bool ScanOrResultPending(LibraryManager& manager) {
    std::lock_guard<std::mutex> lock(manager.scanMutex);
    return manager.scanning.load() || !manager.finishedScans.empty();
}

void ProcessPendingLibraryFolders(LibraryManager& manager) {
    // Takes the whole queue and leaves it empty, so each request is handled once and a dropped one
    // does not return next time.
    const std::vector<LibraryFolderRequest> queue = std::exchange(manager.pendingFolders, {});
    for (const LibraryFolderRequest& request : queue) {
        const std::string folder = NormaliseScanFolder(request.folder);
        if (IsLibraryFolder(manager, folder)) continue;
        if (const int error = FolderOpenError(folder)) {
            manager.folderReadError = "Couldn't read the folder \"" + LastPathComponent(folder, 127) +
                                      "\": " + std::error_code(error, std::generic_category()).message();
            std::fprintf(stderr, "[Library] %s\n", manager.folderReadError.c_str());
            continue;
        }
        if (ScanOrResultPending(manager)) {
            if (IsWaiting(manager, folder)) continue;
            // The folder and its label are appended together and later removed together from the
            // front, so the two lists must stay in step.
            manager.pendingRescans.push_back(folder);
            manager.pendingRescanLabels.push_back(ScanFolderLabel(folder, 127));
            LibraryFolderRequest waiting = request;
            // The settings are found again by comparing folder text, so they must hold the
            // normalised form that pendingRescans holds.
            waiting.folder = folder;
            manager.pendingRescanSettings.push_back(std::move(waiting));
            continue;
        }
        StartLibraryScan(manager, folder, request.enabled, request.trackGroup, 0);
    }
}

void ProcessPendingLibraryFolders() { ProcessPendingLibraryFolders(GetLibraryManager()); }

void UpdateLibraries(LibraryManager& manager, double now) {
    // 1.-3. Finished scans.
    bool merged = false;
    {
        std::lock_guard<std::mutex> lock(manager.scanMutex);
        if (!manager.finishedScans.empty()) {
            manager.keywordsDirty = 1;
            manager.channelInfoDirty = 1;
            for (LibraryIndex& finished : manager.finishedScans) {
                // Libraries are matched by name, not folder; a match is overwritten in its place,
                // so the order of the list stays the same.
                auto same = std::find_if(manager.libraries.begin(), manager.libraries.end(),
                                         [&finished](const LibraryIndex& library) { return library.name == finished.name; });
                if (same != manager.libraries.end()) {
                    // Identities merged from the backfill since the scan read the index file stay, and
                    // the index is written again with them once the backfill has ended.
                    if (CarryIdentitiesForward(*same, finished) > 0) NoteBackfillChange(manager, finished.name);
                    *same = std::move(finished);
                } else {
                    manager.libraries.push_back(std::move(finished));
                }
            }
            manager.finishedScans.clear();
            merged = true;
        }
        // Outside the merge test on purpose: the flag can also be set on a frame with no finished
        // scan.
        if (manager.keywordsDirty) RebuildKeywordIndex(manager, manager.libraries);
        if (merged) RebuildInterpretationMap(manager.libraries);
    }

    // 4. The first waiting folder, from the frame after a merge on.
    if (!merged && !manager.pendingRescans.empty() && !ScanOrResultPending(manager)) {
        // A copy, because the erase on the next line destroys the element.
        const std::string folder = manager.pendingRescans.front();
        manager.pendingRescans.erase(manager.pendingRescans.begin());
        if (!manager.pendingRescanLabels.empty()) manager.pendingRescanLabels.erase(manager.pendingRescanLabels.begin());
        // These defaults apply to a waiting folder that has no settings entry: enabled, with track
        // group -1.
        uint8_t enabled = 1;
        int32_t trackGroup = -1;
        auto settings = std::find_if(manager.pendingRescanSettings.begin(), manager.pendingRescanSettings.end(),
                                     [&folder](const LibraryFolderRequest& request) { return request.folder == folder; });
        if (settings != manager.pendingRescanSettings.end()) {
            enabled = settings->enabled;
            trackGroup = settings->trackGroup;
            manager.pendingRescanSettings.erase(settings);
        }
        StartLibraryScan(manager, folder, enabled, trackGroup, 0);
    }

    // 5. Folder availability: asked on a worker every 5 s, answered on a later frame.
    if (now > 0.0) {
        // Applied before a new check may start, so an answer that arrived by this frame frees the
        // slot for the next one.
        ApplyFolderCheck(manager);
        // Zero means no time noted yet. If the first frame comes at 2.0, the first check starts on
        // the first frame after 7.0, not at 2.0.
        if (manager.lastFolderCheck == 0.0) manager.lastFolderCheck = now;
        if (now - manager.lastFolderCheck > kFolderCheckSeconds) {
            manager.lastFolderCheck = now;
            StartFolderCheck(manager);
            // The identity backfill: once per run, at the first check that finds no scan running.
            if (!manager.backfillStarted && !manager.scanning.load()) {
                manager.backfillStarted = 1;
                StartIdentityBackfill(manager);
            }
        }
    }

    // 6.-7. Identities the backfill found; each changed index is rewritten once the thread has ended.
    MergeBackfillResults(manager);
}

void StopLibraryWorkers(LibraryManager& manager, AppState& app) {
    StopSourceAnalysis();
    manager.scanning.store(0);
    manager.backfillRunning.store(0);
    // Joining a thread that was never started or is already joined throws, hence the joinable
    // tests.
    if (manager.scanThread.joinable()) manager.scanThread.join();
    if (manager.backfillThread.joinable()) manager.backfillThread.join();
    JoinRecipePreviewThread();
    // Cancel is set before the join, so the job can see the request while this thread waits for
    // it.
    app.busyJob.cancel.store(true);
    JoinWorkerThread(app);
}

void StopLibraryWorkers() { StopLibraryWorkers(GetLibraryManager(), GetAppState()); }
