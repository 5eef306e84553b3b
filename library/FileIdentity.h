#pragma once
// Stable identities of sound files: a random 64-bit id (16 lower-case hex digits) with a quick content
// hash and the file size, so a file that was moved or renamed is found again, and identities that
// different documents gave to one file are merged. One process-wide cache, guarded by one mutex.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct AlloySource;
struct Event;

// A file reference as it is handed out and stored.
struct FileRef {
    std::string id;            // 16 lower-case hex digits; empty: no identity (the file could not be read)
    std::string path;          // a path of the file
    uint64_t contentHash = 0;  // ComputeQuickFileHash; 0 unknown
    uint64_t sizeBytes = 0;    // 0 unknown
};

inline constexpr size_t kMaxKnownPaths = 8;
inline constexpr uint32_t kNeverChecked = 0xFFFFFFFFu;

struct FileIdentityEntry {
    std::string path;                     // current path
    std::vector<std::string> knownPaths;  // other paths the file was seen at, at most kMaxKnownPaths
    uint64_t contentHash = 0;
    uint64_t sizeBytes = 0;
    uint32_t checkedAt = kNeverChecked;   // change counter at the last existence check
    uint8_t exists = 0;                   // result of that check
};

struct FileIdentityCache {
    std::unordered_map<std::string, FileIdentityEntry> entries;
    std::unordered_map<std::string, std::string> aliases;  // id -> canonical id (always a key of entries)
    // content hash -> (size, id) pairs in insertion order; hash 0 never appears
    std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, std::string>>> byContent;
    std::mutex mutex;
    uint32_t changeCounter = 0;  // every added or changed entry moves it; invalidates existence checks
    // Tells caches apart for the life of the process, so an answer kept for one (the missing-sources list
    // keeps its last) is never taken for another made later at the same address.
    const uint64_t serial = NextFileIdentityCacheSerial();

    static uint64_t NextFileIdentityCacheSerial();
};

FileIdentityCache& GetFileIdentityCache();

// Where new ids get their 8 random bytes; RandomBytes unless a test installs a stand-in (a failing or a
// repeating source) to exercise what happens then. nullptr restores RandomBytes.
using FileIdRandomSource = bool (*)(void* buffer, std::size_t count);
void SetFileIdRandomSourceForTesting(FileIdRandomSource source);

// Quick content hash (FNV-1a over the first and last 64 KiB and the size; never 0) and the size.
// Regular files only; false when the file cannot be read. Takes no lock.
bool ComputeQuickFileHash(const std::string& path, uint64_t* hash, uint64_t* size);
// The same hash of the file open at `fd`, read with pread (the descriptor's offset is left as it is), so
// a caller that copies or reads the file through that descriptor hashes exactly those bytes.
bool ComputeQuickFileHashFromFd(int fd, uint64_t* hash, uint64_t* size);

// Hashes the file (outside the lock), then IdentifyFileWithHash; {empty id, path, 0, 0} when it cannot
// be read.
FileRef IdentifyFile(FileIdentityCache& cache, const std::string& path);
// The id of a known file with that hash and size (the path becomes one of its known paths; the returned
// path is its current one), else a new id for the path. Empty id, and no entry, when no random id could
// be drawn.
FileRef IdentifyFileWithHash(FileIdentityCache& cache, const std::string& path, uint64_t contentHash,
                             uint64_t sizeBytes);

// Lock held by the caller. Empty when no entry has that hash and size (hash 0 never matches).
std::string FindIdByContent(FileIdentityCache& cache, uint64_t contentHash, uint64_t sizeBytes);
// Lock held by the caller. The alias target of `id`, else `id` itself.
std::string CanonicalFileId(const FileIdentityCache& cache, const std::string& id);

// Fills {canonical id, current path, hash, size}; false for an empty or unknown id. No existence check.
bool LookupFileRef(FileIdentityCache& cache, const std::string& id, FileRef* out);
// Adds or merges a reference the program itself verified (a library record, a collected copy). A known
// id keeps its current path (the stored one becomes a known path) and takes the hash and size only when
// it had none; an unknown id with the hash and size of a known file becomes its alias.
void RegisterFileRef(FileIdentityCache& cache, const FileRef& ref);
// Lock held by the caller. RegisterFileRef for callers that register many references under one
// acquisition of the lock (a library read); nothing is copied unless the cache keeps it.
void RegisterFileRefLocked(FileIdentityCache& cache, const std::string& id, const std::string& path,
                           uint64_t contentHash, uint64_t sizeBytes);
// Lock held by the caller. Room for `more` further entries, so registering them never rehashes.
void ReserveFileRefs(FileIdentityCache& cache, std::size_t more);

// A reference made ready for the cache away from its lock: the entry and its content pair built whole
// (every allocation done) by the thread that read the reference, so registering a new one under the lock
// only links them in. A large library read prepares its records on the threads that parse them.
struct PreparedFileRef {
    decltype(FileIdentityCache::entries)::node_type entry;       // empty for an empty id
    decltype(FileIdentityCache::byContent)::node_type content;   // empty for an empty id or hash 0
};
// Makes PreparedFileRefs; one per thread, never shared. Takes no lock.
class FileRefPreparer {
public:
    PreparedFileRef Prepare(const std::string& id, const std::string& path, uint64_t contentHash,
                            uint64_t sizeBytes);

private:
    decltype(FileIdentityCache::entries) entries_;      // the nodes are made here and taken out at once
    decltype(FileIdentityCache::byContent) byContent_;
};
// Lock held by the caller. Exactly RegisterFileRefLocked(cache, id, path, contentHash, sizeBytes) for the
// reference `prepared` was made from; a reference new to the cache takes the prepared nodes (they are
// left empty), any other goes the ordinary way.
void RegisterPreparedFileRefLocked(FileIdentityCache& cache, PreparedFileRef& prepared, const std::string& id,
                                   const std::string& path, uint64_t contentHash, uint64_t sizeBytes);
// Adds or merges a reference read from a document (a project's "fileRefs"): a claim, not a fact. The
// claimed path is adopted (current path of a new entry, or known path) only when the file there has the
// claimed hash and size; a claim without a hash may add a known path to an existing entry or create an
// unknown id with its path. A hint never changes a known hash or size and makes an alias only onto an
// entry whose hash and size equal the claimed ones.
void RegisterFileRefHint(FileIdentityCache& cache, const FileRef& ref);

// The existing path of the file, or empty.
std::string PathForFileId(FileIdentityCache& cache, const std::string& id);
// As PathForFileId; an unknown id is first added with the fallback path, when that is a full path
// without control bytes.
std::string ResolveFileRefPath(FileIdentityCache& cache, const std::string& id, const std::string& fallbackPath);
// Lock held by the caller. Whether ResolveFileRefPath(id, fallbackPath) would give a path, without its
// copies; an unknown id is added with the fallback path as ResolveFileRefPath adds it.
bool FileRefExistsLocked(FileIdentityCache& cache, const std::string& id, const std::string& fallbackPath);
// Lock held by the caller. The existing path of one entry, or empty. Moves to the first known path that
// has the entry's size and, when the entry has a hash, the same content. Hashes under the lock.
std::string ResolveFileIdentity(FileIdentityCache& cache, FileIdentityEntry& entry);
// Lock held by the caller.
void RecordKnownPath(FileIdentityCache& cache, FileIdentityEntry& entry, const std::string& path);
// The path is a regular file (links followed) whose size is the entry's (or the entry's size is unknown).
bool FileExistsWithSize(const std::string& path, const FileIdentityEntry& entry);

// Replaces the source's path by ResolveFileRefPath(id, path) when that is not empty.
void ResolveSourcePath(AlloySource& source);
// Gives identities to an event's pinned files (and its older single pinned file). Paths that are not
// full paths or hold control bytes (kept from a document that refused them) are never opened.
void AssignEventFileIds(Event& event);
