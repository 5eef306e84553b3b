#include "library/MissingSources.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <utility>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

namespace {

constexpr double kRefreshInterval = 2.0;

// What the project's records say about one identity. The views point into the project's records, which
// stay put while the project's lock is held.
struct Reference {
    std::vector<int32_t> events;  // sorted and made unique before counting
    std::string_view lastPath;    // the last non-empty path a record stored for the identity
};

// One mention of an identity by a record, gathered in a first pass that only reads the records (so the
// reads of many records overlap), then grouped by identity in a second pass over this compact list.
struct Mention {
    uint64_t head = 0;                 // the bytes of a 16-byte id (all the program makes), as two words
    uint64_t tail = 0;
    const std::string* id = nullptr;
    std::string_view path;             // empty when the record stored none
    int32_t event = 0;
};

struct IdWords {
    uint64_t head = 0;
    uint64_t tail = 0;
    bool operator==(const IdWords& other) const { return head == other.head && tail == other.tail; }
};

struct IdWordsHash {
    size_t operator()(const IdWords& words) const {
        const uint64_t mixed = (words.head * 0x9E3779B97F4A7C15ull) ^ (words.tail * 0xC2B2AE3D27D4EB4Full);
        return static_cast<size_t>(mixed ^ (mixed >> 29));
    }
};

void Note(std::vector<Mention>& mentions, const std::string& id, int32_t event, std::string_view path) {
    if (id.empty()) return;
    Mention mention;
    mention.id = &id;
    mention.path = path;
    mention.event = event;
    if (id.size() == 16) {
        std::memcpy(&mention.head, id.data(), 8);
        std::memcpy(&mention.tail, id.data() + 8, 8);
    }
    mentions.push_back(mention);
}

// The identities in first-mention order with what the records say about each.
std::vector<std::pair<const std::string*, Reference>> GroupMentions(const std::vector<Mention>& mentions) {
    std::vector<std::pair<const std::string*, Reference>> refs;
    std::unordered_map<IdWords, uint32_t, IdWordsHash> byWords;
    std::unordered_map<std::string_view, uint32_t> byText;
    byWords.reserve(1024);
    for (const Mention& mention : mentions) {
        const auto next = static_cast<uint32_t>(refs.size());
        const uint32_t index = mention.id->size() == 16
                                   ? byWords.try_emplace(IdWords{mention.head, mention.tail}, next).first->second
                                   : byText.try_emplace(*mention.id, next).first->second;
        if (index == next) refs.emplace_back(mention.id, Reference{});
        Reference& ref = refs[index].second;
        if (ref.events.empty() || ref.events.back() != mention.event) ref.events.push_back(mention.event);
        if (!mention.path.empty()) ref.lastPath = mention.path;
    }
    return refs;
}

std::string DisplayName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? std::string("(unknown file)") : name;
}

MissingSourcesSchedule gSchedule;  // UI thread

}  // namespace

void RefreshMissingSourcesList(Project& project, const LibraryManager& manager, FileIdentityCache& cache, double now,
                               bool force, MissingSourcesSchedule& schedule, std::vector<MissingSource>& out) {
    if (!force && now < schedule.nextRefresh) return;
    schedule.nextRefresh = now + kRefreshInterval;

    // Kept between refreshes: a list this size is given back to the system when freed, and taking it anew
    // every time costs more in page faults than filling it.
    thread_local std::vector<Mention> mentions;
    mentions.clear();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    mentions.reserve(project.results.size());
    {
        for (const LayerResult& layer : project.results) {
            Note(mentions, layer.fileId, layer.eventIdx, layer.filepath);
            if (layer.procMode == 3) {
                for (const AlloySource* source : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
                    Note(mentions, source->fileId, layer.eventIdx, source->filepath);
                }
            }
        }
        for (size_t i = 0; i < project.events.size(); ++i) {
            const Event& event = project.events[i];
            // Events are large and most have no pins: the flag (set whenever the pin list is not empty)
            // is the only field read of those.
            if (!event.hasPins) continue;
            const auto index = static_cast<int32_t>(i);
            if (!event.pinnedFile.empty()) {
                Note(mentions, event.pinnedFileId, index, event.pinnedFile.view());
            }
            for (size_t j = 0; j < event.pinnedFiles.size() && j < event.pinnedFileIds.size(); ++j) {
                Note(mentions, event.pinnedFileIds[j], index, event.pinnedFiles[j]);
            }
        }
    }

    std::vector<std::pair<const std::string*, Reference>> refs = GroupMentions(mentions);

    out.clear();
    std::vector<size_t> missing;  // into refs
    std::string path;
    for (size_t i = 0; i < refs.size(); ++i) {
        path.assign(refs[i].second.lastPath);
        if (ResolveFileRefPath(cache, *refs[i].first, path).empty()) missing.push_back(i);
    }
    if (missing.empty()) return;

    std::unordered_map<std::string, int32_t> libraryCounts;
    std::unordered_set<std::string> wanted;
    for (const size_t i : missing) wanted.insert(*refs[i].first);
    for (const LibraryIndex& library : manager.libraries) {
        std::unordered_set<std::string> seen;
        for (const LibraryFile& record : library.files) {
            if (!record.fileId.empty() && wanted.count(record.fileId) != 0 && seen.insert(record.fileId).second) {
                ++libraryCounts[record.fileId];
            }
        }
    }
    out.reserve(missing.size());
    for (const size_t i : missing) {
        const std::string& id = *refs[i].first;
        Reference& ref = refs[i].second;
        std::sort(ref.events.begin(), ref.events.end());
        ref.events.erase(std::unique(ref.events.begin(), ref.events.end()), ref.events.end());
        MissingSource row;
        row.id = id;
        row.lastPath = std::string(ref.lastPath);
        row.displayName = DisplayName(row.lastPath);
        row.eventCount = static_cast<int32_t>(ref.events.size());
        const auto count = libraryCounts.find(id);
        row.libraryCount = count == libraryCounts.end() ? 0 : count->second;
        out.push_back(std::move(row));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MissingSource& a, const MissingSource& b) { return a.displayName < b.displayName; });
}

void RefreshMissingSources(bool force, double now) {
    RefreshMissingSourcesList(GetProject(), GetLibraryManager(), GetFileIdentityCache(), now, force, gSchedule,
                              GetAppState().missingSources);
}
