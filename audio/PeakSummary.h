#pragma once
// Peak summaries of waveform overviews: maxima of 8 and of 64 bins, so that the maximum of any bin range
// reads whole groups from them and raw bins only at the ragged ends. The result equals the scan of every
// bin. Plain functions over arrays; callers keep the storage.

#include <cstdint>
#include <vector>

// Peak summaries: maxima of 8 and of 64 bins, so that the maximum of any bin range reads whole groups
// from them and raw bins only at the ragged ends. The result equals the scan of every bin.

inline constexpr int32_t kPeakGroup8 = 8;
inline constexpr int32_t kPeakGroup64 = 64;

struct PeakPyramid {
    std::vector<float> max8;   // ceil(n / 8) entries
    std::vector<float> max64;  // ceil(n / 64) entries
};
void BuildPeakPyramid(const float* peaks, int32_t count, PeakPyramid& out);

// The largest of peaks[first, end) read through the summaries (either level may be null to skip it);
// `fallback` when the range is empty.
float RangeMax(const float* peaks, const float* max8, const float* max64, int32_t first, int32_t end,
               float fallback);
// The same by scanning every bin.
float RangeMaxScan(const float* peaks, int32_t first, int32_t end, float fallback);

