#pragma once
// The Trace tab's rules that need no display: which of its four views shows, the two source pills (how
// they look, their tooltips and what a click does), the count line, the slice and work-area tests, the
// recipe chosen for new events (kept across frames and imports), the recipe preview and the two clear
// actions. UI thread only; the preview hands its samples to the audio thread through StartPreview.

#include <cstdint>
#include <string>
#include <vector>

#include "model/FixedText.h"

struct AppState;
struct AudioEngine;
struct EventPreset;
struct Project;
struct TraceEvent;

// The recipe chosen in the tab's combo. Its keywords live in AppState::traceRecipeKeywords.
struct TraceTabRecipe {
    int32_t selected = -1;  // index into RecipeList(); -1 none
    float weightCenter = 0.5f;
    bool notSpot = false;   // the chosen recipe is not a Spot: imported events become Blooms
    FixedText<512> libFilter;
    int32_t groupOverride = -1;
};
TraceTabRecipe& GetTraceTabRecipe();

// Kept at the slice level: keep-above keeps scores from level - 0.0001 up, keep-below up to level + 0.0001.
bool PassesSliceTest(const TraceEvent& event, float level, bool keepAbove);
// Inside the work area (ends included); every time passes while the work area is unset or empty.
bool PassesWorkArea(float time, float workIn, float workOut);

struct TraceSuggestionCounts {
    int32_t kept = 0;      // picture suggestions passing the slice test (0 without a valid result)
    int32_t listed = 0;    // entries of the shown list: kept picture suggestions and markers, by the filter
    int32_t accepted = 0;  // listed entries the user keeps
};
TraceSuggestionCounts CountTraceSuggestions(const AppState& app);

enum TraceTabView : int32_t {
    kTraceViewNothingRead = 1,
    kTraceViewReading = 2,
    kTraceViewNothingFound = 3,
    kTraceViewSuggestions = 4,
};
TraceTabView ChooseTraceTabView(const AppState& app, const TraceSuggestionCounts& counts);

// How a source pill shows: filled, with the check glyph, with its clear cross, and its tooltip (null none).
struct TracePill {
    bool active = false;
    bool check = false;
    bool clearable = false;
    const char* tooltip = nullptr;
};
TracePill PicturePillState(const AppState& app, bool videoLoaded);
TracePill MarkersPillState(const AppState& app);

// What a pill click asks of the tab beyond the filter change it makes itself.
enum TracePillAction : int32_t { kPillNothing, kPillOpenVideo, kPillImportMarkers };
TracePillAction ClickPicturePill(AppState& app, bool videoLoaded);
TracePillAction ClickMarkersPill(AppState& app);

// "%d  events" or "%d  markers imported", and the dimmed line under it.
std::string TraceCountLine(const AppState& app, const TraceSuggestionCounts& counts);
const char* TraceCountNote(const AppState& app);

// The combo's choice: -1 is "(none)" (no recipe, Spot events); a recipe index copies the recipe's weight
// centre, keywords, library filter and group override, and gives its weight centre to every kept picture
// suggestion and every kept marker.
void ChooseTraceRecipe(AppState& app, int32_t index);

// The recipe's baked preview: whether the engine's preview clip still plays, and the preview button's click
// (stops a playing preview, else reads the recipe's preview file and starts it). False when the file
// could not be read (the clip is then left as it was).
bool TracePreviewPlaying(const AudioEngine& engine);
bool ToggleRecipePreview(AudioEngine& engine, const EventPreset& recipe);
// Reads every frame of a mono sound file as floats, as many as the file holds whatever its header claims;
// empty when it cannot be read. A file that cannot be opened, and a read that fails part-way (a failing
// disk), fail with SoundFileReadStatus saying why: what came before the error is not the preview.
bool ReadPreviewSamples(const std::string& path, std::vector<float>* samples, int32_t* rate);

// The pills' clear crosses. Clearing the picture read cancels it and resets the result; clearing the
// markers also gives the timeline its earlier view back.
void ClearPictureSuggestions(AppState& app);
void ClearMarkerSuggestions(AppState& app, Project& project);
