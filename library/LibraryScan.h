#pragma once
// Folder scans: one folder tree of sound files becomes a LibraryIndex. The UI thread starts a scan
// (StartLibraryScan); the scan thread walks the folder, takes over unchanged records of the folder's
// previous index, analyses the rest on worker threads that claim paths one at a time, writes a complete
// partial index every 500 processed files, groups and summarises the result, writes the index file and
// hands it to the UI thread through `finishedScans`. Only one scan runs at a time.
//
// A scan that is stopped (scanning cleared) or whose walk is cut short never loses records: every path
// it did not process keeps the previous index's record, so the index file is complete at every moment.
// A final index write that fails (a full disk) keeps the older file: the scan then ends with that error
// (IndexWriteErrorText) as its status and error instead of "Done!", and still hands its library over,
// which is kept for this run only.

#include <cstdint>
#include <string>
#include <vector>

#include "library/LibraryManager.h"
#include "library/LibraryRecords.h"
#include "library/ScanSkips.h"

// `name` when no library has it, else the first free "name N" for N = 2..99, else name followed by the
// current time in seconds modulo 10000 (unchecked).
std::string UniqueLibraryName(const std::vector<LibraryIndex>& libraries, const std::string& name);

// The folder as a scan keys it: trailing '/' removed (a lone "/" stays).
std::string NormaliseScanFolder(const std::string& folder);

// The name a scan of `folder` (normalised) gives its library: the name of the library that already has
// this folder, else the folder's stem (its last component without the part from its last dot on, each
// control byte as a space) made unique among the libraries; "Library" stands in for a stem that cannot
// name an index file.
std::string ScanLibraryName(const std::vector<LibraryIndex>& libraries, const std::string& folder);

// Starts a scan of `folder` on its own thread (UI thread). False, and nothing started, while a scan runs
// or when the folder is empty (then `error` says why). Joins the previous scan
// thread, resets the counters and texts, sets `folderLabel` and the request's name. A failure to create
// the thread is thrown to the caller with `scanning` cleared again.
bool StartLibraryScan(LibraryManager& manager, const std::string& folder, uint8_t enabled, int32_t trackGroup,
                      uint8_t deepRescan);

// The scan itself, on the calling thread; `scanning` must be set by the caller and is cleared at the end.
void ScanLibraryFolder(const ScanRequest& request);

// How many analysis workers a scan of `files` paths starts: h = hardware threads (4 when unknown),
// limited to maxWorkers when that is above 0, then to the file count; below 2 the scan thread analyses
// alone and 0 is returned.
int32_t ScanWorkerCount(size_t files, int32_t maxWorkers, unsigned hardwareThreads);

// UI thread. A scan of the library of that name runs, or its finished index waits to be merged: the
// merge would replace the library as the scan found it, so removing or moving it now would be undone.
bool ScanHoldsLibrary(LibraryManager& manager, const std::string& name);

// UI thread. Takes `folder` off the queue of folders waiting for a scan (a removed library's folder).
void DropWaitingScan(LibraryManager& manager, const std::string& folder);

// Copies of the scan's texts for drawing, safe while a scan runs: the file in work (its name) while the
// scan analyses, else the last message; why the scan was cut short or refused; the files it left out, each
// with its reason, sorted by name once the scan has ended.
std::string ScanStatusText(LibraryManager& manager);
std::string ScanErrorText(LibraryManager& manager);
std::vector<ScanSkippedFile> ScanFailedFiles(LibraryManager& manager);
// A copy of the report of the last scan that ended (serial 0: none yet).
ScanReport LastScanReport(LibraryManager& manager);

// The last path component of a folder (trailing '/' ignored), cut to `maxBytes` bytes on a UTF-8
// character boundary.
std::string LastPathComponent(const std::string& path, size_t maxBytes);
// The folder's last component as the interface shows it while the folder is scanned or waits for a
// scan (a folder's name may hold any byte but '/'): control bytes written as \xNN, at most `maxBytes`,
// cut on a character boundary.
std::string ScanFolderLabel(const std::string& folder, size_t maxBytes);
