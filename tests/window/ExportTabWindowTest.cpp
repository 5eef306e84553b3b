// The Export tab in the program's real window under Xvfb. A sound file dropped as a Clip gives the timeline
// a layer; the tab is opened through its command, both formats are chosen with a surround layout, and the
// Export button is found under the pointer and clicked for real (xdotool). The save dialog is a hook that
// names a file in a temporary folder; the run goes on its own thread and the frame reports its final text.
// The tab with its choices and the tab after the run are kept as PNG files in the test output folder.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DroppedSounds.h"
#include "app/Startup.h"
#include "audio/AudioEngine.h"
#include "export/ExportStart.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"

namespace fs = std::filesystem;

namespace {

// Turns frames until `done` holds, at most `ms` milliseconds; whether it held.
// Two seconds of a stereo tone that swells, 24-bit at 48 kHz.
bool WriteTone(const std::string& path) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::vector<float> samples(2u * 96000u);
    for (size_t i = 0; i < 96000u; ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        const float v = 0.3f * std::sin(3.14159265f * t * 0.5f) * std::sin(2.0f * 3.14159265f * 220.0f * t);
        samples[2 * i] = v;
        samples[2 * i + 1] = 0.8f * v;
    }
    const sf_count_t written = sf_writef_float(file, samples.data(), 96000);
    sf_close(file);
    return written == 96000;
}

std::string gExportPath;
std::string ChosenExportPath() { return gExportPath; }

size_t FilesWithExtension(const std::string& folder, const std::string& extension) {
    size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && it->path().extension() == extension && it->file_size(error) > 0) ++count;
    }
    return count;
}

class ExportTabWindow : public ProgramInProcess {
protected:
    void TearDown() override {
        AppState& app = GetAppState();
        if (started) {
            // A run still going is waited for, so nothing writes after the folder is gone.
            TurnFramesUntil([&app] { return !app.exportJob.running.load(); });
            app.saveExportHook = savedHook_;
            app.sidePanelTab = kTabEvents;
            NewProject();
        }
        ProgramInProcess::TearDown();
    }

    // The point where the pointer hovers the item with the id `label` in the window whose name holds
    // `windowPart`, found by moving the pointer up a column from `fromY` to `toY`; false when it is not met.
    bool FindItemInColumn(const char* windowPart, const std::string& label, float x, float fromY, float toY,
                          ImVec2* at) {
        for (float y = fromY; y > toY; y -= 4.0f) {
            SDL_WarpMouseInWindow(GetMainWindow(), static_cast<int>(x), static_cast<int>(y));
            RunMainLoopTurn();
            RunMainLoopTurn();
            for (ImGuiWindow* window : GImGui->Windows) {
                if (!window->Active || std::string(window->Name).find(windowPart) == std::string::npos) continue;
                if (GImGui->HoveredId != 0 && GImGui->HoveredId == ImHashStr(label.c_str(), 0, window->ID)) {
                    *at = ImVec2(x, y);
                    return true;
                }
            }
        }
        return false;
    }

    // The screen rectangle of the active window whose name holds `windowPart`.
    static bool PanelRect(const char* windowPart, ImRect* rect) {
        for (ImGuiWindow* window : GImGui->Windows) {
            if (!window->Active || std::string(window->Name).find(windowPart) == std::string::npos) continue;
            *rect = window->Rect();
            return true;
        }
        return false;
    }

    std::string (*savedHook_)() = nullptr;
};

}  // namespace

TEST_F(ExportTabWindow, ChoicesShownAndARunStartedFromTheButtonFinishesWithItsText) {
    TempDir dir;
    const std::string tone = dir.path() + "/Swell.wav";
    ASSERT_TRUE(WriteTone(tone));
    const std::string out = dir.path() + "/out";
    fs::create_directories(out);

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    app.playheadTime = 1.0f;
    ASSERT_EQ(PlaceDroppedClips(app, project, engine, {tone}), 1);
    ASSERT_TRUE(TurnFramesUntil([&] { return !project.results.empty() && engine.blocksReady.load(); }))
        << "the dropped Clip's layer is rendered";

    // Both formats, the mixdown and stems in 5.1, the clips and the markers of the AAF.
    app.exportFormatWAV = true;
    app.exportWavMixdown = true;
    app.exportWavStems = true;
    app.exportWavTracks = false;
    app.exportWavClips = true;
    app.exportWavLayout = 1;
    app.exportFormatAAF = true;
    app.exportAAFMarkers = true;
    app.pendingCommand.store(53);
    ASSERT_TRUE(TurnFramesUntil([&app] { return app.sidePanelTab == kTabExport; })) << "Ctrl+5's command";
    EXPECT_FALSE(ExportChannelsLine(app.exportWavLayout).empty()) << "5.1 names its channels under the layout";
    SDL_WarpMouseInWindow(GetMainWindow(), 10, static_cast<int>(app.titleBarHeight) + 10);
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    ScreenshotNextFrame("export-tab.png");
    // The user guide's picture: the window made taller (its frames are read back whole, beyond the screen),
    // so that both formats' choices, the WAV kinds among them, fit in the panel at once.
    {
        int width = 0;
        int height = 0;
        SDL_GetWindowSize(GetMainWindow(), &width, &height);
        // The side panel takes a fixed share of the window's height: about 1,300 rows give it room for
        // the AAF choices, every WAV kind, the layout, Normalize and the Wet stem row.
        SDL_SetWindowSize(GetMainWindow(), width, height + 600);
        const float taller = ImGui::GetIO().DisplaySize.y + 500.0f;
        if (TurnFramesUntil([taller] { return ImGui::GetIO().DisplaySize.y > taller; }, 20.0)) {
            for (int i = 0; i < 3; ++i) RunMainLoopTurn();
            ScreenshotNextFrame("export-tab-whole.png");
        }
        SDL_SetWindowSize(GetMainWindow(), width, height);
        TurnFramesUntil([height] { return ImGui::GetIO().DisplaySize.y <= static_cast<float>(height) + 1.0f; }, 20.0);
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    }
    // The WAV half of the choices lies below the AAF half in the panel's scrolling part: scrolled to its end
    // for a second picture with the kinds, the layout and its channel line.
    ImGuiWindow* choices = nullptr;
    for (ImGuiWindow* window : GImGui->Windows) {
        if (window->Active && std::string(window->Name).find("##exp_content") != std::string::npos) choices = window;
    }
    ASSERT_NE(choices, nullptr) << "the choices are drawn";
    ImGui::SetScrollY(choices, choices->ScrollMax.y);
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    ScreenshotNextFrame("export-tab-wav.png");

    // The Export button sits in the panel's footer, left-aligned: up the column from the panel's bottom.
    const ExportButtonState button = GetExportButtonState(app, true, true);
    ASSERT_TRUE(button.enabled) << "a layer and ready blocks let the export start";
    gExportPath = out + "/Reel 1.wav";
    savedHook_ = app.saveExportHook;
    app.saveExportHook = ChosenExportPath;
    ImRect panel;
    ASSERT_TRUE(PanelRect("##export_panel", &panel)) << "the Export tab's panel is drawn";
    ImVec2 at;
    ASSERT_TRUE(FindItemInColumn("##export_panel", button.label, panel.Min.x + 16.0f + 12.0f, panel.Max.y - 2.0f,
                                 panel.Max.y - 80.0f, &at))
        << "the Export button under the pointer";
    int windowX = 0;
    int windowY = 0;
    SDL_GetWindowPosition(GetMainWindow(), &windowX, &windowY);
    ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(windowX + static_cast<int>(at.x)),
                       std::to_string(windowY + static_cast<int>(at.y)), "sleep", "0.1", "click", "1"}),
              0);
    ASSERT_TRUE(TurnFramesUntil([&app] { return app.exportJob.running.load() || app.exportJob.done.load(); }))
        << "the click started the run";
    // The whole export (AAF, mixdown, stems, clips): minutes under ThreadSanitizer on a loaded machine.
    ASSERT_TRUE(TurnFramesUntil([&app] { return !app.exportJob.running.load(); }, 900.0)) << "the run ends";

    // The frame took the run's final text over as its message; the files are where the dialog said.
    EXPECT_FALSE(app.toastText.empty()) << "the run's final text is shown";
    EXPECT_GT(app.toastTimer, 0.0f);
    EXPECT_GE(FilesWithExtension(out, ".wav"), 3u) << "mixdown, stems and the clip";
    EXPECT_GE(FilesWithExtension(out, ".aaf"), 1u);
    SDL_WarpMouseInWindow(GetMainWindow(), 10, static_cast<int>(app.titleBarHeight) + 10);
    for (int i = 0; i < 2; ++i) RunMainLoopTurn();
    ScreenshotNextFrame("export-tab-finished.png");
}
