#pragma once
// Buffer-level resampling and looping of one channel of float samples. Every operation builds its
// result in one new vector and then replaces the input with it (one conversion also reads a caller's
// samples in place and writes into a vector of the caller's).
//
// Positions into the input are output index × step in double precision, where step is the number of
// input samples per output sample (above 1 shortens the sound and raises its pitch).
//
// Long sinc conversions read the kernel's weights from a table (exact rows for steps such as 160/147
// or 2, blended rows for any other step) and stay within 1e-6 of the kernel evaluated directly; the
// outputs near the ends, where taps fall outside the input, always take the direct kernel. Tables are
// shared through a locked cache, so several threads may resample at once.

#include <cstdint>
#include <vector>

// One output sample of the windowed-sinc kernel at input position `position` of `input` (`count`
// samples). `step` is the input samples per output sample of the whole conversion. At or below 1 the
// kernel is the 16-tap Lanczos kernel (a = 8). Above 1 the sinc is stretched by the step, so its
// cut-off follows the output's Nyquist frequency, over ±8 × step taps with a Kaiser window: without
// the stretch, downsampling folds the top of the input band into the audible range (a 30 kHz tone at
// 96 kHz would come out of a 2:1 conversion as a full-level 18 kHz tone). Taps outside the input are
// skipped and the weights that remain are renormalised, which keeps the level constant at the edges.
// Returns 0 when no weight remains.
float SincKernelAt(const float* input, int64_t count, double position, double step);

// Resamples to exactly `newLength` samples, output i taken at input position i × step with the
// sinc kernel. An empty input gives `newLength` zeros.
void ResampleToLength(int32_t newLength, double step, std::vector<float>& buffer);
// The same conversion of input[0, count) into `out` (replaced, in room of its own or a new allocation of
// the output's length, never a spare buffer of another size), the input left as it is.
void ResampleToLength(int32_t newLength, double step, const float* input, int64_t count, std::vector<float>& out);

// Resamples by a speed ratio (input samples per output sample) to trunc(length ÷ ratio + 0.5)
// samples with the sinc kernel. Leaves the buffer alone when the ratio is not above 0 or lies within
// 1e-9 of 1 (or when the new length would not fit 32 bits); empties it when the new length is 0.
void ResampleByRatio(std::vector<float>& buffer, double ratio);

// Linear interpolation to `newLength` samples at positions i × step; positions past the end repeat
// the last sample. An empty input gives `newLength` zeros.
void ResampleLinear(int32_t newLength, double step, std::vector<float>& buffer);

// Fills `targetLength` samples by repeating the buffer, each repetition starting with a linear
// crossfade of max(min(rate ÷ 20, length ÷ 4), 64) samples from the buffer's tail into its head.
// A buffer at least as long as the target is cut to it; an empty buffer stays empty.
void LoopToLength(int32_t targetLength, int32_t sampleRate, std::vector<float>& buffer);
