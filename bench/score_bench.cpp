// Candidate scoring against the least any scoring must do. ScoreCandidates over 1,000, 10,000 and
// 100,000 generated library records (stems, paths, descriptions and keywords as a commercial library
// names them), without keywords and with three keyword sets ("+door* -metal impact"), with no bans and
// with 500. References over the same records in the same run: (a) a plain loop computing only the
// spectral match and the brightness window, the two terms every candidate needs; (b) glibc strcasestr
// of the same three words over the same four text fields. Heap allocations per call are counted by a
// replacement operator new: the count must not grow with the number of candidates.
// Run a release build: score_bench [--scale=F] [benchmark flags]; F (default 1) scales the three sizes.

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "builder/LayerShaping.h"
#include "builder/Scoring.h"
#include "library/LibraryRecords.h"
#include "model/Project.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// --- Generated library -----------------------------------------------------------------------------

const char* const kLibraries[] = {"Foley Essentials", "Impacts Pro", "Ambience Collection", "Hard FX Vol 2",
                                  "Whooshes & Transitions", "Vehicles", "Nature", "Weapons", "Sci-Fi Elements"};
const char* const kCategories[] = {"DOORWood", "DOORMetl", "METLImpt", "WOODImpt", "GLASBrk", "WINDGust",
                                   "RAINHvy", "WHSHSwsh", "FOLYFeet", "VEHCar", "GUNShot", "SCIEnrg",
                                   "AMBRoom", "WATRSplsh", "FIREBurn", "MECHMotr"};
// Door and Trapdoor here, metal among the adjectives and Impact among the verbs supply the words
// the keyword runs look for, so those runs see both hits and misses.
const char* const kNouns[] = {"Door", "Gate", "Hatch", "Panel", "Crate", "Plank", "Pipe", "Chain", "Bottle",
                              "Window", "Engine", "Motor", "Gust", "Rain", "Splash", "Footstep", "Jacket",
                              "Laser", "Blast", "Rifle", "Room", "Forest", "Street", "Fire", "Trapdoor"};
const char* const kVerbs[] = {"Slam", "Creak", "Hit", "Scrape", "Rattle", "Impact", "Drop", "Open", "Close",
                              "Break", "Roll", "Whoosh", "Pass", "Burst", "Hum", "Crackle"};
const char* const kAdjectives[] = {"heavy", "light", "metal", "wooden", "distant", "close", "large", "small",
                                   "old", "rusty", "dry", "wet", "interior", "exterior", "slow", "fast"};

// Advances the caller's state and returns its upper 24 bits. The lowest bit of this generator
// merely alternates between 0 and 1, so without the shift the modulo picks below would fall into
// short patterns.
uint32_t Next(uint32_t& x)
{
    x = x * 1103515245u + 12345u;
    return x >> 8;
}

// N is deduced from the array, so words can be added to a list without adjusting a count.
template <std::size_t N>
const char* Pick(const char* const (&words)[N], uint32_t& x)
{
    return words[Next(x) % N];
}

// Uses 16 bits divided by 65535, so both 0 and 1 can occur.
float Uniform(uint32_t& x) { return static_cast<float>(Next(x) & 0xFFFF) / 65535.0f; }

// Starts from a fixed seed whatever the count, so a smaller library equals the first records of a
// larger one. Adding or moving a draw changes the records from there on.
std::vector<LibraryFile> MakeRecords(int32_t count)
{
    std::vector<LibraryFile> files(static_cast<std::size_t>(count));
    uint32_t x = 20260814u;
    for (int32_t i = 0; i < count; ++i) {
        LibraryFile& f = files[static_cast<std::size_t>(i)];
        const std::string category = Pick(kCategories, x);
        const std::string noun = Pick(kNouns, x);
        const std::string verb = Pick(kVerbs, x);
        const std::string adjective = Pick(kAdjectives, x);
        char number[8];
        std::snprintf(number, sizeof(number), "%02u", Next(x) % 40 + 1);
        f.stem = category + "_" + noun + " " + verb + " " + adjective + "_" + number;
        f.path = std::string("/home/designer/SFX/") + Pick(kLibraries, x) + "/" + category + "/" + f.stem + ".wav";
        f.description = adjective + " " + noun + " " + verb + ", " + Pick(kAdjectives, x) + " perspective, recorded " +
                        (Next(x) % 2 ? "indoors" : "outdoors") + " with a shotgun microphone";
        f.keywords = noun + " " + verb + " " + Pick(kNouns, x) + " " + Pick(kVerbs, x) + " " + adjective;
        char id[17];
        // The second half is the record's index, which keeps identities unique even if the random
        // half repeats. Sixteen hex digits and the terminator fill the 17 bytes exactly.
        std::snprintf(id, sizeof(id), "%08x%08x", Next(x), static_cast<uint32_t>(i));
        f.fileId = id;
        const float w = Uniform(x);
        std::array<float, 5> bands;
        // The bands follow the weight with a jitter of up to 0.1 either way, clamped so that
        // WeightToBands gets a value from 0 to 1.
        WeightToBands(std::clamp(w + 0.2f * (Uniform(x) - 0.5f), 0.0f, 1.0f), bands);
        const float top = *std::max_element(bands.begin(), bands.end());
        // Scaled so that the strongest band is 1. SpectralFloor divides by the sum again, so this
        // scale cancels out there.
        for (std::size_t b = 0; b < 5; ++b) f.bandEnergy[b] = bands[b] / top;
        f.weight = w;
        // Scattered by up to 0.15 around 0.8 * w + 0.1, the line on which SpectralFloor centres
        // its window: a weight of 0.5 gives 0.35 to 0.65.
        f.brightness = std::clamp(0.8f * w + 0.1f + 0.3f * (Uniform(x) - 0.5f), 0.0f, 1.0f);
        f.duration = 0.2f + 6.0f * Uniform(x);
        f.peakToRmsDb = 3.0f + 20.0f * Uniform(x);
        f.temporalCentroid = Uniform(x);
        f.spectralFlux = Uniform(x);
        f.zeroCrossingRate = Uniform(x);
        f.flatness = Uniform(x);
        f.harmonicity = Uniform(x);
        f.pitchConfidence = Uniform(x);
        f.attackSeconds = 0.5f * Uniform(x);
    }
    return files;
}

// candidates holds pointers into files, so files must not be resized or reassigned once they are
// taken.
struct Size {
    int32_t count = 0;
    std::vector<LibraryFile> files;
    std::vector<const LibraryFile*> candidates;
};

// Held by pointer so that a Size keeps its address while the vector grows. The registered
// benchmarks keep raw pointers to these objects, so they must outlive the run.
std::vector<std::unique_ptr<Size>> gSizes;
std::unique_ptr<Project> gNoBans;
std::unique_ptr<Project> gBans;
const std::vector<KeywordToken> kNoSets;
// Corresponds to the search "+door* -metal impact", with 1 beside the plus, 2 beside the minus and
// 0 beside the unsigned word. StrcasestrFloor spells out the same three words and has to change
// along with them.
const std::vector<KeywordToken> kThreeSets = {{"door*", 1}, {"metal", 2}, {"impact", 0}};
// Shared by ScoreCandidates and SpectralFloor, so that both aim at the same weight.
constexpr float kWeight = 0.5f;

// 500 bans: 250 paths and 250 identities of the largest library, spread over it.
void MakeProjects()
{
    gNoBans = std::make_unique<Project>();
    gBans = std::make_unique<Project>();
    // Takes the last library added, so main must have filled gSizes, smallest first, before
    // calling this.
    const std::vector<LibraryFile>& files = gSizes.back()->files;
    for (int32_t b = 0; b < 500; ++b) {
        // Multiplying before dividing spreads the picks evenly: with 100,000 records every 200th
        // is taken. Of those, b = 0 to 4 fall among the first 1,000 records, which the smallest
        // library shares.
        const LibraryFile& f = files[static_cast<std::size_t>(b) * files.size() / 500];
        if (b % 2 == 0) {
            // Each ban appends to both lists, so that an index means the same ban in either.
            gBans->bannedFiles.push_back(f.path);
            gBans->bannedFileIds.push_back("");
        } else {
            // Generated paths start with /home/designer/SFX/, so this path equals none of them and
            // the ban can take effect only through its identity.
            gBans->bannedFiles.push_back("/gone/" + f.stem + ".wav");
            gBans->bannedFileIds.push_back(f.fileId);
        }
    }
}

// --- Benchmarks ------------------------------------------------------------------------------------

std::map<std::string, double> gAllocationsPerCall;

// Times one scoring call over all candidates of a size and counts the heap allocations made
// meanwhile. The key must equal the registered name, because main looks the count up by it.
void Score(benchmark::State& state, const Size* size, bool sets, bool bans, std::string key)
{
    const Project& project = bans ? *gBans : *gNoBans;
    const std::vector<KeywordToken>& keywordSets = sets ? kThreeSets : kNoSets;
    uint64_t calls = 0;
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        auto result = ScoreCandidates(project, size->candidates, kWeight, 1.0f, 0, keywordSets, 20, 0.5f, nullptr,
                                      -1.0f, 0);
        benchmark::DoNotOptimize(result.data());
        ++calls;
    }
    // 5,000 allocations over 1,000 calls give 5.0. The test on calls avoids a division by zero.
    const double perCall = calls ? static_cast<double>(gAllocations.load() - before) / static_cast<double>(calls) : 0.0;
    state.counters["allocs/call"] = perCall;
    // Google Benchmark may run this function several times while settling on an iteration count,
    // and the last run's figure replaces the earlier ones.
    gAllocationsPerCall[key] = perCall;
    state.SetItemsProcessed(static_cast<int64_t>(calls) * size->count);
}

// (a) Only the spectral match M and the brightness window B of every candidate.
void SpectralFloor(benchmark::State& state, const Size* size)
{
    std::array<float, 5> t;
    // The target bands depend only on the weight, so they are computed once, outside the timed
    // loop.
    WeightToBands(kWeight, t);
    const float centre = 0.8f * kWeight + 0.1f;
    for (auto _ : state) {
        float total = 0.0f;
        for (const LibraryFile* f : size->candidates) {
            const float sum = f->bandEnergy[0] + f->bandEnergy[1] + f->bandEnergy[2] + f->bandEnergy[3] + f->bandEnergy[4];
            float p[5];
            // Turns the bands into shares of their sum. A nearly silent record, with a sum of 0.01
            // or less, gets an even fifth per band instead of a division by almost zero.
            for (std::size_t i = 0; i < 5; ++i) p[i] = sum > 0.01f ? f->bandEnergy[i] / sum : 0.2f;
            // A weighted squared distance from the target: the two outer bands cost most at 1.4,
            // the middle one least at 0.6.
            const float d = 1.4f * (p[0] - t[0]) * (p[0] - t[0]) + 0.8f * (p[1] - t[1]) * (p[1] - t[1]) +
                            0.6f * (p[2] - t[2]) * (p[2] - t[2]) + 1.0f * (p[3] - t[3]) * (p[3] - t[3]) +
                            1.4f * (p[4] - t[4]) * (p[4] - t[4]);
            // A distance of 0.1 scores 0.75, and 0.4 or more scores 0.
            const float m = std::max(0.0f, 1.0f - 2.5f * std::sqrt(d));
            const float x = std::fabs(f->brightness - centre);
            // An offset of 0.1 gives 0.6. From 0.245 to 0.4 the floor of 0.02 holds, and beyond
            // 0.4 the factor drops to 0.
            const float b = x > 0.4f ? 0.0f : std::max(0.02f, 1.0f - 4.0f * x);
            total += m * b;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * size->count);
}

// (b) strcasestr of the three words over the four text fields of every candidate.
void StrcasestrFloor(benchmark::State& state, const Size* size)
{
    const char* const words[] = {"door", "metal", "impact"};
    for (auto _ : state) {
        int32_t hits = 0;
        for (const LibraryFile* f : size->candidates) {
            for (const char* word : words) {
                // Adds 1 per matching field. The search goes on after a hit, so each record costs
                // twelve strcasestr calls whatever it contains.
                hits += strcasestr(f->stem.c_str(), word) != nullptr;
                hits += strcasestr(f->path.c_str(), word) != nullptr;
                hits += strcasestr(f->description.c_str(), word) != nullptr;
                hits += strcasestr(f->keywords.c_str(), word) != nullptr;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * size->count);
}

// Builds the key shared by the registration, gAllocationsPerCall and the report, for example
// score/1000/ followed by the kind. Sizes are told apart by their count alone.
std::string Name(const Size& size, const char* what)
{
    return "score/" + std::to_string(size.count) + "/" + what;
}

}  // namespace

int main(int argc, char** argv)
{
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    for (int32_t base : {1000, 10000, 100000}) {
        auto size = std::make_unique<Size>();
        // A scale of 0.1 gives 100, 1,000 and 10,000 records; the floor of ten applies to very
        // small scales.
        size->count = std::max(10, static_cast<int32_t>(base * scale));
        size->files = MakeRecords(size->count);
        // The pointers are taken only after files has its final contents. Moving the unique_ptr
        // afterwards leaves the Size where it is, so they stay valid.
        for (const LibraryFile& f : size->files) size->candidates.push_back(&f);
        gSizes.push_back(std::move(size));
    }
    MakeProjects();

    const char* const kinds[] = {"(a) spectral match + brightness window", "(b) strcasestr, 3 words x 4 fields",
                                 "ScoreCandidates, no keywords", "ScoreCandidates, no keywords, 500 bans",
                                 "ScoreCandidates, 3 keyword sets", "ScoreCandidates, 3 keyword sets, 500 bans"};
    for (const auto& size : gSizes) {
        const Size* s = size.get();
        benchmark::RegisterBenchmark(Name(*s, kinds[0]).c_str(), SpectralFloor, s)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name(*s, kinds[1]).c_str(), StrcasestrFloor, s)->Unit(benchmark::kMicrosecond);
        // The name is passed a second time as the key under which Score stores its allocation
        // count.
        benchmark::RegisterBenchmark(Name(*s, kinds[2]).c_str(), Score, s, false, false, Name(*s, kinds[2]))->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name(*s, kinds[3]).c_str(), Score, s, false, true, Name(*s, kinds[3]))->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name(*s, kinds[4]).c_str(), Score, s, true, false, Name(*s, kinds[4]))->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name(*s, kinds[5]).c_str(), Score, s, true, true, Name(*s, kinds[5]))->Unit(benchmark::kMicrosecond);
    }

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    bool allocationsFlat = true;
    double smallest = -1.0;
    for (const auto& size : gSizes) {
        const double n = size->count;
        // Converts seconds per call into nanoseconds per candidate: 5 ms over 100,000 candidates
        // is 50 ns.
        auto ns = [&](const char* what) { return reporter.Seconds(Name(*size, what)) * 1e9 / n; };
        const double a = ns(kinds[0]);
        const double b = ns(kinds[1]);
        const double plain = ns(kinds[2]);
        const double plainBans = ns(kinds[3]);
        const double sets = ns(kinds[4]);
        const double setsBans = ns(kinds[5]);
        std::printf("\n%d candidates, ns per candidate:\n", size->count);
        std::printf("  (a) spectral match + window %.1f   (b) strcasestr %.1f\n", a, b);
        std::printf("  no keywords %.1f, with 500 bans %.1f   three sets %.1f, with 500 bans %.1f\n", plain, plainBans,
                    sets, setsBans);
        // The time checks leave the line out when one of the two benchmarks was filtered away.
        if (a > 0.0 && plain > 0.0) std::printf("  no keywords against (a):     %.2fx (target: 3 or less)\n", plain / a);
        if (b > 0.0 && sets > 0.0) std::printf("  three sets against (b):      %.2fx (target: 2 or less)\n", sets / b);
        if (plain > 0.0 && sets > 0.0) {
            // The added cost is relative to the run without bans: 52 ns against 50 ns prints as
            // +4.0 %.
            std::printf("  500 bans add:                %+.1f %% without keywords, %+.1f %% with three sets "
                        "(target: under 10 %%)\n",
                        100.0 * (plainBans / plain - 1.0), 100.0 * (setsBans / sets - 1.0));
        }
        for (const char* what : {kinds[2], kinds[3], kinds[4], kinds[5]}) {
            const auto it = gAllocationsPerCall.find(Name(*size, what));
            // A benchmark that was filtered out has no entry and is skipped. Using find instead of
            // operator[] avoids inserting a zero for it.
            if (it == gAllocationsPerCall.end()) continue;
            if (smallest < 0.0) smallest = it->second;
            std::printf("  allocations per call, %s: %.1f\n", what, it->second);
            // A fixed limit of eight per call stands in for a growth test. Even one allocation per
            // candidate would exceed it at the smallest library size, which is ten.
            allocationsFlat = allocationsFlat && it->second <= 8.0;
        }
    }
    std::printf("\nheap allocations per candidate: %s\n", allocationsFlat ? "none (a fixed few per call)" : "SOME");
    benchmark::Shutdown();
    return 0;
}
