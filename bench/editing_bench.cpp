// Undo on a large project: the cost of PushUndo and Undo, how long Undo keeps the engine mutex from the
// audio thread, and the memory of a full history. Run a release build:
// editing_bench [--scale=F] [benchmark flags]. --scale=1 (the default) is the project-file benchmark's
// project: 2,000 events, 20,000 layers, 1,000 sound files, with one render block per layer.
//
// The hold time is measured as the audio thread sees it: a second thread tries the engine mutex without
// waiting, as the live mix does, and records the longest stretch during which every try failed.

#include "BenchSupport.h"
#include "RenderedProject.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/Undo.h"

namespace {

int g_edit = 0;

// One small edit of the kind the editor makes between two snapshots: a layer's volume and an event's time.
void Edit() {
    Project& p = GetProject();
    ++g_edit;
    LayerResult& layer = p.results[static_cast<size_t>(g_edit * 7919) % p.results.size()];
    layer.userVolume = 0.5f + 0.001f * static_cast<float>(g_edit % 100);
    Event& event = p.events[static_cast<size_t>(g_edit * 104729) % p.events.size()];
    event.time += 0.01f;
}

bool MakeFixture(double scale, large_project::ScratchFolder& folder) {
    // The render cache as a build leaves it: one block per layer, each following its event's curve.
    if (!large_project::LoadRenderedProject("qv-edit-bench-", scale, folder)) return false;
    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    std::vector<std::shared_ptr<const EventCurveData>> curves;
    for (const Event& e : p.events) curves.push_back(MakeEventCurve(e.intensity));
    for (RenderBlock& block : engine.blocks) {
        block.eventCurve = curves[static_cast<size_t>(block.eventIndex)];
        block.eventCurveCount = 256;
    }
    NormaliseBlockGains(engine, true);
    return true;
}

void BM_PushUndo(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Edit();
        state.ResumeTiming();
        PushUndo();
    }
}

void BM_Undo(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Edit();
        PushUndo();
        Edit();
        state.ResumeTiming();
        Undo();
    }
}

void ReportMutexHold(int rounds) {
    std::vector<double> holds;
    MutexHoldProbe probe(GetAudioEngine().mutex);
    for (int i = 0; i < rounds; ++i) {
        Edit();
        PushUndo();
        Edit();
        probe.TakeLongestMs();
        Undo();
        holds.push_back(probe.TakeLongestMs());
    }
    std::sort(holds.begin(), holds.end());
    std::printf("engine mutex held by Undo (as a try-locking thread sees it), %d undos: median %.3f ms, max %.3f ms "
                "(target: under 0.5 ms; median is %.0f%% of it)\n",
                rounds, holds[holds.size() / 2], holds.back(), 100.0 * holds[holds.size() / 2] / 0.5);
}

// Bytes one snapshot would take if it copied every layer (what 50 unshared snapshots would cost).
double UnsharedSnapshotMb() {
    const Project& p = GetProject();
    size_t bytes = p.events.size() * sizeof(Event) + p.results.size() * sizeof(LayerResult);
    for (const Event& e : p.events) bytes += e.bounceSource.size() * sizeof(Event);
    for (const LayerResult& l : p.results) {
        bytes += l.name.capacity() + l.filepath.capacity() + l.fileId.capacity() + l.fillChunks.size() * sizeof(FillChunk);
    }
    return static_cast<double>(bytes) / 1048576.0;
}

void ReportMemory() {
    ClearUndoHistory();
    const long before = StatusKilobytes("VmRSS");
    for (int i = 0; i < 51; ++i) {
        Edit();
        PushUndo();
    }
    const long after = StatusKilobytes("VmRSS");
    const double usedMb = static_cast<double>(after - before) / 1024.0;
    std::printf("memory of the history after 51 pushes (%zu kept): %.1f MB resident; 50 unshared snapshots would be "
                "about %.0f MB (target: under 2 GB; %.1f%% of it)\n",
                GetUndoHistory().undoStack.size(), usedMb, 50.0 * UnsharedSnapshotMb(), 100.0 * usedMb / 2048.0);
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    large_project::ScratchFolder folder;
    if (!MakeFixture(scale, folder)) {
        std::fprintf(stderr, "cannot make the fixture\n");
        return 1;
    }
    std::printf("project: %zu events, %zu layers, %zu render blocks\n", GetProject().events.size(),
                GetProject().results.size(), GetAudioEngine().blocks.size());

    ReportMemory();

    benchmark::RegisterBenchmark("undo/PushUndo", BM_PushUndo)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("undo/Undo", BM_Undo)->Unit(benchmark::kMillisecond)->UseRealTime();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    const double push = reporter.Seconds("undo/PushUndo");
    if (push > 0.0) {
        std::printf("PushUndo: %.2f ms (target: under 50 ms; %.0f%% of it)\n", push * 1e3, 100.0 * push * 1e3 / 50.0);
    }
    ReportMutexHold(scale >= 0.5 ? 20 : 5);
    return 0;
}
