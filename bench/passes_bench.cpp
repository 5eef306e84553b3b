// The post-build passes on the large generated project (20,000 layers over two hours at --scale=1) and
// on one five times larger: silence protection, deconfliction, ducking, destructive EQ, track
// assignment (without and with the track budget) and the whole sequence, each beside the reference of
// the same run: sorting the layer indices by start time, the least any overlap search costs. A pass run
// on its own gathers the layer fields it uses and writes them back itself; the sequence gathers once.
// Run a release build: passes_bench [--scale=F] [benchmark flags].
//
// Targets: the whole sequence within 20 times the sort; AssignTracks within a quarter of a 16.7 ms
// frame at 20,000 layers (the timeline calls it on the interface thread while events are dragged).

#include "BenchSupport.h"
#include "LargeProject.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "builder/Deconfliction.h"
#include "builder/DestructiveEq.h"
#include "builder/Ducking.h"
#include "builder/PostBuildPasses.h"
#include "builder/SilenceProtection.h"
#include "builder/Tracks.h"

namespace {

std::vector<std::unique_ptr<Project>> g_projects;  // [0] at the scale given, [1] five times larger

// The passes read no audio: the sources are names only.
std::unique_ptr<Project> MakeProject(double scale) {
    large_project::Sources sources;
    for (int i = 0; i < large_project::SourceCount(scale); ++i) {
        sources.paths.push_back("/sounds/source" + std::to_string(i) + ".wav");
        sources.ids.push_back(std::to_string(1000000 + i));
    }
    auto project = std::make_unique<Project>();
    large_project::Random random;
    large_project::FillProject(*project, sources, scale, random);
    return project;
}

template <typename Pass>
void Run(benchmark::State& state, Pass pass) {
    Project& project = *g_projects[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        pass(project);
        benchmark::ClobberMemory();
    }
    state.counters["layers"] = static_cast<double>(project.results.size());
}

void BM_SortByStart(benchmark::State& state) {
    Project& project = *g_projects[static_cast<size_t>(state.range(0))];
    std::vector<int32_t> order(project.results.size());
    for (auto _ : state) {
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&project](int32_t a, int32_t b) {
            return project.results[static_cast<size_t>(a)].startTime < project.results[static_cast<size_t>(b)].startTime;
        });
        benchmark::DoNotOptimize(order.data());
    }
}

void BM_Silence(benchmark::State& state) { Run(state, [](Project& p) { ProtectSilence(p); }); }
void BM_Deconflict(benchmark::State& state) { Run(state, [](Project& p) { DeconflictLayers(p); }); }
// Ducking multiplies into the curves deconfliction left: each run starts from fresh ones (untimed), or
// the repeated products would sink into denormals.
void BM_Duck(benchmark::State& state) {
    Project& project = *g_projects[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        state.PauseTiming();
        DeconflictLayers(project);
        state.ResumeTiming();
        DuckDenseRegions(project);
        benchmark::ClobberMemory();
    }
    state.counters["layers"] = static_cast<double>(project.results.size());
}
void BM_Eq(benchmark::State& state) { Run(state, [](Project& p) { ApplyDestructiveEQ(p); }); }
void BM_Tracks(benchmark::State& state) {
    Run(state, [](Project& p) {
        p.budgetMode = false;
        AssignTracks(p);
    });
}
void BM_TracksBudget(benchmark::State& state) {
    Run(state, [](Project& p) {
        p.budgetMode = true;
        AssignTracks(p);
        p.budgetMode = false;
    });
}
void BM_Sequence(benchmark::State& state) { Run(state, [](Project& p) { RunPostBuildPasses(p, true, true); }); }

}  // namespace

int main(int argc, char** argv) {
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_projects.push_back(MakeProject(scale));
    g_projects.push_back(MakeProject(scale * 5.0));
    std::printf("projects: %zu and %zu layers\n", g_projects[0]->results.size(), g_projects[1]->results.size());

    const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
        {"sort", BM_SortByStart}, {"silence", BM_Silence}, {"deconflict", BM_Deconflict},
        {"duck", BM_Duck},        {"eq", BM_Eq},           {"tracks", BM_Tracks},
        {"tracks-budget", BM_TracksBudget}, {"sequence", BM_Sequence},
    };
    for (const auto& [name, fn] : benches) {
        for (int size = 0; size < 2; ++size) {
            benchmark::RegisterBenchmark((std::string(name) + (size == 0 ? "/x1" : "/x5")).c_str(), fn)
                ->Arg(size)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    for (const char* size : {"/x1", "/x5"}) {
        const double sort = reporter.Seconds(std::string("sort") + size);
        if (sort <= 0.0) continue;
        std::printf("%zu layers: sort by start %.3f ms\n", g_projects[size[2] == '1' ? 0 : 1]->results.size(), sort * 1e3);
        for (const auto& [name, fn] : benches) {
            (void)fn;
            const double t = reporter.Seconds(std::string(name) + size);
            if (t <= 0.0 || std::string(name) == "sort") continue;
            std::printf("  %-14s %9.3f ms  %6.1fx the sort%s\n", name, t * 1e3, t / sort,
                        std::string(name) == "sequence" ? "  (target: within 20x)" : "");
        }
        const double tracks = reporter.Seconds(std::string("tracks") + size);
        if (tracks > 0.0 && size[2] == '1') {
            std::printf("  AssignTracks: %.0f%% of a quarter frame (4.17 ms)\n", 100.0 * tracks * 1e3 / (16.7 / 4.0));
        }
    }
    return 0;
}
