// The live mixes against their deadline. MixStereo of one 512-frame buffer at 48 kHz (10.67 ms) with
// 32, 128 and 512 overlapping blocks (event or intensity curves, fill and deconfliction curves, group
// sends, the reverb on), beside a plain loop that only sums the same block samples into two buffers
// (the memory floor); MixMultichannel of the same scene at 5.1 and 7.1.4 and the binaural fold-down
// (MixStereo handing over to MixBinauralDownmix), against MixStereo in the same run; the reverb alone
// per stereo frame, settled and while its room size moves every buffer; and the heap allocations made
// inside the mixes, counted at the C heap (every malloc, calloc, realloc and aligned allocation the
// program makes, AllocationCounter.h), with those through operator new among them.
// Every figure is given in the mixing thread's CPU time (its CPU-time clock, CLOCK_THREAD_CPUTIME_ID)
// beside wall time, and the targets are judged on CPU time: on a loaded machine the wall time of a buffer
// also counts the time the thread waited for a core. The percentile summary times the four monitorings
// buffer by buffer in turn, so that a change in the machine's load falls on all four alike; the Google
// Benchmark table runs every benchmark for the same fixed iterations, five times, the repetitions shuffled
// together (RatioRuns), and the figures taken from it are the medians.
// Mix while building: a thread paced at one buffer (10.67 ms) calls MixStereo on the process engine while
// the build job's streaming build of a generated project runs (the large project's library and events at
// --build-scale), beside the same pacing with no build; with the engine and project mutexes watched by
// try-lock threads, and the audio thread's 4,097 tries of a held mutex timed. Targets: no dropout; p99
// during the build within 1.5x the idle p99 and under 10 % of the deadline; the longest engine-mutex hold
// shorter than the 4,097 tries; the longest project-mutex hold under one 16.7 ms frame.
// Run a release build: mix_bench [--buffers=N] [--build-scale=F] [--build-events=E] [--builds=K] [--pooled-buffers=P]
// [--max-blocks=B] [benchmark flags]. N (default 4000) is how many buffers each timed run of the percentile summary mixes
// (and, up to 50, how many warm it first); F (default 0.1) scales the project, of which the first E events
// are built when E is given; K builds (default 10) at each priority and more, up to 3K, until the building
// pacings hold P calls (default 3,000; not when E is given), their calls pooled for the percentiles;
// scenes of more than B blocks (default 512) are left out.
// The soak (not part of a usual run): mix_bench --soak=SECONDS [--build-scale=F] paces one mixing thread (at
// the audio thread's real-time priority when granted) for SECONDS while streaming builds of the project run
// back to back, and prints the buffers given up for the engine mutex (target: none), the longest
// engine-mutex hold by the build, and what the decoded-audio cache holds after the builds against the
// library's decoded size (beside the process's resident and peak memory); nothing else runs.
// The frame's materialisation scan over S blocks (default 20,000) for T frames (default 300), given as
// --scan-blocks=S --scan-frames=T. Target: under 1 ms per frame.

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "MaterializationScan.h"
#include "MixWhileBuilding.h"
#include "audio/AudioEngine.h"
#include "audio/Binaural.h"
#include "audio/MixMultichannel.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrames = 512;
constexpr double kDeadline = static_cast<double>(kFrames) / kRate;  // 10.67 ms
constexpr float kBlockSeconds = 1.0f;
constexpr int64_t kFirstFrame = kRate / 4;         // every block overlaps 0.25 s .. 0.95 s
constexpr int64_t kLastFrame = kRate * 95 / 100;

uint32_t gNoise = 22222u;
float Noise()
{
    gNoise = gNoise * 1664525u + 1013904223u;
    return static_cast<float>(gNoise >> 8) / 8388608.0f - 1.0f;
}

// The monitoring a timed buffer goes through.
enum class Monitor { Stereo, FiveOne, SevenOneFour, Binaural };
constexpr Monitor kMonitors[] = {Monitor::Stereo, Monitor::FiveOne, Monitor::SevenOneFour, Monitor::Binaural};

const char* MonitorName(Monitor monitor)
{
    switch (monitor) {
    case Monitor::FiveOne: return "MixMultichannel 5.1";
    case Monitor::SevenOneFour: return "MixMultichannel 7.1.4";
    case Monitor::Binaural: return "MixBinauralDownmix";
    default: return "MixStereo";
    }
}

// An engine with `count` blocks overlapping the same stretch, in the three groups; a quarter stereo,
// a third raised toward the height ring.
std::unique_ptr<AudioEngine> MakeScene(int32_t count, Monitor monitor = Monitor::Stereo)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate = kRate;
    InitReverb(engine->reverbState, kRate);
    SetLimiterRate(*engine, kRate);
    engine->reverb.enabled = true;
    engine->spatialAmount = 0.8f;
    EventCurveData curve;
    for (int32_t i = 0; i < 256; ++i) curve[i] = 0.5f + 0.5f * Noise();
    const std::shared_ptr<const EventCurveData> shared = MakeEventCurve(curve);
    const int32_t samples = static_cast<int32_t>(kBlockSeconds * kRate);
    for (int32_t b = 0; b < count; ++b) {
        RenderBlock block;
        ConstructRenderBlock(block);
        block.start = 0.2f * static_cast<float>(b) / static_cast<float>(count);
        block.originalStart = block.start;
        block.duration = kBlockSeconds;
        block.sampleCount = samples;
        block.samplesL.Write().resize(static_cast<size_t>(samples));
        for (float& s : block.samplesL.Write()) s = 0.05f * Noise();
        if (b % 4 == 0) {
            block.stereo = true;
            block.samplesR.Write().resize(static_cast<size_t>(samples));
            for (float& s : block.samplesR.Write()) s = 0.05f * Noise();
            block.width = 1.0f;
        }
        block.group = b % 3;
        block.azimuth = 3.0f * Noise();
        if (b % 3 == 0) block.elevation = 0.4f + 0.3f * Noise();
        block.gain = 0.5f;
        if (b % 2 == 0) {
            block.eventCurve = shared;
            block.eventCurveCount = 256;
        } else {
            block.hasIntGain = true;
            for (float& g : block.shapes.Write().intGain) g = 0.5f + 0.5f * Noise();
        }
        block.hasFillGain = true;
        for (float& g : block.shapes.Write().fillGain) g = 0.8f + 0.2f * Noise();
        block.hasDeconGain = true;
        for (float& g : block.shapes.Write().deconGain) g = 0.9f + 0.1f * Noise();
        block.reverbSend = b % 5 == 0 ? 0.4f : -1.0f;
        engine->blocks.push_back(std::move(block));
    }
    engine->blockCount = count;
    if (monitor == Monitor::Binaural) SetMonitorLayout(*engine, 2);
    engine->monitorLayout = monitor == Monitor::FiveOne ? 1 : (monitor == Monitor::Stereo ? 0 : 2);
    engine->binaural = monitor == Monitor::Binaural;
    for (int32_t c = 0; c < kMaxMonitorChannels; ++c) engine->channelMap[static_cast<size_t>(c)] = c;
    engine->playhead = kFirstFrame;
    engine->blocksReady = true;
    engine->playing = true;
    engine->transportGain = 1.0f;
    return engine;
}

// Keeps the play position inside the stretch where every block sounds.
void Rewind(AudioEngine& engine)
{
    if (engine.playhead.load(std::memory_order_relaxed) + kFrames > kLastFrame) {
        engine.playhead.store(kFirstFrame, std::memory_order_relaxed);
    }
}

// One buffer of the monitoring's mix: planar stereo, or interleaved speakers.
struct Mixer {
    Monitor monitor;
    std::vector<float> left = std::vector<float>(kFrames);
    std::vector<float> right = std::vector<float>(kFrames);
    std::vector<float> interleaved = std::vector<float>(static_cast<size_t>(kFrames) * kMaxMonitorChannels);
    void Mix(AudioEngine& engine)
    {
        switch (monitor) {
        case Monitor::FiveOne: MixMultichannel(engine, interleaved.data(), 6, kFrames); break;
        case Monitor::SevenOneFour: MixMultichannel(engine, interleaved.data(), 12, kFrames); break;
        default: MixStereo(engine, left.data(), right.data(), kFrames); break;
        }
    }
};

struct MixFigures {
    double mean = 0.0;     // wall seconds per buffer
    double p99 = 0.0;
    double cpuMean = 0.0;  // the mixing thread's CPU seconds per buffer
    double cpuP99 = 0.0;
    uint64_t allocations = 0;     // at the C heap
    uint64_t newAllocations = 0;  // of them through operator new
    uint64_t buffers = 0;
};
void MixBuffer(benchmark::State& state, int32_t count, Monitor monitor, int32_t warmUp)
{
    std::unique_ptr<AudioEngine> engine = MakeScene(count, monitor);
    Mixer mixer{monitor};
    for (int i = 0; i < warmUp; ++i) {  // warm the reverb and the caches
        mixer.Mix(*engine);
        Rewind(*engine);
    }
    const uint64_t before = gMallocCalls.load();
    for (auto _ : state) {
        mixer.Mix(*engine);
        Rewind(*engine);
        benchmark::DoNotOptimize(mixer.left.data());
        benchmark::DoNotOptimize(mixer.interleaved.data());
        benchmark::ClobberMemory();
    }
    const uint64_t allocations = gMallocCalls.load() - before;
    state.counters["allocs"] = static_cast<double>(allocations);
    if (engine->dropouts.load() != 0) state.SkipWithError("dropouts in a single-threaded run");
}

// The same blocks, the same frames: only read and summed (no fades, curves, pan, sends or reverb).
void SumFloor(benchmark::State& state, int32_t count, int32_t warmUp)
{
    std::unique_ptr<AudioEngine> engine = MakeScene(count);
    std::vector<float> left(kFrames), right(kFrames);
    int64_t position = kFirstFrame;
    int32_t untimed = warmUp;  // the same warm-up as the mixes'
    const auto sum = [&] {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (const RenderBlock& block : engine->blocks) {
            const int64_t offset = position - static_cast<int64_t>(block.start * kRate);
            const float* l = block.samplesL.data() + offset;
            const float* r = block.stereo ? block.samplesR.data() + offset : l;
            for (int32_t i = 0; i < kFrames; ++i) {
                left[i] += l[i];
                right[i] += r[i];
            }
        }
        position += kFrames;
        if (position + kFrames > kLastFrame) position = kFirstFrame;
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    };
    while (untimed-- > 0) sum();
    for (auto _ : state) sum();
}

// The reverb on a noise send, its settings set up before every buffer as the mixers do. With `moving`
// the room size steps from 0.3 toward 0.7 every buffer (and starts over after 200), so the lengths
// glide and the diffusers never settle.
void ReverbAlone(benchmark::State& state, bool moving, int32_t warmUp)
{
    auto reverb = std::make_unique<ReverbState>();
    InitReverb(*reverb, kRate);
    ReverbSettings settings;
    std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
        inL[i] = 0.1f * Noise();
        inR[i] = 0.1f * Noise();
    }
    int64_t buffer = 0;
    const auto process = [&] {
        if (moving) settings.size = 0.3f + 0.4f * static_cast<float>(buffer++ % 200) / 200.0f;
        SetupReverb(*reverb, settings);
        ProcessReverb(*reverb, inL.data(), inR.data(), outL.data(), outR.data(), kFrames);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    };
    for (int32_t i = 0; i < warmUp; ++i) process();
    for (auto _ : state) process();
    state.SetItemsProcessed(state.iterations() * kFrames);
}

double P99(std::vector<double>& values)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(values.size())))];
}

// Mean and 99th percentile of single buffers in wall and CPU time, and the allocations made by them,
// outside Google Benchmark: the monitorings' buffers are timed in turn, one of each per round.
std::map<Monitor, MixFigures> TimeBuffers(int32_t count, int32_t buffers, int32_t warmUp)
{
    struct Timed {
        std::unique_ptr<AudioEngine> engine;
        Mixer mixer;
        std::vector<double> wall, cpu;
        MixFigures figures;
    };
    std::vector<Timed> timed;
    for (Monitor monitor : kMonitors) {
        timed.push_back({MakeScene(count, monitor), Mixer{monitor}, {}, {}, {}});
        timed.back().wall.reserve(static_cast<size_t>(buffers));
        timed.back().cpu.reserve(static_cast<size_t>(buffers));
    }
    for (Timed& t : timed) {
        for (int i = 0; i < warmUp; ++i) {
            t.mixer.Mix(*t.engine);
            Rewind(*t.engine);
        }
    }
    for (int32_t b = 0; b < buffers; ++b) {
        for (Timed& t : timed) {
            const uint64_t mallocsBefore = gMallocCalls.load();
            const uint64_t newsBefore = gAllocations.load();
            const double cpu0 = ThreadCpuClockSeconds();
            const auto start = std::chrono::steady_clock::now();
            t.mixer.Mix(*t.engine);
            const auto end = std::chrono::steady_clock::now();
            const double cpu1 = ThreadCpuClockSeconds();
            t.figures.allocations += gMallocCalls.load() - mallocsBefore;
            t.figures.newAllocations += gAllocations.load() - newsBefore;
            t.wall.push_back(std::chrono::duration<double>(end - start).count());
            t.cpu.push_back(cpu1 - cpu0);
            Rewind(*t.engine);
        }
    }
    std::map<Monitor, MixFigures> figures;
    for (size_t m = 0; m < timed.size(); ++m) {
        Timed& t = timed[m];
        MixFigures& f = t.figures;
        f.buffers = static_cast<uint64_t>(buffers);
        double wall = 0.0, cpu = 0.0;
        for (double s : t.wall) wall += s;
        for (double s : t.cpu) cpu += s;
        f.mean = wall / buffers;
        f.cpuMean = cpu / buffers;
        f.p99 = P99(t.wall);
        f.cpuP99 = P99(t.cpu);
        figures[kMonitors[m]] = f;
    }
    return figures;
}

constexpr int32_t kCounts[] = {32, 128, 512};

}  // namespace

int main(int argc, char** argv)
{
    const int32_t buffers = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--buffers=", 4000.0));
    const double buildScale = TakeNumberFlag(argc, argv, "--build-scale=", 0.1);
    const auto buildEvents = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--build-events=", 0.0));
    const auto builds = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--builds=", 10.0));
    // A smoke run (a few events) keeps to its builds.
    const auto pooledBuffers = static_cast<int64_t>(TakeNumberFlag(argc, argv, "--pooled-buffers=", 3000.0));
    const auto maxBlocks = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--max-blocks=", 512.0));
    const auto scanBlocks = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--scan-blocks=", 20000.0));
    const auto scanFrames = static_cast<int32_t>(TakeNumberFlag(argc, argv, "--scan-frames=", 300.0));
    const double soakSeconds = TakeNumberFlag(argc, argv, "--soak=", 0.0);
    if (soakSeconds > 0.0) {
        if (!MixSoak(buildScale, soakSeconds, kFrames, kRate)) {
            std::fprintf(stderr, "soak: could not write the generated library\n");
            return 1;
        }
        return 0;
    }
    // Fifty buffers settle the reverb's tails and warm the caches; a short run warms as long as it times.
    const int32_t warmUp = std::min(50, buffers);
    const RatioRuns runs = TakeRatioRuns(argc, argv, 500, 5);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    for (int32_t count : kCounts) {
        if (count > maxBlocks) continue;
        char floorName[32];
        for (Monitor monitor : kMonitors) {
            char mixName[48];
            std::snprintf(mixName, sizeof mixName, "%s/%d", MonitorName(monitor), count);
            runs.Apply(benchmark::RegisterBenchmark(mixName, MixBuffer, count, monitor, warmUp))->Unit(benchmark::kMicrosecond);
        }
        std::snprintf(floorName, sizeof floorName, "sum floor/%d", count);
        runs.Apply(benchmark::RegisterBenchmark(floorName, SumFloor, count, warmUp))->Unit(benchmark::kMicrosecond);
    }
    runs.Apply(benchmark::RegisterBenchmark("reverb 512 frames", ReverbAlone, false, warmUp))->Unit(benchmark::kMicrosecond);
    runs.Apply(benchmark::RegisterBenchmark("reverb 512 frames, room moving", ReverbAlone, true, warmUp))
        ->Unit(benchmark::kMicrosecond);

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nThe mixes of %d frames at %d Hz against the %.2f ms deadline (%d timed buffers each, the "
                "monitorings in turn); CPU time of the mixing thread, wall time in brackets; the targets on CPU time:\n",
                kFrames, kRate, kDeadline * 1e3, buffers);
    bool clean = true;
    for (int32_t count : kCounts) {
        if (count > maxBlocks) continue;
        std::map<Monitor, MixFigures> figures = TimeBuffers(count, buffers, warmUp);
        const std::string floorName = "sum floor/" + std::to_string(count);
        std::printf("  %4d blocks (sum floor %6.2f %%, wall %6.2f %%):\n", count,
                    100.0 * reporter.CpuSeconds(floorName) / kDeadline, 100.0 * reporter.Seconds(floorName) / kDeadline);
        for (Monitor monitor : kMonitors) {
            const MixFigures& mix = figures[monitor];
            std::printf("    %-22s mean %6.2f %% (%6.2f %%)  p99 %6.2f %% (%6.2f %%) of the deadline;  heap allocations "
                        "%llu (%llu through operator new) in %llu buffers\n",
                        MonitorName(monitor), 100.0 * mix.cpuMean / kDeadline, 100.0 * mix.mean / kDeadline,
                        100.0 * mix.cpuP99 / kDeadline, 100.0 * mix.p99 / kDeadline,
                        static_cast<unsigned long long>(mix.allocations),
                        static_cast<unsigned long long>(mix.newAllocations), static_cast<unsigned long long>(mix.buffers));
            clean = clean && mix.allocations == 0;
        }
        const double stereoMean = figures[Monitor::Stereo].cpuMean;
        const double fullMean = figures[Monitor::SevenOneFour].cpuMean;
        const double foldMean = figures[Monitor::Binaural].cpuMean;
        std::printf("    CPU-time means: 7.1.4 / stereo %.2fx;  binaural / 7.1.4 %.2fx\n", fullMean / stereoMean,
                    foldMean / fullMean);
        if (count == 128) {
            bool p99Met = true;
            for (Monitor monitor : kMonitors) p99Met = p99Met && figures[monitor].cpuP99 < 0.1 * kDeadline;
            const bool fullMet = fullMean < 2.0 * stereoMean;
            const bool foldMet = foldMean < 1.25 * fullMean;
            std::printf("    targets with 128 blocks: every CPU-time p99 under 10 %% -> %s; 7.1.4 within 2x stereo -> %s; "
                        "binaural within 1.25x 7.1.4 -> %s\n",
                        p99Met ? "met" : "NOT met", fullMet ? "met" : "NOT met", foldMet ? "met" : "NOT met");
        }
    }
    const double reverb = reporter.CpuSeconds("reverb 512 frames");
    if (reverb > 0.0) {
        const double ns = reverb / kFrames * 1e9;
        std::printf("  reverb alone: %.1f ns of CPU time per stereo frame (wall %.1f ns; target under 100 on CPU time: %s)\n",
                    ns, reporter.Seconds("reverb 512 frames") / kFrames * 1e9, ns < 100.0 ? "met" : "NOT met");
    }
    const double moving = reporter.CpuSeconds("reverb 512 frames, room moving");
    if (moving > 0.0) {
        std::printf("  reverb alone while the room size moves: %.1f ns of CPU time per stereo frame (wall %.1f ns)\n",
                    moving / kFrames * 1e9, reporter.Seconds("reverb 512 frames, room moving") / kFrames * 1e9);
    }
    std::printf("  heap allocations inside the mix (counted at malloc, calloc, realloc and the aligned allocators): %s\n",
                clean ? "none" : "SOME");
    if (!MixWhileBuilding(buildScale, buildEvents, kFrames, kRate, builds, buildEvents > 0 ? 0 : pooledBuffers)) {
        std::fprintf(stderr, "mix while building: could not write the generated library\n");
        return 1;
    }
    MaterializationScan(scanBlocks, scanFrames);
    return clean ? 0 : 1;
}
