#pragma once
// The working state of one event inside BuildEvent and the steps its kinds share: the layer budget,
// the scored and drawn picks, and the records of what was picked. Each kind's branch (SpotLayers.cpp,
// FillLayers.cpp, ScatterLayers.cpp) appends its layers to the project through this state.
//
// Everything here runs inside one BuildEvent call, under the project mutex the call holds (or the
// caller's own arrangement), on the call's thread; the state lives only as long as the event's build.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "builder/Scoring.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

struct LibraryFile;

// Layers an event may make: min(fillLayers, 24) for a Fill with fillLayers set, else 8.
int32_t EventMaxLayers(const Event& event);
// How many layers the event asks for: 3 or 4 (by peak intensity) plus up to 3 by spread, half again for
// a hero, at most `maxLayers`; a Fill with fillLayers set asks for at least that many.
int32_t EventLayerCount(const Event& event, int32_t maxLayers);
// Where in the event the sync point lies (0..1; 0.5 for an event without length).
float EventSyncFraction(const Event& event);

struct EventBuildState {
    Project* project = nullptr;
    Event* event = nullptr;
    int32_t eventIndex = 0;
    uint32_t* seed = nullptr;               // the call's generator state
    uint32_t fillSeed = 0;                  // the call's first state, for the Fill draws
    int32_t* fillDraws = nullptr;           // Fill draws made by the call so far
    float start = 0.0f;                     // time - syncOffset
    float end = 0.0f;                       // start + duration
    std::vector<KeywordToken> keywordSets;
    int32_t group = 0;
    int32_t maxLayers = 8;
    int32_t layerCount = 3;
    int32_t pinCount = 0;
    const std::vector<const LibraryFile*>* candidates = nullptr;
    // How the candidates matched the keyword sets, for the event's later scoring calls.
    mutable KeywordMatchMemo keywordMemo;
    std::array<float, 5> occupiedBands = {};
    std::vector<SoundUse> eventUses;
    std::vector<SoundUse>* projectUses = nullptr;
    // Accumulated over the event's picks: their bands, descriptor scores and count.
    std::array<float, 5> pickedBands = {};
    float descriptorSum = 0.0f;
    int32_t pickCount = 0;
};

// The band profile scoring sees: the occupied bands plus the picks' bands; false (absent) when all five
// are at most 0.01.
bool AccumulatedBands(const EventBuildState& state, std::array<float, 5>& out);
// The mean descriptor score of the picks, -1 before the first.
float DescriptorTarget(const EventBuildState& state);

// ScoreCandidates over the event's candidates; with `repetition` each score times RepetitionFactor;
// entries at or below 0 removed; the rest best first (equal scores in their order).
std::vector<ScoredCandidate> ScoreEventCandidates(const EventBuildState& state, float weight, float wantedDuration,
                                                  int32_t kind, const std::vector<KeywordToken>& keywordSets,
                                                  int32_t maxCount, float intensity, const float* bands,
                                                  float descriptorTarget, int32_t descriptorCount, bool repetition);
// The same treatment of entries scored elsewhere: repetition factor, removal at or below 0, best first.
void KeepScoredEntries(const EventBuildState& state, std::vector<ScoredCandidate>& entries, bool repetition);
// The roulette over sorted entries: one draw from the call's generator when there are two or more
// entries with a positive score sum, else the first entry. Null for no entries.
const LibraryFile* DrawCandidate(const std::vector<ScoredCandidate>& entries, uint32_t& seed);
// Records a use of the file in the event's and the project's lists.
void RecordUse(EventBuildState& state, const LibraryFile& file, float sourceOffset, float sourceDuration);
// Records a pick: the use, and the file's bands and descriptor score in the event's accumulators.
void RecordPick(EventBuildState& state, const LibraryFile& file, float sourceOffset, float sourceDuration);
// A new layer of the event at its start and length with the given weight, ordinal and processing mode.
LayerResult NewEventLayer(const EventBuildState& state, float weight, int32_t ordinal, int32_t procMode);
// The layer takes the file's stem, path and id.
void TakeFile(LayerResult& layer, const LibraryFile& file);
// A layer without a library (the event has no candidates): named `name`, placeholder set.
void MakePlaceholder(LayerResult& layer, std::string_view name);

// The search of Spot, Bloom and Contour layers: five levels, each relaxing the last (weight ± 0.15, then
// no keywords, then files the event already uses when they are well longer than that use, then any),
// until one keeps an entry; the event's pins removed; best first.
std::vector<ScoredCandidate> SearchCandidates(const EventBuildState& state, float weight, float wantedDuration,
                                              int32_t kind, float intensity);

// The event's pinned files as layers (none when the event has no candidates); sets pinCount.
void AddPinnedLayers(EventBuildState& state);
void BuildSpotLayers(EventBuildState& state);
void BuildFillLayers(EventBuildState& state);
void BuildScatterLayers(EventBuildState& state);
// Bloom and Contour swells over the intensity curve ("[Sketch] Wash" without candidates).
void BuildWashLayers(EventBuildState& state);
// Alloy layers of a Spot, Bloom or Contour event: one to three across its weight range, each from four
// sounds, then extra ones on its loud stretches ("[Sketch] Alloy" without candidates).
void BuildAlloyLayers(EventBuildState& state);
