#include "model/Undo.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "model/BackgroundRelease.h"
#include "model/LayerStamp.h"

namespace {

UndoHistory g_history;

// Floats compare by their bits: a restored layer is exactly the one captured (NaN, -0 included).
bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

template <typename T, std::size_t N>
bool SameArray(const std::array<T, N>& a, const std::array<T, N>& b) {
    return std::memcmp(a.data(), b.data(), sizeof(T) * N) == 0;
}

// By bits as well; a snapshot's copy shares its curves with the live layer, which the first test finds.
template <std::size_t N>
bool SameArray(const GainCurve<N>& a, const GainCurve<N>& b) {
    return a == b;
}

bool SameAlloySource(const AlloySource& a, const AlloySource& b) {
    return a.filepath == b.filepath && a.fileId == b.fileId && SameBits(a.offset, b.offset) &&
           SameBits(a.duration, b.duration) && a.name == b.name;
}

bool SameHistoryEntry(const LayerHistoryEntry& a, const LayerHistoryEntry& b) {
    return a.name == b.name && a.filepath == b.filepath && a.fileId == b.fileId &&
           SameBits(a.sourceOffset, b.sourceOffset) && SameBits(a.sourceDuration, b.sourceDuration) &&
           SameBits(a.fadeIn, b.fadeIn) && SameBits(a.fadeOut, b.fadeOut) &&
           SameBits(a.audioSyncOffset, b.audioSyncOffset);
}

#if defined(__x86_64__) && defined(__GLIBCXX__)
// SameLayer and SameEventBits below name every field; a field added to the layer or event record must be
// added there too, or snapshots would share a layer or event that differs in it.
static_assert(sizeof(LayerResultFields) == 768, "the layer record changed: compare the new field in SameLayer");
static_assert(sizeof(AlloySource) == 104 && sizeof(LayerHistoryEntry) == 120 && sizeof(FillChunk) == 12,
              "a layer sub-record changed: compare the new field in SameLayer");
static_assert(sizeof(EventFields) == 4768, "the event record changed: compare the new field in SameEventBits");
#endif

template <std::size_t N>
bool SameText(const FixedText<N>& a, const FixedText<N>& b) {
    return std::memcmp(a.chars, b.chars, N) == 0;
}

bool SameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Keys to indices by open addressing in one array: built for every Undo and Redo that adds or removes
// elements, over as many entries as the project has layers, so it makes one allocation, not one a key.
class IndexTable {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    IndexTable() = default;
    explicit IndexTable(std::size_t count) { Reset(count); }

    // Empties the table, with room for `count` keys.
    void Reset(std::size_t count) {
        std::size_t capacity = 16;
        int bits = 4;
        while (capacity < count * 2) {
            capacity *= 2;
            ++bits;
        }
        slots_.assign(capacity, Slot{0, kNone});  // first: a failed allocation leaves the table as it was
        shift_ = 64 - bits;
        mask_ = capacity - 1;
    }

    // Adds the key; false, leaving the first index in place, when it is there already.
    bool Insert(int64_t key, std::size_t index) {
        for (std::size_t s = Home(key);; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.index == kNone) {
                slot = Slot{key, index};
                return true;
            }
            if (slot.key == key) {
                return false;
            }
        }
    }

    // The index given with the key, or kNone.
    std::size_t Find(int64_t key) const {
        for (std::size_t s = Home(key);; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.index == kNone || slot.key == key) {
                return slot.index;
            }
        }
    }

private:
    struct Slot {
        int64_t key;
        std::size_t index;
    };

    // Multiplicative hashing from the high bits: consecutive ids and aligned addresses spread alike.
    std::size_t Home(int64_t key) const {
        return static_cast<std::size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 0;
};

// How far past the last element found a capture looks for the next one before it searches the whole
// snapshot: the elements kept by a delete of every other event (or of any few in a row) are found there.
constexpr std::size_t kLookAhead = 4;

// Index of each layer id in a snapshot, built only when a layer is found neither at its own index nor
// within a few places after the layer found before it (the kept layers of a delete, closed up).
class SnapshotLookup {
public:
    explicit SnapshotLookup(const UndoSnapshot* snapshot) : snapshot_(snapshot) {}

    // The index in the snapshot of the layer with this id, or IndexTable::kNone.
    std::size_t Find(int32_t id, std::size_t hint) {
        if (snapshot_ == nullptr) {
            return IndexTable::kNone;
        }
        const auto& results = snapshot_->results;
        if (hint < results.size() && results[hint]->id == id) {
            next_ = hint + 1;
            return hint;
        }
        for (std::size_t at = next_; at < std::min(results.size(), next_ + kLookAhead); ++at) {
            if (results[at]->id == id) {
                next_ = at + 1;
                return at;
            }
        }
        if (!built_) {
            built_ = true;
            table_.Reset(results.size());
            for (std::size_t i = 0; i < results.size(); ++i) {
                table_.Insert(results[i]->id, i);
            }
        }
        const std::size_t found = table_.Find(id);
        if (found != IndexTable::kNone) {
            next_ = found + 1;
        }
        return found;
    }

private:
    const UndoSnapshot* snapshot_;
    std::size_t next_ = 0;
    bool built_ = false;
    IndexTable table_;
};

// Blocks handled per hold of the engine mutex while their curve links are cleared.
constexpr std::size_t kCurveClearBatch = 512;

// Clears every block's link to its event's intensity curve; the render-cache resynchronisation points
// them at the restored events again. A block owns its copy of the curve, so until its link is cleared
// it keeps playing the curve it had a moment ago: nothing it reads is freed. That lets the walk over the
// blocks (one cache miss each on a large cache) go in short holds of the mutex, with the audio thread
// let in between, instead of one long one. The curves given up are freed after the last hold.
void ClearBlockCurveLinks(AudioEngine& engine) {
    std::vector<std::shared_ptr<const EventCurveData>> released;
    released.reserve(static_cast<std::size_t>(std::max(0, engine.blockCount.load())) + kCurveClearBatch);
    for (std::size_t first = 0;; first += kCurveClearBatch) {
        {
            std::lock_guard<std::mutex> lock(engine.mutex);
            auto& blocks = engine.blocks;
            if (first >= blocks.size()) {
                break;
            }
            const std::size_t last = std::min(blocks.size(), first + kCurveClearBatch);
            for (std::size_t i = first; i < last; ++i) {
                if (blocks[i].eventCurve) {
                    released.push_back(std::move(blocks[i].eventCurve));
                }
            }
        }
        std::this_thread::yield();
    }
}

void MarkProjectChanged() {
    GetAppState().projectDirty = true;
}

// The last tracking id given to a snapshot; ids are never reused.
uint64_t g_lastTrackingId = 0;

template <typename T>
bool TrackedAgainst(const TrackedList<T>& list, const UndoSnapshot* base) {
    return base != nullptr && base->trackingId != 0 && !list.IsUntracked() && list.TrackingBase() == base->trackingId &&
           list.MarksComplete();
}

// Whether captures compare the elements they share unread (SetUndoTrackingChecks).
bool g_checkTracking = false;

[[noreturn]] void StopOnUnmarkedWrite(const char* what, std::size_t index) {
    std::fprintf(stderr,
                 "undo tracking: %s %zu differs from the snapshot copy it shares, but no write to it was marked "
                 "(a reference kept across an undo snapshot?)\n",
                 what, index);
    std::abort();
}

// The events. Tracked: an unmarked event is the base's copy at its index there (its own index unless
// events were removed since), shared unread; a marked one is compared with that copy. Untracked: each
// event is compared with the base's event at its own index, then with the few after the base event
// shared last, so that the events kept by a delete (closed up) share their copies; the base copies shared
// stay in order and each is shared once.
// `takeFrom` (the project itself, or null): the capture of the state an Undo or Redo replaces. The
// elements it copies anew are moved out of the lists instead of copied, since the step that follows
// writes every one of them over or removes it (a copy made now is in no other snapshot, so the step never
// keeps it as it is). Each index moved out is marked in `movedOut`.
struct TakeFrom {
    Project* project = nullptr;
    std::vector<uint8_t> eventsMovedOut;  // by index in the list
    std::vector<uint8_t> layersMovedOut;
};

std::shared_ptr<const Event> NewEventCopy(const TrackedList<Event>& events, TakeFrom* takeFrom, std::size_t i) {
    if (takeFrom != nullptr) {
        takeFrom->eventsMovedOut[i] = 1;
        return std::make_shared<const Event>(std::move(takeFrom->project->events.Unmarked(i)));
    }
    return std::make_shared<const Event>(events[i]);
}

void CaptureEvents(const Project& project, TakeFrom* takeFrom, const UndoSnapshot* shareWith, UndoSnapshot& snapshot) {
    const TrackedList<Event>& events = project.events;
    snapshot.events.reserve(events.size());
    if (takeFrom != nullptr) takeFrom->eventsMovedOut.assign(events.size(), 0);
    const bool tracked = TrackedAgainst(events, shareWith);
    const std::size_t baseSize = shareWith != nullptr ? shareWith->events.size() : 0;
    std::size_t next = 0;  // the base events before it are shared or passed over
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool inBase = i < baseSize;
        if (tracked) {
            const std::size_t b = events.BaseIndex(i);
            if (b < baseSize && !events.Touched(i)) {
                if (g_checkTracking && !SameEventBits(*shareWith->events[b], events[i])) StopOnUnmarkedWrite("event", i);
                snapshot.events.push_back(shareWith->events[b]);
            } else if (b < baseSize && SameEventBits(*shareWith->events[b], events[i])) {
                snapshot.events.push_back(shareWith->events[b]);
            } else {
                snapshot.events.push_back(NewEventCopy(events, takeFrom, i));
            }
            continue;
        }
        std::size_t shared = baseSize;
        if (inBase && i >= next && SameEventBits(*shareWith->events[i], events[i])) {
            shared = i;
        } else {
            for (std::size_t at = next; at < std::min(baseSize, next + kLookAhead); ++at) {
                if (at != i && SameEventBits(*shareWith->events[at], events[i])) {
                    shared = at;
                    break;
                }
            }
        }
        if (shared < baseSize) {
            snapshot.events.push_back(shareWith->events[shared]);
            next = shared + 1;
        } else {
            snapshot.events.push_back(NewEventCopy(events, takeFrom, i));
        }
    }
}

// Layer b of `base` into `snapshot`, its copy and stamp shared, at `place`.
void ShareLayer(const UndoSnapshot& base, std::size_t b, const LayerPlace& place, UndoSnapshot& snapshot) {
    snapshot.layerPlaces.push_back(place);
    snapshot.results.push_back(base.results[b]);
    snapshot.layerStamps.push_back(b < base.layerStamps.size() ? base.layerStamps[b] : LayerRenderStamp(*base.results[b]));
    snapshot.layerIds.push_back(b < base.layerIds.size() ? base.layerIds[b] : base.results[b]->id);
}

// A new copy of layer i into `snapshot`, stamped as it is made (the layer is in the cache then), with
// its place; moved out of the list when `takeFrom` is the project.
void CopyLayer(const TrackedList<LayerResult>& results, TakeFrom* takeFrom, std::size_t i, UndoSnapshot& snapshot) {
    const LayerResult& layer = results[i];
    snapshot.layerStamps.push_back(LayerRenderStamp(layer));
    snapshot.layerIds.push_back(layer.id);
    snapshot.layerPlaces.push_back(PlaceOf(layer));
    if (takeFrom != nullptr) {
        takeFrom->layersMovedOut[i] = 1;
        snapshot.results.push_back(std::make_shared<const LayerResult>(std::move(takeFrom->project->results.Unmarked(i))));
    } else {
        snapshot.results.push_back(std::make_shared<const LayerResult>(layer));
    }
}

// The layers. Tracked: nothing but appends and removals happened since the base, so the layer at index i
// is the base's layer at its base index (i unless layers were removed) unless marked. Untracked: each
// layer is compared with the layer of the same id in `shareWith`.
void CaptureLayers(const Project& project, TakeFrom* takeFrom, const UndoSnapshot* shareWith, UndoSnapshot& snapshot) {
    const TrackedList<LayerResult>& results = project.results;
    snapshot.results.reserve(results.size());
    snapshot.layerPlaces.reserve(results.size());
    snapshot.layerStamps.reserve(results.size());
    snapshot.layerIds.reserve(results.size());
    if (takeFrom != nullptr) takeFrom->layersMovedOut.assign(results.size(), 0);
    if (TrackedAgainst(results, shareWith)) {
        const auto& base = shareWith->results;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const LayerResult& layer = results[i];
            const std::size_t b = results.BaseIndex(i);
            if (b < base.size() && !results.Touched(i)) {
                // The layer's place is read here whether it was written or not (its writes go unmarked).
                if (g_checkTracking && !SameLayerButPlace(*base[b], layer)) StopOnUnmarkedWrite("layer", i);
                ShareLayer(*shareWith, b, PlaceOf(layer), snapshot);
            } else if (b < base.size() && SameLayerButPlace(*base[b], layer)) {
                ShareLayer(*shareWith, b, PlaceOf(layer), snapshot);
            } else {
                CopyLayer(results, takeFrom, i, snapshot);
            }
        }
        return;
    }
    SnapshotLookup lookup(shareWith);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const LayerResult& layer = results[i];
        const std::size_t previous = lookup.Find(layer.id, i);
        if (previous != IndexTable::kNone && SameLayerButPlace(*shareWith->results[previous], layer)) {
            ShareLayer(*shareWith, previous, PlaceOf(layer), snapshot);
        } else {
            CopyLayer(results, takeFrom, i, snapshot);
        }
    }
}

// What stands for an element when a list is lined up with the snapshot it is to become. A layer keeps
// its id through every edit, so a layer found in both is the same layer, changed or not. An event has no
// identity of its own beyond its index: an event found in both is one whose copy both snapshots share
// (it is unchanged); an event only in one is removed from there and added in the other.
int64_t AlignKey(const std::shared_ptr<const LayerResult>& layer) {
    return layer->id;
}
int64_t AlignKey(const std::shared_ptr<const Event>& event) {
    return static_cast<int64_t>(reinterpret_cast<std::intptr_t>(event.get()));
}

// Records an Undo or Redo took out of the project's lists, each equal to the history's copy it stood for
// (copies are never written). The next step that brings one of those copies back moves its record in
// instead of copying it, so an Undo and its Redo, back and forth, neither copy nor free the elements they
// add and remove. A record stays equal to its copy (held here), but only the last step's records are
// kept: what the step after leaves is freed on the release thread.
template <typename T>
class RecordLot {
public:
    // Keeps `record`, equal to `*copy` (a layer's place aside: the step sets it from the snapshot).
    void Park(const std::shared_ptr<const T>& copy, T&& record) {
        copies_.push_back(copy);  // the three lists grow together (room made by Reserve cannot throw)
        records_.push_back(std::move(record));
        takenFlags_.push_back(0);
    }

    // The record parked for `copy`, for the caller to move from; nullptr when there is none.
    T* Take(const std::shared_ptr<const T>& copy) {
        if (copies_.empty()) return nullptr;
        Index();
        const std::size_t i = index_.Find(Key(copy));
        if (i == IndexTable::kNone || takenFlags_[i] != 0) return nullptr;
        takenFlags_[i] = 1;
        ++taken_;
        return &records_[i];
    }

    // Lets go of every record. Those no step took back are freed on the release thread, with their
    // storage and the copies they kept alive; when every one was taken (each left empty, its copy back
    // in the history's present state) the storage stays for the records parked next.
    void Clear() {
        if (taken_ < records_.size()) {
            ReleaseInBackground(std::make_pair(std::move(records_), std::move(copies_)));
            records_ = std::vector<T>();
            copies_ = std::vector<std::shared_ptr<const T>>();
        } else {
            records_.clear();
            copies_.clear();
        }
        takenFlags_.clear();
        taken_ = 0;
        indexed_ = 0;
    }

    // Room for `count` records more, so that parking them allocates nothing but the records' own.
    void Reserve(std::size_t count) {
        copies_.reserve(copies_.size() + count);
        records_.reserve(records_.size() + count);
        takenFlags_.reserve(takenFlags_.size() + count);
    }

    // Indexes the records parked so far (the first Take does it otherwise).
    void Index() {
        if (indexed_ == copies_.size()) return;
        index_.Reset(copies_.size());
        for (std::size_t i = 0; i < copies_.size(); ++i) index_.Insert(Key(copies_[i]), i);
        indexed_ = copies_.size();
    }

    void Swap(RecordLot& other) noexcept {
        copies_.swap(other.copies_);
        records_.swap(other.records_);
        takenFlags_.swap(other.takenFlags_);
        std::swap(taken_, other.taken_);
        std::swap(indexed_, other.indexed_);
        std::swap(index_, other.index_);
    }

    // Lets go of the storage too, on the release thread (the project is replaced).
    void Drop() {
        Clear();
        ReleaseInBackground(std::make_pair(std::move(records_), std::move(copies_)));
        records_ = std::vector<T>();
        copies_ = std::vector<std::shared_ptr<const T>>();
    }

private:
    static int64_t Key(const std::shared_ptr<const T>& copy) {
        return static_cast<int64_t>(reinterpret_cast<std::intptr_t>(copy.get()));
    }

    std::vector<std::shared_ptr<const T>> copies_;  // keeps each copy, and so its address, alive
    std::vector<T> records_;
    std::vector<uint8_t> takenFlags_;  // by record
    std::size_t taken_ = 0;
    std::size_t indexed_ = 0;  // records in the index
    IndexTable index_;
};

// Where a step's list changes put the records they remove, and take the ones they bring back from.
template <typename T>
struct Recycling {
    const std::vector<uint8_t>& movedOut;  // records the capture emptied (not parked)
    RecordLot<T>& from;                    // the step before's
    RecordLot<T>& into;
    RecordLot<T>& prepared;                // copied ahead for this step (a Redo), see PreparedRecords

    // The record kept for the target's `copy`, to be moved from; nullptr when the step must copy it.
    T* Take(const std::shared_ptr<const T>& copy) {
        if (T* record = from.Take(copy)) return record;
        return prepared.Take(copy);
    }
};

// The records of the last Undo, Redo or delete, the storage the next step parks its own in, and the
// records copied ahead that a Redo takes while it runs.
struct RecordLots {
    RecordLot<Event> events;
    RecordLot<LayerResult> layers;
    RecordLot<Event> spareEvents;
    RecordLot<LayerResult> spareLayers;
    RecordLot<Event> preparedEvents;
    RecordLot<LayerResult> preparedLayers;
};
RecordLots g_lots;

// The copies the Redo of an Undo needs, made ahead on the release thread. The Undo moves the records it
// takes out of the lists into the history's new copies (no copy is made then), so the Redo that brings
// them back has to copy each one: for the Undo of a paste of a thousand events, ten thousand layers with
// their texts, which took most of the Redo's time. Right after the Undo those copies are made beside
// the frame; the Redo moves in what is ready and copies the rest itself (a Redo in the same frame as its
// Undo stops the copying where it is). Any other step lets them go.
struct PreparedRecords {
    enum class State { Waiting, Copying, Done };
    std::mutex mutex;
    std::condition_variable finished;
    State state = State::Waiting;
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<const Event>> eventCopies;
    std::vector<std::shared_ptr<const LayerResult>> layerCopies;
    RecordLot<Event> events;  // written by the copying alone until its state is Done
    RecordLot<LayerResult> layers;

    // On the release thread.
    void Copy() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop.load(std::memory_order_relaxed)) {
                state = State::Done;
                return;
            }
            state = State::Copying;
        }
        try {
            events.Reserve(eventCopies.size());
            layers.Reserve(layerCopies.size());
            for (const auto& copy : eventCopies) {
                if (stop.load(std::memory_order_relaxed)) break;
                events.Park(copy, Event(*copy));
            }
            for (const auto& copy : layerCopies) {
                if (stop.load(std::memory_order_relaxed)) break;
                layers.Park(copy, LayerResult(*copy));
            }
            events.Index();
            layers.Index();
        } catch (const std::bad_alloc&) {
            // Out of memory: what was copied stays (Take indexes it), and the Redo copies the rest itself.
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = State::Done;
        }
        finished.notify_all();
    }
};
std::shared_ptr<PreparedRecords> g_prepared;

// Lets the records copied ahead go (on the release thread, with whatever the copying still holds).
void DropPreparedRecords() {
    if (!g_prepared) return;
    g_prepared->stop.store(true, std::memory_order_relaxed);
    ReleaseInBackground(std::move(g_prepared));  // leaves it empty
}

// After an Undo whose capture moved records out of the lists (`movedOut`, by index in `snapshot`, the
// one the Redo brings back): copies of them are made ahead for that Redo.
void PrepareRedoRecords(const UndoSnapshot& snapshot, const std::vector<uint8_t>& eventsMovedOut,
                        const std::vector<uint8_t>& layersMovedOut) {
    DropPreparedRecords();
    auto prepared = std::make_shared<PreparedRecords>();
    for (std::size_t i = 0; i < eventsMovedOut.size() && i < snapshot.events.size(); ++i) {
        if (eventsMovedOut[i] != 0) prepared->eventCopies.push_back(snapshot.events[i]);
    }
    for (std::size_t i = 0; i < layersMovedOut.size() && i < snapshot.results.size(); ++i) {
        if (layersMovedOut[i] != 0) prepared->layerCopies.push_back(snapshot.results[i]);
    }
    if (prepared->eventCopies.empty() && prepared->layerCopies.empty()) return;
    g_prepared = prepared;
    RunInBackground([prepared = std::move(prepared)] { prepared->Copy(); });
}

// At the start of a Redo: the records copied ahead so far, into g_lots' prepared lots (the copying is
// stopped first; it has not begun, or it ends after the record it is at).
void TakePreparedRecords() {
    if (!g_prepared) return;
    std::shared_ptr<PreparedRecords> prepared = std::move(g_prepared);
    {
        std::unique_lock<std::mutex> lock(prepared->mutex);
        prepared->stop.store(true, std::memory_order_relaxed);
        if (prepared->state != PreparedRecords::State::Waiting) {
            prepared->finished.wait(lock, [&] { return prepared->state == PreparedRecords::State::Done; });
            g_lots.preparedEvents.Swap(prepared->events);
            g_lots.preparedLayers.Swap(prepared->layers);
        }
    }
    ReleaseInBackground(std::move(prepared));
}

// After a step took from `used` and parked into `parked`: what it left is let go, and the step's
// records become the ones the next step takes from.
template <typename T>
void SettleLots(RecordLot<T>& used, RecordLot<T>& parked) {
    used.Clear();
    used.Swap(parked);
}

// Makes `item` equal to the target's `copy`: the record kept for that copy moved in where `recycling` has
// one, else assigned from the copy (reusing the item's own texts' and lists' storage).
template <typename T>
void AssignFromTarget(T& item, const std::shared_ptr<const T>& copy, Recycling<T>* recycling) {
    if (T* record = recycling != nullptr ? recycling->Take(copy) : nullptr) {
        item = std::move(*record);
    } else {
        item = *copy;
    }
}

// Makes `items`, which equals `present` element for element, equal to `target`, writing only what
// differs: an element whose copy both snapshots share is left where it is (or moved, when elements before
// it were added or removed), one that changed is assigned from the target's copy (reusing its own texts'
// and lists' storage), and only an element that is new is copied whole. `sameAtIndex`: an element at the
// same index in lists of the same length is the same element (events); otherwise the keys must match.
// Returns false, having written nothing, when the lists cannot be lined up in order (a reordered list, a
// key found twice): the caller copies the whole list instead. With `recycling`, the elements removed are
// parked instead of freed and those added are taken from the step before's parked records where it
// has them.
template <typename T>
bool ApplyListChanges(std::vector<T>& items, const std::vector<std::shared_ptr<const T>>& present,
                      const std::vector<std::shared_ptr<const T>>& target, bool sameAtIndex,
                      Recycling<T>* recycling) {
    const std::size_t n = present.size();
    const std::size_t m = target.size();
    if (items.size() != n) {
        return false;
    }
    if (n == m) {
        // The usual case, an edit of some elements: each index holds the same element in both.
        std::vector<std::size_t> differing;
        bool aligned = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (present[i] == target[i]) {
                continue;
            }
            if (!sameAtIndex && AlignKey(present[i]) != AlignKey(target[i])) {
                aligned = false;
                break;
            }
            differing.push_back(i);
        }
        if (aligned) {
            for (const std::size_t i : differing) {
                AssignFromTarget(items[i], target[i], recycling);
            }
            return true;
        }
    }
    // Elements added or removed: line the lists up by key, in order.
    IndexTable targetIndex(m);
    for (std::size_t j = 0; j < m; ++j) {
        if (!targetIndex.Insert(AlignKey(target[j]), j)) {
            return false;
        }
    }
    constexpr std::size_t kNone = IndexTable::kNone;
    std::vector<std::size_t> source(m, kNone);  // for each target element, the present one that becomes it
    std::vector<uint8_t> kept(n, 0);
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = targetIndex.Find(AlignKey(present[i]));
        if (j == kNone) {
            continue;
        }
        if (source[j] != kNone || (any && j <= last)) {
            return false;
        }
        source[j] = i;
        kept[i] = 1;
        last = j;
        any = true;
    }
    // The kept elements close up in order and the others go. The r-th kept element then sits at r and
    // belongs at an index of at least r: the slots past the kept ones are appended in order (each kept
    // element moved there, or a new one copied), then the slots before, from the back, so that every kept
    // element moves rightwards once, out of a slot before anything is written into it.
    std::vector<std::size_t> position(n, kNone);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kept[i] == 0) {
            if (recycling != nullptr && i < recycling->movedOut.size() && recycling->movedOut[i] == 0) {
                recycling->into.Park(present[i], std::move(items[i]));
            }
            continue;
        }
        if (k != i) {
            items[k] = std::move(items[i]);
        }
        position[i] = k++;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(k), items.end());
    items.reserve(m);  // no reallocation below, while an element of the list is appended to it
    for (std::size_t j = k; j < m; ++j) {
        if (source[j] == kNone) {
            if (T* record = recycling != nullptr ? recycling->Take(target[j]) : nullptr) {
                items.push_back(std::move(*record));
            } else {
                items.push_back(*target[j]);
            }
            continue;
        }
        items.push_back(std::move(items[position[source[j]]]));
        if (present[source[j]] != target[j]) AssignFromTarget(items.back(), target[j], recycling);
    }
    for (std::size_t j = k; j-- > 0;) {
        if (source[j] == kNone) {
            AssignFromTarget(items[j], target[j], recycling);
            continue;
        }
        const std::size_t from = position[source[j]];
        if (from != j) {
            items[j] = std::move(items[from]);
        }
        if (present[source[j]] != target[j]) AssignFromTarget(items[j], target[j], recycling);
    }
    return true;
}

// Gives each layer the place the snapshot holds for it (the copies' own may be another snapshot's).
void SetLayerPlaces(std::vector<LayerResult>& layers, const UndoSnapshot& snapshot) {
    const std::size_t count = std::min(layers.size(), snapshot.layerPlaces.size());
    for (std::size_t i = 0; i < count; ++i) {
        const LayerPlace& place = snapshot.layerPlaces[i];
        LayerResult& layer = layers[i];
        if (PlaceOf(layer) == place) continue;
        layer.eventIdx = place.eventIdx;
        layer.track = place.track;
        layer.groupTrack = place.groupTrack;
    }
}

template <typename T>
std::vector<T> CopyAll(const std::vector<std::shared_ptr<const T>>& from, std::size_t room) {
    std::vector<T> items;
    items.reserve(std::max(from.size(), room));
    for (const auto& item : from) {
        items.push_back(*item);
    }
    return items;
}

}  // namespace

namespace {

bool SameLayerFields(const LayerResult& a, const LayerResult& b, bool withPlace) {
    // The plain fields first: a layer that differs (a delete rewrites the later layers' event index) is
    // told apart before its texts are read.
    if (a.id != b.id || (withPlace && !(PlaceOf(a) == PlaceOf(b))) || !SameBits(a.sourceOffset, b.sourceOffset) ||
        !SameBits(a.sourceDuration, b.sourceDuration) || !SameBits(a.startTime, b.startTime) ||
        !SameBits(a.duration, b.duration) || !SameBits(a.weight, b.weight) ||
        !SameArray(a.bandProfile, b.bandProfile) ||
        a.group != b.group || a.procMode != b.procMode ||
        !SameBits(a.fadeIn, b.fadeIn) || !SameBits(a.fadeOut, b.fadeOut) || !SameBits(a.transient, b.transient) ||
        !SameBits(a.audioSyncOffset, b.audioSyncOffset) || a.renderFlag != b.renderFlag || a.stereo != b.stereo ||
        a.muted != b.muted || a.silenceMuted != b.silenceMuted || a.budgetMuted != b.budgetMuted || a.placeholder != b.placeholder || a.unreadable != b.unreadable ||
        a.sourceCutShort != b.sourceCutShort ||
        !SameBits(a.layerGain, b.layerGain) || !SameBits(a.userVolume, b.userVolume) ||
        !SameBits(a.normGain, b.normGain) || a.name != b.name || a.filepath != b.filepath || a.fileId != b.fileId) {
        return false;
    }
    if (a.hasFillGain != b.hasFillGain || !SameArray(a.fillGain, b.fillGain) || a.hasDeconGain != b.hasDeconGain ||
        !SameArray(a.deconGain, b.deconGain) || !SameBits(a.deconOffset, b.deconOffset) ||
        a.hasIntGain != b.hasIntGain || !SameArray(a.intGain, b.intGain) || a.hasEqGains != b.hasEqGains ||
        !SameArray(a.eqGains, b.eqGains) || !SameBits(a.pitchShift, b.pitchShift) ||
        !SameBits(a.pitchVarShift, b.pitchVarShift) || !SameBits(a.detectedF0, b.detectedF0) ||
        a.detectedNote != b.detectedNote || !SameBits(a.detectedCents, b.detectedCents) ||
        !SameBits(a.detectedConfidence, b.detectedConfidence) || !SameBits(a.scaleSnap, b.scaleSnap) ||
        a.fillLoop != b.fillLoop) {
        return false;
    }
    if (a.fillChunks.size() != b.fillChunks.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.fillChunks.size(); ++i) {
        const FillChunk& x = a.fillChunks[i];
        const FillChunk& y = b.fillChunks[i];
        if (x.s != y.s || x.l != y.l || x.x != y.x) {
            return false;
        }
    }
    if (!SameAlloySource(a.alloyMid, b.alloyMid) || !SameAlloySource(a.alloyHigh, b.alloyHigh) ||
        !SameAlloySource(a.alloyEnv, b.alloyEnv) || !SameArray(a.alloyCurveA, b.alloyCurveA) ||
        !SameArray(a.alloyCurveB, b.alloyCurveB) || a.hasAlloyCurves != b.hasAlloyCurves ||
        !SameBits(a.alloyMorph, b.alloyMorph) || a.alloyAlgo != b.alloyAlgo ||
        !SameBits(a.alloyTransferDepth, b.alloyTransferDepth) || !SameBits(a.alloyAttackGraft, b.alloyAttackGraft) ||
        !SameBits(a.alloyMicroPitch, b.alloyMicroPitch) || a.alloyFilterBands != b.alloyFilterBands ||
        a.historyIndex != b.historyIndex || a.history.size() != b.history.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.history.size(); ++i) {
        if (!SameHistoryEntry(a.history[i], b.history[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool SameLayer(const LayerResult& a, const LayerResult& b) {
    return SameLayerFields(a, b, true);
}

bool SameLayerButPlace(const LayerResult& a, const LayerResult& b) {
    return SameLayerFields(a, b, false);
}

bool SameSnapshotLayer(const UndoSnapshot& snapshot, std::size_t i, const LayerResult& layer) {
    return i < snapshot.results.size() && i < snapshot.layerPlaces.size() && snapshot.layerPlaces[i] == PlaceOf(layer) &&
           SameLayerButPlace(*snapshot.results[i], layer);
}

LayerPlace PlaceOf(const LayerResult& layer) {
    return LayerPlace{layer.eventIdx, layer.track, layer.groupTrack};
}

bool SameEventBits(const Event& a, const Event& b) {
    if (!SameBits(a.time, b.time) || !SameBits(a.duration, b.duration) || !SameBits(a.spread, b.spread) ||
        !SameBits(a.weightCenter, b.weightCenter) || !SameBits(a.intensityScale, b.intensityScale) ||
        !SameBits(a.weightOffset, b.weightOffset) || !SameBits(a.syncOffset, b.syncOffset) || a.shape != b.shape ||
        a.userShapeIdx != b.userShapeIdx || a.locked != b.locked || a.muted != b.muted || a.stereo != b.stereo ||
        a.hero != b.hero || !SameBits(a.gain, b.gain) || a.alloy != b.alloy || !SameBits(a.alloyMorph, b.alloyMorph) ||
        !SameBits(a.pitchVariation, b.pitchVariation) || a.scaleTuneOverride != b.scaleTuneOverride ||
        !SameBits(a.reverbSend, b.reverbSend) || a.fillLayers != b.fillLayers || a.groupOverride != b.groupOverride ||
        a.sceneLink != b.sceneLink || a.sceneCrossfade != b.sceneCrossfade || a.sceneFill != b.sceneFill ||
        a.hasPins != b.hasPins || a.intensityMode != b.intensityMode || a.hasTraceGain != b.hasTraceGain) {
        return false;
    }
    if (!SameBits(a.clipSourceOffset, b.clipSourceOffset) || !SameBits(a.clipSourceDuration, b.clipSourceDuration) ||
        !SameBits(a.clipFadeIn, b.clipFadeIn) || !SameBits(a.clipFadeOut, b.clipFadeOut) ||
        !SameBits(a.clipPitchRate, b.clipPitchRate) || a.clipReverse != b.clipReverse ||
        !SameBits(a.clipWeight, b.clipWeight)) {
        return false;
    }
    if (!SameArray(a.weight, b.weight) || !SameArray(a.intensity, b.intensity) || !SameArray(a.traceGain, b.traceGain)) {
        return false;
    }
    if (!SameText(a.keywords, b.keywords) || !SameText(a.pinnedFile, b.pinnedFile) || !SameText(a.folder, b.folder) ||
        !SameText(a.libFilter, b.libFilter) || !SameText(a.presetName, b.presetName) ||
        a.pinnedFileId != b.pinnedFileId || a.pinnedFiles != b.pinnedFiles || a.pinnedFileIds != b.pinnedFileIds ||
        a.bedLayerLoop != b.bedLayerLoop || !SameFloats(a.bedLayerWeight, b.bedLayerWeight) ||
        a.bounceSource.size() != b.bounceSource.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.bounceSource.size(); ++i) {
        if (!SameEventBits(a.bounceSource[i], b.bounceSource[i])) {
            return false;
        }
    }
    return true;
}

UndoHistory& GetUndoHistory() {
    return g_history;
}

void SetUndoTrackingChecks(bool on) {
    g_checkTracking = on;
}

namespace {

UndoSnapshot Capture(const Project& project, TakeFrom* takeFrom, const UndoSnapshot* shareWith) {
    UndoSnapshot snapshot;
    CaptureEvents(project, takeFrom, shareWith, snapshot);
    CaptureLayers(project, takeFrom, shareWith, snapshot);
    snapshot.userShapes = project.userShapes;
    snapshot.bannedFiles = project.bannedFiles;
    snapshot.bannedFileIds = project.bannedFileIds;
    snapshot.scenes = project.scenes;
    snapshot.hasResults = project.hasResults;
    return snapshot;
}

}  // namespace

UndoSnapshot CaptureUndoSnapshot(const Project& project, const UndoSnapshot* shareWith) {
    return Capture(project, nullptr, shareWith);
}

namespace {

// The capture of the state an Undo or Redo replaces, right before PutBack makes the project `target`:
// what it copies anew is taken out of the lists (PutBack writes those elements over or removes them),
// each marked in `taken`.
UndoSnapshot CaptureReplaced(Project& project, const UndoSnapshot* shareWith, TakeFrom& taken) {
    taken.project = &project;
    return Capture(project, &taken, shareWith);
}

// What the next capture shares with: the present state when it is kept, else `fallback`.
const UndoSnapshot* CaptureBase(const UndoHistory& history, const UndoSnapshot* fallback) {
    return history.present ? &*history.present : fallback;
}

void ApplyChanges(Project& project, AudioEngine& engine, const UndoSnapshot& present, const UndoSnapshot& target,
                  Recycling<Event>* eventRecords, Recycling<LayerResult>* layerRecords);

// Makes the project, of which `present` was just captured, equal to `target`, and keeps `target` as the
// present state, the lists tracked against it.
void PutBack(UndoHistory& history, const UndoSnapshot& present, UndoSnapshot target, const TakeFrom& taken) {
    Recycling<Event> events{taken.eventsMovedOut, g_lots.events, g_lots.spareEvents, g_lots.preparedEvents};
    Recycling<LayerResult> layers{taken.layersMovedOut, g_lots.layers, g_lots.spareLayers, g_lots.preparedLayers};
    ApplyChanges(GetProject(), GetAudioEngine(), present, target, &events, &layers);
    SettleLots(g_lots.events, g_lots.spareEvents);
    SettleLots(g_lots.layers, g_lots.spareLayers);
    g_lots.preparedEvents.Clear();
    g_lots.preparedLayers.Clear();
    GetAppState().linkedGroups = target.linkedGroups;
    StartUndoTracking(GetProject(), target);
    history.present = std::move(target);
}

}  // namespace

void PushUndo() {
    UndoHistory& history = GetUndoHistory();
    Project& project = GetProject();
    {
        // A job writing its events or layers back holds the project mutex: the capture and the restart of
        // the lists' tracking wait for it (a frame that holds the mutex already goes straight through).
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        const UndoSnapshot* previous =
            CaptureBase(history, history.undoStack.empty() ? nullptr : &history.undoStack.back());
        history.undoStack.push_back(CaptureUndoSnapshot(project, previous));
        history.present.reset();
        StartUndoTracking(project, history.undoStack.back());
    }
    history.undoStack.back().linkedGroups = GetAppState().linkedGroups;
    while (history.undoStack.size() > static_cast<std::size_t>(kUndoLimit)) {
        history.undoStack.pop_front();
    }
    history.redoStack.clear();
    // The records the last Undo or Redo took out are for the step after it, which this edit is.
    g_lots.events.Clear();
    g_lots.layers.Clear();
    DropPreparedRecords();
    ++history.changes;
    MarkProjectChanged();
}

void Undo() {
    UndoHistory& history = GetUndoHistory();
    if (history.undoStack.empty()) {
        return;
    }
    UndoSnapshot target = std::move(history.undoStack.back());
    history.undoStack.pop_back();
    ++history.changes;
    DropPreparedRecords();
    // The capture, the swap and the restart of the tracking, with the project mutex held throughout.
    std::lock_guard<std::recursive_mutex> lock(GetProject().mutex);
    TakeFrom taken;
    history.redoStack.push_back(CaptureReplaced(GetProject(), CaptureBase(history, &target), taken));
    history.redoStack.back().linkedGroups = GetAppState().linkedGroups;
    PutBack(history, history.redoStack.back(), std::move(target), taken);
    PrepareRedoRecords(history.redoStack.back(), taken.eventsMovedOut, taken.layersMovedOut);
    // The project now differs from what was last saved (or autosaved), whichever way the history moved.
    MarkProjectChanged();
}

void Redo() {
    UndoHistory& history = GetUndoHistory();
    if (history.redoStack.empty()) {
        return;
    }
    UndoSnapshot target = std::move(history.redoStack.back());
    history.redoStack.pop_back();
    ++history.changes;
    TakePreparedRecords();
    std::lock_guard<std::recursive_mutex> lock(GetProject().mutex);
    TakeFrom taken;
    history.undoStack.push_back(CaptureReplaced(GetProject(), CaptureBase(history, &target), taken));
    history.undoStack.back().linkedGroups = GetAppState().linkedGroups;
    PutBack(history, history.undoStack.back(), std::move(target), taken);
    MarkProjectChanged();
}

void ApplyUndoSnapshot(Project& project, AudioEngine& engine, const UndoSnapshot& snapshot) {
    // Every copy is made before the engine lock is taken (Undo and Redo already hold the project lock, so
    // that their capture and this swap are one step for a job). The new lists keep at least the room the
    // old ones had, so an Undo does not leave the next paste or build to grow (and move) the whole list.
    std::vector<Event> events;
    events.reserve(std::max(snapshot.events.size(), project.events.capacity()));
    for (const auto& event : snapshot.events) {
        events.push_back(*event);
    }
    std::vector<LayerResult> results;
    results.reserve(std::max(snapshot.results.size(), project.results.capacity()));
    for (const auto& layer : snapshot.results) {
        results.push_back(*layer);
    }
    SetLayerPlaces(results, snapshot);
    std::vector<UserShape> userShapes = snapshot.userShapes;
    std::vector<std::string> bannedFiles = snapshot.bannedFiles;
    std::vector<std::string> bannedFileIds = snapshot.bannedFileIds;
    std::vector<Scene> scenes = snapshot.scenes;
    {
        std::lock_guard<std::recursive_mutex> projectLock(project.mutex);
        {
            std::lock_guard<std::mutex> engineLock(engine.mutex);
            project.events.swap(events);
        }
        project.results.swap(results);
        project.userShapes.swap(userShapes);
        project.bannedFiles.swap(bannedFiles);
        project.bannedFileIds.swap(bannedFileIds);
        project.scenes.swap(scenes);
        project.hasResults = snapshot.hasResults;
    }
    ClearBlockCurveLinks(engine);
    // The replaced lists (now in the locals) are freed here, outside the engine lock.
}

void ApplyUndoSnapshot(const UndoSnapshot& snapshot) {
    ApplyUndoSnapshot(GetProject(), GetAudioEngine(), snapshot);
    GetAppState().linkedGroups = snapshot.linkedGroups;
}

namespace {

void ApplyChanges(Project& project, AudioEngine& engine, const UndoSnapshot& present, const UndoSnapshot& target,
                  Recycling<Event>* eventRecords, Recycling<LayerResult>* layerRecords) {
    std::lock_guard<std::recursive_mutex> projectLock(project.mutex);
    // The events are written in place under the project mutex alone: the audio thread reads no event
    // (each render block owns its copy of its event's curve). Only a list that cannot be lined up with
    // the target (reordered) is copied whole and swapped in, under the engine mutex as in the full apply.
    if (!ApplyListChanges(project.events.Writable(), present.events, target.events, true, eventRecords)) {
        std::vector<Event> events = CopyAll(target.events, project.events.capacity());
        {
            std::lock_guard<std::mutex> engineLock(engine.mutex);
            project.events.swap(events);
        }
    }
    std::vector<LayerResult>& layers = project.results.Writable();
    if (ApplyListChanges(layers, present.results, target.results, false, layerRecords)) {
        SetLayerPlaces(layers, target);
    } else {
        std::vector<LayerResult> results = CopyAll(target.results, project.results.capacity());
        SetLayerPlaces(results, target);
        project.results.swap(results);
    }
    project.userShapes = target.userShapes;
    project.bannedFiles = target.bannedFiles;
    project.bannedFileIds = target.bannedFileIds;
    project.scenes = target.scenes;
    project.hasResults = target.hasResults;
    // The blocks' curve links are left as they are: each block owns an immutable copy of its curve, and
    // the render-cache resynchronisation that follows points the blocks of the events that changed at
    // their restored curves. Clearing every link here would leave every block to be written again.
}

}  // namespace

void ApplyUndoSnapshotChanges(Project& project, AudioEngine& engine, const UndoSnapshot& present,
                              const UndoSnapshot& target) {
    ApplyChanges(project, engine, present, target, nullptr, nullptr);
}

namespace {

// The snapshot the list's marks are relative to, when the history holds it.
template <typename T>
const UndoSnapshot* TrackingSnapshot(const UndoHistory& history, const TrackedList<T>& list) {
    if (history.present && TrackedAgainst(list, &*history.present)) return &*history.present;
    if (!history.undoStack.empty() && TrackedAgainst(list, &history.undoStack.back())) return &history.undoStack.back();
    return nullptr;
}

// The records `keep` is about to drop that are their snapshot copies as they are: parked for the Undo.
template <typename T>
void ParkDropped(TrackedList<T>& list, const std::vector<std::shared_ptr<const T>>* copies,
                 const std::vector<uint8_t>& keep, RecordLot<T>& lot) {
    if (copies == nullptr || keep.size() != list.size()) return;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (keep[i] != 0 || list.Touched(i)) continue;
        const std::size_t b = list.BaseIndex(i);
        if (b >= copies->size()) continue;
        lot.Park((*copies)[b], std::move(list.Unmarked(i)));
    }
}

}  // namespace

void ParkLayersBeforeRemoval(Project& project, const std::vector<uint8_t>& keep) {
    const UndoSnapshot* base = TrackingSnapshot(GetUndoHistory(), project.results);
    ParkDropped(project.results, base != nullptr ? &base->results : nullptr, keep, g_lots.layers);
}

void ParkEventsBeforeRemoval(Project& project, const std::vector<uint8_t>& keep) {
    const UndoSnapshot* base = TrackingSnapshot(GetUndoHistory(), project.events);
    ParkDropped(project.events, base != nullptr ? &base->events : nullptr, keep, g_lots.events);
}

void ClearUndoHistory() {
    UndoHistory& history = GetUndoHistory();
    // The snapshots share the copies of a large project's events and layers with nothing else once the
    // project is replaced: they are freed beside the frame.
    struct Dropped {
        std::deque<UndoSnapshot> undo;
        std::deque<UndoSnapshot> redo;
        std::optional<UndoSnapshot> present;
    } dropped;
    dropped.undo.swap(history.undoStack);
    dropped.redo.swap(history.redoStack);
    dropped.present.swap(history.present);
    ReleaseInBackground(std::move(dropped));
    g_lots.events.Drop();
    g_lots.layers.Drop();
    g_lots.spareEvents.Drop();
    g_lots.spareLayers.Drop();
    g_lots.preparedEvents.Drop();
    g_lots.preparedLayers.Drop();
    DropPreparedRecords();
    ++history.changes;
    history.clears.fetch_add(1);
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    project.events.Untrack();
    project.results.Untrack();
}

void CaptureUndoBase() {
    UndoHistory& history = GetUndoHistory();
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    history.present = CaptureUndoSnapshot(project, nullptr);
    history.present->linkedGroups = GetAppState().linkedGroups;
    StartUndoTracking(project, *history.present);
}

void StartUndoTracking(Project& project, UndoSnapshot& snapshot) {
    snapshot.trackingId = ++g_lastTrackingId;
    project.events.StartTracking(snapshot.trackingId);
    project.results.StartTracking(snapshot.trackingId);
}

bool EventsTrackedAgainst(const Project& project, const UndoSnapshot* base) {
    return TrackedAgainst(project.events, base);
}

bool LayersTrackedAgainst(const Project& project, const UndoSnapshot* base) {
    return TrackedAgainst(project.results, base);
}
