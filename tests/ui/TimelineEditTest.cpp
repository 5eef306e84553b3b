// Editing on the timeline through headless frames: selecting and moving events in the event lane, the
// scene-link refusal, Alt-drawing in the weight lane, the context menu's Delete and the draw button's
// tooltips.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "support/ImGuiHarness.h"
#include "tests/app/CommandFixtures.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

using timeline_panel_test::DrawPanel;
using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// The tooltip shown this frame is as wide as `text`.
bool TooltipSays(const char* text) {
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active && tooltip->ContentSize.x == ImGui::CalcTextSize(text).x;
}

class TimelineEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::ResetCommandState();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        ui.Frame(draw);
    }
    void TearDown() override {
        ui.SetModifiers(false, false, false);
        command_test::ResetCommandState();
    }
    const TimelineLayout& Lay() const { return TimelineLayoutOfLastFrame(); }
    TimelineTrackArea Area() const { return TimelineTrackArea{Lay().trackLeft, Lay().trackWidth}; }
    ImVec2 InLane(float t) const { return ImVec2(std::floor(TimelineTimeToX(app, Area(), t)), std::floor(Lay().eventTop + 12.0f)); }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    ImGuiHarness::DrawFn draw = [this] { DrawPanel(layout); };
};

}  // namespace

TEST_F(TimelineEditTest, APressSelectsAndASecondPressDragsTheEventWithItsLayersAndBlocks) {
    const int32_t a = command_test::AddBuiltEvent(4.0f, kKindSpot, 2);
    const int32_t b = command_test::AddBuiltEvent(12.0f, kKindSpot, 1);
    ui.Frame(draw);
    // First press and drag: selects, moves nothing.
    ui.Drag(0, InLane(4.5f), InLane(8.0f), 4, draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{a});
    EXPECT_FLOAT_EQ(project.events[static_cast<size_t>(a)].time, 4.0f);
    const size_t undo = GetUndoHistory().undoStack.size();

    // Second press and drag on the selected event: moves it, snapped to frames.
    ui.MoveMouse(InLane(4.5f));
    ui.Frame(draw);
    ui.SetMouseButton(0, true);
    ui.Frame(draw);
    ui.MoveMouse(InLane(12.5f));
    ui.Frame(draw);
    EXPECT_TRUE(app.timelineDragActive);
    EXPECT_EQ(app.dragEventIndex, a);
    ui.SetMouseButton(0, false);
    ui.Frame(draw);
    EXPECT_FALSE(app.timelineDragActive);
    EXPECT_EQ(app.dragEventIndex, -1);

    const float moved = project.events[static_cast<size_t>(a)].time - 4.0f;
    EXPECT_NEAR(moved, 8.0f, 0.1f);
    EXPECT_NEAR(std::round(project.events[static_cast<size_t>(a)].time * 25.0f), project.events[static_cast<size_t>(a)].time * 25.0f, 1e-3f);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);
    for (const RenderBlock& block : engine.blocks) {
        const LayerResult& layer = project.results[static_cast<size_t>(block.resultIndex)];
        EXPECT_NEAR(block.start, layer.startTime, 1e-4f);
        EXPECT_NEAR(block.originalStart, layer.startTime, 1e-4f);
    }
    EXPECT_NEAR(project.results[0].startTime, 4.0f + moved, 1e-4f);
    EXPECT_FLOAT_EQ(project.events[static_cast<size_t>(b)].time, 12.0f);
    // Now over event b's layer: the tracks were assigned again.
    EXPECT_NE(project.results[0].groupTrack, project.results[2].groupTrack);
}

TEST_F(TimelineEditTest, ASceneLinkedEventRefusesToMoveWithTheNotAllowedCursor) {
    const int32_t a = command_test::AddBuiltEvent(4.0f, kKindSpot, 1);
    project.events[static_cast<size_t>(a)].sceneLink = 0;
    app.selectedEvents = {a};
    app.primaryEventIndex = a;
    ui.MoveMouse(InLane(4.5f));
    ui.Frame(draw);
    ui.SetMouseButton(0, true);
    ui.Frame(draw);
    ui.MoveMouse(InLane(9.0f));
    ui.Frame(draw);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_NotAllowed);
    ui.Frame(draw);
    EXPECT_TRUE(TooltipSays("Linked to scene \xE2\x80\x94 unlink to move"));
    ui.SetMouseButton(0, false);
    ui.Frame(draw);
    EXPECT_FLOAT_EQ(project.events[static_cast<size_t>(a)].time, 4.0f);
}

TEST_F(TimelineEditTest, AltDragInTheWeightLaneDrawsTheSelectedCurve) {
    const int32_t e = AddEvent(project, 4.0f, kKindFill, 4.0f);
    project.events[static_cast<size_t>(e)].duration = 4.0f;
    project.events[static_cast<size_t>(e)].syncOffset = 0.0f;
    project.events[static_cast<size_t>(e)].weight.fill(0.0f);
    app.selectedEvents = {e};
    app.primaryEventIndex = e;
    ui.Frame(draw);
    const float top = Lay().weightTop + 1.0f;  // near the lane's top: a high value
    const auto at = [&](float t) { return ImVec2(std::floor(TimelineTimeToX(app, Area(), t)), std::floor(top)); };
    ui.SetModifiers(false, false, true);
    ui.Drag(0, at(5.0f), at(7.0f), 6, draw);
    ui.SetModifiers(false, false, false);
    ui.Frame(draw);
    const Curve256& w = project.events[static_cast<size_t>(e)].weight;
    EXPECT_GT(w[96], 0.8f);
    EXPECT_GT(w[160], 0.8f);
    EXPECT_LT(w[10], 0.01f);
    EXPECT_FALSE(app.curveStrokeState.weightStrokeActive);

    // Without Alt a click in the lane selects instead of drawing.
    const int32_t other = AddEvent(project, 20.0f, kKindFill, 2.0f);
    ui.Click(at(20.5f), draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{other});
}

TEST_F(TimelineEditTest, RightClickDeleteRemovesTheEventAndItsBlocks) {
    command_test::AddBuiltEvent(4.0f, kKindSpot, 1);
    const int32_t b = command_test::AddBuiltEvent(10.0f, kKindSpot, 2);
    ui.Frame(draw);
    ui.Click(InLane(10.5f), draw, 1);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{b});
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_FALSE(g.OpenPopupStack.empty());
    ImGuiWindow* menu = g.OpenPopupStack.back().Window;
    ASSERT_NE(menu, nullptr);
    // "Delete" is the last item.
    const ImVec2 item(menu->Pos.x + 30.0f,
                      menu->Pos.y + menu->Size.y - ImGui::GetStyle().WindowPadding.y - 0.5f * ImGui::GetTextLineHeight());
    ui.Click(ImVec2(std::floor(item.x), std::floor(item.y)), draw);
    ASSERT_EQ(project.events.size(), 1u);
    EXPECT_EQ(project.results.size(), 1u);
    EXPECT_EQ(engine.blocks.size(), 1u);
    EXPECT_TRUE(app.selectedEvents.empty());
}

// The context menu's items that remove or add events run in the middle of a frame holding the project, after
// the frame took its views of the events: the lane and the curve bands of that very frame draw the list as it
// is after the change (the views taken before it number the events of the old list).
TEST_F(TimelineEditTest, AMenuItemThatChangesTheEventListIsDrawnAsTheListIsAfterIt) {
    struct Case {
        const char* item;
        bool revert;  // the second event is a bounced clip of two keyworded events, reverted; else it is deleted
        size_t eventsAfter;
    };
    const Case cases[] = {
        {"Delete", false, 1},
        {"\xEF\x80\xA1  Revert to Source", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        command_test::ResetCommandState();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        app.eventLaneExpanded = false;  // the curve lanes are shown, and draw every event's band
        const int32_t a = AddEvent(project, 4.0f, kKindSpot, 1.0f);
        project.events[static_cast<size_t>(a)].keywords.Set("alpha");
        const int32_t b = AddEvent(project, 10.0f, c.revert ? kKindClip : kKindSpot, 1.0f);
        if (c.revert) {
            for (const auto& [offset, word] : {std::pair{0.0f, "charlie"}, std::pair{5.0f, "delta"}}) {
                Event source;
                source.shape = kKindFill;
                source.time = offset;
                source.duration = 1.0f;
                source.keywords.Set(word);
                project.events[static_cast<size_t>(b)].bounceSource.push_back(source);
            }
        } else {
            project.events[static_cast<size_t>(b)].keywords.Set("bravo");
        }
        ui.Frame(draw);
        ui.Click(InLane(10.3f), draw, 1);
        ASSERT_EQ(app.selectedEvents, std::set<int32_t>{b});
        // The item runs in the frame of the click, after the frame took its views of the events.
        ASSERT_TRUE(timeline_panel_test::ClickMenuItem(ui, draw, c.item));
        ASSERT_EQ(project.events.size(), c.eventsAfter);

        const EventLaneFrameInfo& lane = EventLaneOfLastFrame();
        EXPECT_TRUE(lane.projectHeld);
        EXPECT_EQ(lane.events, static_cast<int32_t>(project.events.size()));
        // Every event is in view and named by its keywords; no label of an event that is gone.
        EXPECT_EQ(lane.bodies, static_cast<int32_t>(project.events.size()));
        EXPECT_EQ(lane.names, static_cast<int32_t>(project.events.size()));
    }
}

TEST_F(TimelineEditTest, TheDrawButtonExplainsWhyItIsDisabled) {
    AddEvent(project, 2.0f, kKindSpot, 1.0f);
    AddEvent(project, 6.0f, kKindFill, 1.0f);
    ui.Frame(draw);
    ImGuiWindow* timeline = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string(w->Name).find("##timeline") != std::string::npos) timeline = w;
    }
    ASSERT_NE(timeline, nullptr);
    const ImGuiID id = timeline->GetID("\xEF\x8C\x83##draw");  // the pencil glyph is part of the label
    // The button's place, found by hovering along the bar while it is enabled.
    app.selectedEvents = {1};
    app.primaryEventIndex = 1;
    const float y = std::floor(Lay().barTop + 11.0f);
    float x = -1.0f;
    for (float probe = Lay().trackRight - 300.0f; x < 0.0f && probe < Lay().trackRight; probe += 1.0f) {
        ui.MoveMouse(ImVec2(probe, y));
        ui.Frame(draw);
        if (ImGui::GetCurrentContext()->HoveredId == id) x = probe + 2.0f;
    }
    ASSERT_GE(x, 0.0f) << "the draw button is along the bar";
    app.selectedEvents = {0, 1};
    ui.MoveMouse(ImVec2(x, y));
    ui.Frames(2, draw);
    EXPECT_TRUE(TooltipSays("Select a single event to draw"));
    app.selectedEvents = {0};
    app.primaryEventIndex = 0;
    ui.Frames(2, draw);
    EXPECT_TRUE(TooltipSays("Draw mode not available for Spot"));
    ui.Click(ImVec2(x, y), draw);
    EXPECT_FALSE(app.drawMode) << "disabled";
    app.selectedEvents = {1};
    app.primaryEventIndex = 1;
    ui.Click(ImVec2(x, y), draw);
    EXPECT_TRUE(app.drawMode);
    EXPECT_EQ(app.timelineLaneMode, 2);
}

TEST(TimelineHeatColours, FollowTheWeightRamp) {
    const WeightColors& w = GetWeightColors();
    const std::vector<std::pair<float, uint32_t>> cases = {
        {0.1f, w.weightColorLow}, {0.5f, w.weightColorMid}, {0.95f, w.weightColorHigh}};
    for (const auto& [m, rgb] : cases) EXPECT_EQ(WeightColor(m) & 0x00FFFFFFu, rgb & 0x00FFFFFFu) << m;
}
