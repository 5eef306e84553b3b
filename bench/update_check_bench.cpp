// The update check's costs: the manifest reader on a generated 1 MB manifest of 5,000 releases beside
// RapidJSON parsing the same bytes into its DOM, and StartUpdateCheck's time on the user-interface thread
// against a 60 fps frame (the network is never waited for there: the GET hook here answers at once, and
// the thread's join is left out of the timing).

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <malloc.h>

#include <climits>
#include <cstdio>
#include <string>

#include "app/AppState.h"
#include "app/ManifestJson.h"
#include "app/UpdateCheck.h"
#include "BenchSupport.h"

namespace {

std::string gManifest;

std::string MakeManifest(int releases) {
    std::string text = "{\"schemaVersion\": 1, \"changelogUrl\": \"https://releases.example.org/changes\",\n \"releases\": [\n";
    for (int i = 0; i < releases; ++i) {
        const std::string version = "2026." + std::to_string(i / 100) + "." + std::to_string(i % 100);
        text += std::string(i ? ",\n" : "") + "  {\"version\": \"" + version + "\", \"date\": \"2026-08-" +
                std::to_string(1 + i % 28) + "\", \"size\": " + std::to_string(41000000 + i * 37) + ".5,\n"
                "   \"notes\": [\"Faster builds\", \"Relinks \\u00E9l\\u00E8ve.wav again\"],\n"
                "   \"files\": {\"linux\": {\"url\": \"https://dl.example.org/" + version + "/q.tar.xz\"}, "
                "\"windows\": {}}}";
    }
    text += "\n]}\n";
    return text;
}

void ParseOurs(benchmark::State& state) {
    for (auto _ : state) {
        ManifestValue root;
        const bool ok = ParseManifest(gManifest, root);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(root.members.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gManifest.size()));
}

void ParseRapidJson(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(gManifest.data(), gManifest.size());
        benchmark::DoNotOptimize(document.HasParseError());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gManifest.size()));
}

// The hook answers at once with a failure, so the thread ends without deciding anything.
void InstantGet(HttpResponse& out, const char*, const std::atomic<bool>*) { out.error = "Connection failed"; }

void StartCheck(benchmark::State& state) {
    SetUpdateCheckSource(InstantGet, "https://127.0.0.1/releases/changelog.json");
    for (auto _ : state) {
        StartUpdateCheck();
        state.PauseTiming();
        WaitForUpdateChecks();
        state.ResumeTiming();
    }
    SetUpdateCheckSource(nullptr, std::string());
}

}  // namespace

int main(int argc, char** argv) {
    const int releases = static_cast<int>(TakeNumberFlag(argc, argv, "--releases=", 5000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    gManifest = MakeManifest(releases);
    {
        ManifestValue root;
        rapidjson::Document document;
        document.Parse(gManifest.data(), gManifest.size());
        if (!ParseManifest(gManifest, root) || document.HasParseError()) {
            std::fprintf(stderr, "the generated manifest does not read\n");
            return 1;
        }
    }
    // Both parsers free their whole tree each iteration: keep freed memory in the process, as a program
    // that reads one manifest a day would find it, rather than timing munmap and page faults.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    std::printf("manifest: %.2f MB, %d releases\n", static_cast<double>(gManifest.size()) / 1e6, releases);

    benchmark::RegisterBenchmark("manifest/ours", ParseOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("manifest/rapidjson", ParseRapidJson)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StartUpdateCheck", StartCheck)->Unit(benchmark::kMicrosecond);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double ours = reporter.Seconds("manifest/ours");
    const double rapid = reporter.Seconds("manifest/rapidjson");
    const double start = reporter.Seconds("StartUpdateCheck");
    if (ours > 0.0 && rapid > 0.0) std::printf("\nmanifest reader / RapidJSON time: %.2fx (target: at most 2x)\n", ours / rapid);
    if (start > 0.0) {
        std::printf("StartUpdateCheck / 60 fps frame: %.3f%% (target: under 1%%)\n", 100.0 * start / (1.0 / 60.0));
    }
    return 0;
}
