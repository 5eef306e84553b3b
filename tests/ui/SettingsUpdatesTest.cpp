/*
 * Checks the Updates section of the settings and the bell on the Settings button against a local
 * server that plays the release host. Draw() puts both into one window and keeps the frame's text
 * and the count of the bell's coloured vertices, which the tests read after each frame. A check
 * runs in the background: a test clicks "Check now", waits with WaitForUpdateChecks(), hands the
 * result over with ApplyUpdateCheckResult() and draws again before it looks for the offer. Times
 * are told relative to now_, which the tests control.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/Theme.h"
#include "app/UpdateCheck.h"
#include "model/AppFolders.h"
#include "model/Prefs.h"
#include "platform/HttpClient.h"
#include "support/ImGuiHarness.h"
#include "support/UpdateCheckServer.h"
#include "ui/panels/SettingsUpdates.h"

namespace {

// The newline in front lets the first line of the file be found by "\nkey=value\n" like the
// others. A missing file reads as "\n".
std::string PrefsText() {
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    return "\n" + text.str();
}

// Draws the section and, below it, a stand-in for the Settings tab's button with its bell, in one window
// at the top left; keeps the text the frame drew (ImGui's text log) and how much the bell drew.
class SettingsUpdates : public UpdateCheckServerTest {
protected:

    void Draw() {
        AppState& app = GetAppState();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(700, 600));
        ImGui::Begin("settings", nullptr, ImGuiWindowFlags_NoDecoration);
        // Find() and FindDisabled() need this window's ID to work out the ID of an item, so each
        // draws a frame before using it.
        window_ = ImGui::GetCurrentWindow();
        ImGui::LogToBuffer();
        DrawUpdatesSection(app, now_);
        ImGui::Button("  Settings");
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const int before = draw->VtxBuffer.Size;
        DrawUpdateBell(draw, app);
        bellVertices_ = 0;
        // Only vertices added since DrawUpdateBell() was called and in the palette's relink colour
        // count, so the button's own drawing does not. Zero means that no such bell was drawn.
        for (int i = before; i < draw->VtxBuffer.Size; ++i) bellVertices_ += draw->VtxBuffer[i].col == GetPalette().relink ? 1 : 0;
        // The text is copied before LogFinish(), which empties the log buffer.
        text_ = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
    }
    bool Shows(const std::string& line) const { return text_.find(line) != std::string::npos; }

    // Where the item labelled `label` is: the pointer is swept down a column, then along the row.
    bool Find(const char* label, ImVec2* at) {
        const auto draw = [this] { Draw(); };
        harness_.Frame(draw);
        const ImGuiID id = ImHashStr(label, 0, window_->ID);
        for (float y = 2.0f; y < 400.0f; y += 3.0f) {
            for (float x = 16.0f; x < 400.0f; x += 24.0f) {
                harness_.MoveMouse(ImVec2(x, y));
                harness_.Frame(draw);
                if (GImGui->HoveredId == id) {
                    *at = ImVec2(x, y);
                    return true;
                }
                // Below 200 pixels a row with nothing hovered at its left edge is given up after
                // one probe, which saves the other fifteen. An item lower down is therefore found
                // only if something in its row reaches x = 16.
                if (x == 16.0f && GImGui->HoveredId == 0 && y > 200.0f) break;
            }
        }
        return false;
    }
    // Where the mouse hovers the disabled item `label`.
    bool FindDisabled(const char* label, ImVec2* at) {
        harness_.Frame([this] { Draw(); });
        const ImGuiID id = ImHashStr(label, 0, window_->ID);
        for (float y = 2.0f; y < 400.0f; y += 3.0f) {
            for (float x = 16.0f; x < 200.0f; x += 12.0f) {
                harness_.MoveMouse(ImVec2(x, y));
                harness_.Frame([this] { Draw(); });
                // The ID alone would match an enabled item as well; the second flag makes success
                // prove that the item is disabled.
                if (GImGui->HoveredIdDisabled && GImGui->HoveredId == id) {
                    *at = ImVec2(x, y);
                    return true;
                }
            }
        }
        return false;
    }
    bool Click(const char* label) {
        ImVec2 at;
        if (!Find(label, &at)) return false;
        harness_.Click(at, [this] { Draw(); });
        return true;
    }

    ImGuiHarness harness_;
    ImGuiWindow* window_ = nullptr;
    // Taken once, so the age of a check does not drift while a sweep draws hundreds of frames.
    int64_t now_ = static_cast<int64_t>(std::time(nullptr));
    std::string text_;
    int bellVertices_ = 0;
};

TEST_F(SettingsUpdates, CheckNowFindsANewerReleaseThatViewAndDismissAct) {
    AppState& app = GetAppState();
    // The manifest offers a file for Linux only; its address is the one that "View update" must
    // open further down.
    server_->Serve("m.json", "{\"schemaVersion\":1,\"releases\":[{\"version\":\"2026.9.0\",\"date\":\"2026-09-01\","
                             "\"notes\":[\"Faster builds\",\"Fixes\"],\"files\":{\"linux\":{\"url\":\"https://a.org/r\"}}}]}");
    SetUpdateCheckSource(LoopbackGet, server_->Url("/slow/m.json"));
    harness_.Frame([this] { Draw(); });
    EXPECT_TRUE(Shows("You're on 2026.8.2 \xE2\x80\x94 the latest version.")) << text_;
    EXPECT_FALSE(Shows("Last checked"));
    EXPECT_EQ(bellVertices_, 0);

    // Pressed twice while the server holds its answer: the second press finds "Checking…" there.
    ImVec2 checkNow;
    ASSERT_TRUE(Find("Check now", &checkNow));
    harness_.Click(checkNow, [this] { Draw(); });
    EXPECT_TRUE(app.updateCheckRunning.load());
    harness_.Frame([this] { Draw(); });
    EXPECT_TRUE(Shows("Checking\xE2\x80\xA6")) << text_;
    EXPECT_FALSE(Shows("Check now"));
    // Clicks the old place of the button, where "Checking…" is now drawn. The server's count of
    // one request shows that this press started no second check.
    harness_.Click(checkNow, [this] { Draw(); });
    WaitForUpdateChecks();
    EXPECT_EQ(server_->Requests("/slow/m.json"), 1);

    // The frame's hand-over and the save the main loop serves.
    ASSERT_TRUE(ApplyUpdateCheckResult(app));
    // Takes the request for a save and clears it, as the main loop would, before the preferences
    // are written.
    ASSERT_TRUE(app.savePrefsRequested.exchange(false));
    ASSERT_TRUE(SavePrefs());
    const std::string prefs = PrefsText();
    // Each note has a line of its own under the same key, so the file must hold both.
    for (const char* line : {"\nupdateAvailableVersion=2026.9.0\n", "\nupdateAvailablePageUrl=https://a.org/r\n",
                             "\nupdateAvailableDate=2026-09-01\n", "\nupdateAvailableNote=Faster builds\n",
                             "\nupdateAvailableNote=Fixes\n"}) {
        EXPECT_NE(prefs.find(line), std::string::npos) << line << prefs;
    }

    // The check was recorded after now_ was taken, so now_ is moved to five seconds past it, which
    // reads as "just now".
    now_ = app.lastUpdateCheck.load() + 5;
    harness_.Frame([this] { Draw(); });
    EXPECT_GT(bellVertices_, 0);
    for (const char* line : {"Version 2026.9.0 is available.", "You're on 2026.8.2.", "  \xE2\x80\xA2 Faster builds",
                             "  \xE2\x80\xA2 Fixes", "View update", "Dismiss", "Last checked just now.", "Check now",
                             "Check for updates automatically"}) {
        EXPECT_TRUE(Shows(line)) << line << "\n" << text_;
    }
    EXPECT_FALSE(Shows("the latest version"));

    std::string opened;
    // The hook receives the address in place of a browser, so the test can compare it with the
    // manifest's.
    app.openUrlHook = [&opened](const std::string& url) { opened = url; };
    ASSERT_TRUE(Click("View update"));
    EXPECT_EQ(opened, "https://a.org/r");

    ASSERT_TRUE(Click("Dismiss"));
    EXPECT_EQ(app.dismissedUpdateVersion, "2026.9.0");
    // The test does not call SavePrefs() here: Dismiss has to write the preferences itself, or the
    // offer would return at the next start.
    EXPECT_NE(PrefsText().find("\ndismissedUpdateVersion=2026.9.0\n"), std::string::npos);
    harness_.Frame([this] { Draw(); });
    EXPECT_FALSE(Shows("is available"));
    EXPECT_TRUE(Shows("the latest version."));
    // The bell follows the dismissal too, although updateInfo still holds the release.
    EXPECT_EQ(bellVertices_, 0);

    // A later release is offered again.
    app.updateInfo->version = "2026.10.0";
    harness_.Frame([this] { Draw(); });
    EXPECT_TRUE(Shows("Version 2026.10.0 is available."));
    EXPECT_GT(bellVertices_, 0);
}

TEST_F(SettingsUpdates, LastCheckedAndTheAutomaticSwitch) {
    AppState& app = GetAppState();
    SetUpdateCheckSource(LoopbackGet, server_->Url("/m.json"));
    // One case for each unit, with parts of a unit dropped: 600 s is 10 minutes, 7200 s is 2
    // hours, 90000 s is one day and 200000 s two.
    const struct {
        int64_t ago;
        const char* line;
    } cases[] = {{30, "Last checked just now."}, {600, "Last checked 10 min ago."}, {7200, "Last checked 2 hr ago."},
                 {90000, "Last checked 1 day ago."}, {200000, "Last checked 2 days ago."}};
    for (const auto& c : cases) {
        app.lastUpdateCheck.store(now_ - c.ago);
        harness_.Frame([this] { Draw(); });
        EXPECT_TRUE(Shows(c.line)) << c.line << "\n" << text_;
    }

    ASSERT_TRUE(Click("Check for updates automatically"));
    EXPECT_FALSE(app.updateCheckEnabled);
    // As with Dismiss, the click itself saves the switch.
    EXPECT_NE(PrefsText().find("\nupdateCheckEnabled=0\n"), std::string::npos);
    harness_.Frame([this] { Draw(); });
    EXPECT_TRUE(Shows("Automatic update checks are off."));
    EXPECT_TRUE(Shows("This app never connects on its own."));
    EXPECT_FALSE(Shows("the latest version"));

    // "View update" with no page of its own and no release host opens nothing.
    app.updateCheckEnabled = true;
    app.updateInfo = UpdateInfo{"2027.1", "", "", {}};
    app.updateAvailable.store(true);
    int opened = 0;
    app.openUrlHook = [&opened](const std::string&) { ++opened; };
    ASSERT_TRUE(Click("View update"));
    // With no page in the update the changelog's address is used. Whether there is one depends on
    // the build, so the expected count is asked from ReleaseChangelogUrl().
    EXPECT_EQ(opened, ReleaseChangelogUrl().empty() ? 0 : 1);
}

// A build without a release server: the section says checks are off in this build, whatever the switch
// says, and "Check now" cannot be pressed; its tooltip says why.
TEST_F(SettingsUpdates, WithoutAReleaseServerChecksAreOffAndCheckNowIsDisabled) {
    AppState& app = GetAppState();
    SetUpdateCheckSource(nullptr, std::string());
    ASSERT_FALSE(UpdateChecksAvailable());
    // With either setting the line about this build must replace both the "latest version" line
    // and the one about the switch.
    for (const bool automatic : {true, false}) {
        app.updateCheckEnabled = automatic;
        harness_.Frame([this] { Draw(); });
        EXPECT_TRUE(Shows("Update checks are off in this build.")) << text_;
        EXPECT_FALSE(Shows("the latest version")) << text_;
        EXPECT_FALSE(Shows("Automatic update checks are off.")) << text_;
        EXPECT_TRUE(Shows("Check now")) << text_;
    }
    app.updateCheckEnabled = true;

    // The disabled button takes no press, and hovering it shows the reason.
    ImVec2 at;
    ASSERT_TRUE(FindDisabled("Check now", &at)) << "the button is drawn, disabled";
    // The pointer stays where the search left it, and two more frames give the tooltip time to
    // appear.
    harness_.Frames(2, [this] { Draw(); });
    // ImGui gives this name to the first tooltip of a frame. The window stays known after it
    // closes, so Active is needed to show that it is drawn now.
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_TRUE(tooltip && tooltip->Active);
    // A tooltip ends the text log, so text_ cannot show its words. The width of its content is
    // compared with the width of the expected sentence instead.
    EXPECT_EQ(tooltip->ContentSize.x, ImGui::CalcTextSize("This build has no release server to ask for updates.").x);
    harness_.Click(at, [this] { Draw(); });
    EXPECT_FALSE(app.updateCheckRunning.load()) << "no check starts";
    // A check that had run would have left its time here.
    EXPECT_EQ(app.lastUpdateCheck.load(), 0);

    // The automatic switch is drawn disabled too: a press leaves it as it was.
    ASSERT_TRUE(FindDisabled("Check for updates automatically", &at)) << "the switch is drawn, disabled";
    harness_.Frames(2, [this] { Draw(); });
    tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_TRUE(tooltip && tooltip->Active);
    EXPECT_EQ(tooltip->ContentSize.x, ImGui::CalcTextSize("This build has no release server to ask for updates.").x);
    harness_.Click(at, [this] { Draw(); });
    // The switch was set to true before the press, so a press that got through would have turned
    // it off.
    EXPECT_TRUE(app.updateCheckEnabled);

    // With a server the same build offers the check again.
    SetUpdateCheckSource(LoopbackGet, server_->Url("/m.json"));
    // Only the source was changed, so the section must ask for it anew in each frame rather than
    // remember that checks were off.
    harness_.Frame([this] { Draw(); });
    EXPECT_TRUE(Shows("the latest version.")) << text_;
    EXPECT_FALSE(Shows("in this build")) << text_;
}

}  // namespace
