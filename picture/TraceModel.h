#pragma once
// The optional weights that replace the built-in composite recipe of the picture read. The preferences
// file is its only writer ("tm_" keys).

#include <cstdint>

struct TraceModel {
    uint8_t valid = 0;  // replaces the built-in recipe only when set
    int32_t totalSpots = 0;
    float w0 = 0.6f;  // impact
    float w1 = 0.4f;  // flow
    float w2 = 0.0f;  // abs(brightnessDelta)
    float w3 = 0.0f;  // histogramDiff
    float w4 = 0.0f;  // normalised motion
    float defaultCompositeMean = 0.0f;
    float thresholdScale = 1.0f;
    float subtleScale = 0.45f;
    float spotCutoff = 0.5f;
    float gainA = 0.85f;
    float gainB = 0.15f;
    float weightBias = 0.0f;
    float spotDurScale = 1.0f;
    float sweepDurScale = 1.0f;
    float minGap = 0.5f;
    int32_t posCount = 0;
    float posMean0 = 0.0f, posMean1 = 0.0f, posMean2 = 0.0f, posMean3 = 0.0f, posMean4 = 0.0f;
    int32_t negCount = 0;
    float negMean0 = 0.0f, negMean1 = 0.0f, negMean2 = 0.0f, negMean3 = 0.0f, negMean4 = 0.0f;
};
