// The Mixer and Settings tabs in the program's real window under Xvfb, on a real output: a user-mode
// PulseAudio with an eight-channel null sink. The tabs are reached through the tab strip with real pointer
// clicks (xdotool); a scene plays, so the Mixer's meters move; both tabs are kept as PNG files in the test
// output folder for a look. In the Settings tab the format list, opened and clicked like a user would,
// turns the eight-channel output into a six-channel 5.1 stream, as the sound server reports it.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL.h>
#include <stb_image_write.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Startup.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "support/WindowScreenshot.h"
#include "tests/device/PulseServer.h"
#include "window/FrameWaits.h"
#include "window/ProgramRunner.h"

namespace {

void RunTurns(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!RunMainLoopTurn()) return;
    }
}

FramePixels NextFrame() {
    FramePixels frame;
    RequestFrameReadBack([&frame](FramePixels&& pixels) { frame = std::move(pixels); });
    RunMainLoopTurn();
    return frame;
}

bool SavePng(const FramePixels& frame, const std::string& name) {
    const std::string png = TestOutputDir() + "/" + name;
    return stbi_write_png(png.c_str(), frame.width, frame.height, 4, frame.rgba.data(), frame.width * 4) != 0;
}

// A block of `seconds` of a tone that swells and fades twice a second, in track group `group`.
void AddSwellingBlock(AudioEngine& engine, int32_t group, float hz, float seconds) {
    RenderBlock block;
    ConstructRenderBlock(block);
    const int32_t rate = engine.sampleRate.load();
    block.duration = seconds;
    block.sampleCount = static_cast<int32_t>(seconds * static_cast<float>(rate));
    block.samplesL.Write().resize(static_cast<size_t>(block.sampleCount));
    for (int32_t i = 0; i < block.sampleCount; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(rate);
        const float swell = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 2.0f * t);
        block.samplesL.Write()[static_cast<size_t>(i)] = 0.4f * swell * std::sin(2.0f * 3.14159265f * hz * t);
    }
    block.group = group;
    std::lock_guard<std::mutex> lock(engine.mutex);
    engine.blocks.push_back(std::move(block));
    engine.blockFadeIns.push_back(0.04f);
    engine.blockFadeOuts.push_back(0.05f);
    engine.blockCount = static_cast<int32_t>(engine.blocks.size());
    engine.blocksReady = true;
}

class PanelsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pulse_.Start(
            "/tmp/qv_panels_XXXXXX", "qvsink",
            "--load=module-null-sink sink_name=qvsink rate=48000 channels=8 "
            "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"));
        int exitCode = 0;
        ASSERT_TRUE(StartUpInProcess(&exitCode)) << exitCode;
        started_ = true;
        RunTurns(600);
        SDL_GetWindowPosition(GetMainWindow(), &windowX_, &windowY_);
    }
    void TearDown() override {
        AppState& app = GetAppState();
        app.isPlaying = false;
        GetAudioEngine().playing.store(false);
        if (started_) ShutDown();
        AudioEngine& engine = GetAudioEngine();
        {
            std::lock_guard<std::mutex> lock(engine.mutex);
            engine.blocks.clear();
            engine.blockFadeIns.clear();
            engine.blockFadeOuts.clear();
            engine.blockCount = 0;
        }
        app.sidePanelTab = kTabEvents;
        pulse_.Stop();
    }

    // Where the pointer hovers the item `label` of the window whose name holds `windowPart`, found by
    // moving the pointer along a row (y) or down a column (x); false when the item is not met.
    bool FindItem(const char* windowPart, const char* label, bool alongRow, float fixed, float from, float to,
                  float step, ImVec2* at) {
        RunMainLoopTurn();
        for (float v = from; step > 0 ? v < to : v > to; v += step) {
            const ImVec2 p = alongRow ? ImVec2(v, fixed) : ImVec2(fixed, v);
            SDL_WarpMouseInWindow(GetMainWindow(), static_cast<int>(p.x), static_cast<int>(p.y));
            RunMainLoopTurn();
            RunMainLoopTurn();
            for (ImGuiWindow* window : GImGui->Windows) {
                if (!window->Active || std::string(window->Name).find(windowPart) == std::string::npos) continue;
                if (GImGui->HoveredId == ImHashStr(label, 0, window->ID)) {
                    *at = p;
                    return true;
                }
            }
        }
        return false;
    }
    // A real click (xdotool) at a window point, then the frames that take it in.
    void ClickAt(ImVec2 p) {
        ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(windowX_ + static_cast<int>(p.x)),
                           std::to_string(windowY_ + static_cast<int>(p.y)), "sleep", "0.1", "click", "1"}),
                  0);
        RunTurns(300);
    }
    // Clicks a tab of the tab strip and waits for the panel to show it: under load the click's frames
    // can come later than the turns ClickAt runs.
    void ClickTab(const char* label, int32_t tab) {
        const AppState& app = GetAppState();
        const float y = app.titleBarHeight * 0.5f;
        ImVec2 at;
        ASSERT_TRUE(FindItem("##title", label, true, y, 1280.0f - 160.0f, 200.0f, -6.0f, &at)) << label;
        ClickAt(at);
        TurnFramesUntil([&app, tab] { return app.sidePanelTab == tab; });
        ASSERT_EQ(app.sidePanelTab, tab) << "the tab strip's button " << label;
    }

    device_test::PulseServer pulse_;
    bool started_ = false;
    int windowX_ = 0;
    int windowY_ = 0;
};

}  // namespace

TEST_F(PanelsWindow, MixerWhileASceneIsPlayingAndSettingsOnAnEightChannelOutput) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    AudioOutput& output = GetAudioOutput();
    ASSERT_TRUE(output.streamOpen) << output.status;

    // The scene: FX A and BG tones that swell, the transport running.
    AddSwellingBlock(engine, 1, 440.0f, 20.0f);
    AddSwellingBlock(engine, 0, 110.0f, 20.0f);
    // Played from the start as Play does (it seeks the engine to the playhead first): an earlier test in
    // the process may have left the engine's position past the blocks.
    app.playheadTime = 0.0f;
    SeekPlayhead(engine, 0.0);
    app.isPlaying = true;
    engine.playing.store(true);

    ClickTab("\xEF\x80\xA8  Mixer##tab3", kTabMixer);
    if (HasFatalFailure()) return;
    // The meters follow what the output has played: frames are drawn until the tone shows, whenever the
    // stream's buffers come (on a loaded machine the stream can stall, and be opened again, first) and
    // wherever in its swell (near the swell's silence the level is below any threshold) the tone is.
    MixerMeterDisplay fxA;
    MixerMeterDisplay master;
    EXPECT_TRUE(TurnFramesUntil([&] {
        fxA = engine.meterDisplay[1];
        master = engine.meterDisplay[kMeterMaster];
        return fxA.levelL > 0.01f && master.holdL > 0.01f;
    })) << "the FX A meter shows the tone: level " << fxA.levelL << ", master hold " << master.holdL;
    EXPECT_EQ(engine.meterDisplay[2].holdL, 0.0f) << "FX B plays nothing";
    FramePixels mixer = NextFrame();
    ASSERT_GT(mixer.width, 0);
    ASSERT_TRUE(SavePng(mixer, "mixer-tab-playing.png"));
    EXPECT_TRUE(TurnFramesUntil([&] { return engine.meterDisplay[1].levelL != fxA.levelL; }))
        << "the meters move with the swell";

    ClickTab("\xEF\x87\x9E  Settings##tab5", kTabSettings);
    if (HasFatalFailure()) return;
    app.isPlaying = false;
    engine.playing.store(false);
    // The device list is read again every 3 s; the sink's eight channels show once it has been.
    auto openDeviceChannels = [&output] {
        const auto index = static_cast<size_t>(output.selectedIndex);
        return index < output.devices.size() ? output.devices[index].outputChannels : 0;
    };
    TurnFramesUntil([&] { return openDeviceChannels() == 8; });
    ASSERT_FALSE(output.devices.empty());
    EXPECT_EQ(openDeviceChannels(), 8);
    FramePixels settings = NextFrame();
    ASSERT_TRUE(SavePng(settings, "settings-tab.png"));

    // Scrolled down with the wheel to "Format##mon", then "5.1": a six-channel stream on the eight-channel
    // sink.
    const float column = static_cast<float>(settings.width) * 0.62f;
    ImVec2 format;
    bool found = false;
    for (int notches = 0; notches < 12 && !found; ++notches) {
        ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(windowX_ + static_cast<int>(column)),
                           std::to_string(windowY_ + 200), "click", "5"}),
                  0);
        RunTurns(150);
        found = FindItem("##settingsscroll", "Format##mon", false, column, 70.0f, 300.0f, 4.0f, &format);
    }
    ASSERT_TRUE(found);
    ClickAt(format);
    // The click's frames can come after ClickAt's turns on a loaded machine: the list is waited for.
    EXPECT_TRUE(TurnFramesUntil([] {
        for (const ImGuiWindow* window : GImGui->Windows) {
            if (window->Active && std::string(window->Name).find("##Combo") != std::string::npos) return true;
        }
        return false;
    })) << "the format list opened";
    ImVec2 surround;
    ASSERT_TRUE(FindItem("##Combo", "5.1", false, format.x, format.y, format.y + 200.0f, 3.0f, &surround));
    ClickAt(surround);
    TurnFramesUntil([&output] { return output.openedChannels == 6; });
    EXPECT_EQ(output.openedChannels, 6);
    EXPECT_EQ(engine.monitorLayout.load(), 1);
    std::string inputs;
    ASSERT_TRUE(device_test::WaitFor(10.0, [&] {
        device_test::Child pactl;
        const std::string out = pulse_.folder + "/inputs.txt";
        if (!pactl.Start({"pactl", "list", "sink-inputs"}, out, pulse_.folder + "/pactl.log") || !pactl.RunToEnd(20.0)) {
            return false;
        }
        inputs = device_test::ReadText(out);
        return inputs.find("6ch") != std::string::npos;
    })) << inputs;
    RunTurns(300);
    FramePixels routed = NextFrame();
    ASSERT_TRUE(SavePng(routed, "settings-tab-5.1.png"));
}
