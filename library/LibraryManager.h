#pragma once
// The process-wide sound-library manager: the libraries in use, in order, the keyword vocabulary and
// channel facts drawn from them, the state of the running folder scan and of the identity backfill, the
// hand-over lists those threads fill, and the queues of folders waiting to become libraries.
//
// Who touches what: the UI thread owns `libraries`, the vocabulary, `channelInfo`, the waiting-folder
// lists, `backfillDirtyLibraries`, `backfillStarted`, `indexDir` and `lastFolderCheck`. The scan thread
// and its workers write the atomic counters and, under `scanStateMutex`, `status`, `error`,
// `failedFiles`, `lastScanReport` and the published path list (the UI reads copies through LibraryScan.h), and hand a
// finished index over by appending to `finishedScans` under `scanMutex`; the backfill thread appends to
// `backfillResults` under `backfillMutex`. No code path holds both mutexes at once. `scanning` and
// `backfillRunning` are the stop requests of those threads: clearing one asks its thread to stop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/ChannelInfo.h"
#include "library/KeywordVocabulary.h"
#include "library/LibraryRecords.h"
#include "library/ScanSkips.h"

struct LibraryManager;
struct FolderCheck;  // LibraryUpkeep.h

// A folder waiting to be added as a library, with the enabled flag and track group it gets.
struct LibraryFolderRequest {
    std::string folder;
    uint8_t enabled = 1;
    int32_t trackGroup = -1;  // -1: every group
};

// What a scan that has ended leaves for the user: kept until the next scan ends, so a scan started in the
// meantime does not take it away.
struct ScanReport {
    uint32_t serial = 0;                    // counts ended scans (done, stopped or failed) in this run
    std::string folderLabel;                // the last component of the scanned folder
    std::string error;                      // why the scan was cut short; empty when it was not
    std::vector<ScanSkippedFile> skipped;   // the files it left out, sorted by name
    uint32_t found = 0;                     // sound file names the walk found
};

// The argument of one folder scan: made on the heap when the scan starts, owned and freed by the scan
// thread.
struct ScanRequest {
    LibraryManager* manager = nullptr;
    std::string folder;
    std::string name;        // the library's name, chosen on the UI thread (the scan never reads the list)
    uint8_t enabled = 1;
    int32_t trackGroup = -1;
    uint8_t deepRescan = 0;  // analyse every file again instead of reusing the previous index's records
    int32_t maxWorkers = 6;  // the manager's maxScanWorkers when the scan started
    // A partial index is written after every `checkpointInterval` files whose record the scan changed
    // (analysed anew, or gone since the last index), and at most once every `checkpointSeconds`: a
    // record taken over unchanged is already in the index on disk, so an unchanged rescan writes only
    // its final index, and a long first scan rewrites the growing index a few times, not once every
    // 500 files. 0 seconds writes at every interval.
    int32_t checkpointInterval = 500;
    double checkpointSeconds = 5.0;
    // Called on the thread that wrote a partial index, right after the write, with the processed count.
    std::function<void(uint32_t processed)> onCheckpoint;
};

// Per-thread scratch of the sound-file analysis: the 2048-point real FFT plan and analysis window. A scan
// worker makes one empty; the analysis fills it on first use and reuses it for every later file; the
// plan is released when the scratch is destroyed.
struct AnalysisScratch {
    void* fftPlan = nullptr;    // kiss_fftr_cfg of 2048 points, or null until first use
    std::vector<float> window;  // 2048 points once filled

    AnalysisScratch() = default;
    ~AnalysisScratch();
    AnalysisScratch(const AnalysisScratch&) = delete;
    AnalysisScratch& operator=(const AnalysisScratch&) = delete;
};

// An identity the backfill found for one record, waiting to be merged into the library of that name.
struct BackfillResult {
    std::string library;  // the LibraryIndex name
    std::string path;
    std::string fileId;
    uint64_t contentHash = 0;
    uint64_t fileSize = 0;
};

struct LibraryManager {
    std::vector<LibraryIndex> libraries;             // all libraries and palettes, in load and add order
    std::vector<KeywordEntry> keywordVocabulary;     // sorted by word in byte order
    uint8_t keywordsDirty = 1;                       // the vocabulary must be rebuilt
    ChannelInfoMap channelInfo;                      // per-path channel facts for the inspector
    uint8_t channelInfoDirty = 1;                    // channelInfo must be rebuilt

    std::atomic<uint8_t> scanning{0};                // a folder scan runs; clearing it asks the scan to stop
    std::atomic<float> progress{0.0f};               // 0..1
    std::atomic<uint32_t> doneCount{0};              // files processed by the running scan
    std::atomic<uint32_t> totalCount{0};             // audio files found by the running scan
    // The scan's texts: `status` is the final message; while files are analysed the file in work is
    // `workingIndex` into `scanPaths`, formatted by the reader. All three, `error` and `failedFiles` are
    // guarded by scanStateMutex; the UI reads copies (ScanStatusText, ScanErrorText, ScanFailedFiles).
    std::mutex scanStateMutex;
    std::string status;
    std::atomic<int64_t> workingIndex{-1};           // index into scanPaths of the file in work; -1 none
    std::shared_ptr<const std::vector<std::string>> scanPaths;
    char folderLabel[128] = {};                      // last component of the folder being scanned (UI thread)
    std::string scanLibraryName;                     // the library the running or last scan writes (UI thread)
    std::atomic<int32_t> lastScanWorkers{0};         // worker threads the last scan started (0: on its own thread)
    std::thread scanThread;
    int32_t maxScanWorkers = 6;                      // upper bound of analysis workers per scan
    std::atomic<uint32_t> reusedCount{0};            // records taken over unchanged from the previous index
    std::atomic<uint32_t> indexedCount{0};           // files analysed afresh

    std::atomic<uint8_t> backfillRunning{0};         // the identity backfill runs; clearing it asks it to stop
    std::atomic<int32_t> backfillDone{0};
    std::atomic<int32_t> backfillTotal{0};
    std::thread backfillThread;
    std::mutex backfillMutex;                        // guards backfillResults
    std::vector<BackfillResult> backfillResults;
    std::vector<std::string> backfillDirtyLibraries; // names waiting to be rewritten after the backfill
    uint8_t backfillStarted = 0;                     // the backfill was started once in this run

    std::mutex scanMutex;                            // guards finishedScans
    std::vector<LibraryIndex> finishedScans;         // completed scans, waiting to be merged
    std::string indexDir;                            // folder of the index files; empty: none are kept
    std::vector<std::string> pendingRescans;         // folders waiting for a scan while another runs
    std::vector<std::string> pendingRescanLabels;    // their last components, for the queue display
    std::vector<LibraryFolderRequest> pendingRescanSettings;  // enabled and trackGroup of waiting folders
    std::vector<ScanSkippedFile> failedFiles;        // the files the last scan left out, by name, with why
    ScanReport lastScanReport;                       // what the last ended scan found (scanStateMutex)
    std::string error;                               // why the last scan was cut short or refused
    std::string indexWriteError;                     // a failed index write of a change on the UI thread,
                                                     // until the frame shows it (UI thread)
    std::string folderReadError;                     // a folder to add that could not be read, until the
                                                     // frame shows it (UI thread)
    double lastFolderCheck = 0.0;                    // UI clock of the last folder-availability check
    std::shared_ptr<FolderCheck> folderCheck;        // the availability check running on a worker, if any

    std::vector<LibraryFolderRequest> pendingFolders;  // the add-folder queue (UI thread)

    LibraryManager();
    // Stops the scan and the backfill (clears their flags) and joins both threads before the members go.
    ~LibraryManager();
    LibraryManager(const LibraryManager&) = delete;
    LibraryManager& operator=(const LibraryManager&) = delete;
};

// The process-wide manager. Made on first use, after the caches its threads use (the file-identity cache
// and the channel-interpretation map), so that at exit it is destroyed, and its threads joined, while
// those still exist.
LibraryManager& GetLibraryManager();

// The folder of every library in use, in the manager's order.
std::vector<std::string> LibraryFolders(const LibraryManager& manager);

// The library whose folder is exactly `folder`, or null.
LibraryIndex* FindLibraryByFolder(LibraryManager& manager, const std::string& folder);

// The message of an index file that could not be written: "Couldn't write the index of "<name>":
// <reason> — the library is kept until you quit" (the older file stays on disk).
std::string IndexWriteErrorText(const std::string& name, const std::string& reason);

// UI thread. Writes the library's index file ("<indexDir>/<name>.qvlib") when the manager keeps index
// files. A failed write keeps the older file, and the library in memory as it is; its message
// (IndexWriteErrorText) waits in `indexWriteError` for the frame to show. False only for a failed write.
bool WriteManagedLibraryIndex(LibraryManager& manager, const LibraryIndex& library);

// Queues a folder for adding unless it is a library already or queued with the same folder.
void QueueLibraryFolder(LibraryManager& manager, const LibraryFolderRequest& request);
