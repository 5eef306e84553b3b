// The stereo mixdown of ExportWAV against sox mixing the same material, side by side in one run and from
// the same start: eight stereo stems of noise bursts (five minutes at 48 kHz by default) are written once
// as 24-bit files, and every timed pass begins from those files. sox decodes and mixes them into one 24-bit
// file (`sox -m`); ours reads the eight files into the render blocks of a private engine
// (ReadSourceRegionStereo, the reader renders use) and ExportWAV renders them into the stereo mixdown (no
// reverb, no loudness step, the limiter on). Beside them, from the same files: the 5.1 mixdown, the reverb
// return of the range, and the read of the eight files alone. Run a release build: export_bench
// [--seconds=N] [--rounds=N] [--table=1] [benchmark flags]. The five passes run in turn, one each a round, N
// rounds (one for every CPU the process may use, 8 on eight) after an untimed one, each round started on
// the next CPU; the times are the medians of the rounds (wall time) and each ratio the mean of the
// middle half of the rounds' own ratios (TimeInTurn) of CPU time: every pass of ours runs on the calling
// thread alone, and sox in a process of its own, whose CPU time is counted as a child's; on a busy
// machine the wall time of each also counts its waits for a CPU. --table=1 also runs them through Google
// Benchmark first, one pass a repetition, R times (--repetitions=R, 5 by default), the repetitions
// shuffled together. Each written file is removed after its pass, outside the timing.
// Prints the times, our speed as a share of sox's (target: 0.5 or more) and the 5.1 mixdown against the
// stereo one (target: 3 or less).

#include "BenchSupport.h"
#include "audio/AudioEngine.h"
#include "audio/OfflineMix.h"
#include "audio/Reverb.h"
#include "audio/SoundFileReader.h"
#include "export/BroadcastWav.h"
#include "export/WavExport.h"
#include "model/LayerResult.h"
#include "model/Project.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kStems = 8;

struct Fixture {
    std::string folder;
    std::vector<std::string> files;
    std::unique_ptr<AudioEngine> engine;
    std::vector<LayerResult> layers;
    std::array<TrackGroup, kTrackGroupCount> groups = DefaultTrackGroups();
    ExportRequest request;
    ReverbSettings reverb;
    float seconds = 0.0f;
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

// Noise bursts: 0.2 to 1.2 s of noise with 50 ms ramps, then as long a pause, from a fixed generator.
std::vector<float> Bursts(int64_t frames, uint32_t seed)
{
    std::vector<float> out(static_cast<size_t>(frames), 0.0f);
    uint32_t state = seed * 2654435761u + 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;  // 0..1
    };
    int64_t at = 0;
    while (at < frames) {
        const auto length = static_cast<int64_t>((0.2f + next()) * kRate);
        const float level = 0.05f + 0.2f * next();
        const int64_t ramp = kRate / 20;
        for (int64_t i = 0; i < length && at + i < frames; ++i) {
            const float shape = std::min(1.0f, std::min(static_cast<float>(i), static_cast<float>(length - i)) / ramp);
            out[static_cast<size_t>(at + i)] = level * shape * (2.0f * next() - 1.0f);
        }
        at += 2 * length;
    }
    return out;
}

bool MakeFixture(Fixture& f, double seconds)
{
    char pattern[] = "/tmp/qv-export-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    f.folder = pattern;
    f.seconds = static_cast<float>(seconds);
    const auto frames = static_cast<int64_t>(seconds * kRate);
    f.engine = MakeAudioEngine();
    f.engine->sampleRate = kRate;
    InitReverb(f.engine->reverbState, kRate);
    SetLimiterRate(*f.engine, kRate);
    for (int32_t s = 0; s < kStems; ++s) {
        std::vector<float> left = Bursts(frames, 2 * s + 1);
        std::vector<float> right = Bursts(frames, 2 * s + 2);
        const std::string path = f.folder + "/stem" + std::to_string(s) + ".wav";
        if (!WriteBWFStereo(path, left.data(), right.data(), frames, kRate, 0.0, "stem")) return false;
        f.files.push_back(path);

        RenderBlock block;
        ConstructRenderBlock(block);
        block.start = 0.0f;
        block.duration = f.seconds;
        block.sampleCount = static_cast<int32_t>(frames);
        block.samplesL.Assign(std::move(left));
        block.samplesR.Assign(std::move(right));
        block.stereo = true;
        block.group = s % 3;
        block.azimuth = 0.3f * static_cast<float>(s - 4);
        block.resultIndex = s;
        LayerResult layer;
        layer.name = "stem" + std::to_string(s);
        layer.group = block.group;
        layer.weight = 0.5f;
        block.resultKey = static_cast<uint32_t>(layer.id);
        f.layers.push_back(layer);
        f.engine->blocks.push_back(std::move(block));
    }
    f.engine->blocksReady = true;
    f.request.outputFolder = f.folder + "/out";
    f.request.exportName = "mix";
    return true;
}

// Reads the eight stem files into the engine's blocks, as a render reads its sources. False when one
// cannot be read whole.
bool ReadStems(Fixture& f)
{
    for (size_t s = 0; s < f.files.size(); ++s) {
        std::vector<float> left, right;
        int32_t preRoll = 0;
        uint8_t stereo = 0;
        if (!ReadSourceRegionStereo(f.files[s], 0.0f, 999999.0f, 0.0f, 0.0f, kRate, left, right, preRoll, stereo) ||
            stereo != 1 || static_cast<int64_t>(left.size()) != f.engine->blocks[s].sampleCount) {
            return false;
        }
        f.engine->blocks[s].samplesL.Assign(std::move(left));
        f.engine->blocks[s].samplesR.Assign(std::move(right));
    }
    return true;
}

// One pass of each side, false when it failed. The written file is removed by the caller.
bool SoxPass(const Fixture& f)
{
    std::string command = "sox -m";
    for (const std::string& file : f.files) command += " '" + file + "'";
    command += " -b 24 '" + f.folder + "/sox.wav' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

bool MixdownPass(Fixture& f, int32_t layout)
{
    if (!ReadStems(f)) return false;
    WavExportOptions options;
    options.kind = 0;
    options.layout = layout;
    options.exportName = "mix";
    options.spatialAmount = 0.5f;
    QuietStdout quiet;
    return ExportWAV(f.request, f.layers, *f.engine, kRate, f.groups, f.seconds, options, -1.0f, -1.0f) == 1;
}

bool ReverbPass(Fixture& f)
{
    std::vector<float> wetL, wetR;
    const bool done = ReadStems(f) && RenderReverbReturn(*f.engine, f.reverb, kRate, f.seconds, 0.0f, wetL, wetR);
    benchmark::DoNotOptimize(wetL.data());
    return done;
}

// Times `pass` per iteration, removing `written` (when not empty) after each, outside the timing.
template <typename Pass>
void TimePasses(benchmark::State& state, Pass pass, const std::string& written, const char* failure)
{
    for (auto _ : state) {
        if (!pass()) {
            state.SkipWithError(failure);
            break;
        }
        if (!written.empty()) {
            state.PauseTiming();
            ::unlink(written.c_str());
            state.ResumeTiming();
        }
    }
}

void Sox(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    TimePasses(state, [&f] { return SoxPass(f); }, f.folder + "/sox.wav", "sox failed (is it installed? scripts/setup)");
}

void StereoMixdown(benchmark::State& state)
{
    Fixture& f = TheFixture();
    TimePasses(state, [&f] { return MixdownPass(f, 0); }, f.request.outputFolder + "/mix.wav", "ExportWAV failed");
}

void FiveOneMixdown(benchmark::State& state)
{
    Fixture& f = TheFixture();
    TimePasses(state, [&f] { return MixdownPass(f, 1); }, f.request.outputFolder + "/mix.wav", "ExportWAV failed");
}

void ReverbReturn(benchmark::State& state)
{
    Fixture& f = TheFixture();
    TimePasses(state, [&f] { return ReverbPass(f); }, "", "RenderReverbReturn failed");
}

void ReadStemsAlone(benchmark::State& state)
{
    Fixture& f = TheFixture();
    TimePasses(state, [&f] { return ReadStems(f); }, "", "a stem could not be read");
}

// One untimed pass of each, before the timed ones.
void WarmUp(Fixture& f)
{
    SoxPass(f);
    ::unlink((f.folder + "/sox.wav").c_str());
    MixdownPass(f, 0);
    MixdownPass(f, 1);
    ::unlink((f.request.outputFolder + "/mix.wav").c_str());
    ReverbPass(f);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 300);
    const RatioRuns runs = TakeRatioRuns(argc, argv, 1, 5);
    const int rounds = static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", RoundsOverCpus(8)));
    const bool table = TakeNumberFlag(argc, argv, "--table=", 0.0) != 0.0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    const bool made = MakeFixture(fixture, seconds);
    if (!made) std::fprintf(stderr, "cannot make the stems under /tmp\n");
    if (made) {
        std::printf("%d stereo stems of %.0f s at 48 kHz (24-bit files) in %s\n", kStems, seconds,
                    fixture.folder.c_str());
        const char* names[5] = {"stereo mixdown/sox -m", "stereo mixdown/ExportWAV", "5.1 mixdown/ExportWAV",
                                "reverb return/RenderReverbReturn", "stems/ReadSourceRegionStereo"};
        void (*const passes[5])(benchmark::State&) = {Sox, StereoMixdown, FiveOneMixdown, ReverbReturn, ReadStemsAlone};
        for (int i = 0; i < 5; ++i) {
            runs.Apply(benchmark::RegisterBenchmark(names[i], passes[i]))->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        if (table) {
            WarmUp(fixture);
            CollectingReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }

        // The figures: the five passes in turn, round by round, the rounds going round the CPUs
        // (TimeInTurn). The read faults in a gigabyte of fresh memory and the reverb return runs beside it,
        // so both move with what the rest of the machine does to memory, and with the CPU the process sits
        // on; within a round every pass meets the same load and starts on the same CPU. The written files
        // are removed before the next pass, untimed.
        const std::string soxFile = fixture.folder + "/sox.wav";
        const std::string mixFile = fixture.request.outputFolder + "/mix.wav";
        const auto removeWritten = [soxFile, mixFile] {
            ::unlink(soxFile.c_str());
            ::unlink(mixFile.c_str());
        };
        const std::vector<TurnSide> sides = {
            {"sox", [&fixture] { return SoxPass(fixture); }, removeWritten},
            {"stereo", [&fixture] { return MixdownPass(fixture, 0); }, removeWritten},
            {"5.1", [&fixture] { return MixdownPass(fixture, 1); }, removeWritten},
            {"reverb", [&fixture] { return ReverbPass(fixture); }, removeWritten},
            {"read", [&fixture] { return ReadStems(fixture); }, removeWritten}};
        const TurnTimes times = TimeInTurn(sides, rounds);
        removeWritten();
        if (!times.failed.empty()) {
            std::printf("\nthe %s pass failed\n", times.failed.c_str());
        } else {
            const double sox = times.MedianWall("sox");
            const double stereo = times.MedianWall("stereo");
            std::printf("\nEvery pass starts from the eight 24-bit stem files: sox decodes them itself, ours reads them "
                        "into the render blocks inside the timing. Times: wall-time medians of %d rounds that run the five "
                        "passes in turn, each round starting on the next CPU. Ratios: of CPU time (every pass of ours runs "
                        "on this thread alone, sox in a process of its own), the mean of the middle half of the rounds' "
                        "own.\n",
                        rounds);
            std::printf("  sox -m                    %8.3f s\n", sox);
            std::printf("  ExportWAV stereo mixdown  %8.3f s   speed as a share of sox's %.2f (target: 0.5 or more)\n",
                        stereo, times.CpuRatio("sox", "stereo"));
            std::printf("  ExportWAV 5.1 mixdown     %8.3f s   against the stereo mixdown %.2f (target: 3 or less)\n",
                        times.MedianWall("5.1"), times.CpuRatio("5.1", "stereo"));
            std::printf("  reverb return             %8.3f s   against the stereo mixdown %.2f\n",
                        times.MedianWall("reverb"), times.CpuRatio("reverb", "stereo"));
            std::printf("  reading the eight stems   %8.3f s   share of the stereo mixdown %.2f\n", times.MedianWall("read"),
                        times.CpuRatio("read", "stereo"));
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return made ? 0 : 1;
}
