// Fill layers: a bed that lasts the whole event, made of layers at weights spread across the range the
// event's weight curve covers (or one per file of a small palette), each with a gain curve that is loud
// where the event's weight is near the layer's own.

#include <algorithm>
#include <cmath>

#include "builder/EventBuildSteps.h"
#include "builder/LayerShaping.h"
#include "library/LibraryRecords.h"

namespace {

// The Fill draw among the best entries. It does not step the build's generator: it mixes the project's
// pick counter, the call's first generator state and the call's own count of Fill draws (with the
// layer's ordinal), so the same project, clock and salt draw the same files while two layers of one
// event, and two builds of one project, draw differently.
const LibraryFile* DrawFillEntry(EventBuildState& state, const std::vector<ScoredCandidate>& entries, int32_t ordinal) {
    // Only the eight best entries take part. The list must not be empty, since the early return
    // reads its front; BuildFillLayers draws only after checking that.
    const std::size_t count = std::min<std::size_t>(8, entries.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += entries[i].score;
    if (!(sum > 0.0f) || count < 2) return entries.front().file;
    // Both counters move only when there is a real choice, so a lone entry or a zero score sum
    // leaves later Fill draws as they were.
    state.project->pickCounter += 1;
    *state.fillDraws += 1;
    const uint32_t v = (static_cast<uint32_t>(ordinal) + 1u) * 0x9E3779B1u ^
                       static_cast<uint32_t>(*state.fillDraws) * 0x85EBCA6Bu;
    const uint32_t x = ((static_cast<uint32_t>(state.project->pickCounter) * 2654435761u) ^ state.fillSeed ^ v) *
                           1103515245u +
                       12345u;
    // The upper 16 bits give r from 0 to 1, both included. With scores 3 and 1 and r = 0.8 the
    // target is 3.2: the running sum 3 falls short, 4 reaches it, and the second entry is taken.
    const float r = static_cast<float>(x >> 16) / 65535.0f;
    float running = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        running += entries[i].score;
        if (running >= r * sum) return entries[i].file;
    }
    return entries.front().file;
}

// The gain is a bell over the distance between the event's weight and w, measured in widths, then
// smoothed in both directions. One width away it falls to exp(-1.8), about 0.17; halfway between
// two layers one width apart both stand near 0.64. The width must be above zero.
void FillGainCurve(const Event& event, LayerResult& layer, float w, float width) {
    float emphasis = 1.0f;
    // Layers near the ends of the weight scale are raised: w = 0.1 gives 1.3 and w = 1 gives 1.16.
    if (w < 0.3f) {
        emphasis = 1.0f + (0.3f - w) * 1.5f;
    } else if (w > 0.8f) {
        emphasis = 1.0f + (w - 0.8f) * 0.8f;
    }
    std::array<float, 128> g{};
    for (int32_t t = 0; t < 128; ++t) {
        const float d = std::fabs(w - EventWeightAt(event, static_cast<float>(t) / 127.0f)) / width;
        g[static_cast<std::size_t>(t)] = std::clamp(std::exp(-1.8f * d * d) * emphasis, 0.0f, 2.8f);
    }
    // Ties the smoothing to seconds, with a time constant of half a second: a 10-second event has
    // steps of 0.079 s and a is about 0.15. Without the lower limit an event of no length would
    // hold its first value throughout.
    const float a = std::clamp(1.0f - std::exp(-2.0f * event.duration / 127.0f), 0.005f, 1.0f);
    std::array<float, 128> forward{};
    forward[0] = g[0];
    for (std::size_t t = 1; t < 128; ++t) forward[t] = forward[t - 1] + (g[t] - forward[t - 1]) * a;
    float b = forward[127];
    std::array<float, 128>& fillGain = layer.fillGain.Write();
    // Running back over the forward result and averaging the two softens the rise before a loud
    // stretch as well as the fall after it.
    for (std::size_t t = 128; t-- > 0;) {
        b = b + (forward[t] - b) * a;
        fillGain[t] = (b + forward[t]) / 2.0f;
    }
    layer.hasFillGain = true;
}

}  // namespace

// Settles the number of layers and their weight range first, then makes the layers in order of
// weight. The order matters: each pick adds its bands and descriptor score to the state, and the
// next scoring reads them.
void BuildFillLayers(EventBuildState& state) {
    const Event& event = *state.event;
    const Project& project = *state.project;
    const float crossfade = static_cast<float>(std::max(0, event.sceneCrossfade)) * (1.0f / std::max(1.0f, project.fps));
    float sum = 0.0f;
    for (const float v : event.intensity) sum += v * event.intensityScale;
    const float meanIntensity = sum / 256.0f;
    float wMin = 1e30f;
    float wMax = -1e30f;
    for (int32_t j = 0; j < 256; ++j) {
        const float w = EventWeightAt(event, static_cast<float>(j) / 255.0f);
        wMin = std::min(wMin, w);
        wMax = std::max(wMax, w);
    }
    float range = wMax - wMin;
    const std::vector<const LibraryFile*>& candidates = *state.candidates;
    const bool palette = !candidates.empty() && static_cast<int32_t>(candidates.size()) <= state.maxLayers &&
                         !event.libFilter.empty();
    const int32_t avail = std::max(0, state.layerCount - state.pinCount);
    int32_t n = 0;
    std::vector<const LibraryFile*> sorted;
    if (palette) {
        sorted = candidates;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const LibraryFile* a, const LibraryFile* b) { return a->weight < b->weight; });
        // When fewer layers are available than files, the lightest files are kept. Layer weights
        // follow rank, not the file's own weight: three files get 0, 0.5 and 1.
        n = std::min(static_cast<int32_t>(sorted.size()), std::max(1, avail));
        wMin = 0.0f;
        wMax = 1.0f;
        range = 1.0f;
    } else if (event.fillLayers >= 1) {
        n = std::min({event.fillLayers, std::max(1, avail), state.maxLayers});
        wMin = 0.0f;
        wMax = 1.0f;
        range = 1.0f;
    } else {
        // A nearly flat weight curve is widened so the layers still differ: a constant 0.5 becomes
        // 0.45 to 0.55.
        if (range < 0.1f) {
            wMin = std::max(0.0f, wMin - 0.05f);
            wMax = std::min(1.0f, wMax + 0.05f);
            range = wMax - wMin;
        }
        const int32_t m = std::max(1, std::min(avail, state.maxLayers));
        // About one layer per 0.12 of range, at least three if m allows: a range of 0.6 asks for
        // five. The lower bound drops with m because std::clamp needs its bounds in order.
        n = std::clamp(std::max(3, static_cast<int32_t>(range / 0.12f + 0.5f)), std::min(3, m), m);
    }
    // Pins that use up the whole count leave no room; without this the minimum of one above would
    // still add a layer.
    if (state.pinCount > 0 && avail == 0) n = 0;
    const float step = n > 1 ? range / static_cast<float>(n - 1) : range;
    // The floor keeps FillGainCurve from dividing by zero or drawing needle-thin bells.
    const float width = std::max(0.05f, step);
    state.eventUses.clear();

    for (int32_t j = 0; j < n; ++j) {
        // A single layer takes the middle of the range, where the spread formula would divide by
        // zero.
        const float w = n == 1 ? (wMin + wMax) / 2.0f
                               : wMin + static_cast<float>(j) / static_cast<float>(n - 1) * range;
        LayerResult layer = NewEventLayer(state, w, state.pinCount + j, 1);
        layer.duration = event.duration + crossfade;
        layer.fadeIn = crossfade;
        layer.fadeOut = crossfade;
        const LibraryFile* file = nullptr;
        if (palette) {
            file = sorted[static_cast<std::size_t>(j) % sorted.size()];
        } else if (candidates.empty()) {
            MakePlaceholder(layer, "[Sketch] Fill");
            layer.sourceDuration = event.duration;
        } else {
            std::array<float, 5> bands{};
            const bool hasBands = AccumulatedBands(state, bands);
            const std::vector<ScoredCandidate> entries =
                ScoreEventCandidates(state, w, event.duration, kKindFill, state.keywordSets, 32, meanIntensity,
                                     hasBands ? bands.data() : nullptr, DescriptorTarget(state), state.pickCount, true);
            // The layer is still added without a file, so the ordinals and the weight spread stay
            // complete.
            if (entries.empty()) {
                layer.name = "(no match)";
                layer.sourceDuration = event.duration;
            } else {
                file = DrawFillEntry(state, entries, j);
            }
        }
        if (file != nullptr) {
            TakeFile(layer, *file);
            layer.sourceOffset = 0.0f;
            layer.sourceDuration = file->duration;
            RecordPick(state, *file, 0.0f, file->duration);
        }
        FillGainCurve(event, layer, w, width);
        layer.stereo = event.stereo;
        layer.hasIntGain = false;
        // Comes after the source offset and length are set, because it may slide and shorten that
        // stretch.
        ApplyPitchVariation(layer, event.pitchVariation, *state.seed);
        state.project->results.push_back(std::move(layer));
    }
}
