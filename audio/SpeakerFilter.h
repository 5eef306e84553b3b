#pragma once
// Per-speaker filter state of the multichannel monitor mix's switched-off routing mode.

#include <array>
#include <cstdint>
#include <vector>

struct SpeakerFilterRecord {
    std::array<std::vector<float>, 4> buffers;      // filter delay buffers
    std::array<int32_t, 4> writePositions = {};     // write index of each buffer
    std::array<float, 4> coefficients = {0.6f, 0.6f, 0.6f, 0.6f};
};
