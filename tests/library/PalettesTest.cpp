#include "library/Palettes.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "library/ChannelInterpretation.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "support/TempDir.h"
#include "library/ToneFiles.h"

namespace fs = std::filesystem;

namespace {

struct PaletteFixture {
    explicit PaletteFixture(const TempDir& dir) {
        manager.indexDir = dir / "index";
        fs::create_directories(manager.indexDir);
    }
    ~PaletteFixture() { RebuildInterpretationMap({}); }
    LibraryManager manager;
};

TEST(Palettes, NamesFollowTheProjectAndStayUnique) {
    TempDir dir;
    PaletteFixture f(dir);
    const std::string tone = dir / "sounds/tone.wav";
    WriteTone(tone, 440.0, 8192);
    const std::string project = dir / "projects/Night Chase.qvproj";
    struct Case {
        std::string naming;
        std::string explicitName;
        std::string expected;
    } cases[] = {
        {project, "", "Night Chase Palette"},
        {project, "", "Night Chase Palette 2"},
        {"", "", "Palette"},
        {"/x/", "", "Palette 2"},
        {project, "Drones", "Drones"},
        {project, "Drones", "Drones 2"},
    };
    for (const Case& c : cases) {
        const int32_t count = SavePalette(f.manager, {tone}, c.naming, c.explicitName);
        ASSERT_EQ(count, static_cast<int32_t>(f.manager.libraries.size())) << c.expected;
        const LibraryIndex& palette = f.manager.libraries.back();
        EXPECT_EQ(palette.name, c.expected);
        EXPECT_EQ(palette.savedPalette, 1);
        EXPECT_TRUE(palette.folder.empty());
        EXPECT_TRUE(fs::exists(LibraryIndexPath(f.manager.indexDir, c.expected))) << c.expected;
    }
    EXPECT_EQ(f.manager.libraries.size(), 6u);
}

TEST(Palettes, AnExplicitNameMustBeAnIndexName) {
    TempDir dir;
    PaletteFixture f(dir);
    const std::string tone = dir / "tone.wav";
    WriteTone(tone, 300.0, 8192);
    for (const std::string& name : {std::string("../evil"), std::string("a/b"), std::string("bell\x07"), std::string(".."),
                                   std::string(300, 'n')}) {
        std::string status;
        EXPECT_EQ(SavePalette(f.manager, {tone}, "", name, &status), 0) << name;
        EXPECT_FALSE(status.empty());
    }
    EXPECT_TRUE(f.manager.libraries.empty());
    EXPECT_TRUE(fs::is_empty(f.manager.indexDir));
}

TEST(Palettes, RecordsAreCopiedFromLibrariesOrAnalysedOnce) {
    TempDir dir;
    PaletteFixture f(dir);
    const std::string indexed = dir / "lib/indexed.wav";
    const std::string fresh = dir / "loose/fresh.wav";
    WriteTone(indexed, 200.0, 8192);
    WriteTone(fresh, 2000.0, 8192);
    // The library's record carries values no analysis of that file would give.
    LibraryIndex library;
    library.name = "Lib";
    library.folder = dir / "lib";
    LibraryFile record;
    record.path = indexed;
    record.stem = "indexed";
    record.fileId = "0123456789abcdef";
    record.contentHash = 77;
    record.fileSize = 99;
    record.weight = 0.123f;
    record.keywords = "stored words";
    record.interpretOverride = 3;
    library.files.push_back(record);
    f.manager.libraries.push_back(library);

    const std::vector<std::string> list = {indexed, "", fresh, dir / "missing.wav", indexed, dir / "notes.txt"};
    dir.Write("notes.txt", "not a sound");
    ASSERT_EQ(SavePalette(f.manager, list, "", "Picks"), 2);
    const LibraryIndex& palette = f.manager.libraries.back();
    ASSERT_EQ(palette.files.size(), 2u);
    EXPECT_EQ(palette.files[0].path, indexed);
    EXPECT_EQ(palette.files[0].fileId, "0123456789abcdef");
    EXPECT_EQ(palette.files[0].contentHash, 77u);
    EXPECT_FLOAT_EQ(palette.files[0].weight, 0.123f);
    EXPECT_EQ(palette.files[0].keywords, "stored words");
    EXPECT_EQ(palette.files[1].path, fresh);
    EXPECT_FALSE(palette.files[1].fileId.empty());
    EXPECT_GT(palette.files[1].duration, 0.0f);
    EXPECT_GT(palette.scanned, 0);
    EXPECT_EQ(GetFileChannelInterpretation(indexed), 3);
    EXPECT_FALSE(palette.summary.empty());

    LibraryIndex stored;
    ASSERT_TRUE(ReadLibraryIndex(LibraryIndexPath(f.manager.indexDir, "Picks"), stored));
    EXPECT_EQ(stored.files.size(), 2u);
    EXPECT_EQ(stored.savedPalette, 1);
}

TEST(Palettes, NothingUsableMakesNoPalette) {
    TempDir dir;
    PaletteFixture f(dir);
    dir.Write("empty.wav", "");
    EXPECT_EQ(SavePalette(f.manager, {}, "", ""), 0);
    EXPECT_EQ(SavePalette(f.manager, {"", dir / "gone.wav", dir / "empty.wav"}, dir / "p.qvproj", ""), 0);
    EXPECT_TRUE(f.manager.libraries.empty());
    EXPECT_TRUE(fs::is_empty(f.manager.indexDir));
}

TEST(Palettes, RemovingALibrary) {
    TempDir dir;
    PaletteFixture f(dir);
    const std::string tone = dir / "tone.wav";
    WriteTone(tone, 500.0, 8192);
    ASSERT_EQ(SavePalette(f.manager, {tone}, "", "First"), 1);
    ASSERT_EQ(SavePalette(f.manager, {tone}, "", "Second"), 2);
    ASSERT_EQ(SavePalette(f.manager, {tone}, "", "Third"), 3);
    f.manager.keywordsDirty = 0;

    EXPECT_FALSE(RemoveLibrary(f.manager, 0, 1));  // a busy job runs
    EXPECT_FALSE(RemoveLibrary(f.manager, 3, 0));
    EXPECT_EQ(f.manager.libraries.size(), 3u);

    // Its index file is already gone: still removed from the list.
    fs::remove(LibraryIndexPath(f.manager.indexDir, "First"));
    EXPECT_TRUE(RemoveLibrary(f.manager, 0, 0));
    ASSERT_EQ(f.manager.libraries.size(), 2u);
    EXPECT_EQ(f.manager.libraries[0].name, "Second");
    EXPECT_EQ(f.manager.keywordsDirty, 1);

    // An index file that cannot be deleted (here a folder with something in it) leaves everything as it was.
    const std::string blocked = LibraryIndexPath(f.manager.indexDir, "Third");
    fs::remove(blocked);
    fs::create_directories(blocked + "/inside");
    std::string status;
    EXPECT_FALSE(RemoveLibrary(f.manager, 1, 0, &status));
    EXPECT_FALSE(status.empty());
    EXPECT_EQ(f.manager.libraries.size(), 2u);

    EXPECT_TRUE(RemoveLibrary(f.manager, 0, 0));
    EXPECT_FALSE(fs::exists(LibraryIndexPath(f.manager.indexDir, "Second")));
    ASSERT_EQ(f.manager.libraries.size(), 1u);
    EXPECT_EQ(f.manager.libraries[0].name, "Third");
}

// A library whose scan runs, or whose scanned index waits to be merged, is not removed: the merge would
// bring it back. Once removed, its folder no longer waits for a scan.
TEST(Palettes, ALibraryBeingScannedIsNotRemoved) {
    TempDir dir;
    PaletteFixture f(dir);
    LibraryIndex library;
    library.name = "Scanned";
    library.folder = "/sfx/scanned";
    f.manager.libraries.push_back(library);
    f.manager.pendingRescans = {"/sfx/other", "/sfx/scanned"};
    f.manager.pendingRescanLabels = {"other", "scanned"};

    f.manager.scanning.store(1);
    f.manager.scanLibraryName = "Scanned";
    std::string status;
    EXPECT_FALSE(RemoveLibrary(f.manager, 0, 0, &status));
    EXPECT_FALSE(status.empty());
    f.manager.scanLibraryName = "Another";
    {
        std::lock_guard<std::mutex> lock(f.manager.scanMutex);
        f.manager.finishedScans.push_back(library);
    }
    EXPECT_FALSE(RemoveLibrary(f.manager, 0, 0));
    EXPECT_EQ(f.manager.libraries.size(), 1u);
    f.manager.finishedScans.clear();
    f.manager.scanning.store(0);

    EXPECT_TRUE(RemoveLibrary(f.manager, 0, 0));
    EXPECT_TRUE(f.manager.libraries.empty());
    EXPECT_EQ(f.manager.pendingRescans, std::vector<std::string>{"/sfx/other"});
    EXPECT_EQ(f.manager.pendingRescanLabels, std::vector<std::string>{"other"});
}

}  // namespace
