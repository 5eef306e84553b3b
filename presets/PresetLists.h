#pragma once
// Recipes (the saved settings of one event) and chains (a group of events saved together), the two
// process-wide lists of them that every recipe and chain menu reads, and placing one at the playhead.
// The lists are empty at start-up and are rebuilt whole by their refresh; an index into a list is valid
// until the next refresh. UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "model/Event.h"
#include "model/FixedText.h"

// One recipe.
struct EventPreset {
    FixedText<64> name;
    FixedText<256> keywords;
    int32_t shape = 1;
    int32_t intensityMode = 0;
    float duration = 2.0f;
    float syncOffset = 0.0f;
    float spread = 0.3f;
    float weightCenter = 0.5f;
    float intensityScale = 1.0f;
    float weightOffset = 0.0f;
    float alloyMorph = 1.0f;
    float pitchVariation = 0.0f;
    float reverbSend = -1.0f;
    float gain = 1.0f;
    int32_t fillLayers = 0;
    int32_t groupOverride = -1;
    uint8_t stereo = 0;
    FixedText<512> pinnedFile;
    std::string pinnedFileId;
    FixedText<512> libFilter;
    std::vector<std::string> pinnedFiles;
    std::vector<std::string> pinnedFileIds;
    std::vector<uint8_t> bedLayerLoop;
    std::vector<float> bedLayerWeight;
    float clipSourceOffset = 0.0f;
    float clipSourceDuration = 0.0f;
    float clipFadeIn = -1.0f;
    float clipFadeOut = -1.0f;
    float clipPitchRate = 1.0f;
    uint8_t clipReverse = 0;
    float clipWeight = -1.0f;
    Curve256 weight = FilledCurve(0.5f);
    Curve256 intensity = FilledCurve(0.5f);
    std::string path;

    static Curve256 FilledCurve(float value) {
        Curve256 curve;
        curve.fill(value);
        return curve;
    }
};

// One event of a chain.
struct ChainStep {
    EventPreset preset;
    float relTime = 0.0f;  // seconds from the chain's earliest event
    float syncOffset = 0.0f;
    uint8_t hero = 0;
    uint8_t alloy = 0;
};

// One chain.
struct ChainPreset {
    FixedText<64> name;
    std::vector<ChainStep> steps;
    std::string path;
};

// The saved recipes and chains, sorted by name.
std::vector<EventPreset>& RecipeList();
std::vector<ChainPreset>& ChainList();

// Rebuild each list from its folder under the documents folder ("Recipes": ".qvrecipe" and ".json"
// files; "Chains": ".qvchain" and ".json"), sorted by name without regard to ASCII letter case. Each
// file gives a record named by its "name" member (empty when it cannot be read) with its path; a
// recipe also takes its kind ("shape"). No documents folder, or no such folder: the list is empty.
void RefreshRecipeList();
void RefreshChainList();

// Places recipe `index` as a new event at the playhead (one undo step) and selects it. An index outside
// the list does nothing.
void PlaceRecipeAtPlayhead(int32_t index);
// Places the steps of chain `index` at the playhead, keeping their distances (one undo step), and
// selects them. An index outside the list does nothing.
void PlaceChainAtPlayhead(int32_t index);
