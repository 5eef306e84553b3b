/*
 * Exercises the relinking of sound files that were moved, renamed or deleted, using real files in
 * temporary folders. The usual path is to write a file, identify it to get an id, take the file
 * away, call a relink or search function and then ask the cache which path the id now has. The
 * first tests use a cache of their own. The library and project tests share the process-wide one,
 * so they give their files lengths and seeds that do not collide, because equal content leads to
 * an existing identity. The channel interpretation map is global too and is emptied again by the
 * tests that fill it.
 */
#include "library/Relink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "library/ChannelInterpretation.h"
#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/RelinkedPaths.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Distinct content of a given length: the seed changes every byte.
std::string Bytes(size_t length, int seed) {
    // Changing the seed by one shifts each byte by 7 modulo 256, so byte 0 is 10 for seed 1 and 17
    // for seed 2. Two files of equal length but different seeds therefore differ everywhere,
    // wherever a quick hash happens to sample them. The same length and seed give the same content
    // again, which is how the tests make copies.
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + 3) & 0xFF);
    return text;
}

// The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
// After a failure the caller goes on with a default FileRef, and the id is printed to show which
// lookup went wrong.
FileRef Lookup(FileIdentityCache& cache, const std::string& id) {
    FileRef ref;
    EXPECT_TRUE(LookupFileRef(cache, id, &ref)) << id;
    return ref;
}

// Hashes the file directly, without going through a cache, so the result is an independent value
// to compare a cached identity against. The id of the returned ref stays unset.
FileRef HashOf(const std::string& path) {
    FileRef ref;
    ref.path = path;
    EXPECT_TRUE(ComputeQuickFileHash(path, &ref.contentHash, &ref.sizeBytes)) << path;
    return ref;
}

// One relink scenario: what the identity knows, which file is chosen, what comes out.
struct RelinkCase {
    const char* name;
    bool identityHasHash;  // the identity was made from file A (else it only has a path)
    bool knownId;          // false: relink an id the cache never saw
    int chosen;            // 0: file B of the same size and other content, 1: a copy of A, 2: no file
    bool force;
    // Expected return code. It also selects which checks follow: kRelinkDone demands the chosen
    // file's data, and any other code demands an unchanged identity.
    int32_t code;
    bool takesChosenHash;  // the identity's hash is the chosen file's afterwards
};

// Each row runs the same steps: make an identity, delete its file, relink to the chosen file, then
// compare the identity before and after.
TEST(Relink, ScenarioTable) {
    const RelinkCase cases[] = {
        {"no hash adopts any readable file", false, true, 0, false, kRelinkDone, true},
        {"equal size, other content", true, true, 0, false, kRelinkOtherContent, false},
        {"forcing other content", true, true, 0, true, kRelinkDone, true},
        {"same content elsewhere", true, true, 1, false, kRelinkDone, true},
        {"unreadable chosen file", true, true, 2, false, kRelinkUnreadable, false},
        {"unreadable chosen file, forced", true, true, 2, true, kRelinkUnreadable, false},
        {"unknown id", true, false, 1, false, kRelinkUnknownId, false},
        {"unknown id, forced", true, false, 1, true, kRelinkUnknownId, false},
    };
    for (const RelinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and cache for each row keep the identities of one row from being found by
        // content in the next.
        TempDir dir;
        FileIdentityCache cache;
        const std::string a = dir.Write("old/a.wav", Bytes(5000, 1));
        // B has the same 5000 bytes of length as A, so a size comparison cannot tell them apart
        // and the refusal has to come from the content.
        const std::string b = dir.Write("new/b.wav", Bytes(5000, 2));
        const std::string copy = dir.Write("new/a copy.wav", Bytes(5000, 1));
        // Choice 2 names a file that is never written, which is what makes it unreadable.
        const std::string chosen = c.chosen == 0 ? b : c.chosen == 1 ? copy : dir / "new/none.wav";

        std::string id;
        if (c.identityHasHash) {
            id = IdentifyFile(cache, a).id;
        } else {
            id = "00000000000000a1";
            // A content hash of 0 marks an identity that knows no content. With nothing to
            // contradict, the relink accepts B without being forced.
            RegisterFileRef(cache, FileRef{id, a, 0, 0});
        }
        ASSERT_FALSE(id.empty());
        // Taken before the relink as the reference for the refused cases.
        const FileRef before = Lookup(cache, id);
        fs::remove(a);  // the identity's own file is gone
        // The real identity remains in the cache in the unknown-id rows, so the checks below also
        // show that a wrong id does not alter it.
        const std::string target = c.knownId ? id : std::string("ffffffffffffff01");

        const int32_t code = c.force ? ForceRelinkFile(cache, target, chosen) : RelinkFile(cache, target, chosen);
        EXPECT_EQ(code, c.code);
        const FileRef after = Lookup(cache, id);
        if (c.code == kRelinkDone) {
            const FileRef expected = HashOf(chosen);
            EXPECT_EQ(after.path, chosen);
            EXPECT_EQ(after.contentHash, expected.contentHash);
            EXPECT_EQ(after.sizeBytes, expected.sizeBytes);
            EXPECT_EQ(PathForFileId(cache, id), chosen);
        } else {
            // Path, hash and size are all compared, so a refusal that had already written one of
            // them would be noticed.
            EXPECT_EQ(after.path, before.path);
            EXPECT_EQ(after.contentHash, before.contentHash);
            EXPECT_EQ(after.sizeBytes, before.sizeBytes);
        }
        // The equality checks above would also hold if both hashes were 0, so this makes sure that
        // real content was recorded.
        if (c.takesChosenHash) {
            EXPECT_NE(after.contentHash, 0u);
        }
    }
}

// Forcing changes which content the identity stands for, so the search by content has to change
// with it: A's hash must stop leading to the id and B's hash must start to.
TEST(Relink, ForcedIdentityNoLongerAnswersForItsOldContent) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string a = dir.Write("a.wav", Bytes(4000, 1));
    const std::string b = dir.Write("b.wav", Bytes(4000, 2));
    const std::string id = IdentifyFile(cache, a).id;
    // The unforced refusal comes first to prove that the two files really conflict; otherwise the
    // forced call would show nothing special.
    ASSERT_EQ(RelinkFile(cache, id, b), kRelinkOtherContent);
    ASSERT_EQ(ForceRelinkFile(cache, id, b), kRelinkDone);

    // A later copy of the old content is a file of its own, not the forced one.
    const std::string laterCopy = dir.Write("copy of a.wav", Bytes(4000, 1));
    const FileRef other = IdentifyFile(cache, laterCopy);
    EXPECT_NE(other.id, id);
    EXPECT_EQ(other.path, laterCopy);
    EXPECT_EQ(PathForFileId(cache, id), b);
    // The new content does find the identity.
    const std::string copyOfB = dir.Write("copy of b.wav", Bytes(4000, 2));
    EXPECT_EQ(IdentifyFile(cache, copyOfB).id, id);
}

TEST(Relink, ThePreviousPathStaysKnown) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string first = dir.Write("one/x.wav", Bytes(3000, 4));
    const std::string id = IdentifyFile(cache, first).id;
    const std::string second = dir.Write("two/x.wav", Bytes(3000, 4));
    ASSERT_EQ(RelinkFile(cache, id, second), kRelinkDone);
    EXPECT_EQ(PathForFileId(cache, id), second);
    // The chosen copy goes away; the file is still where it was first.
    fs::remove(second);
    // The result is 0 although the path changes: the last lookup still saw the second file
    // present, so the identity was never found missing and its recovery does not count.
    ASSERT_EQ(ResolveAllFileRefs(cache), 0);
    EXPECT_EQ(PathForFileId(cache, id), first);
}

// The count depends on what earlier lookups saw. b1 was looked up while absent and then appears,
// so it counts. b2 appears but was never looked up, and b3 was looked up but stays absent. That
// gives 1.
TEST(Relink, RelinkAllCountsOnlyIdentitiesFoundMissingBefore) {
    TempDir dir;
    FileIdentityCache cache;
    RegisterFileRef(cache, FileRef{"00000000000000b1", dir / "checked.wav", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000b2", dir / "unchecked.wav", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000b3", dir / "still gone.wav", 0, 0});
    // These two lookups are part of the setup, not just checks: they are what records b1 and b3 as
    // missing. Without them the count below would not be 1.
    EXPECT_EQ(PathForFileId(cache, "00000000000000b1"), "");
    EXPECT_EQ(PathForFileId(cache, "00000000000000b3"), "");
    dir.Write("checked.wav", Bytes(100, 1));
    dir.Write("unchecked.wav", Bytes(100, 2));
    EXPECT_EQ(ResolveAllFileRefs(cache), 1);
    EXPECT_EQ(PathForFileId(cache, "00000000000000b2"), dir / "unchecked.wav");  // resolved, not counted
}

// Covers both ways a search can match: by content where the identity has a hash, and by exact file
// name where it has none.
TEST(RelinkFolderSearch, FindsRenamedFilesByContentAndUniqueNamesWithoutHash) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string original = dir.Write("old/rain.wav", Bytes(7000, 1));
    // The hash has to be taken while the file still exists; after the removal it is the only link
    // to the renamed copy.
    const std::string hashed = IdentifyFile(cache, original).id;
    fs::remove(original);
    RegisterFileRef(cache, FileRef{"00000000000000c1", dir / "old/Thunder.wav", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000c2", dir / "old/Wind.wav", 0, 0});  // only "wind.wav" exists

    // Both name and folder differ from the original and the file lies three levels down, so only a
    // recursive search by content can find it.
    const std::string renamed = dir.Write("found/deep/er/storm rain.wav", Bytes(7000, 1));
    const std::string thunder = dir.Write("found/Thunder.wav", Bytes(6000, 2));
    dir.Write("found/wind.wav", Bytes(6000, 3));
    dir.Write("found/decoy.wav", Bytes(7000, 9));  // same size as rain, other content

    FolderSearchReport report;
    // Two are found: the rain file by its hash and Thunder.wav by its name. wind.wav differs from
    // Wind.wav in case and the decoy differs in content, so neither adds to the count.
    EXPECT_EQ(SearchFolderForMissingFiles(cache, dir / "found", nullptr, nullptr, &report), 2);
    EXPECT_EQ(PathForFileId(cache, hashed), renamed);
    EXPECT_EQ(PathForFileId(cache, "00000000000000c1"), thunder);
    // A match by name also gives the identity the hash of the file it found, so later searches can
    // go by content.
    EXPECT_EQ(Lookup(cache, "00000000000000c1").contentHash, HashOf(thunder).contentHash);
    EXPECT_EQ(PathForFileId(cache, "00000000000000c2"), "");
    std::vector<std::string> relinked = report.relinkedIds;
    // Both lists are sorted because the order in which the search reports ids is not part of what
    // is tested.
    std::sort(relinked.begin(), relinked.end());
    std::vector<std::string> expected = {hashed, "00000000000000c1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(relinked, expected);
}

// None of these identities has a hash, so names decide, and the parent folders break ties. For d1,
// three files are called 01.wav but only one lies in a Kick folder; d2 is settled by Snare in the
// same way.
TEST(RelinkFolderSearch, SameNamedFilesRelinkOnlyWhenTheFoldersTellThemApart) {
    TempDir dir;
    FileIdentityCache cache;
    RegisterFileRef(cache, FileRef{"00000000000000d1", dir / "old/Kick/01.wav", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000d2", dir / "old/Snare/01.wav", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000d3", dir / "old/Hats/02.wav", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000d4", dir / "old/Perc/03.wav", 0, 0});
    const std::string kick = dir.Write("new/Kick/01.wav", Bytes(500, 1));
    const std::string snare = dir.Write("new/Snare/01.wav", Bytes(600, 2));
    dir.Write("new/Other/01.wav", Bytes(700, 3));
    // The identity d3 came from a folder called Hats, which matches neither A nor B, so the two
    // candidates stay equal.
    dir.Write("new/A/02.wav", Bytes(800, 4));
    dir.Write("new/B/02.wav", Bytes(900, 5));
    dir.Write("new/x/Perc/03.wav", Bytes(1000, 6));  // both match one folder: still a tie
    dir.Write("new/y/Perc/03.wav", Bytes(1100, 7));

    FolderSearchReport report;
    EXPECT_EQ(SearchFolderForMissingFiles(cache, dir / "new", nullptr, nullptr, &report), 2);
    EXPECT_EQ(PathForFileId(cache, "00000000000000d1"), kick);
    EXPECT_EQ(PathForFileId(cache, "00000000000000d2"), snare);
    EXPECT_EQ(PathForFileId(cache, "00000000000000d3"), "");
    // A tie must not leave a trace: had the hash of one candidate been stored, a later search
    // would treat that guess as known content.
    EXPECT_EQ(Lookup(cache, "00000000000000d3").contentHash, 0u);  // adopted nothing
    EXPECT_EQ(PathForFileId(cache, "00000000000000d4"), "");
    // Each tied name is listed once, although two files compete for it. The comparison also fixes
    // the order of the names.
    EXPECT_EQ(report.ambiguousNames, (std::vector<std::string>{"02.wav", "03.wav"}));
}

TEST(RelinkFolderSearch, FilterCancelAndDirectoryLinks) {
    TempDir dir;
    FileIdentityCache cache;
    RegisterFileRef(cache, FileRef{"00000000000000e1", dir / "old/take.wav", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000e2", dir / "old/notes.txt", 0, 0});
    RegisterFileRef(cache, FileRef{"00000000000000e3", dir / "old/linked.wav", 0, 0});
    const std::string take = dir.Write("search/take.wav", Bytes(100, 1));
    dir.Write("search/notes.txt", Bytes(100, 2));
    dir.Write("elsewhere/linked.wav", Bytes(100, 3));
    // The only linked.wav lies behind this link, so finding it would mean that the search had
    // followed directory links.
    fs::create_directory_symlink(dir / "elsewhere", dir / "search/link");
    // The filter is given the extension with its leading dot.
    const ExtensionFilter audioOnly = [](const std::string& extension) { return extension == ".wav"; };

    // The flag is set before the search starts, so the call must give up without relinking
    // anything, even though take.wav could be found.
    std::atomic<uint8_t> cancel{1};
    FolderSearchReport report;
    EXPECT_EQ(SearchFolderForMissingFiles(cache, dir / "search", audioOnly, &cancel, &report), 0);
    EXPECT_TRUE(report.cancelled);
    EXPECT_EQ(PathForFileId(cache, "00000000000000e1"), "");

    cancel = 0;
    // The same report is passed again, so the search has to reset the cancelled flag left by the
    // first call.
    EXPECT_EQ(SearchFolderForMissingFiles(cache, dir / "search", audioOnly, &cancel, &report), 1);
    EXPECT_FALSE(report.cancelled);
    EXPECT_EQ(PathForFileId(cache, "00000000000000e1"), take);
    EXPECT_EQ(PathForFileId(cache, "00000000000000e2"), "");  // filtered out
    EXPECT_EQ(PathForFileId(cache, "00000000000000e3"), "");  // behind a directory link
    EXPECT_EQ(SearchFolderForMissingFiles(cache, dir / "no such folder", audioOnly), 0);
}

TEST(RelinkRoots, ARootMatchesOnlyWholeFolderNames) {
    TempDir dir;
    const std::string oldRoot = "/sfx/Rain";
    const std::string newRoot = dir / "Rain";
    dir.Write("Rain/drops/x.wav", "x");
    // This file makes a plain text prefix swap visible: replacing /sfx/Rain in
    // /sfx/Rainforest/x.wav would give a path that exists here, so checking for existence alone
    // would not stop the wrong match.
    dir.Write("Rainforest/x.wav", "y");
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/sfx/Rain/drops/x.wav", dir / "Rain/drops/x.wav"},
        {"/sfx/Rainforest/x.wav", "/sfx/Rainforest/x.wav"},
        {"/sfx/Rain/missing.wav", "/sfx/Rain/missing.wav"},
        {"/other/Rain/drops/x.wav", "/other/Rain/drops/x.wav"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        // The path is changed in place, and only when it lies under the old root and the rebased
        // file exists. missing.wav is under the root but absent from the new one, so it keeps its
        // old path.
        ProbeRebasedPath(RebaseRoots{oldRoot, newRoot}, path);
        EXPECT_EQ(path, c.expected) << c.path;
    }
    std::string rest;
    // A path equal to the root counts as being under it, while /sfx/Rainforest, which merely
    // begins with the same characters, does not.
    EXPECT_TRUE(PathUnderRoot("/sfx/Rain", "/sfx/Rain", &rest));
    EXPECT_EQ(rest, "");
    EXPECT_FALSE(PathUnderRoot("/sfx/Rainforest", "/sfx/Rain", &rest));
    EXPECT_FALSE(PathUnderRoot("/sfx/Rain/x", "", &rest));
}

// A library of `names` under `root`, with identities from the files there.
LibraryIndex MakeLibrary(const std::string& root, const std::vector<std::string>& names) {
    LibraryIndex library;
    // The folder is stored with a trailing slash here, whereas the move test expects the new root
    // without one even when it was passed with one.
    library.folder = root + "/";
    // The index file's path is built from this name, so tests read it back under "Moved" wherever
    // the library's folder is.
    library.name = "Moved";
    for (const std::string& name : names) {
        LibraryFile record;
        record.path = root + "/" + name;
        record.stem = fs::path(name).stem().string();
        // The files must already exist on disk, since identifying reads them. The ids go into the
        // process-wide cache and outlive the library.
        const FileRef ref = IdentifyFile(GetFileIdentityCache(), record.path);
        record.fileId = ref.id;
        record.contentHash = ref.contentHash;
        record.fileSize = ref.sizeBytes;
        library.files.push_back(record);
    }
    return library;
}

TEST(RelinkLibraryMove, AHalfCopiedRootKeepsTheAbsentRecords) {
    TempDir dir;
    const std::vector<std::string> names = {"a.wav", "sub/b.wav", "sub/c.wav"};
    // Gives 300, 301 and 302 bytes with seeds 40, 41 and 42. The copies written to the new place
    // below repeat these pairs to have the same content.
    for (size_t i = 0; i < names.size(); ++i) dir.Write("Rain/" + names[i], Bytes(300 + i, 40 + static_cast<int>(i)));
    dir.Write("Rainforest/a.wav", Bytes(300, 40));
    LibraryManager manager;
    manager.indexDir = dir / "index";
    fs::create_directories(manager.indexDir);
    manager.libraries.push_back(MakeLibrary(dir / "Rain", names));
    LibraryFile outsider;
    // Shares its first characters with the Rain root but lies outside it, so the move must leave
    // this record alone and not count it.
    outsider.path = dir / "Rainforest/a.wav";
    manager.libraries[0].files.push_back(outsider);

    // Only two of the three files have arrived at the new place.
    dir.Write("Moved/a.wav", Bytes(300, 40));
    dir.Write("Moved/sub/c.wav", Bytes(302, 42));
    fs::remove_all(dir / "Rain");

    std::atomic<uint8_t> cancel{1};
    std::string status;
    // Cancelled before it starts: neither the library in memory nor an index file on disk may show
    // any sign of the move.
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, dir / "Moved/", 0, &cancel, &status), 0);
    EXPECT_EQ(manager.libraries[0].folder, dir / "Rain/");  // a cancelled move changes nothing
    EXPECT_FALSE(fs::exists(LibraryIndexPath(manager.indexDir, "Moved")));
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, dir / "Moved", 1), 0);   // a busy job runs
    // There is only one library, so index 3 is out of range and must be refused rather than used.
    EXPECT_EQ(RelinkLibraryFolder(manager, 3, dir / "Moved", 0), 0);   // no such library

    cancel = 0;
    // a.wav and sub/c.wav are found, which makes 2, and sub/b.wav is the one reported as not
    // found. The outsider appears in neither number.
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, dir / "Moved/", 0, &cancel, &status), 2);
    EXPECT_NE(status.find("1 not found"), std::string::npos) << status;
    const LibraryIndex& moved = manager.libraries[0];
    EXPECT_EQ(moved.folder, dir / "Moved");
    ASSERT_EQ(moved.files.size(), 4u);
    std::vector<std::string> paths;
    for (const LibraryFile& record : moved.files) paths.push_back(record.path);
    std::sort(paths.begin(), paths.end());
    // The absent sub/b.wav is also rebased to the new root, so its record already points to where
    // the file will arrive. The list is sorted first, so record order does not matter here.
    EXPECT_EQ(paths, (std::vector<std::string>{dir / "Moved/a.wav", dir / "Moved/sub/b.wav", dir / "Moved/sub/c.wav",
                                               dir / "Rainforest/a.wav"}));
    for (const LibraryFile& record : moved.files) {
        if (record.path == dir / "Moved/a.wav") {
            EXPECT_EQ(PathForFileId(GetFileIdentityCache(), record.fileId), record.path);
        }
        if (record.path == dir / "Moved/sub/b.wav") {
            EXPECT_FALSE(record.fileId.empty());  // identity and descriptors kept
            EXPECT_EQ(PathForFileId(GetFileIdentityCache(), record.fileId), "");
        }
    }
    LibraryIndex stored;
    ASSERT_TRUE(ReadLibraryIndex(LibraryIndexPath(manager.indexDir, "Moved"), stored));
    // The stored index must keep the absent record too, or it would be lost the next time the
    // library is read from disk.
    EXPECT_EQ(stored.files.size(), 4u);

    // The missing file arrives: a second move to the same root now counts all three.
    dir.Write("Moved/sub/b.wav", Bytes(301, 41));
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, dir / "Moved", 0), 3);
}

TEST(RelinkLibraryRecords, AMovedAmbisonicFileKeepsItsInterpretation) {
    TempDir dir;
    FileIdentityCache& cache = GetFileIdentityCache();
    const std::string original = dir.Write("lib/field.wav", Bytes(9000, 5));
    LibraryManager manager;
    manager.indexDir = dir / "index";
    fs::create_directories(manager.indexDir);
    manager.libraries.push_back(MakeLibrary(dir / "lib", {"field.wav"}));
    manager.libraries[0].files[0].interpretOverride = 3;
    // Interpretations are looked up by path in a global map, so the override on the record takes
    // effect there only after this rebuild.
    RebuildInterpretationMap(manager.libraries);
    ASSERT_EQ(GetFileChannelInterpretation(original), 3);

    const std::string moved = dir / "elsewhere/field renamed.wav";
    fs::create_directories(dir / "elsewhere");
    fs::rename(original, moved);
    FolderSearchReport report;
    ASSERT_EQ(SearchFolderForMissingFiles(cache, dir / "elsewhere", nullptr, nullptr, &report), 1);
    // The search changes only the identities in the cache. This step carries the new paths over to
    // the library records, the interpretation map and the stored index, using the ids the search
    // reported.
    EXPECT_EQ(UpdateRelinkedLibraryRecords(manager, cache, report.relinkedIds), 1);
    EXPECT_EQ(manager.libraries[0].files[0].path, moved);
    EXPECT_EQ(GetFileChannelInterpretation(moved), 3);
    LibraryIndex stored;
    ASSERT_TRUE(ReadLibraryIndex(LibraryIndexPath(manager.indexDir, "Moved"), stored));
    ASSERT_EQ(stored.files.size(), 1u);
    EXPECT_EQ(stored.files[0].path, moved);
    // Empties the global map so that paths from this test do not stay behind for later tests in
    // the same process.
    RebuildInterpretationMap({});
}

}  // namespace

namespace {

// The banned files follow their identities like the layers do.
TEST(RelinkProjectPaths, BannedFilesFollowTheirIdentities) {
    TempDir dir;
    FileIdentityCache& cache = GetFileIdentityCache();
    const std::string before = dir.Write("old/banned.wav", Bytes(1234, 70));
    const std::string id = IdentifyFile(cache, before).id;
    const std::string after = dir / "new/banned.wav";
    fs::create_directories(dir / "new");
    fs::rename(before, after);
    ASSERT_EQ(RelinkFile(cache, id, after), kRelinkDone);
    auto project = std::make_unique<Project>();
    // The two lists run in parallel by index. Only the first entry has an id the cache can
    // resolve; the one without an id and the one with an unknown id must keep their paths.
    project->bannedFiles = {before, dir / "old/no id.wav", dir / "old/unknown.wav"};
    project->bannedFileIds = {id, "", "fedcba9876543210"};
    ApplyRelinkedPaths(*project);
    EXPECT_EQ(project->bannedFiles, (std::vector<std::string>{after, dir / "old/no id.wav", dir / "old/unknown.wav"}));
}

// A library folder copied elsewhere with cp -a, the original removed and some files renamed with mv: the
// library move and the folder search find every sound, and the saved project, read back in a fresh
// process, resolves every layer.
TEST(RelinkRealWorld, CopiedAndRenamedLibraryIsFoundAgain) {
    TempDir dir;
    FileIdentityCache& cache = GetFileIdentityCache();
    const std::vector<std::string> names = {"rw-a.wav", "rw-b.wav", "sub/rw-c.wav", "sub/rw-d.wav", "sub/deep/rw-e.wav"};
    // The lengths run from 2000 to 2068 in steps of 17 and each file has its own seed, so no two
    // sounds can be confused by content.
    for (size_t i = 0; i < names.size(); ++i) dir.Write("Orig/" + names[i], Bytes(2000 + 17 * i, 80 + static_cast<int>(i)));
    LibraryManager manager;
    manager.libraries.push_back(MakeLibrary(dir / "Orig", names));
    auto project = std::make_unique<Project>();
    // One event for each layer, because eventIdx below runs from 0 to the last name.
    project->events.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        LayerResult layer;
        layer.eventIdx = static_cast<int32_t>(i);
        layer.filepath = manager.libraries[0].files[i].path;
        layer.fileId = manager.libraries[0].files[i].fileId;
        layer.name = names[i];
        ASSERT_FALSE(layer.fileId.empty());
        project->results.push_back(layer);
    }

    const std::string orig = dir / "Orig";
    const std::string copy = dir / "Copy";
    // Chaining with && removes the original only after a complete copy, and any failed step makes
    // the result nonzero. The single quotes keep the names with blanks together as one argument.
    ASSERT_EQ(std::system(("cp -a '" + orig + "' '" + copy + "' && rm -rf '" + orig + "' && mv '" + copy +
                           "/rw-b.wav' '" + copy + "/rw-b renamed.wav' && mv '" + copy + "/sub/deep/rw-e.wav' '" +
                           copy + "/sub/rw-e moved.wav'")
                              .c_str()),
              0);

    // Three files keep their relative place and are found by the move: rw-a, rw-c and rw-d. The
    // renamed rw-b and rw-e are left for the folder search.
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, copy, 0), 3);
    FolderSearchReport report;
    SearchFolderForMissingFiles(cache, copy, nullptr, nullptr, &report);
    const std::vector<std::string> expected = {copy + "/rw-a.wav", copy + "/rw-b renamed.wav", copy + "/sub/rw-c.wav",
                                               copy + "/sub/rw-d.wav", copy + "/sub/rw-e moved.wav"};
    // Move and search leave their results in the shared cache; this call and the next copy them
    // into the library records and the project layers. Both have to run before the comparison.
    UpdateRelinkedLibraryRecords(manager, cache, report.relinkedIds);
    ApplyRelinkedPaths(*project);
    for (size_t i = 0; i < names.size(); ++i) {
        // names, layers, records and expected paths share one index, so this also requires that
        // the move keeps the order of the library's records.
        EXPECT_EQ(project->results[i].filepath, expected[i]);
        EXPECT_EQ(manager.libraries[0].files[i].path, expected[i]);
    }

    const std::string projectPath = dir / "Relinked.qvproj";
    ProjectSaveContext context;
    context.project = project.get();
    context.libraryPaths = {copy};
    ASSERT_TRUE(WriteProjectFile(projectPath, context));
    std::string expectedList;
    // One path per line in layer order, since the child process compares line i with layer i.
    for (const std::string& path : expected) expectedList += path + "\n";
    const std::string listPath = dir.Write("expected.txt", expectedList);
    // The shard variables are removed so that the child does not skip its single test as belonging
    // to another shard. The executable is reached through this process's own id, because
    // /proc/self would refer to whichever process the shell starts.
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX QV_RELINK_REOPEN='" + projectPath +
                                "' QV_RELINK_EXPECT='" + listPath +
                                "' /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=RelinkRealWorld.ReopenedProjectResolvesEveryLayer > '" +
                                (dir / "child.log") + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream log(dir / "child.log");
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The exit status alone is not enough: Google Test also returns 0 when the test was skipped.
    // Only a test that really ran and passed prints this count of 1.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The fresh-process half of the check above; skipped when run on its own.
TEST(RelinkRealWorld, ReopenedProjectResolvesEveryLayer) {
    const char* projectPath = std::getenv("QV_RELINK_REOPEN");
    const char* listPath = std::getenv("QV_RELINK_EXPECT");
    if (projectPath == nullptr || listPath == nullptr) GTEST_SKIP() << "run by CopiedAndRenamedLibraryIsFoundAgain";
    std::vector<std::string> expected;
    std::ifstream list(listPath);
    for (std::string line; std::getline(list, line);) expected.push_back(line);
    auto project = std::make_unique<Project>();
    const ProjectLoadResult result = ReadProjectFile(projectPath, *project);
    ASSERT_TRUE(result.ok) << result.error;
    // Fatal on purpose, because the loop below indexes both lists with the same i.
    ASSERT_EQ(project->results.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const LayerResult& layer = project->results[i];
        // Nothing the parent held in memory is available here, so the path has to come from what
        // the project file stored and from the disk.
        EXPECT_EQ(ResolveFileRefPath(GetFileIdentityCache(), layer.fileId, layer.filepath), expected[i]);
        EXPECT_TRUE(result.missingFiles.empty());
    }
}

// "Relink all" finds a file back at another place it was known at and says which identity moved, so the
// library record follows it and the file keeps its channel interpretation.
TEST(RelinkLibraryRecords, RelinkAllReportsWhatMovedAndTheRecordsFollow) {
    TempDir dir;
    FileIdentityCache& cache = GetFileIdentityCache();
    const std::string original = dir.Write("lib/field.wav", Bytes(9100, 6));
    const std::string staying = dir.Write("lib/other.wav", Bytes(9200, 7));
    LibraryManager manager;
    manager.indexDir = dir / "index";
    fs::create_directories(manager.indexDir);
    manager.libraries.push_back(MakeLibrary(dir / "lib", {"field.wav", "other.wav"}));
    manager.libraries[0].files[0].interpretOverride = 3;
    RebuildInterpretationMap(manager.libraries);
    // A copy rather than a reference, so it still holds the original values after the library's
    // own record has been updated.
    const LibraryFile record = manager.libraries[0].files[0];
    // Another document knew the file at a second place; that is where it is now.
    const std::string restored = dir / "restored/field.wav";
    RegisterFileRef(cache, FileRef{record.fileId, restored, record.contentHash, record.fileSize});
    // Registering a second place for a known id must not displace the current one while the file
    // is still there.
    ASSERT_EQ(PathForFileId(cache, record.fileId), original);
    fs::create_directories(dir / "restored");
    fs::rename(original, restored);
    ASSERT_EQ(PathForFileId(cache, manager.libraries[0].files[1].fileId), staying);

    std::vector<std::string> relinked;
    // The returned count is not used, because the last lookup still found the file at its original
    // place. The list tells which identities changed place, whether or not they had been found
    // missing.
    ResolveAllFileRefs(cache, &relinked);
    // The exact comparison also rules out reports for other.wav, which stayed, and for identities
    // left in the shared cache by other tests.
    EXPECT_EQ(relinked, std::vector<std::string>{record.fileId});
    EXPECT_EQ(UpdateRelinkedLibraryRecords(manager, cache, relinked), 1);
    EXPECT_EQ(manager.libraries[0].files[0].path, restored);
    EXPECT_EQ(manager.libraries[0].files[1].path, staying);
    EXPECT_EQ(GetFileChannelInterpretation(restored), 3);
    LibraryIndex stored;
    ASSERT_TRUE(ReadLibraryIndex(LibraryIndexPath(manager.indexDir, "Moved"), stored));
    ASSERT_EQ(stored.files.size(), 2u);
    EXPECT_EQ(stored.files[0].path, restored);
    RebuildInterpretationMap({});
}

// A move is not committed while a scan of the library runs: the scan's result, made from the old folder,
// would replace the moved library.
TEST(RelinkLibraryMove, NotWhileTheLibraryIsScanned) {
    TempDir dir;
    dir.Write("Rain/a.wav", Bytes(310, 50));
    dir.Write("Moved/a.wav", Bytes(310, 50));
    LibraryManager manager;
    manager.indexDir = dir / "index";
    fs::create_directories(manager.indexDir);
    manager.libraries.push_back(MakeLibrary(dir / "Rain", {"a.wav"}));
    // No scan really runs; setting the flag and the name by hand is enough. The name equals the
    // one MakeLibrary gives, so the scan concerns the library being moved.
    manager.scanning.store(1);
    manager.scanLibraryName = "Moved";
    std::string status;
    // The busy argument is 0, so the refusal has to come from the manager's scan state.
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, dir / "Moved", 0, nullptr, &status), 0);
    EXPECT_FALSE(status.empty());
    EXPECT_EQ(manager.libraries[0].folder, dir / "Rain/");
    EXPECT_EQ(manager.libraries[0].files[0].path, dir / "Rain/a.wav");
    manager.scanning.store(0);
    // The same call succeeds once the flag is cleared, which shows that the scan was what held the
    // move back.
    EXPECT_EQ(RelinkLibraryFolder(manager, 0, dir / "Moved", 0, nullptr, &status), 1);
    EXPECT_EQ(manager.libraries[0].files[0].path, dir / "Moved/a.wav");
}

}  // namespace
