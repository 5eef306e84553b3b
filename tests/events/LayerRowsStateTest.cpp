// The layer rows without a display: mute and the ban that keeps a disliked sound silent, like and
// dislike, the volume, the audition, the name's cut, and the three layer-sound jobs with the layer found
// again by its id.

#include "ui/events/LayerRowsState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/CommandFixtures.h"
#include "app/LayerSoundJobs.h"
#include "app/ShellTestState.h"
#include "library/LibraryManager.h"
#include "model/EventOps.h"
#include "model/LayerHistory.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

using command_test::AddBuiltEvent;

namespace {

// Besides the shared state, TearDown clears the libraries, because the job tests below fill them
// with a file of their own.
class LayerRowsTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override {
        Reset();
        GetLibraryManager().libraries.clear();
    }
    // Also called in the middle of a test that builds several events in turn. The revision goes
    // back to zero so that tests can compare it with fixed numbers.
    void Reset() {
        ResetShellState();
        command_test::ResetCommandState();
        app.banMutedLayers.clear();
        app.auditionLayerIndex = -1;
        app.lastSoloLayer = -1;
        project.listRevision = 0;
    }
    // Event 0 with three layers: 0 and 2 play rain.wav, 1 plays wind.wav.
    void ThreeLayers(int32_t kind = kKindSpot) {
        // Blocks 0 to 2 follow the layers' order. Two layers share one file because a ban works by
        // file, so disliking layer 0 must also reach layer 2.
        AddBuiltEvent(1.0f, kind, 3, 0.01f);
        for (int32_t i = 0; i < 3; ++i) {
            project.results[static_cast<size_t>(i)].filepath = i == 1 ? "/s/wind.wav" : "/s/rain.wav";
            project.results[static_cast<size_t>(i)].name = i == 1 ? "wind" : "rain";
        }
    }
    bool BlockMuted(int32_t layer) const {
        for (const RenderBlock& b : engine.blocks) {
            if (b.resultIndex == layer) return b.muted;
        }
        // A missing block is reported as a failure of its own; otherwise the false returned here
        // would satisfy a check that the layer is audible.
        ADD_FAILURE() << "no block of layer " << layer;
        return false;
    }
    LayerResult& L(int32_t i) { return project.results[static_cast<size_t>(i)]; }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

TEST_F(LayerRowsTest, DislikeSilencesTheFileEverywhereAndASecondClickRestoresWhatTheBanMuted) {
    ThreeLayers();
    L(2).muted = true;  // the user's own mute, before any ban
    engine.blocks[2].muted = true;
    // The ban notes in banMutedLayers which layers it muted itself. Layer 2 was silent already, so
    // lifting the ban restores layer 0 and leaves layer 2 muted.
    DislikeLayer(app, project, engine, 0);
    EXPECT_TRUE(ProjectIsBanned(project, "/s/rain.wav"));
    EXPECT_TRUE(L(0).muted);
    EXPECT_TRUE(BlockMuted(0));
    EXPECT_TRUE(BlockMuted(2));
    EXPECT_FALSE(BlockMuted(1));
    EXPECT_GT(project.listRevision, 0);

    // The mute button of a banned layer does nothing.
    const int32_t undoDepth = static_cast<int32_t>(GetUndoHistory().undoStack.size());
    // The refusal returns false and takes no snapshot, so undo gains no empty step.
    EXPECT_FALSE(ToggleLayerMute(project, engine, 0));
    EXPECT_TRUE(L(0).muted);
    EXPECT_EQ(static_cast<int32_t>(GetUndoHistory().undoStack.size()), undoDepth);

    DislikeLayer(app, project, engine, 0);
    EXPECT_FALSE(ProjectIsBanned(project, "/s/rain.wav"));
    EXPECT_FALSE(L(0).muted);
    EXPECT_FALSE(BlockMuted(0));
    EXPECT_TRUE(L(2).muted) << "the user's mute outlives the ban";
    EXPECT_TRUE(BlockMuted(2));
    EXPECT_TRUE(app.banMutedLayers.empty());
}

TEST_F(LayerRowsTest, TheBanRuleMutesAShownLayerOnceAndLiftingTheBanUnmutesIt) {
    ThreeLayers();
    project.bannedFiles.push_back("/s/rain.wav");  // banned elsewhere (an undo, an opened project)
    // Paths and ids are kept in parallel lists; an empty id keeps them the same length.
    project.bannedFileIds.push_back("");
    // The ban is written straight into the project here, so no layer is muted until the rule is
    // applied to it. Layer 1 plays another file and is left alone.
    EnforceLayerBan(app, project, engine, 0);
    EnforceLayerBan(app, project, engine, 1);
    EXPECT_TRUE(L(0).muted);
    EXPECT_TRUE(BlockMuted(0));
    EXPECT_FALSE(L(1).muted);
    const int32_t revision = project.listRevision;
    // A repeat on a layer that is already muted must change nothing, or the revision would rise on
    // every call.
    EnforceLayerBan(app, project, engine, 0);
    EXPECT_EQ(project.listRevision, revision);
    // Liking lifts the ban, and the layer becomes audible again because the rule had recorded its
    // mute.
    LikeLayer(app, project, engine, 0);
    EXPECT_FALSE(L(0).muted);
    EXPECT_FALSE(BlockMuted(0));
}

TEST_F(LayerRowsTest, LikingABannedSoundUnbansUnmutesAndPins) {
    ThreeLayers();
    L(1).fileId = "00000000000000aa";
    DislikeLayer(app, project, engine, 1);
    ASSERT_TRUE(L(1).muted);
    LikeLayer(app, project, engine, 1);
    EXPECT_FALSE(ProjectIsBanned(project, "/s/wind.wav"));
    EXPECT_FALSE(L(1).muted);
    EXPECT_FALSE(BlockMuted(1));
    // One like does three things: it removes the ban, undoes the mute and pins the file to the
    // event.
    EXPECT_TRUE(EventHasPin(project.events[0], "/s/wind.wav"));
    // A second like unpins; a dislike of a pinned sound unpins it before the ban.
    LikeLayer(app, project, engine, 1);
    EXPECT_FALSE(EventHasPin(project.events[0], "/s/wind.wav"));
    LikeLayer(app, project, engine, 1);
    DislikeLayer(app, project, engine, 1);
    EXPECT_FALSE(EventHasPin(project.events[0], "/s/wind.wav"));
    EXPECT_TRUE(ProjectIsBanned(project, "/s/wind.wav"));
    // Dislike, like, like, like and dislike are five clicks with one snapshot each, even where a
    // click changes both a pin and a ban.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 5u);
}

TEST_F(LayerRowsTest, MuteTogglesTheLayerAndItsBlocks) {
    ThreeLayers();
    EXPECT_TRUE(ToggleLayerMute(project, engine, 1));
    EXPECT_TRUE(L(1).muted);
    EXPECT_TRUE(BlockMuted(1));
    EXPECT_FALSE(BlockMuted(0));
    EXPECT_TRUE(ToggleLayerMute(project, engine, 1));
    EXPECT_FALSE(BlockMuted(1));
    // One step per toggle, counted from the zero set by Reset.
    EXPECT_EQ(project.listRevision, 2);
    // The second toggle's snapshot holds the first toggle's write.
    Undo();
    EXPECT_TRUE(std::as_const(project.results)[1].muted);
}

TEST_F(LayerRowsTest, VolumeScalesTheBlocksGainByTheChangeOfUserVolume) {
    ThreeLayers();
    L(0).weight = 0.9f;
    L(0).layerGain = 0.5f;
    // 0.8 does not follow from the weight and layer gain above, so the test can tell scaling from
    // recomputing. The block's gain is multiplied by new volume over old, 0.501 / 1, which keeps
    // the factors already in it.
    StoreBlockGain(engine.blocks[0], 0.8f);  // normalisation and the timeline factor included
    SetLayerVolumeDb(project, engine, 0, -6.0f);
    const float v = std::pow(10.0f, -6.0f / 20.0f);
    EXPECT_FLOAT_EQ(L(0).userVolume, v);
    EXPECT_FLOAT_EQ(LoadBlockGain(engine.blocks[0]), 0.8f * v);
    // Going from 0.501 back to 1 multiplies by the inverse; the tolerance covers the rounding of
    // two steps.
    SetLayerVolumeDb(project, engine, 0, 0.0f);
    EXPECT_NEAR(LoadBlockGain(engine.blocks[0]), 0.8f, 1e-5f);
    // 12 dB would be a factor of about 3.98.
    SetLayerVolumeDb(project, engine, 0, 12.0f);  // clamped to twice
    EXPECT_FLOAT_EQ(L(0).userVolume, 2.0f);

    struct Case {
        float userVolume, db;
    };
    // 0.001 is exactly -60 dB, and zero, which has no finite value in decibels, is held at the
    // same floor.
    for (const Case c : {Case{1.0f, 0.0f}, Case{0.5f, 20.0f * std::log10(0.5f)}, Case{0.001f, -60.0f}, Case{0.0f, -60.0f}}) {
        L(1).userVolume = c.userVolume;
        EXPECT_NEAR(LayerVolumeDb(L(1)), c.db, 1e-4f);
    }
    // A silent layer's blocks take the layer's own gain chain.
    StoreBlockGain(engine.blocks[1], 0.0f);
    L(1).weight = 0.9f;
    L(1).layerGain = 0.5f;
    SetLayerVolumeDb(project, engine, 1, 0.0f);
    EXPECT_FLOAT_EQ(LoadBlockGain(engine.blocks[1]), 0.7f * 0.5f);
}

TEST_F(LayerRowsTest, TheNameClickSolosTheLayerAndPlaysFromItsStart) {
    ThreeLayers();
    VideoPlayer& player = GetVideoPlayer();
    ASSERT_TRUE(AuditionLayer(app, project, engine, player, 1));
    // The solo is stored as a block index and the audition as a layer index; both are 1 here
    // because each layer has one block in the same order.
    EXPECT_EQ(engine.soloBlock.load(), 1);
    EXPECT_EQ(app.auditionLayerIndex, 1);
    EXPECT_EQ(app.lastSoloLayer, 1);
    EXPECT_TRUE(engine.playing.load());
    EXPECT_TRUE(app.isPlaying);
    EXPECT_FLOAT_EQ(app.playheadTime, L(1).startTime);
    EXPECT_NEAR(GetPlayheadSeconds(engine), L(1).startTime, 1e-3);
    // A second click on the same layer ends the solo but still returns true. lastSoloLayer keeps
    // its value, so the last choice is remembered after the audition ends.
    ASSERT_TRUE(AuditionLayer(app, project, engine, player, 1));
    EXPECT_EQ(engine.soloBlock.load(), -1);
    EXPECT_EQ(app.auditionLayerIndex, -1);
    EXPECT_EQ(app.lastSoloLayer, 1);
    // A layer without a block does nothing.
    project.results.push_back(L(0));
    EXPECT_FALSE(AuditionLayer(app, project, engine, player, 3));
    EXPECT_EQ(app.auditionLayerIndex, -1);
}

TEST_F(LayerRowsTest, NamesAreCutToTheRoomWithAnEllipsis) {
    const auto width = [](const std::string& s) { return 10.0f * static_cast<float>(s.size()); };  // "…" is 30
    struct Case {
        const char* name;
        float room;
        const char* shown;
    };
    const Case cases[] = {
        {"abc", 5.0f, "abc"},                 // three characters are never cut
        {"thunder", 100.0f, "thunder"},       // fits
        {"thunder", 60.0f, "thu\xE2\x80\xA6"},  // 30 + 30
        {"thunder", 10.0f, "t\xE2\x80\xA6"},    // nothing fits: one character
    };
    // With a room of 10 even the ellipsis is too wide; one letter is kept all the same, and the
    // result is wider than the room.
    for (const Case& c : cases) EXPECT_EQ(FitLayerName(c.name, c.room, width), c.shown) << c.name;
}

TEST_F(LayerRowsTest, ClipBedAndAlloyLayersHaveNoSoundButtons) {
    for (const int32_t kind : {kKindSpot, kKindClip, kKindBed}) {
        // Starting over on each pass makes the new event and its layers begin at index 0 again.
        Reset();
        ThreeLayers(kind);
        EXPECT_EQ(LayerHasSoundButtons(project, 0), kind == kKindSpot) << kind;
        // For a Spot event this mode alone takes the buttons away; for the other kinds they were
        // already missing.
        L(1).procMode = 3;
        EXPECT_FALSE(LayerHasSoundButtons(project, 1));
    }
}

// ---- the layer-sound jobs ----

class LayerJobsTest : public LayerRowsTest {
protected:
    // A layer with `entries` earlier sounds "h0".."h(n-1)", playing "live".
    void LayerWithHistory(int32_t entries) {
        AddBuiltEvent(1.0f, kKindSpot, 1, 0.0f);
        LayerResult& l = L(0);
        for (int32_t i = 0; i < entries; ++i) {
            // Each pass gives the layer a sound and pushes it, so the history runs from oldest to
            // newest. The last sound, set after the loop, is playing but not yet in the history.
            l.name = "h" + std::to_string(i);
            l.filepath = "/h/" + l.name + ".wav";
            PushLayerHistory(l);
        }
        l.name = "live";
        l.filepath = "/h/live.wav";
    }
};

TEST_F(LayerJobsTest, PreviousOnALiveLayerWithAFullHistoryStepsToTheSoundBeforeIt) {
    // Stepping back from the live sound first stores it. The history stays at 20 entries, so "h0"
    // drops out and the list runs from "h1" to "h19" and then "live". That puts "h19" at index 18,
    // not 19.
    LayerWithHistory(20);
    PreviousSoundJob(L(0).id);
    EXPECT_EQ(L(0).name, "h19");
    EXPECT_EQ(L(0).history.size(), 20u);
    EXPECT_EQ(L(0).history.back().name, "live");
    EXPECT_EQ(L(0).historyIndex, 18);
    EXPECT_TRUE(app.busyJob.done.load());
}

TEST_F(LayerJobsTest, BackTwiceForwardTwiceReturnsToTheLiveSoundAndNextSoundCutsTheHistory) {
    LayerWithHistory(3);
    const int32_t id = L(0).id;
    PreviousSoundJob(id);
    // With "live" stored, the entries are h0, h1, h2 and live at 0 to 3. The first step back lands
    // on index 2 and the second on index 1.
    PreviousSoundJob(id);
    EXPECT_EQ(L(0).name, "h1");
    HistoryNextJob(id);
    HistoryNextJob(id);
    EXPECT_EQ(L(0).name, "live");
    EXPECT_EQ(L(0).historyIndex, static_cast<int32_t>(L(0).history.size()) - 1);
    HistoryNextJob(id);  // at the last entry: nothing
    EXPECT_EQ(L(0).name, "live");

    // A library with a single file makes the choice of the next sound predictable.
    GetLibraryManager().libraries.assign(1, LibraryIndex());
    LibraryFile file;
    file.path = "/lib/rain.wav";
    file.stem = "rain";
    file.duration = 3.0f;
    GetLibraryManager().libraries[0].files.push_back(file);
    NextSoundJob(id);
    EXPECT_EQ(L(0).filepath, "/lib/rain.wav");
    // The new sound is live and not an entry of the history, which -1 stands for; the sound it
    // replaced is the last entry.
    EXPECT_EQ(L(0).historyIndex, -1);
    EXPECT_EQ(L(0).history.back().name, "live");
}

TEST_F(LayerJobsTest, AJobFindsItsLayerByIdAfterAnEarlierLayerWasDeleted) {
    GetLibraryManager().libraries.assign(1, LibraryIndex());
    LibraryFile file;
    file.path = "/lib/rain.wav";
    file.stem = "rain";
    file.duration = 3.0f;
    GetLibraryManager().libraries[0].files.push_back(file);
    AddBuiltEvent(1.0f, kKindSpot, 1, 0.0f);
    AddBuiltEvent(5.0f, kKindSpot, 1, 0.0f);
    L(1).filepath = "/old/hail.wav";
    // Noted before the deletion, because the layer's index will change from 1 to 0 while its id
    // stays.
    const int32_t id = L(1).id;
    {
        // The job waits for the project while the list deletes the first event.
        std::lock_guard<std::recursive_mutex> hold(project.mutex);
        // The start takes an index, which is still valid at this point. The worker cannot get at
        // the project until the lock is released, so it looks for its layer after the deletion.
        // The mutex is recursive, so RemoveEvent may lock it again on this thread.
        ASSERT_TRUE(StartNextSoundJob(1));
        EXPECT_FALSE(app.busyJob.modal);
        RemoveEvent(project, 0);
    }
    app.busyJob.snapshotPending = false;
    // The checks below read the project without the lock, so the worker has to be finished first.
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    ASSERT_EQ(project.results.size(), 1u);
    EXPECT_EQ(L(0).id, id);
    EXPECT_EQ(L(0).filepath, "/lib/rain.wav");
    // The replaced sound went into the history of the surviving layer, which shows that the job
    // did not act on the old index.
    ASSERT_EQ(L(0).history.size(), 1u);
    EXPECT_EQ(L(0).history[0].filepath, "/old/hail.wav");
    EXPECT_TRUE(app.projectDirty);
}

TEST_F(LayerJobsTest, AJobWhoseLayerIsGoneLeavesEverythingAlone) {
    LayerWithHistory(2);
    // The id is copied first, since there is no layer to read it from once the list is cleared.
    const int32_t id = L(0).id;
    project.results.clear();
    PreviousSoundJob(id);
    HistoryNextJob(id);
    NextSoundJob(id);
    EXPECT_TRUE(project.results.empty());
    // A job that finds no layer must still report that it is done, or code waiting for it would
    // not go on.
    EXPECT_TRUE(app.busyJob.done.load());
    // With no layer at index 0 the start itself is refused.
    EXPECT_FALSE(StartPreviousSoundJob(0));
}

}  // namespace
