// The identity backfill over many files of an old index (no identities), beside the least the same work
// can cost in the same run: a pread of the same two 64 KiB windows of each file, and that pread followed
// by the FNV-1a pass over the same bytes the quick hash makes. Run a release build:
// library_backfill_bench [--files=N] [benchmark flags]. The default is 2,000 files of 256 KiB.
//
// The files are generated under /tmp and stay in the page cache, so the figures compare the program's
// own overhead (thread hand-over, identity cache, merge) with the reads and the hash alone.

#include "BenchSupport.h"
#include "library/FileIdentity.h"
#include "library/IdentityBackfill.h"
#include "library/LibraryManager.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr size_t kWindow = 65536;
constexpr size_t kFileBytes = 256 * 1024;

struct Fixture {
    std::string folder;
    std::vector<std::string> paths;
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

bool MakeFiles(Fixture& fixture, int count)
{
    std::vector<char> bytes(kFileBytes);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < count; ++i) {
        for (char& b : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = static_cast<char>(state);
        }
        const std::string path = fixture.folder + "/sound_" + std::to_string(i) + ".wav";
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
        fixture.paths.push_back(path);
    }
    return true;
}

// Opens, sizes and reads the head and tail windows of every file; with `hash`, FNV-1a over them.
uint64_t ReadWindows(const Fixture& fixture, bool hash)
{
    static thread_local std::vector<unsigned char> buffer(kWindow);
    uint64_t sum = 0;
    for (const std::string& path : fixture.paths) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info = {};
        if (fstat(fd, &info) == 0) {
            const uint64_t size = static_cast<uint64_t>(info.st_size);
            uint64_t h = 0x14650fb0739d0383ull;
            const off_t offsets[2] = {0, static_cast<off_t>(size > kWindow ? size - kWindow : 0)};
            for (int w = 0; w < (size > kWindow ? 2 : 1); ++w) {
                const size_t want = static_cast<size_t>(size < kWindow ? size : kWindow);
                const ssize_t got = pread(fd, buffer.data(), want, offsets[w]);
                if (got <= 0) break;
                if (hash) {
                    for (ssize_t k = 0; k < got; ++k) h = (h ^ buffer[static_cast<size_t>(k)]) * 0x100000001b3ull;
                } else {
                    h += buffer[0];
                }
            }
            sum += h;
        }
        close(fd);
    }
    return sum;
}

void PreadFloor(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    for (auto _ : state) benchmark::DoNotOptimize(ReadWindows(fixture, false));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture.paths.size()));
}

void PreadHashFloor(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    for (auto _ : state) benchmark::DoNotOptimize(ReadWindows(fixture, true));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture.paths.size()));
}

// One whole backfill: collect, thread, hash and identify every file, hand over and merge.
void Backfill(benchmark::State& state)
{
    const Fixture& fixture = TheFixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = std::make_unique<LibraryManager>();
        LibraryIndex library;
        library.name = "Old";
        library.files.resize(fixture.paths.size());
        for (size_t i = 0; i < fixture.paths.size(); ++i) library.files[i].path = fixture.paths[i];
        manager->libraries.push_back(std::move(library));
        state.ResumeTiming();
        StartIdentityBackfill(*manager);
        if (manager->backfillThread.joinable()) manager->backfillThread.join();
        benchmark::DoNotOptimize(MergeBackfillResults(*manager));
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture.paths.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    const int files = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 2000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    GetFileIdentityCache();  // made before the manager, gone after it
    Fixture& fixture = TheFixture();
    char pattern[] = "/tmp/qv-library-backfill-bench-XXXXXX";
    bool ready = mkdtemp(pattern) != nullptr;
    if (ready) {
        fixture.folder = pattern;
        ready = MakeFiles(fixture, files);
    }
    if (!ready) std::fprintf(stderr, "cannot write the sound files under /tmp\n");
    if (ready) {
        std::printf("%d files of %zu KiB in %s\n", files, kFileBytes / 1024, fixture.folder.c_str());
        benchmark::RegisterBenchmark("backfill/pread of both windows", PreadFloor)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("backfill/pread + FNV-1a of both windows", PreadHashFloor)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("backfill/StartIdentityBackfill + merge", Backfill)->Unit(benchmark::kMillisecond);

        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        const double pread = reporter.Seconds("backfill/pread of both windows");
        const double hashed = reporter.Seconds("backfill/pread + FNV-1a of both windows");
        const double backfill = reporter.Seconds("backfill/StartIdentityBackfill + merge");
        if (pread > 0.0 && backfill > 0.0) {
            std::printf("\nBackfill against pread of the windows:        %.2fx\n", backfill / pread);
        }
        if (hashed > 0.0 && backfill > 0.0) {
            std::printf("Backfill against pread + hash of the windows: %.2fx (target: 1.2 or less)\n", backfill / hashed);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return ready ? 0 : 1;
}
