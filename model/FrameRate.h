#pragma once
// Video frame rates as exact fractions, and the one rule that turns seconds into whole samples. Every place
// where a timecode becomes seconds or samples (the timecode fields and labels, the export's start, the AAF
// timecode slot) takes its rate from here, so that 29.97 means 30000/1001 frames a second everywhere and a
// frame lands on the same sample in every file.
//
// The rates a project holds are floats ("fps", 29.97f): a rate within 0.005 of n × 1000/1001 for a whole n
// and not within 0.005 of n itself is that NTSC fraction (23.976, 29.97, 59.94 and their multiples); a rate
// within 0.005 of a whole number is that number; any other rate is its value to the millesimal
// (12.5 is 25/2). A rate of 0 or less, or not finite, is 25, as every timecode of the program counts it.
// Pure functions, safe on any thread.

#include <cstdint>

struct FrameRateFraction {
    int32_t numerator = 25;
    int32_t denominator = 1;
};

// The exact rate of `fps` (24000/1001 for 23.976), reduced.
FrameRateFraction ExactFrameRate(double fps);

// numerator / denominator of ExactFrameRate, in double.
double ExactFrameRateValue(double fps);

// Seconds to whole samples at `sampleRate`: the product in double, rounded to the nearest sample (half
// away from zero). The one conversion of every start and time reference the export writes. 0 for a value
// that is not finite; saturated beyond ±9.0e18.
int64_t SecondsToSamples(double seconds, int32_t sampleRate);
