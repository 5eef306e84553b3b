// Folder scans of a generated library against libsndfile doing the least of the same work on one
// thread, in the same process: a first scan (every file analysed, on the scan's own workers) against a
// full decode of every file (open, read every frame, RMS), and a rescan of the unchanged folder (every
// record reused) against a header-only pass (open, broadcast info, iXML chunk, close). Run a release
// build: library_scan_bench [--files=N] [benchmark flags]. The library is N files (3,000 by default) of
// 0.5 to 3 s, mono 16-bit at 48 kHz and stereo 24-bit at 44.1 kHz, with category-prefixed names, a third
// of them with a broadcast-wave description. Targets: first scan at least 0.8x the full-decode rate,
// rescan at least 0.8x the header-only rate (the summary after the table).

#include "BenchSupport.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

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

void BM_FullDecodeOneThread(benchmark::State& state) {
    std::vector<float> block;
    for (auto _ : state) {
        double total = 0.0;
        for (const std::string& path : gFixture.paths) {
            SF_INFO info = {};
            SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
            if (file == nullptr) continue;
            block.resize(static_cast<size_t>(4096 * info.channels));
            double sum = 0.0;
            sf_count_t read = 0;
            while ((read = sf_readf_float(file, block.data(), 4096)) > 0) {
                for (sf_count_t i = 0; i < read * info.channels; ++i) sum += block[static_cast<size_t>(i)] * block[static_cast<size_t>(i)];
            }
            sf_close(file);
            total += std::sqrt(sum / static_cast<double>(std::max<sf_count_t>(1, info.frames * info.channels)));
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(gFixture.paths.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HeaderOnlyOneThread(benchmark::State& state) {
    for (auto _ : state) {
        size_t seen = 0;
        for (const std::string& path : gFixture.paths) {
            SF_INFO info = {};
            SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
            if (file == nullptr) continue;
            SF_BROADCAST_INFO bext = {};
            if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE) seen += strnlen(bext.description, 256);
            SF_CHUNK_INFO chunk = {};
            std::snprintf(chunk.id, sizeof(chunk.id), "iXML");
            chunk.id_size = 4;
            SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &chunk);
            if (it != nullptr && sf_get_chunk_size(it, &chunk) == SF_ERR_NO_ERROR) seen += chunk.datalen;
            sf_close(file);
        }
        benchmark::DoNotOptimize(seen);
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(gFixture.paths.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 3000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!MakeLibrary(files)) {
        std::fprintf(stderr, "library_scan_bench: the library could not be generated\n");
        return 1;
    }
    GetLibraryManager();  // the word tables the scan's summaries use, built before the timed runs

    benchmark::RegisterBenchmark("FirstScan", BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
    benchmark::RegisterBenchmark("FullDecodeOneThread", BM_FullDecodeOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
    benchmark::RegisterBenchmark("Rescan", BM_Rescan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
    benchmark::RegisterBenchmark("HeaderOnlyOneThread", BM_HeaderOnlyOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double n = static_cast<double>(files);
    const auto rate = [&](const char* name) {
        const double seconds = reporter.Seconds(name);
        return seconds > 0.0 ? n / seconds : 0.0;
    };
    const double first = rate("FirstScan"), decode = rate("FullDecodeOneThread");
    const double rescan = rate("Rescan"), header = rate("HeaderOnlyOneThread");
    std::printf("\n%d files, %u hardware threads\n", files, std::thread::hardware_concurrency());
    std::printf("first scan   %9.0f files/s   full decode (1 thread) %9.0f files/s   ratio %.2f (target >= 0.80)\n",
                first, decode, decode > 0.0 ? first / decode : 0.0);
    std::printf("rescan       %9.0f files/s   header only (1 thread) %9.0f files/s   ratio %.2f (target >= 0.80)\n",
                rescan, header, header > 0.0 ? rescan / header : 0.0);

    std::error_code ignored;
    fs::remove_all(gFixture.root, ignored);
    return 0;
}
