// Sound files dropped on the window as Clips: the user-interface thread's time from the drop to the
// published blocks (one locked Clip per file, its layer built from the file's header, its block published
// as a record and the gains normalised), beside the least a look at each file costs: libsndfile opening
// it, reading its first second and closing it. The frames' materialisation that then renders the blocks
// (within its per-frame budget) is reported beside it: frames needed and the longest frame. Run a release build: drop_clips_bench [--files=N] [--seconds=S]; the default is
// 100 files of 5 s (mono 16-bit, 48 kHz), the target is at most the reference's time.
//
// The drop runs once on files no earlier run has seen (the waveform and decoded-audio caches are cold,
// the page cache warm, as for files just chosen in a file manager).

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/AppState.h"
#include "app/DroppedSounds.h"
#include "audio/AudioEngine.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderCache.h"
#include "model/Project.h"
#include "model/Undo.h"

namespace {

constexpr int kRate = 48000;

struct Fixture {
    std::string folder;
    std::vector<std::string> paths;
    std::vector<std::string> firstPaths;  // the process's first drop, before the measured one
    int seconds = 5;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

bool WriteFiles(Fixture& fixture, int count, const char* prefix, std::vector<std::string>& paths) {
    const int frames = kRate * fixture.seconds;
    std::vector<short> samples(static_cast<size_t>(frames));
    for (int f = 0; f < count; ++f) {
        const double hz = 90.0 + 11.0 * f;
        for (int i = 0; i < frames; ++i) {
            const double envelope = std::exp(-3.0 * i / frames);
            samples[static_cast<size_t>(i)] =
                static_cast<short>(std::lrint(14000.0 * envelope * std::sin(2.0 * 3.141592653589793 * hz * i / kRate)));
        }
        const std::string path = fixture.folder + "/" + prefix + std::to_string(f) + ".wav";
        SF_INFO info = {};
        info.samplerate = kRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file == nullptr) return false;
        const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
        sf_close(file);
        if (!ok) return false;
        paths.push_back(path);
    }
    return true;
}

void Reference(benchmark::State& state) {
    std::vector<float> buffer(static_cast<size_t>(kRate) * 2);
    for (auto _ : state) {
        for (const std::string& path : TheFixture().paths) {
            SF_INFO info = {};
            SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
            if (file == nullptr) {
                state.SkipWithError("sf_open failed");
                return;
            }
            const sf_count_t read = sf_readf_float(file, buffer.data(), kRate);
            sf_close(file);
            benchmark::DoNotOptimize(read);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
}

void DropAsClips(benchmark::State& state) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    app.projectSampleRate = kRate;
    app.playheadTime = 1.0f;
    // The process's first drop, of other files, then the project and cache emptied with their storage
    // kept: the measured drop meets the heap of a program that has been running. (This machine's first
    // touch of a page costs tens of microseconds, so a cold process pays mostly for new pages; that first
    // drop's time is reported as first_drop_ms.)
    {
        const auto start = std::chrono::steady_clock::now();
        {
            QuietStdout quiet;
            PlaceDroppedClips(app, project, engine, TheFixture().firstPaths);
        }
        state.counters["first_drop_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.events.clear();
            project.results.clear();
        }
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.blocks.clear();
        engine.blockFadeIns.clear();
        engine.blockFadeOuts.clear();
        engine.blockCount.store(0);
    }
    for (auto _ : state) {
        int32_t placed = 0;
        {
            QuietStdout quiet;
            placed = PlaceDroppedClips(app, project, engine, TheFixture().paths);
        }
        if (placed != static_cast<int32_t>(TheFixture().paths.size()) || !engine.blocksReady.load() ||
            engine.blockCount.load() != placed) {
            state.SkipWithError("the drop did not publish one block per file");
            return;
        }
    }
    if (!CheckRenderCacheIntegrity(engine, project)) {
        state.SkipWithError("the render cache failed its check");
        return;
    }
    // The frames after the drop: materialisation until every block holds its audio.
    int32_t frames = 0;
    double longestMs = 0.0;
    int32_t rendered = 0;
    while (rendered < engine.blockCount.load() && frames < 100000) {
        const auto start = std::chrono::steady_clock::now();
        rendered += MaterializeBlocksNearPlayhead(engine, project.results, static_cast<int32_t>(project.results.size()), 4.0,
                                                 &project.events);
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ++frames;
    }
    state.counters["materialise_frames"] = frames;
    state.counters["longest_frame_ms"] = longestMs;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 100));
    TheFixture().seconds = static_cast<int>(TakeNumberFlag(argc, argv, "--seconds=", 5));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fixture& fixture = TheFixture();
    char pattern[] = "/tmp/qv-drop-clips-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) fixture.folder = pattern;
    if (fixture.folder.empty() || !WriteFiles(fixture, files, "hit", fixture.paths) ||
        !WriteFiles(fixture, files, "first", fixture.firstPaths)) {
        std::fprintf(stderr, "cannot write the sound files under /tmp\n");
        return 1;
    }
    std::printf("%d files of %d s, 16-bit mono at 48 kHz\n", files, fixture.seconds);
    benchmark::RegisterBenchmark("drop/reference: open, read 1 s, close", Reference)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("drop/as Clips until published", DropAsClips)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double reference = reporter.Seconds("drop/reference: open, read 1 s, close");
    const double ours = reporter.Seconds("drop/as Clips until published");
    if (reference > 0.0 && ours > 0.0) {
        std::printf("\ndrop as Clips against the reference: %.2fx (target: 1.0 or less)\n", ours / reference);
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(fixture.folder, ignored);
    return 0;
}
