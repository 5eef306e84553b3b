#include "builder/LazyBlocks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/WaveformPeaks.h"
#include "builder/BlockGains.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "model/BackgroundRelease.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/Project.h"

namespace {

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MoveAudio(RenderBlock& to, RenderBlock& from, bool withChannels) {
    to.samplesL = std::move(from.samplesL);
    to.samplesR = std::move(from.samplesR);
    to.stereo = from.stereo;
    to.sampleCount = from.sampleCount;
    to.duration = from.duration;
    to.segments = std::move(from.segments);
    to.segmentCount = from.segmentCount;
    to.seams = std::move(from.seams);
    to.seamCount = from.seamCount;
    to.sourceUnread = from.sourceUnread;
    if (withChannels) {
        to.channels = std::move(from.channels);
        to.channelRoles = std::move(from.channelRoles);
        to.multichannel = from.multichannel;
        to.ambisonic = from.ambisonic;
    }
}

// The Clip event of a layer whose first render identified its file takes that identity. The event is
// read through const access and taken writable only when it changes (the project's list marks it then).
template <typename Events>
void GiveClipIdentity(Events& events, const LayerResult& layer) {
    if (layer.fileId.empty() || layer.eventIdx < 0 || layer.eventIdx >= static_cast<int32_t>(events.size())) return;
    const auto index = static_cast<std::size_t>(layer.eventIdx);
    const Event& event = std::as_const(events)[index];
    if (event.shape == kKindClip && event.pinnedFileId.empty() && event.pinnedFile.view() == layer.filepath) {
        events[index].pinnedFileId = layer.fileId;
    }
}

}  // namespace

void ReleaseBlockAudio(RenderBlock& block) {
    block.samplesL.Reset();
    block.samplesR.Reset();
    std::vector<SampleBuffer>().swap(block.channels);
    block.multichannel = false;
    block.dirty = true;
}

void ReleaseBlockAudioInto(RenderBlock& block, std::vector<SampleBuffer>& freed) {
    if (block.samplesL.Held()) freed.push_back(std::move(block.samplesL));
    if (block.samplesR.Held()) freed.push_back(std::move(block.samplesR));
    for (SampleBuffer& channel : block.channels) {
        if (channel.Held()) freed.push_back(std::move(channel));
    }
    ReleaseBlockAudio(block);
}

bool RenderBlockAudio(const AudioEngine& engine, RenderBlock& block, const LayerResult& layer, int32_t rate,
                      bool withChannels) {
    // The first render's own path, on a copy of the layer without analysis, so a restored block is the
    // first render's audio (fill plan, snapped shift and EQ rule included).
    std::unique_ptr<AudioEngine> scratch = MakeRenderScratch(engine, rate);
    LayerResult copy = layer;
    RenderLayerBlock(*scratch, copy, -1, rate, nullptr, 0, nullptr, 0, 0, true);
    // The render gives silence of the layer's length for a file it cannot read and says so on the copy.
    const bool unread = copy.unreadable && !copy.filepath.empty();
    if (!scratch->blocks.empty() && scratch->blocks.front().sampleCount > 0) {
        scratch->blocks.front().sourceUnread = unread;
        MoveAudio(block, scratch->blocks.front(), withChannels);
        return !unread;
    }
    const int32_t count = std::max(1, static_cast<int32_t>(static_cast<double>(rate) * block.duration));
    block.samplesL.Assign(static_cast<std::size_t>(count), 0.0f);
    block.samplesR.Reset();
    block.stereo = false;
    block.sampleCount = count;
    block.sourceUnread = !layer.filepath.empty();
    return !block.sourceUnread;
}

bool BlockSourceUnread(const RenderBlock& block, const LayerResult& layer) {
    return !layer.filepath.empty() && (block.sourceUnread || layer.unreadable || layer.placeholder);
}

void RenderFirstBlockAudio(const AudioEngine& engine, RenderBlock& fresh, LayerResult& layer, int32_t rate,
                           bool withChannels) {
    std::unique_ptr<AudioEngine> scratch = MakeRenderScratch(engine, rate);
    LayerResult copy = layer;
    RenderLayerBlock(*scratch, copy, -1, rate, nullptr, 0, nullptr, 0, 0, false);
    TakeRenderFindings(layer, copy);
    if (!scratch->blocks.empty()) {
        RenderBlock& rendered = scratch->blocks.front();
        rendered.sourceUnread = layer.unreadable && !layer.filepath.empty();  // the findings are the layer's now
        MoveAudio(fresh, rendered, withChannels);
        fresh.overview = std::move(rendered.overview);
        fresh.greatestPeak = rendered.greatestPeak;
        fresh.baseGain = rendered.baseGain;
        fresh.normGain = rendered.normGain;
        fresh.firstRenderPending = true;
        return;
    }
    // Nothing rendered: silence of the block's length, without an overview.
    const int32_t count = std::max(1, static_cast<int32_t>(static_cast<double>(rate) * fresh.duration));
    fresh.samplesL.Assign(static_cast<std::size_t>(count), 0.0f);
    fresh.samplesR.Reset();
    fresh.stereo = false;
    fresh.sampleCount = count;
    fresh.overview.Reset();
    fresh.greatestPeak = 0.0f;
    fresh.baseGain = 1.0f;
    fresh.normGain = 1.0f;
    fresh.firstRenderPending = true;
}

bool TakeRenderedBlockAudio(RenderBlock& to, RenderBlock& from, bool withChannels) {
    MoveAudio(to, from, withChannels);
    to.dirty = false;
    if (!to.firstRenderPending || !from.firstRenderPending) return false;
    to.overview = std::move(from.overview);
    to.greatestPeak = from.greatestPeak;
    to.baseGain = from.baseGain;
    to.normGain = from.normGain;
    StoreBlockGain(to, from.baseGain);
    to.timelineScaled = false;
    to.firstRenderPending = false;
    return true;
}

void RecordBlockTiming(AudioEngine& engine, int64_t startNs, int32_t restored, int32_t pending) {
    const int64_t now = SteadyNs();
    engine.lastEvictMs = static_cast<double>(now - startNs) / 1e6;
    engine.maxEvictMs = std::max(engine.maxEvictMs, engine.lastEvictMs);
    engine.lastRestores = restored;
    engine.pendingRestores = pending;
    WriteAudioDiagnostics(engine, static_cast<uint64_t>(now));
}

MaterializePlan PlanMaterialization(const std::vector<RenderBlock>& blocks, double playheadSeconds, double window,
                                    int32_t layerCount) {
    MaterializePlan plan;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const RenderBlock& block = blocks[i];
        const double s = block.start;
        const double e = s + block.duration;
        const bool outside = e <= playheadSeconds - window || s >= playheadSeconds + window;
        if (outside) {
            if (!block.dirty) plan.release.push_back(static_cast<int32_t>(i));
            continue;
        }
        if (!block.dirty || block.resultIndex < 0 || block.resultIndex >= layerCount) continue;
        MaterializeJob job;
        job.block = static_cast<int32_t>(i);
        job.layer = block.resultIndex;
        job.key = block.resultKey;
        job.distance = s > playheadSeconds ? s - playheadSeconds : (e <= playheadSeconds ? playheadSeconds - e : 0.0);
        job.duration = block.duration;
        job.firstRender = block.firstRenderPending;
        plan.render.push_back(job);
    }
    std::stable_sort(plan.render.begin(), plan.render.end(),
                     [](const MaterializeJob& a, const MaterializeJob& b) { return a.distance < b.distance; });
    return plan;
}

namespace {

// Both forms below: the project's tracked lists, where only the layers written (first renders) and the
// events given an identity are marked, and plain vectors.
template <typename Layers, typename Events>
int32_t MaterializeNearPlayhead(AudioEngine& engine, Layers& layers, int32_t layerCount, double budgetMs,
                                Events* events) {
    if (!engine.blocksReady.load(std::memory_order_acquire)) return 0;
    const int64_t startNs = SteadyNs();
    const int32_t rate = engine.sampleRate.load();
    const double playhead = rate > 0 ? static_cast<double>(engine.playhead.load()) / rate : 0.0;
    layerCount = std::min(layerCount, static_cast<int32_t>(layers.size()));
    // This thread is the block list's only writer while no job runs, and the mixers only read it: the
    // plan reads the list without the engine mutex (a scan of a large timeline's blocks would hold it for
    // longer than the audio thread tries it), which is taken only to release audio, a few blocks a hold.
    const MaterializePlan plan = PlanMaterialization(engine.blocks, playhead, engine.materializeWindow, layerCount);
    constexpr std::size_t kReleasesPerHold = 16;
    // The released storage is given back on the release thread: after a whole render (a large project's
    // thousands of blocks, gigabytes of samples) freeing it here took the frame a second.
    std::vector<SampleBuffer> freed;
    freed.reserve(2 * plan.release.size());
    for (std::size_t first = 0; first < plan.release.size(); first += kReleasesPerHold) {
        const std::size_t last = std::min(plan.release.size(), first + kReleasesPerHold);
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (std::size_t k = first; k < last; ++k) {
            ReleaseBlockAudioInto(engine.blocks[static_cast<std::size_t>(plan.release[k])], freed);
        }
    }
    if (!freed.empty()) ReleaseInBackground(std::move(freed));
    if (plan.render.empty()) {
        RecordBlockTiming(engine, startNs, 0, 0);
        return 0;
    }
    const auto jobs = static_cast<int32_t>(plan.render.size());
    std::vector<std::pair<MaterializeJob, RenderBlock>> rendered;
    for (const MaterializeJob& job : plan.render) {
        if (static_cast<int32_t>(rendered.size()) >= kMaxMaterializedPerFrame) break;
        if (!rendered.empty() && static_cast<double>(SteadyNs() - startNs) / 1e6 >= budgetMs) break;
        rendered.emplace_back();
        rendered.back().first = job;
        RenderBlock& fresh = rendered.back().second;
        fresh.duration = job.duration;
        const auto index = static_cast<std::size_t>(job.layer);
        if (job.firstRender) {
            LayerResult& layer = layers[index];
            RenderFirstBlockAudio(engine, fresh, layer, rate, true);
            LoadWaveformPeaks(layer.filepath.c_str());
        } else {
            RenderBlockAudio(engine, fresh, std::as_const(layers)[index], rate, true);
        }
    }
    int32_t restored = 0;
    bool firstRenders = false;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (auto& [job, fresh] : rendered) {
            if (job.block >= static_cast<int32_t>(engine.blocks.size())) continue;
            RenderBlock& block = engine.blocks[static_cast<std::size_t>(job.block)];
            if (!block.dirty || block.resultIndex != job.layer || block.resultKey != job.key) continue;
            firstRenders = TakeRenderedBlockAudio(block, fresh, true) || firstRenders;
            ++restored;
        }
    }
    if (events != nullptr) {
        for (const auto& [job, fresh] : rendered) {
            if (job.firstRender) GiveClipIdentity(*events, std::as_const(layers)[static_cast<std::size_t>(job.layer)]);
        }
    }
    rendered.clear();  // the copies not taken are freed outside the lock
    // This thread is the block list's writer while no job runs: the new gains join the normalisation.
    if (firstRenders) NormaliseBlockGains(engine, false);
    engine.restores.fetch_add(static_cast<uint64_t>(restored));
    RecordBlockTiming(engine, startNs, restored, jobs - restored);
    return restored;
}

}  // namespace

int32_t MaterializeBlocksNearPlayhead(AudioEngine& engine, std::vector<LayerResult>& layers, int32_t layerCount,
                                      double budgetMs, std::vector<Event>* events) {
    return MaterializeNearPlayhead(engine, layers, layerCount, budgetMs, events);
}

int32_t MaterializeBlocksNearPlayhead(AudioEngine& engine, TrackedList<LayerResult>& layers, int32_t layerCount,
                                      double budgetMs, TrackedList<Event>* events) {
    return MaterializeNearPlayhead(engine, layers, layerCount, budgetMs, events);
}
