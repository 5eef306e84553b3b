// The timeline panel driven through headless frames: the ruler (scrubbing, marker drags, the deselecting
// click), the expand chevron, the scroll bar, wheel zoom, middle-button pan, the fit button, cursors and
// a frame drawn while another thread holds the project mutex.

#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "support/ImGuiHarness.h"
#include "ui/timeline/RulerState.h"
#include "ui/timeline/TimelineTracks.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

using timeline_panel_test::DrawPanel;
using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// Each test sets fields of the app state and the project, draws headless frames through `ui`, and
// reads back either those fields or the geometry of the last frame. Both objects are references
// that outlive the fixture, so Reset runs before and after a test to keep one test's values from
// reaching the next.
class TimelinePanelTest : public ::testing::Test {
protected:
    // Starts from Reset, then makes the project 60 s long with a 30 s view, so half of it is
    // visible and there is room to scroll and pan. The closing frame matters: Lay(), and with it
    // Area(), XOf() and RulerY(), describe a frame already drawn.
    void SetUp() override {
        Reset();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        ui.Frame(draw);  // lays the panel out once
    }
    void TearDown() override { Reset(); }
    // Covers only the fields named here. A test that changes others, such as the busy-job flags or
    // the stable layer count, has to put them back itself.
    void Reset() {
        project.events.clear();
        project.results.clear();
        project.totalDuration = 30.0f;
        project.hasResults = false;
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        app.playheadTime = 0.0f;
        app.isPlaying = false;
        // -1 stands for a marker that is not set; the In and Out buttons write the same value when
        // they clear one.
        app.workAreaIn = app.workAreaOut = -1.0f;
        app.workAreaDrag = 0;
        app.eventLaneExpanded = false;
        app.timelineLaneMode = 0;
        app.sidePanelTab = kTabEvents;
        app.pendingCommand.store(0);
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
    }

    // Returns the live layout by reference, so the next frame changes what it shows. Copy a value
    // out before drawing if it is to be compared with a later one, and draw a frame after changing
    // anything that moves the lanes.
    const TimelineLayout& Lay() const { return TimelineLayoutOfLastFrame(); }
    TimelineTrackArea Area() const { return TimelineTrackArea{Lay().trackLeft, Lay().trackWidth}; }
    // Uses the view as it is at the call: after viewStart or viewDuration changes, the same time
    // gives another x.
    float XOf(float t) const { return TimelineTimeToX(app, Area(), t); }
    float RulerY() const { return Lay().rulerTop + 12.0f; }
    // A point in the track region, where only the timeline zone takes the pointer; whole points, as the
    // toolkit floors the pointer's position.
    ImVec2 InTrackRegion(float x) const { return ImVec2(std::floor(x), std::floor(Lay().trackRegionTop + 20.0f)); }

    AppState& app = GetAppState();
    Project& project = GetProject();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    // Captures `this` and reads `layout` at each call. A test with another window size needs its
    // own layout and its own draw function.
    ImGuiHarness::DrawFn draw = [this] { DrawPanel(layout); };
};

}  // namespace

TEST_F(TimelinePanelTest, ARulerPressNearInDragsInAndLeavesThePlayhead) {
    app.workAreaIn = 2.0f;
    app.workAreaOut = 5.0f;
    app.playheadTime = 10.0f;
    const float x = XOf(2.0f) + 5.0f;
    ui.MoveMouse(ImVec2(x, RulerY()));
    ui.Frame(draw);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW) << "near a marker";
    ui.SetMouseButton(0, true);
    ui.Frame(draw);
    EXPECT_EQ(app.workAreaDrag, 1);
    ui.Frame(draw);
    EXPECT_NEAR(app.workAreaIn, RulerTimeAt(app, Area(), x, project.totalDuration, project.fps), 1e-5f);
    EXPECT_GT(app.workAreaIn, 2.0f);
    // The pointer goes to 9 s, well past Out at 5 s; In is held at 5.0 - 0.01 = 4.99 and Out does
    // not get pushed along.
    ui.MoveMouse(ImVec2(XOf(9.0f), RulerY()));
    ui.Frame(draw);
    EXPECT_NEAR(app.workAreaIn, 4.99f, 1e-5f) << "In stops 0.01 s before Out";
    ui.SetMouseButton(0, false);
    ui.Frame(draw);
    EXPECT_EQ(app.workAreaDrag, 0);
    EXPECT_EQ(app.playheadTime, 10.0f);
}

TEST_F(TimelinePanelTest, ARulerPressAwayFromTheMarkersScrubsAndDeselects) {
    app.workAreaIn = 2.0f;
    app.workAreaOut = 5.0f;
    // The project has no events here, so these indices point at nothing; deselecting must work on
    // the selection alone.
    app.selectedEvents = {1, 3};
    app.primaryEventIndex = 3;
    app.sidePanelTab = kTabLibrary;
    // 20 points from In is outside the marker's reach, where the 5 points of the previous test
    // were inside it.
    const float x = XOf(2.0f) + 20.0f;
    ui.MoveMouse(ImVec2(x, RulerY()));
    ui.Frame(draw);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
    ui.SetMouseButton(0, true);
    ui.Frame(draw);
    EXPECT_EQ(app.workAreaDrag, 0);
    EXPECT_TRUE(app.selectedEvents.empty());
    EXPECT_EQ(app.primaryEventIndex, -1);
    EXPECT_EQ(app.sidePanelTab, kTabLibrary) << "the side tab stays";
    EXPECT_NEAR(app.playheadTime, RulerTimeAt(app, Area(), x, project.totalDuration, project.fps), 1e-5f);
    // Follows the pointer until release, even below the ruler; snapped to frames.
    ui.MoveMouse(InTrackRegion(XOf(12.3f) + 1.0f));
    ui.Frame(draw);
    const float followed = app.playheadTime;
    // 12.3 s is frame 307.5 at 25 fps. The extra point added before flooring keeps the pointer
    // just right of that, so it rounds to frame 308, which is 308 / 25 = 12.32 s. The tolerance is
    // about half a frame.
    EXPECT_NEAR(followed, 12.32f, 0.021f);
    // Times the frame rate, the playhead must be a whole number, whichever frame the pointer
    // landed on.
    EXPECT_NEAR(std::round(followed * 25.0f), followed * 25.0f, 1e-3f);
    ui.MoveMouse(ImVec2(Lay().trackLeft - 30.0f, RulerY()));
    ui.Frame(draw);
    EXPECT_EQ(app.playheadTime, 0.0f) << "left of 0 puts the playhead at 0";
    ui.SetMouseButton(0, false);
    ui.Frame(draw);
    ui.MoveMouse(ImVec2(XOf(20.0f), RulerY()));
    ui.Frame(draw);
    EXPECT_EQ(app.playheadTime, 0.0f) << "released: no more scrubbing";
    app.sidePanelTab = kTabEvents;
}

// During playback the playhead is not the ruler's to move: the click at 20 s leaves it at 7 s but
// still clears the selection.
TEST_F(TimelinePanelTest, WhilePlayingARulerClickOnlyDeselects) {
    app.isPlaying = true;
    app.playheadTime = 7.0f;
    app.selectedEvents = {2};
    app.primaryEventIndex = 2;
    ui.Click(ImVec2(XOf(20.0f), RulerY()), draw);
    EXPECT_TRUE(app.selectedEvents.empty());
    EXPECT_EQ(app.primaryEventIndex, -1);
    EXPECT_EQ(app.playheadTime, 7.0f);
}

TEST_F(TimelinePanelTest, TheChevronFlipsTheEventLane) {
    project.events.resize(2);
    project.events[1].time = 3.0f;
    ui.Frame(draw);
    const float labelWidth = ImGui::CalcTextSize("Events").x;
    // Rebuilds the chevron's place from the label: 4 points of inset, the measured text, a gap of
    // 6, then 1 more to land inside it. A change to the lane header's spacing has to be made here
    // too.
    const ImVec2 chevron(Lay().labelLeft + 4.0f + labelWidth + 6.0f + 1.0f, Lay().eventTop + 12.0f);
    // Copied as a number, since Lay() will describe the expanded lane after the next frames.
    const float collapsedRegionTop = Lay().trackRegionTop;
    ui.Click(chevron, draw);
    ui.Frame(draw);  // the flip shows from the next frame
    EXPECT_TRUE(app.eventLaneExpanded);
    EXPECT_FALSE(Lay().curveLanesShown);
    EXPECT_GT(Lay().eventHeight, 24.0f);
    EXPECT_NEAR(Lay().eventTop + Lay().eventHeight, Lay().barTop - 2.0f, 1e-3f) << "ends 24 above the bottom";
    ui.Click(chevron, draw);
    ui.Frame(draw);
    EXPECT_FALSE(app.eventLaneExpanded);
    EXPECT_EQ(Lay().trackRegionTop, collapsedRegionTop);
}

TEST_F(TimelinePanelTest, TheScrollBarMovesByThePointersMovementClamped) {
    // A 10 s view of a 60 s project can start anywhere from 0 to 50 s; 20 leaves room on both
    // sides.
    app.viewDuration = 10.0f;
    app.viewStart = 20.0f;
    const float y = Lay().barTop + 9.0f;
    const float x = Lay().trackLeft + 40.0f;  // on the track, left of the thumb: no jump to it
    ui.Drag(0, ImVec2(x, y), ImVec2(x, y), 1, draw);
    EXPECT_EQ(app.viewStart, 20.0f);
    ui.Drag(0, ImVec2(x, y), ImVec2(x + 20.0f, y), 2, draw);
    const float moved20 = app.viewStart - 20.0f;
    EXPECT_GT(moved20, 0.0f);
    // This drag goes on from where the last one ended, so the total is 20 + 3 * moved20 only if
    // each point counted the same... the check below subtracts the first move and expects twice
    // its size for 40 points, though the step count differs.
    ui.Drag(0, ImVec2(x, y), ImVec2(x + 40.0f, y), 4, draw);
    EXPECT_NEAR(app.viewStart - 20.0f - moved20, 2.0f * moved20, 1e-3f) << "proportional to the movement";
    ui.Drag(0, ImVec2(x, y), ImVec2(x + 2000.0f, y), 4, draw);
    EXPECT_EQ(app.viewStart, 50.0f) << "stops at duration - view";
    // Starts further right so that the leftward movement is long enough to reach the other end
    // from 50.
    ui.Drag(0, ImVec2(x + 600.0f, y), ImVec2(x - 2000.0f, y), 4, draw);
    EXPECT_EQ(app.viewStart, 0.0f);
}

TEST_F(TimelinePanelTest, TheWheelKeepsTheTimeUnderThePointer) {
    app.viewStart = 10.0f;
    app.viewDuration = 20.0f;
    const ImVec2 at = InTrackRegion(Lay().trackLeft + 300.0f);
    ui.MoveMouse(at);
    ui.Frame(draw);
    // Taken before the wheel turns, as the zoom changes both viewStart and viewDuration and this
    // time is what must survive.
    const float before = TimelineXToTime(app, Area(), at.x);
    ui.Wheel(1.0f);
    ui.Frame(draw);
    // One step in multiplies the view by 0.85: 20 * 0.85 = 17.
    EXPECT_NEAR(app.viewDuration, 17.0f, 1e-4f);
    EXPECT_NEAR(TimelineXToTime(app, Area(), at.x), before, 1e-4f);
    ui.Frame(draw);
    EXPECT_NEAR(app.viewDuration, 17.0f, 1e-4f) << "one wheel step zooms once";
    ui.Wheel(-1.0f);
    ui.Frame(draw);
    // A step out multiplies by 1.18, giving 20.06 and not the 20 it began with: the two steps are
    // not exact inverses.
    EXPECT_NEAR(app.viewDuration, 17.0f * 1.18f, 1e-3f);
    EXPECT_NEAR(TimelineXToTime(app, Area(), at.x), before, 1e-3f);
}

TEST_F(TimelinePanelTest, TheMiddleButtonPans) {
    app.viewStart = 20.0f;
    app.viewDuration = 10.0f;
    const ImVec2 from = InTrackRegion(Lay().trackLeft + 500.0f);
    ui.Drag(ImGuiMouseButton_Middle, from, ImVec2(from.x - 100.0f, from.y), 10, draw);
    // Dragging left brings later times into view. The shift is the dragged share of the track
    // width times the 10 s view, so the content stays under the pointer.
    EXPECT_NEAR(app.viewStart, 20.0f + 100.0f / Lay().trackWidth * 10.0f, 1e-3f);
    app.viewStart = 2.0f;
    ui.Drag(ImGuiMouseButton_Middle, from, ImVec2(from.x + 400.0f, from.y), 10, draw);
    EXPECT_EQ(app.viewStart, 0.0f) << "clamped at 0";
}

TEST_F(TimelinePanelTest, TheInButtonSetsInAtThePlayheadAndClearsAnEarlierOut) {
    // Out at 3 s lies before the playhead at 4 s, so setting In there would leave a reversed
    // range; the button drops Out instead.
    app.workAreaOut = 3.0f;
    app.playheadTime = 4.0f;
    app.selectedScene = 1;
    const ImVec2 in(std::floor(Lay().labelLeft + 10.0f), std::floor(Lay().rulerTop + 10.0f));
    ui.Click(in, draw);
    EXPECT_EQ(app.workAreaIn, 4.0f);
    EXPECT_EQ(app.workAreaOut, -1.0f);
    EXPECT_EQ(app.selectedScene, -1);
    // The playhead is still at 4 s, where In already is, which makes this click clear the marker
    // instead of setting it.
    ui.Click(in, draw);
    EXPECT_EQ(app.workAreaIn, -1.0f) << "a second click clears it";
    ui.Click(ImVec2(in.x + 16.0f, in.y), draw);
    EXPECT_EQ(app.workAreaOut, 4.0f) << "the Out button beside it";
}

TEST_F(TimelinePanelTest, TheLibraryLinkShowsTheLibraryTab) {
    project.events.resize(1);  // events, no library: "Nothing to build yet."
    ui.Frame(draw);
    const float h1 = ImGui::GetFontSize();
    const ImVec2 before = ImGui::CalcTextSize("Add a folder of your sounds in  ");
    const ImVec2 word = ImGui::CalcTextSize("Library");
    const float whole = before.x + word.x + ImGui::CalcTextSize("  to build this.").x;
    const float cx = Lay().trackLeft + Lay().trackWidth * 0.5f;
    const float cy = Lay().trackRegionTop + Lay().trackRegionHeight * 0.5f;
    const float secondTop = cy - (h1 + 4.0f + word.y) * 0.5f + h1 + 4.0f;
    const ImVec2 link(std::floor(cx - whole * 0.5f + before.x + word.x * 0.5f), std::floor(secondTop + word.y * 0.5f));
    // One word's width left of the link's centre is half a word outside its left edge, on the
    // plain text of the same line.
    ui.MoveMouse(ImVec2(link.x - word.x, link.y));
    ui.Click(ImVec2(link.x - word.x, link.y), draw);
    EXPECT_EQ(app.sidePanelTab, kTabEvents) << "beside the word: no link";
    ui.Click(link, draw);
    EXPECT_EQ(app.sidePanelTab, kTabLibrary);
}

TEST_F(TimelinePanelTest, TheFitButtonPostsAudioFocus) {
    ui.Click(ImVec2(Lay().trackRight - 6.0f, Lay().barTop + 11.0f), draw);
    // The click only leaves command 16 pending. Nothing in these frames carries it out, so it can
    // still be read here and the view keeps its 30 s.
    EXPECT_EQ(app.pendingCommand.load(), 16);
    EXPECT_EQ(app.viewDuration, 30.0f) << "the shell zooms, not the button";
}

// At 80 points wide no usable track is left. Turning points into time divides by the track width,
// so wheel and pan must be ignored here or the view could become infinite or NaN.
TEST_F(TimelinePanelTest, ANarrowWindowTakesNoInputAndKeepsTheViewFinite) {
    const ImVec2 narrow(80.0f, 720.0f);
    ImGuiHarness small(narrow);
    const UILayout tight = LayoutFor(narrow);
    auto drawTight = [&] { DrawPanel(tight); };
    small.Frame(drawTight);
    EXPECT_FALSE(TimelineLayoutOfLastFrame().trackUsable);
    small.MoveMouse(ImVec2(70.0f, TimelineLayoutOfLastFrame().trackRegionTop + 10.0f));
    small.Wheel(1.0f);
    small.Frame(drawTight);
    small.Drag(ImGuiMouseButton_Middle, ImVec2(70.0f, 400.0f), ImVec2(10.0f, 400.0f), 4, drawTight);
    EXPECT_TRUE(std::isfinite(app.viewStart));
    EXPECT_EQ(app.viewStart, 0.0f);
    EXPECT_EQ(app.viewDuration, 30.0f);
}

TEST_F(TimelinePanelTest, AHeldProjectMutexHidesTheLayersButNotTheLanes) {
    project.results.resize(5);
    ui.Frame(draw);
    EXPECT_EQ(TimelineLayersShownLastFrame(), 5);

    // `m` guards only the two flags of the handshake and is separate from the project mutex, which
    // the holder keeps for its whole life.
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    bool release = false;
    // The holder must be another thread: the project mutex is recursive, so a lock taken on the
    // test's own thread would not keep the frame out.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> hold(project.mutex);
        std::unique_lock<std::mutex> lk(m);
        locked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        // The predicate covers a notification sent before this wait began, as well as a spurious
        // wake-up. Past this line the project mutex is surely held.
        cv.wait(lk, [&] { return locked; });
    }
    // The frame must give up on the mutex rather than wait for it: `release` is set only further
    // down, so a blocking lock would hang the test.
    ui.Frame(draw);
    EXPECT_EQ(TimelineLayersShownLastFrame(), 0);
    // Everything else works as usual: the ruler still scrubs.
    ui.Click(ImVec2(XOf(6.0f), RulerY()), draw);
    EXPECT_NEAR(app.playheadTime, 6.0f, 0.05f);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    // Joining before the next frame makes sure the project mutex has been unlocked, so that frame
    // can show the layers again.
    holder.join();
    ui.Frame(draw);
    EXPECT_EQ(TimelineLayersShownLastFrame(), 5);
}

// The layers, the results flag and the track counts that a build rewrites under the project mutex are
// not read in frames without it: the track layout stays as last drawn.
TEST_F(TimelinePanelTest, ABuildRewritingTheLayersUnderTheMutexIsNotReadByTheFrame) {
    project.events.resize(3);
    for (std::size_t i = 0; i < 3; ++i) project.events[i].time = 2.0f + 3.0f * static_cast<float>(i);
    project.results.resize(4);
    // Spreads four layers over three events: 0, 1, 2 and 0 again.
    for (std::size_t l = 0; l < 4; ++l) project.results[l].eventIdx = static_cast<int32_t>(l % 3);
    project.hasResults = true;
    project.trackGroups[0].usedTracks = 2;
    ui.Frames(2, draw);
    ASSERT_TRUE(TrackRegionOfLastFrame().shown);
    const int32_t tracksBefore = TrackRegionOfLastFrame().lay.visibleTracks;
    const float trackHeightBefore = TrackRegionOfLastFrame().lay.trackHeight;

    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    // Atomic because the job polls it while rewriting, without taking `m`.
    std::atomic<bool> stop{false};
    std::thread job([&] {
        std::lock_guard<std::recursive_mutex> hold(project.mutex);
        {
            std::lock_guard<std::mutex> lk(m);
            locked = true;
        }
        cv.notify_all();
        for (int32_t round = 0; !stop.load(); ++round) {
            for (std::size_t l = 0; l < 4; ++l) {
                // Changes a full copy and assigns it back, so the whole layer, its path string
                // included, is written in each round. A frame reading the layers meanwhile would
                // be a data race.
                LayerResult built = std::as_const(project.results)[l];
                built.startTime = 1.0f + static_cast<float>(round % 5);
                built.track = round % 2;
                built.filepath.assign(40, static_cast<char>('a' + round % 26));
                project.results[l] = built;
            }
            project.hasResults = round % 2 == 0;
            // Cycles through 1, 2 and 3, away from the 2 of the last free frame, so a frame that
            // read it could show another number of tracks.
            project.trackGroups[0].usedTracks = 1 + round % 3;
        }
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return locked; });
    }
    for (int frame = 0; frame < 4; ++frame) {
        ui.Frame(draw);
        EXPECT_EQ(TimelineLayersShownLastFrame(), 0);
        EXPECT_TRUE(TrackRegionOfLastFrame().shown) << "frame " << frame << ": the headers stay";
        EXPECT_EQ(TrackRegionOfLastFrame().lay.visibleTracks, tracksBefore) << "frame " << frame;
        EXPECT_EQ(TrackRegionOfLastFrame().lay.trackHeight, trackHeightBefore) << "frame " << frame;
    }
    // Has to come before the join: the job loops, holding the project mutex, until it sees this.
    stop.store(true);
    job.join();
    ui.Frame(draw);
    // Only the count is checked, since the layers' times and tracks depend on the round in which
    // the job stopped.
    EXPECT_EQ(TimelineLayersShownLastFrame(), 4);
}

TEST_F(TimelinePanelTest, LiveAndIncrementalJobsLimitTheLayersShown) {
    project.results.resize(8);
    // No job runs here; the flags alone tell the panel that an incremental job is busy and that
    // the first 3 of the 8 layers are finished.
    project.stableLayerCount.store(3);
    app.busyJob.busy.store(true);
    app.busyJob.incremental = true;
    ui.Frame(draw);
    EXPECT_EQ(TimelineLayersShownLastFrame(), 3);
    // Puts the job flags and the count back, which Reset does not do, and shows that all 8 layers
    // return without them.
    app.busyJob.incremental = false;
    app.busyJob.busy.store(false);
    project.stableLayerCount.store(0);
    ui.Frame(draw);
    EXPECT_EQ(TimelineLayersShownLastFrame(), 8);
}
