/*
 * Follows sound files that have moved, at three levels: one identity, all missing identities
 * searched for in a folder, and a whole library given a new root. The identity cache is the shared
 * state; its entries, content index and change counter are altered under its mutex, while hashing
 * and folder walks run outside it, so results are checked again once the lock is taken. Library
 * records store paths of their own, so after identities move, UpdateRelinkedLibraryRecords carries
 * the new paths into them. A library move is split in two: PrepareLibraryMove works on a copy and
 * leaves the manager alone, and CommitLibraryMove swaps that copy in if the list still matches.
 */
#include "library/Relink.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "library/ChannelInterpretation.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "library/LibrarySummaries.h"
#include "library/MultiMono.h"
#include "model/AppFolders.h"
#include "model/TextHelpers.h"

namespace fs = std::filesystem;

namespace {

// Lock held.
void BumpChangeCounter(FileIdentityCache& cache) {
    // The counter steps over kNeverChecked, so that value never equals a real counter state, even
    // after the counter wraps round.
    ++cache.changeCounter;
    if (cache.changeCounter == kNeverChecked) ++cache.changeCounter;
}

std::string FileNamePart(const std::string& path) {
    // Backslashes count as separators too, so "C:\fx\rain.wav" gives "rain.wav"; a path without a
    // separator is returned whole.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folders of a path from the innermost outwards ("/a/b/c.wav" gives "b", "a").
std::vector<std::string> ParentFolders(const std::string& path) {
    std::vector<std::string> folders;
    size_t end = path.find_last_of('/');
    while (end != std::string::npos && end > 0) {
        const size_t start = path.find_last_of('/', end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        // Doubled slashes leave an empty piece between them, which is skipped so that
        // "/a//b/c.wav" still gives "b", "a".
        if (end > from) folders.push_back(path.substr(from, end - from));
        if (start == std::string::npos) break;
        end = start;
    }
    return folders;
}

// How many trailing folders two paths share.
size_t TrailingFolderMatch(const std::string& a, const std::string& b) {
    // Comparison starts at the innermost folder and stops at the first difference:
    // "/old/Rain/Takes/a.wav" and "/new/Rain/Takes/a.wav" share "Takes" and "Rain", so the result
    // is 2. File names are not compared.
    const std::vector<std::string> fa = ParentFolders(a);
    const std::vector<std::string> fb = ParentFolders(b);
    size_t n = 0;
    while (n < fa.size() && n < fb.size() && fa[n] == fb[n]) ++n;
    return n;
}

// Lock held. The entry now lives at `path`; the path it had stays a known path, so a later resolution can
// still find the file there.
void MoveEntryTo(FileIdentityCache& cache, FileIdentityEntry& entry, const std::string& path) {
    if (entry.path == path) return;
    std::string previous = std::move(entry.path);
    entry.path = path;
    // The new path may have been one of the known paths; it is taken out because it is now the
    // current one, before the previous path goes in.
    entry.knownPaths.erase(std::remove(entry.knownPaths.begin(), entry.knownPaths.end(), path), entry.knownPaths.end());
    RecordKnownPath(cache, entry, previous);
}

// A root of "/" becomes empty here, which the library move then refuses as if no folder had been
// given.
std::string StripTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

bool Cancelled(const std::atomic<uint8_t>* cancel) { return cancel != nullptr && cancel->load() != 0; }

void SetStatus(std::string* status, std::string text) {
    if (status != nullptr) *status = std::move(text);
}

struct ContentCandidate {
    std::string path;
    uint64_t hash = 0;
    uint64_t size = 0;
};

// An entry without a content hash can be recognised only by its file name; the old path is kept so
// that its folders can decide between several files of that name.
struct NameMissing {
    std::string id;
    std::string path;  // the entry's current (missing) path
};

}  // namespace

bool PathUnderRoot(const std::string& path, const std::string& root, std::string* rest) {
    // `root` must come without a trailing slash, because the character after it has to be '/'.
    // With root "/sfx/Rain", "/sfx/Rain/Day/a.wav" leaves "/Day/a.wav" in `rest`, ready to append
    // to another root; a path equal to the root leaves it empty.
    if (root.empty() || path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    if (path.size() > root.size() && path[root.size()] != '/') return false;  // "/sfx/Rainforest" is not in "/sfx/Rain"
    if (rest != nullptr) *rest = path.substr(root.size());
    return true;
}

namespace {

// Points an identity at `newPath`. Without `force` a file of other content is refused; with it the file's
// content becomes the identity's and the old content no longer leads to it.
int32_t RelinkIdentity(FileIdentityCache& cache, const std::string& id, const std::string& newPath, bool force) {
    uint64_t hash = 0;
    uint64_t size = 0;
    // Hashing reads the disk, so it is done before the lock is taken. It also means an unreadable
    // file is reported ahead of an unknown identifier.
    if (!ComputeQuickFileHash(newPath, &hash, &size)) return kRelinkUnreadable;
    std::lock_guard<std::mutex> lock(cache.mutex);
    const std::string canonical = CanonicalFileId(cache, id);
    const auto found = cache.entries.find(canonical);
    if (id.empty() || found == cache.entries.end()) return kRelinkUnknownId;
    FileIdentityEntry& entry = found->second;
    // Size is compared along with the hash, so two files that merely share a quick hash do not
    // pass for the same content. An entry without a hash has nothing to contradict and accepts any
    // file.
    const bool otherContent = entry.contentHash != 0 && (entry.contentHash != hash || entry.sizeBytes != size);
    if (!force) {
        if (otherContent) return kRelinkOtherContent;
        if (entry.contentHash == 0) {
            entry.contentHash = hash;
            entry.sizeBytes = size;
            // An entry that had no hash learns it from this file, and the content index must learn
            // the pair too, or a lookup by content would not lead to this identity.
            cache.byContent[hash].emplace_back(size, canonical);
        }
        MoveEntryTo(cache, entry, newPath);
        BumpChangeCounter(cache);
        return kRelinkDone;
    }
    // This must run before the entry's hash and size are overwritten, since they say which pair to
    // take out. Other identities listed under the same hash keep their pairs.
    if (otherContent) {
        // The old content is no longer this identity: a later copy of it must get an identity of its own.
        const auto list = cache.byContent.find(entry.contentHash);
        if (list != cache.byContent.end()) {
            auto& pairs = list->second;
            pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                       [&](const auto& pair) {
                                           return pair.first == entry.sizeBytes && pair.second == canonical;
                                       }),
                        pairs.end());
            if (pairs.empty()) cache.byContent.erase(list);
        }
    }
    // Taken before the fields change, this keeps a forced relink to identical content from
    // entering the same pair twice.
    const bool pairKnown = entry.contentHash == hash && entry.sizeBytes == size;
    entry.contentHash = hash;
    entry.sizeBytes = size;
    entry.path = newPath;
    // The known paths may still hold the old content, so unlike MoveEntryTo a forced relink
    // forgets them; otherwise a later resolution could go back to the wrong file.
    entry.knownPaths.clear();
    if (!pairKnown) cache.byContent[hash].emplace_back(size, canonical);
    BumpChangeCounter(cache);
    return kRelinkDone;
}

}  // namespace

int32_t RelinkFile(FileIdentityCache& cache, const std::string& id, const std::string& newPath) {
    return RelinkIdentity(cache, id, newPath, false);
}

int32_t ForceRelinkFile(FileIdentityCache& cache, const std::string& id, const std::string& newPath) {
    return RelinkIdentity(cache, id, newPath, true);
}

int32_t ResolveAllFileRefs(FileIdentityCache& cache, std::vector<std::string>* relinkedIds) {
    if (relinkedIds != nullptr) relinkedIds->clear();
    std::lock_guard<std::mutex> lock(cache.mutex);
    BumpChangeCounter(cache);
    int32_t count = 0;
    std::string before;
    for (auto& [id, entry] : cache.entries) {
        // The old state has to be read before resolving, which may update it. Only an entry
        // already checked and found absent counts as recovered; one that was never checked does
        // not raise the count.
        const bool knownMissing = static_cast<int32_t>(entry.checkedAt) >= 0 && entry.exists == 0;
        before = entry.path;
        const bool exists = !ResolveFileIdentity(cache, entry).empty();
        // The count and the list answer different questions: a file back at its old path is
        // counted but not listed, while an entry that moved to a known path without having been
        // marked missing is listed but not counted.
        if (exists && knownMissing) ++count;
        // Resolving moved it to one of its known paths: whoever stores the old path must follow.
        if (exists && relinkedIds != nullptr && entry.path != before) relinkedIds->push_back(id);
    }
    return count;
}

int32_t SearchFolderForMissingFiles(FileIdentityCache& cache, const std::string& folder, const ExtensionFilter& filter,
                                    const std::atomic<uint8_t>* cancel, FolderSearchReport* report) {
    // The lambda keeps only the pointer, so the flag must outlive the search; a null pointer means
    // the search cannot be cancelled.
    return SearchFolderForMissingFilesUntil(cache, folder, filter, [cancel] { return Cancelled(cancel); }, report);
}

int32_t SearchFolderForMissingFilesUntil(FileIdentityCache& cache, const std::string& folder,
                                         const ExtensionFilter& filter, const std::function<bool()>& stop,
                                         FolderSearchReport* report) {
    // An empty std::function throws when called, so it is tested first and means that nothing
    // stops the search.
    const auto cancelled = [&stop] { return stop && stop(); };
    FolderSearchReport local;
    FolderSearchReport& out = report != nullptr ? *report : local;
    // The caller's report is cleared at once, so even an early return leaves no results from a
    // previous search in it.
    out = FolderSearchReport{};

    // 1. What is missing: content (hash -> sizes and ids) and, for entries without a hash, file names.
    std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, std::string>>> missingContent;
    std::unordered_set<uint64_t> missingSizes;
    std::unordered_map<std::string, std::vector<NameMissing>> missingNames;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        for (auto& [id, entry] : cache.entries) {
            // Resolving first lets an entry return by way of its known paths; such an entry needs
            // no search.
            if (!ResolveFileIdentity(cache, entry).empty()) continue;
            if (entry.contentHash != 0) {
                missingContent[entry.contentHash].emplace_back(entry.sizeBytes, id);
                missingSizes.insert(entry.sizeBytes);
            } else if (!entry.path.empty()) {
                missingNames[FileNamePart(entry.path)].push_back(NameMissing{id, entry.path});
            }
        }
    }
    if (missingContent.empty() && missingNames.empty()) return 0;

    // 2. The walk, without the lock. Only files whose size or name can match are hashed.
    std::vector<ContentCandidate> contentCandidates;
    std::unordered_map<std::string, std::vector<std::string>> nameCandidates;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        // An error while advancing ends the walk, but the candidates gathered so far still go on
        // to the relinking.
        if (ec) break;
        if (cancelled()) {
            out.cancelled = true;
            return 0;
        }
        const fs::directory_entry& file = *it;
        std::error_code fileError;
        if (!file.is_regular_file(fileError)) continue;
        const std::string name = file.path().filename().string();
        std::string extension;
        const size_t dot = name.find_last_of('.');
        // The extension reaches the filter with its dot and in lower case, so "Rain.WAV" gives
        // ".wav". A name whose only dot comes first, such as ".wav", has no extension.
        if (dot != std::string::npos && dot > 0) {
            extension = name.substr(dot);
            for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (filter && !filter(extension)) continue;
        const uint64_t size = file.file_size(fileError);
        if (fileError) continue;
        const std::string path = file.path().string();
        // The size costs little to read and rules out most files, so contents are hashed only
        // where a missing entry has exactly this size.
        if (missingSizes.count(size) != 0) {
            uint64_t hash = 0;
            uint64_t hashedSize = 0;
            if (ComputeQuickFileHash(path, &hash, &hashedSize)) {
                // The hash must belong to a missing entry of the same size, not just to any entry
                // of some missing size. Using the size returned with the hash keeps the pair
                // consistent if the file changed after the directory was read.
                const auto wanted = missingContent.find(hash);
                if (wanted != missingContent.end() &&
                    std::any_of(wanted->second.begin(), wanted->second.end(),
                                [&](const auto& pair) { return pair.first == hashedSize; })) {
                    contentCandidates.push_back(ContentCandidate{path, hash, hashedSize});
                }
            }
        }
        if (missingNames.count(name) != 0) nameCandidates[name].push_back(path);
    }
    // This catches a stop raised while the last file was being handled; past this point the search
    // runs to its end and applies its matches.
    if (cancelled()) {
        out.cancelled = true;
        return 0;
    }

    // 3. A name alone decides only when it is unambiguous: one file of that name, or one whose trailing
    // folders match the old path better than every other.
    std::vector<std::pair<std::string, ContentCandidate>> nameMatches;  // id, file
    std::unordered_set<std::string> ambiguous;
    for (const auto& [name, wanted] : missingNames) {
        const auto found = nameCandidates.find(name);
        if (found == nameCandidates.end()) continue;
        const std::vector<std::string>& files = found->second;
        for (const NameMissing& missing : wanted) {
            const std::string* chosen = nullptr;
            // A single file of the name is accepted without comparing folders, since there is
            // nothing to confuse it with.
            if (files.size() == 1) {
                chosen = &files.front();
            } else {
                size_t best = 0;
                size_t bestCount = 0;
                for (const std::string& file : files) {
                    const size_t score = TrailingFolderMatch(file, missing.path);
                    // A better score starts the count again, and an equal one marks a tie. For
                    // "/old/Rain/a.wav", the files "/x/Rain/a.wav" and "/x/Wind/a.wav" score 1 and
                    // 0, so the first is chosen; with "/y/Rain/a.wav" as well, two files score 1
                    // and neither is.
                    if (score > best) {
                        best = score;
                        bestCount = 1;
                        chosen = &file;
                    } else if (score == best) {
                        ++bestCount;
                    }
                }
                // With a best score of 0 no folder speaks for any of the files, so the match is
                // refused however many there are.
                if (best == 0 || bestCount != 1) chosen = nullptr;
            }
            if (chosen == nullptr) {
                // Several missing entries may share a name; the set makes sure it is reported
                // once.
                if (ambiguous.insert(name).second) out.ambiguousNames.push_back(name);
                continue;
            }
            ContentCandidate candidate{*chosen, 0, 0};
            if (ComputeQuickFileHash(candidate.path, &candidate.hash, &candidate.size)) {
                nameMatches.emplace_back(missing.id, std::move(candidate));
            }
        }
    }
    std::sort(out.ambiguousNames.begin(), out.ambiguousNames.end());

    // 4. Relink under the lock; entries that came back meanwhile, or changed, are left alone.
    int32_t count = 0;
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::unordered_set<std::string> done;
    // The lock was released during the walk, so an entry may have gone or been found since; it is
    // looked up and resolved again. `done` makes the first match win when the folder holds several
    // copies of the same content.
    const auto stillMissing = [&](const std::string& id) -> FileIdentityEntry* {
        if (done.count(id) != 0) return nullptr;
        const auto entry = cache.entries.find(id);
        if (entry == cache.entries.end() || !ResolveFileIdentity(cache, entry->second).empty()) return nullptr;
        return &entry->second;
    };
    for (const ContentCandidate& candidate : contentCandidates) {
        // Candidates were recorded only for hashes already in missingContent, so this lookup adds
        // no new key.
        for (const auto& [size, id] : missingContent[candidate.hash]) {
            if (size != candidate.size) continue;
            FileIdentityEntry* entry = stillMissing(id);
            if (entry == nullptr || entry->contentHash != candidate.hash || entry->sizeBytes != candidate.size) continue;
            MoveEntryTo(cache, *entry, candidate.path);
            done.insert(id);
            out.relinkedIds.push_back(id);
            ++count;
        }
    }
    for (const auto& [id, candidate] : nameMatches) {
        FileIdentityEntry* entry = stillMissing(id);
        // An entry that gained a hash during the walk now has content to be judged by, and a match
        // by name alone no longer suffices.
        if (entry == nullptr || entry->contentHash != 0) continue;
        entry->contentHash = candidate.hash;
        entry->sizeBytes = candidate.size;
        cache.byContent[candidate.hash].emplace_back(candidate.size, id);
        MoveEntryTo(cache, *entry, candidate.path);
        done.insert(id);
        out.relinkedIds.push_back(id);
        ++count;
    }
    BumpChangeCounter(cache);
    return count;
}

int32_t UpdateRelinkedLibraryRecords(LibraryManager& manager, FileIdentityCache& cache,
                                     const std::vector<std::string>& ids) {
    // Records may store an identifier that has since been merged into another, so both the given
    // ids and each record's id are turned into the canonical one before they are compared.
    if (ids.empty()) return 0;
    std::unordered_map<std::string, std::string> current;  // canonical id -> current path
    for (const std::string& id : ids) {
        FileRef ref;
        if (LookupFileRef(cache, id, &ref) && !ref.path.empty()) current[ref.id] = ref.path;
    }
    int32_t changed = 0;
    for (LibraryIndex& library : manager.libraries) {
        bool libraryChanged = false;
        for (LibraryFile& record : library.files) {
            if (record.fileId.empty()) continue;
            FileRef ref;
            if (!LookupFileRef(cache, record.fileId, &ref)) continue;
            const auto found = current.find(ref.id);
            if (found == current.end() || found->second == record.path) continue;
            record.path = found->second;
            // The stem and the parent folder form the multi-mono group key, so the stem has to
            // follow the path before the library is regrouped below.
            record.stem = fs::path(record.path).stem().string();
            libraryChanged = true;
            ++changed;
        }
        // Libraries without a changed record are neither regrouped nor written to disk again.
        if (!libraryChanged) continue;
        if (library.mmDisableGrouping == 0) GroupMultiMonoSiblings(library);
        WriteManagedLibraryIndex(manager, library);  // a failure is shown by the frame
    }
    if (changed > 0) {
        manager.channelInfoDirty = 1;
        RebuildInterpretationMap(manager.libraries);
    }
    return changed;
}

bool PrepareLibraryMove(const LibraryManager& manager, int32_t index, const std::string& newRoot, LibraryMove& move,
                        const std::atomic<uint8_t>* cancel, std::string* status) {
    if (index < 0 || static_cast<size_t>(index) >= manager.libraries.size()) {
        SetStatus(status, "No such library");
        return false;
    }
    const LibraryIndex& source = manager.libraries[static_cast<size_t>(index)];
    const std::string oldRoot = StripTrailingSlashes(source.folder);
    const std::string root = StripTrailingSlashes(newRoot);
    if (oldRoot.empty() || root.empty()) {
        SetStatus(status, "Only a folder library can be moved to another folder");
        return false;
    }
    // From here on `move` is filled step by step, so after a false return it may be half done and
    // must not be committed.
    move = LibraryMove{};
    move.index = index;
    move.name = source.name;
    move.library = source;
    move.library.folder = root;
    for (LibraryFile& record : move.library.files) {
        if (Cancelled(cancel)) {
            SetStatus(status, "Library move cancelled");
            return false;
        }
        std::string rest;
        // Records outside the old root keep their path and count as neither moved nor absent.
        if (!PathUnderRoot(record.path, oldRoot, &rest)) continue;
        // With roots "/sfx/Rain" and "/new/Rain", "/sfx/Rain/Day/a.wav" becomes
        // "/new/Rain/Day/a.wav". The file name is part of `rest`, so the record's stem stays
        // right.
        const std::string candidate = root + rest;
        std::error_code ec;
        const fs::file_status state = fs::status(candidate, ec);
        // A missing file can show up as an error code or as a file type without an error, so both
        // are tested. Any other error leaves the answer open and ends the preparation.
        const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                            (!ec && !fs::exists(state));
        if (ec && !absent) {
            SetStatus(status, "Could not check " + PrintablePath(candidate) + ": " + ec.message());
            return false;
        }
        record.path = candidate;  // absent ones too: they come back when the copy is complete
        if (absent) {
            ++move.absent;
            continue;
        }
        if (!record.fileId.empty()) {
            // Only files found at the new place are queued, with the hash and size their record
            // already had; nothing is registered in the cache until the commit.
            move.identities.push_back(FileRef{record.fileId, candidate, record.contentHash, record.fileSize});
        }
        ++move.moved;
    }
    move.library.folderOffline = 0;
    move.library.scanned = static_cast<int64_t>(std::time(nullptr));
    if (move.library.mmDisableGrouping == 0) {
        GroupMultiMonoSiblings(move.library);
    } else {
        // The copy brought its group fields along, so they are cleared by hand when grouping is
        // switched off.
        for (LibraryFile& record : move.library.files) {
            record.groupId = 0;
            record.groupChannel = -1;
        }
    }
    SummariseLibrary(move.library);
    return true;
}

int32_t CommitLibraryMove(LibraryManager& manager, LibraryMove&& move, std::string* status) {
    // Libraries may have been added or removed since the preparation, so the index alone could
    // point at a different one; the name has to agree as well.
    if (move.index < 0 || static_cast<size_t>(move.index) >= manager.libraries.size() ||
        manager.libraries[static_cast<size_t>(move.index)].name != move.name) {
        SetStatus(status, "The library list changed; the library was not moved");
        return 0;
    }
    if (ScanHoldsLibrary(manager, move.name)) {
        // The scan's result, made from the old folder, would replace the moved library.
        SetStatus(status, "Wait for the scan of " + move.name + " to finish");
        return 0;
    }
    FileIdentityCache& cache = GetFileIdentityCache();
    for (const FileRef& ref : move.identities) RegisterFileRef(cache, ref);
    LibraryIndex& library = manager.libraries[static_cast<size_t>(move.index)];
    // This must precede the assignment, while library.folder still names the old folder.
    DropWaitingScan(manager, library.folder);  // a rescan of the old place would add it again
    library = std::move(move.library);
    manager.keywordsDirty = 1;
    manager.channelInfoDirty = 1;
    RebuildInterpretationMap(manager.libraries);
    WriteManagedLibraryIndex(manager, library);  // a failure is shown by the frame
    char text[160];
    // Only move.library was moved from, so the counters in `move` are still valid here.
    std::snprintf(text, sizeof text, "Moved %d file%s", move.moved, move.moved == 1 ? "" : "s");
    std::string message = text;
    if (move.absent > 0) {
        std::snprintf(text, sizeof text, "; %d not found at the new place", move.absent);
        message += text;
    }
    SetStatus(status, std::move(message));
    // A committed move in which no file was found also returns 0, so only the status tells it from
    // a refusal.
    return move.moved;
}

int32_t RelinkLibraryFolder(LibraryManager& manager, int32_t index, const std::string& newRoot, uint8_t busy,
                            const std::atomic<uint8_t>* cancel, std::string* status) {
    if (busy != 0) {
        SetStatus(status, "Wait for the running job to finish");
        return 0;
    }
    LibraryMove move;
    // Preparation and commit run one after the other in the same call, so the caller waits for
    // every file check.
    if (!PrepareLibraryMove(manager, index, newRoot, move, cancel, status)) return 0;
    return CommitLibraryMove(manager, std::move(move), status);
}

void ProbeRebasedPath(const RebaseRoots& roots, std::string& path) {
    std::string rest;
    // The path is replaced only if the file can be read under the new root; in every other case it
    // stays exactly as it was. `rest` begins with its own slash, so newRoot is expected without
    // one at the end.
    if (!PathUnderRoot(path, roots.oldRoot, &rest)) return;
    std::string candidate = roots.newRoot + rest;
    if (!candidate.empty() && FileIsReadable(candidate)) path = std::move(candidate);
}
