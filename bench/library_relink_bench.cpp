// Relinking and the missing-sources list at scale. Run a release build:
// library_relink_bench [--files=N] [--layers=N] [benchmark flags]; defaults 10,000 files, 20,000 layers.
//
// 1. The folder search over a tree of N files in which 200 missing identities lie under other names,
//    beside the least the same work costs: a plain recursive walk with one stat per file and the quick
//    hash of the same candidates (the files whose size matches a missing one). Target: within 1.3x.
// 2. A forced refresh of the missing-sources list of a project of N layers over 1,000 identities whose
//    existence checks are cached, against the 16.7 ms frame. Target: under 2 % of it.

#include "BenchSupport.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "library/MissingSources.h"
#include "library/Relink.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace {

// Files with an index below this get the second name that the search has to find, and FolderSearch
// accepts no other number of hits. MakeTree reaches all of them because main refuses trees smaller
// than kIdentities.
constexpr int kMissing = 200;
constexpr int kIdentities = 1000;
constexpr double kFrameSeconds = 1.0 / 60.0;

struct Fixture {
    std::string folder;
    std::vector<FileRef> missing;  // identities at their old (gone) paths
    // Sizes run from 20000 to 20597 in steps of 3 and never equal the 4096 bytes of the ordinary
    // files, so a size match alone picks out exactly the renamed files for hashing.
    std::unordered_set<uint64_t> missingSizes;
    int layers = 20000;
};

// Benchmark functions receive only their State, so the fixture is reached through this one
// instance, which main fills before any of them runs.
Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Fills the file from a xorshift generator, so equal seeds give equal bytes and different files
// differ in content. The added 1 matters for seed 0: xorshift never leaves a zero state, and file
// 0 would otherwise be all zeros.
bool WriteBytes(const std::string& path, size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& b : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<char>(state);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// N files in folders of 100; the first kMissing have sizes of their own and are the renamed sounds.
bool MakeTree(Fixture& fixture, int files) {
    for (int i = 0; i < files; ++i) {
        const std::string dir = fixture.folder + "/tree/d" + std::to_string(i / 100);
        // The folder is made when its first file comes up, for example d2 at file 200, because
        // opening a file for writing does not create its parent.
        if (i % 100 == 0) std::filesystem::create_directories(dir);
        const bool renamed = i < kMissing;
        const size_t size = renamed ? 20000 + static_cast<size_t>(i) * 3 : 4096;
        const std::string path = dir + "/f" + std::to_string(i) + (renamed ? " renamed.wav" : ".wav");
        if (!WriteBytes(path, size, static_cast<uint64_t>(i))) return false;
        if (renamed) {
            FileRef ref;
            ref.id = HashToHex16(static_cast<uint64_t>(i) + 1);
            // Nothing ever creates the gone folder, so this path cannot exist. The hash and size
            // below are taken from the renamed file in the tree, which ties the lost identity to
            // it by content.
            ref.path = fixture.folder + "/gone/f" + std::to_string(i) + ".wav";
            if (!ComputeQuickFileHash(path, &ref.contentHash, &ref.sizeBytes)) return false;
            fixture.missingSizes.insert(ref.sizeBytes);
            fixture.missing.push_back(ref);
        }
    }
    return true;
}

// The plain walk: readdir, one stat per entry, the quick hash of files of a wanted size.
uint64_t PlainWalk(const std::string& folder, const std::unordered_set<uint64_t>& sizes) {
    uint64_t sum = 0;
    // Folders still to be read wait on this stack instead of in recursive calls, so only one
    // directory handle is open at a time.
    std::vector<std::string> folders = {folder};
    while (!folders.empty()) {
        const std::string dir = folders.back();
        folders.pop_back();
        DIR* handle = opendir(dir.c_str());
        if (handle == nullptr) continue;
        while (const dirent* entry = readdir(handle)) {
            const std::string name = entry->d_name;
            // Following these two entries would send the walk back into the same folder or its
            // parent without end.
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            struct stat info {};
            // lstat does not follow symbolic links, so a link counts neither as a folder nor as a
            // regular file and cannot lead the walk into a cycle. Entries that cannot be read are
            // skipped.
            if (lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                folders.push_back(path);
            } else if (S_ISREG(info.st_mode) && sizes.count(static_cast<uint64_t>(info.st_size)) != 0) {
                uint64_t hash = 0;
                uint64_t size = 0;
                if (ComputeQuickFileHash(path, &hash, &size)) sum += hash;
            }
        }
        closedir(handle);
    }
    return sum;
}

void WalkFloor(benchmark::State& state) {
    const Fixture& fixture = TheFixture();
    for (auto _ : state) benchmark::DoNotOptimize(PlainWalk(fixture.folder + "/tree", fixture.missingSizes));
}

void FolderSearch(benchmark::State& state) {
    const Fixture& fixture = TheFixture();
    int32_t found = 0;
    for (auto _ : state) {
        // Each iteration needs a fresh cache in which every identity is still at its gone path,
        // since results of an earlier search could otherwise shorten the next one. Building it and
        // destroying it are both kept out of the timing.
        state.PauseTiming();
        auto cache = std::make_unique<FileIdentityCache>();
        for (const FileRef& ref : fixture.missing) RegisterFileRef(*cache, ref);
        state.ResumeTiming();
        found = SearchFolderForMissingFiles(*cache, fixture.folder + "/tree", nullptr);
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    // Only the count of the last iteration is checked; a search that missed files would have done
    // less work than the floor it is compared with.
    if (found != kMissing) state.SkipWithError("the search did not find every renamed file");
}

void ForcedRefresh(benchmark::State& state) {
    const Fixture& fixture = TheFixture();
    auto project = std::make_unique<Project>();
    FileIdentityCache cache;
    LibraryManager manager;
    std::vector<std::string> ids;
    // Every tenth identity gets a path that does not exist: 10 becomes gone/x10.wav, while 11 is
    // d0/f11 renamed.wav and 251 is d2/f251.wav. That makes 100 missing out of 1000.
    for (int i = 0; i < kIdentities; ++i) {
        // A tenth of them missing, the rest the tree's files.
        const std::string path = i % 10 == 0 ? fixture.folder + "/gone/x" + std::to_string(i) + ".wav"
                                             : fixture.folder + "/tree/d" + std::to_string(i / 100) + "/f" +
                                                   std::to_string(i) + (i < kMissing ? " renamed.wav" : ".wav");
        ids.push_back(IdentifyFile(cache, path).id);
        // A path that yields no identity gets a made-up id, registered with zero hash and size, so
        // that layers can still refer to it.
        if (ids.back().empty()) {
            ids.back() = HashToHex16(0xABC000 + static_cast<uint64_t>(i));
            RegisterFileRef(cache, FileRef{ids.back(), path, 0, 0});
        }
    }
    project->events.resize(static_cast<size_t>(fixture.layers / 4));
    project->results.resize(static_cast<size_t>(fixture.layers));
    for (int i = 0; i < fixture.layers; ++i) {
        LayerResult& layer = project->results[static_cast<size_t>(i)];
        layer.eventIdx = i / 4;
        // Identities repeat over the layers: layer 1003 uses the same one as layer 3, and at 20000
        // layers each is shared by 20. The expected 100 entries therefore count identities, not
        // layers.
        layer.fileId = ids[static_cast<size_t>(i) % ids.size()];
        layer.filepath = "/stored/path/" + std::to_string(i % kIdentities) + ".wav";
    }
    MissingSourcesSchedule schedule;
    std::vector<MissingSource> list;
    // The timed calls below pass the same cache, schedule, list and time.
    RefreshMissingSourcesList(*project, manager, cache, 0.0, true, schedule, list);  // fills the existence checks
    // Argument 0 times the floor and 1 the refresh; sharing the setup gives both the same layers
    // in memory.
    if (state.range(0) == 0) {
        // The floor: reading the fields the refresh reads from every layer, nothing else.
        for (auto _ : state) {
            size_t sum = 0;
            for (const LayerResult& layer : project->results) {
                // The sizes come from the string objects themselves; reading the first character
                // also touches the text.
                sum += layer.fileId.size() + layer.filepath.size() + static_cast<size_t>(layer.eventIdx) +
                       static_cast<size_t>(layer.procMode) + static_cast<unsigned char>(layer.fileId[0]);
            }
            benchmark::DoNotOptimize(sum);
        }
        return;
    }
    for (auto _ : state) {
        RefreshMissingSourcesList(*project, manager, cache, 0.0, true, schedule, list);
        benchmark::DoNotOptimize(list.data());
    }
    if (list.size() != kIdentities / 10) state.SkipWithError("unexpected missing count");
}

}  // namespace

int main(int argc, char** argv) {
    const int files = static_cast<int>(TakeNumberFlag(argc, argv, "--files=", 10000));
    TheFixture().layers = static_cast<int>(TakeNumberFlag(argc, argv, "--layers=", 20000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    char pattern[] = "/tmp/qv-library-relink-bench-XXXXXX";
    // The count is tested first, so too small a tree leaves no folder behind. mkdtemp writes the
    // final name into pattern, which is why that is an array.
    bool ready = files >= kIdentities && mkdtemp(pattern) != nullptr;
    if (ready) {
        // Set before the tree is written, so the cleanup at the end also removes a half-written
        // one.
        fixture.folder = pattern;
        ready = MakeTree(fixture, files);
    }
    if (!ready) std::fprintf(stderr, "cannot write the tree under /tmp (at least %d files are needed)\n", kIdentities);
    if (ready) {
        std::printf("%d files, %d of them renamed sounds, in %s\n", files, kMissing, fixture.folder.c_str());
        benchmark::RegisterBenchmark("relink/plain walk + stat + hash of candidates", WalkFloor)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("relink/SearchFolderForMissingFiles", FolderSearch)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("relink/reading the layers' fields", ForcedRefresh)->Arg(0)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("relink/forced RefreshMissingSources", ForcedRefresh)->Arg(1)->Unit(benchmark::kMicrosecond);

        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        const double walk = reporter.Seconds("relink/plain walk + stat + hash of candidates");
        const double search = reporter.Seconds("relink/SearchFolderForMissingFiles");
        const double refresh = reporter.Seconds("relink/forced RefreshMissingSources");
        const double fields = reporter.Seconds("relink/reading the layers' fields");
        if (walk > 0.0 && search > 0.0) {
            std::printf("\nFolder search against walk + stat + hash:  %.2fx (target: 1.3 or less)\n", search / walk);
        }
        if (refresh > 0.0) {
            // A refresh of 0.2 ms, for example, prints as 1.20 %.
            std::printf("Forced missing-sources refresh: %.2f %% of a 16.7 ms frame (target: under 2 %%)\n",
                        100.0 * refresh / kFrameSeconds);
        }
        if (refresh > 0.0 && fields > 0.0) {
            std::printf("Forced refresh against reading the same layer fields: %.2fx\n", refresh / fields);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    if (!fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    // The exit code tells only whether the tree could be written; a missed target is printed but
    // still returns 0.
    return ready ? 0 : 1;
}
