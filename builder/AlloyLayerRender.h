#pragma once
// Alloy layers (procMode 3): one sound synthesised from the layer's own sound and its three Alloy sources
// by the generator of the layer's algorithm, then matched to the level of its sources and faded at its
// edges. Synthesis is expensive, so every result is kept in the process-wide AlloyRenderCache under the
// low 32 bits of the layer's id and later renders of the same layer (cache rebuilds, lazy restores, undo)
// copy it from there.
//
// The cache's mutex guards its map, its recency list and its counters only: synthesis and the copies in
// and out run outside it, so two threads that miss the same key both synthesise and the later insert
// wins. No other lock is ever taken while it is held.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/BandEq.h"

struct LayerResult;
struct RenderBlock;

struct AlloyRenderEntry {
    std::vector<float> samplesL;
    std::vector<float> samplesR;
    uint8_t stereo = 0;
    int32_t frames = 0;
};

class AlloyRenderCache {
public:
    // About 23 layers of 30 s stereo at 48 kHz.
    static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;

    explicit AlloyRenderCache(std::size_t byteBudget = kDefaultByteBudget) : budget_(byteBudget) {}
    AlloyRenderCache(const AlloyRenderCache&) = delete;
    AlloyRenderCache& operator=(const AlloyRenderCache&) = delete;

    // The entry under `key`, marked most recently used; null on a miss. Counts a hit or a miss.
    std::shared_ptr<const AlloyRenderEntry> Find(uint32_t key);
    // Stores (or replaces) the entry under `key` as the most recently used, evicting the least recently
    // used entries until it fits the byte budget; an entry larger than the whole budget is not kept.
    void Insert(uint32_t key, std::shared_ptr<const AlloyRenderEntry> entry);
    // Drops every entry whose key is not in `liveKeys` (the keys of the project's layers).
    void Retain(const std::unordered_set<uint32_t>& liveKeys);
    void Clear();

    void SetByteBudget(std::size_t bytes);
    std::size_t BytesHeld() const;
    std::size_t EntryCount() const;
    bool Contains(uint32_t key) const;
    // Lookups answered and not answered since the cache was made (a miss leads to one synthesis).
    uint64_t Hits() const;
    uint64_t Misses() const;

private:
    struct Slot {
        uint32_t key = 0;
        std::shared_ptr<const AlloyRenderEntry> entry;
        std::size_t bytes = 0;
    };
    using Order = std::list<Slot>;  // most recently used first

    void EvictFor(std::size_t incoming, std::vector<std::shared_ptr<const AlloyRenderEntry>>& released);

    mutable std::mutex mutex_;
    Order order_;
    std::unordered_map<uint32_t, Order::iterator> index_;
    std::size_t budget_;
    std::size_t held_ = 0;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
};

AlloyRenderCache& GetAlloyRenderCache();
void ClearAlloyRenderCache();

// The layer's Alloy audio into the block's samplesL/samplesR, stereo and sampleCount: from the cache, or
// synthesised by the front end of alloyAlgo (1, 2, 3; any other value is algorithm 0) and then stored.
// Layers whose key, read as a signed number, is below 1 are neither looked up nor stored. False when no
// source among the layer's own sound, "alloyMid" and "alloyHigh" is readable, the layer is shorter than
// one sample, or a cached entry holds no frames.
bool RenderAlloyLayer(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block);

// The four sources at `rate`, each fitted to trunc(rate × duration) frames; a missing one is zeros with
// its flag cleared, a mono source of a stereo layer is copied to the right. False when none of slots 0..2
// is valid or the layer is shorter than one frame.
bool LoadLayerSources(const LayerResult& layer, int32_t rate, bool stereo, AlloySourceBuffers& out);

// One source stretch decoded at `rate` and looped or cut to `frames`; the right output is emptied unless
// stereo was asked of a stereo decode. False for an empty path or a failed decode.
bool LoadFittedSource(int32_t frames, int32_t rate, const std::string& path, float offset, float duration,
                      std::vector<float>* left, std::vector<float>* right, bool stereo);

// The four front ends, one per algorithm.
bool RenderAlloyFrontEnd0(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block);
bool RenderAlloyFrontEnd1(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block);
bool RenderAlloyFrontEnd2(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block);
bool RenderAlloyFrontEnd3(LayerResult& layer, int32_t rate, bool stereo, RenderBlock& block);
