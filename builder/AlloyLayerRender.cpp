/*
 * Renders a layer from up to four sources into a block and keeps the result in a
 * least-recently-used cache. RenderAlloyLayer asks the cache first and on a miss picks a front end
 * by alloyAlgo. Each front end supplies only a generator; RunFrontEnd does the shared work around
 * it: loading the sources, running the generator per side, fixing the length, matching the level
 * and fading. The finished samples then move into a cache entry that the block shares, so block
 * and cache read the same memory. Source buffers belong to the thread, while the cache is common
 * to all threads and guarded by its mutex.
 */
#include "builder/AlloyLayerRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/AlloyBandMosaic.h"
#include "audio/AlloyCrossSynthesis.h"
#include "audio/AlloyTransfer.h"
#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/Resample.h"
#include "model/BackgroundRelease.h"
#include "model/LayerResult.h"

namespace {

// Counts capacity, not size, because that is the memory the vectors hold. A 30 s stereo entry at
// 48 kHz takes 1,440,000 × 2 × 4 bytes, about 11.5 MB, plus the struct.
std::size_t EntryBytes(const AlloyRenderEntry& entry) {
    return (entry.samplesL.capacity() + entry.samplesR.capacity()) * sizeof(float) + sizeof(AlloyRenderEntry);
}

// Whole frames in the layer, or 0 when there is less than one or more than an int32_t holds. The
// range is tested on the double, since converting an out-of-range value is undefined. At 48 kHz,
// 1.5 s gives 72000 and 0.00001 s gives 0.
int32_t LayerFrames(const LayerResult& layer, int32_t rate) {
    const double frames = std::trunc(static_cast<double>(rate) * layer.duration);
    return frames < 1.0 || frames > 2147483647.0 ? 0 : static_cast<int32_t>(frames);
}

// Whether every valid slot holds the same bits on both sides (mono sources of a stereo layer). The
// generators read a side only through its slots, so such a right side comes out as the left one.
bool SidesIdentical(const AlloySourceBuffers& sources) {
    for (std::size_t s = 0; s < 4; ++s) {
        if (!sources.valid[s]) {
            continue;
        }
        const std::vector<float>& left = sources.left[s];
        const std::vector<float>& right = sources.right[s];
        // Sizes are compared first so that memcmp never reads past the shorter side. Comparing
        // bits makes 0.0 and -0.0 differ, which only costs a second generator run.
        if (left.size() != right.size() ||
            (!left.empty() && std::memcmp(left.data(), right.data(), left.size() * sizeof(float)) != 0)) {
            return false;
        }
    }
    return true;
}

// The block's samples from one generator run per side (one run when both sides read the same sources);
// false when the sources cannot be loaded.
// The source buffers are kept per thread for the next layer, emptied first (a fresh buffer would fault in
// page by page again); past 32 MiB together (a stereo layer of about 20 s at 48 kHz from four sources)
// they are freed after the layer, so that a render thread holds no long layer's sources for its life.
AlloySourceBuffers& ThreadSourceBuffers() {
    // One set per thread: a second call on the same thread empties the buffers that the first
    // caller still refers to. clear() keeps the capacity, which is what makes the reuse
    // worthwhile.
    thread_local AlloySourceBuffers sources;
    for (std::size_t s = 0; s < 4; ++s) {
        sources.left[s].clear();
        sources.right[s].clear();
    }
    sources.valid = {};
    sources.frames = 0;
    sources.stereo = 0;
    return sources;
}

void TrimThreadSourceBuffers(AlloySourceBuffers& sources) {
    // The limit is in floats: 8,388,608 of them at 4 bytes each are 32 MiB, summed over the
    // capacities of all eight vectors.
    constexpr std::size_t kKeptFloats = std::size_t{8} << 20;
    std::size_t kept = 0;
    for (std::size_t s = 0; s < 4; ++s) kept += sources.left[s].capacity() + sources.right[s].capacity();
    if (kept <= kKeptFloats) return;
    for (std::size_t s = 0; s < 4; ++s) {
        // Swapping with an empty temporary frees the memory; clear() would keep it.
        std::vector<float>().swap(sources.left[s]);
        std::vector<float>().swap(sources.right[s]);
    }
}

// `generate` is called as generate(sources, side, out) and may leave `out` at any length, as it is
// padded or cut afterwards. When loading fails, the block is left untouched.
template <typename Generate>
bool RunFrontEnd(const LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block, Generate generate) {
    AlloySourceBuffers& sources = ThreadSourceBuffers();
    // Trims on each way out, including a failed load and an exception from the generator.
    struct Trim {
        AlloySourceBuffers& sources;
        ~Trim() { TrimThreadSourceBuffers(sources); }
    } trim{sources};
    if (!LoadLayerSources(layer, rate, stereo, sources)) {
        return false;
    }
    const int32_t frames = sources.frames;
    // This reflects the stereo request, not the files: LoadLayerSources sets it even when all
    // sources are mono, having copied left to right.
    const bool twoSides = sources.stereo != 0;
    std::vector<float>& left = block.samplesL.Write();
    generate(sources, AlloySide::Left, left);
    if (twoSides && SidesIdentical(sources)) {
        // The copy is taken before level matching and fades, so both sides enter those steps
        // equal.
        block.samplesR.Write().assign(left.begin(), left.end());
    } else if (twoSides) {
        generate(sources, AlloySide::Right, block.samplesR.Write());
    } else {
        block.samplesR.Reset();
    }
    // The steps below get bare pointers and a frame count, so each side must hold exactly `frames`
    // samples. Short output is filled with silence.
    left.resize(static_cast<std::size_t>(frames), 0.0f);
    float* right = nullptr;
    if (twoSides) {
        std::vector<float>& rightSamples = block.samplesR.Write();
        rightSamples.resize(static_cast<std::size_t>(frames), 0.0f);
        right = rightSamples.data();
    }
    block.stereo = twoSides;
    block.sampleCount = frames;
    // Matching comes before the fades, so it works on the sound with its edges still at full
    // level.
    MatchLevelToSources(sources, left.data(), right, frames, twoSides);
    ApplyRaisedCosineFades(layer, rate, left.data(), right, frames, twoSides);
    return true;
}

// Derives the generator settings for algorithms 1 and 3, which differ here only in transferScale.
// With morph 0.5, scale 0.2 and depth 0.1, transfer is 0.2 and layering 0.25. Only morph is
// clamped; the layer's own depth and micro pitch are added as they are.
AlloyTransferParams TransferParams(const LayerResult& layer, int32_t rate, int32_t frames, float transferScale) {
    const float m = std::clamp(layer.alloyMorph, 0.0f, 1.0f);
    AlloyTransferParams params;
    params.morph = m;
    params.transfer = transferScale * m + layer.alloyTransferDepth;
    params.layering = 0.2f * m + 0.15f;
    // The attack is capped at a quarter of the layer: 0.05 s at 48 kHz asks for 2400 frames, but a
    // layer of 4800 frames gets 1200.
    params.attack = std::min(frames / 4, static_cast<int32_t>(static_cast<float>(rate) * layer.alloyAttackGraft));
    params.drift = 0.02f * m + layer.alloyMicroPitch;
    return params;
}

}  // namespace

std::shared_ptr<const AlloyRenderEntry> AlloyRenderCache::Find(uint32_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
        ++misses_;
        return nullptr;
    }
    ++hits_;
    // splice relinks the node without copying it, so the iterators stored in index_ stay valid.
    order_.splice(order_.begin(), order_, found->second);
    // The caller shares ownership, so the entry outlives a later eviction for as long as it is in
    // use.
    return found->second->entry;
}

// Call with mutex_ held. Drops entries from the old end until `incoming` fits: with a budget of
// 100, 90 held and 20 incoming, it stops once 80 or less is held. Entries are handed to
// `released`, so their memory is freed after the caller unlocks.
void AlloyRenderCache::EvictFor(std::size_t incoming, std::vector<std::shared_ptr<const AlloyRenderEntry>>& released) {
    while (!order_.empty() && held_ + incoming > budget_) {
        Slot& last = order_.back();
        held_ -= last.bytes;
        // The key is read from the slot, so the index entry goes before pop_back destroys that
        // slot.
        index_.erase(last.key);
        released.push_back(std::move(last.entry));
        order_.pop_back();
    }
}

void AlloyRenderCache::Insert(uint32_t key, std::shared_ptr<const AlloyRenderEntry> entry) {
    if (!entry) {
        return;
    }
    const std::size_t bytes = EntryBytes(*entry);
    std::vector<std::shared_ptr<const AlloyRenderEntry>> released;  // freed after the lock
    // Declared after `released` because locals are destroyed in reverse order: the lock opens
    // first, then the samples are freed.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    // The old entry leaves before space is counted, so replacing a key does not evict others to
    // make room for both versions. It is gone even if the new entry turns out too large.
    if (found != index_.end()) {
        held_ -= found->second->bytes;
        released.push_back(std::move(found->second->entry));
        order_.erase(found->second);
        index_.erase(found);
    }
    // Checked before EvictFor, which would otherwise empty the whole cache for an entry that can
    // never fit.
    if (bytes > budget_) {
        released.push_back(std::move(entry));
        return;
    }
    EvictFor(bytes, released);
    order_.push_front(Slot{key, std::move(entry), bytes});
    index_[key] = order_.begin();
    held_ += bytes;
}

void AlloyRenderCache::Retain(const std::unordered_set<uint32_t>& liveKeys) {
    std::vector<std::shared_ptr<const AlloyRenderEntry>> released;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = order_.begin(); it != order_.end();) {
        if (liveKeys.count(it->key) == 0) {
            held_ -= it->bytes;
            index_.erase(it->key);
            released.push_back(std::move(it->entry));
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

void AlloyRenderCache::Clear() {
    // The rendered layers it held are freed beside the caller (the frame that replaces a project).
    struct Dropped {
        // The index holds iterators into this list, so the two are swapped out together under one
        // lock.
        Order order;
        decltype(index_) index;
    } dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.order.swap(order_);
        dropped.index.swap(index_);
        // Budget and hit counts survive a clear; only the contents and their byte total are reset.
        held_ = 0;
    }
    ReleaseInBackground(std::move(dropped));
}

void AlloyRenderCache::SetByteBudget(std::size_t bytes) {
    std::vector<std::shared_ptr<const AlloyRenderEntry>> released;
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = bytes;
    // With nothing incoming, this trims to the new budget at once; a budget of 0 empties the
    // cache.
    EvictFor(0, released);
}

std::size_t AlloyRenderCache::BytesHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::size_t AlloyRenderCache::EntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

// Unlike Find, this changes neither the recency order nor the counters.
bool AlloyRenderCache::Contains(uint32_t key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.count(key) != 0;
}

uint64_t AlloyRenderCache::Hits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
}

uint64_t AlloyRenderCache::Misses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return misses_;
}

AlloyRenderCache& GetAlloyRenderCache() {
    static AlloyRenderCache cache;
    return cache;
}

void ClearAlloyRenderCache() { GetAlloyRenderCache().Clear(); }

bool LoadFittedSource(int32_t frames, int32_t rate, const std::string& path, float offset, float duration,
                      std::vector<float>* left, std::vector<float>* right, bool stereo) {
    if (path.empty() || left == nullptr || right == nullptr) {
        return false;
    }
    int32_t deliveredRate = 0;
    uint8_t decodedStereo = 0;
    // An empty decode counts as a failure, since there is nothing to loop.
    if (!GetDecodedAudio(path, offset, duration, rate, stereo, *left, *right, deliveredRate, decodedStereo) ||
        left->empty()) {
        return false;
    }
    LoopToLength(frames, rate, *left);
    if (stereo && decodedStereo != 0 && !right->empty()) {
        LoopToLength(frames, rate, *right);
    } else {
        right->clear();
    }
    return true;
}

bool LoadLayerSources(const LayerResult& layer, int32_t rate, bool stereo, AlloySourceBuffers& out) {
    const int32_t frames = LayerFrames(layer, rate);
    out.frames = frames;
    if (frames < 1) {
        return false;
    }
    struct Request {
        const std::string* path;
        float offset;
        float duration;
    };
    // Slot order is fixed: own sound, mid, high, envelope. The check for a usable source and the
    // phase seeds rely on these positions.
    const Request requests[4] = {{&layer.filepath, layer.sourceOffset, layer.sourceDuration},
                                 {&layer.alloyMid.filepath, layer.alloyMid.offset, layer.alloyMid.duration},
                                 {&layer.alloyHigh.filepath, layer.alloyHigh.offset, layer.alloyHigh.duration},
                                 {&layer.alloyEnv.filepath, layer.alloyEnv.offset, layer.alloyEnv.duration}};
    for (std::size_t s = 0; s < 4; ++s) {
        out.valid[s] = LoadFittedSource(frames, rate, *requests[s].path, requests[s].offset, requests[s].duration,
                                        &out.left[s], &out.right[s], stereo)
                           ? 1
                           : 0;
    }
    if (!out.valid[0] && !out.valid[1] && !out.valid[2]) {
        return false;  // an envelope alone gives nothing to shape
    }
    out.stereo = stereo ? 1 : 0;
    // Brings every left side to `frames` samples. Left is settled first because a missing right
    // side is copied from it; for a missing source that copy is silence too.
    for (std::size_t s = 0; s < 4; ++s) {
        if (!out.valid[s] || out.left[s].size() != static_cast<std::size_t>(frames)) {
            out.left[s].assign(static_cast<std::size_t>(frames), 0.0f);
        }
        if (stereo && out.right[s].size() != static_cast<std::size_t>(frames)) {
            out.right[s] = out.left[s];
        }
    }
    return true;
}

bool RenderAlloyFrontEnd0(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block) {
    AlloyCrossSynthesisPlan plan;
    // Tested before any source is decoded, so an unusable plan costs no loading.
    if (!plan.Valid()) {
        return false;
    }
    return RunFrontEnd(layer, rate, stereo, block, [&](const AlloySourceBuffers& sources, AlloySide side,
                                                       std::vector<float>& out) {
        AlloyCrossSynthesisParams params;
        params.morph = std::clamp(layer.alloyMorph, 0.0f, 1.0f);
        const std::string* paths[3] = {&layer.filepath, &layer.alloyMid.filepath, &layer.alloyHigh.filepath};
        const std::string* ids[3] = {&layer.fileId, &layer.alloyMid.fileId, &layer.alloyHigh.fileId};
        // Only the three sounding slots get a seed; the envelope has none. Nothing here depends on
        // the side, so left and right get equal seeds.
        for (std::size_t s = 0; s < 3; ++s) {
            params.phaseSeeds[s] = sources.valid[s] && !paths[s]->empty()
                                       ? AlloyPhaseSeed(layer.sourceOffset, SoundSeedName(*ids[s], *paths[s]))
                                       : 0.0f;
        }
        RenderAlloyKind0(plan, layer, sources.frames, rate, sources, side, params, out);
    });
}

bool RenderAlloyFrontEnd1(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block) {
    return RunFrontEnd(layer, rate, stereo, block, [&](const AlloySourceBuffers& sources, AlloySide side,
                                                       std::vector<float>& out) {
        RenderAlloyKind1(layer, sources.frames, rate, sources, side, TransferParams(layer, rate, sources.frames, 0.2f),
                         out);
    });
}

bool RenderAlloyFrontEnd2(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block) {
    const int32_t bands = std::clamp(layer.alloyFilterBands, 4, 24);
    // The top edge is 90% of half the rate, at most 16 kHz: 16000 Hz at a rate of 48000, but 14400
    // Hz at 32000.
    const std::vector<float> crossovers = AlloyBandCrossovers(bands, 200.0, std::min(0.9 * rate / 2.0, 16000.0));
    // Lives outside the generator so that the right side reuses the weights computed for the left.
    std::vector<float> weight;
    return RunFrontEnd(layer, rate, stereo, block, [&](const AlloySourceBuffers& sources, AlloySide side,
                                                       std::vector<float>& out) {
        const int32_t n = sources.frames;
        if (weight.size() != static_cast<std::size_t>(n)) {
            weight.assign(static_cast<std::size_t>(n), 0.5f);
            if (layer.hasAlloyCurves) {
                for (int32_t i = 0; i < n; ++i) {
                    // Spreads the frames over curve positions 0 to 31, with the first frame at 0
                    // and the last at 31. The max keeps a one-frame layer from dividing by zero.
                    weight[static_cast<std::size_t>(i)] =
                        AlloyCurveAt(layer.alloyCurveA, static_cast<double>(i) / std::max(n - 1, 1) * 31.0);
                }
            }
        }
        RenderAlloyKind2(n, rate, bands, crossovers, weight, sources, side, out);
    });
}

bool RenderAlloyFrontEnd3(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block) {
    return RunFrontEnd(layer, rate, stereo, block, [&](const AlloySourceBuffers& sources, AlloySide side,
                                                       std::vector<float>& out) {
        RenderAlloyKind3(layer, sources.frames, rate, sources, side, TransferParams(layer, rate, sources.frames, 0.15f),
                         out);
    });
}

bool RenderAlloyLayer(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block) {
    const auto key = static_cast<uint32_t>(layer.id);
    // Read as signed, so key 0 and keys from 0x80000000 up bypass the cache; 0xFFFFFFFF, for
    // example, reads as -1.
    const bool cached = static_cast<int32_t>(key) >= 1;
    AlloyRenderCache& cache = GetAlloyRenderCache();
    if (cached) {
        // The key alone decides a hit; rate, stereo and the layer's settings are not compared.
        if (const std::shared_ptr<const AlloyRenderEntry> hit = cache.Find(key)) {
            // Read in place from the entry; a later write (EQ, pitch shift) copies first.
            block.samplesL.Share(hit, hit->samplesL);
            block.samplesR.Share(hit, hit->samplesR);
            block.stereo = hit->stereo != 0;
            block.sampleCount = hit->frames;
            return hit->frames > 0;
        }
    }
    bool ok = false;
    switch (layer.alloyAlgo) {
        case 1: ok = RenderAlloyFrontEnd1(layer, rate, stereo, block); break;
        case 2: ok = RenderAlloyFrontEnd2(layer, rate, stereo, block); break;
        case 3: ok = RenderAlloyFrontEnd3(layer, rate, stereo, block); break;
        default: ok = RenderAlloyFrontEnd0(layer, rate, stereo, block); break;
    }
    if (ok && cached && !block.samplesL.empty()) {
        // The entry takes the rendered samples and the block reads them from it: nothing is copied
        // (a later write to the block's samples copies them first).
        auto entry = std::make_shared<AlloyRenderEntry>();
        entry->samplesL = block.samplesL.Take();
        entry->samplesR = block.samplesR.Take();
        for (std::vector<float>* samples : {&entry->samplesL, &entry->samplesR}) {
            // Done before the block shares the vectors, because shrinking may move their storage.
            if (samples->capacity() != samples->size()) samples->shrink_to_fit();  // the budget counts capacity
        }
        entry->stereo = block.stereo ? 1 : 0;
        entry->frames = block.sampleCount;
        const std::shared_ptr<const AlloyRenderEntry> kept = std::move(entry);
        block.samplesL.Share(kept, kept->samplesL);
        block.samplesR.Share(kept, kept->samplesR);
        // The block already holds `kept`, so its samples stay alive even if the cache declines the
        // entry or evicts it later.
        cache.Insert(key, kept);
    }
    return ok;
}
