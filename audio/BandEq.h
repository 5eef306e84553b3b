#pragma once
// Finishing operations on rendered buffers: the five-band EQ of a layer, level matching of a
// generated sound to its sources, raised-cosine edge fades with the Alloy intensity curve, and the
// energy match of speaker gains. All work in place and keep no state between calls; none allocates.

#include <array>
#include <cstdint>
#include <vector>

struct LayerResult;

// The decoded sources of an Alloy layer, all of one frame count. Slot 0 is the layer's own sound,
// slots 1 to 3 its "alloyMid", "alloyHigh" and "alloyEnv" sources; a missing source is a zero-filled
// buffer with its flag cleared.
struct AlloySourceBuffers {
    std::array<std::vector<float>, 4> left;
    std::array<std::vector<float>, 4> right;
    std::array<uint8_t, 4> valid = {};
    int32_t frames = 0;
    uint8_t stereo = 0;
};

// Band gains (linear) for below 200 Hz, 200-800, 800-3000, 3000-8000 and above 8000 Hz, split by
// four one-pole low-passes whose differences telescope back to the input at unit gains. Does
// nothing when every gain is within 0.01 of 1, for no frames, or for a rate below 1.
void ApplyFiveBandEq(float* samples, int32_t frames, int32_t sampleRate, const std::array<float, 5>& gains);

// Scales the output so that its RMS matches the RMS of the valid sources 0 to 2 (left buffers only;
// 0.1 when none is valid), by at most +20 dB and never pushing a sample past 0.98. Silent output or
// silent sources leave it unchanged. `right` is read only when `stereo`.
void MatchLevelToSources(const AlloySourceBuffers& sources, float* left, float* right, int32_t frames,
                         bool stereo);

// Raised-cosine fades of min(frames ÷ 4, rate ÷ 100) frames at both edges (so the first and last
// frames become 0), times the square root of the layer's 32-point Alloy intensity curve when the
// layer has its Alloy curves.
void ApplyRaisedCosineFades(const LayerResult& layer, int32_t sampleRate, float* left, float* right, int32_t frames,
                            bool stereo);

// Scales `gains` so that their energy (sum of squares) equals that of `reference`; leaves them alone
// when their own energy is not above 1e-9.
void MatchRms(const std::vector<float>& reference, std::vector<float>& gains);
