// The event lane's gestures with plain inputs: the pick, the resize handle, presses, the move and resize
// steps and the marquee, on the process-wide project, engine and undo history.

#include "ui/timeline/EventLaneEditState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "app/AppState.h"
#include "app/CommandFixtures.h"
#include "audio/AudioEngine.h"
#include "audio/WaveformPeaks.h"
#include "model/Project.h"
#include "model/Undo.h"

namespace {

// 100 points a second from x = 0: view 0..10 s over 1000 points.
constexpr float kPx = 100.0f;

// An event's body runs from time - syncOffset to time - syncOffset + duration, in seconds; time
// itself is the sync point.
struct Body {
    float time;
    float syncOffset;
    float duration;
};

// Sets the gesture state, view and project that the lane functions read, all of them process-wide,
// so one test's drag must not reach the next.
class EventLaneEditTest : public ::testing::Test {
protected:
    // Table loops call this again to begin a row with no events. The project length of 10 s is the
    // right-hand limit for moves and resizes, and 25 fps makes a frame 0.04 s.
    void SetUp() override {
        command_test::ResetCommandState();
        app.viewStart = 0.0f;
        app.viewDuration = 10.0f;
        app.linkedGroups.clear();
        ResetLaneGesture(app);
        app.marqueeActive = false;
        project.totalDuration = 10.0f;
        project.fps = 25.0f;
    }
    void TearDown() override {
        command_test::ResetCommandState();
        app.linkedGroups.clear();
        app.viewDuration = 30.0f;
    }
    // Events get indices in list order. Sync offset and duration are written directly, so the
    // bodies are exactly those in the table.
    void AddBodies(const std::vector<Body>& bodies) {
        for (const Body& b : bodies) {
            const int32_t i = AddEvent(project, b.time, kKindSpot, b.duration);
            project.events[static_cast<size_t>(i)].syncOffset = b.syncOffset;
            project.events[static_cast<size_t>(i)].duration = b.duration;
        }
    }
    // Depends on the view starting at 0 and lasting 10 s over this 1000-point area. The row fields
    // are left alone; a test of the expanded lane fills them in.
    LanePointer At(float seconds) const {
        LanePointer p;
        p.area = TimelineTrackArea{0.0f, 1000.0f};
        p.x = seconds * kPx;
        return p;
    }
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

TEST_F(EventLaneEditTest, PickPrefersNearSyncMarkersThenThePrimaryOnLeftThenTheHighestBody) {
    struct Case {
        const char* what;
        std::vector<Body> bodies;
        int32_t primary;
        float pointer;
        // True for a left press, which favours the primary event; a right press does not.
        bool left;
        int32_t expected;
    };
    // In the first row the marker at 4.05 s is 5 points from the pointer and beats body 0,
    // although that is both primary and under the pointer. With an offset of 2, the event at 5 s
    // has its body at 3..6 s, which takes in 3.5.
    const std::vector<Case> cases = {
        {"marker 5 px away beats the body under the pointer", {{2.0f, 0.0f, 4.0f}, {4.05f, 0.0f, 1.0f}}, 0, 4.0f, true, 1},
        {"marker 10 px away is too far", {{2.0f, 0.0f, 4.0f}, {4.1f, 0.0f, 1.0f}}, -1, 4.0f, true, 0},
        {"equal marker distances: lowest index", {{3.95f, 0.0f, 1.0f}, {4.05f, 0.0f, 1.0f}}, -1, 4.0f, true, 0},
        {"left press prefers the primary body", {{1.0f, 0.0f, 4.0f}, {2.0f, 0.0f, 4.0f}}, 0, 3.5f, true, 0},
        {"right press takes the highest index", {{1.0f, 0.0f, 4.0f}, {2.0f, 0.0f, 4.0f}}, 0, 3.5f, false, 1},
        {"pre-roll counts as body", {{5.0f, 2.0f, 3.0f}}, -1, 3.5f, true, 0},
        {"nothing under the pointer", {{1.0f, 0.0f, 1.0f}}, -1, 6.0f, true, -1},
    };
    for (const Case& c : cases) {
        SetUp();
        AddBodies(c.bodies);
        app.primaryEventIndex = c.primary;
        // The primary event is made part of the selection; with -1 the selection stays empty.
        if (c.primary >= 0) app.selectedEvents = {c.primary};
        EXPECT_EQ(PickLaneEvent(app, project.events, At(c.pointer), c.left), c.expected) << c.what;
    }
}

TEST_F(EventLaneEditTest, ExpandedLanePicksOnThePointerRowOnly) {
    AddBodies({{1.0f, 0.0f, 4.0f}, {2.0f, 0.0f, 4.0f}});
    // Indexed by event: event 0 sits on row 0 and event 1 on row 1.
    const std::vector<int32_t> rowOf = {0, 1};
    LanePointer p = At(3.0f);
    p.rowOf = &rowOf;
    p.row = 0;
    // Both bodies cover 3 s, and without rows a right press would take event 1; the pointer's row
    // rules it out.
    EXPECT_EQ(PickLaneEvent(app, project.events, p, false), 0);
    p.row = 1;
    EXPECT_EQ(PickLaneEvent(app, project.events, p, false), 1);
    p.row = 2;
    EXPECT_EQ(PickLaneEvent(app, project.events, p, false), -1);
}

TEST_F(EventLaneEditTest, ResizeHandleOnlyAtSelectedUnmutedUnlinkedEnds) {
    AddBodies({{1.0f, 0.0f, 2.0f}, {1.5f, 0.0f, 1.52f}});  // ends at 3.0 and 3.02
    // Linked from the start, but it matters only in the row that puts the first event in this
    // folder.
    app.linkedGroups.insert("pair");
    struct Case {
        const char* what;
        std::set<int32_t> selected;
        bool muteFirst;
        bool linkFirst;
        float pointer;
        int32_t expected;
    };
    // At 3.03 s the ends are 3 and 1 points away, at 3.01 s one point each. At 3.06 s event 1's
    // end would be within 4 points, but it is not selected, and event 0's is 6 away.
    const std::vector<Case> cases = {
        {"unselected ends offer none", {}, false, false, 3.0f, -1},
        {"nearest end wins", {0, 1}, false, false, 3.03f, 1},
        {"equal distances: lowest index", {0, 1}, false, false, 3.01f, 0},
        {"6 px is too far", {0}, false, false, 3.06f, -1},
        {"muted event", {0}, true, false, 3.0f, -1},
        {"linked group", {0}, false, true, 3.0f, -1},
    };
    for (const Case& c : cases) {
        Event& first = project.events[0];
        // Set both ways in each row, because the rows share the events and a mute or folder would
        // otherwise carry over.
        first.muted = c.muteFirst;
        first.folder.Set(c.linkFirst ? "pair" : "");
        app.selectedEvents = c.selected;
        EXPECT_EQ(ResizeHandleUnder(app, project.events, At(c.pointer)), c.expected) << c.what;
    }
}

TEST_F(EventLaneEditTest, PressSelectsFirstAndArmsAMoveOnlyOnASelectedEvent) {
    AddBodies({{1.0f, 0.0f, 1.0f}, {4.0f, 0.0f, 1.0f}, {6.0f, 0.0f, 1.0f}});
    // The lane's order of events, which a press is given along with the project.
    const std::vector<int32_t> order = {0, 1, 2};
    const size_t undo = GetUndoHistory().undoStack.size();
    // 4.5 s is in the middle of the body, 50 points from its sync marker and its end, so neither
    // the marker nor the resize handle is involved.
    LaneLeftPress(app, project, order, At(4.5f), 0.0f, {});
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{1});
    EXPECT_FALSE(app.laneMoveArmed);
    // A press that only selects must not add an undo step.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo);

    LaneLeftPress(app, project, order, At(4.5f), 0.0f, {});
    EXPECT_TRUE(app.laneMoveArmed);
    // The pointer's 4.5 s less the event's 4.0 s. It is kept so that the event does not jump to
    // the pointer when the drag begins.
    EXPECT_NEAR(app.laneGrabOffset, 0.5f, 1e-5f);
    // The snapshot is taken at the press, before anything has moved.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);

    // Disarms the move from the press before, so that the check below speaks for the presses with
    // modifiers.
    ResetLaneGesture(app);
    // The first modifier adds the pressed event to the selection instead of replacing it.
    LaneLeftPress(app, project, order, At(6.5f), 0.0f, {true, false, false});
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{1, 2}));
    // Pressing event 0 with the second modifier leaves all three events selected.
    LaneLeftPress(app, project, order, At(1.5f), 0.0f, {false, true, false});
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0, 1, 2}));
    EXPECT_FALSE(app.laneMoveArmed);

    // No body lies at 8.5 s, so the press starts a marquee from there.
    LaneLeftPress(app, project, order, At(8.5f), 40.0f, {});
    EXPECT_TRUE(app.marqueeActive);
    EXPECT_EQ(app.marqueeMode, 0);
    EXPECT_FLOAT_EQ(app.marqueeStartY, 40.0f);
}

TEST_F(EventLaneEditTest, PressOnAHandleStartsAResizeWithOneSnapshot) {
    AddBodies({{1.0f, 0.0f, 2.0f}});
    app.selectedEvents = {0};
    app.primaryEventIndex = 0;
    const size_t undo = GetUndoHistory().undoStack.size();
    // 3.02 s is 2 points past the end of the body. The handle reaches that far, so the press does
    // not count as one on empty lane.
    LaneLeftPress(app, project, {0}, At(3.02f), 0.0f, {});
    EXPECT_EQ(app.laneResizeEvent, 0);
    // The undo step is already there before the first resize step.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);
}

TEST_F(EventLaneEditTest, MoveSnapsThePrimaryAndClampsTheSelection) {
    struct Case {
        const char* what;
        std::vector<float> times;
        std::set<int32_t> selected;
        int32_t primary;
        float fps;
        float pointer;
        float target;
        float delta;
    };
    // 1.019 s is 25.475 frames and goes to frame 25; 1.021 s is 25.525 and goes to 26, or 1.04 s.
    // In the fourth row the target is held at 0, but delta is only -1 because the event at 1 s
    // would pass the start. The target is therefore not where the primary ends up.
    const std::vector<Case> cases = {
        {"25 fps, 1.019 s snaps down", {0.5f}, {0}, 0, 25.0f, 1.019f, 1.0f, 0.5f},
        {"25 fps, 1.021 s snaps up", {0.5f}, {0}, 0, 25.0f, 1.021f, 1.04f, 0.54f},
        {"no frame rate snaps to 1/25 s", {0.5f}, {0}, 0, 0.0f, 1.021f, 1.04f, 0.54f},
        {"leftmost sync point stops at 0", {1.0f, 2.0f, 3.0f}, {0, 1, 2}, 1, 25.0f, -4.0f, 0.0f, -1.0f},
        {"rightmost sync point stops at the end", {1.0f, 2.0f, 3.0f}, {0, 1, 2}, 0, 25.0f, 30.0f, 10.0f, 7.0f},
        {"unselected events do not clamp", {0.2f, 5.0f}, {1}, 1, 25.0f, 1.0f, 1.0f, -4.0f},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const float t : c.times) AddEvent(project, t, kKindSpot, 1.0f);
        app.selectedEvents = c.selected;
        app.primaryEventIndex = c.primary;
        // With no grab offset the pointer's time is itself the wanted time.
        app.laneGrabOffset = 0.0f;
        const LaneMove m = ComputeLaneMove(project.events, app, c.pointer, c.fps, project.totalDuration);
        EXPECT_NEAR(m.target, c.target, 1e-5f) << c.what;
        EXPECT_NEAR(m.delta, c.delta, 1e-5f) << c.what;
    }
}

TEST_F(EventLaneEditTest, MoveStepShiftsEventsLayersAndBothBlockStarts) {
    // The layers fall at results 0 and 1 for a, 2 for b and 3 for still.
    const int32_t a = command_test::AddBuiltEvent(2.0f, kKindSpot, 2);
    const int32_t b = command_test::AddBuiltEvent(5.0f, kKindSpot, 1);
    const int32_t still = command_test::AddBuiltEvent(8.0f, kKindSpot, 1);
    // A block's start now differs from its layer's start. A move has to add its delta to both
    // block fields; copying the layer's time would lose the 0.25 s.
    for (RenderBlock& block : engine.blocks) block.start += 0.25f;  // a deconfliction offset
    app.selectedEvents = {a, b};
    app.primaryEventIndex = a;
    // The event is already selected, so this one press arms the move, with a grab offset of 0.5 s.
    LaneLeftPress(app, project, {a, b, still}, At(2.5f), 0.0f, {});
    ASSERT_TRUE(app.laneMoveArmed);
    const size_t undo = GetUndoHistory().undoStack.size();

    // 3 points or less: nothing moves yet.
    EXPECT_EQ(LaneMoveStep(app, project, engine, nullptr, At(0.0f).area, 2.5f * kPx + 3.0f), LaneStep::InDeadZone);
    EXPECT_FLOAT_EQ(project.events[static_cast<size_t>(a)].time, 2.0f);

    // 3.5 s less the grab offset is 3.0 s, a delta of 1 s for both selected events.
    EXPECT_EQ(LaneMoveStep(app, project, engine, nullptr, At(0.0f).area, 3.5f * kPx), LaneStep::Applied);
    EXPECT_TRUE(app.laneMoveStarted);
    EXPECT_NEAR(project.events[static_cast<size_t>(a)].time, 3.0f, 1e-5f);
    EXPECT_NEAR(project.events[static_cast<size_t>(b)].time, 6.0f, 1e-5f);
    EXPECT_FLOAT_EQ(project.events[static_cast<size_t>(still)].time, 8.0f);
    // The playhead follows the primary event's new time.
    EXPECT_NEAR(app.playheadTime, 3.0f, 1e-5f);
    // Covers the event that stayed as well: its block must keep both its place and its 0.25 s.
    for (size_t k = 0; k < engine.blocks.size(); ++k) {
        const RenderBlock& block = engine.blocks[k];
        const LayerResult& layer = project.results[static_cast<size_t>(block.resultIndex)];
        EXPECT_NEAR(block.originalStart, layer.startTime, 1e-5f) << k;
        EXPECT_NEAR(block.start, layer.startTime + 0.25f, 1e-5f) << k;
    }
    EXPECT_NEAR(project.results[0].startTime, 3.0f, 1e-5f);
    EXPECT_NEAR(project.results[3].startTime, 8.0f, 1e-5f);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo);  // the press's snapshot covers the drag
}

TEST_F(EventLaneEditTest, MovedLayersAreGivenFreeTracks) {
    const int32_t a = command_test::AddBuiltEvent(2.0f, kKindSpot, 1);
    const int32_t b = command_test::AddBuiltEvent(6.0f, kKindSpot, 1);
    app.selectedEvents = {b};
    app.primaryEventIndex = b;
    // Sets up by hand what a press would leave. The press time counts for the dead zone, and 6.0
    // to 2.4 s is far outside it.
    app.laneGrabOffset = 0.0f;
    app.lanePressTime = 6.0f;
    app.laneMoveArmed = true;
    ASSERT_EQ(LaneMoveStep(app, project, engine, nullptr, At(0.0f).area, 2.4f * kPx), LaneStep::Applied);
    // An event index serves as a layer index here because each event was built with a single
    // layer.
    const LayerResult& la = project.results[static_cast<size_t>(a)];
    const LayerResult& lb = project.results[static_cast<size_t>(b)];
    EXPECT_EQ(la.group, lb.group);
    EXPECT_NE(la.groupTrack, lb.groupTrack);  // overlapping now
}

TEST_F(EventLaneEditTest, SceneLinkedSelectionRefusesTheWholeMove) {
    AddBodies({{1.0f, 0.0f, 1.0f}, {4.0f, 0.0f, 1.0f}});
    // Link 0 already counts as a link.
    project.events[1].sceneLink = 0;
    app.selectedEvents = {0, 1};
    app.primaryEventIndex = 0;
    app.laneMoveArmed = true;
    app.lanePressTime = 1.0f;
    // The pointer is 200 points from the press, so the dead zone is not the reason nothing moves.
    // One linked event stops the unlinked primary too, so the selection cannot be pulled apart.
    EXPECT_EQ(LaneMoveStep(app, project, engine, nullptr, At(0.0f).area, 3.0f * kPx), LaneStep::Refused);
    EXPECT_FLOAT_EQ(project.events[0].time, 1.0f);
}

TEST_F(EventLaneEditTest, ResizeKeepsThePreRollShareAndStopsAtItsLimits) {
    struct Case {
        const char* what;
        int32_t kind;
        Body body;
        float sourceOffset;
        float fileLength;
        float pointer;
        float end;
        float duration;
        float syncOffset;
    };
    constexpr int32_t clip = 5;
    // The sync point stays put and the pre-roll keeps its share. In the first row that share is
    // 0.25, so the 3.5 s from 5.02 to 8.52 are 0.75 of the new duration: 4.6667 s, with 1.1667 s
    // of pre-roll. Shares of 1 or of a zero length cannot be solved this way; the body start and
    // the pre-roll in seconds are kept instead. A Clip also keeps its seconds.
    const std::vector<Case> cases = {
        {"2 s with 0.5 s pre-roll, 2 s past its end", kKindSpot, {5.02f, 0.5f, 2.0f}, 0, 0, 8.52f, 8.52f, 4.666667f, 1.166667f},
        {"no pre-roll", kKindSpot, {2.0f, 0.0f, 1.0f}, 0, 0, 4.0f, 4.0f, 2.0f, 0.0f},
        {"end before the body start stops a frame after it", kKindSpot, {5.0f, 0.5f, 2.0f}, 0, 0, 1.0f, 5.03f, 0.04f, 0.01f},
        {"project end", kKindSpot, {8.0f, 0.0f, 1.0f}, 0, 0, 30.0f, 10.0f, 2.0f, 0.0f},
        {"sync point at the end moves only the end", kKindSpot, {5.0f, 2.0f, 2.0f}, 0, 0, 8.0f, 8.0f, 5.0f, 2.0f},
        {"Clip stops at its file minus the source offset", clip, {2.0f, 0.0f, 1.0f}, 1.0f, 3.0f, 9.0f, 4.0f, 2.0f, 0.0f},
        {"Clip pre-roll cut to the new duration", clip, {2.0f, 0.4f, 1.0f}, 0.0f, 0.0f, 1.0f, 1.64f, 0.04f, 0.04f},
        {"Clip without a summary: project end", clip, {7.0f, 0.0f, 1.0f}, 0.0f, 0.0f, 12.0f, 10.0f, 3.0f, 0.0f},
        {"zero length keeps its pre-roll", kKindSpot, {5.0f, 0.2f, 0.0f}, 0, 0, 6.0f, 6.0f, 1.2f, 0.2f},
    };
    for (const Case& c : cases) {
        Event e;
        e.shape = c.kind;
        e.time = c.body.time;
        e.syncOffset = c.body.syncOffset;
        e.duration = c.body.duration;
        e.clipSourceOffset = c.sourceOffset;
        const LaneResize r = ComputeLaneResize(e, c.pointer, 25.0f, 10.0f, c.fileLength);
        EXPECT_NEAR(r.end, c.end, 1e-4f) << c.what;
        EXPECT_NEAR(r.duration, c.duration, 1e-4f) << c.what;
        EXPECT_NEAR(r.syncOffset, c.syncOffset, 1e-4f) << c.what;
        // Skips rows whose old pre-roll exceeds the new duration. For the cut Clip, 2.0 - 0.04 +
        // 0.04 gives 2.0 while its end is 1.64.
        if (c.body.syncOffset <= r.duration) {
            EXPECT_NEAR(e.time - r.syncOffset + r.duration, r.end, 1e-4f) << c.what;  // a cut pre-roll moves the start
        }
    }
}

TEST_F(EventLaneEditTest, HeldResizeSettlesInOneFrameUnlocksAndStaysBounded) {
    // A share of 1 puts the sync point at the body's end, where the share cannot be kept.
    for (const float syncShare : {0.25f, 1.0f}) {
        SetUp();
        AddBodies({{5.02f, 2.0f * syncShare, 2.0f}});
        Event& e = project.events[0];
        e.locked = true;
        app.laneResizeEvent = 0;
        // The pointer is held still for 30 frames. Each step starts from the last one's result, so
        // it must find the same answer again: from a share of 1 the first step gives 5.5 s with 2
        // s of pre-roll, and solving with that new share gives 5.5 s again.
        for (int frame = 0; frame < 30; ++frame) ASSERT_EQ(LaneResizeStep(app, project, nullptr, 8.52f), LaneStep::Applied);
        EXPECT_NEAR(e.time - e.syncOffset + e.duration, 8.52f, 1e-4f) << syncShare;
        // The two settled durations are about 4.67 s and 5.5 s; growth from frame to frame would
        // soon pass 6.
        EXPECT_LT(e.duration, 6.0f) << syncShare;
        EXPECT_FLOAT_EQ(e.time, 5.02f);
        EXPECT_FALSE(e.locked);
        EXPECT_NEAR(app.playheadTime, 8.52f, 1e-4f);
    }
}

TEST_F(EventLaneEditTest, ClipResizeReadsItsFileLengthFromTheWaveformCache) {
    const int32_t i = AddEvent(project, 2.0f, 5, 1.0f);
    Event& e = project.events[static_cast<size_t>(i)];
    e.pinnedFile.Set("/sounds/lane-resize-clip.wav");
    e.clipSourceOffset = 0.48f;
    auto peaks = std::make_shared<WaveformPeaks>();
    // The file length comes from the cache entry under the event's path, so no sound file has to
    // exist.
    peaks->duration = 2.0f;
    GetWaveformPeakCache().Insert("/sounds/lane-resize-clip.wav", peaks);
    app.laneResizeEvent = i;
    ASSERT_EQ(LaneResizeStep(app, project, nullptr, 9.0f), LaneStep::Applied);
    // 2.0 s of file less the 0.48 s source offset leaves 1.52 s, or 38 frames, long before the
    // pointer at 9 s.
    EXPECT_NEAR(e.duration, 1.52f, 1e-4f);
    EXPECT_NEAR(e.clipSourceDuration, 1.52f, 1e-4f);
    // The cache is process-wide, so the entry would otherwise remain for later tests.
    GetWaveformPeakCache().Clear();

    // The resize is still under way, and a scene link is enough to refuse its next step.
    project.events[static_cast<size_t>(i)].sceneLink = 2;
    EXPECT_EQ(LaneResizeStep(app, project, nullptr, 3.0f), LaneStep::Refused);
}

TEST_F(EventLaneEditTest, MarqueeClearsOrSelectsOverlappingBodiesWithTheirGroups) {
    AddBodies({{1.0f, 0.0f, 1.0f}, {3.0f, 0.5f, 1.0f}, {6.0f, 0.0f, 1.0f}, {8.0f, 0.0f, 1.0f}});
    project.events[2].folder.Set("g");
    project.events[3].folder.Set("g");
    app.linkedGroups.insert("g");
    struct Case {
        const char* what;
        float from;
        float to;
        bool alt;
        std::set<int32_t> selected;
        int32_t primary;
    };
    // The second body starts at 2.5 s because of its pre-roll, so a span to 2.6 reaches it. The
    // span from 6.5 back to 2.0 is put in order first, touches event 0's end and takes event 2,
    // whose linked group brings in event 3. The lowest selected index becomes primary.
    const std::vector<Case> cases = {
        {"5 px is a click", 4.0f, 4.05f, false, {}, -1},
        {"pre-roll overlaps", 2.1f, 2.6f, false, {1}, 1},
        {"right to left, touching the end", 6.5f, 2.0f, false, {0, 1, 2, 3}, 0},
        {"alt leaves the group out", 5.0f, 6.5f, true, {2}, 2},
        {"empty span", 4.0f, 4.4f, false, {}, -1},
    };
    for (const Case& c : cases) {
        // Starts each row with a selection, so that a click or an empty span can be seen to clear
        // it.
        app.selectedEvents = {0};
        app.primaryEventIndex = 0;
        app.marqueeActive = true;
        app.marqueeStartX = c.from * kPx;
        app.marqueeEndX = c.to * kPx;
        EndLaneMarquee(app, project.events, At(0.0f).area, c.alt);
        EXPECT_FALSE(app.marqueeActive);
        EXPECT_EQ(app.selectedEvents, c.selected) << c.what;
        EXPECT_EQ(app.primaryEventIndex, c.primary) << c.what;
    }
}
