// Side-panel frames on large inputs. The Library tab: one frame over 500 libraries of 2,000 files each
// (a million records in memory) with the coverage cached, as a share of a 16.7-ms frame (target under
// 10 %), and the spectral coverage rebuild against a plain loop summing the same five floats of the
// same records in the same run (target within 1.5x). Run a release build:
// library_tab_bench [--libraries=N] [--files=N] [benchmark flags].
//
// The frames are headless: a Dear ImGui context with the built-in font and a display of 1600 x 900, the
// panel drawn into a full-window "##main" as the main window does, and the frame rendered (draw lists
// finished) but not shown.

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "presets/PresetLists.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/LibraryTabState.h"

namespace {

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

}  // namespace

BENCHMARK(BM_LibraryTabFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoverageRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoveragePlainSum)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    gLibraries = static_cast<int>(TakeNumberFlag(argc, argv, "--libraries=", 500));
    gFiles = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 2000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double frame = reporter.Seconds("BM_LibraryTabFrame");
    const double rebuild = reporter.Seconds("BM_CoverageRebuild");
    const double plain = reporter.Seconds("BM_CoveragePlainSum");
    std::printf("\n%d libraries of %d files\n", gLibraries, gFiles);
    if (frame > 0.0) {
        std::printf("Library tab frame: %.2f %% of a 16.7-ms frame (target under 10 %%)\n", 100.0 * frame / (1.0 / 60.0));
    }
    if (rebuild > 0.0 && plain > 0.0) {
        std::printf("coverage rebuild / plain sum: %.2fx (target within 1.5x)\n", rebuild / plain);
    }
    benchmark::Shutdown();
    return 0;
}
