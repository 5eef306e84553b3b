#pragma once
// The identity backfill: records of older index files carry no identity (or an identity without a
// content hash). Once per run, 5 s after start and only while no folder scan runs, a background thread
// hashes those files, gives each an identity in the file-identity cache and hands the results to the
// UI thread, which merges them into the libraries and rewrites each changed index file once, after the
// thread has ended.

#include <cstdint>
#include <string>
#include <vector>

struct LibraryIndex;
struct LibraryManager;

// One record the backfill works on: the library it belongs to, the file, and the identity the record
// already holds (empty for none; such a record keeps it and only gains the hash and size).
struct BackfillItem {
    std::string library;
    std::string path;
    std::string fileId;
};

// UI thread. Collects every record without identity or without content hash and starts the backfill
// thread on them. False (nothing started) when a backfill runs, a folder scan runs, no record needs it,
// or no thread could be started.
bool StartIdentityBackfill(LibraryManager& manager);

// The thread body: for each item in order, stops once `backfillRunning` is cleared; hashes the file,
// gives it an identity (a record's own identity gains the hash and size instead of a new one) and
// appends a BackfillResult under `backfillMutex`; counts `backfillDone` also for unreadable files.
// Clears `backfillRunning` when it ends.
void BackfillFileIdentities(LibraryManager& manager, std::vector<BackfillItem> items);

// A finished scan replaces its library with the records as it read them from the index file, which the
// backfill's merged identities have not reached yet while the backfill runs (it writes once it ended).
// Each record of `finished` without an identity, or with the same identity and no hash, takes them from
// the record of the same path in `replaced`, unless the two differ in size or hash. Returns the number of
// records changed.
int32_t CarryIdentitiesForward(const LibraryIndex& replaced, LibraryIndex& finished);

// UI thread. Notes the library of that name for the one index rewrite after the backfill.
void NoteBackfillChange(LibraryManager& manager, const std::string& name);

// UI thread: takes the finished results over into the libraries (a record of that library and path
// without identity takes the identity, hash and size; a record with that identity and no hash takes the
// hash and size) and notes each changed library once. Then, when the thread has ended and no result is
// waiting any more, writes every noted library's index file once (when index files are kept) and
// forgets the notes. Returns the number of records changed by this call.
int32_t MergeBackfillResults(LibraryManager& manager);
