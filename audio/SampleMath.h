#pragma once
// Small reductions over sample buffers, written so that the compiler vectorises them.

#include <algorithm>
#include <cmath>
#include <cstddef>

// The largest |v| of v[0, count), 0 for none. Eight running maxima side by side: one would wait on every
// comparison, and a maximum kept where the compiler must assume it can be seen through a pointer goes
// through memory on every sample. A NaN sample is passed over, as std::max(peak, |v|) passes it over.
inline float LargestMagnitude(const float* v, std::size_t count) {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            const float a = std::fabs(v[i + j]);
            lanes[j] = a > lanes[j] ? a : lanes[j];
        }
    }
    for (; i < count; ++i) {
        const float a = std::fabs(v[i]);
        lanes[0] = a > lanes[0] ? a : lanes[0];
    }
    return *std::max_element(lanes, lanes + 8);
}
