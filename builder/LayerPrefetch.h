#pragma once
// Prefetch hints for the walks of the post-build passes over the layer list. A layer record spans a dozen
// cache lines (its gain curves live in records of their own) and a walk that reads a few fields of each
// layer skips most of them, so it would wait for memory at every layer. These ask for the lines such a
// walk will touch a few layers ahead. Hints only: they change no result.

#include <cstddef>
#include <vector>

#include "model/LayerResult.h"

// How many layers ahead a walk asks for its lines.
inline constexpr std::size_t kLayerPrefetchDistance = 8;

// The lines of the timing, gain and mute fields (start time to user volume) of layer `i`, when it exists.
inline void PrefetchLayerHeader(const std::vector<LayerResult>& layers, std::size_t i) {
    if (i < layers.size()) {
        const LayerResult& layer = layers[i];
        __builtin_prefetch(&layer.startTime, 0, 0);
        __builtin_prefetch(&layer.layerGain, 0, 0);
        __builtin_prefetch(&layer.userVolume, 0, 0);
    }
}

// The lines of the deconfliction curve's holder and the offset of layer `i`, for writing. The curve's
// values live in a record of their own, reached through the holder: asking for them here would wait for
// the holder's line first.
inline void PrefetchLayerDeconfliction(const std::vector<LayerResult>& layers, std::size_t i) {
    if (i < layers.size()) {
        const LayerResult& layer = layers[i];
        __builtin_prefetch(&layer.deconGain, 1, 0);
        __builtin_prefetch(&layer.deconOffset, 1, 0);
    }
}

// The line of the destructive EQ gains of layer `i`, for writing.
inline void PrefetchLayerEq(const std::vector<LayerResult>& layers, std::size_t i) {
    if (i < layers.size()) __builtin_prefetch(&layers[i].hasEqGains, 1, 0);
}
