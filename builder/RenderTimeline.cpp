#include "builder/RenderTimeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/SoundMeasures.h"
#include "audio/WaveformPeaks.h"
#include "builder/AlloyLayerRender.h"
#include "builder/BlockGains.h"
#include "builder/BuildCopy.h"
#include "builder/BuildJob.h"
#include "builder/EventBuild.h"
#include "builder/PostBuildPasses.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "builder/RenderPool.h"
#include "builder/Tracks.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

namespace {

double Milliseconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What the streaming render needs of the project, copied once under its mutex.
struct RenderInputs {
    std::vector<Event> events;
    std::vector<float> gains;
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    int32_t sampleRate = 48000;
};

// The streamed render of a list of layers (the kept layers, then each built event's): rendered on a
// thread of its own with the job's pool into the private engine `into` (the job thread joining in once it
// has built the next event), then finished on the job thread. Only one is in flight at a time, so that
// `into` holds only its blocks.
class StreamedRender {
public:
    StreamedRender(AudioEngine& engine, Project& project, const RenderInputs& in, RenderPool& pool, AudioEngine& into)
        : engine_(engine), project_(project), in_(in), pool_(pool), into_(into) {}
    StreamedRender(const StreamedRender&) = delete;
    StreamedRender& operator=(const StreamedRender&) = delete;

    // Starts rendering copies of `layers`. The render reads its copies, the inputs and the caches (which
    // lock themselves) only, so the job thread builds on meanwhile.
    void Start(std::vector<LayerResult> layers) {
        Finish();
        if (layers.empty()) return;
        layers_ = std::move(layers);
        planned_.assign(layers_.size(), 0);
        for (std::size_t k = 0; k < layers_.size(); ++k) planned_[k] = layers_[k].fillChunks.empty() ? 0 : 1;
        CopyRenderSettings(into_, engine_, in_.sampleRate);
        running_ = true;
        ticket_ = pool_.RunsBegun();  // the render below is the pool's next Run
        work_.Start([this] {
            const std::vector<int32_t> unlinked(layers_.size(), -1);  // linked by id after the append
            LayerRenderArgs args;
            args.sampleRate = in_.sampleRate;
            args.eventGains = in_.gains.data();
            args.eventCount = static_cast<int32_t>(in_.events.size());
            args.events = in_.events.data();
            args.scaleType = in_.scaleType;
            args.scaleRoot = in_.scaleRoot;
            RenderLayersInOrder(pool_, into_, layers_, nullptr, &unlinked, args);
        });
    }

    // Waits for the render in flight, if any, and finishes it: the blocks go into the live cache in the
    // layers' order, what the render learned goes into the project's layers (by id, under its mutex), and
    // the new blocks are relinked and published with the quick normalisation, so that they are heard at
    // once. Finished before the next event's layers go into the project, whose splice then sees them as
    // a render finished before that event's build would have left them.
    void Finish() {
        if (!running_) return;
        running_ = false;
        // The job thread, which would only wait here, renders beside the render thread what that has not
        // handed out yet (in the pool's helper slot). Until the render's Run has begun it looks again
        // every 50 µs; a render that ended (or failed) before it began needs no help.
        while (pool_.Help(pool_.Threads(), ticket_) == RenderPool::HelpResult::NotYet) {
            if (work_.WaitFor(std::chrono::microseconds(50))) break;
        }
        work_.Wait();
        // A new fill is planned with its provisional track as seed; the final rebuild plans it again with
        // the track the passes give it, as a single-pass build does, so the stream's plan is not kept.
        for (std::size_t k = 0; k < layers_.size(); ++k) {
            if (!planned_[k]) layers_[k].fillChunks.clear();
        }
        // The builder is the block list's only writer: the longer list is prepared beside the live one, every
        // block linked to its layer under the project mutex (the new ones and those whose layers the event's
        // splice moved), and exchanged for the live one in one short hold of the engine mutex.
        PreparedBlocks list = PrepareAppendedBlocks(engine_, into_.blocks, into_.blockFadeIns, into_.blockFadeOuts);
        into_.blocks.clear();  // the moved-from blocks
        into_.blockFadeIns.clear();
        into_.blockFadeOuts.clear();
        {
            std::lock_guard<std::recursive_mutex> lock(project_.mutex);
            TakeRenderFindingsById(project_.results, layers_);
            LinkPreparedBlocks(list.blocks, project_);
            PublishPreparedBlocks(engine_, list);
        }
        list = PreparedBlocks{};  // the old list, freed outside both mutexes
        engine_.renderedCount.fetch_add(static_cast<int32_t>(layers_.size()));
        NormaliseBlockGains(engine_, false);
        layers_.clear();
    }

private:
    AudioEngine& engine_;
    Project& project_;
    const RenderInputs& in_;
    RenderPool& pool_;
    AudioEngine& into_;
    std::vector<LayerResult> layers_;  // the copies in flight
    std::vector<char> planned_;        // which of them came with a fill plan
    bool running_ = false;
    uint64_t ticket_ = 0;              // the pool's Runs begun before the render in flight
    // Last: its end waits for a render still running (a build ended early by an error) before the rest
    // goes. Its thread is parked between jobs, as the job's other threads are, and keeps its scratch.
    BackgroundWork work_;
};

// The later event builds read, of the layers before them, only the paths (to weigh how often a sound
// is already used); a render would resolve those first. The build copy's layers take that resolution at
// once, so that the next event builds as it would after their render, while the render runs beside it.
void ResolveCopyPath(LayerResult& copyLayer) {
    if (LayerRendersBlock(copyLayer)) ResolveLayerPaths(copyLayer);
}

}  // namespace

bool RebuildRangeIsSet(float rangeStart, float rangeEnd) {
    return rangeStart >= 0.0f && rangeEnd > rangeStart;
}

bool EventInRebuildRange(float eventTime, float eventDuration, float rangeStart, float rangeEnd) {
    return rangeStart < eventTime + eventDuration && eventTime < rangeEnd;
}

int32_t RenderTimeline(const BuildJobParams& params) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    BusyJob& slot = app.busyJob;
    const bool singlePass = std::getenv("QV_SINGLE_PASS") != nullptr;
    const bool timing = std::getenv("QV_RENDER_TIMING") != nullptr;
    const auto t0 = std::chrono::steady_clock::now();

    ClearSegmentMeasureCache();
    ClearAlloyRenderCache();

    std::vector<int32_t> targets;
    std::vector<LayerResult> kept;
    std::vector<LayerResult> previous;  // the rebuilt events' old layers, put back for events a cancel skips
    std::vector<std::string> clipPaths;
    auto copy = std::make_unique<BuildCopy>();
    RenderInputs in;
    in.sampleRate = app.projectSampleRate;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        SyncBuildCopy(project, *copy);
    }
    // The job's starting point is prepared on the copy, outside the mutex: the Clip and Bed events follow
    // their files (once per job; the event builds below leave them alone) and the layers of the events to
    // rebuild are set aside. The prepared list then replaces the project's in one exchange under the
    // mutex, unless the designer changed the project meanwhile: then the same is done in place.
    Project& work = copy->project;
    const std::vector<Event> eventsBefore = work.events;
    const auto room = static_cast<std::size_t>(48 * work.events.size() + 128);
    ReloadClipAndBedEvents(work);
    targets = BuildTargetEvents(work, params);
    SetAsideRebuiltLayers(work.results, targets, work.events.size(), kept, previous);
    std::vector<LayerResult> prepared;
    prepared.reserve(room);
    prepared = kept;
    work.results.reserve(room);
    work.results = kept;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        const bool unchanged = project.resultsRevision == copy->revision && EventsUnchanged(project.events, eventsBefore);
        if (unchanged) {
            project.results.swap(prepared);
            for (std::size_t i = 0; i < work.events.size(); ++i) {
                const int32_t kind = work.events[i].shape;
                if (kind == kKindClip || kind == kKindBed) project.events[i] = work.events[i];
            }
        } else {
            ReloadClipAndBedEvents(project);
            targets = BuildTargetEvents(project, params);
            SetAsideRebuiltLayers(project.results, targets, project.events.size(), kept, previous);
            project.results = kept;
            project.results.reserve(room);
        }
        project.resultsRevision += 1;
        project.stableLayerCount.store(static_cast<int32_t>(project.results.size()), std::memory_order_release);
        if (unchanged) {
            copy->revision = project.resultsRevision;
        } else {
            SyncBuildCopy(project, *copy);
        }
        engine.normalizeLUFS = project.normalizeLUFS;
        for (int32_t g = 0; g < kTrackGroupCount; ++g) {
            engine.groupTargetLUFS[static_cast<std::size_t>(g)] =
                project.trackGroups[static_cast<std::size_t>(g)].targetLUFS;
        }
    }
    std::vector<LayerResult>().swap(prepared);  // the project's old list, freed outside the mutex
    in.events = work.events;
    in.gains.reserve(in.events.size());
    for (const Event& event : in.events) {
        in.gains.push_back(event.gain);
        if (event.shape == kKindClip && !event.pinnedFile.empty()) clipPaths.emplace_back(event.pinnedFile.view());
    }
    in.scaleType = work.scaleType;
    in.scaleRoot = work.scaleRoot;
    for (const std::string& path : clipPaths) LoadWaveformPeaks(path.c_str());
    // Room for as many blocks as the layer list has room for, so that no append moves the list under the
    // engine mutex while the build streams (untouched room costs address space only).
    ResetRenderCache(engine, static_cast<uint32_t>(in.sampleRate), 48 * static_cast<int32_t>(in.events.size()) + 128);
    // The streamed renders are kept for the final rebuild, which takes those whose layers the passes
    // left as they were instead of rendering them again.
    struct KeepingRenders {
        explicit KeepingRenders(bool on) : on_(on) {
            if (on_) StartKeepingRenders();
        }
        ~KeepingRenders() {
            if (on_) StopKeepingRenders();
        }
        KeepingRenders(const KeepingRenders&) = delete;
        KeepingRenders& operator=(const KeepingRenders&) = delete;

    private:
        bool on_;
    } keepingRenders(!singlePass);
    // One pool of renderers for the job: the streamed events' layers and the final rebuild's. While the
    // stream renders an event, the job thread joins that render once it has built the next event (a
    // helper slot), so it takes no processor the build did not have.
    RenderPool pool(RenderThreadCount(), singlePass ? 0 : 1);
    std::unique_ptr<AudioEngine> streamed = singlePass ? nullptr : MakeRenderScratch(engine, in.sampleRate);
    std::unique_ptr<StreamedRender> stream =
        singlePass ? nullptr : std::make_unique<StreamedRender>(engine, project, in, pool, *streamed);
    if (stream) {
        for (LayerResult& layer : copy->project.results) ResolveCopyPath(layer);
        stream->Start(kept);
    }
    const std::function<void()> finishStream = [&stream] {
        if (stream) stream->Finish();
    };

    slot.eventsTotal.store(static_cast<int32_t>(targets.size()), std::memory_order_relaxed);
    slot.eventsDone.store(0, std::memory_order_relaxed);
    std::size_t reached = 0;
    for (; reached < targets.size(); ++reached) {
        if (slot.cancel.load()) break;
        const int32_t e = targets[reached];
        // The event is built on the private copy; the project's lists change only while the result is
        // spliced in, briefly, under the mutex.
        BuildEventFromCopy(project, *copy, e, finishStream);
        NoteEventBuilt(e);
        slot.eventsDone.fetch_add(1, std::memory_order_relaxed);
        if (stream) {
            std::vector<LayerResult> made;
            for (LayerResult& layer : copy->project.results) {
                if (layer.eventIdx != e) continue;
                ResolveCopyPath(layer);
                made.push_back(layer);
            }
            stream->Start(std::move(made));
        }
    }
    finishStream();
    if (reached < targets.size()) {
        // Cancelled: the events not reached keep what they had.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        std::vector<char> skipped(in.events.size(), 0);
        for (std::size_t k = reached; k < targets.size(); ++k) skipped[static_cast<std::size_t>(targets[k])] = 1;
        for (const LayerResult& layer : project.results) {
            if (layer.eventIdx >= 0 && static_cast<std::size_t>(layer.eventIdx) < skipped.size()) {
                skipped[static_cast<std::size_t>(layer.eventIdx)] = 0;  // already has layers (a Clip or Bed reload)
            }
        }
        for (LayerResult& layer : previous) {
            if (skipped[static_cast<std::size_t>(layer.eventIdx)]) project.results.push_back(std::move(layer));
        }
        std::stable_sort(project.results.begin(), project.results.end(),
                         [](const LayerResult& a, const LayerResult& b) { return a.startTime < b.startTime; });
        project.resultsRevision += 1;
        project.stableLayerCount.store(static_cast<int32_t>(project.results.size()), std::memory_order_release);
    }

    const auto t1 = std::chrono::steady_clock::now();
    RunPostBuildPasses(project, params.protectSilence, params.destructiveEQ);
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        CountGroupTracks(project.trackGroups, project.results);
        project.hasResults = !project.results.empty() || project.hasResults;
    }
    const auto t2 = std::chrono::steady_clock::now();
    slot.cancel.store(false);
    stream.reset();
    streamed.reset();
    RebuildRenderCache(false, pool);
    const auto t3 = std::chrono::steady_clock::now();
    if (timing) {
        int32_t layerCount = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            layerCount = static_cast<int32_t>(project.results.size());
        }
        std::fprintf(stderr,
                     "[RenderTiming] %-11s | stream(render%s)=%.0fms  postproc=%.0fms  rebuild=%.0fms  TOTAL=%.0fms  (%d blocks)\n",
                     singlePass ? "SINGLE-PASS" : "double-pass", singlePass ? "" : "+cache", Milliseconds(t0, t1),
                     Milliseconds(t1, t2), Milliseconds(t2, t3), Milliseconds(t0, t3), layerCount);
    }
    // Playback that runs through the build carries on where it is (the new blocks took over under it);
    // a stopped transport is put back at the playhead.
    if (!engine.playing.load()) {
        SeekPlayhead(engine, static_cast<double>(params.playheadTime));
        RequestReverbClear(engine);
    }
    return static_cast<int32_t>(reached);
}
