#pragma once
// Fundamental-frequency estimation (YIN, optionally refined on a high-resolution spectrum) and the
// conversion of frequencies to MIDI notes. Analysis and render workers only: a YIN pass is
// O(window²) and the spectral refinement runs a 16384-point FFT.

#include <cstdint>

// YIN over the first min(count, 8192) samples: cumulative mean normalised difference, the first dip
// below 0.15 (or the deepest one up to 0.5), parabolic refinement of the lag. Periods between 0.1 ms
// and 33 ms are searched (30 Hz to 10 kHz). Returns the fundamental in Hz, or 0 when there is none;
// `confidence` (may be null) gets 1 minus the dip's depth, 0 when nothing was found.
float DetectPitchYin(const float* samples, int32_t count, float sampleRate, float* confidence);

// YIN, then the frequency refined on the magnitude spectrum of the first min(count, 8192) samples
// (Hann window, zero-padded 16384-point FFT) and averaged with the agreeing harmonics 2 to 6, each
// agreeing harmonic adding 0.05 to the confidence (at most 0.15). Returns 0 with confidence 0 when
// YIN finds no pitch or is less than 0.15 confident. Uses one FFT plan per calling thread.
float DetectPitch(const float* samples, int32_t count, float sampleRate, float* confidence);

// The frequency of the strongest spectral peak within ±max(frequency × tolerance, 2 bins) of
// `frequency`, refined by a parabola through the peak bin and its neighbours. `spectrum` holds
// `binCount` magnitudes of `binWidth` Hz each. Returns 0 when that neighbourhood is silent.
float FindPeakNear(const float* spectrum, float binWidth, int32_t binCount, float frequency, float tolerance);

// The nearest MIDI note (A4 = 440 Hz = 69), clamped to 0..127, and the distance to the unclamped note
// in cents. A frequency not above 0 gives note -1 and 0 cents.
void FrequencyToNote(float frequency, int32_t& note, float& cents);
