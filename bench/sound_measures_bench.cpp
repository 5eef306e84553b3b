// Side by side in one run: the two whole-file sound measures against a plain libsndfile read of the same
// file, and what the segment search adds to the resident size on a large multichannel file.
// Run a release build: sound_measures_bench [--seconds=N] [--surround-seconds=N] [benchmark flags].
//
// The long file is N seconds (600 by default) of 16-bit stereo at 48 kHz: every two seconds a decaying
// noise burst of 1.2 s, then silence, so that the segment search finds hundreds of sounds. The reference
// reads it whole in 8192-frame chunks with sf_readf_float and nothing else; FindSoundSegments and
// FileEnvelope each start from an emptied cache, so every iteration measures the file. Targets: each
// within 1.5× of the read.
//
// The memory check writes --surround-seconds (180 by default) of 12-channel 96 kHz 16-bit audio and reads
// the peak resident size (VmHWM, reset through /proc/self/clear_refs) around one FindSoundSegments call,
// and around a read that keeps the whole-file mono signal as a reference (4 bytes a frame: 69 MB for
// three minutes). Target: the segment search adds under 16 MB.

#include "BenchSupport.h"
#include "audio/SoundMeasures.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr sf_count_t kChunk = 8192;

struct Fixture {
    std::string folder;
    LibraryFile longFile;
    LibraryFile surroundFile;
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

// Writes `seconds` of 16-bit audio: a 1.2 s decaying noise burst every 2 s, quieter on later channels.
bool WriteBursts(const std::string& path, int rate, int channels, double seconds)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (channels > 2) info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const auto frames = static_cast<sf_count_t>(seconds * rate);
    std::vector<float> block(static_cast<size_t>(kChunk * channels));
    uint32_t noise = 12345u;
    bool ok = true;
    for (sf_count_t first = 0; ok && first < frames; first += kChunk) {
        const sf_count_t count = std::min(kChunk, frames - first);
        for (sf_count_t i = 0; i < count; ++i) {
            const double t = std::fmod(static_cast<double>(first + i) / rate, 2.0);
            const double level = t < 1.2 ? 0.7 * std::exp(-4.0 * t) : 0.0;
            for (int c = 0; c < channels; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
                block[static_cast<size_t>(i * channels + c)] = static_cast<float>(level * white / (1.0 + 0.1 * c));
            }
        }
        ok = sf_writef_float(file, block.data(), count) == count;
    }
    sf_close(file);
    return ok;
}

// The reference: every frame of the file through sf_readf_float, nothing done with it.
double PlainRead(const std::string& path)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0.0;
    std::vector<float> buffer(static_cast<size_t>(kChunk * info.channels));
    double touched = 0.0;
    sf_count_t got = 0;
    while ((got = sf_readf_float(file, buffer.data(), kChunk)) > 0) touched += buffer[0];
    sf_close(file);
    return touched;
}

// The whole-file mono signal kept in memory, the reference for the resident-size check.
size_t MonoCopyRead(const std::string& path)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0;
    std::vector<float> buffer(static_cast<size_t>(kChunk * info.channels));
    std::vector<float> mono;
    mono.reserve(static_cast<size_t>(info.frames));
    sf_count_t got = 0;
    while ((got = sf_readf_float(file, buffer.data(), kChunk)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < info.channels; ++c) sum += buffer[static_cast<size_t>(i * info.channels + c)];
            mono.push_back(sum / static_cast<float>(info.channels));
        }
    }
    sf_close(file);
    benchmark::DoNotOptimize(mono.data());
    return mono.size();
}

void LongPlainRead(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(PlainRead(TheFixture().longFile.path));
}

void LongFindSoundSegments(benchmark::State& state)
{
    const LibraryFile& file = TheFixture().longFile;
    size_t segments = 0;
    for (auto _ : state) {
        ClearSegmentMeasureCache();
        segments = FindSoundSegments(file, file.duration, 0.05f).size();
        benchmark::DoNotOptimize(segments);
    }
    state.counters["segments"] = static_cast<double>(segments);
}

void LongFileEnvelope(benchmark::State& state)
{
    const LibraryFile& file = TheFixture().longFile;
    size_t points = 0;
    for (auto _ : state) {
        ClearSegmentMeasureCache();
        points = FileEnvelope(file, 20.0f).size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}

// Resets the peak resident size to the current one; false where the kernel does not allow it.
bool ResetPeakResident()
{
    FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs == nullptr) return false;
    const bool ok = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && ok;
}

// Megabytes the peak resident size grows by while `work` runs.
template <typename Work>
double PeakGrowthMegabytes(Work work, bool& measured)
{
    measured = ResetPeakResident();
    const long before = StatusKilobytes("VmRSS");
    work();
    const long peak = StatusKilobytes("VmHWM");
    measured = measured && before >= 0 && peak >= 0;
    return static_cast<double>(peak - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 600.0);
    const double surroundSeconds = TakeNumberFlag(argc, argv, "--surround-seconds=", 180.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "qv-measures-bench-XXXXXX").string();
    if (ec || mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    fixture.folder = pattern;
    fixture.longFile.path = fixture.folder + "/long.wav";
    fixture.longFile.duration = static_cast<float>(seconds);
    fixture.surroundFile.path = fixture.folder + "/surround.rf64";
    fixture.surroundFile.duration = static_cast<float>(surroundSeconds);
    auto cleanUp = [&] { std::filesystem::remove_all(fixture.folder, ec); };

    // The memory check first, while nothing else has grown the process.
    if (!WriteBursts(fixture.surroundFile.path, 96000, 12, surroundSeconds)) {
        cleanUp();
        return 1;
    }
    std::printf("surround file: %.1f s of 12-channel 96 kHz 16-bit\n", surroundSeconds);
    PlainRead(fixture.surroundFile.path);  // into the page cache, like the runs below
    bool segmentsMeasured = false;
    bool copyMeasured = false;
    size_t segmentCount = 0;
    const auto started = std::chrono::steady_clock::now();
    const double segmentsGrowth = PeakGrowthMegabytes(
        [&] {
            ClearSegmentMeasureCache();
            segmentCount = FindSoundSegments(fixture.surroundFile, fixture.surroundFile.duration, 0.05f).size();
        },
        segmentsMeasured);
    const double segmentsSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t monoFrames = 0;
    const double copyGrowth = PeakGrowthMegabytes([&] { monoFrames = MonoCopyRead(fixture.surroundFile.path); },
                                                  copyMeasured);
    std::filesystem::remove(fixture.surroundFile.path, ec);

    if (!WriteBursts(fixture.longFile.path, 48000, 2, seconds)) {
        cleanUp();
        return 1;
    }
    std::printf("long file: %.1f s of stereo 48 kHz 16-bit\n", seconds);

    benchmark::RegisterBenchmark("long file/plain read", LongPlainRead)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("long file/FindSoundSegments", LongFindSoundSegments)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("long file/FileEnvelope", LongFileEnvelope)->Unit(benchmark::kMillisecond);

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    cleanUp();

    std::printf("\ntime against a plain libsndfile read of the same file:\n");
    const double read = reporter.Seconds("long file/plain read");
    for (const char* name : {"FindSoundSegments", "FileEnvelope"}) {
        const double measure = reporter.Seconds(std::string("long file/") + name);
        if (read > 0.0 && measure > 0.0) {
            const double ratio = measure / read;
            std::printf("  %-18s %8.1f ms  read %8.1f ms  = %.2fx (target: 1.5x or less%s)\n", name, measure * 1e3,
                        read * 1e3, ratio, ratio <= 1.5 ? "" : ", MISSED");
        }
    }
    std::printf("\npeak resident growth on the surround file (%zu segments, %.2f s):\n", segmentCount,
                segmentsSeconds);
    if (segmentsMeasured && copyMeasured) {
        std::printf("  FindSoundSegments %8.1f MB (target: under 16 MB%s)\n", segmentsGrowth,
                    segmentsGrowth < 16.0 ? "" : ", MISSED");
        std::printf("  whole-file mono copy %5.1f MB (%zu frames, for reference)\n", copyGrowth, monoFrames);
    } else {
        std::printf("  not measured: the peak resident size cannot be reset here\n");
    }
    return 0;
}
