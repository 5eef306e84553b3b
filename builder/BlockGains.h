#pragma once
// Gain normalisation of the render cache after rendering: every event's audible blocks scaled to at
// most unit summed power, and (full variant) the whole timeline kept under a peak ceiling that follows
// the master gain; then the cache is published to the live mix.
//
// Runs on the thread that changed the blocks, the only writer of the block list, after the engine mutex
// was released: it reads the list without the lock and writes each block's gain with a relaxed atomic
// store (StoreBlockGain), which the mixers read the same way. blocksReady is published with release order.

#include <cstdint>
#include <vector>

struct AudioEngine;
struct RenderBlock;

// Seconds between the instants at which the full variant sums the peaks of the sounding blocks.
inline constexpr double kPeakSweepStep = 0.02;

// full = true: gains back to baseGain, per-event power normalisation, then the timeline-wide factor
// ceiling ÷ M (ceiling 0.7 ÷ max(0.1, masterGain), M the greatest summed peak at the 20 ms instants) on
// every block when M passes the ceiling; the factor is kept in the engine. full = false (after one
// event was re-rendered): per-event normalisation of the current gains, and blocks rendered since the
// last full pass get the kept factor. Both end by storing blockCount, raising cacheVersion and setting
// blocksReady.
void NormaliseBlockGains(AudioEngine& engine, bool full);

// M of the full variant: the greatest sum, over the instants t0 + k × 0.02 s (k = 0, 1, … while below
// the latest end t1; t0 the earliest start) of the unmuted blocks sounding at that instant
// (start ≤ t < start + duration), of gain × normGain × eventGain × groupGain × max(0.001, greatestPeak);
// summed in double. 0 when no instant exists. `groupGains` holds the three group gains.
double TimelinePeakSum(const std::vector<RenderBlock>& blocks, const float* groupGains);
