#include "library/LibraryManager.h"

#include <kissfft/kiss_fftr.h>

#include <cstdio>

#include "library/ChannelInterpretation.h"
#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibrarySummaries.h"
#include "library/UcsGuess.h"

AnalysisScratch::~AnalysisScratch() {
    if (fftPlan != nullptr) kiss_fftr_free(fftPlan);
}

LibraryManager::LibraryManager() {
    channelInfo.max_load_factor(1.0f);
    channelInfo.rehash(8);
}

LibraryManager::~LibraryManager() {
    scanning.store(0);
    backfillRunning.store(0);
    if (scanThread.joinable()) scanThread.join();
    if (backfillThread.joinable()) backfillThread.join();
}

LibraryManager& GetLibraryManager() {
    // The warm-up runs once, on the first call (the frame asks for the manager several times a frame).
    static LibraryManager& manager = []() -> LibraryManager& {
        // Function-local statics are destroyed in the reverse order of their construction: making the caches
        // the scan and backfill threads use first keeps them alive while the manager joins those threads.
        GetFileIdentityCache();
        GetFileChannelInterpretation("/");  // any non-empty path reaches the map
        // The category table and the word sets of the summaries are built on first use; a scan thread would
        // otherwise build them after the manager and they would be gone before it is joined at exit.
        FindUcsCategory("AIRBlow");
        {
            LibraryIndex warmUp;
            LibraryFile file;
            file.path = "/AIRBlow_warm up.wav";
            file.stem = "AIRBlow_warm up";
            file.keywords = "air blow";
            warmUp.files.push_back(file);
            SummariseLibrary(warmUp);
        }
        static LibraryManager instance;
        return instance;
    }();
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

std::string IndexWriteErrorText(const std::string& name, const std::string& reason) {
    return "Couldn't write the index of \"" + name + "\": " + reason + " \xE2\x80\x94 the library is kept until you quit";
}

bool WriteManagedLibraryIndex(LibraryManager& manager, const LibraryIndex& library) {
    const std::string path = LibraryIndexPath(manager.indexDir, library.name);
    if (path.empty()) return true;
    std::string reason;
    if (WriteLibraryIndex(library, path, &reason)) return true;
    manager.indexWriteError = IndexWriteErrorText(library.name, reason);
    std::fprintf(stderr, "[Library] %s\n", manager.indexWriteError.c_str());
    return false;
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
