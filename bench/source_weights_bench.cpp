// The first frame after a job takes the sound weights measured while it ran: PollSourceAnalysis hands
// every waiting measurement to the Clip and Bed events whose weight is unset. Timed on the large generated
// project (LargeProject.h: at scale 1, 2,000 events, of which 286 Clips without a weight, on 1,000 sound
// files), with one measurement waiting for each file, against the 100 ms a frame may take. Run a release
// build: source_weights_bench [--scale=F] [benchmark flags].
//
// No sound file is read: the files' identities and paths are made up, and the poll's measuring side is
// kept out (its next poll lies far ahead), so the figure is the hand-over of the results alone.

#include "BenchSupport.h"
#include "LargeProject.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "library/LibraryManager.h"
#include "library/SourceWeights.h"
#include "model/Project.h"

namespace {

double gScale = 1.0;
large_project::Sources gSources;

// Every Clip's weight unset again, and one measurement waiting for each file (half of them by identity,
// half by path, as the measuring thread reports them).
void ArrangeWaitingResults(Project& project) {
    for (Event& event : project.events.Writable()) {
        if (event.shape == kKindClip) event.clipWeight = -1.0f;
    }
    SourceWeightState& state = GetSourceWeightState();
    std::lock_guard<std::mutex> lock(state.resultsMutex);
    state.SourceWeightResults.clear();
    for (size_t i = 0; i < gSources.paths.size(); ++i) {
        state.SourceWeightResults.push_back(
            SourceWeightResult{i % 2 == 0 ? gSources.ids[i] : gSources.paths[i], 0.25f + 0.5f * static_cast<float>(i % 2)});
    }
}

void BM_TakeWaitingWeights(benchmark::State& state) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    int clips = 0;
    for (const Event& event : project.events) clips += event.shape == kKindClip ? 1 : 0;
    int64_t unset = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ArrangeWaitingResults(project);
        GetSourceWeightState().nextPoll = 1e30;  // the measuring side stays out
        state.ResumeTiming();
        PollSourceAnalysis(project, app, GetLibraryManager(), 0.0);
        state.PauseTiming();
        for (const Event& event : project.events) unset += event.shape == kKindClip && event.clipWeight < 0.0f ? 1 : 0;
        state.ResumeTiming();
    }
    state.counters["clips"] = clips;
    state.counters["results"] = static_cast<double>(gSources.paths.size());
    if (unset != 0) state.SkipWithError("a Clip kept its unset weight");
}

}  // namespace

int main(int argc, char** argv) {
    gScale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    for (int i = 0; i < large_project::SourceCount(gScale); ++i) {
        char id[17];
        std::snprintf(id, sizeof(id), "%016llx", 0x5eed000000000000ull + static_cast<unsigned long long>(i));
        gSources.ids.push_back(id);
        gSources.paths.push_back("/sounds/library/source" + std::to_string(i) + ".wav");
    }
    large_project::Random random;
    large_project::FillProject(GetProject(), gSources, gScale, random);

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("weights/take the waiting measurements", BM_TakeWaitingWeights)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double seconds = reporter.Seconds("weights/take the waiting measurements");
    if (seconds > 0.0) {
        std::printf("\ntaking the waiting measurements: %.3f ms, %.1f%% of the 100 ms a frame may take\n", seconds * 1e3,
                    100.0 * seconds / 0.100);
    }
    return 0;
}
