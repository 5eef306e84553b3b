#pragma once
// Export rendering of render blocks into the speaker and ambisonic layouts (5.1, 7.1.4, first-order
// AmbiX): each block's per-sample gain, the audio placed for it (the layer's own source channels when
// their roles are known, else the block's rendered samples), the gain matrix from source channels to
// output channels (by role, by direction with the spatial blend, or by ambisonic encoding and decoding),
// the enhanced placement that keeps the low band on the channel map and spreads a decorrelated part of
// the high band to the sides, and the spread of the stereo reverb return over a layout.
//
// These run on the export thread and write only the caller's buffers; filters, decorrelators and
// matrices are local to one call. They read render blocks and layers that the audio thread may read at
// the same time, and change neither.

#include <cstdint>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/ChannelLayout.h"

struct Event;
struct LayerResult;

// The gain of every sample of block `blockIndex` (one float per block sample: fades, the block's gain
// factors × `gain`, the event or intensity curve, the fill and deconfliction envelopes) and the output
// frame at which its first sample lands, counted from `rangeStart`. The envelope stays empty when the
// block adds nothing (muted, not rendered, no samples, gain below 0.000001).
void ExportBlockEnvelope(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine, float gain,
                         int32_t sampleRate, std::vector<float>& envelope, int64_t& offset, float rangeStart);

// Adds block `blockIndex` into `channels` (one list of at least `frames` floats per layout channel), frame 0
// being `rangeStart`. The layer's source file is read again only where the block's own samples would lose
// nothing by it: a plain or fill layer without EQ whose event is not a reversed Clip (`events` may be
// null: no event is then taken as reversed); every other block places its rendered samples.
// `spatialAmount` (0..1) blends the channel map toward the block's direction; `spatialEnhanced` adds the
// split-band placement.
void RenderLayerForExport(const RenderBlock& block, int32_t blockIndex, const AudioEngine& engine,
                          const std::vector<LayerResult>& layers, const OutputLayout& layout,
                          std::vector<std::vector<float>>& channels, int64_t frames, int32_t sampleRate, float gain,
                          float rangeStart, int32_t channelOrderFallback, float spatialAmount, bool spatialEnhanced,
                          const std::vector<Event>* events = nullptr);

// The enhanced placement's share of the high band sent to the sides: s = weight (clamped to 0..1) × 0.5 ×
// the group's factor (1.0 BG, 0.25 FX A, 0.6 FX B), 0.67 when 2s² would exceed 0.9; the direct gain
// √(1 − 2s²) keeps the power. A block without a layer has weight 0.5.
struct EnhancedSpread {
    float spread = 0.0f;
    float direct = 1.0f;
};
EnhancedSpread EnhancedSpreadFor(float weight, int32_t group);

// Adds the first `frames` samples of the stereo reverb return into the layout's channels, each output
// through a decorrelator of its own (no direct feed): on speakers by the side of each speaker with its
// reverb weight, LFE never; on AmbiX as four virtual sources at ±55° and ±125°, 15° up.
void SpatialMixForExport(const float* wetLeft, const float* wetRight, int64_t frames, const OutputLayout& layout,
                         std::vector<std::vector<float>>& channels);
