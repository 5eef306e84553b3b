#pragma once
// Bounce to clip: the selected events' rendered layers mixed into one dry stereo file, the events then
// replaced by one locked Clip event that plays it and keeps them as its bounce sources.

#include <cstdint>
#include <set>

struct AudioEngine;

// The audible extent of the events' blocks: over the blocks of events in `events` that are not muted and
// hold at least one sample, the earliest start and the latest end (seconds). False when there is none or
// it spans no time.
bool BounceAudibleExtent(const AudioEngine& engine, const std::set<int32_t>& events, float* start, float* end);

// Acts on the selection of the open project. Does nothing without a selected valid event, without built
// layers, while a busy job runs, or when the selection has nothing audible to bounce.
void BounceToClip();
