#pragma once
// What the Alloy tests share: source buffers from plain sample lists, the band crossovers the layer
// renderer uses, and one side of an Alloy layer through the generator of its algorithm, with the
// parameters the layer renderer derives from the layer's morph and Alloy settings.

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "audio/AlloyBandMosaic.h"
#include "audio/AlloyCrossSynthesis.h"
#include "audio/AlloyTransfer.h"
#include "model/LayerResult.h"

namespace alloy_test {

// Four source slots of `frames` frames, left side only: slot s holds slots[s] and is valid when that list
// is given and not empty; the others are silent and not valid.
inline AlloySourceBuffers Sources(int32_t frames, std::vector<std::vector<float>> slots) {
    AlloySourceBuffers sources;
    sources.frames = frames;
    for (size_t s = 0; s < 4; ++s) {
        sources.left[s].assign(static_cast<size_t>(frames), 0.0f);
        if (s < slots.size() && !slots[s].empty()) {
            sources.left[s] = slots[s];
            sources.valid[s] = 1;
        }
    }
    return sources;
}

// The band edges of the band mosaic for `bands` bands at `rate`: from 200 Hz to 16 kHz or 90 % of Nyquist.
inline std::vector<float> Crossovers(int32_t bands, int32_t rate) {
    return AlloyBandCrossovers(bands, 200.0, std::min(0.9 * rate / 2.0, 16000.0));
}

inline std::vector<float> RenderSide(const LayerResult& layer, int32_t algorithm, int32_t rate,
                                     const AlloySourceBuffers& sources, AlloySide side) {
    const int32_t n = sources.frames;
    const float m = std::clamp(layer.alloyMorph, 0.0f, 1.0f);
    std::vector<float> out;
    if (algorithm == 1 || algorithm == 3) {
        AlloyTransferParams p;
        p.morph = m;
        p.drift = 0.02f * m + layer.alloyMicroPitch;
        p.transfer = (algorithm == 1 ? 0.2f : 0.15f) * m + layer.alloyTransferDepth;
        p.layering = 0.2f * m + 0.15f;
        p.attack = std::min(n / 4, static_cast<int32_t>(static_cast<float>(rate) * layer.alloyAttackGraft));
        (algorithm == 1 ? RenderAlloyKind1 : RenderAlloyKind3)(layer, n, rate, sources, side, p, out);
    } else if (algorithm == 2) {
        const int32_t bands = std::clamp(layer.alloyFilterBands, 4, 24);
        const std::vector<float> edges = Crossovers(bands, rate);
        std::vector<float> weight(static_cast<size_t>(std::max(n, 0)), 0.5f);
        if (layer.hasAlloyCurves) {
            for (int32_t i = 0; i < n; ++i) {
                weight[static_cast<size_t>(i)] =
                    AlloyCurveAt(layer.alloyCurveA, static_cast<double>(i) / std::max(n - 1, 1) * 31.0);
            }
        }
        RenderAlloyKind2(n, rate, bands, edges, weight, sources, side, out);
    } else {
        AlloyCrossSynthesisPlan plan;
        AlloyCrossSynthesisParams p;
        p.morph = m;
        const AlloySource* slots[3] = {nullptr, &layer.alloyMid, &layer.alloyHigh};
        for (size_t s = 0; s < 3; ++s) {
            const std::string_view name = s == 0 ? SoundSeedName(layer.fileId, layer.filepath)
                                                 : SoundSeedName(slots[s]->fileId, slots[s]->filepath);
            p.phaseSeeds[s] = sources.valid[s] ? AlloyPhaseSeed(layer.sourceOffset, name) : 0.0f;
        }
        RenderAlloyKind0(plan, layer, n, rate, sources, side, p, out);
    }
    return out;
}

}  // namespace alloy_test
