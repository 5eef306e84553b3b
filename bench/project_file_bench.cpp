// Saving and opening a large project file, against the least the same work could cost: one write of the
// same bytes with an fsync, and a RapidJSON DOM parse of them. Also the peak memory while opening.
// Run a release build: project_file_bench [--scale=F] [benchmark flags]. --scale=1 (the default) is
// 2,000 events, 20,000 layers and 1,000 distinct sound files.
//
// The sources are real files: 1,000 short WAVs written into a temporary folder before the run. Opening
// then does what it does for a project whose sounds are present (resolve each path, check it can be read,
// settle it against the file identities, verify the stored references), and saving collects them into
// "Audio" (copied once before the timed runs; every save after that only compares sizes, as repeated saves
// of a real project do). Paths that do not exist would skip most of that and flatter both sides.

#include "BenchSupport.h"
#include "LargeProject.h"
#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/AudioCollection.h"
#include "model/EventCurves.h"
#include "model/ProjectFile.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <sndfile.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

using large_project::Random;

struct Fixture {
    std::string root;  // temporary folder, removed at exit
    std::string path;  // the project file
    std::vector<std::string> sources;
    std::vector<std::string> sourceIds;
    Project project;
    TraceResult trace;
    ProjectSaveContext context;
    std::string bytes;  // the file as saved
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

bool MakeFixture(double scale) {
    Fixture& f = TheFixture();
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-pfile-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    f.root = pattern;
    std::filesystem::create_directories(f.root + "/library");
    f.path = f.root + "/Film/Film.qvproj";

    large_project::Sources sources;
    if (!large_project::WriteSources(f.root + "/library", scale, sources)) return false;
    f.sources = sources.paths;
    f.sourceIds = sources.ids;

    Random random;
    large_project::FillProject(f.project, sources, scale, random);

    f.trace.valid = 1;
    f.trace.analysisFps = 10.0f;
    f.trace.durationSec = 7200.0f;
    f.trace.frames.resize(static_cast<size_t>(std::max(100, static_cast<int>(72000 * scale))));
    for (size_t i = 0; i < f.trace.frames.size(); ++i) {
        TraceFrame& frame = f.trace.frames[i];
        frame.time = 0.1f * static_cast<float>(i);
        frame.brightness = random.Unit();
        frame.motion = random.Unit();
        frame.composite = random.Unit();
    }
    f.trace.numFrames = static_cast<int32_t>(f.trace.frames.size());

    f.context.project = &f.project;
    f.context.trace = &f.trace;
    f.context.libraryPaths = {f.root + "/library"};
    return true;
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(TheFixture().bytes.size()));
}

void SaveProject(benchmark::State& state) {
    Fixture& f = TheFixture();
    QuietStdout quiet;
    for (auto _ : state) {
        if (!WriteProjectFile(f.path, f.context)) state.SkipWithError("save failed");
    }
    SetBytes(state);
}

// The parts of a save: collecting the sounds (all present in "Audio" already) and building the text.
void SaveCollectOnly(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string folder = f.root + "/Film";
    for (auto _ : state) {
        CollectedPathMap collected;
        benchmark::DoNotOptimize(CollectProjectAudio(collected, f.project, folder, std::string()));
    }
    SetBytes(state);
}

void SaveTextOnly(benchmark::State& state) {
    Fixture& f = TheFixture();
    CollectedPathMap collected;
    CollectProjectAudio(collected, f.project, f.root + "/Film", std::string());
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildProjectFileText(f.path, f.context, collected).size());
    }
    SetBytes(state);
}

void SaveAtomicOnly(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string target = f.root + "/Film/atomic.json";
    for (auto _ : state) {
        if (!WriteFileAtomic(target, f.bytes)) state.SkipWithError("atomic write failed");
    }
    SetBytes(state);
}

// The same bytes with one write and an fsync: what any save of this document costs at least.
void SavePlainWrite(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string target = f.root + "/Film/plain.json";
    for (auto _ : state) {
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size()) ||
            fsync(fd) != 0) {
            state.SkipWithError("plain write failed");
        }
        if (fd >= 0) close(fd);
    }
    SetBytes(state);
}

void OpenProject(benchmark::State& state) {
    Fixture& f = TheFixture();
    Project project;
    for (auto _ : state) {
        const ProjectLoadResult result = ReadProjectFile(f.path, project);
        if (!result.ok || !result.missingFiles.empty()) state.SkipWithError("open failed or files missing");
        benchmark::DoNotOptimize(project.results.data());
    }
    SetBytes(state);
}

// Reading the file and parsing it into a RapidJSON DOM: the least an open of this document costs.
void OpenRapidJson(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::string text;
    for (auto _ : state) {
        text.clear();
        const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        text.resize(f.bytes.size());
        const ssize_t got = fd < 0 ? -1 : read(fd, text.data(), text.size());
        if (fd >= 0) close(fd);
        if (got != static_cast<ssize_t>(text.size())) state.SkipWithError("read failed");
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        if (doc.HasParseError()) state.SkipWithError("RapidJSON parse error");
        benchmark::DoNotOptimize(doc.IsObject());
    }
    SetBytes(state);
}

// Opens the project in a fresh process (this program run with --open-only=PATH), so nothing of the fixture
// or of earlier runs counts: its peak resident size is the open's own, plus the program itself.
int OpenOnly(const char* path) {
    const long before = StatusKilobytes("VmHWM");
    Project project;
    const ProjectLoadResult result = ReadProjectFile(path, project);
    const long peak = StatusKilobytes("VmHWM");
    std::printf("peak memory while opening: %.1f MB (the program before the open: %.1f MB)%s\n",
                static_cast<double>(peak) / 1024.0, static_cast<double>(before) / 1024.0,
                result.ok ? "" : " (open failed)");
    return result.ok ? 0 : 1;
}

void ReportPeakMemory() {
    std::fflush(stdout);
    // posix_spawn shares the parent's memory until the exec, so the child's ru_maxrss is its own.
    std::string flag = "--open-only=" + TheFixture().path;
    char name[] = "project_file_bench";
    char* const argv[] = {name, flag.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        std::printf("cannot start the opening process\n");
        return;
    }
    int status = 0;
    rusage usage = {};
    if (wait4(child, &status, 0, &usage) == child) {
        std::printf("the opening process's ru_maxrss: %.1f MB (target: under 2 GB)\n",
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], "--open-only=", 12) == 0) {
        return OpenOnly(argv[1] + 12);
    }
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& f = TheFixture();
    struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            if (!TheFixture().root.empty()) std::filesystem::remove_all(TheFixture().root, ignored);
        }
    } cleanup;
    if (!MakeFixture(scale)) {
        std::fprintf(stderr, "cannot make the fixture\n");
        return 1;
    }
    {
        // The first save copies every source into "Audio"; the timed saves find them there.
        QuietStdout quiet;
        if (!WriteProjectFile(f.path, f.context)) return 1;
    }
    {
        FILE* file = std::fopen(f.path.c_str(), "rb");
        if (file == nullptr) return 1;
        f.bytes.resize(std::filesystem::file_size(f.path));
        const size_t got = std::fread(f.bytes.data(), 1, f.bytes.size(), file);
        std::fclose(file);
        if (got != f.bytes.size()) return 1;
    }
    std::printf("document: %.1f MB, %zu events, %zu layers, %zu sources (real files), %zu trace frames\n",
                static_cast<double>(f.bytes.size()) / 1048576.0, f.project.events.size(), f.project.results.size(),
                f.sources.size(), f.trace.frames.size());

    benchmark::RegisterBenchmark("save/WriteProjectFile", SaveProject)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("save/part: collect audio", SaveCollectOnly)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("save/part: build text", SaveTextOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("save/part: WriteFileAtomic", SaveAtomicOnly)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("save/write+fsync", SavePlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("open/ReadProjectFile", OpenProject)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("open/rapidjson DOM", OpenRapidJson)->Unit(benchmark::kMillisecond)->UseRealTime();

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto time = [&reporter](const char* name) { return reporter.Seconds(name); };
    const double save = time("save/WriteProjectFile");
    const double plain = time("save/write+fsync");
    const double open = time("open/ReadProjectFile");
    const double rapid = time("open/rapidjson DOM");
    std::printf("\n");
    if (save > 0.0 && plain > 0.0) {
        std::printf("save: WriteProjectFile / write+fsync = %.2fx (target: within 3x)\n", save / plain);
    }
    if (open > 0.0 && rapid > 0.0) {
        std::printf("open: ReadProjectFile / RapidJSON DOM = %.2fx (target: within 3x)\n", open / rapid);
    }
    ReportPeakMemory();
    return 0;
}
