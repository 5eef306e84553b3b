// The Mixer and Settings tabs drawn by headless frames (a built font atlas, no graphics device): the
// Mixer with its meters moving (1280 × 720), the Settings tab with the routing block of an eight-channel
// output (a window tall enough that nothing of the tab is scrolled away).
// Each frame's cost (NewFrame, the tab, Render) is reported as a share of a 60 Hz frame (16.7 ms) beside
// the same frame without the tab. Run a release build: mixer_settings_bench [--frames=N] [benchmark flags].

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>
#include <cstdint>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "ui/panels/MixerTab.h"
#include "ui/panels/SettingsTab.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;
int64_t gFrames = 600;  // frames per timed run

// One toolkit context with its font atlas built; the layout of a window 1280 wide and `height` high.
struct Headless {
    explicit Headless(float height = 720.0f) {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, height);
        io.DeltaTime = static_cast<float>(kFrameSeconds);
        unsigned char* pixels = nullptr;
        int atlasWidth = 0;
        int atlasHeight = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &atlasWidth, &atlasHeight);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
        UILayoutInputs in;
        in.displayWidth = 1280.0f;
        in.displayHeight = height;
        in.fontSize = 13.0f;
        layout = ComputeUILayout(in);
    }
    ~Headless() { ImGui::DestroyContext(context); }

    template <typename Panel>
    void Frame(Panel&& panel) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        panel();
        ImGui::End();
        ImGui::Render();
    }

    ImGuiContext* context = nullptr;
    UILayout layout;
};

// Runs gFrames frames per iteration; reports the mean frame and its share of a 60 Hz frame.
template <typename Panel>
void RunFrames(benchmark::State& state, Headless& ui, Panel&& panel) {
    for (int i = 0; i < 30; ++i) ui.Frame(panel);  // windows and fonts settle
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t f = 0; f < gFrames; ++f) ui.Frame(panel);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(gFrames);
    state.counters["frame_us"] = seconds / frames * 1e6;
    state.counters["share_of_60Hz_frame_%"] = seconds / frames / kFrameSeconds * 100.0;
}

void BM_EmptyFrame(benchmark::State& state) {
    Headless ui;
    RunFrames(state, ui, [] {});
}

void BM_MixerTabMetersMoving(benchmark::State& state) {
    Headless ui;
    AudioEngine& engine = GetAudioEngine();
    engine.playing.store(true);
    int64_t frame = 0;
    RunFrames(state, ui, [&] {
        // Peaks that rise and fall, so that every meter, hold and colour moves.
        const float t = static_cast<float>(frame++) * static_cast<float>(kFrameSeconds);
        engine.peakL.store(0.5f + 0.45f * std::sin(t * 3.0f));
        engine.peakR.store(0.5f + 0.45f * std::sin(t * 3.7f));
        for (size_t g = 0; g < 3; ++g) {
            engine.groupPeakL[g].store(0.4f + 0.4f * std::sin(t * (2.0f + static_cast<float>(g))));
            engine.groupPeakR[g].store(0.4f + 0.4f * std::cos(t * (2.5f + static_cast<float>(g))));
        }
        DrawMixerTab(ImGui::GetWindowDrawList(), ui.layout);
    });
    engine.playing.store(false);
}

void BM_SettingsTabEightChannelRouting(benchmark::State& state) {
    Headless ui(2400.0f);  // a side panel tall enough to show both sections and the routing block whole
    AudioOutput& output = GetAudioOutput();
    output.devices = {OutputDevice{0, "Eight", true, 8}};
    output.selectedIndex = 0;
    output.streamOpen = true;  // as the open stream reports it; no device is opened here
    output.openedChannels = 8;
    RunFrames(state, ui, [&] { DrawSettingsTab(ImGui::GetWindowDrawList(), ui.layout); });
    output.streamOpen = false;
    output.openedChannels = 2;
    output.devices.clear();
}

}  // namespace

int main(int argc, char** argv) {
    gFrames = static_cast<int64_t>(TakeNumberFlag(argc, argv, "--frames=", 600.0));
    benchmark::RegisterBenchmark("EmptyFrame", BM_EmptyFrame)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MixerTab/meters_moving", BM_MixerTabMetersMoving)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SettingsTab/routing_8ch", BM_SettingsTabEightChannelRouting)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
