/*
 * Checks the editing commands, called by number: 3 undo, 4 redo, 5 cut, 6 copy, 7 paste, 8 delete,
 * 9 select all, 12 and 13 nudge back and forward, 20 mute. An event owns layers in
 * project.results, and a layer's rendered audio is a block in the engine tied to it by the layer's
 * id. A command has to change all three together, which CheckRenderCacheIntegrity confirms after
 * the edits. Copies wait in the clipboard fields of AppState, and the undo history shows how many
 * steps an edit took.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/CommandFixtures.h"
#include "app/Commands.h"
#include "app/EditCommands.h"
#include "audio/Resample.h"
#include "builder/RenderCache.h"
#include "model/BackgroundRelease.h"
#include "model/ProjectFile.h"
#include "model/Undo.h"

using command_test::AddBuiltEvent;

namespace {

class EditCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { command_test::ResetCommandState(); }
    void TearDown() override { command_test::ResetCommandState(); }
    // These refer to the global objects, so they stay usable when a test calls ResetCommandState
    // halfway through.
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();

    // Finds the block by the layer's id and not by position, so the order of the blocks does not
    // matter. The index must be within project.results. The result is null when the layer has no
    // block, and the pointer holds only until engine.blocks changes.
    const RenderBlock* BlockOf(int32_t layerIndex) const {
        for (const RenderBlock& block : engine.blocks) {
            if (block.resultKey == static_cast<uint32_t>(project.results[static_cast<size_t>(layerIndex)].id)) return &block;
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(EditCommandsTest, PasteMovesEventsLayersAndBlocksTogetherPastTheEnd) {
    // Shorter than the paste needs, since the second event will start at 11.5.
    project.totalDuration = 11.0f;
    // The third argument is the number of layers: two here and one for the next event, which gives
    // the three layers and blocks expected on the clipboard.
    AddBuiltEvent(2.0f, kKindSpot, 2, 0.01f);
    AddBuiltEvent(3.5f, kKindBloom, 1, 0.01f);
    app.selectedEvents = {0, 1};
    ExecuteCommand(6);
    ASSERT_EQ(app.clipboardEvents.size(), 2u);
    EXPECT_EQ(app.clipboardLayers.size(), 3u);
    EXPECT_EQ(app.clipboardBlocks.size(), 3u);
    // The origin is the start of the earliest copied event, and the others keep their distance
    // from it: 3.5 - 2.0 is 1.5, so a paste at 10.0 puts the second event at 11.5.
    EXPECT_EQ(app.clipboardOrigin, 2.0f);

    app.playheadTime = 10.0f;
    ExecuteCommand(7);
    ASSERT_EQ(project.events.size(), 4u);
    EXPECT_EQ(project.events[2].time, 10.0f);
    EXPECT_EQ(project.events[3].time, 11.5f) << "the distance kept past the end";
    EXPECT_GE(project.totalDuration, 11.5f + project.events[3].duration) << "the timeline lengthened to hold it";
    EXPECT_TRUE(project.events[2].locked);
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{2, 3}));
    EXPECT_EQ(app.primaryEventIndex, 2);
    ASSERT_EQ(project.results.size(), 6u);
    // Both events move by the same amount, 10.0 - 2.0 and 11.5 - 3.5, so all three layers shift by
    // 8.
    const float moved[] = {8.0f, 8.0f, 8.0f};
    std::set<int32_t> firstIds;
    for (int32_t k = 0; k < 3; ++k) {
        const LayerResult& source = project.results[static_cast<size_t>(k)];
        const LayerResult& pasted = project.results[static_cast<size_t>(k + 3)];
        EXPECT_NEAR(pasted.startTime - source.startTime, moved[k], 1e-5f);
        // Blocks are matched to layers by id, so a pasted layer that kept its source's id would
        // find the source's block.
        EXPECT_NE(pasted.id, source.id);
        // Two events came before the pasted ones, so the indices shift by two.
        EXPECT_EQ(pasted.eventIdx, source.eventIdx + 2);
        const RenderBlock* block = BlockOf(k + 3);
        ASSERT_NE(block, nullptr);
        EXPECT_NEAR(block->start - BlockOf(k)->start, moved[k], 1e-5f);
        EXPECT_NEAR(block->originalStart - BlockOf(k)->originalStart, moved[k], 1e-5f);
        EXPECT_EQ(block->eventIndex, pasted.eventIdx);
        EXPECT_EQ(block->resultIndex, k + 3);
        ASSERT_TRUE(block->eventCurve);
        EXPECT_NE(block->eventCurve, BlockOf(k)->eventCurve) << "each pasted block owns its event's curve";
        EXPECT_EQ(block->samplesL.size(), BlockOf(k)->samplesL.size()) << "rendered audio is reused";
        firstIds.insert(pasted.id);
    }
    // The fade-ins are kept in a list parallel to the blocks and must grow with it.
    EXPECT_EQ(engine.blocks.size(), engine.blockFadeIns.size());
    EXPECT_EQ(engine.blockCount.load(), 6);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));

    // The clipboard is not used up by a paste. The second paste needs new ids once more, or its
    // layers would clash with those of the first.
    ExecuteCommand(7);
    ASSERT_EQ(project.results.size(), 9u);
    for (size_t k = 6; k < 9; ++k) EXPECT_EQ(firstIds.count(project.results[k].id), 0u);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
}

TEST_F(EditCommandsTest, PasteNearTheEndKeepsEveryDistance) {
    struct Case {
        const char* name;
        std::vector<float> times;
        float playhead;
    };
    // In the second case the events at 0, 2, 5 and 8 land at 27, 29, 32 and 35. The timeline of 30
    // has to grow, and none of them may be pulled back to fit.
    const Case cases[] = {
        {"inside", {2.0f, 4.0f, 7.5f}, 10.0f},
        {"near the end", {0.0f, 2.0f, 5.0f, 8.0f}, 27.0f},
        {"at the end, two together", {1.0f, 1.0f, 3.0f}, 30.0f},
        {"past the end", {4.0f, 6.5f}, 41.0f},
    };
    for (const Case& c : cases) {
        command_test::ResetCommandState();
        project.totalDuration = 30.0f;
        for (const float t : c.times) AddBuiltEvent(t, kKindSpot, 2, 0.01f);
        const auto n = static_cast<int32_t>(c.times.size());
        ExecuteCommand(9);  // select all
        ExecuteCommand(6);
        app.playheadTime = c.playhead;
        // Counted after the copy, so the difference checked below belongs to the paste alone.
        const size_t steps = GetUndoHistory().undoStack.size();
        ExecuteCommand(7);
        ASSERT_EQ(project.events.size(), static_cast<size_t>(2 * n)) << c.name;
        EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 1) << c.name;
        // Worked out here from the table, independently of the origin the clipboard stored.
        const float origin = *std::min_element(c.times.begin(), c.times.end());
        for (int32_t k = 0; k < n; ++k) {
            const Event& source = project.events[static_cast<size_t>(k)];
            const Event& pasted = project.events[static_cast<size_t>(k + n)];
            EXPECT_FLOAT_EQ(pasted.time, c.playhead + (c.times[static_cast<size_t>(k)] - origin)) << c.name << " " << k;
            EXPECT_LE(pasted.time + pasted.duration, project.totalDuration) << c.name << ": the timeline holds it";
            const float moved = pasted.time - source.time;
            for (size_t l = 0; l < project.results.size(); ++l) {
                const LayerResult& layer = project.results[l];
                // Looks only at the layers of the pasted copy of event k.
                if (layer.eventIdx != k + n) continue;
                // Each of the n source events has two layers and the paste appends copies in the
                // same order, so a pasted layer sits 2n places after its source. With three
                // events, layer 6 comes from layer 0.
                const LayerResult& from = project.results[l - static_cast<size_t>(2 * n)];
                EXPECT_FLOAT_EQ(layer.startTime - from.startTime, moved) << c.name;
                ASSERT_NE(BlockOf(static_cast<int32_t>(l)), nullptr);
                EXPECT_FLOAT_EQ(BlockOf(static_cast<int32_t>(l))->start - BlockOf(static_cast<int32_t>(l) - 2 * n)->start, moved);
            }
        }
        EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project)) << c.name;
        // One undo takes back the whole paste, however many events it held.
        Undo();
        EXPECT_EQ(project.events.size(), static_cast<size_t>(n)) << c.name;
    }

    // A paste that would end past the longest timeline a project file keeps is refused, and says so.
    command_test::ResetCommandState();
    project.totalDuration = 30.0f;
    AddBuiltEvent(0.0f, kKindSpot, 1, 0.01f);
    AddBuiltEvent(5.0f, kKindSpot, 1, 0.01f);
    ExecuteCommand(9);
    ExecuteCommand(6);
    // The second event lies 5 seconds after the first, so it would start 3 seconds beyond the
    // limit.
    app.playheadTime = kLongestTimeline - 2.0f;
    app.toastText.clear();
    const size_t steps = GetUndoHistory().undoStack.size();
    ExecuteCommand(7);
    // The refusal covers the whole paste: no event or layer is added, no undo step is left, and
    // the timeline keeps its length.
    EXPECT_EQ(project.events.size(), 2u);
    EXPECT_EQ(project.results.size(), 2u);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps);
    EXPECT_FLOAT_EQ(project.totalDuration, 30.0f);
    EXPECT_FALSE(app.toastText.empty());
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
}

// Copying and pasting hand out references to the same samples. Asking for write access with
// Write() is what separates one holder from the rest.
TEST_F(EditCommandsTest, PastedBlocksShareTheirSamplesUntilARendererWritesOne) {
    project.totalDuration = 20.0f;
    // 0.01 seconds of audio is the 480 samples per side checked further down.
    AddBuiltEvent(1.0f, kKindSpot, 1, 0.01f);
    app.selectedEvents = {0};
    ExecuteCommand(6);
    app.playheadTime = 5.0f;
    ExecuteCommand(7);
    ASSERT_EQ(engine.blocks.size(), 2u);
    ASSERT_EQ(app.clipboardBlocks.size(), 1u);
    // Both references point into engine.blocks and may not be used after the delete below, which
    // shifts the elements.
    RenderBlock& source = engine.blocks[0];
    RenderBlock& pasted = engine.blocks[1];
    ASSERT_EQ(pasted.eventIndex, 1);
    for (const RenderBlock* block : {&pasted, &app.clipboardBlocks[0]}) {
        EXPECT_TRUE(block->samplesL.SharesWith(source.samplesL));
        EXPECT_TRUE(block->samplesR.SharesWith(source.samplesR));
    }
    EXPECT_EQ(source.samplesL.Holders(), 3) << "the block, the clipboard's copy and the pasted block";

    // The pitch step of a render resamples the pasted block's samples in place.
    std::vector<float>& written = pasted.samplesL.Write();
    // Write() has already given this block its own vector. Reading 480 samples in steps of 2.0
    // leaves 240, and none of the other holders sees the change.
    ResampleToLength(240, 2.0, written);
    EXPECT_EQ(pasted.samplesL.size(), 240u);
    EXPECT_FALSE(pasted.samplesL.SharesWith(source.samplesL));
    EXPECT_TRUE(pasted.samplesR.SharesWith(source.samplesR)) << "the side not written stays shared";
    ASSERT_EQ(source.samplesL.size(), 480u);
    // The source keeps its length and its values, although the block pasted from it was rewritten.
    for (const float v : source.samplesL) ASSERT_EQ(v, 0.25f);
    EXPECT_TRUE(app.clipboardBlocks[0].samplesL.SharesWith(source.samplesL));

    // Deleting the source event releases its reference; the pasted block and the clipboard keep theirs.
    app.selectedEvents = {0};
    ExecuteCommand(8);
    ASSERT_EQ(engine.blocks.size(), 1u);
    // The pasted block has moved to index 0 and is recognised by its 240 samples.
    EXPECT_EQ(engine.blocks[0].samplesL.size(), 240u);
    WaitForBackgroundReleases();  // the deleted block is filed (here: let go) on the release thread
    // The right side was never written, so it had three holders until the source block was
    // released. Reading the count before the wait could still find three.
    EXPECT_EQ(engine.blocks[0].samplesR.Holders(), 2);
    for (const float v : app.clipboardBlocks[0].samplesL) ASSERT_EQ(v, 0.25f);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
}

// A paste locks an event that brings layers along, as the first test shows. Without layers the
// copy stays unlocked.
TEST_F(EditCommandsTest, CopyOfAnEventWithoutLayersPastesUnlocked) {
    AddEvent(project, 1.0f, kKindSpot, 0.5f);
    app.selectedEvents = {0};
    ExecuteCommand(6);
    EXPECT_TRUE(app.clipboardLayers.empty());
    app.playheadTime = 4.0f;
    ExecuteCommand(7);
    ASSERT_EQ(project.events.size(), 2u);
    EXPECT_FALSE(project.events[1].locked);
    EXPECT_EQ(project.events[1].sceneLink, -1);
}

TEST_F(EditCommandsTest, CutRemovesWithOneSnapshotAndPasteBringsItBack) {
    AddBuiltEvent(1.0f, kKindSpot, 1);
    AddBuiltEvent(5.0f, kKindSpot, 2);
    app.selectedEvents = {0};
    app.primaryEventIndex = 0;
    const size_t before = GetUndoHistory().undoStack.size();
    // The cut both copies and deletes, but the history may grow by only one step.
    ExecuteCommand(5);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), before + 1);
    ASSERT_EQ(project.events.size(), 1u);
    EXPECT_EQ(project.events[0].time, 5.0f);
    // The event removed had one layer, so the two layers of the other remain.
    EXPECT_EQ(project.results.size(), 2u);
    EXPECT_EQ(engine.blocks.size(), 2u);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
    app.playheadTime = 1.0f;
    // The source is gone by now, so the paste works only because the clipboard holds its own
    // copies and not indices into the project.
    ExecuteCommand(7);
    EXPECT_EQ(project.events.size(), 2u);
    EXPECT_EQ(engine.blocks.size(), 3u);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
}

// Deleting several events at once has to remap the indices held elsewhere. Events 0, 2 and 4
// survive and become 0, 1 and 2.
TEST_F(EditCommandsTest, DeleteRemovesInOneBatchAndTheLastLeavesNoPrimary) {
    for (int i = 0; i < 5; ++i) AddBuiltEvent(static_cast<float>(i), kKindSpot, 2);
    app.selectedEvents = {1, 3};
    app.primaryEventIndex = 4;
    app.secondaryEventIndex = 3;
    ExecuteCommand(8);
    ASSERT_EQ(project.events.size(), 3u);
    EXPECT_EQ(project.events[1].time, 2.0f);
    EXPECT_EQ(project.events[2].time, 4.0f);
    // The primary was event 4 and follows it to index 2. The secondary pointed at event 3, which
    // was deleted, so it becomes -1.
    EXPECT_EQ(app.primaryEventIndex, 2);
    EXPECT_EQ(app.secondaryEventIndex, -1);
    EXPECT_TRUE(app.selectedEvents.empty());
    // Three surviving events with two layers each.
    EXPECT_EQ(project.results.size(), 6u);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));

    app.selectedEvents = {0, 1, 2};
    ExecuteCommand(8);
    EXPECT_TRUE(project.events.empty());
    EXPECT_EQ(app.primaryEventIndex, -1);
    EXPECT_TRUE(engine.blocks.empty());
}

// At 25 frames per second a nudge is 0.04 seconds, which takes the event at 3.0 to 2.96. Each
// event stops at zero by itself: the first stays while the second still moves, so their distance
// may shrink.
TEST_F(EditCommandsTest, NudgeMovesOneFrameAndStopsAtZero) {
    project.fps = 25.0f;
    AddBuiltEvent(0.0f, kKindSpot, 1);
    AddBuiltEvent(3.0f, kKindSpot, 1);
    app.selectedEvents = {0, 1};
    app.primaryEventIndex = 1;
    SetUiClock(10.0);
    ExecuteCommand(12);
    EXPECT_EQ(project.events[0].time, 0.0f) << "an event at 0 stays";
    EXPECT_EQ(project.results[0].startTime, 0.0f);
    EXPECT_EQ(engine.blocks[0].start, 0.0f);
    EXPECT_NEAR(project.events[1].time, 2.96f, 1e-5f);
    EXPECT_NEAR(project.results[1].startTime, 2.96f, 1e-5f);
    EXPECT_NEAR(engine.blocks[1].start, 2.96f, 1e-5f);
    // The playhead moves to the primary event's new time.
    EXPECT_NEAR(app.playheadTime, 2.96f, 1e-5f);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));

    // A project without a usable frame rate nudges by the fallback frame instead of dividing by zero.
    project.fps = 0.0f;
    // Ten seconds after the first nudge on the interface clock.
    SetUiClock(20.0);
    ExecuteCommand(13);
    // The fallback is 24 frames per second, so the step is about 0.0417 and the event lands near
    // 3.0017.
    EXPECT_NEAR(project.events[1].time, 2.96f + 1.0f / 24.0f, 1e-5f);

    // With nothing selected the same command moves the playhead by a frame: 1.0 becomes 1.04.
    app.selectedEvents.clear();
    project.fps = 25.0f;
    app.playheadTime = 1.0f;
    ExecuteCommand(13);
    EXPECT_NEAR(app.playheadTime, 1.04f, 1e-5f);
}

// Sends the key through RunCommandStep, as a held key arrives, instead of calling the command. The
// strokes come 1/30 second apart and have to join into a single undo step.
TEST_F(EditCommandsTest, HoldingPeriodForASecondIsOneUndoStep) {
    project.fps = 25.0f;
    AddBuiltEvent(1.0f, kKindSpot, 1);
    app.selectedEvents = {0};
    const size_t before = GetUndoHistory().undoStack.size();
    double now = 5.0;
    SetUiClock(now);
    for (int repeat = 0; repeat < 30; ++repeat) {
        KeyStroke period;
        period.key = QvKey::Period;
        // Only the first stroke is a fresh press; the other 29 are repeats.
        period.repeat = repeat > 0;
        RunCommandStep(command_test::Keys({period}), {});
        now += 1.0 / 30.0;
        SetUiClock(now);
    }
    EXPECT_EQ(GetUndoHistory().undoStack.size(), before + 1);
    // 30 nudges of 0.04 add 1.2 seconds. The tolerance is wider than elsewhere because the
    // rounding of 30 additions builds up.
    EXPECT_NEAR(project.events[0].time, 1.0f + 30.0f * 0.04f, 1e-4f);
}

TEST_F(EditCommandsTest, AnUndoOrARedoEndsARunOfNudges) {
    // Hold an arrow, Ctrl+Z, arrow again: the second nudge is a step of its own and empties the redo list.
    project.fps = 24.0f;
    project.totalDuration = 100.0f;
    AddBuiltEvent(10.0f, kKindSpot, 1);
    app.selectedEvents = {0};
    app.primaryEventIndex = 0;
    // Empties the history, so the step counts in the table can be given as absolute numbers.
    ClearUndoHistory();
    const UndoHistory& history = GetUndoHistory();
    const float frame = 1.0f / 24.0f;
    struct Step {
        int32_t command;     // 12, 13: nudges; 3: Undo; 4: Redo
        double clock;        // the interface clock when it runs
        float time;          // the event's time after it
        // The sizes of the two stacks after the command has run.
        size_t undos, redos;
    };
    // The clock advances by 0.1 seconds a step, close enough for two nudges to join, as the first
    // two do. So it is the Undo or Redo between them, and not the time passed, that splits a run.
    const Step steps[] = {
        {13, 5.0, 10.0f + frame, 1, 0},          // a new run: one step
        {13, 5.1, 10.0f + 2 * frame, 1, 0},      // joins it
        {3, 5.2, 10.0f, 0, 1},                   // Undo takes the run back
        {12, 5.3, 10.0f - frame, 1, 0},          // after Undo: a step of its own, the redo list emptied
        {12, 5.4, 10.0f - 2 * frame, 1, 0},      // joins it
        {3, 5.5, 10.0f, 0, 1},
        {4, 5.6, 10.0f - 2 * frame, 1, 0},       // Redo gives the second run back, not the first
        {12, 5.7, 10.0f - 3 * frame, 2, 0},      // after Redo: a step of its own
        {3, 5.8, 10.0f - 2 * frame, 1, 1},
        {3, 5.9, 10.0f, 0, 2},
        {4, 6.0, 10.0f - 2 * frame, 1, 1},
        {4, 6.1, 10.0f - 3 * frame, 2, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SetUiClock(s.clock);
        app.selectedEvents = {0};  // Undo and Redo clear the selection; the user selects the event again
        app.primaryEventIndex = 0;
        ExecuteCommand(s.command);
        EXPECT_NEAR(project.events[0].time, s.time, 1e-5f) << "step " << i;
        // Undo and Redo must bring back the layer together with its event.
        EXPECT_NEAR(project.results[0].startTime, s.time, 1e-5f) << "step " << i << ": the layer follows";
        EXPECT_EQ(history.undoStack.size(), s.undos) << "step " << i;
        EXPECT_EQ(history.redoStack.size(), s.redos) << "step " << i;
    }
}

// A selection with mixed states is first brought to one state: the first call mutes both events
// and the second unmutes both.
TEST_F(EditCommandsTest, MuteTogglesAMixedPairAndTheBlocksFollow) {
    AddBuiltEvent(1.0f, kKindSpot, 1);
    AddBuiltEvent(2.0f, kKindSpot, 1);
    AddBuiltEvent(3.0f, kKindSpot, 1);
    project.events[1].muted = true;
    // Set directly on the layer after its block was built. The command has to bring block 2 into
    // line although its event is neither selected nor muted, and the second call must not unmute
    // it.
    project.results[2].muted = true;  // a muted layer keeps its block muted
    app.selectedEvents = {0, 1};
    ExecuteCommand(20);
    EXPECT_TRUE(project.events[0].muted && project.events[1].muted);
    EXPECT_TRUE(engine.blocks[0].muted && engine.blocks[1].muted);
    EXPECT_TRUE(engine.blocks[2].muted);
    ExecuteCommand(20);
    EXPECT_FALSE(project.events[0].muted || project.events[1].muted);
    EXPECT_FALSE(engine.blocks[0].muted || engine.blocks[1].muted);
    EXPECT_TRUE(engine.blocks[2].muted);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
}
