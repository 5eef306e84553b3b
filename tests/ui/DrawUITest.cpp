#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "support/ImGuiHarness.h"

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
}

TEST(DrawUI, QuitRequestCallsTheQuitHookOnce) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    int quits = 0;
    app.quitHook = [&] { ++quits; };
    app.quitRequested = true;
    ui.Frames(3, DrawUI);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app.quitRequested);
    app.quitHook = nullptr;
}
