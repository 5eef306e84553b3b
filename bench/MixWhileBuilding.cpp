// Mix while building (see MixWhileBuilding.h). Kept apart from mix_bench.cpp, whose replacement
// operator new counts the mixes' allocations: the build allocates freely.

#include "MixWhileBuilding.h"

#include "BenchSupport.h"
#include "LargeProject.h"
#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/MixStereo.h"
#include "builder/RenderCache.h"
#include "builder/RenderTimeline.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Watches a mutex as the audio thread finds it, from a thread of its own: the longest stretch of failed
// try-locks, kept apart by whether the stretch began while the paced mixer was inside MixStereo (the
// mixer's own hold, or a build hold the mixer's tries ran into) or not (a hold by the build). After each
// successful try it leaves the mutex alone for a microsecond, so that a thread waiting in lock() is not
// starved by the watch itself.
template <typename Mutex>
class HoldWatch {
public:
    HoldWatch(Mutex& mutex, const std::atomic<bool>& mixing) : mutex_(mutex), mixing_(mixing), thread_([this] { Run(); }) {}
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
    // The same stretches measured to the last failed try instead of the first successful one: a bound
    // from below that leaves out the time the watch itself was not running (a loaded machine can
    // deschedule it in the middle of a stretch), where the others bound the hold from above.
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
        Clock::time_point since;
        Clock::time_point lastFailed;
        while (!stop_.load(std::memory_order_relaxed)) {
            if (mutex_.try_lock()) {
                mutex_.unlock();
                const auto now = Clock::now();
                if (failing) {
                    const auto ns = [](Clock::duration d) {
                        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
                    };
                    Raise(duringMix ? mixNs_ : buildNs_, ns(now - since));
                    Raise(duringMix ? mixFailedNs_ : buildFailedNs_, ns(lastFailed - since));
                    failing = false;
                }
                while (Clock::now() - now < std::chrono::microseconds(1)) {
                }
            } else {
                lastFailed = Clock::now();
                if (!failing) {
                    failing = true;
                    since = lastFailed;
                    duringMix = mixing_.load(std::memory_order_relaxed);
                }
            }
        }
    }

    Mutex& mutex_;
    const std::atomic<bool>& mixing_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> buildNs_{0};
    std::atomic<int64_t> mixNs_{0};
    std::atomic<int64_t> buildFailedNs_{0};
    std::atomic<int64_t> mixFailedNs_{0};
    std::thread thread_;
};

struct PacedFigures {
    double p99 = 0.0;      // seconds per MixStereo call
    int64_t buffers = 0;
    int64_t dropouts = 0;  // buffers finished after their deadline
    double engineHoldMs = 0.0;     // begun while the mixer was not mixing: the build's
    double engineMixHoldMs = 0.0;  // begun during a mix
    double projectHoldMs = 0.0;
    double engineFailingMs = 0.0;  // the build's, to the last failed try
    double projectFailingMs = 0.0;
};

// Calls MixStereo once per buffer period on a thread of its own until `running` turns false (and at
// least `minimum` buffers), as a device callback would; a buffer that ends after the next one is due
// counts as a dropout.
PacedFigures MixPaced(AudioEngine& engine, const std::atomic<bool>& running, int64_t minimum, int32_t frames,
                      double deadlineSeconds, std::atomic<bool>& mixing) {
    const int32_t kFrames = frames;
    const double kDeadline = deadlineSeconds;
    using Clock = std::chrono::steady_clock;
    std::vector<double> seconds;
    seconds.reserve(100000);
    PacedFigures figures;
    std::vector<float> left(kFrames), right(kFrames);
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(kDeadline * 1e9));
    auto slot = Clock::now();
    while (running.load() || figures.buffers < minimum) {
        std::this_thread::sleep_until(slot);
        mixing.store(true);
        const auto t0 = Clock::now();
        MixStereo(engine, left.data(), right.data(), kFrames);
        const auto t1 = Clock::now();
        mixing.store(false);
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        const auto deadline = slot + period;
        figures.dropouts += t1 > deadline ? 1 : 0;
        figures.buffers += 1;
        slot = t1 > deadline ? t1 : deadline;  // a late buffer restarts the pacing, as a device would
    }
    std::sort(seconds.begin(), seconds.end());
    if (!seconds.empty()) {
        figures.p99 = seconds[std::min(seconds.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(seconds.size())))];
    }
    return figures;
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

}  // namespace

bool MixWhileBuilding(double scale, int32_t events, int32_t frames, int32_t rate) {
    const int32_t kFrames = frames;
    const int32_t kRate = rate;
    const double kDeadline = static_cast<double>(kFrames) / kRate;
    char pattern[] = "/tmp/qv-mix-build-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    const std::string folder = pattern;
    LibraryIndex library;
    if (!large_project::WriteSoundLibrary(folder, scale, library)) return false;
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
    ResetRenderCache(engine, static_cast<uint32_t>(kRate), 0);
    GetAppState().projectSampleRate = kRate;
    engine.playhead.store(0);
    engine.playing.store(true);

    std::atomic<bool> running{true};
    std::atomic<bool> mixing{false};
    PacedFigures building;
    {
        HoldWatch engineProbe(engine.mutex, mixing);
        HoldWatch projectProbe(project.mutex, mixing);
        engineProbe.TakeBuildMs();
        projectProbe.TakeBuildMs();
        running.store(true);
        std::thread builder([&] {
            BuildJobParams params;
            params.mode = 1;
            params.fullRender = true;
            params.stateCopied = true;
            QuietStdout quiet;
            RenderTimeline(params);
            running.store(false);
        });
        engine.playhead.store(0);
        building = MixPaced(engine, running, 20, kFrames, kDeadline, mixing);
        builder.join();
        building.engineHoldMs = engineProbe.TakeBuildMs();
        building.engineMixHoldMs = engineProbe.TakeDuringMixMs();
        building.engineFailingMs = engineProbe.TakeBuildFailingMs();
        // The mixer never takes the project mutex: every stretch there is the build's.
        building.projectHoldMs = std::max(projectProbe.TakeBuildMs(), projectProbe.TakeDuringMixMs());
        building.projectFailingMs = std::max(projectProbe.TakeBuildFailingMs(), projectProbe.TakeDuringMixFailingMs());
    }
    // The same pacing over the same stretch of the finished cache, with no build running.
    engine.playhead.store(0);
    running.store(false);
    const PacedFigures idle = MixPaced(engine, running, building.buffers, kFrames, kDeadline, mixing);
    engine.playing.store(false);
    const double tries = TimeHeldTries();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    const bool dropFree = building.dropouts == 0;
    const bool p99Near = building.p99 <= 1.5 * idle.p99;
    const bool p99Small = building.p99 < 0.1 * kDeadline;
    const bool engineShort = building.engineHoldMs * 1e-3 < tries;
    const bool projectShort = building.projectHoldMs < 16.7;
    std::printf("\nMix while building (%zu events, paced at %.2f ms):\n", project.events.size(), kDeadline * 1e3);
    std::printf("  idle: %lld buffers, p99 %.2f %% of the deadline; building: %lld buffers, p99 %.2f %% (%.2fx idle), "
                "%lld dropouts\n",
                static_cast<long long>(idle.buffers), 100.0 * idle.p99 / kDeadline, static_cast<long long>(building.buffers),
                100.0 * building.p99 / kDeadline, idle.p99 > 0.0 ? building.p99 / idle.p99 : 0.0,
                static_cast<long long>(building.dropouts));
    std::printf("  longest engine-mutex hold by the build %.3f ms (the audio thread's 4,097 tries: %.3f ms); longest "
                "stretch begun during a mix %.3f ms (the mixer's own hold; with it, the longest of all %.3f ms); "
                "longest project-mutex hold %.2f ms\n",
                building.engineHoldMs, tries * 1e3, building.engineMixHoldMs,
                std::max(building.engineHoldMs, building.engineMixHoldMs), building.projectHoldMs);
    std::printf("  the same to the last failed try (leaving out a descheduled watch): engine-mutex hold by the build "
                "%.3f ms, project-mutex hold %.2f ms\n",
                building.engineFailingMs, building.projectFailingMs);
    std::printf("  targets: no dropout -> %s; p99 within 1.5x idle -> %s; p99 under 10 %% -> %s; engine hold under the "
                "tries -> %s; project hold under 16.7 ms -> %s\n",
                dropFree ? "met" : "NOT met", p99Near ? "met" : "NOT met", p99Small ? "met" : "NOT met",
                engineShort ? "met" : "NOT met", projectShort ? "met" : "NOT met");
    return true;
}
