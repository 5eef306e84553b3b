/*
 * Tests the logic behind the library tab without drawing it: row order, selection, saving
 * palettes, coverage bars, dropped folders, removal, renaming and relinking missing files. The
 * functions receive the app state, library manager, project and caches as arguments, so most tests
 * build their own. The two relink job tests use the global app state and project instead, and must
 * leave the busy-job slot free. Selection, anchor and rename row are plain indices into the
 * manager's library list, so whatever reorders or shortens that list has to keep them in step.
 * Tests that need real files make them in a TempDir; the other paths are only compared as text.
 */
#include "ui/panels/LibraryTabState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "presets/PresetLists.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// An empty folder argument means "/sounds/" plus the name. The files exist only as records.
LibraryIndex Library(const std::string& name, size_t files = 0, const std::string& folder = "") {
    LibraryIndex library;
    library.name = name;
    library.folder = folder.empty() ? "/sounds/" + name : folder;
    for (size_t i = 0; i < files; ++i) {
        LibraryFile file;
        file.path = library.folder + "/f" + std::to_string(i) + ".wav";
        // Every generated file has the same bands, with the peak of 0.8 in band 3; the coverage
        // test's sums are built on these values.
        file.bandEnergy = {0.1f, 0.2f, 0.4f, 0.8f, 0.2f};
        library.files.push_back(file);
    }
    return library;
}

// Turns a list of indices into names so that expected orders can be read. The indices must lie
// inside the list, as the lookup is unchecked.
std::vector<std::string> Names(const std::vector<LibraryIndex>& libraries, const std::vector<int32_t>& order) {
    std::vector<std::string> names;
    for (const int32_t index : order) names.push_back(libraries[static_cast<size_t>(index)].name);
    return names;
}

Event EventWithRecipe(const std::string& recipe) {
    Event event;
    event.presetName.Set(recipe);
    return event;
}

// The event index is stored as given, which lets a test point a layer at an event that does not
// exist.
LayerResult Layer(int32_t event, const std::string& path) {
    LayerResult layer;
    layer.eventIdx = event;
    layer.filepath = path;
    return layer;
}

}  // namespace

TEST(LibraryTabRows, SortIgnoresAsciiCaseAndPutsAPrefixFirst) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> displayed;
    };
    // A plain byte comparison would put "Beta" before "abc", because capitals sort before small
    // letters. Here the first row gives the index order 0, 2, 1.
    const Case cases[] = {
        {{"abc", "Beta", "alpha2"}, {"abc", "alpha2", "Beta"}},
        {{"abcd", "abc"}, {"abc", "abcd"}},
        {{"Zed", "zebra", "ZEBRAS", "a"}, {"a", "zebra", "ZEBRAS", "Zed"}},
    };
    for (const Case& c : cases) {
        std::vector<LibraryIndex> libraries;
        for (const std::string& name : c.names) libraries.push_back(Library(name));
        EXPECT_EQ(Names(libraries, SortedLibraryOrder(libraries)), c.displayed);
    }
}

TEST(LibraryTabRows, FileCountsGroupThousands) {
    // 1005 and 1000005 check that inner groups keep their leading zeros; without padding 1005
    // would come out as "1,5".
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 files"},           {999, "999 files"},         {1000, "1,000 files"},
        {1005, "1,005 files"},    {999999, "999,999 files"},  {1234567, "1,234,567 files"},
        {1000005, "1,000,005 files"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(LibraryFileCountText(count), text) << count;
}

TEST(LibraryTabRows, BandProfileIsTheMeanOverTheLargestMean) {
    LibraryIndex empty = Library("empty");
    // A library without files has a profile of zeros, and a zero band still draws a bar 1.5 high.
    for (const float v : LibraryBandProfile(empty)) EXPECT_EQ(LibraryBandBarHeight(v), 1.5f);

    LibraryIndex library = Library("two");
    LibraryFile a;
    a.bandEnergy = {1.0f, 0.0f, 0.5f, 0.0f, 0.0f};
    LibraryFile b;
    b.bandEnergy = {0.0f, 0.0f, 0.5f, 0.2f, 0.0f};
    library.files = {a, b};
    // The means are 0.5, 0, 0.5, 0.1 and 0. Divided by the largest, 0.5, they become 1, 0, 1, 0.2
    // and 0.
    const auto profile = LibraryBandProfile(library);
    EXPECT_FLOAT_EQ(profile[0], 1.0f);
    EXPECT_FLOAT_EQ(profile[1], 0.0f);
    EXPECT_FLOAT_EQ(profile[2], 1.0f);
    EXPECT_FLOAT_EQ(profile[3], 0.2f);
    EXPECT_FLOAT_EQ(LibraryBandBarHeight(profile[3]), 2.8f);
    EXPECT_FLOAT_EQ(LibraryBandBarHeight(profile[1]), 1.5f);

    LibraryIndex silent = Library("silent");
    silent.files.resize(3);  // every band 0
    // The largest mean is 0 here, so dividing by it would give NaN, which never equals 0.
    for (const float v : LibraryBandProfile(silent)) EXPECT_EQ(v, 0.0f);
}

TEST(LibraryTabSelection, ShiftWithoutAnchorSelectsOneThenRangesOverTheDisplayedOrder) {
    AppState app;
    // The displayed order differs from the index order on purpose: a range from 4 to 2 by index
    // would select 2, 3 and 4 instead of 4, 1 and 2.
    const std::vector<int32_t> order = {3, 0, 4, 1, 2};
    SelectLibraryRange(app, 4, order);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{4}));
    EXPECT_EQ(app.librarySelectionAnchor, 4);
    SelectLibraryRange(app, 2, order);  // displayed 4, 1, 2
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{4, 1, 2}));
    // A range leaves the anchor where it was, so the next shift-click measures from row 4 again.
    EXPECT_EQ(app.librarySelectionAnchor, 4);
    SelectLibraryRange(app, 3, order);  // backwards: 3, 0, 4, and the old span is replaced
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{3, 0, 4}));
    SelectLibraryRange(app, 9, order);  // not displayed: a plain click
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{9}));
    EXPECT_EQ(app.librarySelectionAnchor, 9);
    // A negative row clears both the selection and the anchor.
    SelectLibraryRow(app, -1);
    EXPECT_TRUE(app.librarySelection.empty());
    EXPECT_EQ(app.librarySelectionAnchor, -1);
}

TEST(LibraryTabSelection, ToggleRemovesAndKeepsTheAnchorThenShiftRangesFromIt) {
    AppState app;
    const std::vector<int32_t> order = {0, 1, 2, 3, 4};
    SelectLibraryRow(app, 1);
    ToggleLibraryRow(app, 3);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1, 3}));
    EXPECT_EQ(app.librarySelectionAnchor, 3) << "an added row becomes the anchor";
    // Taking row 3 out leaves the anchor on a row that is no longer selected, and the range below
    // still starts there.
    ToggleLibraryRow(app, 3);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1}));
    EXPECT_EQ(app.librarySelectionAnchor, 3) << "a removed row leaves the anchor";
    SelectLibraryRange(app, 4, order);
    // The range replaces the selection, so row 1 is gone and the anchor row 3 is selected again.
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{3, 4}));
}

TEST(LibraryTabSelection, EnabledFollowsTheSelectionOnlyFromASelectedRow) {
    struct Case {
        const char* what;
        std::set<int32_t> selected;
        int32_t row;
        std::vector<uint8_t> enabled;
    };
    // A click on a selected row switches the whole selection; a click on any other row switches
    // that row alone and ignores the selection. In the last case index 7 lies outside the four
    // libraries and has to be skipped.
    const Case cases[] = {
        {"selected among three", {0, 2, 3}, 2, {0, 1, 0, 0}},
        {"unselected row", {0, 2, 3}, 1, {1, 0, 1, 1}},
        {"the only selected row", {2}, 2, {1, 1, 0, 1}},
        {"a stale index in the selection", {2, 7}, 2, {1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        AppState app;
        std::vector<LibraryIndex> libraries = {Library("a"), Library("b"), Library("c"), Library("d")};
        app.librarySelection = c.selected;
        ApplyEnabledToSelection(app, libraries, c.row, 0);
        std::vector<uint8_t> enabled;
        for (const LibraryIndex& library : libraries) enabled.push_back(library.enabled);
        EXPECT_EQ(enabled, c.enabled) << c.what;
    }
}

TEST(LibraryTabPalette, UnassignedGroupIsNamedByItsKnownWords) {
    // Tokens are lower-cased and split at separators, and digits yield none. The extension still
    // counts as a token here.
    EXPECT_EQ(FileNameTokens("door_slam_01.wav"), (std::vector<std::string>{"door", "slam", "wav"}));
    EXPECT_EQ(FileNameTokens("DoorCreak.wav"), (std::vector<std::string>{"door", "creak", "wav"}));
    // Single letters and digits are dropped, and a run of capitals is not split, so "HTTPServer"
    // stays one token.
    EXPECT_EQ(FileNameTokens("x (A)[2]-HTTPServer"), (std::vector<std::string>{"httpserver"}));

    // "door" occurs twice and leads. "slam" and "creak" tie at one, so either order is accepted.
    const std::string name = UnassignedGroupName({"/sfx/door_slam_01.wav", "/sfx/DoorCreak.wav"});
    EXPECT_TRUE(name == "door, slam, creak" || name == "door, creak, slam") << name;
    // Neither file name holds a word from the known list, so the group gets the fixed name.
    EXPECT_EQ(UnassignedGroupName({"/sfx/take_01.wav", "README"}), "Project Sounds");
    // "rain", "wind" and "gust" occur twice each, while "bell" occurs once and does not make the
    // three.
    EXPECT_EQ(UnassignedGroupName({"a/rain.wav", "b/RainWind.wav", "c/wind-gust.wav", "d/gust_bell.wav"}),
              "rain, wind, gust") << "at most three words, by count";
    // Adding or removing a known word means changing this number too.
    EXPECT_EQ(UnassignedNameWords().size(), 212u);
}

TEST(LibraryTabPalette, GroupsFollowRecipesLayersBeforePinsAndSkipUnreadableSources) {
    Project project;
    // The third event has no recipe, so its files have no recipe group to join.
    project.events = {EventWithRecipe("Doors"), EventWithRecipe("Wind"), EventWithRecipe("")};
    project.results.push_back(Layer(0, "/s/shared.wav"));
    LayerResult missing = Layer(1, "/s/gone.wav");
    // Marks only the layer's own file as unreadable. Its three alloy sources are still collected,
    // while "/s/gone.wav" must not appear.
    missing.unreadable = true;
    missing.alloyMid.filepath = "/s/mid.wav";
    missing.alloyHigh.filepath = "/s/high.wav";
    missing.alloyEnv.filepath = "/s/env.wav";
    project.results.push_back(missing);
    project.results.push_back(Layer(2, "/s/door_slam_01.wav"));
    project.results.push_back(Layer(7, "/s/DoorCreak.wav"));  // an event index outside the list
    project.events[1].hasPins = true;
    project.events[1].pinnedFile.Set("/s/shared.wav");  // placed already, by the Doors layer
    // The empty entry must not become a file of the group.
    project.events[1].pinnedFiles = {"/s/pin.wav", ""};

    LibraryTabState state;
    // Files are grouped by the recipe of their event, and a file goes into one group only. Layers
    // come before pins, so "Wind" lists mid, high and env and then the pin, while the pinned
    // shared file stays with "Doors".
    ASSERT_TRUE(GatherSaveGroups(state, project));
    ASSERT_EQ(state.groupNames.size(), 3u);
    EXPECT_EQ(state.groupNames[0], "Doors");
    EXPECT_EQ(state.groupFiles[0], (std::vector<std::string>{"/s/shared.wav"}));
    EXPECT_EQ(state.groupNames[1], "Wind");
    EXPECT_EQ(state.groupFiles[1], (std::vector<std::string>{"/s/mid.wav", "/s/high.wav", "/s/env.wav", "/s/pin.wav"}));
    EXPECT_EQ(state.groupCounts[1], 4);
    // The last group gathers the layer of the event without a recipe and the one pointing at event
    // 7, and takes its name from their file names.
    EXPECT_TRUE(state.groupNames[2] == "door, slam, creak" || state.groupNames[2] == "door, creak, slam")
        << state.groupNames[2];
    EXPECT_EQ(state.groupChecked, (std::vector<bool>{true, true, true}));
    // Groups start ticked, so the count is 1 + 4 + 2 = 7.
    EXPECT_EQ(CheckedGroupFileCount(state), 7);
    state.groupChecked = {false, false, false};
    EXPECT_EQ(CheckedGroupFileCount(state), 0);

    Project empty;
    // Gathering from an empty project returns false and also drops the groups of the previous run.
    EXPECT_FALSE(GatherSaveGroups(state, empty));
    EXPECT_TRUE(state.groupNames.empty());
}

TEST(LibraryTabPalette, PaletteNames) {
    EXPECT_EQ(PaletteNameFromGroups({}), "");
    EXPECT_EQ(PaletteNameFromGroups({"A"}), "A");
    EXPECT_EQ(PaletteNameFromGroups({"A", "B"}), "A + B");
    // From three groups on, only the first is named and the rest are counted, so twelve groups
    // give "A + 11 more".
    EXPECT_EQ(PaletteNameFromGroups({"A", "B", "C"}), "A + 2 more");
    EXPECT_EQ(PaletteNameFromGroups({"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}), "A + 11 more");
}

TEST(LibraryTabPalette, SavingCollectsTickedGroupsAndEntersRenameMode) {
    AppState app;
    app.projectPath = "/projects/film.qvp";
    LibraryManager manager;
    manager.libraries = {Library("Old")};
    LibraryTabState state;
    state.groupNames = {"A", "Unassigned", "B", "C"};
    // The four group lists run in parallel: one position in each describes the same group.
    state.groupFiles = {{"/a1", "/a2"}, {"/u"}, {"/b"}, {"/c"}};
    state.groupCounts = {2, 1, 1, 1};
    state.groupChecked = {true, true, false, true};
    app.librarySaveCardOpen = true;

    std::vector<std::string> gotPaths;
    std::string gotName, gotProject;
    // The saver is passed in, so the test can record what it receives and add a library without
    // writing a palette to disk.
    const auto saver = [&](const std::vector<std::string>& paths, const std::string& project, const std::string& name) {
        gotPaths = paths;
        gotProject = project;
        gotName = name;
        manager.libraries.push_back(Library("A + C", 4));
        return static_cast<int32_t>(manager.libraries.size());  // as SavePalette: the libraries now
    };
    EXPECT_EQ(SaveCheckedGroups(app, state, manager, saver, 10.0), 4);
    // The unticked "B" adds no path. "Unassigned" is ticked, so "/u" is saved even though that
    // group plays no part in the name.
    EXPECT_EQ(gotPaths, (std::vector<std::string>{"/a1", "/a2", "/u", "/c"}));
    EXPECT_EQ(gotName, "A + C") << "an Unassigned group gives no name";
    EXPECT_EQ(gotProject, "/projects/film.qvp");
    EXPECT_EQ(state.statusText.view(), "A + C: 4 files");
    // The saver returned 2, the number of libraries, so the new one is the last, at index 1.
    // Rename mode opens there with the generated name already in the buffer.
    EXPECT_EQ(app.libraryRenameIndex, 1);
    EXPECT_EQ(app.libraryRenameBuffer.view(), "A + C");
    EXPECT_TRUE(app.libraryRenameFocus);
    EXPECT_FALSE(app.librarySaveCardOpen);
    // All four lists are emptied together, so they stay parallel.
    EXPECT_TRUE(state.groupNames.empty() && state.groupFiles.empty() && state.groupCounts.empty() && state.groupChecked.empty());

    // A fresh app state starts with no rename row; the first one still points at row 1 and would
    // hide a wrong change.
    AppState refused;
    state.groupNames = {"A"};
    state.groupFiles = {{"/a"}};
    state.groupCounts = {1};
    state.groupChecked = {true};
    // A saver that returns 0 means nothing was saved: the status text says so with the given time,
    // and rename mode is not entered.
    EXPECT_EQ(SaveCheckedGroups(refused, state, manager, [](auto&&...) { return 0; }, 20.0), 0);
    EXPECT_EQ(state.statusText.view(), "No valid audio files found.");
    EXPECT_EQ(state.statusTime, 20.0);
    EXPECT_EQ(refused.libraryRenameIndex, -1);
}

TEST(LibraryTabCoverage, SumsEnabledOnlineLibrariesAndRebuildsOnlyOnKeyChanges) {
    LibraryTabState state;
    std::vector<LibraryIndex> libraries;
    EXPECT_FALSE(UpdateCoverage(state, libraries)) << "an empty list keeps the initial key";

    libraries = {Library("a", 2), Library("b", 3)};
    // Band 0 now adds up to 0.2 from the first library plus 4.0 and twice 0.1 from the second, 4.4
    // in total. That makes it the largest band, by which the others are divided.
    libraries[1].files[0].bandEnergy = {4.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    ASSERT_TRUE(UpdateCoverage(state, libraries));
    EXPECT_EQ(state.coverageLibraries, 2);
    EXPECT_EQ(state.coverageFiles, 5);
    EXPECT_FLOAT_EQ(state.coverage[0], 1.0f);  // 0.4 + 4.0 over 4.4
    EXPECT_FLOAT_EQ(state.coverage[3], 3.2f / 4.4f);

    // Offline alone does not change the key: the library keeps counting.
    libraries[1].folderOffline = 1;
    EXPECT_FALSE(UpdateCoverage(state, libraries));
    EXPECT_EQ(state.coverageLibraries, 2);
    // The new name changes the key, and only this rebuild notices that the second library is
    // offline: one library with two files is left.
    libraries[0].name = "renamed";
    EXPECT_TRUE(UpdateCoverage(state, libraries));
    EXPECT_EQ(state.coverageLibraries, 1);
    EXPECT_EQ(state.coverageFiles, 2);

    for (LibraryIndex& library : libraries) library.enabled = 0;
    EXPECT_TRUE(UpdateCoverage(state, libraries));
    EXPECT_EQ(state.coverageLibraries, 0);
    EXPECT_EQ(state.coverageFiles, 0);
    // With nothing enabled the sums are 0, and the result must be plain zeros, not the outcome of
    // dividing by zero.
    for (const float v : state.coverage) EXPECT_EQ(v, 0.0f);

    // Every input of the key changes it.
    std::vector<LibraryIndex> base = {Library("a", 1), Library("b", 1)};
    const uint64_t key = LibraryListKey(base);
    // Each copy changes one thing: the order, the number of files or the enabled flag.
    auto swapped = base;
    std::swap(swapped[0], swapped[1]);
    auto moreFiles = base;
    moreFiles[1].files.push_back(LibraryFile{});
    auto disabled = base;
    disabled[0].enabled = 0;
    for (const auto* changed : {&swapped, &moreFiles, &disabled}) EXPECT_NE(LibraryListKey(*changed), key);
}

TEST(LibraryTabFolders, DroppedFoldersScanTheFirstQueueTheRestAndSkipKnownOnes) {
    AppState app;
    LibraryManager manager;
    manager.libraries = {Library("Doors", 0, "/sounds/Doors")};
    std::vector<std::string> started;
    const LibraryScanStarter starter = [&](const std::string& folder, uint8_t deep) {
        EXPECT_EQ(deep, 0);
        started.push_back(folder);
        // Marking a scan as running makes the folders after the first one go to the queue, as they
        // would behind a real scan.
        manager.scanning.store(1);
        return true;
    };
    // Trailing slashes are removed before comparing. "rain" starts at once, "wind" and "fire" are
    // queued, both spellings of the known "Doors", the root folder and the second "wind" are
    // skipped: 1 + 2 = 3 taken.
    app.droppedFolders = {"/sounds/rain/", "/sounds/wind", "/sounds/Doors/", "/sounds/Doors", "/", "/x/fire//", "/sounds/wind"};
    EXPECT_EQ(TakeDroppedFolders(app, manager, starter), 3);
    EXPECT_TRUE(app.droppedFolders.empty());
    EXPECT_EQ(started, (std::vector<std::string>{"/sounds/rain"}));
    EXPECT_EQ(manager.pendingRescans, (std::vector<std::string>{"/sounds/wind", "/x/fire"}));
    // The queue is three parallel lists, so every queued folder needs its path, its label and its
    // settings. The label is the last part of the path.
    EXPECT_EQ(manager.pendingRescanLabels, (std::vector<std::string>{"wind", "fire"}));
    EXPECT_EQ(manager.pendingRescanSettings.size(), 2u);
    // No scan thread exists here, so the flag set by the starter is cleared by hand.
    manager.scanning.store(0);
}

TEST(LibraryTabFolders, RemovalRenumbersSelectionAnchorAndRenameRow) {
    AppState app;
    LibraryManager manager;
    for (const char* name : {"a", "b", "c", "d", "e"}) manager.libraries.push_back(Library(name));
    app.librarySelection = {1, 3, 4};
    app.librarySelectionAnchor = 3;
    app.libraryRenameIndex = 4;
    // The 1 says that a job is busy. Removal is refused and the list stays as it was, since jobs
    // may be using the libraries by index.
    EXPECT_FALSE(ApplyLibraryRemoval(app, manager, 2, 1, nullptr)) << "a busy job runs";
    EXPECT_EQ(manager.libraries.size(), 5u);
    ASSERT_TRUE(ApplyLibraryRemoval(app, manager, 2, 0, nullptr));
    EXPECT_EQ(manager.libraries.size(), 4u);
    EXPECT_EQ(manager.libraries[2].name, "d");
    // Index 1 lies before the removed row 2 and stays; 3 and 4 move down to 2 and 3. The anchor
    // and the rename row shift by the same rule.
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1, 2, 3}));
    EXPECT_EQ(app.librarySelectionAnchor, 2);
    EXPECT_EQ(app.libraryRenameIndex, 3);

    app.librarySelection = {0, 1};
    app.librarySelectionAnchor = 1;
    app.libraryRenameIndex = 1;
    ASSERT_TRUE(ApplyLibraryRemoval(app, manager, 1, 0, nullptr));
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{0}));
    // An anchor or rename row on the removed library becomes -1 instead of sliding onto the
    // library that takes its place.
    EXPECT_EQ(app.librarySelectionAnchor, -1);
    EXPECT_EQ(app.libraryRenameIndex, -1);
}

TEST(LibraryTabRename, FiltersFollowARenameInEventsAndRecipes) {
    AppState app;
    LibraryManager manager;
    manager.libraries = {Library("A"), Library("B")};
    Project project;
    project.events.resize(2);
    // Filters hold library names as text, so a rename that left them alone would leave them
    // pointing at a name that no longer exists.
    project.events[0].libFilter.Set("A, B");
    project.events[1].libFilter.Set("B");
    std::vector<EventPreset> recipes(1);
    recipes[0].libFilter.Set("B, A");
    LibraryTabState state;
    app.libraryRenameIndex = 0;
    app.libraryRenameBuffer.Set("C");
    ASSERT_TRUE(CommitLibraryRename(app, state, manager, project, recipes, 0, 1.0));
    EXPECT_EQ(manager.libraries[0].name, "C");
    // The old name is kept with the library.
    EXPECT_EQ(manager.libraries[0].previousNames, (std::vector<std::string>{"A"}));
    // The rewritten list keeps its order, and the space after the comma is gone.
    EXPECT_EQ(project.events[0].libFilter.view(), "C,B");
    EXPECT_EQ(project.events[1].libFilter.view(), "B");
    EXPECT_EQ(recipes[0].libFilter.view(), "B,C");
    EXPECT_EQ(app.libraryRenameIndex, -1);
}

TEST(LibraryTabRename, SameEmptyAndRefusedNamesChangeNothingAndEndRenameMode) {
    struct Case {
        const char* typed;
        const char* status;  // "" none
    };
    // An unchanged name and an empty box end rename mode silently, while a name of spaces gets a
    // message. The clash check ignores case: "wind" collides with "Wind".
    const Case cases[] = {
        {"Rain", ""},
        {"", ""},
        {"   ", "Can't rename: the name is empty"},
        {"wind", "Can't rename: another library is named Wind"},
        {"a/b", "Can't rename: a name cannot hold \"/\" or \"\\\""},
        {"a\\b", "Can't rename: a name cannot hold \"/\" or \"\\\""},
        {"..", "Can't rename: a name cannot be only dots"},
        {"bad\tname", "Can't rename: a name cannot hold control characters"},
    };
    for (const Case& c : cases) {
        AppState app;
        LibraryManager manager;
        manager.libraries = {Library("Rain"), Library("Wind")};
        Project project;
        std::vector<EventPreset> recipes;
        LibraryTabState state;
        app.libraryRenameIndex = 0;
        app.libraryRenameBuffer.Set(c.typed);
        EXPECT_FALSE(CommitLibraryRename(app, state, manager, project, recipes, 0, 3.0)) << c.typed;
        EXPECT_EQ(manager.libraries[0].name, "Rain") << c.typed;
        EXPECT_TRUE(manager.libraries[0].previousNames.empty()) << c.typed;
        // Rename mode ends after a refusal too, so the typed text is not offered again.
        EXPECT_EQ(app.libraryRenameIndex, -1) << c.typed;
        EXPECT_EQ(state.statusText.view(), c.status) << c.typed;
    }
}

TEST(LibraryTabRename, TheNewIndexIsWrittenBeforeTheOldIsRemoved) {
    TempDir dir;
    AppState app;
    LibraryManager manager;
    // With an index folder set, a rename also has to move the library's index file.
    manager.indexDir = dir.path();
    manager.libraries = {Library("Rain", 2), Library("Wind", 1)};
    for (const LibraryIndex& library : manager.libraries) {
        ASSERT_TRUE(WriteLibraryIndex(library, LibraryIndexPath(dir.path(), library.name)));
    }
    Project project;
    std::vector<EventPreset> recipes;
    LibraryTabState state;

    // A folder in the way of the new index file: the write fails, the old file and name stay.
    fs::create_directories(dir / "Storm.qvlib");
    app.libraryRenameIndex = 0;
    app.libraryRenameBuffer.Set("Storm");
    EXPECT_FALSE(CommitLibraryRename(app, state, manager, project, recipes, 0, 1.0));
    // The text in brackets is the system's own error message, in the wording of POSIX platforms.
    EXPECT_EQ(state.statusText.view(), "Can't rename: the index file could not be written (Is a directory)");
    EXPECT_EQ(manager.libraries[0].name, "Rain");
    EXPECT_TRUE(fs::exists(dir / "Rain.qvlib"));

    app.libraryRenameIndex = 0;
    // The spaces around the name are trimmed before it is used for the library and for its file.
    app.libraryRenameBuffer.Set("  Downpour ");
    ASSERT_TRUE(CommitLibraryRename(app, state, manager, project, recipes, 0, 2.0));
    EXPECT_EQ(manager.libraries[0].name, "Downpour");
    EXPECT_FALSE(fs::exists(dir / "Rain.qvlib"));
    LibraryIndex read;
    // Reading the new file back shows that it holds the full record, with both files and the old
    // name, and not just a renamed shell.
    ASSERT_TRUE(ReadLibraryIndex(dir / "Downpour.qvlib", read));
    EXPECT_EQ(read.files.size(), 2u);
    EXPECT_EQ(read.previousNames, (std::vector<std::string>{"Rain"}));
    EXPECT_TRUE(fs::exists(dir / "Wind.qvlib")) << "another library's index is untouched";
}

TEST(LibraryTabMenu, ChannelLayoutAsksForAFullRebuildOnlyWhenItChanges) {
    LibraryManager manager;
    manager.libraries = {Library("a", 1)};
    manager.libraries[0].paletteInterpret = 1;
    BuildRequest build;
    // Choosing the layout that is already set returns false and asks for no rebuild.
    EXPECT_FALSE(SetLibraryChannelLayout(manager, build, 0, 1));
    EXPECT_EQ(build.mode, 0);
    // Index 3 is outside a list of one library and is refused without touching it.
    EXPECT_FALSE(SetLibraryChannelLayout(manager, build, 3, 2));
    EXPECT_TRUE(SetLibraryChannelLayout(manager, build, 0, 2));
    EXPECT_EQ(build.mode, 2);
    EXPECT_EQ(manager.libraries[0].paletteInterpret, 2);
}

TEST(LibraryTabMenu, SeparateFilesUngroupsAndRegroupsSiblings) {
    LibraryManager manager;
    LibraryIndex library = Library("surround");
    // The two mono files match in rate and length and differ only in the L and R suffix, which
    // makes them siblings of one recording.
    for (const char* suffix : {"L", "R"}) {
        LibraryFile file;
        file.path = std::string("/s/Rain_") + suffix + ".wav";
        file.stem = std::string("Rain_") + suffix;
        file.channels = 1;
        file.sampleRate = 48000.0f;
        file.frameCount = 48000;
        file.duration = 1.0f;
        library.files.push_back(file);
    }
    manager.libraries = {library};
    ToggleLibrarySeparateFiles(manager, 0);  // grouping off
    ASSERT_EQ(manager.libraries[0].mmDisableGrouping, 1);
    // Group id 0 stands for a file without a group.
    for (const LibraryFile& file : manager.libraries[0].files) EXPECT_EQ(file.groupId, 0u);
    // Cleared so that the check at the end sees only what the second toggle does.
    manager.channelInfoDirty = 0;
    ToggleLibrarySeparateFiles(manager, 0);  // back on
    EXPECT_EQ(manager.libraries[0].mmDisableGrouping, 0);
    EXPECT_NE(manager.libraries[0].files[0].groupId, 0u);
    // Both files must share one non-zero id; two different ids would leave the pair separated.
    EXPECT_EQ(manager.libraries[0].files[0].groupId, manager.libraries[0].files[1].groupId);
    EXPECT_EQ(manager.channelInfoDirty, 1);
}

// Takes what follows the last dot and keeps its case, so "take.01.WAV" gives "WAV". A name without
// a dot, such as the text for an unknown file, gets "wav".
TEST(LibraryTabMissing, LocateOffersTheNamesExtension) {
    EXPECT_EQ(LocateFileExtension("x.aif"), "aif");
    EXPECT_EQ(LocateFileExtension("take.01.WAV"), "WAV");
    EXPECT_EQ(LocateFileExtension("noextension"), "wav");
    EXPECT_EQ(LocateFileExtension("(unknown file)"), "wav");
}

TEST(LibraryTabMissing, LocateAndUseAnyway) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string original = dir.Write("a/door.wav", std::string(4000, 'a'));
    // Same name and size as the original but different content, so only a look at the content can
    // tell them apart.
    const std::string other = dir.Write("b/door.wav", std::string(4000, 'b'));
    const std::string copy = dir.Write("c/door.wav", std::string(4000, 'a'));
    const FileRef ref = IdentifyFile(cache, original);
    ASSERT_FALSE(ref.id.empty());
    // The cache still knows the file by its id, but its path now leads nowhere.
    fs::remove(original);

    AppState app;
    LibraryTabState state;
    // A file with other content is not linked. Its id and path are stored as a pending pair for
    // "Use anyway", and no toast appears.
    EXPECT_FALSE(LocateMissingFile(app, state, cache, ref.id, other));
    EXPECT_EQ(state.pendingForceId, ref.id);
    EXPECT_EQ(state.pendingForcePath, other);
    EXPECT_TRUE(app.toastText.empty());

    EXPECT_FALSE(LocateMissingFile(app, state, cache, ref.id, dir / "nothing.wav"));
    EXPECT_EQ(app.toastText, "Could not read the selected file");
    app.toastText.clear();
    // The chosen file is readable this time, yet the unknown id gives the same message.
    EXPECT_FALSE(LocateMissingFile(app, state, cache, "0123456789abcdef", copy));
    EXPECT_EQ(app.toastText, "Could not read the selected file") << "an id the cache does not hold";

    // A "Use anyway" that fails clears the pair without a word.
    app.toastText.clear();
    state.pendingForcePath = dir / "vanished.wav";
    std::string relinked;
    EXPECT_FALSE(ForceLocatedFile(state, cache, relinked));
    EXPECT_TRUE(state.pendingForceId.empty() && state.pendingForcePath.empty());
    EXPECT_TRUE(app.toastText.empty());

    // The failed attempt emptied the pair, so both halves are set again.
    state.pendingForceId = ref.id;
    state.pendingForcePath = other;
    // Forcing puts the chosen file under the old id, so references by id now find it. The id is
    // handed back through relinked.
    ASSERT_TRUE(ForceLocatedFile(state, cache, relinked));
    EXPECT_EQ(relinked, ref.id);
    FileRef now;
    ASSERT_TRUE(LookupFileRef(cache, ref.id, &now));
    EXPECT_EQ(now.path, other);

    EXPECT_TRUE(LocateMissingFile(app, state, cache, ref.id, other)) << "the same content now";
}

TEST(LibraryTabMissing, RelinkResultsRefreshTellAndRebuildAsAJob) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    LibraryManager manager;
    FileIdentityCache cache;
    // The app state and project are global here, so a job left by an earlier test is dropped
    // first.
    AbandonBusyJob(app);

    // With nothing relinked there is a message but no job, since no audio has changed.
    ApplyRelinkOutcome(app, manager, project, cache, RelinkOutcome{0, {}}, 1.0);
    EXPECT_EQ(app.toastText, "No matching files found");
    EXPECT_FALSE(app.busyJob.busy.load());

    // Gives the project a result, so that a relink has audio to render again.
    project.hasResults = true;
    project.results.push_back(Layer(0, "/s/a.wav"));
    ApplyRelinkOutcome(app, manager, project, cache, RelinkOutcome{2, {}}, 2.0);
    EXPECT_EQ(app.toastText, "Relinked 2 files");
    EXPECT_TRUE(app.busyJob.busy.load()) << "the re-render is a job, not work on this thread";
    EXPECT_EQ(app.busyJob.label.view(), "Updating audio\xE2\x80\xA6");

    // While a job holds the slot the render cache is marked stale for the frame to rebuild later.
    app.busyJob.renderCacheStale.store(false);
    ApplyRelinkOutcome(app, manager, project, cache, RelinkOutcome{1, {}}, 3.0);
    EXPECT_EQ(app.toastText, "Relinked 1 file");
    EXPECT_TRUE(app.busyJob.renderCacheStale.load());

    // Frees the slot and takes the results out again, because later tests share these globals.
    AbandonBusyJob(app);
    app.busyJob.renderCacheStale.store(false);
    project.results.clear();
    project.hasResults = false;
}

TEST(LibraryTabMissing, FolderSearchRunsAsACancellableJobAndAppliesItsCount) {
    TempDir dir;
    AppState& app = GetAppState();
    Project& project = GetProject();
    LibraryManager manager;
    FileIdentityCache cache;
    LibraryTabState state;
    AbandonBusyJob(app);
    const std::string original = dir.Write("old/door.wav", std::string(5000, 'd'));
    const FileRef ref = IdentifyFile(cache, original);
    // The same content two folders below the start of the search, so it is found only by going
    // into subfolders and comparing content.
    dir.Write("new/deep/door.wav", std::string(5000, 'd'));
    fs::remove(original);

    // Starting only fills the job slot with the work; nothing is searched until the job body runs.
    ASSERT_TRUE(StartMissingFolderSearch(app, state, cache, dir / "new"));
    EXPECT_TRUE(app.busyJob.modal);
    EXPECT_EQ(app.busyJob.label.view(), "Searching for missing files\xE2\x80\xA6");
    EXPECT_FALSE(TakeFinishedFolderSearch(app, state, manager, project, cache, 1.0)) << "the job still holds the slot";
    // Run the job body here, as the worker would, then free the slot.
    app.busyJob.job();
    EXPECT_TRUE(app.busyJob.done.load());
    // Done and busy are separate flags: the body sets done, but the result can be taken only once
    // the slot is free.
    app.busyJob.busy.store(false);
    ASSERT_TRUE(TakeFinishedFolderSearch(app, state, manager, project, cache, 2.0));
    EXPECT_EQ(app.toastText, "Relinked 1 file");
    FileRef now;
    ASSERT_TRUE(LookupFileRef(cache, ref.id, &now));
    EXPECT_EQ(now.path, dir / "new/deep/door.wav");

    // Cancelled: nothing relinked, nothing said.
    const FileRef second = IdentifyFile(cache, dir.Write("old/bell.wav", std::string(6000, 'b')));
    dir.Write("new/bell.wav", std::string(6000, 'b'));
    fs::remove(dir / "old/bell.wav");
    app.toastText.clear();
    ASSERT_TRUE(StartMissingFolderSearch(app, state, cache, dir / "new"));
    // Set before the body runs, so the search sees the request even though a matching file is
    // waiting in the new folder.
    app.busyJob.cancel.store(true);
    app.busyJob.job();
    app.busyJob.busy.store(false);
    // Still returns true, because a cancelled search has finished as well and must be taken; only
    // its result is dropped.
    EXPECT_TRUE(TakeFinishedFolderSearch(app, state, manager, project, cache, 3.0));
    EXPECT_TRUE(app.toastText.empty());
    ASSERT_TRUE(LookupFileRef(cache, second.id, &now));
    // The path stays at the old, deleted place, so the file remains missing and can be searched
    // for again.
    EXPECT_EQ(now.path, dir / "old/bell.wav");
    AbandonBusyJob(app);
}

TEST(LibraryTabRows, CachedProfileFollowsAReplacedFileList) {
    LibraryTabState state;
    std::vector<LibraryIndex> libraries = {Library("a", 2), Library("b")};
    const std::array<float, 5> first = CachedBandProfile(state, libraries, 0);
    EXPECT_EQ(first, LibraryBandProfile(libraries[0]));
    // A library without files gets zeros from the cache as well.
    EXPECT_EQ(CachedBandProfile(state, libraries, 1), (std::array<float, 5>{}));

    // A scan's result replaces the records (a new vector): the bars follow.
    std::vector<LibraryFile> rescanned(2);
    rescanned[0].bandEnergy = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    libraries[0].files = std::move(rescanned);
    EXPECT_EQ(CachedBandProfile(state, libraries, 0), (std::array<float, 5>{1.0f, 0.0f, 0.0f, 0.0f, 0.0f}));

    // A removal renumbers: index 0 is now the library without files.
    libraries.erase(libraries.begin());
    // A cache that went by index alone would return the bars of the removed library here.
    EXPECT_EQ(CachedBandProfile(state, libraries, 0), (std::array<float, 5>{}));
}
