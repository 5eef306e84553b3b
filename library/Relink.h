#pragma once
// Putting moved and renamed sound files right: relinking one identity to a file the user chose, checking
// every identity again ("Relink all"), searching a folder for missing files, and moving a whole library
// to a new root folder. All of it works on the file-identity cache under its one mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library/FileIdentity.h"
#include "library/LibraryRecords.h"

struct LibraryManager;

// Result codes of RelinkFile and ForceRelinkFile.
inline constexpr int32_t kRelinkDone = 0;
inline constexpr int32_t kRelinkOtherContent = 1;  // the chosen file's hash or size differs (RelinkFile only)
inline constexpr int32_t kRelinkUnreadable = 2;    // the chosen file could not be read
inline constexpr int32_t kRelinkUnknownId = 3;     // the id is not known to the cache

// Points the identity at newPath after checking that the file there has its content (an identity
// without a hash yet adopts the file's). The previous current path stays a known path.
int32_t RelinkFile(FileIdentityCache& cache, const std::string& id, const std::string& newPath);
// As RelinkFile, but the identity takes the file's content whatever it is (the user's "Use anyway"). Its
// known paths are cleared, and its old content no longer identifies it.
int32_t ForceRelinkFile(FileIdentityCache& cache, const std::string& id, const std::string& newPath);

// Checks every identity again. Counts those that had been checked and found missing before and now
// resolve; identities never checked are resolved but not counted. `relinkedIds` (when given) gets the
// identities that now live at another of their known paths, for UpdateRelinkedLibraryRecords.
int32_t ResolveAllFileRefs(FileIdentityCache& cache, std::vector<std::string>* relinkedIds = nullptr);

// What a folder search did beyond its count.
struct FolderSearchReport {
    std::vector<std::string> relinkedIds;    // identities relinked, each once
    std::vector<std::string> ambiguousNames; // names of hash-less identities with several candidates
    bool cancelled = false;                  // the cancel flag stopped it; nothing was relinked
};

// The lower-cased extension with its dot (".wav") -> whether files of it are considered.
using ExtensionFilter = std::function<bool(const std::string& extension)>;

// Walks `folder` (directory links are not followed, folders that deny access are skipped) for files that
// match a missing identity: by content hash and size, or, for an identity without a hash, by file name
// when exactly one file of that name is found (or one whose trailing folders match the old path best).
// Returns the number of identities relinked. `cancel` is tested between files; a cancelled search
// changes nothing. Safe to run on a worker thread.
int32_t SearchFolderForMissingFiles(FileIdentityCache& cache, const std::string& folder, const ExtensionFilter& filter,
                                    const std::atomic<uint8_t>* cancel = nullptr, FolderSearchReport* report = nullptr);
// The same, stopped when `stop` (tested between files) returns true; for a busy job's cancel flag.
int32_t SearchFolderForMissingFilesUntil(FileIdentityCache& cache, const std::string& folder,
                                         const ExtensionFilter& filter, const std::function<bool()>& stop,
                                         FolderSearchReport* report = nullptr);

// The library records whose identity is among `ids` take that identity's current path; changed libraries
// are rewritten and the interpretation map rebuilt, so a moved file keeps its channel interpretation.
// Returns the number of records changed. Called after RelinkFile or ForceRelinkFile returned 0 (with that
// id), after a folder search and after ResolveAllFileRefs (with their relinkedIds), before ApplyRelinkedPaths and a forced
// RefreshMissingSources. UI thread (or a busy job), like every change of the list.
int32_t UpdateRelinkedLibraryRecords(LibraryManager& manager, FileIdentityCache& cache,
                                     const std::vector<std::string>& ids);

// A library move worked out on a copy (PrepareLibraryMove, safe on a busy-job worker while the UI thread
// leaves the list alone), then put in place on the UI thread (CommitLibraryMove).
struct LibraryMove {
    int32_t index = -1;
    std::string name;                 // the library's name when the move was prepared
    LibraryIndex library;             // the moved library
    std::vector<FileRef> identities;  // the moved records' identities at their new paths
    int32_t moved = 0;                // records whose file exists below the new root
    int32_t absent = 0;               // records under the old root whose file is not (yet) there
};

// False, with `status` set, when the move is refused (bad index, not a folder library, empty root),
// cancelled, or a file-system query fails other than with "not found".
bool PrepareLibraryMove(const LibraryManager& manager, int32_t index, const std::string& newRoot, LibraryMove& move,
                        const std::atomic<uint8_t>* cancel = nullptr, std::string* status = nullptr);
// Puts a prepared move in place (registers the identities, replaces the library, rebuilds the
// interpretation map, writes its index once). Returns the moved count; 0 when the list changed meanwhile
// or a scan of the library runs or waits to be merged (its result would undo the move).
int32_t CommitLibraryMove(LibraryManager& manager, LibraryMove&& move, std::string* status = nullptr);

// PrepareLibraryMove then CommitLibraryMove. Moves library `index` to `newRoot`: every record under the old root whose file exists at the same place
// below the new root takes that path and is counted. Records absent there are kept (rebased, so they
// show as missing until the copy is complete). The library changes once, at the end; a cancel, a bad
// index, `busy`, or a file-system error leaves it as it was (with `status` saying why). Returns the count.
int32_t RelinkLibraryFolder(LibraryManager& manager, int32_t index, const std::string& newRoot, uint8_t busy,
                            const std::atomic<uint8_t>* cancel = nullptr, std::string* status = nullptr);

// The old and the new root of a library move, both without a trailing '/'.
struct RebaseRoots {
    const std::string& oldRoot;
    const std::string& newRoot;
};

// `path` below the old root (the root itself, or followed by '/') becomes the same place below the new
// root when a file there opens for reading; otherwise it stays.
void ProbeRebasedPath(const RebaseRoots& roots, std::string& path);

// The rest of `path` after `root` when `path` is `root` or lies below it ("/" follows), else false.
bool PathUnderRoot(const std::string& path, const std::string& root, std::string* rest);
