// The recipe and chain lists read from their folders, the stale-preview sweep, preview paths and
// deleting a recipe or a chain.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "model/Project.h"
#include "presets/PresetLists.h"
#include "presets/RecipeFile.h"
#include "presets/RecipePreview.h"
#include "tests/presets/PresetFixtures.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempLeftovers.h"

namespace fs = std::filesystem;

namespace {

// Each name stands in its own brackets, so one string checks count, order and empty names
// together: an unreadable entry followed by "beta" reads "[][beta]".
std::string Names(const std::vector<EventPreset>& list) {
    std::string names;
    for (const EventPreset& preset : list) names += "[" + std::string(preset.name.view()) + "]";
    return names;
}

// Makes the parent folders first, so a test can write into Recipes or Chains before anything has
// created them. The unnamed stream is destroyed at the end of its statement, which closes the
// file, so a refresh on the next line reads the complete text. Binary mode keeps the bytes as
// given.
void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Six files go in and three come out. The upper-case extension, the .txt file and the file in a
// subfolder are left out, so the extension match is case-sensitive and the scan does not descend.
// A plain byte sort would give Alpha, Zed, beta, because 'Z' (0x5A) comes before 'b' (0x62).
TEST(RecipeList, ReadsBothExtensionsExactlyAndSortsByNameWithoutCase) {
    PresetHome home;
    WriteFile(home.Recipes() + "/b.qvrecipe", R"({"name": "beta"})");
    WriteFile(home.Recipes() + "/a.json", R"({"name": "Alpha"})");
    WriteFile(home.Recipes() + "/c.QVRECIPE", R"({"name": "Capital"})");
    WriteFile(home.Recipes() + "/x.qvrecipe", R"({"name": "Zed"})");
    WriteFile(home.Recipes() + "/notes.txt", R"({"name": "Notes"})");
    WriteFile(home.Recipes() + "/sub/deep.qvrecipe", R"({"name": "Deep"})");
    RefreshRecipeList();
    EXPECT_EQ(Names(RecipeList()), "[Alpha][beta][Zed]");
    EXPECT_EQ(RecipeList()[0].path, home.Recipes() + "/a.json");
}

TEST(RecipeList, AnUnreadableEntryIsListedWithAnEmptyNameFirst) {
    PresetHome home;
    WriteFile(home.Recipes() + "/b.qvrecipe", R"({"name": "beta"})");
    // A folder with a recipe's extension passes the name filter but cannot be read as a file,
    // which gives an unreadable entry without relying on file permissions.
    fs::create_directories(home.Recipes() + "/folder.qvrecipe");
    RefreshRecipeList();
    EXPECT_EQ(Names(RecipeList()), "[][beta]");
}

// Of the four files, x.qvrecipe is valid JSON but has no chain extension, so three are listed. A
// chain without "events" still counts as readable: "ambience" is listed under its name.
TEST(ChainList, AnUnparsableChainComesFirstWithAnEmptyName) {
    PresetHome home;
    WriteFile(home.Chains() + "/hits.qvchain", R"({"name": "Hits", "events": [{}, {}]})");
    WriteFile(home.Chains() + "/broken.qvchain", "\x01\x02 not json");
    WriteFile(home.Chains() + "/amb.json", R"({"name": "ambience"})");
    WriteFile(home.Chains() + "/x.qvrecipe", R"({"name": "A recipe"})");
    RefreshChainList();
    ASSERT_EQ(ChainList().size(), 3u);
    EXPECT_TRUE(ChainList()[0].name.empty());
    EXPECT_EQ(ChainList()[1].name, "ambience");
    EXPECT_EQ(ChainList()[2].name, "Hits");
    EXPECT_EQ(ChainList()[2].steps.size(), 2u);
}

TEST(ChainList, NoFolderGivesAnEmptyList) {
    PresetHome home;
    // Two leftover entries make the check meaningful: the refresh has to empty the list even when
    // there is no folder to scan, not just add nothing to it.
    ChainList().resize(2);
    RefreshChainList();
    EXPECT_TRUE(ChainList().empty());
    std::vector<ChainPreset> chains;
    // An empty folder name and a folder that does not exist both leave the output list as it was,
    // without throwing.
    ScanChainsFolder("", chains);
    ScanChainsFolder(home.dir() / "absent", chains);
    EXPECT_TRUE(chains.empty());
}

// A recipe or chain file cut short (or with more after its object) is listed as an unreadable file is,
// with nothing of its content, and the refresh reports it in one toast.
TEST(PresetLists, CutOrDamagedFilesAreListedEmptyAndReported) {
    PresetHome home;
    AppState& app = GetAppState();
    // The app state is shared by the whole process and PresetHome does not reset it, so a toast
    // from an earlier test has to be cleared before this one reads the text.
    app.toastText.clear();
    // The space after the closing brace is deliberate: trailing white space still counts as a
    // whole file, so only cut.qvrecipe is reported.
    WriteFile(home.Recipes() + "/whole.qvrecipe", R"({"name": "Whole", "keywords": "kept"} )");
    // The text ends inside the "keywords" string, after a complete "name" member. The name "Cut"
    // must still not reach the list, so nothing parsed before the cut is kept.
    WriteFile(home.Recipes() + "/cut.qvrecipe", R"({"name": "Cut", "keywords": "half)");
    RefreshRecipeList();
    ASSERT_EQ(Names(RecipeList()), "[][Whole]");
    EXPECT_EQ(RecipeList()[0].path, home.Recipes() + "/cut.qvrecipe");
    EXPECT_TRUE(RecipeList()[0].keywords.empty());
    EXPECT_EQ(app.toastText, PresetRefusal(home.Recipes() + "/cut.qvrecipe", "incomplete", "recipe"));
    EXPECT_EQ(app.toastKind, ToastKind::Error);

    app.toastText.clear();
    // Here the object is complete and a second closing brace follows it, which is reported as
    // "damaged". The next file stops inside its second step, which is "incomplete".
    WriteFile(home.Chains() + "/one.qvchain", R"({"name": "One", "events": [{}]}} )");
    WriteFile(home.Chains() + "/two.json", R"({"name": "Two", "events": [{}, {)");
    WriteFile(home.Chains() + "/three.qvchain", R"({"name": "Three", "events": [{}, {}, {}]})");
    RefreshChainList();
    ASSERT_EQ(ChainList().size(), 3u);
    EXPECT_TRUE(ChainList()[0].name.empty());
    EXPECT_TRUE(ChainList()[0].steps.empty());
    EXPECT_TRUE(ChainList()[1].name.empty());
    EXPECT_TRUE(ChainList()[1].steps.empty());
    EXPECT_EQ(ChainList()[2].name, "Three");
    // The listing order decides which one the toast names.
    const bool oneFirst = app.toastText.rfind(home.Chains() + "/one.qvchain", 0) == 0;
    // Both bad chains have empty names, so sorting by name cannot decide between them. The
    // expected text is therefore built from whichever file the toast names, and the other is
    // covered by "(and 1 more)".
    const std::string first = oneFirst ? PresetRefusal(home.Chains() + "/one.qvchain", "damaged", "chain")
                                       : PresetRefusal(home.Chains() + "/two.json", "incomplete", "chain");
    EXPECT_EQ(app.toastText, first + " (and 1 more)");

    // Whole files again: nothing is reported.
    app.toastText.clear();
    WriteFile(home.Chains() + "/one.qvchain", R"({"name": "One"})");
    // With one.qvchain rewritten and two.json gone, one.qvchain and three.qvchain remain, hence
    // the two entries below.
    fs::remove(home.Chains() + "/two.json");
    RefreshChainList();
    EXPECT_EQ(ChainList().size(), 2u);
    EXPECT_TRUE(app.toastText.empty()) << app.toastText;
}

// A recipe or chain save killed part-way leaves its temporary beside the file; each refresh of a list
// removes those of writers that are gone from its own folder, and nothing else.
TEST(PresetLists, RefreshesRemoveTheTemporariesOfKilledSaves) {
    PresetHome home;
    const pid_t gone = leftovers_test::ExitedPid();
    const leftovers_test::TempLeftovers recipe(home.Recipes() + "/Door.qvrecipe", gone);
    const leftovers_test::TempLeftovers oldRecipe(home.Recipes() + "/Old.json", gone);
    const leftovers_test::TempLeftovers chain(home.Chains() + "/Hits.qvchain", gone);
    const std::string killed = std::to_string(gone) + "." + std::to_string(gone);
    // This name carries the same kind of ending as a killed save's temporary, with the same dead
    // process number, but the name before it is not a recipe's. It must survive, which shows that
    // the sweep looks at the target's extension and not only at the ending.
    const std::string notes = home.Recipes() + "/notes.txt.tmp." + killed;
    WriteFile(notes, "not a recipe's");

    // The sweep reports its count on standard output, so the capture has to start before the
    // refresh.
    testing::internal::CaptureStdout();
    RefreshRecipeList();
    const std::string output = testing::internal::GetCapturedStdout();
    recipe.ExpectSwept();
    oldRecipe.ExpectSwept();
    // The chain's temporaries are just as stale, yet a recipe refresh must leave them. They go
    // only when the chain list itself is refreshed below.
    chain.ExpectAllThere();
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_TRUE(RecipeList().empty()) << "no temporary is listed";
    // The four are the temporaries of the two recipe fixtures together; the one beside notes.txt
    // is not among them.
    EXPECT_NE(output.find("[Presets] Removed 4 unfinished temporary files in " + home.Recipes()), std::string::npos)
        << output;

    RefreshChainList();
    chain.ExpectSwept();
    EXPECT_TRUE(ChainList().empty());
}

// The file name comes from the preset's name, with '#' dropped, so "Bar #1" gives "Bar
// 1_preview.wav". The folder comes from the preset's path: foo.json contributes only "/elsewhere".
// A preset without a path falls back to the Recipes folder.
TEST(RecipePreviews, ThePathFollowsTheNameBesideTheFile) {
    PresetHome home;
    EventPreset preset;
    preset.name.Set("Bar #1");
    EXPECT_EQ(RecipePreviewPath(preset), home.Recipes() + "/Bar 1_preview.wav");
    preset.path = "/elsewhere/foo.json";
    EXPECT_EQ(RecipePreviewPath(preset), "/elsewhere/Bar 1_preview.wav");
    // Without HOME there is no documents folder to fall back on, so the path is empty and no
    // preview is said to exist. PresetHome puts the variable back when the test ends.
    unsetenv("HOME");
    preset.path.clear();
    EXPECT_EQ(RecipePreviewPath(preset), "");
    EXPECT_FALSE(RecipePreviewExists(preset));
}

// A preview is swept only if its name ends in "_preview.wav" and no listed recipe owns it. So
// "Old_preview.wav" goes, while "ambience.wav" and "Old_preview.txt" stay. The plain .tmp file
// goes too, as no bake is running.
TEST(RecipePreviews, TheRefreshSweepsPreviewsOfRecipesThatAreGone) {
    PresetHome home;
    WriteFile(home.Recipes() + "/keep.qvrecipe", R"({"name": "Keep me"})");
    WriteFile(home.Recipes() + "/Keep me_preview.wav", "RIFF");
    WriteFile(home.Recipes() + "/Old_preview.wav", "RIFF");
    WriteFile(home.Recipes() + "/ambience.wav", "RIFF");
    WriteFile(home.Recipes() + "/x.qvrecipe.tmp", "{");
    WriteFile(home.Recipes() + "/Old_preview.txt", "notes");
    RefreshRecipeList();
    EXPECT_TRUE(fs::exists(home.Recipes() + "/Keep me_preview.wav"));
    EXPECT_FALSE(fs::exists(home.Recipes() + "/Old_preview.wav"));
    EXPECT_TRUE(fs::exists(home.Recipes() + "/ambience.wav"));
    EXPECT_FALSE(fs::exists(home.Recipes() + "/x.qvrecipe.tmp"));
    EXPECT_TRUE(fs::exists(home.Recipes() + "/Old_preview.txt"));
}

TEST(RecipePreviews, TheSweepLeavesEverythingWhileABakeRuns) {
    PresetHome home;
    WriteFile(home.Recipes() + "/Old_preview.wav", "RIFF");
    WriteFile(home.Recipes() + "/y.tmp", "{");
    // The flag is global to the process, so it has to be set back at the end or later refreshes
    // would still see a bake running. The checks in between are EXPECTs, which do not leave the
    // test early, so the reset is reached when they fail.
    RecipePreviewBusy().store(true);
    RefreshRecipeList();
    // With an empty recipe list no preview has an owner, so the old one is stale even while the
    // flag is set. The .tmp file has to outlast both this call and the refresh. The checks see
    // only the state after both.
    DeleteStalePreviewFiles({}, home.Recipes());
    EXPECT_TRUE(fs::exists(home.Recipes() + "/y.tmp")) << "a running bake's temporary file is never removed";
    EXPECT_FALSE(fs::exists(home.Recipes() + "/Old_preview.wav")) << "the sweep itself still removes stale previews";
    RecipePreviewBusy().store(false);
}

namespace {

// The info file the trash keeps beside a trashed file: the original path and the deletion time.
void ExpectTrashInfo(const std::string& trash, const std::string& name, const std::string& original) {
    const std::string info = ReadText(trash + "/info/" + name + ".trashinfo");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The caller passes the path already escaped, as the info file holds it.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + original + "\nDeletionDate=", 0), 0u) << info;
    // The deletion time changes with each run, so only its length is checked. The sample date
    // stands for any 19-character time, and the total size rules out anything after the final line
    // break.
    EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=\nDeletionDate=2026-01-01T00:00:00\n").size() + original.size())
        << info;
}

}  // namespace

TEST(DeletePresets, ARecipeGoesToTheTrashWithItsPreviewAndTheListIsRefreshed) {
    PresetHome home;
    AppState& app = GetAppState();
    WriteFile(home.Recipes() + "/a.qvrecipe", R"({"name": "Alpha"})");
    WriteFile(home.Recipes() + "/b.qvrecipe", R"({"name": "Beta"})");
    WriteFile(home.Recipes() + "/Alpha_preview.wav", "RIFF");
    RefreshRecipeList();
    ASSERT_EQ(Names(RecipeList()), "[Alpha][Beta]");
    // Index 0 is "Alpha" in the sorted list. One call has to move both the file and its preview
    // and then refresh the list.
    EXPECT_EQ(DeleteRecipeAt(0), PresetDeletion::Done);
    EXPECT_EQ(Names(RecipeList()), "[Beta]");
    EXPECT_EQ(app.toastText, "Moved \"Alpha\" to the trash");
    EXPECT_EQ(app.toastKind, ToastKind::Done);
    EXPECT_FALSE(fs::exists(home.Recipes() + "/a.qvrecipe"));
    EXPECT_FALSE(fs::exists(home.Recipes() + "/Alpha_preview.wav"));
    EXPECT_EQ(ReadText(home.Trash() + "/files/a.qvrecipe"), R"({"name": "Alpha"})");
    EXPECT_EQ(ReadText(home.Trash() + "/files/Alpha_preview.wav"), "RIFF");
    ExpectTrashInfo(home.Trash(), "a.qvrecipe", home.Recipes() + "/a.qvrecipe");
    ExpectTrashInfo(home.Trash(), "Alpha_preview.wav", home.Recipes() + "/Alpha_preview.wav");

    // A second file of the same name keeps the first one in the trash.
    WriteFile(home.Recipes() + "/a.qvrecipe", R"({"name": "Alpha again"})");
    RefreshRecipeList();
    // "Alpha again" sorts before "Beta", so index 0 is the new file. The trash already holds an
    // a.qvrecipe, so this one is stored as a.qvrecipe.2, while its info file still records the
    // original path without the number.
    EXPECT_EQ(DeleteRecipeAt(0), PresetDeletion::Done);
    EXPECT_EQ(app.toastText, "Moved \"Alpha again\" to the trash");
    EXPECT_EQ(ReadText(home.Trash() + "/files/a.qvrecipe"), R"({"name": "Alpha"})");
    EXPECT_EQ(ReadText(home.Trash() + "/files/a.qvrecipe.2"), R"({"name": "Alpha again"})");
    ExpectTrashInfo(home.Trash(), "a.qvrecipe.2", home.Recipes() + "/a.qvrecipe");

    // Only "Beta" is left, so index 5 is out of range and is refused.
    EXPECT_EQ(DeleteRecipeAt(5), PresetDeletion::Failed);
    // A file already gone is no error.
    fs::remove(home.Recipes() + "/b.qvrecipe");
    // The list still holds "Beta", whose file was just removed behind its back. The deletion
    // counts as done, and its refresh drops the entry.
    EXPECT_EQ(DeleteRecipeAt(0), PresetDeletion::Done);
    EXPECT_TRUE(RecipeList().empty());
    app.toastText.clear();
}

TEST(DeletePresets, AChainGoesToTheTrashUnderItsEscapedPath) {
    PresetHome home;
    AppState& app = GetAppState();
    // The bytes D0 91 are one Cyrillic letter in UTF-8. Together with the spaces and '#' they give
    // the path something to escape.
    const std::string file = home.Chains() + "/Nuit \xD0\x91 #1.qvchain";
    WriteFile(file, "{\"name\": \"Nuit \xD0\x91\", \"events\": [{}]}");
    RefreshChainList();
    ASSERT_EQ(ChainList().size(), 1u);
    EXPECT_EQ(DeleteChainAt(0), PresetDeletion::Done);
    EXPECT_TRUE(ChainList().empty());
    EXPECT_EQ(app.toastText, "Moved \"Nuit \xD0\x91\" to the trash");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(home.Trash() + "/files/Nuit \xD0\x91 #1.qvchain"));
    // Only the Path line is escaped: a space becomes %20, the two bytes %D0%91 and '#' %23, while
    // slashes stay. The trashed file and its info file keep the raw name. The home folder's path
    // is compared unescaped, so it must hold no character that needs escaping.
    ExpectTrashInfo(home.Trash(), "Nuit \xD0\x91 #1.qvchain", home.Chains() + "/Nuit%20%D0%91%20%231.qvchain");
    app.toastText.clear();
}

// With no trash to be had (its folder cannot be made) nothing goes until the deletion is asked for good;
// then the file goes and the toast says so. What cannot be removed either stays, with the reason.
TEST(DeletePresets, WithoutATrashAFileGoesOnlyWhenDeletedForGood) {
    PresetHome home;
    AppState& app = GetAppState();
    WriteFile(home.dir() / "blocker", "a file where the data folder would be");
    // A folder cannot be made beneath a regular file, so creating the trash fails even for a user
    // whom permissions would not stop.
    setenv("XDG_DATA_HOME", (home.dir() / "blocker/share").c_str(), 1);
    WriteFile(home.Chains() + "/full.qvchain/inside", "x");  // a folder that cannot simply be removed
    WriteFile(home.Chains() + "/h.qvchain", R"({"name": "Hits"})");
    RefreshChainList();
    ASSERT_EQ(ChainList().size(), 2u);
    app.toastText.clear();
    // The unreadable folder has an empty name and sorts first, so "Hits" is index 1. Without the
    // second argument the call only asks for consent: file, list and toast stay as they were.
    EXPECT_EQ(DeleteChainAt(1), PresetDeletion::NeedsConsent);
    EXPECT_TRUE(fs::exists(home.Chains() + "/h.qvchain")) << "nothing goes for good unasked";
    EXPECT_EQ(ChainList().size(), 2u);
    EXPECT_EQ(app.toastText, "");

    EXPECT_EQ(DeleteChainAt(0), PresetDeletion::NeedsConsent);
    // Passing true agrees to a permanent deletion. The entry is a folder with a file in it, so the
    // removal fails, and the toast says "the unreadable chain" because there is no name to quote.
    EXPECT_EQ(DeleteChainAt(0, true), PresetDeletion::Failed);
    EXPECT_EQ(app.toastText, "Couldn't delete the unreadable chain: Is a directory");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_EQ(ChainList().size(), 2u);
    EXPECT_TRUE(fs::exists(home.Chains() + "/full.qvchain/inside"));

    EXPECT_EQ(DeleteChainAt(1, true), PresetDeletion::Done);
    EXPECT_EQ(app.toastText, "Deleted \"Hits\" (no trash here)");
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    EXPECT_FALSE(fs::exists(home.Chains() + "/h.qvchain"));
    EXPECT_EQ(ChainList().size(), 1u);
    app.toastText.clear();
}

// A trash that cannot take a recipe keeps it, with its preview, and the toast says why.
TEST(DeletePresets, ARecipeTheTrashCannotTakeStaysAndTheToastSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const PresetHome&)> prepare;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a link at the trash", [](const PresetHome& home) {
             fs::create_directories(home.dir() / "elsewhere");
             fs::create_directories(fs::path(home.Trash()).parent_path());
             // The link points to a real, writable folder, so a deletion that followed it would
             // succeed. The refusal therefore comes from the link itself, and the emptiness check
             // at the end would show any file that slipped through.
             fs::create_symlink(home.dir() / "elsewhere", home.Trash());
         }, "/.local/share/Trash is a link, not a folder"},
        {"a link at the trash's info folder", [](const PresetHome& home) {
             fs::create_directories(home.dir() / "elsewhere");
             fs::create_directories(home.Trash() + "/files");
             fs::create_symlink(home.dir() / "elsewhere", home.Trash() + "/info");
         }, "/.local/share/Trash/info is a link, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh home, so the link made by one cannot affect the next.
        PresetHome home;
        AppState& app = GetAppState();
        WriteFile(home.Recipes() + "/door.qvrecipe", R"({"name": "Door slam"})");
        RefreshRecipeList();
        ASSERT_EQ(RecipeList().size(), 1u);
        const std::string preview = RecipePreviewPath(RecipeList()[0]);
        WriteFile(preview, "RIFF");
        // The trash is spoilt only after the recipe is listed and its preview written, so the
        // deletion is the first step to meet it.
        c.prepare(home);
        EXPECT_EQ(DeleteRecipeAt(0), PresetDeletion::Failed);
        EXPECT_EQ(app.toastKind, ToastKind::Error);
        EXPECT_EQ(app.toastText.rfind("Couldn't move \"Door slam\" to the trash: ", 0), 0u) << app.toastText;
        // Only the end of the message is compared with the reason, since the temporary home's path
        // comes before it and differs between runs.
        EXPECT_TRUE(app.toastText.ends_with(c.reason)) << app.toastText;
        EXPECT_EQ(ReadText(home.Recipes() + "/door.qvrecipe"), R"({"name": "Door slam"})");
        EXPECT_EQ(ReadText(preview), "RIFF");
        EXPECT_EQ(Names(RecipeList()), "[Door slam]");
        EXPECT_TRUE(fs::is_empty(home.dir() / "elsewhere")) << "nothing went through the link";
        app.toastText.clear();
    }
}

// On a full disk the recipe stays and the toast names the cause; it never goes for good. The documents
// folder and the trash are on a small tmpfs mounted in a child.
TEST(DeletePresets, OnAFullDiskTheRecipeStaysAndTheToastNamesTheCause) {
    PresetHome home;
    const std::string disk = home.dir() / "disk";
    fs::create_directories(disk);
    // The body returns its findings as one line of text, which comes back in run.report to be
    // compared here. Early returns name the setup step that failed, so a broken setup cannot pass
    // for the expected refusal.
    const SmallDiskRun run = RunOnSmallDisk(disk, "256k", [&disk] {
        setenv("HOME", disk.c_str(), 1);
        setenv("XDG_DATA_HOME", (disk + "/.local/share").c_str(), 1);
        const std::string recipes = GetDocumentsDir() + "/Recipes";
        WriteFile(recipes + "/door.qvrecipe", R"({"name": "Door slam"})");
        RefreshRecipeList();
        if (RecipeList().size() != 1) return std::string("not listed");
        // The disk is filled only after the recipe is written and listed; filled earlier, it would
        // have no room for the recipe.
        if (!FillDisk(disk + "/filler")) return std::string("not full");
        const PresetDeletion done = DeleteRecipeAt(0);
        const AppState& app = GetAppState();
        return std::string(done == PresetDeletion::Failed ? "failed" : "not failed") + "|" + app.toastText + "|" +
               ReadText(recipes + "/door.qvrecipe") + "|" + Names(RecipeList());
    });
    if (!run.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(run.report,
              "failed|Couldn't move \"Door slam\" to the trash: no space left on the device|{\"name\": \"Door slam\"}|[Door slam]");
}

TEST(EditorSaves, ASavedRecipeIsListedAndNamesItsEventOnlyWhenWritten) {
    PresetHome home;
    Project project;
    Event event;
    event.shape = 0;
    event.keywords.Set("glass");
    project.events = {event, event};
    const PresetSaveResult saved = SaveEventAsRecipe(project, 0, "Glass");
    // Waits for the preview thread before going on, so that its work for this save does not
    // overlap the later saves or the removal of the temporary home.
    JoinRecipePreviewThread();
    ASSERT_TRUE(saved.saved) << saved.message;
    EXPECT_EQ(Names(RecipeList()), "[Glass]");
    EXPECT_EQ(RecipeList()[0].keywords, "glass");
    EXPECT_EQ(project.events[0].presetName, "Glass");

    // The names differ by the '!', yet the save is refused, so two names can clash without being
    // equal. Event 1 must then stay unnamed.
    const PresetSaveResult clash = SaveEventAsRecipe(project, 1, "Glass!");
    EXPECT_FALSE(clash.saved);
    EXPECT_TRUE(project.events[1].presetName.empty()) << "a refused save records no name";
    EXPECT_FALSE(SaveEventAsRecipe(project, 1, "").saved);
    // The project has two events, so index 9 names none and the save is refused, as it is for the
    // empty name above.
    EXPECT_FALSE(SaveEventAsRecipe(project, 9, "Other").saved);

    EXPECT_TRUE(SaveEventsAsChain(project, "Pair", {0, 1}).saved);
    ASSERT_EQ(ChainList().size(), 1u);
    EXPECT_EQ(ChainList()[0].steps.size(), 2u);
    GetAppState().toastText.clear();
}
