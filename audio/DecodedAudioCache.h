#pragma once
// Mono or stereo stretches of sound files decoded at the engine's rate, kept for the renderer, which asks
// for the same stretches again and again (GetDecodedAudio). Multichannel layers that keep their speaker
// layout read through ReadSourceRegion instead.
//
// One process-wide DecodedAudioCache holds each source's decoded samples once, as shared, immutable
// entries: pages of 65,536 frames at the file's rate, shaped as the request asks (mono or stereo, by the
// channel-order preference and the file's interpretation), and the file's facts. A request is put
// together from the pages that hold its stretch and resampled when asked for another rate; whatever
// stretches the layers ask for, a file is held at most once per shape, so the memory follows the
// library, not the number of builds. The stretches put together are kept too, so that the same request
// again costs one copy, but together they hold at most twice the bytes of the pages. The file's modification time and size are part of the keys: a file
// written again is read again. Files of a lossy codec, whose samples depend on where a read starts, keep
// an entry per stretch as it was asked for. Its mutex guards the map and the recency list only: a file is
// never opened, decoded or resampled under it, and a hit takes a reference to the entry under the lock
// and copies the samples after releasing it. The cache is bounded in bytes: the smaller of 2 GiB and an
// eighth of the machine's memory. When an insert would pass the budget the least recently used entries
// go first; a hit counts as a use.
//
// Failure is a false result, never an exception or a message. A failure is not cached, so a file that
// cannot be read is tried again at every request.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct DecodedAudio {
    std::vector<float> left;   // mono signal, or the left channel
    std::vector<float> right;  // right channel; empty when not stereo
    uint8_t stereo = 0;        // the entry holds two channels
    int32_t sampleRate = 0;    // rate of the samples held (the requested rate once resampled)
    int32_t frameCount = 0;    // samples in left
    // The facts entry of a source (no samples): its frames by the header, and whether it is held in pages.
    int64_t fileFrames = 0;
    uint8_t paged = 0;
};

// Frames of one page of a source, at the file's rate.
inline constexpr int64_t kDecodedAudioPageFrames = int64_t{1} << 16;
// The cache takes at most this fraction of the machine's memory (1 ÷ 8).
inline constexpr uint64_t kDecodedAudioMemoryShare = 8;

// What an entry costs in memory: its sample storage and bookkeeping.
std::size_t DecodedAudioBytes(const DecodedAudio& audio);

class DecodedAudioCache {
public:
    // The fixed budget; the process-wide cache takes DefaultDecodedAudioBudget().
    static constexpr std::size_t kDefaultByteBudget = std::size_t{2} << 30;

    explicit DecodedAudioCache(std::size_t byteBudget = kDefaultByteBudget) : budget_(byteBudget) {}
    DecodedAudioCache(const DecodedAudioCache&) = delete;
    DecodedAudioCache& operator=(const DecodedAudioCache&) = delete;

    // The entry under `key`, marked as the most recently used; null on a miss.
    std::shared_ptr<const DecodedAudio> Find(std::string_view key);

    // Stores the entry under `key` as the most recently used, replacing one stored meanwhile, after
    // evicting the least recently used entries until it fits the budget (stretches first, then the
    // others). An entry larger than the whole budget is not stored. The evicted entries are released
    // after the lock.
    void Insert(std::string_view key, std::shared_ptr<const DecodedAudio> audio);
    // The same for a stretch put together from pages: the stretches together hold at most kStretchShare
    // times the bytes of the other entries (the least recently used stretches make room, and a stretch
    // that cannot fit is not stored), so that they follow the pages held, not the number of requests.
    void InsertStretch(std::string_view key, std::shared_ptr<const DecodedAudio> audio);
    static constexpr std::size_t kStretchShare = 2;

    // Empties the cache (a new project starts).
    void Clear();

    // A smaller budget evicts at once.
    void SetByteBudget(std::size_t bytes);
    std::size_t ByteBudget() const;

    std::size_t EntryCount() const;
    std::size_t BytesHeld() const;
    // Whether `key` is held, without counting as a use.
    bool Contains(std::string_view key) const;

private:
    struct Slot {
        std::string key;
        std::shared_ptr<const DecodedAudio> audio;
        std::size_t bytes = 0;
        bool stretch = false;  // in stretches_, else in order_
    };
    using Order = std::list<Slot>;  // most recently used first

    void Store(std::string_view key, std::shared_ptr<const DecodedAudio> audio, bool stretch);
    // Drops the least recently used entry of `order` into `released`. Locked.
    void Drop(Order& order, std::vector<std::shared_ptr<const DecodedAudio>>& released);
    // The bytes the stretches may hold beside the other entries. Locked.
    std::size_t StretchRoom() const { return kStretchShare * (held_ - stretchHeld_); }
    // Drops least recently used entries into `released` until `incoming` more bytes fit, and stretches
    // until they fit their room. Locked.
    void EvictFor(std::size_t incoming, std::vector<std::shared_ptr<const DecodedAudio>>& released);

    mutable std::mutex mutex_;
    Order order_;
    Order stretches_;
    std::unordered_map<std::string_view, Order::iterator> index_;  // views into the slots' keys
    std::size_t budget_;
    std::size_t held_ = 0;
    std::size_t stretchHeld_ = 0;  // of held_
};

// The budget for a machine of `physicalBytes` of memory: the smaller of the fixed budget and its share
// (the fixed budget when the memory is not known, 0).
std::size_t DecodedAudioBudgetFor(uint64_t physicalBytes);
// The budget for this machine.
std::size_t DefaultDecodedAudioBudget();

// The process-wide cache the renderer reads through GetDecodedAudio, with DefaultDecodedAudioBudget().
DecodedAudioCache& GetDecodedAudioCache();

// Empties the process-wide cache; a new project calls it.
void ClearDecodedAudioCache();

// A stretch of the file at `path` from `start` for `duration` seconds (at most 600 s, and never past the
// file's end) at `targetRate`, mono or stereo, from the cache or decoded on a miss. `left` and `right` are
// replaced; `rate` receives the rate of what was delivered and `stereo` whether `right` holds a channel.
//
// Stereo is delivered when it was requested of a file with two channels or a known speaker layout that
// is neither Discrete nor ambisonic, folded to two channels by the speakers' roles. Mono is the fold by
// roles mixed down for a known layout of more than two channels, else the plain channel average. An
// ambisonic file always comes back as stereo, W ± Y at -3 dB (after B-format files are brought into
// AmbiX order). A start at or past the file's end fails: the file may have been shortened since the
// layer was placed, and its head is not what the layer plays. True when audio was delivered.
bool GetDecodedAudio(const std::string& path, float start, float duration, int32_t targetRate, bool stereoRequested,
                     std::vector<float>& left, std::vector<float>& right, int32_t& rate, uint8_t& stereo);

// The same stretch as GetDecodedAudio, as the cache's own immutable entry (from the cache or put
// together on a miss and stored when it fits beside the pages), so that a caller that only reads the
// samples copies nothing. Null when no audio was delivered.
std::shared_ptr<const DecodedAudio> GetDecodedAudioShared(const std::string& path, float start, float duration,
                                                          int32_t targetRate, bool stereoRequested);

// Folds `frames` interleaved frames of `channels` channels to two by speaker role: L and R to their side,
// C to both at -3 dB, LFE dropped, surrounds and heights to their side at -3 dB, a channel of no known
// role (or beyond `roles`) to both at full level. `left` and `right` are resized to `frames` and zeroed
// first.
void FoldToStereoByRoles(const float* interleaved, int64_t frames, int32_t channels, const std::vector<int32_t>& roles,
                         std::vector<float>& left, std::vector<float>& right);
