// The trace view driven through headless frames of the timeline panel with the Trace tab active: clicks on
// heads and stems (with a real video sought), the right-click that opens "##traceMarkerCtx" or not, the
// arrow keys with and without a text field holding the keyboard, the badge's flip, the slice drag past the
// lane's top, a rubber band, and the wheel over "##traceBlock".

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "picture/VideoPlayer.h"
#include "support/ImGuiHarness.h"
#include "tests/picture/VideoClips.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineViewState.h"
#include "ui/timeline/TraceViewState.h"

namespace {

using timeline_panel_test::DrawPanel;
using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// Duration and sync offset are the same for each suggestion, so the tests tell them apart by time
// and score alone.
TraceEvent Suggestion(float time, float score) {
    TraceEvent e;
    e.time = time;
    e.sliceScore = score;
    e.suggestedDuration = 2.0f;
    e.suggestedSyncOffset = 0.5f;
    return e;
}

// The fixture drives the whole timeline panel: each ui call is given draw, which draws the panel
// and, on request, a text field. Click positions come from the layout of the last drawn frame, so
// SetUp ends with a frame and the helpers are valid from a test's first line. App state and
// project are shared by the whole program, so Reset runs on both sides of a test.
class TraceViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        // Set after Reset, which leaves the Events tab chosen; these tests need the Trace tab
        // active.
        app.sidePanelTab = kTabTrace;
        TraceResult& r = app.traceResult;
        r.valid = 1;
        r.analysisFps = 10.0f;
        r.durationSec = 60.0f;
        // 600 frames at 10 a second fill the 60 s of the result and of the project.
        r.frames.resize(600);
        for (size_t i = 0; i < r.frames.size(); ++i) {
            // The curve swings between 0 and 1, which agrees with the maxComposite of 1 set below.
            r.frames[i].composite = 0.5f + 0.5f * std::sin(static_cast<float>(i) * 0.05f);
            r.frames[i].adaptiveThr = 0.6f;
        }
        r.maxComposite = 1.0f;
        // Kept at the 0.5 level: 0 (5 s), 1 (10 s) and 3 (25 s); 2 (20 s) lies below the line.
        r.events = {Suggestion(5.0f, 0.9f), Suggestion(10.0f, 0.8f), Suggestion(20.0f, 0.1f), Suggestion(25.0f, 0.7f)};
        // At 15 s the marker is 5 s away from the nearest picture suggestions, so a click there
        // cannot be taken for one of theirs.
        ImportedMarker marker;
        marker.time = 15.0f;
        app.markerSuggestions = {marker};
        ui.Frame(draw);
    }
    void TearDown() override {
        ui.SetModifiers(false, false, false);
        CloseVideo(GetVideoPlayer());
        // The player outlives the test, and the stem test sets this offset to 2 s. Left in place
        // it would shift the picture suggestions of later tests.
        GetVideoPlayer().startOffset = 0.0f;
        Reset();
    }
    void Reset() {
        app.traceResult = TraceResult{};
        ResetSessionSelection(app);
        app.suggestionSliceLevel = 0.5f;
        app.suggestionKeepAbove = true;
        app.pictureReadRunning.store(false);
        app.sidePanelTab = kTabEvents;
        app.eventLaneExpanded = false;
        app.timelineLaneMode = 0;
        app.isPlaying = false;
        app.playheadTime = 0.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        project.events.clear();
        project.results.clear();
        project.hasResults = false;
    }

    const TimelineLayout& Lay() const { return TimelineLayoutOfLastFrame(); }
    TimelineTrackArea Area() const { return TimelineTrackArea{Lay().trackLeft, Lay().trackWidth}; }
    // Goes through the panel's own time mapping and the current view, so a position has to be
    // worked out again after a zoom or scroll.
    float XOf(float t) const { return TimelineTimeToX(app, Area(), t); }
    float Top() const { return Lay().trackRegionTop; }
    float Bottom() const { return Lay().trackRegionTop + Lay().trackRegionHeight; }
    // Whole points, as the toolkit floors the pointer's position.
    ImVec2 Head(float t) const { return ImVec2(std::round(XOf(t)), std::floor(Top() + 6.0f)); }
    // At 70 % of the height the point is clear of the head row near the top and of the slice line,
    // which lies halfway down at the level 0.5.
    ImVec2 Stem(float t) const { return ImVec2(std::round(XOf(t)), std::floor(Top() + 0.7f * Lay().trackRegionHeight)); }
    // Screen y grows downwards while the level grows upwards: 1 is the lane's top, 0 its bottom,
    // and 0.5 the middle.
    float SliceY() const { return (1.0f - app.suggestionSliceLevel) * Lay().trackRegionHeight + Top(); }
    // Looks at ImGui's popup stack, so any open popup counts, whatever its id.
    bool MenuOpen() const { return !ImGui::GetCurrentContext()->OpenPopupStack.empty(); }

    void RightClick(ImVec2 at) {
        // Button 1 is the right mouse button in ImGui.
        ui.Click(at, draw, 1);
    }

    AppState& app = GetAppState();
    Project& project = GetProject();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    // Makes draw add an input field that takes the keyboard; a test can switch it between frames.
    bool textField = false;
    char fieldText[32] = {};
    // As in the program, the Trace tab (drawn first) forgets last frame's hovered suggestions.
    ImGuiHarness::DrawFn draw = [this] {
        app.hoveredPictureSuggestion = -1;
        app.hoveredMarkerSuggestion = -1;
        DrawPanel(layout);
        if (textField) {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::Begin("##field", nullptr, ImGuiWindowFlags_NoDecoration);
            // The request applies to the next widget, so it stands before InputText. It is made
            // only while no item is active, so a field that already has the keyboard is not
            // focused anew on each frame.
            if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
            ImGui::InputText("##text", fieldText, sizeof(fieldText));
            ImGui::End();
        }
    };
};

}  // namespace

TEST_F(TraceViewTest, AHeadClickFlipsTheOnFlagAndClearsBothSelections) {
    // The tests click at fixed distances of up to 40 points below the lane's top, so a lower lane
    // would put those points in the wrong place or outside it.
    ASSERT_GT(Lay().trackRegionHeight, 60.0f);
    app.selectedFrameSuggestions = {1};
    app.selectedMarkerSuggestions = {0};
    ui.Click(Head(5.0f), draw);
    EXPECT_EQ(app.traceResult.events[0].accepted, 0);
    EXPECT_TRUE(app.selectedFrameSuggestions.empty());
    EXPECT_TRUE(app.selectedMarkerSuggestions.empty());
    EXPECT_EQ(app.currentSuggestion, -1) << "a head is no stem";

    // Selected afresh, so the marker's head is shown to clear a picture selection as well.
    app.selectedFrameSuggestions = {3};
    ui.Click(Head(15.0f), draw);
    EXPECT_EQ(app.markerSuggestions[0].accepted, 0);
    EXPECT_TRUE(app.selectedFrameSuggestions.empty());
    ui.Click(Head(5.0f), draw);
    EXPECT_EQ(app.traceResult.events[0].accepted, 1);

    // A suggestion below the slice line is not drawn and takes no click.
    ui.Click(Head(20.0f), draw);
    // Still 1, its value before the click, while a head that took the click would have turned it
    // to 0.
    EXPECT_EQ(app.traceResult.events[2].accepted, 1);
}

// About a second under the sanitizers: ffmpeg makes a 4-s clip of 10 frames a second.
TEST_F(TraceViewTest, AStemClickMakesItCurrentMovesThePlayheadAndSeeksTheVideo) {
    const std::string clip = MakeClip("trace-view-4s.mkv", "-f lavfi -i color=c=gray:s=64x36:r=10:d=4,format=yuv444p -c:v ffv1");
    VideoPlayer& player = GetVideoPlayer();
    ASSERT_TRUE(LoadVideo(player, clip));
    // A picture suggestion is drawn at its video time plus this offset, so 1.5 s in the video is
    // 3.5 s on the timeline. A seek has to take the offset off again.
    player.startOffset = 2.0f;
    app.traceResult.events[0].time = 1.5f;  // at 3.5 s on the timeline
    app.selectedMarkerSuggestions = {0};
    ui.Frame(draw);
    ui.Click(Stem(3.5f), draw);
    EXPECT_EQ(app.currentSuggestionList, 0);
    EXPECT_EQ(app.currentSuggestion, 0);
    EXPECT_TRUE(app.selectedMarkerSuggestions.empty());
    EXPECT_FLOAT_EQ(app.playheadTime, 3.5f);
    // The sought picture may need several ticks to arrive, so the loop waits for it but gives up
    // after 50. Frames are 0.1 s apart, so a tolerance of 0.01 s accepts only the one at 1.5 s.
    for (int i = 0; i < 50 && std::fabs(player.frameTime - 1.5f) > 0.01f; ++i) TickVideo(player);
    EXPECT_NEAR(player.frameTime, 1.5f, 0.01f) << "the picture shown is the suggestion's";

    // A marker's stem: its time unchanged by the offset; while playing the playhead stays.
    app.isPlaying = true;
    // Different from the marker's 15 s, so a playhead that moved would show.
    app.playheadTime = 9.0f;
    ui.Click(Stem(15.0f), draw);
    EXPECT_EQ(app.currentSuggestionList, 1);
    EXPECT_EQ(app.currentSuggestion, 0);
    EXPECT_FLOAT_EQ(app.playheadTime, 9.0f);
}

TEST_F(TraceViewTest, ARightClickOpensTheMenuOnlyOverASuggestionOrASelection) {
    // 12.5 s lies midway between the suggestion at 10 s and the marker at 15 s, so nothing is
    // under the pointer.
    RightClick(ImVec2(std::round(XOf(12.5f)), std::floor(Top() + 40.0f)));
    EXPECT_FALSE(MenuOpen()) << "empty lane, nothing selected, nothing hovered";

    RightClick(Head(10.0f));
    EXPECT_TRUE(MenuOpen());
    EXPECT_EQ(app.pictureMenuTargets, (std::vector<int32_t>{1}));
    EXPECT_TRUE(app.markerMenuTargets.empty());

    // A click outside closes it (and is no click on the lane); with a selection the empty lane opens the
    // menu on the selection.
    ui.Click(ImVec2(std::round(XOf(21.5f)), std::floor(Bottom() - 10.0f)), draw);
    ASSERT_FALSE(MenuOpen());
    // The targets are still those of the first menu, so the closing click did not change them.
    EXPECT_EQ(app.pictureMenuTargets, (std::vector<int32_t>{1}));
    // Given out of order on purpose: the menu's targets below keep the selection's order and are
    // not sorted.
    app.selectedFrameSuggestions = {3, 0};
    RightClick(ImVec2(std::round(XOf(12.5f)), std::floor(Top() + 40.0f)));
    EXPECT_TRUE(MenuOpen());
    EXPECT_EQ(app.pictureMenuTargets, (std::vector<int32_t>{3, 0}));
}

TEST_F(TraceViewTest, ArrowsStepOnlyWhileNoTextFieldHasTheKeyboard) {
    // With no current suggestion yet, the first press lands on the first one, at 5 s.
    ui.PressKey(ImGuiKey_RightArrow, draw);
    EXPECT_EQ(app.currentSuggestion, 0);
    EXPECT_FLOAT_EQ(app.playheadTime, 5.0f);
    // With the last argument true the step also extends the selection, from suggestion 0 to 1. The
    // plain press that follows clears it.
    ui.PressKey(ImGuiKey_RightArrow, draw, false, true);
    EXPECT_EQ(app.currentSuggestion, 1);
    EXPECT_EQ(app.selectedFrameSuggestions, (std::vector<int32_t>{0, 1}));
    // Steps from 10 s to 25 s. The marker at 15 s is passed over too, as it belongs to the other
    // list.
    ui.PressKey(ImGuiKey_RightArrow, draw);
    EXPECT_EQ(app.currentSuggestion, 3) << "the suggestion below the line is passed over";
    EXPECT_TRUE(app.selectedFrameSuggestions.empty());

    textField = true;
    // The focus request needs later frames to take hold, and ImGui reports WantTextInput only once
    // the field is active.
    ui.Frames(3, draw);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    ui.PressKey(ImGuiKey_LeftArrow, draw);
    EXPECT_EQ(app.currentSuggestion, 3);
    textField = false;
    // ImGui lets go of an active field only after frames that no longer draw it, so the arrow key
    // has to wait for them.
    ui.Frames(2, draw);
    ui.PressKey(ImGuiKey_LeftArrow, draw);
    EXPECT_EQ(app.currentSuggestion, 1);
}

TEST_F(TraceViewTest, TheBadgeFlipsTheKeptSideAndTheSliceDragClampsAtTheTop) {
    // The badge sits on the slice line near the right end of the track, so its x comes from the
    // layout and its y from SliceY, worked out again for each click.
    const float badgeX = std::floor(Lay().trackLeft + Lay().trackWidth - 12.0f);
    ui.Click(ImVec2(badgeX, std::round(SliceY())), draw);
    EXPECT_FALSE(app.suggestionKeepAbove);
    EXPECT_TRUE(app.selectedFrameSuggestions.empty());
    // The click on the badge must not also start a rubber band in the lane beneath it.
    EXPECT_FALSE(app.suggestionMarqueeActive);
    ui.Click(ImVec2(badgeX, std::round(SliceY())), draw);
    EXPECT_TRUE(app.suggestionKeepAbove);

    const float x = std::round(XOf(7.5f));
    // 7.5 s is clear of the suggestions at 5 and 10 s, so the press takes hold of the line. The
    // drag ends 40 points above the lane, where the level would pass 1 without the clamp.
    ui.Drag(0, ImVec2(x, std::round(SliceY())), ImVec2(x, std::floor(Top() - 40.0f)), 4, draw);
    EXPECT_FLOAT_EQ(app.suggestionSliceLevel, 1.0f);
    EXPECT_FALSE(app.sliceDragActive);
    // The line now lies at the top, so the second drag starts there; ending 80 points below the
    // lane checks the clamp at 0.
    ui.Drag(0, ImVec2(x, std::floor(Top())), ImVec2(x, std::floor(Bottom() + 80.0f)), 4, draw);
    EXPECT_FLOAT_EQ(app.suggestionSliceLevel, 0.0f);
}

TEST_F(TraceViewTest, ARubberBandSelectsAndAPlainClickClears) {
    const float y = std::floor(Top() + 30.0f);
    // From 8 to 27 s the band covers the suggestions at 10, 20 and 25 s and the marker. Index 2,
    // at 20 s, is below the slice line and is not caught; index 0, at 5 s, lies outside.
    ui.Drag(0, ImVec2(std::round(XOf(8.0f)), y), ImVec2(std::round(XOf(27.0f)), y), 4, draw);
    EXPECT_EQ(app.selectedFrameSuggestions, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(app.selectedMarkerSuggestions, (std::vector<int32_t>{0}));

    app.suggestionSource = 0;  // the picture read alone: markers are not caught
    ui.Drag(0, ImVec2(std::round(XOf(8.0f)), y), ImVec2(std::round(XOf(27.0f)), y), 4, draw);
    EXPECT_TRUE(app.selectedMarkerSuggestions.empty());

    ui.Click(ImVec2(std::round(XOf(12.5f)), y), draw);
    EXPECT_TRUE(app.selectedFrameSuggestions.empty());
}

TEST_F(TraceViewTest, TheWheelOverTheTraceBlockZooms) {
    ui.MoveMouse(ImVec2(std::round(XOf(10.0f)), std::floor(Top() + 30.0f)));
    // Lets the panel see where the pointer is before the wheel turns.
    ui.Frame(draw);
    ui.Wheel(1.0f);
    ui.Frame(draw);
    // One wheel step multiplies the visible span by 0.85, so 30 s becomes 25.5 s.
    EXPECT_NEAR(app.viewDuration, 30.0f * 0.85f, 1e-3f);
}
