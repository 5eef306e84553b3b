#include "audio/PeakSummary.h"

#include <algorithm>

void BuildPeakPyramid(const float* peaks, int32_t count, PeakPyramid& out) {
    const int32_t n8 = (count + kPeakGroup8 - 1) / kPeakGroup8;
    const int32_t n64 = (count + kPeakGroup64 - 1) / kPeakGroup64;
    out.max8.assign(static_cast<size_t>(std::max(n8, 0)), 0.0f);
    out.max64.assign(static_cast<size_t>(std::max(n64, 0)), 0.0f);
    for (int32_t g = 0; g < n8; ++g) {
        out.max8[static_cast<size_t>(g)] =
            RangeMaxScan(peaks, g * kPeakGroup8, std::min(count, (g + 1) * kPeakGroup8), 0.0f);
    }
    for (int32_t g = 0; g < n64; ++g) {
        out.max64[static_cast<size_t>(g)] =
            RangeMaxScan(out.max8.data(), g * 8, std::min(n8, (g + 1) * 8), 0.0f);
    }
}

float RangeMaxScan(const float* peaks, int32_t first, int32_t end, float fallback) {
    if (end <= first) return fallback;
    float m = peaks[first];
    for (int32_t i = first + 1; i < end; ++i) m = std::max(m, peaks[i]);
    return m;
}

namespace {

// The largest over [first, end) of a level whose entries summarise `group` entries of the level below,
// reading that level only at the ends.
float LevelMax(const float* below, const float* level, int32_t group, int32_t first, int32_t end, float m) {
    const int32_t g0 = (first + group - 1) / group;  // first whole group
    const int32_t g1 = end / group;                  // one past the last whole group
    if (g1 <= g0) return std::max(m, RangeMaxScan(below, first, end, m));
    m = std::max(m, RangeMaxScan(below, first, g0 * group, m));
    m = std::max(m, RangeMaxScan(level, g0, g1, m));
    return std::max(m, RangeMaxScan(below, g1 * group, end, m));
}

}  // namespace

float RangeMax(const float* peaks, const float* max8, const float* max64, int32_t first, int32_t end,
               float fallback) {
    if (end <= first) return fallback;
    if (!max8 || end - first < 2 * kPeakGroup8) return RangeMaxScan(peaks, first, end, fallback);
    const float lowest = -3.0e38f;
    if (!max64 || end - first < 2 * kPeakGroup64) return LevelMax(peaks, max8, kPeakGroup8, first, end, lowest);
    // Whole 64-bin groups from the top level; the ragged ends through the 8-bin level.
    const int32_t g0 = (first + kPeakGroup64 - 1) / kPeakGroup64;
    const int32_t g1 = end / kPeakGroup64;
    float m = RangeMaxScan(max64, g0, g1, lowest);
    if (first < g0 * kPeakGroup64) m = LevelMax(peaks, max8, kPeakGroup8, first, g0 * kPeakGroup64, m);
    if (g1 * kPeakGroup64 < end) m = LevelMax(peaks, max8, kPeakGroup8, g1 * kPeakGroup64, end, m);
    return m;
}
