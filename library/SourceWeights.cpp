#include "library/SourceWeights.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "builder/RenderCache.h"
#include "library/LibraryManager.h"
#include "library/LibraryRecords.h"
#include "library/SoundFileAnalysis.h"
#include "model/Project.h"

namespace fs = std::filesystem;

namespace {

constexpr float kUnmeasuredWeight = 0.5f;

// The weight a Clip or a Bed's file is built with while its own is not set (LoadClipEventResult,
// LoadBedEventResults), and what a Bed's file entry of 0.5 reads back as (the old "automatic" marker).
constexpr float kUnsetWeightBuiltAs = 0.5f;

// Whether an unset weight that has just taken `weight` changes the project: a weight of 0.5 (a short,
// silent or unreadable file measures so) leaves every layer as it was built, and a Bed's file entry of 0.5
// reads back from the file as not set, so such a weight is taken without the project counting as changed.
bool TakenWeightChangesProject(float weight) { return weight != kUnsetWeightBuiltAs; }

// Whether a Clip or a Bed has a file whose weight is not set yet. The poll reads every event every two
// seconds: the others are read through const access, so it leaves the undo tracking of the events alone
// (a walk through the writable list would have the next capture compare every event).
bool WantsWeight(const Event& event) {
    if (event.shape == kKindClip) return event.clipWeight < 0.0f && !event.pinnedFile.empty();
    if (event.shape != kKindBed) return false;
    if (event.bedLayerWeight.size() != event.pinnedFiles.size()) return true;
    for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
        if (event.bedLayerWeight[i] < 0.0f && !event.pinnedFiles[i].empty()) return true;
    }
    return false;
}

float Clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

std::string KeyFor(const std::string& id, const std::string& path) { return id.empty() ? path : id; }

bool SomethingAt(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    return !ec && fs::exists(status);
}

float MeasureWeight(const std::string& path) {
    LibraryFile file;
    if (!AnalyseSoundFile(path, &file, nullptr)) return kUnmeasuredWeight;
    return Clamp01(file.weight);
}

bool CachedWeight(SourceWeightState& state, const std::string& key, float* weight) {
    std::lock_guard<std::mutex> lock(state.cacheMutex);
    const auto found = state.SourceWeightCache.find(key);
    if (found == state.SourceWeightCache.end()) return false;
    *weight = found->second;
    return true;
}

// Joins a finished (or cancelled) thread; never the calling thread itself.
void JoinSourceThread(SourceWeightState& state) {
    if (!state.thread.joinable()) return;
    if (state.thread.get_id() == std::this_thread::get_id()) {
        state.thread.detach();
        return;
    }
    state.thread.join();
}

}  // namespace

SourceWeightState::~SourceWeightState() {
    cancel.store(1);
    JoinSourceThread(*this);
}

SourceWeightState& GetSourceWeightState() {
    // The manager's first use builds the caches the analysis reads; made before this state, they are
    // destroyed after it, so the exit hook joins the thread while they still exist.
    GetLibraryManager();
    static SourceWeightState state;
    return state;
}

float GetSourceWeight(const std::string& path, const std::string& id, const std::vector<LibraryIndex>* libraries,
                      bool analyseIfMissing) {
    if (libraries != nullptr) {
        for (const LibraryIndex& library : *libraries) {
            for (const LibraryFile& file : library.files) {
                if ((!id.empty() && file.fileId == id) || (!path.empty() && file.path == path)) {
                    return Clamp01(file.weight);
                }
            }
        }
    }
    if (!analyseIfMissing || (path.empty() && id.empty())) return -1.0f;
    SourceWeightState& state = GetSourceWeightState();
    const std::string key = KeyFor(id, path);
    float weight = -1.0f;
    if (CachedWeight(state, key, &weight)) return weight;
    if (path.empty() || !SomethingAt(path)) return -1.0f;
    weight = MeasureWeight(path);
    std::lock_guard<std::mutex> lock(state.cacheMutex);
    state.SourceWeightCache[key] = weight;
    return weight;
}

float GetSourceWeight(const std::string& path, const std::string& id, const LibraryManager& manager,
                      bool analyseIfMissing) {
    return GetSourceWeight(path, id, &manager.libraries, analyseIfMissing);
}

void LookupClipWeight(std::vector<SourceWeightRequest>& requests, bool& changed, const std::string& id,
                      const std::string& path, float* weight, const std::vector<LibraryIndex>* libraries) {
    if (weight == nullptr || *weight >= 0.0f || path.empty()) return;
    const float known = GetSourceWeight(path, id, libraries);
    if (known >= 0.0f) {
        *weight = known;
        changed = true;
        return;
    }
    SourceWeightState& state = GetSourceWeightState();
    const std::string key = KeyFor(id, path);
    if (CachedWeight(state, key, weight)) {
        changed = true;
        return;
    }
    if (state.RequestedSourceKeys.count(key) != 0) return;
    if (!SomethingAt(path)) return;
    state.RequestedSourceKeys.insert(key);
    requests.push_back({key, path});
}

void LookupClipWeight(std::vector<SourceWeightRequest>& requests, bool& changed, const std::string& id,
                      const std::string& path, float* weight) {
    LookupClipWeight(requests, changed, id, path, weight, &GetLibraryManager().libraries);
}

void AnalyseSourcesWorker(const std::vector<SourceWeightRequest>& requests) {
    SourceWeightState& state = GetSourceWeightState();
    for (const SourceWeightRequest& request : requests) {
        if (state.cancel.load()) break;
        const float weight = MeasureWeight(request.path);
        std::lock_guard<std::mutex> lock(state.resultsMutex);
        state.SourceWeightResults.push_back({request.key, weight});
    }
    state.busy.store(0);
}

void ApplyMetadataToClipAndBedEvents(Project& project) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    // Each event's layers from one read of the list (a large project's thousands of events, each reading
    // every layer, took the frame after a render tens of milliseconds); only the layers whose weight
    // changes are written, so the undo tracking sees nothing else.
    std::vector<std::vector<int32_t>> byEvent;
    LayersByEvent(project, byEvent);
    for (size_t e = 0; e < project.events.size(); ++e) {
        const Event& event = std::as_const(project.events)[e];
        if (event.shape == kKindBed) {
            bool erased = false;
            LoadBedEventResults(project, static_cast<int32_t>(e), true, byEvent[e], erased);
            if (erased) LayersByEvent(project, byEvent);
        } else if (event.shape == kKindClip && event.clipWeight >= 0.0f) {
            for (const int32_t layer : byEvent[e]) {
                const auto index = static_cast<size_t>(layer);
                if (std::as_const(project.results)[index].weight != event.clipWeight) {
                    project.results[index].weight = event.clipWeight;
                }
            }
        }
    }
}

void ApplyMetadataToClipAndBedEvents() { ApplyMetadataToClipAndBedEvents(GetProject()); }

void PollSourceAnalysis(Project& project, AppState& app, const LibraryManager& manager, double now) {
    SourceWeightState& state = GetSourceWeightState();
    const bool jobRuns = app.busyJob.busy.load();

    // 1. Finished measurements; while a busy job runs they wait (the job may be reading the events).
    if (!jobRuns) {
        std::vector<SourceWeightResult> results;
        {
            std::lock_guard<std::mutex> lock(state.resultsMutex);
            results.swap(state.SourceWeightResults);
        }
        if (!results.empty()) {
            {
                std::lock_guard<std::mutex> lock(state.cacheMutex);
                for (const SourceWeightResult& result : results) state.SourceWeightCache[result.key] = result.weight;
            }
            // The measurements may belong to files of a project that has been replaced since they were asked
            // for (a hand-over, an open): only a weight an event of this project takes changes it.
            bool taken = false;
            bool changed = false;
            // The results by key, then one pass over the events: the first frame after a job takes the
            // measurements that waited for it (a thousand files), and matching each against every event
            // cost that frame tens of milliseconds. An unset weight takes the first result, in the order
            // they came, whose key is its file's identity or path.
            std::unordered_map<std::string_view, size_t> byKey;
            byKey.reserve(results.size());
            for (size_t r = 0; r < results.size(); ++r) byKey.try_emplace(results[r].key, r);
            const auto firstFor = [&](std::string_view id, std::string_view path) -> const SourceWeightResult* {
                size_t first = results.size();
                if (const auto found = byKey.find(id); found != byKey.end()) first = found->second;
                if (const auto found = byKey.find(path); found != byKey.end()) first = std::min(first, found->second);
                return first < results.size() ? &results[first] : nullptr;
            };
            const auto take = [&](float& weight, const SourceWeightResult& result) {
                weight = result.weight;
                taken = true;
                changed = changed || TakenWeightChangesProject(result.weight);
            };
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            for (size_t e = 0; e < project.events.size(); ++e) {
                const Event& seen = std::as_const(project.events)[e];
                if (!WantsWeight(seen)) continue;
                if (seen.shape == kKindBed) {
                    for (size_t i = 0; i < seen.pinnedFiles.size() && i < seen.bedLayerWeight.size(); ++i) {
                        if (seen.bedLayerWeight[i] >= 0.0f) continue;
                        const std::string_view id =
                            i < seen.pinnedFileIds.size() ? std::string_view(seen.pinnedFileIds[i]) : std::string_view();
                        if (const SourceWeightResult* result = firstFor(id, seen.pinnedFiles[i])) {
                            // Written (and so marked for the undo capture) alone.
                            take(project.events[e].bedLayerWeight[i], *result);
                        }
                    }
                } else if (seen.shape == kKindClip && seen.clipWeight < 0.0f) {
                    if (const SourceWeightResult* result = firstFor(seen.pinnedFileId, seen.pinnedFile.view())) {
                        take(project.events[e].clipWeight, *result);
                    }
                }
            }
            if (taken) ApplyMetadataToClipAndBedEvents(project);
            if (changed) app.projectDirty = true;
        }
    }

    // 2. The 2-second gate. A project handed over by another start replaces this one later in the frame:
    // its files are not measured for nothing.
    if (state.nextPoll > now || state.busy.load() || jobRuns || !app.pendingProjectPath.empty()) return;
    state.nextPoll = now + kSourcePollSeconds;

    // 3. Unset weights from the libraries and the cache; the rest is requested.
    std::vector<SourceWeightRequest> requests;
    bool taken = false;
    bool changed = false;
    const auto lookUp = [&](const std::string& id, const std::string& path, float* weight) {
        bool found = false;
        LookupClipWeight(requests, found, id, path, weight, &manager.libraries);
        if (!found) return;
        taken = true;
        changed = changed || TakenWeightChangesProject(*weight);
    };
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (size_t e = 0; e < project.events.size(); ++e) {
            if (!WantsWeight(std::as_const(project.events)[e])) continue;
            Event& event = project.events[e];  // written (and marked for the undo capture) alone
            if (event.shape == kKindBed) {
                event.bedLayerWeight.resize(event.pinnedFiles.size(), -1.0f);
                for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
                    const std::string id = i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : std::string();
                    lookUp(id, event.pinnedFiles[i], &event.bedLayerWeight[i]);
                }
            } else if (event.shape == kKindClip && !event.pinnedFile.empty()) {
                lookUp(event.pinnedFileId, event.pinnedFile.c_str(), &event.clipWeight);
            }
        }
    }

    // 4. Weights found at once.
    if (taken) ApplyMetadataToClipAndBedEvents(project);
    if (changed) app.projectDirty = true;

    // 5. The rest goes to the thread.
    if (requests.empty()) return;
    if (state.cancel.load()) return;  // stopped for good (quit)
    state.busy.store(1);
    JoinSourceThread(state);
    std::vector<std::string> keys;
    keys.reserve(requests.size());
    for (const SourceWeightRequest& request : requests) keys.push_back(request.key);
    auto list = std::make_unique<std::vector<SourceWeightRequest>>(std::move(requests));
    try {
        state.thread = std::thread([owned = std::move(list), &state]() {
            try {
                AnalyseSourcesWorker(*owned);
            } catch (...) {
                // Out of memory mid-way: the files not measured keep their default weight.
                state.busy.store(0);
            }
        });
    } catch (const std::system_error&) {
        // No thread now: forget the requests so a later pass asks again.
        for (const std::string& key : keys) state.RequestedSourceKeys.erase(key);
        state.busy.store(0);
    }
}

void PollSourceAnalysis() { PollSourceAnalysis(GetProject(), GetAppState(), GetLibraryManager(), UiClock()); }

void StopSourceAnalysis() {
    SourceWeightState& state = GetSourceWeightState();
    state.cancel.store(1);
    JoinSourceThread(state);
}

void ResetSourceWeightsForTesting() {
    StopSourceAnalysis();
    SourceWeightState& state = GetSourceWeightState();
    {
        std::lock_guard<std::mutex> lock(state.cacheMutex);
        state.SourceWeightCache.clear();
    }
    {
        std::lock_guard<std::mutex> lock(state.resultsMutex);
        state.SourceWeightResults.clear();
    }
    state.RequestedSourceKeys.clear();
    state.busy.store(0);
    state.cancel.store(0);
    state.nextPoll = 0.0;
}
