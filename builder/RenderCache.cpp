#include "builder/RenderCache.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutputRealtime.h"
#include "audio/SoundFileReader.h"
#include "audio/WaveformPeaks.h"
#include "builder/AlloyLayerRender.h"
#include "builder/LayerShaping.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderLayer.h"
#include "builder/RenderPool.h"
#include "builder/Tracks.h"
#include "library/FileIdentity.h"
#include "model/EventCurves.h"
#include "model/LayerResult.h"
#include "model/TextHelpers.h"

namespace {

std::vector<float> EventGains(const Project& project) {
    std::vector<float> gains;
    gains.reserve(project.events.size());
    for (const Event& event : project.events) {
        gains.push_back(event.gain);
    }
    return gains;
}

void CopyMixSettings(AudioEngine& engine, const Project& project) {
    engine.normalizeLUFS = project.normalizeLUFS;
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        engine.groupTargetLUFS[static_cast<std::size_t>(g)] = project.trackGroups[static_cast<std::size_t>(g)].targetLUFS;
    }
}

// Between two holds of the engine mutex taken in a row. The audio thread never waits for the mutex: it
// tries it, some ten microseconds in all, and a lock taken again at once after an unlock wins that race
// nearly every time, so that holds back to back would look to it like one long hold. A pause of two
// microseconds after each hold lets a waiting try in.
void LeaveEngineMutexFree() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
}

std::atomic<EngineHoldObserver> gEngineHoldObserver{nullptr};

// The blocks `keep` keeps, in order, as copies of the live ones (their samples shared) that `keep` may
// adjust, with their fade entries (a list shorter than the blocks stays as short). `keep(copy)` returns
// false to drop the block. The caller is the list's only writer: the live list is read without the lock.
// `room`: extra blocks the new list has room for.
template <typename KeepFn>
PreparedBlocks CompactedBlockList(const AudioEngine& engine, KeepFn keep, std::size_t room = 0) {
    const std::vector<RenderBlock>& live = engine.blocks;
    const std::size_t fadeIns = engine.blockFadeIns.size();
    const std::size_t fadeOuts = engine.blockFadeOuts.size();
    PreparedBlocks list;
    // The live list's room is kept (pages not written cost no memory), so appends after a compaction
    // need not grow the list again.
    list.blocks.reserve(std::max(live.capacity(), live.size() + room));
    list.fadeIns.reserve(std::max(engine.blockFadeIns.capacity(), std::min(fadeIns, live.size()) + room));
    list.fadeOuts.reserve(std::max(engine.blockFadeOuts.capacity(), std::min(fadeOuts, live.size()) + room));
    for (std::size_t i = 0; i < live.size(); ++i) {
        list.blocks.push_back(live[i]);
        if (!keep(list.blocks.back())) {
            list.blocks.pop_back();
            continue;
        }
        const std::size_t kept = list.blocks.size() - 1;
        if (kept < fadeIns) list.fadeIns.push_back(i < fadeIns ? engine.blockFadeIns[i] : 0.04f);
        if (kept < fadeOuts) list.fadeOuts.push_back(i < fadeOuts ? engine.blockFadeOuts[i] : 0.05f);
    }
    return list;
}

// Makes `list` the engine's block list under one short hold of the mutex; `list` takes the old one, which
// the caller frees after the hold (the samples and curves it alone still holds go with it). A
// `sampleRate` above 0 is set in the same hold.
void ExchangeBlockList(AudioEngine& engine, PreparedBlocks& list, int32_t sampleRate = 0) {
    EngineHold hold(engine);
    if (sampleRate > 0) engine.sampleRate.store(sampleRate);
    engine.blocks.swap(list.blocks);
    engine.blockFadeIns.swap(list.fadeIns);
    engine.blockFadeOuts.swap(list.fadeOuts);
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
}

std::unordered_map<int32_t, int32_t> LayerIndexById(const Project& project) {
    std::unordered_map<int32_t, int32_t> indexById;
    indexById.reserve(project.results.size() * 2);
    for (std::size_t i = 0; i < project.results.size(); ++i) {
        indexById.emplace(project.results[i].id, static_cast<int32_t>(i));
    }
    return indexById;
}

int32_t LinkedIndex(const std::unordered_map<int32_t, int32_t>& indexById, const RenderBlock& block) {
    const auto found = indexById.find(static_cast<int32_t>(block.resultKey));
    return found == indexById.end() ? -1 : found->second;
}

}  // namespace

void SetEngineHoldObserver(EngineHoldObserver observer) { gEngineHoldObserver.store(observer); }

namespace {

// Set once the kernel refused the raise: later holds do not ask again.
std::atomic<bool> gRaiseRefused{false};

// The calling thread at the audio thread's priority (SCHED_RR, the same priority: the audio thread waking
// on this core waits for the hold instead of preempting it and then trying a mutex that cannot be let go).
// False, with nothing changed, for a thread that is real-time already or when the kernel refuses.
bool RaiseForHold() {
    if (gRaiseRefused.load(std::memory_order_relaxed)) return false;
    int policy = 0;
    sched_param param = {};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || (policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
        return false;
    }
    param.sched_priority = std::clamp(static_cast<int>(kAudioThreadPriority), sched_get_priority_min(SCHED_RR),
                                      sched_get_priority_max(SCHED_RR));
    if (pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
        gRaiseRefused.store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// Back to normal scheduling (the thread's nice value is kept by the kernel across the change).
void LowerAfterHold() {
    sched_param param = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace

// Only the process engine is mixed live: a private engine's holds (a render's scratch list) stay as they are.
EngineHold::EngineHold(AudioEngine& engine)
    : engine_(engine), raised_(&engine == &GetAudioEngine() && RaiseForHold()), lock_(engine.mutex) {
    if (const EngineHoldObserver observer = gEngineHoldObserver.load(std::memory_order_relaxed)) observer(engine_, false);
}

EngineHold::~EngineHold() {
    if (const EngineHoldObserver observer = gEngineHoldObserver.load(std::memory_order_relaxed)) observer(engine_, true);
    lock_.unlock();
    if (raised_) LowerAfterHold();
}

PreparedBlocks PrepareAppendedBlocks(const AudioEngine& engine, std::vector<RenderBlock>& fresh,
                                     const std::vector<float>& fadeIns, const std::vector<float>& fadeOuts) {
    const bool fadesParallel = engine.blockFadeIns.size() == engine.blocks.size() &&
                               engine.blockFadeOuts.size() == engine.blocks.size();
    // Room grows geometrically, as an append in place would grow it: the next lists are copied into room
    // of the same size, so the process's heap sees a few sizes again and again.
    const std::size_t needed = engine.blocks.size() + fresh.size();
    const std::size_t room =
        (engine.blocks.capacity() < needed ? std::max(needed, engine.blocks.capacity() * 2) : engine.blocks.capacity()) -
        engine.blocks.size();
    PreparedBlocks list = CompactedBlockList(engine, [](const RenderBlock&) { return true; }, room);
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        list.blocks.push_back(std::move(fresh[k]));
        if (fadesParallel) {
            list.fadeIns.push_back(k < fadeIns.size() ? fadeIns[k] : 0.04f);
            list.fadeOuts.push_back(k < fadeOuts.size() ? fadeOuts[k] : 0.05f);
        }
    }
    return list;
}

void LinkPreparedBlocks(std::vector<RenderBlock>& blocks, const Project& project) {
    const std::unordered_map<int32_t, int32_t> indexById = LayerIndexById(project);
    for (RenderBlock& block : blocks) block.resultIndex = LinkedIndex(indexById, block);
}

void PublishPreparedBlocks(AudioEngine& engine, PreparedBlocks& list) { ExchangeBlockList(engine, list); }

void CopyRenderSettings(AudioEngine& scratch, const AudioEngine& live, int32_t sampleRate) {
    scratch.sampleRate.store(sampleRate);
    scratch.normalizeLUFS = live.normalizeLUFS;
    scratch.groupTargetLUFS = live.groupTargetLUFS;
    scratch.deconflictionOffRequested.store(live.deconflictionOffRequested.load());
    scratch.masterGain.store(live.masterGain.load());
    for (std::size_t g = 0; g < scratch.groupGain.size(); ++g) {
        scratch.groupGain[g].store(live.groupGain[g].load());
    }
    scratch.timelineGainFactor.store(live.timelineGainFactor.load());
}

std::unique_ptr<AudioEngine> MakeRenderScratch(const AudioEngine& live, int32_t sampleRate) {
    std::unique_ptr<AudioEngine> scratch = MakeAudioEngine();
    CopyRenderSettings(*scratch, live, sampleRate);
    return scratch;
}

void PrefaultBlockRoom(AudioEngine& engine, std::size_t count) {
    std::vector<RenderBlock>& blocks = engine.blocks;
    if (count == 0 || blocks.capacity() - blocks.size() < count) return;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return;
    const auto page = static_cast<std::uintptr_t>(pageSize);
    const auto begin = reinterpret_cast<std::uintptr_t>(blocks.data() + blocks.size());
    const auto end = reinterpret_cast<std::uintptr_t>(blocks.data() + blocks.size() + count);
    // One byte written per page of the room, from the first page that lies wholly past the last block (the
    // page before it is resident already, and holds a block the mixers read). A write is what makes the
    // page resident everywhere: under some hypervisors an madvise(MADV_POPULATE_WRITE) still leaves each
    // first write to fault, at a hundred microseconds a block. Nothing reads the room before an append
    // constructs a block there.
    auto* const bytes = reinterpret_cast<volatile unsigned char*>(blocks.data());
    for (std::uintptr_t at = (begin + page - 1) & ~(page - 1); at < end; at += page) {
        bytes[at - reinterpret_cast<std::uintptr_t>(blocks.data())] = 0;
    }
}

void AppendBlocks(AudioEngine& engine, AudioEngine& from) {
    const bool fadesParallel = engine.blockFadeIns.size() == engine.blocks.size() &&
                               engine.blockFadeOuts.size() == engine.blocks.size();
    const std::size_t needed = engine.blocks.size() + from.blocks.size();
    if (engine.blocks.capacity() < needed) {
        engine.blocks.reserve(std::max(needed, engine.blocks.capacity() * 2));  // geometric: rare moves
    }
    for (std::size_t i = 0; i < from.blocks.size(); ++i) {
        engine.blocks.push_back(std::move(from.blocks[i]));  // one copy of the arrays, no zeroing first
        if (fadesParallel) {
            engine.blockFadeIns.push_back(i < from.blockFadeIns.size() ? from.blockFadeIns[i] : 0.04f);
            engine.blockFadeOuts.push_back(i < from.blockFadeOuts.size() ? from.blockFadeOuts[i] : 0.05f);
        }
    }
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
}

void AppendBlocksInShortHolds(AudioEngine& engine, AudioEngine& from) {
    AppendBlockList(engine, from.blocks, from.blockFadeIns, from.blockFadeOuts);
}

void AppendBlockList(AudioEngine& engine, std::vector<RenderBlock>& fresh, const std::vector<float>& fadeIns,
                     const std::vector<float>& fadeOuts) {
    if (fresh.empty()) return;
    PreparedBlocks list = PrepareAppendedBlocks(engine, fresh, fadeIns, fadeOuts);
    ExchangeBlockList(engine, list);
}  // the old list goes with `list`, outside the hold

namespace {

void LoadClipPeaks(const Event& event) {
    if (event.shape == kKindClip && !event.pinnedFile.empty()) {
        LoadWaveformPeaks(std::string(event.pinnedFile.view()).c_str());
    }
}

std::string FileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

struct SoundFileFacts {
    bool opened = false;
    int32_t channels = 0;
    double seconds = 0.0;
};

SoundFileFacts ReadSoundFileFacts(const std::string& path) {
    SoundFileFacts facts;
    SF_INFO info = {};
    SNDFILE* file = OpenSoundFile(path, info);
    if (file == nullptr) {
        return facts;
    }
    facts.opened = true;
    facts.channels = info.channels;
    facts.seconds = info.samplerate > 0 ? static_cast<double>(info.frames) / info.samplerate : 0.0;
    CloseSoundFile(file);
    return facts;
}

}  // namespace

void RerenderEventBlocks(AudioEngine& engine, int32_t eventIndex, std::vector<LayerResult>& layers,
                         int32_t sampleRate, const float* eventGains, int32_t eventCount, const Event* events,
                         int32_t scaleType, int32_t scaleRoot) {
    // The event's new blocks are rendered aside and exchanged for its old ones under one lock, so the
    // rest of the mix (and the event's old sound) keeps playing while they render.
    std::unique_ptr<AudioEngine> scratch = MakeRenderScratch(engine, sampleRate);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].eventIdx == eventIndex) {
            RenderLayerBlock(*scratch, layers[i], static_cast<int32_t>(i), sampleRate, eventGains, eventCount, events,
                             scaleType, scaleRoot, false);
        }
    }
    PreparedBlocks list = CompactedBlockList(
        engine, [eventIndex](const RenderBlock& block) { return block.eventIndex != eventIndex; },
        scratch->blocks.size());
    const bool fadesParallel = list.fadeIns.size() == list.blocks.size() && list.fadeOuts.size() == list.blocks.size();
    for (std::size_t i = 0; i < scratch->blocks.size(); ++i) {
        list.blocks.push_back(std::move(scratch->blocks[i]));
        if (fadesParallel) {
            list.fadeIns.push_back(i < scratch->blockFadeIns.size() ? scratch->blockFadeIns[i] : 0.04f);
            list.fadeOuts.push_back(i < scratch->blockFadeOuts.size() ? scratch->blockFadeOuts[i] : 0.05f);
        }
    }
    ExchangeBlockList(engine, list, sampleRate);
    list = PreparedBlocks{};  // the replaced blocks, freed outside the hold
    NormaliseBlockGains(engine, false);
}

void RerenderEvent(int32_t eventIndex) {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    // Runs on the "Loading bed…" worker while the frame keeps moving scene-linked events: the lists are
    // read under the project mutex (then the engine's, as the full rebuild takes them).
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (eventIndex >= 0 && eventIndex < static_cast<int32_t>(project.events.size())) {
        LoadClipPeaks(project.events[static_cast<std::size_t>(eventIndex)]);
    }
    AssignTracks(project);
    CopyMixSettings(engine, project);
    const std::vector<float> gains = EventGains(project);
    RerenderEventBlocks(engine, eventIndex, project.results, GetAppState().projectSampleRate, gains.data(),
                        static_cast<int32_t>(project.events.size()), project.events.data(), project.scaleType,
                        project.scaleRoot);
    RelinkRenderBlocks(engine, project);
}

void RelinkRenderBlocks(AudioEngine& engine, const Project& project) {
    const std::unordered_map<int32_t, int32_t> indexById = LayerIndexById(project);
    // The caller is the list's only writer (as for the gain normalisation): the blocks are read without
    // the lock, and a relinked list is published only when an index changes.
    const bool changes = std::any_of(engine.blocks.begin(), engine.blocks.end(), [&indexById](const RenderBlock& block) {
        return LinkedIndex(indexById, block) != block.resultIndex;
    });
    if (!changes) return;
    PreparedBlocks list = CompactedBlockList(engine, [&indexById](RenderBlock& block) {
        block.resultIndex = LinkedIndex(indexById, block);
        return true;
    });
    ExchangeBlockList(engine, list);
}  // the old list goes with `list`, outside the hold

void RelinkRenderBlocks() {
    RelinkRenderBlocks(GetAudioEngine(), GetProject());
}

void RefreshBlockDeconfliction(AudioEngine& engine, const Project& project) {
    const std::unordered_map<int32_t, int32_t> indexById = LayerIndexById(project);
    const int32_t eventCount = static_cast<int32_t>(project.events.size());
    // Refreshed in a list prepared beside the live one (every block kept, so a block's index in it is
    // its index in the live list) and exchanged for it in one hold.
    std::vector<const LayerResult*> layerOf;
    layerOf.reserve(engine.blocks.size());
    PreparedBlocks list = CompactedBlockList(engine, [&](RenderBlock& block) {
        const auto found = indexById.find(static_cast<int32_t>(block.resultKey));
        if (found == indexById.end()) {
            layerOf.push_back(nullptr);
            return true;
        }
        const LayerResult& layer = project.results[static_cast<std::size_t>(found->second)];
        layerOf.push_back(&layer);
        block.start = layer.startTime + layer.deconOffset;
        block.originalStart = layer.startTime;
        // A cut layer ends sooner; the samples past its new end are simply not played.
        if (layer.duration > 0.0f && layer.duration < block.duration) {
            block.duration = layer.duration;
        }
        bool muted = LayerSilent(layer);
        if (layer.eventIdx >= 0 && layer.eventIdx < eventCount) {
            muted = muted || project.events[static_cast<std::size_t>(layer.eventIdx)].muted;
        }
        block.muted = muted;
        block.hasDeconGain = layer.hasDeconGain;
        if (layer.hasDeconGain && std::memcmp(block.shapes->deconGain.data(), layer.deconGain.data(),
                                              sizeof(layer.deconGain)) != 0) {
            block.shapes.Write().deconGain = layer.deconGain;
        }
        return true;
    });
    for (std::size_t k = 0; k < layerOf.size(); ++k) {
        if (layerOf[k] == nullptr) continue;
        if (k < list.fadeIns.size()) list.fadeIns[k] = layerOf[k]->fadeIn;
        if (k < list.fadeOuts.size()) list.fadeOuts[k] = layerOf[k]->fadeOut;
    }
    ExchangeBlockList(engine, list);
}  // the old list goes with `list`, outside the hold

void RefreshBlockDeconfliction() {
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    RefreshBlockDeconfliction(GetAudioEngine(), project);
}

void RerenderEventForPlayback(int32_t layerIndex) {
    Project& project = GetProject();
    int32_t eventIndex = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        if (layerIndex >= 0 && layerIndex < static_cast<int32_t>(project.results.size())) {
            eventIndex = project.results[static_cast<std::size_t>(layerIndex)].eventIdx;
        }
    }
    if (eventIndex < 0) {
        return;
    }
    RerenderEvent(eventIndex);
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        CheckRenderCacheIntegrity(GetAudioEngine(), project);
    }
    SeekPlayhead(GetAudioEngine(), GetAppState().playheadTime);
}

void ResetRenderCache(AudioEngine& engine, uint32_t sampleRate, int32_t expectedBlocks) {
    engine.blocksReady.store(false);
    engine.blockCount.store(0);
    engine.renderedCount.store(0);
    SetLimiterRate(engine, static_cast<int32_t>(sampleRate));
    // The new room is allocated before the lock and exchanged under it.
    const auto room = static_cast<std::size_t>(expectedBlocks < 1 ? 256 : expectedBlocks);
    std::vector<RenderBlock> fresh;
    fresh.reserve(room);
    std::vector<float> fadeIns;
    std::vector<float> fadeOuts;
    fadeIns.reserve(room);
    fadeOuts.reserve(room);
    std::vector<RenderBlock> old;
    {
        EngineHold hold(engine);
        engine.sampleRate.store(static_cast<int32_t>(sampleRate));
        old.swap(engine.blocks);
        engine.blocks.swap(fresh);
        engine.blockFadeIns.swap(fadeIns);
        engine.blockFadeOuts.swap(fadeOuts);
    }
    // `old` is freed here, outside the engine mutex.
}

int32_t FlushDirtyRenderBlocks(AudioEngine& engine, std::vector<LayerResult>& layers) {
    struct Job {
        std::size_t block;
        int32_t layer;
        uint32_t key;
        float duration;
        bool firstRender;
    };
    std::vector<Job> jobs;
    {
        EngineHold hold(engine);
        for (std::size_t b = 0; b < engine.blocks.size(); ++b) {
            const RenderBlock& block = engine.blocks[b];
            if (block.dirty && block.resultIndex >= 0 && static_cast<std::size_t>(block.resultIndex) < layers.size()) {
                jobs.push_back({b, block.resultIndex, block.resultKey, block.duration, block.firstRenderPending});
            }
        }
    }
    if (jobs.empty()) return 0;
    const int32_t sampleRate = engine.sampleRate.load();
    int32_t refreshed = 0;
    bool firstRenders = false;
    for (const Job& job : jobs) {
        // Rendered into a private block outside the engine mutex and swapped in after re-checking that the
        // block still waits for this layer's audio.
        auto fresh = std::make_unique<RenderBlock>();
        fresh->duration = job.duration;
        LayerResult& layer = layers[static_cast<std::size_t>(job.layer)];
        if (job.firstRender) {
            RenderFirstBlockAudio(engine, *fresh, layer, sampleRate, false);
        } else {
            RenderBlockAudio(engine, *fresh, layer, sampleRate, false);
        }
        EngineHold hold(engine);
        if (job.block >= engine.blocks.size()) break;
        RenderBlock& block = engine.blocks[job.block];
        if (!block.dirty || block.resultIndex != job.layer || block.resultKey != job.key) continue;
        firstRenders = TakeRenderedBlockAudio(block, *fresh, false) || firstRenders;
        ++refreshed;
    }
    // Blocks that had not been rendered before bring their gains: normalised with the others.
    if (firstRenders) NormaliseBlockGains(engine, false);
    return refreshed;
}

void DropEventsFromRenderCache(const std::vector<int32_t>& removedEvents, int32_t oldEventCount) {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const std::set<int32_t> removed(removedEvents.begin(), removedEvents.end());
    std::vector<int32_t> newIndex(static_cast<std::size_t>(std::max(oldEventCount, 0)), -1);
    int32_t next = 0;
    for (int32_t e = 0; e < oldEventCount; ++e) {
        if (removed.count(e) == 0) {
            newIndex[static_cast<std::size_t>(e)] = next++;
        }
    }
    auto mapped = [&newIndex, oldEventCount](int32_t e) {
        return (e < 0 || e >= oldEventCount) ? e : newIndex[static_cast<std::size_t>(e)];
    };
    // The kept blocks are copied (their samples shared) into a new list, renumbered, re-pointed at their
    // event's curve and relinked to their layer there, and the list is exchanged for the live one in one
    // short hold. This thread is the only writer of the block list, so reading it without the lock is safe.
    const int32_t eventCount = static_cast<int32_t>(project.events.size());
    std::vector<std::shared_ptr<const EventCurveData>> curves(static_cast<std::size_t>(eventCount));
    const std::unordered_map<int32_t, int32_t> indexById = LayerIndexById(project);
    PreparedBlocks list = CompactedBlockList(engine, [&](RenderBlock& block) {
        const auto found = indexById.find(static_cast<int32_t>(block.resultKey));
        block.resultIndex = found == indexById.end() ? -1 : found->second;
        if (block.eventIndex < 0 || block.eventIndex >= oldEventCount) {
            return true;
        }
        const int32_t e = mapped(block.eventIndex);
        if (e < 0) {
            return false;
        }
        block.eventIndex = e;
        if (block.eventCurve) {
            block.eventCurve = nullptr;
            if (e < eventCount) {
                std::shared_ptr<const EventCurveData>& curve = curves[static_cast<std::size_t>(e)];
                if (!curve) curve = MakeEventCurve(project.events[static_cast<std::size_t>(e)].intensity);
                block.eventCurve = curve;
            }
        }
        return true;
    });
    ExchangeBlockList(engine, list);
    list = PreparedBlocks{};  // the dropped blocks and the old list, freed outside the hold
    CountGroupTracks(project.trackGroups, project.results);
    NormaliseBlockGains(engine, false);
}

bool CheckRenderCacheIntegrity(AudioEngine& engine, const Project& project) {
    const int32_t layerCount = static_cast<int32_t>(project.results.size());
    const int32_t eventCount = static_cast<int32_t>(project.events.size());
    // The links of every block (layer index, layer id, event), copied in short holds of the mutex with the
    // audio thread let in between (a slice of 128 is a few microseconds, each block a likely cache miss,
    // well inside the audio thread's tries of some ten microseconds; reading a large cache in one hold
    // would keep it out for a good part of a millisecond). The checks run on the copy, without the lock.
    struct Link {
        int32_t resultIndex;
        uint32_t resultKey;
        int32_t eventIndex;
    };
    constexpr std::size_t kLinkSlice = 128;
    std::vector<Link> links;
    links.reserve(static_cast<std::size_t>(std::max(0, engine.blockCount.load())));
    for (std::size_t first = 0;; first += kLinkSlice) {
        {
            EngineHold hold(engine);
            const std::size_t last = std::min(engine.blocks.size(), first + kLinkSlice);
            if (first >= last) break;
            for (std::size_t k = first; k < last; ++k) {
                const RenderBlock& block = engine.blocks[k];
                links.push_back(Link{block.resultIndex, block.resultKey, block.eventIndex});
            }
        }
        LeaveEngineMutexFree();
    }
    std::vector<bool> covered(static_cast<std::size_t>(layerCount), false);
    int32_t failedBlock = -1;
    for (std::size_t k = 0; k < links.size(); ++k) {
        const Link& link = links[k];
        const bool sound = link.resultIndex >= 0 && link.resultIndex < layerCount &&
                           link.resultKey ==
                               static_cast<uint32_t>(project.results[static_cast<std::size_t>(link.resultIndex)].id) &&
                           link.eventIndex >= 0 && link.eventIndex < eventCount;
        if (!sound) {
            failedBlock = static_cast<int32_t>(k);
            break;
        }
        covered[static_cast<std::size_t>(link.resultIndex)] = true;
    }
    if (failedBlock >= 0) {
        std::fprintf(stderr, "[Cache] Integrity check failed at block %d, deferring rebuild\n", failedBlock);
        GetAppState().busyJob.renderCacheStale.store(true);
        return false;
    }
    int32_t orphaned = 0;
    for (int32_t i = 0; i < layerCount; ++i) {
        orphaned += !covered[static_cast<std::size_t>(i)] && LayerRendersBlock(project.results[static_cast<std::size_t>(i)]);
    }
    if (orphaned > 0) {
        std::fprintf(stderr, "[Cache] %d orphaned results, deferring rebuild\n", orphaned);
        GetAppState().busyJob.renderCacheStale.store(true);
        return false;
    }
    return true;
}

bool CheckRenderCacheIntegrity() {
    return CheckRenderCacheIntegrity(GetAudioEngine(), GetProject());
}

void SyncRenderCacheWithResults() {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    AppState& state = GetAppState();
    const std::unordered_map<int32_t, int32_t> indexById = LayerIndexById(project);
    const int32_t eventCount = static_cast<int32_t>(project.events.size());
    std::vector<std::shared_ptr<const EventCurveData>> curves(static_cast<std::size_t>(eventCount));
    for (const RenderBlock& block : engine.blocks) {  // the only writer reads without the lock
        const auto found = indexById.find(static_cast<int32_t>(block.resultKey));
        if (found == indexById.end() || block.eventCurveCount <= 1) {
            continue;
        }
        const int32_t e = project.results[static_cast<std::size_t>(found->second)].eventIdx;
        if (e >= 0 && e < eventCount && !curves[static_cast<std::size_t>(e)]) {
            curves[static_cast<std::size_t>(e)] = MakeEventCurve(project.events[static_cast<std::size_t>(e)].intensity);
        }
    }
    // The kept blocks are refreshed in a new list (their samples shared with the live one) and the list
    // is exchanged for the live one in one short hold.
    std::unordered_set<int32_t> idsWithBlocks;
    PreparedBlocks list = CompactedBlockList(engine, [&](RenderBlock& block) {
        const auto found = indexById.find(static_cast<int32_t>(block.resultKey));
        if (found == indexById.end()) {
            return false;
        }
        const LayerResult& layer = project.results[static_cast<std::size_t>(found->second)];
        block.start = layer.startTime + layer.deconOffset;
        block.originalStart = layer.startTime;
        block.duration = layer.duration;
        if (block.group != layer.group && !block.dirty) {
            // Back on another group (an undone bus switch): normalised toward that group's target again.
            const bool right = block.stereo && !block.samplesR.empty();
            float g = block.normGain;
            if (GroupNormGain(engine, layer.group, block.samplesL, right ? &block.samplesR : nullptr, block.sampleCount,
                              g)) {
                block.normGain = g;
            }
        }
        block.group = layer.group;
        block.muted = LayerSilent(layer);
        block.eventIndex = layer.eventIdx;
        block.resultIndex = found->second;
        block.baseGain = LayerBlockGain(layer, block);
        StoreBlockGain(block, block.baseGain);
        block.timelineScaled = false;
        const bool validEvent = layer.eventIdx >= 0 && layer.eventIdx < eventCount;
        if (validEvent) {
            const Event& event = project.events[static_cast<std::size_t>(layer.eventIdx)];
            block.eventGain = event.gain;
            block.reverbSend = event.reverbSend;
            block.muted = block.muted || event.muted;
        }
        if (block.eventCurveCount > 1) {
            block.eventCurve = validEvent ? curves[static_cast<std::size_t>(layer.eventIdx)] : nullptr;
        }
        idsWithBlocks.insert(layer.id);
        return true;
    });
    ExchangeBlockList(engine, list);
    list = PreparedBlocks{};  // the dropped blocks and the old list, freed outside the hold
    std::set<int32_t> needed;
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx >= 0 && idsWithBlocks.count(layer.id) == 0 && LayerRendersBlock(layer)) {
            needed.insert(layer.eventIdx);
        }
    }
    if (static_cast<int32_t>(needed.size()) > std::max(10, eventCount / 4)) {
        // Cheaper as one rebuild of the whole cache, which the main window runs as a busy job.
        state.busyJob.renderCacheStale.store(true);
    } else {
        for (const int32_t e : needed) {
            RerenderEvent(e);
        }
        CountGroupTracks(project.trackGroups, project.results);
        NormaliseBlockGains(engine, false);
        CheckRenderCacheIntegrity(engine, project);
    }
    SeekPlayhead(engine, state.playheadTime);
}

bool LoadClipEventResult(Project& project, int32_t eventIndex, bool assignTracks) {
    if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(project.events.size())) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    Event& event = project.events[static_cast<std::size_t>(eventIndex)];
    if (event.shape != kKindClip || event.pinnedFile.empty()) {
        return false;
    }
    if (!event.pinnedFileId.empty()) {
        const std::string resolved =
            ResolveFileRefPath(GetFileIdentityCache(), event.pinnedFileId, std::string(event.pinnedFile.view()));
        if (!resolved.empty() && resolved != event.pinnedFile.view()) {
            SetEventPinnedFile(event, resolved, nullptr);  // a path that does not fit is not cut into another
        }
    }
    const std::string path(event.pinnedFile.view());
    const float evStart = event.time - event.syncOffset;
    LayerResult layer;
    layer.eventIdx = eventIndex;
    layer.track = 0;
    layer.group = EventGroupIndex(event);
    layer.procMode = 2;
    layer.weight = event.clipWeight < 0.0f ? 0.5f : event.clipWeight;
    layer.name = FileName(path);
    layer.filepath = path;
    layer.fileId = event.pinnedFileId;
    layer.startTime = evStart;
    const SoundFileFacts facts = ReadSoundFileFacts(path);
    if (!facts.opened) {
        layer.sourceOffset = 0.0f;
        layer.sourceDuration = event.duration;
        layer.duration = event.duration;
        layer.fadeIn = 0.01f;
        layer.fadeOut = 0.05f;
        layer.placeholder = true;
        layer.name = "[Missing] " + layer.name;
    } else {
        const float length = static_cast<float>(facts.seconds);
        layer.stereo = event.stereo || facts.channels > 1;
        layer.sourceOffset = event.clipSourceOffset;
        float span = std::max(0.0f, length - layer.sourceOffset);
        if (event.clipSourceDuration > 0.0f && event.clipSourceDuration <= span) {
            span = event.clipSourceDuration;
        }
        layer.sourceDuration = std::min(span, std::max(0.01f, project.totalDuration - evStart));
        layer.fadeIn = event.clipFadeIn >= 0.0f ? event.clipFadeIn : std::min(0.01f, 0.02f * layer.sourceDuration);
        layer.fadeOut = event.clipFadeOut >= 0.0f ? event.clipFadeOut : std::min(0.05f, 0.05f * layer.sourceDuration);
        layer.duration = layer.sourceDuration;
    }
    const float eventLength = std::max(0.001f, event.duration);
    for (int32_t i = 0; i < 256; ++i) {
        const float u = ClampFloat((static_cast<float>(i) / 255.0f * layer.duration + (layer.startTime - evStart)) /
                                       eventLength,
                                   0.0f, 1.0f);
        float g = CurveAt(event.intensity, u) * event.intensityScale;
        if (event.hasTraceGain) {
            g *= CurveAt(event.traceGain, u);
        }
        layer.intGain[static_cast<std::size_t>(i)] = ClampFloat(g, 0.0f, 1.0f);
    }
    layer.hasIntGain = true;
    auto existing = std::find_if(project.results.begin(), project.results.end(),
                                 [eventIndex](const LayerResult& l) { return l.eventIdx == eventIndex; });
    if (existing != project.results.end()) {
        // The reloaded layer stands for the same layer: its render block stays linked by this id.
        layer.id = existing->id;
        layer.userVolume = existing->userVolume;
        layer.muted = existing->muted;
        layer.layerGain = existing->layerGain;
        *existing = std::move(layer);
    } else {
        project.results.push_back(std::move(layer));
    }
    if (assignTracks) AssignTracks(project);
    project.resultsRevision += 1;
    project.hasResults = true;
    return true;
}

namespace {

// A Bed's file lists brought to one length each, and its files' paths to where their identities are now.
void SettleBedFileLists(Event& bed) {
    const std::size_t fileCount = bed.pinnedFiles.size();
    bed.pinnedFileIds.resize(fileCount);
    bed.bedLayerLoop.resize(fileCount, 0);
    bed.bedLayerWeight.resize(fileCount, -1.0f);
    bed.hasPins = fileCount > 0;
    FileIdentityCache& cache = GetFileIdentityCache();
    for (std::size_t k = 0; k < fileCount; ++k) {
        if (bed.pinnedFileIds[k].empty()) {
            continue;
        }
        std::string resolved = ResolveFileRefPath(cache, bed.pinnedFileIds[k], bed.pinnedFiles[k]);
        if (!resolved.empty() && resolved != bed.pinnedFiles[k]) {
            bed.pinnedFiles[k] = std::move(resolved);
        }
    }
}

// Whether the Bed lists the layer's file (by identity or by path).
bool BedListsLayerFile(const Event& bed, const LayerResult& layer) {
    for (std::size_t k = 0; k < bed.pinnedFiles.size(); ++k) {
        if ((!layer.fileId.empty() && layer.fileId == bed.pinnedFileIds[k]) || layer.filepath == bed.pinnedFiles[k]) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool RemoveUnlistedBedLayers(Project& project) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const auto eventCount = static_cast<int32_t>(project.events.size());
    bool anyBed = false;
    for (Event& event : project.events) {
        if (event.shape != kKindBed) continue;
        SettleBedFileLists(event);
        anyBed = true;
    }
    if (!anyBed) return false;
    const auto& events = std::as_const(project.events);
    const auto unlisted = [&events, eventCount](const LayerResult& layer) {
        if (layer.eventIdx < 0 || layer.eventIdx >= eventCount) return false;
        const Event& event = events[static_cast<std::size_t>(layer.eventIdx)];
        return event.shape == kKindBed && !BedListsLayerFile(event, layer);
    };
    const auto& read = std::as_const(project.results);
    if (std::none_of(read.begin(), read.end(), unlisted)) return false;
    project.results.erase(std::remove_if(project.results.begin(), project.results.end(), unlisted),
                          project.results.end());
    project.resultsRevision += 1;
    project.hasResults = !project.results.empty();
    return true;
}

void LayersByEvent(const Project& project, std::vector<std::vector<int32_t>>& byEvent) {
    byEvent.resize(project.events.size());
    for (std::vector<int32_t>& eventLayers : byEvent) eventLayers.clear();
    const auto& layers = project.results;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const int32_t e = layers[i].eventIdx;
        if (e >= 0 && static_cast<std::size_t>(e) < byEvent.size()) {
            byEvent[static_cast<std::size_t>(e)].push_back(static_cast<int32_t>(i));
        }
    }
}

namespace {

bool SettleBedLayers(Project& project, int32_t eventIndex, bool assignTracks, std::vector<int32_t>* gathered,
                     bool* erased);

}  // namespace

bool LoadBedEventResults(Project& project, int32_t eventIndex, bool assignTracks) {
    return SettleBedLayers(project, eventIndex, assignTracks, nullptr, nullptr);
}

bool LoadBedEventResults(Project& project, int32_t eventIndex, bool assignTracks, std::vector<int32_t>& eventLayers,
                         bool& erased) {
    return SettleBedLayers(project, eventIndex, assignTracks, &eventLayers, &erased);
}

namespace {

// LoadBedEventResults; `gathered` (optional) holds the event's layers in list order and is kept so.
bool SettleBedLayers(Project& project, int32_t eventIndex, bool assignTracks, std::vector<int32_t>* gathered,
                     bool* erased) {
    if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(project.events.size())) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    Event& bed = project.events[static_cast<std::size_t>(eventIndex)];
    if (bed.shape != kKindBed) {
        return false;
    }
    SettleBedFileLists(bed);
    const std::size_t fileCount = bed.pinnedFiles.size();
    const float evStart = bed.time - bed.syncOffset;
    const float frame = project.fps > 0.0f ? 1.0f / project.fps : 0.04f;
    const float fade = bed.sceneLink >= 0 ? static_cast<float>(std::max(0, bed.sceneCrossfade)) * frame : frame;
    const float target = std::max(0.05f, bed.duration + fade);
    auto& layers = project.results;
    bool changed = false;

    auto listsFile = [&bed](const LayerResult& layer) { return BedListsLayerFile(bed, layer); };
    // The event's layers, in list order, gathered in one read of the list: after that only the Bed's few
    // layers are looked at (a large project's list is long, and an open settles every Bed in turn).
    const auto& readLayers = std::as_const(layers);
    std::vector<int32_t> own;
    std::vector<int32_t>& mine = gathered ? *gathered : own;
    const auto gather = [&] {
        mine.clear();
        for (std::size_t i = 0; i < readLayers.size(); ++i) {
            if (readLayers[i].eventIdx == eventIndex) mine.push_back(static_cast<int32_t>(i));
        }
    };
    if (!gathered) gather();
    // The layers of files the Bed no longer lists go in one pass, in order: erased one at a time, each
    // moved the rest of the list once more.
    const auto stale = [&](const LayerResult& layer) { return layer.eventIdx == eventIndex && !listsFile(layer); };
    if (std::any_of(mine.begin(), mine.end(),
                    [&](int32_t i) { return stale(readLayers[static_cast<std::size_t>(i)]); })) {
        layers.erase(std::remove_if(layers.begin(), layers.end(), stale), layers.end());
        changed = true;
        if (erased) *erased = true;
        gather();
    }

    const int32_t group = EventGroupIndex(bed);
    std::vector<int32_t> matches;
    for (std::size_t k = 0; k < fileCount; ++k) {
        const std::string& path = bed.pinnedFiles[k];
        const std::string& id = bed.pinnedFileIds[k];
        // A layer answers one file of the list: a file listed twice gets a layer for each entry (matched
        // to both, the one layer took each entry's weight and loop in turn, a change at every call).
        int32_t match = -1;
        for (std::size_t j = 0; j < mine.size() && match < 0; ++j) {
            const LayerResult& layer = readLayers[static_cast<std::size_t>(mine[j])];
            if (std::find(matches.begin(), matches.end(), mine[j]) != matches.end()) continue;
            if ((!layer.fileId.empty() && !id.empty() && layer.fileId == id) || layer.filepath == path) {
                match = mine[j];
            }
        }
        const float weight = bed.bedLayerWeight[k] < 0.0f ? 0.5f : bed.bedLayerWeight[k];
        if (match < 0) {
            LayerResult layer;
            layer.eventIdx = eventIndex;
            layer.track = static_cast<int32_t>(k);
            layer.procMode = 1;
            layer.group = group;
            layer.weight = weight;
            layer.filepath = path;
            layer.fileId = id;
            layer.name = FileName(path);
            const SoundFileFacts facts = ReadSoundFileFacts(path);
            layer.stereo = facts.opened && facts.channels > 1;
            layers.push_back(std::move(layer));
            match = static_cast<int32_t>(layers.size()) - 1;
            mine.push_back(match);
            changed = true;
        }
        LayerResult& layer = layers[static_cast<std::size_t>(match)];
        const bool loop = bed.bedLayerLoop[k] != 0;
        if (std::fabs(layer.duration - target) > 0.001f || layer.fillLoop != loop) {
            layer.fillChunks.clear();
            layer.duration = target;
            layer.fillLoop = loop;
            changed = true;
        }
        if (std::fabs(layer.startTime - evStart) > 0.0001f) {
            layer.startTime = evStart;
            changed = true;
        }
        if (layer.weight != weight || layer.fadeIn != fade || layer.fadeOut != fade) {
            changed = true;
        }
        layer.weight = weight;
        layer.fadeIn = fade;
        layer.fadeOut = fade;
        matches.push_back(match);
    }

    const std::vector<int32_t>& positions = mine;  // the event's layers, in list order
    std::vector<int32_t> sortedMatches = matches;
    std::sort(sortedMatches.begin(), sortedMatches.end());
    // Reorder only when the matches are exactly the event's layers (two files on one layer would
    // otherwise duplicate a layer and lose another).
    if (matches != positions && sortedMatches == positions) {
        std::vector<LayerResult> ordered;
        ordered.reserve(matches.size());
        for (const int32_t m : matches) {
            ordered.push_back(std::move(layers[static_cast<std::size_t>(m)]));
        }
        for (std::size_t j = 0; j < positions.size(); ++j) {
            layers[static_cast<std::size_t>(positions[j])] = std::move(ordered[j]);
        }
        changed = true;
    }

    if (changed) {
        if (assignTracks) AssignTracks(project);
        project.resultsRevision += 1;
        project.hasResults = !layers.empty();
    }
    return changed;
}

}  // namespace

namespace {

template <typename List>
void TakeFindingsById(List& projectLayers, std::vector<LayerResult>& rendered) {
    std::unordered_map<int32_t, std::size_t> byId;
    byId.reserve(rendered.size() * 2);
    for (std::size_t i = 0; i < rendered.size(); ++i) byId.emplace(rendered[i].id, i);
    const List& read = projectLayers;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto found = byId.find(read[i].id);
        if (found == byId.end()) continue;
        LayerResult& from = rendered[found->second];
        if (!HoldsRenderFindings(read[i], from)) TakeRenderFindings(projectLayers[i], from);
    }
}

bool SameFloatBits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

}  // namespace

void TakeRenderFindingsById(std::vector<LayerResult>& projectLayers, std::vector<LayerResult>& rendered) {
    TakeFindingsById(projectLayers, rendered);
}

void TakeRenderFindingsById(TrackedList<LayerResult>& projectLayers, std::vector<LayerResult>& rendered) {
    TakeFindingsById(projectLayers, rendered);
}

void TakeRenderFindings(LayerResult& to, LayerResult& from) {
    to.filepath = std::move(from.filepath);
    to.fileId = std::move(from.fileId);
    for (auto [into, source] : {std::pair{&to.alloyMid, &from.alloyMid}, std::pair{&to.alloyHigh, &from.alloyHigh},
                                std::pair{&to.alloyEnv, &from.alloyEnv}}) {
        into->filepath = std::move(source->filepath);
        into->fileId = std::move(source->fileId);
    }
    to.unreadable = from.unreadable;
    to.sourceCutShort = from.sourceCutShort;
    to.placeholder = from.placeholder;
    to.detectedF0 = from.detectedF0;
    to.detectedNote = from.detectedNote;
    to.detectedCents = from.detectedCents;
    to.detectedConfidence = from.detectedConfidence;
    to.scaleSnap = from.scaleSnap;
    to.pitchShift = from.pitchShift;
    to.normGain = from.normGain;
    to.fillChunks = std::move(from.fillChunks);
}

bool HoldsRenderFindings(const LayerResult& to, const LayerResult& from) {
    if (to.filepath != from.filepath || to.alloyMid.filepath != from.alloyMid.filepath ||
        to.alloyHigh.filepath != from.alloyHigh.filepath || to.alloyEnv.filepath != from.alloyEnv.filepath ||
        to.fileId != from.fileId || to.alloyMid.fileId != from.alloyMid.fileId ||
        to.alloyHigh.fileId != from.alloyHigh.fileId || to.alloyEnv.fileId != from.alloyEnv.fileId ||
        to.unreadable != from.unreadable || to.sourceCutShort != from.sourceCutShort ||
        to.placeholder != from.placeholder || to.detectedNote != from.detectedNote ||
        !SameFloatBits(to.detectedF0, from.detectedF0) ||
        !SameFloatBits(to.detectedCents, from.detectedCents) ||
        !SameFloatBits(to.detectedConfidence, from.detectedConfidence) ||
        !SameFloatBits(to.scaleSnap, from.scaleSnap) || !SameFloatBits(to.pitchShift, from.pitchShift) ||
        !SameFloatBits(to.normGain, from.normGain) || to.fillChunks.size() != from.fillChunks.size()) {
        return false;
    }
    for (std::size_t i = 0; i < to.fillChunks.size(); ++i) {
        const FillChunk& a = to.fillChunks[i];
        const FillChunk& b = from.fillChunks[i];
        if (a.s != b.s || a.l != b.l || a.x != b.x) return false;
    }
    return true;
}

int32_t RebuildRenderCache(bool refreshOnly) {
    RenderPool pool(RenderThreadCount());
    return RebuildRenderCache(refreshOnly, pool);
}

int32_t RebuildRenderCache(bool refreshOnly, RenderPool& pool) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const int32_t sampleRate = app.projectSampleRate;
    // The lists are copied under the project mutex and rendered without it, so the frame (which only
    // tries that mutex) keeps drawing; the findings go back under it, matched by layer id.
    std::vector<LayerResult> layers;
    std::vector<Event> events;
    std::vector<float> gains;
    std::vector<std::string> clipPaths;
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        // Read through a const view: a writable one would end the lists' undo tracking.
        const Project& read = project;
        layers = read.results;
        events = read.events;
        gains = EventGains(read);
        scaleType = read.scaleType;
        scaleRoot = read.scaleRoot;
        CountGroupTracks(project.trackGroups, read.results);
        CopyMixSettings(engine, read);
        for (const Event& event : read.events) {
            if (event.shape == kKindClip && !event.pinnedFile.empty()) {
                clipPaths.emplace_back(event.pinnedFile.view());
            }
        }
    }
    for (const std::string& path : clipPaths) {
        LoadWaveformPeaks(path.c_str());
    }
    std::unordered_set<uint32_t> liveKeys;
    for (const LayerResult& layer : layers) {
        liveKeys.insert(static_cast<uint32_t>(layer.id));
    }
    GetAlloyRenderCache().Retain(liveKeys);

    // Rendered into a private list and exchanged under the engine mutex at the end: what plays now keeps
    // playing until its replacement is ready.
    std::unique_ptr<AudioEngine> scratch = MakeRenderScratch(engine, sampleRate);
    scratch->blocks.reserve(layers.size());
    engine.renderedCount.store(0);
    // The layers render on the pool's threads; the blocks come out in the layers' order, as one thread
    // would make them. Cancel is tested before each layer's render.
    LayerRenderArgs args;
    args.sampleRate = sampleRate;
    args.eventGains = gains.data();
    args.eventCount = static_cast<int32_t>(events.size());
    args.events = events.data();
    args.scaleType = scaleType;
    args.scaleRoot = scaleRoot;
    args.refreshOnly = refreshOnly;
    const auto rendered = static_cast<int32_t>(RenderLayersInOrder(
        pool, *scratch, layers, nullptr, nullptr, args, [&app] { return app.busyJob.cancel.load(); },
        [&engine] { engine.renderedCount.fetch_add(1); }));
    engine.renderedCount.store(rendered);
    NormaliseBlockGains(*scratch, true);
    SetLimiterRate(engine, sampleRate);
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        TakeRenderFindingsById(project.results, layers);
        // Linked to the layers as they are now before the exchange: the list goes in whole, and nothing
        // is edited in it under the engine mutex.
        LinkPreparedBlocks(scratch->blocks, project);
        {
            EngineHold hold(engine);
            engine.sampleRate.store(sampleRate);
            engine.blocks.swap(scratch->blocks);
            engine.blockFadeIns.swap(scratch->blockFadeIns);
            engine.blockFadeOuts.swap(scratch->blockFadeOuts);
            engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
            engine.timelineGainFactor.store(scratch->timelineGainFactor.load());
        }
    }
    scratch.reset();  // the replaced blocks are freed outside the engine mutex
    NormaliseBlockGains(engine, true);
    return rendered;
}

bool RebuildCacheAsync(const char* label, bool refreshOnly) { return RebuildCacheAsync(label, refreshOnly, {}); }

bool RebuildCacheAsync(const char* label, bool refreshOnly, std::function<void()> prepare) {
    // Shared by the copies of the job: a resumed job finds it spent.
    auto once = std::make_shared<std::function<void()>>(std::move(prepare));
    return StartBusyJob(
        label,
        [refreshOnly, once] {
            AppState& app = GetAppState();
            AudioEngine& engine = GetAudioEngine();
            if (*once) std::exchange(*once, nullptr)();
            const int32_t rendered = RebuildRenderCache(refreshOnly);
            if (app.busyJob.cancel.load()) {
                std::printf("[Audio] The render was stopped after %d layer%s\n", rendered, rendered == 1 ? "" : "s");
            } else {
                // What the blocks hold, beside which the process's memory can be judged.
                std::size_t bytes = 0;
                {
                    std::lock_guard<std::mutex> lock(engine.mutex);
                    for (const RenderBlock& block : engine.blocks) {
                        std::size_t samples = block.samplesL.size() + block.samplesR.size();
                        for (const SampleBuffer& channel : block.channels) samples += channel.size();
                        bytes += samples * sizeof(float);
                    }
                }
                std::printf("[Audio] Rendered %d layer%s: %.1f MB of samples\n", rendered, rendered == 1 ? "" : "s",
                            static_cast<double>(bytes) / 1e6);
            }
            std::fflush(stdout);
            SeekPlayhead(engine, app.playheadTime);
            RequestReverbClear(engine);
            app.busyJob.done.store(true);
        },
        false, -1.0f);
}
