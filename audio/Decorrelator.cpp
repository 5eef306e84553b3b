/*
 * Sizes a filter record's delay lines from a seed, which must happen before samples run through
 * it.
 */
#include "audio/Decorrelator.h"

#include <algorithm>

int32_t DecorrelatorDelay(uint32_t seed, int32_t stage)
{
    static constexpr int32_t kBase[4] = {43, 67, 97, 131};
    const int32_t j = std::clamp(stage, 0, 3);
    // Seed bits above 19 have no effect; seed 64 at stage 1 gives 67 + 7 + 2 = 76.
    const auto jitter = static_cast<int32_t>((seed >> (5 * j)) & 31u);
    return std::max(8, kBase[j] + 7 * j + jitter);
}

void InitDecorrelator(SpeakerFilterRecord& filter, uint32_t seed)
{
    for (int32_t j = 0; j < 4; ++j) {
        filter.buffers[j].assign(static_cast<size_t>(DecorrelatorDelay(seed, j)), 0.0f);
        filter.writePositions[j] = 0;
        filter.coefficients[j] = 0.6f;
    }
}

void DecorrelateBuffer(SpeakerFilterRecord& filter, const float* input, float* output, int64_t count)
{
    // The record keeps its state between calls, so consecutive blocks continue one signal.
    for (int64_t i = 0; i < count; ++i) output[i] = DecorrelatorStep(filter, input[i]);
}
