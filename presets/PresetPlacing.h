#pragma once
// Placing a saved recipe or chain at the playhead, each as one undo step. A recipe becomes one event,
// selected alone in the Events tab; a chain becomes one event per step at the step's distance after the
// playhead, all in one new folder (a linked group when "chainsImportAsGroup" is on), selected together.
// Clip events are loaded and rendered at once so that they sound without a Build; a Bed recipe is loaded
// and handed to the "Loading bed…" job; every other event waits for the next Build. UI thread only: the
// project's recursive mutex is taken for the edits, the renderer takes the engine mutex itself.

#include <cstdint>

struct AppState;
struct ChainPreset;
struct Project;

// Places entry `index` of RecipeList at the playhead. An index outside the list does nothing (no undo step).
void PlaceRecipeAtPlayhead(int32_t index);
// Places entry `index` of ChainList at the playhead. An index outside the list does nothing.
void PlaceChainAtPlayhead(int32_t index);
// Adds the chain's events at `time` (the caller pushed the undo snapshot) and selects them; the first new
// event becomes primary. A chain without steps adds nothing and empties the selection.
void PlaceChainEvents(Project& project, AppState& app, const ChainPreset& chain, float time);
