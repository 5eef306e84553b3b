#pragma once
// Recipes (the saved settings of one event) and chains (a group of events saved together with their
// distances): the three records, the two process-wide lists that every recipe and chain menu reads, the
// two conversions between a recipe and an event, the two preset folders and the rule that turns a name
// into a file stem. The lists are touched by the UI thread only; an index into a list is valid until the
// next refresh (PresetLists.h).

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

// The saved recipes and chains, sorted by name without regard to ASCII letter case. Empty at start-up.
std::vector<EventPreset>& RecipeList();
std::vector<ChainPreset>& ChainList();

// Writes the recipe into an existing event: its settings, pinned-file lists (files without an id get
// theirs from the file-identity cache) and curves; a Clip recipe also its file (when it has one) and
// Clip fields and locks the event, any other recipe unlocks it. Time, gain, hero, Alloy, mute, folder,
// scene and user-shape fields are left as they are. The caller pushes the undo snapshot first.
void ApplyPresetToEvent(Event& event, const EventPreset& preset);
// A recipe of the event's settings, lists and curves (the Clip file and fields only for a Clip with a
// file); its name is empty and its gain 1.
EventPreset MakePresetFromEvent(const Event& event);

// <documents>/Recipes and <documents>/Chains; empty without a documents folder. Not created.
std::string RecipesFolderPath();
std::string ChainsFolderPath();

// The bytes of the name that are ASCII letters, digits, spaces, "-" or "_", in order; "recipe" when none
// is left. A chain's stem follows the same rule with "group" (ChainFileStem).
std::string RecipeFileStem(const char* name);
std::string ChainFileStem(const char* name);
