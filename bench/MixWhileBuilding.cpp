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

struct PacedFigures {
    double p99 = 0.0;      // seconds per MixStereo call
    int64_t buffers = 0;
    int64_t dropouts = 0;  // buffers finished after their deadline
    double engineHoldMs = 0.0;
    double projectHoldMs = 0.0;
};

// Calls MixStereo once per buffer period on a thread of its own until `running` turns false (and at
// least `minimum` buffers), as a device callback would; a buffer that ends after the next one is due
// counts as a dropout.
PacedFigures MixPaced(AudioEngine& engine, const std::atomic<bool>& running, int64_t minimum, int32_t frames,
                      double deadlineSeconds) {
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
        const auto t0 = Clock::now();
        MixStereo(engine, left.data(), right.data(), kFrames);
        const auto t1 = Clock::now();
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
    PacedFigures building;
    {
        MutexHoldProbe engineProbe(engine.mutex);
        MutexHoldProbe projectProbe(project.mutex);
        engineProbe.TakeLongestMs();
        projectProbe.TakeLongestMs();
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
        building = MixPaced(engine, running, 20, kFrames, kDeadline);
        builder.join();
        building.engineHoldMs = engineProbe.TakeLongestMs();
        building.projectHoldMs = projectProbe.TakeLongestMs();
    }
    // The same pacing over the same stretch of the finished cache, with no build running.
    engine.playhead.store(0);
    running.store(false);
    const PacedFigures idle = MixPaced(engine, running, building.buffers, kFrames, kDeadline);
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
    std::printf("  longest engine-mutex hold %.3f ms (the audio thread's 4,097 tries: %.3f ms); longest project-mutex "
                "hold %.2f ms\n",
                building.engineHoldMs, tries * 1e3, building.projectHoldMs);
    std::printf("  targets: no dropout -> %s; p99 within 1.5x idle -> %s; p99 under 10 %% -> %s; engine hold under the "
                "tries -> %s; project hold under 16.7 ms -> %s\n",
                dropFree ? "met" : "NOT met", p99Near ? "met" : "NOT met", p99Small ? "met" : "NOT met",
                engineShort ? "met" : "NOT met", projectShort ? "met" : "NOT met");
    return true;
}
