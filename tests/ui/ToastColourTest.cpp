#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/AppState.h"
#include "app/DrawUI.h"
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
         "Couldn't decode this video \xE2\x80\x94 use an H.264 .mp4 proxy.", kError},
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
