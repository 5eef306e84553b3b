#pragma once
// The streaming render of a whole Build or Rebuild: every unlocked event of the timeline (or of the work
// area) is built one at a time and, unless QV_SINGLE_PASS is set in the environment, its new layers are
// rendered at once and published to the live mix (at the latest when the next event is built), so the
// build is heard while it runs.
// Then the post-build passes, a rebuild of the whole cache that replaces the streamed blocks, and
// playback re-seated at the playhead when the transport is stopped (playing, it carries on). With
// QV_RENDER_TIMING set, one "[RenderTiming]" line goes to the error stream.
//
// Worker thread. The project's lists change only under its mutex, each time briefly: the job's starting
// list and each built event are prepared on a private copy (BuildCopy) and spliced in, and what a render
// learned is handed back; building and rendering work on copies outside it. An event's layers render on
// a thread of their own (with the job's render pool) while the job thread builds the next event; that
// render is finished, its blocks published and its findings handed back, before the next event is
// spliced in, so the project goes through the same states as with each render done before the next build.

#include <cstdint>

#include "app/Jobs.h"

struct Project;

// Builds and renders the events `params` names for a streaming build (modes 1 and 2, range included),
// with the pass switches and playhead the parameters carry. A cancel stops between events: the events
// not reached keep the layers they had. Returns the number of events built.
int32_t RenderTimeline(const BuildJobParams& params);

// Whether `rangeStart` and `rangeEnd` name a work area, and whether an event lies in it.
bool RebuildRangeIsSet(float rangeStart, float rangeEnd);
bool EventInRebuildRange(float eventTime, float eventDuration, float rangeStart, float rangeEnd);
