#include "library/MissingSources.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <string_view>
#include <utility>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

namespace {

constexpr double kRefreshInterval = 2.0;
constexpr size_t kResolveBatch = 64;  // identities resolved per hold of the identity cache's lock
constexpr size_t kAhead = 32;         // layers and events asked for ahead of the one read

// The bytes of a 16-byte id (all the program makes) as two words, so most ids are compared and hashed
// without touching their text again.
struct IdWords {
    uint64_t head = 0;
    uint64_t tail = 0;
    bool operator==(const IdWords& other) const { return head == other.head && tail == other.tail; }
};

// The slot of an id in a table of 2^bits slots: the top bits of a multiplicative hash, which depend on
// every byte (the low bits of hex text vary little).
inline size_t SlotOf(const IdWords& words, int bits) {
    const uint64_t mixed = ((words.head * 0x9E3779B97F4A7C15ull) ^ words.tail) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(mixed >> (64 - bits));
}

// One identity the project's records name. While the project's lock is held, `id` and the last path
// point into the records; the snapshot taken before the lock is let go copies both into `text`.
struct Ref {
    IdWords words;
    const std::string* id = nullptr;
    // The last non-empty path a record stored for the identity: a text of the records (its address is
    // kept, so a use reads no more of the text than its length), or a view of a fixed-size text.
    const std::string* lastPathText = nullptr;
    std::string_view lastPathView;
    uint32_t idAt = 0, idLength = 0, pathAt = 0, pathLength = 0;  // in the snapshot's text
    int32_t lastEvent = -1;     // the event of the identity's latest use, to skip repeats at once
    int32_t useCount = 0;       // uses kept in Gathered::uses
    bool inSlots = false;       // a 16-byte id, found through the slots (others through byText)
    bool missing = false;
    // An earlier event came after a later one. Until then every use named a new event (repeats are
    // skipped at once), so useCount is already the count of distinct events.
    bool unordered = false;
};

// The identities of the records in first-mention order, and each use as (identity, event). Kept between
// refreshes on the UI thread: the lists are given back to the system when freed, and taking them anew
// every time costs more in page faults than filling them.
struct Gathered {
    std::vector<Ref> refs;
    std::vector<std::pair<uint32_t, int32_t>> uses;
    std::vector<uint32_t> slots;  // open addressing over refs of 16-byte ids: index + 1, 0 for empty
    int slotBits = 12;            // slots.size() is 2^slotBits
    std::unordered_map<std::string_view, uint32_t> byText;  // ids of other lengths (never made here)
    std::string text;             // the snapshot's ids and paths

    // The previous resolution, taken again while the snapshot, the cache and its change counter are what
    // they were then: with nothing changed, every existence check would give its cached answer again.
    uint64_t resolvedCache = 0;  // the cache's serial; 0 none
    uint32_t resolvedCounter = 0;
    size_t resolvedEntries = 0;  // the cache's sizes then, as a guard
    size_t resolvedAliases = 0;
    std::string resolvedText;
    std::vector<uint64_t> resolvedLengths;  // id length << 32 | path length, per identity
    std::vector<uint8_t> resolvedMissing;

    // Scratch of the missing list, kept for the same reason as the lists above.
    std::vector<std::pair<uint32_t, int32_t>> missingUses;
    std::vector<int32_t> eventCounts;
    std::vector<int32_t> libraryCounts;
    std::vector<int32_t> lastLibrary;  // the last library that counted the identity

    void Clear() {
        refs.clear();
        uses.clear();
        byText.clear();
        text.clear();
        if (slots.empty()) slots.resize(size_t{1} << slotBits);
        std::fill(slots.begin(), slots.end(), 0u);
    }

    void Grow() {
        ++slotBits;
        slots.assign(size_t{1} << slotBits, 0u);
        const size_t mask = slots.size() - 1;
        for (uint32_t i = 0; i < refs.size(); ++i) {
            if (!refs[i].inSlots) continue;
            size_t slot = SlotOf(refs[i].words, slotBits);
            while (slots[slot] != 0) slot = (slot + 1) & mask;
            slots[slot] = i + 1;
        }
    }

    uint32_t IndexOf(const std::string& id) {
        if (id.size() != 16) {
            const auto next = static_cast<uint32_t>(refs.size());
            const uint32_t index = byText.try_emplace(id, next).first->second;
            if (index == next) refs.emplace_back().id = &id;
            return index;
        }
        IdWords words;
        std::memcpy(&words.head, id.data(), 8);
        std::memcpy(&words.tail, id.data() + 8, 8);
        const size_t mask = slots.size() - 1;
        size_t slot = SlotOf(words, slotBits);
        for (; slots[slot] != 0; slot = (slot + 1) & mask) {
            const uint32_t index = slots[slot] - 1;
            if (refs[index].words == words) return index;
        }
        const auto index = static_cast<uint32_t>(refs.size());
        Ref& ref = refs.emplace_back();
        ref.words = words;
        ref.id = &id;
        ref.inSlots = true;
        slots[slot] = index + 1;
        if (2 * refs.size() > slots.size()) Grow();  // at most half full, so probes stay short
        return index;
    }

    void Note(const std::string& id, int32_t event, const std::string& path) {
        if (id.empty()) return;
        Ref& ref = Use(id, event);
        if (!path.empty()) {
            ref.lastPathText = &path;
            ref.lastPathView = {};
        }
    }

    void Note(const std::string& id, int32_t event, std::string_view path) {
        if (id.empty()) return;
        Ref& ref = Use(id, event);
        if (!path.empty()) {
            ref.lastPathText = nullptr;
            ref.lastPathView = path;
        }
    }

    Ref& Use(const std::string& id, int32_t event) {
        const uint32_t index = IndexOf(id);
        Ref& ref = refs[index];
        if (ref.lastEvent != event) {
            if (event < ref.lastEvent) ref.unordered = true;
            ref.lastEvent = event;
            ++ref.useCount;
            uses.emplace_back(index, event);
        }
        return ref;
    }

    static std::string_view LastPath(const Ref& ref) {
        return ref.lastPathText != nullptr ? std::string_view(*ref.lastPathText) : ref.lastPathView;
    }

    // Copies what the records say into `text`, so the project's lock can be let go.
    void Snapshot() {
        size_t bytes = 0;
        for (const Ref& ref : refs) bytes += ref.id->size() + LastPath(ref).size();
        text.reserve(bytes);
        for (Ref& ref : refs) {
            ref.idAt = static_cast<uint32_t>(text.size());
            ref.idLength = static_cast<uint32_t>(ref.id->size());
            text.append(*ref.id);
            ref.pathAt = static_cast<uint32_t>(text.size());
            const std::string_view lastPath = LastPath(ref);
            ref.pathLength = static_cast<uint32_t>(lastPath.size());
            text.append(lastPath);
            ref.id = nullptr;
            ref.lastPathText = nullptr;
            ref.lastPathView = {};
        }
        // The ids of other lengths are looked up again after the records may have changed: by the copies.
        if (!byText.empty()) {
            byText.clear();
            for (uint32_t i = 0; i < refs.size(); ++i) {
                if (!refs[i].inSlots) byText.emplace(IdOf(refs[i]), i);
            }
        }
    }

    // The index of a gathered id after the snapshot, or -1.
    int64_t Find(std::string_view id) const {
        if (id.size() != 16) {
            const auto found = byText.find(id);
            return found == byText.end() ? -1 : static_cast<int64_t>(found->second);
        }
        IdWords words;
        std::memcpy(&words.head, id.data(), 8);
        std::memcpy(&words.tail, id.data() + 8, 8);
        const size_t mask = slots.size() - 1;
        for (size_t slot = SlotOf(words, slotBits); slots[slot] != 0; slot = (slot + 1) & mask) {
            const uint32_t index = slots[slot] - 1;
            if (refs[index].words == words) return index;
        }
        return -1;
    }

    // Whether the snapshot names the same identities with the same paths, in the same order, as the one
    // resolved last.
    bool SameAsResolved() const {
        if (resolvedLengths.size() != refs.size() || resolvedText != text) return false;
        for (size_t i = 0; i < refs.size(); ++i) {
            if (resolvedLengths[i] != (uint64_t{refs[i].idLength} << 32 | refs[i].pathLength)) return false;
        }
        return true;
    }

    // Lock of the cache held.
    void KeepResolution(const FileIdentityCache& cache) {
        resolvedCache = cache.serial;
        resolvedCounter = cache.changeCounter;
        resolvedEntries = cache.entries.size();
        resolvedAliases = cache.aliases.size();
        resolvedText = text;
        resolvedLengths.resize(refs.size());
        resolvedMissing.resize(refs.size());
        for (size_t i = 0; i < refs.size(); ++i) {
            resolvedLengths[i] = uint64_t{refs[i].idLength} << 32 | refs[i].pathLength;
            resolvedMissing[i] = refs[i].missing ? 1 : 0;
        }
    }

    // Lock of the cache held.
    bool ResolutionHolds(const FileIdentityCache& cache) const {
        return resolvedCache == cache.serial && resolvedCounter == cache.changeCounter &&
               resolvedEntries == cache.entries.size() && resolvedAliases == cache.aliases.size();
    }

    void ForgetResolution() { resolvedCache = 0; }

    std::string_view IdOf(const Ref& ref) const { return std::string_view(text).substr(ref.idAt, ref.idLength); }
    std::string_view PathOf(const Ref& ref) const { return std::string_view(text).substr(ref.pathAt, ref.pathLength); }
};

void AssignDisplayName(std::string& name, std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name.empty()) name.assign("(unknown file)");
}

MissingSourcesSchedule gSchedule;  // UI thread

}  // namespace

void RefreshMissingSourcesList(Project& project, const LibraryManager& manager, FileIdentityCache& cache, double now,
                               bool force, MissingSourcesSchedule& schedule, std::vector<MissingSource>& out) {
    if (!force && now < schedule.nextRefresh) return;
    schedule.nextRefresh = now + kRefreshInterval;

    thread_local Gathered gathered;
    gathered.Clear();
    {
        // Only reading the records happens under the project's lock; the snapshot is resolved after it.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        gathered.uses.reserve(project.results.size());
        // Layers are large and each is read in a few places (and its id in another), so nearly every read
        // misses the cache; asking for the layers a few steps ahead lets those misses overlap.
        const std::vector<LayerResult>& layers = project.results;
        for (size_t i = 0; i < layers.size(); ++i) {
            if (i + kAhead < layers.size()) {
                // Every cache line from the path's length to the processing mode (the fields read lie in
                // that span; the path's text itself is read only for the identity's last use, after the
                // walk, and the length follows the text's address in the string).
                const LayerResult& ahead = layers[i + kAhead];
                const char* const first = reinterpret_cast<const char*>(&ahead.filepath) + sizeof(void*);
                const char* const last = reinterpret_cast<const char*>(&ahead.procMode + 1) - 1;
                for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
                __builtin_prefetch(last);
            }
            if (i + kAhead / 2 < layers.size()) __builtin_prefetch(layers[i + kAhead / 2].fileId.data());
            const LayerResult& layer = layers[i];
            gathered.Note(layer.fileId, layer.eventIdx, layer.filepath);
            if (layer.procMode == 3) {
                for (const AlloySource* source : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
                    gathered.Note(source->fileId, layer.eventIdx, source->filepath);
                }
            }
        }
        const std::vector<Event>& events = project.events;
        for (size_t i = 0; i < events.size(); ++i) {
            // Events are large and most have no pins: the flag (set whenever the pin list is not empty)
            // is the only field read of those, asked for a few events ahead as the layers' fields are.
            if (i + kAhead < events.size()) __builtin_prefetch(&events[i + kAhead].hasPins);
            const Event& event = events[i];
            if (!event.hasPins) continue;
            const auto index = static_cast<int32_t>(i);
            if (!event.pinnedFile.empty()) {
                gathered.Note(event.pinnedFileId, index, event.pinnedFile.view());
            }
            for (size_t j = 0; j < event.pinnedFiles.size() && j < event.pinnedFileIds.size(); ++j) {
                gathered.Note(event.pinnedFileIds[j], index, event.pinnedFiles[j]);
            }
        }
        gathered.Snapshot();
    }

    // Existence comes from the identity cache's checks, a few dozen identities per hold of its lock so a
    // check that has to touch the disk never keeps other users waiting long. When the identities and the
    // cache are as they were at the last refresh, so is every answer.
    size_t missingCount = 0;
    bool reused = false;
    if (gathered.resolvedCache == cache.serial && gathered.SameAsResolved()) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (gathered.ResolutionHolds(cache)) {
            for (size_t i = 0; i < gathered.refs.size(); ++i) {
                gathered.refs[i].missing = gathered.resolvedMissing[i] != 0;
                missingCount += gathered.resolvedMissing[i];
            }
            reused = true;
        }
    }
    if (!reused) {
        // The answers are kept only when no change of the cache came between or during the checks.
        bool unchanged = true;
        uint32_t counter = 0;
        std::string id;
        std::string path;
        for (size_t begin = 0; begin < gathered.refs.size(); begin += kResolveBatch) {
            const size_t end = std::min(gathered.refs.size(), begin + kResolveBatch);
            std::lock_guard<std::mutex> lock(cache.mutex);
            if (begin == 0) counter = cache.changeCounter;
            unchanged = unchanged && cache.changeCounter == counter;
            for (size_t i = begin; i < end; ++i) {
                Ref& ref = gathered.refs[i];
                id.assign(gathered.IdOf(ref));
                path.assign(gathered.PathOf(ref));
                ref.missing = !FileRefExistsLocked(cache, id, path);
                missingCount += ref.missing ? 1 : 0;
            }
            unchanged = unchanged && cache.changeCounter == counter;
            if (end == gathered.refs.size()) {
                if (unchanged) {
                    gathered.KeepResolution(cache);
                } else {
                    gathered.ForgetResolution();
                }
            }
        }
        if (gathered.refs.empty()) gathered.ForgetResolution();
    }
    if (missingCount == 0) {
        out.clear();
        return;
    }

    // Distinct events per missing identity: the uses counted while gathering, unless the identity met its
    // events out of order; only those identities' uses are sorted to count each event once.
    std::vector<int32_t>& eventCounts = gathered.eventCounts;
    eventCounts.assign(gathered.refs.size(), 0);
    bool anyUnordered = false;
    for (size_t i = 0; i < gathered.refs.size(); ++i) {
        const Ref& ref = gathered.refs[i];
        if (!ref.missing) continue;
        eventCounts[i] = ref.unordered ? 0 : ref.useCount;
        anyUnordered = anyUnordered || ref.unordered;
    }
    if (anyUnordered) {
        std::vector<std::pair<uint32_t, int32_t>>& missingUses = gathered.missingUses;
        missingUses.clear();
        for (const auto& use : gathered.uses) {
            const Ref& ref = gathered.refs[use.first];
            if (ref.missing && ref.unordered) missingUses.push_back(use);
        }
        std::sort(missingUses.begin(), missingUses.end());
        missingUses.erase(std::unique(missingUses.begin(), missingUses.end()), missingUses.end());
        for (const auto& use : missingUses) ++eventCounts[use.first];
    }

    // Libraries per missing identity, each library counted once.
    std::vector<int32_t>& libraryCounts = gathered.libraryCounts;
    std::vector<int32_t>& lastLibrary = gathered.lastLibrary;
    libraryCounts.assign(gathered.refs.size(), 0);
    lastLibrary.assign(gathered.refs.size(), -1);
    for (size_t l = 0; l < manager.libraries.size(); ++l) {
        const auto library = static_cast<int32_t>(l);
        for (const LibraryFile& record : manager.libraries[l].files) {
            if (record.fileId.empty()) continue;
            const int64_t index = gathered.Find(record.fileId);
            if (index < 0 || !gathered.refs[static_cast<size_t>(index)].missing) continue;
            if (lastLibrary[static_cast<size_t>(index)] == library) continue;
            lastLibrary[static_cast<size_t>(index)] = library;
            ++libraryCounts[static_cast<size_t>(index)];
        }
    }

    // The rows are filled in place: their texts keep their memory from one refresh to the next.
    out.resize(missingCount);
    size_t row = 0;
    for (size_t i = 0; i < gathered.refs.size(); ++i) {
        const Ref& ref = gathered.refs[i];
        if (!ref.missing) continue;
        MissingSource& source = out[row++];
        source.id.assign(gathered.IdOf(ref));
        source.lastPath.assign(gathered.PathOf(ref));
        AssignDisplayName(source.displayName, gathered.PathOf(ref));
        source.eventCount = eventCounts[i];
        source.libraryCount = libraryCounts[i];
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MissingSource& a, const MissingSource& b) { return a.displayName < b.displayName; });
}

void RefreshMissingSources(bool force, double now) {
    RefreshMissingSourcesList(GetProject(), GetLibraryManager(), GetFileIdentityCache(), now, force, gSchedule,
                              GetAppState().missingSources);
}
