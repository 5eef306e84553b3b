#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "app/Theme.h"
#include "platform/MainWindow.h"
#include "platform/WindowChrome.h"
#include "support/ImGuiHarness.h"
#include "tests/ui/TitleBarChrome.h"

namespace {

// The title-bar values and hooks start-up installs, undone afterwards (the state is process-wide).
class DrawUIWithChrome : public ::testing::Test {
protected:
    void SetUp() override { InstallTitleBarChrome(GetAppState()); }
    void TearDown() override {
        AppState& app = GetAppState();
        RemoveTitleBarChrome(app);
        app.titleDragStart = app.titleDragEnd = app.titleBarHeight = 0.0f;
        app.quitRequested = false;
        app.showAbout = false;
    }

    HitTestInput At(int x, int y) const {
        const AppState& app = GetAppState();
        HitTestInput in;
        in.x = x;
        in.y = y;
        in.windowWidth = 1280;
        in.windowHeight = 720;
        in.uiScale = 1.0f;
        in.titleBarHeight = app.titleBarHeight;
        in.titleDragStart = app.titleDragStart;
        in.titleDragEnd = app.titleDragEnd;
        in.captionButtons = CaptionButtonRects();
        return in;
    }
};

}  // namespace

TEST(DrawUI, MainWindowCoversTheDisplay) {
    ImGuiHarness ui(ImVec2(1000, 600));
    ui.Frames(2, DrawUI);
    ImGuiWindow* main = ImGui::FindWindowByName("##main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->Pos.x, 0.0f);
    EXPECT_EQ(main->Pos.y, 0.0f);
    EXPECT_EQ(main->Size.x, 1000.0f);
    EXPECT_EQ(main->Size.y, 600.0f);
    EXPECT_FALSE(main->Collapsed);
    EXPECT_FALSE(main->ScrollbarY);
}

TEST(DrawUI, QuitRequestCallsTheQuitHookOnce) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    int quits = 0;
    app.quitHook = [&] { ++quits; };
    app.projectDirty = false;  // an earlier test's edits would ask about unsaved changes first
    app.quitRequested = true;
    ui.Frames(3, DrawUI);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app.quitRequested);
    app.quitHook = nullptr;
}

TEST(DrawUI, WithoutTheWindowHooksTheTitleBarIsLowerAndHasNoButtons) {
    ImGuiHarness ui;
    ui.Frames(2, DrawUI);
    const AppState& app = GetAppState();
    // The harness runs with the built-in 13 px font: max(1.8 * 13, 32) = 32 without caption buttons.
    EXPECT_FLOAT_EQ(app.titleBarHeight, 32.0f);
    EXPECT_GT(app.titleDragStart, 12.0f) << "the drag area starts after the product mark";
}

TEST_F(DrawUIWithChrome, PublishesTheCaptionForTheHitTest) {
    ImGuiHarness ui;
    ui.Frames(2, DrawUI);
    const AppState& app = GetAppState();
    EXPECT_FLOAT_EQ(app.titleBarHeight, 40.0f);  // 32 + 8 for the caption buttons
    // The drag area ends at the tab strip, which ends where the caption buttons' space begins.
    EXPECT_LT(app.titleDragEnd, 1280.0f - 12.0f - 142.0f);
    EXPECT_GT(app.titleDragEnd, app.titleDragStart + 100.0f);
    // Product mark (from 12 points), then the 36-point menu button and its 4-point gap.
    EXPECT_GT(app.titleDragStart, 12.0f + 24.0f + 36.0f + 4.0f);
    EXPECT_LT(app.titleDragStart, 300.0f);

    const int dragX = static_cast<int>(app.titleDragStart) + 20;
    EXPECT_EQ(DecideHitTest(At(dragX, 20)), SDL_HITTEST_DRAGGABLE);
    EXPECT_EQ(DecideHitTest(At(static_cast<int>(app.titleDragEnd) - 5, 20)), SDL_HITTEST_DRAGGABLE);
    EXPECT_EQ(DecideHitTest(At(static_cast<int>(app.titleDragEnd) + 5, 20)), SDL_HITTEST_NORMAL) << "a tab button";
    EXPECT_EQ(DecideHitTest(At(20, 20)), SDL_HITTEST_NORMAL) << "product mark";
    EXPECT_EQ(DecideHitTest(At(static_cast<int>(app.titleDragStart) - 10, 20)), SDL_HITTEST_NORMAL) << "menu button";
    EXPECT_EQ(DecideHitTest(At(1257, 20)), SDL_HITTEST_NORMAL) << "close button";
    EXPECT_EQ(DecideHitTest(At(1165, 20)), SDL_HITTEST_NORMAL) << "minimise button";
    EXPECT_EQ(DecideHitTest(At(640, 60)), SDL_HITTEST_NORMAL) << "video area";
    EXPECT_EQ(DecideHitTest(At(640, 2)), SDL_HITTEST_RESIZE_TOP);
}

TEST_F(DrawUIWithChrome, ClickOnCloseQuitsThroughTheQuitHook) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    int quits = 0;
    app.quitHook = [&] { ++quits; };
    app.projectDirty = false;  // an earlier test's edits would ask about unsaved changes first
    ui.Frame(DrawUI);
    ui.Click(ImVec2(1257, 20), DrawUI);
    ui.Frame(DrawUI);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app.quitRequested);
    app.quitHook = nullptr;
}

TEST_F(DrawUIWithChrome, ClickOnTheProductMarkTogglesTheAboutBox) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    ui.Frame(DrawUI);
    ui.Click(ImVec2(30, 20), DrawUI);
    EXPECT_TRUE(app.showAbout);
    ui.Click(ImVec2(30, 20), DrawUI);
    EXPECT_FALSE(app.showAbout);
    EXPECT_FALSE(GetTitleMenuRequest().raised);
}

TEST_F(DrawUIWithChrome, TinyWindowDrawsWithoutTimeline) {
    // No window manager has to honour the minimum size: a window smaller than the bars gets no timeline.
    for (const ImVec2 size : {ImVec2(1280, 720), ImVec2(300, 120)}) {
        ImGuiHarness ui(size);
        ui.Frames(2, DrawUI);
        ImGuiWindow* main = ImGui::FindWindowByName("##main");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->Size.x, size.x);
        EXPECT_EQ(main->Size.y, size.y);
        // The timeline is the only fill in its colour that does not span the whole window height.
        int timelineVertices = 0;
        for (const ImDrawVert& v : main->DrawList->VtxBuffer) {
            if (v.col == GetPalette().timelineBg && v.pos.y > 0.5f && v.pos.y < size.y - 0.5f) ++timelineVertices;
        }
        if (size.y >= 720.0f) {
            EXPECT_GT(timelineVertices, 0) << "full-size window";
        } else {
            EXPECT_EQ(timelineVertices, 0) << "tiny window";
        }
    }
}
