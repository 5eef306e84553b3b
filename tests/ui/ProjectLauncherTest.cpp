/*
 * Drives the project launcher through the whole UI in headless frames: opening recent projects,
 * closing the card, its startup check box and its placement. Tests put paths straight into the app
 * state's recent list, draw two frames so that the launcher's windows exist, then click points
 * worked out from those windows. Results are read from the app state, the current project and the
 * preferences file. That state is shared by the process, so the fixture sets it up before a test
 * and clears it afterwards.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "support/ImGuiHarness.h"
#include "support/OpenFrames.h"
#include "support/TempDir.h"

namespace {

// ImGui builds a child window's name from its parent's name, its own and an id, so the search is
// for a part of the name. Windows from earlier frames stay in the list; the Active test skips
// those not drawn in the latest one. Null means that no such window was drawn.
ImGuiWindow* WindowNamed(const char* part) {
    for (ImGuiWindow* window : GImGui->Windows) {
        if (std::string(window->Name).find(part) != std::string::npos && window->Active) return window;
    }
    return nullptr;
}

class ProjectLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppState& app = GetAppState();
        NewProject();
        app.recentProjects.clear();
        app.showLauncher = true;
        app.launcherSuppressed = false;
        app.showLauncherOnStartup = true;
    }
    void TearDown() override {
        AppState& app = GetAppState();
        app.showLauncher = false;
        app.recentProjects.clear();
        NewProject();
        // Cleared after NewProject(), so nothing it sets in these fields is left over.
        app.toastText.clear();  // New's toast would keep the next test's main loop busy
        app.toastTimer = 0.0f;
    }
    // The centre of recent row i (rows are B + S + 0.35 U high below the list's top padding).
    static ImVec2 RowCentre(int i) {
        ImGuiWindow* list = WindowNamed("##launcher_list");
        EXPECT_NE(list, nullptr);
        // The ASSERT macros can't be used in a function that returns a value, so a missing list is
        // recorded as a failure and the point (0, 0) is returned instead of reading through null.
        if (!list) return ImVec2();
        const float B = ImGui::GetFontSize();
        const float U = 1.4f * B;
        const float S = 0.85f * B;
        const float H = B + S + 0.35f * U;
        // With B = 13: U = 18.2, S = 11.05 and H = 30.42, so row 0 is centred 2.73 + 15.21 = 17.94
        // below the list's top and row 1 at 48.36. Scrolling is not counted, so this holds for a
        // list at its top.
        return ImVec2(list->Pos.x + list->Size.x * 0.5f, list->Pos.y + 0.15f * U + H * (static_cast<float>(i) + 0.5f));
    }
    static bool Shown() { return GetAppState().showLauncher && !GetAppState().launcherSuppressed; }
};

}  // namespace

TEST_F(ProjectLauncherTest, SingleClickDoesNothingDoubleClickOpens) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    TempDir dir;
    // One event marks the saved project: the count goes from 0 after NewProject() to 1 once the
    // file is really open.
    AddEvent(GetProject(), 2.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(dir.path() + "/Film.v2.qvproj"));
    // Copied before NewProject() replaces the current project; the last check compares with it.
    const std::string path = app.projectPath;
    NewProject();
    app.recentProjects = {path};
    ui.Frames(2, DrawUI);
    ui.Click(RowCentre(0), DrawUI);
    EXPECT_TRUE(Shown());
    EXPECT_TRUE(GetProject().events.empty());
    ui.Frames(30, DrawUI);  // past the double-click time
    ui.Click(RowCentre(0), DrawUI);
    ui.Click(RowCentre(0), DrawUI);
    EXPECT_FALSE(Shown());
    // The launcher closes on the double-click itself, while the opening is carried through by
    // these frames, so the project is checked after them.
    ASSERT_TRUE(RunOpenFrames());
    EXPECT_EQ(GetProject().events.size(), 1u);
    EXPECT_EQ(app.projectPath, path);
}

TEST_F(ProjectLauncherTest, MissingFileLeavesTheList) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    app.recentProjects = {"/nowhere/Gone.qvproj", "/nowhere/Other.qvproj"};
    ui.Frames(2, DrawUI);
    ui.Click(RowCentre(0), DrawUI);
    ui.Click(RowCentre(0), DrawUI);
    // Neither file exists, yet just the clicked entry goes: a path is tested when it is opened,
    // not the whole list at once.
    EXPECT_EQ(app.recentProjects, (std::vector<std::string>{"/nowhere/Other.qvproj"}));
    EXPECT_EQ(app.toastText, "File not found \xE2\x80\x94 removed from recent");
    // The tolerance covers the few frames, 1/60 s apiece, by which the timer may already have run
    // down.
    EXPECT_NEAR(app.toastTimer, 3.0f, 0.1f);
    EXPECT_TRUE(Shown());
}

TEST_F(ProjectLauncherTest, DirtyProjectAsksBeforeOpening) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    TempDir dir;
    ASSERT_TRUE(SaveProject(dir.path() + "/Other.qvproj"));
    const std::string path = app.projectPath;
    NewProject();
    AddEvent(GetProject(), 2.0f, kKindSpot, 0.5f);
    app.projectDirty = true;
    app.recentProjects = {path};
    ui.Frames(2, DrawUI);
    ui.Click(RowCentre(0), DrawUI);
    ui.Click(RowCentre(0), DrawUI);
    EXPECT_FALSE(Shown());
    EXPECT_EQ(app.unsavedCardOpen, 1);
    // The chosen path waits here for the answer to the card, and the single event below shows that
    // the unsaved project has not been replaced.
    EXPECT_EQ(app.pendingOpenPath, path);
    EXPECT_EQ(GetProject().events.size(), 1u);
    // TearDown does not touch these two fields, so the test clears them itself.
    app.unsavedCardOpen = 0;
    app.pendingOpenPath.clear();
}

TEST_F(ProjectLauncherTest, OutsideClickAndEscapeCloseInsideDoesNot) {
    ImGuiHarness ui;
    ui.Frames(2, DrawUI);
    // The card is 470 high and centred, so its top is at 360 - 235 = 125 and this point lies 10
    // below it.
    ui.Click(ImVec2(640, 360 - 235 + 10), DrawUI);  // inside the card, on no control
    EXPECT_TRUE(Shown());
    ui.Click(ImVec2(20, 700), DrawUI);
    EXPECT_FALSE(Shown());

    GetAppState().pendingCommand.store(45);
    ui.Frames(2, DrawUI);
    EXPECT_TRUE(Shown());
    ui.PressKey(ImGuiKey_Escape, DrawUI);
    EXPECT_FALSE(Shown());
}

TEST_F(ProjectLauncherTest, DontShowOnStartupIsSavedAtOnce) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    ui.Frames(2, DrawUI);
    ImGuiWindow* card = WindowNamed("##card_inner");
    ImGuiWindow* list = WindowNamed("##launcher_list");
    ASSERT_TRUE(card && list);
    // The check box is the last row, below the two buttons: walk up from the card's bottom padding to it.
    const float buttonsBottom = list->Pos.y + list->Size.y + 0.4f * 1.4f * ImGui::GetFontSize() + 8.0f + ImGui::GetFontSize();
    // Clicks upwards in steps of 2 points until the box reacts. The flag in the condition ends the
    // walk at the first hit, as another click would tick the box again; the lower bound keeps the
    // clicks off the buttons, which could close the launcher.
    for (float y = card->Pos.y + 470.0f - 28.0f; y > buttonsBottom + 4.0f && app.showLauncherOnStartup; y -= 2.0f) {
        ui.Click(ImVec2(card->Pos.x + 36.0f + 5.0f, y), DrawUI);
    }
    EXPECT_FALSE(app.showLauncherOnStartup);
    std::ifstream prefs(PrefsPath());
    std::stringstream text;
    text << prefs.rdbuf();
    EXPECT_NE(text.str().find("showLauncherOnStartup=0"), std::string::npos) << text.str();

    // Set back to true in memory, so the false seen after LoadPrefs() must come from the file.
    app.showLauncherOnStartup = true;
    LoadPrefs();
    EXPECT_FALSE(app.showLauncherOnStartup) << "the next start shows no launcher";
    app.showLauncherOnStartup = true;
    // Writes true back, or the file would keep the choice for whatever loads the preferences next.
    SavePrefs();
}

TEST_F(ProjectLauncherTest, ShortDisplayPutsTheCardAboveTheTop) {
    ImGuiHarness ui(ImVec2(800, 400));
    ui.Frames(2, DrawUI);
    ImGuiWindow* card = WindowNamed("##card_inner");
    ASSERT_NE(card, nullptr);
    // The card stays centred and is not pushed back onto the display: 400 / 2 - 235 = -35, and
    // across 800 / 2 - 230 = 170.
    EXPECT_EQ(card->Pos.y, -35.0f);
    EXPECT_EQ(card->Pos.x, 170.0f);
}

TEST_F(ProjectLauncherTest, EmptyListShowsTheButtonsAndNewProjectCloses) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    ui.Frames(2, DrawUI);
    ImGuiWindow* list = WindowNamed("##launcher_list");
    ASSERT_NE(list, nullptr);
    const float B = ImGui::GetFontSize();
    const float U = 1.4f * B;
    // The New Project button sits 0.4 U below the list, at the card's left padding.
    ui.Click(ImVec2(list->Pos.x + 40.0f, list->Pos.y + list->Size.y + 0.4f * U + 8.0f), DrawUI);
    EXPECT_FALSE(Shown());
    // The toast tells which button was hit, since closing alone could have other causes.
    EXPECT_EQ(app.toastText, "New project");
}
