// Save, autosave and open of the large generated project through the lifecycle operations. The autosave
// is measured in its two halves: the stall of the frame whose timer fires (the snapshot of the project
// under its mutex and the start of the worker, on the UI thread) and the worker's own time (sound
// collection against Backups/Audio, the text, the write, the rotation and the rename), each when every
// sound already has its copy in Backups/Audio (the steady state of a session) and as a fraction of the
// 100 ms a frame may lose. --scale=F scales the project (1: 2,000 events, 20,000 layers); the autosave is
// also measured at a quarter of that (500 events, 5,000 layers).

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LargeProject.h"
#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/AutoSave.h"
#include "model/Project.h"
#include "model/ProjectSession.h"

namespace {

constexpr double kFrameTarget = 0.100;  // seconds an autosave may take out of a frame

std::string gRoot;
double gScale = 1.0;

double ThreadCpuSeconds() {
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double Seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

// Opens a new project filled with the generated one at gScale * factor and saves it as <root>/<name>.
bool Setup(double factor, const char* name) {
    const double scale = gScale * factor;
    const std::string library = gRoot + "/library";
    large_project::Sources sources;
    if (!large_project::WriteSources(library, scale, sources)) return false;
    NewProject();
    large_project::Random random;
    large_project::FillProject(GetProject(), sources, scale, random);
    QuietStdout quiet;
    return SaveProject(gRoot + "/" + name);
}

void BM_Save(benchmark::State& state) {
    if (!Setup(1.0, "Save")) state.SkipWithError("setup failed");
    const std::string path = GetAppState().projectPath;
    for (auto _ : state) {
        QuietStdout quiet;
        if (!SaveProject(path)) state.SkipWithError("save failed");
    }
}

// Mean seconds per autosave, by project size factor.
struct AutoSaveFigures {
    double stallWall = 0.0;   // the firing frame's timer call
    double stallCpu = 0.0;    // the same on the UI thread's CPU clock
    double worker = 0.0;      // from the worker's start to its result taken back
    double layerCopy = 0.0;   // copying the layer list alone
};
std::map<double, AutoSaveFigures> gFigures;

// The firing frame's stall, as the iteration time, and the worker's time beside it.
void AutoSave(benchmark::State& state, double factor, const char* name) {
    if (!Setup(factor, name)) state.SkipWithError("setup failed");
    AppState& app = GetAppState();
    app.maxBackups = 5;
    {
        QuietStdout quiet;
        AutoSaveProject(app.projectPath);  // the first autosave copies the sounds into Backups/Audio
    }
    std::atomic<std::chrono::steady_clock::time_point> workerStart{};
    SetAutoSaveWorkerHookForTesting([&workerStart] { workerStart.store(std::chrono::steady_clock::now()); });
    AutoSaveFigures sums;
    int64_t runs = 0;
    for (auto _ : state) {
        QuietStdout quiet;
        app.projectDirty = true;
        app.autoSaveInterval = 30.0f;
        app.autoSaveElapsed = 29.99;
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = ThreadCpuSeconds();
        TickAutoSaveTimer(app, 0.016);
        const double cpu1 = ThreadCpuSeconds();
        const auto wall1 = std::chrono::steady_clock::now();
        if (!AutoSaveInFlight()) {
            state.SkipWithError("the timer did not start an autosave");
            break;
        }
        if (JoinAutoSave(app) != AutoSaveResult::Written) {
            state.SkipWithError("the autosave failed");
            break;
        }
        const auto done = std::chrono::steady_clock::now();
        state.SetIterationTime(Seconds(wall1 - wall0));
        sums.stallWall += Seconds(wall1 - wall0);
        sums.stallCpu += cpu1 - cpu0;
        sums.worker += Seconds(done - workerStart.load());
        ++runs;
    }
    SetAutoSaveWorkerHookForTesting(nullptr);

    // The part of the snapshot that grows with the layers: the copy of the list alone (released
    // untimed, as the worker releases the snapshot's).
    constexpr int kCopies = 5;
    const Project& project = GetProject();
    for (int i = 0; i < kCopies; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<LayerResult> copy;
        CopyLayersForSnapshot(project.results, copy);
        benchmark::DoNotOptimize(copy.data());
        sums.layerCopy += Seconds(std::chrono::steady_clock::now() - start);
    }
    if (runs == 0) return;
    const double n = static_cast<double>(runs);
    AutoSaveFigures& mean = gFigures[factor];
    mean.stallWall = sums.stallWall / n;
    mean.stallCpu = sums.stallCpu / n;
    mean.worker = sums.worker / n;
    mean.layerCopy = sums.layerCopy / kCopies;
    state.counters["ui_cpu_ms"] = mean.stallCpu * 1000.0;
    state.counters["worker_ms"] = mean.worker * 1000.0;
}
void BM_AutoSave(benchmark::State& state) { AutoSave(state, 1.0, "Auto"); }
void BM_AutoSaveQuarter(benchmark::State& state) { AutoSave(state, 0.25, "AutoQuarter"); }

void BM_Open(benchmark::State& state) {
    if (!Setup(1.0, "Open")) state.SkipWithError("setup failed");
    const std::string path = GetAppState().projectPath;
    for (auto _ : state) {
        QuietStdout quiet;
        if (!OpenProject(path)) state.SkipWithError("open failed");
        // The render-cache rebuild the open queued belongs to the next frame; release the slot.
        GetAppState().busyJob.busy.store(false);
    }
}

BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AutoSaveQuarter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_AutoSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(5);

void PrintAutoSave(double factor) {
    const auto it = gFigures.find(factor);
    if (it == gFigures.end()) return;
    const AutoSaveFigures& f = it->second;
    const double scale = gScale * factor;
    std::printf("\nAutosave, %d events / %d layers:\n", large_project::EventCount(scale),
                large_project::LayerCount(scale));
    std::printf("  UI-thread stall (snapshot + start): %.2f ms wall, %.2f ms CPU = %.3f of the 100 ms target (%s)\n",
                f.stallWall * 1000.0, f.stallCpu * 1000.0, f.stallWall / kFrameTarget,
                f.stallWall < kFrameTarget ? "met" : "NOT met");
    std::printf("    of which copying the layer list: %.2f ms (%.2f of the stall)\n", f.layerCopy * 1000.0,
                f.stallWall > 0.0 ? f.layerCopy / f.stallWall : 0.0);
    std::printf("  worker (off the UI thread): %.1f ms = %.2f of the 100 ms target\n", f.worker * 1000.0,
                f.worker / kFrameTarget);
}

}  // namespace

int main(int argc, char** argv) {
    gScale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-lifecycle-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    gRoot = pattern;
    std::filesystem::create_directories(gRoot + "/library");
    // Preferences and recent entries go to the private folder, never to the user's.
    setenv("HOME", gRoot.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gRoot + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (gRoot + "/.local/share").c_str(), 1);

    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintAutoSave(0.25);
    PrintAutoSave(1.0);
    NewProject();
    std::error_code ignored;
    std::filesystem::remove_all(gRoot, ignored);
    benchmark::Shutdown();
    return 0;
}
