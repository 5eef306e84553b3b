#pragma once
// Keeping only the render blocks near the playhead in memory: a block's audio is released when it is far
// away (the block stays, dirty, with its timing, gains, curves and overview) and rendered again from its
// layer when the playhead comes near, or before an export reads every block.
//
// ReleaseBlockAudio runs under the engine mutex (the mixers could be reading the block otherwise);
// RenderBlockAudio works on a private block or on a dirty one the mixers skip.

#include <cstdint>
#include <vector>

#include "model/TrackedList.h"

struct AudioEngine;
struct Event;
struct LayerResult;
struct RenderBlock;
class SampleBuffer;

// Frees the block's samples and channel audio (storage given back) and marks it dirty.
void ReleaseBlockAudio(RenderBlock& block);
// The same, the samples moved into `freed` to be freed elsewhere (on the release thread).
void ReleaseBlockAudioInto(RenderBlock& block, std::vector<SampleBuffer>& freed);

// Renders the block's samples again from its layer, as the block's first render did (the same source
// reading, fill plan, EQ rule and pitch shift), without analysis: gains, normalisation, overview and
// placement stay. A source that cannot be read any more gives mono silence of the block's length and
// marks the block (`sourceUnread`); false then, true when the layer's sound was read or it has no file.
// `withChannels` also attaches the per-channel audio of a multichannel source (playback; an export
// reads only the stereo pair). `dirty` is left to the caller.
bool RenderBlockAudio(const AudioEngine& engine, RenderBlock& block, const LayerResult& layer, int32_t rate,
                      bool withChannels);

// True when the block plays silence in place of its layer's sound file because the file could not be
// read: when the block was rendered again (its `sourceUnread` mark), or at the layer's last render (the
// layer's `unreadable` mark, or a placeholder that names a file: a Clip's missing file, a sound that did
// not decode at the build). Layers without a file ("[Sketch]" placeholders) never are.
bool BlockSourceUnread(const RenderBlock& block, const LayerResult& layer);

// The first render of a block published as a record (firstRenderPending): the layer's whole render path
// with analysis (overview, greatest peak, gain, loudness normalisation) into `fresh`, and what it learned
// (file identity when it had none, resolved path, missing flags, normalisation gain) into `layer`.
void RenderFirstBlockAudio(const AudioEngine& engine, RenderBlock& fresh, LayerResult& layer, int32_t rate,
                           bool withChannels);

// Moves the rendered audio of `from` into the cache's block `to` (engine mutex held) and clears its dirty
// mark. A block waiting for its first render also takes the overview, gains and normalisation (its gain
// before the timeline factor, which the next gain normalisation applies). True when it was such a block.
bool TakeRenderedBlockAudio(RenderBlock& to, RenderBlock& from, bool withChannels);

// How long a materialisation pass took (from `startNs`, steady-clock nanoseconds) and what it restored
// and left pending, handed on to the audio diagnostics log.
void RecordBlockTiming(AudioEngine& engine, int64_t startNs, int32_t restored, int32_t pending);

// Once per frame while the cache is published and no job runs: releases the audio of clean blocks
// outside the engine's materialisation window around the playhead, and renders dirty blocks inside it,
// nearest first: at most six per call, and no more once `budgetMs` has been spent (at least one).
// The caller is the block list's only writer (the frame, while no job runs): the list is scanned without
// the engine mutex, which is taken only for the releases, a few blocks a hold, and for the swaps.
// Rendering happens outside the engine mutex into private blocks, swapped in after re-checking that the
// block still stands for the same layer and is still dirty. A block waiting for its first render gets it
// here (its file's waveform summary loaded too), and the gains are normalised again afterwards.
// `layers` (and `events`, when given) are the project's lists, under the caller's project lock: first
// renders write their findings into the layer, and a file placed without its identity is identified
// then, the identity going to the layer and to its Clip event. Returns the number of blocks restored.
inline constexpr int32_t kMaxMaterializedPerFrame = 6;
int32_t MaterializeBlocksNearPlayhead(AudioEngine& engine, std::vector<LayerResult>& layers, int32_t layerCount,
                                      double budgetMs = 4.0, std::vector<Event>* events = nullptr);
// The same on the project's lists: only the layers a first render writes and the events given an identity
// are marked as changed for the undo snapshot.
int32_t MaterializeBlocksNearPlayhead(AudioEngine& engine, TrackedList<LayerResult>& layers, int32_t layerCount,
                                      double budgetMs = 4.0, TrackedList<Event>* events = nullptr);

// A materialisation job: block `block` (layer `layer`) at `distance` seconds from the playhead.
struct MaterializeJob {
    int32_t block = -1;
    int32_t layer = -1;
    uint32_t key = 0;  // the layer's id when the job was planned
    double distance = 0.0;
    float duration = 0.0f;
    bool firstRender = false;  // the block waits for its first render
};
// The pass's plan over the current blocks (the caller holds the engine mutex or is the list's only
// writer): the blocks to release and the dirty blocks to render, nearest first.
struct MaterializePlan {
    std::vector<int32_t> release;
    std::vector<MaterializeJob> render;
};
MaterializePlan PlanMaterialization(const std::vector<RenderBlock>& blocks, double playheadSeconds, double window,
                                    int32_t layerCount);
