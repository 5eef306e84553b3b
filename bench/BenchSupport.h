#pragma once
// What the side-by-side benchmarks share: a console reporter that keeps each benchmark's time per
// iteration for the summary printed after the run, and the removal of our own numeric flags
// (--files=N, --scale=F, ...) before Google Benchmark reads the command line, silencing the program's own
// log lines while a benchmark runs, the process's memory figures, and a probe that sees a mutex as the
// audio thread does.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Prints as usual and keeps the real time per iteration of each benchmark, by the name it was
// registered under: the median of the repetitions when there are several, else the one run.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> secondsPerIteration;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const std::string& name = run.run_name.function_name;
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                secondsPerIteration[name] = seconds;
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                secondsPerIteration[name] = seconds;
            }
        }
    }

    // Seconds per iteration of a benchmark, 0 when it did not run.
    double Seconds(const std::string& name) const
    {
        const auto it = secondsPerIteration.find(name);
        return it == secondsPerIteration.end() ? 0.0 : it->second;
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
