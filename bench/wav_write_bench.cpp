// Writing 24-bit broadcast WAV files through our writers against libsndfile writing the same frames, side by
// side in one run and one folder: stereo (WriteBWFStereo) and 5.1 (WriteBWFMulti with its channel mask)
// against sf_writef_float into a 24-bit WAV (WAVEX for six channels), fed in 8192-frame interleaved blocks
// as our writers are. Run a release build: wav_write_bench [--seconds=N] [benchmark flags]; the default is
// 600 s (ten minutes) at 48 kHz. Each written file is removed after its iteration, outside the timing.
// Prints MB/s of sample data for each and our ratio (target: 1.0 or more, at least as fast as libsndfile).

#include "BenchSupport.h"
#include "export/BroadcastWav.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int64_t kBlockFrames = 8192;

// Input shared by all four benchmarks. main fills it once before they run and they take it by
// const reference, so both writers get the same samples.
struct Fixture {
    std::string folder;
    std::vector<std::vector<float>> channels;  // six channels; the stereo runs use the first two
    int64_t frames = 0;
};

// The benchmark functions receive only a State, so they reach the input through this static.
// MakeFixture must have succeeded first: OursStereo indexes channels[0] and channels[1] without
// checking.
Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

// Makes the folder and six sine channels, all in memory, so that no sample generation falls inside
// a timed loop. At 600 s each channel has 28,800,000 frames, about 691 MB of floats for the six.
// On failure the folder string stays empty, which tells main there is nothing to remove.
bool MakeFixture(Fixture& fixture, double seconds)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/qv-wav-write-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    fixture.folder = pattern;
    fixture.frames = static_cast<int64_t>(seconds * kRate);
    for (int c = 0; c < 6; ++c) {
        std::vector<float> samples(static_cast<size_t>(fixture.frames));
        // Each channel gets its own pitch, from 110 Hz for the first to 660 Hz for the sixth.
        const double hz = 110.0 * (c + 1);
        for (int64_t i = 0; i < fixture.frames; ++i) {
            samples[static_cast<size_t>(i)] =
                0.7f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / kRate));
        }
        fixture.channels.push_back(std::move(samples));
    }
    return true;
}

// Counts three bytes per 24-bit sample and leaves out headers. A 600 s stereo file is 28,800,000 ×
// 2 × 3 = 172.8 MB, multiplied by the iterations run.
void SetRate(benchmark::State& state, int channels)
{
    const double bytes = static_cast<double>(TheFixture().frames) * channels * 3;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * static_cast<int64_t>(state.iterations()));
}

// Deletes the file with the clock stopped, so the next iteration creates a new file instead of
// overwriting an old one.
void RemoveOutside(benchmark::State& state, const std::string& path)
{
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
}

void Libsndfile(benchmark::State& state, int channels)
{
    const Fixture& fixture = TheFixture();
    const std::string path = fixture.folder + "/libsndfile.wav";
    // Allocated once, before the timed loop; each block reuses it.
    std::vector<float> interleaved(static_cast<size_t>(kBlockFrames * channels));
    for (auto _ : state) {
        SF_INFO info = {};
        info.samplerate = kRate;
        info.channels = channels;
        info.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file == nullptr) {
            state.SkipWithError("libsndfile cannot open the file");
            break;
        }
        for (int64_t done = 0; done < fixture.frames;) {
            // The last block may be short: 28,800,000 frames make 3515 full blocks and one of
            // 5120.
            const int64_t block = std::min(kBlockFrames, fixture.frames - done);
            for (int c = 0; c < channels; ++c) {
                const float* source = fixture.channels[static_cast<size_t>(c)].data() + done;
                // Sample i of channel c goes to i * channels + c, so with six channels frame 2 of
                // channel 1 lands at index 13. This interleaving is part of the measured time.
                for (int64_t i = 0; i < block; ++i) interleaved[static_cast<size_t>(i * channels + c)] = source[i];
            }
            sf_writef_float(file, interleaved.data(), block);
            done += block;
        }
        // Closing stays inside the timing, since it completes the file.
        sf_close(file);
        RemoveOutside(state, path);
    }
    SetRate(state, channels);
}

void LibsndfileStereo(benchmark::State& state) { Libsndfile(state, 2); }
void LibsndfileSix(benchmark::State& state) { Libsndfile(state, 6); }

void OursStereo(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    const std::string path = fixture.folder + "/ours.wav";
    for (auto _ : state) {
        if (!WriteBWFStereo(path, fixture.channels[0].data(), fixture.channels[1].data(), fixture.frames, kRate, 1.0,
                            "bench")) {
            state.SkipWithError("WriteBWFStereo failed");
            // The loop has to be left after SkipWithError; the library does not end a range-for
            // loop by itself.
            break;
        }
        RemoveOutside(state, path);
    }
    SetRate(state, 2);
}

void OursSix(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    const std::string path = fixture.folder + "/ours.wav";
    for (auto _ : state) {
        // 63 sets the six lowest mask bits, one for each channel of the 5.1 layout.
        if (!WriteBWFMulti(path, fixture.channels, 63, kRate, 1.0, "bench", false, true)) {
            state.SkipWithError("WriteBWFMulti failed");
            break;
        }
        RemoveOutside(state, path);
    }
    SetRate(state, 6);
}

}  // namespace

int main(int argc, char** argv)
{
    // Taken before the library's own parsing, because ReportUnrecognizedArguments ends the run on
    // an argument the library does not know.
    const double seconds = TakeNumberFlag(argc, argv, "--seconds=", 600);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    const bool made = MakeFixture(fixture, seconds);
    if (!made) std::fprintf(stderr, "cannot make a folder under /tmp\n");
    if (made) {
        std::printf("%.0f s of 48 kHz audio written as 24-bit PCM into %s\n", seconds, fixture.folder.c_str());
        // Order matters: each pair has libsndfile at the even index and our writer at the odd one.
        // The same strings are used to register the runs and to look up their times below.
        const char* names[4] = {"stereo/libsndfile sf_writef_float", "stereo/WriteBWFStereo",
                                "5.1/libsndfile sf_writef_float", "5.1/WriteBWFMulti"};
        // A fixed count of three files per benchmark replaces the library's own choice of
        // iterations.
        benchmark::RegisterBenchmark(names[0], LibsndfileStereo)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark(names[1], OursStereo)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark(names[2], LibsndfileSix)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark(names[3], OursSix)->Unit(benchmark::kMillisecond)->Iterations(3);

        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        std::printf("\nsample data written per second, and ours against libsndfile (target: 1.0 or more):\n");
        for (int pair = 0; pair < 2; ++pair) {
            const double channels = pair == 0 ? 2.0 : 6.0;
            const double megabytes = static_cast<double>(fixture.frames) * channels * 3.0 / 1e6;
            const double theirs = reporter.Seconds(names[2 * pair]);
            const double ours = reporter.Seconds(names[2 * pair + 1]);
            // Skips a pair without two positive times, which also keeps the divisions below from
            // dividing by zero.
            if (theirs <= 0.0 || ours <= 0.0) continue;
            std::printf("  %-36s %9.1f MB/s\n", names[2 * pair], megabytes / theirs);
            // The ratio divides times, so theirs is on top: 0.5 s against our 0.4 s gives 1.25,
            // meaning ours is faster.
            std::printf("  %-36s %9.1f MB/s  ratio %.2f\n", names[2 * pair + 1], megabytes / ours, theirs / ours);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return made ? 0 : 1;
}
