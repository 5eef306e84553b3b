#include "library/LibraryScan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "library/AudioFiles.h"
#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibrarySummaries.h"
#include "library/MultiMono.h"
#include "model/TextHelpers.h"
#include "library/SoundFileAnalysis.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kPathWaiting = 0;  // not claimed yet, or claimed and still in work
constexpr uint8_t kPathDone = 1;     // result holds the record
constexpr uint8_t kPathFailed = 2;   // could not be analysed
constexpr uint8_t kPathUnread = 3;   // a read of it failed: its previous record, if any, stays

// State shared by the scan thread and its workers for one scan.
struct ScanShared {
    LibraryManager* manager = nullptr;
    std::string folder;                                     // the scanned folder, normalised
    std::shared_ptr<const std::vector<std::string>> paths;  // sorted byte-wise
    std::unordered_map<std::string, LibraryFile> previous;  // the previous index's records by path
    bool reuse = true;                                      // unchanged records are taken over
    std::vector<LibraryFile> results;                       // written only at a claimed index
    std::unique_ptr<std::atomic<uint8_t>[]> states;         // kPath*, stored after the result
    std::atomic<size_t> nextClaim{0};
    std::atomic<uint32_t> processed{0};
    std::vector<LibraryFile> unreached;  // previous records outside the path list when the walk was cut short
    LibraryIndex header;                 // the new index's settings, without files
    std::string indexPath;
    uint32_t checkpointInterval = 500;
    std::chrono::steady_clock::duration checkpointSpacing{};
    std::function<void(uint32_t)> onCheckpoint;
    std::atomic<uint32_t> changed{0};  // files whose record differs from the previous index's
    std::mutex checkpointLock;         // one partial write at a time
    uint32_t lastCheckpoint = 0;
    std::chrono::steady_clock::time_point lastCheckpointTime;  // the scan's start until the first write
    std::mutex readFailureLock;
    std::map<size_t, std::string> readFailures;  // path index -> why a read failed ("Input/output error")
};

// The path below the scanned folder, as the list of skipped files names it.
std::string SkippedFileName(const std::string& folder, const std::string& path) {
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return fs::path(path).filename().string();
}

size_t Utf8Cut(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

LibraryIndex CopyHeader(const LibraryIndex& from) {
    LibraryIndex out;
    out.folder = from.folder;
    out.name = from.name;
    out.enabled = from.enabled;
    out.trackGroup = from.trackGroup;
    out.scanned = from.scanned;
    out.paletteInterpret = from.paletteInterpret;
    out.mmDisableGrouping = from.mmDisableGrouping;
    out.previousNames = from.previousNames;
    return out;
}

// The whole library as far as is known now: each processed record, the previous record of every path
// not processed yet or whose read failed (a read error says nothing about the file: its last good record
// stands), and the previous records the walk did not reach. Failed files are left out.
// `take` moves the results out (only once every worker has ended).
LibraryIndex CompleteIndex(ScanShared& s, bool take) {
    LibraryIndex index = CopyHeader(s.header);
    const std::vector<std::string>& paths = *s.paths;
    index.files.reserve(paths.size() + s.unreached.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const uint8_t state = s.states[i].load(std::memory_order_acquire);
        if (state == kPathDone) {
            if (take) {
                index.files.push_back(std::move(s.results[i]));
            } else {
                index.files.push_back(s.results[i]);
            }
        } else if (state == kPathWaiting || state == kPathUnread) {
            const auto found = s.previous.find(paths[i]);
            if (found != s.previous.end()) index.files.push_back(found->second);
        }
    }
    if (!s.unreached.empty()) {
        index.files.insert(index.files.end(), s.unreached.begin(), s.unreached.end());
        std::sort(index.files.begin(), index.files.end(),
                  [](const LibraryFile& a, const LibraryFile& b) { return a.path < b.path; });
    }
    return index;
}

void WriteCheckpoint(ScanShared& s, uint32_t processed) {
    std::lock_guard<std::mutex> lock(s.checkpointLock);
    if (processed <= s.lastCheckpoint) return;  // a later checkpoint was written first
    const auto now = std::chrono::steady_clock::now();
    if (now - s.lastCheckpointTime < s.checkpointSpacing) return;
    s.lastCheckpoint = processed;
    const LibraryIndex partial = CompleteIndex(s, false);
    if (!partial.files.empty()) WriteLibraryIndex(partial, s.indexPath);
    s.lastCheckpointTime = std::chrono::steady_clock::now();
    if (s.onCheckpoint) s.onCheckpoint(processed);
}

// Reuse test: the previous record of exactly this path, with a known last-write time, and the file's
// size and last-write second both unchanged.
const LibraryFile* ReusableRecord(const ScanShared& s, const std::string& path) {
    if (!s.reuse || s.previous.empty()) return nullptr;
    const auto found = s.previous.find(path);
    if (found == s.previous.end() || found->second.mtime == 0) return nullptr;
    std::error_code ec;
    const uintmax_t size = fs::file_size(fs::path(path), ec);
    if (ec) return nullptr;
    const int64_t mtime = FileLastWriteSeconds(path);
    if (mtime == 0) return nullptr;
    if (size != found->second.fileSize || mtime != found->second.mtime) return nullptr;
    return &found->second;
}

void IndexFilesWorker(ScanShared& s) {
    LibraryManager& m = *s.manager;
    AnalysisScratch scratch;
    const std::vector<std::string>& paths = *s.paths;
    const size_t count = paths.size();
    while (m.scanning.load()) {
        const size_t i = s.nextClaim.fetch_add(1);
        if (i >= count) break;
        m.workingIndex.store(static_cast<int64_t>(i));
        const std::string& path = paths[i];
        uint8_t state = kPathFailed;
        bool recordChanged = true;
        if (const LibraryFile* record = ReusableRecord(s, path)) {
            recordChanged = false;
            s.results[i] = *record;
            if (!record->fileId.empty()) {
                FileRef ref;
                ref.id = record->fileId;
                ref.path = path;
                ref.contentHash = record->contentHash;
                ref.sizeBytes = record->fileSize;
                RegisterFileRef(GetFileIdentityCache(), ref);
            }
            m.reusedCount.fetch_add(1);
            state = kPathDone;
        } else {
            LibraryFile analysed;
            std::string readFailure;
            bool ok = false;
            try {
                ok = AnalyseSoundFile(path, &analysed, &scratch, &readFailure);
            } catch (...) {
                ok = false;
            }
            if (ok) {
                s.results[i] = std::move(analysed);
                m.indexedCount.fetch_add(1);
                state = kPathDone;
            } else {
                recordChanged = s.previous.count(path) > 0;  // a file that failed before as well changes nothing
                ScanSkippedFile skipped;
                skipped.name = SkippedFileName(s.folder, path);
                if (!readFailure.empty()) {
                    // Not asked again why: the file's reads fail. It keeps its earlier record, so the
                    // index on disk does not change for it.
                    recordChanged = false;
                    skipped.reason = ScanSkipReason::Unreadable;
                    skipped.cause = readFailure;
                    state = kPathUnread;
                    std::lock_guard<std::mutex> lock(s.readFailureLock);
                    s.readFailures.emplace(i, std::move(readFailure));
                } else {
                    skipped.reason = ClassifySkippedSoundFile(path);
                }
                std::lock_guard<std::mutex> lock(m.scanStateMutex);
                m.failedFiles.push_back(std::move(skipped));
            }
        }
        s.states[i].store(state, std::memory_order_release);
        const uint32_t processed = s.processed.fetch_add(1) + 1;
        m.doneCount.store(processed);
        m.progress.store(static_cast<float>(processed) / static_cast<float>(count));
        if (recordChanged && !s.indexPath.empty() && s.checkpointInterval > 0 &&
            (s.changed.fetch_add(1) + 1) % s.checkpointInterval == 0) {
            WriteCheckpoint(s, processed);
        }
    }
}

void SetStatus(LibraryManager& m, std::string text) {
    std::lock_guard<std::mutex> lock(m.scanStateMutex);
    m.status = std::move(text);
}

// The end of a scan: the skipped files sorted by name, and the report the user interface reads.
void PublishScanReport(LibraryManager& m, const std::string& folder) {
    std::lock_guard<std::mutex> lock(m.scanStateMutex);
    std::sort(m.failedFiles.begin(), m.failedFiles.end(),
              [](const ScanSkippedFile& a, const ScanSkippedFile& b) { return a.name < b.name; });
    ScanReport& report = m.lastScanReport;
    ++report.serial;
    report.folderLabel = LastPathComponent(folder, 255);
    report.error = m.error;
    report.skipped = m.failedFiles;
    report.found = m.totalCount.load();
}

}  // namespace

std::string UniqueLibraryName(const std::vector<LibraryIndex>& libraries, const std::string& name) {
    const auto taken = [&libraries](const std::string& candidate) {
        return std::any_of(libraries.begin(), libraries.end(),
                           [&candidate](const LibraryIndex& library) { return library.name == candidate; });
    };
    if (!taken(name)) return name;
    for (int n = 2; n <= 99; ++n) {
        std::string candidate = name + " " + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
    return name + " " + std::to_string(static_cast<long long>(std::time(nullptr)) % 10000);
}

std::string NormaliseScanFolder(const std::string& folder) {
    std::string out = folder;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string LastPathComponent(const std::string& path, size_t maxBytes) {
    std::string trimmed = NormaliseScanFolder(path);
    const size_t slash = trimmed.find_last_of('/');
    std::string component = (slash == std::string::npos || trimmed.size() == 1) ? trimmed : trimmed.substr(slash + 1);
    component.resize(Utf8Cut(component, maxBytes));
    return component;
}

std::string ScanFolderLabel(const std::string& folder, size_t maxBytes) {
    std::string label = PrintablePath(LastPathComponent(folder, 4096));
    label.resize(Utf8Cut(label, maxBytes));
    return label;
}

std::string ScanLibraryName(const std::vector<LibraryIndex>& libraries, const std::string& folder) {
    const std::string normalised = NormaliseScanFolder(folder);
    for (const LibraryIndex& library : libraries) {
        if (!library.savedPalette && !library.folder.empty() && NormaliseScanFolder(library.folder) == normalised) {
            return library.name;
        }
    }
    std::string stem = fs::path(LastPathComponent(normalised, 4096)).stem().string();
    stem.resize(Utf8Cut(stem, kMaxLibraryNameBytes - 16));  // room for a " N" suffix
    // A control byte (a line break in the folder's name) cannot be in an index file's name: a space
    // stands in for it there; the folder itself is kept as it is.
    for (char& c : stem) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') c = ' ';
    }
    if (!IsValidLibraryName(stem)) stem = "Library";
    return UniqueLibraryName(libraries, stem);
}

int32_t ScanWorkerCount(size_t files, int32_t maxWorkers, unsigned hardwareThreads) {
    size_t h = hardwareThreads == 0 ? 4 : hardwareThreads;
    if (maxWorkers > 0) h = std::min(h, static_cast<size_t>(maxWorkers));
    const size_t n = std::min(files, h);
    return n < 2 ? 0 : static_cast<int32_t>(n);
}

namespace {

// A scan thread that stopped on an exception: nothing is handed over and the previous index stays.
void EndScanWithError(LibraryManager& manager, const std::string& folder, std::string text) {
    {
        std::lock_guard<std::mutex> lock(manager.scanStateMutex);
        manager.error = std::move(text);
    }
    PublishScanReport(manager, folder);
    manager.workingIndex.store(-1);
    manager.scanning.store(0);
}

}  // namespace

bool StartLibraryScan(LibraryManager& manager, const std::string& folder, uint8_t enabled, int32_t trackGroup,
                      uint8_t deepRescan) {
    if (manager.scanning.load()) return false;
    if (manager.scanThread.joinable()) manager.scanThread.join();
    const std::string normalised = NormaliseScanFolder(folder);
    if (normalised.empty()) {
        std::lock_guard<std::mutex> lock(manager.scanStateMutex);
        manager.error = "No folder to scan.";
        return false;
    }
    auto request = std::make_shared<ScanRequest>();
    request->manager = &manager;
    request->folder = normalised;
    request->name = ScanLibraryName(manager.libraries, normalised);
    request->enabled = enabled;
    request->trackGroup = trackGroup;
    request->deepRescan = deepRescan;
    request->maxWorkers = manager.maxScanWorkers;

    manager.scanning.store(1);
    manager.progress.store(0.0f);
    manager.doneCount.store(0);
    manager.totalCount.store(0);
    manager.reusedCount.store(0);
    manager.indexedCount.store(0);
    manager.workingIndex.store(-1);
    {
        std::lock_guard<std::mutex> lock(manager.scanStateMutex);
        manager.status.clear();
        manager.error.clear();
        manager.failedFiles.clear();
        manager.scanPaths.reset();
    }
    manager.scanLibraryName = request->name;
    const std::string label = ScanFolderLabel(normalised, sizeof(manager.folderLabel) - 1);
    std::snprintf(manager.folderLabel, sizeof(manager.folderLabel), "%s", label.c_str());
    try {
        manager.scanThread = std::thread([request] {
            try {
                ScanLibraryFolder(*request);
            } catch (const std::exception& failure) {
                EndScanWithError(*request->manager, request->folder, std::string("Scan interrupted: ") + failure.what());
            } catch (...) {
                EndScanWithError(*request->manager, request->folder, "Scan interrupted: unexpected error");
            }
        });
    } catch (...) {
        manager.scanning.store(0);
        throw;
    }
    return true;
}

void ScanLibraryFolder(const ScanRequest& request) {
    LibraryManager& m = *request.manager;
    ScanShared s;
    s.manager = &m;
    s.folder = request.folder;
    s.header.folder = request.folder;
    s.header.name = request.name.empty() ? ScanLibraryName({}, request.folder) : request.name;
    s.header.enabled = request.enabled;
    s.header.trackGroup = request.trackGroup;
    s.reuse = request.deepRescan == 0;
    s.checkpointInterval = request.checkpointInterval > 0 ? static_cast<uint32_t>(request.checkpointInterval) : 0;
    s.checkpointSpacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, request.checkpointSeconds)));
    s.lastCheckpointTime = std::chrono::steady_clock::now();
    s.onCheckpoint = request.onCheckpoint;
    m.workingIndex.store(-1);
    {
        std::lock_guard<std::mutex> lock(m.scanStateMutex);
        m.error.clear();
        m.failedFiles.clear();
        m.scanPaths.reset();
    }

    // The walk: regular files (links to files followed, links to folders not), folders that cannot be
    // entered skipped, for as long as the scan is not stopped.
    auto paths = std::make_shared<std::vector<std::string>>();
    bool walkComplete = true;
    std::error_code walkError;
    fs::recursive_directory_iterator it(fs::path(request.folder), fs::directory_options::skip_permission_denied,
                                        walkError);
    const fs::recursive_directory_iterator end;
    while (!walkError && it != end) {
        if (!m.scanning.load()) {
            walkComplete = false;
            break;
        }
        std::error_code statusError;
        if (it->is_regular_file(statusError)) {
            const std::string path = it->path().string();
            if (IsAudioFileExtension(FileNameExtension(path))) paths->push_back(path);
        }
        it.increment(walkError);
    }
    if (walkError) {
        walkComplete = false;
        const std::string message = walkError.message();
        std::lock_guard<std::mutex> lock(m.scanStateMutex);
        m.error = message.empty() ? std::string("Scan interrupted: folder became inaccessible")
                                  : "Scan interrupted: " + message;
    }

    m.totalCount.store(static_cast<uint32_t>(paths->size()));
    if (paths->empty()) {
        SetStatus(m, "No audio files found.");
        PublishScanReport(m, request.folder);
        m.scanning.store(0);
        return;
    }
    std::sort(paths->begin(), paths->end());
    s.paths = paths;
    {
        std::lock_guard<std::mutex> lock(m.scanStateMutex);
        m.scanPaths = paths;
    }

    // The previous index: its settings carry over; its records are reused when unchanged, and kept for
    // every path this scan does not get to.
    if (!m.indexDir.empty()) s.indexPath = LibraryIndexPath(m.indexDir, s.header.name);
    if (!s.indexPath.empty()) {
        LibraryIndex old;
        if (ReadLibraryIndex(s.indexPath, old)) {
            s.header.paletteInterpret = old.paletteInterpret;
            s.header.mmDisableGrouping = old.mmDisableGrouping;
            s.header.previousNames = std::move(old.previousNames);
            s.header.scanned = old.scanned;
            s.previous.reserve(old.files.size());
            for (LibraryFile& record : old.files) {
                if (!walkComplete && !std::binary_search(paths->begin(), paths->end(), record.path)) {
                    s.unreached.push_back(record);
                }
                std::string key = record.path;
                s.previous.emplace(std::move(key), std::move(record));
            }
        }
    }

    const size_t count = paths->size();
    s.results.assign(count, LibraryFile());
    s.states = std::make_unique<std::atomic<uint8_t>[]>(count);
    for (size_t i = 0; i < count; ++i) s.states[i].store(kPathWaiting);

    const int32_t workers = ScanWorkerCount(count, request.maxWorkers, std::thread::hardware_concurrency());
    m.lastScanWorkers.store(workers);
    if (workers == 0) {
        IndexFilesWorker(s);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(workers));
        try {
            for (int32_t w = 0; w < workers; ++w) {
                threads.emplace_back([&s] {
                    try {
                        IndexFilesWorker(s);
                    } catch (...) {
                        // Out of memory: the other workers go on; this one's file keeps its previous record.
                    }
                });
            }
        } catch (...) {
            // Fewer workers than asked for: those that started do the work; none at all, this thread does.
            if (threads.empty()) IndexFilesWorker(s);
        }
        for (std::thread& thread : threads) thread.join();
    }
    m.workingIndex.store(-1);
    const bool stopped = s.nextClaim.load() < count;

    LibraryIndex index = CompleteIndex(s, true);
    m.doneCount.store(static_cast<uint32_t>(count));
    m.progress.store(1.0f);
    if (walkComplete && !stopped) index.scanned = static_cast<int64_t>(std::time(nullptr));

    if (index.mmDisableGrouping) {
        for (LibraryFile& file : index.files) {
            file.groupId = 0;
            file.groupChannel = -1;
        }
    } else {
        GroupMultiMonoSiblings(index);
    }
    SummariseLibrary(index);

    // A failed write keeps the older file; the library found is still handed over, for this run only,
    // and the scan ends with the error instead of "Done!".
    std::string writeError;
    if (!index.files.empty() && !s.indexPath.empty() && !WriteLibraryIndex(index, s.indexPath, &writeError)) {
        writeError = IndexWriteErrorText(index.name, writeError);
        std::fprintf(stderr, "[Library] %s\n", writeError.c_str());
    } else {
        writeError.clear();
    }

    size_t failed = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t state = s.states[i].load();
        if (state == kPathFailed || state == kPathUnread) ++failed;
    }
    const uint32_t kept = m.indexedCount.load() + m.reusedCount.load();
    char counts[128];
    if (kept == 0 && failed > 0) {
        std::snprintf(counts, sizeof(counts), "No readable audio files (%zu failed).", failed);
    } else if (failed > 0) {
        std::snprintf(counts, sizeof(counts), "Done! %u files indexed. (%zu failed)", kept, failed);
    } else {
        std::snprintf(counts, sizeof(counts), "Done! %u files indexed.", kept);
    }
    std::string text = counts;
    if (!s.readFailures.empty()) {
        // The files whose reads failed, counted, and the first of them named with its cause.
        const size_t unread = s.readFailures.size();
        const auto& [firstIndex, cause] = *s.readFailures.begin();
        text += " " + std::to_string(unread) + (unread == 1 ? " file" : " files") + " could not be read (" +
                SkippedFileName(s.folder, (*paths)[firstIndex]) + ": " + cause + ")";
    }
    if (!writeError.empty()) {
        std::lock_guard<std::mutex> lock(m.scanStateMutex);
        m.error = m.error.empty() ? writeError : m.error + "; " + writeError;
        m.status = writeError;
    } else {
        SetStatus(m, text);
    }
    PublishScanReport(m, request.folder);

    // The hand-over and the end of the scan are one step for the UI: a merged result never meets a
    // scan that still counts as running.
    std::lock_guard<std::mutex> lock(m.scanMutex);
    if (!index.files.empty()) m.finishedScans.push_back(std::move(index));
    m.scanning.store(0);
}

bool ScanHoldsLibrary(LibraryManager& manager, const std::string& name) {
    std::lock_guard<std::mutex> lock(manager.scanMutex);
    if (manager.scanning.load() && manager.scanLibraryName == name) return true;
    return std::any_of(manager.finishedScans.begin(), manager.finishedScans.end(),
                       [&name](const LibraryIndex& finished) { return finished.name == name; });
}

void DropWaitingScan(LibraryManager& manager, const std::string& folder) {
    const std::string normalised = NormaliseScanFolder(folder);
    for (size_t i = 0; i < manager.pendingRescans.size();) {
        if (manager.pendingRescans[i] != normalised) {
            ++i;
            continue;
        }
        manager.pendingRescans.erase(manager.pendingRescans.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < manager.pendingRescanLabels.size()) {
            manager.pendingRescanLabels.erase(manager.pendingRescanLabels.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    auto& settings = manager.pendingRescanSettings;
    settings.erase(std::remove_if(settings.begin(), settings.end(),
                                  [&normalised](const LibraryFolderRequest& request) { return request.folder == normalised; }),
                   settings.end());
}

std::string ScanStatusText(LibraryManager& manager) {
    std::lock_guard<std::mutex> lock(manager.scanStateMutex);
    const int64_t working = manager.workingIndex.load();
    if (manager.scanning.load() && working >= 0 && manager.scanPaths &&
        static_cast<size_t>(working) < manager.scanPaths->size()) {
        return LastPathComponent((*manager.scanPaths)[static_cast<size_t>(working)], 255);
    }
    return manager.status;
}

std::string ScanErrorText(LibraryManager& manager) {
    std::lock_guard<std::mutex> lock(manager.scanStateMutex);
    return manager.error;
}

std::vector<ScanSkippedFile> ScanFailedFiles(LibraryManager& manager) {
    std::lock_guard<std::mutex> lock(manager.scanStateMutex);
    return manager.failedFiles;
}

ScanReport LastScanReport(LibraryManager& manager) {
    std::lock_guard<std::mutex> lock(manager.scanStateMutex);
    return manager.lastScanReport;
}
