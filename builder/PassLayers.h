#pragma once
// What the post-build passes read and write of each layer, gathered from the layer records in one walk
// and written back in one walk. A layer record spans some forty cache lines and consecutive records lie
// 2.5 KiB apart, so every walk over the list that reads a few fields of each waits for memory (and for
// page translations) at every layer; the passes walk this compact copy instead, each as often as it
// needs, and the whole sequence walks the records twice.
//
// Kept in step with LayerResult by GatherPassLayers and WritePassLayers only; the copy is valid while
// the caller holds the project's mutex between the two calls. Fields carry LayerResult's names.

#include <array>
#include <cstdint>
#include <vector>

struct Project;
struct LayerResult;

struct PassLayer {
    float startTime;
    float duration;
    float fadeIn;
    float fadeOut;
    float weight;
    float amp;  // userVolume * layerGain: the loudness the passes compare
    float deconOffset;
    int32_t eventIdx;
    int32_t curve;  // index into PassLayers::curves of deconGain once a pass has written it; -1 before
    bool muted;
    bool silenceMuted;
    bool hasDeconGain;
    bool hasEqGains;
    std::array<float, 5> eqGains;
    std::array<float, 5> bands;  // WeightToBands(weight), worked out once in the gather

    bool Sounds() const { return !muted && !silenceMuted; }
};

// Whether the layer's event is a hero event (false for a layer without a valid event).
inline bool IsHeroLayer(const std::vector<uint8_t>& eventHero, int32_t eventIdx) {
    return eventIdx >= 0 && static_cast<std::size_t>(eventIdx) < eventHero.size() &&
           eventHero[static_cast<std::size_t>(eventIdx)] != 0;
}

// Where along a layer each of the 32 points of a gain curve lies: p / 31, rounded as at run time.
inline constexpr std::array<float, 32> kCurvePointFraction = [] {
    std::array<float, 32> fraction = {};
    for (int32_t p = 0; p < 32; ++p) fraction[static_cast<std::size_t>(p)] = static_cast<float>(p) / 31.0f;
    return fraction;
}();

struct PassLayers {
    Project* project = nullptr;
    std::vector<PassLayer> layers;  // in the order of project->results
    std::vector<std::array<float, 32>> curves;
    std::vector<uint8_t> eventHero;  // per event of the project: 1 for a hero event
};

// This thread's copy, reused from call to call: its storage stays allocated, so that a run does not
// fault in fresh pages for megabytes of copies (the build job's thread ends with its job).
PassLayers& ThreadPassLayers();
// Fills `view` from the project's layers and events (reusing its storage).
void GatherPassLayers(Project& project, PassLayers& view);
// The layer's deconfliction curve as the passes see it: the one a pass wrote, else the record's own
// (loaded once when `load`; a pass that writes every point passes false). The reference holds until the
// next call.
std::array<float, 32>& PassLayerCurve(PassLayers& view, std::size_t index, bool load);

// The value at each of a layer's 32 curve points, where point p falls in stretch `stretch[p]` (ascending
// along the layer) and `valueOf(s)` works out the value of stretch s. When the points run through fewer
// than 32 stretches, each stretch from the first point's to the last point's is worked out once, in order
// (one between two points that holds none is worked out unused); otherwise each distinct stretch once, in
// order along the layer. Either way every point takes its stretch's value.
template <typename ValueOf>
std::array<float, 32> ValuesByStretch(const std::array<int32_t, 32>& stretch, ValueOf valueOf) {
    std::array<float, 32> point;
    std::array<float, 32> value;
    if (stretch[0] <= stretch[31] && stretch[31] - stretch[0] < 32) {
        const int32_t first = stretch[0];
        const int32_t count = stretch[31] - first + 1;
        for (int32_t r = 0; r < count; ++r) value[static_cast<std::size_t>(r)] = valueOf(first + r);
        for (std::size_t p = 0; p < 32; ++p) point[p] = value[static_cast<std::size_t>(stretch[p] - first)];
        return point;
    }
    std::array<int32_t, 32> rank;
    std::array<int32_t, 32> distinct;
    int32_t distinctCount = 0;
    for (std::size_t p = 0; p < 32; ++p) {
        distinctCount += (p == 0 || stretch[p] != stretch[p - 1]) ? 1 : 0;
        rank[p] = distinctCount - 1;
        distinct[static_cast<std::size_t>(distinctCount - 1)] = stretch[p];
    }
    for (int32_t r = 0; r < distinctCount; ++r) {
        value[static_cast<std::size_t>(r)] = valueOf(distinct[static_cast<std::size_t>(r)]);
    }
    for (std::size_t p = 0; p < 32; ++p) point[p] = value[static_cast<std::size_t>(rank[p])];
    return point;
}
// Writes what the passes changed back to the records, field by field only where it differs (most
// layers keep their state from one run to the next).
void WritePassLayers(PassLayers& view);
