#pragma once
// Weights of the sound files that Clip and Bed events play directly. Such a file need not belong to any
// library, but the builder still needs its spectral weight (0..1). An unset weight (below 0) is taken
// from the library record of the file, from the process-wide cache of earlier measurements, or measured
// on the source-analysis thread and merged on a later frame, after which the Clip's layers take the
// weight and the Bed events' layers are reloaded.
//
// The cache, the set of requested keys and the poll clock belong to the UI thread (the cache has its own
// lock for the analyse-now lookups of other callers); the results list has its own mutex; the busy and
// cancel flags are atomics. A file's key is its identity when it has one, else its path.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct AppState;
struct LibraryIndex;
struct LibraryManager;
struct Project;

inline constexpr double kSourcePollSeconds = 2.0;

// One file for the source-analysis thread.
struct SourceWeightRequest {
    std::string key;
    std::string path;
};

// One measured file.
struct SourceWeightResult {
    std::string key;
    float weight = 0.5f;
};

struct SourceWeightState {
    std::mutex cacheMutex;                                         // guards SourceWeightCache
    std::unordered_map<std::string, float> SourceWeightCache;      // key -> measured weight
    std::set<std::string> RequestedSourceKeys;                     // keys handed to the thread; kept all run
    std::mutex resultsMutex;                                       // guards SourceWeightResults
    std::vector<SourceWeightResult> SourceWeightResults;
    std::atomic<uint8_t> busy{0};    // the source-analysis thread works on a list
    std::atomic<uint8_t> cancel{0};  // asks it to stop before its next file
    std::thread thread;
    double nextPoll = 0.0;           // UI clock of the next lookup pass

    SourceWeightState() = default;
    // The exit hook: cancels the thread and joins it (unless called on that thread).
    ~SourceWeightState();
    SourceWeightState(const SourceWeightState&) = delete;
    SourceWeightState& operator=(const SourceWeightState&) = delete;
};

// The process-wide state, made on first use after the library's own process-wide caches.
SourceWeightState& GetSourceWeightState();

// The weight (clamped to 0..1) of the first library record, libraries and records in order, whose
// identity equals `id` (when not empty) or whose path equals `path`; -1 when none does or no libraries
// are given. With `analyseIfMissing`, a file no record knows is taken from the measurement cache, or
// measured now (0.5 when it cannot be analysed) and cached; -1 still for a path that is no file.
float GetSourceWeight(const std::string& path, const std::string& id, const std::vector<LibraryIndex>* libraries,
                      bool analyseIfMissing = false);
float GetSourceWeight(const std::string& path, const std::string& id, const LibraryManager& manager,
                      bool analyseIfMissing = false);

// Fills one unset weight (below 0) from the libraries or the cache, setting `changed`; otherwise queues
// the file on `requests` once per run (never a path with nothing there).
void LookupClipWeight(std::vector<SourceWeightRequest>& requests, bool& changed, const std::string& id,
                      const std::string& path, float* weight, const std::vector<LibraryIndex>* libraries);
void LookupClipWeight(std::vector<SourceWeightRequest>& requests, bool& changed, const std::string& id,
                      const std::string& path, float* weight);  // with the process-wide libraries

// Each frame on the UI thread: merges finished measurements into unset Clip and Bed weights (not while
// a busy job runs), and every 2 s, when neither the thread nor a busy job runs and no project handed over
// waits, fills unset weights and starts the thread on the files still unknown. The project counts as
// changed only when one of its unset weights takes a weight other than 0.5, the one it is built with
// while unset: measurements no event takes (files of a project replaced since) change nothing.
void PollSourceAnalysis(Project& project, AppState& app, const LibraryManager& manager, double now);
void PollSourceAnalysis();  // on the process-wide project, state and manager, at the UI clock

// The thread body: measures each requested file (0.5 when it cannot be analysed) and appends the result;
// stops before the next file once cancelled. Clears the busy flag when it ends.
void AnalyseSourcesWorker(const std::vector<SourceWeightRequest>& requests);

// Reloads every Bed event's layers and gives every Clip event's known weight to its layers.
void ApplyMetadataToClipAndBedEvents(Project& project);
void ApplyMetadataToClipAndBedEvents();  // on the process-wide project

// Sets the cancel flag and joins the source-analysis thread when it is joinable (not from that thread).
void StopSourceAnalysis();

// Tests: stops the thread and forgets every measurement, request, result and the poll clock.
void ResetSourceWeightsForTesting();
