#include "library/IdentityBackfill.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"

bool StartIdentityBackfill(LibraryManager& manager) {
    if (manager.backfillRunning.load()) return false;
    // A scan replaces its library wholesale; hashing its files beside it would only race for the disk.
    if (manager.scanning.load()) return false;
    std::vector<BackfillItem> items;
    for (const LibraryIndex& library : manager.libraries) {
        for (const LibraryFile& file : library.files) {
            if (file.path.empty()) continue;
            if (file.fileId.empty() || file.contentHash == 0) items.push_back({library.name, file.path, file.fileId});
        }
    }
    if (items.empty()) return false;
    manager.backfillRunning.store(1);
    manager.backfillDone.store(0);
    manager.backfillTotal.store(static_cast<int32_t>(items.size()));
    if (manager.backfillThread.joinable()) manager.backfillThread.join();
    try {
        manager.backfillThread = std::thread([&manager, owned = std::move(items)]() mutable {
            try {
                BackfillFileIdentities(manager, std::move(owned));
            } catch (...) {
                // Out of memory mid-way: what was found is merged, the rest waits for the next run.
                manager.backfillRunning.store(0);
            }
        });
    } catch (const std::system_error&) {
        manager.backfillRunning.store(0);
        return false;
    }
    return true;
}

void BackfillFileIdentities(LibraryManager& manager, std::vector<BackfillItem> items) {
    FileIdentityCache& cache = GetFileIdentityCache();
    for (const BackfillItem& item : items) {
        if (!manager.backfillRunning.load()) break;
        uint64_t hash = 0;
        uint64_t size = 0;
        if (ComputeQuickFileHash(item.path, &hash, &size)) {
            BackfillResult result;
            result.library = item.library;
            result.path = item.path;
            result.contentHash = hash;
            result.fileSize = size;
            if (item.fileId.empty()) {
                result.fileId = IdentifyFileWithHash(cache, item.path, hash, size).id;
            } else {
                // The record keeps the identity it has (projects refer to it); the cache learns its content,
                // so a moved copy is found by it. A fresh identity here would split the file in two.
                RegisterFileRef(cache, FileRef{item.fileId, item.path, hash, size});
                result.fileId = item.fileId;
            }
            if (!result.fileId.empty()) {
                std::lock_guard<std::mutex> lock(manager.backfillMutex);
                manager.backfillResults.push_back(std::move(result));
            }
        }
        manager.backfillDone.fetch_add(1);
    }
    manager.backfillRunning.store(0);
}

void NoteBackfillChange(LibraryManager& manager, const std::string& name) {
    if (std::find(manager.backfillDirtyLibraries.begin(), manager.backfillDirtyLibraries.end(), name) ==
        manager.backfillDirtyLibraries.end()) {
        manager.backfillDirtyLibraries.push_back(name);
    }
}

int32_t CarryIdentitiesForward(const LibraryIndex& replaced, LibraryIndex& finished) {
    std::unordered_map<std::string_view, const LibraryFile*> known;
    known.reserve(replaced.files.size());
    for (const LibraryFile& file : replaced.files) {
        if (!file.fileId.empty()) known.emplace(file.path, &file);  // the first record of a path, as merges take it
    }
    if (known.empty()) return 0;
    int32_t changed = 0;
    for (LibraryFile& file : finished.files) {
        const auto found = known.find(file.path);
        if (found == known.end()) continue;
        const LibraryFile& before = *found->second;
        // Another size or another hash is other content: what was known of the old one does not carry over.
        if (file.fileSize != 0 && before.fileSize != 0 && file.fileSize != before.fileSize) continue;
        if (file.contentHash != 0 && before.contentHash != 0 && file.contentHash != before.contentHash) continue;
        bool took = false;
        if (file.fileId.empty()) {
            file.fileId = before.fileId;
            took = true;
        } else if (file.fileId != before.fileId) {
            continue;  // the scan identified the file itself
        }
        if (file.contentHash == 0 && before.contentHash != 0) {
            file.contentHash = before.contentHash;
            file.fileSize = before.fileSize;
            took = true;
        }
        if (took) ++changed;
    }
    return changed;
}

int32_t MergeBackfillResults(LibraryManager& manager) {
    std::vector<BackfillResult> results;
    {
        std::lock_guard<std::mutex> lock(manager.backfillMutex);
        results.swap(manager.backfillResults);
    }
    // The results by library and path (the first of a path wins, as it would record by record), then each
    // library's records looked up in one pass.
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, const BackfillResult*>> byLibrary;
    for (const BackfillResult& result : results) byLibrary[result.library].emplace(result.path, &result);
    int32_t changed = 0;
    for (LibraryIndex& library : manager.libraries) {
        if (byLibrary.empty()) break;
        const auto mine = byLibrary.find(library.name);
        if (mine == byLibrary.end()) continue;
        bool touched = false;
        for (LibraryFile& file : library.files) {
            const auto found = mine->second.find(file.path);
            if (found == mine->second.end()) continue;
            const BackfillResult& result = *found->second;
            if (file.fileId.empty()) {
                file.fileId = result.fileId;
            } else if (file.fileId != result.fileId || file.contentHash != 0) {
                continue;  // identified meanwhile (a rescan): that identity stands
            }
            file.contentHash = result.contentHash;
            file.fileSize = result.fileSize;
            touched = true;
            ++changed;
        }
        if (touched) NoteBackfillChange(manager, library.name);
        // Library names are unique: these results are taken.
        byLibrary.erase(mine);
    }

    // Each changed index is written once, after the thread has ended and its last results were merged.
    if (manager.backfillRunning.load() || manager.backfillDirtyLibraries.empty()) return changed;
    {
        std::lock_guard<std::mutex> lock(manager.backfillMutex);
        if (!manager.backfillResults.empty()) return changed;  // the next frame merges the rest first
    }
    if (!manager.indexDir.empty()) {
        for (const std::string& name : manager.backfillDirtyLibraries) {
            for (const LibraryIndex& library : manager.libraries) {
                if (library.name == name) {
                    // A failed write keeps the older file and leaves its message for the frame.
                    WriteManagedLibraryIndex(manager, library);
                    break;
                }
            }
        }
    }
    manager.backfillDirtyLibraries.clear();
    return changed;
}
