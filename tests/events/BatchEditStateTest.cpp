// The batch editor's rules without a display: volume and pitch arithmetic over the selection, the
// scale-tune majority, mute and lock, the rebuild request, keywords, the palette filter and the bus.

#include "ui/events/BatchEditState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/CommandFixtures.h"
#include "model/EventCurves.h"
#include "model/Undo.h"

using command_test::AddBuiltEvent;

namespace {

// The tests work on the process-wide app state, project and audio engine, so both SetUp and
// TearDown reset them and no events, selection or undo entries leak from one test into the next. A
// test builds and selects its events with Select, sets fields through Ev, calls one batch control,
// and then checks the events together with what was derived from them.
class BatchEditTest : public ::testing::Test {
protected:
    void SetUp() override { command_test::ResetCommandState(); }
    void TearDown() override { command_test::ResetCommandState(); }
    // Events of these kinds, all selected.
    void Select(const std::vector<int32_t>& kinds, int32_t layers = 0) {
        for (const int32_t kind : kinds) {
            // The size is read before the insert, so the events get 0, 1, 2 and so on as first
            // argument. This is why the stray 99 goes in after the loop.
            app.selectedEvents.insert(AddBuiltEvent(static_cast<float>(app.selectedEvents.size()), kind, layers));
        }
        app.selectedEvents.insert(99);  // not an event: skipped by every control
    }
    // The index is not checked, so the selected 99 must never be passed here.
    Event& Ev(int32_t e) { return project.events[static_cast<size_t>(e)]; }
    // Needs a gain above 0, since the logarithm of 0 is minus infinity.
    float Db(int32_t e) { return 20.0f * std::log10(Ev(e).gain); }

    // Bound once, before SetUp runs, so a reset has to refill these same objects in place.
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

TEST_F(BatchEditTest, VolumeShowsTheAverageGainAndMovesEveryEventByTheSameDb) {
    Select({kKindSpot, kKindSpot, kKindSpot}, 1);
    const float dbs[] = {0.0f, -6.0f, -24.0f};
    for (int32_t e = 0; e < 3; ++e) Ev(e).gain = std::pow(10.0f, dbs[e] / 20.0f);
    const std::vector<int32_t> sel = BatchSelection(app, project);
    ASSERT_EQ(sel, (std::vector<int32_t>{0, 1, 2}));
    // The gains are averaged, not the decibels: (1 + 0.501 + 0.063) / 3 = 0.521, which is -5.7 dB.
    // The mean of the dB values would be -10.
    EXPECT_NEAR(BatchVolumeDb(project, sel), -5.7f, 0.05f);
    ShiftBatchVolume(app, project, engine, -3.0f);
    EXPECT_NEAR(Db(0), -3.0f, 1e-4f);
    EXPECT_NEAR(Db(1), -9.0f, 1e-4f);
    // Already at the -24 dB floor, so it stays there while the others move, and the distance
    // between the events shrinks.
    EXPECT_NEAR(Db(2), -24.0f, 1e-4f);
    for (const RenderBlock& b : engine.blocks) EXPECT_FLOAT_EQ(b.eventGain, Ev(b.eventIndex).gain);
    // The shift itself records no undo step.
    EXPECT_TRUE(GetUndoHistory().undoStack.empty());
    for (int32_t e = 0; e < 3; ++e) Ev(e).gain = 0.0f;
    // Silence has no finite dB value and shows as the floor.
    EXPECT_FLOAT_EQ(BatchVolumeDb(project, sel), -24.0f);
}

TEST_F(BatchEditTest, PitchShowsTheAverageAndSetsEveryEventAlike) {
    Select({kKindSpot, kKindBloom});
    Ev(0).pitchVariation = 0.25f;
    Ev(1).pitchVariation = 0.5f;
    Ev(0).locked = Ev(1).locked = true;
    // A variation of 1.0 stands for 24 semitones: the mean of 0.25 and 0.5 is 0.375, and 0.375 ×
    // 24 = 9.
    EXPECT_FLOAT_EQ(BatchPitchSemitones(project, BatchSelection(app, project)), 9.0f);
    SetBatchPitch(app, project, 6.0f);
    EXPECT_FLOAT_EQ(Ev(0).pitchVariation, 0.25f);
    EXPECT_FLOAT_EQ(Ev(1).pitchVariation, 0.25f);
    // Setting the pitch reaches locked events too and unlocks them.
    EXPECT_FALSE(Ev(0).locked);
    SetBatchPitch(app, project, 30.0f);
    // 30 / 24 = 1.25 is clamped to 1.0.
    EXPECT_FLOAT_EQ(Ev(1).pitchVariation, 1.0f);
}

// Zeros are weighed against twos, and only strictly more zeros count as not mostly off; a tie, or
// no zeros at all, reads as mostly off. The toggle then writes one value to every event: 0 when
// mostly off, otherwise 2.
TEST_F(BatchEditTest, ScaleTuneFollowsTheMajority) {
    struct Case {
        std::vector<int32_t> values;
        bool mostlyOff;
        int32_t after;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1, 1, 1, 2, 2}, true, 0},  // 2 is not greater than 2
        {{0, 0, 0, 2, 2}, false, 2},
        {{1, 1}, true, 0},
        {{2, 7}, true, 0},                  // clamped: two forced off
    };
    for (const Case& c : cases) {
        // SetUp runs once for the whole test, so each case clears the previous one's events to
        // start again at index 0.
        command_test::ResetCommandState();
        std::vector<int32_t> kinds(c.values.size(), kKindSpot);
        Select(kinds);
        for (size_t i = 0; i < c.values.size(); ++i) Ev(static_cast<int32_t>(i)).scaleTuneOverride = c.values[i];
        // Asked before the toggle, which overwrites the values being counted.
        EXPECT_EQ(BatchScaleTuneMostlyOff(project, BatchSelection(app, project)), c.mostlyOff);
        ToggleBatchScaleTune(app, project);
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(Ev(static_cast<int32_t>(i)).scaleTuneOverride, c.after);
    }
}

// A mixed selection is first muted or locked as a whole; only when every event already has the
// flag does the toggle clear it. A block is silent if either its event or its own layer is muted.
TEST_F(BatchEditTest, MuteAndLockFlipTheWholeSelection) {
    Select({kKindSpot, kKindSpot}, 1);
    Ev(0).muted = true;
    project.results[1].muted = true;
    ToggleBatchMute(app, project, engine);
    EXPECT_TRUE(Ev(0).muted && Ev(1).muted);
    EXPECT_TRUE(engine.blocks[0].muted && engine.blocks[1].muted);
    ToggleBatchMute(app, project, engine);
    EXPECT_FALSE(Ev(0).muted || Ev(1).muted);
    EXPECT_FALSE(engine.blocks[0].muted);
    EXPECT_TRUE(engine.blocks[1].muted) << "the layer's own mute";
    // One step for each of the two mute toggles.
    EXPECT_EQ(project.listRevision, 2);
    ToggleBatchLock(app, project);
    EXPECT_TRUE(Ev(0).locked && Ev(1).locked);
    ToggleBatchLock(app, project);
    EXPECT_FALSE(Ev(0).locked || Ev(1).locked);
    // Two mute and two lock toggles, each with its own undo entry.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 4u);
}

TEST_F(BatchEditTest, RebuildAsksForTheNonClipEventsOnly) {
    Select({kKindClip, kKindSpot}, 1);
    Ev(0).locked = Ev(1).locked = true;
    EXPECT_TRUE(BatchCanRebuild(app, project, BatchSelection(app, project)));
    RequestBatchRebuild(app, project);
    EXPECT_EQ(app.buildRequest.mode, 4);
    EXPECT_EQ(app.buildRequest.eventIndices, (std::vector<int32_t>{1}));
    // The clip is left out of the request, so it keeps its lock, while the Spot is unlocked to be
    // rebuilt.
    EXPECT_TRUE(Ev(0).locked);
    EXPECT_FALSE(Ev(1).locked);

    app.selectedEvents = {0};
    // Clears the first request, so that mode 0 below shows that a selection of clips alone asks
    // for nothing.
    app.buildRequest = BuildRequest{};
    EXPECT_FALSE(BatchCanRebuild(app, project, BatchSelection(app, project)));
    RequestBatchRebuild(app, project);
    EXPECT_EQ(app.buildRequest.mode, 0);
}

TEST_F(BatchEditTest, KeywordsGoToEveryEventAndThePaletteFilterSkipsClips) {
    Select({kKindClip, kKindFill});
    Ev(0).locked = Ev(1).locked = true;
    SetBatchKeywords(app, project, "rain, heavy");
    EXPECT_EQ(Ev(0).keywords.view(), "rain, heavy");
    EXPECT_EQ(Ev(1).keywords.view(), "rain, heavy");
    EXPECT_FALSE(Ev(0).locked || Ev(1).locked);
    // Locked again to show the difference: keywords unlock the events, the palette filter leaves
    // the lock alone.
    Ev(0).locked = Ev(1).locked = true;
    SetBatchLibFilter(app, project, "A,C");
    EXPECT_EQ(Ev(0).libFilter.view(), "");
    EXPECT_EQ(Ev(1).libFilter.view(), "A,C");
    EXPECT_TRUE(Ev(1).locked);
}

TEST_F(BatchEditTest, TheBusTakesABedOutOfBgAndLeavesAFillThere) {
    Select({kKindBed, kKindFill, kKindSpot}, 1);
    // Not all are on FX B yet, so the first click moves the selection there.
    EXPECT_FALSE(BatchAllOnFxB(project, BatchSelection(app, project)));
    ToggleBatchBus(app, project, engine);
    EXPECT_EQ(Ev(0).groupOverride, kGroupFxB);
    EXPECT_EQ(project.results[0].group, kGroupFxB);
    EXPECT_EQ(project.results[1].group, kGroupBG) << "a Fill stays in BG";
    EXPECT_EQ(project.results[2].group, kGroupFxB);
    EXPECT_EQ(Ev(2).groupOverride, kGroupFxB);
    // All but the Fill are on FX B, so the next click takes them to FX A, each kind's own bus cleared.
    app.selectedEvents = {0, 2};
    EXPECT_TRUE(BatchAllOnFxB(project, BatchSelection(app, project)));
    ToggleBatchBus(app, project, engine);
    // FX A is not a Bed's own bus, so here the override has to be stored, whereas the Spot's is
    // cleared to -1.
    EXPECT_EQ(Ev(0).groupOverride, kGroupFxA);
    EXPECT_EQ(Ev(2).groupOverride, -1) << "FX A is a Spot's own bus";
    EXPECT_EQ(project.results[0].group, kGroupFxA);
    EXPECT_EQ(project.results[2].group, kGroupFxA);
}

}  // namespace
