// Scatter layers: the event cut into slices of about 0.06 s, each given random short hits, more where
// the event's intensity is higher, each hit with its own weight and length.

#include <algorithm>
#include <cmath>
#include <utility>

#include "builder/BuildRandom.h"
#include "builder/EventBuildSteps.h"
#include "builder/LayerShaping.h"
#include "builder/SourceSegmentChoice.h"
#include "library/LibraryRecords.h"

// Each hit becomes one layer appended to the project's results, whether or not a file was found
// for it. The seed is a reference into the state, so the draws advance the caller's sequence, and
// adding or reordering one changes the hits that follow.
void BuildScatterLayers(EventBuildState& state) {
    const Event& event = *state.event;
    uint32_t& seed = *state.seed;
    const float duration = event.duration;
    // Rounds down, so slices are usually a little longer than 0.06 s: 0.5 s gives 8 slices of
    // 0.0625 s. An event shorter than 0.06 s is one slice.
    const int32_t slices = std::max(1, static_cast<int32_t>(duration / 0.06f));
    const float q = duration / static_cast<float>(slices);
    const float base = std::clamp(0.08f * duration, 0.05f, 0.4f);
    const float spread = std::clamp(event.spread, 0.0f, 1.0f);
    // Bounds the whole event. With maxLayers 0 the cap is 0 and no hit is made, so the modulo by
    // maxLayers below never divides by zero.
    const int32_t cap = 12 * state.maxLayers;
    const float span = std::max(duration, 1e-6f);
    int32_t made = 0;
    state.eventUses.clear();

    for (int32_t s = 0; s < slices && made < cap; ++s) {
        const float us = (static_cast<float>(s) + 0.5f) / static_cast<float>(slices);
        const float i = CurveAt(event.intensity, us) * event.intensityScale;
        // A negative intensity has to be caught first, as pow with a fractional exponent would
        // give NaN. Intensity 1 over a 0.0625 s slice expects 1.875 hits.
        const float expected = i < 0.0f ? 0.0f : std::pow(i, 1.5f) * 30.0f * q;
        const float r = NextBuildRandom(seed);
        int32_t hits = static_cast<int32_t>(expected);
        // The fraction decides about one more hit: for 1.875 there is 1 hit, and a second when r
        // is below 0.875.
        if (expected - static_cast<float>(hits) > r) hits += 1;
        hits = std::min(hits, state.maxLayers);
        for (int32_t h = 0; h < hits && made < cap; ++h) {
            // Moves the hit around the slice's centre; the upper limit of 0.98 keeps its start
            // before the end of the event.
            const float u = std::clamp(us + (NextBuildRandom(seed) - 0.5f) * q / span, 0.0f, 0.98f);
            const float start = state.start + u * duration;
            const float w = std::clamp(EventWeightAt(event, u) + (NextBuildRandom(seed) - 0.5f) * spread * 0.6f, 0.0f, 1.0f);
            // Higher intensity shortens the hit: with i 1, a draw of 0.5 and base 0.16 it is 0.75
            // * 1.2 * 0.16 = 0.144 s.
            const float d = std::clamp((1.0f - 0.25f * i) * (0.6f + 1.2f * NextBuildRandom(seed)) * base, 0.04f, 0.6f);
            LayerResult layer = NewEventLayer(state, w, made % state.maxLayers, 2);
            layer.startTime = start;
            layer.duration = d;
            layer.fadeIn = 0.005f;
            layer.fadeOut = std::clamp(0.4f * d, 0.01f, 0.1f);
            if (state.candidates->empty()) {
                MakePlaceholder(layer, "[Sketch] Scatter");
            } else {
                const float jittered = JitterValue(w, event.pitchVariation, seed);
                std::vector<ScoredCandidate> entries =
                    ScoreCandidates(*state.project, *state.candidates, jittered, d, kKindScatter, state.keywordSets, 8,
                                    i, nullptr, DescriptorTarget(state), state.pickCount, &state.keywordMemo);
                // A cloud has more hits than most matches have files: once every match has sounded in the
                // event, the hit repeats one rather than falling silent.
                std::vector<ScoredCandidate> fresh = entries;
                // Filters a copy, so that entries is still whole for the fallback when nothing
                // fresh remains.
                KeepScoredEntries(state, fresh, true);
                if (fresh.empty()) {
                    KeepScoredEntries(state, entries, false);
                } else {
                    entries = std::move(fresh);
                }
                const LibraryFile* file = DrawCandidate(entries, seed);
                if (file == nullptr) {
                    layer.name = "(no match)";
                } else {
                    TakeFile(layer, *file);
                    const SegmentChoice choice = ChooseSourceSegment(*file, d, kKindScatter, seed, &event.intensity,
                                                                     event.intensityScale, 0.5f, &state.eventUses,
                                                                     nullptr, state.projectUses);
                    layer.sourceOffset = choice.offset;
                    layer.sourceDuration = choice.length;
                    layer.audioSyncOffset = choice.syncOffset;
                    ApplyPitchVariation(layer, event.pitchVariation, seed);
                    // Shifting up uses the source faster: at +12 semitones the segment lasts half
                    // its length. Shifts up to 0.01 semitones count as none.
                    const float pitched = std::fabs(layer.pitchVarShift) > 0.01f
                                              ? layer.sourceDuration / std::pow(2.0f, layer.pitchVarShift / 12.0f)
                                              : choice.length;
                    // Adds a tail of 15 percent, at most 0.08 s, but never runs past the audio the
                    // segment supplies: 0.144 s becomes 0.1656 s if the source allows.
                    layer.duration = std::min(d + std::min(0.08f, 0.15f * d), pitched);
                    RecordPick(state, *file, choice.offset, choice.length);
                }
            }
            layer.stereo = event.stereo;
            layer.hasIntGain = false;
            state.project->results.push_back(std::move(layer));
            // Placeholders and hits without a match count towards the cap too.
            made += 1;
        }
    }
}
