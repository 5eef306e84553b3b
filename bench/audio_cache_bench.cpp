// Side by side in one run: the decoded-audio cache and the waveform summaries against what they stand in
// for.
//   - A miss: GetDecodedAudio decoding a 10 s stereo region of a 44.1 kHz file to 48 kHz, against
//     sf_readf_float of the same frames plus libsoxr at high quality (target: at most 2x the time).
//   - A hit of that entry against memcpy of the same bytes (target: at most 1.2x).
//   - Four threads hitting one 30 s entry at once against one thread (target: at least 2x the hits per
//     second on 4 or more cores; the copy runs outside the cache's lock).
//   - LoadWaveformPeaks of a 200 s stereo file against a plain read of the whole file (target: at most
//     1.3x).
// Run a release build: audio_cache_bench [--scale=F] [benchmark flags]; --scale shrinks every length
// (the smoke test runs a twentieth).

#include "BenchSupport.h"
#include "audio/DecodedAudioCache.h"
#include "audio/WaveformPeaks.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times cache misses, cache hits and peak summaries against plain libsndfile, soxr and memcpy work
// on the same data, and then measures how hits scale with threads. main sizes the shared Setup,
// writes three test files and runs the benchmarks in pairs, one for our code and one for its
// reference. HitsPerSecond runs outside the benchmark library, after main has emptied the cache
// and decoded the shared entry again. Both halves of a pair must cover the same file, region and
// rate, or their ratio says nothing.
constexpr int kFileRate = 44100;
constexpr int kTargetRate = 48000;

// Filled by main before any benchmark runs and only read afterwards, which lets the worker threads
// share it without a lock.
struct Setup {
    std::string folder;
    std::string regionFile;  // stereo 44.1 kHz, 24-bit, three times the region long
    std::string peaksFile;   // stereo 48 kHz, 24-bit
    float regionStart = 0.0f;
    float regionSeconds = 10.0f;
    float entrySeconds = 30.0f;  // the entry four threads hit at once (48 kHz file)
    std::string entryFile;
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

// Tones under noise, so nothing in the file is trivially compressible or silent.
bool WriteStereo(const std::string& path, int rate, double seconds)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    // Thirty seconds at 44.1 kHz is 1323000 frames: 161 full blocks of 8192 and a last one of
    // 4088.
    const auto frames = static_cast<int64_t>(seconds * rate);
    std::vector<float> block(2 * 8192);
    uint32_t noise = 1u;
    bool ok = true;
    for (int64_t first = 0; ok && first < frames; first += 8192) {
        const int64_t count = std::min<int64_t>(8192, frames - first);
        for (int64_t i = 0; i < count; ++i) {
            // Time counts from the start of the file, not of the block, so the tones run on across
            // block borders without a jump.
            const double t = static_cast<double>(first + i) / rate;
            noise = noise * 1664525u + 1013904223u;
            const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            // Frames are interleaved, left at 2i and right at 2i + 1. The peaks stay within 0.35
            // and 0.25, so the 24-bit file does not clip.
            block[static_cast<size_t>(2 * i)] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.05 * white);
            block[static_cast<size_t>(2 * i + 1)] =
                static_cast<float>(0.2 * std::sin(2.0 * M_PI * 331.0 * t) - 0.05 * white);
        }
        // A short write ends the loop, and the file is still closed before false is returned.
        ok = sf_writef_float(file, block.data(), count) == count;
    }
    sf_close(file);
    return ok;
}

// ---- decoded audio ------------------------------------------------------------------------------------

void MissOurs(benchmark::State& state)
{
    const Setup& s = TheSetup();
    std::vector<float> left, right;
    int32_t rate = 0;
    uint8_t stereo = 0;
    for (auto _ : state) {
        // Emptying the cache before each call makes every iteration decode; the pause keeps the
        // clearing out of the result.
        state.PauseTiming();
        ClearDecodedAudioCache();
        state.ResumeTiming();
        if (!GetDecodedAudio(s.regionFile, s.regionStart, s.regionSeconds, kTargetRate, true, left, right, rate,
                             stereo)) {
            state.SkipWithError("GetDecodedAudio failed");
            return;
        }
        benchmark::DoNotOptimize(left.data());
    }
}

// The same frames with sf_readf_float in one call, then one two-channel soxr HQ conversion fed in
// blocks of 64k frames.
void MissReference(benchmark::State& state)
{
    const Setup& s = TheSetup();
    // Rounded to whole frames of the file's own rate: a 10 s region starting at 10 s is 441000
    // frames from frame 441000.
    const auto startFrame = static_cast<sf_count_t>(std::llround(static_cast<double>(s.regionStart) * kFileRate));
    const auto frames = static_cast<sf_count_t>(std::llround(static_cast<double>(s.regionSeconds) * kFileRate));
    std::vector<float> input;
    // Room for the converted length plus 64 spare frames, in two channels. Multiplying before
    // dividing keeps it exact: 441000 * 48000 / 44100 = 480000.
    std::vector<float> output(static_cast<size_t>(2 * (frames * kTargetRate / kFileRate + 64)));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread, so the reference does not gain from extra cores.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    for (auto _ : state) {
        SF_INFO info = {};
        SNDFILE* file = sf_open(s.regionFile.c_str(), SFM_READ, &info);
        if (file == nullptr) {
            state.SkipWithError("sf_open failed");
            return;
        }
        sf_seek(file, startFrame, SEEK_SET);
        // Allocates in the first iteration only, as the size stays the same afterwards.
        input.resize(static_cast<size_t>(2 * frames));
        const sf_count_t got = sf_readf_float(file, input.data(), frames);
        sf_close(file);
        soxr_error_t error = nullptr;
        // A new converter for each iteration, because the previous one has been drained to its
        // end. Its set-up is part of the timed work.
        soxr_t soxr = soxr_create(kFileRate, kTargetRate, 2, &error, &io, &quality, &runtime);
        if (soxr == nullptr || error != nullptr) {
            state.SkipWithError("soxr_create failed");
            return;
        }
        size_t read = 0;
        size_t written = 0;
        const size_t capacity = output.size() / 2;
        bool draining = false;
        while (error == nullptr && written < capacity) {
            // For 441000 frames this gives six blocks of 65536, one of 47784 and then 0, which
            // marks the end of the input.
            const size_t block = std::min<size_t>(65536, static_cast<size_t>(got) - read);
            // Once set, draining stays set. soxr takes a null input as the end of the stream and
            // then releases the frames it still holds.
            draining = draining || block == 0;
            size_t used = 0;
            size_t done = 0;
            error = soxr_process(soxr, draining ? nullptr : input.data() + 2 * read, block, &used,
                                 output.data() + 2 * written, capacity - written, &done);
            // soxr may take fewer frames than offered, so read advances by what it used and the
            // rest is offered again.
            read += used;
            written += done;
            // While input remains, a call may return nothing because the filter is still filling;
            // only when draining does an empty result mean the end.
            if (draining && done == 0) break;
        }
        soxr_delete(soxr);
        benchmark::DoNotOptimize(output.data());
        benchmark::DoNotOptimize(written);
    }
}

void HitOurs(benchmark::State& state)
{
    const Setup& s = TheSetup();
    std::vector<float> left, right;
    int32_t rate = 0;
    uint8_t stereo = 0;
    // Fills the cache entry and sizes both vectors before timing starts, so the loop measures
    // hits. The arguments must match those in the loop.
    GetDecodedAudio(s.regionFile, s.regionStart, s.regionSeconds, kTargetRate, true, left, right, rate, stereo);
    for (auto _ : state) {
        GetDecodedAudio(s.regionFile, s.regionStart, s.regionSeconds, kTargetRate, true, left, right, rate, stereo);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        // Makes the compiler treat the copied samples as used, so no copy can be dropped as dead
        // work.
        benchmark::ClobberMemory();
    }
    // At full scale one iteration counts 2 * 480000 floats, or 3.84 MB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>((left.size() + right.size()) * sizeof(float)));
}

// memcpy of the same two channels into buffers the caller keeps, as a hit's caller does.
void HitReference(benchmark::State& state)
{
    const Setup& s = TheSetup();
    std::vector<float> sourceLeft, sourceRight;
    int32_t rate = 0;
    uint8_t stereo = 0;
    GetDecodedAudio(s.regionFile, s.regionStart, s.regionSeconds, kTargetRate, true, sourceLeft, sourceRight, rate,
                    stereo);
    // Allocated and zeroed before timing, so the loop measures the copy and not the first touch of
    // new memory.
    std::vector<float> left(sourceLeft.size()), right(sourceRight.size());
    for (auto _ : state) {
        std::memcpy(left.data(), sourceLeft.data(), sourceLeft.size() * sizeof(float));
        std::memcpy(right.data(), sourceRight.data(), sourceRight.size() * sizeof(float));
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>((left.size() + right.size()) * sizeof(float)));
}

// Hits per second of one entry with `threads` threads hitting it at once for about `seconds`.
double HitsPerSecond(int threads, double seconds)
{
    const Setup& s = TheSetup();
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> hits{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Each worker has its own output buffers, so the threads share nothing but the cache
            // and the flags.
            std::vector<float> left, right;
            int32_t rate = 0;
            uint8_t stereo = 0;
            // Counted locally and added once at the end, because a shared counter bumped on every
            // hit would make the threads contend with each other.
            long mine = 0;
            while (!go.load()) std::this_thread::yield();
            // A relaxed load is enough: the flag carries no other data, and seeing it a little
            // late only adds a hit that is still timed.
            while (!stop.load(std::memory_order_relaxed)) {
                GetDecodedAudio(s.entryFile, 0.0f, s.entrySeconds, kTargetRate, true, left, right, rate, stereo);
                benchmark::DoNotOptimize(left.data());
                ++mine;
            }
            hits.fetch_add(mine);
        });
    }
    // Workers created so far spin on go, so the cost of creating threads falls before the clock
    // starts.
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& worker : workers) worker.join();
    // Read after the joins, so hits that finish after stop are counted together with their time.
    // 500 hits in 2.01 s give about 249 per second, not 250.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(hits.load()) / elapsed;
}

// ---- waveform summaries -----------------------------------------------------------------------------------

void PeaksOurs(benchmark::State& state)
{
    const Setup& s = TheSetup();
    for (auto _ : state) {
        // Without the clearing, later iterations could find the summary already made instead of
        // reading the file.
        state.PauseTiming();
        ClearWaveformPeakCache();
        state.ResumeTiming();
        LoadWaveformPeaks(s.peaksFile.c_str());
        // The load's outcome is checked by looking the summary up. The lookup falls inside the
        // timed part too.
        if (!FindWaveformPeaks(s.peaksFile)) {
            state.SkipWithError("LoadWaveformPeaks failed");
            return;
        }
    }
}

// The whole file through sf_readf_float in blocks of 8192 frames into one reused buffer.
void PeaksReference(benchmark::State& state)
{
    const Setup& s = TheSetup();
    std::vector<float> buffer(2 * 8192);
    for (auto _ : state) {
        SF_INFO info = {};
        SNDFILE* file = sf_open(s.peaksFile.c_str(), SFM_READ, &info);
        if (file == nullptr) {
            state.SkipWithError("sf_open failed");
            return;
        }
        sf_count_t total = 0;
        sf_count_t got = 0;
        // A full-scale file of 9600000 frames takes 1172 reads, the last one short, and one more
        // that returns 0 and ends the loop.
        while ((got = sf_readf_float(file, buffer.data(), 8192)) > 0) {
            total += got;
            benchmark::DoNotOptimize(buffer.data());
        }
        sf_close(file);
        benchmark::DoNotOptimize(total);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Values above 1 are cut to 1, so the flag can only shrink the run: 0.05 gives a 0.5 s region,
    // a 1.5 s entry and 10 s for the peaks.
    const double scale = std::min(TakeNumberFlag(argc, argv, "--scale=", 1.0), 1.0);
    Setup& s = TheSetup();
    char folder[] = "/tmp/qv-audio-cache-bench-XXXXXX";
    // mkdtemp fills in the X characters in place and creates the folder, so each run works in a
    // folder of its own.
    if (mkdtemp(folder) == nullptr) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    s.folder = folder;
    s.regionSeconds = static_cast<float>(10.0 * scale);
    // The region starts one region length into a file three times as long, so it is the middle
    // third, with audio on both sides.
    s.regionStart = s.regionSeconds;
    s.entrySeconds = static_cast<float>(30.0 * scale);
    const double peaksSeconds = 200.0 * scale;
    s.regionFile = s.folder + "/region44k.wav";
    s.entryFile = s.folder + "/entry48k.wav";
    s.peaksFile = s.folder + "/peaks48k.wav";
    if (!WriteStereo(s.regionFile, kFileRate, 3.0 * s.regionSeconds) ||
        !WriteStereo(s.entryFile, kTargetRate, s.entrySeconds) || !WriteStereo(s.peaksFile, kTargetRate, peaksSeconds)) {
        std::fprintf(stderr, "cannot write the test files under %s\n", folder);
        return 1;
    }
    std::printf("region %.1f s stereo 44.1 kHz -> 48 kHz; shared entry %.1f s; summary of %.1f s stereo\n",
                static_cast<double>(s.regionSeconds), static_cast<double>(s.entrySeconds), peaksSeconds);

    // Wall-clock time also counts waiting on file reads, which CPU time would leave out. The names
    // are the keys that ratio looks up below.
    benchmark::RegisterBenchmark("miss/GetDecodedAudio", MissOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("miss/sf_readf_float+soxr HQ", MissReference)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("hit/GetDecodedAudio", HitOurs)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("hit/memcpy", HitReference)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("peaks/LoadWaveformPeaks", PeaksOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("peaks/sf_readf_float", PeaksReference)->Unit(benchmark::kMillisecond)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The shared entry, decoded once, then hit by one and by four threads.
    ClearDecodedAudioCache();
    {
        std::vector<float> left, right;
        int32_t rate = 0;
        uint8_t stereo = 0;
        GetDecodedAudio(s.entryFile, 0.0f, s.entrySeconds, kTargetRate, true, left, right, rate, stereo);
    }
    // Two seconds at full scale and at least 0.2 s, so a scale of 0.05 does not shrink the window
    // to 0.1 s and a handful of hits.
    const double window = std::max(0.2, 2.0 * scale);
    // The two measurements run one after the other, so the single thread has the cache to itself.
    const double one = HitsPerSecond(1, window);
    const double four = HitsPerSecond(4, window);
    // May be 0 when the count is unknown; the run then takes the branch without a target.
    const unsigned cores = std::thread::hardware_concurrency();

    auto ratio = [&](const char* ours, const char* reference) {
        const double a = reporter.Seconds(ours);
        const double b = reporter.Seconds(reference);
        // Zero stands for a missing result, for example when a filter left out one of the pair.
        // line prints it as NOT RUN.
        return a > 0.0 && b > 0.0 ? a / b : 0.0;
    };
    auto line = [](const char* what, double value, double target, bool atMost) {
        const bool met = atMost ? value <= target : value >= target;
        // The zero test comes first because 0 would otherwise pass an "at most" target. A ratio of
        // 1.80 against at most 2.0 prints no remark, and 2.30 prints MISSED.
        std::printf("  %-52s %.2fx (target: %s %.1fx%s)\n", what, value, atMost ? "at most" : "at least", target,
                    value <= 0.0 ? ", NOT RUN" : (met ? "" : ", MISSED"));
    };
    std::printf("\ntime against the reference (lower is better) and hit rates:\n");
    line("miss: GetDecodedAudio / (sf_readf_float + soxr HQ)", ratio("miss/GetDecodedAudio", "miss/sf_readf_float+soxr HQ"), 2.0, true);
    line("hit: GetDecodedAudio / memcpy", ratio("hit/GetDecodedAudio", "hit/memcpy"), 1.2, true);
    line("peaks: LoadWaveformPeaks / sf_readf_float", ratio("peaks/LoadWaveformPeaks", "peaks/sf_readf_float"), 1.3, true);
    std::printf("  hits of one %.1f s stereo entry: 1 thread %.0f/s, 4 threads %.0f/s (%u cores)\n",
                static_cast<double>(s.entrySeconds), one, four, cores);
    if (cores >= 4) {
        // The one target where more is better: 250 hits per second alone and 600 with four threads
        // is 2.40x, which meets it.
        line("4 threads / 1 thread (hits per second)", one > 0.0 ? four / one : 0.0, 2.0, false);
    } else {
        std::printf("  4 threads / 1 thread: %.2fx (fewer than 4 cores: no target)\n", one > 0.0 ? four / one : 0.0);
    }

    std::error_code ignored;
    // The error code overload does not throw on a file system error, so a failed clean-up does not
    // end the run badly after the results are printed.
    std::filesystem::remove_all(s.folder, ignored);
    return 0;
}
