#pragma once
// Building events on a private copy of the project, so that the project mutex is held only while a
// finished event is spliced in. The streaming build keeps one copy for the whole job: each event is
// built on it outside the mutex, then its new layers, and what the build's finishing steps changed in the
// other layers (fades, group, provisional tracks, pitch), go into the project under the mutex in one short
// hold. An edit made meanwhile (an event added, removed or changed, or layers replaced) is seen at the
// splice: the copy is taken again and the event built again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "model/Project.h"

// Whether two events have the same fields (the copies of a bounced Clip's sources by count).
bool SameEvent(const Event& a, const Event& b);
// SameEvent for every event of two lists of the same length.
bool EventsUnchanged(const std::vector<Event>& now, const std::vector<Event>& before);

// The project as the event builds of a streaming build see it: a private copy of its lists and of the
// settings a build reads, so that each event is built outside the project mutex. `revision` is the
// project's resultsRevision when the copy last matched its layers.
struct BuildCopy {
    Project project;
    int32_t revision = 0;
};

// Copies what an event build reads of `from` (its lists and settings) into `copy`, which then matches
// the project's current layers. The caller holds the project mutex.
void SyncBuildCopy(const Project& from, BuildCopy& copy);

// Splits `layers` into those of the events `targets` rebuilds (`previous`) and the others (`kept`);
// layers naming no event (of `eventCount`) are dropped.
void SetAsideRebuiltLayers(const std::vector<LayerResult>& layers, const std::vector<int32_t>& targets,
                           std::size_t eventCount, std::vector<LayerResult>& kept, std::vector<LayerResult>& previous);

// Builds event `e` (its old layers already gone) on the copy, outside the project mutex, and splices the
// result into `project` under it, as an in-place BuildEvent with the caller's preparation would leave it.
// When the project changed meanwhile, the copy is taken again and the event built again; after a few such
// races the event is built in place under the mutex. The copy matches the project afterwards in what
// event builds read (a streaming build's renders hand what they learned to the project alone; of that,
// the builds read only the resolved paths, which the streaming build gives the copy itself).
// `beforeSplice`, when given, is called once, on the calling thread, after the first build on the copy
// and before anything goes into the project (the streaming build finishes the previous event's render
// there, so the project takes that render's findings before this event's splice, as it would had the
// render ended before this build began).
void BuildEventFromCopy(Project& project, BuildCopy& copy, int32_t e, const std::function<void()>& beforeSplice = {});
