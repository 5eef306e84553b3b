// The single-instance hand-over against a normal start, side by side under a private Xvfb in one run:
// - a second start's whole life: `quorvane <project>` started while a window runs, to its exit 0 after the
//   running window took the path (the launcher alone: the window program is never loaded);
// - a normal start: `quorvane` started with no window running, to its first presented frame (the return
//   of its first SDL_GL_SwapWindow, seen through a probe library preloaded into the program; the launcher
//   passes it on when it becomes the window program).
// Target: the second start's life is under 10 % of the normal start's time. For the normal start the median
// CPU time (the program's own, all threads, as the probe reads it at the first frame) and wall time to the
// first frame are printed beside the start-up goal of 0.5 s each. Both run the program as built,
// with a private HOME and XDG_RUNTIME_DIR; one untimed start first fills the caches and the preferences, and
// the last normal start stays up as the window the second starts hand their path to.
//
//   desktop_bench [--starts=10] [--no-warm-up]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "model/Project.h"
#include "model/ProjectFile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A program started with the probe's pipe; `frameFd` reads the byte of its first presented frame.
struct Started {
    pid_t pid = -1;
    int frameFd = -1;
};

struct Fixture {
    std::string folder;
    std::string project;  // an empty project the second starts hand over
    std::string display;  // ":<n>" of the private Xvfb
    pid_t xvfb = -1;
    std::vector<std::string> env;  // the programs' environment
    std::string failure;           // why a benchmark stopped, for the summary
    Started running;               // the window the second starts hand their path to
    std::vector<double> startWall;  // each normal start: seconds to the first frame
    std::vector<double> startCpu;   // and the program's CPU seconds by then
};

// The goal for a normal start to its first frame, in CPU time and in wall time.
constexpr double kStartGoalSeconds = 0.5;

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Starts `args` with `env`; stdout and stderr go to `log` (appended). `moveToFd3` becomes the child's
// descriptor 3 (every descriptor the benchmark makes is close-on-exec).
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log,
            int moveToFd3 = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (moveToFd3 >= 0) posix_spawn_file_actions_adddup2(&actions, moveToFd3, 3);
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to `limit` for one byte (or the end) on `fd`; true when a byte came.
bool WaitForByte(int fd, std::chrono::milliseconds limit) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte = 0;
    return read(fd, &byte, 1) == 1;
}

// The child's wait status, or -1 when it had not ended after `limit` (it is then killed).
int WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool ExitedWithZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Started StartProgram(const std::vector<std::string>& args) {
    Fixture& f = TheFixture();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> env = f.env;
    env.push_back("QV_BENCH_FRAME_FD=3");
    Started started;
    started.pid = Spawn(args, env, f.folder + "/program.log", pipeFds[1]);
    close(pipeFds[1]);
    started.frameFd = pipeFds[0];
    return started;
}

// Ends a window as the desktop does (SIGTERM: the program quits cleanly).
void EndWindow(Started& window) {
    if (window.pid > 0) {
        kill(window.pid, SIGTERM);
        WaitForExit(window.pid, std::chrono::seconds(60));
    }
    if (window.frameFd >= 0) close(window.frameFd);
    window = {};
}

// Waits up to `limit` for the probe's record of the first frame; the program's CPU seconds then, or < 0
// when no frame came.
double WaitForFrameRecord(int fd, std::chrono::milliseconds limit) {
    if (!WaitForByte(fd, limit)) return -1.0;
    uint64_t micros = 0;
    unsigned char bytes[sizeof(micros)];
    size_t have = 0;
    // The record is written at once; what follows the first byte is there or the pipe ended.
    while (have < sizeof(bytes)) {
        const ssize_t got = read(fd, bytes + have, sizeof(bytes) - have);
        if (got <= 0) return 0.0;
        have += static_cast<size_t>(got);
    }
    std::memcpy(&micros, bytes, sizeof(micros));
    return static_cast<double>(micros) * 1e-6;
}

// Starts a window and waits for its first presented frame; the time from the start to it, or < 0.
// `cpuSeconds` (when given) receives the program's CPU time at that frame.
double StartWindow(Started& window, double* cpuSeconds = nullptr) {
    const auto start = Clock::now();
    window = StartProgram({QV_PROGRAM_PATH});
    if (window.pid <= 0) return -1.0;
    const double cpu = WaitForFrameRecord(window.frameFd, std::chrono::seconds(120));
    if (cpu < 0.0) return -1.0;
    if (cpuSeconds) *cpuSeconds = cpu;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

// Each start is ended before the next; the last one stays up as the running window of SecondStart.
void NormalStart(benchmark::State& state) {
    Fixture& f = TheFixture();
    EndWindow(f.running);
    for (auto _ : state) {
        EndWindow(f.running);
        double cpu = 0.0;
        const double seconds = StartWindow(f.running, &cpu);
        if (seconds < 0.0) {
            EndWindow(f.running);
            f.failure = "a normal start presented no frame (see program.log)";
            state.SkipWithError(f.failure.c_str());
            break;
        }
        state.SetIterationTime(seconds);
        f.startWall.push_back(seconds);
        f.startCpu.push_back(cpu);
    }
}

void SecondStart(benchmark::State& state) {
    Fixture& f = TheFixture();
    if (f.running.pid <= 0 && StartWindow(f.running) < 0.0) {
        EndWindow(f.running);
        f.failure = "the running window presented no frame (see program.log)";
        state.SkipWithError(f.failure.c_str());
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        Started second = StartProgram({QV_PROGRAM_PATH, f.project});
        const int status = second.pid > 0 ? WaitForExit(second.pid, std::chrono::seconds(60)) : -1;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The hand-over made no window: the probe saw no frame.
        const bool presented = second.frameFd >= 0 && WaitForByte(second.frameFd, std::chrono::milliseconds(0));
        if (second.frameFd >= 0) close(second.frameFd);
        if (!ExitedWithZero(status) || presented) {
            f.failure = "the second start did not hand its path over and end with 0 (see program.log)";
            state.SkipWithError(f.failure.c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
    EndWindow(f.running);
}

// A private X server; ":<n>" or empty.
std::string StartXvfb(Fixture& f) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return "";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    f.xvfb = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-noreset", "-nolisten", "tcp"}, env,
                   f.folder + "/xvfb.log", pipeFds[1]);
    close(pipeFds[1]);
    std::string number;
    pollfd p = {pipeFds[0], POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    char c = 0;
    while (f.xvfb > 0 && Clock::now() < deadline && poll(&p, 1, 100) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        if (read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(pipeFds[0]);
    return number.empty() ? "" : ":" + number;
}

bool MakeFixture(Fixture& f) {
    char pattern[] = "/tmp/qv-desktop-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    f.folder = pattern;
    const std::string home = f.folder + "/home";
    const std::string runtime = f.folder + "/run";
    if (mkdir(home.c_str(), 0700) != 0 || mkdir(runtime.c_str(), 0700) != 0) return false;
    f.project = f.folder + "/Film.qvproj";
    auto project = std::make_unique<Project>();
    ProjectSaveContext context;
    context.project = project.get();
    {
        QuietStdout quiet;
        if (!WriteProjectFile(f.project, context)) return false;
    }
    f.display = StartXvfb(f);
    if (f.display.empty()) {
        std::fprintf(stderr, "Xvfb did not start (see %s/xvfb.log)\n", f.folder.c_str());
        return false;
    }
    // The user's environment without its desktop: a private home and runtime folder, the private display.
    const std::vector<std::string> dropped = {"HOME=", "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "XDG_",
                                              "SDL_VIDEODRIVER=", "LD_PRELOAD=", "ASAN_OPTIONS="};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool drop = false;
        for (const std::string& name : dropped) drop = drop || entry.rfind(name, 0) == 0;
        if (!drop) f.env.push_back(entry);
    }
    f.env.push_back("HOME=" + home);
    f.env.push_back("XDG_RUNTIME_DIR=" + runtime);
    f.env.push_back("DISPLAY=" + f.display);
    f.env.push_back("SDL_VIDEODRIVER=x11");
    f.env.push_back(std::string("LD_PRELOAD=") + QV_FIRST_FRAME_PROBE);
    // A sanitized build times its starts, not its leak report at exit.
    f.env.push_back("ASAN_OPTIONS=detect_leaks=0:intercept_tls_get_addr=0");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = static_cast<int>(TakeNumberFlag(argc, argv, "--starts=", 10));
    // --no-warm-up: the smoke run starts the program only as often as the two figures need.
    bool warmUp = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--no-warm-up") continue;
        warmUp = false;
        for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    bool ok = MakeFixture(fixture);
    if (ok) {
        double load[1] = {-1.0};
        getloadavg(load, 1);
        std::printf("quorvane on Xvfb %s, %d start%s each, load average %.2f on %ld CPUs, files in %s\n",
                    fixture.display.c_str(), starts, starts == 1 ? "" : "s", load[0], sysconf(_SC_NPROCESSORS_ONLN),
                    fixture.folder.c_str());
    }
    if (ok && warmUp) {
        // The first start writes the preferences and fills the caches.
        Started warm;
        ok = StartWindow(warm) >= 0.0;
        EndWindow(warm);
        if (!ok) std::fprintf(stderr, "the program presented no frame (see %s/program.log)\n", fixture.folder.c_str());
    }
    if (ok) {
        const char* names[2] = {"normal start/first presented frame", "second start/hand-over to exit"};
        benchmark::RegisterBenchmark(names[0], NormalStart)->Unit(benchmark::kMillisecond)->Iterations(starts)->UseManualTime();
        benchmark::RegisterBenchmark(names[1], SecondStart)->Unit(benchmark::kMillisecond)->Iterations(starts)->UseManualTime();
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double normal = reporter.Seconds(names[0]);
        const double second = reporter.Seconds(names[1]);
        std::printf("\n");
        if (normal > 0.0) std::printf("  normal start to its first frame   %8.1f ms\n", normal * 1e3);
        if (!fixture.startWall.empty()) {
            const double wall = Median(fixture.startWall);
            const double cpu = Median(fixture.startCpu);
            std::printf("  first frame, median of %zu starts: CPU %6.3f s, wall %6.3f s (goal: each under %.1f s)%s\n",
                        fixture.startWall.size(), cpu, wall, kStartGoalSeconds,
                        cpu < kStartGoalSeconds && wall < kStartGoalSeconds ? "" : "  [over]");
        }
        if (second > 0.0) std::printf("  second start, hand-over to exit   %8.1f ms", second * 1e3);
        if (normal > 0.0 && second > 0.0) {
            std::printf("   share of the normal start %.3f (target: under 0.10)", second / normal);
        }
        if (second > 0.0) std::printf("\n");
        if (!fixture.failure.empty()) std::printf("  %s\n", fixture.failure.c_str());
        ok = fixture.failure.empty();
    }
    EndWindow(fixture.running);
    benchmark::Shutdown();
    if (fixture.xvfb > 0) {
        kill(fixture.xvfb, SIGTERM);
        WaitForExit(fixture.xvfb, std::chrono::seconds(10));
    }
    std::error_code ignored;
    if (ok && !fixture.folder.empty()) std::filesystem::remove_all(fixture.folder, ignored);
    return ok ? 0 : 1;
}
