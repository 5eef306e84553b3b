// The events list without a display: the list cache, the folder groups under the scene filter, the
// header clicks, the folder rename, ungroup and delete, the drop of dragged events, the row clicks with
// draw mode's refit, and the row's timecode.

#include "ui/events/EventsListState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandFixtures.h"
#include "model/Undo.h"
#include "ui/timeline/EventContextMenuState.h"

using command_test::AddBuiltEvent;

namespace {

// The tests act on the process-wide state, project and engine, so the state is reset both before
// and after each one. `groups` is only a picture taken by the last Rebuild: changes to folders,
// times or the selected scene do not show in it until the next one.
class EventsListTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Also called inside the loops of the table tests, where each case counts its events from
    // index 0 again. It leaves `groups` as it was, so a case that reads groups has to call Rebuild
    // after adding its events.
    void Reset() {
        command_test::ResetCommandState();
        app.collapsedGroups.clear();
        app.linkedGroups.clear();
        app.groupRenameSource.clear();
        app.groupRenameActive = false;
        app.listOrder.clear();
        app.layerCounts.clear();
        app.cachedEventCount = 0;
        app.cachedLayerCount = 0;
        // No match for the listRevision of 0 set below, so the next build cannot take the last
        // test's cache for its own even when the counts agree.
        app.cachedLayerRevision = -1;
        app.auditionLayerIndex = -1;
        app.lastSoloLayer = -1;
        project.listRevision = 0;
    }
    // Returns the event's position in project.events. Deleting an earlier event shifts it, so the
    // index is good only until then.
    int32_t Add(float time, const char* folder, int32_t kind = kKindSpot) {
        const int32_t e = AddBuiltEvent(time, kind, 0);
        project.events[static_cast<size_t>(e)].folder.Set(folder);
        return e;
    }
    // Passes the project's current revision, so a test that wants a cached list simply leaves
    // listRevision alone. The groups are filled anew here, so a reference got from Group must not
    // be kept across this call.
    void Rebuild() {
        BuildEventLayerIndex(app, project.events, project.results, project.listRevision);
        BuildFolderGroups(app, project, groups);
    }
    // A missing name fails the test but still hands back an empty group, so the caller runs on to
    // its other checks. That group is static because the result is a reference and must outlive
    // the call.
    const FolderGroup& Group(const std::string& name) const {
        for (const FolderGroup& g : groups) {
            if (g.name == name) return g;
        }
        static const FolderGroup none;
        ADD_FAILURE() << "no group " << name;
        return none;
    }
    std::string Folder(int32_t e) const { return std::string(project.events[static_cast<size_t>(e)].folder.view()); }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    std::vector<FolderGroup> groups;
};

// A layer with only the fields the list's index is tested on: owner, weight and mute. Everything
// else keeps its default, so there is no audio behind it.
LayerResult Layer(int32_t event, float weight, bool muted = false) {
    LayerResult l;
    l.eventIdx = event;
    l.weight = weight;
    l.muted = muted;
    return l;
}

// Muted layers are in the layer count but give no mark: three unmuted and one muted make a count
// of 4 with 3 marks. For eight weights the expected positions are i * 8 / 4 for i from 0 to 4,
// with the last, 8, held at 7.
TEST_F(EventsListTest, WeightMarksAreAllWeightsUpToFiveElseTheFiveQuantiles) {
    struct Case {
        std::vector<float> weights;  // unmuted
        int32_t mutedExtra;
        std::vector<float> marks;
    };
    const std::vector<Case> cases = {
        {{}, 2, {}},
        {{0.9f, 0.1f, 0.5f}, 1, {0.1f, 0.5f, 0.9f}},
        {{0.5f, 0.4f, 0.3f, 0.2f, 0.1f}, 0, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}},
        // k = 8: positions 0, 2, 4, 6, 7 of the sorted weights
        {{0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f}, 3, {0.1f, 0.3f, 0.5f, 0.7f, 0.8f}},
    };
    for (const Case& c : cases) {
        Reset();
        AddBuiltEvent(1.0f, kKindSpot, 0);
        for (const float w : c.weights) project.results.push_back(Layer(0, w));
        // Heavier than every unmuted weight in the table, so a muted layer let into the marks
        // would show up as the last mark.
        for (int32_t m = 0; m < c.mutedExtra; ++m) project.results.push_back(Layer(0, 0.99f, true));
        project.results.push_back(Layer(7, 0.5f));  // an owner out of range counts nowhere
        Rebuild();
        ASSERT_EQ(app.layerCounts.size(), 1u);
        EXPECT_EQ(app.layerCounts[0], static_cast<int32_t>(c.weights.size()) + c.mutedExtra);
        ASSERT_EQ(app.layerWeightMarkCounts[0], static_cast<int32_t>(c.marks.size()));
        for (size_t i = 0; i < c.marks.size(); ++i) EXPECT_FLOAT_EQ(app.layerWeightMarks[0][i], c.marks[i]) << i;
    }
}

// The cached marks depend on the event count, the layer count and the revision. Code that changes
// a layer in place, such as its mute or weight, must therefore raise listRevision, or the row
// keeps its old marks. The time order is outside the cache.
TEST_F(EventsListTest, CacheIsRebuiltOnlyWhenCountsOrRevisionChange) {
    AddBuiltEvent(2.0f, kKindSpot, 0);
    AddBuiltEvent(1.0f, kKindSpot, 0);
    project.results.push_back(Layer(0, 0.2f));
    Rebuild();
    EXPECT_EQ(app.listOrder, (std::vector<int32_t>{1, 0}));
    ASSERT_EQ(app.layerWeightMarkCounts[0], 1);

    // A mute without a revision leaves the cache; the time order follows every frame.
    project.results[0].muted = true;
    // Moves event 0 ahead of event 1 with no change of count or revision, so the new order can
    // only come from sorting on each build.
    project.events[0].time = 0.5f;
    Rebuild();
    EXPECT_EQ(app.layerWeightMarkCounts[0], 1);
    EXPECT_EQ(app.listOrder, (std::vector<int32_t>{0, 1}));

    // The revision is the only thing changed here, and it is enough to drop the mark of the layer
    // muted above.
    ++project.listRevision;
    Rebuild();
    EXPECT_EQ(app.layerWeightMarkCounts[0], 0);

    project.results[0].muted = false;
    // The revision stays the same this time. Going from one layer to two rebuilds the whole cache,
    // so event 0 gets its mark back from the unmute as well.
    project.results.push_back(Layer(1, 0.7f));  // the layer count changed
    Rebuild();
    EXPECT_EQ(app.layerWeightMarkCounts[0], 1);
    EXPECT_EQ(app.layerCounts[1], 1);
}

// A group stands where its earliest event stands: Rain comes last because its first event is at
// 5.0, though it was added first. Events without a folder share one group with an empty name,
// which is sorted among the others by the same rule.
TEST_F(EventsListTest, GroupsAreOnePerNameOrderedStablyByFirstTime) {
    Add(5.0f, "Rain");    // 0
    Add(1.0f, "");        // 1
    Add(3.0f, "Doors");   // 2
    Add(7.0f, "Rain");    // 3
    Add(0.5f, "Wind");    // 4
    Add(3.0f, "Birds");   // 5 same first time as Doors, met after it
    Add(9.0f, "");        // 6
    Rebuild();
    std::vector<std::string> names;
    for (const FolderGroup& g : groups) names.push_back(g.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Wind", "", "Doors", "Birds", "Rain"}));
    EXPECT_EQ(Group("Rain").events, (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(Group("").events, (std::vector<int32_t>{1, 6}));
    EXPECT_FLOAT_EQ(Group("").firstTime, 1.0f);
}

// Both ends of the scene belong to it: the events at 10 and 20 are in, those at 5 and 25 are out.
// Selecting, ungrouping and deleting work on the group's filtered events, so the rest of the
// folder outside the scene keeps its name and its events.
TEST_F(EventsListTest, ASelectedSceneLimitsGroupsAndEveryGroupAction) {
    Scene s;
    s.inTime = 10.0f;
    s.outTime = 20.0f;
    project.scenes.push_back(s);
    app.selectedScene = 0;
    const int32_t before = Add(5.0f, "Rain");
    const int32_t inA = Add(10.0f, "Rain");
    const int32_t inB = Add(20.0f, "Rain");
    const int32_t after = Add(25.0f, "Rain");
    Rebuild();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].events, (std::vector<int32_t>{inA, inB}));

    ClickGroupHeader(app, groups[0], false);
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{inA, inB}));

    UngroupGroup(app, project, groups[0]);
    EXPECT_EQ(Folder(before), "Rain");
    EXPECT_EQ(Folder(inA), "");
    EXPECT_EQ(Folder(inB), "");
    EXPECT_EQ(Folder(after), "Rain");

    Undo();
    // The Undo gave both events their folder back, so the groups are read again from the restored
    // project before the delete.
    Rebuild();
    DeleteGroup(app, project, engine, groups[0]);
    ASSERT_EQ(project.events.size(), 2u);
    EXPECT_FLOAT_EQ(project.events[0].time, 5.0f);
    EXPECT_FLOAT_EQ(project.events[1].time, 25.0f);
}

// A plain click replaces the selection with the group; only when the whole group is already
// selected does it fold instead, leaving selection and primary alone. Ctrl never folds: it adds
// the group to the selection, or takes it out when all of it was in. When events are selected by
// the click, the primary becomes the group's first in time, here 1.
TEST_F(EventsListTest, HeaderClicks) {
    struct Case {
        const char* what;
        std::set<int32_t> selected;
        bool ctrl;
        std::set<int32_t> selectedAfter;
        int32_t primaryAfter;
        bool foldedAfter;
    };
    // The group holds events 1 and 2 (1 first in time); event 0 is elsewhere.
    const std::vector<Case> cases = {
        {"plain, none selected", {0}, false, {1, 2}, 1, false},
        {"plain, part selected", {0, 2}, false, {1, 2}, 1, false},
        {"plain, all selected folds", {0, 1, 2}, false, {0, 1, 2}, 0, true},
        {"ctrl, part selected adds", {0, 2}, true, {0, 1, 2}, 1, false},
        {"ctrl, all selected removes", {0, 1, 2}, true, {0}, 0, false},
    };
    for (const Case& c : cases) {
        Reset();
        Add(0.5f, "");
        Add(1.0f, "Rain");
        Add(2.0f, "Rain");
        Rebuild();
        app.selectedEvents = c.selected;
        app.primaryEventIndex = 0;
        ClickGroupHeader(app, Group("Rain"), c.ctrl);
        EXPECT_EQ(app.selectedEvents, c.selectedAfter) << c.what;
        EXPECT_EQ(app.primaryEventIndex, c.primaryAfter) << c.what;
        EXPECT_EQ(app.collapsedGroups.count("Rain") != 0, c.foldedAfter) << c.what;
    }
    // A second plain click on the fully selected, folded group unfolds it.
    ClickGroupHeader(app, Group("Rain"), false);
    // With the group fully selected from the start, both clicks take the folding branch: the first
    // folds and the second unfolds.
    app.selectedEvents = {1, 2};
    ClickGroupHeader(app, Group("Rain"), false);
    ClickGroupHeader(app, Group("Rain"), false);
    EXPECT_EQ(app.collapsedGroups.count("Rain"), 0u);
}

// Renaming to a name in use joins the two groups. The link moves to the new name, but the fold is
// dropped under both names, so the joined group shows open. Folder names and link form one undo
// step.
TEST_F(EventsListTest, RenameMergesDropsTheFoldAndKeepsTheLink) {
    Add(1.0f, "Rain");
    Add(2.0f, "Storm");
    app.collapsedGroups = {"Rain"};
    app.linkedGroups = {"Rain"};
    Rebuild();
    StartGroupRename(app, "Rain");
    EXPECT_EQ(app.groupRenameSource, "Rain");
    EXPECT_TRUE(app.groupRenameActive);
    app.groupRenameBuffer.Set("Storm");
    // The group passed in was built under the old name, so the list has to be rebuilt before the
    // merged group can be looked up.
    EXPECT_TRUE(CommitGroupRename(app, project, engine, true, Group("Rain")));
    EXPECT_TRUE(app.groupRenameSource.empty());
    Rebuild();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].events, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(app.collapsedGroups.count("Rain"), 0u);
    EXPECT_EQ(app.collapsedGroups.count("Storm"), 0u);
    EXPECT_EQ(app.linkedGroups, (std::set<std::string>{"Storm"}));
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);

    // Undo takes the folder name and its link back together.
    Undo();
    EXPECT_EQ(Folder(0), "Rain");
    EXPECT_EQ(app.linkedGroups, (std::set<std::string>{"Rain"}));
}

// Runs the same edits twice: once with the link toggle applied at once, once with it deferred to a
// later frame. Both must leave the same three undo steps.
TEST_F(EventsListTest, ALinkToggleIsAnUndoStepOfItsOwn) {
    // Group, Mute, unlink: each Undo takes back one of them, and Redo does them again in order.
    for (const bool held : {true, false}) {
        Reset();
        // The count of three steps below, and the walk back to the start, need an empty history
        // here.
        ClearUndoHistory();
        Add(1.0f, "");
        Add(2.0f, "");
        Add(3.0f, "");
        app.selectedEvents = {0, 1};
        struct State {
            std::string folder0, folder1;
            bool muted0 = false;
            bool linked = false;
        };
        std::string name;
        // Captures name by reference: it is empty for the first reading, which therefore counts as
        // not linked, and holds the new group's name in the later ones.
        auto now = [&] {
            return State{Folder(0), Folder(1), std::as_const(project.events)[0].muted,
                         !name.empty() && app.linkedGroups.count(name) != 0};
        };
        auto expect = [&](const State& want, const char* when) {
            const State got = now();
            EXPECT_EQ(got.folder0, want.folder0) << when << (held ? "" : " (deferred)");
            EXPECT_EQ(got.folder1, want.folder1) << when;
            EXPECT_EQ(got.muted0, want.muted0) << when;
            EXPECT_EQ(got.linked, want.linked) << when;
        };
        const State start = now();
        name = GroupSelected(app, project);
        app.groupRenameActive = false;
        const State grouped = now();
        ASSERT_TRUE(grouped.linked);
        ASSERT_EQ(grouped.folder0, name);
        ToggleMuteSelection(app, project, engine);
        const State muted = now();
        ASSERT_TRUE(muted.muted0);

        // When held is true the edit is done inside this call. When it is false the edit is queued
        // and the link stays until TakeWaitingFolderEdits runs. The result is false on both paths,
        // so it does not tell whether the edit was applied.
        const bool ran = AskFolderEdit(app, project, engine, held, {FolderEditKind::Link, name, {}});
        EXPECT_FALSE(ran) << "a link toggle removes no event";
        if (!held) {
            EXPECT_EQ(WaitingFolderEdits().size(), 1u) << "kept for a frame that holds the project";
            EXPECT_TRUE(now().linked);
            TakeWaitingFolderEdits(app, project, engine);
        }
        const State unlinked = now();
        EXPECT_FALSE(unlinked.linked);
        EXPECT_TRUE(unlinked.muted0);
        EXPECT_EQ(GetUndoHistory().undoStack.size(), 3u);

        // From here each state is compared with the one recorded when the edit was first made.
        // Unlink, mute and group come back one at a time, so a step that carried two of them would
        // fail at the first or second Undo.
        Undo();
        expect(muted, "the first Undo links the group again and keeps the mute");
        Undo();
        expect(grouped, "the second Undo takes back the mute");
        Undo();
        expect(start, "the third Undo takes back the group");
        Redo();
        expect(grouped, "Redo groups");
        Redo();
        expect(muted, "Redo mutes");
        Redo();
        expect(unlinked, "Redo unlinks");
        // A redone step has to be undoable again, with the link restored and the mute kept.
        Undo();
        expect(muted, "Undo after Redo");
    }
}

// Such a commit returns false but still ends the rename by clearing its source. The fold survives,
// unlike in a real rename, and no undo step is left behind for an edit that did nothing.
TEST_F(EventsListTest, RenameToEmptyOrTheSameNameChangesNothing) {
    for (const char* text : {"", "Rain"}) {
        Reset();
        Add(1.0f, "Rain");
        app.collapsedGroups = {"Rain"};
        Rebuild();
        StartGroupRename(app, "Rain");
        app.groupRenameBuffer.Set(text);
        EXPECT_FALSE(CommitGroupRename(app, project, engine, true, Group("Rain")));
        EXPECT_EQ(Folder(0), "Rain");
        EXPECT_EQ(app.collapsedGroups.count("Rain"), 1u);
        EXPECT_TRUE(GetUndoHistory().undoStack.empty());
        EXPECT_TRUE(app.groupRenameSource.empty());
    }
}

// The primary index drops by one for each deleted event in front of it. With 1 and 3 deleted, 5
// becomes 3, 2 becomes 1 and 0 stays. A primary that is itself deleted, as 3 is, becomes -1. The
// whole delete is one undo step.
TEST_F(EventsListTest, DeleteGroupMovesThePrimaryEventByTheDeletedEventsBeforeIt) {
    struct Case {
        int32_t primary;
        int32_t after;
    };
    // Events 0..5; the group holds 1 and 3.
    for (const Case c : std::vector<Case>{{5, 3}, {2, 1}, {0, 0}, {3, -1}}) {
        Reset();
        for (int32_t i = 0; i < 6; ++i) Add(static_cast<float>(i), i == 1 || i == 3 ? "Doomed" : "");
        Rebuild();
        app.selectedEvents = {c.primary};
        app.primaryEventIndex = c.primary;
        DeleteGroup(app, project, engine, Group("Doomed"));
        EXPECT_EQ(project.events.size(), 4u);
        EXPECT_EQ(app.primaryEventIndex, c.after) << c.primary;
        EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
    }
}

TEST_F(EventsListTest, DropOnAFolderOrTheDropZoneMovesTheWholeSelection) {
    Add(1.0f, "Rain");
    Add(2.0f, "");
    Add(3.0f, "Wind");
    // Index 99 has no event and must be passed over without stopping the move of the other two.
    app.selectedEvents = {1, 2, 99};
    MoveSelectionToFolder(app, project, "Rain");
    EXPECT_EQ(Folder(0), "Rain");
    EXPECT_EQ(Folder(1), "Rain");
    EXPECT_EQ(Folder(2), "Rain");
    // An empty name takes the events out of their folders. Each move is one undo step however many
    // events it takes along, hence two steps at this point.
    MoveSelectionToFolder(app, project, "");
    EXPECT_EQ(Folder(1), "");
    EXPECT_EQ(Folder(2), "");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 2u);
    // A name of 64 or more characters is cut to 63.
    MoveSelectionToFolder(app, project, std::string(80, 'x'));
    EXPECT_EQ(Folder(1).size(), 63u);
}

// The first click on a row only selects it; further clicks on the only selected event open and
// close it through secondaryEventIndex, from -1 to 0 and back to -1.
TEST_F(EventsListTest, RowClicksOpenTheOnlySelectedEventAndEndASolo) {
    Add(1.0f, "");
    Add(2.0f, "");
    Rebuild();
    // The soloed layer and the engine's soloed block are separate indices. The click clears both
    // to -1 and keeps the layer, 4, in lastSoloLayer.
    app.auditionLayerIndex = 4;
    engine.soloBlock.store(2);
    ClickEventRow(app, project, engine, 0, {});
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_EQ(app.secondaryEventIndex, -1);
    EXPECT_EQ(engine.soloBlock.load(), -1);
    EXPECT_EQ(app.lastSoloLayer, 4);
    EXPECT_EQ(app.auditionLayerIndex, -1);
    ClickEventRow(app, project, engine, 0, {});
    EXPECT_EQ(app.secondaryEventIndex, 0);
    ClickEventRow(app, project, engine, 0, {});
    EXPECT_EQ(app.secondaryEventIndex, -1);
    ClickEventRow(app, project, engine, 1, {false, true, false});
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0, 1}));
    ClickEventRow(app, project, engine, 1, {});  // one of two selected: selects it alone, no unfolding
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{1}));
    EXPECT_EQ(app.secondaryEventIndex, -1);
}

// The body starts at the event's time less its sync offset, 10 - 1 = 9, and lasts 4 seconds, to
// 13. The fitted view leaves 0.2 seconds on each side: it starts at 8.8 and spans 4.4.
TEST_F(EventsListTest, DrawModeEndsOnSpotAndClipAndFitsOtherKinds) {
    const int32_t spot = Add(1.0f, "", kKindSpot);
    const int32_t bloom = Add(10.0f, "", kKindBloom);
    project.events[static_cast<size_t>(bloom)].syncOffset = 1.0f;
    project.events[static_cast<size_t>(bloom)].duration = 4.0f;  // body 9..13
    project.totalDuration = 60.0f;
    Rebuild();
    // Stands in for entering draw mode. The saved lane mode, 1, differs from the current one, 2,
    // so that the restore on leaving can be seen.
    auto arm = [&] {
        app.drawMode = true;
        app.drawModeSavedViewValid = true;
        app.drawModeSavedViewStart = 3.0f;
        app.drawModeSavedViewDuration = 7.0f;
        app.drawModeSavedLaneMode = 1;
        app.timelineLaneMode = 2;
    };
    arm();
    ClickEventRow(app, project, engine, bloom, {});
    EXPECT_TRUE(app.drawMode);
    EXPECT_FLOAT_EQ(app.drawModeExtentStart, 9.0f);
    EXPECT_FLOAT_EQ(app.drawModeExtentEnd, 13.0f);
    EXPECT_FLOAT_EQ(app.viewStart, 8.8f);
    EXPECT_FLOAT_EQ(app.viewDuration, 4.4f);
    // Leaving draw mode puts back the view and lane mode saved on entry, not the fitted ones, and
    // marks the saved view as used up.
    ClickEventRow(app, project, engine, spot, {});
    EXPECT_FALSE(app.drawMode);
    EXPECT_FALSE(app.drawModeSavedViewValid);
    EXPECT_FLOAT_EQ(app.viewStart, 3.0f);
    EXPECT_FLOAT_EQ(app.viewDuration, 7.0f);
    EXPECT_EQ(app.timelineLaneMode, 1);
}

// The sum 3600 + 61.5 is 01:01:01 and half a second, which at 25 fps is 12.5 frames and shows as
// 13. A start of -10 with an event at 2 gives -8, shown as zero. A frame rate of 0 still gives a
// readable time, with no frames.
TEST_F(EventsListTest, RowTimecodeAddsTheStartAndReadsZeroBeforeIt) {
    struct Case {
        float startTC, time, fps;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0.0f, 0.0f, 25.0f, "00:00:00:00"},
        {-10.0f, 2.0f, 25.0f, "00:00:00:00"},
        {3600.0f, 61.5f, 25.0f, "01:01:01:13"},
        {0.0f, 1.0f, 0.0f, "00:00:01:00"},
    };
    for (const Case& c : cases) {
        project.startTC = c.startTC;
        project.fps = c.fps;
        Event e;
        e.time = c.time;
        char text[16];
        EXPECT_STREQ(EventRowTimecode(project, e, text, sizeof(text)), c.text);
    }
    project.startTC = 0.0f;
}

// Red is the lowest byte and alpha the highest, so 200 shows as 0xC8. Weights beyond the ramp take
// its end colours, as -1 and 2 do. The middle colour is at 0.5, and since 0.3 is halfway to it,
// the low end is at 0.1; the red there is (68 + 33) / 2 = 50 in whole numbers.
TEST_F(EventsListTest, MarkColoursFollowTheViridisRamp) {
    EXPECT_EQ(WeightMarkColor(-1.0f, 200), 0xC8540144u);
    EXPECT_EQ(WeightMarkColor(0.5f, 200), 0xC88C9121u);
    EXPECT_EQ(WeightMarkColor(2.0f, 255), 0xFF25E7FDu);
    const uint32_t quarter = WeightMarkColor(0.3f, 200);  // halfway from low to mid
    EXPECT_EQ(quarter & 0xFFu, (68u + 33u) / 2u);
    EXPECT_EQ(MoveEventsLabel(1), "Move 1 event");
    EXPECT_EQ(MoveEventsLabel(3), "Move 3 events");
}

}  // namespace
