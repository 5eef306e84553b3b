#pragma once
// The track region's display-free rules: where the group headers and the track rows stand, which render
// block draws each layer (the layer-to-block map with the block peak summaries kept beside it), the
// weight and colour a clip shows, the waveform columns with their fade envelope, the spectral crowding
// energy, the grabs on a Clip's edges and fades, the fade and trim drags, and the marquee of the track
// area. The drawing (TimelineTracks.cpp) and the tests share them.
//
// Everything here runs on the UI thread. The layer list is read only in frames that hold the project's
// recursive mutex; render blocks only where the caller says they may be read (see TrackBlockAccess).

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/PeakSummary.h"
#include "builder/Tracks.h"
#include "model/LayerResult.h"

struct AppState;
struct AudioEngine;
struct Event;
struct LayerResult;
struct Project;
struct RenderBlock;

// ---------------------------------------------------------------------------------------------------------
// Layout of headers and rows

// Groups stand in kTrackGroupOrder, top to bottom: FX A, FX B, BG.

struct TrackLayoutInputs {
    float top = 0.0f;     // the track region's top edge
    float height = 0.0f;  // the track region's height (panel bottom - top - 4 - 22)
    float headerHeight = 13.0f;
    std::array<int32_t, 3> usedTracks = {};  // by group index (0 BG, 1 FX A, 2 FX B)
    std::array<bool, 3> visible = {true, true, true};
    // Audio Focus: the smallest and largest row (GroupRowOffset) of the focused layers; -1 when none.
    int32_t focusRow0 = -1;
    int32_t focusRow1 = -1;
};

enum class TrackHeader : uint8_t {
    None,       // no tracks in the group, or hidden under the Audio Focus layout
    Collapsed,  // hidden group: a faint strip, header height + 2 high
    Shown,      // visible group with its header and rows
    Below,      // visible group whose top is at or below the region's bottom: not drawn
};

struct TrackLayout {
    bool any = false;          // some group has used tracks
    bool focusLayout = false;  // the Audio Focus rows fill the region
    float trackHeight = 64.0f;
    float headerHeight = 13.0f;
    std::array<TrackHeader, 3> header = {};
    std::array<float, 3> headerY = {};      // the header box's top
    std::array<float, 3> rowOffset = {};    // the offset the group's rows start at (visible groups)
    std::array<bool, 3> separator = {};     // a line above the group (every shown group but the first)
    int32_t visibleTracks = 0;
    int32_t hiddenGroups = 0;
};

TrackLayout ComputeTrackLayout(const TrackLayoutInputs& in);

// The row of track `track` of `group` counting over the visible groups in header order; -1 when the group
// is hidden or has no used tracks.
int32_t GroupRowOffset(const std::array<int32_t, 3>& usedTracks, const std::array<bool, 3>& visible, int32_t group,
                       int32_t track);

// The top of a layer's row: floor(top + 2 + the group's row offset + track × (track height + 1)).
float TrackRowTop(const TrackLayout& lay, float top, int32_t group, int32_t track);

// The group an event's layers sit in; BG for a missing event.
int32_t LayerGroupOf(const Project& project, const LayerResult& layer);
// The layer's event, or null when its index is out of range.
const Event* LayerEvent(const Project& project, const LayerResult& layer);

// Smallest and largest row of the layers of `focused` events in visible groups, over the first
// `layerCount` layers; both -1 when there is none.
void FocusedRowRange(const Project& project, int32_t layerCount, const std::vector<int32_t>& focused,
                     const std::array<int32_t, 3>& usedTracks, const std::array<bool, 3>& visible, int32_t& row0,
                     int32_t& row1);

// Layers are large records read a few fields at a time: the passes over every layer ask for the lines of
// the one `kPrefetchAhead` places on while they work on this one.
inline constexpr int32_t kPrefetchAhead = 8;
inline void PrefetchLayerFields(const LayerResult& layer) {
    __builtin_prefetch(&layer.startTime);
    __builtin_prefetch(&layer.muted);
}

// ---------------------------------------------------------------------------------------------------------
// Weight and colour

// The weight a clip shows: a Clip event's clipWeight; for a Bed, the weight of the first of its files that
// matches the layer by identity or path (-1 when none matches); else the layer's own weight.
// `keys` (optional) are the event's MakeBedFileKeys, made once a frame for all of its layers.
struct BedFileKey {
    uint64_t path = 0;  // a short key of the file's path
    uint64_t id = 0;    // of its identity, 0 where it has none
};
float ShownWeight(const Event* event, const LayerResult& layer, const BedFileKey* keys = nullptr);
// Appends the keys of a Bed's files that have a weight entry.
void MakeBedFileKeys(const Event& event, std::vector<BedFileKey>& out);

inline constexpr uint32_t kClipGrey = 0xC8918C8Cu;

// The body colour: by weight (`weightColor`, grey for a weight below 0) or by bus (`busColor`, grey for
// Clip events); `mutedColor` when muted.
uint32_t ClipColor(float weight, bool colorByWeight, int32_t kind, bool muted, uint32_t weightColor, uint32_t busColor,
                   uint32_t mutedColor);

// The selected outline's colour: brightened until its largest channel is 240, then each channel 15 % of
// the way to the mean of the three; alpha 0xDC.
uint32_t SelectedOutlineColor(uint32_t color);

// What a layer looks like while a build runs.
enum class ClipPending : uint8_t { Normal, Pending, Hidden };
ClipPending PendingStateOf(bool incremental, bool liveOnTimeline, bool hasBlock, bool blocksReady);

// ---------------------------------------------------------------------------------------------------------
// Peak summaries of render blocks (audio/PeakSummary.h holds the general form).

// A render block's 2,048 peaks summarised, with what identifies the peaks it was made from.
inline constexpr int32_t kBlockPeakBins = 2048;
struct BlockPeakSummary {
    std::array<float, kBlockPeakBins / kPeakGroup8> max8 = {};
    std::array<float, kBlockPeakBins / kPeakGroup64> max64 = {};
    uint32_t key = 0;        // the block's resultKey
    float greatest = -1.0f;  // the block's greatestPeak
    int32_t sampleCount = -1;
    bool valid = false;
    int32_t madeAt = -1;  // the map's rebuild count when it was made (LayerBlockMap::summariesFrom)
};
void SummariseBlockPeaks(const RenderBlock& block, BlockPeakSummary& out);
bool SummaryMatches(const BlockPeakSummary& summary, const RenderBlock& block);

// ---------------------------------------------------------------------------------------------------------
// Layer-to-block map

struct LayerBlockMap {
    std::vector<int32_t> blockOf;  // by layer index: render block index or -1
    int32_t version = -1;          // engine cacheVersion it was built from (only when blocks were ready)
    int32_t counter = -1;          // engine blockCount it was built from
    int32_t rebuilds = 0;
    // By block index, made as the blocks are drawn (BlockSummary): only the blocks drawn hold one, so a
    // list of thousands of blocks costs a pointer each until they are shown.
    std::vector<std::unique_ptr<BlockPeakSummary>> summaries;
    int32_t summariesFrom = 0;                // summaries made before this rebuild count are stale
};

// Rebuilds the map when layers may be edited and either (blocks ready and the version moved) or (the
// counter is above 0 and moved). A moved version makes every summary stale; a moved counter only those
// that no longer match their block (BlockSummary makes them again when the block is drawn, so a new list
// of thousands of blocks costs its publishing frame nothing). A cache emptied for a new render (not
// ready, counter 0) empties the map. Returns whether it was rebuilt. `blocks` is read only up to the
// published count.
bool RefreshLayerBlockMap(LayerBlockMap& map, bool layersEditable, bool blocksReady, int32_t version,
                          int32_t counter, const std::vector<RenderBlock>& blocks);

// The summary of block `b` (`block`): the one kept when it still stands for the block, else made now.
const BlockPeakSummary& BlockSummary(LayerBlockMap& map, int32_t b, const RenderBlock& block);

// The block that draws layer `layer`; -1 when there is none or when blocks may not be read.
int32_t BlockOfLayer(const LayerBlockMap& map, int32_t layer, bool blocksReady, int32_t counter, bool layersEditable,
                     int32_t blockListSize);

// ---------------------------------------------------------------------------------------------------------
// Waveform columns (DrawWaveform)

// n = trunc(w) / 3 clamped to [2, 200].
int32_t WaveformColumnCount(float width);

// The fade envelope at m (a fraction of the clip): linear fade-in, quadratic fade-out.
float WaveformEnvelope(float m, float fadeIn, float fadeOut);

// Column k of n: its left offset a, its bin range and its drawn height g × peak (before × half height).
struct WaveformColumn {
    float a = 0.0f;
    int32_t firstBin = 0;
    int32_t endBin = 0;
    float height = 0.0f;
};
// Fills `out` (n entries) for a clip `width` wide showing from..to of the summary. Without peaks (or bins)
// heights are 0. `max8` / `max64` (may be null) summarise `peaks`.
void WaveformColumns(float width, const float* peaks, int32_t bins, const float* max8, const float* max64,
                     float fadeIn, float fadeOut, float from, float to, WaveformColumn* out, int32_t n);

// A Clip's pixel column: the peak of the summary between source times s0 and s1, `bins` equal bins over
// `duration` seconds; -1 when the summary has no bins or no duration (the caller draws the centre bar).
float ClipColumnPeak(const float* peaks, int32_t bins, const float* max8, const float* max64, float duration,
                     float s0, float s1);
// The Clip's envelope at m seconds into the layer.
float ClipEnvelope(float m, float fadeIn, float fadeOut, float sourceDuration);

// The spectral ribbon's smoothing: twice a 7-tap kernel with weights e^(-2 (d/3)^2), ends clamped.
// `scratch` holds at least `count` values.
void SmoothRibbon(float* values, float* scratch, int32_t count);

// ---------------------------------------------------------------------------------------------------------
// Spectral crowding

// 0 with fewer than two sounding layers or a largest energy below 0.01; else sum / largest - 1.
float BandEnergyAt(const Project& project, float t, int32_t band, bool ignoreOffset);

// Storage the sweep keeps between frames.
struct BandSweepScratch {
    struct Layer {
        int32_t index = 0;  // in the project's layers
        float start = 0.0f;
        float end = 0.0f;
        float duration = 0.0f;
        int32_t gainAt = -1;  // its offset envelope's first point in `gains`, -1 when the layer has none
        std::array<float, 5> energy = {};  // band energies times the layer's gain and volume
    };
    std::vector<Layer> layers;    // layers in view, by start
    std::vector<float> gains;     // the offset envelopes (deconGain) of `layers`, 32 points each, copied
    std::vector<int32_t> active;  // entries of `layers` sounding at the current column
    struct WeightBands {
        float weight = 0.0f;
        bool made = false;
        std::array<float, 5> bands = {};
    };
    std::vector<WeightBands> weightBands;  // by layer: WeightToBands of the weight it was made for
};
// The same for every band at `count` times t0, t0 + dt, ... over the first `layerCount` layers (offsets
// applied), in one sweep over the layers ordered by start: out[c * 5 + b].
void BandEnergySweep(const Project& project, int32_t layerCount, float t0, float dt, int32_t count,
                     BandSweepScratch& scratch, float* out);

// ---------------------------------------------------------------------------------------------------------
// Clip grabs and drags

enum class ClipGrab : uint8_t { None, FadeIn, FadeOut, LeftEdge, RightEdge };

// What a pointer at (px, py) grabs on a Clip layer drawn from x0c to x1c in a row at rowTop, rowHeight
// high. A clip 12 px wide or narrower offers nothing.
ClipGrab ClipGrabAt(float px, float py, float x0c, float x1c, float rowTop, float rowHeight, float fadeIn,
                    float fadeOut, float duration);

// A fade drag to pointer time t (edge 1 fade-in, 2 fade-out): at most 45 % of the layer.
void ApplyFadeDrag(Event& event, LayerResult& layer, int32_t edge, float t);

// A trim drag to pointer time t (edge 1 left, 2 right). `sourceLength` is the file's length, 0 or less
// when unknown (then 300 s without the length limit).
void ApplyTrimDrag(Event& event, LayerResult& layer, int32_t edge, float t, float sourceLength,
                   float projectDuration);

// ---------------------------------------------------------------------------------------------------------
// Marquee of the track area

struct DrawnClip {
    int32_t layer = -1;
    float x0 = 0.0f;  // the layer's unclipped left and right
    float x1 = 0.0f;
    float y = 0.0f;   // row top
    float h = 0.0f;   // row height
};

// The release of a track-area marquee from (sx, sy) to (ex, ey): past 5 px it selects the events of the
// clips it covers (their linked groups too unless `alt`); otherwise it clears the selection.
void FinishTrackMarquee(AppState& app, const Project& project, const std::vector<DrawnClip>& clips, float sx, float sy,
                        float ex, float ey, bool alt);

// The first drawn clip holding (px, py) whose event exists; -1 when none.
int32_t ClipUnderPointer(const Project& project, const std::vector<DrawnClip>& clips, float px, float py);

// ---------------------------------------------------------------------------------------------------------
// Clip solo

// Ctrl-click on layer `layer` with blocks ready: selects its event; on the soloed layer ends the solo
// (playback goes on); else solos its block (when it has one), puts the playhead at the layer's start,
// starts playback, opens its event's layers and asks the events list to scroll to it.
void ToggleClipSolo(AppState& app, const Project& project, AudioEngine& engine, int32_t layer, int32_t block);
