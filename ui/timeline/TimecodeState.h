#pragma once
// Timecode text: one counting rule for the toolbar, the ruler, the inspector, the events list and the
// Settings tab, so that every place shows the same frame for the same time.
//
// Frames are counted at the real rate, the exact fraction of the project's rate (frames = trunc(t × rate
// + 0.5), 29.97 being 30000/1001: model/FrameRate.h), and split into fields at the nominal rate
// r = round(rate): 30 at 29.97, 24 at 23.976 (non-drop counting). A rate of 0 or less counts as 25
// everywhere; a time before 0 counts as 0. Hours are not wrapped.

#include <cstddef>
#include <cstdint>

// The rate frames are counted at: the exact rate of `fps` (30000/1001 for 29.97), or 25 when it is not a
// positive finite number.
double TimecodeCountingRate(double fps);

// The nominal rate the fields divide by: max(1, round of the counting rate).
int32_t TimecodeNominalRate(double fps);

// The frame number of `seconds` at `fps`.
int64_t TimecodeFrameAt(double seconds, double fps);

// Writes "HH:MM:SS:FF" for `seconds` (no start offset is added: callers add theirs) into `out`, always
// terminated; returns `out`. A buffer of 16 bytes holds any time below 10,000 hours.
char* FormatTimecode(double seconds, double fps, char* out, size_t outSize);

// Reads "HH:MM:SS[:FF]" back to seconds at `fps`: fewer than three numbers give -1. Hours are clamped
// to 0..23, minutes and seconds to 0..59, frames to 0..r - 1; the result is the start of that frame, so
// formatting it gives the same text.
double ParseTimecode(const char* text, double fps);

// The character filter of timecode text fields: ASCII digits and ':' pass.
bool TimecodeCharFilter(uint32_t character);
