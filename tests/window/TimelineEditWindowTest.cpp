// Editing on the timeline in the program's real window under Xvfb: a real right click (xdotool) on an
// event opens its context menu, and hovering "Export Variations" opens the variation settings; draw mode
// on a Fill event shows the accent frame, the band guides and the Curves+ lanes. Both are kept as PNG
// files in the test output folder for a look.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL.h>
#include <stb_image_write.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "app/AppState.h"
#include "app/Startup.h"
#include "model/Project.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/CurveDrawState.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineViewState.h"
#include "window/ProgramRunner.h"

namespace {

// Turns are run by wall-clock time, not by count, so the number of frames drawn differs from
// machine to machine. The time is checked only between turns, so the last one can overrun ms. A
// turn that returns false ends the wait early without failing the test.
void RunTurns(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!RunMainLoopTurn()) return;
    }
}

// Pixels of row y between x0 and x1 whose colour differs between the two frames.
int ChangedPixels(const FramePixels& a, const FramePixels& b, int y, int x0, int x1) {
    int changed = 0;
    for (int x = x0; x < x1; ++x) {
        // The offset is worked out from a's width for both frames, so they must be equally wide,
        // and y, x0 and x1 must lie inside both.
        const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(a.width) + static_cast<size_t>(x)) * 4;
        for (int c = 0; c < 3; ++c) {
            // One of red, green or blue differing by more than 8 is enough, and the break keeps a
            // pixel from being counted twice. Alpha is not compared.
            if (std::abs(a.rgba[at + c] - b.rgba[at + c]) > 8) {
                ++changed;
                break;
            }
        }
    }
    return changed;
}

// Six events of 3 s start at 2, 7, 12, 17, 22 and 27 s, so none overlap. Both tests rely on index
// 2, the Fill event "rain" from 12 to 15 s.
void FillScene(Project& project) {
    project.events.clear();
    project.totalDuration = 40.0f;
    const char* words[] = {"door slam", "wind gust", "rain", "glass", "room tone", "debris"};
    for (int i = 0; i < 6; ++i) {
        Event e;
        e.shape = i == 2 ? kKindFill : i % 5;
        e.time = 2.0f + 5.0f * static_cast<float>(i);
        e.duration = 3.0f;
        e.keywords.Set(words[i]);
        e.intensityMode = 2;
        for (int k = 0; k < kCurvePoints; ++k) {
            const float u = static_cast<float>(k) / 255.0f;
            // The weight swings between 0.15 and 0.85, shifted by a tenth of a cycle from one
            // event to the next, so the curves differ.
            e.weight[static_cast<size_t>(k)] = 0.5f + 0.35f * std::sin(6.2831853f * (u + 0.1f * static_cast<float>(i)));
            // 4u(1 - u) peaks at 1 for u = 0.5, so the intensity rises from 0.2 to 0.76 and falls
            // back.
            e.intensity[static_cast<size_t>(k)] = 0.2f + 0.7f * u * (1.0f - u) * 4.0f * 0.8f;
        }
        project.events.push_back(e);
    }
    project.hasResults = true;  // the menu offers Export Variations
}

class TimelineEditWindow : public ::testing::Test {
protected:
    void SetUp() override {
        int exitCode = 0;
        ASSERT_TRUE(StartUpInProcess(&exitCode)) << exitCode;
        // A failed start returns from SetUp before this line, but TearDown still runs, and the
        // flag then keeps it from calling ShutDown.
        started_ = true;
        RunTurns(600);
        // xdotool takes screen coordinates while the layout is in window coordinates. The position
        // is read once, so the window must not move afterwards.
        SDL_GetWindowPosition(GetMainWindow(), &windowX_, &windowY_);
        FillScene(GetProject());
        AppState& app = GetAppState();
        app.viewStart = 0.0f;
        app.viewDuration = 36.0f;
        RunTurns(200);
    }
    void TearDown() override {
        AppState& app = GetAppState();
        // Draw mode is left while the events still exist. The selection and primary index go
        // before the events too, so no index outlives its event.
        if (app.drawMode) LeaveDrawMode(app);
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        GetProject().events.clear();
        GetProject().hasResults = false;
        if (started_) ShutDown();
    }
    // Uses the layout of the last drawn frame, so a turn must have run since the view last
    // changed.
    ImVec2 InLane(float t) const {
        const TimelineLayout& lay = TimelineLayoutOfLastFrame();
        const AppState& app = GetAppState();
        return ImVec2(TimelineTimeToX(app, TimelineTrackArea{lay.trackLeft, lay.trackWidth}, t), lay.eventTop + 14.0f);
    }
    void ClickAt(ImVec2 p, int button) {
        // A failed ASSERT here returns from ClickAt only, and the calling test goes on.
        ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(windowX_ + static_cast<int>(p.x)),
                           std::to_string(windowY_ + static_cast<int>(p.y)), "sleep", "0.1", "click",
                           std::to_string(button)}),
                  0);
        RunTurns(300);
    }

    bool started_ = false;
    int windowX_ = 0;
    int windowY_ = 0;
};

}  // namespace

TEST_F(TimelineEditWindow, RightClickMenuWithExportVariationsOpen) {
    // 13.5 s is the middle of event 2, and button 3 is the right button in X11.
    ClickAt(InLane(13.5f), 3);  // the Fill event's body
    AppState& app = GetAppState();
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{2});
    ImGuiContext& g = *GImGui;
    ASSERT_FALSE(g.OpenPopupStack.empty()) << "the menu opened";
    ImGuiWindow* menu = g.OpenPopupStack.back().Window;
    ASSERT_NE(menu, nullptr);
    // ImGui makes an item's ID by hashing its label with the enclosing ID as seed. With the menu
    // window's ID as seed, this matches an item placed directly in the menu, not one under a
    // further PushID.
    const ImGuiID id = ImHashStr("Export Variations", 0, menu->ID);
    bool hovered = false;
    const float x = menu->Pos.x + 40.0f;
    // The item's height in the menu is not known, so the pointer steps down 3 pixels at a time
    // until ImGui reports the item as hovered. The loop then ends with the pointer still on it,
    // which lets the sub-menu open during the following wait.
    for (float y = menu->Pos.y + 4.0f; !hovered && y < menu->Pos.y + menu->Size.y; y += 3.0f) {
        SDL_WarpMouseInWindow(GetMainWindow(), static_cast<int>(x), static_cast<int>(y));
        RunMainLoopTurn();
        RunMainLoopTurn();
        hovered = g.HoveredId == id;
    }
    ASSERT_TRUE(hovered) << "Export Variations is an item of the menu";
    RunTurns(400);
    // ImGui names sub-menu windows by number and keeps them after they close, so finding the
    // window is not enough; Active tells whether it was drawn in the latest frame.
    ImGuiWindow* sub = ImGui::FindWindowByName("##Menu_00");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->Active) << "the sub-menu is open";
    EXPECT_STREQ(app.variationName.data(), "rain") << "named after the selected event's keywords";
    ScreenshotNextFrame("timeline-event-menu.png");
}

TEST_F(TimelineEditWindow, DrawModeOnAFillEvent) {
    AppState& app = GetAppState();
    // The selection is written straight into the state, so the set and the primary index have to
    // name the same event.
    app.selectedEvents = {2};
    app.primaryEventIndex = 2;
    RunTurns(200);
    const FramePixels before = ScreenshotNextFrame("timeline-before-draw-mode.png");
    const float laneTopBefore = TimelineLayoutOfLastFrame().weightTop;
    ToggleDrawMode(app, GetProject());
    RunTurns(200);
    const FramePixels after = ScreenshotNextFrame("timeline-draw-mode.png");
    const TimelineLayout lay = TimelineLayoutOfLastFrame();
    EXPECT_EQ(lay.curveLaneHeight, 120.0f) << "Curves+";
    EXPECT_EQ(lay.weightTop, laneTopBefore);
    // ChangedPixels indexes both frames with the width of the first, so a mismatch must stop the
    // test here.
    ASSERT_EQ(before.width, after.width);
    const int x0 = static_cast<int>(lay.trackLeft) + 2;
    const int x1 = static_cast<int>(lay.trackRight) - 2;
    // The row just above the lane must change over more than 80 percent of its length: more than
    // 800 pixels of 1000, for example.
    EXPECT_GT(ChangedPixels(before, after, static_cast<int>(lay.weightTop - 1.0f), x0, x1), (x1 - x0) * 8 / 10)
        << "the accent frame runs along the weight lane's top";
    // With a lane 120 high this row lies 96 below its top. More than half of it must change.
    EXPECT_GT(ChangedPixels(before, after, static_cast<int>(lay.weightTop + 0.8f * lay.curveLaneHeight), x0, x1),
              (x1 - x0) / 2)
        << "a band guide crosses the weight lane";
}
