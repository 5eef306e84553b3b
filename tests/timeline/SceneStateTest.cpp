// The scene operations without a display: sorted insertion with links and editor indices following their
// scenes, creation from the work area and from a drag, splitting, deleting with backgrounds and render
// blocks, the edge drag's snapping and limits, focus, the work-area candidate and the hint's fade.

#include "ui/timeline/SceneState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "app/CommandFixtures.h"
#include "builder/RenderCache.h"
#include "model/Scenes.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/TimelineViewState.h"

using command_test::AddBuiltEvent;

namespace {

// Works on the process-wide app state, project and engine, so Reset() runs before and after a
// test. Some tests also call it for each row of a table.
class SceneStateTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Covers the scene-related fields on top of ResetCommandState. An index of -1 means no scene,
    // and a saved focus view of -1 means that no view is saved. The frame rate and length are set
    // last so that the shared reset cannot overwrite them; at 25 frames a second a frame is 0.04
    // s, which the expected times below rely on.
    void Reset() {
        command_test::ResetCommandState();
        app.renamingScene = -1;
        app.sceneRecipeTarget = -1;
        app.sceneDropTarget = -1;
        app.hoverScene = -1;
        app.sceneNameEditing = false;
        app.sceneNameEditFocus = false;
        app.sceneRenameThenBackground = false;
        app.sceneFocusSavedStart = app.sceneFocusSavedLength = -1.0f;
        project.fps = 25.0f;
        project.totalDuration = 100.0f;
    }
    // Appends without sorting, so the tests add their scenes in time order themselves. The index
    // returned is good until a scene is inserted or deleted before it.
    int32_t AddScene(const char* name, float in, float out) {
        Scene s;
        s.name.Set(name);
        s.inTime = in;
        s.outTime = out;
        project.scenes.push_back(s);
        return static_cast<int32_t>(project.scenes.size()) - 1;
    }
    std::string Name(int32_t scene) const { return std::string(project.scenes[static_cast<size_t>(scene)].name.view()); }
    // Follows the link to the scene's name, so a check still holds when the scene's index changes.
    // An unlinked event gives "-".
    std::string LinkedName(int32_t event) const {
        const int32_t link = project.events[static_cast<size_t>(event)].sceneLink;
        return link < 0 ? std::string("-") : Name(link);
    }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

TEST_F(SceneStateTest, InsertedScenesKeepEveryLinkAndEditorIndexOnItsScene) {
    struct Case {
        float in;
        int32_t expectedIndex;
    };
    // With "A" at 10 s and "B" at 30 s, a start of 25 goes between them. An equal start goes after
    // the scene already there, so 10 gives index 1 and not 0.
    const Case cases[] = {{0.0f, 0}, {25.0f, 1}, {50.0f, 2}, {10.0f, 1}};  // the last ties with "A"
    for (const Case& c : cases) {
        Reset();
        project.scenes.clear();
        project.events.clear();
        AddScene("A", 10.0f, 20.0f);
        AddScene("B", 30.0f, 40.0f);
        // Events 0 to 3 link to A, B, nothing and B, so the insertion must shift links, leave some
        // alone and keep -1 as it is.
        for (const int32_t link : {0, 1, -1, 1}) {
            const int32_t e = AddEvent(project, 1.0f, kKindSpot, 0.5f);
            project.events[static_cast<size_t>(e)].sceneLink = link;
        }
        app.selectedScene = 1;
        app.renamingScene = 0;
        app.sceneRecipeTarget = 1;
        app.sceneDropTarget = 0;
        Scene added;
        added.name.Set("New");
        added.inTime = c.in;
        added.outTime = c.in + 5.0f;
        // One entry for each of the two old scenes and a last one for the added scene, so map[2]
        // is where "New" landed.
        const std::vector<int32_t> map = InsertSceneSorted(app, project, added);
        ASSERT_EQ(map.size(), 3u);
        EXPECT_EQ(map[2], c.expectedIndex) << c.in;
        EXPECT_EQ(Name(c.expectedIndex), "New");
        EXPECT_EQ(LinkedName(0), "A") << c.in;
        EXPECT_EQ(LinkedName(1), "B") << c.in;
        EXPECT_EQ(LinkedName(2), "-") << c.in;
        EXPECT_EQ(LinkedName(3), "B") << c.in;
        // Compared by name because the index may change: with "New" at 0 or 1, "B" moves from 1 to
        // 2 and these fields must follow.
        EXPECT_EQ(Name(app.selectedScene), "B") << "a rename or popup in progress stays on its scene";
        EXPECT_EQ(Name(app.renamingScene), "A");
        EXPECT_EQ(Name(app.sceneRecipeTarget), "B");
        EXPECT_EQ(Name(app.sceneDropTarget), "A");
    }
}

TEST_F(SceneStateTest, ACreationDragStaysInTheGapBetweenItsNeighbours) {
    AddScene("A", 2.0f, 4.0f);
    AddScene("B", 8.0f, 10.0f);
    struct Case {
        float t, lower, upper;
    };
    // The gap runs from the end of the scene before to the start of the scene after, with 0 and
    // the total duration as outer limits. A time exactly on an end belongs to the gap behind it:
    // 4.0 gives 4 to 8.
    const Case gaps[] = {{6.0f, 4.0f, 8.0f}, {1.0f, 0.0f, 2.0f}, {12.0f, 10.0f, 100.0f}, {4.0f, 4.0f, 8.0f}};
    for (const Case& c : gaps) {
        const SceneGap gap = SceneGapAround(project, c.t, project.totalDuration);
        EXPECT_EQ(gap.lower, c.lower) << c.t;
        EXPECT_EQ(gap.upper, c.upper) << c.t;
    }
    // 10 points per second from x = 0: a drag from the gap over both neighbours stops at their edges.
    app.viewStart = 0.0f;
    app.viewDuration = 100.0f;
    const TimelineTrackArea area{0.0f, 1000.0f};
    const SceneGap gap = SceneGapAround(project, 6.0f, project.totalDuration);
    // x 20 is 2 s and x 95 is 9.5 s, both outside the gap, so they stop at 4 and 8. x 61.3 is 6.13
    // s or 153.25 frames, which snaps to frame 153, 6.12 s.
    EXPECT_EQ(SceneCreateTimeAt(app, area, 20.0f, project.totalDuration, project.fps, gap), 4.0f);
    EXPECT_EQ(SceneCreateTimeAt(app, area, 95.0f, project.totalDuration, project.fps, gap), 8.0f);
    EXPECT_NEAR(SceneCreateTimeAt(app, area, 61.3f, project.totalDuration, project.fps, gap), 6.12f, 1e-5f)
        << "frame-snapped";
}

TEST_F(SceneStateTest, ADragShorterThanTwoFramesCreatesNothingAndALongerOneANamedSelectedSceneInRename) {
    AddScene("A", 20.0f, 30.0f);
    AddScene("B", 40.0f, 50.0f);
    // A selected scene with its work area is set up first, so the refused drag below has something
    // to clear.
    app.selectedScene = 0;
    app.workAreaIn = 20.0f;
    app.workAreaOut = 30.0f;
    app.sceneDrawArmed = true;
    EXPECT_FALSE(EndSceneCreationDrag(app, project, 5.0f, 5.04f, 25.0f));
    EXPECT_EQ(project.scenes.size(), 2u);
    EXPECT_EQ(app.selectedScene, -1);
    EXPECT_EQ(app.workAreaIn, -1.0f);
    EXPECT_TRUE(app.sceneDrawArmed) << "armed until a scene is made";

    // Exactly two frames is long enough. In float 5.08 - 5 comes out slightly under 0.08, so a
    // bare comparison of the length with two frames would refuse this drag.
    EXPECT_TRUE(EndSceneCreationDrag(app, project, 5.0f, 5.08f, 25.0f));
    ASSERT_EQ(project.scenes.size(), 3u);
    // The number comes from the count of scenes, not from the position: this is the third scene,
    // yet it sorts to index 0 because it starts before "A".
    EXPECT_EQ(Name(0), "Scene 3");
    EXPECT_EQ(app.selectedScene, 0);
    EXPECT_EQ(app.workAreaIn, 5.0f);
    EXPECT_EQ(app.workAreaOut, 5.08f);
    EXPECT_EQ(app.renamingScene, 0);
    EXPECT_EQ(std::string(app.sceneNameInline.view()), "Scene 3");
    EXPECT_TRUE(app.sceneNameEditFocus);
    EXPECT_TRUE(app.sceneRenameThenBackground);
    EXPECT_FALSE(app.sceneDrawArmed);
    // A scene made by dragging starts without keywords, unlike one made from the work area, which
    // takes the words in sceneNameBuffer.
    EXPECT_TRUE(project.scenes[0].keywords.empty());

    app.sceneNameInline.Set("Hall");
    // The end of the rename reads sceneRenameThenBackground, passes the scene on to
    // sceneRecipeTarget and lowers the flag, so a later rename does not open the popup again.
    EndSceneRename(app, project, true);
    EXPECT_EQ(Name(0), "Hall");
    EXPECT_EQ(app.renamingScene, -1);
    EXPECT_EQ(app.sceneRecipeTarget, 0) << "the background popup follows a new scene's rename";
    EXPECT_FALSE(app.sceneRenameThenBackground);
}

TEST_F(SceneStateTest, SplittingCutsOnAFrameOutsideTwoFramesOfTheEdgesAndKeepsTheFirstHalfSelected) {
    struct Case {
        float playhead;
        bool splits;
        float cut;
    };
    // The scene covers frames 250 to 500. 10.04 s is frame 251 and 10.06 s is 251.5, both too
    // close to the start, while 10.12 s is frame 253 and splits. 14.013 s is 350.3 frames, so the
    // cut falls on 350, which is 14.0 s. 19.95 s is 498.75 and too close to the end; 19.88 s is
    // frame 497 and splits.
    const Case cases[] = {
        {10.04f, false, 0.0f}, {10.06f, false, 0.0f}, {10.12f, true, 10.12f}, {14.013f, true, 14.0f},
        {19.95f, false, 0.0f}, {19.88f, true, 19.88f},
    };
    for (const Case& c : cases) {
        Reset();
        project.scenes.clear();
        AddScene("Street", 10.0f, 20.0f);
        AddScene("Later", 30.0f, 40.0f);
        project.scenes[0].keywords.Set("traffic rain");
        app.selectedScene = 0;
        app.playheadTime = c.playhead;
        // Asked before the split, which changes the scene; the two must give the same answer.
        EXPECT_EQ(CanSplitSelectedScene(app, project), c.splits) << c.playhead;
        EXPECT_EQ(SplitSceneAtPlayhead(app, project), c.splits) << c.playhead;
        if (!c.splits) {
            EXPECT_EQ(project.scenes.size(), 2u);
            continue;
        }
        ASSERT_EQ(project.scenes.size(), 3u);
        EXPECT_EQ(Name(0), "Street");
        EXPECT_EQ(Name(1), "Street (B)");
        EXPECT_EQ(Name(2), "Later");
        EXPECT_NEAR(project.scenes[0].outTime, c.cut, 1e-5f);
        // Compared exactly: both halves have to hold the same float, or a tiny gap or overlap
        // would appear at the cut.
        EXPECT_EQ(project.scenes[1].inTime, project.scenes[0].outTime);
        EXPECT_EQ(project.scenes[1].outTime, 20.0f);
        const float frames = project.scenes[0].outTime * 25.0f;
        EXPECT_NEAR(frames, std::round(frames), 1e-3f) << "on a frame boundary";
        EXPECT_EQ(std::string(project.scenes[1].keywords.view()), "traffic rain");
        EXPECT_EQ(app.selectedScene, 0);
        EXPECT_EQ(app.workAreaIn, 10.0f);
        // The work area shrinks to the first half together with the selection.
        EXPECT_EQ(app.workAreaOut, project.scenes[0].outTime);
    }
    // The second half's name is cut to 63 characters like any scene name: a full-length name keeps it whole.
    Reset();
    project.scenes.clear();
    // With " (B)" added the name would be 67 characters. The cut at 63 takes off the whole suffix,
    // so both halves carry the same name.
    AddScene(std::string(63, 'n').c_str(), 0.0f, 10.0f);
    app.selectedScene = 0;
    app.playheadTime = 5.0f;
    ASSERT_TRUE(SplitSceneAtPlayhead(app, project));
    EXPECT_EQ(Name(1), std::string(63, 'n'));
}

TEST_F(SceneStateTest, DeletingASceneRemovesOnlyItsBackgroundsWithTheirBlocksAndLowersLaterLinks) {
    AddScene("A", 0.0f, 5.0f);
    AddScene("B", 5.0f, 10.0f);
    AddScene("C", 10.0f, 15.0f);
    // sceneFill is what separates a background, which is deleted with its scene, from an event
    // that is merely linked and survives.
    const auto link = [this](int32_t e, int32_t scene, bool background) {
        project.events[static_cast<size_t>(e)].sceneLink = scene;
        project.events[static_cast<size_t>(e)].sceneFill = background;
    };
    // The events get the indices 0 to 4 in this order. Their layer counts, the third argument, add
    // up to 1 + 2 + 1 + 1 + 1 = 6 blocks. Deleting scene B takes the two of its Fill and the one
    // of its Bed, which leaves 3.
    const int32_t before = AddBuiltEvent(1.0f, kKindSpot, 1, 0.01f);  // unlinked
    const int32_t fillB = AddBuiltEvent(5.0f, kKindFill, 2, 0.01f);
    link(fillB, 1, true);
    const int32_t spotB = AddBuiltEvent(6.5f, kKindSpot, 1, 0.01f);
    link(spotB, 1, false);
    const int32_t bedB = AddBuiltEvent(5.0f, kKindBed, 1, 0.01f);
    link(bedB, 1, true);
    const int32_t fillC = AddBuiltEvent(10.0f, kKindFill, 1, 0.01f);
    link(fillC, 2, true);
    ASSERT_TRUE(CheckRenderCacheIntegrity(engine, project));
    // Holds events 1, 2 and 4. Events 1 and 3 are deleted, so 1 drops out, 2 becomes 1 and 4
    // becomes 2. The primary event goes from 4 to 2 in the same way.
    app.selectedEvents = {fillB, spotB, fillC};
    app.primaryEventIndex = fillC;
    app.selectedScene = 1;
    app.workAreaIn = 5.0f;
    app.workAreaOut = 10.0f;
    app.sceneFocusSavedStart = 3.0f;
    app.sceneFocusSavedLength = 12.0f;
    // One index points past the deleted scene and the next at the scene itself: the first has to
    // go down by one, the second to -1.
    app.renamingScene = 2;
    app.sceneRecipeTarget = 1;
    app.viewStart = 5.0f;
    app.viewDuration = 5.0f;

    ASSERT_TRUE(DeleteScene(app, project, engine));
    ASSERT_EQ(project.scenes.size(), 2u);
    EXPECT_EQ(Name(1), "C");
    ASSERT_EQ(project.events.size(), 3u);
    EXPECT_EQ(project.events[0].shape, kKindSpot);
    EXPECT_EQ(project.events[1].shape, kKindSpot);
    EXPECT_EQ(project.events[1].sceneLink, -1) << "unlinked";
    EXPECT_EQ(project.events[1].time, 6.5f) << "and left where it was";
    EXPECT_EQ(project.events[2].sceneLink, 1) << "C moved down by one";
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{1, 2}));
    EXPECT_EQ(app.primaryEventIndex, 2);
    EXPECT_EQ(project.results.size(), 3u);
    EXPECT_EQ(engine.blocks.size(), 3u) << "the backgrounds' blocks are gone";
    // Follows each block to its result and on to the event. Removing two events shifts both kinds
    // of index, and a missed one would tie a block to the wrong event.
    for (const RenderBlock& block : engine.blocks) {
        EXPECT_EQ(project.results[static_cast<size_t>(block.resultIndex)].eventIdx, block.eventIndex);
    }
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
    // The blocks are taken out in place, unlike a background removed through
    // pendingBackgroundRemoval, which marks the cache stale.
    EXPECT_FALSE(app.busyJob.renderCacheStale.load()) << "no rebuild needed";
    EXPECT_EQ(app.selectedScene, -1);
    EXPECT_EQ(app.workAreaIn, -1.0f);
    EXPECT_EQ(app.workAreaOut, -1.0f);
    EXPECT_EQ(app.sceneFocusSavedStart, -1.0f);
    EXPECT_EQ(app.viewStart, 5.0f) << "the view stays";
    EXPECT_EQ(app.renamingScene, 1) << "the rename in progress stays on C";
    EXPECT_EQ(app.sceneRecipeTarget, -1) << "the popup of the deleted scene closes";
    (void)before;

    // Scene and events have to come back together; a separate step for the backgrounds would leave
    // fewer than 5 events here.
    Undo();
    EXPECT_EQ(project.scenes.size(), 3u) << "one undo step brings it back";
    EXPECT_EQ(project.events.size(), 5u);
}

TEST_F(SceneStateTest, ARenameIsAnUndoStepOfItsOwnSoUndoTakesItBackAlone) {
    AddScene("Street", 10.0f, 20.0f);
    const int32_t fill = AddSceneFillEvent(project, 0);
    // Empties the history so that the stack sizes below count the steps of this test alone.
    ClearUndoHistory();
    UndoHistory& history = GetUndoHistory();
    // The state after each step, checked after every Undo and Redo: scene names in order and the Fill's folder.
    struct State {
        std::vector<std::string> scenes;
        std::string folder;
    };
    auto now = [&] {
        State s;
        for (int32_t i = 0; i < static_cast<int32_t>(project.scenes.size()); ++i) s.scenes.push_back(Name(i));
        // The index in fill stays valid through every Undo and Redo here, because no step adds or
        // removes an event.
        s.folder = std::string(project.events[static_cast<size_t>(fill)].folder.view());
        return s;
    };
    auto expect = [&](const State& want, const char* when) {
        const State got = now();
        EXPECT_EQ(got.scenes, want.scenes) << when;
        EXPECT_EQ(got.folder, want.folder) << when;
    };
    const State start = now();

    // Create scene B: one step; its rename ends with the name it was given, which is no step.
    app.sceneDrawArmed = true;
    // 50 to 60 s lies after "Street", so the new scene gets index 1 and A keeps index 0.
    ASSERT_TRUE(EndSceneCreationDrag(app, project, 50.0f, 60.0f, 25.0f));
    ASSERT_EQ(app.renamingScene, 1);
    // The inline buffer still holds "Scene 2", the name the scene already has.
    EndSceneRename(app, project, true);
    EXPECT_EQ(history.undoStack.size(), 1u) << "an unchanged name makes no step";
    const State created = now();
    EXPECT_EQ(created.scenes, (std::vector<std::string>{"Street", "Scene 2"}));

    // Rename scene A: a step of its own, with its background's folder.
    StartSceneRename(app, project, 0, false);
    app.sceneNameInline.Set("Alley");
    // The step recorded here has to hold the state with B in it and A under its old name. If it
    // held an earlier state, the first Undo would take B away as well.
    EndSceneRename(app, project, true);
    EXPECT_EQ(history.undoStack.size(), 2u);
    const State renamed = now();
    EXPECT_EQ(renamed.scenes, (std::vector<std::string>{"Alley", "Scene 2"}));
    EXPECT_EQ(renamed.folder, "Alley");

    Undo();
    expect(created, "one Undo takes back the rename alone; B stays");
    Undo();
    expect(start, "the second Undo takes back B");
    Redo();
    expect(created, "Redo brings B back with A's old name");
    Redo();
    expect(renamed, "Redo renames A again");
    Undo();
    expect(created, "Undo after Redo");
    // Two steps were redone and one undone again, so just the rename is left to redo.
    EXPECT_EQ(history.redoStack.size(), 1u);
}

TEST_F(SceneStateTest, AnEdgeDragSnapsWithinEightPointsAndStopsAFrameBeforeTheOtherEdge) {
    AddScene("A", 10.0f, 20.0f);
    AddScene("B", 30.0f, 40.0f);
    app.viewStart = 0.0f;
    app.viewDuration = 100.0f;
    const TimelineTrackArea area{0.0f, 1000.0f};  // 10 points per second
    struct Case {
        int32_t edge;
        float x;
        float in, out, playhead;
    };
    // Edge 0 is the start and 1 the end. x 292.5 is 29.25 s, 7.5 points from B's start at x 300,
    // so it snaps to 30. x 291.5 is 29.15 s or 728.75 frames, out of reach, and goes to frame 729,
    // 29.16 s.
    const Case cases[] = {
        {1, 250.0f, 10.0f, 25.0f, 25.0f},    // free
        {1, 292.5f, 10.0f, 30.0f, 30.0f},    // 7.5 points from B's in: snaps
        {1, 291.5f, 10.0f, 29.16f, 29.16f},  // 8.5 points: free, frame-snapped
        {1, 397.0f, 10.0f, 40.0f, 40.0f},    // B's out
        {1, 50.0f, 10.0f, 10.04f, 5.0f},     // out before in: a frame after it
        {0, 350.0f, 19.96f, 20.0f, 35.0f},   // in past out: a frame before it
        {0, -40.0f, 0.0f, 20.0f, 0.0f},      // clamped to the timeline
    };
    for (const Case& c : cases) {
        // The drag moves the scene itself, so each row starts again from 10 to 20 s.
        project.scenes[0].inTime = 10.0f;
        project.scenes[0].outTime = 20.0f;
        app.selectedScene = 0;
        const float t = DragSceneEdge(app, project, area, 0, c.edge, c.x, project.fps);
        EXPECT_NEAR(project.scenes[0].inTime, c.in, 1e-4f) << c.x;
        EXPECT_NEAR(project.scenes[0].outTime, c.out, 1e-4f) << c.x;
        // The returned time follows the pointer after snapping, not the limited edge: an end
        // dragged to x 50 stops at 10.04 s while the returned time is 5 s.
        EXPECT_NEAR(t, c.playhead, 1e-4f) << c.x;
        EXPECT_EQ(app.workAreaIn, project.scenes[0].inTime) << "the selected scene takes the work area along";
        EXPECT_EQ(app.workAreaOut, project.scenes[0].outTime);
    }
}

TEST_F(SceneStateTest, FocusZoomsToTheSelectedSceneAndTheSecondCallRestoresTheView) {
    AddScene("A", 12.0f, 18.0f);
    app.viewStart = 0.0f;
    app.viewDuration = 60.0f;
    ToggleSceneFocus(app, project);
    EXPECT_EQ(app.viewStart, 0.0f) << "nothing without a selected scene";
    app.selectedScene = 0;
    ToggleSceneFocus(app, project);
    // The view becomes exactly the scene: it starts at 12 s and is 18 - 12 = 6 s long. The old
    // view is kept in the saved pair, and a start of -1 there tells the next call that there is
    // nothing to restore.
    EXPECT_EQ(app.viewStart, 12.0f);
    EXPECT_EQ(app.viewDuration, 6.0f);
    EXPECT_EQ(app.sceneFocusSavedStart, 0.0f);
    EXPECT_EQ(app.sceneFocusSavedLength, 60.0f);
    ToggleSceneFocus(app, project);
    EXPECT_EQ(app.viewStart, 0.0f);
    EXPECT_EQ(app.viewDuration, 60.0f);
    EXPECT_EQ(app.sceneFocusSavedStart, -1.0f);

    // Focuses again, so that a view is saved when the selection is cleared.
    ToggleSceneFocus(app, project);
    ClearSceneSelection(app);
    EXPECT_EQ(app.sceneFocusSavedStart, -1.0f) << "leaving the scene forgets the saved view";
    EXPECT_EQ(app.workAreaIn, -1.0f);
}

TEST_F(SceneStateTest, GoingToASceneSelectsItMovesTheStoppedPlayheadAndTakesItsKeywords) {
    AddScene("A", 12.0f, 18.0f);
    AddScene("B", 20.0f, 30.0f);
    project.scenes[1].keywords.Set("forest wind");
    // Words from before, to tell a scene that leaves the buffer alone from one that fills it.
    app.sceneNameBuffer.Set("old words");
    GoToScene(app, project, GetVideoPlayer(), 0);
    EXPECT_EQ(app.selectedScene, 0);
    EXPECT_EQ(app.playheadTime, 12.0f);
    EXPECT_EQ(std::string(app.sceneNameBuffer.view()), "old words") << "a scene without keywords leaves them";
    app.isPlaying = true;
    // Differs from B's start at 20 s, so a playhead moved during playback would be noticed.
    app.playheadTime = 3.0f;
    GoToScene(app, project, GetVideoPlayer(), 1);
    EXPECT_EQ(app.playheadTime, 3.0f) << "playback keeps its place";
    EXPECT_EQ(app.workAreaIn, 20.0f);
    EXPECT_EQ(app.workAreaOut, 30.0f);
    EXPECT_EQ(std::string(app.sceneNameBuffer.view()), "forest wind");
}

TEST_F(SceneStateTest, TheWorkAreaIsOfferedUntilASceneSpansItWithinAHundredthOfASecond) {
    app.workAreaIn = 10.0f;
    app.workAreaOut = 20.0f;
    EXPECT_TRUE(WorkAreaIsSceneCandidate(app, project));
    struct Case {
        float in, out;
        bool offered;
    };
    // Both ends have to match within 0.01 s for the offer to go away: 10.009 and 19.992 are off by
    // 0.009 and 0.008 and count as the same span, while 0.02 at either end alone keeps the offer.
    const Case cases[] = {{10.0f, 20.0f, false}, {10.009f, 19.992f, false}, {10.02f, 20.0f, true}, {10.0f, 19.98f, true}};
    for (const Case& c : cases) {
        project.scenes.clear();
        AddScene("S", c.in, c.out);
        EXPECT_EQ(WorkAreaIsSceneCandidate(app, project), c.offered) << c.in << " " << c.out;
    }
    project.scenes.clear();
    // The scene list is empty here, so the selection index by itself withdraws the offer.
    app.selectedScene = 0;
    EXPECT_FALSE(WorkAreaIsSceneCandidate(app, project)) << "not while a scene is selected";
    app.selectedScene = -1;
    app.workAreaOut = -1.0f;
    EXPECT_FALSE(WorkAreaIsSceneCandidate(app, project)) << "nor without a work area";
}

TEST_F(SceneStateTest, ANewSceneFromTheWorkAreaOfASelectedSceneIsASecondOneOfTheSameSpan) {
    AddScene("Room", 10.0f, 20.0f);
    const int32_t fill = AddSceneFillEvent(project, 0);
    app.selectedScene = 0;
    app.workAreaIn = 10.0f;
    app.workAreaOut = 20.0f;
    // Longer than a scene's keywords can be; 127 characters of it arrive.
    app.sceneNameBuffer.Set(std::string(140, 'k'));
    CreateSceneFromWorkArea(app, project);
    ASSERT_EQ(project.scenes.size(), 2u);
    EXPECT_EQ(Name(0), "Room");
    // Equal starts put the new scene behind the one already there, so "Room" keeps index 0 and the
    // Fill's link to it does not change.
    EXPECT_EQ(Name(1), "Scene 2");
    EXPECT_EQ(project.scenes[1].inTime, 10.0f);
    EXPECT_EQ(project.scenes[1].outTime, 20.0f);
    EXPECT_EQ(project.scenes[1].keywords.view().size(), 127u);
    EXPECT_EQ(app.selectedScene, 0) << "the first of the two in the sorted list";
    EXPECT_EQ(app.renamingScene, 0);
    EXPECT_TRUE(app.sceneRenameThenBackground);
    EXPECT_EQ(project.events[static_cast<size_t>(fill)].sceneLink, 0);
}

TEST_F(SceneStateTest, TheHintFadesInWithinAQuarterSecondAndOutAsQuickly) {
    float hint = 0.0f;
    int32_t frames = 0;
    // The limit of 100 frames ends the loop if the hint never reaches 1.
    while (hint < 1.0f && frames < 100) {
        hint = StepSceneHint(hint, 1.0f / 60.0f, true);
        ++frames;
    }
    // A quarter second is 15 frames at 60 a second; the sixteenth allows for rounding in the
    // summed float steps.
    EXPECT_LE(frames, 16) << "0.25 s at 60 frames a second";
    EXPECT_EQ(hint, 1.0f);
    for (int32_t i = 0; i < 16; ++i) hint = StepSceneHint(hint, 1.0f / 60.0f, false);
    // Exactly 0: the last step has to stop there and not go below.
    EXPECT_EQ(hint, 0.0f);
    EXPECT_EQ(StepSceneHint(0.5f, -1.0f, true), 0.5f) << "a negative frame time changes nothing";
}
