// The side panels drawn by headless frames (a Dear ImGui context with a built font atlas, no graphics
// device), each frame's cost (NewFrame, the panel, Render) as a share of a 60 Hz frame (16.7 ms):
// - the Mixer tab with its meters moving (1280 x 720) and the Settings tab with the routing block of an
//   eight-channel output (a window tall enough that nothing of the tab is scrolled away), beside the same
//   frame without the tab (target under 5 % each);
// - the Library tab over 500 libraries of 2,000 files each (a million records in memory) with the coverage
//   cached (target under 10 %), and the spectral coverage rebuild against a plain loop summing the same
//   five floats of the same records in the same run (target within 1.5x).
// Run a release build: panels_bench [--frames=N] [--libraries=N] [--files=N] [benchmark flags].

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "presets/PresetLists.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/LibraryTabState.h"
#include "ui/panels/MixerTab.h"
#include "ui/panels/SettingsTab.h"

namespace mixer_settings {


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
    output.devices = {OutputDevice{0, "Eight", true, 8, ""}};
    output.selectedIndex = 0;
    output.streamOpen = true;  // as the open stream reports it; no device is opened here
    output.openedChannels = 8;
    RunFrames(state, ui, [&] { DrawSettingsTab(ImGui::GetWindowDrawList(), ui.layout); });
    output.streamOpen = false;
    output.openedChannels = 2;
    output.devices.clear();
}


}  // namespace mixer_settings

namespace library_tab {


int gLibraries = 500;
int gFiles = 2000;

struct Fixture {
    AppState app;
    LibraryManager manager;
    Project project;
    LibraryTabState state;
    FileIdentityCache cache;
    std::vector<EventPreset> recipes;
    ImGuiContext* imgui = nullptr;
};

Fixture& TheFixture()
{
    static Fixture* fixture = [] {
        auto* f = new Fixture;
        f->manager.libraries.resize(static_cast<size_t>(gLibraries));
        uint32_t seed = 12345;
        const auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<float>(seed >> 8) / 16777216.0f;
        };
        for (int i = 0; i < gLibraries; ++i) {
            LibraryIndex& library = f->manager.libraries[static_cast<size_t>(i)];
            char name[64];
            std::snprintf(name, sizeof(name), "%s Library %03d", i % 3 == 0 ? "Foley" : i % 3 == 1 ? "ambience" : "Design", i);
            library.name = name;
            library.folder = std::string("/sfx/") + name;
            library.savedPalette = i % 10 == 0 ? 1 : 0;
            library.channelSummary = "1,200 mono, 800 stereo";
            library.files.resize(static_cast<size_t>(gFiles));
            for (LibraryFile& file : library.files) {
                for (float& band : file.bandEnergy) band = next();
            }
        }
        f->imgui = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1600.0f, 900.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
        return f;
    }();
    return *fixture;
}

void LibraryFrame(Fixture& f)
{
    LibraryTabContext context{f.app, f.manager, f.project, f.state, f.cache, f.recipes, nullptr};
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
    DrawLibraryPanel(context, ImVec2(1000.0f, 30.0f), ImVec2(600.0f, 600.0f));
    ImGui::End();
    ImGui::Render();
}

void BM_LibraryTabFrame(benchmark::State& state)
{
    Fixture& f = TheFixture();
    ImGui::SetCurrentContext(f.imgui);
    LibraryFrame(f);  // the coverage and the row profiles are cached from here on
    LibraryFrame(f);
    for (auto _ : state) {
        LibraryFrame(f);
        benchmark::DoNotOptimize(f.state.coverageKey);
    }
}

void BM_CoverageRebuild(benchmark::State& state)
{
    Fixture& f = TheFixture();
    for (auto _ : state) {
        f.state.coverageKey = 0;  // forces the rebuild
        UpdateCoverage(f.state, f.manager.libraries);
        benchmark::DoNotOptimize(f.state.coverage);
    }
}

// The least the rebuild can cost: the five floats of every record summed in double precision.
void BM_CoveragePlainSum(benchmark::State& state)
{
    Fixture& f = TheFixture();
    for (auto _ : state) {
        std::array<double, 5> sums = {};
        for (const LibraryIndex& library : f.manager.libraries) {
            for (const LibraryFile& file : library.files) {
                for (size_t b = 0; b < 5; ++b) sums[b] += static_cast<double>(file.bandEnergy[b]);
            }
        }
        benchmark::DoNotOptimize(sums);
    }
}


}  // namespace library_tab
int main(int argc, char** argv) {
    mixer_settings::gFrames = static_cast<int64_t>(TakeNumberFlag(argc, argv, "--frames=", 600.0));
    library_tab::gLibraries = static_cast<int>(TakeNumberFlag(argc, argv, "--libraries=", 500));
    library_tab::gFiles = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 2000));
    benchmark::RegisterBenchmark("EmptyFrame", mixer_settings::BM_EmptyFrame)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MixerTab/meters_moving", mixer_settings::BM_MixerTabMetersMoving)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SettingsTab/routing_8ch", mixer_settings::BM_SettingsTabEightChannelRouting)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LibraryTabFrame", library_tab::BM_LibraryTabFrame)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_CoverageRebuild", library_tab::BM_CoverageRebuild)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CoveragePlainSum", library_tab::BM_CoveragePlainSum)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double frame = reporter.Seconds("BM_LibraryTabFrame");
    const double rebuild = reporter.Seconds("BM_CoverageRebuild");
    const double plain = reporter.Seconds("BM_CoveragePlainSum");
    std::printf("\n%d libraries of %d files\n", library_tab::gLibraries, library_tab::gFiles);
    if (frame > 0.0) {
        std::printf("Library tab frame: %.2f %% of a 16.7-ms frame (target under 10 %%)\n", 100.0 * frame / (1.0 / 60.0));
    }
    if (rebuild > 0.0 && plain > 0.0) {
        std::printf("coverage rebuild / plain sum: %.2fx (target within 1.5x)\n", rebuild / plain);
    }
    benchmark::Shutdown();
    return 0;
}
