#pragma once
// A layer's sound from a region of its library file: plain and fitted segments played as they are, and
// fills that cover a length the source may not have (one excerpt, a crossfaded loop of the source's
// body, or a chain of chunks picked by similarity). A fill is recorded as its plan (source start, length,
// crossfade of every chunk, in frames at the render rate, counted from the layer's source offset, where
// the fill decoded its source from) in the block, so a later render rebuilds the same audio from the plan
// without choosing again, and the per-channel audio of a multichannel file follows the same plan.
//
// Every function decodes through the decoded-audio cache and keeps no state; reads and writes outside
// the decoded source or the output are skipped sample by sample.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct LayerResult;
struct RenderBlock;

// How many seconds a read may come out shorter than asked before it counts as cut short: the file ends
// before the stretch a layer was given (cut short or replaced since the layer was placed), and the layer
// plays silence past the file's end. The rounding of a resampled length or of a record's duration in
// seconds is far less.
inline constexpr float kCutShortSeconds = 0.05f;

// The decode of [start, start + duration) at `rate` into samplesL/samplesR; stereo and sampleCount follow
// the decode. True when it produced samples. `cutShort`, when given, tells whether the decode delivered
// kCutShortSeconds or more fewer than the duration asked for (at most 600 s).
bool RenderSegmentBlock(const std::string& path, float start, float duration, int32_t rate, bool wantStereo,
                        RenderBlock& block, bool* cutShort = nullptr);
// The same decode for a fitted segment; the layer's duration does not stretch it.
bool RenderFittedSegmentBlock(const std::string& path, float start, float sourceDuration, float layerDuration,
                              int32_t rate, bool wantStereo, RenderBlock& block);

// trunc(rate × targetDuration) samples of fill from the source at `path` (read from `offset`), with the
// block's plan and seams. The choices depend only on the source's samples, its seed name (SoundSeedName
// of `fileId` and `path`: the identity, else the file name, never the folder), the offset, the target
// duration and `seedSalt`, so the same sound gives the same fill wherever its library sits. False when
// the source cannot be decoded, or when its body is too short to loop (under two samples, or not longer
// than its crossfade).
bool RenderSourceSegment(const std::string& path, const std::string& fileId, float offset, float targetDuration,
                         int32_t rate, bool wantStereo, RenderBlock& block, int32_t seedSalt, bool loop);

// The layer's stored plan (fillChunks, positions counted from sourceOffset) laid out again over
// `duration` seconds (the layer's duration when not above 0). The source is decoded only as far as the
// plan reaches. False when it cannot be decoded. `cutShort`, when given, tells whether the plan reaches
// kCutShortSeconds or more past the end of what was decoded (its chunks there are silence).
bool RenderCachedRegion(const LayerResult& layer, int32_t rate, RenderBlock& block, float duration,
                        bool* cutShort = nullptr);

// The per-channel audio of a multichannel source (3 to 12 channels of a known layout) laid out by the
// block's plan, at the length before the layer's pitch shift. False without a plan or without such a file.
bool RenderLayerHelper(const LayerResult& layer, RenderBlock& block, int32_t rate,
                       std::vector<std::vector<float>>* channels, std::vector<int32_t>* roles);

// Σ(length − crossfade) of a plan: the frames it renders.
int64_t FillPlanFrames(const std::vector<std::array<int32_t, 3>>& plan);
