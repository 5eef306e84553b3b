// The clipboard, nudge, mute and delete commands on the large generated project (2,000 events, 20,000
// layers, one render block per layer; the copied events' blocks hold 1 s of stereo each), each timed
// beside a plain copy of the data it touches, with the longest stretch during which a try-locking audio
// thread could not get the engine mutex. Run a release build:
// command_bench [--scale=F] [--rounds=N] [--copied=N] [benchmark flags]. --scale=1 (the default) is the full
// project; --copied is how many events (of 1 s blocks each) the clipboard rounds copy, 50 by default.

#include "BenchSupport.h"
#include "RenderedProject.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/EditCommands.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/Undo.h"

namespace {

using Clock = std::chrono::steady_clock;


double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool MakeFixture(double scale, int32_t copied, large_project::ScratchFolder& folder) {
    if (!large_project::LoadRenderedProject("qv-cmd-bench-", scale, folder)) return false;
    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    for (RenderBlock& block : engine.blocks) {
        block.eventCurve = MakeEventCurve(p.events[static_cast<size_t>(block.eventIndex)].intensity);
        block.eventCurveCount = 256;
        block.dirty = false;
        if (block.eventIndex < copied) {  // the events the clipboard rounds copy: 1 s of stereo each block
            block.samplesL.Assign(48000, 0.1f);
            block.samplesR.Assign(48000, -0.1f);
            block.stereo = true;
            block.sampleCount = 48000;
        }
    }
    NormaliseBlockGains(engine, true);
    p.totalDuration = std::max(p.totalDuration, 7300.0f);
    return true;
}

// The project and block list as the fixture left them, put back after each round (not timed).
struct Saved {
    std::vector<Event> events;
    std::vector<LayerResult> results;
    std::vector<RenderBlock> blocks;
    std::vector<float> fadeIns;
    std::vector<float> fadeOuts;
};

void Save(Saved& saved) {
    const Project& p = GetProject();
    const AudioEngine& engine = GetAudioEngine();
    saved.events = p.events;
    saved.results = p.results;
    saved.blocks.clear();
    saved.blocks.resize(engine.blocks.size());
    for (size_t k = 0; k < engine.blocks.size(); ++k) CopyRenderBlock(saved.blocks[k], engine.blocks[k]);
    saved.fadeIns = engine.blockFadeIns;
    saved.fadeOuts = engine.blockFadeOuts;
}

void Restore(const Saved& saved) {
    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    p.events = saved.events;
    p.results = saved.results;
    std::lock_guard<std::mutex> lock(engine.mutex);
    engine.blocks.resize(saved.blocks.size());
    for (size_t k = 0; k < saved.blocks.size(); ++k) CopyRenderBlock(engine.blocks[k], saved.blocks[k]);
    engine.blockFadeIns = saved.fadeIns;
    engine.blockFadeOuts = saved.fadeOuts;
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
}

// Restore assigns the whole lists, which leaves them untracked for the undo snapshot: the next capture
// would compare every event and layer, as after a load. Between two commands of a session the history
// holds the previous command's snapshot instead, with the lists tracked against it. So each timed command
// starts from the restored project, an emptied history and one untimed PushUndo (that base); the
// command's own PushUndo then copies only what changed since, as a real second command's does.
void RestoreWithBase(const Saved& saved) {
    Restore(saved);
    ClearUndoHistory();
    PushUndo();
}

std::set<int32_t> FirstEvents(int32_t count) {
    std::set<int32_t> selection;
    for (int32_t i = 0; i < count; ++i) selection.insert(i);
    return selection;
}

// The plain copies: what each command touches, copied once without any of its logic. A block copy shares
// its samples; `deepSamples` also copies them into vectors of their own (what a block copy cost before
// the samples were shared), so that figure can be given beside.
double PlainCopyOfSelection(const std::set<int32_t>& selection, bool withBlocks, bool allBlockFields,
                            bool deepSamples = false) {
    const Project& p = GetProject();
    const AudioEngine& engine = GetAudioEngine();
    const Clock::time_point start = Clock::now();
    std::vector<Event> events;
    for (const int32_t i : selection) events.push_back(p.events[static_cast<size_t>(i)]);
    std::vector<LayerResult> layers;
    for (const LayerResult& layer : p.results) {
        if (selection.count(layer.eventIdx)) layers.push_back(layer);
    }
    std::vector<RenderBlock> blocks;
    std::vector<std::vector<float>> samples;
    std::vector<float> starts;
    for (const RenderBlock& block : engine.blocks) {
        if (allBlockFields) starts.push_back(block.start + static_cast<float>(block.eventIndex + block.resultIndex));
        if (withBlocks && selection.count(block.eventIndex)) {
            blocks.emplace_back();
            CopyRenderBlock(blocks.back(), block);
            if (deepSamples) {
                samples.emplace_back(block.samplesL.begin(), block.samplesL.end());
                samples.emplace_back(block.samplesR.begin(), block.samplesR.end());
            }
        }
    }
    benchmark::DoNotOptimize(samples.data());
    benchmark::DoNotOptimize(events.data());
    benchmark::DoNotOptimize(layers.data());
    benchmark::DoNotOptimize(starts.data());
    return MsSince(start);
}

double PlainCopyOfEverything() {
    const Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const Clock::time_point start = Clock::now();
    std::vector<Event> events = p.events;
    std::vector<LayerResult> layers = p.results;
    std::vector<RenderBlock> blocks(engine.blocks.size());
    for (size_t k = 0; k < engine.blocks.size(); ++k) MoveRenderBlock(blocks[k], engine.blocks[k]);
    const double ms = MsSince(start);
    for (size_t k = 0; k < engine.blocks.size(); ++k) MoveRenderBlock(engine.blocks[k], blocks[k]);
    benchmark::DoNotOptimize(events.data());
    benchmark::DoNotOptimize(layers.data());
    return ms;
}

struct Figures {
    std::vector<double> command;
    std::vector<double> plain;
    std::vector<double> plainDeep;  // the plain copy with the samples copied too (Copy + Paste only)
    std::vector<double> hold;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// `undoMs`: the command's own undo snapshot, which no plain copy makes; the ratio is given with and without it.
// The first four lines start from a snapshot of the same project on the history (RestoreWithBase), the
// "first" lines from an opened project (its capture at the open as the base), the "undone" lines from the
// state an Undo put back. Their `undoMs` is PushUndo's figure after a snapshot of the same project.
void Report(const char* name, const Figures& f, bool frameTarget, double undoMs) {
    const double command = Median(f.command);
    const double plain = Median(f.plain);
    const double hold = *std::max_element(f.hold.begin(), f.hold.end());
    std::printf("%-14s %9.3f ms  plain copy %9.3f ms  ratio %5.2f, %5.2f without the undo snapshot (target <= 3)%s  "
                "longest mutex hold %.3f ms (target <= 0.5)\n",
                name, command, plain, plain > 0.0 ? command / plain : 0.0,
                plain > 0.0 ? std::max(command - undoMs, 0.0) / plain : 0.0,
                frameTarget ? (command <= 16.7 ? "  within a 60 fps frame" : "  OVER a 60 fps frame") : "", hold);
    if (!f.plainDeep.empty()) {
        const double deep = Median(f.plainDeep);
        std::printf("%-14s plain copy with the samples copied too %9.3f ms: ratio %5.2f\n", "", deep,
                    deep > 0.0 ? command / deep : 0.0);
    }
}

void BM_Paste(benchmark::State& state) {
    AppState& app = GetAppState();
    Saved saved;
    Save(saved);
    RestoreWithBase(saved);
    app.selectedEvents = FirstEvents(static_cast<int32_t>(state.range(0)));
    CopySelection(app, GetProject(), GetAudioEngine());
    for (auto _ : state) {
        app.playheadTime = 100.0f;
        PasteClipboard(app, GetProject(), GetAudioEngine());
        state.PauseTiming();
        RestoreWithBase(saved);
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    const int rounds = static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", 5.0));
    const auto copiedWanted = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--copied=", 50.0));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    large_project::ScratchFolder folder;
    if (!MakeFixture(scale, copiedWanted, folder)) {
        std::fprintf(stderr, "cannot make the fixture\n");
        return 1;
    }
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    AppState& app = GetAppState();
    const auto eventCount = static_cast<int32_t>(project.events.size());
    const int32_t copied = std::clamp(copiedWanted, 1, std::max(1, eventCount));
    const int32_t deleted = std::min(500, eventCount / 2);
    std::printf("project: %d events, %zu layers, %zu render blocks; copy %d events, delete %d\n", eventCount,
                project.results.size(), engine.blocks.size(), copied, deleted);

    Saved saved;
    Save(saved);
    Figures paste;
    Figures nudge;
    Figures mute;
    Figures remove;
    Figures nudgeFirst;  // the first edit after a load
    Figures muteFirst;
    Figures nudgeAfterUndo;  // the first edit after an Undo
    Figures muteAfterUndo;
    std::vector<double> openCapture;  // the capture an open makes
    {
        MutexHoldProbe probe(GetAudioEngine().mutex);
        for (int r = 0; r < rounds; ++r) {
            // Copy + Paste of the first events at a later playhead.
            RestoreWithBase(saved);
            app.selectedEvents = FirstEvents(copied);
            probe.TakeLongestMs();
            Clock::time_point start = Clock::now();
            CopySelection(app, project, engine);
            app.playheadTime = 100.0f;
            PasteClipboard(app, project, engine);
            paste.command.push_back(MsSince(start));
            paste.hold.push_back(probe.TakeLongestMs());
            paste.plain.push_back(PlainCopyOfSelection(FirstEvents(copied), true, false));
            paste.plainDeep.push_back(PlainCopyOfSelection(FirstEvents(copied), true, false, true));

            // One nudge of the same selection (its undo snapshot included).
            RestoreWithBase(saved);
            app.selectedEvents = FirstEvents(copied);
            NudgeClock() = -10.0;
            probe.TakeLongestMs();
            start = Clock::now();
            NudgeSelection(app, project, engine, 1, 0.0);
            nudge.command.push_back(MsSince(start));
            nudge.hold.push_back(probe.TakeLongestMs());
            nudge.plain.push_back(PlainCopyOfSelection(FirstEvents(copied), false, true));

            // Mute of the same selection.
            RestoreWithBase(saved);
            app.selectedEvents = FirstEvents(copied);
            probe.TakeLongestMs();
            start = Clock::now();
            ToggleMuteSelection(app, project, engine);
            mute.command.push_back(MsSince(start));
            mute.hold.push_back(probe.TakeLongestMs());
            mute.plain.push_back(PlainCopyOfSelection(FirstEvents(copied), false, true));

            // The nudge and the mute again as the first edit after a load, and after an Undo. Opening a
            // project captures it as the history's present state (CaptureUndoBase, timed apart as part of
            // the open); Undo keeps the state it puts back as that base.
            auto timeNudge = [&](Figures& into) {
                app.selectedEvents = FirstEvents(copied);
                NudgeClock() = -10.0;
                probe.TakeLongestMs();
                const Clock::time_point at = Clock::now();
                NudgeSelection(app, project, engine, 1, 0.0);
                into.command.push_back(MsSince(at));
                into.hold.push_back(probe.TakeLongestMs());
                into.plain.push_back(PlainCopyOfSelection(FirstEvents(copied), false, true));
            };
            auto timeMute = [&](Figures& into) {
                app.selectedEvents = FirstEvents(copied);
                probe.TakeLongestMs();
                const Clock::time_point at = Clock::now();
                ToggleMuteSelection(app, project, engine);
                into.command.push_back(MsSince(at));
                into.hold.push_back(probe.TakeLongestMs());
                into.plain.push_back(PlainCopyOfSelection(FirstEvents(copied), false, true));
            };
            auto asOpened = [&] {
                Restore(saved);
                ClearUndoHistory();
                const Clock::time_point at = Clock::now();
                CaptureUndoBase();
                openCapture.push_back(MsSince(at));
            };
            auto afterUndo = [&] {
                RestoreWithBase(saved);
                PushUndo();
                Undo();
            };
            asOpened();
            timeNudge(nudgeFirst);
            asOpened();
            timeMute(muteFirst);

            // Delete of every fourth event.
            RestoreWithBase(saved);
            app.selectedEvents.clear();
            for (int32_t i = 0; i < deleted; ++i) app.selectedEvents.insert((i * 4) % eventCount);
            probe.TakeLongestMs();
            start = Clock::now();
            DeleteSelection(app, project, engine);
            remove.command.push_back(MsSince(start));
            remove.hold.push_back(probe.TakeLongestMs());
            Restore(saved);
            ClearUndoHistory();
            remove.plain.push_back(PlainCopyOfEverything());

            // The "undone" lines last, after every round: an Undo leaves lists in fresh memory, which would
            // change what the next round's paste finds.
            if (r + 1 < rounds) continue;
            for (int u = 0; u < rounds; ++u) {
                afterUndo();
                timeNudge(nudgeAfterUndo);
                afterUndo();
                timeMute(muteAfterUndo);
            }
        }
    }
    // The parts every command shares, alone: the undo snapshot and the landed render-cache check.
    double undoAfterMs = 0.0;
    {
        MutexHoldProbe probe(GetAudioEngine().mutex);
        Figures undo;
        Figures undoAfter;  // with a previous snapshot of the same project on the history, lists tracked
        Figures undoUntracked;  // the same, the lists untracked (every element compared)
        Figures check;
        for (int r = 0; r < rounds; ++r) {
            Restore(saved);
            ClearUndoHistory();
            Clock::time_point start = Clock::now();
            PushUndo();
            undo.command.push_back(MsSince(start));
            start = Clock::now();
            PushUndo();
            undoAfter.command.push_back(MsSince(start));
            project.events.Untrack();
            project.results.Untrack();
            start = Clock::now();
            PushUndo();
            undoUntracked.command.push_back(MsSince(start));
            ClearUndoHistory();
            probe.TakeLongestMs();
            start = Clock::now();
            CheckRenderCacheIntegrity(engine, project);
            check.command.push_back(MsSince(start));
            check.hold.push_back(probe.TakeLongestMs());
        }
        std::printf("parts: PushUndo %.3f ms (empty history), %.3f ms (after a snapshot of the same project), "
                    "%.3f ms (the same, lists untracked); CheckRenderCacheIntegrity %.3f ms, longest mutex hold "
                    "%.3f ms\n",
                    Median(undo.command), Median(undoAfter.command), Median(undoUntracked.command),
                    Median(check.command),
                    *std::max_element(check.hold.begin(), check.hold.end()));
        undoAfterMs = Median(undoAfter.command);
    }
    Report("Copy + Paste", paste, true, undoAfterMs);
    Report("Nudge", nudge, true, undoAfterMs);
    Report("Mute", mute, true, undoAfterMs);
    Report("Delete", remove, false, undoAfterMs);
    Report("Nudge, first", nudgeFirst, true, undoAfterMs);
    Report("Mute, first", muteFirst, true, undoAfterMs);
    Report("Nudge, undone", nudgeAfterUndo, true, undoAfterMs);
    Report("Mute, undone", muteAfterUndo, true, undoAfterMs);
    std::printf("opening's capture of the project (once per open): %.3f ms\n", Median(openCapture));

    benchmark::RegisterBenchmark("command/Paste", BM_Paste)->Arg(copied)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
