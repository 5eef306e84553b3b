#pragma once
// The process-wide sound-library manager: the libraries in use, in order, the scanning flag and status,
// and the queue of folders waiting to be added. The scanner and the per-frame upkeep build on it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "library/LibraryRecords.h"

// A folder waiting to be added as a library, with the enabled flag and track group it gets.
struct LibraryFolderRequest {
    std::string folder;
    uint8_t enabled = 1;
    int32_t trackGroup = -1;  // -1: every group
};

struct LibraryManager {
    std::vector<LibraryIndex> libraries;             // in use, in order (UI thread)
    std::atomic<bool> scanning{false};               // a folder scan runs
    char status[256] = {};                           // while scanning: the folder being scanned
    std::vector<LibraryFolderRequest> pendingFolders;  // the add-folder queue (UI thread)
};

LibraryManager& GetLibraryManager();

// The folder of every library in use, in the manager's order.
std::vector<std::string> LibraryFolders(const LibraryManager& manager);

// The library whose folder is exactly `folder`, or null.
LibraryIndex* FindLibraryByFolder(LibraryManager& manager, const std::string& folder);

// Queues a folder for adding unless it is a library already or queued with the same folder.
void QueueLibraryFolder(LibraryManager& manager, const LibraryFolderRequest& request);
