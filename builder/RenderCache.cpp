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
#include <deque>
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
#include "builder/KeptBlockIndex.h"
#include "builder/LayerShaping.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderLayer.h"
#include "builder/RenderPool.h"
#include "builder/Tracks.h"
#include "library/FileIdentity.h"
#include "model/BackgroundRelease.h"
#include "model/EventCurves.h"
#include "model/LayerResult.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"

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

namespace {

// [SECTION] Removed blocks
//
// The blocks that leave the cache while their layers may come back: an event deleted (its layers go to
// the undo history), a layer an Undo takes away, a block rendered again for a changed layer. Each is kept
// with its render stamp, so that an Undo or Redo that brings the layer back, as it was when the block was
// made, brings the block back with it instead of rendering it again. Kept while the undo history lives;
// beyond kRemovedAudioBudget bytes of samples the oldest give up their samples (released, as the
// materialisation releases far blocks: gains, overview and placement stay, and the lazy path renders them
// again near the playhead or before an export).

constexpr std::size_t kRemovedAudioBudget = std::size_t{256} << 20;
// Blocks kept at most (released ones cost a few hundred bytes each); beyond it the oldest go.
constexpr std::size_t kRemovedBlockLimit = 200000;

struct RemovedBlock {
    RenderBlock block;
    float fadeIn = 0.04f;
    float fadeOut = 0.05f;
    uint64_t order = 0;
    std::size_t audioBytes = 0;  // what its samples counted against the budget when kept
};

// The bytes of samples a block holds: sampleCount frames in each buffer it holds. Read from the block
// alone, so counting tens of thousands of kept blocks never touches their samples.
std::size_t BlockAudioBytes(const RenderBlock& block) {
    std::size_t buffers = (block.samplesL.Held() ? 1 : 0) + (block.samplesR.Held() ? 1 : 0);
    for (const SampleBuffer& channel : block.channels) buffers += channel.Held() ? 1 : 0;
    return buffers * static_cast<std::size_t>(std::max(block.sampleCount, 0)) * sizeof(float);
}

// The kept blocks sit in a slot list that reuses its slots; the index by (layer id, stamp) holds slot
// numbers only, so a lookup among a hundred thousand kept blocks reads a few small nodes, not the blocks.
class RemovedBlocks {
public:
    // Keeps each block of `removed` (moved from, the list emptied) as the block of layer
    // `block.resultKey` rendered with its stamp. The blocks are filed on the release thread, so that an
    // edit or an Undo that takes thousands of blocks out of the list does not spend its frame filing
    // them; a lookup first files what is still waiting. The samples that go to keep within the budget are
    // freed on the release thread too.
    void KeepAll(std::vector<RemovedBlock>& removed) {
        if (removed.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(Handed{GetUndoHistory().clears.load(), std::move(removed)});
        }
        removed.clear();
        RunInBackground([this] { FileWaiting(); });
    }

    // Files the blocks handed over so far (the release thread runs it after each hand-over), a few
    // hundred per hold of the lock, so that a lookup in the meantime waits a moment at most (it files
    // the rest itself).
    void FileWaiting() {
        for (bool more = true; more;) {
            std::vector<SampleBuffer> freed;
            std::vector<Handed> filed;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                FollowHistory();
                more = FileWaitingLocked(freed, filed, kFilePerHold);
            }
            // Freed here, outside the lock (this is the release thread).
        }
    }

    // Takes out the block kept for layer `id` rendered with `stamp`; false when there is none.
    bool Take(uint32_t id, uint64_t stamp, RemovedBlock& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        FollowHistory();
        if (!waiting_.empty()) {
            // Handed over and not filed yet (the release thread was busy): filed here, freed there.
            std::vector<SampleBuffer> freed;
            std::vector<Handed> filed;
            FileWaitingLocked(freed, filed, SIZE_MAX);
            if (!freed.empty()) ReleaseInBackground(std::move(freed));
            ReleaseInBackground(std::move(filed));
        }
        const uint32_t slot = index_.Find(id, stamp);
        if (slot == KeptBlockIndex::kNone) return false;
        RemovedBlock& entry = Slot(slot);
        MoveAssignRenderBlock(out.block, std::move(entry.block));
        out.fadeIn = entry.fadeIn;
        out.fadeOut = entry.fadeOut;
        Forget(Key{id, stamp}, slot, nullptr, true);
        return true;
    }

private:
    struct Key {
        uint32_t id;
        uint64_t stamp;
    };
    // Blocks handed over and not yet filed, with the count of history clears when they were: a batch
    // handed over before a clear can come back no more.
    struct Handed {
        uint64_t clears;
        std::vector<RemovedBlock> blocks;
        std::size_t next = 0;  // blocks before it are filed
    };
    static constexpr std::size_t kFilePerHold = 512;

    // Files up to `limit` waiting blocks, oldest batch first; the emptied batches go to `filed` (their
    // moved-from blocks) for the caller to free outside the lock. True when blocks still wait.
    bool FileWaitingLocked(std::vector<SampleBuffer>& freed, std::vector<Handed>& filed, std::size_t limit) {
        std::size_t done = 0;
        std::size_t batches = 0;
        for (; batches < waiting_.size() && done < limit; ++batches) {
            Handed& batch = waiting_[batches];
            if (batch.clears != seenClears_) batch.next = batch.blocks.size();  // its history is gone
            for (; batch.next < batch.blocks.size() && done < limit; ++batch.next, ++done) {
                RemovedBlock& entry = batch.blocks[batch.next];
                Keep(std::move(entry.block), entry.fadeIn, entry.fadeOut, freed);
            }
            if (batch.next < batch.blocks.size()) break;
            filed.push_back(std::move(batch));
        }
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(batches));
        Trim(freed);
        return !waiting_.empty();
    }
    // A kept block's place in the age list: its order and slot, which it holds while it is kept there.
    struct Place {
        uint64_t order;
        uint32_t slot;
        Key key;
    };

    void Keep(RenderBlock&& block, float fadeIn, float fadeOut, std::vector<SampleBuffer>& freed) {
        if (block.renderStamp == 0) return;  // not known what it was rendered from
        const Key key{block.resultKey, block.renderStamp};
        bool added = false;
        uint32_t& stored = index_.Insert(key.id, key.stamp, added);
        if (added) {
            stored = NewSlot();
        } else {
            audioBytes_ -= std::min(audioBytes_, Slot(stored).audioBytes);  // the older one goes
            ReleaseBlockAudioInto(Slot(stored).block, freed);
        }
        const uint32_t slot = stored;
        RemovedBlock& entry = Slot(slot);
        MoveAssignRenderBlock(entry.block, std::move(block));
        entry.fadeIn = fadeIn;
        entry.fadeOut = fadeOut;
        entry.order = ++lastOrder_;
        entry.audioBytes = BlockAudioBytes(entry.block);
        age_.push_back(Place{entry.order, slot, key});
        audioBytes_ += entry.audioBytes;
    }

    // Slots come in pages that never move, so the list grows without moving the blocks it keeps.
    static constexpr uint32_t kPageSlots = 256;
    using Page = std::array<RemovedBlock, kPageSlots>;
    RemovedBlock& Slot(uint32_t slot) { return (*pages_[slot / kPageSlots])[slot % kPageSlots]; }
    uint32_t NewSlot() {
        if (!freeSlots_.empty()) {
            const uint32_t slot = freeSlots_.back();
            freeSlots_.pop_back();
            return slot;
        }
        if (slotCount_ == pages_.size() * kPageSlots) pages_.push_back(std::make_unique<Page>());
        return slotCount_++;
    }
    void ClearLocked() {
        // Freed outside the entries' own bookkeeping; the blocks are no longer in any live list.
        index_.clear();
        if (!pages_.empty()) ReleaseInBackground(std::move(pages_));
        pages_.clear();
        slotCount_ = 0;
        freeSlots_.clear();
        age_.clear();
        releaseNext_ = 0;
        audioBytes_ = 0;
    }
    // A cleared undo history can bring nothing back.
    void FollowHistory() {
        const uint64_t clears = GetUndoHistory().clears.load();
        if (clears != seenClears_) {
            seenClears_ = clears;
            ClearLocked();
        }
    }
    // Its slot is emptied for reuse; its place in the age list goes stale (skipped, or compacted away).
    // `taken`: its block was moved out (emptied) already, so only its order goes (no place matches 0).
    void Forget(const Key& key, uint32_t slot, std::vector<SampleBuffer>* freed, bool taken = false) {
        RemovedBlock& entry = Slot(slot);
        audioBytes_ -= std::min(audioBytes_, entry.audioBytes);
        if (taken) {
            entry.order = 0;
            entry.audioBytes = 0;
        } else {
            if (freed != nullptr) ReleaseBlockAudioInto(entry.block, *freed);
            entry = RemovedBlock{};
        }
        freeSlots_.push_back(slot);
        index_.Erase(key.id, key.stamp);
    }
    // The kept entry an age-list place stands for, or none when that entry was taken or kept again since
    // (its slot emptied, or holding a block kept later).
    RemovedBlock* LiveEntry(const Place& place) {
        RemovedBlock& entry = Slot(place.slot);
        return entry.order == place.order ? &entry : nullptr;
    }
    void Trim(std::vector<SampleBuffer>& freed) {
        while (index_.size() > kRemovedBlockLimit && !age_.empty()) {
            if (LiveEntry(age_.front()) != nullptr) Forget(age_.front().key, age_.front().slot, &freed);
            age_.pop_front();
            if (releaseNext_ > 0) --releaseNext_;
        }
        // The oldest first, from where the last trim stopped: the places before it have no samples left.
        while (audioBytes_ > kRemovedAudioBudget && releaseNext_ < age_.size()) {
            RemovedBlock* entry = LiveEntry(age_[releaseNext_++]);
            if (entry == nullptr || entry->audioBytes == 0) continue;
            ReleaseBlockAudioInto(entry->block, freed);
            audioBytes_ -= std::min(audioBytes_, entry->audioBytes);
            entry->audioBytes = 0;
        }
        // Stale places (taken or kept again) outnumber the kept blocks: drop them.
        if (age_.size() > 2 * index_.size() + 1024) {
            std::deque<Place> live;
            std::size_t releaseNext = 0;
            for (std::size_t i = 0; i < age_.size(); ++i) {
                if (LiveEntry(age_[i]) == nullptr) continue;
                live.push_back(age_[i]);
                if (i < releaseNext_) releaseNext = live.size();
            }
            age_.swap(live);
            releaseNext_ = releaseNext;
        }
    }

    std::mutex mutex_;
    std::vector<Handed> waiting_;       // handed over, to be filed
    KeptBlockIndex index_;              // slot of each kept block
    std::vector<std::unique_ptr<Page>> pages_;  // the slots: kept blocks, and emptied ones in freeSlots_
    uint32_t slotCount_ = 0;
    std::vector<uint32_t> freeSlots_;
    // Every kept block by order, oldest first; places of blocks taken or kept again since stay until a
    // compaction (a block is kept at the place whose order it holds).
    std::deque<Place> age_;
    std::size_t releaseNext_ = 0;  // places before it have given up their samples or gone stale
    std::size_t audioBytes_ = 0;
    uint64_t lastOrder_ = 0;
    uint64_t seenClears_ = 0;
};

// A block's layer id and render stamp as one number, for sets of what a list plays.
uint64_t StampKey(const RenderBlock& block) {
    return block.renderStamp ^ (static_cast<uint64_t>(block.resultKey) * 0x9E3779B97F4A7C15ULL);
}

// Never destroyed: the release thread may still file blocks into it while the process ends.
RemovedBlocks& GetRemovedBlocks() {
    static RemovedBlocks& store = *new RemovedBlocks();
    return store;
}

// Keeps blocks that left the process engine's list (copies sharing the samples are fine: the list no
// longer holds them). Blocks of a private engine are not kept.
void KeepRemovedBlocks(const AudioEngine& engine, std::vector<RemovedBlock>& removed) {
    if (&engine != &GetAudioEngine()) return;
    GetRemovedBlocks().KeepAll(removed);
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
    // A replaced block whose layer now sounds otherwise is kept: an Undo of the change that led here
    // brings it back instead of rendering the layer again.
    std::unordered_set<uint64_t> renderedNow;
    for (const RenderBlock& block : scratch->blocks) {
        renderedNow.insert(StampKey(block));
    }
    std::vector<RemovedBlock> replaced;
    std::size_t at = 0;  // index of the block in the live list
    PreparedBlocks list = CompactedBlockList(
        engine,
        [&](const RenderBlock& block) {
            const std::size_t k = at++;
            if (block.eventIndex != eventIndex) return true;
            if (block.renderStamp != 0 && renderedNow.count(StampKey(block)) == 0) {
                RemovedBlock& out = replaced.emplace_back();
                CopyRenderBlock(out.block, block);
                if (k < engine.blockFadeIns.size()) out.fadeIn = engine.blockFadeIns[k];
                if (k < engine.blockFadeOuts.size()) out.fadeOut = engine.blockFadeOuts[k];
            }
            return false;
        },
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
    KeepRemovedBlocks(engine, replaced);
    NormaliseBlockGains(engine, false);
}

void RerenderEvent(int32_t eventIndex) {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    // Runs on the "Loading bed…" worker while the frame keeps moving scene-linked events: the lists are
    // read under the project mutex (then the engine's, as the full rebuild takes them).
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (eventIndex >= 0 && eventIndex < static_cast<int32_t>(project.events.size())) {
        LoadClipPeaks(std::as_const(project.events)[static_cast<std::size_t>(eventIndex)]);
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
            // It stands for the cut layer now.
            if (block.renderStamp != 0) block.renderStamp = LayerRenderStamp(layer);
        }
        bool muted = LayerSilent(layer);
        if (layer.eventIdx >= 0 && layer.eventIdx < eventCount) {
            muted = muted || project.events[static_cast<std::size_t>(layer.eventIdx)].muted;
        }
        block.muted = muted;
        block.hasDeconGain = layer.hasDeconGain;
        if (layer.hasDeconGain && layer.deconGain != block.shapes->deconGain) {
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
    // The dropped blocks are kept, so that the Undo of the removal brings them back with their layers.
    std::vector<RemovedBlock> dropped;
    std::size_t at = 0;  // index of the block in the live list
    PreparedBlocks list = CompactedBlockList(engine, [&](RenderBlock& block) {
        const std::size_t k = at++;
        const auto found = indexById.find(static_cast<int32_t>(block.resultKey));
        block.resultIndex = found == indexById.end() ? -1 : found->second;
        if (block.eventIndex < 0 || block.eventIndex >= oldEventCount) {
            return true;
        }
        const int32_t e = mapped(block.eventIndex);
        if (e < 0) {
            RemovedBlock& out = dropped.emplace_back();
            CopyRenderBlock(out.block, block);
            if (k < engine.blockFadeIns.size()) out.fadeIn = engine.blockFadeIns[k];
            if (k < engine.blockFadeOuts.size()) out.fadeOut = engine.blockFadeOuts[k];
            return false;
        }
        block.eventIndex = e;
        if (block.eventCurve) {
            block.eventCurve = nullptr;
            if (e < eventCount) {
                std::shared_ptr<const EventCurveData>& curve = curves[static_cast<std::size_t>(e)];
                if (!curve) curve = MakeEventCurve(std::as_const(project.events)[static_cast<std::size_t>(e)].intensity);
                block.eventCurve = curve;
            }
        }
        return true;
    });
    ExchangeBlockList(engine, list);
    list = PreparedBlocks{};  // the old list, freed outside the hold
    KeepRemovedBlocks(engine, dropped);
    CountGroupTracks(project.trackGroups, project.results);
    NormaliseBlockGains(engine, false);
}

namespace {

// What the integrity check reads of a block: its layer by index and id, and its event.
struct BlockLink {
    int32_t resultIndex;
    uint32_t resultKey;
    int32_t eventIndex;
};

BlockLink LinkOf(const RenderBlock& block) { return BlockLink{block.resultIndex, block.resultKey, block.eventIndex}; }

// The check itself over `count` links, `link(k)` giving the k-th.
template <typename LinkAt>
bool CheckBlockLinks(std::size_t count, LinkAt link, const Project& project, const std::vector<int32_t>* ids = nullptr) {
    const std::vector<LayerResult>& layers = std::as_const(project.results).Items();
    if (ids != nullptr && ids->size() != layers.size()) ids = nullptr;
    const auto idAt = [&](int32_t i) {
        return static_cast<uint32_t>(ids != nullptr ? (*ids)[static_cast<std::size_t>(i)]
                                                    : layers[static_cast<std::size_t>(i)].id);
    };
    const auto layerCount = static_cast<int32_t>(layers.size());
    const auto eventCount = static_cast<int32_t>(project.events.size());
    std::vector<uint8_t> covered(layers.size(), 0);
    int32_t failedBlock = -1;
    for (std::size_t k = 0; k < count; ++k) {
        const BlockLink l = link(k);
        const bool sound = l.resultIndex >= 0 && l.resultIndex < layerCount &&
                           l.resultKey == idAt(l.resultIndex) &&
                           l.eventIndex >= 0 && l.eventIndex < eventCount;
        if (!sound) {
            failedBlock = static_cast<int32_t>(k);
            break;
        }
        covered[static_cast<std::size_t>(l.resultIndex)] = 1;
    }
    if (failedBlock >= 0) {
        std::fprintf(stderr, "[Cache] Integrity check failed at block %d, deferring rebuild\n", failedBlock);
        GetAppState().busyJob.renderCacheStale.store(true);
        return false;
    }
    int32_t orphaned = 0;
    for (int32_t i = 0; i < layerCount; ++i) {
        orphaned += covered[static_cast<std::size_t>(i)] == 0 && LayerRendersBlock(layers[static_cast<std::size_t>(i)]);
    }
    if (orphaned > 0) {
        std::fprintf(stderr, "[Cache] %d orphaned results, deferring rebuild\n", orphaned);
        GetAppState().busyJob.renderCacheStale.store(true);
        return false;
    }
    return true;
}

// The check for the block list's only writer (the resync after an Undo or Redo), which reads the list
// without the engine mutex: nothing else writes it meanwhile. `ids`, when given, are the layers' ids
// index for index (read from a snapshot the list equals, instead of from the layers).
bool CheckRenderCacheIntegrityAsWriter(const AudioEngine& engine, const Project& project,
                                       const std::vector<int32_t>* ids = nullptr) {
    const std::vector<RenderBlock>& blocks = engine.blocks;
    return CheckBlockLinks(blocks.size(), [&blocks](std::size_t k) { return LinkOf(blocks[k]); }, project, ids);
}

}  // namespace

bool CheckRenderCacheIntegrity(AudioEngine& engine, const Project& project) {
    // The links of every block, copied in short holds of the mutex with the audio thread let in between
    // (a slice of 128 is a few microseconds, each block a likely cache miss, well inside the audio
    // thread's tries of some ten microseconds; reading a large cache in one hold would keep it out for a
    // good part of a millisecond). The checks run on the copy, without the lock.
    constexpr std::size_t kLinkSlice = 128;
    std::vector<BlockLink> links;
    links.reserve(static_cast<std::size_t>(std::max(0, engine.blockCount.load())));
    for (std::size_t first = 0;; first += kLinkSlice) {
        {
            EngineHold hold(engine);
            const std::size_t last = std::min(engine.blocks.size(), first + kLinkSlice);
            if (first >= last) break;
            for (std::size_t k = first; k < last; ++k) links.push_back(LinkOf(engine.blocks[k]));
        }
        LeaveEngineMutexFree();
    }
    return CheckBlockLinks(links.size(), [&links](std::size_t k) { return links[k]; }, project);
}

bool CheckRenderCacheIntegrity() {
    return CheckRenderCacheIntegrity(GetAudioEngine(), GetProject());
}

namespace {

// Of the blocks a list replaced (`old`), keeps those whose layer the live list no longer plays as it
// was rendered (by id and stamp): an Undo of the change that led to the new render brings them back.
void KeepReplacedBlocks(const AudioEngine& engine, std::vector<RenderBlock>& old, const std::vector<float>& fadeIns,
                        const std::vector<float>& fadeOuts) {
    if (&engine != &GetAudioEngine() || old.empty()) return;
    std::unordered_set<uint64_t> live;
    live.reserve(engine.blocks.size() * 2);
    for (const RenderBlock& block : engine.blocks) {
        live.insert(StampKey(block));
    }
    std::vector<RemovedBlock> replaced;
    for (std::size_t k = 0; k < old.size(); ++k) {
        RenderBlock& block = old[k];
        if (block.renderStamp == 0 ||
            live.count(StampKey(block)) != 0) {
            continue;
        }
        RemovedBlock& out = replaced.emplace_back();
        MoveAssignRenderBlock(out.block, std::move(block));
        if (k < fadeIns.size()) out.fadeIn = fadeIns[k];
        if (k < fadeOuts.size()) out.fadeOut = fadeOuts[k];
    }
    KeepRemovedBlocks(engine, replaced);
}

// [SECTION] Undo and redo

// Blocks handled per hold of the engine mutex when the resynchronisation writes the live list in place:
// each is a few field writes (or one move), well inside the audio thread's tries of the mutex.
constexpr std::size_t kSyncBatch = 64;
// Refreshes per hold: a refresh writes a dozen fields of a block in place (no block moves), so four times
// as many fit in the same hold; every hold costs two scheduling calls (EngineHold), which an Undo that
// renumbers thousands of blocks would otherwise spend more time on than on the blocks.
constexpr std::size_t kRefreshBatch = 256;

// Layer id to index over the project's layers, built on the first lookup that the block's own index
// does not answer (after an undo that added or removed layers).
// The project's layer list as the sync reads it. Right after an Undo or Redo the list is tracked against
// the snapshot of the state now with nothing written since: a layer's id, event index and render stamp
// are then read from that snapshot's arrays, not from tens of thousands of cold layer records.
class LiveLayers {
public:
    LiveLayers(const Project& project, const UndoSnapshot* now)
        : layers(std::as_const(project.results).Items()), list_(project.results) {
        const std::size_t n = layers.size();
        if (now != nullptr && now->results.size() == n && now->layerIds.size() == n && now->layerPlaces.size() == n &&
            now->layerStamps.size() == n && LayersTrackedAgainst(project, now)) {
            now_ = now;
        }
    }

    // Whether layer i is the snapshot's layer i, place included (nothing written to it since the step).
    bool FromSnapshot(std::size_t i) const { return now_ != nullptr && !list_.Touched(i) && list_.BaseIndex(i) == i; }
    // Whether every layer is.
    bool AllFromSnapshot() const {
        if (now_ == nullptr) return false;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            if (!FromSnapshot(i)) return false;
        }
        return true;
    }
    uint32_t Id(std::size_t i) const {
        return static_cast<uint32_t>(FromSnapshot(i) ? now_->layerIds[i] : layers[i].id);
    }
    int32_t EventIdx(std::size_t i) const { return FromSnapshot(i) ? now_->layerPlaces[i].eventIdx : layers[i].eventIdx; }
    uint64_t Stamp(std::size_t i) const { return FromSnapshot(i) ? now_->layerStamps[i] : LayerRenderStamp(layers[i]); }
    const std::vector<int32_t>* SnapshotIds() const { return now_ != nullptr ? &now_->layerIds : nullptr; }

    const std::vector<LayerResult>& layers;

private:
    const TrackedList<LayerResult>& list_;
    const UndoSnapshot* now_ = nullptr;
};

// A layer's index by id: its hint when that is right, else from a sorted list made once.
class LayerLookup {
public:
    explicit LayerLookup(const LiveLayers& live) : live_(live) {}

    int32_t Find(uint32_t id, int32_t hint) {
        if (hint >= 0 && static_cast<std::size_t>(hint) < live_.layers.size() &&
            live_.Id(static_cast<std::size_t>(hint)) == id) {
            return hint;
        }
        if (!built_) {
            // Sorted by id: one allocation, where a hash map of 20,000 layers makes 20,000.
            built_ = true;
            byId_.reserve(live_.layers.size());
            for (std::size_t i = 0; i < live_.layers.size(); ++i) byId_.emplace_back(live_.Id(i), static_cast<int32_t>(i));
            std::sort(byId_.begin(), byId_.end());
        }
        const auto found = std::lower_bound(byId_.begin(), byId_.end(), std::pair<uint32_t, int32_t>(id, INT32_MIN));
        return found == byId_.end() || found->first != id ? -1 : found->second;
    }

private:
    const LiveLayers& live_;
    bool built_ = false;
    std::vector<std::pair<uint32_t, int32_t>> byId_;
};

// Which layers and events an Undo or Redo changed, from the two snapshots: an element whose copy both
// share is unchanged (the blocks made for it still stand for it). Without snapshots every one counts as
// changed.
struct SyncChanges {
    // By layer index: kUnchanged, kPlaced (other fields than those its block was rendered from changed) or
    // kResounded (those too, or the layer is new to the step).
    std::vector<uint8_t> layerChanged;
    std::vector<uint8_t> eventChanged;  // by event index
};
constexpr uint8_t kUnchanged = 0;
constexpr uint8_t kPlaced = 1;
constexpr uint8_t kResounded = 2;

SyncChanges FindSyncChanges(const LiveLayers& live, std::size_t eventCount, const UndoSnapshot* before,
                            const UndoSnapshot* after) {
    const std::vector<LayerResult>& layers = live.layers;
    SyncChanges changes;
    changes.layerChanged.assign(layers.size(), kResounded);
    changes.eventChanged.assign(eventCount, 1);
    if (before == nullptr || after == nullptr || after->results.size() != layers.size() ||
        after->events.size() != eventCount) {
        return changes;
    }
    // An event whose copy the replaced state holds at any index is unchanged (maybe renumbered).
    std::vector<const Event*> beforeEvents;
    beforeEvents.reserve(before->events.size());
    for (const auto& event : before->events) beforeEvents.push_back(event.get());
    std::sort(beforeEvents.begin(), beforeEvents.end());
    for (std::size_t e = 0; e < eventCount; ++e) {
        const Event* now = after->events[e].get();
        changes.eventChanged[e] =
            !(e < before->events.size() && before->events[e].get() == now) &&
            !std::binary_search(beforeEvents.begin(), beforeEvents.end(), now);
    }
    // Ids from the snapshots' arrays where they hold them, else from the copies.
    const bool beforeIds = before->layerIds.size() == before->results.size();
    const bool afterIds = after->layerIds.size() == after->results.size();
    const auto idBefore = [&](std::size_t j) {
        return static_cast<uint32_t>(beforeIds ? before->layerIds[j] : before->results[j]->id);
    };
    const auto idAfter = [&](std::size_t i) {
        return static_cast<uint32_t>(afterIds ? after->layerIds[i] : after->results[i]->id);
    };
    const auto classify = [&](std::size_t i, const LayerResult* was, const LayerResult* now) {
        if (was == now) {
            changes.layerChanged[i] = kUnchanged;
        } else if (SameRenderInputs(*was, *now)) {
            changes.layerChanged[i] = kPlaced;  // its block stands for it as it did before the step
        }
    };
    // A layer not at its index is looked for a little way past the last one found there: the layers an
    // edit keeps stay in order, so a delete or its Undo finds each in a step or two. After a run of
    // misses (layers new to the step, a reordered list) the replaced state's layers are sorted by id once
    // and searched (one allocation).
    constexpr std::size_t kLookAhead = 32;
    constexpr int kMissesBeforeSorting = 64;
    std::size_t cursor = 0;
    int misses = 0;
    std::vector<std::pair<uint32_t, const LayerResult*>> beforeById;
    bool built = false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerResult* now = after->results[i].get();
        const uint32_t id = idAfter(i);
        if (id != live.Id(i)) continue;  // not the project's layer
        const LayerResult* was = i < before->results.size() ? before->results[i].get() : nullptr;
        if (was == now) {
            changes.layerChanged[i] = kUnchanged;
            continue;
        }
        if (was != nullptr && idBefore(i) == id) {
            classify(i, was, now);  // the same layer at the same index (none added or removed before it)
            continue;
        }
        if (misses < kMissesBeforeSorting) {
            const std::size_t end = std::min(before->results.size(), cursor + kLookAhead);
            std::size_t j = cursor;
            while (j < end && idBefore(j) != id) ++j;
            if (j < end) {
                cursor = j + 1;
                classify(i, before->results[j].get(), now);
                continue;
            }
            ++misses;
        }
        if (!built) {
            built = true;
            beforeById.reserve(before->results.size());
            for (std::size_t j = 0; j < before->results.size(); ++j) beforeById.emplace_back(idBefore(j), before->results[j].get());
            std::sort(beforeById.begin(), beforeById.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        const auto found = std::lower_bound(beforeById.begin(), beforeById.end(), id,
                                            [](const auto& entry, uint32_t key) { return entry.first < key; });
        if (found == beforeById.end() || found->first != id) continue;
        classify(i, found->second, now);
    }
    return changes;
}

// The fields the resynchronisation sets on a block from its layer and event.
struct BlockRefresh {
    std::size_t at = 0;  // index in the live list
    float start = 0.0f;
    float originalStart = 0.0f;
    float duration = 0.0f;
    int32_t group = 0;
    float normGain = 1.0f;
    bool muted = false;
    int32_t eventIndex = -1;
    int32_t resultIndex = -1;
    float baseGain = 1.0f;
    float eventGain = 1.0f;
    float reverbSend = -1.0f;
    bool curveChanges = false;  // the block follows `curve` from now on
    std::shared_ptr<const EventCurveData> curve;
};

// The curve a block of event e follows after the resync: the block's own when it holds the event's
// curve already, else one shared copy per event.
class EventCurves {
public:
    explicit EventCurves(const std::vector<Event>& events) : events_(events), made_(events.size()) {}

    // The curve itself is not copied when it is the block's own (most refreshes leave it as it is).
    const std::shared_ptr<const EventCurveData>& For(const RenderBlock& block, int32_t e) {
        const EventCurveData& wanted = events_[static_cast<std::size_t>(e)].intensity;
        std::shared_ptr<const EventCurveData>& made = made_[static_cast<std::size_t>(e)];
        if (block.eventCurve && (block.eventCurve == made ||
                                 std::memcmp(block.eventCurve->data(), wanted.data(), sizeof(EventCurveData)) == 0)) {
            if (!made) made = block.eventCurve;
            return block.eventCurve;
        }
        if (!made) made = MakeEventCurve(wanted);
        return made;
    }

private:
    const std::vector<Event>& events_;
    std::vector<std::shared_ptr<const EventCurveData>> made_;
};

// What the resync sets on `block` from layer `index` (and its event), as the renderer would place it. A
// block moved to another group is normalised toward that group's target again (from its loudness).
BlockRefresh RefreshFor(const AudioEngine& engine, const RenderBlock& block, const std::vector<LayerResult>& layers,
                        int32_t index, const std::vector<Event>& events, EventCurves& curves) {
    const LayerResult& layer = layers[static_cast<std::size_t>(index)];
    BlockRefresh r;
    r.start = layer.startTime + layer.deconOffset;
    r.originalStart = layer.startTime;
    r.duration = layer.duration;
    r.group = layer.group;
    r.normGain = block.normGain;
    if (block.group != layer.group && !block.dirty) {
        // Back on another group (an undone bus switch): normalised toward that group's target again.
        float g = block.normGain;
        if (GroupNormGain(engine, layer.group, block, g)) {
            r.normGain = g;
        }
    }
    r.muted = LayerSilent(layer);
    r.eventIndex = layer.eventIdx;
    r.resultIndex = index;
    r.baseGain = LayerBlockGain(layer, block);
    r.eventGain = block.eventGain;
    r.reverbSend = block.reverbSend;
    const bool validEvent = layer.eventIdx >= 0 && layer.eventIdx < static_cast<int32_t>(events.size());
    if (validEvent) {
        const Event& event = events[static_cast<std::size_t>(layer.eventIdx)];
        r.eventGain = event.gain;
        r.reverbSend = event.reverbSend;
        r.muted = r.muted || event.muted;
    }
    if (block.eventCurveCount > 1) {
        if (!validEvent) {
            r.curveChanges = block.eventCurve != nullptr;
        } else if (const auto& curve = curves.For(block, layer.eventIdx); curve != block.eventCurve) {
            r.curveChanges = true;
            r.curve = curve;
        }
    }
    return r;
}

// The refresh of a block whose layer and event are as they were, renumbered: its fields as they are.
BlockRefresh IndicesOnly(const RenderBlock& block, int32_t index, int32_t eventIndex) {
    BlockRefresh r;
    r.start = block.start;
    r.originalStart = block.originalStart;
    r.duration = block.duration;
    r.group = block.group;
    r.normGain = block.normGain;
    r.muted = block.muted;
    r.eventIndex = eventIndex;
    r.resultIndex = index;
    r.baseGain = block.baseGain;
    r.eventGain = block.eventGain;
    r.reverbSend = block.reverbSend;
    return r;
}

bool RefreshChanges(const RenderBlock& block, const BlockRefresh& r) {
    return block.start != r.start || block.originalStart != r.originalStart || block.duration != r.duration ||
           block.group != r.group || block.normGain != r.normGain || block.muted != r.muted ||
           block.eventIndex != r.eventIndex || block.resultIndex != r.resultIndex || block.baseGain != r.baseGain ||
           block.eventGain != r.eventGain || block.reverbSend != r.reverbSend || r.curveChanges;
}

void ApplyRefresh(RenderBlock& block, BlockRefresh& r) {
    block.start = r.start;
    block.originalStart = r.originalStart;
    block.duration = r.duration;
    block.group = r.group;
    block.normGain = r.normGain;
    block.muted = r.muted;
    block.eventIndex = r.eventIndex;
    block.resultIndex = r.resultIndex;
    block.baseGain = r.baseGain;
    block.eventGain = r.eventGain;
    block.reverbSend = r.reverbSend;
    if (r.curveChanges) block.eventCurve = std::move(r.curve);
}

}  // namespace

void SyncRenderCacheWithResults() { SyncRenderCacheWithResults(nullptr, nullptr); }

void SyncRenderCacheWithResults(const UndoSnapshot* before, const UndoSnapshot* after) {
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    AppState& state = GetAppState();
    // Read through const access only: the lists stay tracked for the next undo capture.
    const std::vector<LayerResult>& layers = std::as_const(project.results).Items();
    const std::vector<Event>& events = std::as_const(project.events).Items();
    const auto layerCount = static_cast<int32_t>(layers.size());
    const auto eventCount = static_cast<int32_t>(events.size());
    const LiveLayers live(project, after);
    const SyncChanges changes = FindSyncChanges(live, events.size(), before, after);
    RemovedBlocks& store = GetRemovedBlocks();
    LayerLookup lookup(live);
    const auto stampOf = [&](std::size_t i) { return live.Stamp(i); };
    EventCurves curves(events);

    // 1. Read the live list (this thread is its only writer): what each block becomes.
    std::vector<uint8_t> hasBlock(layers.size(), 0);
    std::vector<uint8_t> eventTouched(events.size(), 0);
    bool outsideTouched = false;  // a block of no valid event changed
    std::vector<BlockRefresh> refreshes;
    std::vector<std::size_t> drops;                     // ascending
    std::vector<std::pair<std::size_t, RemovedBlock>> swaps;  // a kept block for a block that sounds otherwise
    std::set<int32_t> needed;                           // events whose layers need a render
    const auto touch = [&](int32_t e) {
        if (e >= 0 && e < eventCount) {
            eventTouched[static_cast<std::size_t>(e)] = 1;
        } else {
            outsideTouched = true;
        }
    };
    const std::vector<RenderBlock>& liveBlocks = engine.blocks;
    for (std::size_t k = 0; k < liveBlocks.size(); ++k) {
        const RenderBlock& block = liveBlocks[k];
        const int32_t index = lookup.Find(block.resultKey, block.resultIndex);
        if (index < 0) {
            drops.push_back(k);  // its layer is gone
            touch(block.eventIndex);
            continue;
        }
        const uint8_t layerChange = changes.layerChanged[static_cast<std::size_t>(index)];
        const bool layerChanged = layerChange != kUnchanged;
        const int32_t eventIdx = live.EventIdx(static_cast<std::size_t>(index));
        const bool eventChanged =
            eventIdx < 0 || eventIdx >= eventCount || changes.eventChanged[static_cast<std::size_t>(eventIdx)] != 0;
        if (!layerChanged && !eventChanged) {
            hasBlock[static_cast<std::size_t>(index)] = 1;  // nothing it was made from changed
            if (index != block.resultIndex || eventIdx != block.eventIndex) {
                // Renumbered alone (an earlier event deleted or brought back): only its indices change.
                BlockRefresh r = IndicesOnly(block, index, eventIdx);
                r.at = k;
                refreshes.push_back(std::move(r));
            }
            continue;
        }
        const LayerResult& layer = layers[static_cast<std::size_t>(index)];
        if (layerChange == kResounded && block.renderStamp != 0) {
            const uint64_t stamp = stampOf(static_cast<std::size_t>(index));
            if (stamp != block.renderStamp) {
                // The block sounds as the layer did before: the block kept for the layer as it is now
                // takes its place, or the layer is rendered again.
                RemovedBlock kept;
                touch(block.eventIndex);
                touch(layer.eventIdx);
                if (!store.Take(block.resultKey, stamp, kept)) {
                    drops.push_back(k);
                    if (layer.eventIdx >= 0) needed.insert(layer.eventIdx);
                    continue;
                }
                hasBlock[static_cast<std::size_t>(index)] = 1;
                BlockRefresh r = RefreshFor(engine, kept.block, layers, index, events, curves);
                ApplyRefresh(kept.block, r);
                StoreBlockGain(kept.block, kept.block.baseGain);
                kept.block.timelineScaled = false;
                swaps.emplace_back(k, std::move(kept));
                continue;
            }
        }
        hasBlock[static_cast<std::size_t>(index)] = 1;
        BlockRefresh r = RefreshFor(engine, block, layers, index, events, curves);
        if (RefreshChanges(block, r)) {
            touch(block.eventIndex);
            touch(r.eventIndex);
            r.at = k;
            refreshes.push_back(std::move(r));
        }
    }

    // 2. Layers without a block: their kept blocks come back, or their events are rendered.
    std::vector<RenderBlock> restored;
    std::vector<float> restoredFadeIns;
    std::vector<float> restoredFadeOuts;
    const auto withoutBlock = static_cast<std::size_t>(std::count(hasBlock.begin(), hasBlock.end(), uint8_t{0}));
    restored.reserve(withoutBlock);
    restoredFadeIns.reserve(withoutBlock);
    restoredFadeOuts.reserve(withoutBlock);
    RemovedBlock kept;  // each take writes it whole
    for (int32_t i = 0; i < layerCount; ++i) {
        const LayerResult& layer = layers[static_cast<std::size_t>(i)];
        if (hasBlock[static_cast<std::size_t>(i)] != 0 || !LayerRendersBlock(layer)) continue;
        if (store.Take(static_cast<uint32_t>(layer.id), stampOf(static_cast<std::size_t>(i)), kept)) {
            BlockRefresh r = RefreshFor(engine, kept.block, layers, i, events, curves);
            ApplyRefresh(kept.block, r);
            StoreBlockGain(kept.block, kept.block.baseGain);
            kept.block.timelineScaled = false;
            touch(layer.eventIdx);
            restored.push_back(std::move(kept.block));
            restoredFadeIns.push_back(kept.fadeIn);
            restoredFadeOuts.push_back(kept.fadeOut);
        } else if (layer.eventIdx >= 0) {
            needed.insert(layer.eventIdx);
        }
    }

    // 3. Write the live list in place, a few blocks per hold of the engine mutex: the refreshes, the
    // blocks taken back for blocks that sound otherwise, then the drops (each filled by the last block).
    std::vector<RemovedBlock> leaving;
    leaving.reserve(swaps.size() + drops.size());
    for (std::size_t first = 0; first < refreshes.size(); first += kRefreshBatch) {
        {
            EngineHold hold(engine);
            const std::size_t last = std::min(refreshes.size(), first + kRefreshBatch);
            for (std::size_t i = first; i < last; ++i) ApplyRefresh(engine.blocks[refreshes[i].at], refreshes[i]);
        }
        LeaveEngineMutexFree();
    }
    for (std::size_t first = 0; first < swaps.size(); first += kSyncBatch) {
        {
            EngineHold hold(engine);
            const std::size_t last = std::min(swaps.size(), first + kSyncBatch);
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t k = swaps[i].first;
                RemovedBlock& out = leaving.emplace_back();
                MoveAssignRenderBlock(out.block, std::move(engine.blocks[k]));
                MoveAssignRenderBlock(engine.blocks[k], std::move(swaps[i].second.block));
                if (k < engine.blockFadeIns.size()) {
                    out.fadeIn = engine.blockFadeIns[k];
                    engine.blockFadeIns[k] = swaps[i].second.fadeIn;
                }
                if (k < engine.blockFadeOuts.size()) {
                    out.fadeOut = engine.blockFadeOuts[k];
                    engine.blockFadeOuts[k] = swaps[i].second.fadeOut;
                }
            }
        }
        LeaveEngineMutexFree();
    }
    for (std::size_t done = 0; done < drops.size();) {
        {
            EngineHold hold(engine);
            std::vector<RenderBlock>& blocks = engine.blocks;
            const bool fadesParallel =
                engine.blockFadeIns.size() == blocks.size() && engine.blockFadeOuts.size() == blocks.size();
            for (std::size_t n = 0; n < kSyncBatch && done < drops.size(); ++n, ++done) {
                // From the back: every block after this one still to drop has gone, so the last block is kept.
                const std::size_t k = drops[drops.size() - 1 - done];
                const std::size_t lastIndex = blocks.size() - 1;
                RemovedBlock& out = leaving.emplace_back();
                MoveAssignRenderBlock(out.block, std::move(blocks[k]));
                if (k < engine.blockFadeIns.size()) out.fadeIn = engine.blockFadeIns[k];
                if (k < engine.blockFadeOuts.size()) out.fadeOut = engine.blockFadeOuts[k];
                if (k != lastIndex) {
                    MoveAssignRenderBlock(blocks[k], std::move(blocks[lastIndex]));
                    if (fadesParallel) {
                        engine.blockFadeIns[k] = engine.blockFadeIns[lastIndex];
                        engine.blockFadeOuts[k] = engine.blockFadeOuts[lastIndex];
                    }
                }
                blocks.pop_back();
                if (fadesParallel) {
                    engine.blockFadeIns.pop_back();
                    engine.blockFadeOuts.pop_back();
                } else {
                    if (engine.blockFadeIns.size() > blocks.size()) engine.blockFadeIns.resize(blocks.size());
                    if (engine.blockFadeOuts.size() > blocks.size()) engine.blockFadeOuts.resize(blocks.size());
                }
            }
            engine.blockCount.store(static_cast<int32_t>(blocks.size()));
        }
        LeaveEngineMutexFree();
    }
    KeepRemovedBlocks(engine, leaving);
    if (!restored.empty()) {
        const std::vector<RenderBlock>& blocks = engine.blocks;
        const bool fadesParallel =
            engine.blockFadeIns.size() == blocks.size() && engine.blockFadeOuts.size() == blocks.size();
        if (blocks.capacity() - blocks.size() >= restored.size() &&
            (!fadesParallel || (engine.blockFadeIns.capacity() - blocks.size() >= restored.size() &&
                                engine.blockFadeOuts.capacity() - blocks.size() >= restored.size()))) {
            // Room enough: appended in place, a few per hold (no block of the list moves).
            PrefaultBlockRoom(engine, restored.size());
            for (std::size_t first = 0; first < restored.size(); first += kSyncBatch) {
                {
                    EngineHold hold(engine);
                    const std::size_t last = std::min(restored.size(), first + kSyncBatch);
                    for (std::size_t i = first; i < last; ++i) {
                        MoveAssignRenderBlock(engine.blocks.emplace_back(), std::move(restored[i]));
                        if (fadesParallel) {
                            engine.blockFadeIns.push_back(restoredFadeIns[i]);
                            engine.blockFadeOuts.push_back(restoredFadeOuts[i]);
                        }
                    }
                    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
                }
                LeaveEngineMutexFree();
            }
        } else {
            AppendBlockList(engine, restored, restoredFadeIns, restoredFadeOuts);
        }
    }

    // 4. The gains of every event whose blocks changed start again from their base gains (the quick
    // normalisation then treats those events as a render does); the other blocks keep theirs.
    const bool anyTouched =
        outsideTouched || std::any_of(eventTouched.begin(), eventTouched.end(), [](uint8_t t) { return t != 0; });
    if (anyTouched) {
        for (RenderBlock& block : engine.blocks) {
            const bool touched = block.eventIndex >= 0 && block.eventIndex < eventCount
                                     ? eventTouched[static_cast<std::size_t>(block.eventIndex)] != 0
                                     : outsideTouched;
            if (!touched) continue;
            StoreBlockGain(block, block.baseGain);
            block.timelineScaled = false;
        }
    }

    // 5. What no kept block could bring back is rendered: event by event, or as one rebuild of the whole
    // cache when more than a quarter of the events need it.
    if (static_cast<int32_t>(needed.size()) > std::max(10, eventCount / 4)) {
        state.busyJob.renderCacheStale.store(true);
    } else {
        const std::vector<int32_t>* ids = needed.empty() && live.AllFromSnapshot() ? live.SnapshotIds() : nullptr;
        for (const int32_t e : needed) RerenderEvent(e);
        CountGroupTracks(project.trackGroups, project.results);
        NormaliseBlockGains(engine, false);
        CheckRenderCacheIntegrityAsWriter(engine, project, ids);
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
    std::array<float, 256>& intGain = layer.intGain.Write();
    for (int32_t i = 0; i < 256; ++i) {
        const float u = ClampFloat((static_cast<float>(i) / 255.0f * layer.duration + (layer.startTime - evStart)) /
                                       eventLength,
                                   0.0f, 1.0f);
        float g = CurveAt(event.intensity, u) * event.intensityScale;
        if (event.hasTraceGain) {
            g *= CurveAt(event.traceGain, u);
        }
        intGain[static_cast<std::size_t>(i)] = ClampFloat(g, 0.0f, 1.0f);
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
    KeepReplacedBlocks(engine, scratch->blocks, scratch->blockFadeIns, scratch->blockFadeOuts);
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
