/*
 * Runs library scans over folders of generated sound files and checks the names, records,
 * counters, status texts and index files they leave behind. Scanner owns a manager with its own
 * index folder and drives a scan either on the manager's thread or on the calling one. A scan
 * writes its index file itself, but its library reaches manager.libraries only through Merge, so
 * tests scan, merge and then look. Later scans in a test build on what earlier ones left: the
 * merged libraries decide names, and the index on disk supplies records to reuse and settings to
 * keep.
 */
#include "library/LibraryScan.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryUpkeep.h"
#include "support/ProcessLimits.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "library/ToneFiles.h"

namespace fs = std::filesystem;

namespace {

// The zero-padded number makes byte order equal to numeric order. Each file gets its own pitch,
// from 100 Hz for tone 0000 to 8493 Hz for tone 1199, so the contents differ.
void WriteTones(const std::string& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "tone %04d.wav", i);
        WriteTone(folder + "/" + name, 100.0 + 7.0 * i);
    }
}

// A manager of its own with an index folder; libraries merged on demand.
struct Scanner {
    // The folder is set and created by hand because these tests do not go through
    // InitLibraryManager, which would take it from the environment.
    explicit Scanner(const TempDir& temp) {
        manager.indexDir = temp / "index";
        fs::create_directories(manager.indexDir);
    }
    // A failed ASSERT can leave a test while its scan still runs. Clearing the flag first asks the
    // scan to stop, so the join need not wait for the rest of the folder.
    ~Scanner() {
        manager.scanning.store(0);
        if (manager.scanThread.joinable()) manager.scanThread.join();
    }
    // Starts a scan the way the UI does and waits for it.
    bool ScanAndWait(const std::string& folder, uint8_t deep = 0) {
        // A false return means the scan was refused and there is no thread to join. A scan that
        // finds nothing still returns true; its outcome is in the status text.
        if (!StartLibraryScan(manager, folder, 1, -1, deep)) return false;
        manager.scanThread.join();
        return true;
    }
    // Runs the scan on this thread with a checkpoint observer.
    void ScanHere(const std::string& folder, uint8_t deep, std::function<void(uint32_t)> onCheckpoint,
                  double checkpointSeconds = 0.0) {
        ScanRequest request;
        request.manager = &manager;
        // The folder has to be normalised before the name is chosen, because the name is looked up
        // by that folder: "/home/a/SFX/" must find the library stored as "/home/a/SFX".
        request.folder = NormaliseScanFolder(folder);
        request.name = ScanLibraryName(manager.libraries, request.folder);
        request.deepRescan = deep;
        request.maxWorkers = manager.maxScanWorkers;
        request.onCheckpoint = std::move(onCheckpoint);
        // The default of 0 puts no minimum time between checkpoints, so the file count alone
        // decides when they come.
        request.checkpointSeconds = checkpointSeconds;
        // ScanLibraryFolder is called directly here, so the flag and counters are set up by hand.
        // A scanning value of 0 is the stop signal, and counters left from an earlier scan would
        // spoil the exact counts the tests compare.
        manager.scanning.store(1);
        manager.reusedCount.store(0);
        manager.indexedCount.store(0);
        ScanLibraryFolder(request);
    }
    // Takes the libraries of finished scans into manager.libraries, where a rescan replaces the
    // library of the same folder.
    void Merge() { UpdateLibraries(manager, 0.0); }
    // A failed read is reported but does not end the test; the caller goes on with whatever the
    // index then holds, so size checks come before element access.
    LibraryIndex ReadIndex(const std::string& name) {
        LibraryIndex index;
        EXPECT_TRUE(ReadLibraryIndex(LibraryIndexPath(manager.indexDir, name), index)) << name;
        return index;
    }
    LibraryManager manager;
};

// Keyed by path, so that two libraries compare equal whatever the order of their records.
std::map<std::string, std::string> IdsByPath(const LibraryIndex& library) {
    std::map<std::string, std::string> ids;
    for (const LibraryFile& file : library.files) ids[file.path] = file.fileId;
    return ids;
}

// Keeps the order of the records, which is what the ordering test compares.
std::vector<std::string> Paths(const LibraryIndex& library) {
    std::vector<std::string> paths;
    for (const LibraryFile& file : library.files) paths.push_back(file.path);
    return paths;
}

TEST(UniqueLibraryName, AddsTheFirstFreeNumber) {
    struct Case {
        std::vector<std::string> taken;
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "SFX", "SFX"},
        {{"SFX"}, "SFX", "SFX 2"},
        {{"SFX", "SFX 2"}, "SFX", "SFX 3"},
        {{"SFX", "SFX 3"}, "SFX", "SFX 2"},
        {{"sfx"}, "SFX", "SFX"},  // names compare exactly
    };
    for (const Case& c : cases) {
        // Only the names matter to this lookup. Numbering starts at 2 and fills gaps: with "SFX"
        // and "SFX 3" taken, the answer is "SFX 2" and not "SFX 4".
        std::vector<LibraryIndex> libraries(c.taken.size());
        for (size_t i = 0; i < c.taken.size(); ++i) libraries[i].name = c.taken[i];
        EXPECT_EQ(UniqueLibraryName(libraries, c.name), c.expected) << c.name;
    }
}

TEST(UniqueLibraryName, AllNumbersTakenFallsBackToTheClock) {
    std::vector<LibraryIndex> libraries(99);
    libraries[0].name = "Pad";
    // Slot 0 holds the plain name and slot n - 1 holds number n, so the 99 slots take "Pad" and
    // "Pad 2" to "Pad 99" and no number in the tried range is left.
    for (int n = 2; n <= 99; ++n) libraries[static_cast<size_t>(n - 1)].name = "Pad " + std::to_string(n);
    const std::string name = UniqueLibraryName(libraries, "Pad");
    ASSERT_EQ(name.rfind("Pad ", 0), 0u);
    // The number depends on the time of the run, so only its form and its range of 0 to 9999 can
    // be checked.
    const int suffix = std::stoi(name.substr(4));
    EXPECT_GE(suffix, 0);
    EXPECT_LT(suffix, 10000);
}

TEST(ScanLibraryName, FollowsTheFolderAndAvoidsTakenNames) {
    std::vector<LibraryIndex> libraries(2);
    libraries[0].name = "SFX";
    libraries[0].folder = "/home/a/SFX";
    libraries[1].name = "Rain";
    libraries[1].savedPalette = 1;  // a palette, no folder
    EXPECT_EQ(ScanLibraryName(libraries, "/home/a/SFX"), "SFX");
    EXPECT_EQ(ScanLibraryName(libraries, "/home/a/SFX/"), "SFX") << "same folder, same library";
    EXPECT_EQ(ScanLibraryName(libraries, "/home/b/SFX"), "SFX 2") << "another folder of that name";
    EXPECT_EQ(ScanLibraryName(libraries, "/media/Rain"), "Rain 2") << "named like a palette";
    // The last path part loses what follows its dot, as a file name would lose its extension. A
    // path such as ".." yields no usable name and falls back to "Library".
    EXPECT_EQ(ScanLibraryName({}, "/media/My.Sounds/"), "My");
    EXPECT_EQ(ScanLibraryName({}, "/media/.."), "Library");
    EXPECT_EQ(NormaliseScanFolder("/home/a/SFX///"), "/home/a/SFX");
    // The root keeps its slash; stripping it like any trailing slash would leave an empty path.
    EXPECT_EQ(NormaliseScanFolder("/"), "/");
}

// The count is the smallest of files, limit and hardware threads, and a result below 2 becomes 0,
// which means the scan thread does the work itself. So 100 files with limit 6 on 2 threads give 2,
// while 3 files on 1 thread give 0. A limit of 0 means no limit, and a hardware count of 0, which
// the standard library returns when it cannot tell, counts as 4.
TEST(ScanWorkerCount, BoundedByFilesHardwareAndLimit) {
    struct Case {
        size_t files;
        int32_t maxWorkers;
        unsigned hardware;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {1, 6, 8, 0}, {3, 6, 8, 3}, {100, 6, 8, 6}, {100, 6, 2, 2}, {100, 6, 0, 4},
        {100, 0, 12, 12}, {3, 6, 1, 0}, {0, 6, 8, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScanWorkerCount(c.files, c.maxWorkers, c.hardware), c.expected)
            << c.files << " files, limit " << c.maxWorkers << ", " << c.hardware << " threads";
    }
}

TEST(LibraryScan, OneFileOnTheScanThreadThreeOnWorkers) {
    TempDir temp;
    Scanner scanner(temp);
    WriteTones(temp / "One", 1);
    WriteTones(temp / "Three", 3);
    ASSERT_TRUE(scanner.ScanAndWait(temp / "One"));
    EXPECT_EQ(scanner.manager.lastScanWorkers.load(), 0);
    ASSERT_TRUE(scanner.ScanAndWait(temp / "Three"));
    const unsigned hardware = std::thread::hardware_concurrency();
    // The expectation follows the machine. Three files give 3 workers on three or more threads, 2
    // on two and 0 on one; an unknown count is taken as 4, so the three files are again the bound.
    EXPECT_EQ(scanner.manager.lastScanWorkers.load(), hardware >= 3 ? 3 : (hardware == 2 ? 2 : (hardware == 0 ? 3 : 0)));
    // Both scans ended before this one merge, so the second result must not have displaced the
    // first.
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 2u);
    EXPECT_EQ(scanner.manager.libraries[1].files.size(), 3u);
    EXPECT_EQ(ScanStatusText(scanner.manager), "Done! 3 files indexed.");
}

// An index that cannot be written (the index folder on a full disk) ends the scan with an error that
// names the cause instead of "Done!": the older index file stays as it was, and the library found is
// still handed over, kept for this run.
TEST(LibraryScan, AnIndexThatCannotBeWrittenIsAnErrorAndTheOlderIndexStays) {
    SKIP_THREADED_CHILD_UNDER_THREAD_SANITIZER();
    TempDir temp;
    WriteTones(temp / "Drums", 3);
    // The small disk covers the index folder alone. The sounds lie beside it, so they can still be
    // written and read once it is full.
    const std::string disk = temp / "index";
    fs::create_directories(disk);
    // The body answers with a string and makes no assertions of its own. The short early texts
    // name the step that failed; the last one joins status, error, report, index comparison and
    // file count for a single check at the end.
    const SmallDiskRun run = RunOnSmallDisk(disk, "1m", [&temp, &disk] {
        Scanner scanner(temp);
        if (!scanner.ScanAndWait(temp / "Drums")) return std::string("no first scan");
        scanner.Merge();
        const std::string path = LibraryIndexPath(disk, "Drums");
        std::ifstream in(path, std::ios::binary);
        const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fourth tone gives the second scan something new to store, so an index that was
        // replaced after all would differ from the bytes read before. It is also why the merged
        // library must hold 4 files.
        WriteTone(temp / "Drums/tone 0003.wav", 600.0);
        if (!FillDisk(disk + "/filler")) return std::string("not full");
        if (!scanner.ScanAndWait(temp / "Drums")) return std::string("no second scan");
        std::ifstream again(path, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        const std::string status = ScanStatusText(scanner.manager);
        const std::string error = ScanErrorText(scanner.manager);
        const std::string reported = LastScanReport(scanner.manager).error;
        scanner.Merge();
        const size_t files = scanner.manager.libraries.empty() ? 0 : scanner.manager.libraries[0].files.size();
        // Two reads that both failed would give equal empty strings, so the comparison counts only
        // if the first read found something.
        return status + "|" + error + "|" + reported + "|" + (after == before && !before.empty() ? "same" : "changed") +
               "|" + std::to_string(files);
    });
    if (!run.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string message =
        "Couldn't write the index of \"Drums\": no space left on the device \xE2\x80\x94 the library is kept until you quit";
    EXPECT_EQ(run.report, message + "|" + message + "|" + message + "|same|4");
}

TEST(LibraryScan, UnchangedRescanReusesEveryRecordAndTouchReanalysesOne) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Hits";
    WriteTones(folder, 6);
    ASSERT_TRUE(scanner.ScanAndWait(folder));
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    const std::map<std::string, std::string> ids = IdsByPath(scanner.manager.libraries[0]);
    ASSERT_EQ(ids.size(), 6u);
    for (const auto& [path, id] : ids) EXPECT_EQ(id.size(), 16u) << path;

    ASSERT_TRUE(scanner.ScanAndWait(folder));
    // The counters belong to one scan: the six files analysed by the first are no longer in
    // indexedCount.
    EXPECT_EQ(scanner.manager.reusedCount.load(), 6u);
    EXPECT_EQ(scanner.manager.indexedCount.load(), 0u);
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u) << "a rescan replaces its library";
    EXPECT_EQ(IdsByPath(scanner.manager.libraries[0]), ids);

    const std::string touched = folder + "/tone 0002.wav";
    // The content stays the same and just the modification time moves, which is enough to have the
    // file analysed again. Thirty whole seconds still show if times are kept to the second. Of six
    // files, five are then reused and one is indexed.
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(30));
    ASSERT_TRUE(scanner.ScanAndWait(folder));
    EXPECT_EQ(scanner.manager.reusedCount.load(), 5u);
    EXPECT_EQ(scanner.manager.indexedCount.load(), 1u);
}

TEST(LibraryScan, DeepRescanAnalysesAgainAndKeepsTheSettings) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Doors";
    WriteTones(folder, 4);
    ASSERT_TRUE(scanner.ScanAndWait(folder));
    // The settings are changed in the index file, with no merge in between, so the manager never
    // sees them. If they survive the rescan, the scan took them from disk.
    LibraryIndex stored = scanner.ReadIndex("Doors");
    stored.paletteInterpret = 2;
    stored.mmDisableGrouping = 1;
    stored.previousNames = {"Old Doors", "Doors Draft"};
    ASSERT_TRUE(WriteLibraryIndex(stored, LibraryIndexPath(scanner.manager.indexDir, "Doors")));

    // No file has changed, so a plain rescan would reuse all four records; the deep flag has them
    // analysed again.
    ASSERT_TRUE(scanner.ScanAndWait(folder, 1));
    EXPECT_EQ(scanner.manager.indexedCount.load(), 4u);
    EXPECT_EQ(scanner.manager.reusedCount.load(), 0u);
    const LibraryIndex rescanned = scanner.ReadIndex("Doors");
    EXPECT_EQ(rescanned.paletteInterpret, 2);
    EXPECT_EQ(rescanned.mmDisableGrouping, 1);
    EXPECT_EQ(rescanned.previousNames, stored.previousNames);
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    EXPECT_EQ(scanner.manager.libraries[0].previousNames, stored.previousNames);
}

TEST(LibraryScan, OnlyMp3AndFlacFindsNothing) {
    TempDir temp;
    Scanner scanner(temp);
    temp.Write("Comp/a.mp3", "ID3 not really");
    temp.Write("Comp/b.flac", "fLaC not really");
    // Only the last extension counts, so a WAV in the middle of the name does not make this a
    // sound file.
    temp.Write("Comp/c.WAV.txt", "text");
    ASSERT_TRUE(scanner.ScanAndWait(temp / "Comp"));
    EXPECT_EQ(ScanStatusText(scanner.manager), "No audio files found.");
    EXPECT_EQ(scanner.manager.scanning.load(), 0);
    scanner.Merge();
    EXPECT_TRUE(scanner.manager.libraries.empty());
}

TEST(LibraryScan, PathsInByteOrderWithUpperCaseExtensionsAccepted) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Order";
    fs::create_directories(folder + "/sub");
    WriteTone(folder + "/b.wav", 200);
    // Differs from b.wav only in case, so the test needs a file system that tells the two apart.
    WriteTone(folder + "/B.WAV", 300);
    WriteTone(folder + "/a.aiff", 400);
    WriteTone(folder + "/A.wav", 500);
    WriteTone(folder + "/sub/Z.wav", 600);
    ASSERT_TRUE(scanner.ScanAndWait(folder));
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    // Upper-case letters come before lower-case ones in byte order, so B.WAV stands ahead of
    // a.aiff. The path is compared as a whole, which puts the subfolder's Z.wav after b.wav.
    const std::vector<std::string> expected = {folder + "/A.wav", folder + "/B.WAV", folder + "/a.aiff",
                                               folder + "/b.wav", folder + "/sub/Z.wav"};
    EXPECT_EQ(Paths(scanner.manager.libraries[0]), expected);
}

TEST(LibraryScan, FailedFilesAreCountedApart) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Mixed";
    WriteTones(folder, 2);
    temp.Write("Mixed/broken.wav", "RIFF but nothing else");
    WriteTone(folder + "/short.wav", 440, 2047);  // below one analysis block
    ASSERT_TRUE(scanner.ScanAndWait(folder));
    EXPECT_EQ(ScanStatusText(scanner.manager), "Done! 2 files indexed. (2 failed)");
    // The failures are listed with their reasons, here in path order, and are counted apart from
    // the 2 files indexed.
    const std::vector<ScanSkippedFile> failed = ScanFailedFiles(scanner.manager);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(SkippedFileLine(failed[0]), "broken.wav \xE2\x80\x94 not a sound file");
    EXPECT_EQ(SkippedFileLine(failed[1]), "short.wav \xE2\x80\x94 too short to analyse");

    temp.Write("Bad/one.wav", "nope");
    temp.Write("Bad/two.aif", "nope");
    // With no file readable, the status has its own wording instead of "Done! 0 files indexed.",
    // and no index is written that a later start would load as an empty library.
    ASSERT_TRUE(scanner.ScanAndWait(temp / "Bad"));
    EXPECT_EQ(ScanStatusText(scanner.manager), "No readable audio files (2 failed).");
    scanner.Merge();
    // The one library is Mixed, whose result was still waiting when Bad was scanned.
    ASSERT_EQ(scanner.manager.libraries.size(), 1u) << "a library whose files all failed is not handed over";
    EXPECT_FALSE(fs::exists(LibraryIndexPath(scanner.manager.indexDir, "Bad")));
}

TEST(LibraryScan, SameNamedFoldersBecomeTwoLibraries) {
    TempDir temp;
    Scanner scanner(temp);
    WriteTones(temp / "a/SFX", 2);
    WriteTones(temp / "b/SFX", 3);
    ASSERT_TRUE(scanner.ScanAndWait(temp / "a/SFX/"));
    // This merge puts "SFX" among the manager's libraries, and taken names are looked up there
    // when the second folder gets its own.
    scanner.Merge();
    ASSERT_TRUE(scanner.ScanAndWait(temp / "b/SFX"));
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 2u);
    EXPECT_EQ(scanner.manager.libraries[0].name, "SFX");
    EXPECT_EQ(scanner.manager.libraries[0].folder, temp / "a/SFX") << "trailing slash removed";
    EXPECT_EQ(scanner.manager.libraries[1].name, "SFX 2");
    EXPECT_EQ(scanner.ReadIndex("SFX").files.size(), 2u);
    EXPECT_EQ(scanner.ReadIndex("SFX 2").files.size(), 3u);

    // Rescanning the first folder keeps its own name and index.
    ASSERT_TRUE(scanner.ScanAndWait(temp / "a/SFX"));
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 2u);
    // The differing counts of 2 and 3 tell the libraries apart: the rescan replaced the first one
    // in place and left the other alone.
    EXPECT_EQ(scanner.manager.libraries[0].files.size(), 2u);
    EXPECT_EQ(scanner.manager.libraries[1].files.size(), 3u);
}

// A folder named with a line break is a library like any other: its index is written (named with a space
// for the line break) and keeps the folder byte for byte, and a rescan finds the same library.
TEST(LibraryScan, FolderWithLineBreakBecomesALibraryWithItsIndex) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "odd\nname";
    WriteTones(folder, 2);
    ASSERT_TRUE(scanner.ScanAndWait(folder));
    // A failed index write would be reported here, so an empty text means the odd folder name did
    // not stop the write.
    EXPECT_EQ(ScanErrorText(scanner.manager), "");
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    EXPECT_EQ(scanner.manager.libraries[0].name, "odd name");
    EXPECT_EQ(scanner.manager.libraries[0].folder, folder);
    const LibraryIndex index = scanner.ReadIndex("odd name");
    EXPECT_EQ(index.folder, folder);
    ASSERT_EQ(index.files.size(), 2u);
    EXPECT_EQ(index.files[0].path, folder + "/tone 0000.wav");
    EXPECT_EQ(LibraryFolders(scanner.manager), std::vector<std::string>{folder});

    ASSERT_TRUE(scanner.ScanAndWait(folder + "/"));
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u) << "the rescan finds the same library";
    // Reuse shows that the record paths, line break included, came back from the index exactly as
    // the folder walk finds them.
    EXPECT_EQ(scanner.manager.reusedCount.load(), 2u);
}

TEST(LibraryScan, FifoNamedLikeASoundNeverBlocks) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Pipes";
    WriteTones(folder, 1);
    // Opening a pipe for reading normally blocks until a writer opens the other end, and here
    // there never is one. A scan that went by the extension alone would wait forever.
    ASSERT_EQ(mkfifo((folder + "/x.wav").c_str(), 0600), 0);
    ASSERT_TRUE(StartLibraryScan(scanner.manager, folder, 1, -1, 0));
    // The flag is polled against a deadline because joining a hung scan would hang the test as
    // well. The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (scanner.manager.scanning.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(scanner.manager.scanning.load(), 0) << "the scan hangs on the pipe";
    scanner.manager.scanThread.join();
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    EXPECT_EQ(scanner.manager.libraries[0].files.size(), 1u);
}

// 1,200 files: partial indexes after the 500th and the 1,000th file, each a complete library; a rescan
// stopped at the first checkpoint still hands over and writes every record; an unchanged rescan, whose
// records the index on disk already holds, writes none, and neither does a scan whose checkpoints are
// spaced wider than it lasts.
TEST(LibraryScan, CheckpointsAndStoppedRescansKeepTheWholeIndex) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Big";
    WriteTones(folder, 1200);
    const std::string indexPath = LibraryIndexPath(scanner.manager.indexDir, "Big");

    std::vector<uint32_t> checkpoints;
    std::vector<size_t> recordsAtCheckpoint;
    // Reads the index back from disk at the moment of the checkpoint, so it tests the file a
    // killed scan would leave behind and not the state in memory.
    const auto observe = [&](uint32_t processed) {
        checkpoints.push_back(processed);
        LibraryIndex partial;
        EXPECT_TRUE(ReadLibraryIndex(indexPath, partial));
        recordsAtCheckpoint.push_back(partial.files.size());
    };
    scanner.ScanHere(folder, 0, observe);
    EXPECT_EQ(checkpoints, (std::vector<uint32_t>{500, 1000}));
    ASSERT_EQ(recordsAtCheckpoint.size(), 2u);
    // A lower bound, since further files may be finished by the time the checkpoint is written.
    EXPECT_GE(recordsAtCheckpoint[0], 500u) << "a first scan's checkpoint holds what was processed";
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    const std::map<std::string, std::string> ids = IdsByPath(scanner.manager.libraries[0]);
    ASSERT_EQ(ids.size(), 1200u);

    LibraryIndex stored = scanner.ReadIndex("Big");
    // Settings stored in the index on disk before the deep rescan, so that each checkpoint can be
    // checked for keeping them.
    stored.paletteInterpret = 1;
    stored.previousNames = {"Huge"};
    ASSERT_TRUE(WriteLibraryIndex(stored, indexPath));

    // A deep rescan: every checkpoint is the whole library with its settings.
    checkpoints.clear();
    std::vector<LibraryIndex> partials;
    scanner.ScanHere(folder, 1, [&](uint32_t processed) {
        checkpoints.push_back(processed);
        LibraryIndex partial;
        EXPECT_TRUE(ReadLibraryIndex(indexPath, partial));
        partials.push_back(std::move(partial));
    });
    EXPECT_EQ(checkpoints, (std::vector<uint32_t>{500, 1000}));
    for (const LibraryIndex& partial : partials) {
        // At the first checkpoint about 500 files have been analysed again; the records of the
        // other 700 have to come from the earlier index. Without them, a scan killed here would
        // shrink the library.
        EXPECT_EQ(IdsByPath(partial), ids);
        EXPECT_EQ(partial.paletteInterpret, 1);
        EXPECT_EQ(partial.previousNames, std::vector<std::string>{"Huge"});
    }
    scanner.Merge();

    checkpoints.clear();
    scanner.ScanHere(folder, 0, observe);
    EXPECT_EQ(scanner.manager.reusedCount.load(), 1200u);
    EXPECT_TRUE(checkpoints.empty()) << "an unchanged rescan rewrote the index it reuses";
    // A deep rescan would reach checkpoints at 500 and 1,000 files, so it is the hour of spacing
    // that holds them back. The complete index is still written at the end, as the comparison
    // after it shows.
    scanner.ScanHere(folder, 1, observe, 3600.0);
    EXPECT_EQ(scanner.manager.indexedCount.load(), 1200u);
    EXPECT_TRUE(checkpoints.empty()) << "checkpoints an hour apart in a scan of seconds";
    EXPECT_EQ(IdsByPath(scanner.ReadIndex("Big")), ids);
    scanner.Merge();

    // Stopped at the first checkpoint, as the Library tab or a quit does.
    scanner.ScanHere(folder, 1, [&](uint32_t) { scanner.manager.scanning.store(0); });
    // Fewer than 1,200 files were analysed before the stop, yet the index below holds all 1,200
    // ids: the records not reached are carried over from the earlier index.
    EXPECT_LT(scanner.manager.indexedCount.load(), 1200u);
    const LibraryIndex afterStop = scanner.ReadIndex("Big");
    EXPECT_EQ(IdsByPath(afterStop), ids);
    EXPECT_EQ(afterStop.previousNames, std::vector<std::string>{"Huge"});
    // The stopped scan still has a result to merge, and it replaces the library with an equally
    // complete one.
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    EXPECT_EQ(IdsByPath(scanner.manager.libraries[0]), ids);
}

}  // namespace

namespace {

// The shell answers 0 only if both programs are found, since && stops at the first that is
// missing.
bool ToolsPresent() {
    return std::system("command -v sox >/dev/null 2>&1 && command -v sndfile-metadata-set >/dev/null 2>&1") == 0;
}

// Returns 0 on success. The redirection is appended at the end and so covers a single command, not
// a chain of them.
int RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Single quotes keep spaces and other special characters from the shell. The text itself must not
// contain a single quote, which would end the quoting early.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Lower(std::string text) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Files made by sox, their metadata written by sndfile-metadata-set, scanned as a folder: the records
// hold those texts.
TEST(LibraryScanWithRealTools, MetadataWrittenByTheToolsReachesTheRecords) {
    if (!ToolsPresent()) GTEST_SKIP() << "sox and sndfile-metadata-set (sndfile-programs) are not installed";
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Real";
    fs::create_directories(folder);
    // The untagged source files lie outside the scanned folder, so the scan finds just the two
    // tagged copies.
    const std::string plain = temp / "plain.wav";
    ASSERT_EQ(RunQuiet("sox -n -r 48000 -b 16 " + Quoted(plain) + " synth 1 sine 440 vol 0.5"), 0);
    // The BEXT description and the comment are joined into the record's description, in that order
    // and with a space between, while the words of the title turn up among the keywords.
    ASSERT_EQ(RunQuiet("sndfile-metadata-set --bext-description 'Door slam' --str-comment 'close mic' "
                  "--str-title 'Heavy Wooden' --str-artist 'Field Team' " +
                  Quoted(plain) + " " + Quoted(folder + "/door.wav")),
              0);
    const std::string noise = temp / "noise.wav";
    ASSERT_EQ(RunQuiet("sox -n -r 44100 -b 24 -c 2 " + Quoted(noise) + " synth 2 pinknoise vol 0.5"), 0);
    ASSERT_EQ(RunQuiet("sndfile-metadata-set --str-comment 'gusty wind' " + Quoted(noise) + " " +
                  Quoted(folder + "/wind.wav")),
              0);

    ASSERT_TRUE(scanner.ScanAndWait(folder));
    scanner.Merge();
    ASSERT_EQ(scanner.manager.libraries.size(), 1u);
    const std::vector<LibraryFile>& files = scanner.manager.libraries[0].files;
    ASSERT_EQ(files.size(), 2u);
    // Records are in byte order of their paths, so door.wav comes before wind.wav.
    const LibraryFile& door = files[0];
    const LibraryFile& wind = files[1];
    EXPECT_EQ(door.description, "Door slam close mic");
    // Compared in lower case, so the check does not depend on how the keywords are capitalised.
    EXPECT_NE(Lower(door.keywords).find("heavy"), std::string::npos) << door.keywords;
    EXPECT_NE(Lower(door.keywords).find("wooden"), std::string::npos) << door.keywords;
    EXPECT_EQ(door.channels, 1);
    EXPECT_EQ(door.bitDepth, 16);
    EXPECT_EQ(wind.description, "gusty wind");
    EXPECT_EQ(wind.channels, 2);
    EXPECT_EQ(wind.bitDepth, 24);
    EXPECT_EQ(wind.sampleRate, 44100.0f);
    for (const LibraryFile& file : files) EXPECT_EQ(file.fileId.size(), 16u) << file.path;

    // The index file carries the texts too.
    const LibraryIndex stored = scanner.ReadIndex("Real");
    ASSERT_EQ(stored.files.size(), 2u);
    EXPECT_EQ(stored.files[0].description, door.description);
    EXPECT_EQ(stored.files[0].keywords, door.keywords);
}

}  // namespace
