// AnalyseSoundFile on one long stereo file against the sum of the work it cannot avoid, each timed alone
// in the same process: reading the analysed span with libsndfile in 2048-frame blocks, one 2048-point
// real FFT per full block (703 for 30 s at 48 kHz) and one YIN pass over 2048 samples. Everything else the
// analysis does (mono mix, magnitudes, descriptors, metadata, identity hash) is its overhead. Run a
// release build: sound_file_analysis_bench [--seconds=S] [benchmark flags]. The default file is 30 s of
// 24-bit stereo at 48 kHz (noise under a tone); the target is 1.25 or less, judged on the fastest of
// runs taken in turn (the last line of the output).

#include "BenchSupport.h"
#include "audio/Pitch.h"
#include "library/SoundFileAnalysis.h"

#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>
#include <sndfile.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Writes a temporary stereo WAV file, times its full analysis and the separate parts of that work
// on it, and prints how many times the parts' cost the analysis takes. The fixture holds the path
// and frame count that the benchmark bodies and their helpers share, so the file must be written
// before anything is timed. The registered benchmarks run first and give medians; a hand-written
// loop then calls the same helpers in rotation and keeps the fastest time of each. The temporary
// folder is removed at the end, also when writing failed.
constexpr int kRate = 48000;
constexpr int kBlock = 2048;

struct Fixture {
    std::string folder;
    std::string path;
    // Zero until WriteFile sets it; AnalysedFrames, and through it the read span and the FFT
    // count, depend on it.
    int64_t frames = 0;
};

// Benchmark functions receive only a State, so the file they work on is reached through this one
// static object.
Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

bool WriteFile(Fixture& fixture, double seconds)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qv-analysis-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    // Stored before the file is opened, so main can still remove the folder if sf_open fails.
    fixture.folder = pattern;
    fixture.path = fixture.folder + "/long stereo.wav";
    fixture.frames = static_cast<int64_t>(seconds * kRate);
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(fixture.path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    // The fixed seed gives the same noise on each run, so timings of different runs concern the
    // same audio.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    std::vector<float> block(static_cast<size_t>(kBlock) * 2);
    for (int64_t start = 0; start < fixture.frames; start += kBlock) {
        // The last block may be short: 30 s is 1,440,000 frames, so the block starting at
        // 1,439,744 holds only 256.
        const int64_t count = std::min<int64_t>(kBlock, fixture.frames - start);
        for (int64_t i = 0; i < count; ++i) {
            // The phase comes from the absolute frame index, which keeps the tone continuous
            // across block borders. Tone and noise together peak at about 0.5, so nothing clips.
            const float tone = 0.4f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 220.0 *
                                                                  static_cast<double>(start + i) / kRate));
            block[static_cast<size_t>(2 * i)] = tone + noise(random);
            block[static_cast<size_t>(2 * i + 1)] = tone + noise(random);
        }
        // The count is in frames, not samples: each frame takes two floats from the block.
        sf_writef_float(file, block.data(), count);
    }
    sf_close(file);
    return true;
}

// The span the read and the FFTs must cover, capped at 30 s. With --seconds=60 the file has
// 2,880,000 frames, but 1,440,000 are counted.
int64_t AnalysedFrames()
{
    return std::min<int64_t>(TheFixture().frames, static_cast<int64_t>(kRate) * 30);
}

bool AnalyseOnce(AnalysisScratch& scratch)
{
    LibraryFile file;
    const bool ok = AnalyseSoundFile(TheFixture().path, &file, &scratch);
    benchmark::DoNotOptimize(file.weight);
    return ok;
}

// The buffer must hold kBlock stereo frames, 4,096 floats, because libsndfile writes every channel
// of each frame it reads.
bool ReadOnce(std::vector<float>& interleaved)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(TheFixture().path.c_str(), SFM_READ, &info);
    if (file == nullptr) return false;
    const int64_t span = AnalysedFrames();
    int64_t consumed = 0;
    while (consumed < span) {
        const sf_count_t got = sf_readf_float(file, interleaved.data(), std::min<int64_t>(kBlock, span - consumed));
        // Ends the loop at an early end of file or a read error, where consumed would otherwise
        // stop growing.
        if (got < 1) break;
        consumed += got;
    }
    sf_close(file);
    benchmark::DoNotOptimize(interleaved.data());
    return true;
}

// Transforms the same input once per full block, as only the time matters; the division drops a
// trailing partial block. The output needs kBlock / 2 + 1 = 1,025 bins.
void FftsOnce(kiss_fftr_cfg plan, const std::vector<float>& input, std::vector<kiss_fft_cpx>& output)
{
    const int64_t blocks = AnalysedFrames() / kBlock;
    for (int64_t b = 0; b < blocks; ++b) {
        kiss_fftr(plan, input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
    }
}

// A clean 220 Hz tone without the file's noise; 2,048 samples hold about 9.4 periods of some 218
// samples each.
std::vector<float> PitchSamples()
{
    std::vector<float> samples(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        samples[static_cast<size_t>(i)] = 0.4f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 220.0 * i / kRate));
    }
    return samples;
}

std::vector<float> NoiseBlock()
{
    std::vector<float> input(kBlock);
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : input) v = value(random);
    return input;
}

void Analysis(benchmark::State& state)
{
    // Lives outside the loop, so its construction is not timed and successive analyses are handed
    // the same scratch.
    AnalysisScratch scratch;
    for (auto _ : state) {
        if (!AnalyseOnce(scratch)) {
            state.SkipWithError("AnalyseSoundFile failed");
            // Google Benchmark requires leaving the loop after SkipWithError.
            return;
        }
    }
}

void Read(benchmark::State& state)
{
    std::vector<float> interleaved(static_cast<size_t>(kBlock) * 2);
    for (auto _ : state) {
        if (!ReadOnce(interleaved)) {
            state.SkipWithError("sf_open failed");
            return;
        }
    }
}

void Ffts(benchmark::State& state)
{
    kiss_fftr_cfg plan = kiss_fftr_alloc(kBlock, 0, nullptr, nullptr);
    const std::vector<float> input = NoiseBlock();
    std::vector<kiss_fft_cpx> output(kBlock / 2 + 1);
    for (auto _ : state) FftsOnce(plan, input, output);
    kiss_fftr_free(plan);
    state.counters["ffts"] = static_cast<double>(AnalysedFrames() / kBlock);
}

void Yin(benchmark::State& state)
{
    const std::vector<float> samples = PitchSamples();
    for (auto _ : state) {
        float confidence = 0.0f;
        benchmark::DoNotOptimize(DetectPitchYin(samples.data(), kBlock, static_cast<float>(kRate), &confidence));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Taken before the check for unrecognized arguments, which would refuse --seconds= if it were
    // still in argv.
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 30.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fixture& fixture = TheFixture();
    const bool written = WriteFile(fixture, seconds);
    if (!written) std::fprintf(stderr, "cannot write the sound file under /tmp\n");
    if (written) {
        std::printf("one file of %.1f s 24-bit stereo at 48 kHz; %lld full blocks analysed\n", seconds,
                    static_cast<long long>(AnalysedFrames() / kBlock));
        benchmark::RegisterBenchmark("analysis/AnalyseSoundFile", Analysis)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/read in 2048-frame blocks", Read)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/2048-point real FFTs", Ffts)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/YIN of 2048", Yin)->Unit(benchmark::kMillisecond);
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double analysis = reporter.Seconds("analysis/AnalyseSoundFile");
        const double parts = reporter.Seconds("part/read in 2048-frame blocks") +
                             reporter.Seconds("part/2048-point real FFTs") + reporter.Seconds("part/YIN of 2048");
        // Guards the division and omits the line when there are no times to compare.
        if (analysis > 0.0 && parts > 0.0) {
            std::printf("\nmedians: AnalyseSoundFile %.2f ms, its parts alone %.2f ms: %.2fx\n", analysis * 1e3,
                        parts * 1e3, analysis / parts);
        }
        // On a shared machine the medians move with the load; the fastest of many runs taken in turn
        // (analysis, read, FFTs, YIN, again and again) is what each costs when nothing interferes.
        AnalysisScratch scratch;
        std::vector<float> interleaved(static_cast<size_t>(kBlock) * 2);
        kiss_fftr_cfg plan = kiss_fftr_alloc(kBlock, 0, nullptr, nullptr);
        const std::vector<float> input = NoiseBlock();
        std::vector<kiss_fft_cpx> output(kBlock / 2 + 1);
        const std::vector<float> pitch = PitchSamples();
        // In seconds, in the order analysis, read, FFTs, YIN; the huge start values lose to the
        // first real measurement.
        double best[4] = {1e9, 1e9, 1e9, 1e9};
        bool ok = plan != nullptr;
        for (int round = 0; round < 30 && ok; ++round) {
            // Returns the elapsed wall-clock seconds of one call, from a clock that never steps
            // backwards.
            auto timed = [](auto&& work) {
                const auto start = std::chrono::steady_clock::now();
                work();
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            };
            // The call stands before "&& ok" so that the work is run whatever ok holds, and a
            // failure, once recorded, stays and ends the rounds.
            best[0] = std::min(best[0], timed([&] { ok = AnalyseOnce(scratch) && ok; }));
            best[1] = std::min(best[1], timed([&] { ok = ReadOnce(interleaved) && ok; }));
            best[2] = std::min(best[2], timed([&] { FftsOnce(plan, input, output); }));
            best[3] = std::min(best[3], timed([&] {
                float confidence = 0.0f;
                benchmark::DoNotOptimize(DetectPitchYin(pitch.data(), kBlock, static_cast<float>(kRate), &confidence));
            }));
        }
        if (plan != nullptr) kiss_fftr_free(plan);
        if (ok) {
            // The three minima may come from different rounds. An analysis of 12 ms against parts
            // summing to 10 ms prints 1.20x, within the target.
            const double sum = best[1] + best[2] + best[3];
            std::printf("fastest of 30 in turn: AnalyseSoundFile %.2f ms; read %.2f + FFTs %.2f + YIN %.3f = %.2f ms: "
                        "%.2fx (target: 1.25 or less)\n",
                        best[0] * 1e3, best[1] * 1e3, best[2] * 1e3, best[3] * 1e3, sum * 1e3, best[0] / sum);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    // The folder name is empty only if mkdtemp failed. A removal error is ignored and leaves the
    // exit code, which reports only whether the file was written.
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return written ? 0 : 1;
}
