// The event context menu's actions without drawing: labels and enabling, lock, hero, rebuild, group,
// the variation name and settings, and Delete with the stored indices that follow it.

#include "ui/timeline/EventContextMenuState.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/CommandFixtures.h"
#include "app/EditCommands.h"
#include "builder/RenderCache.h"
#include "model/ProjectFileFixtures.h"
#include "model/RemovedIndices.h"
#include "model/Undo.h"
#include "presets/Variations.h"
#include "support/TempDir.h"

namespace {

// Runs the menu's actions on the process-wide state, project and audio engine, so whatever an
// action leaves there has to be reset by hand.
class EventContextMenuTest : public ::testing::Test {
protected:
    void SetUp() override { command_test::ResetCommandState(); }
    // Grouping fills these sets and opens the rename field. They are cleared here so that a later
    // test does not find a group linked, folded or being renamed.
    void TearDown() override {
        command_test::ResetCommandState();
        app.linkedGroups.clear();
        app.collapsedGroups.clear();
        app.groupRenameActive = false;
    }
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

TEST_F(EventContextMenuTest, LockAndHeroLabelsFollowTheWholeSelection) {
    struct Case {
        const char* what;
        // One flag per event, in index order.
        std::vector<bool> locked;
        std::set<int32_t> selected;
        bool allLocked;
        bool lockedAfter;
        size_t steps;  // undo steps the toggle makes
    };
    // One unlocked event is enough to make the action Lock, and it then sets both events alike
    // instead of flipping each. Index 9 has no event, so "all locked" holds for an empty set and
    // no undo step is made.
    const std::vector<Case> cases = {
        {"one locked, one not: Lock locks both", {true, false}, {0, 1}, false, true, 1},
        {"all locked: Unlock", {true, true}, {0, 1}, true, false, 1},
        {"nothing valid reads Unlock and changes nothing", {false}, {9}, true, false, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const bool l : c.locked) project.events[static_cast<size_t>(AddEvent(project, 1.0f, kKindSpot, 1.0f))].locked = l;
        app.selectedEvents = c.selected;
        EXPECT_EQ(SummariseMenuSelection(app, project).allLocked, c.allLocked) << c.what;
        const size_t undo = GetUndoHistory().undoStack.size();
        ToggleLockSelected(app, project);
        EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + c.steps) << c.what;
        for (const int32_t i : c.selected) {
            // Skips index 9, which would read past the end of the events.
            if (i < static_cast<int32_t>(project.events.size())) {
                EXPECT_EQ(project.events[static_cast<size_t>(i)].locked, c.lockedAfter) << c.what;
            }
        }
    }
}

TEST_F(EventContextMenuTest, HeroRebuildsTheToggledEventsAndKeepsOtherLocks) {
    for (int i = 0; i < 3; ++i) project.events[static_cast<size_t>(AddEvent(project, 1.0f + i, kKindSpot, 1.0f))].locked = true;
    // Leaves a gap at event 1, so the request must carry the indices themselves and not a range.
    app.selectedEvents = {0, 2};
    ToggleHeroSelected(app, project);
    EXPECT_TRUE(project.events[0].hero);
    EXPECT_TRUE(project.events[2].hero);
    EXPECT_FALSE(project.events[1].hero);
    // Mode 4 builds the events listed in eventIndices.
    EXPECT_EQ(app.buildRequest.mode, 4);
    EXPECT_EQ(app.buildRequest.eventIndices, (std::vector<int32_t>{0, 2}));
    // The toggled events lose their lock because they are about to be rebuilt.
    EXPECT_FALSE(project.events[0].locked);
    EXPECT_TRUE(project.events[1].locked) << "an event outside the selection keeps its sound";
    ToggleHeroSelected(app, project);
    EXPECT_FALSE(project.events[0].hero);
}

TEST_F(EventContextMenuTest, RebuildPostsOneOrListedEventsAndReloadsClipsAtOnce) {
    TempDir dir;
    const std::string path = dir / "clip.wav";
    pfile_test::WriteWav(path, pfile_test::UniqueSeed(), 48000);
    // The expected request: mode 0 is none, 3 names one event in eventIndex, and 4 lists them in
    // eventIndices.
    struct Case {
        const char* what;
        std::vector<int32_t> kinds;
        int32_t mode;
        int32_t eventIndex;
        std::vector<int32_t> listed;
    };
    // The last row uses the list for a single Spot: the one-event form goes by the size of the
    // selection, not by how many events are left to post.
    const std::vector<Case> cases = {
        {"two Spots", {kKindSpot, kKindSpot}, 4, -1, {0, 1}},
        {"one Spot", {kKindSpot}, 3, 0, {}},
        {"one Clip: no request", {kKindClip}, 0, -1, {}},
        {"a Clip and a Spot: the Spot listed", {kKindClip, kKindSpot}, 4, -1, {1}},
    };
    for (const Case& c : cases) {
        SetUp();
        std::set<int32_t> selected;
        for (const int32_t kind : c.kinds) {
            const int32_t i = AddEvent(project, 1.0f, kind, 0.3f);
            // Every event starts locked, so an unlocked Spot afterwards shows that RebuildSelected
            // cleared the lock.
            project.events[static_cast<size_t>(i)].locked = true;
            if (kind == kKindClip) {
                ASSERT_TRUE(SetEventPinnedFile(project.events[static_cast<size_t>(i)], path, nullptr));
            }
            selected.insert(i);
        }
        project.hasResults = true;
        app.selectedEvents = selected;
        const EventMenuSummary s = SummariseMenuSelection(app, project);
        ASSERT_TRUE(EventMenuItemsEnabled(app, s, true, false, true).rebuild) << c.what;
        // A Clip is loaded and rendered inside this call, while a Spot is only posted for a later
        // build that never runs here. That is why results hold the Clip's layer alone.
        RebuildSelected(app, project, engine);
        EXPECT_EQ(app.buildRequest.mode, c.mode) << c.what;
        EXPECT_EQ(app.buildRequest.eventIndex, c.eventIndex) << c.what;
        EXPECT_EQ(app.buildRequest.eventIndices, c.listed) << c.what;
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            const Event& e = project.events[i];
            if (c.kinds[i] == kKindClip) {
                // Asserted, because the next line reads results[0].
                ASSERT_EQ(project.results.size(), 1u) << c.what;
                EXPECT_NEAR(e.duration, project.results[0].duration, 1e-6f) << c.what;
                // The event was added with 0.3 s and the file lasts about 1 s, so this length has
                // come from the file.
                EXPECT_GT(e.duration, 0.99f) << c.what;
                EXPECT_FALSE(engine.blocks.empty()) << "rendered at once: " << c.what;
            } else {
                EXPECT_FALSE(e.locked) << c.what;
            }
        }
    }
}

TEST_F(EventContextMenuTest, ItemsThatChangeListsWaitForTheProjectAndForJobs) {
    const int32_t clip = AddEvent(project, 1.0f, kKindClip, 0.3f);
    app.selectedEvents = {clip};
    // Without a folder there would be no group to leave, and ungroup could not be enabled.
    project.events[0].folder.Set("g");
    // Taken once for all rows: the summary depends on the selection, and the three flags are
    // passed separately.
    const EventMenuSummary s = SummariseMenuSelection(app, project);
    struct Case {
        bool hasResults;
        bool busy;
        bool held;
        bool rebuild;
        bool bounce;
        bool variations;
        bool ungroup;
    };
    // For this Clip, rebuild needs the project held and no job running, and bounce needs built
    // layers as well. Exporting variations needs layers and no job but not the held project, and
    // ungroup needs just the held project.
    const std::vector<Case> cases = {
        {true, false, true, true, true, true, true},
        {false, false, true, true, false, false, true},   // a Clip rebuilds without built layers
        {true, true, true, false, false, false, true},    // not while a job runs, a Clip neither
        {true, false, false, false, false, true, false},  // the frame does not hold the project
    };
    for (const Case& c : cases) {
        const EventMenuEnabled on = EventMenuItemsEnabled(app, s, c.hasResults, c.busy, c.held);
        EXPECT_EQ(on.rebuild, c.rebuild);
        EXPECT_EQ(on.bounce, c.bounce);
        EXPECT_EQ(on.exportVariations, c.variations);
        EXPECT_EQ(on.ungroup, c.ungroup);
        // Editing has no column of its own, as it follows held exactly.
        EXPECT_EQ(on.edit, c.held);
    }
}

TEST_F(EventContextMenuTest, GroupNamesAreUniqueLinkedUnfoldedAndOpenedForRenaming) {
    for (int i = 0; i < 3; ++i) AddEvent(project, 1.0f + i, kKindSpot, 1.0f);
    // Takes the plain name, so the new group has to be numbered.
    project.events[2].folder.Set("Group");
    // A fold entry left under a name that no event carries. It does not make the name taken, but
    // it would hide the new group if it were not removed.
    app.collapsedGroups.insert("Group 2");
    app.selectedEvents = {0, 1};
    const std::string name = GroupSelected(app, project);
    EXPECT_EQ(name, "Group 2");
    EXPECT_EQ(project.events[0].folder.view(), "Group 2");
    EXPECT_EQ(project.events[1].folder.view(), "Group 2");
    EXPECT_EQ(app.linkedGroups.count(name), 1u);
    EXPECT_EQ(app.collapsedGroups.count(name), 0u);
    EXPECT_TRUE(app.groupRenameActive);
    EXPECT_EQ(app.groupRenameBuffer.view(), "Group 2");
    // Clears the folder of the selected events only, so event 2 stays in its group.
    UngroupSelected(app, project);
    EXPECT_TRUE(project.events[0].folder.empty());
    EXPECT_EQ(project.events[2].folder.view(), "Group");
}

TEST_F(EventContextMenuTest, VariationNamesAreSafeFolderNames) {
    // Characters that file names cannot hold go first, then dots and spaces at the ends: "../x"
    // becomes "..x" and then "x". Inner spaces stay, and a name with nothing left becomes
    // "variation".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a:b*c?", "abc"},       {"   ", "variation"},   {"", "variation"},
        {"..", "variation"},     {"../x", "x"},          {"door slam. ", "door slam"},
        {"<\"|>\\/", "variation"}, {".hidden", "hidden"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CleanVariationName(in), out) << in;
    // Variations go beside the project file, or under the documents folder when the project has no
    // path. The name is cleaned here too; a raw ".." would lead back up to /p.
    EXPECT_EQ(VariationOutputFolder("/p/film.qvproj", "/docs", ".."), "/p/Variations/variation");
    EXPECT_EQ(VariationOutputFolder("", "/docs", "hits"), "/docs/Variations/hits");
}

TEST_F(EventContextMenuTest, DefaultVariationNameFallsBackToTheKind) {
    AddEvent(project, 1.0f, kKindFill, 1.0f);
    app.selectedEvents = {0};
    EXPECT_EQ(DefaultVariationName(app, project), "fill");
    // Keywords take precedence over the kind and are turned to lower case with underscores for
    // spaces.
    project.events[0].keywords.Set("Door Slam");
    EXPECT_EQ(DefaultVariationName(app, project), "door_slam");
}

TEST_F(EventContextMenuTest, VariationSettingsStepWithinTheirValues) {
    EXPECT_EQ(ClampVariationCount(5000), 999);
    EXPECT_EQ(ClampVariationCount(0), 1);
    // A step up from the highest count stays there instead of wrapping, unlike the rate, bit depth
    // and channel steps below.
    EXPECT_EQ(ClampVariationCount(999 + 1), 999);
    // The rates form a ring. 22050 is not in it and is shown as 48000, so its next step is 96000,
    // the one after the rate shown.
    const std::vector<std::pair<int32_t, int32_t>> rates = {{44100, 48000}, {48000, 96000}, {96000, 44100}, {22050, 96000}};
    for (const auto& [from, to] : rates) EXPECT_EQ(NextVariationRate(from), to) << from;
    EXPECT_EQ(ShownVariationRate(22050), 48000);
    EXPECT_EQ(NextVariationBits(16), 24);
    // The highest value wraps to the lowest.
    EXPECT_EQ(NextVariationBits(32), 16);
    EXPECT_EQ(NextVariationChannels(1), 2);
    EXPECT_EQ(NextVariationChannels(6), 1);
}

TEST_F(EventContextMenuTest, DeletingTwoOfSevenRenumbersLayersBlocksAndStoredIndices) {
    // Two layers per event put event i's layers at 2i and 2i + 1, 14 in all.
    for (int i = 0; i < 7; ++i) command_test::AddBuiltEvent(1.0f + static_cast<float>(i), kKindSpot, 2);
    ASSERT_TRUE(CheckRenderCacheIntegrity(engine, project));
    app.selectedEvents = {2, 5};
    app.primaryEventIndex = 5;
    app.auditionLayerIndex = 12;  // event 6's first layer
    app.layerDragIndex = 4;       // event 2's
    app.laneResizeEvent = 6;
    app.audioFocusSelection = {1, 2, 6};
    // Removes events 2 and 5 and with them layers 4, 5, 10 and 11. Indices of events and of layers
    // must each be shifted by their own list.
    DeleteSelection(app, project, engine);

    ASSERT_EQ(project.events.size(), 5u);
    // The old event 3, at 4 s, has moved down to index 2.
    EXPECT_FLOAT_EQ(project.events[2].time, 4.0f);
    ASSERT_EQ(project.results.size(), 10u);
    std::vector<int32_t> owners;
    for (const LayerResult& layer : project.results) owners.push_back(layer.eventIdx);
    EXPECT_EQ(owners, (std::vector<int32_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_EQ(engine.blocks.size(), 10u);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
    EXPECT_TRUE(app.selectedEvents.empty());
    // An index whose event is gone becomes -1 and does not pass to a neighbour.
    EXPECT_EQ(app.primaryEventIndex, -1);
    // Four removed layers lie below 12, so it becomes 8.
    EXPECT_EQ(app.auditionLayerIndex, 8);
    EXPECT_EQ(app.layerDragIndex, -1);
    // Two removed events lie below 6, so it becomes 4.
    EXPECT_EQ(app.laneResizeEvent, 4);
    EXPECT_EQ(app.audioFocusSelection, (std::set<int32_t>{1, 4}));
}

TEST_F(EventContextMenuTest, PrimaryEventIsClampedToTheEventsLeft) {
    for (int i = 0; i < 4; ++i) AddEvent(project, 1.0f + static_cast<float>(i), kKindSpot, 1.0f);
    app.selectedEvents = {3};
    app.primaryEventIndex = 9;  // stale
    DeleteSelection(app, project, engine);
    // Shifting 9 for one removed event gives 8, still past the three events left, so it is limited
    // to the last index, 2.
    EXPECT_EQ(app.primaryEventIndex, 2);
}

TEST_F(EventContextMenuTest, IndexAfterRemovalTable) {
    const std::vector<int32_t> removed = {2, 5};
    // A removed index gives -1; others drop by the number of removed indices below them, so 3
    // becomes 2 and 6 becomes 4. -1 passes through, and 40 becomes 38 with no upper limit, which
    // is left to the caller.
    const std::vector<std::pair<int32_t, int32_t>> cases = {{-1, -1}, {0, 0}, {2, -1}, {3, 2}, {5, -1}, {6, 4}, {40, 38}};
    for (const auto& [in, out] : cases) EXPECT_EQ(IndexAfterRemoval(in, removed), out) << in;
}
