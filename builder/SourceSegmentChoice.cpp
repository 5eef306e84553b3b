/*
 * Picks the offset, length, sync point and fades of the stretch a layer plays from a file.
 * ChooseSourceSegment branches on the wanted length first and the kind second, so a file that is
 * too short is taken whole whatever the kind. The placement helpers fix offset and length, find
 * the sync point in that stretch and hand over to FinishChoice, which measures the fades last
 * because they depend on all three. The caller's seed is stepped only where a random draw is made,
 * so the path taken decides how far it moves.
 */
#include "builder/SourceSegmentChoice.h"

#include <algorithm>
#include <cmath>

#include "audio/SoundMeasures.h"
#include "builder/BuildRandom.h"
#include "library/LibraryRecords.h"
#include "model/Project.h"

namespace {

// Fades and sync point once offset, length and the sync point s are known.
void FinishChoice(const LibraryFile& file, SegmentChoice& choice, float s) {
    // With the sync point within 10 ms of the start there is no run-up to fade over, so the whole
    // length is offered to the measurement instead.
    choice.fadeIn = MeasureFadeIn(file, choice.offset, s > 0.01f ? s : choice.length);
    choice.fadeOut = MeasureFadeOut(file, choice.offset, choice.length, s);
    choice.syncOffset = s;
}

bool OverlapsUse(const SoundSegment& segment, const std::string& path, const std::vector<SoundUse>* uses) {
    if (uses == nullptr) return false;
    for (const SoundUse& use : *uses) {
        if (use.path != path) continue;
        // Negative when the two stretches are apart. A segment of 1.0–1.5 s against a use from 1.4
        // s lasting 0.5 s overlaps by 0.1 s and counts; touching ends do not.
        const float overlap = std::min(segment.end, use.sourceOffset + use.sourceDuration) -
                              std::max(segment.start, use.sourceOffset);
        if (overlap > 0.03f) return true;
    }
    return false;
}

// Slides a window of the wanted length over the file and keeps the offset whose loudness shape
// best follows the target. A given targetEnvelope takes precedence over the intensity curve.
// Without either, without slack or without an envelope, the offset is drawn at random.
SegmentChoice ChooseEnvelopePlacement(const LibraryFile& file, float wanted, uint32_t& seed,
                                      const Curve256* intensityCurve, float intensityScale, float syncFraction,
                                      const std::array<float, 16>* targetEnvelope) {
    const float total = file.duration;
    const float pad = std::min(0.3f, 0.12f * wanted);
    const float slack = total - wanted;
    SegmentChoice choice;
    if ((intensityCurve != nullptr || targetEnvelope != nullptr) && slack > 0.01f) {
        std::array<float, 16> target{};
        if (targetEnvelope != nullptr) {
            target = *targetEnvelope;
        } else {
            LayerFeatureVector(*intensityCurve, intensityScale, target.data(), 16);
        }
        const std::vector<float> envelope = FileEnvelope(file, 20.0f);
        if (!envelope.empty()) {
            // Between 10 and 50 evenly spaced offsets, the last one ending the window at the
            // file's end. A slack of 2 s gives 20 offsets, about 0.105 s apart.
            const int32_t positions = std::min(50, std::max(10, static_cast<int32_t>(10.0f * slack)));
            const float step = positions > 1 ? slack / static_cast<float>(positions - 1) : 0.0f;
            const float shapeShare = targetEnvelope != nullptr ? 0.25f : 0.4f;
            float bestScore = -1e30f;
            float bestOffset = 0.0f;
            std::array<float, 16> bins{};
            for (int32_t i = 0; i < positions; ++i) {
                const float o = static_cast<float>(i) * step;
                // The bins are scaled to their own maximum, so a quiet window competes with a loud
                // one on shape alone.
                BinEnvelopeMax(envelope, total, o, wanted, bins.data(), 16);
                const float c = NormalizedCorrelation(bins.data(), target.data(), 16);
                int32_t peak = 0;
                float peakValue = std::max(0.0f, bins[0]);
                for (int32_t b = 1; b < 16; ++b) {
                    if (bins[static_cast<std::size_t>(b)] > peakValue) {
                        peakValue = bins[static_cast<std::size_t>(b)];
                        peak = b;
                    }
                }
                // The second term rewards a peak near syncFraction. A peak in bin 7 has its centre
                // at 7.5 / 16 = 0.469, which for a syncFraction of 0.5 scores 0.969 before
                // weighting.
                const float score =
                    (1.0f - shapeShare) * c +
                    shapeShare * (1.0f - std::fabs((static_cast<float>(peak) + 0.5f) / 16.0f - syncFraction));
                // Strictly greater, so the earliest of equally good offsets wins.
                if (score > bestScore) {
                    bestScore = score;
                    bestOffset = o;
                }
            }
            choice.offset = bestOffset;
            choice.length = std::min(wanted + pad, total - choice.offset);
            const float s = std::clamp(FindPeakTime(file, choice.offset, choice.length), 0.0f, choice.length);
            FinishChoice(file, choice, s);
            return choice;
        }
    }
    choice.offset = NextBuildRandom(seed) * std::max(0.0f, slack);
    choice.length = std::min(wanted + pad, total - choice.offset);
    FinishChoice(file, choice, FindPeakTime(file, choice.offset, choice.length));
    return choice;
}

SegmentChoice ChooseSeparateSound(const LibraryFile& file, float wanted, int32_t kind, uint32_t& seed,
                                  const std::vector<SoundUse>* uses, const std::vector<SoundUse>* moreUses) {
    const float total = file.duration;
    SegmentChoice choice;
    const std::vector<SoundSegment> segments = FindSoundSegments(file, total, 0.05f);
    const float extra = std::min(0.4f, 0.15f * wanted);
    if (segments.empty()) {
        choice.offset = 0.0f;
        choice.length = std::min(total, wanted + extra);
        FinishChoice(file, choice, FindPeakTime(file, 0.0f, choice.length));
        return choice;
    }
    std::vector<float> weights(segments.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        float w = segments[i].peak;
        // The weight is reduced once even if both lists overlap, and never to zero by this, so a
        // fully used file can still be drawn. A used sound of peak 0.8 beside a fresh one of 0.4
        // weighs 0.016 and is drawn about 4% of the time.
        if (OverlapsUse(segments[i], file.path, uses) || OverlapsUse(segments[i], file.path, moreUses)) w *= 0.02f;
        weights[i] = w;
        sum += w;
    }
    std::size_t chosen = 0;
    if (segments.size() > 1 && sum > 0.0f) {
        chosen = static_cast<std::size_t>(std::max(0, PickWeighted(weights.data(), weights.size(), NextBuildRandom(seed))));
    }
    const float a = segments[chosen].start;
    const float b = segments[chosen].end;
    const float span = b - a;
    const float maxLength = wanted + extra;
    float take = std::min(maxLength, span);
    float start = a;
    // A sound much longer than needed is windowed around its peak, which lands 0.4 of the wanted
    // length in. For 1 s wanted (at most 1.15 s) from a sound at 2–6 s peaking at 3.5 s, the
    // window starts at 3.1 s. The clamp keeps it inside the sound.
    if (span > 1.1f * maxLength) {
        const float peak = FindPeakTime(file, a, span);
        const float centred = a + peak - 0.4f * wanted;
        start = std::clamp(centred, a, std::max(a, b - maxLength));
        take = std::min(b - start, maxLength);
    }
    choice.offset = std::max(0.0f, start);
    choice.length = std::max(0.04f, std::min(total - choice.offset, take));
    const float s = kind == kKindSpot ? FindOnsetTime(file, choice.offset, choice.length)
                                      : FindPeakTime(file, choice.offset, choice.length);
    FinishChoice(file, choice, std::clamp(s, 0.0f, choice.length));
    return choice;
}

}  // namespace

SegmentChoice ChooseSourceSegment(const LibraryFile& file, float wantedLength, int32_t kind, uint32_t& seed,
                                  const Curve256* intensityCurve, float intensityScale, float syncFraction,
                                  const std::vector<SoundUse>* uses, const std::array<float, 16>* targetEnvelope,
                                  const std::vector<SoundUse>* moreUses) {
    const float total = file.duration;
    if (wantedLength >= total) {
        SegmentChoice choice;
        choice.offset = 0.0f;
        choice.length = total;
        const float s = kind == kKindSpot ? FindOnsetTime(file, 0.0f, total) : FindPeakTime(file, 0.0f, total);
        FinishChoice(file, choice, s);
        return choice;
    }
    if (kind == kKindFill) {
        SegmentChoice choice;
        // Fill layers get exactly the wanted length without extra tail and sync at their start;
        // the fade-out is measured as if the sync point were in the middle.
        choice.offset = NextBuildRandom(seed) * (total - wantedLength);
        choice.length = wantedLength;
        choice.syncOffset = 0.0f;
        choice.fadeIn = MeasureFadeIn(file, choice.offset, wantedLength);
        choice.fadeOut = MeasureFadeOut(file, choice.offset, wantedLength, 0.5f * wantedLength);
        return choice;
    }
    if (kind == kKindBloom || kind == kKindContour) {
        return ChooseEnvelopePlacement(file, wantedLength, seed, intensityCurve, intensityScale, syncFraction,
                                       targetEnvelope);
    }
    return ChooseSeparateSound(file, wantedLength, kind, seed, uses, moreUses);
}

void LayerFeatureVector(const Curve256& curve, float scale, float* out, int32_t n) {
    float largest = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float x = (static_cast<float>(i) + 0.5f) / static_cast<float>(n) * 255.0f;
        // Capped at 254 so that j + 1 stays inside the 256 points. With n = 16 the first bin
        // centre falls at 7.97, between points 7 and 8.
        const int32_t j = std::clamp(static_cast<int32_t>(x), 0, 254);
        const float a = curve[static_cast<std::size_t>(j)];
        const float b = curve[static_cast<std::size_t>(j + 1)];
        out[i] = (a + (b - a) * (x - static_cast<float>(j))) * scale;
        largest = std::max(largest, out[i]);
    }
    if (largest > 1e-8f) {
        for (int32_t i = 0; i < n; ++i) out[i] /= largest;
    }
}

void BinEnvelopeMax(const std::vector<float>& envelope, float totalSeconds, float offset, float window, float* out,
                    int32_t n) {
    const auto m = static_cast<int32_t>(envelope.size());
    if (m == 0 || totalSeconds <= 0.0f) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    float largest = 0.0f;
    const float binSeconds = window / static_cast<float>(n);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t a = std::clamp(
            static_cast<int32_t>((static_cast<float>(i) * binSeconds + offset) / totalSeconds * static_cast<float>(m)),
            0, m - 1);
        const auto b = static_cast<int32_t>((static_cast<float>(i + 1) * binSeconds + offset) / totalSeconds *
                                            static_cast<float>(m));
        // At least one point per bin, so the mean never divides by zero. With 40 points over 2 s,
        // a 0.5 s window from offset 0 has bins 0.625 points wide, and bins 0 and 1 both read
        // point 0.
        const int32_t end = std::max(a + 1, std::min(b, m));
        double sum = 0.0;
        for (int32_t k = a; k < end; ++k) sum += envelope[static_cast<std::size_t>(k)];
        out[i] = static_cast<float>(sum / static_cast<double>(end - a));
        largest = std::max(largest, out[i]);
    }
    if (largest > 1e-8f) {
        for (int32_t i = 0; i < n; ++i) out[i] /= largest;
    }
}

float NormalizedCorrelation(const float* a, const float* b, int32_t n) {
    if (n < 1) return 0.0f;
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i] * b[i]);
        aa += static_cast<double>(a[i] * a[i]);
        bb += static_cast<double>(b[i] * b[i]);
    }
    if (aa < 1e-8 || bb < 1e-8) return 0.0f;
    return std::clamp(static_cast<float>(ab / (std::sqrt(bb) * std::sqrt(aa))), 0.0f, 1.0f);
}
