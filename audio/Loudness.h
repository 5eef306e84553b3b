#pragma once
// Integrated loudness after ITU-R BS.1770 (K-weighting, 400 ms blocks every 100 ms, absolute gate at
// -70 LUFS, relative gate 10 LU below the absolute-gated mean) for one or two channels.
//
// Known offset: the high-pass stage divides its numerator {1, -2, 1} by a0 = 1 + K/Q + K² as well as
// its denominator, where BS.1770 leaves the numerator at {1, -2, 1}. That is a flat gain of
// 1 ÷ a0, so every reading is 20·log10(a0) dB below the standard's, whatever the signal:
// 0.047 dB at 44.1 kHz, 0.043 dB at 48 kHz, 0.022 dB at 96 kHz. Layer normalisation targets were set
// against this meter, so it is kept as it is.

#include <array>
#include <cstdint>
#include <vector>

#include "audio/ChannelLayout.h"

// The two K-weighting biquads for a sample rate, each {b0, b1, b2, a1, a2} with a0 normalised to 1:
// the +4 dB high shelf (stage 1) and the 38 Hz high-pass (stage 2).
void KWeightingCoefficients(int32_t sampleRate, std::array<double, 5>& shelf, std::array<double, 5>& highPass);

// Integrated loudness in LUFS of `frames` frames of `left` and, when not null, `right` (both
// channels weigh 1). A signal shorter than one block is measured as one block over its whole
// length. Returns -100 for no frames, a rate below 1, or when no block passes the gates.
float MeasureIntegratedLoudness(const float* left, const float* right, int32_t frames, int32_t sampleRate);

// Integrated loudness in LUFS of several channels of `frames` frames, each channel's mean square taken
// with its weight (ITU-R BS.1770's G_i) before the channels are summed; channels with a weight of 0 or
// less, or no samples, are not read. The same gates and the same offset as above; -100 when nothing is
// measured.
float MeasureIntegratedLoudnessWeighted(const std::vector<const float*>& channels, const std::vector<float>& weights,
                                        int64_t frames, int32_t sampleRate);

// The loudness weight of every channel of an output layout: 1.41 for Ls and Rs (±110°), 0 for LFE, 1.0
// for the other speakers; an ambisonic layout is measured on W (its first channel) alone.
std::vector<float> LoudnessChannelWeights(const OutputLayout& layout);
