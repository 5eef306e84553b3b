/*
 * Drives the unsaved-changes card in the custom title bar through whole-window frames, then checks
 * the helpers that fit the project name beside it. A dirty project makes a quit request or a
 * command raise the card and wait, and the tests answer it by clicking where its buttons are
 * drawn. Those places are worked out from `titleDragStart`, so a frame showing the card has to
 * come before the click. App state and project are process-wide, which is why the fixture undoes
 * its hooks and flags after each test.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <string>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "app/MainWindowLayout.h"
#include "app/TextFit.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "platform/WindowChrome.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"
#include "tests/ui/TitleBarChrome.h"

namespace {

// Passes both ends of the text because a `string_view` need not end in a null. ImGui measures with
// the current font, so call it inside a frame.
float HarnessWidth(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

// The title bar with the hooks start-up installs and a dirty project with one event.
class TitleBarCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppState& app = GetAppState();
        InstallTitleBarChrome(app);
        // Counts quits instead of ending the process. It captures the fixture, so TearDown must
        // clear it before the fixture is destroyed.
        app.quitHook = [this] { ++quits; };
        AddEvent(GetProject(), 1.0f, kKindSpot, 0.5f);
        app.projectDirty = true;
    }
    void TearDown() override {
        AppState& app = GetAppState();
        RemoveTitleBarChrome(app);
        app.quitHook = nullptr;
        app.saveFileHook = nullptr;
        app.quitRequested = app.quitPending = false;
        app.unsavedCardOpen = 0;
        NewProject();
        app.toastText.clear();  // New's toast would keep the next test's main loop busy
        app.toastTimer = 0.0f;
    }

    // Centres of the card's three buttons, from where the drag area begins after it.
    ImVec2 ButtonCentre(int which) const {
        const AppState& app = GetAppState();
        const float th = app.titleBarHeight;
        const float bh = th - 8.0f;
        const float end = app.titleDragStart - 10.0f;  // separator: 2 + 8 after the card
        const float bx = end - 120.0f - bh;
        // Save, discard and close, in that order. With a bar 40 high and a drag start of 510, `bh`
        // is 32, `end` 500 and `bx` 348, which puts the centres at 376, 436 and 484. A change to
        // the card's widths or gaps has to be repeated here.
        const float centres[3] = {bx + 28.0f, bx + 88.0f, bx + 120.0f + bh * 0.5f};
        return ImVec2(centres[which], th * 0.5f);
    }

    // Requests a quit and draws two frames, so the card is up before a test looks for its buttons.
    // An ASSERT that fails here leaves only this helper, not the calling test.
    void RaiseQuit(ImGuiHarness& ui) {
        GetAppState().quitRequested = true;
        ui.Frames(2, DrawUI);
        ASSERT_EQ(GetAppState().unsavedCardOpen, 1);
        ASSERT_TRUE(GetAppState().quitPending);
    }

    int quits = 0;
};

}  // namespace

TEST_F(TitleBarCardTest, ClosingTheWindowAsksAndDiscardQuits) {
    ImGuiHarness ui;
    RaiseQuit(ui);
    EXPECT_EQ(quits, 0);
    ui.Click(ButtonCentre(1), DrawUI);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(GetAppState().unsavedCardOpen, 0);
}

TEST_F(TitleBarCardTest, CloseButtonCancelsTheWaitingQuit) {
    ImGuiHarness ui;
    RaiseQuit(ui);
    ui.Click(ButtonCentre(2), DrawUI);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(GetAppState().unsavedCardOpen, 0);
    EXPECT_FALSE(GetAppState().quitPending);
    EXPECT_EQ(GetProject().events.size(), 1u);
}

TEST_F(TitleBarCardTest, CancelledSaveDialogLeavesTheCard) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    // An empty path is how the hook reports a cancelled dialog. The quit must then keep waiting,
    // neither carried out nor dropped.
    app.saveFileHook = [](const std::string&, const std::string&) { return std::string(); };
    RaiseQuit(ui);
    ui.Click(ButtonCentre(0), DrawUI);
    EXPECT_EQ(app.unsavedCardOpen, 1);
    EXPECT_TRUE(app.quitPending);
    EXPECT_EQ(quits, 0);
}

TEST_F(TitleBarCardTest, FailedSaveKeepsTheCardAndTheProject) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    TempDir dir;
    // A folder stands where the file would go, so the write fails whoever runs the test.
    app.projectPath = dir.path() + "/Locked/Locked.qvproj";
    // Creates the folder at the project path itself, not just its parent.
    std::filesystem::create_directories(app.projectPath);
    RaiseQuit(ui);
    ui.Click(ButtonCentre(0), DrawUI);
    EXPECT_EQ(app.unsavedCardOpen, 1) << "the save failed: the action waits";
    EXPECT_TRUE(app.quitPending);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(GetProject().events.size(), 1u);
    EXPECT_TRUE(app.projectDirty);
    app.projectPath.clear();
}

TEST_F(TitleBarCardTest, SaveThenTheWaitingNewProject) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    TempDir dir;
    app.projectPath = dir.path() + "/Good.qvproj";
    ui.Frame(DrawUI);
    app.pendingCommand.store(37);
    ui.Frames(2, DrawUI);
    ASSERT_EQ(app.unsavedCardOpen, 1);
    ui.Click(ButtonCentre(0), DrawUI);
    EXPECT_EQ(app.unsavedCardOpen, 0);
    EXPECT_TRUE(GetProject().events.empty()) << "New ran after the save";
    // Either place is accepted: the save may put the project in a folder of its own name or
    // straight at the given path.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/Good/Good.qvproj") || std::filesystem::exists(dir.path() + "/Good.qvproj"));
}

TEST_F(TitleBarCardTest, DragAreaStartsAfterTheCard) {
    ImGuiHarness ui;
    AppState& app = GetAppState();
    ui.Frames(2, DrawUI);
    const float closedStart = app.titleDragStart;
    RaiseQuit(ui);
    EXPECT_GT(app.titleDragStart, closedStart + 150.0f);
}

TEST(TitleBarName, NamesAndTheirRoom) {
    ImGuiHarness ui;
    // The checks run inside a frame because the width measurements need ImGui's current font.
    ui.Frame([] {
        EXPECT_EQ(ProjectDisplayName("/films/Scene 12.final.qvproj"), "Scene 12.final");
        // Backslashes separate folders whatever the platform. Only the last extension is dropped,
        // and a path that ends in a separator has no name.
        EXPECT_EQ(ProjectDisplayName("C:\\films\\Scene 12.final.qvproj"), "Scene 12.final");
        EXPECT_EQ(ProjectDisplayName("/films/"), "");
        EXPECT_EQ(ProjectDisplayName("/films/Film.v2.qvproj"), "Film.v2");

        const std::string longName(200, 'W');
        const std::string shown = FitWithEllipsis(longName, 100.0f, HarnessWidth);
        EXPECT_LE(HarnessWidth(shown), 100.0f);
        // The ellipsis is one character of three UTF-8 bytes, hence the 3.
        EXPECT_EQ(shown.substr(shown.size() - 3), kEllipsis);
        // One more W would have overrun the room, so the result falls short by less than a W, with
        // 1 px left for rounding.
        EXPECT_GT(HarnessWidth(shown), 100.0f - HarnessWidth("W") - 1.0f) << "the longest prefix that fits";

        // Two-byte characters: every cut keeps whole characters.
        std::string accents;
        for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";  // é
        for (float room = 20.0f; room < 200.0f; room += 3.0f) {
            const std::string cut = FitWithEllipsis(accents, room, HarnessWidth);
            // Without the ellipsis an even byte count means whole characters: a 13-byte cut leaves
            // 10 bytes, or five letters. Steps of 3 px move the cut along the text.
            const std::string body = cut.substr(0, cut.size() - 3);
            EXPECT_EQ(body.size() % 2, 0u) << room;
            EXPECT_EQ(cut.substr(cut.size() - 3), kEllipsis);
        }
        // The next two results show the sum: 1126 - 200 - 12 = 914, and the card takes another
        // 210, leaving 704. Here that sum would be negative, and the room stops at 24.
        EXPECT_EQ(TitleNameRoom(300.0f, kUnsavedCardWidth, 200.0f), 24.0f);
        EXPECT_EQ(TitleNameRoom(1126.0f, 0.0f, 200.0f), 914.0f);
        EXPECT_EQ(TitleNameRoom(1126.0f, kUnsavedCardWidth, 200.0f), 704.0f);
    });
}
