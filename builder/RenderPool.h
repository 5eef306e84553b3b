#pragma once
// Rendering many layers at once: a small pool of worker threads, taken for a job from the parked threads
// (model/ParkedThread.h), and the parallel render of a list of layers into blocks that come out in the
// list's order, the same blocks (samples, gains, overview) as rendering them one after another on one
// thread gives.
//
// A render reads only its own layer (a copy the caller owns), the event and gain arrays (read-only for
// the call) and the settings of a private engine per worker (MakeRenderScratch); what it shares (the
// decoded-audio cache, the measure caches, the kept renders, the Alloy render cache, the file identities)
// is guarded by those caches' own mutexes, and the per-thread scratch buffers are thread_local.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "model/ParkedThread.h"

struct AudioEngine;
struct Event;
struct LayerResult;

// How many threads render at once (the calling thread included): half of the processors this process
// may run on beyond the two kept for the audio thread and the interface thread; at least one. (The
// streaming build's job thread joins them only while it would otherwise wait for them.)
// QV_RENDER_THREADS, when set to a number from 1 to 64, overrides it.
int32_t RenderThreadCount();

// `threads` renderers: the calling thread and threads − 1 workers, which sleep while there is nothing
// to do, and `helpers` more renderer slots for threads that join a Run while they would otherwise wait
// for it (Help). One pool per job; the workers go back to the park with the pool.
class RenderPool {
public:
    explicit RenderPool(int32_t threads, int32_t helpers = 0);
    ~RenderPool();
    RenderPool(const RenderPool&) = delete;
    RenderPool& operator=(const RenderPool&) = delete;

    int32_t Threads() const { return static_cast<int32_t>(workers_.size()) + 1; }
    // The renderer slots: the threads', then the helpers' (Threads() … Renderers() − 1).
    int32_t Renderers() const { return static_cast<int32_t>(scratch_.size()); }

    // Calls task(i, renderer) for every i below `count`, each once, spread over the renderers (renderer
    // 0 is the calling thread, 1 … Threads() − 1 the workers, then any helper that joins); returns when
    // every call has returned. Indices are handed out in rising order. Not re-entrant: one Run at a time.
    // When a call throws, no further index is handed out, and Run throws the first such exception once
    // every renderer is done.
    void Run(std::size_t count, const std::function<void(std::size_t, int32_t)>& task);

    // How many Runs have begun: a ticket for Help, taken before handing the work that will call Run to
    // another thread.
    uint64_t RunsBegun();
    enum class HelpResult { NotYet, Done };
    // Joins the first Run to begin after `ticket` runs, as renderer `renderer` (a helper slot), taking
    // indices until it has handed out every one. NotYet: that Run has not begun (ask again); Done: this
    // thread helped it, or there was nothing left to take, or it has ended. A task the helper runs that
    // throws ends the Run as any other, and Run throws it on its own thread.
    HelpResult Help(int32_t renderer, uint64_t ticket);

    // The renderer's private engine with `settings`' render settings and `sampleRate` (made on first use,
    // kept for the pool's life). Called by the thread that calls Run, between runs.
    AudioEngine& Scratch(int32_t renderer, const AudioEngine& settings, int32_t sampleRate);
    // That engine as it is, for the renderer's own tasks inside Run.
    AudioEngine& ScratchOf(int32_t renderer) { return *scratch_[static_cast<std::size_t>(renderer)]; }

private:
    void WorkerLoop(int32_t renderer);
    void Drain(int32_t renderer);
    // Drain for a renderer that joined the Run (busy_ raised), then leave it: the last to leave wakes Run.
    void DrainAndLeave(int32_t renderer);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    const std::function<void(std::size_t, int32_t)>* task_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;       // the next index handed out (under mutex_)
    int32_t busy_ = 0;           // workers inside the current Run's tasks
    uint64_t generation_ = 0;    // raised by every Run, so a worker joins each Run once
    uint64_t runsBegun_ = 0;     // every Run, the ones on the calling thread alone included (under mutex_)
    bool stopping_ = false;
    std::exception_ptr failure_;  // the first exception of the current Run (under mutex_)
    std::vector<std::unique_ptr<AudioEngine>> scratch_;  // one per renderer
    std::vector<ParkedThread> workers_;
};

// One piece of work at a time on a thread of its own (a parked one), beside the caller: the streaming
// build renders one event's layers there while the job thread builds the next event. Start hands the
// work over (once the work before it has ended; what that threw is dropped unless it was waited for);
// Wait returns once the work has returned and throws what it threw. The destructor waits for work still
// running, so that nothing the work reads goes away under it, and drops what it threw.
class BackgroundWork {
public:
    BackgroundWork();
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    void Start(std::function<void()> work);
    void Wait();
    // Whether the work has returned, waiting up to `timeout` for it (what it threw stays for Wait).
    bool WaitFor(std::chrono::microseconds timeout);

private:
    void Loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void()> work_;  // set from Start until the work has returned (under mutex_)
    std::exception_ptr failure_;  // what the last work threw (under mutex_)
    bool stopping_ = false;
    ParkedThread thread_;  // last: it starts once the rest exists
};

// What a parallel render needs besides the layers: the rate, the event and gain arrays (read-only,
// `eventCount` long, either may be null), the scale, and the variant of RenderLayerBlock.
struct LayerRenderArgs {
    int32_t sampleRate = 48000;
    const float* eventGains = nullptr;
    int32_t eventCount = 0;
    const Event* events = nullptr;
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    bool refreshOnly = false;
};

// Renders `layers[k]` for every k in `order` (or every layer, in list order, when `order` is null) with
// RenderLayerBlock into `into`, as rendering them one after another on one thread into `into` would:
// the blocks (with their fade entries) are appended in that order, each block's layer index is
// `layerIndex[k]` (or k when `layerIndex` is null), and what each render learned stays in its layer. The
// pool's renderers each render into a private engine with `into`'s settings (MakeRenderScratch); `into`
// is touched only by the calling thread, after the renders. `cancelled`, when given, is tested before
// each render: the layers from the first one it stopped are left unrendered (their blocks dropped, so the
// blocks are those of a prefix of the order) and the length of that prefix is returned; else the order's
// length. `progress`, when given, counts the renders as they finish.
std::size_t RenderLayersInOrder(RenderPool& pool, AudioEngine& into, std::vector<LayerResult>& layers,
                                const std::vector<std::size_t>* order, const std::vector<int32_t>* layerIndex,
                                const LayerRenderArgs& args, const std::function<bool()>& cancelled = nullptr,
                                const std::function<void()>& progress = nullptr);
