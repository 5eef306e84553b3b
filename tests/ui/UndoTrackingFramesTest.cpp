// Frames of the running program that edit nothing must leave the project's lists tracked against the last
// undo snapshot with no element marked: otherwise every command's snapshot in the real program would
// compare the whole project again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "app/FrameSteps.h"
#include "audio/AudioEngine.h"
#include "model/EditingFixtures.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "support/ImGuiHarness.h"

namespace {

// Collects the marked positions in rising order, so a failed comparison prints which elements were
// touched. The list comes in as const, so the check itself marks nothing.
template <typename T>
std::vector<std::size_t> TouchedIndices(const TrackedList<T>& list) {
    std::vector<std::size_t> touched;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list.Touched(i)) touched.push_back(i);
    }
    return touched;
}

// Sets up a project with events, layers, a scene and a link, so that frames have something to read
// and follow. Both tests keep the same order: settle the scene link, push a snapshot, run frames,
// then look for marks. An edit between the snapshot and the check would show as a touched element.
class UndoTrackingFrames : public ::testing::Test {
protected:
    void SetUp() override {
        NewProject();
        editing_test::ResetEditingState();
        Project& p = GetProject();
        for (int i = 0; i < 6; ++i) editing_test::AddSpot(p, 2.0f * static_cast<float>(i), "door " + std::to_string(i));
        AddEvent(p, 3.0f, kKindBed, 0.3f);
        // After the six spots at 0 to 10 s and the bed, this event has index 7, the one linked to
        // the scene below.
        AddEvent(p, 5.0f, kKindFill, 0.3f);
        for (int l = 0; l < 16; ++l) {
            // The first argument runs through 0 to 7 twice, matching the indices of the eight
            // events.
            p.results.push_back(editing_test::MakeLayer(l % 8, 0.5f * static_cast<float>(l), "take" + std::to_string(l)));
        }
        p.hasResults = true;
        // A scene with a linked event: the frame follows the link every time.
        p.scenes.push_back(Scene{});
        p.scenes.back().name.Set("Hall");
        p.scenes.back().inTime = 4.0f;
        p.scenes.back().outTime = 9.0f;
        // The event was added at 5 s and the scene starts at 4 s, so the first follow really moves
        // it.
        p.events[7].sceneLink = 0;
        AppState& app = GetAppState();
        app.selectedEvents = {1, 2};
        app.primaryEventIndex = 1;
        app.sidePanelTab = kTabEvents;
        app.showLauncher = false;
    }
    void TearDown() override {
        editing_test::ResetEditingState();
        NewProject();
        GetAppState().toastText.clear();
        GetAppState().toastTimer = 0.0f;
    }

    void ExpectTrackedAndUntouched(const char* after) {
        const Project& p = GetProject();
        const UndoHistory& h = GetUndoHistory();
        // Stops here on an empty history, since back() on an empty stack is undefined.
        ASSERT_FALSE(h.undoStack.empty());
        // Compares against the newest snapshot itself: lists tracked against an older one would
        // fail even with no element marked.
        EXPECT_TRUE(EventsTrackedAgainst(p, &h.undoStack.back())) << after;
        EXPECT_TRUE(LayersTrackedAgainst(p, &h.undoStack.back())) << after;
        EXPECT_EQ(TouchedIndices(p.events), std::vector<std::size_t>{}) << after;
        EXPECT_EQ(TouchedIndices(p.results), std::vector<std::size_t>{}) << after;
    }
};

TEST_F(UndoTrackingFrames, WholeFramesWithoutAnEditLeaveTheListsTrackedAndUntouched) {
    ImGuiHarness ui;
    ui.Frames(3, DrawUI);  // the first frames settle the project (the linked event follows its scene)
    EXPECT_EQ(GetProject().events[7].time, 4.0f);
    // Taken only after the link has settled; a snapshot before that would leave event 7 marked by
    // the move to 4 s.
    PushUndo();
    ExpectTrackedAndUntouched("the snapshot");
    ui.Frames(4, DrawUI);
    ExpectTrackedAndUntouched("frames with the Events tab");
    GetAppState().isPlaying = true;
    ui.Frames(3, DrawUI);
    GetAppState().isPlaying = false;
    ui.Frames(1, DrawUI);
    ExpectTrackedAndUntouched("frames while playing");
}

TEST_F(UndoTrackingFrames, TheFrameStepsMarkNothingAndAMovedSceneMarksItsEventOnly) {
    Project& p = GetProject();
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    // Moves the linked event before the snapshot, so the same call inside the loop finds nothing
    // left to change.
    FollowSceneLinks(p);
    PushUndo();
    // Ready blocks, an auditioned layer and running playback are set together so the clock steps
    // run in a playing state. All three are put back before the check.
    engine.blocksReady.store(true);
    app.auditionLayerIndex = 3;
    app.isPlaying = true;
    for (int frame = 0; frame < 4; ++frame) {
        FollowSceneLinks(p);
        PlaybackClockInputs clock;
        clock.deltaTime = 1.0f / 60.0f;
        RunPlaybackClock(app, p, engine, GetVideoPlayer(), clock);
        TickToast(app, 1.0f / 60.0f);
    }
    app.isPlaying = false;
    app.auditionLayerIndex = -1;
    engine.blocksReady.store(false);
    ExpectTrackedAndUntouched("the frame steps");

    // Only the scene is changed here; the event's new time comes from FollowSceneLinks, which has
    // to mark index 7 and leave the other seven events alone.
    p.scenes[0].inTime = 5.0f;
    FollowSceneLinks(p);
    EXPECT_EQ(TouchedIndices(p.events), std::vector<std::size_t>{7});
    // Read through as_const, so that looking at the time is not a mutable access to the tracked
    // list.
    EXPECT_EQ(std::as_const(p.events)[7].time, 5.0f);
}

}  // namespace
