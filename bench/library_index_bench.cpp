// Writing and reading a library index of many records, each beside the least the same work can cost in
// the same run: for the write, the same bytes through the atomic writer (one write, fsync, rename); for the read, reading the file and
// converting every numeric column with std::from_chars. Run a release build:
// library_index_bench [--records=N] [--iterations=I] [--repetitions=R] [--rounds=N] [benchmark flags]. The
// default is 100,000 records. In the table every benchmark runs the same I iterations (3 by default) after
// one untimed warm-up, R times (7), the repetitions of all four shuffled together. The ratios are timed
// apart from it: each side and its floor in turn, I calls a turn, N rounds (two for every CPU the process
// may use) after an untimed one, each round started on the next CPU, and the mean of the middle half of
// the rounds' own ratios (TimeInTurn). The write's ratio is of wall time (both writes wait for the disk);
// the read's of CPU time, every thread of the process counted: the read parses on several threads and
// registers the identities on another while its floor runs on one, and on a machine that other work
// keeps busy the read's wall time is decided by how many CPUs its threads find free.
//
// The library is generated: records in folders of 40, a quarter of them mono channel files with
// siblings (so grouping has groups to make), every record with an identity (so reading registers each
// one with the identity cache, as at start-up) and a short description and keywords.

#include "BenchSupport.h"
#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "model/AppFolders.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

struct Fixture {
    std::string folder;
    std::string indexPath;  // written by WriteLibraryIndex, read by both readers
    std::string floorPath;  // the floor write's target
    LibraryIndex library;
    std::string text;       // the index file's bytes
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

LibraryIndex MakeLibrary(int records)
{
    static const char* const kChannels[] = {"L", "R", "C", "LFE"};
    LibraryIndex library;
    library.folder = "/home/ana/SFX";
    library.scanned = 1700000000;
    library.files.reserve(static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) {
        LibraryFile f;
        const int folder = i / 40;
        const bool sibling = (i % 4) == 0;
        const std::string stem = sibling ? "Ambience_" + std::to_string(i / 16) + "_" + kChannels[(i / 4) % 4]
                                         : "Door_Slam_Heavy_Metal_" + std::to_string(i);
        f.path = "/home/ana/SFX/Category " + std::to_string(folder % 50) + "/Folder " + std::to_string(folder) + "/" + stem +
                 ".wav";
        f.stem = stem;
        f.description = "Heavy metal door slam, close perspective, take " + std::to_string(i % 7);
        f.keywords = "door slam metal heavy";
        char id[17];
        std::snprintf(id, sizeof(id), "%016llx", 0x5bd1e9955bd1e995ull ^ static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull);
        f.fileId = id;
        f.contentHash = 0x14650fb0739d0383ull * static_cast<uint64_t>(i + 1);
        f.fileSize = 100000 + static_cast<uint64_t>(i) * 37;
        f.mtime = 1700000000 + i;
        f.sampleRate = (i % 3) == 0 ? 44100.0f : 48000.0f;
        f.duration = sibling ? 30.0f : 0.25f + static_cast<float>(i % 1000) * 0.0137f;
        f.channels = sibling ? 1 : 2;
        f.bitDepth = 24;
        f.layoutCode = sibling ? -1 : 2;
        const float t = static_cast<float>(i % 997) / 997.0f;
        f.bandEnergy = {t, 1.0f, 0.5f * t + 0.1f, 0.3f, 0.05f + 0.01f * t};
        f.weight = 0.3f + 0.4f * t;
        f.highShare = 0.2f * t;
        f.brightness = 0.45f + 0.1f * t;
        f.crestDb = 12.0f + 6.0f * t;
        f.peakPosition = t;
        f.zeroCrossingRate = 0.1f * t;
        f.peakToRmsDb = f.crestDb;
        f.rmsDb = -30.0f + 12.0f * t;
        f.temporalCentroid = 0.4f + 0.2f * t;
        f.spectralFlux = 0.05f * t;
        if (i % 5 == 0) {
            f.pitchHz = 110.0f + 300.0f * t;
            f.midiNote = 45 + (i % 30);
            f.pitchCents = -20.0f + 40.0f * t;
        }
        f.pitchConfidence = 0.8f * t;
        f.flatness = 0.3f * t;
        f.harmonicity = 0.6f * t;
        f.onsetPosition = 0.01f * t;
        f.attackSeconds = 0.005f + 0.02f * t;
        library.files.push_back(std::move(f));
    }
    return library;
}

void SetRecordCounters(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture.library.files.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}

// [SECTION] Writing

void WriteIndex(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    WriteLibraryIndex(fixture.library, fixture.indexPath);  // the warm-up, untimed, as the floor's
    for (auto _ : state) {
        if (!WriteLibraryIndex(fixture.library, fixture.indexPath)) {
            state.SkipWithError("WriteLibraryIndex failed");
            return;
        }
    }
    SetRecordCounters(state);
}

// The floor: the same bytes, already made, written and flushed to disk in one go, through the same atomic
// writer (exclusive temporary, no links followed, rename) every file of the program goes through.
bool FloorWrite(const Fixture& fixture)
{
    return WriteFileAtomic(fixture.floorPath, fixture.text);
}

void WriteFloor(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    FloorWrite(fixture);  // the warm-up, untimed, as WriteIndex's
    for (auto _ : state) {
        if (!FloorWrite(fixture)) {
            state.SkipWithError("the floor write failed");
            return;
        }
    }
    SetRecordCounters(state);
}

// [SECTION] Reading

void ForgetIdentities()
{
    FileIdentityCache& cache = GetFileIdentityCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries = {};
    cache.aliases = {};
    cache.byContent = {};
}

void ReadIndex(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    // One untimed read first, as the floor makes one: the first touch of tens of megabytes of fresh memory
    // costs a page fault per page on both sides and would otherwise decide the figure on its own when it
    // is the only iteration measured.
    {
        LibraryIndex warmUp;
        ReadLibraryIndex(fixture.indexPath, warmUp);
    }
    ForgetIdentities();
    for (auto _ : state) {
        auto library = std::make_unique<LibraryIndex>();
        if (!ReadLibraryIndex(fixture.indexPath, *library) || library->files.size() != fixture.library.files.size()) {
            state.SkipWithError("ReadLibraryIndex failed");
            return;
        }
        benchmark::DoNotOptimize(library->files.data());
        // Freeing the result is its owner's business, not the read's. The identity cache is emptied so
        // every read registers its identities into an empty cache, as the first read at start-up does
        // (a cache that already knows them takes a much shorter path).
        state.PauseTiming();
        library.reset();
        ForgetIdentities();
        state.ResumeTiming();
    }
    SetRecordCounters(state);
}

// The floor: the file read whole, split into lines and columns, and every numeric column converted with
// std::from_chars into a value of its type. Text columns are left where they are. The record count, or -1
// when the file cannot be read.
long FloorParse(const std::string& path, std::string& bytes, double& sum)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    bytes.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    if (got != static_cast<ssize_t>(bytes.size())) return -1;
    long records = 0;
    const std::string_view text(bytes);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        size_t at = 0;
        for (int column = 1; at <= line.size(); ++column) {
            size_t tab = line.find('\t', at);
            if (tab == std::string_view::npos) tab = line.size();
            const char* first = line.data() + at;
            const char* last = line.data() + tab;
            if ((column >= 3 && column <= 29) && column != 5 && column != 6 && column != 23) {
                float value = 0.0f;
                std::from_chars(first, last, value);
                sum += value;
            } else if (column == 5 || column == 6 || column == 23 || column == 35 || column == 36) {
                int32_t value = 0;
                std::from_chars(first, last, value);
                sum += value;
            } else if (column == 31) {
                uint64_t value = 0;
                std::from_chars(first, last, value, 16);
                sum += static_cast<double>(value & 1);
            } else if (column >= 32 && column <= 34) {
                uint64_t value = 0;
                std::from_chars(first, last, value);
                sum += static_cast<double>(value & 1);
            }
            at = tab + 1;
        }
        ++records;
    }
    return records;
}

void ReadFloor(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    std::string bytes;
    double sum = 0.0;
    FloorParse(fixture.indexPath, bytes, sum);  // untimed, as ReadIndex's first read is
    for (auto _ : state) {
        const long records = FloorParse(fixture.indexPath, bytes, sum);
        if (records < 0) {
            state.SkipWithError("cannot read the index");
            return;
        }
        if (static_cast<size_t>(records) != fixture.library.files.size()) {
            state.SkipWithError("the floor read a different number of records");
            return;
        }
        benchmark::DoNotOptimize(sum);
    }
    SetRecordCounters(state);
}

}  // namespace

int main(int argc, char** argv)
{
    const int records = static_cast<int>(TakeNumberFlag(argc, argv, "--records=", 100000));
    const RatioRuns runs = TakeRatioRuns(argc, argv, 3, 7);
    const int rounds = static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", RoundsOverCpus(16)));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    char pattern[] = "/tmp/qv-library-index-bench-XXXXXX";
    bool ready = mkdtemp(pattern) != nullptr;
    if (ready) {
        fixture.folder = pattern;
        fixture.indexPath = fixture.folder + "/Bench.qvlib";
        fixture.floorPath = fixture.folder + "/floor.txt";
        fixture.library = MakeLibrary(records);
        ready = BuildLibraryIndexText(fixture.library, fixture.text) && WriteLibraryIndex(fixture.library, fixture.indexPath);
    }
    if (!ready) std::fprintf(stderr, "cannot write the index under /tmp\n");
    if (ready) {
        std::printf("%d records, %.1f MB of index text in %s\n", records, static_cast<double>(fixture.text.size()) / 1e6,
                    fixture.folder.c_str());
        runs.Apply(benchmark::RegisterBenchmark("write/atomic write + fsync", WriteFloor))->Unit(benchmark::kMillisecond);
        runs.Apply(benchmark::RegisterBenchmark("write/WriteLibraryIndex", WriteIndex))->Unit(benchmark::kMillisecond);
        runs.Apply(benchmark::RegisterBenchmark("read/plain from_chars parse", ReadFloor))->Unit(benchmark::kMillisecond);
        runs.Apply(benchmark::RegisterBenchmark("read/ReadLibraryIndex", ReadIndex))->Unit(benchmark::kMillisecond);

        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        // The ratios: each pair timed in turn, round by round, the table's iterations a turn, the rounds
        // going round the CPUs (TimeInTurn): within a round both sides meet the same load and start on the
        // same CPU. The read runs on several threads and the floor on one: its ratio is of the CPU time
        // of every thread of the process, the work each side does, which the CPUs its threads found
        // free do not change (in wall time a busier machine slows the read's threads and not the floor,
        // and the ratio followed the load).
        std::unique_ptr<LibraryIndex> result;
        const std::vector<TurnSide> writes = {
            {"ours", [&fixture] { return WriteLibraryIndex(fixture.library, fixture.indexPath); }, {}},
            {"floor", [&fixture] { return FloorWrite(fixture); }, {}},
            {"plain", [&fixture] { return WritePlainAndSync(fixture.floorPath + ".plain", fixture.text); }, {}}};
        std::string bytes;
        double sum = 0.0;
        const std::vector<TurnSide> reads = {
            {"ours",
             [&fixture, &result] {
                 result = std::make_unique<LibraryIndex>();
                 return ReadLibraryIndex(fixture.indexPath, *result) && result->files.size() == fixture.library.files.size();
             },
             // Untimed, as in the table: the last result freed and the identity cache emptied.
             [&result] {
                 result.reset();
                 ForgetIdentities();
             }},
            {"floor",
             [&fixture, &bytes, &sum] {
                 const long records = FloorParse(fixture.indexPath, bytes, sum);
                 benchmark::DoNotOptimize(sum);
                 return records == static_cast<long>(fixture.library.files.size());
             },
             {}}};
        const int calls = static_cast<int>(runs.iterations);
        const TurnTimes written = TimeInTurn(writes, rounds, calls);
        const TurnTimes read = TimeInTurn(reads, rounds, calls);
        result.reset();
        std::printf("\n%d rounds, each timing %d call%s of each side in turn and starting on the next CPU; each ratio the "
                    "mean of the middle half of the rounds' own ratios\n",
                    rounds, calls, calls == 1 ? "" : "s");
        if (written.failed.empty()) {
            std::printf("WriteLibraryIndex against its floor: %.2fx in wall time (target: 2 or less)   (medians %.1f / %.1f "
                        "ms)\n",
                        written.WallRatio("ours", "floor"), written.MedianWall("ours") * 1e3,
                        written.MedianWall("floor") * 1e3);
            std::printf("  against a plain write+fsync of the bytes (truncate in place, no rename): %.2fx   (median %.1f "
                        "ms; the atomic floor is %.2fx it)\n",
                        written.WallRatio("ours", "plain"), written.MedianWall("plain") * 1e3,
                        written.WallRatio("floor", "plain"));
        } else {
            std::printf("the write pair failed (%s)\n", written.failed.c_str());
        }
        if (read.failed.empty()) {
            std::printf("ReadLibraryIndex against its floor:  %.2fx in CPU time, all threads (target: 3 or less; identities "
                        "and grouping included)   (CPU medians %.1f / %.1f ms; wall medians %.1f / %.1f ms)\n",
                        read.ProcessCpuRatio("ours", "floor"), read.MedianProcessCpu("ours") * 1e3,
                        read.MedianProcessCpu("floor") * 1e3, read.MedianWall("ours") * 1e3, read.MedianWall("floor") * 1e3);
        } else {
            std::printf("the read pair failed (%s)\n", read.failed.c_str());
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return ready ? 0 : 1;
}
