#include "library/FileIdentity.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/TextHelpers.h"

namespace {

constexpr uint64_t kFnvOffsetBasis = 0x14650fb0739d0383ull;  // this hash's own basis, not FNV's usual one
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::size_t kHashWindow = 65536;  // bytes hashed at the head and at the tail
constexpr int kMaxIdDraws = 8;              // fresh ids that collide with a known id are drawn again

std::atomic<FileIdRandomSource> gRandomSource{nullptr};

uint64_t FnvAppend(uint64_t hash, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        hash = (hash ^ bytes[i]) * kFnvPrime;
    }
    return hash;
}

// Reads exactly `count` bytes at `offset`; false on an error or when the file ends first.
bool ReadFully(int fd, unsigned char* buffer, std::size_t count, off_t offset) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = pread(fd, buffer + filled, count - filled, offset + static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// Size of a regular file, links followed. Anything else (missing, directory, FIFO, device) has none,
// so it never counts as an existing sound file.
bool RegularFileSize(const std::string& path, uint64_t* size) {
    if (path.empty()) {
        return false;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

void BumpChangeCounter(FileIdentityCache& cache) {
    ++cache.changeCounter;
    if (cache.changeCounter == kNeverChecked) {
        ++cache.changeCounter;  // a wrapped counter must never look like "checked now" to an unchecked entry
    }
}

// Appends the path unless it is empty, the current path, already known, or the list is full.
bool AddKnownPath(FileIdentityEntry& entry, const std::string& path) {
    if (path.empty() || path == entry.path || entry.knownPaths.size() >= kMaxKnownPaths ||
        std::find(entry.knownPaths.begin(), entry.knownPaths.end(), path) != entry.knownPaths.end()) {
        return false;
    }
    entry.knownPaths.push_back(path);
    return true;
}

// Lock held. Adds an entry (never checked) and, for a known hash, its content pair.
void AddEntry(FileIdentityCache& cache, const std::string& id, const std::string& path, uint64_t contentHash,
              uint64_t sizeBytes) {
    FileIdentityEntry entry;
    entry.path = path;
    entry.contentHash = contentHash;
    entry.sizeBytes = sizeBytes;
    cache.entries[id] = std::move(entry);
    if (contentHash != 0) {
        cache.byContent[contentHash].emplace_back(sizeBytes, id);
    }
}

// Lock held. An id that is no key of `entries` joins the cache: as an alias of the entry with the same
// known content (which learns `path` as a known path), else as a new entry at `path`.
void AddAliasOrEntry(FileIdentityCache& cache, const std::string& id, const std::string& path, uint64_t contentHash,
                     uint64_t sizeBytes) {
    const std::string known = FindIdByContent(cache, contentHash, sizeBytes);
    if (!known.empty()) {
        cache.aliases[id] = known;
        AddKnownPath(cache.entries.at(known), path);
    } else {
        AddEntry(cache, id, path, contentHash, sizeBytes);
    }
    BumpChangeCounter(cache);
}

// A path that can name a file: absolute and free of control bytes. A document's paths that its reader
// refused stay in the records as stored, so the next save writes them back; nothing is looked up or
// opened with them (a relative one would depend on the working folder).
bool UsablePath(const std::string& path) {
    return !path.empty() && path.front() == '/' && !HasControlBytes(path);
}

// Lock held. A fresh id that is neither an entry nor an alias; empty when the random source fails (or
// keeps repeating known ids). A failed draw leaves the buffer undefined, so it is never turned into an id.
std::string DrawNewFileId(const FileIdentityCache& cache) {
    FileIdRandomSource source = gRandomSource.load(std::memory_order_acquire);
    for (int attempt = 0; attempt < kMaxIdDraws; ++attempt) {
        unsigned char bytes[8] = {};
        const bool drawn = source != nullptr ? source(bytes, sizeof bytes) : RandomBytes(bytes, sizeof bytes);
        if (!drawn) {
            return {};
        }
        uint64_t value = 0;
        for (const unsigned char byte : bytes) {
            value = (value << 8) | byte;  // the first byte prints first
        }
        std::string id = HashToHex16(value);
        if (cache.entries.count(id) == 0 && cache.aliases.count(id) == 0) {
            return id;
        }
    }
    return {};
}

}  // namespace

uint64_t FileIdentityCache::NextFileIdentityCacheSerial() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

FileIdentityCache& GetFileIdentityCache() {
    static FileIdentityCache cache;
    return cache;
}

void SetFileIdRandomSourceForTesting(FileIdRandomSource source) {
    gRandomSource.store(source, std::memory_order_release);
}

bool ComputeQuickFileHash(const std::string& path, uint64_t* hash, uint64_t* size) {
    if (path.empty() || hash == nullptr || size == nullptr) {
        return false;
    }
    // Opening a device can have effects of its own (a tape rewinds, a serial line changes state), so
    // anything that is not a regular file is turned away before it is opened. The descriptor decides.
    struct stat before {};
    if (stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
        return false;
    }
    // O_NONBLOCK: should a FIFO replace the file in between, opening it must not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ComputeQuickFileHashFromFd(fd, hash, size);
    close(fd);
    return ok;
}

bool ComputeQuickFileHashFromFd(int fd, uint64_t* hash, uint64_t* size) {
    if (fd < 0 || hash == nullptr || size == nullptr) {
        return false;
    }
    // Type and size come from the descriptor itself, so they describe exactly what is read below.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        return false;
    }
    const auto fileSize = static_cast<uint64_t>(info.st_size);

    // One buffer per thread, allocated on first use rather than in every thread's static TLS.
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < kHashWindow) {
        buffer.resize(kHashWindow);
    }

    uint64_t h = kFnvOffsetBasis;
    const auto headCount = static_cast<std::size_t>(std::min<uint64_t>(fileSize, kHashWindow));
    if (!ReadFully(fd, buffer.data(), headCount, 0)) {
        return false;  // unreadable, or shorter than fstat said (it shrank meanwhile)
    }
    h = FnvAppend(h, buffer.data(), headCount);
    if (fileSize > kHashWindow) {
        // Files of 65537 to 131071 bytes have overlapping windows; the overlap is hashed twice.
        if (!ReadFully(fd, buffer.data(), kHashWindow, static_cast<off_t>(fileSize - kHashWindow))) {
            return false;
        }
        h = FnvAppend(h, buffer.data(), kHashWindow);
    }
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i) {
        sizeBytes[i] = static_cast<unsigned char>(fileSize >> (8 * i));
    }
    h = FnvAppend(h, sizeBytes, sizeof sizeBytes);
    *hash = h == 0 ? 1 : h;  // 0 means "unknown hash"
    *size = fileSize;
    return true;
}

FileRef IdentifyFile(FileIdentityCache& cache, const std::string& path) {
    uint64_t hash = 0;
    uint64_t size = 0;
    if (!ComputeQuickFileHash(path, &hash, &size)) {
        return FileRef{{}, path, 0, 0};
    }
    return IdentifyFileWithHash(cache, path, hash, size);
}

FileRef IdentifyFileWithHash(FileIdentityCache& cache, const std::string& path, uint64_t contentHash,
                             uint64_t sizeBytes) {
    FileRef result;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (contentHash != 0) {
            const std::string known = FindIdByContent(cache, contentHash, sizeBytes);
            if (!known.empty()) {
                FileIdentityEntry& entry = cache.entries.at(known);
                RecordKnownPath(cache, entry, path);
                BumpChangeCounter(cache);
                return FileRef{known, entry.path, contentHash, sizeBytes};
            }
        }
        result.id = DrawNewFileId(cache);
        if (!result.id.empty()) {
            AddEntry(cache, result.id, path, contentHash, sizeBytes);
            BumpChangeCounter(cache);
        }
    }
    if (result.id.empty()) {
        // The hash and size are still true of the file; only the identity is missing, and a later
        // identification (the backfill) gives it one.
        std::fprintf(stderr, "[Identity] No random id could be drawn; %s stays without an identity\n",
                     PrintablePath(path).c_str());
    }
    result.path = path;
    result.contentHash = contentHash;
    result.sizeBytes = sizeBytes;
    return result;
}

std::string FindIdByContent(FileIdentityCache& cache, uint64_t contentHash, uint64_t sizeBytes) {
    if (contentHash == 0) {
        return {};
    }
    const auto list = cache.byContent.find(contentHash);
    if (list == cache.byContent.end()) {
        return {};
    }
    for (const auto& [size, id] : list->second) {
        if (size != sizeBytes) {
            continue;
        }
        // A pair can be stale: its entry may have been given other content since (a forced relink).
        // Only an entry that still has this hash and size is this content.
        const auto entry = cache.entries.find(id);
        if (entry != cache.entries.end() && entry->second.contentHash == contentHash &&
            entry->second.sizeBytes == sizeBytes) {
            return id;
        }
    }
    return {};
}

std::string CanonicalFileId(const FileIdentityCache& cache, const std::string& id) {
    const auto alias = cache.aliases.find(id);
    return alias != cache.aliases.end() ? alias->second : id;
}

bool LookupFileRef(FileIdentityCache& cache, const std::string& id, FileRef* out) {
    if (id.empty() || out == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    const std::string canonical = CanonicalFileId(cache, id);
    const auto found = cache.entries.find(canonical);
    if (found == cache.entries.end()) {
        return false;
    }
    *out = FileRef{canonical, found->second.path, found->second.contentHash, found->second.sizeBytes};
    return true;
}

void RegisterFileRef(FileIdentityCache& cache, const FileRef& ref) {
    if (ref.id.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    RegisterFileRefLocked(cache, ref.id, ref.path, ref.contentHash, ref.sizeBytes);
}

void ReserveFileRefs(FileIdentityCache& cache, std::size_t more) {
    cache.entries.reserve(cache.entries.size() + more);
    cache.byContent.reserve(cache.byContent.size() + more);
}

void RegisterFileRefLocked(FileIdentityCache& cache, const std::string& id, const std::string& path,
                           uint64_t contentHash, uint64_t sizeBytes) {
    if (id.empty()) {
        return;
    }
    // The canonical id by reference (nothing below changes the aliases before it is used): a library
    // read registers every record, and a copy of the id each time is an allocation each time.
    const std::string* canonicalId = &id;
    if (!cache.aliases.empty()) {
        const auto alias = cache.aliases.find(id);
        if (alias != cache.aliases.end()) canonicalId = &alias->second;
    }
    const std::string& canonical = *canonicalId;
    // One hashing of the id finds a known entry or makes the new one in place.
    const auto [found, added] = cache.entries.try_emplace(canonical);
    FileIdentityEntry& entry = found->second;
    if (!added) {
        if (entry.contentHash == 0 && contentHash != 0) {
            entry.contentHash = contentHash;
            entry.sizeBytes = sizeBytes;
            cache.byContent[contentHash].emplace_back(sizeBytes, canonical);
        }
        RecordKnownPath(cache, entry, path);  // never the current path: that stays as the cache knows it
        BumpChangeCounter(cache);
        return;
    }
    // A new id: the alias of a known entry with this content, else an entry of its own. The content list
    // is looked up once for both the search and the addition (the fresh entry has no hash yet, so the
    // search never finds it).
    std::string known;
    std::vector<std::pair<uint64_t, std::string>>* pairs = nullptr;
    if (contentHash != 0) {
        pairs = &cache.byContent[contentHash];
        if (!pairs->empty()) known = FindIdByContent(cache, contentHash, sizeBytes);
    }
    if (!known.empty()) {
        cache.entries.erase(found);
        cache.aliases[id] = known;
        AddKnownPath(cache.entries.at(known), path);
    } else {
        entry.path = path;
        entry.contentHash = contentHash;
        entry.sizeBytes = sizeBytes;
        if (pairs != nullptr) pairs->emplace_back(sizeBytes, found->first);
    }
    BumpChangeCounter(cache);
}

PreparedFileRef FileRefPreparer::Prepare(const std::string& id, const std::string& path, uint64_t contentHash,
                                         uint64_t sizeBytes) {
    PreparedFileRef prepared;
    if (id.empty()) return prepared;
    // The scratch maps are empty between calls: each node is taken out as soon as it is made.
    const auto entry = entries_.try_emplace(id).first;
    entry->second.path = path;
    entry->second.contentHash = contentHash;
    entry->second.sizeBytes = sizeBytes;
    prepared.entry = entries_.extract(entry);
    if (contentHash != 0) {
        const auto pairs = byContent_.try_emplace(contentHash).first;
        pairs->second.emplace_back(sizeBytes, id);
        prepared.content = byContent_.extract(pairs);
    }
    return prepared;
}

void RegisterPreparedFileRefLocked(FileIdentityCache& cache, PreparedFileRef& prepared, const std::string& id,
                                   const std::string& path, uint64_t contentHash, uint64_t sizeBytes) {
    if (id.empty()) return;
    // The prepared nodes stand for an id that is neither an alias nor an entry, and a hash no other entry
    // has listed: then RegisterFileRefLocked would make exactly this entry and this one-pair list.
    const bool fresh = prepared.entry && (contentHash == 0) == prepared.content.empty() &&
                       (cache.aliases.empty() || cache.aliases.find(id) == cache.aliases.end());
    if (fresh) {
        const auto entry = cache.entries.insert(std::move(prepared.entry));
        if (entry.inserted) {
            if (contentHash == 0) {
                BumpChangeCounter(cache);
                return;
            }
            const auto pairs = cache.byContent.insert(std::move(prepared.content));
            if (pairs.inserted) {
                BumpChangeCounter(cache);
                return;
            }
            // Content listed already (perhaps a duplicate file): the entry is taken out again and the
            // ordinary path decides between an alias and an entry of its own.
            cache.entries.erase(entry.position);
        }
    }
    RegisterFileRefLocked(cache, id, path, contentHash, sizeBytes);
}

void RegisterFileRefHint(FileIdentityCache& cache, const FileRef& ref) {
    if (ref.id.empty()) {
        return;
    }
    // Check the claim against the disk before locking: hashing never happens under the lock here.
    bool pathVerified = false;
    if (ref.contentHash != 0 && !ref.path.empty()) {
        uint64_t hash = 0;
        uint64_t size = 0;
        pathVerified = ComputeQuickFileHash(ref.path, &hash, &size) && hash == ref.contentHash &&
                       size == ref.sizeBytes;
    }

    std::lock_guard<std::mutex> lock(cache.mutex);
    const std::string canonical = CanonicalFileId(cache, ref.id);
    const auto found = cache.entries.find(canonical);
    if (found != cache.entries.end()) {
        FileIdentityEntry& entry = found->second;
        bool changed = false;
        if (ref.contentHash == 0) {
            // No claim to check. A known path is harmless: ResolveFileIdentity moves to one only when
            // its size (and, for an entry with a hash, its content) matches.
            changed = AddKnownPath(entry, ref.path);
        } else if (pathVerified) {
            // The file at the path has the claimed content. It may complete an entry that has no hash
            // yet (and no contradicting size), and it is a place of this file only if the contents agree.
            if (entry.contentHash == 0 && (entry.sizeBytes == 0 || entry.sizeBytes == ref.sizeBytes)) {
                entry.contentHash = ref.contentHash;
                entry.sizeBytes = ref.sizeBytes;
                cache.byContent[ref.contentHash].emplace_back(ref.sizeBytes, canonical);
                changed = true;
            }
            if (entry.contentHash == ref.contentHash && entry.sizeBytes == ref.sizeBytes) {
                changed = AddKnownPath(entry, ref.path) || changed;
            }
        }
        // An unconfirmed claim with a hash changes nothing about a known id.
        if (changed) {
            BumpChangeCounter(cache);
        }
        return;
    }

    if (ref.contentHash != 0) {
        // The document's id names content the cache already has under another id (an alias, which
        // learns the path only when the file there is that content), or it is a new identity whose
        // hash is kept: a later identification of that content finds this id, which is what the
        // document refers to. Its path is kept only when the file there is that content.
        AddAliasOrEntry(cache, ref.id, pathVerified ? ref.path : std::string(), ref.contentHash, ref.sizeBytes);
        return;
    }

    // An unknown id without a hash: nothing to verify against, and nothing the cache knows can be
    // redirected by it (no entry has this id, and without a hash it is never found by content). It is
    // what resolving the id with the document's path would add anyway. With no path either there is
    // nothing to keep, and an empty entry would only stop that later fallback.
    if (ref.path.empty()) {
        return;
    }
    AddAliasOrEntry(cache, ref.id, ref.path, 0, 0);
}

std::string PathForFileId(FileIdentityCache& cache, const std::string& id) {
    if (id.empty()) {
        return {};
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.entries.find(CanonicalFileId(cache, id));
    if (found == cache.entries.end()) {
        return {};
    }
    return ResolveFileIdentity(cache, found->second);
}

std::string ResolveFileRefPath(FileIdentityCache& cache, const std::string& id, const std::string& fallbackPath) {
    if (id.empty()) {
        return {};
    }
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (UsablePath(fallbackPath) && cache.entries.count(CanonicalFileId(cache, id)) == 0) {
            AddEntry(cache, id, fallbackPath, 0, 0);
            BumpChangeCounter(cache);
        }
    }
    return PathForFileId(cache, id);  // takes the (non-recursive) lock again
}

bool FileRefExistsLocked(FileIdentityCache& cache, const std::string& id, const std::string& fallbackPath) {
    if (id.empty()) {
        return false;
    }
    const std::string* canonical = &id;
    if (!cache.aliases.empty()) {
        const auto alias = cache.aliases.find(id);
        if (alias != cache.aliases.end()) canonical = &alias->second;
    }
    auto found = cache.entries.find(*canonical);
    if (found == cache.entries.end()) {
        if (!UsablePath(fallbackPath)) {
            return false;
        }
        AddEntry(cache, id, fallbackPath, 0, 0);
        BumpChangeCounter(cache);
        found = cache.entries.find(id);
    }
    FileIdentityEntry& entry = found->second;
    if (entry.checkedAt == cache.changeCounter) {
        return entry.exists != 0;  // the common case: nothing changed since the last check
    }
    return !ResolveFileIdentity(cache, entry).empty();
}

std::string ResolveFileIdentity(FileIdentityCache& cache, FileIdentityEntry& entry) {
    if (entry.checkedAt == cache.changeCounter) {
        return entry.exists != 0 ? entry.path : std::string();
    }
    entry.checkedAt = cache.changeCounter;
    if (FileExistsWithSize(entry.path, entry)) {
        entry.exists = 1;
        return entry.path;
    }
    for (auto candidate = entry.knownPaths.begin(); candidate != entry.knownPaths.end(); ++candidate) {
        if (!FileExistsWithSize(*candidate, entry)) {
            continue;
        }
        if (entry.contentHash != 0) {
            // Equal size is not the same file; with a hash known, only the same content is adopted.
            uint64_t hash = 0;
            uint64_t size = 0;
            if (!ComputeQuickFileHash(*candidate, &hash, &size) || hash != entry.contentHash ||
                (entry.sizeBytes != 0 && size != entry.sizeBytes)) {
                continue;
            }
        }
        std::string previous = std::move(entry.path);
        entry.path = std::move(*candidate);
        entry.knownPaths.erase(candidate);
        AddKnownPath(entry, previous);  // after the switch, or it would be refused as the current path
        entry.exists = 1;
        return entry.path;
    }
    entry.exists = 0;
    return {};
}

void RecordKnownPath(FileIdentityCache& /*cache*/, FileIdentityEntry& entry, const std::string& path) {
    AddKnownPath(entry, path);
}

bool FileExistsWithSize(const std::string& path, const FileIdentityEntry& entry) {
    uint64_t size = 0;
    if (!RegularFileSize(path, &size)) {
        return false;
    }
    return entry.sizeBytes == 0 || entry.sizeBytes == size;
}

void ResolveSourcePath(AlloySource& source) {
    if (source.fileId.empty()) {
        return;
    }
    std::string resolved = ResolveFileRefPath(GetFileIdentityCache(), source.fileId, source.filepath);
    if (!resolved.empty()) {
        source.filepath = std::move(resolved);
    }
}

void AssignEventFileIds(Event& event) {
    FileIdentityCache& cache = GetFileIdentityCache();
    event.pinnedFileIds.resize(event.pinnedFiles.size());
    for (std::size_t i = 0; i < event.pinnedFiles.size(); ++i) {
        if (event.pinnedFileIds[i].empty() && UsablePath(event.pinnedFiles[i])) {
            event.pinnedFileIds[i] = IdentifyFile(cache, event.pinnedFiles[i]).id;
        }
    }
    const std::string pinnedFile(event.pinnedFile.view());
    if (UsablePath(pinnedFile) && event.pinnedFileId.empty()) {
        event.pinnedFileId = IdentifyFile(cache, pinnedFile).id;
    }
}
