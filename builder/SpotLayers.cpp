// Spot layers: a stack of sounds on one hit, each aligned so that its onset falls on the event's time,
// spread in weight around the event's weight at its sync point, chosen by a search that relaxes level by
// level until something is found.

#include <algorithm>
#include <cmath>

#include "builder/BuildRandom.h"
#include "builder/EventBuildSteps.h"
#include "builder/LayerShaping.h"
#include "builder/SourceSegmentChoice.h"
#include "library/LibraryRecords.h"

namespace {

// The entries of one search level for a layer searched at jittered weight `w`.
std::vector<ScoredCandidate> SearchLevel(const EventBuildState& state, int32_t level, float w, float wanted, int32_t kind,
                                         float intensity) {
    static const std::vector<KeywordToken> kNoKeywords;
    if (level <= 1) {
        std::array<float, 5> bands{};
        const bool hasBands = AccumulatedBands(state, bands);
        const float target = DescriptorTarget(state);
        if (level == 0) {
            return ScoreEventCandidates(state, w, wanted, kind, state.keywordSets, 12, intensity,
                                        hasBands ? bands.data() : nullptr, target, state.pickCount, true);
        }
        // The raised weight first; the lowered one only when scoring found nothing at all.
        const float* profile = hasBands ? bands.data() : nullptr;
        std::vector<ScoredCandidate> entries =
            ScoreCandidates(*state.project, *state.candidates, std::clamp(w + 0.15f, 0.0f, 1.0f), wanted,
                            kind, state.keywordSets, 16, intensity, profile, target, state.pickCount,
                            &state.keywordMemo);
        if (entries.empty()) {
            entries = ScoreCandidates(*state.project, *state.candidates, std::clamp(w - 0.15f, 0.0f, 1.0f),
                                      wanted, kind, state.keywordSets, 16, intensity, profile, target,
                                      state.pickCount, &state.keywordMemo);
        }
        KeepScoredEntries(state, entries, true);
        return entries;
    }
    if (level == 2) {
        return ScoreEventCandidates(state, 0.5f, wanted, kind, kNoKeywords, 20, 0.5f, nullptr, -1.0f, 0,
                                    true);
    }
    if (level == 3) {
        std::vector<ScoredCandidate> entries =
            ScoreEventCandidates(state, 0.5f, wanted, kind, kNoKeywords, 20, 0.5f, nullptr, -1.0f, 0, false);
        // A file already in the event comes back only when it is well longer than the stretch it gave.
        std::erase_if(entries, [&state](const ScoredCandidate& entry) {
            for (const SoundUse& use : state.eventUses) {
                if (use.path == entry.file->path) return entry.file->duration <= 1.5f * use.sourceDuration;
            }
            return false;
        });
        return entries;
    }
    return ScoreEventCandidates(state, 0.5f, wanted, kind, kNoKeywords, 30, 0.5f, nullptr, -1.0f, 0, false);
}

}  // namespace

std::vector<ScoredCandidate> SearchCandidates(const EventBuildState& state, float weight, float wantedDuration,
                                              int32_t kind, float intensity) {
    std::vector<ScoredCandidate> entries;
    for (int32_t level = 0; level <= 4 && entries.empty(); ++level) {
        entries = SearchLevel(state, level, weight, wantedDuration, kind, intensity);
    }
    const Event& event = *state.event;
    if (!event.pinnedFiles.empty()) {
        std::erase_if(entries, [&event](const ScoredCandidate& e) { return EventHasPin(event, e.file->path); });
    }
    return entries;
}

void BuildSpotLayers(EventBuildState& state) {
    const Event& event = *state.event;
    uint32_t& seed = *state.seed;
    const float peak = *std::max_element(event.intensity.begin(), event.intensity.end()) * event.intensityScale;
    const int32_t k = std::clamp(IntensityLevel(peak), 1, std::max(1, std::min(state.layerCount, state.maxLayers)));
    if (state.pinCount >= k) return;
    const float w0 = EventWeightAt(event, EventSyncFraction(event));
    const float spread = std::clamp(event.spread, 0.0f, 1.0f);
    state.eventUses.clear();

    for (int32_t j = state.pinCount; j < k; ++j) {
        float w = w0;
        if (k > 1 && spread > 0.01f) {
            w = std::clamp(w0 + (static_cast<float>(j) / static_cast<float>(k - 1) - 0.5f) * spread * 0.5f, 0.0f, 1.0f);
        }
        LayerResult layer = NewEventLayer(state, w, j, 2);
        layer.customFades = true;
        layer.renderFlag = true;
        if (state.candidates->empty()) {
            MakePlaceholder(layer, "[Sketch] Spot");
        } else {
            const float jittered = JitterValue(w, event.pitchVariation, seed);
            const std::vector<ScoredCandidate> entries =
                SearchCandidates(state, jittered, event.duration, kKindSpot, peak);
            const LibraryFile* file = DrawCandidate(entries, seed);
            if (file == nullptr) continue;  // nothing at any level: no layer for this place
            TakeFile(layer, *file);
            const SegmentChoice choice = ChooseSourceSegment(*file, event.duration, kKindSpot, seed, nullptr, 1.0f, 0.5f,
                                                             &state.eventUses, nullptr, state.projectUses);
            layer.sourceOffset = choice.offset;
            layer.sourceDuration = choice.length;
            layer.audioSyncOffset = choice.syncOffset;
            // The sync point on the event's time, within 0.12 s around the event.
            const float a = event.time - choice.syncOffset;
            layer.startTime = std::max(state.start - 0.12f, a);
            const float end = std::min(state.end + 0.12f, a + choice.length);
            layer.duration = std::max(0.1f, end - layer.startTime);
            if (a < layer.startTime) {
                // The pre-roll is cut from the sound's head; the sync point stays on the event's time.
                layer.sourceOffset += layer.startTime - a;
                layer.audioSyncOffset = std::max(0.0f, choice.syncOffset - (layer.startTime - a));
            }
            const float d = layer.duration;
            layer.fadeIn = std::max(std::max(0.02f * d, 0.01f), choice.fadeIn);
            layer.fadeOut = std::max(std::max(0.04f * d, 0.03f), choice.fadeOut);
            const float sum = layer.fadeIn + layer.fadeOut;
            if (sum > 0.8f * d) {
                layer.fadeIn *= 0.8f * d / sum;
                layer.fadeOut *= 0.8f * d / sum;
            }
            ApplyPitchVariation(layer, event.pitchVariation, seed);
            RecordPick(state, *file, choice.offset, choice.length);
        }
        layer.stereo = event.stereo;
        FillLayerCurve(event, layer);
        state.project->results.push_back(std::move(layer));
    }
}
