// Pins, Bed files and bans with real files and the process-wide file identities.

#include "model/EventPins.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "library/FileIdentity.h"
#include "library/LibraryRecords.h"
#include "model/EditingFixtures.h"
#include "model/ProjectFileFixtures.h"
#include "support/TempDir.h"

using namespace editing_test;

namespace {

// SetUp clears the shared editing state, writes three files from separate seeds and puts a copy of
// the first in a subfolder. The copy has another path but the same content, so a test can tell a
// match by path from a match by identity. TearDown clears the state again for whichever test runs
// next.
class EventPinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetEditingState();
        for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
            files.push_back(dir / name);
            pfile_test::WriteWav(files.back(), pfile_test::UniqueSeed());
        }
        copyOfA = dir / "moved/a copy.wav";
        // copy_file does not create folders, so the target folder has to exist first.
        std::filesystem::create_directories(dir / "moved");
        std::filesystem::copy_file(files[0], copyOfA);
    }
    void TearDown() override { ResetEditingState(); }
    std::string Id(const std::string& path) { return IdentifyFile(GetFileIdentityCache(), path).id; }

    // This refers to the process-wide project and is no copy, hence the reset on both sides of a
    // test.
    Project& p = GetProject();
    TempDir dir;
    std::vector<std::string> files;
    std::string copyOfA;
};

}  // namespace

TEST_F(EventPinsTest, PinningKeepsOneEntryPerPathAndUnpinningRemovesEvery) {
    Event e;
    PinEventFile(e, files[0], FileRef{});
    PinEventFile(e, files[0], FileRef{});
    EXPECT_EQ(e.pinnedFiles, std::vector<std::string>{files[0]});
    EXPECT_EQ(e.pinnedFileIds, std::vector<std::string>{Id(files[0])});
    EXPECT_TRUE(e.hasPins);
    // A moved copy is another path: a second entry, with the same identity.
    PinEventFile(e, copyOfA, FileRef{});
    ASSERT_EQ(e.pinnedFiles.size(), 2u);
    EXPECT_EQ(e.pinnedFileIds[1], e.pinnedFileIds[0]);
    // The caller's identity wins over a fresh one.
    FileRef ref;
    ref.id = "00000000000000ff";
    PinEventFile(e, files[1], ref);
    EXPECT_EQ(e.pinnedFileIds.back(), "00000000000000ff");
    // An older file left a duplicate: unpinning removes both, with their identities.
    e.pinnedFiles.push_back(files[0]);
    // The path list and the identity list run in parallel, so the added path needs its own
    // identity. The paths are now a, copy, b, a, and unpinning a must drop positions 0 and 3 from
    // both lists.
    e.pinnedFileIds.push_back("dup");
    UnpinEventFile(e, files[0]);
    EXPECT_EQ(e.pinnedFiles, (std::vector<std::string>{copyOfA, files[1]}));
    // The identity left in front belongs to the copy. It equals that of the removed file, which
    // shows that unpinning goes by path and not by identity.
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{Id(files[0]), "00000000000000ff"}));
    UnpinEventFile(e, copyOfA);
    UnpinEventFile(e, files[1]);
    EXPECT_FALSE(e.hasPins);
    EXPECT_TRUE(e.pinnedFileIds.empty());
}

TEST_F(EventPinsTest, UnreadableFileIsPinnedWithoutIdentity) {
    Event e;
    // Pinning a missing file still adds an entry. Its identity is an empty string, which keeps the
    // two lists the same length.
    PinEventFile(e, dir / "missing.wav", FileRef{});
    ASSERT_EQ(e.pinnedFileIds.size(), 1u);
    EXPECT_TRUE(e.pinnedFileIds[0].empty());
}

TEST_F(EventPinsTest, SetBedFilesSkipsDuplicatesByIdentityAndByPath) {
    const int32_t bed = AddEvent(p, 2.0f, kKindBed, 0.3f);
    // An older project: the loop and weight lists are shorter than the files.
    p.events[0].pinnedFiles = {files[0]};
    p.events[0].pinnedFileIds = {Id(files[0])};
    EXPECT_EQ(SetBedFiles(p, bed, {copyOfA, files[0]}, nullptr), 0);  // same content, same path
    Event& e = p.events[0];
    // Even a call that adds no file fills up the loop and weight lists to one entry for each file.
    EXPECT_EQ(e.pinnedFileIds.size(), 1u);
    EXPECT_EQ(e.bedLayerLoop.size(), 1u);
    EXPECT_EQ(e.bedLayerWeight.size(), 1u);
    EXPECT_TRUE(p.results.empty());  // nothing added, nothing loaded

    LibraryIndex library;
    LibraryFile known;
    known.path = files[2];
    known.weight = 1.7f;
    library.files.push_back(known);
    const std::vector<LibraryIndex> libraries = {library};
    // Of the four paths the empty one is skipped, b and c are added, and the second b is a
    // duplicate, so the result is 2.
    EXPECT_EQ(SetBedFiles(p, bed, {"", files[1], files[2], files[1]}, &libraries), 2);
    EXPECT_EQ(p.events[0].pinnedFiles, (std::vector<std::string>{files[0], files[1], files[2]}));
    EXPECT_EQ(e.pinnedFileIds[1], Id(files[1]));
    EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{0, 0, 0}));
    // Files without a library weight get -1, here a and b. The 1.7 of c is brought down to 1.
    EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{-1.0f, -1.0f, 1.0f}));  // from the library, clamped
    EXPECT_TRUE(e.hasPins);
    // The first file was pinned by hand and had no layer, so this call makes a layer for it as
    // well.
    ASSERT_EQ(p.results.size(), 3u);  // one layer per file
    for (const LayerResult& l : p.results) EXPECT_EQ(l.eventIdx, bed);
}

TEST_F(EventPinsTest, SetBedFilesRefusesOtherEvents) {
    AddSpot(p, 1.0f);
    // Event 0 is a Spot, index 3 is past the end and -1 is negative. Each returns 0 and pins
    // nothing.
    EXPECT_EQ(SetBedFiles(p, 0, {files[0]}, nullptr), 0);
    EXPECT_EQ(SetBedFiles(p, 3, {files[0]}, nullptr), 0);
    EXPECT_EQ(SetBedFiles(p, -1, {files[0]}, nullptr), 0);
    EXPECT_TRUE(p.events[0].pinnedFiles.empty());
}

TEST_F(EventPinsTest, BanningMutesLayersOfTheFileAndUnbanningLeavesThemMuted) {
    p.results.push_back(MakeLayer(0, 0.0f));
    p.results.back().filepath = files[0];
    p.results.push_back(MakeLayer(0, 1.0f));
    p.results.back().filepath = files[1];
    BanProjectFile(p, files[0], FileRef{});
    EXPECT_TRUE(p.results[0].muted);
    EXPECT_FALSE(p.results[1].muted);
    // Banned again after a rebuild unmuted its layer: one entry, muted again.
    p.results[0].muted = false;
    BanProjectFile(p, files[0], FileRef{});
    EXPECT_EQ(p.bannedFiles.size(), 1u);
    EXPECT_EQ(p.bannedFileIds, std::vector<std::string>{Id(files[0])});
    EXPECT_TRUE(p.results[0].muted);
    // Unbanning removes the path and its identity together but does not touch the mute flag, so
    // the layer stays silent until something else unmutes it.
    UnbanFile(p, files[0]);
    EXPECT_TRUE(p.bannedFiles.empty());
    EXPECT_TRUE(p.bannedFileIds.empty());
    EXPECT_TRUE(p.results[0].muted);
}
