#pragma once
// Alloy algorithm 0 (and any algorithm value other than 1, 2 and 3): spectral cross-synthesis. Frame by
// frame the layer's own sound gives the lows, "alloyMid" the middle and "alloyHigh" the top, through soft
// crossovers that follow the layer's weight curve; each source turns by a slowly wandering phase, the
// "alloyEnv" source lends its spectral envelope, and temporal smoothing and a smear across frequency blend
// the result. The kernel keeps no state between calls; the plan (FFT configurations, window, smoothing
// widths) is made once per layer by the caller, shared by both sides and used by one call at a time.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "audio/AlloyShared.h"

struct LayerResult;
struct kiss_fftr_state;

inline constexpr int32_t kAlloyFrameSize = 2048;
inline constexpr int32_t kAlloyBins = kAlloyFrameSize / 2 + 1;  // 1025

// The per-layer set-up of algorithm 0. Valid() is false when an FFT configuration could not be made.
class AlloyCrossSynthesisPlan {
public:
    AlloyCrossSynthesisPlan();
    ~AlloyCrossSynthesisPlan();
    AlloyCrossSynthesisPlan(const AlloyCrossSynthesisPlan&) = delete;
    AlloyCrossSynthesisPlan& operator=(const AlloyCrossSynthesisPlan&) = delete;

    bool Valid() const { return forward != nullptr && inverse != nullptr; }

    kiss_fftr_state* forward = nullptr;
    kiss_fftr_state* inverse = nullptr;
    std::array<float, kAlloyFrameSize> window = {};  // periodic Hann
    std::array<int32_t, kAlloyBins> widths = {};     // box half widths trunc(k ÷ 2) clamped to 2..256
};

// The phase seed of one source slot: ((trunc(sourceOffset × 1000) XOR djb2(seedName)) mod 10000) ÷ 10000 ×
// 2π, seedName the slot's SoundSeedName; 0 for an empty name.
float AlloyPhaseSeed(float sourceOffset, std::string_view seedName);

// The crossover centres of one frame: shift = 2^((8 morph + 2) × 2 × (weight − 0.5)), low = 400 × shift in
// 80..2000 Hz, high = 4000 × shift in 800..12000 Hz.
struct AlloyCentres {
    double low = 400.0, high = 4000.0;
};
AlloyCentres AlloyCrossoverCentres(float morph, float weight);

// The shares of slots 0, 1 and 2 in one bin of frequency `binFrequency`: logistic low and high crossovers
// of the given steepness around the centres, normalised, blended towards equal thirds above 6 kHz (equal at
// a quarter of the rate), and the share of each invalid slot handed half and half to the other two.
std::array<double, 3> AlloyBinWeights(double binFrequency, const AlloyCentres& centres, double steepness,
                                      int32_t rate, const std::array<bool, 3>& valid);

// The temporal smoothing coefficient α = (1 − (0.8 − 0.4 morph) × intensity) × (0.45 morph + 0.4).
float AlloySmoothingAlpha(float morph, float intensity);

// The smear's neighbour weights ω_1 .. ω_R (empty at morph 0.15 and below).
std::vector<float> AlloySmearWeights(float morph);

struct AlloyCrossSynthesisParams {
    float morph = 0.0f;                    // 0..1
    std::array<float, 3> phaseSeeds = {};  // slots 0, 1, 2 (0 for an invalid slot)
};

// One side of one layer into `output` (resized to `frames`; empty when `frames` or `rate` is below 1 or
// the plan is not valid). The curves come from `layer` (weight alloyCurveA, intensity alloyCurveB, when
// hasAlloyCurves).
void RenderAlloyKind0(const AlloyCrossSynthesisPlan& plan, const LayerResult& layer, int32_t frames, int32_t rate,
                      const AlloySourceBuffers& sources, AlloySide side, const AlloyCrossSynthesisParams& params,
                      std::vector<float>& output);
