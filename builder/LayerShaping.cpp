/*
 * Turns an event's curves and a file's measured features into the numbers that shape a layer: band
 * shares, fades, gain curves and pitch drift. The functions keep no state of their own; results go
 * into the layer, array or references passed in. Curve reads go through CurveAt, and weights
 * through EventWeightAt, which adds the event's offset. The two random helpers step the caller's
 * seed only when their amount is at least 0.001, so the order and number of such calls decide
 * every later draw. A layer needs its timing and source stretch set before it is shaped here.
 */
#include "builder/LayerShaping.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "builder/BuildRandom.h"
#include "library/LibraryRecords.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

// Reads between the two nearest of 256 points: u = 0.5 lands at 127.5, halfway between points 127
// and 128. The index stops at 254 so that k + 1 exists, and u = 1 still yields the last point.
// Outside 0..1 the end segment's slope is extended instead of held, so callers that need a bounded
// value clamp u first.
float CurveAt(const Curve256& curve, float u) {
    const float x = 255.0f * u;
    const int32_t j = ClampInt(static_cast<int32_t>(x), 0, 254);
    const float f = x - static_cast<float>(j);
    const std::size_t k = static_cast<std::size_t>(j);
    return curve[k] + (curve[k + 1] - curve[k]) * f;
}

float EventWeightAt(const Event& event, float u) {
    return ClampFloat(CurveAt(event.weight, u) + event.weightOffset, 0.0f, 1.0f);
}

// Each threshold belongs to the level above it: 0.5 is level 3, and only 1 or more reaches level
// 5.
int32_t IntensityLevel(float x) {
    if (x >= 1.0f) return 5;
    if (x >= 0.75f) return 4;
    if (x >= 0.5f) return 3;
    if (x >= 0.25f) return 2;
    return 1;
}

void WeightToBands(float w, std::array<float, 5>& out) {
    static constexpr float kCentres[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    // Maps weights 0..1 onto the outer band centres, 0.1 to 0.9. A weight of 0.5 sits on the
    // middle band and gives shares of about 0.05, 0.24, 0.44, 0.24 and 0.05. The 0.03 floor leaves
    // no band at zero.
    const float x = 0.8f * w + 0.1f;
    float sum = 0.0f;
    for (int32_t i = 0; i < 5; ++i) {
        const float d = kCentres[i] - x;
        out[static_cast<std::size_t>(i)] = 0.97f * std::exp(-16.0f * d * d) + 0.03f;
        sum += out[static_cast<std::size_t>(i)];
    }
    if (sum > 0.0f) {
        for (float& v : out) v /= sum;
    }
}

// Flatness dominates with 0.7 of the weight. In ShapeLayerEnvelope a higher score means longer
// fades and a higher limit on their sum.
float TransientScore(const LibraryFile& file) {
    const float score = 0.15f * (1.0f - file.spectralFlux) + 0.7f * file.flatness +
                        0.15f * (1.0f - file.zeroCrossingRate) * (1.0f - file.flatness);
    return ClampFloat(score, 0.0f, 1.0f);
}

// Moves v by at most 0.15 times the amount for draws within 0..1; at amount 1, a draw of 1 turns
// 0.5 into 0.65.
float JitterValue(float v, float amount, uint32_t& seed) {
    if (amount < 0.001f) {
        return v;
    }
    const float r = NextBuildRandom(seed);
    return ClampFloat(v + (2.0f * r - 1.0f) * 0.15f * amount, 0.0f, 1.0f);
}

// The amount scales to 24 semitones either way: 0.5 with a draw of 1 gives +12 and a ratio of 2.
// The shift is added to pitchShift, so a second call on the same layer accumulates there while
// pitchVarShift holds just the latest.
void ApplyPitchVariation(LayerResult& layer, float amount, uint32_t& seed) {
    if (amount < 0.001f) {
        return;
    }
    const float r = NextBuildRandom(seed);
    const float st = (2.0f * r - 1.0f) * amount * 24.0f;
    layer.pitchVarShift = st;
    layer.pitchShift += st;
    const float ratio = std::pow(2.0f, st / 12.0f);
    if (std::fabs(ratio - 1.0f) < 0.001f) {
        return;
    }
    // The source stretch keeps its length (the timeline length becomes sourceDuration / ratio); it only
    // slides so that the sync point stays put, and never reads past the end of the stretch it was given.
    const float sync = layer.audioSyncOffset;
    const float offset = layer.sourceOffset;
    const float stretchEnd = offset + layer.sourceDuration;
    // At ratio 2, a sync of 0.5 and an offset of 2 move the offset to 1.5.
    const float moved = offset - sync * (ratio - 1.0f);
    if (moved >= 0.0f) {
        layer.sourceOffset = moved;
    } else {
        // The source cannot start before zero, so the rest of the slide goes into the start time.
        // With offset 0.2, sync 0.5 and ratio 2 the new sync is 0.35 and the layer starts 0.15
        // later, which keeps the sync point at the same moment.
        layer.sourceOffset = 0.0f;
        const float newSync = (sync + offset) / ratio;
        layer.audioSyncOffset = newSync;
        layer.startTime += sync - newSync;
    }
    layer.sourceDuration = std::max(0.0f, std::min(layer.sourceDuration, stretchEnd - layer.sourceOffset));
}

void OverlapBandProfile(const Project& project, float a, float b, int32_t excludedEvent, std::array<float, 5>& out) {
    out.fill(0.0f);
    const float span = std::max(0.01f, b - a);
    std::array<float, 5> bands;
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx == excludedEvent || layer.muted) continue;
        const float start = layer.startTime;
        const float end = layer.startTime + layer.duration;
        if (!(start < b && end > a)) continue;
        // The covered share of the span times the layer's gains: a layer from 0 to 2 over a span
        // from 1 to 5 counts a quarter. The sum over layers is not normalised and may pass 1.
        const float f = (std::min(end, b) - std::max(start, a)) / span * layer.userVolume * layer.layerGain;
        WeightToBands(layer.weight, bands);
        for (std::size_t i = 0; i < 5; ++i) out[i] += f * bands[i];
    }
}

void SampleCurve16(const Event& event, float targetWeight, float a, float b, std::array<float, 16>& out) {
    float largest = 0.0f;
    for (int32_t i = 0; i < 16; ++i) {
        float u = a + (static_cast<float>(i) + 0.5f) / 16.0f * (b - a);
        u = u < 0.0f ? 0.0f : std::min(u, 1.0f);
        const float intensity = CurveAt(event.intensity, u) * event.intensityScale;
        const float w = EventWeightAt(event, u);
        const float d = targetWeight - w;
        // The 0.05 floor lets the intensity shape show through even where the event's weight is
        // far from the target.
        const float v = std::max(0.05f, std::exp(-5.0f * d * d)) * intensity;
        out[static_cast<std::size_t>(i)] = v;
        largest = std::max(largest, v);
    }
    // Scales the peak to 1; a silent stretch is left as it is to avoid dividing by almost nothing.
    if (largest > 1e-8f) {
        for (float& v : out) v /= largest;
    }
}

void FillLayerCurve(const Event& event, LayerResult& layer) {
    layer.hasIntGain = true;
    const float eventStart = event.time - event.syncOffset;
    const float length = std::max(0.001f, event.duration);
    std::array<float, 256>& intGain = layer.intGain.Write();
    for (int32_t k = 0; k < kCurvePoints; ++k) {
        // Converts the layer's own time to a position in the event: with the event starting at 10
        // and lasting 4, a layer at 11 lasting 2 reads 0.25 to 0.75. Parts outside the event hold
        // the end values. Moving the layer afterwards does not update the curve.
        const float u = ClampFloat(
            (static_cast<float>(k) / 255.0f * layer.duration + layer.startTime - eventStart) / length, 0.0f, 1.0f);
        float v = CurveAt(event.intensity, u) * event.intensityScale;
        if (event.hasTraceGain) {
            v *= CurveAt(event.traceGain, u);
        }
        intGain[static_cast<std::size_t>(k)] = ClampFloat(v, 0.0f, 1.0f);
    }
    OnePoleSmoothCurve(intGain.data(), kCurvePoints, layer.duration);
}

void OnePoleSmoothCurve(float* curve, int32_t n, float seconds) {
    if (curve == nullptr || n < 3 || !(seconds > 0.0f)) {
        return;
    }
    // The time constant is a quarter of a second: 256 points over 10 seconds give a of about 0.15.
    // Very short curves are held at 0.01.
    const float a = ClampFloat(1.0f - std::exp(-4.0f * seconds / static_cast<float>(n - 1)), 0.01f, 1.0f);
    float y = curve[0];
    for (int32_t k = 0; k < n; ++k) {
        y += (curve[k] - y) * a;
        curve[k] = y;
    }
    // The backward pass reads the forward result while it overwrites the curve: a copy of 256 floats
    // at most, kept on the stack for the builder's curves.
    float stackCopy[256];
    std::vector<float> heapCopy;
    float* f = stackCopy;
    if (n > 256) {
        heapCopy.assign(curve, curve + n);
        f = heapCopy.data();
    } else {
        std::copy(curve, curve + n, stackCopy);
    }
    float b = f[n - 1];
    for (int32_t k = n - 1; k >= 0; --k) {
        b += (f[k] - b) * a;
        curve[k] = (f[k] + b) * 0.5f;
    }
}

void MarkSpanOccupancy(std::span<int32_t> counts, float t0, float t1) {
    const int32_t n = static_cast<int32_t>(counts.size());
    if (n <= 0) {
        return;
    }
    const float fn = static_cast<float>(n);
    const float ax = fn * t0;
    // The negated tests also catch NaN, and limiting the value before the cast matters because
    // converting an out-of-range float to an integer is undefined.
    int32_t a = !(ax >= 0.0f) ? 0 : static_cast<int32_t>(std::min(ax, fn));
    a = std::min(a, n - 1);
    const float bx = fn * t1 - 0.001f;
    int32_t b = !(bx >= -1.0f) ? -1 : static_cast<int32_t>(std::min(bx, fn));
    b = std::min(b, n - 1);
    for (int32_t i = a; i <= std::max(a, b); ++i) {
        counts[static_cast<std::size_t>(i)] += 1;
    }
}

void ShapeLayerEnvelope(const Event& event, float eventStart, const LibraryFile& file, float targetWeight, float start,
                        float length, float& fadeIn, float& fadeOut) {
    const float t = TransientScore(file);
    const float d = std::max(0.001f, event.duration);
    const float u0 = ClampFloat((start - eventStart) / d, 0.0f, 1.0f);
    const float u1 = ClampFloat((start + length - eventStart) / d, 0.0f, 1.0f);
    const float span = std::max(0.001f, u1 - u0);
    float g[48];
    float m = 0.0f;
    for (int32_t k = 0; k < 48; ++k) {
        const float u = u0 + (static_cast<float>(k) + 0.5f) / 48.0f * span;
        const float diff = targetWeight - EventWeightAt(event, u);
        g[k] = std::exp(-5.0f * diff * diff);
        m = std::max(m, g[k]);
    }
    // The event's weight stays about 0.96 or more from the target, so the ratios below would mean
    // little; both ends get a plain 40% fade.
    if (m < 0.01f) {
        fadeIn = 0.4f * length;
        fadeOut = 0.4f * length;
        return;
    }
    const float share = length * (0.35f * t + 0.15f);
    // An end fades longer the further it lies below the best match. With t = 0.5, a length of 4
    // and g[0] at a quarter of m, the share is 1.3 and the fade-in 0.975.
    fadeIn = std::max(0.2f * t + 0.04f, (1.0f - g[0] / m) * share);
    fadeOut = std::max(0.2f * t + 0.06f, (1.0f - g[47] / m) * share);
    const float limit = (0.12f * t + 0.8f) * length;
    const float sum = fadeIn + fadeOut;
    // Both fades shrink in proportion, so on short layers even the minimums above give way.
    if (sum > limit && sum > 0.0f) {
        const float scale = limit / sum;
        fadeIn *= scale;
        fadeOut *= scale;
    }
}

void LayerFadeTimes(const Event& event, float u0, float u1, float level, float length, float& fadeIn,
                    float& fadeOut) {
    // The threshold runs from 0.4 at level 0 to 1 at level 1.
    const float h = 0.4f * (1.0f - level) + level;
    constexpr float kStep = 1.0f / 256.0f;
    auto intensityAt = [&event](float u) { return CurveAt(event.intensity, u) * event.intensityScale; };

    float rise = 0.0f;
    // Walks inwards until the intensity reaches h, keeping the last position still below it. If u
    // runs from 0 to 0.5 and h is met at 0.125, rise is 31/256, which is 1.94 s of an 8-second
    // layer.
    for (int32_t k = 0;; ++k) {
        const float u = u0 + static_cast<float>(k) * kStep;
        if (!(u < u1) || intensityAt(u) >= h) break;
        rise = u - u0;
    }
    float fall = 0.0f;
    for (int32_t k = 0;; ++k) {
        const float u = u1 - static_cast<float>(k) * kStep;
        if (!(u > u0) || intensityAt(u) >= h) break;
        fall = u1 - u;
    }
    const float span = std::max(0.01f, u1 - u0);
    const float in = rise / span * length;
    const float out = fall / span * length;
    // If the threshold is never met, the cap of 0.4 of the length applies to each side, leaving a
    // fifth between the fades unless the minimums take over.
    fadeIn = in < 0.01f ? 0.01f : std::min(std::max(0.4f * length, 0.01f), in);
    fadeOut = out < 0.02f ? 0.02f : std::min(std::max(0.4f * length, 0.02f), out);
    fadeIn = std::max(fadeIn, 0.01f);
    fadeOut = std::max(fadeOut, 0.02f);
}

// Judges the layer by its event's span, not by its own start. Layers that name no event, or a
// locked one, are left alone.
bool LayerInRebuildRange(const RebuildRange& range, const LayerResult& layer) {
    if (range.project == nullptr || layer.eventIdx < 0 ||
        layer.eventIdx >= static_cast<int32_t>(range.project->events.size())) {
        return false;
    }
    const Event& event = range.project->events[static_cast<std::size_t>(layer.eventIdx)];
    if (event.locked) {
        return false;
    }
    if (!range.valid) {
        return true;
    }
    // Touching is not overlapping: an event from 6 to 10 stays out of a range starting at 10.
    return range.start < event.time + event.duration && event.time < range.end;
}
