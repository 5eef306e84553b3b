#include "library/IdentityBackfill.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryUpkeep.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A small file whose bytes are unique to the test run, the tag and the index.
std::string WriteUniqueFile(const std::string& folder, const std::string& tag, int index) {
    const std::string path = folder + "/" + tag + "_" + std::to_string(index) + ".wav";
    std::ofstream out(path, std::ios::binary);
    out << "backfill " << tag << ' ' << index << ' ' << reinterpret_cast<uintptr_t>(&folder);
    for (int i = 0; i < index % 37; ++i) out << static_cast<char>('a' + i % 26);
    return path;
}

std::string FakeId(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

void JoinBackfill(LibraryManager& manager) {
    if (manager.backfillThread.joinable()) manager.backfillThread.join();
}

// Every written index file of `folder`, by stem, with its last-write time.
std::map<std::string, fs::file_time_type> IndexFiles(const std::string& folder) {
    std::map<std::string, fs::file_time_type> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".qvlib") files[entry.path().stem().string()] = entry.last_write_time();
    }
    return files;
}

}  // namespace

// An old index: 10,000 records over three libraries, most without identity, every seventh with an
// identity but no hash (as a version that stored ids before hashes left them), and one library that is
// complete already.
TEST(IdentityBackfill, GivesEveryRecordAnIdentityAndRewritesEachChangedIndexOnceAfterTheThreadEnded) {
    TempDir sounds;
    TempDir indexDir;
    FileIdentityCache& cache = GetFileIdentityCache();
    LibraryManager manager;
    manager.indexDir = indexDir.path();
    std::map<std::string, std::string> keptIds;  // path -> the id the record had without a hash
    const char* names[] = {"Old A", "Old B", "Old C"};
    for (int l = 0; l < 3; ++l) {
        LibraryIndex library;
        library.name = names[l];
        library.folder = sounds.path();
        manager.libraries.push_back(library);
    }
    const uint64_t idBase = 0x5eed000000000000ull + (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&manager)) & 0xffffff) * 100000;
    for (int i = 0; i < 10000; ++i) {
        LibraryFile file;
        file.path = WriteUniqueFile(sounds.path(), "old", i);
        if (i % 7 == 0) {
            file.fileId = FakeId(idBase + static_cast<uint64_t>(i));
            RegisterFileRef(cache, FileRef{file.fileId, file.path, 0, 0});  // as the index reader does
            keptIds[file.path] = file.fileId;
        }
        manager.libraries[static_cast<size_t>(i % 3)].files.push_back(file);
    }
    LibraryIndex complete;
    complete.name = "Complete";
    LibraryFile done;
    done.path = WriteUniqueFile(sounds.path(), "complete", 0);
    const FileRef doneRef = IdentifyFile(cache, done.path);
    done.fileId = doneRef.id;
    done.contentHash = doneRef.contentHash;
    done.fileSize = doneRef.sizeBytes;
    complete.files.push_back(done);
    manager.libraries.push_back(complete);

    ASSERT_TRUE(StartIdentityBackfill(manager));
    EXPECT_EQ(manager.backfillTotal.load(), 10000);
    JoinBackfill(manager);
    EXPECT_EQ(manager.backfillRunning.load(), 0);
    EXPECT_EQ(manager.backfillDone.load(), 10000);
    EXPECT_TRUE(IndexFiles(indexDir.path()).empty()) << "nothing is written before the results are merged";

    EXPECT_EQ(MergeBackfillResults(manager), 10000);
    const auto written = IndexFiles(indexDir.path());
    EXPECT_EQ(written.size(), 3u);
    EXPECT_EQ(written.count("Complete"), 0u) << "an unchanged library is not rewritten";

    std::map<std::string, int> seenIds;
    for (const LibraryIndex& library : manager.libraries) {
        for (const LibraryFile& file : library.files) {
            uint64_t hash = 0;
            uint64_t size = 0;
            ASSERT_TRUE(ComputeQuickFileHash(file.path, &hash, &size));
            ASSERT_EQ(file.fileId.size(), 16u) << file.path;
            EXPECT_EQ(file.contentHash, hash) << file.path;
            EXPECT_EQ(file.fileSize, size) << file.path;
            ++seenIds[file.fileId];
            const auto kept = keptIds.find(file.path);
            if (kept != keptIds.end()) {
                EXPECT_EQ(file.fileId, kept->second) << "a record with an identity keeps it";
                FileRef ref;
                ASSERT_TRUE(LookupFileRef(cache, file.fileId, &ref));
                EXPECT_EQ(ref.contentHash, hash) << "the identity learnt its content";
            }
        }
    }
    EXPECT_EQ(seenIds.size(), 10001u) << "one identity per file";

    // What was written is what is in memory.
    LibraryIndex reread;
    ASSERT_TRUE(ReadLibraryIndex(LibraryIndexPath(indexDir.path(), "Old B"), reread));
    ASSERT_EQ(reread.files.size(), manager.libraries[1].files.size());
    for (size_t i = 0; i < reread.files.size(); ++i) {
        EXPECT_EQ(reread.files[i].fileId, manager.libraries[1].files[i].fileId);
        EXPECT_EQ(reread.files[i].contentHash, manager.libraries[1].files[i].contentHash);
    }

    // Written once: the next merges leave the files alone, and a restart finds nothing left to do.
    for (const auto& [name, time] : written) fs::remove(LibraryIndexPath(indexDir.path(), name));
    EXPECT_EQ(MergeBackfillResults(manager), 0);
    EXPECT_TRUE(IndexFiles(indexDir.path()).empty());
    EXPECT_FALSE(StartIdentityBackfill(manager));
}

// The record that had an identity without a hash: a copy of its file elsewhere is now that identity,
// not a second, unrelated one (which is what a fresh identity at every start would give).
TEST(IdentityBackfill, AnIdentityWithoutHashLearnsItsContentInsteadOfGettingASecondOne) {
    TempDir sounds;
    FileIdentityCache& cache = GetFileIdentityCache();
    LibraryManager manager;
    LibraryIndex library;
    library.name = "Ids without hash";
    LibraryFile file;
    file.path = WriteUniqueFile(sounds.path(), "kept", 1);
    file.fileId = FakeId(0x7a11000000000000ull + (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&manager)) & 0xffffffff));
    RegisterFileRef(cache, FileRef{file.fileId, file.path, 0, 0});
    library.files.push_back(file);
    manager.libraries.push_back(library);

    ASSERT_TRUE(StartIdentityBackfill(manager));
    JoinBackfill(manager);
    MergeBackfillResults(manager);
    const LibraryFile& merged = manager.libraries[0].files[0];
    EXPECT_EQ(merged.fileId, file.fileId);
    EXPECT_NE(merged.contentHash, 0u);

    const std::string copy = sounds.path() + "/copied.wav";
    fs::copy_file(file.path, copy);
    EXPECT_EQ(IdentifyFile(cache, copy).id, file.fileId);
    EXPECT_FALSE(StartIdentityBackfill(manager)) << "hashed once, not at every start";
}

// An unreadable file is counted as done and reported nothing for; the merge leaves its record alone.
TEST(IdentityBackfill, AnUnreadableFileIsCountedAndLeftWithoutIdentity) {
    TempDir sounds;
    LibraryManager manager;
    LibraryIndex library;
    library.name = "Partly gone";
    LibraryFile gone;
    gone.path = sounds.path() + "/gone.wav";
    LibraryFile present;
    present.path = WriteUniqueFile(sounds.path(), "present", 2);
    library.files = {gone, present};
    manager.libraries.push_back(library);
    ASSERT_TRUE(StartIdentityBackfill(manager));
    JoinBackfill(manager);
    EXPECT_EQ(manager.backfillDone.load(), 2);
    EXPECT_EQ(MergeBackfillResults(manager), 1);
    EXPECT_TRUE(manager.libraries[0].files[0].fileId.empty());
    EXPECT_FALSE(manager.libraries[0].files[1].fileId.empty());
}

// Clearing the flag stops the thread before its next file. The test holds the results lock, so the
// thread can finish at most the file it is on when the flag goes.
TEST(IdentityBackfill, ClearingTheRunningFlagStopsItBeforeItsNextFile) {
    TempDir sounds;
    LibraryManager manager;
    std::vector<BackfillItem> items;
    for (int i = 0; i < 50; ++i) items.push_back({"Stopped", WriteUniqueFile(sounds.path(), "stop", i), ""});

    manager.backfillRunning.store(0);
    BackfillFileIdentities(manager, items);
    EXPECT_EQ(manager.backfillDone.load(), 0) << "a cleared flag stops it before the first file";
    EXPECT_TRUE(manager.backfillResults.empty());

    manager.backfillRunning.store(1);
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(manager.backfillMutex);
        worker = std::thread(BackfillFileIdentities, std::ref(manager), items);
        manager.backfillRunning.store(0);
    }
    worker.join();
    EXPECT_LE(manager.backfillDone.load(), 1);
    EXPECT_LE(manager.backfillResults.size(), 1u);
}

// The backfill starts at the first 5-second folder check that finds no scan running, once per run, and
// its results reach the libraries and the index folder through the frame upkeep.
TEST(IdentityBackfill, StartsOnceAtAFolderCheckWithoutScanAndIsMergedByTheUpkeep) {
    TempDir sounds;
    TempDir indexDir;
    LibraryManager manager;
    manager.indexDir = indexDir.path();
    LibraryIndex library;
    library.name = "Upkept";
    LibraryFile file;
    file.path = WriteUniqueFile(sounds.path(), "upkeep", 3);
    library.files.push_back(file);
    manager.libraries.push_back(library);

    manager.scanning.store(1);  // a scan runs (no thread: the flag is what the upkeep reads)
    UpdateLibraries(manager, 1.0);
    UpdateLibraries(manager, 6.5);
    EXPECT_EQ(manager.backfillStarted, 0);
    EXPECT_FALSE(manager.backfillThread.joinable());
    EXPECT_FALSE(StartIdentityBackfill(manager)) << "never beside a scan";

    manager.scanning.store(0);
    UpdateLibraries(manager, 9.0);
    EXPECT_EQ(manager.backfillStarted, 0) << "not before the next check";
    UpdateLibraries(manager, 12.0);
    EXPECT_EQ(manager.backfillStarted, 1);
    JoinBackfill(manager);
    UpdateLibraries(manager, 12.1);
    EXPECT_FALSE(manager.libraries[0].files[0].fileId.empty());
    EXPECT_TRUE(fs::exists(LibraryIndexPath(indexDir.path(), "Upkept")));

    // Once per run: a record without identity added later waits for the next run.
    LibraryFile later;
    later.path = WriteUniqueFile(sounds.path(), "upkeep", 4);
    manager.libraries[0].files.push_back(later);
    UpdateLibraries(manager, 18.0);
    EXPECT_FALSE(manager.backfillThread.joinable());
    EXPECT_TRUE(manager.libraries[0].files[1].fileId.empty());
    // Let the last folder check's worker answer before the manager goes.
    for (int i = 0; i < 200 && manager.folderCheck && !manager.folderCheck->done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// While the thread still runs, merged results wait for the write.
TEST(IdentityBackfill, MergedResultsAreNotWrittenWhileTheThreadRuns) {
    TempDir indexDir;
    LibraryManager manager;
    manager.indexDir = indexDir.path();
    LibraryIndex library;
    library.name = "Waiting";
    LibraryFile file;
    file.path = "/nowhere/waiting.wav";
    library.files.push_back(file);
    manager.libraries.push_back(library);
    manager.backfillRunning.store(1);
    manager.backfillResults.push_back({"Waiting", file.path, FakeId(0xabcdef12), 77, 9});
    EXPECT_EQ(MergeBackfillResults(manager), 1);
    EXPECT_EQ(manager.libraries[0].files[0].contentHash, 77u);
    EXPECT_FALSE(fs::exists(LibraryIndexPath(indexDir.path(), "Waiting")));
    manager.backfillRunning.store(0);
    EXPECT_EQ(MergeBackfillResults(manager), 0);
    EXPECT_TRUE(fs::exists(LibraryIndexPath(indexDir.path(), "Waiting")));
}

// A rescan that finishes while the backfill runs read its index file before the backfill's identities were
// written: the merge keeps them where the file is the same, and the index is written with them once the
// backfill has ended.
TEST(IdentityBackfill, ARescanMergedDuringTheBackfillKeepsTheMergedIdentities) {
    TempDir indexDir;
    LibraryManager manager;
    manager.indexDir = indexDir.path();
    LibraryIndex library;
    library.name = "Rescanned";
    library.folder = "/sfx/rescanned";
    for (const char* name : {"same.wav", "grown.wav", "own.wav", "hashless.wav"}) {
        LibraryFile file;
        file.path = std::string("/sfx/rescanned/") + name;
        file.fileSize = 900;
        library.files.push_back(file);
    }
    library.files[3].fileId = FakeId(0xa4);  // an identity without hash: it learns its hash
    manager.libraries.push_back(library);
    manager.backfillRunning.store(1);
    for (int i = 0; i < 4; ++i) {
        manager.backfillResults.push_back({"Rescanned", library.files[static_cast<size_t>(i)].path,
                                           i == 3 ? FakeId(0xa4) : FakeId(0xa0 + static_cast<uint64_t>(i)),
                                           static_cast<uint64_t>(70 + i), 900});
    }
    ASSERT_EQ(MergeBackfillResults(manager), 4);

    // The scan's records: as its index file had them, one file grown meanwhile, one it identified itself.
    LibraryIndex scanned = library;
    scanned.files[1].fileSize = 1200;
    scanned.files[2].fileId = FakeId(0xc2);
    scanned.files[2].contentHash = 99;
    {
        std::lock_guard<std::mutex> lock(manager.scanMutex);
        manager.finishedScans.push_back(scanned);
    }
    UpdateLibraries(manager, 0.0);
    const std::vector<LibraryFile>& files = manager.libraries[0].files;
    EXPECT_EQ(files[0].fileId, FakeId(0xa0));
    EXPECT_EQ(files[0].contentHash, 70u);
    EXPECT_TRUE(files[1].fileId.empty());  // other content now: the backfill's identity was of the old one
    EXPECT_EQ(files[1].contentHash, 0u);
    EXPECT_EQ(files[2].fileId, FakeId(0xc2));
    EXPECT_EQ(files[2].contentHash, 99u);
    EXPECT_EQ(files[3].fileId, FakeId(0xa4));
    EXPECT_EQ(files[3].contentHash, 73u);
    const std::string path = LibraryIndexPath(indexDir.path(), "Rescanned");
    EXPECT_FALSE(fs::exists(path));

    manager.backfillRunning.store(0);
    UpdateLibraries(manager, 0.0);
    LibraryIndex stored;
    ASSERT_TRUE(ReadLibraryIndex(path, stored));
    ASSERT_EQ(stored.files.size(), 4u);
    EXPECT_EQ(stored.files[0].fileId, FakeId(0xa0));
    EXPECT_EQ(stored.files[3].contentHash, 73u);
}

// Results for many records of several libraries, some paths twice: each record takes the first result of
// its path, and nothing is taken by a library of another name.
TEST(IdentityBackfill, MergeTakesTheFirstResultOfEachPathInItsOwnLibrary) {
    LibraryManager manager;
    for (const char* name : {"A", "B"}) {
        LibraryIndex library;
        library.name = name;
        for (int i = 0; i < 3000; ++i) {
            LibraryFile file;
            file.path = "/sfx/" + std::to_string(i) + ".wav";
            library.files.push_back(file);
        }
        manager.libraries.push_back(library);
    }
    for (int i = 0; i < 3000; ++i) {
        manager.backfillResults.push_back({"A", "/sfx/" + std::to_string(i) + ".wav", FakeId(0x1000 + static_cast<uint64_t>(i)),
                                           static_cast<uint64_t>(i + 1), 10});
    }
    manager.backfillResults.push_back({"A", "/sfx/5.wav", FakeId(0x9999), 5555, 10});
    manager.backfillResults.push_back({"B", "/sfx/7.wav", FakeId(0x7777), 7777, 10});
    manager.backfillResults.push_back({"Gone", "/sfx/8.wav", FakeId(0x8888), 8888, 10});
    EXPECT_EQ(MergeBackfillResults(manager), 3001);
    const std::vector<LibraryFile>& a = manager.libraries[0].files;
    EXPECT_EQ(a[5].fileId, FakeId(0x1005));
    EXPECT_EQ(a[5].contentHash, 6u);
    EXPECT_EQ(a[2999].fileId, FakeId(0x1000 + 2999));
    const std::vector<LibraryFile>& b = manager.libraries[1].files;
    EXPECT_EQ(b[7].fileId, FakeId(0x7777));
    EXPECT_TRUE(b[8].fileId.empty());
    EXPECT_TRUE(b[5].fileId.empty());
}

// An index that cannot be written after the backfill keeps what was there (here a folder in its place
// stands for a disk that refuses it), keeps the identities in memory and leaves a message that names the
// cause for the frame to show.
TEST(IdentityBackfill, AnIndexThatCannotBeWrittenLeavesItsMessageAndTheRecordsInMemory) {
    TempDir sounds;
    TempDir indexDir;
    LibraryManager manager;
    manager.indexDir = indexDir.path();
    LibraryIndex library;
    library.name = "Refused";
    LibraryFile file;
    file.path = WriteUniqueFile(sounds.path(), "refused", 3);
    library.files.push_back(file);
    manager.libraries.push_back(library);
    fs::create_directories(LibraryIndexPath(manager.indexDir, "Refused"));

    ASSERT_TRUE(StartIdentityBackfill(manager));
    JoinBackfill(manager);
    EXPECT_EQ(MergeBackfillResults(manager), 1);
    EXPECT_FALSE(manager.libraries[0].files[0].fileId.empty()) << "the identity stays for this run";
    EXPECT_EQ(manager.indexWriteError, "Couldn't write the index of \"Refused\": Is a directory \xE2\x80\x94 the library "
                                       "is kept until you quit");
    EXPECT_TRUE(fs::is_directory(LibraryIndexPath(manager.indexDir, "Refused")));
}
