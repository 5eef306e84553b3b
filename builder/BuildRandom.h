#pragma once
// The random draws of the event build, the Fill draw and the next-sound draw: one u32 generator state
// per operation, stepped x = x × 1103515245 + 12345 (mod 2^32), each draw (x >> 16) ÷ 65535; the
// weighted choice among scored entries; and the one clock the builder reads its seeds from.
//
// The clock is a hook so that tests can fix it: the builder reads the time through BuildClockSeconds
// and nowhere else. The hook is an atomic function pointer, set and read from any thread.

#include <cstddef>
#include <cstdint>

// Steps the state once and returns the draw (x >> 16) ÷ 65535, in 0..1 (1 included).
float NextBuildRandom(uint32_t& state);

// The entry a draw r (0..1) picks from `count` weights: the first whose running sum reaches r × the
// total; the first entry when none does (rounding) and for a total of 0 or less. -1 when count is 0.
int32_t PickWeighted(const float* weights, std::size_t count, float r);

// Reads the low 32 bits of the current time in whole seconds.
using BuildClockFn = uint32_t (*)();

// Low 32 bits of the current time in whole seconds, from the installed hook (the wall clock unless a
// test installed another).
uint32_t BuildClockSeconds();
// Installs `clock` as the builder's clock; nullptr puts the wall clock back.
void SetBuildClock(BuildClockFn clock);

// The first state of a build: the clock's seconds XOR the caller's salt.
uint32_t SeedBuildRandom(uint32_t salt);
