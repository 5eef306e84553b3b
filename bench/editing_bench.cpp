// Undo on a large project: the cost of PushUndo and Undo, how long Undo keeps the engine mutex from the
// audio thread, and the memory of a full history. Undo and Redo of a one-field edit and of a delete of
// half the events (1,000 at the default scale) are set beside a copy of every layer (what putting a whole
// snapshot back costs) and the 16.7 ms of a 60 Hz frame. Undo and Redo as the key runs them (the command
// step: the history moved, the render cache brought in line with the layers, the cache checked) are timed
// for a one-field edit, a nudge, a bus switch, a delete of five scattered events and a delete and a paste
// of half the events, each beside Undo() alone; what a step before handed to the release thread (blocks
// to file, memory to free) is finished untimed before the next, as between a user's key presses. Run a
// release build:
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
#include "app/Commands.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/BackgroundRelease.h"
#include "model/EventOps.h"
#include "model/Undo.h"
#include "ui/events/InspectorControlsState.h"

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

// The curves the blocks follow, one per event, as the fixture and a render-cache resynchronisation leave them.
std::vector<std::shared_ptr<const EventCurveData>> g_curves;

// After an Undo or Redo, the caller resynchronises the render cache, which points every block at its
// event's curve again (Undo clears those links): done untimed here, so that each timed Undo or Redo gives
// up as many links as in the program.
void RelinkCurves() {
    for (RenderBlock& block : GetAudioEngine().blocks) {
        block.eventCurve = g_curves[static_cast<size_t>(block.eventIndex)];
    }
}

// One field of one layer: the smallest edit.
void EditOneField() {
    ++g_edit;
    Project& p = GetProject();
    p.results[static_cast<size_t>(g_edit * 7919) % p.results.size()].userVolume = 0.5f + 0.001f * static_cast<float>(g_edit % 100);
}

// A delete of half the events with their layers (1,000 events and 10,000 layers at the default scale),
// as the Delete command removes them: `spread` takes every other event (each later layer's event index
// changes), else the later half (a range of the timeline; no remaining layer changes).
void DeleteHalf(bool spread) {
    Project& p = GetProject();
    std::vector<int32_t> indices;
    const auto count = static_cast<int32_t>(p.events.size());
    for (int32_t e = 0; e < count; ++e) {
        if (spread ? e % 2 == 1 : e >= count - count / 2) indices.push_back(e);
    }
    RemoveEvents(p, indices);
}

void BM_CopyEveryLayer(benchmark::State& state) {
    const Project& p = GetProject();
    for (auto _ : state) {
        std::vector<LayerResult> copy;
        copy.reserve(p.results.size());
        for (const LayerResult& layer : p.results) copy.push_back(layer);
        benchmark::DoNotOptimize(copy.data());
        state.PauseTiming();
        copy = {};
        state.ResumeTiming();
    }
}

void BM_UndoOneField(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        PushUndo();
        EditOneField();
        state.ResumeTiming();
        Undo();
        state.PauseTiming();
        RelinkCurves();
        state.ResumeTiming();
    }
}

void BM_RedoOneField(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        PushUndo();
        EditOneField();
        Undo();
        RelinkCurves();
        state.ResumeTiming();
        Redo();
        state.PauseTiming();
        RelinkCurves();
        state.ResumeTiming();
    }
}

void BM_UndoDelete(benchmark::State& state, bool spread) {
    for (auto _ : state) {
        state.PauseTiming();
        PushUndo();
        DeleteHalf(spread);
        state.ResumeTiming();
        Undo();
        state.PauseTiming();
        RelinkCurves();
        state.ResumeTiming();
    }
}

void BM_RedoDelete(benchmark::State& state, bool spread) {
    for (auto _ : state) {
        state.PauseTiming();
        PushUndo();
        DeleteHalf(spread);
        Undo();
        RelinkCurves();
        state.ResumeTiming();
        Redo();
        state.PauseTiming();
        Undo();  // the events back for the next round
        RelinkCurves();
        state.ResumeTiming();
    }
}

// --- Undo and Redo as the key runs them ------------------------------------------------------------------

enum class KeyEdit { OneField, Nudge, BusSwitch, DeleteFive, DeleteHalf, PasteHalf };

struct KeyEditCase {
    KeyEdit edit;
    const char* name;
    double frames;  // the goal, in 60 Hz frames
};

const KeyEditCase kKeyEdits[] = {
    {KeyEdit::OneField, "a one-field edit", 1.0},   {KeyEdit::Nudge, "a nudge", 1.0},
    {KeyEdit::BusSwitch, "a bus switch", 1.0},      {KeyEdit::DeleteFive, "a delete of 5 events", 1.0},
    {KeyEdit::DeleteHalf, "a delete of half the events", 2.0},
    {KeyEdit::PasteHalf, "a paste of half the events", 2.0},
};

// Every Undo or Redo that asked for a rebuild of the whole cache (a busy job) or left it failing its
// check, counted untimed after each timed step.
int g_rebuildsAsked = 0;
int g_checksFailed = 0;

void NoteCacheState() {
    AppState& app = GetAppState();
    if (app.busyJob.renderCacheStale.exchange(false)) ++g_rebuildsAsked;
    if (!CheckRenderCacheIntegrity()) ++g_checksFailed;
    app.busyJob.renderCacheStale.store(false);
}

// The edit as the program makes it, its own undo step included.
void MakeKeyEdit(KeyEdit edit) {
    AppState& app = GetAppState();
    Project& p = GetProject();
    const auto count = static_cast<int32_t>(p.events.size());
    ++g_edit;
    const int32_t one = static_cast<int32_t>(static_cast<size_t>(g_edit * 104729) % static_cast<size_t>(count));
    app.selectedEvents.clear();
    switch (edit) {
        case KeyEdit::OneField:
            PushUndo();
            EditOneField();
            break;
        case KeyEdit::Nudge:
            app.selectedEvents = {one};
            ExecuteCommand(13);  // Period
            break;
        case KeyEdit::BusSwitch:
            ToggleEventBus(p, GetAudioEngine(), one);
            break;
        case KeyEdit::DeleteFive:
            for (int32_t k = 0; k < std::min(5, count); ++k) app.selectedEvents.insert((one + k * (count / 5 + 1)) % count);
            ExecuteCommand(8);  // Delete
            break;
        case KeyEdit::DeleteHalf:
            for (int32_t e = count - count / 2; e < count; ++e) app.selectedEvents.insert(e);
            ExecuteCommand(8);
            break;
        case KeyEdit::PasteHalf:
            for (int32_t e = 0; e < count / 2; ++e) app.selectedEvents.insert(e);
            ExecuteCommand(6);  // Copy
            app.playheadTime = 0.0f;  // the copies land on their originals' times
            ExecuteCommand(7);  // Paste
            break;
    }
}

// The resynchronisation the command step runs after Undo() or Redo() (for the side that times them alone).
void SyncAfterStep(bool redo) {
    UndoHistory& h = GetUndoHistory();
    GetAppState().selectedEvents.clear();
    SyncRenderCacheWithResults(redo ? &h.undoStack.back() : &h.redoStack.back(), h.present ? &*h.present : nullptr);
}

// keyPath: ExecuteCommand(3 or 4), as Ctrl+Z and Ctrl+Shift+Z run it; else Undo() or Redo() alone, the
// render cache brought in line untimed. Each round ends where it started (a Redo is undone untimed).
void BM_KeyStep(benchmark::State& state, KeyEdit edit, bool redo, bool keyPath) {
    for (auto _ : state) {
        state.PauseTiming();
        MakeKeyEdit(edit);
        NoteCacheState();
        if (redo) {
            ExecuteCommand(3);
            NoteCacheState();
        }
        // What the steps before handed to the release thread (blocks to file, memory to free) is done
        // before the next key, as it is between a user's key presses.
        WaitForBackgroundReleases();
        state.ResumeTiming();
        if (keyPath) {
            ExecuteCommand(redo ? 4 : 3);
        } else if (redo) {
            Redo();
        } else {
            Undo();
        }
        state.PauseTiming();
        if (!keyPath) SyncAfterStep(redo);
        NoteCacheState();
        if (redo) {
            ExecuteCommand(3);
            NoteCacheState();
        }
        state.ResumeTiming();
    }
}

// PushUndo after an Undo as the key runs it: the render cache's resync leaves the lists tracked, so the
// capture copies only what the next edit writes.
void BM_PushAfterKeyUndo(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        PushUndo();
        EditOneField();
        ExecuteCommand(3);
        NoteCacheState();
        EditOneField();  // what the next edit writes before its step (a drag's first change)
        state.ResumeTiming();
        PushUndo();
    }
}

std::string KeyStepName(const KeyEditCase& c, bool redo, bool keyPath) {
    return std::string("key/") + (redo ? "Redo " : "Undo ") + c.name + (keyPath ? "" : " (alone)");
}

bool MakeFixture(double scale, large_project::ScratchFolder& folder) {
    // The render cache as a build leaves it: one block per layer, each following its event's curve.
    if (!large_project::LoadRenderedProject("qv-edit-bench-", scale, folder)) return false;
    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    for (const Event& e : p.events) g_curves.push_back(MakeEventCurve(e.intensity));
    for (RenderBlock& block : engine.blocks) {
        block.eventCurve = g_curves[static_cast<size_t>(block.eventIndex)];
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
    const RatioRuns runs = TakeRatioRuns(argc, argv, 10, 5);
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
    const auto ratio = [&runs](benchmark::internal::Benchmark* bench) {
        runs.Apply(bench)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    ratio(benchmark::RegisterBenchmark("undo/copy every layer", BM_CopyEveryLayer));
    ratio(benchmark::RegisterBenchmark("undo/Undo one field", BM_UndoOneField));
    ratio(benchmark::RegisterBenchmark("undo/Redo one field", BM_RedoOneField));
    for (const bool spread : {false, true}) {
        const std::string which = spread ? " (every other event)" : " (the later half)";
        ratio(benchmark::RegisterBenchmark(("undo/Undo delete" + which).c_str(), BM_UndoDelete, spread));
        ratio(benchmark::RegisterBenchmark(("undo/Redo delete" + which).c_str(), BM_RedoDelete, spread));
    }
    ratio(benchmark::RegisterBenchmark("key/PushUndo after a key Undo", BM_PushAfterKeyUndo));
    for (const KeyEditCase& c : kKeyEdits) {
        for (const bool redo : {false, true}) {
            for (const bool keyPath : {true, false}) {
                ratio(benchmark::RegisterBenchmark(KeyStepName(c, redo, keyPath).c_str(), BM_KeyStep, c.edit, redo,
                                                   keyPath));
            }
        }
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    const double push = reporter.Seconds("undo/PushUndo");
    if (push > 0.0) {
        std::printf("PushUndo: %.2f ms (target: under 50 ms; %.0f%% of it)\n", push * 1e3, 100.0 * push * 1e3 / 50.0);
    }
    const double copy = reporter.Seconds("undo/copy every layer");
    if (copy > 0.0) {
        const size_t deleted = GetProject().events.size() / 2;
        std::printf("against a copy of every layer (%.2f ms):\n", copy * 1e3);
        std::printf("  PushUndo %.4f\n", push / copy);
        for (const char* name : {"Undo one field", "Redo one field"}) {
            const double t = reporter.Seconds(std::string("undo/") + name);
            std::printf("  %s %.4f; %.1f%% of a 60 Hz frame (target: under 100%%)\n", name, t / copy,
                        100.0 * t / (1.0 / 60.0));
        }
        for (const char* name : {"Undo delete (the later half)", "Redo delete (the later half)",
                                 "Undo delete (every other event)", "Redo delete (every other event)"}) {
            const double t = reporter.Seconds(std::string("undo/") + name);
            std::printf("  %s of %zu events %.4f (target: under 0.1)\n", name, deleted, t / copy);
        }
    }
    if (copy > 0.0) {
        std::printf("as the key runs them (ExecuteCommand), beside Undo() or Redo() alone, ms; ratio to the copy of "
                    "every layer; share of the goal (1 or 2 frames of 60 Hz):\n");
        const double after = reporter.Seconds("key/PushUndo after a key Undo");
        if (after > 0.0) std::printf("  PushUndo after a key Undo: %.2f ms (%.4f)\n", after * 1e3, after / copy);
        for (const KeyEditCase& c : kKeyEdits) {
            for (const bool redo : {false, true}) {
                const double key = reporter.Seconds(KeyStepName(c, redo, true));
                const double alone = reporter.Seconds(KeyStepName(c, redo, false));
                if (key <= 0.0) continue;
                const double goal = c.frames / 60.0;
                std::printf("  %s of %s: %.2f ms (%.4f; %.0f%% of %.0f frame%s), alone %.2f ms\n", redo ? "Redo" : "Undo",
                            c.name, key * 1e3, key / copy, 100.0 * key / goal, c.frames, c.frames > 1.0 ? "s" : "",
                            alone * 1e3);
            }
        }
    }
    std::printf("Undo and Redo steps that asked for a rebuild of the whole cache: %d; that left the cache failing its "
                "check: %d (target: none)\n",
                g_rebuildsAsked, g_checksFailed);
    ReportMutexHold(scale >= 0.5 ? 20 : 5);
    return 0;
}
