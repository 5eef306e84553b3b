/*
 * Finishes rendered sound in place by working out gains and multiplying samples or gain lists with
 * them. The functions do not call one another and share no state, so the order is up to the
 * caller. Filter memory, level measurements and fade positions start afresh on each call, so a
 * buffer must be passed whole: in pieces, each piece would get its own filter start, level and
 * fades. Where two channels are handled, both get the same gain, which keeps the stereo balance.
 */
#include "audio/BandEq.h"

#include <algorithm>
#include <cmath>

#include "model/LayerResult.h"

void ApplyFiveBandEq(float* samples, int32_t frames, int32_t sampleRate, const std::array<float, 5>& gains) {
    if (samples == nullptr || frames < 1 || sampleRate < 1) {
        return;
    }
    bool flat = true;
    for (float g : gains) {
        if (std::fabs(g - 1.0f) > 0.01f) {
            flat = false;
        }
    }
    if (flat) {
        return;
    }
    // -2π × 200, 800, 3000 and 8000 Hz.
    constexpr std::array<float, 4> kOmega = {-1256.636f, -5026.544f, -18849.541f, -50265.44f};
    const float rate = static_cast<float>(sampleRate);
    // Each coefficient is the share of the remaining distance to the input that a low-pass covers
    // per sample. At 48000 Hz the 200 Hz one is 1 - exp(-0.0262), about 0.026. The negative
    // exponent keeps it between 0 and 1, so the filters stay stable at low rates too.
    std::array<float, 4> c;
    for (size_t k = 0; k < 4; ++k) {
        c[k] = 1.0f - std::exp(kOmega[k] / rate);
    }
    float l1 = 0.0f, l2 = 0.0f, l3 = 0.0f, l4 = 0.0f;
    for (int32_t i = 0; i < frames; ++i) {
        const float x = samples[i];
        // All four low-passes read the input itself, not each other's output; the band differences
        // below rely on that.
        l1 += (x - l1) * c[0];
        l2 += (x - l2) * c[1];
        l3 += (x - l3) * c[2];
        l4 += (x - l4) * c[3];
        // With gains 2, 1, 1, 1, 1 the sum collapses to x + l1: the input plus one extra copy of
        // its lowest band.
        samples[i] = l1 * gains[0] + (l2 - l1) * gains[1] + (l3 - l2) * gains[2] + (l4 - l3) * gains[3] +
                     (x - l4) * gains[4];
    }
}

void MatchLevelToSources(const AlloySourceBuffers& sources, float* left, float* right, int32_t frames,
                         bool stereo) {
    if (left == nullptr || frames < 1) {
        return;
    }
    const bool both = stereo && right != nullptr;
    // The envelope source (slot 3) only lends its shape, never its level.
    double sourceSum = 0.0;
    int64_t sourceCount = 0;
    for (size_t slot = 0; slot < 3; ++slot) {
        if (!sources.valid[slot]) {
            continue;
        }
        const std::vector<float>& buffer = sources.left[slot];
        // Only samples actually read are counted, so a source shorter than the output does not
        // dilute the mean.
        const size_t count = std::min(buffer.size(), static_cast<size_t>(frames));
        for (size_t i = 0; i < count; ++i) {
            sourceSum += static_cast<double>(buffer[i]) * buffer[i];
        }
        sourceCount += static_cast<int64_t>(count);
    }
    const double sourceRms = sourceCount > 0 ? std::sqrt(sourceSum / static_cast<double>(sourceCount)) : 0.1;

    double outputSum = 0.0;
    int64_t outputCount = 0;
    float peak = 0.0f;
    for (int32_t i = 0; i < frames; ++i) {
        outputSum += static_cast<double>(left[i]) * left[i];
        peak = std::max(peak, std::fabs(left[i]));
    }
    outputCount += frames;
    if (both) {
        for (int32_t i = 0; i < frames; ++i) {
            outputSum += static_cast<double>(right[i]) * right[i];
            peak = std::max(peak, std::fabs(right[i]));
        }
        outputCount += frames;
    }
    const double outputRms = std::sqrt(outputSum / static_cast<double>(outputCount));
    // Written as "not greater" so that a NaN level also leaves the output alone, besides guarding
    // the division.
    if (!(outputRms > 1e-8) || !(sourceRms > 1e-8)) {
        return;
    }
    double gain = std::min(sourceRms / outputRms, 10.0);  // at most +20 dB
    // Source RMS 0.2 against output RMS 0.05 asks for gain 4; with a peak of 0.5 that would reach
    // 2.0, so the gain becomes 0.98 / 0.5 = 1.96.
    if (peak * gain > 0.98) {
        gain = 0.98 / peak;
    }
    const float g = static_cast<float>(gain);
    for (int32_t i = 0; i < frames; ++i) {
        left[i] *= g;
    }
    if (both) {
        for (int32_t i = 0; i < frames; ++i) {
            right[i] *= g;
        }
    }
}

void ApplyRaisedCosineFades(const LayerResult& layer, int32_t sampleRate, float* left, float* right, int32_t frames,
                            bool stereo) {
    if (left == nullptr || frames < 1) {
        return;
    }
    const bool both = stereo && right != nullptr;
    // Fewer than 4 frames or a rate below 100 gives 0: no edge is faded, and edgeGain, which
    // divides by this length, is never called.
    const int32_t fade = std::max(std::min(frames / 4, sampleRate / 100), 0);  // at most 10 ms
    const bool curve = layer.hasAlloyCurves;
    const std::array<float, 32>& intensity = layer.alloyCurveB;
    constexpr float kPi = 3.1415927f;
    // The curve position is taken in double: as a float, frame indices past 2^24 (about 349 s at
    // 48 kHz) would land on a coarse grid.
    const double curveSpan = static_cast<double>(std::max(frames - 1, 1));
    // The raised-cosine gain `distance` samples in from the nearer edge.
    const auto edgeGain = [fade](int32_t distance) {
        return (1.0f - std::cos(kPi * static_cast<float>(distance) / static_cast<float>(fade))) * 0.5f;
    };
    if (!curve) {
        // Only the edges: a gain of 1 leaves the middle as it is. The edges never meet (fade ≤ frames ÷ 4).
        for (int32_t i = 0; i < fade; ++i) {
            const float edge = edgeGain(i);
            left[i] *= edge;
            if (both) right[i] *= edge;
        }
        for (int32_t i = std::max(fade, frames - fade); i < frames; ++i) {
            const float edge = edgeGain(frames - 1 - i);
            left[i] *= edge;
            if (both) right[i] *= edge;
        }
        return;
    }
    for (int32_t i = 0; i < frames; ++i) {
        float edge = 1.0f;
        if (i < fade) {
            edge = edgeGain(i);
        } else if (i > frames - fade - 1) {
            edge = edgeGain(frames - 1 - i);
        }
        const double t = static_cast<double>(i) / curveSpan * 31.0;
        // The last frame gives t = 31; holding k at 30 makes frac 1, which reads point 31 without
        // indexing past the end.
        const int32_t k = std::clamp(static_cast<int32_t>(t), 0, 30);
        const float frac = static_cast<float>(t - k);
        const float v = (1.0f - frac) * intensity[static_cast<size_t>(k)] + frac * intensity[static_cast<size_t>(k + 1)];
        // The clamp keeps negative values out of the square root. A curve value of 0.25 gives gain
        // 0.5, so the curve scales power rather than amplitude.
        const float curveGain = std::sqrt(std::clamp(v, 0.0f, 1.0f));
        const float g = edge * curveGain;
        left[i] *= g;
        if (both) {
            right[i] *= g;
        }
    }
}

void MatchRms(const std::vector<float>& reference, std::vector<float>& gains) {
    double referenceEnergy = 0.0;
    for (float v : reference) {
        referenceEnergy += static_cast<double>(v) * v;
    }
    double energy = 0.0;
    for (float v : gains) {
        energy += static_cast<double>(v) * v;
    }
    if (!(energy > 1e-9)) {
        return;
    }
    // Energy grows with the square of a gain, hence the root: reference energy 1 against 4 scales
    // by 0.5. A silent reference sets every gain to 0.
    const double scale = std::sqrt(referenceEnergy / energy);
    for (float& v : gains) {
        v = static_cast<float>(v * scale);
    }
}
