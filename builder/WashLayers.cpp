// Bloom and Contour layers: the intensity curve cut at rising thresholds into spans, one swell layer per
// span, more where the curve is louder; each layer's weight read from the event's weight curve inside
// its span, a gain curve that follows how close the event's weight stays to the layer's, and fades shaped
// by the sound and the event's curves.

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "builder/BuildRandom.h"
#include "builder/EventBuildSteps.h"
#include "builder/LayerShaping.h"
#include "builder/SourceSegmentChoice.h"
#include "library/LibraryRecords.h"

namespace {

// The event is divided into this many equal slots for counting how many layers lie over each part,
// coarser than the 256 steps in which the intensity curve itself is scanned.
constexpr int32_t kSlots = 128;
// Tested once per threshold in ScanSpans and before each copy in SplitSpans. It stops further
// thresholds and further copies but never drops a span already found, so a list can end slightly
// longer.
constexpr std::size_t kMaxSpans = 32;

// One future layer: where it lies in the event (fractions), the threshold that made it, its middle and
// where its weight is read (-1: decided when the layer is made).
struct WashSpan {
    float t0 = 0.0f;
    float t1 = 0.0f;
    float threshold = 0.0f;
    float mid = 0.0f;
    float weightAt = -1.0f;
};

// Walks the thresholds from low to high and, for each, finds the runs of the curve at or above it.
// Within a run only slots with fewer spans than their intensity level are taken, so quiet parts
// fill up at the low thresholds while loud parts keep room for more. The caller passes n of at
// least 1, which also caps every slot's level.
std::vector<WashSpan> ScanSpans(const Event& event, float peak, int32_t n) {
    const float duration = event.duration;
    std::array<int32_t, kSlots> level{};
    std::array<int32_t, kSlots> occupancy{};
    for (int32_t i = 0; i < kSlots; ++i) {
        level[static_cast<std::size_t>(i)] = std::min(
            n, IntensityLevel(CurveAt(event.intensity, (static_cast<float>(i) + 0.5f) / kSlots) * event.intensityScale));
    }
    std::vector<WashSpan> spans;
    const float base = 0.03f * peak;
    const int32_t steps = 4 * n;
    for (int32_t m = 0; m < steps && spans.size() < kMaxSpans; ++m) {
        // Evenly spaced from 3% to 92% of the peak. With n = 2 there are 8 steps: m = 0 gives 0.03
        // * peak and m = 7 gives 0.92 * peak.
        const float threshold =
            static_cast<float>(m) / static_cast<float>(std::max(1, steps - 1)) * (0.92f * peak - base) + base;
        if (threshold > peak) break;
        int32_t runStart = -1;
        for (int32_t k = 0; k <= kCurvePoints; ++k) {
            // One step past the last point reads as silence, so a run still open at the end of the
            // curve is closed there too.
            const float v = k < kCurvePoints ? event.intensity[static_cast<std::size_t>(k)] * event.intensityScale : 0.0f;
            if (runStart < 0) {
                if (v >= threshold) runStart = k;
                continue;
            }
            if (v >= threshold) continue;
            const float t0 = static_cast<float>(runStart) / 256.0f;
            const float t1 = static_cast<float>(k) / 256.0f;
            runStart = -1;
            if ((t1 - t0) * duration < 0.08f) continue;
            const int32_t a = std::clamp(static_cast<int32_t>(kSlots * t0), 0, kSlots - 1);
            // The run's end is exclusive: the small subtraction keeps a run ending exactly on a
            // slot boundary out of the next slot. A run from 0.25 to 0.5 covers slots 32 to 63.
            const int32_t b = std::clamp(static_cast<int32_t>(kSlots * t1 - 0.001f), a, kSlots - 1);
            int32_t open = -1;
            // The extra step at b + 1 counts as not free and closes an open stretch. The bound is
            // tested first in the condition, so slot 128 is never read from the arrays.
            for (int32_t slot = a; slot <= b + 1; ++slot) {
                const bool free = slot <= b && level[static_cast<std::size_t>(slot)] > occupancy[static_cast<std::size_t>(slot)];
                if (free && open < 0) open = slot;
                if (!free && open >= 0) {
                    if (static_cast<float>(slot - open) / kSlots * duration >= 0.08f) {
                        WashSpan span;
                        span.t0 = static_cast<float>(open) / kSlots;
                        span.t1 = static_cast<float>(slot) / kSlots;
                        span.threshold = threshold;
                        span.mid = (span.t0 + span.t1) / 2.0f;
                        spans.push_back(span);
                        // Marked at once, because the following thresholds look for free slots in
                        // the same occupancy.
                        MarkSpanOccupancy(std::span<int32_t>(occupancy), span.t0, span.t1);
                    }
                    open = -1;
                }
            }
        }
    }
    return spans;
}

// Stretches each span on both sides so that neighbours overlap, then pulls the outermost lowest
// spans to the event's edges. The middle is recomputed after every change, since intensity and
// weight are read there later.
void WidenSpans(std::vector<WashSpan>& spans) {
    if (spans.empty()) return;
    float lowest = spans.front().threshold;
    for (WashSpan& span : spans) {
        // A fifth of the span's length, at most 0.05 of the event: a span 0.1 long grows by 0.02
        // on each side, one 0.25 long or more by 0.05.
        const float pad = std::min(0.05f, 0.2f * (span.t1 - span.t0));
        span.t0 = std::max(0.0f, span.t0 - pad);
        span.t1 = std::min(1.0f, span.t1 + pad);
        span.mid = (span.t0 + span.t1) / 2.0f;
        lowest = std::min(lowest, span.threshold);
    }
    // The lowest spans reach the event's edges: the earliest its start, the latest its end.
    WashSpan* first = nullptr;
    for (WashSpan& span : spans) {
        if (span.threshold <= 1.01f * lowest && (first == nullptr || span.t0 < first->t0)) first = &span;
    }
    first->t0 = 0.0f;
    first->mid = first->t1 / 2.0f;
    WashSpan* last = nullptr;
    for (WashSpan& span : spans) {
        if (span.threshold <= 1.01f * lowest && (last == nullptr || span.t1 > last->t1)) last = &span;
    }
    last->t1 = 1.0f;
    // If one span is both the earliest and the latest, its start is already 0 here and its middle
    // becomes 0.5.
    last->mid = (last->t0 + 1.0f) / 2.0f;
}

// A span whose weight moves by more than 0.2 gets a second layer read where the weight lies farthest
// from its value at the span's start.
std::vector<WashSpan> SplitSpans(const Event& event, const std::vector<WashSpan>& spans) {
    std::vector<WashSpan> split;
    for (const WashSpan& span : spans) {
        split.push_back(span);
        const float seconds = (span.t1 - span.t0) * event.duration;
        if (seconds < 0.3f || split.size() >= kMaxSpans) continue;
        // About four steps per second, never fewer than four: a span of 2 s is read at nine
        // points, 0.25 s apart.
        const int32_t k = std::max(4, static_cast<int32_t>(4.0f * seconds));
        float lowest = 1.0f;
        float highest = 0.0f;
        float uLow = span.t0;
        float uHigh = span.t0;
        for (int32_t q = 0; q <= k; ++q) {
            const float u = span.t0 + static_cast<float>(q) / static_cast<float>(k) * (span.t1 - span.t0);
            const float w = EventWeightAt(event, u);
            if (w < lowest) {
                lowest = w;
                uLow = u;
            }
            if (w > highest) {
                highest = w;
                uHigh = u;
            }
        }
        if (highest - lowest > 0.2f) {
            const float atStart = EventWeightAt(event, span.t0);
            WashSpan copy = span;
            // With 0.5 at the start, a high of 0.9 and a low of 0.4, the high lies farther away
            // and is chosen; a tie also goes to the high. The copy keeps the original's times and
            // threshold.
            copy.weightAt = std::fabs(highest - atStart) < std::fabs(lowest - atStart) ? uLow : uHigh;
            split.push_back(copy);
        }
    }
    return split;
}

// Where the layer's weight is read: its own position, or its middle, or, when several spans whose
// position is open hold that middle, spread over the span in their order. (A split copy reads its weight
// at its own position, so it leaves its original at the middle.)
float WeightPosition(const std::vector<WashSpan>& spans, std::size_t index) {
    const WashSpan& span = spans[index];
    if (span.weightAt >= 0.0f) return span.weightAt;
    if (spans.size() > 1) {
        int32_t holding = 0;
        int32_t before = 0;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // The span itself always passes this test, so holding is at least 1, and the division
            // below runs only from 2 upwards. Three holders read at the start, the middle and the
            // end of their own spans.
            if (spans[i].weightAt < 0.0f && spans[i].t0 <= span.mid && span.mid <= spans[i].t1) {
                ++holding;
                if (i < index) ++before;
            }
        }
        if (holding > 1) {
            return span.t0 + static_cast<float>(before) / static_cast<float>(holding - 1) * (span.t1 - span.t0);
        }
    }
    return span.mid;
}

}  // namespace

// Turns the event's curve into spans, then each span into one layer appended to the project's
// results. All random draws go through the shared seed, so changing their order or number changes
// every later layer of the build.
void BuildWashLayers(EventBuildState& state) {
    const Event& event = *state.event;
    uint32_t& seed = *state.seed;
    const float peak = *std::max_element(event.intensity.begin(), event.intensity.end()) * event.intensityScale;
    const int32_t levels = std::min(IntensityLevel(peak), state.layerCount);
    // Pinned layers count against the levels the peak allows; only the remainder is built here.
    const int32_t n = levels - state.pinCount;
    if (n < 1) return;
    std::vector<WashSpan> spans = ScanSpans(event, peak, n);
    WidenSpans(spans);
    spans = SplitSpans(event, spans);
    // Emptied once per event, before the loop, since every segment choice below is handed the same
    // list.
    state.eventUses.clear();
    const float sync = EventSyncFraction(event);
    const float eventLength = std::max(0.001f, event.duration);

    for (std::size_t o = 0; o < spans.size(); ++o) {
        const WashSpan& span = spans[o];
        const float r1 = NextBuildRandom(seed);
        const float r2 = NextBuildRandom(seed);
        // For a draw between 0 and 1 the edge moves by at most 0.025 of the event. Edges lying on
        // the event's own start or end stay exact.
        const float a0 = span.t0 <= 0.001f ? 0.0f : std::clamp(span.t0 + (r1 - 0.5f) * 0.05f, 0.0f, 1.0f);
        const float a1 = span.t1 >= 0.999f ? 1.0f : std::clamp(span.t1 + (r2 - 0.5f) * 0.05f, a0 + 0.05f, 1.0f);
        const float start = state.start + a0 * event.duration;
        const float len = (a1 - a0) * event.duration;
        if (len < 0.08f) continue;
        const float intensity = CurveAt(event.intensity, span.mid) * event.intensityScale;
        const float w = EventWeightAt(event, WeightPosition(spans, o));
        const auto ordinal = static_cast<int32_t>(o);
        LayerResult layer = NewEventLayer(state, w, state.pinCount + ordinal, ordinal < 2 ? 0 : 2);
        layer.startTime = start;
        layer.duration = len;
        // A placeholder keeps the span's start and length and still gets the stereo setting and
        // gain curve below.
        if (state.candidates->empty()) {
            MakePlaceholder(layer, "[Sketch] Wash");
        } else {
            const float jittered = JitterValue(w, event.pitchVariation, seed);
            std::vector<ScoredCandidate> entries = SearchCandidates(state, jittered, len, event.shape, intensity);
            if (entries.empty()) continue;  // nothing at any level: no layer for this span
            if (entries.size() > 1) {
                // Keep the sounds whose brightness lies near the best match for the weight.
                const float target = 0.8f * jittered + 0.1f;
                float best = 1.0f;
                for (const ScoredCandidate& e : entries) best = std::min(best, std::fabs(e.file->brightness - target));
                std::erase_if(entries, [&](const ScoredCandidate& e) {
                    return std::fabs(e.file->brightness - target) > best + 0.15f;
                });
            }
            const LibraryFile* file = DrawCandidate(entries, seed);
            TakeFile(layer, *file);
            const float t = TransientScore(*file);
            layer.transient = t;
            std::array<float, 16> envelope{};
            SampleCurve16(event, w, a0, a1, envelope);
            const SegmentChoice choice = ChooseSourceSegment(*file, len, event.shape, seed, &event.intensity,
                                                             event.intensityScale, sync, &state.eventUses, &envelope,
                                                             state.projectUses);
            layer.sourceOffset = choice.offset;
            layer.sourceDuration = choice.length;
            ApplyPitchVariation(layer, event.pitchVariation, seed);
            // Shifting up shortens playback: 2 s of source raised by 12 semitones last 1 s. Shifts
            // up to 0.01 count as none.
            const float pitched = std::fabs(layer.pitchVarShift) > 0.01f
                                      ? layer.sourceDuration / std::pow(2.0f, layer.pitchVarShift / 12.0f)
                                      : choice.length;
            const float ringOut = std::min(0.8f, (0.25f * t + 0.18f) * len);
            // The ring-out adds 18% of the length for a transient score of 0 and 43% for 1, at
            // most 0.8 s, but the layer never outlasts its pitched source.
            layer.duration = std::min(len + ringOut, pitched);
            float fi = 0.0f;
            float fo = 0.0f;
            LayerFadeTimes(event, a0, a1, span.threshold, len, fi, fo);
            fi *= 1.5f * t + 2.0f;
            fo *= 1.5f * t + 2.0f;
            float shapedIn = 0.0f;
            float shapedOut = 0.0f;
            // Needs the final duration, so it follows the ring-out; the longer of the two fades
            // wins on each side.
            ShapeLayerEnvelope(event, state.start, *file, w, layer.startTime, layer.duration, shapedIn, shapedOut);
            layer.fadeIn = std::max(shapedIn, fi);
            layer.fadeOut = std::max(shapedOut, fo);
            // The fades together may fill 80% to 92% of the layer for scores from 0 to 1. Both
            // shrink in proportion: 1.2 s each in a 2 s layer with score 0 become 0.8 s each.
            const float cap = (0.12f * t + 0.8f) * layer.duration;
            const float sum = layer.fadeIn + layer.fadeOut;
            if (sum > cap) {
                layer.fadeIn *= cap / sum;
                layer.fadeOut *= cap / sum;
            }
            RecordPick(state, *file, choice.offset, choice.length);
        }
        layer.stereo = event.stereo;
        // Must come before the loop below, which multiplies the values already in the curve.
        FillLayerCurve(event, layer);
        // Louder where the event's weight stays near the layer's own.
        std::array<float, 256>& intGain = layer.intGain.Write();
        for (int32_t k = 0; k < kCurvePoints; ++k) {
            const float u = std::clamp(
                (static_cast<float>(k) / 255.0f * layer.duration + layer.startTime - state.start) / eventLength, 0.0f, 1.0f);
            const float d = layer.weight - EventWeightAt(event, u);
            // A weight difference of 0 leaves the gain as it is, 0.5 scales it to about 0.29, and
            // 1 meets the 0.05 floor. The product is held at 0.03 or more, so the layer never
            // drops out entirely.
            const float g = std::max(0.05f, std::exp(-5.0f * d * d));
            float& value = intGain[static_cast<std::size_t>(k)];
            value = std::max(0.03f, g * value);
        }
        state.project->results.push_back(std::move(layer));
    }
}
