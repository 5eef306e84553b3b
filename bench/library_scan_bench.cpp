// Folder scans of a generated library against libsndfile doing the least of the same work, in the same
// process and on as many threads as the scan starts workers: a first scan (every file analysed, on the
// scan's own workers) against a full decode of every file (open, read every frame, a vectorised sum of
// squares for the RMS), and a rescan of the unchanged folder (every record reused) against a header-only
// pass (open, broadcast info, iXML chunk, close). The floors' threads claim files in turn as the scan's
// workers do. Run a release build: library_scan_bench [--files=N] [--repetitions=R] [--rounds=N]
// [benchmark flags].
// The library is N files (3,000 by default) of 0.5 to 3 s, mono 16-bit at 48 kHz and stereo 24-bit at
// 44.1 kHz, with category-prefixed names, a third of them with a broadcast-wave description. Each pass
// runs once untimed first; then the first scan and the full decode time one pass, the rescan and the
// header-only pass five, R times (7 by default), the repetitions shuffled together (the table). The
// summary after it times each scan and its floor in turn, the same passes a turn, N rounds (one for every
// CPU the process may use) after an untimed one, each round started on the next CPU: the rates are of
// the medians of the rounds (wall time), and each ratio is of CPU time, every thread of the process
// counted (the scans' waits in fsync when they write the index left out and printed beside), the mean of
// the middle half of the rounds' own (TimeInTurn). Targets: first scan at least 0.8x the full decode's
// CPU rate, rescan at least 0.8x the header-only pass's.
// Last, a large library (--large-files=N, 100,000 by default; 0 skips it) of short files: after an untimed
// first scan, three unchanged rescans of it each against reading every file's size and last-write time on
// as many threads (the least a rescan must do to know nothing changed), with the bytes the rescan wrote
// (the process's write calls, /proc/self/io) against the size of the index it writes: the medians, the
// ratio of wall times and of CPU times, and the bytes written per byte of index.

#include "BenchSupport.h"
#include "FsyncClock.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "library/SoundFileAnalysis.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Fixture {
    std::string root;
    std::string folder;
    std::string indexDir;
    std::vector<std::string> paths;
};

Fixture gFixture;
int32_t gWorkers = 0;  // the scan's worker threads for the library (0: the scan thread alone)

const char* const kPrefixes[] = {"AIRBlow", "DOORWood", "FOOTConc", "WATRSplsh", "MAGSpel", "AMBForst"};

bool MakeLibrary(int count) {
    char pattern[] = "/tmp/qv-scan-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    gFixture.root = pattern;
    gFixture.folder = gFixture.root + "/Sound Library";
    gFixture.indexDir = gFixture.root + "/index";
    fs::create_directories(gFixture.folder + "/sub");
    fs::create_directories(gFixture.indexDir);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    std::vector<float> samples;
    for (int i = 0; i < count; ++i) {
        const bool stereo = i % 2 == 1;
        SF_INFO info = {};
        info.samplerate = stereo ? 44100 : 48000;
        info.channels = stereo ? 2 : 1;
        info.format = SF_FORMAT_WAV | (stereo ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
        char name[128];
        std::snprintf(name, sizeof(name), "%s/%s_Take %04d.wav", i % 4 == 0 ? "sub" : ".",
                      kPrefixes[i % 6], i);
        const std::string path = gFixture.folder + "/" + name;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file == nullptr) return false;
        if (i % 3 == 0) {
            SF_BROADCAST_INFO bext = {};
            std::snprintf(bext.description, sizeof(bext.description), "Generated take %d for the scan bench", i);
            sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext));
        }
        const double seconds = 0.5 + 2.5 * static_cast<double>(i % 11) / 10.0;
        const auto frames = static_cast<sf_count_t>(seconds * info.samplerate);
        samples.resize(static_cast<size_t>(frames * info.channels));
        const double hz = 80.0 + 37.0 * (i % 97);
        for (sf_count_t f = 0; f < frames; ++f) {
            const float tone = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(f) / info.samplerate));
            for (int c = 0; c < info.channels; ++c) samples[static_cast<size_t>(f * info.channels + c)] = tone + noise(random);
        }
        sf_writef_float(file, samples.data(), frames);
        sf_close(file);
        gFixture.paths.push_back(path);
    }
    return true;
}

// One scan as the UI starts it, waited for; the finished index is dropped.
void RunScan(LibraryManager& manager) {
    StartLibraryScan(manager, gFixture.folder, 1, -1, 0);
    if (manager.scanThread.joinable()) manager.scanThread.join();
    std::lock_guard<std::mutex> lock(manager.scanMutex);
    manager.finishedScans.clear();
}

void BM_FirstScan(benchmark::State& state) {
    LibraryManager manager;
    manager.indexDir = gFixture.indexDir;
    const std::string index = LibraryIndexPath(gFixture.indexDir, "Sound Library");
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        fs::remove(index, ignored);
        state.ResumeTiming();
        RunScan(manager);
    }
    if (manager.indexedCount.load() != gFixture.paths.size()) state.SkipWithError("not every file was analysed");
    if (manager.lastScanWorkers.load() != gWorkers) state.SkipWithError("the scan started another number of workers than the floors");
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(gFixture.paths.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Rescan(benchmark::State& state) {
    LibraryManager manager;
    manager.indexDir = gFixture.indexDir;
    RunScan(manager);  // the index the rescans reuse
    for (auto _ : state) RunScan(manager);
    if (manager.reusedCount.load() != gFixture.paths.size()) state.SkipWithError("not every record was reused");
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(gFixture.paths.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// The sum of the squares of `count` samples, in eight float lanes that the compiler turns into vector
// instructions, the lanes added in double at the end.
double SumOfSquares(const float* samples, size_t count) {
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t k = 0; k < 8; ++k) lanes[k] += samples[i + k] * samples[i + k];
    }
    double sum = 0.0;
    for (; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    for (float lane : lanes) sum += lane;
    return sum;
}

// `work(path)` for every file of the library, on gWorkers threads that claim the files in turn as the
// scan's workers do (on the calling thread when there are no workers); the sum of what it returned.
template <typename Work>
double OverFiles(Work work, const std::vector<std::string>& paths = gFixture.paths) {
    std::vector<double> results(paths.size(), 0.0);
    std::atomic<size_t> next{0};
    const auto run = [&] {
        for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) results[i] = work(paths[i]);
    };
    if (gWorkers < 2) {
        run();
    } else {
        std::vector<std::thread> threads;
        for (int32_t w = 0; w < gWorkers; ++w) threads.emplace_back(run);
        for (std::thread& thread : threads) thread.join();
    }
    double total = 0.0;
    for (double result : results) total += result;
    return total;
}

// Open, read every frame, RMS of all samples.
double DecodeFile(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0.0;
    std::vector<float> block(static_cast<size_t>(4096 * info.channels));
    double sum = 0.0;
    sf_count_t read = 0;
    while ((read = sf_readf_float(file, block.data(), 4096)) > 0) {
        sum += SumOfSquares(block.data(), static_cast<size_t>(read * info.channels));
    }
    sf_close(file);
    return std::sqrt(sum / static_cast<double>(std::max<sf_count_t>(1, info.frames * info.channels)));
}

// Open, broadcast description and iXML chunk size, close.
double ReadHeader(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0.0;
    size_t seen = 0;
    SF_BROADCAST_INFO bext = {};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE) seen += strnlen(bext.description, 256);
    SF_CHUNK_INFO chunk = {};
    std::snprintf(chunk.id, sizeof(chunk.id), "iXML");
    chunk.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &chunk);
    if (it != nullptr && sf_get_chunk_size(it, &chunk) == SF_ERR_NO_ERROR) seen += chunk.datalen;
    sf_close(file);
    return static_cast<double>(seen);
}

void BM_FullDecode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(OverFiles(DecodeFile));
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(gFixture.paths.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HeaderOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(OverFiles(ReadHeader));
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(gFixture.paths.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// Bytes the process has handed to write calls so far (wchar of /proc/self/io), or -1.
long long BytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return -1;
}

// What a rescan must read of a file to know it is unchanged: its size and last-write second.
double SizeAndTime(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(fs::path(path), ec);
    return static_cast<double>(ec ? 0 : size) + static_cast<double>(FileLastWriteSeconds(path) & 1);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// The unchanged rescan of `count` short files against reading their sizes and times.
void LargeRescan(int count) {
    const std::string folder = gFixture.root + "/Large Library";
    const std::string indexDir = gFixture.root + "/large-index";
    fs::create_directories(folder);
    fs::create_directories(indexDir);
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(count));
    std::vector<short> samples(2400);  // 50 ms: more than one analysis block
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
    for (int i = 0; i < count; ++i) {
        char name[160];
        std::snprintf(name, sizeof(name), "%s/%03d/%s_Short %06d.wav", folder.c_str(), i / 1000, kPrefixes[i % 6], i);
        if (i % 1000 == 0) fs::create_directories(fs::path(name).parent_path());
        SF_INFO info = {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(name, SFM_WRITE, &info);
        if (file == nullptr) {
            std::printf("large rescan: the library could not be generated\n");
            return;
        }
        samples[0] = static_cast<short>(i);
        sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
        paths.push_back(name);
    }
    LibraryManager manager;
    manager.indexDir = indexDir;
    const auto scan = [&manager, &folder] {
        StartLibraryScan(manager, folder, 1, -1, 0);
        if (manager.scanThread.joinable()) manager.scanThread.join();
        std::lock_guard<std::mutex> lock(manager.scanMutex);
        manager.finishedScans.clear();
    };
    scan();  // the first scan: every file analysed, the index written
    const int32_t workers = gWorkers;
    gWorkers = ScanWorkerCount(paths.size(), manager.maxScanWorkers, std::thread::hardware_concurrency());
    benchmark::DoNotOptimize(OverFiles(SizeAndTime, paths));  // warm the file system's caches alike
    std::error_code ec;
    const double indexBytes = static_cast<double>(fs::file_size(LibraryIndexPath(indexDir, "Large Library"), ec));
    std::vector<double> scanWall, scanCpu, floorWall, floorCpu, written;
    bool allReused = true;
    for (int round = 0; round < 3; ++round) {
        const long long before = BytesWritten();
        double cpu = ProcessCpuClockSeconds();
        auto t0 = std::chrono::steady_clock::now();
        scan();
        scanWall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        scanCpu.push_back(ProcessCpuClockSeconds() - cpu);
        written.push_back(static_cast<double>(BytesWritten() - before));
        allReused = allReused && manager.reusedCount.load() == paths.size();
        cpu = ProcessCpuClockSeconds();
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(OverFiles(SizeAndTime, paths));
        floorWall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        floorCpu.push_back(ProcessCpuClockSeconds() - cpu);
    }
    const double threads = std::max<int32_t>(1, gWorkers);
    gWorkers = workers;
    std::printf("\nunchanged rescan of %d files (index %.1f MB), 3 rounds, medians; sizes and times read on %.0f thread%s:\n",
                count, indexBytes / 1e6, threads, threads == 1 ? "" : "s");
    if (!allReused) std::printf("  (not every record was reused: the figures are not of an unchanged rescan)\n");
    const double sw = Median(scanWall), fw = Median(floorWall), sc = Median(scanCpu), fc = Median(floorCpu);
    std::printf("  rescan %.2f s wall, %.2f s CPU   sizes and times %.3f s wall, %.3f s CPU   ratio %.1fx wall, %.1fx CPU\n",
                sw, sc, fw, fc, fw > 0 ? sw / fw : 0.0, fc > 0 ? sc / fc : 0.0);
    std::printf("  written %.1f MB, %.2f bytes per byte of index\n", Median(written) / 1e6,
                indexBytes > 0 ? Median(written) / indexBytes : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 3000));
    const RatioRuns runs = TakeRatioRuns(argc, argv, 1, 7);
    const int rounds = static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", RoundsOverCpus(8)));
    const int largeFiles = static_cast<int>(TakeNumberFlag(argc, argv, "--large-files=", 100000));
    // The rescan and the header-only pass take a tenth of the first scan's time: five passes a repetition.
    RatioRuns shortRuns = runs;
    shortRuns.iterations = 5 * runs.iterations;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!MakeLibrary(files)) {
        std::fprintf(stderr, "library_scan_bench: the library could not be generated\n");
        return 1;
    }
    GetLibraryManager();  // the word tables the scan's summaries use, built before the timed runs
    {
        LibraryManager manager;
        gWorkers = ScanWorkerCount(gFixture.paths.size(), manager.maxScanWorkers, std::thread::hardware_concurrency());
        // The untimed warm-up of every pass: one scan and one pass of each floor.
        manager.indexDir = gFixture.indexDir;
        RunScan(manager);
        std::error_code ignored;
        fs::remove(LibraryIndexPath(gFixture.indexDir, "Sound Library"), ignored);
        benchmark::DoNotOptimize(OverFiles(DecodeFile));
        benchmark::DoNotOptimize(OverFiles(ReadHeader));
    }

    runs.Apply(benchmark::RegisterBenchmark("FirstScan", BM_FirstScan))->Unit(benchmark::kMillisecond)->UseRealTime();
    runs.Apply(benchmark::RegisterBenchmark("FullDecode", BM_FullDecode))->Unit(benchmark::kMillisecond)->UseRealTime();
    shortRuns.Apply(benchmark::RegisterBenchmark("Rescan", BM_Rescan))->Unit(benchmark::kMillisecond)->UseRealTime();
    shortRuns.Apply(benchmark::RegisterBenchmark("HeaderOnly", BM_HeaderOnly))->Unit(benchmark::kMillisecond)->UseRealTime();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The ratios: each scan and its floor in turn, round by round (the first scan with a full decode, one
    // pass each a turn; the rescan with the header-only pass, five), the rounds going round the CPUs, and
    // the mean of the middle half of the rounds' own ratios (TimeInTurn), in the CPU time of every thread
    // of the process. All four run on several threads, and on a machine that other work keeps busy the
    // wall time of a pass is decided by how many CPUs its threads found free, which the two sides of a
    // round do not meet alike; the work each pass does on its threads is what the ratio compares. The
    // scans also write the index and wait for the disk (fsync), which no floor does: that wait, timed on
    // its own (FsyncClock.h), is printed beside the ratio and not counted in it (it moves tenfold with
    // what else the machine writes).
    LibraryManager first;
    first.indexDir = gFixture.indexDir;
    const std::string index = LibraryIndexPath(gFixture.indexDir, "Sound Library");
    const std::vector<TurnSide> firstSides = {
        {"scan",
         [&first] {
             RunScan(first);
             return first.indexedCount.load() == gFixture.paths.size();
         },
         [&index] {
             std::error_code ignored;
             fs::remove(index, ignored);
         }},
        {"floor", [] { return OverFiles(DecodeFile) >= 0.0; }, {}}};
    LibraryManager again;
    again.indexDir = gFixture.indexDir;
    const std::vector<TurnSide> againSides = {
        {"scan",
         [&again] {
             RunScan(again);
             return again.reusedCount.load() == gFixture.paths.size();
         },
         {}},
        {"floor", [] { return OverFiles(ReadHeader) >= 0.0; }, {}}};
    const TurnTimes firstTimes = TimeInTurn(firstSides, rounds, 1, FsyncSeconds);
    const TurnTimes againTimes = TimeInTurn(againSides, rounds, static_cast<int>(shortRuns.iterations), FsyncSeconds);

    const double n = static_cast<double>(files);
    const auto rate = [n](const TurnTimes& times, const char* name) {
        const double seconds = times.MedianWall(name);
        return seconds > 0.0 ? n / seconds : 0.0;
    };
    // The scan's median wait in fsync per pass, in milliseconds.
    const auto fsyncMs = [](const TurnTimes& times) { return 1e3 * times.MedianWaited("scan"); };
    const int32_t threads = std::max<int32_t>(1, gWorkers);
    std::printf("\n%d files, %u hardware threads; the scan and the floors on %d thread%s each; %d rounds of each scan "
                "and its floor in turn, each round starting on the next CPU: rates of the rounds' median wall times, "
                "each ratio of CPU time (every thread of the process; the scan's fsync waits left out, their median "
                "per pass beside it), the mean of the middle half of the rounds' own ratios\n",
                files, std::thread::hardware_concurrency(), threads, threads == 1 ? "" : "s", rounds);
    if (firstTimes.failed.empty()) {
        std::printf("first scan   %9.0f files/s   full decode (%d threads) %9.0f files/s   CPU-time ratio %.2f (target >= "
                    "0.80)   fsync %.0f ms\n",
                    rate(firstTimes, "scan"), threads, rate(firstTimes, "floor"),
                    firstTimes.ProcessCpuRatio("floor", "scan"), fsyncMs(firstTimes));
    } else {
        std::printf("first scan: the %s pass failed\n", firstTimes.failed.c_str());
    }
    if (againTimes.failed.empty()) {
        std::printf("rescan       %9.0f files/s   header only (%d threads) %9.0f files/s   CPU-time ratio %.2f (target >= "
                    "0.80)   fsync %.0f ms\n",
                    rate(againTimes, "scan"), threads, rate(againTimes, "floor"),
                    againTimes.ProcessCpuRatio("floor", "scan"), fsyncMs(againTimes));
    } else {
        std::printf("rescan: the %s pass failed\n", againTimes.failed.c_str());
    }
    if (largeFiles > 0) LargeRescan(largeFiles);

    std::error_code ignored;
    fs::remove_all(gFixture.root, ignored);
    return 0;
}
