#pragma once
// Building the layers of timeline events: for one event, or for every unlocked event of the timeline or of
// a time range, the event's old layers are removed and new ones chosen from the library.

#include <cstdint>

struct Project;
struct LibraryManager;

// Builds event `eventIndex` (or, with -1, every unlocked event, limited to [rangeStart, rangeEnd) when
// rangeStart >= 0 and rangeEnd > rangeStart). With `callerPrepared` the caller has removed the layers to
// rebuild and holds its own locks; with `keepMeasureCaches` the sound-segment and envelope caches are kept.
// `seedSalt` is mixed into the random seed.
void BuildEvent(Project& project, LibraryManager& library, int32_t eventIndex, float rangeStart,
                float rangeEnd, bool callerPrepared, bool keepMeasureCaches, uint32_t seedSalt);
