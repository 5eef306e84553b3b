#pragma once
// The all-pass decorrelator of the export's spatial renders: four Schroeder all-pass stages in series on
// a SpeakerFilterRecord, each with its own delay line, write position and coefficient (0.6). The delay
// lengths come from a 32-bit seed, so two decorrelators with different seeds give outputs that share the
// input's spectrum but not its waveform.
//
// A record belongs to one caller on one thread; nothing here is shared.

#include <cstdint>

#include "audio/SpeakerFilter.h"

// Delay length in samples of stage `stage` (0..3) for `seed`: base + 7·stage + ((seed >> 5·stage) & 31),
// base being 43, 67, 97 and 131; at least 8.
int32_t DecorrelatorDelay(uint32_t seed, int32_t stage);

// Sizes the four delay lines from the seed, zeroes them, rewinds the positions and sets every
// coefficient to 0.6.
void InitDecorrelator(SpeakerFilterRecord& filter, uint32_t seed);

// One sample through the four stages. Each stage turns x into v = d[p] − g·x, stores d[p] = x + g·v,
// advances p and passes v on.
inline float DecorrelatorStep(SpeakerFilterRecord& filter, float x)
{
    for (int32_t j = 0; j < 4; ++j) {
        float* line = filter.buffers[j].data();
        int32_t& p = filter.writePositions[j];
        const float g = filter.coefficients[j];
        const float v = line[p] - g * x;
        line[p] = x + g * v;
        if (++p == static_cast<int32_t>(filter.buffers[j].size())) p = 0;
        x = v;
    }
    return x;
}

// `count` samples of `input` through the decorrelator into `output` (the two may be the same buffer).
void DecorrelateBuffer(SpeakerFilterRecord& filter, const float* input, float* output, int64_t count);
