// The demo content installed into a fresh documents folder once, restored on demand without overwriting,
// and the preset folders of older versions moved into the documents folder.

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "library/LibraryManager.h"
#include "presets/DemoContent.h"
#include "support/ReadOnlyDisk.h"
#include "tests/presets/PresetFixtures.h"

namespace fs = std::filesystem;

namespace {

// Sets up two temporary folders: exe_ plays the program's folder with the demo content to copy
// from, and home_ the user's home to copy into. The tests call InstallDemoContent with false for
// the normal start and true for a restore.
class DemoContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppState& app = GetAppState();
        app.exeFolder = exe_.path();
        // An existing entry here would keep the demo project off the list, so the list must be
        // empty before each test.
        app.recentProjects.clear();
        GetLibraryManager().pendingFolders.clear();
        exe_.Write("DemoContent/Recipes/Whoosh.qvrecipe", R"({"name": "Whoosh"})");
        exe_.Write("DemoContent/Recipes/Door.qvrecipe", R"({"name": "Door"})");
        exe_.Write("DemoContent/Chains/Hits.qvchain", R"({"name": "Hits"})");
        exe_.Write("DemoContent/Projects/Demo/Demo.qvproj", "{}");
        // A project file that is not named like its folder. The first-run test compares the whole
        // recent list and expects only Demo/Demo.qvproj there.
        exe_.Write("DemoContent/Projects/Loose/other.qvproj", "{}");
        exe_.Write("DemoContent/Libraries/Demo Hits/hit.wav", "RIFF");
        exe_.Write("DemoContent/Libraries/Demo Air/air.wav", "RIFF");
    }
    // The app state and the library manager outlive the fixture, while its folders do not, so no
    // path into them may stay behind.
    void TearDown() override {
        AppState& app = GetAppState();
        app.exeFolder.clear();
        app.recentProjects.clear();
        GetLibraryManager().pendingFolders.clear();
    }

    // Sorted, because the order in which a folder's entries are listed is not defined and the
    // requests may be queued in that order.
    std::vector<std::string> Queued() const {
        std::vector<std::string> folders;
        for (const LibraryFolderRequest& request : GetLibraryManager().pendingFolders) folders.push_back(request.folder);
        std::sort(folders.begin(), folders.end());
        return folders;
    }

    PresetHome home_;
    TempDir exe_;
};

}  // namespace

TEST_F(DemoContentTest, AFirstRunCopiesEverythingQueuesTheLibrariesAndLeavesTheMarker) {
    const std::string docs = home_.Docs();
    InstallDemoContent(false);
    for (const char* file : {"/Recipes/Whoosh.qvrecipe", "/Recipes/Door.qvrecipe", "/Chains/Hits.qvchain",
                             "/Projects/Demo/Demo.qvproj", "/Libraries/Demo Hits/hit.wav", "/Libraries/Demo Air/air.wav"}) {
        EXPECT_TRUE(fs::exists(docs + file)) << file;
    }
    EXPECT_EQ(Queued(), (std::vector<std::string>{docs + "/Libraries/Demo Air", docs + "/Libraries/Demo Hits"}));
    // Read from the unsorted queue, so this may be either library; both are expected to carry the
    // same settings.
    EXPECT_EQ(GetLibraryManager().pendingFolders[0].enabled, 1);
    EXPECT_EQ(GetLibraryManager().pendingFolders[0].trackGroup, -1);
    EXPECT_EQ(GetAppState().recentProjects, std::vector<std::string>{docs + "/Projects/Demo/Demo.qvproj"});
    // This marker makes the next normal start do nothing.
    EXPECT_EQ(ReadText(docs + "/.demo_version"), "installed\n");

    // A second start changes nothing, even where the user deleted a demo recipe.
    fs::remove(docs + "/Recipes/Door.qvrecipe");
    // Emptied so that a library queued again by the second start would show up.
    GetLibraryManager().pendingFolders.clear();
    InstallDemoContent(false);
    // A deleted recipe stays deleted: the marker decides, not a comparison of the files.
    EXPECT_FALSE(fs::exists(docs + "/Recipes/Door.qvrecipe"));
    EXPECT_TRUE(Queued().empty());
}

TEST_F(DemoContentTest, RestoringBringsBackWhatIsMissingAndKeepsTheUsersOwn) {
    const std::string docs = home_.Docs();
    InstallDemoContent(false);
    fs::remove(docs + "/Recipes/Door.qvrecipe");
    { std::ofstream(docs + "/Recipes/Whoosh.qvrecipe") << R"({"name": "Whoosh", "keywords": "mine"})"; }
    // With true the marker is ignored, but each file is still copied only where none exists: Door
    // comes back, and the user's edited Whoosh keeps its keywords.
    InstallDemoContent(true);
    EXPECT_EQ(ReadText(docs + "/Recipes/Door.qvrecipe"), R"({"name": "Door"})");
    EXPECT_EQ(ReadText(docs + "/Recipes/Whoosh.qvrecipe"), R"({"name": "Whoosh", "keywords": "mine"})");
    EXPECT_EQ(Queued().size(), 2u) << "libraries already queued are not queued twice";
}

// A library is copied as a whole or not at all. If its folder already exists nothing is added to
// it, so demo sounds never mix with the user's own, and the other library is still installed.
TEST_F(DemoContentTest, AUserFolderNamedLikeADemoLibraryKeepsItsContents) {
    const std::string docs = home_.Docs();
    fs::create_directories(docs + "/Libraries/Demo Hits");
    { std::ofstream(docs + "/Libraries/Demo Hits/mine.wav") << "mine"; }
    InstallDemoContent(false);
    EXPECT_TRUE(fs::exists(docs + "/Libraries/Demo Hits/mine.wav"));
    EXPECT_FALSE(fs::exists(docs + "/Libraries/Demo Hits/hit.wav"));
    EXPECT_TRUE(fs::exists(docs + "/Libraries/Demo Air/air.wav"));
}

// The recent list gets the demo project only while it is empty. The project itself is copied all
// the same, so only the list entry is left out.
TEST_F(DemoContentTest, ANonEmptyRecentListGetsNoDemoProjectEvenWhenForced) {
    GetAppState().recentProjects = {"/work/Film/Film.qvproj"};
    InstallDemoContent(true);
    EXPECT_EQ(GetAppState().recentProjects, std::vector<std::string>{"/work/Film/Film.qvproj"});
    EXPECT_TRUE(fs::exists(home_.Docs() + "/Projects/Demo/Demo.qvproj"));
}

TEST_F(DemoContentTest, NothingHappensWithoutTheDemoFolderOrADocumentsFolder) {
    // A program folder without DemoContent: even a forced install must not create the documents
    // folder.
    GetAppState().exeFolder = (exe_ / "nowhere");
    InstallDemoContent(true);
    EXPECT_FALSE(fs::exists(home_.Docs()));
    GetAppState().exeFolder = exe_.path();
    // Without HOME there is no documents folder to find, although the demo content itself is in
    // place again.
    unsetenv("HOME");
    InstallDemoContent(true);
    EXPECT_TRUE(Queued().empty());
}

// A home that cannot be written gets no demo content, and the install says why (its callers put the
// cause in a toast); nothing is queued from a documents folder that does not exist.
TEST_F(DemoContentTest, AReadOnlyHomeIsToldAndNothingIsQueued) {
    // The three findings come back joined in one string: the cause of the failure, the number of
    // queued libraries, and whether a documents folder was made.
    const SmallDiskRun run = RunOnReadOnlyDisk(home_.dir().path(), [this] {
        const std::string failure = InstallDemoContent(false);
        return failure + "|" + std::to_string(Queued().size()) + "|" + (fs::exists(home_.Docs()) ? "docs" : "none");
    });
    // Mounting needs rights that not every machine grants, so the test is skipped there and does
    // not fail.
    if (!run.mounted) GTEST_SKIP() << "no read-only tmpfs can be mounted here";
    EXPECT_EQ(run.report, "Read-only file system|0|none");

    // Installed where it can be: nothing to tell.
    EXPECT_EQ(InstallDemoContent(false), "");
    // The failed attempt must leave nothing that blocks a later one: the next install on a
    // writable disk completes.
    EXPECT_EQ(Queued().size(), 2u);
}

// Covers three old folders: recipes, chains and previews. Door exists on both sides with different
// contents, so each comparison shows which of the two files was kept.
TEST(MigratePresetFolders, MovesLegacyPresetsAndPreviewsWithoutReplacingAnything) {
    PresetHome home;
    const TempDir& dir = home.dir();
    const std::string docs = home.Docs();
    dir.Write("Library/Preferences/QuorvanePresets/Door.qvrecipe", "legacy door");
    dir.Write("Library/Preferences/QuorvanePresets/Tick.qvrecipe", "legacy tick");
    dir.Write("Library/Preferences/QuorvaneGroupPresets/Hits.qvchain", "legacy hits");
    // Previews change their name as they move: Whoosh.wav becomes Whoosh_preview.wav next to the
    // recipes.
    dir.Write("Library/Application Support/Quorvane/RecipePreviews/Whoosh.wav", "legacy whoosh");
    dir.Write("Library/Application Support/Quorvane/RecipePreviews/Door.wav", "legacy door preview");
    dir.Write("Library/Application Support/Quorvane/RecipePreviews/notes.txt", "notes");
    dir.Write("Library/Application Support/Quorvane/RecipePreviews/Upper.WAV", "upper");
    dir.Write("Documents/Quorvane/Recipes/Door.qvrecipe", "current door");
    dir.Write("Documents/Quorvane/Recipes/Door_preview.wav", "current door preview");

    MigratePresetFolders();
    EXPECT_EQ(ReadText(docs + "/Recipes/Tick.qvrecipe"), "legacy tick");
    EXPECT_EQ(ReadText(docs + "/Recipes/Door.qvrecipe"), "current door");
    // The old file is not deleted when the new place is taken, so nothing of the user's is lost.
    EXPECT_TRUE(fs::exists(dir / "Library/Preferences/QuorvanePresets/Door.qvrecipe")) << "left where it was";
    EXPECT_EQ(ReadText(docs + "/Chains/Hits.qvchain"), "legacy hits");
    EXPECT_FALSE(fs::exists(dir / "Library/Preferences/QuorvaneGroupPresets")) << "emptied, so removed";
    EXPECT_EQ(ReadText(docs + "/Recipes/Whoosh_preview.wav"), "legacy whoosh");
    EXPECT_EQ(ReadText(docs + "/Recipes/Door_preview.wav"), "current door preview");
    const std::string previews = dir / "Library/Application Support/Quorvane/RecipePreviews";
    // What stays behind: a file that is no preview, one whose ending is in capitals and so does
    // not match ".wav", and the preview whose new name is already taken.
    EXPECT_TRUE(fs::exists(previews + "/notes.txt"));
    EXPECT_TRUE(fs::exists(previews + "/Upper.WAV"));
    EXPECT_TRUE(fs::exists(previews + "/Door.wav"));

    // Once the old folders are gone or hold only what cannot move, a second run changes nothing.
    MigratePresetFolders();
    EXPECT_EQ(ReadText(docs + "/Recipes/Door.qvrecipe"), "current door");
}

// Looking for old folders must not create the new one as a side effect.
TEST(MigratePresetFolders, WithoutLegacyFoldersNothingIsCreated) {
    PresetHome home;
    MigratePresetFolders();
    EXPECT_FALSE(fs::exists(home.Docs()));
}
