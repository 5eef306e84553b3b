#pragma once
// Keeping the audio engine's render cache (one RenderBlock per layer, found by the layer's id) in step
// with the project's events and layers as they are edited, track assignment of the layers, and the
// layers of Clip and Bed events, which come from the files the designer names instead of the library.
//
// The block list is changed only under the engine mutex; the audio thread only tries that mutex, so the
// work around it (maps, curve copies, freeing) is done outside. The functions without an engine or
// project argument work on the process-wide project, engine and application state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/AudioEngine.h"
#include "builder/BlockGains.h"
#include "builder/RenderLayer.h"
#include "builder/Tracks.h"
#include "model/Project.h"

struct Event;
struct LayerResult;
struct UndoSnapshot;
class RenderPool;

// Sees every hold of the engine mutex that these functions take: called with the mutex held as the hold
// begins (`ending` false) and again as it ends (true), on the holding thread. For tests that check what a
// hold does to the list; none is installed otherwise.
using EngineHoldObserver = void (*)(const AudioEngine& engine, bool ending);
void SetEngineHoldObserver(EngineHoldObserver observer);

// The engine mutex held for the life of the object, the observer told as the hold begins and ends. For
// a hold of the process engine (the one the audio thread mixes), a thread at normal priority runs at the
// audio thread's real-time priority when the system allows it: on a machine with more runnable threads than cores, a
// thread holding the mutex for a microsecond is otherwise now and then switched out for milliseconds
// before it lets go, and the audio thread, which only tries the mutex, gives that buffer up.
class EngineHold {
public:
    explicit EngineHold(AudioEngine& engine);
    ~EngineHold();
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

private:
    AudioEngine& engine_;
    bool raised_ = false;  // the thread's own policy is put back after the hold
    std::unique_lock<std::mutex> lock_;
};

// A block list with its fade lists, prepared beside the live one (copies share the live blocks' samples
// and records) and published by exchanging it for the live one in one short hold of the engine mutex:
// nothing is moved, linked or edited in the live list under the lock, so that a hold costs the same
// whatever the number of blocks.
struct PreparedBlocks {
    std::vector<RenderBlock> blocks;
    std::vector<float> fadeIns;
    std::vector<float> fadeOuts;
};
// The live list with `fresh` (and its fade entries; 0.04 and 0.05 s where they run short) after it, with
// room to spare. `fresh` is left with moved-from blocks. The caller is the list's only writer: the live
// list is read without the lock.
PreparedBlocks PrepareAppendedBlocks(const AudioEngine& engine, std::vector<RenderBlock>& fresh,
                                     const std::vector<float>& fadeIns, const std::vector<float>& fadeOuts);
// Sets each block's resultIndex from its resultKey (-1 when no layer of `project` has that id).
void LinkPreparedBlocks(std::vector<RenderBlock>& blocks, const Project& project);
// Makes `list` the engine's list in one hold; `list` takes the old one, to be freed after the hold.
void PublishPreparedBlocks(AudioEngine& engine, PreparedBlocks& list);

// A private engine that renders as `live` does (rate, loudness targets, EQ rule, gain settings), so
// blocks can be rendered without touching the live list and handed over in one locked exchange.
std::unique_ptr<AudioEngine> MakeRenderScratch(const AudioEngine& live, int32_t sampleRate);
// The same settings copied into an existing private engine (its blocks left alone).
void CopyRenderSettings(AudioEngine& scratch, const AudioEngine& live, int32_t sampleRate);
// Faults in, before the engine mutex is taken, the pages of the list's spare room that the next `count`
// appends will write, so that the appends under the mutex copy into resident memory (a first touch of a
// page can cost tens of microseconds, in a virtual machine hundreds). The caller is the list's only writer.
// Does nothing when the room is short (the append grows the list).
void PrefaultBlockRoom(AudioEngine& engine, std::size_t count);
// Moves every block of `from` (and its fade entries) to the end of the engine's list, growing its room
// geometrically so that appends rarely move the list. The caller holds the engine mutex.
void AppendBlocks(AudioEngine& engine, AudioEngine& from);
// The same for the list's only writer while the audio thread mixes, as AppendBlockList does it.
void AppendBlocksInShortHolds(AudioEngine& engine, AudioEngine& from);

// Moves `fresh` (with its fade entries; 0.04 and 0.05 s where they run short) to the end of the list for
// the list's only writer while the audio thread mixes: the longer list is prepared beside the live one and
// exchanged for it in one short hold of the engine mutex. `fresh` is left with moved-from blocks.
void AppendBlockList(AudioEngine& engine, std::vector<RenderBlock>& fresh, const std::vector<float>& fadeIns,
                     const std::vector<float>& fadeOuts);

// Empties the cache (blocksReady, blockCount and renderedCount back to 0), sets the rate and the limiter
// for it and reserves room for `expectedBlocks` blocks (256 when below 1).
void ResetRenderCache(AudioEngine& engine, uint32_t sampleRate, int32_t expectedBlocks);

// Renders every layer of the open project again (the Clip events' peaks loaded, group track counts and
// mix settings brought up to date) into a private list that replaces the cache under the engine mutex
// at the end, so what plays keeps playing meanwhile; then the full gain normalisation publishes it. Stops
// early when the busy job is cancelled (the partial cache is swapped in; the integrity check reports the
// rest). `refreshOnly` as RenderLayerBlock takes it. Returns the number of layers rendered.
int32_t RebuildRenderCache(bool refreshOnly);
// The same with the layers rendered on `pool`'s threads (the job's pool, kept across its renders); the
// form above makes a pool of RenderThreadCount() for the call. The blocks are the same either way.
int32_t RebuildRenderCache(bool refreshOnly, RenderPool& pool);

// Renders that event's layers into private blocks, then exchanges them for its old blocks (which the mix
// plays until then) under one engine lock; the new blocks go to the end of the list.

void RerenderEventBlocks(AudioEngine& engine, int32_t eventIndex, std::vector<LayerResult>& layers,
                         int32_t sampleRate, const float* eventGains, int32_t eventCount, const Event* events,
                         int32_t scaleType, int32_t scaleRoot);
// Track assignment, then the event's blocks rendered again and relinked (a Clip event's peaks loaded).
void RerenderEvent(int32_t eventIndex);
// RerenderEvent of the layer's event, the cache check and playback re-seated at the playhead.
void RerenderEventForPlayback(int32_t layerIndex);

// Sets every block's resultIndex from its resultKey (-1 when no layer has that id): when any changes, a
// relinked list is prepared and exchanged for the live one in one hold. The caller is the block list's
// only writer (the list is read without the engine mutex, which guards only the writes).
void RelinkRenderBlocks(AudioEngine& engine, const Project& project);
void RelinkRenderBlocks();

// After the post-build passes changed layers whose blocks were kept: each block whose layer exists takes
// the layer's start (with its deconfliction offset), original start, effective mute (its own, silence,
// budget and the event's), a shortened duration, its fades and its deconfliction curve, in a list prepared
// beside the live one and exchanged for it in one hold of the engine mutex. The caller is the list's only
// writer and holds (or the no-argument form takes) the project mutex.
void RefreshBlockDeconfliction(AudioEngine& engine, const Project& project);
void RefreshBlockDeconfliction();

// Renders every block marked dirty again from its layer (found by resultIndex) so that an export reads
// current audio: each is rendered outside the engine mutex into a private block (RenderBlockAudio) whose
// samples and fill plan replace the dirty block's under the mutex, after re-checking that it still waits
// for the same layer (its gains and overview stay). A block that waits for its first render gets it, with
// its overview and gains, and the gains are normalised again at the end by this thread (the list's writer
// while an export or bounce runs). Returns the number of blocks refreshed.
int32_t FlushDirtyRenderBlocks(AudioEngine& engine, std::vector<LayerResult>& layers);

// After events were removed from the project (with their layers): drops the blocks of the removed
// events (indices before the removal), renumbers the others' event index and re-points their curve,
// relinks the blocks and publishes the cache.
void DropEventsFromRenderCache(const std::vector<int32_t>& removedEvents, int32_t oldEventCount);

// Verifies that every block names an existing layer by index and id and an existing event, and that
// every layer that renders a block (LayerRendersBlock) has one. On a failure: a "[Cache]" line on the
// error stream, the rebuild-pending flag raised, false.
bool CheckRenderCacheIntegrity(AudioEngine& engine, const Project& project);
bool CheckRenderCacheIntegrity();

// After undo or redo, with or without layers left: the blocks that play and export become exactly those
// of the project's layers. Blocks whose layer is gone leave the list (kept aside, see below); blocks of
// changed layers and events are refreshed from them (placement, gains, mutes, curve); a block rendered
// from another form of its layer than the one now in the project (its render stamp differs) makes room
// for the block kept for that form; a layer without a block gets its kept block back. Only what no kept
// block answers is rendered again, event by event (a rebuild of the whole cache is requested instead when
// more than max(10, events / 4) need it). Then the cache is checked and playback reset. `before` and
// `after` are the undo snapshots of the project before and after the step: the layers and events whose
// copies both share are unchanged, so their blocks are left unread; without them every block is
// compared. The list is written in place in short holds of the engine mutex (moves of single blocks; a
// block that leaves is replaced by the last one).
//
// Kept aside: the blocks that leave the cache while the undo history may bring their layers back (an
// event's blocks removed with it, a layer an Undo takes away, a block rendered again for a changed
// layer), by layer id and render stamp, until the history is cleared; past a budget of samples the
// oldest keep only their record (released, rendered again by the lazy path when needed).
void SyncRenderCacheWithResults();
void SyncRenderCacheWithResults(const UndoSnapshot* before, const UndoSnapshot* after);

// The single layer of a Clip event from its file (a "[Missing] " placeholder when it cannot be opened);
// replaces the event's first layer in place, keeping its volume, mute and gain. False, with nothing
// changed, for a bad index, an event that is not a Clip or one without a file.
bool LoadClipEventResult(Project& project, int32_t eventIndex, bool assignTracks = true);
// Brings a Bed event's layers in line with its files: layers of files no longer listed removed, new ones
// added, lengths, starts, fades and weights updated, order following the files. True when any layer
// changed; false for no change or an event that is not a Bed. Both assign the project's tracks after the
// change unless `assignTracks` is false (the event build assigns them once when it finishes).
bool LoadBedEventResults(Project& project, int32_t eventIndex, bool assignTracks = true);
// The same for a caller that settles many Beds in turn and has gathered each event's layers once
// (LayersByEvent): `eventLayers` holds the indices of the event's layers in list order and is kept so (a
// layer added is appended to it). `erased` is set when layers went, which moves the indices of later
// layers: the caller gathers them again. Without the gathered indices every Bed read the whole list.
bool LoadBedEventResults(Project& project, int32_t eventIndex, bool assignTracks, std::vector<int32_t>& eventLayers,
                         bool& erased);
// Fills `byEvent` with the indices of each event's layers, in list order, from one read of the list (one
// list per event). The lists it already holds are emptied and refilled, keeping their memory, so a caller
// that gathers every frame allocates nothing once they have grown. The caller holds the project mutex.
void LayersByEvent(const Project& project, std::vector<std::vector<int32_t>>& byEvent);
// The first step of LoadBedEventResults for every Bed event at once: the layers of files their Beds no
// longer list go in one pass over the list (a large project opened would otherwise move its whole list
// once for each Bed). True when a layer went.
bool RemoveUnlistedBedLayers(Project& project);

// What rendering a copy of a layer learned (resolved paths, identities given, missing, cut-short and
// placeholder flags, detected pitch, snapped shift, normalisation gain, fill plan), moved into the project's layer of the same id.
void TakeRenderFindings(LayerResult& to, LayerResult& from);
// Whether `to` already holds every finding of `from` (floats by their bits).
bool HoldsRenderFindings(const LayerResult& to, const LayerResult& from);
// The same for every layer of `layers` (rendered copies) into the layer of `project` with its id; layers
// gone from the project meanwhile are skipped. The caller holds the project mutex. The project's list is
// written only where a layer's findings changed, so a render that learned nothing new leaves the undo
// tracking with nothing to compare.
void TakeRenderFindingsById(std::vector<LayerResult>& projectLayers, std::vector<LayerResult>& rendered);
void TakeRenderFindingsById(TrackedList<LayerResult>& projectLayers, std::vector<LayerResult>& rendered);

// Starts a non-modal busy job under `label` (indeterminate progress) that runs RebuildRenderCache, then
// puts the play position at the playhead and clears the reverb. The layers and events are copied under
// the project mutex, rendered without it, and what the render learned goes back into the project's
// layers (by id) under it; Alloy renders of layers that no longer exist leave the Alloy render cache.
// False when the busy slot is taken. Opening a project with built layers calls it with "Loading audio…"
// and `refreshOnly` true; every other caller passes false.
bool RebuildCacheAsync(const char* label, bool refreshOnly);
// The same job, with `prepare` run on its thread before the render, once: a job stopped for a quit that
// is then declined renders again without it. False, `prepare` not run, when the busy slot is taken.
bool RebuildCacheAsync(const char* label, bool refreshOnly, std::function<void()> prepare);

