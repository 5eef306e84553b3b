/*
 * Writes real index files into a temporary folder, has a manager load them, and checks the
 * libraries, vocabulary, flags and channel interpretations that come out; two further tests cover
 * a manager's initial values and its destruction. Loading goes either straight through
 * LoadLibraryIndexes with a folder set by hand, or through InitLibraryManager, which first works
 * the folder out from the environment. Environment variables and the channel interpretation map
 * live outside the manager, so ScopedEnvironment and the fixture's TearDown put them back for the
 * next test.
 */
#include "library/LibraryLoad.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/ChannelInterpretation.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "support/TempDir.h"
#include "support/TempLeftovers.h"

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
public:
    ~ScopedEnvironment() {
        // Undoing in reverse matters when one variable is set repeatedly. Four calls for
        // XDG_DATA_HOME save the original, the data path, nothing and the data path again; walking
        // backwards ends on the original, walking forwards would end on the data path.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    void Set(const std::string& name, const char* value) {
        const char* old = getenv(name.c_str());
        // The old value is copied into a string before the variable changes, because setenv and
        // unsetenv may invalidate the pointer getenv returned. An unset variable is kept as
        // nullopt, so it is unset again later and not turned into an empty one.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

LibraryFile Record(const std::string& path, const std::string& stem, int32_t interpretOverride = 0) {
    LibraryFile file;
    file.path = path;
    file.stem = stem;
    file.duration = 2.0f;
    file.sampleRate = 48000.0f;
    file.channels = 1;
    file.bandEnergy = {1.0f, 0.5f, 0.2f, 0.1f, 0.05f};
    file.interpretOverride = interpretOverride;
    return file;
}

// The name stays empty here, so the names expected after a load have to come from the load itself.
LibraryIndex Library(const std::string& folder, std::vector<LibraryFile> files) {
    LibraryIndex library;
    library.folder = folder;
    library.files = std::move(files);
    return library;
}

// Sorted because a directory listing has no fixed order, so the order of the loaded libraries must
// not decide a test.
std::vector<std::string> Names(const LibraryManager& manager) {
    std::vector<std::string> names;
    for (const LibraryIndex& library : manager.libraries) names.push_back(library.name);
    std::sort(names.begin(), names.end());
    return names;
}

class LibraryLoad : public testing::Test {
protected:
    // GetFileChannelInterpretation takes no manager, so its map outlives the one a test loaded
    // into. Rebuilding it from an empty list keeps the override of Thunder_Roll.wav from reaching
    // a later test.
    void TearDown() override { RebuildInterpretationMap({}); }
};

TEST_F(LibraryLoad, LoadsTheIndexFilesDirectlyInTheFolderWithSummariesAndVocabulary) {
    TempDir dir;
    const LibraryIndex rain = Library("/sfx/Rain", {Record("/sfx/Rain/Thunder_Roll.wav", "Thunder_Roll", 2),
                                                     Record("/sfx/Rain/Thunder_Clap.wav", "Thunder_Clap")});
    const LibraryIndex wind = Library("/sfx/Wind", {Record("/sfx/Wind/Gust.wav", "Gust")});
    ASSERT_TRUE(WriteLibraryIndex(rain, dir / "Rain.qvlib"));
    ASSERT_TRUE(WriteLibraryIndex(wind, dir / "Wind.qvlib"));
    // Not loaded: a capitalised extension, a file that yields neither a folder nor a record (only lines
    // without a path), a subfolder, a name without a stem, a temporary file of an interrupted write.
    ASSERT_TRUE(WriteLibraryIndex(wind, dir / "Upper.QVLIB"));
    // The length is given because the text contains zero bytes, at the first of which a plain
    // literal would end. The literal is split after \x7F since the E that follows is itself a hex
    // digit and would be read as part of the escape.
    dir.Write("Garbage.qvlib", std::string("\t\x7F" "ELF\x02\x01\x01\0\0garbage\n\t\t\n\n", 22));
    std::filesystem::create_directory(dir / "sub");
    ASSERT_TRUE(WriteLibraryIndex(wind, dir / "sub/Deep.qvlib"));
    ASSERT_TRUE(WriteLibraryIndex(wind, dir / ".qvlib"));
    ASSERT_TRUE(WriteLibraryIndex(wind, dir / "Rain.qvlib.tmp.1.2.0"));

    LibraryManager manager;
    manager.indexDir = dir;
    // A library from before the load, which has to be gone afterwards: the load replaces the list
    // and does not add to it.
    manager.libraries.push_back(Library("/old", {}));
    LoadLibraryIndexes(manager);

    EXPECT_EQ(Names(manager), (std::vector<std::string>{"Rain", "Wind"}));
    for (const LibraryIndex& library : manager.libraries) {
        if (library.name == "Rain") {
            EXPECT_EQ(library.folder, "/sfx/Rain");
            EXPECT_EQ(library.summary.rfind("2 files", 0), 0u) << library.summary;
            EXPECT_FALSE(library.channelSummary.empty());
        } else {
            EXPECT_FALSE(library.summary.empty());
        }
    }
    // Both flags start at 1. The load clears the keyword flag, since the vocabulary checked below
    // is already built, and leaves the channel info flagged for later work.
    EXPECT_EQ(manager.keywordsDirty, 0);
    EXPECT_EQ(manager.channelInfoDirty, 1);
    // The vocabulary holds lower-case words, so "Thunder_Roll" and "Thunder_Clap" both count
    // towards "thunder".
    const auto thunder = std::find_if(manager.keywordVocabulary.begin(), manager.keywordVocabulary.end(),
                                      [](const KeywordEntry& entry) { return entry.word == "thunder"; });
    ASSERT_NE(thunder, manager.keywordVocabulary.end());
    EXPECT_EQ(thunder->count, 4);  // two stems and two file names
    EXPECT_EQ(GetFileChannelInterpretation("/sfx/Rain/Thunder_Roll.wav"), 2);
    EXPECT_EQ(GetFileChannelInterpretation("/sfx/Rain/Thunder_Clap.wav"), 0);
}

TEST_F(LibraryLoad, WithoutAnIndexFolderOnlyTheLibrariesAreEmptied) {
    LibraryManager manager;
    manager.libraries.push_back(Library("/old", {Record("/old/a.wav", "a")}));
    // Both flags start at 1, so they are cleared by hand; a load that marked anything dirty would
    // then show as a 1.
    manager.keywordsDirty = 0;
    manager.channelInfoDirty = 0;
    LoadLibraryIndexes(manager);
    EXPECT_TRUE(manager.libraries.empty());
    EXPECT_EQ(manager.keywordsDirty, 0);
    EXPECT_EQ(manager.channelInfoDirty, 0);
}

// Walks the choice of folder: XDG_DATA_HOME first, then .local/share under HOME, and an empty path
// when neither is set. The same manager is initialised four times, which shows that the variables
// are read on each call and that the earlier libraries are dropped.
TEST_F(LibraryLoad, InitReadsTheDataFolderWhenCalledAndCreatesIt) {
    TempDir dir;
    ScopedEnvironment environment;
    environment.Set("XDG_DATA_HOME", (dir / "data").c_str());
    LibraryManager manager;
    InitLibraryManager(manager);
    EXPECT_EQ(manager.indexDir, dir / "data/Quorvane");
    EXPECT_TRUE(std::filesystem::is_directory(manager.indexDir));
    EXPECT_TRUE(manager.libraries.empty());

    // This index exists in the XDG folder alone. The next call, which uses HOME, must therefore
    // find nothing, and the one after it, back on XDG, must find Rain.
    ASSERT_TRUE(WriteLibraryIndex(Library("/sfx/Rain", {Record("/sfx/Rain/Drops.wav", "Drops")}),
                                  LibraryIndexPath(manager.indexDir, "Rain")));
    environment.Set("XDG_DATA_HOME", nullptr);
    environment.Set("HOME", dir.path().c_str());
    InitLibraryManager(manager);
    EXPECT_EQ(manager.indexDir, dir / ".local/share/Quorvane");
    EXPECT_TRUE(manager.libraries.empty());

    environment.Set("XDG_DATA_HOME", (dir / "data").c_str());
    InitLibraryManager(manager);
    EXPECT_EQ(Names(manager), std::vector<std::string>{"Rain"});

    environment.Set("XDG_DATA_HOME", nullptr);
    environment.Set("HOME", nullptr);
    InitLibraryManager(manager);
    EXPECT_EQ(manager.indexDir, "");
    EXPECT_TRUE(manager.libraries.empty());
}

// An index write killed part-way (a scan's, a rename's) leaves its temporary in the index folder; the next
// start removes those of writers that are gone, and nothing else, before the indexes are read.
TEST_F(LibraryLoad, InitRemovesTheTemporariesOfKilledIndexWrites) {
    TempDir dir;
    ScopedEnvironment environment;
    environment.Set("XDG_DATA_HOME", (dir / "data").c_str());
    const std::string indexDir = dir / "data/Quorvane";
    const std::string rain = indexDir + "/Rain.qvlib";
    const pid_t gone = leftovers_test::ExitedPid();
    const leftovers_test::TempLeftovers rainLeftovers(rain, gone);
    const leftovers_test::TempLeftovers windLeftovers(indexDir + "/Wind.qvlib", gone);
    // A finished index next to leftovers of the same base name: the sweep has to spare it, and the
    // load has to list Rain but no Wind.
    ASSERT_TRUE(WriteLibraryIndex(Library("/sfx/Rain", {Record("/sfx/Rain/Drops.wav", "Drops")}), rain));
    // Not an index's temporary: left alone.
    const std::string other =
        dir.Write("data/Quorvane/notes.txt.tmp." + std::to_string(gone) + "." + std::to_string(gone), "other");

    LibraryManager manager;
    testing::internal::CaptureStdout();
    InitLibraryManager(manager);
    const std::string output = testing::internal::GetCapturedStdout();
    rainLeftovers.ExpectSwept();
    windLeftovers.ExpectSwept();
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(Names(manager), std::vector<std::string>{"Rain"});
    // One message gives the total for both index names together; the notes.txt temporary is not
    // part of the 4.
    EXPECT_NE(output.find("[Library] Removed 4 unfinished temporary files in " + indexDir), std::string::npos)
        << output;
}

TEST(LibraryManager, StartsWithItsInitialValues) {
    LibraryManager manager;
    EXPECT_EQ(manager.keywordsDirty, 1);
    EXPECT_EQ(manager.channelInfoDirty, 1);
    EXPECT_EQ(manager.maxScanWorkers, 6);
    EXPECT_EQ(manager.scanning.load(), 0);
    EXPECT_EQ(manager.progress.load(), 0.0f);
    EXPECT_EQ(manager.status[0], '\0');
    EXPECT_EQ(manager.error[0], '\0');
    EXPECT_EQ(manager.folderLabel[0], '\0');
    EXPECT_EQ(manager.lastFolderCheck, 0.0);
    EXPECT_EQ(manager.channelInfo.max_load_factor(), 1.0f);
    // With a load factor of 1, eight buckets take eight entries without a rehash. The check is a
    // lower bound because the standard library may round the bucket count up.
    EXPECT_GE(manager.channelInfo.bucket_count(), 8u);
    EXPECT_FALSE(manager.scanThread.joinable());
    EXPECT_FALSE(manager.backfillThread.joinable());
}

TEST(LibraryManager, DestructionStopsAndJoinsTheScanAndTheBackfill) {
    // Declared outside the block so that it outlives the manager and both threads that count into
    // it.
    std::atomic<int> ended{0};
    {
        LibraryManager manager;
        manager.scanning.store(1);
        manager.backfillRunning.store(1);
        // The two threads loop until their flag drops, so the destructor has to clear both flags
        // before it joins; joining first would hang. It also has to join while the flags still
        // exist, because the threads read them by reference.
        manager.scanThread = std::thread([&] {
            while (manager.scanning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still working when asked to stop
            ended.fetch_add(1);
        });
        manager.backfillThread = std::thread([&] {
            while (manager.backfillRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ended.fetch_add(1);
        });
    }
    // The value is 2 only if the destructor waited through the 20 ms each thread goes on working
    // after its flag dropped.
    EXPECT_EQ(ended.load(), 2);
}

}  // namespace
