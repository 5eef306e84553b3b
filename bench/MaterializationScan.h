#pragma once
// The materialisation scan of one frame over a large render cache: `blocks` blocks of 0.5 to 4 s spread
// along the timeline, those inside the window around the playhead rendered (clean) and the others released
// (dirty), so that each frame's call finds nothing to release or render and costs its scan alone. Timed over
// `frames` calls, the playhead stepping one 60 Hz frame per call; prints the mean and the worst call against
// the 1 ms target.

#include <cstdint>

void MaterializationScan(int32_t blocks, int32_t frames);
