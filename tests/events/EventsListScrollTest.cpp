// The events list's scroll across projects: a list scrolled down keeps its place from frame to frame, and
// a project put in place by an open (the way every open from the window goes, a hand-over included) or
// by New Project starts at the top of its list.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "model/EventOps.h"
#include "model/LifecycleFixtures.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "support/ImGuiHarness.h"
#include "support/MainWindowHarness.h"
#include "support/OpenFrames.h"
#include "ui/events/EventsList.h"
#include "ui/events/EventsTab.h"

namespace {

using main_window_test::kDisplay;
using main_window_test::LayoutFor;

ImGuiWindow* ListWindow() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && std::strstr(w->Name, "##evscroll")) return w;
    return nullptr;
}

bool RowDrawn(int32_t e) {
    for (const EventsListItem& row : EventsListLastFrame().rows)
        if (row.index == e) return true;
    return false;
}

class EventsListScrollTest : public ::testing::Test {
protected:
    void SetUp() override {
        lifecycle_test::ResetSession();
        app.sidePanelTab = kTabEvents;
    }
    void TearDown() override { lifecycle_test::ResetSession(); }

    // A saved project of `count` Spot events, one a second.
    std::string SavedProject(const std::string& name, int count) {
        NewProject();
        project.totalDuration = static_cast<float>(count + 5);
        for (int i = 0; i < count; ++i) AddEvent(project, 1.0f + static_cast<float>(i), kKindSpot, 0.5f);
        EXPECT_TRUE(SaveProject(home / ("Work/" + name)));
        return app.projectPath;
    }

    // Scrolls the list well down with the wheel; the list's scroll afterwards.
    float ScrollDown() {
        ImGuiWindow* list = ListWindow();
        EXPECT_NE(list, nullptr);
        if (!list) return 0.0f;
        ui.MoveMouse(ImVec2(list->Pos.x + 20.0f, list->Pos.y + 40.0f));
        for (int i = 0; i < 6; ++i) {
            ui.Wheel(-5.0f);
            ui.Frame(draw);
        }
        ui.Frames(2, draw);
        return ListWindow()->Scroll.y;
    }

    lifecycle_test::HomeScope home;
    AppState& app = GetAppState();
    Project& project = GetProject();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    ImGuiHarness::DrawFn draw = [this] { main_window_test::DrawInMainWindow(DrawEventsTab, layout); };
};

}  // namespace

TEST_F(EventsListScrollTest, AnOpenedProjectStartsAtTheTopOfItsList) {
    const std::string first = SavedProject("First", 60);
    const std::string second = SavedProject("Second", 50);
    ASSERT_TRUE(OpenProject(first));
    ui.Frames(2, draw);
    ASSERT_TRUE(RowDrawn(0));
    const float scrolled = ScrollDown();
    ASSERT_GT(scrolled, 100.0f);
    ASSERT_FALSE(RowDrawn(0)) << "the first rows are out of view";
    ui.Frames(3, draw);
    EXPECT_EQ(ListWindow()->Scroll.y, scrolled) << "the list keeps its place while the project stays";

    // Opened as the window opens every project (File > Open, the recent list, a hand-over).
    ASSERT_TRUE(StartProjectOpen(second));
    ASSERT_TRUE(RunOpenFrames([&] { return app.projectPath == second; }));
    ui.Frame(draw);
    EXPECT_EQ(ListWindow()->Scroll.y, 0.0f);
    EXPECT_TRUE(RowDrawn(0)) << "the opened project's first event shows";
    if (app.busyJob.busy.load()) AbandonBusyJob(app);

    // The same for New Project, and for the first project opened again.
    ASSERT_GT(ScrollDown(), 100.0f);
    NewProject();
    for (int i = 0; i < 40; ++i) AddEvent(project, 1.0f + static_cast<float>(i), kKindSpot, 0.5f);
    ui.Frame(draw);
    EXPECT_EQ(ListWindow()->Scroll.y, 0.0f);
    ASSERT_GT(ScrollDown(), 100.0f);
    ASSERT_TRUE(OpenProject(first));
    ui.Frame(draw);
    EXPECT_EQ(ListWindow()->Scroll.y, 0.0f);
    EXPECT_TRUE(RowDrawn(0));
}
