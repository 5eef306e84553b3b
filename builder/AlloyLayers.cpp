// Alloy layers: one to three layers across the event's weight range, each synthesised by the renderer
// from four library sounds chosen around its weight (the main sound and the mid, high and envelope
// sources), then, for a loud event, extra Alloy layers on the louder stretches of its intensity curve.

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/SoundMeasures.h"
#include "builder/BuildRandom.h"
#include "builder/DesignedNames.h"
#include "builder/EventBuildSteps.h"
#include "builder/LayerShaping.h"
#include "builder/SourceSegmentChoice.h"
#include "library/LibraryRecords.h"

namespace {

// The Alloy settings of the project and the event, and the event's weight and intensity over the
// layer's span [a, b] (fractions of the event) in 32 points.
void SetAlloyFields(const EventBuildState& state, LayerResult& layer, float a, float b) {
    // The curves cover only [a, b], so the main pass gives 0 and 1 while an extra layer gives the
    // ends of its own stretch.
    const Project& project = *state.project;
    const Event& event = *state.event;
    layer.procMode = 3;
    layer.alloyMorph = event.alloyMorph;
    layer.alloyAlgo = project.alloyAlgorithm;
    layer.alloyTransferDepth = project.alloyTransferDepth;
    layer.alloyAttackGraft = project.alloyAttackGraft;
    layer.alloyMicroPitch = project.alloyMicroPitch;
    layer.alloyFilterBands = project.alloyFilterBands;
    std::array<float, 32>& weight = layer.alloyCurveA.Write();
    std::array<float, 32>& intensity = layer.alloyCurveB.Write();
    for (int32_t k = 0; k < 32; ++k) {
        // Dividing by 31 puts the first point exactly on a and the last exactly on b: for a = 0.2
        // and b = 0.6, k = 0 reads the event at 0.2 and k = 31 at 0.6.
        const float u = a + static_cast<float>(k) / 31.0f * (b - a);
        weight[static_cast<std::size_t>(k)] = EventWeightAt(event, u);
        // The scale is applied before the clamp, so a curve value of 0.8 with a scale of 1.5 is
        // stored as 1, not 1.2.
        intensity[static_cast<std::size_t>(k)] =
            std::clamp(CurveAt(event.intensity, u) * event.intensityScale, 0.0f, 1.0f);
    }
    layer.hasAlloyCurves = true;
}

// Fills the mid, high or envelope source. The main sound has no such record: its path, offset and
// length sit in the layer's own fields.
void TakeSource(AlloySource& source, const LibraryFile& file, float offset, float length) {
    source.filepath = file.path;
    source.fileId = file.fileId;  // so that a moved library finds the source again, as it finds the main sound
    source.offset = offset;
    source.duration = length;
    source.name = file.stem;
}

// Scored, repetition-weighted and drawn: the file for one sound of an Alloy layer, or null.
const LibraryFile* DrawAlloyFile(EventBuildState& state, float weight, float wanted, int32_t maxCount, float intensity,
                                 const float* bands, float descriptorTarget, int32_t descriptorCount) {
    // Callers have to test the result for null, since a draw can come back without a file. The
    // limit maxCount is 12 for the main layers and 10 for the extra ones.
    const std::vector<ScoredCandidate> entries =
        ScoreEventCandidates(state, weight, wanted, state.event->shape, state.keywordSets, maxCount, intensity, bands,
                             descriptorTarget, descriptorCount, true);
    return DrawCandidate(entries, *state.seed);
}

// Where in `file` a stretch of `length` seconds best follows the envelope `target`: the first of up to 50
// evenly spaced offsets with the highest correlation; a random offset when the file has no envelope.
float EnvelopeOffset(const LibraryFile& file, float length, const std::array<float, 16>& target, uint32_t& seed) {
    // Slack is how far the stretch can slide inside the file. With 0.01 s or less there is nothing
    // to choose, so the stretch starts at 0.
    const float slack = file.duration - length;
    if (slack <= 0.01f) return 0.0f;
    const std::vector<float> envelope = FileEnvelope(file, 20.0f);
    if (envelope.empty()) return NextBuildRandom(seed) * slack;
    // Ten tries per second of slack, kept between 10 and 50: 0.5 s gives 10, 3 s gives 30 and 8 s
    // gives 50. The lower bound also keeps the divisor n - 1 above zero.
    const int32_t n = std::min(50, std::max(10, static_cast<int32_t>(10.0f * slack)));
    float best = -1.0f;
    float offset = 0.0f;
    std::array<float, 16> bins{};
    for (int32_t t = 0; t < n; ++t) {
        // The last try lands on the full slack, so the final stretch ends where the file ends.
        const float o = static_cast<float>(t) * slack / static_cast<float>(n - 1);
        BinEnvelopeMax(envelope, file.duration, o, length, bins.data(), 16);
        const float c = NormalizedCorrelation(bins.data(), target.data(), 16);
        // The strict comparison lets the earliest of equal offsets win. If no correlation exceeds
        // -1, the offset stays 0.
        if (c > best) {
            best = c;
            offset = o;
        }
    }
    return offset;
}

// Both fades shrink by the same factor, so their proportion survives: 0.6 s and 0.4 s under a cap
// of 0.85 s become 0.51 s and 0.34 s.
void CapFades(LayerResult& layer, float cap) {
    const float sum = layer.fadeIn + layer.fadeOut;
    if (sum > cap) {
        layer.fadeIn *= cap / sum;
        layer.fadeOut *= cap / sum;
    }
}

// Returns the number of layers added, placeholders included. The extra pass needs it to continue
// the layer numbering and to work out how many layers are still allowed.
int32_t BuildMainAlloyLayers(EventBuildState& state) {
    const Event& event = *state.event;
    uint32_t& seed = *state.seed;
    const float spread = std::clamp(event.spread, 0.0f, 1.0f);
    float wMin = 1.0f;
    float wMax = 0.0f;
    // The extremes start reversed, at 1 and 0, so that the first sampled weight replaces both.
    for (int32_t j = 0; j < 256; ++j) {
        const float w = EventWeightAt(event, static_cast<float>(j) / 255.0f);
        wMin = std::min(wMin, w);
        wMax = std::max(wMax, w);
    }
    const float range = wMax - wMin;
    // A weight range of 0.5 gives three layers, 0.2 gives two and 0.1 gives one.
    const int32_t count = range >= 0.45f ? 3 : range >= 0.15f ? 2 : 1;
    const float eventLength = std::max(0.001f, event.duration);

    for (int32_t a = 0; a < count; ++a) {
        // Several layers sit evenly from the lowest weight to the highest: 0.2 to 0.8 with three
        // layers gives 0.2, 0.5 and 0.8. A single layer takes the middle, which also avoids
        // dividing by count - 1 = 0.
        const float w = count == 1 ? (wMin + wMax) / 2.0f
                                   : wMin + static_cast<float>(a) / static_cast<float>(count - 1) * range;
        LayerResult layer = NewEventLayer(state, w, state.pinCount + a, 3);
        SetAlloyFields(state, layer, 0.0f, 1.0f);
        // Without candidates the layer becomes a placeholder. It skips the sources and fades but
        // still gets its stereo setting and curve and is added to the results.
        if (state.candidates->empty()) {
            MakePlaceholder(layer, "[Sketch] Alloy");
        } else {
            // The narrower of the two limits wins: a range of 0.6 with a spread of 0.2 gives
            // min(0.21, 0.12) = 0.12.
            const float s = std::min(0.35f * range, 0.6f * spread);
            std::array<float, 4> targets{};
            for (int32_t i = 0; i < 4; ++i) {
                // The four targets lie evenly across s around w, each then moved by up to 0.075
                // either way. For w = 0.5 and s = 0.12 they are 0.44, 0.48, 0.52 and 0.56 before
                // that random shift.
                targets[static_cast<std::size_t>(i)] = std::clamp(
                    w + (static_cast<float>(i) / 3.0f - 0.5f) * s + (NextBuildRandom(seed) - 0.5f) * 0.15f, 0.0f, 1.0f);
            }
            std::array<float, 16> envelope{};
            SampleCurve16(event, w, 0.0f, 1.0f, envelope);
            const LibraryFile* main = nullptr;
            // The order matters: draw i fills sources[i - 1], and draw 0 is the main sound.
            AlloySource* sources[3] = {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv};
            bool filled = false;
            for (int32_t i = 0; i < 4; ++i) {
                const LibraryFile* file = DrawAlloyFile(state, targets[static_cast<std::size_t>(i)], event.duration, 12,
                                                        0.5f, nullptr, -1.0f, 0);
                // A failed draw leaves just this sound unset; the remaining ones are still tried.
                if (file == nullptr) continue;
                // A file shorter than the event is used whole, which leaves EnvelopeOffset no
                // slack and puts its offset at 0.
                const float length = std::min(file->duration, event.duration);
                const float offset = EnvelopeOffset(*file, length, envelope, seed);
                if (i == 0) {
                    main = file;
                    TakeFile(layer, *file);
                    layer.sourceOffset = offset;
                } else {
                    TakeSource(*sources[i - 1], *file, offset, length);
                }
                RecordUse(state, *file, offset, length);
                filled = true;
            }
            // One successful draw is enough for a designed name. If the main draw was the one that
            // failed, the name is built without a main stem.
            layer.name = filled ? NameDesignedLayer(state.keywordSets, main != nullptr ? main->stem : std::string(),
                                                    layer.alloyMid.name, a)
                                : std::string("(no match)");
            // The measuring calls get a record with only the path copied in, so they can't draw on
            // the main file's other fields.
            LibraryFile mainFile;
            if (main != nullptr) mainFile.path = main->path;
            const float measuredIn = MeasureFadeIn(mainFile, layer.sourceOffset, event.duration);
            const float measuredOut = MeasureFadeOut(mainFile, layer.sourceOffset, event.duration, 0.3f * event.duration);
            // The layer's start and end become fractions of the event, the unit LayerFadeTimes
            // gets them in.
            const float u0 = std::clamp((layer.startTime - state.start) / eventLength, 0.0f, 1.0f);
            const float u1 = std::clamp((layer.startTime + layer.duration - state.start) / eventLength, 0.0f, 1.0f);
            float fi = 0.0f;
            float fo = 0.0f;
            LayerFadeTimes(event, u0, u1, 0.05f, layer.duration, fi, fo);
            layer.fadeIn = std::max(2.0f * fi, measuredIn);
            layer.fadeOut = std::max(2.0f * fo, measuredOut);
            // At least 15 % of the layer's length stays outside the two fades.
            CapFades(layer, 0.85f * layer.duration);
            layer.sourceDuration = event.duration;
        }
        layer.stereo = event.stereo;
        FillLayerCurve(event, layer);
        // With several layers, each is loudest where the event's weight is near its own, so the
        // layers cross over as the weight moves. A single layer has to carry every weight and is
        // left alone.
        if (count > 1) {
            std::array<float, 256>& intGain = layer.intGain.Write();
            for (int32_t k = 0; k < kCurvePoints; ++k) {
                // Point k is a position in the layer. It is turned into timeline time and then
                // into a fraction of the event, because the weight curve is read over the event.
                const float u = std::clamp(
                    (static_cast<float>(k) / 255.0f * layer.duration + layer.startTime - state.start) / eventLength, 0.0f,
                    1.0f);
                const float d = w - EventWeightAt(event, u);
                // The factor falls with the squared distance in weight: 0.3 away gives about 0.70
                // and 0.6 away about 0.24. The floor of 0.05 keeps a distant layer faintly
                // present. It multiplies the gain already there instead of replacing it.
                intGain[static_cast<std::size_t>(k)] *= std::max(0.05f, std::exp(-4.0f * d * d));
            }
        }
        state.project->results.push_back(std::move(layer));
    }
    return count;
}

void BuildExtraAlloyLayers(EventBuildState& state, int32_t mainCount) {
    const Event& event = *state.event;
    uint32_t& seed = *state.seed;
    float peak = 0.0f;
    for (const float v : event.intensity) peak = std::max(peak, v * event.intensityScale);
    // An event whose scaled intensity peaks at 0.15 or less gets no extra layers.
    if (!(peak > 0.15f) || state.candidates->empty()) return;
    // Two limits apply, and the smaller wins: with maxLayers 6, layerCount 8, one pin and three
    // main layers, min(3, 4) allows three extra layers.
    const int32_t extra = std::min(std::max(0, state.maxLayers - mainCount),
                                   std::max(0, state.layerCount - state.pinCount - mainCount));
    const float spread = std::clamp(event.spread, 0.0f, 1.0f);
    const float sync = EventSyncFraction(event);
    const float eventLength = std::max(0.001f, event.duration);

    for (int32_t m = 0; m < extra; ++m) {
        // The threshold climbs from layer to layer. For a peak of 1 and three extra layers it is
        // 0.08, 0.505 and 0.93.
        const float h = static_cast<float>(m) / static_cast<float>(std::max(1, extra - 1)) * 0.85f * peak + 0.08f;
        // Thresholds rise with m, so once one passes the peak the later ones would too. With a
        // peak of 0.2 and three layers, the third would need 0.25.
        if (h > peak) break;
        int32_t first = -1;
        int32_t last = -1;
        // Only the outermost points at or above the threshold count, so a quiet dip between two
        // loud parts stays inside the one stretch.
        for (int32_t k = 0; k < kCurvePoints; ++k) {
            if (event.intensity[static_cast<std::size_t>(k)] * event.intensityScale >= h) {
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first < 0) continue;
        const float t0 = static_cast<float>(first) / 256.0f;
        // The end is taken after the last loud point, so a single point still spans 1/256 of the
        // event.
        const float t1 = static_cast<float>(last + 1) / 256.0f;
        if (t0 >= t1) continue;
        // The start moves at random by up to 0.03 of the event either way, and the end is moved
        // likewise, so that stretches don't sit exactly on the curve's crossings.
        const float a0 = std::clamp(t0 + (NextBuildRandom(seed) - 0.5f) * 0.06f, 0.0f, 1.0f);
        const float a1 = std::clamp(t1 + (NextBuildRandom(seed) - 0.5f) * 0.06f, a0 + 0.05f, 1.0f);
        const float start = state.start + a0 * event.duration;
        const float len = (a1 - a0) * event.duration;
        if (len < 0.1f) continue;
        const float mid = (a0 + a1) / 2.0f;
        const float w = std::clamp(EventWeightAt(event, mid) + (NextBuildRandom(seed) - 0.5f) * spread * 0.4f, 0.0f, 1.0f);
        const float intensity = CurveAt(event.intensity, mid) * event.intensityScale;
        std::array<float, 5> bands{};
        const bool hasBands = AccumulatedBands(state, bands);
        const LibraryFile* file = DrawAlloyFile(state, w, len, 10, intensity, hasBands ? bands.data() : nullptr,
                                                DescriptorTarget(state), state.pickCount);
        // Nothing has been created yet at this point, so a failed draw adds no layer, unlike the
        // main pass, which adds one marked as having no match.
        if (file == nullptr) continue;
        LayerResult layer = NewEventLayer(state, w, state.pinCount + mainCount + m, 3);
        SetAlloyFields(state, layer, a0, a1);
        std::array<float, 16> envelope{};
        SampleCurve16(event, w, a0, a1, envelope);
        const SegmentChoice choice = ChooseSourceSegment(*file, len, event.shape, seed, &event.intensity,
                                                         event.intensityScale, sync, &state.eventUses, &envelope,
                                                         state.projectUses);
        // The other three sources are drawn further down, so the name can use only the main stem
        // here.
        layer.name = NameDesignedLayer(state.keywordSets, file->stem, std::string_view(), m + 1);
        layer.filepath = file->path;
        layer.fileId = file->fileId;
        layer.sourceOffset = choice.offset;
        layer.sourceDuration = len;
        layer.audioSyncOffset = choice.syncOffset;
        // A contour layer covers its stretch of the curve. For other shapes the stretch gives only
        // the length, and the layer is placed so that its sync point falls on the event time.
        if (event.shape == kKindContour) {
            layer.startTime = start;
            layer.duration = len;
        } else {
            const float a = event.time - choice.syncOffset;
            layer.startTime = std::max(state.start, a);
            const float end = std::min(state.end, a + len);
            layer.duration = std::max(0.1f, end - layer.startTime);
            // When the start is cut at the event's start, the source offset moves on by the same
            // amount and the sync offset shrinks by it. With event time 10, sync offset 0.4 and
            // state.start 9.8, the layer would begin at 9.6; cutting 0.2 leaves a sync offset of
            // 0.2, which still lands on 10.
            if (a < layer.startTime) {
                layer.sourceOffset += layer.startTime - a;
                layer.audioSyncOffset = std::max(0.0f, choice.syncOffset - (layer.startTime - a));
            }
        }
        const float t = TransientScore(*file);
        layer.transient = t;
        float fi = 0.0f;
        float fo = 0.0f;
        // Taken from the final placement, which for shapes other than a contour can differ from a0
        // and a1.
        const float u0 = std::clamp((layer.startTime - state.start) / eventLength, 0.0f, 1.0f);
        const float u1 = std::clamp((layer.startTime + layer.duration - state.start) / eventLength, 0.0f, 1.0f);
        LayerFadeTimes(event, u0, u1, 0.05f, layer.duration, fi, fo);
        float shapedIn = 0.0f;
        float shapedOut = 0.0f;
        ShapeLayerEnvelope(event, state.start, *file, w, layer.startTime, layer.duration, shapedIn, shapedOut);
        // The longest of the three proposals wins. A transient score of 0 doubles the event's fade
        // time, and a score of 1 multiplies it by 3.5.
        layer.fadeIn = std::max({shapedIn, fi * (1.5f * t + 2.0f), choice.fadeIn});
        layer.fadeOut = std::max({shapedOut, fo * (1.5f * t + 2.0f), choice.fadeOut});
        CapFades(layer, (0.12f * t + 0.8f) * layer.duration);
        RecordPick(state, *file, choice.offset, len);

        AlloySource* sources[3] = {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv};
        for (AlloySource* source : sources) {
            const float ws = std::clamp(w + (NextBuildRandom(seed) - 0.5f) * spread * 0.5f, 0.0f, 1.0f);
            const std::vector<ScoredCandidate> entries = ScoreEventCandidates(
                state, ws, len, event.shape, state.keywordSets, 8, 0.5f, nullptr, -1.0f, 0, true);
            // The source stays unset when nothing was scored; the modulo below also needs at least
            // one entry.
            if (entries.empty()) continue;
            NextBuildRandom(seed);
            // The seed is advanced first and its upper bits then choose among at most the first
            // three entries.
            const std::size_t pick = (seed >> 16) % std::min<std::size_t>(3, entries.size());
            const LibraryFile& chosen = *entries[pick].file;
            const float length = std::min(chosen.duration, len);
            const float slack = chosen.duration - length;
            // The offset is random here, with no envelope matching as in the main pass. A file
            // without slack uses up no random number.
            const float offset = slack > 0.01f ? NextBuildRandom(seed) * slack : 0.0f;
            TakeSource(*source, chosen, offset, length);
            RecordUse(state, chosen, offset, length);
        }
        layer.stereo = event.stereo;
        state.project->results.push_back(std::move(layer));
    }
}

}  // namespace

void BuildAlloyLayers(EventBuildState& state) {
    // Cleared once for both passes, before anything is recorded; the extra pass hands these uses
    // to ChooseSourceSegment.
    state.eventUses.clear();
    const int32_t mainCount = BuildMainAlloyLayers(state);
    BuildExtraAlloyLayers(state, mainCount);
}
