// Region reads of many short sound files through our readers, against the least the same read can cost:
// sf_open + sf_seek + sf_readf_float of the same frames into one interleaved buffer. Run a release build:
// audio_read_bench [--files=N] [benchmark flags]. The default is 1,000 files.
//
// The files are written into a temporary folder before the run: 0.5 s of 16-bit stereo at 48 kHz each,
// different content per file. Every iteration reads the same region (0.1 s to 0.4 s) of every file, so
// one iteration is N opens, seeks, decodes and closes. Both sides keep their output buffers between reads,
// as a renderer that reads layer after layer does.

#include "BenchSupport.h"
#include "audio/SoundFileReader.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int kRate = 48000;
// 0.5 s is 24,000 frames. The region ends at frame 4,800 + 14,400 = 19,200, so it lies inside the
// file and a full read is possible.
constexpr int kFramesPerFile = kRate / 2;
constexpr float kStart = 0.1f;
constexpr float kDuration = 0.3f;
// The plain read uses these frame counts while the readers take the seconds above, so the two
// forms have to change together; the length checks in the loops compare against kRegionFrames.
constexpr sf_count_t kStartFrame = 4800;      // kStart × kRate
constexpr sf_count_t kRegionFrames = 14400;   // kDuration × kRate

struct Fixture {
    std::string folder;
    std::vector<std::string> paths;
};

// Benchmark functions receive only a State, so they reach the paths through this one object, which
// is built on the first call and lives until the program ends.
Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

// Stops at the first failure and returns false. The folder is stored before any file is written,
// so main can remove a half-filled one, and a path is added only once its file is complete.
bool WriteFiles(Fixture& fixture, int count)
{
    char pattern[] = "/tmp/qv-audio-read-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    fixture.folder = pattern;
    std::vector<short> frames(static_cast<size_t>(kFramesPerFile) * 2);
    for (int f = 0; f < count; ++f) {
        const double hz = 100.0 + 7.0 * f;
        for (int i = 0; i < kFramesPerFile; ++i) {
            const double phase = 2.0 * 3.141592653589793 * hz * i / kRate;
            // Left is a sine and right a cosine of the same phase, so the channels differ: frame 0
            // holds 0 and 16,000. That peak stays within the 16-bit range.
            frames[static_cast<size_t>(2 * i)] = static_cast<short>(std::lrint(16000.0 * std::sin(phase)));
            frames[static_cast<size_t>(2 * i + 1)] = static_cast<short>(std::lrint(16000.0 * std::cos(phase)));
        }
        char name[64];
        std::snprintf(name, sizeof name, "/sound_%04d.wav", f);
        const std::string path = fixture.folder + name;
        SF_INFO info = {};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file == nullptr) return false;
        // The result is kept so that the file is closed on both outcomes. sf_writef_short counts
        // frames, not single samples, hence no factor of two.
        const bool written = sf_writef_short(file, frames.data(), kFramesPerFile) == kFramesPerFile;
        sf_close(file);
        if (!written) return false;
        fixture.paths.push_back(path);
    }
    return true;
}

// Call it after the timing loop, when iterations() is the final total. An item is one file; its
// bytes are 14,400 frames × 2 channels × 4 bytes = 115,200, the same figure for the mono reader
// too.
void SetFileCounters(benchmark::State& state)
{
    const auto files = static_cast<int64_t>(TheFixture().paths.size());
    state.SetItemsProcessed(state.iterations() * files);
    state.SetBytesProcessed(state.iterations() * files * kRegionFrames * 2 * static_cast<int64_t>(sizeof(float)));
}

void PlainLibsndfile(benchmark::State& state)
{
    std::vector<float> interleaved;
    for (auto _ : state) {
        for (const std::string& path : TheFixture().paths) {
            // Cleared for each file: libsndfile wants the format field zero when it opens a file
            // for reading, and the previous open filled it in.
            SF_INFO info = {};
            SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
            if (file == nullptr) {
                state.SkipWithError("sf_open failed");
                return;
            }
            sf_seek(file, kStartFrame, SEEK_SET);
            interleaved.resize(static_cast<size_t>(kRegionFrames * info.channels));
            const sf_count_t got = sf_readf_float(file, interleaved.data(), kRegionFrames);
            sf_close(file);
            if (got != kRegionFrames) {
                state.SkipWithError("short read");
                return;
            }
            benchmark::DoNotOptimize(interleaved.data());
        }
    }
    SetFileCounters(state);
}

void OursStereo(benchmark::State& state)
{
    std::vector<float> left, right;
    for (auto _ : state) {
        for (const std::string& path : TheFixture().paths) {
            int32_t preRoll = 0;
            uint8_t stereo = 0;
            // A region of another length would not be the same work as the plain read, so it ends
            // the run as an error just as a failed call does.
            if (!ReadSourceRegionStereo(path, kStart, kDuration, 0.0f, 0.0f, kRate, left, right, preRoll, stereo) ||
                left.size() != static_cast<size_t>(kRegionFrames)) {
                state.SkipWithError("ReadSourceRegionStereo failed");
                return;
            }
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
    }
    SetFileCounters(state);
}

void OursAllChannels(benchmark::State& state)
{
    std::vector<std::vector<float>> channels;
    for (auto _ : state) {
        for (const std::string& path : TheFixture().paths) {
            int32_t preRoll = 0;
            int32_t count = 0;
            // The size test runs only after a successful read, because channels[0] needs at least
            // one channel to exist.
            if (!ReadSourceRegionAllChannels(path, kStart, kDuration, 0.0f, 0.0f, kRate, channels, preRoll, count) ||
                channels[0].size() != static_cast<size_t>(kRegionFrames)) {
                state.SkipWithError("ReadSourceRegionAllChannels failed");
                return;
            }
            benchmark::DoNotOptimize(channels[0].data());
        }
    }
    SetFileCounters(state);
}

void OursMono(benchmark::State& state)
{
    std::vector<float> mono;
    for (auto _ : state) {
        for (const std::string& path : TheFixture().paths) {
            int32_t preRoll = 0;
            if (!ReadSourceRegionMono(path, kStart, kDuration, 0.0f, 0.0f, kRate, mono, preRoll) ||
                mono.size() != static_cast<size_t>(kRegionFrames)) {
                state.SkipWithError("ReadSourceRegionMono failed");
                return;
            }
            benchmark::DoNotOptimize(mono.data());
        }
    }
    SetFileCounters(state);
}

}  // namespace

int main(int argc, char** argv)
{
    // Taken first, because ReportUnrecognizedArguments below refuses flags the benchmark library
    // does not know. That exit comes before any file is written.
    const int files = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 1000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    const bool written = WriteFiles(fixture, files);
    if (!written) std::fprintf(stderr, "cannot write the sound files under /tmp\n");
    if (written) {
        std::printf("%d files of 0.5 s 16-bit stereo at 48 kHz; each read takes %lld frames from frame %lld\n",
                    files, static_cast<long long>(kRegionFrames), static_cast<long long>(kStartFrame));

        benchmark::RegisterBenchmark("region/plain sf_readf_float", PlainLibsndfile)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("region/ReadSourceRegionStereo", OursStereo)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("region/ReadSourceRegionAllChannels", OursAllChannels)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("region/ReadSourceRegionMono", OursMono)->Unit(benchmark::kMillisecond);

        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        const auto& times = reporter.secondsPerIteration;
        const auto plain = times.find("region/plain sf_readf_float");
        // The reference is absent when a benchmark filter leaves it out; then there is nothing to
        // divide by and no table is printed.
        if (plain != times.end() && plain->second > 0.0) {
            std::printf("\nper file read (microseconds), and ours against plain libsndfile (target: 1.2 or less):\n");
            for (const auto& [name, seconds] : times) {
                // An iteration covers all files: 0.05 s over 1,000 files is 50 us each. The plain
                // row itself shows 1.00x.
                std::printf("  %-38s %8.2f us  %5.2fx\n", name.c_str(), seconds * 1e6 / files,
                            seconds / plain->second);
            }
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    // The folder name is empty only when mkdtemp failed. The error_code form reports failure
    // without throwing, so a failed removal does not change the exit status.
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return written ? 0 : 1;
}
