#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "app/Footer.h"
#include "app/ShellTestState.h"
#include "app/Theme.h"
#include "audio/AudioOutput.h"
#include "model/ProjectSession.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"

namespace {

constexpr float kDisplayHeight = 720.0f;
// The footer's line sits in the last 40 points of the window.
constexpr float kFooterBand = 40.0f;

// How many vertices of each colour the last frame drew in the footer.
std::map<uint32_t, int> FooterColours() {
    std::map<uint32_t, int> colours;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return colours;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.pos.y >= kDisplayHeight - kFooterBand) ++colours[v.col];
        }
    }
    return colours;
}

void ResetToastAndOutput() {
    ResetShellState();
    AppState& app = GetAppState();
    app.toastKind = ToastKind::Done;
    app.droppedVideoPath.clear();
    AudioOutput& output = GetAudioOutput();
    output.status.clear();
    output.streamOpen = false;
    output.checkTimer = 0.0f;
}

}  // namespace

// What the user sees: a frame of the whole window draws the toast in the footer, failures in red-orange,
// warnings in amber, the rest in green. Each case reaches the toast the way
// the program does (the audio output's status, opening a project, a dropped video) and the colour is
// read from the frame's vertices.
TEST(ToastColour, FailuresAndWarningsTakeTheirColours) {
    TempDir dir;
    const std::string notAVideo = dir.Write("broken.mp4", "this is not a video");
    enum Expect { kError, kWarning, kDone };
    const struct {
        const char* what;
        std::function<void()> cause;
        std::string text;
        Expect colour;
    } cases[] = {
        {"no audio device at start",
         [] { GetAudioOutput().status = "Could not open audio device"; }, "Could not open audio device", kError},
        {"the device was lost and could not be reopened",
         [] { GetAudioOutput().status = "Audio device lost \xE2\x80\x94 could not reopen"; },
         "Audio device lost \xE2\x80\x94 could not reopen", kError},
        {"the output moved to the default device and plays on",
         [] {
             GetAudioOutput().status = "Audio device disconnected \xE2\x80\x94 switched to default";
             GetAudioOutput().streamOpen = true;
         },
         "Audio device disconnected \xE2\x80\x94 switched to default", kWarning},
        {"opening a project that is not there", [&] { OpenProject(dir.path() + "/gone.qvproj"); }, "File not found",
         kError},
        {"a dropped video that cannot be decoded", [&] { GetAppState().droppedVideoPath = notAVideo; },
         "Couldn't open broken.mp4 \xE2\x80\x94 not a video.", kError},
        {"some files missing", [] { GetAppState().ShowToast("Opened (some files missing)", 4.0f); },
         "Opened (some files missing)", kWarning},
        {"saved", [] { GetAppState().ShowToast("Project saved", 3.0f); }, "Project saved", kDone},
    };
    ImGuiHarness ui(ImVec2(1280.0f, kDisplayHeight));
    ui.Frame(DrawUI);  // the first frame's start-up steps
    for (const auto& c : cases) {
        ResetToastAndOutput();
        c.cause();
        ui.Frame(DrawUI);
        const AppState& app = GetAppState();
        EXPECT_EQ(app.toastText, c.text) << c.what;
        const uint32_t error = IM_COL32(255, 120, 100, 200);
        const uint32_t warning = IM_COL32(255, 200, 100, 200);
        const uint32_t done = IM_COL32(180, 220, 180, 200);
        const uint32_t expected = c.colour == kError ? error : c.colour == kWarning ? warning : done;
        std::map<uint32_t, int> colours = FooterColours();
        // Every glyph is a quad of four vertices.
        EXPECT_GE(colours[expected], 4 * 8) << c.what << ": the toast is not drawn in its kind's colour";
        for (uint32_t other : {error, warning, done}) {
            if (other != expected) {
                EXPECT_EQ(colours[other], 0) << c.what;
            }
        }
    }
    ResetToastAndOutput();
}

// A toast with a list: "Show list" follows its text in the same colour, a click on it opens the list above
// the footer with the heading and every line, and the list stays after the toast has gone until "Close".
TEST(ToastList, TheToastOpensItsListAndCloseClosesIt) {
    ImGuiHarness ui(ImVec2(1280.0f, kDisplayHeight));
    ui.Frame(DrawUI);  // the first frame's start-up steps
    ResetToastAndOutput();
    AppState& app = GetAppState();
    app.showLauncher = false;  // it would cover the window
    app.launcherSuppressed = true;
    const std::vector<std::string> lines = {"cut.wav \xE2\x80\x94 damaged", "notes.wav \xE2\x80\x94 not a sound file"};
    app.ShowToast("2 files skipped: 1 damaged, 1 not a sound file", 2.0f, ToastKind::Warning, "Files skipped in Takes",
                  lines);
    ui.Frame(DrawUI);
    const FooterToastList& list = GetFooterToastList();
    ASSERT_GT(list.linkRect.GetWidth(), ImGui::CalcTextSize("Show list").x);
    EXPECT_GE(list.linkRect.Min.y, kDisplayHeight - kFooterBand);
    EXPECT_FALSE(list.open);
    const ImVec2 link(list.linkRect.Max.x - 4.0f, list.linkRect.GetCenter().y);
    ui.Click(link, DrawUI);
    ui.Frame(DrawUI);
    ASSERT_TRUE(list.open);
    EXPECT_EQ(list.title, "Files skipped in Takes");
    EXPECT_EQ(list.lines, lines);

    // The toast runs out; the list stays.
    app.toastTimer = 0.0f;
    ui.Frames(3, DrawUI);
    EXPECT_TRUE(list.open);
    EXPECT_EQ(list.linkRect.GetWidth(), 0.0f) << "no toast, no link";
    ui.Click(list.closeRect.GetCenter(), DrawUI);
    ui.Frame(DrawUI);
    EXPECT_FALSE(list.open);

    // A toast without a list has no link.
    app.ShowToast("Project saved", 3.0f);
    ui.Frame(DrawUI);
    EXPECT_EQ(list.linkRect.GetWidth(), 0.0f);
    ResetToastAndOutput();
    app.launcherSuppressed = false;
}

// A toast longer than the footer's line (the message of a cut-short project with its backup's long name)
// is cut with "…"; the pointer over it shows the whole text, which also goes to the log once.
TEST(ToastLine, ALongToastIsCutWithItsWholeTextInATooltipAndTheLog) {
    ImGuiHarness ui(ImVec2(900.0f, kDisplayHeight));
    ui.Frame(DrawUI);
    ResetToastAndOutput();
    AppState& app = GetAppState();
    app.showLauncher = false;
    app.launcherSuppressed = true;
    const std::string text =
        "Couldn't open Reel 3.qvproj \xE2\x80\x94 the file is cut short. Its newest backup, "
        "Backups/Reel 3 final mix for the broadcast delivery.backup1.qvproj, is intact: open that backup instead.";
    app.ShowToast(text, 8.0f, ToastKind::Error);
    testing::internal::CaptureStdout();
    ui.Frames(2, DrawUI);
    const std::string log = testing::internal::GetCapturedStdout();
    const FooterToastList& line = GetFooterToastList();
    ASSERT_GT(line.shownText.size(), 3u);
    EXPECT_LT(line.shownText.size(), text.size());
    EXPECT_EQ(line.shownText.substr(line.shownText.size() - 3), "\xE2\x80\xA6");
    EXPECT_EQ(text.rfind(line.shownText.substr(0, line.shownText.size() - 3), 0), 0u) << "a prefix of the text";
    EXPECT_LT(line.textRect.Max.x, 900.0f);
    EXPECT_EQ(log, "[UI] " + text + "\n") << "logged whole, once";
    EXPECT_FALSE(line.wholeTextTooltip);

    ui.MoveMouse(line.textRect.GetCenter());
    ui.Frames(2, DrawUI);
    EXPECT_TRUE(line.wholeTextTooltip);

    // A toast that fits is drawn whole, with no tooltip.
    app.ShowToast("Project saved", 3.0f);
    ui.Frame(DrawUI);
    EXPECT_EQ(line.shownText, "Project saved");
    ui.MoveMouse(line.textRect.GetCenter());
    ui.Frames(2, DrawUI);
    EXPECT_FALSE(line.wholeTextTooltip);
    ResetToastAndOutput();
    app.launcherSuppressed = false;
}

// While no audio output stream runs the footer says so, steadily and in amber, after any toast (which
// comes first) and until a stream runs again.
TEST(FooterNotice, NoAudioOutputIsSaidUntilAStreamRuns) {
    ImGuiHarness ui(ImVec2(1280.0f, kDisplayHeight));
    ui.Frame(DrawUI);
    ResetToastAndOutput();
    AppState& app = GetAppState();
    app.showLauncher = false;
    app.launcherSuppressed = true;
    AudioOutput& output = GetAudioOutput();
    const uint32_t amber = IM_COL32(255, 200, 100, 200);
    const uint32_t green = IM_COL32(180, 220, 180, 200);
    const struct {
        const char* what;
        bool streamOpen;
        const char* toast;  // null: none
        bool notice;
    } cases[] = {
        {"no stream, no toast", false, nullptr, true},
        {"no stream, a toast first", false, "Project saved", false},
        {"a stream runs", true, nullptr, false},
    };
    for (const auto& c : cases) {
        ResetToastAndOutput();
        output.streamOpen = c.streamOpen;
        if (c.toast) app.ShowToast(c.toast, 3.0f);
        // Many frames: the notice is steady, not a toast that runs out.
        ui.Frames(30, DrawUI);
        std::map<uint32_t, int> colours = FooterColours();
        if (c.notice) {
            EXPECT_GE(colours[amber], 4 * 20) << c.what;
        } else {
            EXPECT_EQ(colours[amber], 0) << c.what;
        }
        if (c.toast) {
            EXPECT_GE(colours[green], 4 * 8) << c.what << ": the toast is drawn";
        }
    }
    ResetToastAndOutput();
    app.launcherSuppressed = false;
}
