/*
 * Works out what the timeline's track region shows and what pointer gestures on it change, leaving
 * the drawing itself to the caller. FocusedRowRange can supply the rows ComputeTrackLayout zooms
 * to, and TrackRowTop turns the resulting layout into pixel positions; they agree only because
 * rows are counted in kTrackGroupOrder throughout. RefreshLayerBlockMap has to run before
 * BlockOfLayer and BlockSummary, which read the LayerBlockMap it rebuilds, and the peak summaries
 * then shorten the range maxima behind the waveforms. The drag functions write the event and its
 * layer result together, so that the two stay in step. Layers refer to events by index, and
 * LayerEvent is the range check for that index.
 */
#include "ui/timeline/TrackRegionState.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <cmath>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/LayerShaping.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "ui/timeline/SelectionState.h"

// ---------------------------------------------------------------------------------------------------------
// Layout of headers and rows

TrackLayout ComputeTrackLayout(const TrackLayoutInputs& in) {
    // A first pass counts shown tracks and hidden groups, because the row height depends on both;
    // a second pass then stacks the groups from top to bottom.
    TrackLayout lay;
    lay.headerHeight = in.headerHeight;
    for (int32_t g = 0; g < 3; ++g) {
        const auto gi = static_cast<size_t>(g);
        if (in.usedTracks[gi] <= 0) continue;
        lay.any = true;
        if (in.visible[gi]) {
            lay.visibleTracks += in.usedTracks[gi];
        } else {
            ++lay.hiddenGroups;
        }
    }
    if (!lay.any) return lay;

    float offset = 0.0f;
    // A focused range of rows fills the whole area and takes precedence over the normal fit. For a
    // height of 100 and rows 2 to 3, n is 2, each row is floor((100 - 4 - 2) / 2) = 47 high, and
    // the offset of -96 lifts row 2 to the top.
    if (in.focusRow0 >= 0 && in.focusRow1 >= in.focusRow0) {
        const auto n = static_cast<float>(in.focusRow1 - in.focusRow0 + 1);
        lay.focusLayout = true;
        lay.trackHeight = std::max(2.0f, std::floor((in.height - 4.0f - n) / n));
        offset = -(lay.trackHeight + 1.0f) * static_cast<float>(in.focusRow0);
    } else if (lay.visibleTracks > 0) {
        const auto v = static_cast<float>(lay.visibleTracks);
        // Each collapsed header takes its height plus 2 px, and each row one px of gap. With
        // height 200, one hidden group, 16 px headers and 3 tracks, room is 200 - 4 - 18 - 3 =
        // 175, which gives rows of 58 px.
        const float room = in.height - 4.0f - (in.headerHeight + 2.0f) * static_cast<float>(lay.hiddenGroups) - v;
        lay.trackHeight = std::max(2.0f, std::floor(std::min(64.0f, room / v)));
    } else {
        lay.trackHeight = 64.0f;
    }

    bool first = true;
    for (const int32_t g : kTrackGroupOrder) {
        const auto gi = static_cast<size_t>(g);
        if (in.usedTracks[gi] <= 0) continue;
        if (!in.visible[gi]) {
            // Collapsed headers take no space in the focus layout: the starting offset counted
            // rows only, so a header here would push the focused rows out of place.
            if (lay.focusLayout) continue;
            lay.header[gi] = TrackHeader::Collapsed;
            lay.headerY[gi] = in.top + 2.0f + offset;
            offset += in.headerHeight + 2.0f;
            continue;
        }
        // The offset is stored even for a group that starts below the area, so TrackRowTop gives a
        // position for its rows as well.
        lay.rowOffset[gi] = offset;
        const float rowTop = in.top + 2.0f + offset;
        const float groupHeight = (lay.trackHeight + 1.0f) * static_cast<float>(in.usedTracks[gi]) - 1.0f;
        if (rowTop >= in.top + in.height) {
            lay.header[gi] = TrackHeader::Below;
        } else {
            lay.header[gi] = TrackHeader::Shown;
            lay.headerY[gi] = rowTop;
            // A separator goes above each shown group except the first one.
            lay.separator[gi] = !first;
            first = false;
        }
        offset += groupHeight + 1.0f;
    }
    return lay;
}

// Counts the rows of the visible, non-empty groups that come before this one. If the groups in
// order hold 2 and 3 tracks, track 1 of the second is row 3, or row 1 when the first is hidden.
// The result is -1 when the group itself is hidden or empty.
int32_t GroupRowOffset(const std::array<int32_t, 3>& usedTracks, const std::array<bool, 3>& visible, int32_t group,
                       int32_t track) {
    int32_t rows = 0;
    for (const int32_t g : kTrackGroupOrder) {
        const auto gi = static_cast<size_t>(g);
        const bool skipped = !visible[gi] || usedTracks[gi] <= 0;
        if (g == group) return skipped ? -1 : rows + track;
        if (!skipped) rows += usedTracks[gi];
    }
    return -1;
}

// Rows are trackHeight + 1 apart, the same step ComputeTrackLayout uses to advance its offset; the
// two must change together. Flooring puts the top on a whole pixel.
float TrackRowTop(const TrackLayout& lay, float top, int32_t group, int32_t track) {
    const auto gi = static_cast<size_t>(std::clamp(group, 0, 2));
    return std::floor(top + 2.0f + lay.rowOffset[gi] + static_cast<float>(track) * (lay.trackHeight + 1.0f));
}

// Returns null for an index outside the event list, so callers have to test the result before
// using it.
const Event* LayerEvent(const Project& project, const LayerResult& layer) {
    if (layer.eventIdx < 0 || layer.eventIdx >= static_cast<int32_t>(project.events.size())) return nullptr;
    return &project.events[static_cast<size_t>(layer.eventIdx)];
}

// The clamp keeps the group usable as an index into the three-entry arrays; a layer without an
// event counts as group 0.
int32_t LayerGroupOf(const Project& project, const LayerResult& layer) {
    const Event* e = LayerEvent(project, layer);
    return e ? std::clamp(EventGroupIndex(*e), 0, 2) : 0;
}

// Finds the lowest and highest row holding a layer of a focused event. `focused` must be sorted in
// ascending order, since it is searched by bisection. Both outputs stay -1 when nothing matches,
// which ComputeTrackLayout takes as no focus.
void FocusedRowRange(const Project& project, int32_t layerCount, const std::vector<int32_t>& focused,
                     const std::array<int32_t, 3>& usedTracks, const std::array<bool, 3>& visible, int32_t& row0,
                     int32_t& row1) {
    row0 = -1;
    row1 = -1;
    const int32_t count = std::min(layerCount, static_cast<int32_t>(project.results.size()));
    for (int32_t i = 0; i < count; ++i) {
        const LayerResult& l = project.results[static_cast<size_t>(i)];
        if (!std::binary_search(focused.begin(), focused.end(), l.eventIdx)) continue;
        if (!LayerEvent(project, l)) continue;
        const int32_t row = GroupRowOffset(usedTracks, visible, LayerGroupOf(project, l), l.groupTrack);
        // Layers in hidden groups have no row and must not widen the range.
        if (row < 0) continue;
        row0 = row0 < 0 ? row : std::min(row0, row);
        row1 = std::max(row1, row);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Weight and colour

namespace {

// A text's length with its last eight bytes: files of one folder share their paths up to the name, and
// identities are hex digits, so unequal texts seldom share it. Equal keys still need the full compare.
uint64_t TextKey(const std::string& text) {
    uint64_t tail = 0;
    if (text.size() >= sizeof tail) {
        std::memcpy(&tail, text.data() + text.size() - sizeof tail, sizeof tail);
    } else if (!text.empty()) {
        std::memcpy(&tail, text.data(), text.size());
    }
    // Only the low eight bits of the length survive the shift, so texts of 10 and 266 bytes with
    // the same tail share a key. Equal texts always give equal keys, so a mismatch is enough to
    // rule a file out.
    return tail ^ (static_cast<uint64_t>(text.size()) << 56);
}

}  // namespace

// Appends to `out` without clearing it. The count is the same minimum ShownWeight uses, so keys[k]
// there describes pinned file k as long as the keys were made from the same event.
void MakeBedFileKeys(const Event& event, std::vector<BedFileKey>& out) {
    const size_t count = std::min(event.pinnedFiles.size(), event.bedLayerWeight.size());
    for (size_t k = 0; k < count; ++k) {
        BedFileKey& key = out.emplace_back();
        key.path = TextKey(event.pinnedFiles[k]);
        key.id = k < event.pinnedFileIds.size() ? TextKey(event.pinnedFileIds[k]) : 0;
    }
}

// Picks the weight a clip is shown with: the clip's own, a bed's per-file weight, or else the
// layer's. `keys` may be null, in which case the texts are compared directly. The first pinned
// file that matches by id or by path wins, so an earlier path match beats a later id match.
float ShownWeight(const Event* event, const LayerResult& layer, const BedFileKey* keys) {
    if (!event) return layer.weight;
    if (event->shape == kKindClip) return event->clipWeight;
    if (event->shape != kKindBed) return layer.weight;
    const size_t count = std::min(event->pinnedFiles.size(), event->bedLayerWeight.size());
    const bool hasId = !layer.fileId.empty();
    // With the keys, a file's texts are compared only where its keys match the layer's.
    const uint64_t idKey = keys && hasId ? TextKey(layer.fileId) : 0;
    const uint64_t pathKey = keys ? TextKey(layer.filepath) : 0;
    for (size_t k = 0; k < count; ++k) {
        const bool byId = hasId && k < event->pinnedFileIds.size() && (!keys || keys[k].id == idKey) &&
                          event->pinnedFileIds[k] == layer.fileId;
        if (byId || ((!keys || keys[k].path == pathKey) && event->pinnedFiles[k] == layer.filepath)) {
            return event->bedLayerWeight[k];
        }
    }
    // No pinned file matched; ClipColor paints this negative weight grey when colouring by weight.
    return -1.0f;
}

uint32_t ClipColor(float weight, bool colorByWeight, int32_t kind, bool muted, uint32_t weightColor, uint32_t busColor,
                   uint32_t mutedColor) {
    // The order sets the precedence: muting hides both colour modes, and colouring by weight
    // overrides the clip and bus colours.
    if (muted) return mutedColor;
    if (colorByWeight) return weight < 0.0f ? kClipGrey : weightColor;
    return kind == kKindClip ? kClipGrey : busColor;
}

// Brightens the colour until its largest channel is 240, then moves every channel 15 % towards
// their mean. Channels 60, 120, 30 become 120, 240, 60 with mean 140, and end as 123, 225, 72. The
// alpha is always 0xDC, whatever the input had.
uint32_t SelectedOutlineColor(uint32_t color) {
    float c[3] = {static_cast<float>(color & 0xFF), static_cast<float>((color >> 8) & 0xFF),
                  static_cast<float>((color >> 16) & 0xFF)};
    const float top = std::max({c[0], c[1], c[2]});
    // Black has no channel to scale by, so it skips the division and stays black.
    if (top > 0.0f) {
        for (float& v : c) v = std::min(255.0f, v * 240.0f / top);
    }
    const float mean = (c[0] + c[1] + c[2]) / 3.0f;
    uint32_t out = 0xDCu << 24;
    for (int32_t k = 0; k < 3; ++k) {
        const float v = c[k] + (mean - c[k]) * 0.15f;
        out |= static_cast<uint32_t>(std::clamp(static_cast<int32_t>(v), 0, 255)) << (8 * k);
    }
    return out;
}

ClipPending PendingStateOf(bool incremental, bool liveOnTimeline, bool hasBlock, bool blocksReady) {
    // Tested first, so a clip without a block is Pending rather than Hidden when both flags are
    // set.
    if (incremental && !hasBlock) return ClipPending::Pending;
    if (liveOnTimeline) {
        if (!hasBlock) return ClipPending::Hidden;
        if (!blocksReady) return ClipPending::Pending;
    }
    return ClipPending::Normal;
}

// ---------------------------------------------------------------------------------------------------------
// Peak summaries

void SummariseBlockPeaks(const RenderBlock& block, BlockPeakSummary& out) {
    // The block must have an overview holding at least kBlockPeakBins peaks; neither is checked
    // here.
    const float* p = block.overview->peaks.data();
    for (int32_t g = 0; g < kBlockPeakBins / kPeakGroup8; ++g) {
        out.max8[static_cast<size_t>(g)] = RangeMaxScan(p, g * kPeakGroup8, (g + 1) * kPeakGroup8, 0.0f);
    }
    for (int32_t g = 0; g < kBlockPeakBins / kPeakGroup64; ++g) {
        // Built from eight finished max8 groups instead of the raw peaks, so the loop above has to
        // run first.
        out.max64[static_cast<size_t>(g)] = RangeMaxScan(out.max8.data(), g * 8, (g + 1) * 8, 0.0f);
    }
    // These three fields are the fingerprint SummaryMatches compares to tell whether the block
    // still holds the peaks summarised here.
    out.key = block.resultKey;
    out.greatest = block.greatestPeak;
    out.sampleCount = block.sampleCount;
    out.valid = true;
}

bool SummaryMatches(const BlockPeakSummary& summary, const RenderBlock& block) {
    return summary.valid && summary.key == block.resultKey && summary.greatest == block.greatestPeak &&
           summary.sampleCount == block.sampleCount;
}

// ---------------------------------------------------------------------------------------------------------
// Layer-to-block map

bool RefreshLayerBlockMap(LayerBlockMap& map, bool layersEditable, bool blocksReady, int32_t version,
                          int32_t counter, const std::vector<RenderBlock>& blocks) {
    // While the layers are not editable the map is left as it was; BlockOfLayer answers -1 in that
    // state, so the old entries are not used.
    if (!layersEditable) return false;
    // A cache emptied for a new render holds no block: the map forgets the old list's, so that the new
    // list is mapped when its count reaches the old one again.
    if (!blocksReady && counter == 0) {
        if (map.counter == 0 && map.blockOf.empty()) return false;
        map.blockOf.clear();
        map.counter = 0;
        ++map.rebuilds;
        return true;
    }
    // The version counts only once all blocks are ready. Before that, a growing counter is what
    // triggers a rebuild.
    const bool versionMoved = blocksReady && version != map.version;
    const bool counterMoved = counter > 0 && counter != map.counter;
    if (!versionMoved && !counterMoved) return false;
    const int32_t size = static_cast<int32_t>(blocks.size());
    // Until the blocks are ready, only the first `counter` entries of the list are read.
    const int32_t n = blocksReady ? size : std::min(counter, size);
    // Sized by the largest layer index in use. Blocks with result indices 0 and 2 give three
    // entries, holding 0, -1 and 1, where -1 marks a layer without a block. There is always at
    // least one entry.
    int32_t entries = 1;
    for (int32_t b = 0; b < n; ++b) entries = std::max(entries, blocks[static_cast<size_t>(b)].resultIndex + 1);
    map.blockOf.assign(static_cast<size_t>(entries), -1);
    for (int32_t b = 0; b < n; ++b) {
        const int32_t r = blocks[static_cast<size_t>(b)].resultIndex;
        // If two blocks name the same layer, the later one wins.
        if (r >= 0) map.blockOf[static_cast<size_t>(r)] = b;
    }
    if (blocksReady) map.version = version;
    map.counter = counter;
    ++map.rebuilds;
    // Summaries follow the blocks when they are drawn: after a new version every one is made again.
    if (versionMoved) map.summariesFrom = map.rebuilds;
    return true;
}

// Makes the summary of block b on first use and again when it is out of date. `b` must not be
// negative.
const BlockPeakSummary& BlockSummary(LayerBlockMap& map, int32_t b, const RenderBlock& block) {
    if (static_cast<int32_t>(map.summaries.size()) <= b) map.summaries.resize(static_cast<size_t>(b) + 1);
    // Each summary is held by pointer, so a reference returned earlier stays valid when the list
    // grows for a higher block.
    std::unique_ptr<BlockPeakSummary>& held = map.summaries[static_cast<size_t>(b)];
    if (!held) held = std::make_unique<BlockPeakSummary>();
    BlockPeakSummary& s = *held;
    // The age test forces a remake after a new version even if the fingerprint happens to match;
    // the fingerprint catches a block replaced between versions.
    if (s.madeAt < map.summariesFrom || !SummaryMatches(s, block)) {
        SummariseBlockPeaks(block, s);
        s.madeAt = map.rebuilds;
    }
    return s;
}

int32_t BlockOfLayer(const LayerBlockMap& map, int32_t layer, bool blocksReady, int32_t counter, bool layersEditable,
                     int32_t blockListSize) {
    if (!(blocksReady || counter > 0) || !layersEditable) return -1;
    if (layer < 0 || layer >= static_cast<int32_t>(map.blockOf.size())) return -1;
    const int32_t b = map.blockOf[static_cast<size_t>(layer)];
    // Checked again at lookup because the map may have been built when more blocks were available
    // than are now.
    const int32_t published = blocksReady ? blockListSize : std::min(counter, blockListSize);
    return b >= 0 && b < published ? b : -1;
}

// ---------------------------------------------------------------------------------------------------------
// Waveform columns

int32_t WaveformColumnCount(float width) {
    // One column per 3 px, within limits: 100 px gives 33 columns, 3 px still gives 2, and from
    // 600 px on it stays at 200.
    return std::clamp(static_cast<int32_t>(width) / 3, 2, 200);
}

// Here m and both fades are fractions of the clip's length. The fade-in is linear and the fade-out
// quadratic: with a fade-out of 0.5, m = 0.75 gives q = 0.5 and a gain of 0.25. Where the fades
// overlap, their gains multiply.
float WaveformEnvelope(float m, float fadeIn, float fadeOut) {
    float g = 1.0f;
    if (fadeIn > 0.0f && m < fadeIn) g = m / fadeIn;
    if (fadeOut > 0.0f && m > 1.0f - fadeOut) {
        const float q = (1.0f - m) / fadeOut;
        g *= q * q;
    }
    return g;
}

// Splits the width into n columns and maps each one onto the part `from` to `to` of the peaks.
// Both width and n must be above 0, since both are divisors.
void WaveformColumns(float width, const float* peaks, int32_t bins, const float* max8, const float* max64,
                     float fadeIn, float fadeOut, float from, float to, WaveformColumn* out, int32_t n) {
    const float colWidth = width / static_cast<float>(n);
    const bool havePeaks = peaks != nullptr && bins > 0;
    for (int32_t k = 0; k < n; ++k) {
        WaveformColumn& c = out[k];
        const float a = static_cast<float>(k) * colWidth;
        const float b = std::min(a + colWidth, width);
        const float ua = from + (a / width) * (to - from);
        const float ub = from + (b / width) * (to - from);
        c.a = a;
        // Without peaks the columns still get their x position, with an empty bin range and no
        // height, so every entry of `out` is filled.
        if (!havePeaks) {
            c.firstBin = c.endBin = 0;
            c.height = 0.0f;
            continue;
        }
        c.firstBin = std::clamp(static_cast<int32_t>(ua * static_cast<float>(bins)), 0, bins - 1);
        // The end is exclusive and rounded up, so a partly covered bin is included: with 256 bins,
        // the span 0.5 to 0.51 reads bins 128 to 130 and endBin is 131. The lower limit guarantees
        // at least one bin when columns are narrower than bins.
        c.endBin = std::clamp(static_cast<int32_t>(std::ceil(ub * static_cast<float>(bins))), c.firstBin + 1,
                              std::max(bins, c.firstBin + 1));
        // The floor of 0.02 keeps a silent stretch visible as a thin line; the envelope is applied
        // afterwards and can still take it down to 0.
        const float peak = std::max(0.02f, RangeMax(peaks, max8, max64, c.firstBin, c.endBin, 0.02f));
        c.height = WaveformEnvelope((ua + ub) * 0.5f, fadeIn, fadeOut) * peak;
    }
}

// Greatest peak between the times s0 and s1, or -1 when there is nothing to read, which a real
// peak of 0 cannot be confused with. With 100 bins over 2 seconds, 0.51 to 0.55 reads bins 25 to
// 27, both ends included.
float ClipColumnPeak(const float* peaks, int32_t bins, const float* max8, const float* max64, float duration,
                     float s0, float s1) {
    if (peaks == nullptr || bins <= 0 || !(duration > 0.0f)) return -1.0f;
    const float binLength = duration / static_cast<float>(bins);
    const int32_t b0 = std::clamp(static_cast<int32_t>(std::floor(s0 / binLength)), 0, bins - 1);
    int32_t b1 = std::clamp(static_cast<int32_t>(std::floor(s1 / binLength)), 0, bins - 1);
    // A reversed span reads the single bin at s0 instead of an empty range.
    if (b1 < b0) b1 = b0;
    return RangeMax(peaks, max8, max64, b0, b1 + 1, 0.0f);
}

// Unlike WaveformEnvelope, m and the fades are in the unit of sourceDuration, and both slopes are
// linear. Fades of 0.001 or less count as none, which also avoids dividing by zero.
float ClipEnvelope(float m, float fadeIn, float fadeOut, float sourceDuration) {
    float env = 1.0f;
    if (fadeIn > 0.001f && m < fadeIn) env = m / fadeIn;
    if (fadeOut > 0.001f && sourceDuration - m < fadeOut) env *= (sourceDuration - m) / fadeOut;
    return env;
}

// Smooths in place with two passes of a seven-point bell curve whose weights are exp(-2 (d / 3)²)
// for distances d from -3 to 3. `scratch` needs room for `count` values and must not overlap
// `values`.
void SmoothRibbon(float* values, float* scratch, int32_t count) {
    static const float kWeights[7] = {
        std::exp(-2.0f), std::exp(-2.0f * 4.0f / 9.0f), std::exp(-2.0f / 9.0f), 1.0f,
        std::exp(-2.0f / 9.0f), std::exp(-2.0f * 4.0f / 9.0f), std::exp(-2.0f)};
    float total = 0.0f;
    for (const float w : kWeights) total += w;
    for (int32_t pass = 0; pass < 2; ++pass) {
        for (int32_t i = 0; i < count; ++i) {
            float sum = 0.0f;
            for (int32_t d = -3; d <= 3; ++d) {
                // Clamping the index repeats the first and last value beyond the ends, so the
                // edges are not pulled towards 0.
                sum += kWeights[d + 3] * values[std::clamp(i + d, 0, count - 1)];
            }
            // Written to scratch, because later positions in this pass still need the old
            // neighbours.
            scratch[i] = sum / total;
        }
        std::copy(scratch, scratch + count, values);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Spectral crowding

namespace {

// Band energy of one layer at time t, scaled by its gains and, unless the offset is ignored, by
// its gain envelope. The envelope's points 0 to 31 spread evenly over the duration: halfway
// through, q is 15.5 and the result is the mean of points 15 and 16.
float LayerBandEnergy(const LayerResult& l, float band, float t, float start, bool ignoreOffset) {
    float e = band * l.layerGain * l.userVolume;
    if (!ignoreOffset && l.hasDeconGain && l.duration > 0.0f) {
        const float q = (t - start) / l.duration * 31.0f;
        // The cap at 30 keeps k + 1 on the last point even when rounding brings q up to 31.
        const int32_t k = q < 0.0f ? 0 : std::min(static_cast<int32_t>(q), 30);
        const float f = q - static_cast<float>(k);
        const float a = l.deconGain[static_cast<size_t>(k)];
        const float b = l.deconGain[static_cast<size_t>(k + 1)];
        e *= a + (b - a) * f;
    }
    return e;
}

// How far the sum exceeds the strongest layer alone: energies 0.6 and 0.3 give 0.5, two equal ones
// give 1. A single layer, or a band whose strongest layer is below 0.01, gives 0, which also keeps
// the division away from 0.
float Crowding(float sum, float largest, int32_t count) {
    if (count < 2 || largest < 0.01f) return 0.0f;
    return std::max(0.0f, sum / largest - 1.0f);
}

}  // namespace

// Answers for one moment and one band by scanning all layers. BandEnergySweep repeats this
// calculation for many moments, always with the offset applied, so a change to the formula belongs
// in both.
float BandEnergyAt(const Project& project, float t, int32_t band, bool ignoreOffset) {
    if (band > 4 || band < 0 || project.results.empty()) return 0.0f;
    float sum = 0.0f;
    float largest = 0.0f;
    int32_t count = 0;
    std::array<float, 5> bands{};
    for (const LayerResult& l : project.results) {
        if (l.muted) continue;
        const float start = l.startTime + (ignoreOffset ? 0.0f : l.deconOffset);
        // The end is exclusive, so of two layers placed end to end only the second counts at the
        // joint.
        if (!(start <= t && t < start + l.duration)) continue;
        WeightToBands(l.weight, bands);
        const float e = LayerBandEnergy(l, bands[static_cast<size_t>(band)], t, start, ignoreOffset);
        sum += e;
        largest = std::max(largest, e);
        ++count;
    }
    return Crowding(sum, largest, count);
}

// Writes five bands for each of `count` columns, so `out` needs count * 5 floats. `dt` must not be
// negative, because the active list below relies on time moving forwards. `scratch` keeps its
// buffers and weight bands between calls.
void BandEnergySweep(const Project& project, int32_t layerCount, float t0, float dt, int32_t count,
                     BandSweepScratch& scratch, float* out) {
    const int32_t layers = std::min(layerCount, static_cast<int32_t>(project.results.size()));
    const float t1 = t0 + dt * static_cast<float>(count);
    std::vector<BandSweepScratch::Layer>& inView = scratch.layers;
    std::vector<int32_t>& active = scratch.active;
    std::vector<float>& gains = scratch.gains;
    inView.clear();
    active.clear();
    gains.clear();
    // What a column needs of each layer, read once: its span, its five band energies with its gains, and a
    // copy of its offset envelope, so that the columns read only these few packed values.
    if (scratch.weightBands.size() < static_cast<size_t>(layers)) scratch.weightBands.resize(static_cast<size_t>(layers));
    for (int32_t i = 0; i < layers; ++i) {
        const LayerResult& l = project.results[static_cast<size_t>(i)];
        if (i + kPrefetchAhead < layers) {
            const LayerResult& ahead = project.results[static_cast<size_t>(i + kPrefetchAhead)];
            PrefetchLayerFields(ahead);
            __builtin_prefetch(&ahead.deconOffset);
            __builtin_prefetch(&ahead.hasDeconGain);
        }
        // Halfway there, that layer's flags and its envelope's holder have arrived: the envelope's own
        // record's lines too, when it will be copied.
        if (i + kPrefetchAhead / 2 < layers) {
            const LayerResult& near = project.results[static_cast<size_t>(i + kPrefetchAhead / 2)];
            if (near.hasDeconGain && !near.muted) {
                const float* envelope = near.deconGain.data();
                __builtin_prefetch(envelope);
                __builtin_prefetch(envelope + 16);
                __builtin_prefetch(envelope + 31);
            }
        }
        if (l.muted) continue;
        const float start = l.startTime + l.deconOffset;
        // Only layers that overlap the swept span t0 to t1 are kept; t1 itself is past the last
        // column.
        if (start + l.duration <= t0 || start >= t1) continue;
        BandSweepScratch::Layer& v = inView.emplace_back();
        v.index = i;
        v.start = start;
        v.end = start + l.duration;
        v.duration = l.duration;
        v.gainAt = -1;
        if (l.hasDeconGain && l.duration > 0.0f) {
            // Stored as an index and not as a pointer, since `gains` may move in memory while
            // later layers append to it.
            v.gainAt = static_cast<int32_t>(gains.size());
            gains.insert(gains.end(), l.deconGain.begin(), l.deconGain.end());
        }
        // WeightToBands depends on the weight alone: kept by layer with the weight it was made for.
        BandSweepScratch::WeightBands& wb = scratch.weightBands[static_cast<size_t>(i)];
        // Slots belong to layer positions, so the stored weight is compared in case another layer
        // or weight now occupies the position.
        if (!wb.made || !(wb.weight == l.weight)) {
            WeightToBands(l.weight, wb.bands);
            wb.weight = l.weight;
            wb.made = true;
        }
        for (size_t b = 0; b < 5; ++b) v.energy[b] = wb.bands[b] * l.layerGain * l.userVolume;
    }
    // By start, layer order among equal starts (the layers mostly come in start order already).
    auto earlier = [](const BandSweepScratch::Layer& a, const BandSweepScratch::Layer& b) {
        return a.start < b.start || (a.start == b.start && a.index < b.index);
    };
    if (!std::is_sorted(inView.begin(), inView.end(), earlier)) std::sort(inView.begin(), inView.end(), earlier);
    // `next` only moves forwards: each layer joins the active list once, at the first column on or
    // after its start. One that starts and ends between two columns joins and is dropped in the
    // same column, so it is not counted.
    size_t next = 0;
    for (int32_t c = 0; c < count; ++c) {
        const float t = t0 + dt * static_cast<float>(c);
        while (next < inView.size() && inView[next].start <= t) active.push_back(static_cast<int32_t>(next++));
        // Drops finished layers by moving the others forwards in place, which keeps them in start
        // order.
        size_t kept = 0;
        for (const int32_t a : active) {
            if (t < inView[static_cast<size_t>(a)].end) active[kept++] = a;
        }
        active.resize(kept);
        std::array<float, 5> sum{};
        std::array<float, 5> largest{};
        for (const int32_t a : active) {
            const BandSweepScratch::Layer& v = inView[static_cast<size_t>(a)];
            float gain = 1.0f;
            if (v.gainAt >= 0) {
                const float* decon = gains.data() + v.gainAt;
                const float q = (t - v.start) / v.duration * 31.0f;
                const int32_t k = q < 0.0f ? 0 : std::min(static_cast<int32_t>(q), 30);
                const float f = q - static_cast<float>(k);
                gain = decon[k] + (decon[k + 1] - decon[k]) * f;
            }
            for (size_t b = 0; b < 5; ++b) {
                const float e = v.gainAt >= 0 ? v.energy[b] * gain : v.energy[b];
                sum[b] += e;
                largest[b] = std::max(largest[b], e);
            }
        }
        for (size_t b = 0; b < 5; ++b) {
            out[static_cast<size_t>(c) * 5 + b] = Crowding(sum[b], largest[b], static_cast<int32_t>(active.size()));
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Clip grabs and drags

ClipGrab ClipGrabAt(float px, float py, float x0c, float x1c, float rowTop, float rowHeight, float fadeIn,
                    float fadeOut, float duration) {
    const float w = x1c - x0c;
    // A clip of 12 px or less offers no handles, as the zones at its two ends would run into each
    // other.
    if (!(w > 12.0f)) return ClipGrab::None;
    const float d = std::max(duration, 0.0001f);
    // The fade length in pixels: 0.5 s of a 4 s clip drawn 200 px wide is 25 px.
    const float fi = fadeIn > 0.001f ? fadeIn / d * w : 0.0f;
    const float fo = fadeOut > 0.001f ? fadeOut / d * w : 0.0f;
    const bool upper = py < rowTop + 0.45f * rowHeight;
    // A fade of at least 14 px is grabbed within 4 px of where it ends. A shorter one is grabbed
    // in the first 10 px of the clip, but only in the upper 45 % of the row, which leaves the
    // lower part of the corner to the edge.
    if (fi >= 14.0f ? std::fabs(px - (x0c + fi)) <= 4.0f : (upper && px >= x0c && px <= x0c + 10.0f)) {
        return ClipGrab::FadeIn;
    }
    if (fo >= 14.0f ? std::fabs(px - (x1c - fo)) <= 4.0f : (upper && px >= x1c - 10.0f && px <= x1c)) {
        return ClipGrab::FadeOut;
    }
    // Tested after the fades, which therefore win where the zones overlap. The edge zone also
    // reaches just under 5 px outside the clip.
    if (std::fabs(px - x0c) < 5.0f) return ClipGrab::LeftEdge;
    if (std::fabs(px - x1c) < 5.0f) return ClipGrab::RightEdge;
    return ClipGrab::None;
}

void ApplyFadeDrag(Event& event, LayerResult& layer, int32_t edge, float t) {
    // Each fade is limited to 45 % of the clip, so two fades dragged to their limits still do not
    // meet. On a 2 s clip, a drag to 1.5 s after the start stops at 0.9 s.
    const float most = std::max(0.0f, 0.45f * layer.duration);
    if (edge == 1) {
        const float v = std::clamp(t - layer.startTime, 0.0f, most);
        event.clipFadeIn = v;
        layer.fadeIn = v;
    } else if (edge == 2) {
        const float v = std::clamp(layer.startTime + layer.duration - t, 0.0f, most);
        event.clipFadeOut = v;
        layer.fadeOut = v;
    }
}

// Moves one edge of a clip to time t: edge 1 is the start, edge 2 the end, and other values change
// nothing. A source length of 0 or less means it is unknown, and 300 s is then the limit.
void ApplyTrimDrag(Event& event, LayerResult& layer, int32_t edge, float t, float sourceLength,
                   float projectDuration) {
    const bool known = sourceLength > 0.0f;
    const float S = known ? sourceLength : 300.0f;
    const float end = layer.startTime + layer.duration;
    if (edge == 1) {
        // The start may not move left of the source's first moment: the offset would stop at 0 while the
        // start went on, sliding the audio.
        const float lowest = std::max({end - S, 0.0f, layer.startTime - event.clipSourceOffset});
        // The inner minimum keeps the lower bound from passing the upper one, as std::clamp
        // requires. At least 0.01 s of the clip remains.
        const float s = std::clamp(t, std::min(lowest, end - 0.01f), end - 0.01f);
        const float o = std::max(s - layer.startTime + event.clipSourceOffset, 0.0f);
        float d = end - s;
        if (known) d = std::min(d, S - o);
        // Keeps the sync point at the same place in the source, and must read the old offset
        // before the next line replaces it. With start 10, offset 1, sync 0.5 and duration 4 of a
        // 6 s source, dragging to 8 stops at 9: the offset becomes 0, sync 1.5, and the event time
        // stays 10.5.
        const float sync = std::clamp(event.clipSourceOffset + event.syncOffset - o, 0.0f, std::max(d, 0.0f));
        event.clipSourceOffset = o;
        event.clipSourceDuration = std::max(d, 0.01f);
        event.syncOffset = sync;
        event.time = s + sync;
        event.duration = d;
        layer.startTime = s;
        layer.sourceOffset = o;
        layer.sourceDuration = d;
        layer.duration = d;
    } else if (edge == 2) {
        // The end can go no further than the audio left after the source offset.
        const float longest = known ? S - event.clipSourceOffset : 300.0f;
        const float lo = layer.startTime + 0.01f;
        const float e = std::clamp(t, lo, std::max(lo, std::min(projectDuration, layer.startTime + longest)));
        const float d = e - layer.startTime;
        const float sync = std::clamp(event.syncOffset, 0.0f, d);
        // The event time moves only when the shortened clip no longer reaches its sync point: a
        // sync of 1.5 in a clip cut to 1 s becomes 1, and the time follows it.
        if (sync != event.syncOffset) event.time = layer.startTime + sync;
        event.syncOffset = sync;
        event.clipSourceDuration = std::max(d, 0.01f);
        layer.sourceDuration = d;
        layer.duration = d;
        event.duration = d;
    } else {
        return;
    }
    // A negative fade setting means automatic: 2 % of the length up to 10 ms for the start, 5 % up
    // to 50 ms for the end. It is worked out last because it depends on the new duration; 0.4 s
    // gives 8 ms and 20 ms.
    layer.fadeIn = event.clipFadeIn >= 0.0f ? event.clipFadeIn : std::min(0.02f * layer.duration, 0.01f);
    layer.fadeOut = event.clipFadeOut >= 0.0f ? event.clipFadeOut : std::min(0.05f * layer.duration, 0.05f);
}

// ---------------------------------------------------------------------------------------------------------
// Marquee

namespace {

bool ClipUsable(const Project& project, const DrawnClip& c) {
    if (c.layer < 0 || c.layer >= static_cast<int32_t>(project.results.size())) return false;
    return LayerEvent(project, project.results[static_cast<size_t>(c.layer)]) != nullptr;
}

}  // namespace

// Replaces the selection with the events of all clips the band touches. A band of 5 px or less in
// both directions counts as a click and leaves nothing selected.
void FinishTrackMarquee(AppState& app, const Project& project, const std::vector<DrawnClip>& clips, float sx, float sy,
                        float ex, float ey, bool alt) {
    app.marqueeActive = false;
    app.selectedEvents.clear();
    if (!(std::fabs(ex - sx) > 5.0f || std::fabs(ey - sy) > 5.0f)) {
        app.primaryEventIndex = -1;
        return;
    }
    const float xa = std::min(sx, ex);
    const float xb = std::max(sx, ex);
    const float ya = std::min(sy, ey);
    const float yb = std::max(sy, ey);
    for (const DrawnClip& c : clips) {
        if (!ClipUsable(project, c)) continue;
        // Touching is enough; a clip need not lie fully inside the band.
        if (c.x1 < xa || c.x0 > xb || c.y + c.h < ya || c.y > yb) continue;
        app.selectedEvents.insert(project.results[static_cast<size_t>(c.layer)].eventIdx);
    }
    // Runs before the primary event is chosen, so that choice is made from the complete selection.
    // Alt keeps the selection to the touched clips.
    if (!alt) ExpandSelectionToLinkedGroups(app, project.events);
    if (app.selectedEvents.empty()) {
        app.primaryEventIndex = -1;
    } else {
        app.primaryEventIndex = *app.selectedEvents.begin();
        app.scrollToSelection = true;
        app.sidePanelTab = kTabEvents;
    }
}

// The first clip in list order that contains the point decides; if its layer or event is no longer
// valid the answer is -1, without trying clips further on. The lower edge is exclusive, so rows
// that meet do not both match.
int32_t ClipUnderPointer(const Project& project, const std::vector<DrawnClip>& clips, float px, float py) {
    for (const DrawnClip& c : clips) {
        if (px >= c.x0 && px <= c.x1 && py >= c.y && py < c.y + c.h) {
            return ClipUsable(project, c) ? c.layer : -1;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------------------
// Clip solo

void ToggleClipSolo(AppState& app, const Project& project, AudioEngine& engine, int32_t layer, int32_t block) {
    if (layer < 0 || layer >= static_cast<int32_t>(project.results.size())) return;
    const LayerResult& l = project.results[static_cast<size_t>(layer)];
    SelectSingleEvent(app, l.eventIdx);
    // A second toggle on the soloed layer ends the solo but leaves playback running.
    if (app.auditionLayerIndex == layer) {
        engine.soloBlock.store(-1);
        app.auditionLayerIndex = -1;
        app.lastSoloLayer = layer;
        return;
    }
    // A layer without a block is only selected; a solo already running on another layer stays as
    // it is.
    if (block < 0) return;
    // The solo block and the playhead are set before playing is switched on, so playback does not
    // start from the old position or with the old solo.
    engine.soloBlock.store(block);
    app.auditionLayerIndex = layer;
    app.lastSoloLayer = layer;
    SeekPlayhead(engine, static_cast<double>(l.startTime));
    app.playheadTime = l.startTime;
    if (!app.isPlaying) {
        app.isPlaying = true;
        engine.playing.store(true);
    }
    app.secondaryEventIndex = l.eventIdx;
    app.scrollListToLayer = layer;
}
