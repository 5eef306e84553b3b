#include "library/LibraryManager.h"

LibraryManager& GetLibraryManager() {
    static LibraryManager manager;
    return manager;
}

std::vector<std::string> LibraryFolders(const LibraryManager& manager) {
    std::vector<std::string> folders;
    folders.reserve(manager.libraries.size());
    for (const LibraryIndex& library : manager.libraries) folders.push_back(library.folder);
    return folders;
}

LibraryIndex* FindLibraryByFolder(LibraryManager& manager, const std::string& folder) {
    for (LibraryIndex& library : manager.libraries) {
        if (library.folder == folder) return &library;
    }
    return nullptr;
}

void QueueLibraryFolder(LibraryManager& manager, const LibraryFolderRequest& request) {
    if (FindLibraryByFolder(manager, request.folder)) return;
    for (LibraryFolderRequest& queued : manager.pendingFolders) {
        if (queued.folder == request.folder) {
            queued = request;
            return;
        }
    }
    manager.pendingFolders.push_back(request);
}
