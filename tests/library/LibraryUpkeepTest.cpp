/*
 * Exercises library scanning against real folders of small generated WAV files. Folders reach a
 * scan either through pendingFolders and ProcessPendingLibraryFolders or straight through
 * StartLibraryScan; the scan runs on manager.scanThread, and a later UpdateLibraries call merges
 * its finished index into manager.libraries. Tests therefore look at the manager right after a
 * call for what happens at once, and step simulated frames until a condition holds for what the
 * worker delivers. The LibraryManager belongs to the fixture, so each test starts with an empty
 * one and its own temporary directory.
 */
#include "library/LibraryUpkeep.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Writes t0.wav up to t(count-1).wav, creating missing parent folders and overwriting files of the
// same name. A failed ASSERT_NE returns from this helper only, so the calling test goes on with
// fewer files.
void WriteTones(const std::string& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        SF_INFO info = {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        const std::string path = folder + "/t" + std::to_string(i) + ".wav";
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << path;
        std::vector<float> samples(4096);
        for (size_t j = 0; j < samples.size(); ++j) {
            // The phase step grows with i, so each file of a folder holds a different tone: at 48
            // kHz, t0 is 48000 * 0.01 / (2 * pi), about 76 Hz, and t1 about 153 Hz.
            samples[j] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>((i + 1) * j)));
        }
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
    }
}

// The UI's frame loop on a simulated clock: one UpdateLibraries per frame, frames 1/60 s apart, with a
// little real time between them for the worker threads.
struct Frames {
    explicit Frames(LibraryManager& m) : manager(m) {}
    void Step() {
        clock += 1.0 / 60.0;
        ++frame;
        UpdateLibraries(manager, clock);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Checks done only after a Step, so at least one frame always runs. The default 5000 frames
    // are about 83 simulated seconds but at least 10 real ones, because of the sleep; false means
    // the limit ran out.
    template <typename Done>
    bool RunUntil(Done done, int maxFrames = 5000) {
        for (int i = 0; i < maxFrames; ++i) {
            Step();
            if (done()) return true;
        }
        return false;
    }
    LibraryManager& manager;
    double clock = 1.0;
    int frame = 0;
};

// Keeps the index files inside the temporary directory, so no test reads an index that another one
// wrote.
struct UpkeepFixture : ::testing::Test {
    UpkeepFixture() {
        manager.indexDir = temp / "index";
        fs::create_directories(manager.indexDir);
    }
    // A failed ASSERT leaves a test early, perhaps with the scan still running. Destroying a
    // joinable std::thread ends the process, so the join has to come before the members go.
    ~UpkeepFixture() override {
        manager.scanning.store(0);
        if (manager.scanThread.joinable()) manager.scanThread.join();
    }
    // Declared before manager and so destroyed after it: the folders outlive the object that
    // refers to them.
    TempDir temp;
    LibraryManager manager;
};

// A folder's name may hold control bytes (a line break, an escape): the labels shown while it is scanned
// or waits for a scan write them as \xNN, so the footer and the Library panel keep to one line.
TEST_F(UpkeepFixture, ScanLabelsWriteControlBytesOfAFolderNameOut) {
    WriteTones(temp / "Rain\nfall", 1);
    WriteTones(temp / "Wind\x1b[2J", 1);
    manager.pendingFolders.push_back({temp / "Rain\nfall", 0, 2});
    manager.pendingFolders.push_back({temp / "Wind\x1b[2J", 1, 1});
    ProcessPendingLibraryFolders(manager);
    // The doubled backslash makes the expected label hold the four visible characters \x0A in
    // place of the line break.
    EXPECT_EQ(std::string(manager.folderLabel), "Rain\\x0Afall");
    EXPECT_EQ(manager.pendingRescanLabels, std::vector<std::string>{"Wind\\x1B[2J"});
    Frames frames(manager);
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries.size() == 2; }));
    EXPECT_EQ(manager.libraries[0].folder, temp / "Rain\nfall") << "the folder itself is kept as it is";
}

TEST_F(UpkeepFixture, QueuedFoldersScanOneAfterAnotherWithTheirOwnSettings) {
    WriteTones(temp / "Rain", 3);
    WriteTones(temp / "Wind", 2);
    // The two numbers after the folder end up as the library's enabled and trackGroup: Rain is
    // checked below for 0 and 2, Wind for 1 and 1.
    manager.pendingFolders.push_back({temp / "Rain", 0, 2});
    manager.pendingFolders.push_back({temp / "Wind/", 1, 1});
    manager.pendingFolders.push_back({temp / "Missing", 1, -1});
    temp.Write("NotAFolder.wav", "x");
    manager.pendingFolders.push_back({temp / "NotAFolder.wav", 1, -1});

    ProcessPendingLibraryFolders(manager);
    EXPECT_TRUE(manager.pendingFolders.empty());
    EXPECT_EQ(manager.scanning.load(), 1);
    EXPECT_EQ(std::string(manager.folderLabel), "Rain");
    // One call empties the whole queue: the first folder starts scanning, Wind waits without its
    // trailing slash, and the missing folder and the plain file are dropped.
    ASSERT_EQ(manager.pendingRescans, std::vector<std::string>{temp / "Wind"});
    EXPECT_EQ(manager.pendingRescanLabels, std::vector<std::string>{"Wind"});

    Frames frames(manager);
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries.size() == 1; }));
    const int merged = frames.frame;
    EXPECT_FALSE(manager.pendingRescans.empty()) << "the waiting folder starts in the frame after the merge";
    frames.Step();
    EXPECT_TRUE(manager.pendingRescans.empty());
    EXPECT_EQ(frames.frame, merged + 1);
    EXPECT_EQ(std::string(manager.folderLabel), "Wind");
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries.size() == 2; }));

    EXPECT_EQ(manager.libraries[0].name, "Rain");
    EXPECT_EQ(manager.libraries[0].enabled, 0);
    EXPECT_EQ(manager.libraries[0].trackGroup, 2);
    EXPECT_EQ(manager.libraries[1].name, "Wind");
    EXPECT_EQ(manager.libraries[1].folder, temp / "Wind");
    EXPECT_EQ(manager.libraries[1].enabled, 1);
    EXPECT_EQ(manager.libraries[1].trackGroup, 1);

    // Queued again: both are libraries now, nothing starts.
    manager.scanThread.join();
    // The folders are recognised as the libraries already held, and "Wind/" still matches the
    // stored "Wind".
    manager.pendingFolders.push_back({temp / "Rain", 1, -1});
    manager.pendingFolders.push_back({temp / "Wind/", 1, -1});
    ProcessPendingLibraryFolders(manager);
    EXPECT_EQ(manager.scanning.load(), 0);
    EXPECT_TRUE(manager.pendingRescans.empty());
}

// Two folders with one name, the second queued while the first one's index waits to be merged (the merge
// waits while a busy job runs): the second waits too, and both become libraries of their own.
TEST_F(UpkeepFixture, AFolderQueuedBeforeTheLastScanMergedWaitsForTheMerge) {
    WriteTones(temp / "a/Foley", 2);
    WriteTones(temp / "b/Foley", 3);
    manager.pendingFolders.push_back({temp / "a/Foley", 1, -1});
    ProcessPendingLibraryFolders(manager);
    ASSERT_EQ(manager.scanning.load(), 1);
    manager.scanThread.join();  // finished and handed over, not merged yet
    ASSERT_EQ(manager.scanning.load(), 0);

    manager.pendingFolders.push_back({temp / "b/Foley", 1, -1});
    ProcessPendingLibraryFolders(manager);
    EXPECT_EQ(manager.scanning.load(), 0) << "started while a finished index of the same name waited";
    ASSERT_EQ(manager.pendingRescans, std::vector<std::string>{temp / "b/Foley"});

    Frames frames(manager);
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries.size() == 2 && manager.scanning.load() == 0; }));
    EXPECT_EQ(manager.libraries[0].folder, temp / "a/Foley");
    EXPECT_EQ(manager.libraries[0].files.size(), 2u);
    EXPECT_EQ(manager.libraries[1].folder, temp / "b/Foley");
    EXPECT_EQ(manager.libraries[1].files.size(), 3u);
    // The path of an index file is built from a library's name, so two libraries called Foley
    // would share one file.
    EXPECT_NE(manager.libraries[0].name, manager.libraries[1].name);
}

TEST_F(UpkeepFixture, UnreadableFolderIsDropped) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    WriteTones(temp / "Locked", 1);
    // Mode 0300 gives the owner write and search permission but not read, so the folder exists yet
    // its entries can't be listed.
    ASSERT_EQ(chmod((temp / "Locked").c_str(), 0300), 0);
    EXPECT_FALSE(FolderIsScannable(temp / "Locked"));
    manager.pendingFolders.push_back({temp / "Locked", 1, -1});
    ProcessPendingLibraryFolders(manager);
    EXPECT_EQ(manager.scanning.load(), 0);
}

TEST_F(UpkeepFixture, RescanMergesInPlace) {
    WriteTones(temp / "Steps", 2);
    WriteTones(temp / "Birds", 2);
    Frames frames(manager);
    ASSERT_TRUE(StartLibraryScan(manager, temp / "Steps", 1, -1, 0));
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries.size() == 1; }));
    frames.Step();
    ASSERT_TRUE(StartLibraryScan(manager, temp / "Birds", 1, -1, 0));
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries.size() == 2; }));
    manager.libraries[0].enabled = 0;
    manager.libraries[0].trackGroup = 2;

    // The settings changed by hand above make the rescan's effect visible: enabled goes from 0 to
    // 1 and trackGroup from 2 to -1. The new subfolder brings the file count from 2 to 3, while
    // Steps keeps its place ahead of Birds.
    WriteTones(temp / "Steps/more", 1);
    frames.Step();
    ASSERT_TRUE(StartLibraryScan(manager, temp / "Steps", 1, -1, 0));
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries[0].files.size() == 3; }));
    ASSERT_EQ(manager.libraries.size(), 2u);
    EXPECT_EQ(manager.libraries[0].name, "Steps");
    EXPECT_EQ(manager.libraries[1].name, "Birds");
    EXPECT_EQ(manager.libraries[0].enabled, 1) << "a rescan from the Library tab enables the library";
    EXPECT_EQ(manager.libraries[0].trackGroup, -1);
}

TEST_F(UpkeepFixture, RemovedFolderGoesOfflineAndComesBack) {
    const std::string folder = temp / "Drive";
    fs::create_directories(folder);
    // The entries are filled in by hand, since the offline check needs only a folder path and no
    // scan.
    manager.libraries.resize(2);
    manager.libraries[0].name = "Drive";
    manager.libraries[0].folder = folder;
    manager.libraries[1].name = "Picks";
    manager.libraries[1].savedPalette = 1;
    manager.libraries[1].folderOffline = 1;  // a palette has no folder: never offline

    Frames frames(manager);
    frames.Step();  // the first check time
    const double start = frames.clock;
    fs::rename(folder, temp / "Gone");
    // The check is asked on a worker: the frame that asks it does not block on it and changes nothing.
    frames.clock = start + 5.01;
    frames.Step();
    EXPECT_EQ(manager.libraries[0].folderOffline, 0);
    // The 200 frames add only about 3.3 simulated seconds, less than the 5 that passed before this
    // check, so the answer has to come from the check just asked.
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries[0].folderOffline == 1; }, 200));
    EXPECT_LE(frames.clock - start, 5.0 + 200.0 / 60.0);
    EXPECT_EQ(manager.libraries[1].folderOffline, 0);

    fs::rename(temp / "Gone", folder);
    // 800 frames are about 13.3 simulated seconds, enough for a further check to fall due and its
    // answer to arrive.
    ASSERT_TRUE(frames.RunUntil([&] { return manager.libraries[0].folderOffline == 0; }, 800));
}

TEST_F(UpkeepFixture, QuitDuringAScanReturnsQuicklyWithTheIndexComplete) {
    const std::string folder = temp / "Long";
    WriteTones(folder, 400);
    ASSERT_TRUE(StartLibraryScan(manager, folder, 1, -1, 0));
    // Joining first means the finished index is already handed over, so the single UpdateLibraries
    // call merges all 400 files without a frame loop.
    manager.scanThread.join();
    UpdateLibraries(manager, 0.0);
    ASSERT_EQ(manager.libraries.size(), 1u);
    ASSERT_EQ(manager.libraries[0].files.size(), 400u);

    ASSERT_TRUE(StartLibraryScan(manager, folder, 1, -1, 1));
    while (manager.scanning.load() && manager.doneCount.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached once 20 files are done, so the stop normally lands in the middle of the rescan; the
    // wait also ends if the scan finishes first.
    AppState& app = GetAppState();
    const auto before = std::chrono::steady_clock::now();
    StopLibraryWorkers(manager, app);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    // The AppState comes from outside the fixture, so a cancel flag left set would carry over into
    // later tests of the same process.
    app.busyJob.cancel.store(false);
    EXPECT_LT(seconds, 1.0);
    EXPECT_FALSE(manager.scanThread.joinable());
    EXPECT_EQ(manager.scanning.load(), 0);

    // Neither the index on disk nor the library in memory may shrink to the part scanned before
    // the stop: both must still list 400 files, even after another UpdateLibraries.
    LibraryIndex stored;
    ASSERT_TRUE(ReadLibraryIndex(LibraryIndexPath(manager.indexDir, "Long"), stored));
    EXPECT_EQ(stored.files.size(), 400u);
    UpdateLibraries(manager, 0.0);
    ASSERT_EQ(manager.libraries.size(), 1u);
    EXPECT_EQ(manager.libraries[0].files.size(), 400u);
}

}  // namespace
