// Reading the recipe and chain folders into their lists, against the least the same work could cost:
// listing the folder, reading every file and parsing it into a RapidJSON DOM.
// Run a release build: preset_bench [--recipes=N] [--chains=N] [benchmark flags]. The defaults are 1,000
// recipes (every kind; Clips with a file, Beds with three pinned files and their identities) and 200 chains
// of five events each, written by the program's own writers into a temporary documents folder.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "model/Event.h"
#include "model/Project.h"
#include "presets/ChainFile.h"
#include "presets/PresetLists.h"
#include "presets/RecipeFile.h"

namespace {

namespace fs = std::filesystem;

// Empty until MakeFixture has created the temporary folder. Cleanup in main takes an empty value
// to mean there is nothing to remove.
std::string& Root() {
    static std::string root;
    return root;
}

// Everything is computed from i, with no random source, so the same recipe count gives the same
// recipes on each run.
EventPreset MakeRecipe(int i) {
    EventPreset preset;
    const std::string name = "Recipe " + std::to_string(i) + (i % 3 == 0 ? " door slam" : " whoosh");
    preset.name.Set(name);
    preset.keywords.Set("door, slam, wood, heavy");
    // Cycles through shapes 0 to 6. With 1,000 recipes, shapes 0 to 5 get 143 each and shape 6
    // gets 142.
    preset.shape = i % 7;
    preset.duration = 0.5f + static_cast<float>(i % 11);
    preset.syncOffset = 0.1f * static_cast<float>(i % 5);
    preset.pitchVariation = (i % 4 == 0) ? 0.25f : 0.0f;
    for (int p = 0; p < 256; ++p) {
        // Because 7 is odd, p * 7 runs through all 256 remainders once, so the curve takes every
        // step from 0 to 1 in scattered order. For i = 10 and p = 40, 290 % 256 = 34, stored as 34
        // / 255, about 0.133.
        preset.weight[static_cast<size_t>(p)] = static_cast<float>((p * 7 + i) % 256) / 255.0f;
        preset.intensity[static_cast<size_t>(p)] = static_cast<float>((p * 3 + i) % 256) / 255.0f;
    }
    // Sixteen hex digits and the terminating null.
    char id[17];
    if (preset.shape == kKindClip) {
        preset.pinnedFile.Set("/sounds/clips/clip_" + std::to_string(i) + ".wav");
        std::snprintf(id, sizeof(id), "%016x", 0x100000 + i);
        preset.pinnedFileId = id;
        preset.clipSourceDuration = 1.5f;
    }
    if (preset.shape == kKindBed) {
        // The four vectors run in parallel: entry f of each belongs to the same layer, so they
        // must grow together. The loop flags come out as 0, 1, 0 and the weights as 0.2, 0.4, 0.6.
        for (int f = 0; f < 3; ++f) {
            preset.pinnedFiles.push_back("/sounds/beds/bed_" + std::to_string(i) + "_" + std::to_string(f) + ".wav");
            // A stride of 4 leaves room for f = 0 to 2, so no two beds share an identity: i = 2, f
            // = 1 gives 0x200009, and the next recipe starts at 0x20000c.
            std::snprintf(id, sizeof(id), "%016x", 0x200000 + i * 4 + f);
            preset.pinnedFileIds.emplace_back(id);
            preset.bedLayerLoop.push_back(static_cast<uint8_t>(f % 2));
            preset.bedLayerWeight.push_back(0.2f * static_cast<float>(f + 1));
        }
    }
    return preset;
}

std::vector<Event> MakeChainEvents(int i) {
    std::vector<Event> events(5);
    for (size_t e = 0; e < events.size(); ++e) {
        Event& event = events[e];
        event.time = static_cast<float>(i) + 0.5f * static_cast<float>(e);
        // Five consecutive values modulo 7 never repeat, so a chain holds at most one event of
        // each shape. Chain 3 gets shapes 3, 4, 5, 6, 0 at 3.0 to 5.0 seconds.
        event.shape = static_cast<int32_t>((static_cast<size_t>(i) + e) % 7);
        event.duration = 1.0f + static_cast<float>(e);
        event.keywords.Set("impact metal");
        event.weight.fill(0.4f);
        event.intensity.fill(0.6f);
        if (event.shape == kKindClip) event.pinnedFile.Set("/sounds/clips/chain_" + std::to_string(i) + ".wav");
        if (event.shape == kKindBed) event.pinnedFiles = {"/sounds/beds/a.wav", "/sounds/beds/b.wav"};
    }
    return events;
}

bool MakeFixture(int recipes, int chains) {
    std::string pattern = (fs::temp_directory_path() / "qv-preset-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and pattern then holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) return false;
    Root() = pattern;
    // Both variables must change before the first folder path is asked for, so that paths derived
    // from them fall under the temporary folder and not in the user's own documents.
    setenv("HOME", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (pattern + "/.config").c_str(), 1);
    // The writers' own text, written plainly: the saves' fsyncs would only slow the set-up.
    fs::create_directories(RecipesFolderPath());
    fs::create_directories(ChainsFolderPath());
    for (int i = 0; i < recipes; ++i) {
        const EventPreset preset = MakeRecipe(i);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(RecipeFilePath(preset), std::ios::binary) << RecipeFileText(preset);
    }
    // One index for each event MakeChainEvents returns; change the two together.
    const std::vector<int32_t> all = {0, 1, 2, 3, 4};
    for (int i = 0; i < chains; ++i) {
        const std::string name = "Chain " + std::to_string(i);
        std::ofstream(ChainFilePath(name.c_str()), std::ios::binary) << ChainFileText(name.c_str(), MakeChainEvents(i), all);
    }
    return true;
}

// Every file of the folder read and parsed into a RapidJSON DOM.
size_t ParseFolderWithRapidJson(const std::string& folder) {
    size_t members = 0;
    // Declared outside the loop so its buffer is reused from file to file, while the DOM is built
    // afresh each time.
    std::string text;
    std::error_code error;
    // With the error_code overloads, a folder that cannot be opened ends the loop without
    // throwing, and the result is 0.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::ifstream in(it->path(), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        rapidjson::Document document;
        document.Parse(text.c_str(), text.size());
        // A file that fails to parse, or whose root is not an object, adds nothing to the sum.
        if (!document.HasParseError() && document.IsObject()) members += document.MemberCount();
    }
    return members;
}

void RecipesRefresh(benchmark::State& state) {
    for (auto _ : state) {
        RefreshRecipeList();
        benchmark::DoNotOptimize(RecipeList().data());
    }
    // Counts the entries in the list after the last refresh, not the files written.
    state.counters["files"] = static_cast<double>(RecipeList().size());
}

void RecipesRapidJson(benchmark::State& state) {
    // Resolved before the loop, so only listing, reading and parsing are timed.
    const std::string folder = RecipesFolderPath();
    for (auto _ : state) benchmark::DoNotOptimize(ParseFolderWithRapidJson(folder));
}

void ChainsRefresh(benchmark::State& state) {
    for (auto _ : state) {
        RefreshChainList();
        benchmark::DoNotOptimize(ChainList().data());
    }
    state.counters["files"] = static_cast<double>(ChainList().size());
}

void ChainsRapidJson(benchmark::State& state) {
    const std::string folder = ChainsFolderPath();
    for (auto _ : state) benchmark::DoNotOptimize(ParseFolderWithRapidJson(folder));
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own flags are taken out first, since ReportUnrecognizedArguments would
    // otherwise reject them.
    const int recipes = static_cast<int>(TakeNumberFlag(argc, argv, "--recipes=", 1000));
    const int chains = static_cast<int>(TakeNumberFlag(argc, argv, "--chains=", 200));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Declared before MakeFixture is called, so the folder is also removed when main returns
    // early. The error_code keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            if (!Root().empty()) fs::remove_all(Root(), ignored);
        }
    } cleanup;
    if (!MakeFixture(recipes, chains)) {
        std::fprintf(stderr, "cannot make the fixture\n");
        return 1;
    }
    std::printf("%d recipe files, %d chain files\n", recipes, chains);

    // Wall time also counts waiting on the disk, which CPU time would miss. The ratio calls below
    // look results up by these names, so rename both together.
    benchmark::RegisterBenchmark("recipes/RefreshRecipeList", RecipesRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("recipes/rapidjson DOM", RecipesRapidJson)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("chains/RefreshChainList", ChainsRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("chains/rapidjson DOM", ChainsRapidJson)->Unit(benchmark::kMillisecond)->UseRealTime();

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    const auto ratio = [&reporter](const char* ours, const char* reference, const char* what) {
        const double a = reporter.Seconds(ours);
        const double b = reporter.Seconds(reference);
        // Prints nothing unless both times are above zero, which also rules out dividing by zero.
        // 6 ms against 4 ms prints 1.50x.
        if (a > 0.0 && b > 0.0) std::printf("%s / RapidJSON DOM = %.2fx (target: within 2x)\n", what, a / b);
    };
    ratio("recipes/RefreshRecipeList", "recipes/rapidjson DOM", "RefreshRecipeList");
    ratio("chains/RefreshChainList", "chains/rapidjson DOM", "RefreshChainList");
    return 0;
}
