// Mix while building (see MixWhileBuilding.h). Kept apart from mix_bench.cpp, whose replacement
// operator new counts the mixes' allocations: the build allocates freely.

#include "MixWhileBuilding.h"

#include "BenchSupport.h"
#include "LargeProject.h"
#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutputRealtime.h"
#include "audio/DecodedAudioCache.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "builder/RenderCache.h"
#include "builder/RenderTimeline.h"
#include "library/LibraryManager.h"
#include "model/ParkedThread.h"
#include "model/Project.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Watches a mutex from a thread of its own without ever taking it (MutexHeld reads its lock word): the
// longest stretch the mutex was seen held, kept apart by whether the stretch began while the paced mixer
// was inside MixStereo (the mixer's own hold, or a build hold the mixer ran into) or not (a hold by the
// build). A watch that tried the mutex itself would hold it for a moment after every successful try, and
// when the machine descheduled the watch in that moment the mixer's tries would fail and the buffer be
// given up: the watch would make the very failures it is there to see. A stretch begun outside a mix can
// still run on into one (the mixer takes the mutex the moment the build lets it go, before the watch looks
// again): the stretches that no mix began or ended in are kept apart again, as the build's alone.
template <typename Mutex>
class HoldWatch {
public:
    HoldWatch(Mutex& mutex, const std::atomic<bool>& mixing, const std::atomic<int64_t>& mixEdges)
        : mutex_(mutex), mixing_(mixing), mixEdges_(mixEdges), thread_([this] { Run(); }) {}
    ~HoldWatch() {
        stop_.store(true);
        thread_.join();
    }
    HoldWatch(const HoldWatch&) = delete;
    HoldWatch& operator=(const HoldWatch&) = delete;

    // The longest stretches in milliseconds (the build's, and those begun during a mix), and a new start.
    // Waits 2 ms first, so that the watch has seen the lock free again after what it measures.
    double TakeBuildMs() {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return static_cast<double>(buildNs_.exchange(0)) / 1e6;
    }
    double TakeDuringMixMs() { return static_cast<double>(mixNs_.exchange(0)) / 1e6; }
    // Of the build's stretches, the longest that no mix began or ended in.
    double TakeBuildAloneMs() { return static_cast<double>(aloneNs_.exchange(0)) / 1e6; }
    double TakeBuildAloneFailingMs() { return static_cast<double>(aloneFailedNs_.exchange(0)) / 1e6; }
    // The same stretches measured to the last look that saw the mutex held instead of the first that saw
    // it free: a bound from below that leaves out the time the watch itself was not running (a loaded
    // machine can deschedule it in the middle of a stretch), where the others bound the hold from above.
    double TakeBuildFailingMs() { return static_cast<double>(buildFailedNs_.exchange(0)) / 1e6; }
    double TakeDuringMixFailingMs() { return static_cast<double>(mixFailedNs_.exchange(0)) / 1e6; }

private:
    using Clock = std::chrono::steady_clock;

    static void Raise(std::atomic<int64_t>& longest, int64_t ns) {
        int64_t seen = longest.load();
        while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
        }
    }

    void Run() {
        bool failing = false;
        bool duringMix = false;
        int64_t edgesSince = 0;
        Clock::time_point since;
        Clock::time_point lastFailed;
        while (!stop_.load(std::memory_order_relaxed)) {
            if (!MutexHeld(mutex_)) {
                const auto now = Clock::now();
                if (failing) {
                    const auto ns = [](Clock::duration d) {
                        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
                    };
                    Raise(duringMix ? mixNs_ : buildNs_, ns(now - since));
                    Raise(duringMix ? mixFailedNs_ : buildFailedNs_, ns(lastFailed - since));
                    if (!duringMix && mixEdges_.load() == edgesSince) {
                        Raise(aloneNs_, ns(now - since));
                        Raise(aloneFailedNs_, ns(lastFailed - since));
                    }
                    failing = false;
                }
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();  // a spinning reader, gentler on the core's other thread
#endif
            } else {
                lastFailed = Clock::now();
                if (!failing) {
                    failing = true;
                    since = lastFailed;
                    edgesSince = mixEdges_.load();
                    duringMix = mixing_.load(std::memory_order_relaxed);
                }
            }
        }
    }

    Mutex& mutex_;
    const std::atomic<bool>& mixing_;
    const std::atomic<int64_t>& mixEdges_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> aloneNs_{0};
    std::atomic<int64_t> aloneFailedNs_{0};
    std::atomic<int64_t> buildNs_{0};
    std::atomic<int64_t> mixNs_{0};
    std::atomic<int64_t> buildFailedNs_{0};
    std::atomic<int64_t> mixFailedNs_{0};
    std::thread thread_;
};

struct PacedFigures {
    double p99 = 0.0;      // seconds per MixStereo call
    double cpuP99 = 0.0;   // the same in the mixing thread's CPU time (what the call itself costs)
    double quietP99 = 0.0; // wall seconds of the calls during which the thread was not switched out
    int64_t faults = 0;    // page faults taken inside the calls
    int64_t preempted = 0; // calls during which the thread was switched out involuntarily
    double lateP99 = 0.0;  // how late the thread woke for its buffer, seconds
    double blocks = 0.0;   // blocks in the list per call, on average
    int64_t buffers = 0;
    int64_t dropouts = 0;  // buffers finished after their deadline
    double engineHoldMs = 0.0;     // begun while the mixer was not mixing: the build's
    double engineMixHoldMs = 0.0;  // begun during a mix
    double projectHoldMs = 0.0;
    double engineFailingMs = 0.0;  // the build's, to the last failed try
    double engineAloneMs = 0.0;    // the build's that no mix began or ended in
    double engineAloneFailingMs = 0.0;
    uint64_t gaveUp = 0;           // buffers MixStereo gave up after its tries (the engine's own count)
    double projectFailingMs = 0.0;
    // Every call's seconds, kept so that several pacings' calls can be pooled before the percentiles are
    // taken (Pool, Percentiles).
    std::vector<double> wallSamples, cpuSamples, quietSamples, lateSamples;
    double blockSum = 0.0;
};

double P99(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(values.size())))];
}

// The calling thread's involuntary switches (another thread took its core while it could still run)
// and its page faults so far.
struct ThreadCounts {
    int64_t switches = 0;
    int64_t faults = 0;
};
ThreadCounts ReadThreadCounts() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nivcsw, usage.ru_minflt + usage.ru_majflt};
}

// Calls MixStereo once per buffer period on a thread of its own until `running` turns false (and at
// least `minimum` buffers), as a device callback would; a buffer that ends after the next one is due
// counts as a dropout.
PacedFigures MixPaced(AudioEngine& engine, const std::atomic<bool>& running, int64_t minimum, int32_t frames,
                      double deadlineSeconds, std::atomic<bool>& mixing, std::atomic<int64_t>& mixEdges,
                      const char* threadName) {
    const int32_t kFrames = frames;
    const double kDeadline = deadlineSeconds;
    using Clock = std::chrono::steady_clock;
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    std::vector<double> quietSeconds;
    std::vector<double> lateSeconds;
    seconds.reserve(100000);
    cpuSeconds.reserve(100000);
    quietSeconds.reserve(100000);
    lateSeconds.reserve(100000);
    double blockSum = 0.0;
    PacedFigures figures;
    std::vector<float> left(kFrames), right(kFrames);
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(kDeadline * 1e9));
    // Named for the profiler while it paces (perf report --comm), then given its name back.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_setname_np(pthread_self(), threadName);
    auto slot = Clock::now();
    while (running.load() || figures.buffers < minimum) {
        std::this_thread::sleep_until(slot);
        mixEdges.fetch_add(1);
        mixing.store(true);
        const ThreadCounts before = ReadThreadCounts();
        const double cpu0 = ThreadCpuClockSeconds();
        const auto t0 = Clock::now();
        MixStereo(engine, left.data(), right.data(), kFrames);
        const auto t1 = Clock::now();
        const double cpu1 = ThreadCpuClockSeconds();
        const ThreadCounts after = ReadThreadCounts();
        const bool switched = after.switches != before.switches;
        figures.faults += after.faults - before.faults;
        mixing.store(false);
        mixEdges.fetch_add(1);
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        seconds.push_back(wall);
        cpuSeconds.push_back(cpu1 - cpu0);
        if (!switched) quietSeconds.push_back(wall);
        figures.preempted += switched ? 1 : 0;
        lateSeconds.push_back(std::max(0.0, std::chrono::duration<double>(t0 - slot).count()));
        blockSum += engine.blockCount.load(std::memory_order_relaxed);
        const auto deadline = slot + period;
        figures.dropouts += t1 > deadline ? 1 : 0;
        figures.buffers += 1;
        slot = t1 > deadline ? t1 : deadline;  // a late buffer restarts the pacing, as a device would
    }
    pthread_setname_np(pthread_self(), name);
    figures.wallSamples = std::move(seconds);
    figures.cpuSamples = std::move(cpuSeconds);
    figures.quietSamples = std::move(quietSeconds);
    figures.lateSamples = std::move(lateSeconds);
    figures.blockSum = blockSum;
    return figures;
}

// The percentiles and the mean block count of the calls kept in `figures`.
void Percentiles(PacedFigures& figures) {
    figures.p99 = P99(figures.wallSamples);
    figures.cpuP99 = P99(figures.cpuSamples);
    figures.quietP99 = P99(figures.quietSamples);
    figures.lateP99 = P99(figures.lateSamples);
    figures.blocks = figures.buffers > 0 ? figures.blockSum / static_cast<double>(figures.buffers) : 0.0;
}

// Adds one pacing's calls and counts to `into`; the longest holds are the longest of either.
void Pool(PacedFigures& into, const PacedFigures& one) {
    const auto append = [](std::vector<double>& to, const std::vector<double>& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    append(into.wallSamples, one.wallSamples);
    append(into.cpuSamples, one.cpuSamples);
    append(into.quietSamples, one.quietSamples);
    append(into.lateSamples, one.lateSamples);
    into.blockSum += one.blockSum;
    into.faults += one.faults;
    into.preempted += one.preempted;
    into.buffers += one.buffers;
    into.dropouts += one.dropouts;
    into.gaveUp += one.gaveUp;
    into.engineHoldMs = std::max(into.engineHoldMs, one.engineHoldMs);
    into.engineMixHoldMs = std::max(into.engineMixHoldMs, one.engineMixHoldMs);
    into.projectHoldMs = std::max(into.projectHoldMs, one.projectHoldMs);
    into.engineFailingMs = std::max(into.engineFailingMs, one.engineFailingMs);
    into.engineAloneMs = std::max(into.engineAloneMs, one.engineAloneMs);
    into.engineAloneFailingMs = std::max(into.engineAloneFailingMs, one.engineAloneFailingMs);
    into.projectFailingMs = std::max(into.projectFailingMs, one.projectFailingMs);
}

// The engine-mutex stretches `probe` saw since it was last asked, and the buffers given up since the
// engine's count was `gaveUpBefore`, into `figures`.
void TakeEngineFigures(PacedFigures& figures, HoldWatch<std::mutex>& probe, const AudioEngine& engine,
                       uint64_t gaveUpBefore) {
    figures.engineHoldMs = probe.TakeBuildMs();
    figures.engineMixHoldMs = probe.TakeDuringMixMs();
    figures.engineFailingMs = probe.TakeBuildFailingMs();
    figures.engineAloneMs = probe.TakeBuildAloneMs();
    figures.engineAloneFailingMs = probe.TakeBuildAloneFailingMs();
    figures.gaveUp = engine.dropouts.load() - gaveUpBefore;
}

// How long the audio thread's 4,097 tries of a mutex another thread holds take.
double TimeHeldTries() {
    std::mutex mutex;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(mutex);
        held.store(true);
        while (!release.load()) std::this_thread::yield();
    });
    while (!held.load()) std::this_thread::yield();
    double best = 1e30;
    for (int run = 0; run < 20; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        bool got = false;
        for (int tries = 0; tries < 4097 && !got; ++tries) got = mutex.try_lock();
        const auto t1 = std::chrono::steady_clock::now();
        if (got) mutex.unlock();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    release.store(true);
    holder.join();
    return best;
}

// Both pacings at one priority: one during a fresh streaming build of the project (the render cache
// emptied first), then one over the same stretch of the finished cache with no build. The mixing thread
// asks for the audio thread's real-time scheduling first when `realTime`. The watch threads spin for as
// long as they live: they run through the idle pacing too, so that both pacings share the machine with
// the same threads and differ only by the build.
struct PacingRun {
    PacedFigures building;
    PacedFigures idle;
    int32_t builds = 0;  // the runs pooled
};

PacingRun RunPacings(AudioEngine& engine, Project& project, bool realTime, int32_t frames, int32_t rate, int cpu,
                     const std::vector<int>& cpus) {
    const double deadline = static_cast<double>(frames) / rate;
    PacingRun run;
    ResetRenderCache(engine, static_cast<uint32_t>(rate), 0);
    engine.playhead.store(0);
    engine.playing.store(true);
    std::atomic<bool> running{true};
    std::atomic<bool> mixing{false};
    std::atomic<int64_t> mixEdges{0};  // raised as each paced mix begins and as it ends
    HoldWatch engineProbe(engine.mutex, mixing, mixEdges);
    HoldWatch projectProbe(project.mutex, mixing, mixEdges);
    engineProbe.TakeBuildMs();
    projectProbe.TakeBuildMs();
    const auto paced = [&](int64_t minimum, const char* name, PacedFigures& figures) {
        std::thread pacer([&] {
            if (realTime) MakeThisThreadRealtime(kAudioThreadPriority);
            // Both pacings of a run on the same CPU: on a virtual machine CPUs differ by tens of percent.
            // A thread of normal priority starts there and mostly stays (kept there, it could not leave
            // a CPU that other work holds, and its wall times would count the wait). One of real-time
            // priority is pushed to another CPU whenever another real-time thread wakes on its own (the
            // scheduler's real-time balancing), so that the CPUs its calls ran on would differ from pacing
            // to pacing: it is kept on its CPU for the whole pacing, as the idle one is.
            if (cpu >= 0) {
                if (realTime) {
                    PinToCpu(cpu);
                } else {
                    StartOnCpu(cpu, cpus);
                }
            }
            figures = MixPaced(engine, running, minimum, frames, deadline, mixing, mixEdges, name);
        });
        pacer.join();
    };
    const uint64_t gaveUpBefore = engine.dropouts.load();
    // On the parked job thread, as the program runs a build job.
    ParkedThread builder(BusyJobThreads(), [&] {
        BuildJobParams params;
        params.mode = 1;
        params.fullRender = true;
        params.stateCopied = true;
        pthread_setname_np(pthread_self(), "qv-build");
        QuietStdout quiet;
        RenderTimeline(params);
        running.store(false);
    });
    paced(20, realTime ? "qv-mix-build-rt" : "qv-mix-building", run.building);
    builder.join();
    PacedFigures& building = run.building;
    TakeEngineFigures(building, engineProbe, engine, gaveUpBefore);
    // The mixer never takes the project mutex: every stretch there is the build's.
    building.projectHoldMs = std::max(projectProbe.TakeBuildMs(), projectProbe.TakeDuringMixMs());
    building.projectFailingMs = std::max(projectProbe.TakeBuildFailingMs(), projectProbe.TakeDuringMixFailingMs());
    engine.playhead.store(0);
    running.store(false);
    const uint64_t idleGaveUpBefore = engine.dropouts.load();
    paced(building.buffers, realTime ? "qv-mix-idle-rt" : "qv-mix-idle", run.idle);
    run.idle.gaveUp = engine.dropouts.load() - idleGaveUpBefore;
    engine.playing.store(false);
    return run;
}

// RunPacings `builds` times (each a fresh build, each followed by its idle pacing, both pacings on the same
// CPU: started there at normal priority, kept there at real-time priority; the runs going round the
// CPUs), the calls of all of them pooled before the percentiles are taken: one build of the default
// project lasts a few hundred buffers, whose 99th percentile is the third or fourth slowest call and moves
// with every passing burst of load. More builds follow, up to three times `builds`, until the building
// pacings hold `pooledBuffers` calls: on a quieter machine the build is quicker and ten builds can hold
// under a thousand calls, whose 99th percentile is the eighth slowest.
PacingRun RunPacingsPooled(AudioEngine& engine, Project& project, bool realTime, int32_t frames, int32_t rate,
                           int32_t builds, int64_t pooledBuffers) {
    PacingRun pooled;
    const std::vector<int> cpus = AllowedCpus();
    const int32_t least = std::max(1, builds);
    for (int32_t b = 0; b < least || (b < 3 * least && pooled.building.buffers < pooledBuffers); ++b) {
        const int cpu = cpus.empty() ? -1 : cpus[static_cast<size_t>(b) % cpus.size()];
        const PacingRun one = RunPacings(engine, project, realTime, frames, rate, cpu, cpus);
        Pool(pooled.building, one.building);
        Pool(pooled.idle, one.idle);
        pooled.builds += 1;
    }
    Percentiles(pooled.building);
    Percentiles(pooled.idle);
    return pooled;
}

// Whether a new thread may take the audio thread's real-time scheduling; otherwise why not.
bool RealTimeGranted(std::string& why) {
    int error = 0;
    std::thread probe([&error] { error = MakeThisThreadRealtime(kAudioThreadPriority); });
    probe.join();
    if (error != 0) why = std::strerror(error);
    return error == 0;
}

double Percent(double seconds, double deadline) { return 100.0 * seconds / deadline; }

void PrintPacings(const PacingRun& run, const char* priority, double deadline, double tries) {
    const PacedFigures& idle = run.idle;
    const PacedFigures& building = run.building;
    const double cpuRatio = idle.cpuP99 > 0.0 ? building.cpuP99 / idle.cpuP99 : 0.0;
    std::printf("  %s: late buffers (finished after their deadline) idle %lld of %lld, building %lld of %lld; given "
                "up for the engine mutex idle %llu, building %llu\n",
                priority, static_cast<long long>(idle.dropouts), static_cast<long long>(idle.buffers),
                static_cast<long long>(building.dropouts), static_cast<long long>(building.buffers),
                static_cast<unsigned long long>(idle.gaveUp), static_cast<unsigned long long>(building.gaveUp));
    std::printf("    p99 per call, idle / building, %% of the deadline: CPU time (thread CPU clock) %.2f / %.2f (%.2fx); "
                "wall time %.2f / %.2f (%.2fx); wall time of the calls not switched out %.2f / %.2f\n",
                Percent(idle.cpuP99, deadline), Percent(building.cpuP99, deadline), cpuRatio,
                Percent(idle.p99, deadline), Percent(building.p99, deadline),
                idle.p99 > 0.0 ? building.p99 / idle.p99 : 0.0, Percent(idle.quietP99, deadline),
                Percent(building.quietP99, deadline));
    std::printf("    calls switched out %lld / %lld; page faults in the calls %lld / %lld; wake-up lateness p99 %.3f / "
                "%.3f ms; blocks in the list %.0f / %.0f\n",
                static_cast<long long>(idle.preempted), static_cast<long long>(building.preempted),
                static_cast<long long>(idle.faults), static_cast<long long>(building.faults), idle.lateP99 * 1e3,
                building.lateP99 * 1e3, idle.blocks, building.blocks);
    std::printf("    longest engine-mutex hold by the build %.3f ms, counting only stretches no mix began or ended in "
                "(%.3f ms counting every stretch begun outside a mix; the audio thread's 4,097 tries: %.3f ms); longest "
                "stretch begun during a mix %.3f ms (the mixer's own hold; with it, the longest of all %.3f ms); "
                "longest project-mutex hold %.2f ms\n",
                building.engineAloneMs, building.engineHoldMs, tries * 1e3, building.engineMixHoldMs,
                std::max(building.engineHoldMs, building.engineMixHoldMs), building.projectHoldMs);
    std::printf("    the same to the last look that saw the mutex held (leaving out a descheduled watch): engine-mutex "
                "hold by the build %.3f ms (%.3f ms every stretch begun outside a mix), project-mutex hold %.2f ms\n",
                building.engineAloneFailingMs, building.engineFailingMs, building.projectFailingMs);
    const bool lateFree = building.dropouts == 0 && idle.dropouts == 0;
    const bool p99Near = building.cpuP99 <= 1.5 * idle.cpuP99;
    const bool p99Small = building.cpuP99 < 0.1 * deadline;
    const bool engineShort = building.engineAloneMs * 1e-3 < tries;
    const bool engineShortBegun = building.engineHoldMs * 1e-3 < tries;
    const bool projectShort = building.projectHoldMs < 16.7;
    std::printf("    targets: no late buffer -> %s; CPU-time p99 within 1.5x idle -> %s; CPU-time p99 under 10 %% -> %s; "
                "engine hold under the tries -> %s (every stretch begun outside a mix: %s); project hold under 16.7 ms "
                "-> %s\n",
                lateFree ? "met" : "NOT met", p99Near ? "met" : "NOT met", p99Small ? "met" : "NOT met",
                engineShort ? "met" : "NOT met", engineShortBegun ? "met" : "NOT met", projectShort ? "met" : "NOT met");
}

// The soak: one paced mixing thread (at the audio thread's real-time priority when granted) for `seconds`,
// while builds of the project run back to back on the parked job thread, as a long session's rebuilds
// do. Each build is a fresh streaming build (the render cache emptied first, as the program's full
// build does); a build still running when the time is up is finished before the figures are taken.
struct SoakFigures {
    PacedFigures paced;
    int32_t builds = 0;
    double seconds = 0.0;
    bool realTime = false;
};

SoakFigures RunSoak(AudioEngine& engine, Project& project, double seconds, int32_t frames, int32_t rate) {
    SoakFigures soak;
    std::string refused;
    soak.realTime = RealTimeGranted(refused);
    const double deadline = static_cast<double>(frames) / rate;
    ResetRenderCache(engine, static_cast<uint32_t>(rate), 0);
    engine.playhead.store(0);
    engine.playing.store(true);
    std::atomic<bool> running{true};   // the pacer mixes while it is set
    std::atomic<bool> building{true};  // the builder starts another build while it is set
    std::atomic<bool> mixing{false};
    std::atomic<int64_t> mixEdges{0};
    std::atomic<int32_t> builds{0};
    HoldWatch engineProbe(engine.mutex, mixing, mixEdges);
    engineProbe.TakeBuildMs();
    const uint64_t gaveUpBefore = engine.dropouts.load();
    const auto t0 = std::chrono::steady_clock::now();
    ParkedThread builder(BusyJobThreads(), [&] {
        pthread_setname_np(pthread_self(), "qv-build");
        QuietStdout quiet;
        while (building.load()) {
            BuildJobParams params;
            params.mode = 1;
            params.fullRender = true;
            params.stateCopied = true;
            RenderTimeline(params);
            builds.fetch_add(1);
        }
    });
    std::thread pacer([&] {
        if (soak.realTime) MakeThisThreadRealtime(kAudioThreadPriority);
        soak.paced = MixPaced(engine, running, 0, frames, deadline, mixing, mixEdges,
                              soak.realTime ? "qv-mix-soak-rt" : "qv-mix-soak");
    });
    // The play position is kept inside the built timeline: a long soak would otherwise play past its end
    // into silence, where no block is mixed.
    const double length = std::max(1.0, static_cast<double>(project.totalDuration));
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (static_cast<double>(engine.playhead.load()) / rate >= length) engine.playhead.store(0);
    }
    building.store(false);
    builder.join();
    running.store(false);
    pacer.join();
    soak.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    engine.playing.store(false);
    soak.builds = builds.load();
    PacedFigures& paced = soak.paced;
    TakeEngineFigures(paced, engineProbe, engine, gaveUpBefore);
    Percentiles(paced);
    if (!soak.realTime) std::printf("  (real-time priority refused: %s; the soak's mixer ran at normal priority)\n", refused.c_str());
    return soak;
}

// The generated library written to a new folder under /tmp and the project to build from it (its first
// `events` when above 0), the process engine emptied and its live reverb set up for `rate`, as the
// program's start does: the delay lines are written (and so made resident) here, not by the first
// buffers the paced thread mixes. The folder, or empty when the library cannot be written.
std::string SetUpBuildProject(double scale, int32_t events, int32_t rate) {
    char pattern[] = "/tmp/qv-mix-build-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    const std::string folder = pattern;
    LibraryIndex library;
    if (!large_project::WriteSoundLibrary(folder, scale, library)) return {};
    GetLibraryManager().libraries.assign(1, library);
    Project& project = GetProject();
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        large_project::FillBuildProject(project, library, scale);
        // A smoke run keeps the first few events only.
        if (events > 0 && project.events.size() > static_cast<std::size_t>(events)) {
            project.events.resize(static_cast<std::size_t>(events));
        }
    }
    AudioEngine& engine = GetAudioEngine();
    ResetRenderCache(engine, static_cast<uint32_t>(rate), 0);
    InitReverb(engine.reverbState, rate);
    GetAppState().projectSampleRate = rate;
    return folder;
}

}  // namespace

bool MixWhileBuilding(double scale, int32_t events, int32_t frames, int32_t rate, int32_t builds,
                      int64_t pooledBuffers) {
    const double deadline = static_cast<double>(frames) / rate;
    const std::string folder = SetUpBuildProject(scale, events, rate);
    if (folder.empty()) return false;
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();

    const PacingRun normal = RunPacingsPooled(engine, project, false, frames, rate, builds, pooledBuffers);
    std::string refused;
    const bool realTime = RealTimeGranted(refused);
    PacingRun fast;
    if (realTime) fast = RunPacingsPooled(engine, project, true, frames, rate, builds, pooledBuffers);
    const double tries = TimeHeldTries();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    std::printf("\nMix while building (%zu events, paced at %.2f ms), the mixing thread at normal priority and at the "
                "audio thread's real-time priority (SCHED_RR %d); %d and %d builds (at least %d, more up to %d until "
                "the building pacings hold %lld calls), each followed by its idle pacing, the calls of all of them "
                "pooled for the percentiles, the counts summed and the holds the longest of any build. The watch "
                "threads read the engine and project mutexes' lock words and never take them. Targets on CPU time:\n",
                project.events.size(), deadline * 1e3, static_cast<int>(kAudioThreadPriority), normal.builds, fast.builds,
                std::max(1, builds), 3 * std::max(1, builds), static_cast<long long>(pooledBuffers));
    PrintPacings(normal, "normal priority", deadline, tries);
    if (realTime) {
        PrintPacings(fast, "real-time priority", deadline, tries);
    } else {
        std::printf("  real-time priority: refused (%s); not measured\n", refused.c_str());
    }
    return true;
}

bool MixSoak(double scale, double seconds, int32_t frames, int32_t rate) {
    const double deadline = static_cast<double>(frames) / rate;
    const std::string folder = SetUpBuildProject(scale, 0, rate);
    if (folder.empty()) return false;
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    // What the library's sounds take decoded as floats at their own rates and channel counts, the size the
    // decoded-audio cache should follow after the builds (a few times it, not its fixed budget).
    double libraryDecodedBytes = 0.0;
    for (const LibraryIndex& library : GetLibraryManager().libraries) {
        for (const LibraryFile& file : library.files) {
            libraryDecodedBytes += static_cast<double>(file.duration) * file.sampleRate * file.channels * sizeof(float);
        }
    }
    const SoakFigures soak = RunSoak(engine, project, seconds, frames, rate);
    const double cacheBytes = static_cast<double>(GetDecodedAudioCache().BytesHeld());
    const long residentKb = StatusKilobytes("VmRSS");
    const long peakKb = StatusKilobytes("VmHWM");
    const double tries = TimeHeldTries();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    const PacedFigures& paced = soak.paced;
    std::printf("\nSoak: %.0f s of one mixing thread paced at %.2f ms (%s) while %d builds of %zu events ran back to "
                "back on the job thread\n",
                soak.seconds, deadline * 1e3,
                soak.realTime ? "the audio thread's real-time priority" : "normal priority", soak.builds,
                project.events.size());
    std::printf("  buffers given up for the engine mutex %llu of %lld; late buffers (finished after their deadline) "
                "%lld\n",
                static_cast<unsigned long long>(paced.gaveUp), static_cast<long long>(paced.buffers),
                static_cast<long long>(paced.dropouts));
    std::printf("  p99 per call, %% of the deadline: CPU time %.2f, wall time %.2f; calls switched out %lld; wake-up "
                "lateness p99 %.3f ms\n",
                Percent(paced.cpuP99, deadline), Percent(paced.p99, deadline), static_cast<long long>(paced.preempted),
                paced.lateP99 * 1e3);
    std::printf("  longest engine-mutex hold by the build %.3f ms counting only stretches no mix began or ended in "
                "(%.3f ms every stretch begun outside a mix; %.3f ms to the last look that saw it held); the audio "
                "thread's 4,097 tries: %.3f ms; longest stretch begun during a mix %.3f ms\n",
                paced.engineAloneMs, paced.engineHoldMs, paced.engineAloneFailingMs, tries * 1e3, paced.engineMixHoldMs);
    std::printf("  target: no buffer given up -> %s\n", paced.gaveUp == 0 ? "met" : "NOT met");
    std::printf("  memory after the builds: the decoded-audio cache holds %.1f MB (budget %.1f MB), %.2fx the library's "
                "%.1f MB of decoded samples; the process %.1f MB resident, its peak %.1f MB\n",
                cacheBytes * 1e-6, static_cast<double>(GetDecodedAudioCache().ByteBudget()) * 1e-6,
                libraryDecodedBytes > 0.0 ? cacheBytes / libraryDecodedBytes : 0.0, libraryDecodedBytes * 1e-6,
                static_cast<double>(residentKb) * 1e-3, static_cast<double>(peakKb) * 1e-3);
    return true;
}
