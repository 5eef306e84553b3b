#pragma once
// Building the layers of timeline events: for one event, or for every unlocked event of the timeline or of
// a time range, the event's old layers are removed and new ones chosen from the library.

#include <cstdint>
#include <vector>

struct LayerResult;
struct Project;
struct LibraryManager;

// Builds event `eventIndex` (or, with -1, every unlocked event, limited to [rangeStart, rangeEnd) when
// rangeStart >= 0 and rangeEnd > rangeStart). With `callerPrepared` the caller has removed the layers to
// rebuild and holds its own locks; with `keepMeasureCaches` the sound-segment and envelope caches are kept.
// `seedSalt` is mixed into the random seed. A build of the whole timeline (-1, not caller-prepared) first
// reloads every Clip and Bed event from its files; a build of one event, or one the caller prepared,
// leaves them to the caller, which reloads them once per job (ReloadClipAndBedEvents), not once per event.
void BuildEvent(Project& project, LibraryManager& library, int32_t eventIndex, float rangeStart,
                float rangeEnd, bool callerPrepared, bool keepMeasureCaches, uint32_t seedSalt);

// Reloads the layers of every Clip and Bed event from their files (without assigning tracks) and returns
// the indices of the Bed events whose loader reported a change. The caller holds the project mutex.
std::vector<int32_t> ReloadClipAndBedEvents(Project& project);

// Orders layers by start as a stable sort would. The layers kept from earlier builds are usually in order
// already and the new ones follow them: then only the new ones are sorted and merged in, so each record
// moves about twice instead of once per level of a full sort (a layer record is a few kilobytes).
void SortLayersByStart(std::vector<LayerResult>& layers);
