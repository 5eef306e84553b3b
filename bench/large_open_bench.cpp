// The large project (LargeProject.h: at scale 1, 2,000 events, 20,000 layers, 1,000 sound files) opened
// as `quorvane <path>`, as a user opens it, against what the file's read alone costs:
// - CPU to the first frame (the probe library reports the first presented frame) and CPU to the frame
//   that has the project in place (when its lock file appears), each against ReadProjectFile's CPU in this
//   process (the median of three reads into a fresh project). Goal for the second: at most 1.5x. Beside it,
//   the part the threads of a software OpenGL driver spent (under Xvfb, Mesa's llvmpipe draws every frame
//   of the busy overlay on the CPU) and the ratio without them.
// - The time from a SIGTERM sent one second into "Loading audio…" to the program's exit, and from one sent
//   while "Opening project…" parses the file (0.2 s after the program's log says it opens it). Goal for
//   each: under 1 s.
// - With "Loading audio…" left to finish (the program's log says "[Audio] Rendered ... MB of samples") and
//   the program then left idle (--idle=SECONDS, 30 by default), so that work the finished render sets off
//   (another render, a change that makes the quit ask first) is seen: the renders that ended in that time,
//   the CPU it took, and the program's peak memory then (VmHWM) against the bytes of samples its blocks
//   hold. Goal: at most 1.3x. The peak at the exit (ru_maxrss from wait4) is printed beside it.
// - Every frame's time (the probe logs each presented frame): the longest frame of the window from 2 s
//   before the project is in place (its lock file appears) to 1 s after, and from the start of the file's
//   read ("[Project] Opening" in the log) to the same point, and around the end of "Loading audio…" (from
//   2 s before the log says "[Audio] Rendered" to 2 s after), and, after the idle time, while the same file
//   handed over by a second start (`quorvane <path>` again) replaces the project and its render ends. Goal:
//   no frame longer than 100 ms. Each longest frame is printed with where it ended (seconds from the lock
//   file's appearance or from the "[Audio] Rendered" line), and how many frames took over 100 ms.
// - Beside the figures, how many threads render (RenderThreadCount: QV_RENDER_THREADS, or half the
//   processors beyond two; the program inherits the bench's environment and processors) and, for every
//   quit, whether the SIGTERM ended the program: one that asks about unsaved changes stays open, so a quit
//   not ended within 10 s is reported as such and the program killed.
// The program runs with a private HOME on the display it is given (run it under xvfb-run), with the
// first-frame probe preloaded. CPU times are the process's, all threads, from /proc (schedstat of each
// thread, in nanoseconds). Run a release build:
//
//   xvfb-run -a -s "-screen 0 1280x720x24" large_open_bench [--scale=1] [--runs=3] [--idle=30] [--no-render]

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LargeProject.h"
#include "model/AppFolders.h"
#include "builder/RenderPool.h"
#include "model/ProjectFile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time of every thread of `pid` so far, from each thread's schedstat (nanoseconds on the CPU).
// `rasterizer` (optional) gets the part of it spent by the threads of a software OpenGL driver (Mesa's
// llvmpipe, as under Xvfb, names them "llvmpipe-N"): what a graphics card would do.
double ChildCpuSeconds(pid_t pid, double* rasterizer = nullptr) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1.0;
    double total = 0.0;
    if (rasterizer) *rasterizer = 0.0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream in(task + "/schedstat");
        unsigned long long ns = 0;
        if (!(in >> ns)) continue;
        total += 1e-9 * static_cast<double>(ns);
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (rasterizer && name.rfind("llvmpipe", 0) == 0) *rasterizer += 1e-9 * static_cast<double>(ns);
    }
    closedir(dir);
    return total;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Fixture {
    std::string root;
    std::string home;
    std::string path;
    std::string log;
    std::string swaps;  // the probe's log of presented frames
};

bool MakeFixture(Fixture& f, double scale) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-large-open-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    f.root = pattern;
    f.home = f.root + "/home";
    f.path = f.root + "/Film/Film.qvproj";
    f.log = f.root + "/program.log";
    f.swaps = f.root + "/swaps.bin";
    std::filesystem::create_directories(f.root + "/library");
    std::filesystem::create_directories(f.home + "/Documents/Quorvane");
    // A user who has had the demo content: the starts install none.
    std::ofstream(f.home + "/Documents/Quorvane/.demo_version") << "installed\n";
    large_project::Sources sources;
    if (!large_project::WriteSources(f.root + "/library", scale, sources)) return false;
    auto project = std::make_unique<Project>();
    large_project::Random random;
    large_project::FillProject(*project, sources, scale, random);
    ProjectSaveContext context;
    context.project = project.get();
    context.libraryPaths = {f.root + "/library"};
    return WriteProjectFile(f.path, context);
}

// ReadProjectFile's CPU time: the median of three reads, each into a fresh project.
double ReadCpuSeconds(const std::string& path) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        auto project = std::make_unique<Project>();
        const double before = ProcessCpuSeconds();
        const ProjectLoadResult result = ReadProjectFile(path, *project);
        times.push_back(ProcessCpuSeconds() - before);
        if (!result.ok) std::fprintf(stderr, "ReadProjectFile failed: %s\n", result.error.c_str());
    }
    return Median(times);
}

struct Program {
    pid_t pid = -1;
    int frameFd = -1;  // the probe's record of the first presented frame
};

// This process's environment for a start of the program with its own home: the home, the XDG folders and
// any preloaded library left out, HOME set to `home`.
std::vector<std::string> ProgramEnvironment(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home);
    return env;
}

Program Start(const Fixture& f) {
    Program program;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return program;
    std::vector<std::string> env = ProgramEnvironment(f.home);
    env.push_back("LD_PRELOAD=" QV_FIRST_FRAME_PROBE);
    env.push_back("QV_BENCH_FRAME_FD=3");
    env.push_back("QV_BENCH_SWAP_LOG=" + f.swaps);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string programPath = QV_PROGRAM_PATH;
    std::string project = f.path;
    char* argv[] = {programPath.data(), project.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The program's log, in the bench's own folder: a link put at its name is refused, never followed.
    posix_spawn_file_actions_addopen(&actions, 1, f.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The read end goes before the write end becomes descriptor 3, which it may have been.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    if (posix_spawn(&program.pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) program.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    program.frameFd = pipeFds[0];
    return program;
}

// The probe's CPU time at the first presented frame, in seconds; -1 when the program ended before it.
double FirstFrameCpu(const Program& program) {
    char record[9];
    size_t got = 0;
    while (got < sizeof record) {
        const ssize_t n = read(program.frameFd, record + got, sizeof record - got);
        if (n <= 0) return -1.0;
        got += static_cast<size_t>(n);
    }
    uint64_t micros = 0;
    std::memcpy(&micros, record + 1, sizeof micros);
    return 1e-6 * static_cast<double>(micros);
}

bool WaitFor(const std::function<bool()>& until, std::chrono::seconds limit, Clock::duration step) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (until()) return true;
        std::this_thread::sleep_for(step);
    }
    return false;
}

std::string ReadLog(const Fixture& f) {
    std::ifstream in(f.log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's peak resident memory so far (VmHWM in /proc/<pid>/status), in bytes; -1 when unreadable.
double PeakResidentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return 1024.0 * std::atof(line.c_str() + 6);
    }
    return -1.0;
}

size_t CountInLog(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// Seconds of the monotonic clock, as the probe logs them (steady_clock is CLOCK_MONOTONIC here).
double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// The times of the frames the program has presented so far, in seconds.
std::vector<double> ReadSwaps(const Fixture& f) {
    std::vector<double> times;
    std::ifstream in(f.swaps, std::ios::binary);
    uint64_t ns = 0;
    while (in.read(reinterpret_cast<char*>(&ns), sizeof ns)) times.push_back(1e-9 * static_cast<double>(ns));
    return times;
}

// The frames that overlap `from` to `to` (a frame longer than the span counts too): the longest (its
// length and where it ended, seconds from `reference`) and how many took over 100 ms.
struct FrameGaps {
    double longest = 0.0;
    double endedAt = 0.0;
    int over100ms = 0;
    int frames = 0;
};

FrameGaps Gaps(const std::vector<double>& swaps, double from, double to, double reference) {
    FrameGaps gaps;
    for (size_t i = 1; i < swaps.size(); ++i) {
        if (swaps[i] < from || swaps[i - 1] > to) continue;
        const double length = swaps[i] - swaps[i - 1];
        ++gaps.frames;
        if (length > 0.1) ++gaps.over100ms;
        if (length > gaps.longest) {
            gaps.longest = length;
            gaps.endedAt = swaps[i] - reference;
        }
    }
    return gaps;
}

void PrintGaps(const char* what, const FrameGaps& gaps, const char* reference) {
    std::printf("  %s: longest frame %.1f ms (ended %+.2f s from %s), %d of %d frames over 100 ms\n", what,
                1e3 * gaps.longest, gaps.endedAt, reference, gaps.over100ms, gaps.frames);
}

// Starts the launcher again with the project path: it hands the path to the running window and exits.
bool HandOver(const Fixture& f) {
    std::vector<std::string> env = ProgramEnvironment(f.home);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string programPath = QV_PROGRAM_PATH;
    std::string project = f.path;
    char* argv[] = {programPath.data(), project.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until the log holds `count` lines with "[Audio] Rendered " (and the line's number of MB); the
// time it was seen, or -1 after `limit`.
double WaitForRendered(const Fixture& f, size_t count, std::chrono::seconds limit, double* renderedMb) {
    double seen = -1.0;
    WaitFor(
        [&] {
            const std::string log = ReadLog(f);
            size_t at = std::string::npos;
            size_t found = 0;
            for (size_t next = log.find("[Audio] Rendered "); next != std::string::npos;
                 next = log.find("[Audio] Rendered ", next + 1)) {
                at = next;
                ++found;
            }
            if (found < count) return false;
            const size_t colon = log.find(": ", at);
            if (colon == std::string::npos || log.find(" MB of samples", colon) == std::string::npos) return false;
            if (renderedMb) *renderedMb = std::atof(log.c_str() + colon + 2);
            seen = Now();
            return true;
        },
        limit, std::chrono::milliseconds(5));
    return seen;
}

// How long a quit may take before the bench takes it that the program asked a question instead of ending.
constexpr auto kQuitLimit = std::chrono::seconds(10);

struct QuitResult {
    double seconds = 0.0;    // from the SIGTERM to the exit (to the SIGKILL when it did not end)
    double peakBytes = 0.0;  // ru_maxrss from wait4
    bool ended = false;      // the SIGTERM ended the process within kQuitLimit, without a question
};

// Ends the program with SIGTERM. A program that asks about unsaved changes instead stays open: after
// kQuitLimit it is killed and the result says it did not end.
QuitResult Quit(Program& program) {
    QuitResult result;
    const auto sent = Clock::now();
    kill(program.pid, SIGTERM);
    int status = 0;
    rusage usage = {};
    pid_t waited = 0;
    while ((waited = wait4(program.pid, &status, WNOHANG, &usage)) == 0 && Clock::now() - sent < kQuitLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.seconds = Seconds(Clock::now() - sent);
    result.ended = waited == program.pid;
    if (!result.ended) {
        kill(program.pid, SIGKILL);
        wait4(program.pid, &status, 0, &usage);
    }
    result.peakBytes = 1024.0 * static_cast<double>(usage.ru_maxrss);
    close(program.frameFd);
    program = Program{};
    return result;
}

const char* QuitNote(const QuitResult& quit) {
    return quit.ended ? "" : " (NOT ENDED: still open 10 s after the SIGTERM, asking about unsaved changes or hung; killed)";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured
    double scale = 1.0;
    int runs = 3;
    bool render = true;
    int idleSeconds = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--scale=", 0) == 0) scale = std::atof(arg.c_str() + 8);
        else if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
        else if (arg == "--no-render") render = false;
        else if (arg.rfind("--idle=", 0) == 0) idleSeconds = std::max(0, std::atoi(arg.c_str() + 7));
        else if (arg.rfind("--benchmark_", 0) == 0) continue;  // the smoke test's flag
        else {
            std::fprintf(stderr, "usage: large_open_bench [--scale=F] [--runs=N] [--idle=SECONDS] [--no-render]\n");
            return 2;
        }
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("large_open_bench: no DISPLAY (run it under xvfb-run); nothing measured\n");
        return 0;
    }
    Fixture f;
    if (!MakeFixture(f, scale)) {
        std::fprintf(stderr, "could not write the project\n");
        return 1;
    }
    const double fileMb = 1e-6 * static_cast<double>(std::filesystem::file_size(f.path));
    std::printf("large project at scale %.3g: %d events, %d layers, %.1f MB file\n", scale,
                large_project::EventCount(scale), large_project::LayerCount(scale), fileMb);
    const double readCpu = ReadCpuSeconds(f.path);
    std::printf("ReadProjectFile: %.3f s CPU (median of 3)\n", readCpu);
    // The child inherits this process's environment and processors, so it counts the same.
    std::printf("render threads: %d (%s)\n", RenderThreadCount(),
                std::getenv("QV_RENDER_THREADS") ? "QV_RENDER_THREADS" : "from the processors this process may use");

    const std::string lock = LockFilePath(f.path);
    std::vector<double> firstFrame, opened, openedRasterizer, quit, quitReading, openFrames;
    int quitsNotEnded = 0;
    for (int run = 0; run < runs; ++run) {
        std::filesystem::remove(lock);
        std::filesystem::remove(f.swaps);
        Program program = Start(f);
        if (program.pid <= 0) return 1;
        firstFrame.push_back(FirstFrameCpu(program));
        double openCpu = -1.0;
        double rasterizerCpu = 0.0;
        double lockSeen = -1.0;
        // The open is under way once the job's thread says it reads the file.
        double openingSeen = 0.0;
        if (WaitFor([&] { return ReadLog(f).find("[Project] Opening ") != std::string::npos; }, std::chrono::seconds(600),
                    std::chrono::milliseconds(1))) {
            openingSeen = Now();
        }
        if (WaitFor([&] { return access(lock.c_str(), F_OK) == 0; }, std::chrono::seconds(600),
                    std::chrono::milliseconds(1))) {
            lockSeen = Now();
            openCpu = ChildCpuSeconds(program.pid, &rasterizerCpu);
        }
        opened.push_back(openCpu);
        openedRasterizer.push_back(rasterizerCpu);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // into "Loading audio…"
        // The frame that puts the project in place writes its lock file: it spans the lock's appearance.
        const std::vector<double> swaps = ReadSwaps(f);
        const FrameGaps whileOpening = Gaps(swaps, openingSeen, lockSeen + 1.0, lockSeen);
        const FrameGaps inPlace = Gaps(swaps, lockSeen - 2.0, lockSeen + 1.0, lockSeen);
        openFrames.push_back(inPlace.longest);
        const QuitResult ended = Quit(program);
        quit.push_back(ended.seconds);
        quitsNotEnded += ended.ended ? 0 : 1;
        const bool stopped = ReadLog(f).find("[Audio] The render was stopped") != std::string::npos;
        std::printf("run %d: first frame %.3f s CPU, project in place %.3f s CPU (%.3f s of it the software "
                    "rasterizer's), quit %.3f s%s%s\n",
                    run + 1, firstFrame.back(), openCpu, rasterizerCpu, ended.seconds,
                    stopped ? "" : " (the render had ended before the quit)", QuitNote(ended));
        PrintGaps("frames from 2 s before the project is in place (its lock file written) to 1 s after", inPlace,
                  "the lock file's appearance");
        PrintGaps("frames from the start of the file's read to 1 s after the project is in place", whileOpening,
                  "the lock file's appearance");
    }
    // A quit while "Opening project…" reads the file: 0.2 s after the job's thread says it opens it (the
    // parse is under way by then).
    for (int run = 0; run < runs; ++run) {
        std::filesystem::remove(lock);
        Program program = Start(f);
        if (program.pid <= 0) return 1;
        WaitFor([&] { return ReadLog(f).find("[Project] Opening ") != std::string::npos; }, std::chrono::seconds(600),
                std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const QuitResult ended = Quit(program);
        quitReading.push_back(ended.seconds);
        quitsNotEnded += ended.ended ? 0 : 1;
        const bool stopped = ReadLog(f).find("[Project] The read of ") != std::string::npos;
        std::printf("run %d: quit during \"Opening project...\" %.3f s%s%s\n", run + 1, ended.seconds,
                    stopped ? "" : " (the read had ended before the quit)", QuitNote(ended));
    }
    std::printf("CPU to the first frame:           %.3f s, %.2fx ReadProjectFile\n", Median(firstFrame),
                Median(firstFrame) / readCpu);
    std::printf("CPU to the opened project's frame: %.3f s, %.2fx ReadProjectFile (goal <= 1.5x)\n",
                Median(opened), Median(opened) / readCpu);
    std::vector<double> ownThreads;
    for (size_t i = 0; i < opened.size(); ++i) ownThreads.push_back(opened[i] - openedRasterizer[i]);
    std::printf("  of it the software rasterizer's threads (the frames a graphics card would draw): %.3f s; "
                "without them %.3f s, %.2fx ReadProjectFile\n",
                Median(openedRasterizer), Median(ownThreads), Median(ownThreads) / readCpu);
    std::printf("quit during \"Loading audio...\":   %.3f s (median of %d; goal < 1 s)\n", Median(quit), runs);
    std::printf("quit during \"Opening project...\": %.3f s (median of %d; goal < 1 s)\n", Median(quitReading), runs);
    std::printf("quits that ended the program without asking: %d of %d\n", 2 * runs - quitsNotEnded, 2 * runs);
    std::printf("longest frame while the project is put in place: %.1f ms (median of %d; worst %.1f ms; goal <= 100 ms)\n",
                1e3 * Median(openFrames), runs, 1e3 * *std::max_element(openFrames.begin(), openFrames.end()));

    if (render) {
        std::filesystem::remove(f.swaps);
        Program program = Start(f);
        if (program.pid <= 0) return 1;
        FirstFrameCpu(program);
        double renderedMb = -1.0;
        const auto started = Clock::now();
        const double renderedSeen = WaitForRendered(f, 1, std::chrono::seconds(3600), &renderedMb);
        const double loadSeconds = Seconds(Clock::now() - started);
        // Left alone after the render: what the finished render sets off (a second render, a change that
        // asks before quitting) shows in the log, the peak and the quit.
        const size_t rendersBefore = CountInLog(ReadLog(f), "[Audio] Rendered ");
        double rasterizerAtRendered = 0.0;
        const double cpuAtRendered = ChildCpuSeconds(program.pid, &rasterizerAtRendered);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const std::string idleLog = ReadLog(f);
        const size_t rendersIdle = CountInLog(idleLog, "[Audio] Rendered ") - rendersBefore;
        double idleRasterizer = 0.0;
        const double idleCpu = ChildCpuSeconds(program.pid, &idleRasterizer) - cpuAtRendered;
        idleRasterizer -= rasterizerAtRendered;
        const double peakIdle = PeakResidentBytes(program.pid);
        const FrameGaps renderEnd = Gaps(ReadSwaps(f), renderedSeen - 2.0, renderedSeen + 2.0, renderedSeen);
        const FrameGaps idleFrames = Gaps(ReadSwaps(f), renderedSeen + 2.0, Now(), renderedSeen);
        // The same file handed over by a second start replaces the project; its render ends in turn.
        const double handedOver = Now();
        const size_t rendersSoFar = CountInLog(ReadLog(f), "[Audio] Rendered ");
        const size_t opensSoFar = CountInLog(ReadLog(f), "[Project] Opening ");
        const bool handOverRan = HandOver(f);
        // A window that asks about unsaved changes first (the Clips measured while idle count as a change)
        // opens nothing until answered: its render is not waited for.
        const bool handOverOpened =
            handOverRan && WaitFor([&] { return CountInLog(ReadLog(f), "[Project] Opening ") > opensSoFar; },
                                   std::chrono::seconds(30), std::chrono::milliseconds(5));
        const double renderedAgain =
            handOverOpened ? WaitForRendered(f, rendersSoFar + 1, std::chrono::seconds(3600), nullptr) : -1.0;
        if (renderedAgain > 0.0) std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::vector<double> swaps = ReadSwaps(f);
        const FrameGaps handOverOpen = Gaps(swaps, handedOver, renderedAgain > 0.0 ? renderedAgain - 2.0 : Now(), handedOver);
        const FrameGaps handOverEnd = Gaps(swaps, renderedAgain - 2.0, renderedAgain + 2.0, renderedAgain);
        const QuitResult ended = Quit(program);
        std::printf("\"Loading audio...\" to its end: %.1f s wall; rendered %.1f MB of samples\n", loadSeconds,
                    renderedMb);
        std::printf("then %d s idle: %.2f s CPU (%.2f s of it the software rasterizer's), %zu more render%s ended; "
                    "peak memory %.1f MB, %.2fx the rendered bytes (goal <= 1.3x)\n",
                    idleSeconds, idleCpu, idleRasterizer, rendersIdle, rendersIdle == 1 ? "" : "s", 1e-6 * peakIdle,
                    renderedMb > 0.0 ? 1e-6 * peakIdle / renderedMb : 0.0);
        std::printf("quit after the idle time: %.3f s, %s; peak memory at exit %.1f MB, %.2fx the rendered bytes\n",
                    ended.seconds,
                    ended.ended ? "ended without asking"
                                : "did NOT end within 10 s (asking about unsaved changes, or hung); killed",
                    1e-6 * ended.peakBytes, renderedMb > 0.0 ? 1e-6 * ended.peakBytes / renderedMb : 0.0);
        std::printf("frames (goal: none over 100 ms):\n");
        PrintGaps("when \"Loading audio...\" ends (2 s either side)", renderEnd, "the \"[Audio] Rendered\" line");
        PrintGaps("idle after it", idleFrames, "the \"[Audio] Rendered\" line");
        if (!handOverRan || renderedAgain < 0.0) {
            std::printf("  hand-over of the same file: %s\n",
                        !handOverRan     ? "the second start failed"
                        : handOverOpened ? "its render did not end within the hour"
                                         : "nothing opened within 30 s (the window asks about unsaved changes first)");
        } else {
            PrintGaps("hand-over of the same file, to 2 s before its render ends", handOverOpen, "the second start");
            PrintGaps("when the handed-over project's render ends (2 s either side)", handOverEnd,
                      "the \"[Audio] Rendered\" line");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(f.root, ignored);
    return 0;
}
