#pragma once
// What the side-by-side benchmarks share: a console reporter that keeps each benchmark's time per
// iteration for the summary printed after the run, and the removal of our own numeric flags
// (--files=N, --scale=F, ...) before Google Benchmark reads the command line, silencing the program's own
// log lines while a benchmark runs, the process's memory figures, a probe that sees a mutex as the
// audio thread does and a look at whether a mutex is held that never takes it, the way both sides of a
// printed ratio are measured (RatioRuns, or TimeInTurn for sides timed round by round), and a warning
// when the benchmark was built with the undo tracking checks of the test builds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Prints as usual and keeps the real (wall-clock) time and the CPU time of the benchmark's thread per
// iteration of each benchmark, by the name it was registered under: the median of the repetitions when
// there are several, else the one run.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> secondsPerIteration;
    std::map<std::string, double> cpuSecondsPerIteration;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const std::string& name = run.run_name.function_name;
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double seconds = run.GetAdjustedRealTime() / unit;
            const double cpuSeconds = run.GetAdjustedCPUTime() / unit;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                secondsPerIteration[name] = seconds;
                cpuSecondsPerIteration[name] = cpuSeconds;
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                secondsPerIteration[name] = seconds;
                cpuSecondsPerIteration[name] = cpuSeconds;
            }
        }
    }

    // Wall-clock seconds per iteration of a benchmark, 0 when it did not run.
    double Seconds(const std::string& name) const
    {
        const auto it = secondsPerIteration.find(name);
        return it == secondsPerIteration.end() ? 0.0 : it->second;
    }

    // CPU seconds per iteration of the benchmark's thread (Google Benchmark reads the thread's CPU-time
    // clock, CLOCK_THREAD_CPUTIME_ID), 0 when it did not run.
    double CpuSeconds(const std::string& name) const
    {
        const auto it = cpuSecondsPerIteration.find(name);
        return it == cpuSecondsPerIteration.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, bool> medians_;
};

// Removes every "<prefix><number>" argument (for example "--files=") and returns the last number
// given, or `fallback` when there is none or it is not above 0.
inline double TakeNumberFlag(int& argc, char** argv, const char* prefix, double fallback)
{
    double value = fallback;
    const size_t length = std::strlen(prefix);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, length) == 0) {
            const double given = std::atof(argv[i] + length);
            value = given > 0.0 ? given : fallback;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
}

// How both sides of a printed ratio are measured. Left to itself, Google Benchmark picks each benchmark's
// iteration count from a first iteration, and stops there when that one outlasts --benchmark_min_time: a
// slow cold first iteration of one side is then set against the mean of many warm iterations of the other,
// and the ratio swings from run to run. Instead every benchmark of a ratio runs the same fixed number of
// iterations (after the same untimed warm-up, which each benchmark does before its loop), `repetitions`
// times; the repetitions of all the benchmarks are shuffled together, so that a change in the machine's
// load falls on both sides alike, and CollectingReporter keeps the median of the repetitions.
struct RatioRuns {
    int64_t iterations = 1;
    int repetitions = 5;

    // Fixes the iterations and repetitions of `bench`; the console shows the mean, median and spread of
    // the repetitions.
    benchmark::internal::Benchmark* Apply(benchmark::internal::Benchmark* bench) const
    {
        return bench->Iterations(iterations)->Repetitions(repetitions)->DisplayAggregatesOnly(true);
    }
};

// The RatioRuns of a benchmark program: `iterations` and `repetitions` unless the command line gives
// --iterations=N or --repetitions=R (both removed from it). Call before benchmark::Initialize: the
// repetitions are shuffled together unless the command line sets --benchmark_enable_random_interleaving
// itself (the flag is added to argv, which then points to storage of this function's own).
inline RatioRuns TakeRatioRuns(int& argc, char**& argv, int64_t iterations, int repetitions)
{
    RatioRuns runs;
    runs.iterations = static_cast<int64_t>(TakeNumberFlag(argc, argv, "--iterations=", static_cast<double>(iterations)));
    runs.repetitions = static_cast<int>(TakeNumberFlag(argc, argv, "--repetitions=", repetitions));
    static const char kShuffle[] = "--benchmark_enable_random_interleaving";
    static std::vector<char*> arguments;
    static char shuffle[] = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strncmp(argv[i], kShuffle, sizeof(kShuffle) - 1) == 0;
    if (!given) {
        arguments.assign(argv, argv + argc);
        arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), shuffle);
        arguments.push_back(nullptr);
        argv = arguments.data();
        argc += 1;
    }
    return runs;
}

// Sends standard output to /dev/null while it lives: saves, opens and autosaves print a line each, which
// would break up the benchmark's table.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// The calling thread's CPU time so far in seconds, from its CPU-time clock (CLOCK_THREAD_CPUTIME_ID): what
// the thread itself ran, whatever else the machine was doing.
inline double ThreadCpuClockSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The CPU time so far in seconds of every thread of the process together, from its CPU-time clock
// (CLOCK_PROCESS_CPUTIME_ID): the work of a pass that runs on several threads, whatever the machine's load
// did to how long it took.
inline double ProcessCpuClockSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The CPU time (user and system) in seconds of the child processes this process has waited for so far: what
// a command run through std::system cost, which the thread's own clock does not see.
inline double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The plainest durable write of `bytes` to `path`: truncate the file in place, write, fsync, close. The
// save and index-write ratios set their writers against it beside the atomic writer (a temporary file,
// fsync, rename), which every file of the program goes through and which costs more than this; it is
// the reference the ratios are taken against, so it cannot go through that writer itself. A link at
// `path` is refused, never followed.
inline bool WritePlainAndSync(const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool synced = written == bytes.size() && fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// A "<field>: <n> kB" line of /proc/self/status (VmRSS, VmHWM, ...) in kilobytes; -1 when it is not there.
inline long StatusKilobytes(const char* field)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// Whether another thread holds `mutex` right now, read from its lock word without taking it (glibc's
// pthread mutex, which std::mutex and std::recursive_mutex wrap): a watch that looks this way can never
// make a try-locking audio thread fail, as a watch that tries the mutex itself can when the machine
// deschedules it between its try and its unlock.
template <typename Mutex>
bool MutexHeld(Mutex& mutex)
{
    static_assert(sizeof(typename Mutex::native_handle_type) == sizeof(pthread_mutex_t*));
    pthread_mutex_t* handle = mutex.native_handle();
    return __atomic_load_n(&handle->__data.__lock, __ATOMIC_RELAXED) != 0;
}

// Tries `mutex` without waiting, as the live mix does with the engine mutex, on a thread of its own, and
// keeps the longest stretch of failed tries since the last take. (The project's recursive mutex works the
// same way.)
template <typename Mutex>
class MutexHoldProbe {
public:
    explicit MutexHoldProbe(Mutex& mutex) : mutex_(mutex), thread_([this] { Run(); }) {}
    ~MutexHoldProbe()
    {
        stop_.store(true);
        thread_.join();
    }
    MutexHoldProbe(const MutexHoldProbe&) = delete;
    MutexHoldProbe& operator=(const MutexHoldProbe&) = delete;

    // The longest stretch in milliseconds, and a new start. Waits 2 ms first, and then until the probe
    // has taken the lock once more, so that a stretch that ended before the call is counted in this take,
    // never in the next, even when the probe's thread was kept waiting for a processor on a busy machine.
    double TakeLongestMs()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint64_t seen = freeSeen_.load();
        while (freeSeen_.load() == seen) std::this_thread::yield();
        return static_cast<double>(longestNs_.exchange(0)) / 1e6;
    }

private:
    using Clock = std::chrono::steady_clock;

    void Run()
    {
        bool failing = false;
        Clock::time_point since;
        while (!stop_.load(std::memory_order_relaxed)) {
            if (mutex_.try_lock()) {
                mutex_.unlock();
                if (failing) {
                    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
                    int64_t seen = longestNs_.load();
                    while (ns > seen && !longestNs_.compare_exchange_weak(seen, ns)) {
                    }
                    failing = false;
                }
                freeSeen_.fetch_add(1);
            } else if (!failing) {
                failing = true;
                since = Clock::now();
            }
        }
    }

    Mutex& mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> longestNs_{0};
    std::atomic<uint64_t> freeSeen_{0};  // tries that found the lock free
    std::thread thread_;
};

// [SECTION] Sides timed in turn

// One side of a ratio for TimeInTurn: `prepare` runs untimed before each timed turn (it may be empty),
// `run` is the timed call, false when it failed.
struct TurnSide {
    std::string name;
    std::function<bool()> run;
    std::function<void()> prepare;
};

// Wall and CPU seconds per call of every side, round by round: the CPU time is the calling thread's (its
// CPU-time clock) and that of the child processes it waited for (a command run through std::system); the
// process CPU time is that of every thread of the process (the threads a side starts among them) and of
// the children.
struct TurnTimes {
    std::vector<std::string> names;
    std::vector<std::vector<double>> wall;  // [side][round]
    std::vector<std::vector<double>> cpu;
    std::vector<std::vector<double>> processCpu;
    // The seconds the turn's `waitClock` (TimeInTurn) counted, such as the time off the CPU inside fsync.
    std::vector<std::vector<double>> waited;
    std::string failed;  // the side whose call failed, empty when none did

    int Index(const std::string& name) const
    {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return static_cast<int>(i);
        }
        return -1;
    }
    static double Median(std::vector<double> values)
    {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        const size_t half = values.size() / 2;
        return values.size() % 2 == 1 ? values[half] : 0.5 * (values[half - 1] + values[half]);
    }
    // The mean of the middle half of `values` (all of them when there are fewer than four); 0 when empty.
    static double MiddleMean(std::vector<double> values)
    {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        const size_t drop = values.size() >= 4 ? values.size() / 4 : 0;
        double sum = 0.0;
        for (size_t i = drop; i < values.size() - drop; ++i) sum += values[i];
        return sum / static_cast<double>(values.size() - 2 * drop);
    }
    // The median over the rounds of one side's seconds per call; 0 when it did not run.
    double MedianWall(const std::string& name) const
    {
        const int i = Index(name);
        return i < 0 ? 0.0 : Median(wall[static_cast<size_t>(i)]);
    }
    double MedianCpu(const std::string& name) const
    {
        const int i = Index(name);
        return i < 0 ? 0.0 : Median(cpu[static_cast<size_t>(i)]);
    }
    double MedianProcessCpu(const std::string& name) const
    {
        const int i = Index(name);
        return i < 0 ? 0.0 : Median(processCpu[static_cast<size_t>(i)]);
    }
    // numerator / denominator round by round, each round's pair taken together (what a change in the
    // machine's load does to a round falls on both sides of its ratio), and the mean of the middle half of
    // those ratios: the quarter of rounds at either end (bursts of load) left out, and the CPUs the rounds
    // went round counted alike even when they fall into a fast and a slow kind, between which a median
    // would jump. 0 when either did not run.
    double WallRatio(const std::string& numerator, const std::string& denominator) const
    {
        return Ratio(wall, numerator, denominator);
    }
    double CpuRatio(const std::string& numerator, const std::string& denominator) const
    {
        return Ratio(cpu, numerator, denominator);
    }
    double ProcessCpuRatio(const std::string& numerator, const std::string& denominator) const
    {
        return Ratio(processCpu, numerator, denominator);
    }
    double MedianWaited(const std::string& name) const
    {
        const int i = Index(name);
        return i < 0 ? 0.0 : Median(waited[static_cast<size_t>(i)]);
    }

private:
    double Ratio(const std::vector<std::vector<double>>& seconds, const std::string& numerator,
                 const std::string& denominator) const
    {
        const int n = Index(numerator), d = Index(denominator);
        if (n < 0 || d < 0) return 0.0;
        const std::vector<double>& top = seconds[static_cast<size_t>(n)];
        const std::vector<double>& bottom = seconds[static_cast<size_t>(d)];
        std::vector<double> ratios;
        for (size_t r = 0; r < top.size() && r < bottom.size(); ++r) {
            if (bottom[r] > 0.0) ratios.push_back(top[r] / bottom[r]);
        }
        return MiddleMean(ratios);
    }
};

// The CPUs the calling thread may run on, in order.
inline std::vector<int> AllowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Moves the calling thread onto `cpu` and then lets it run on every CPU of `allowed` again: it starts
// there (the scheduler leaves a running thread where it is until the balance of the machine says
// otherwise), and the threads it starts may run anywhere, as they would without the move.
inline void StartOnCpu(int cpu, const std::vector<int>& allowed)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c : allowed) CPU_SET(c, &all);
    pthread_setaffinity_np(pthread_self(), sizeof all, &all);
}

// Keeps the calling thread on `cpu` alone (the threads it starts afterwards inherit that) until it is
// moved again. A thread of real-time priority is otherwise pushed from CPU to CPU by the scheduler's
// real-time balancing whenever another real-time thread wakes, and on a virtual machine the CPUs differ.
inline void PinToCpu(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Times the sides in turn: one untimed round first (the same warm-up for every side), then `rounds`
// rounds that each run every side `calls` times in a row, timed together, the order of the sides
// turning by one from round to round (A B C, B C A, ...) so that no side always runs first or after the
// same one. Every turn of a round starts on the same CPU, and the rounds go round the CPUs the process
// may use: on a virtual machine the CPUs can differ by tens of percent, and differently for work bound by
// memory and work bound by arithmetic, so a process that stays on one CPU (as a single thread mostly
// does) would give that CPU's ratio. Give a multiple of the CPU count as `rounds` so that each counts
// alike. A turn's seconds are per call. Stops at the first failed call (TurnTimes::failed).
// `waitClock`, when given, is a clock of seconds the process spent waiting for something (FsyncSeconds:
// the disk), whose count over each turn goes in TurnTimes::waited.
inline TurnTimes TimeInTurn(const std::vector<TurnSide>& sides, int rounds, int calls = 1,
                            const std::function<double()>& waitClock = {})
{
    TurnTimes times;
    const size_t count = sides.size();
    for (const TurnSide& side : sides) times.names.push_back(side.name);
    times.wall.assign(count, {});
    times.cpu.assign(count, {});
    times.processCpu.assign(count, {});
    times.waited.assign(count, {});
    calls = std::max(1, calls);
    const std::vector<int> cpus = AllowedCpus();
    for (int round = -1; round < rounds && times.failed.empty(); ++round) {
        for (size_t k = 0; k < count && times.failed.empty(); ++k) {
            const size_t s = (k + static_cast<size_t>(std::max(0, round))) % count;
            const TurnSide& side = sides[s];
            double wall = 0.0, cpu = 0.0, processCpu = 0.0, waited = 0.0;
            for (int call = 0; call < calls; ++call) {
                if (side.prepare) side.prepare();
                if (round >= 0 && !cpus.empty()) StartOnCpu(cpus[static_cast<size_t>(round) % cpus.size()], cpus);
                const double cpu0 = ThreadCpuClockSeconds();
                const double process0 = ProcessCpuClockSeconds();
                const double wait0 = waitClock ? waitClock() : 0.0;
                const double children0 = ChildrenCpuSeconds();
                const auto t0 = std::chrono::steady_clock::now();
                const bool ok = side.run();
                const auto t1 = std::chrono::steady_clock::now();
                const double children = ChildrenCpuSeconds() - children0;
                cpu += ThreadCpuClockSeconds() - cpu0 + children;
                processCpu += ProcessCpuClockSeconds() - process0 + children;
                waited += waitClock ? waitClock() - wait0 : 0.0;
                wall += std::chrono::duration<double>(t1 - t0).count();
                if (!ok) {
                    times.failed = side.name;
                    break;
                }
            }
            if (round >= 0) {
                times.wall[s].push_back(wall / calls);
                times.cpu[s].push_back(cpu / calls);
                times.processCpu[s].push_back(processCpu / calls);
                times.waited[s].push_back(waited / calls);
            }
        }
    }
    return times;
}

// A multiple of the CPUs the process may use, at least `least`: rounds for TimeInTurn.
inline int RoundsOverCpus(int least)
{
    const int cpus = std::max<int>(1, static_cast<int>(AllowedCpus().size()));
    return std::max(1, (least + cpus - 1) / cpus) * cpus;
}
