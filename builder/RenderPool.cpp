#include "builder/RenderPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "model/LayerResult.h"

namespace {
constexpr int32_t kAlloyMode = 3;  // LayerResult::procMode of an Alloy layer

// The pools' workers and the streams' render threads park apart: each keeps the work its heap arena and
// thread_local scratch are sized for.
ThreadPark& PoolWorkerThreads() {
    static ThreadPark* park = new ThreadPark;
    return *park;
}

ThreadPark& BackgroundWorkThreads() {
    static ThreadPark* park = new ThreadPark;
    return *park;
}
}  // namespace

int32_t RenderThreadCount() {
    if (const char* text = std::getenv("QV_RENDER_THREADS")) {
        char* end = nullptr;
        const long asked = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && asked >= 1 && asked <= 64) return static_cast<int32_t>(asked);
    }
    int32_t processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors < 1) processors = static_cast<int32_t>(std::thread::hardware_concurrency());
    // Half of what is left beside the audio and interface threads: the renders are memory-bound, and
    // more of them at once slow the audio thread's own mix through the shared caches (on six processors,
    // four renderers took the mix's p99 to about 1.8x its idle value, two kept it near 1.3x).
    return std::clamp((processors - 2) / 2, 1, 64);
}

RenderPool::RenderPool(int32_t threads, int32_t helpers)
    : scratch_(static_cast<std::size_t>(std::max(threads, 1) + std::max(helpers, 0))) {
    const int32_t workers = std::max(threads, 1) - 1;
    workers_.reserve(static_cast<std::size_t>(workers));
    for (int32_t w = 1; w <= workers; ++w) {
        try {
            workers_.emplace_back(PoolWorkerThreads(), [this, w] { WorkerLoop(w); });
        } catch (const std::exception& error) {
            // No thread for this worker (no memory for its stack, the thread limit): the pool renders on
            // the workers it has and its caller's thread, with the same blocks.
            std::printf("[Render] %d of %d render threads could be started (%s)\n", w, workers + 1, error.what());
            std::fflush(stdout);
            break;
        }
    }
}

RenderPool::~RenderPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (ParkedThread& worker : workers_) worker.join();
}

AudioEngine& RenderPool::Scratch(int32_t renderer, const AudioEngine& settings, int32_t sampleRate) {
    std::unique_ptr<AudioEngine>& engine = scratch_[static_cast<std::size_t>(renderer)];
    if (!engine) {
        engine = MakeRenderScratch(settings, sampleRate);
    } else {
        CopyRenderSettings(*engine, settings, sampleRate);
    }
    return *engine;
}

void RenderPool::Drain(int32_t renderer) {
    for (;;) {
        std::size_t index = 0;
        const std::function<void(std::size_t, int32_t)>* task = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (next_ >= count_) return;
            index = next_++;
            task = task_;
        }
        try {
            (*task)(index, renderer);
        } catch (...) {
            // The first failure ends the run: nothing more is handed out, and Run throws it on its caller's
            // thread once every renderer has left the task.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            next_ = count_;
        }
    }
}

void RenderPool::WorkerLoop(int32_t renderer) {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            if (next_ >= count_) continue;  // woke after the work was handed out
            ++busy_;
        }
        DrainAndLeave(renderer);
    }
}

void RenderPool::DrainAndLeave(int32_t renderer) {
    Drain(renderer);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last = --busy_ == 0;
    }
    if (last) idle_.notify_all();
}

BackgroundWork::BackgroundWork() : thread_(BackgroundWorkThreads(), [this] { Loop(); }) {}

BackgroundWork::~BackgroundWork() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();  // the thread runs work handed over before it ends
}

void BackgroundWork::Start(std::function<void()> work) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !work_; });  // work still running (never waited for) ends first
        work_ = std::move(work);
        failure_ = nullptr;
    }
    wake_.notify_one();
}

void BackgroundWork::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !work_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool BackgroundWork::WaitFor(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, timeout, [this] { return !work_; });
}

void BackgroundWork::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || work_; });
        if (!work_) return;  // stopping, with no work left
        lock.unlock();
        std::exception_ptr failure;
        try {
            work_();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        work_ = nullptr;
        done_.notify_all();
    }
}

uint64_t RenderPool::RunsBegun() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runsBegun_;
}

RenderPool::HelpResult RenderPool::Help(int32_t renderer, uint64_t ticket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (runsBegun_ <= ticket) return HelpResult::NotYet;
        if (runsBegun_ > ticket + 1 || task_ == nullptr || next_ >= count_) return HelpResult::Done;
        ++busy_;
    }
    DrainAndLeave(renderer);
    return HelpResult::Done;
}

void RenderPool::Run(std::size_t count, const std::function<void(std::size_t, int32_t)>& task) {
    // Shared when another renderer could take part: a worker, or a helper slot someone may fill.
    const bool shared = count > 1 && (!workers_.empty() || Renderers() > Threads());
    if (!shared) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++runsBegun_;
        }
        for (std::size_t i = 0; i < count; ++i) task(i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++runsBegun_;
        task_ = &task;
        count_ = count;
        next_ = 0;
        failure_ = nullptr;
        ++generation_;
    }
    wake_.notify_all();
    Drain(0);
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return busy_ == 0; });
        task_ = nullptr;
        count_ = 0;
        next_ = 0;
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

std::size_t RenderLayersInOrder(RenderPool& pool, AudioEngine& into, std::vector<LayerResult>& layers,
                                const std::vector<std::size_t>* order, const std::vector<int32_t>* layerIndex,
                                const LayerRenderArgs& args, const std::function<bool()>& cancelled,
                                const std::function<void()>& progress) {
    const std::size_t count = order != nullptr ? order->size() : layers.size();
    if (count == 0) return 0;
    // Every renderer's private engine takes `into`'s settings before the renders start (the workers are
    // idle then), so a render reads nothing the calling thread writes.
    for (int32_t r = 0; r < pool.Renderers(); ++r) pool.Scratch(r, into, args.sampleRate);

    // One slot per position of the order: the block its render made (if any) with its fade entries.
    struct Slot {
        RenderBlock block;
        float fadeIn = 0.04f;
        float fadeOut = 0.05f;
        bool hasFades = false;
        bool hasBlock = false;
        bool rendered = false;
    };
    std::vector<Slot> slots(count);
    // Without a cancel the renders are handed out longest first (an Alloy layer costs several times a
    // segment of its length), so that the last to finish is a short one; with a cancel, in the order's
    // order, so that what is rendered before the cancel is a prefix. The slots keep the order either way.
    std::vector<std::size_t> handout(count);
    for (std::size_t i = 0; i < count; ++i) handout[i] = i;
    if (!cancelled) {
        std::vector<double> cost(count);
        for (std::size_t i = 0; i < count; ++i) {
            const LayerResult& layer = layers[order != nullptr ? (*order)[i] : i];
            cost[i] = static_cast<double>(layer.duration) * (layer.procMode == kAlloyMode ? 8.0 : 1.0);
        }
        std::stable_sort(handout.begin(), handout.end(),
                         [&cost](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
    }
    std::atomic<bool> stopped{false};
    pool.Run(count, [&](std::size_t h, int32_t renderer) {
        const std::size_t i = handout[h];
        if (cancelled) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (cancelled()) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
        }
        AudioEngine& scratch = pool.ScratchOf(renderer);
        const std::size_t k = order != nullptr ? (*order)[i] : i;
        const int32_t index = layerIndex != nullptr ? (*layerIndex)[k] : static_cast<int32_t>(k);
        RenderLayerBlock(scratch, layers[k], index, args.sampleRate, args.eventGains, args.eventCount, args.events,
                         args.scaleType, args.scaleRoot, args.refreshOnly);
        Slot& slot = slots[i];
        if (!scratch.blocks.empty()) {
            MoveAssignRenderBlock(slot.block, std::move(scratch.blocks.back()));
            slot.hasBlock = true;
            if (scratch.blockFadeIns.size() == scratch.blocks.size() &&
                scratch.blockFadeOuts.size() == scratch.blocks.size()) {
                slot.fadeIn = scratch.blockFadeIns.back();
                slot.fadeOut = scratch.blockFadeOuts.back();
                slot.hasFades = true;
            }
            scratch.blocks.clear();
            scratch.blockFadeIns.clear();
            scratch.blockFadeOuts.clear();
        }
        slot.rendered = true;
        if (progress) progress();
    });
    // The rendered prefix of the order: a cancel may have let a later index render before an earlier
    // one saw it, and that render is dropped, as the one-thread render would never have made it.
    std::size_t done = 0;
    while (done < count && slots[done].rendered) ++done;

    std::lock_guard<std::mutex> lock(into.mutex);
    into.blocks.reserve(into.blocks.size() + done);
    bool any = false;
    for (std::size_t i = 0; i < done; ++i) {
        Slot& slot = slots[i];
        if (!slot.hasBlock) continue;
        any = true;
        const bool fadesParallel =
            into.blockFadeIns.size() == into.blocks.size() && into.blockFadeOuts.size() == into.blocks.size();
        into.blocks.emplace_back();
        MoveAssignRenderBlock(into.blocks.back(), std::move(slot.block));
        if (fadesParallel && slot.hasFades) {
            into.blockFadeIns.push_back(slot.fadeIn);
            into.blockFadeOuts.push_back(slot.fadeOut);
        }
    }
    if (any) {
        into.sampleRate.store(args.sampleRate);
        into.blockCount.store(static_cast<int32_t>(into.blocks.size()));
    }
    return done;
}
