#pragma once
// The list of missing source files the Library tab shows.

#include <cstdint>
#include <string>
#include <vector>

// One identity whose file is missing.
struct MissingSource {
    std::string id;           // the identifier whose file is missing
    std::string lastPath;     // the last path the project's records stored for it
    std::string displayName;  // file-name part of lastPath, "(unknown file)" when empty
    int32_t eventCount = 0;   // distinct events that refer to it
    int32_t libraryCount = 0; // libraries holding a record with that identifier
};

struct FileIdentityCache;
struct LibraryManager;
struct Project;

// The refresh schedule of a missing-sources list (UI clock seconds; the first refresh is due at once).
struct MissingSourcesSchedule {
    double nextRefresh = 0.0;
};

// Rebuilds `out` from the project's layers (with the Alloy sources of Alloy layers) and event pins: every
// identity that does not resolve to an existing file, with the events and libraries that refer to it,
// sorted by display name. Unless `force` is set, does nothing before the schedule's next refresh, which
// becomes now + 2 s. Existence checks come from the identity cache, so an unchanged cache touches no disk.
void RefreshMissingSourcesList(Project& project, const LibraryManager& manager, FileIdentityCache& cache, double now,
                               bool force, MissingSourcesSchedule& schedule, std::vector<MissingSource>& out);

// The same for the open project, the process-wide manager and cache, into AppState::missingSources.
// Called every frame (force false) while no busy job runs, and forced after a relink.
void RefreshMissingSources(bool force, double now);
