// The inspector's display-free rules: measures and grid, and the header's edits of the selection.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/MainWindowLayout.h"
#include "tests/app/CommandFixtures.h"
#include "ui/events/InspectorState.h"

namespace {

// Each test works on the shared project, engine and undo history, so all are put back before and
// after it.
class InspectorStateTest : public ::testing::Test {
protected:
    void SetUp() override { command_test::ResetCommandState(); }
    void TearDown() override { command_test::ResetCommandState(); }
    // Tests note this depth after building their events and compare the difference, so setup does
    // not affect the count.
    size_t UndoCount() const { return GetUndoHistory().undoStack.size(); }
    Event& E(int32_t i) { return project.events[static_cast<size_t>(i)]; }

    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

TEST(InspectorMeasures, PaddingGapAndColumns) {
    struct Case {
        float unit;
        float pad;
    };
    // The padding is 0.6 of the font size but at least 10: 13 gives 7.8, raised to 10, while 18
    // gives 10.8.
    for (const Case& c : {Case{13.0f, 10.0f}, Case{18.0f, 10.8f}, Case{30.0f, 18.0f}}) {
        UILayout layout;
        layout.fontSize = c.unit;
        // The two panels differ in width so that a measure taken from the wrong one would fail;
        // the content width comes from the left panel.
        layout.sidePanelLeftWidth = 400.0f;
        layout.sidePanelRightWidth = 300.0f;
        layout.videoHeight = 500.0f;
        const InspectorMetrics m = ComputeInspectorMetrics(layout, 24.0f);
        EXPECT_FLOAT_EQ(m.pad, c.pad);
        EXPECT_FLOAT_EQ(m.gap, 0.6f * c.pad);
        EXPECT_FLOAT_EQ(m.contentWidth, 400.0f - 2.0f * c.pad);
        // With padding 10 the content is 380 wide and the gap is 6, so the left column is 380 - 6
        // - 24 = 350 and the right one starts at 10 + 380 - 24 = 366.
        EXPECT_FLOAT_EQ(m.rightX + m.fh, m.pad + m.contentWidth);  // the right column ends at the content's edge
        EXPECT_FLOAT_EQ(m.leftWidth + m.gap + m.fh, m.contentWidth);
    }
}

TEST(InspectorMeasures, CurveSlotsShareTheSectionAndKeepTheirMinimum) {
    UILayout layout;
    layout.fontSize = 10.0f;  // pad 10, gap 6
    layout.sidePanelLeftWidth = 400.0f;
    layout.videoHeight = 400.0f;
    const InspectorMetrics m = ComputeInspectorMetrics(layout, 20.0f);
    // Unlinked: top = max(40 + 26, 50) = 66, bottom = 400 - 10 - 20 = 370, slots (370 - 6 - 66 - 6) / 2.
    CurveSectionLayout s = LayOutCurveSection(m, 40.0f, 50.0f, false);
    EXPECT_FLOAT_EQ(s.top, 66.0f);
    EXPECT_FLOAT_EQ(s.bottom, 370.0f);
    EXPECT_FLOAT_EQ(s.slotHeight, 146.0f);
    // The second slot starts at 218 and ends at 364, which leaves one gap above the bottom at 370.
    EXPECT_FLOAT_EQ(s.slot2, 66.0f + 146.0f + 6.0f);
    // Linked: the scene row takes fh + gap.
    s = LayOutCurveSection(m, 40.0f, 90.0f, true);
    // Here the third argument, 90, exceeds 40 + 26 and sets the top. The slots come to 242 / 2 =
    // 121.
    EXPECT_FLOAT_EQ(s.top, 90.0f);
    EXPECT_FLOAT_EQ(s.slotHeight, (370.0f - 6.0f - 26.0f - 90.0f - 6.0f) / 2.0f);
    // A short inspector: the minimum is 2 fh + gap, or fh with the scene row.
    layout.videoHeight = 120.0f;
    // The bottom is now 120 - 10 - 20 = 90 and the top 66, so the free space gives slots of 6
    // unlinked and -11 linked. The minimum replaces both, which keeps a slot's height from going
    // negative.
    const InspectorMetrics small = ComputeInspectorMetrics(layout, 20.0f);
    EXPECT_FLOAT_EQ(LayOutCurveSection(small, 40.0f, 40.0f, false).slotHeight, 46.0f);
    EXPECT_FLOAT_EQ(LayOutCurveSection(small, 40.0f, 40.0f, true).slotHeight, 20.0f);
}

TEST_F(InspectorStateTest, MutingSilencesTheEventsBlocksAndUnmutingKeepsMutedLayersSilent) {
    const int32_t a = command_test::AddBuiltEvent(2.0f, kKindSpot, 3);
    const int32_t b = command_test::AddBuiltEvent(9.0f, kKindSpot, 1);
    project.results[1].muted = true;  // the second layer of a is muted itself
    // The flag lives in the layer and in its block; writing fields directly updates neither from
    // the other, so the setup sets both.
    engine.blocks[1].muted = true;
    const int32_t revision = project.listRevision;
    const size_t undo = UndoCount();

    // The revision rises once per call, however many layers the event has.
    SetEventMuted(project, engine, a, true);
    EXPECT_TRUE(E(a).muted);
    EXPECT_EQ(project.listRevision, revision + 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine.blocks[static_cast<size_t>(i)].muted) << i;
    EXPECT_FALSE(engine.blocks[3].muted);  // b's block

    // Unmuting does not simply clear the blocks: each one goes back to its own layer's flag, so
    // block 1 stays silent.
    SetEventMuted(project, engine, a, false);
    EXPECT_EQ(project.listRevision, revision + 2);
    EXPECT_FALSE(engine.blocks[0].muted);
    EXPECT_TRUE(engine.blocks[1].muted);
    EXPECT_FALSE(engine.blocks[2].muted);
    EXPECT_EQ(UndoCount(), undo);  // mute takes no snapshot

    // A block whose layer index is out of range is skipped.
    engine.blocks[3].resultIndex = 99;
    SetEventMuted(project, engine, b, true);
    EXPECT_FALSE(engine.blocks[3].muted);
}

TEST_F(InspectorStateTest, PitchTuneTogglesTheSelectionFromThePrimary) {
    struct Case {
        int32_t from;
        int32_t to;
    };
    // Both 0 and 1 lead to 2, and 2 leads to 0, so repeated toggling alternates between 2 and 0
    // and does not return to 1.
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{2, 0}}) EXPECT_EQ(NextScaleTuneOverride(c.from), c.to) << c.from;

    const int32_t a = AddEvent(project, 1.0f, kKindFill, 1.0f);
    const int32_t b = AddEvent(project, 3.0f, kKindSpot, 1.0f);
    // The primary's next value is applied to the whole selection: 1 becomes 2, and the second
    // event stays at 2. Toggling each event by itself would send the second to 0.
    E(a).scaleTuneOverride = 1;
    E(b).scaleTuneOverride = 2;
    const size_t undo = UndoCount();
    ToggleScaleTune(project, a, {a, b});
    EXPECT_EQ(E(a).scaleTuneOverride, 2);
    EXPECT_EQ(E(b).scaleTuneOverride, 2);
    EXPECT_EQ(UndoCount(), undo + 1);
}

TEST_F(InspectorStateTest, PaletteSummaryClearsEverySelectedFilterWithOneSnapshot) {
    const int32_t a = AddEvent(project, 1.0f, kKindFill, 1.0f);
    const int32_t b = AddEvent(project, 3.0f, kKindSpot, 1.0f);
    const int32_t c = AddEvent(project, 5.0f, kKindSpot, 1.0f);
    // The third event gets the same filter but stays out of the selection, to show that it is left
    // alone.
    for (int32_t i : {a, b, c}) ASSERT_TRUE(SetEventLibFilter(E(i), "Doors,Wind", nullptr));
    const size_t undo = UndoCount();
    // Index 42 names no event and must be skipped without spoiling the others.
    ClearSelectedLibFilters(project, {a, b, 42});
    EXPECT_TRUE(E(a).libFilter.empty());
    EXPECT_TRUE(E(b).libFilter.empty());
    EXPECT_EQ(E(c).libFilter.view(), "Doors,Wind");
    EXPECT_EQ(UndoCount(), undo + 1);
    // One undo step is enough to bring the filter back, because the snapshot was taken before the
    // clearing.
    Undo();
    EXPECT_EQ(E(a).libFilter.view(), "Doors,Wind");
}

TEST_F(InspectorStateTest, ThePaletteButtonsChangeReachesTheOtherSelectedEventsButClips) {
    const int32_t a = AddEvent(project, 1.0f, kKindFill, 1.0f);
    const int32_t b = AddEvent(project, 3.0f, kKindSpot, 1.0f);
    const int32_t clip = AddEvent(project, 5.0f, kKindClip, 1.0f);
    ASSERT_TRUE(SetEventLibFilter(E(a), "~none~", nullptr));
    // The selection includes the primary and a Clip. The filter reaches the Spot event, while the
    // Clip keeps its empty one.
    CopyLibFilterToSelection(project, a, {a, b, clip});
    EXPECT_EQ(E(b).libFilter.view(), "~none~");
    EXPECT_TRUE(E(clip).libFilter.empty());
}

TEST_F(InspectorStateTest, UnpinningEmptiesBothListsWithOneSnapshot) {
    const int32_t a = AddEvent(project, 1.0f, kKindFill, 1.0f);
    // The lists differ in length on purpose: two files, one with a folder and one without, but a
    // single id. Unpinning may not assume that they match.
    E(a).pinnedFiles = {"/lib/doors/creak.wav", "slam.wav"};
    E(a).pinnedFileIds = {"id1"};
    E(a).hasPins = true;
    // The tooltip drops folders and puts each name on its own line. The escaped bytes are the
    // UTF-8 form of the long dash.
    EXPECT_EQ(PinnedFilesTooltip(E(a)), "Pinned files \xe2\x80\x94 click to unpin all:\n  creak.wav\n  slam.wav\n");
    const size_t undo = UndoCount();
    UnpinAllFiles(project, a);
    EXPECT_TRUE(E(a).pinnedFiles.empty());
    EXPECT_TRUE(E(a).pinnedFileIds.empty());
    // The flag is stored apart from the lists and has to be cleared with them.
    EXPECT_FALSE(E(a).hasPins);
    EXPECT_EQ(UndoCount(), undo + 1);
    Undo();
    EXPECT_EQ(E(a).pinnedFiles.size(), 2u);
}
