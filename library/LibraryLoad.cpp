/*
 * Fills the manager's library list from the index files on disk. The first function settles the
 * index folder and clears leftovers, then hands over to the second, which reads the folder and
 * refreshes what is derived from the list.
 */
#include "library/LibraryLoad.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "library/ChannelInterpretation.h"
#include "library/KeywordVocabulary.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibrarySummaries.h"
#include "model/AppFolders.h"

void InitLibraryManager(LibraryManager& manager) {
    manager.indexDir = GetAppDataDir();
    if (!manager.indexDir.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(manager.indexDir, ignored);
        SweepAbandonedTempFilesIn(
            manager.indexDir, [](std::string_view name) { return name.ends_with(kLibraryIndexExtension); }, "[Library]");
    }
    LoadLibraryIndexes(manager);
}

void LoadLibraryIndexes(LibraryManager& manager) {
    manager.libraries.clear();
    // Returns before the rebuilds, so the dirty flags keep their values.
    if (manager.indexDir.empty()) return;

    std::error_code ec;
    std::filesystem::directory_iterator entries(manager.indexDir, ec);
    const std::filesystem::directory_iterator end;
    // If the folder cannot be opened, ec is already set: the loop is skipped and the rebuilds
    // below run on an empty list.
    while (!ec && entries != end) {
        const std::filesystem::path& path = entries->path();
        if (path.extension() == kLibraryIndexExtension) {
            LibraryIndex library;
            if (ReadLibraryIndex(path.string(), library)) {
                library.name = path.stem().string();
                SummariseLibrary(library);
                manager.libraries.push_back(std::move(library));
            }
        }
        // Advancing ends the life of the `path` reference; a failure lands in ec instead of
        // throwing and ends the loop.
        entries.increment(ec);
    }

    manager.keywordsDirty = 1;
    manager.channelInfoDirty = 1;
    RebuildKeywordIndex(manager, manager.libraries);
    RebuildInterpretationMap(manager.libraries);
}
