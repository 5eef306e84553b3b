// The AAF essence export of 300 layers with one-second handles from 60-second generated mono sources,
// side by side with a loop of `sox src.wav -b 24 out.wav trim <start> <length> remix 1` over the same
// regions (target: at most 1.5x the sox loop), and the same layers with whole sources as handles, reporting
// the bytes written.
//
//   aaf_export_bench [--layers=300] [--source-seconds=60] [--sources=12] [--full-layers=30]

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "audio/AudioEngine.h"
#include "export/AAFEssenceExport.h"
#include "export/BroadcastWav.h"
#include "model/LayerResult.h"

namespace {

// Builds a temporary set of noise sources and a matching engine, times the export and sox on them,
// and prints how the two compare. main takes its own flags first, fills the one Fixture through
// MakeFixture, and then registers and runs the benchmark bodies, which reach that Fixture through
// TheFixture. Args turns it into export arguments for Ours and FullSource, while SoxLoop cuts the
// same regions in child processes. FullSource stores its byte count before deleting its output,
// because main prints it after the run.
constexpr int32_t kRate = 48000;
constexpr float kLayerSeconds = 2.0f;
constexpr float kHandle = 1.0f;

// layers[i] and engine->blocks[i] describe the same clip, so both lists must grow together. After
// MakeFixture the benchmarks only read this state, except that FullSource writes fullBytes.
struct Fixture {
    std::string folder;
    std::vector<std::string> sources;
    std::vector<LayerResult> layers;
    std::unique_ptr<AudioEngine> engine;
    int fullLayers = 30;
    uintmax_t fullBytes = 0;
};

Fixture& TheFixture()
{
    static Fixture f;
    return f;
}

std::vector<float> Noise(int64_t count, uint32_t seed)
{
    std::vector<float> out(static_cast<size_t>(count));
    uint32_t state = seed * 2654435761u + 1u;
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly: 0 to 16777215 over 8388608 gives 0 to just under 2,
        // so samples run from -0.3 to just below 0.3.
        v = 0.3f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return out;
}

// Returns false at the first source that cannot be written, before the engine exists, so no
// benchmark may run after a false.
bool MakeFixture(Fixture& f, int layers, float sourceSeconds, int sources)
{
    for (int s = 0; s < sources; ++s) {
        const std::string path = f.folder + "/src" + std::to_string(s) + ".wav";
        const std::vector<float> samples = Noise(static_cast<int64_t>(sourceSeconds * kRate), static_cast<uint32_t>(s));
        if (!WriteBWFClipMono(path, samples.data(), static_cast<int32_t>(samples.size()), kRate, 0.0, nullptr))
            return false;
        f.sources.push_back(path);
    }
    f.engine = MakeAudioEngine();
    f.engine->sampleRate = kRate;
    const int32_t blockSamples = static_cast<int32_t>(kLayerSeconds * kRate);
    for (int i = 0; i < layers; ++i) {
        LayerResult layer;
        layer.name = "layer " + std::to_string(i);
        layer.filepath = f.sources[static_cast<size_t>(i % sources)];
        // Regions spread over the source, each with a full second on both sides.
        const float room = sourceSeconds - kLayerSeconds - 2.0f * kHandle;
        // With 60 s sources room is 56 s, and layer 1 gets 1 + 56 * 0.919 = 52.464 s. The fraction
        // stays below 1, so the region and its end handle stay inside the source.
        layer.sourceOffset = kHandle + room * static_cast<float>((i * 7919) % 1000) / 1000.0f;
        layer.sourceDuration = kLayerSeconds;
        layer.startTime = 0.5f * static_cast<float>(i);
        layer.duration = kLayerSeconds;
        layer.group = i % 3;
        layer.groupTrack = (i / 3) % 8;
        // Layer 10 gets group 1, groupTrack 3 and track 11. The 24 tracks repeat every 24 layers,
        // which is 12 s on the timeline, so 2 s clips on one track do not overlap.
        layer.track = layer.group * 8 + layer.groupTrack;
        layer.fadeIn = layer.fadeOut = 0.0f;
        f.layers.push_back(layer);
        RenderBlock block;
        // Must come before the fields below are set, or the construction could overwrite them.
        ConstructRenderBlock(block);
        block.sampleCount = blockSamples;
        block.resultIndex = i;
        f.engine->blocks.push_back(std::move(block));
    }
    f.engine->blocksReady = true;
    return true;
}

// The result borrows the engine and the layer list as raw pointers, so the fixture and the list
// must outlive the export call.
AAFExportArgs Args(const Fixture& f, const std::string& out, float handle, const std::vector<LayerResult>* layers)
{
    AAFExportArgs a;
    a.outputFolder = out;
    a.exportName = "Bench";
    a.layers = layers;
    a.engine = f.engine.get();
    a.sampleRate = kRate;
    a.trackGroupNames = {"BG", "FX A", "FX B"};
    a.withHandles = true;
    a.handleDuration = handle;
    a.aafSourceChannels = false;
    a.fillVirtual = false;
    a.aafVolAuto = false;
    // The default 300 layers end at 149.5 + 2 = 151.5 s, inside this length.
    a.totalDuration = 200.0f;
    return a;
}

// The iterator throws if the folder does not exist, so FullSource calls this only after a
// successful export.
uintmax_t FolderBytes(const std::string& folder)
{
    uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

void Ours(benchmark::State& state)
{
    Fixture& f = TheFixture();
    const std::string out = f.folder + "/ours";
    for (auto _ : state) {
        bool ok = false;
        {
            QuietStdout quiet;
            ok = ExportAAFSession(Args(f, out, kHandle, &f.layers));
        }
        // Deleting the output is not part of the export's time, and it gives the next repetition
        // an empty folder.
        state.PauseTiming();
        if (!ok) state.SkipWithError("the export failed");
        std::error_code ignored;
        std::filesystem::remove_all(out, ignored);
        state.ResumeTiming();
    }
}

// The same regions, one sox process each, as a script or a person would cut them.
void SoxLoop(benchmark::State& state)
{
    Fixture& f = TheFixture();
    const std::string out = f.folder + "/sox";
    std::filesystem::create_directories(out);
    for (auto _ : state) {
        for (size_t i = 0; i < f.layers.size(); ++i) {
            const LayerResult& l = f.layers[i];
            char start[32], length[32];
            // sourceOffset is at least kHandle, so start cannot be negative. Layer 1 asks for
            // about 51.464 s, and length is 2 + 2 * 1 = 4 s.
            std::snprintf(start, sizeof start, "%.6f", l.sourceOffset - kHandle);
            std::snprintf(length, sizeof length, "%.6f", l.sourceDuration + 2.0f * kHandle);
            const std::string target = out + "/" + std::to_string(i) + ".wav";
            const pid_t pid = fork();
            if (pid == 0) {
                execlp("sox", "sox", l.filepath.c_str(), "-b", "24", target.c_str(), "trim", start, length, "remix",
                       "1", static_cast<char*>(nullptr));
                // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers
                // copied from the parent, which then sees status 127 as a failure.
                _exit(127);
            }
            int status = 0;
            // Waiting here keeps one sox running at a time. pid < 0 is tested first because
            // waitpid(-1) would wait for any child.
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("sox failed");
                break;
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
}

void FullSource(benchmark::State& state)
{
    Fixture& f = TheFixture();
    const std::string out = f.folder + "/full";
    // Taking a prefix keeps layer i at index i, which is the value its block holds in resultIndex.
    const std::vector<LayerResult> some(f.layers.begin(),
                                        f.layers.begin() + std::min<size_t>(f.layers.size(), static_cast<size_t>(f.fullLayers)));
    for (auto _ : state) {
        bool ok = false;
        {
            QuietStdout quiet;
            ok = ExportAAFSession(Args(f, out, -1.0f, &some));
        }
        state.PauseTiming();
        if (!ok) state.SkipWithError("the export failed");
        // Must be read before the folder is removed; the timer is paused, so the walk costs the
        // result nothing.
        f.fullBytes = ok ? FolderBytes(out) : 0;
        std::error_code ignored;
        std::filesystem::remove_all(out, ignored);
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // These flags are taken before the library parses argv, because ReportUnrecognizedArguments
    // ends the run on any flag left over.
    const int layers = static_cast<int>(TakeNumberFlag(argc, argv, "--layers=", 300));
    const float sourceSeconds = static_cast<float>(TakeNumberFlag(argc, argv, "--source-seconds=", 60));
    const int sources = static_cast<int>(TakeNumberFlag(argc, argv, "--sources=", 12));
    const int fullLayers = static_cast<int>(TakeNumberFlag(argc, argv, "--full-layers=", 30));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& f = TheFixture();
    f.fullLayers = fullLayers;
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/qv-aaf-export-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cannot make a folder under /tmp\n");
        return 1;
    }
    f.folder = pattern;
    // Sources must be longer than 4 s, one region plus both handles. A shorter length skips
    // MakeFixture altogether.
    const bool ready = sourceSeconds > kLayerSeconds + 2.0f * kHandle && MakeFixture(f, layers, sourceSeconds, sources);
    if (!ready) std::fprintf(stderr, "cannot make the sources\n");
    if (ready) {
        std::printf("%d layers of %.0f s with %.0f s handles from %d sources of %.0f s\n", layers, kLayerSeconds,
                    kHandle, sources, sourceSeconds);
        const char* names[3] = {"sox trim loop", "ExportAAFSession", "ExportAAFSession whole sources"};
        // Each repetition is one pass over the layers. The names must match the lookups below
        // exactly.
        benchmark::RegisterBenchmark(names[0], SoxLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
        benchmark::RegisterBenchmark(names[1], Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
        benchmark::RegisterBenchmark(names[2], FullSource)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double sox = reporter.Seconds(names[0]);
        const double ours = reporter.Seconds(names[1]);
        const double full = reporter.Seconds(names[2]);
        if (sox > 0.0 && ours > 0.0) {
            std::printf("\n  %-34s %9.1f ms\n", names[0], sox * 1e3);
            std::printf("  %-34s %9.1f ms  ratio %.2f (target: 1.5 or less)\n", names[1], ours * 1e3, ours / sox);
        }
        if (full > 0.0) {
            // The same limit as in FullSource, so the bytes are divided by the number of layers
            // exported: 600 MB from 30 layers prints 20.0 MB per layer.
            const int n = std::min(layers, fullLayers);
            std::printf("  %-34s %9.1f ms for %d layers, %.1f MB written (%.1f MB per layer)\n", names[2], full * 1e3,
                        n, double(f.fullBytes) / 1e6, n > 0 ? double(f.fullBytes) / 1e6 / n : 0.0);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(f.folder, ignored);
    return ready ? 0 : 1;
}
