#pragma once
// Rendering one layer into one render block: the layer's source read as its processing mode asks, its
// EQ, pitch analysis and the scale snap, the pitch shift, the waveform overview and peak limit, loudness
// normalisation, the per-channel audio of a multichannel file, and the append of the finished block under
// the engine mutex. What the render learns goes back into the layer (resolved path, missing, cut-short and
// placeholder flags, detected pitch, snapped shift, normalisation gain, fill plan).
//
// Reading, decoding and processing run without the engine mutex; only the append takes it. No project
// lock is taken: the caller keeps the layer and event lists unchanged for the duration of the call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/LayerStamp.h"

struct AudioEngine;
struct Event;
struct LayerResult;
struct RenderBlock;
class SampleBuffer;

// Whether the layer gets a block at all: a layer with a file, or a placeholder (silence of its length).
// A layer without a file that is not a placeholder ("(no match)") renders nothing; the cache check
// judges coverage by the same rule.
bool LayerRendersBlock(const LayerResult& layer);

// The files the layer's identities name now, as a render takes them first: the layer's path (or the
// missing flag when its identity names no file) and, for an Alloy layer, its three sources' paths. A
// file without an identity gets one.
void ResolveLayerPaths(LayerResult& layer);

// LayerRenderStamp and SameRenderInputs (what a block was rendered from): model/LayerStamp.h.

// Appends one block for the layer (nothing when LayerRendersBlock is false). `eventGains` and `events`
// may be null; `eventCount` bounds both. scaleType 0 means no pitch analysis. `refreshOnly` skips the
// analysis and leaves a layer whose source fails without the placeholder flag.
void RenderLayerBlock(AudioEngine& engine, LayerResult& layer, int32_t layerIndex, int32_t sampleRate,
                      const float* eventGains, int32_t eventCount, const Event* events, int32_t scaleType,
                      int32_t scaleRoot, bool refreshOnly);

// Renders kept for reuse. Between StartKeepingRenders and StopKeepingRenders every RenderLayerBlock keeps
// its block's samples (shared, not copied) and what it taught the layer, by layer id, and a later render of
// the same layer whose inputs (source, pitch, EQ, plan, Alloy settings, the render's own findings, the
// engine's loudness and EQ settings, rate and scale) are the same takes them instead of rendering: the
// streaming build keeps its renders for its final rebuild. Stop drops every kept render. Thread-safe.
void StartKeepingRenders();
void StopKeepingRenders();
std::size_t KeptRenderCount();

// Appends, for each listed layer that LayerRendersBlock, its block as a record only: placement, timing,
// curves and mix settings, dirty and waiting for its first render, which the lazy path does as
// RenderLayerBlock would (overview, gains, normalisation). No file is read; one engine lock for all.
void AppendUnrenderedBlocks(AudioEngine& engine, const std::vector<LayerResult>& layers,
                            const std::vector<int32_t>& layerIndices, int32_t sampleRate, const float* eventGains,
                            int32_t eventCount, const Event* events);

// The loudness normalisation gain of a rendered block's samples at the engine's rate toward `group`'s
// target, as RenderLayerBlock sets it: 1 with normalisation off or no samples; false (g untouched) for
// samples quieter than -90 LUFS, whose gain a render leaves as it was. The loudness the render measured
// (kept in the block's overview) is used when it was measured at the engine's rate; else the samples are
// measured here.
bool GroupNormGain(const AudioEngine& engine, int32_t group, const RenderBlock& block, float& g);

// After the layer's group changed: its blocks moved to that group and its loudness normalisation gain, and
// its rendered block's, set toward the new group's target from the block's loudness (GroupNormGain). A
// block not rendered yet is left to its first render. Measures without the engine mutex and writes the
// blocks under it; the caller holds the project lock.
void RenormalizeLayerBlock(AudioEngine& engine, LayerResult& layer, int32_t layerIndex);

// The block's gain before normalisation: 1 up to weight 0.7 falling to 0.7 at weight 0.85, times the
// layer's gain and volume, and a peak of the overview above 0.5 brought down to 0.5. The one rule for
// a block's gain and baseGain, also where the undo resync refreshes kept blocks.
float LayerBlockGain(const LayerResult& layer, const RenderBlock& block);

// Azimuth, width and elevation (radians) of a layer from its group, the seed of its track and event, its
// weight and its five band shares (null or all zero: weight only).
struct SpatialPlacement {
    float azimuth = 0.0f;
    float width = 0.0f;
    float elevation = 0.0f;
};
SpatialPlacement LayerSpatialPlacement(int32_t group, uint32_t seed, float weight, const float* bands);

// The 2048-bin overview: peak and RMS of |left| (or max(|left|, |right|)) per bin; empty bins 0. Keeps
// the greatest peak in greatestPeak, which the gain rules read instead of the 2048 bins.
void MeasureBlockPeaks(RenderBlock& block);
