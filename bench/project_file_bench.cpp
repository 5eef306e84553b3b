// Saving and opening a large project file, against the least the same work could cost: the same bytes
// through the atomic writer (one write, fsync, rename), and a RapidJSON DOM parse of them. Also the peak memory while opening.
// Run a release build: project_file_bench [--scale=F] [--reps=N] [--rounds=N] [--save-document=PATH]
// [--compare-document=PATH] [benchmark flags]. --scale=1 (the default) is 2,000 events, 20,000 layers and
// 1,000 distinct sound files.
//
// Every timed benchmark of the table runs one call per repetition (--reps, 7 unless told) after the same
// warm-up calls. The save and open ratios are timed apart from it, each side and its floor in turn, N
// rounds (two for every CPU the process may use), each round started on the next CPU, and each ratio is
// the mean of the middle half of the rounds' own ratios (TimeInTurn): the disk's fsync alone varies
// tenfold on a busy machine, so one timing of each side, or medians of each taken apart, say little. --save-document writes the saved document (with the temporary
// folder's path replaced by "<root>", which differs from run to run) and --compare-document checks the
// saved document against such a file byte for byte, so a change to the writer can show that the files it
// writes are unchanged.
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
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

constexpr int kWarmUpCalls = 2;  // untimed calls before a benchmark's first repetition, the same for all

// Calls `once` kWarmUpCalls times before the first repetition of a benchmark (the one that finds its own
// `warmed` flag still false).
template <typename Once>
void WarmUpOnce(bool& warmed, Once once) {
    if (warmed) return;
    warmed = true;
    for (int i = 0; i < kWarmUpCalls; ++i) once();
}

bool MakeFixture(double scale) {
    Fixture& f = TheFixture();
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-pfile-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    f.root = pattern;
    std::filesystem::create_directories(f.root + "/library");
    f.path = f.root + "/Film/Film.qvproj";

    large_project::Sources sources;
    if (!large_project::WriteSources(f.root + "/library", scale, sources, /*fixedIds=*/true)) return false;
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
    static bool warmed = false;
    WarmUpOnce(warmed, [&f] { WriteProjectFile(f.path, f.context); });
    for (auto _ : state) {
        if (!WriteProjectFile(f.path, f.context)) state.SkipWithError("save failed");
    }
    SetBytes(state);
}

// The parts of a save: collecting the sounds (all present in "Audio" already) and building the text.
void SaveCollectOnly(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string folder = f.root + "/Film";
    static bool warmed = false;
    WarmUpOnce(warmed, [&f, &folder] {
        CollectedPathMap collected;
        CollectProjectAudio(collected, f.project, folder, std::string());
    });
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
    static bool warmed = false;
    // As the save builds it: piece by piece, each given up once written (here: counted).
    auto build = [&f, &collected] {
        size_t bytes = 0;
        BuildProjectFilePieces(f.path, f.context, collected, [&bytes](std::string_view piece) {
            bytes += piece.size();
            return 0;
        });
        return bytes;
    };
    WarmUpOnce(warmed, build);
    for (auto _ : state) {
        benchmark::DoNotOptimize(build());
    }
    SetBytes(state);
}

void SaveAtomicOnly(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string target = f.root + "/Film/atomic.json";
    static bool warmed = false;
    WarmUpOnce(warmed, [&f, &target] { WriteFileAtomic(target, f.bytes); });
    for (auto _ : state) {
        if (!WriteFileAtomic(target, f.bytes)) state.SkipWithError("atomic write failed");
    }
    SetBytes(state);
}

void OpenProject(benchmark::State& state) {
    Fixture& f = TheFixture();
    Project project;
    static bool warmed = false;
    WarmUpOnce(warmed, [&f, &project] { ReadProjectFile(f.path, project); });
    for (auto _ : state) {
        const ProjectLoadResult result = ReadProjectFile(f.path, project);
        if (!result.ok || !result.missingFiles.empty()) state.SkipWithError("open failed or files missing");
        benchmark::DoNotOptimize(project.results.data());
    }
    SetBytes(state);
}

// Reading the file and parsing it into a RapidJSON DOM: the least an open of this document costs.
// The error, or nullptr when the file was read and parsed.
const char* ReadAndParse(const Fixture& f, std::string& text) {
    text.clear();
    const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    text.resize(f.bytes.size());
    const ssize_t got = fd < 0 ? -1 : read(fd, text.data(), text.size());
    if (fd >= 0) close(fd);
    if (got != static_cast<ssize_t>(text.size())) return "read failed";
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) return "RapidJSON parse error";
    benchmark::DoNotOptimize(doc.IsObject());
    return nullptr;
}

void OpenRapidJson(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::string text;
    static bool warmed = false;
    WarmUpOnce(warmed, [&f, &text] { ReadAndParse(f, text); });
    for (auto _ : state) {
        if (const char* error = ReadAndParse(f, text)) state.SkipWithError(error);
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

// The opening process, forked at start-up while this process is still small, waiting for the project's path
// on a pipe. A process that execs starts its ru_maxrss at the peak resident size of the memory it leaves:
// a child spawned once the fixture is built would carry this process's peak (posix_spawn's child leaves
// the parent's own memory, a forked one a copy of it), and wait4 would report that instead of the open's.
struct Opener {
    pid_t pid = -1;
    int pathWriter = -1;  // the pipe's end the path goes into; closing it unsent ends the child
};
Opener gOpener;

void StartOpener() {
    std::fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();  // no thread runs yet
    if (pid == 0) {
        close(fds[1]);
        std::string path;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) path.append(buffer, static_cast<size_t>(got));
        if (path.empty()) _exit(0);
        std::string flag = "--open-only=" + path;
        char name[] = "project_file_bench";
        char* const argv[] = {name, flag.data(), nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return;
    }
    gOpener = {pid, fds[1]};
}

void ReportPeakMemory() {
    std::fflush(stdout);
    if (gOpener.pid < 0) {
        std::printf("cannot start the opening process\n");
        return;
    }
    const std::string& path = TheFixture().path;
    const bool sent = write(gOpener.pathWriter, path.data(), path.size()) == static_cast<ssize_t>(path.size());
    close(gOpener.pathWriter);
    int status = 0;
    rusage usage = {};
    if (wait4(gOpener.pid, &status, 0, &usage) == gOpener.pid && sent) {
        std::printf("the opening process's ru_maxrss (from wait4): %.1f MB (target: under 2 GB)\n",
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
}

// The saved document with every occurrence of the temporary folder's path replaced by "<root>".
std::string PortableDocument(const Fixture& f) {
    // Everything else in it is the same from run to run: the sources have fixed ids.
    std::string text;
    text.reserve(f.bytes.size());
    size_t from = 0;
    while (true) {
        const size_t at = f.bytes.find(f.root, from);
        if (at == std::string::npos) break;
        text.append(f.bytes, from, at - from);
        text.append("<root>");
        from = at + f.root.size();
    }
    text.append(f.bytes, from, std::string::npos);
    return text;
}

// FNV-1a, to tell documents apart at a glance.
uint64_t Digest(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

// Removes every "<prefix><text>" argument and returns the last text given, or "" when there is none.
std::string TakeTextFlag(int& argc, char** argv, const char* prefix) {
    std::string value;
    const size_t length = std::strlen(prefix);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, length) == 0) {
            value = argv[i] + length;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
}

// True when the document matches the one stored at `path` byte for byte; says where they part otherwise.
bool SameAsStored(const std::string& document, const std::string& path) {
    std::string stored;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::printf("cannot read %s\n", path.c_str());
        return false;
    }
    char buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) stored.append(buffer, got);
    std::fclose(file);
    if (stored == document) {
        std::printf("the saved document matches %s byte for byte\n", path.c_str());
        return true;
    }
    const auto parted = std::mismatch(stored.begin(), stored.end(), document.begin(), document.end());
    std::printf("the saved document DIFFERS from %s: %zu bytes against %zu, first difference at byte %zu\n",
                path.c_str(), document.size(), stored.size(), static_cast<size_t>(parted.first - stored.begin()));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], "--open-only=", 12) == 0) {
        return OpenOnly(argv[1] + 12);
    }
    StartOpener();
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    const int reps = static_cast<int>(TakeNumberFlag(argc, argv, "--reps=", 7.0));
    const int rounds = static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", RoundsOverCpus(16)));
    const std::string saveDocument = TakeTextFlag(argc, argv, "--save-document=");
    const std::string compareDocument = TakeTextFlag(argc, argv, "--compare-document=");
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
    const std::string document = PortableDocument(f);
    std::printf("document digest: %016llx (FNV-1a, the temporary folder written as <root>)\n",
                static_cast<unsigned long long>(Digest(document)));
    if (!saveDocument.empty()) {
        if (!WriteFileAtomic(saveDocument, document)) return 1;
        std::printf("saved document written to %s\n", saveDocument.c_str());
    }
    if (!compareDocument.empty() && !SameAsStored(document, compareDocument)) return 1;

    const struct {
        const char* name;
        void (*function)(benchmark::State&);
    } benchmarks[] = {
        {"save/WriteProjectFile", SaveProject},
        {"save/part: collect audio", SaveCollectOnly},
        {"save/part: build text", SaveTextOnly},
        {"save/write+fsync: WriteFileAtomic", SaveAtomicOnly},
        {"open/ReadProjectFile", OpenProject},
        {"open/rapidjson DOM", OpenRapidJson},
    };
    for (const auto& b : benchmarks) {
        benchmark::RegisterBenchmark(b.name, b.function)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1)
            ->Repetitions(std::max(1, reps))
            ->ReportAggregatesOnly(true);
    }

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The ratios: each side and its floor in turn, round by round, the rounds going round the CPUs, and
    // the mean of the middle half of the rounds' own ratios (TimeInTurn). The write side's fsync alone
    // varies tenfold with what else the machine writes, and the open and its floor run at the speed of
    // whichever CPU the process sits on: medians taken apart swing with both.
    const std::string atomicTarget = f.root + "/Film/atomic.json";
    const std::string plainTarget = f.root + "/Film/plain.json";
    // As in the table, where each repetition opens into a fresh Project and reads into a fresh string:
    // the open fills an empty project (the last one is freed before the turn, untimed), and the floor's
    // read allocates its buffer.
    std::unique_ptr<Project> opened;
    std::string floorText;
    const std::vector<TurnSide> saves = {
        {"save",
         [&f] {
             QuietStdout quiet;
             return WriteProjectFile(f.path, f.context);
         },
         {}},
        {"atomic", [&f, &atomicTarget] { return WriteFileAtomic(atomicTarget, f.bytes); }, {}},
        {"plain", [&f, &plainTarget] { return WritePlainAndSync(plainTarget, f.bytes); }, {}}};
    const std::vector<TurnSide> opens = {
        {"open",
         [&f, &opened] {
             const ProjectLoadResult result = ReadProjectFile(f.path, *opened);
             benchmark::DoNotOptimize(opened->results.data());
             return result.ok && result.missingFiles.empty();
         },
         [&opened] {
             opened.reset();
             opened = std::make_unique<Project>();
         }},
        {"rapidjson", [&f, &floorText] { return ReadAndParse(f, floorText) == nullptr; },
         [&floorText] { std::string().swap(floorText); }}};
    const TurnTimes saved = TimeInTurn(saves, rounds);
    const TurnTimes read = TimeInTurn(opens, rounds);
    opened.reset();
    auto time = [&reporter](const char* name) { return reporter.Seconds(name); };
    const double collect = time("save/part: collect audio");
    const double text = time("save/part: build text");
    std::printf("\nwall time over %d rounds, each timing one call of each side in turn and starting on the next CPU "
                "(after one untimed round and the table's runs): medians of the rounds, and each ratio the mean of "
                "the middle half of the rounds' own ratios\n",
                rounds);
    if (saved.failed.empty()) {
        std::printf("save: warm WriteProjectFile %.0f ms / atomic write+fsync of its bytes %.0f ms = %.2fx (goal: <= 3x)\n",
                    saved.MedianWall("save") * 1e3, saved.MedianWall("atomic") * 1e3, saved.WallRatio("save", "atomic"));
        std::printf("      against a plain write+fsync of its bytes (truncate in place, no rename) %.0f ms = %.2fx (the "
                    "atomic write is %.2fx the plain one)\n",
                    saved.MedianWall("plain") * 1e3, saved.WallRatio("save", "plain"), saved.WallRatio("atomic", "plain"));
        std::printf("  parts (the table's medians of %d repetitions): collect audio %.0f ms, build text %.0f ms\n",
                    std::max(1, reps), collect * 1e3, text * 1e3);
    } else {
        std::printf("save: %s failed\n", saved.failed.c_str());
    }
    if (read.failed.empty()) {
        std::printf("open: ReadProjectFile %.0f ms / RapidJSON DOM %.0f ms = %.2fx (target: within 3x)\n",
                    read.MedianWall("open") * 1e3, read.MedianWall("rapidjson") * 1e3, read.WallRatio("open", "rapidjson"));
    } else {
        std::printf("open: %s failed\n", read.failed.c_str());
    }
    ReportPeakMemory();
    return 0;
}
