#pragma once
// Sampling the per-frame curves of a picture read at any time: the timeline's trace lanes, the event
// editor's picture-sampling button and the detection's event curves. Read-only on the result; linear
// interpolation between the analysed frames.

#include <cstdint>

#include "picture/TraceRecords.h"

// Channels of TraceChannelAt.
enum TraceChannel : uint32_t {
    kTraceBrightness = 0,
    kTraceMotion = 1,
    kTraceComposite = 2,
    kTraceAdaptiveThr = 3,
    kTraceFlow = 4,
    kTraceCameraMotion = 5,
    kTraceForegroundMass = 6,
    kTracePanX = 7,
    kTraceAccentThr = 8,
};

// The channel's value at t: 0 without frames, with a rate of 0 or less, or for a channel above 8. Times
// past the last frame give its value; times before 0 continue the first segment's slope.
float TraceChannelAt(const TraceResult& result, float t, uint32_t channel);
float TraceCompositeAt(const TraceResult& result, float t);
float TraceAdaptiveThresholdAt(const TraceResult& result, float t);
float TraceBrightnessAt(const TraceResult& result, float t);

// Fills out[0 .. count - 1] with the composite of the first n frames sampled evenly from t0 to t1, scaled
// so that its smallest value is 0 and its largest 1; 0.5 everywhere when the range is below 0.001. Needs at
// least one frame and count >= 2.
void SampleTraceCurve(const TraceResult& result, int32_t n, float t0, float t1, float* out, int32_t count);
