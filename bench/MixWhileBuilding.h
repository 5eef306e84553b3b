#pragma once
// Mix while building: a thread paced at one buffer (`frames` at `rate`) calls MixStereo on the process
// engine (its live reverb set up for the rate, as the program's start does) while the build job's
// streaming build of a generated project runs (the large project's library and events at `scale`, the
// first `events` of them when above 0), and again over the same stretch of the finished cache with no
// build; both pacings once with the mixing thread at normal priority and once at the audio thread's
// real-time priority (when the system grants it; a fresh build each time), `builds` times at each priority
// and more, up to three times as many, until the building pacings hold `pooledBuffers` calls, the calls of
// all of them pooled before the percentiles are taken. The engine and project mutexes
// are watched by threads that read their lock words and never take them, so that a watch can never make
// the mixer give a buffer up (an engine-mutex stretch that a mix began or ended in is the mixer's own
// hold, or one it ran into, and is reported apart from the build's), and the audio thread's 4,097 tries
// of a held mutex are timed. For each priority: the late buffers and the buffers given up for the engine
// mutex, idle and building; each call's CPU time (the thread's CPU clock) beside its wall time, the calls
// the thread was switched out of, its page faults and how late it woke, so that a slower mix can be told
// from a busier machine. The targets are judged on CPU time (no late buffer; CPU-time p99 during the build
// within 1.5x the idle p99 and under 10 % of the deadline; the longest engine-mutex hold shorter than the
// 4,097 tries; the longest project-mutex hold under one 16.7 ms frame). False when the generated library
// cannot be written.

#include <cstdint>

bool MixWhileBuilding(double scale, int32_t events, int32_t frames, int32_t rate, int32_t builds,
                      int64_t pooledBuffers);

// The soak: one thread paced as above (at the audio thread's real-time priority when the system grants
// it) calls MixStereo for `seconds` while streaming builds of the project at `scale` run back to back on
// the job thread; the play position goes back to the start whenever it passes the timeline's end. Prints
// the buffers given up for the engine mutex (target: none), the late buffers, the mixing thread's p99 and
// the longest engine-mutex hold by the build. False when the generated library cannot be written.
bool MixSoak(double scale, double seconds, int32_t frames, int32_t rate);
