#pragma once
// Alloy algorithms 1 and 3: spectral transfer. One carrier sound is reshaped by the other sources: a slow
// deterministic drift of playback speed seeded by the layer's sound (its identity, else its file name),
// the spectral envelope of a modulator imposed on it, (algorithm 3) alternate frequency bands of
// "alloyHigh" layered in, the attack of a source grafted onto the start, and the amplitude envelope of
// "alloyEnv" over the whole. The two kernels share every stage and differ only in the choices of
// AlloyTransferKind. They keep no state between calls and make their own FFT configurations, so layers
// may render on several threads at once.

#include <cstdint>
#include <string_view>
#include <vector>

#include "audio/AlloyShared.h"

struct LayerResult;

struct AlloyTransferParams {
    float morph = 0.0f;     // 0..1
    float drift = 0.0f;     // 0.02 × morph + the layer's alloyMicroPitch
    float transfer = 0.0f;  // depth of the spectral transfer
    float layering = 0.0f;  // algorithm 3: level of the layered bands
    int32_t attack = 0;     // samples of the attack graft, min(frames ÷ 4, trunc(rate × alloyAttackGraft))
};

// Both kernels fill `output` (resized to `frames`; empty when `frames` or `rate` is below 1) from one side
// of the sources. `layer` gives the sound that seeds the drift (SoundSeedName of its identity and path), alloyFilterBands and the weight curve.
void RenderAlloyKind1(const LayerResult& layer, int32_t frames, int32_t rate, const AlloySourceBuffers& sources,
                      AlloySide side, const AlloyTransferParams& params, std::vector<float>& output);
void RenderAlloyKind3(const LayerResult& layer, int32_t frames, int32_t rate, const AlloySourceBuffers& sources,
                      AlloySide side, const AlloyTransferParams& params, std::vector<float>& output);

// The speed drift alone: `carrier` read at a position that advances by 1 + drift × (0.4 sin(0.7 t + φ2) +
// 0.6 sin(1.7 t + φ1)) per sample, the phases from djb2 of `seedName`; entries the read position does not
// reach (at least the last) are 0.
void AlloyDrift(const float* carrier, int32_t frames, int32_t rate, float drift, std::string_view seedName,
                float* output);

// The bands algorithm 3 layers in: the even bands of max(clamp(filterBands, 4, 24) ÷ 2, 4) bands, each with
// its position in 0..1 across them (the tilt of the weight curve leans on it).
struct AlloyLayeredBand {
    int32_t band = 0;
    float position = 0.0f;
};
std::vector<AlloyLayeredBand> AlloyLayeredBands(int32_t filterBands, int32_t& bandCount);

// The envelope gains of algorithm 1 or 3: a 10 ms attack, 100 ms release follower on |envelope| scaled to
// its peak, g = clamp((e ÷ peak − 1) × depth + 1, 0, 2). All ones when the envelope never rises above 1e-8.
std::vector<float> AlloyEnvelopeGains(const float* envelope, int32_t frames, int32_t rate, float depth);
