#pragma once
// The build job: the body the shell runs on its worker slot for a Build, a Rebuild, the rebuild of one
// event or of a list of events. It works on the process-wide project, engine and busy-job slot.

#include <cstdint>
#include <vector>

#include "app/Jobs.h"

struct Project;

// The body of the build job. Builds the events the parameters ask for, testing the slot's cancel flag
// between events, records every event it built (TakeBuiltEvents), runs the post-build passes, brings the
// render cache up to date (BuildJobPath), re-seats the engine's play position at the playhead with the
// reverb cleared (a streaming build leaves a running playback where it is) and raises the slot's done
// flag last.
void RunBuildJob(const BuildJobParams& params);

// Incremental: a list of events (mode 4, non-empty list): their blocks re-rendered, the others kept.
// Streaming: a whole Build (fullRender): RenderTimeline. Targeted: one event (mode 3) or the events of
// the range without streaming: that event's blocks, or the whole cache rebuilt.
enum class BuildJobPath { Incremental, Streaming, Targeted };
BuildJobPath ChooseBuildJobPath(const BuildJobParams& params);

// The events a job with these parameters builds, in build order: mode 4 with a list builds the listed
// events (an index listed twice twice, indices that name no event are skipped); mode 3 the one event,
// locked or not and whatever the range; every other request each unlocked event that overlaps the range
// (rangeStart >= 0 and rangeEnd > rangeStart), or each unlocked event when there is no range.
std::vector<int32_t> BuildTargetEvents(const Project& project, const BuildJobParams& params);

// How many of `built` (the events a job built, as TakeBuiltEvents gives them; each counted once) were left
// without any layer: no sound matched, or every layer was dropped. The completion report names them.
int32_t CountEventsWithoutLayers(const Project& project, const std::vector<int32_t>& built);

// The events the running or last build job built, in order. The job adds to it on the worker; the
// user-interface thread takes it (and empties it) after joining the worker, and empties it before it
// starts a build.
void NoteEventBuilt(int32_t eventIndex);
std::vector<int32_t> TakeBuiltEvents();
