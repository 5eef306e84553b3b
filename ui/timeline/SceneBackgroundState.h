#pragma once
// A scene's backgrounds without drawing: the Fill and Bed events linked to a scene with `sceneFill` set,
// the two blank ones the background popup adds, backgrounds made from saved recipes, and which recipes
// the popup offers. The popup itself (open for `sceneRecipeTarget`) is drawn by the scene lane; a removal
// chosen there goes through `pendingBackgroundRemoval` to the main window's next frame.
// UI thread only. Adding events takes the project mutex around the list change; loading a Bed's layers
// takes it inside the builder.

#include <cstdint>
#include <string>
#include <vector>

struct AppState;
struct Event;
struct EventPreset;
struct Project;

// The scene's background events, in event order.
std::vector<int32_t> SceneBackgroundEvents(const Project& project, int32_t scene);

// "Empty Fill" and "Empty Bed": one undo step, the blank background of that kind (3 Fill, 6 Bed) added to
// the scene, the project marked changed. Returns the new event's index, -1 (nothing done, no undo step)
// for a scene index out of range or another kind.
int32_t AddBlankSceneBackground(AppState& app, Project& project, int32_t scene, int32_t kind);

// The indices into `recipes` of the recipes of `kind`, in list order.
std::vector<int32_t> RecipesOfKind(const std::vector<EventPreset>& recipes, int32_t kind);

// Adds a background made from a recipe: one undo step; a Bed for a Bed recipe, else a Fill; the recipe's
// settings applied while the event keeps its scene's span (sync offset 0), link, crossfade, background flag and folder;
// named after the recipe. A Bed is locked and its layers are loaded now (the cache update is requested);
// a Fill is unlocked for the next build. The project is marked changed. Returns the event's index, -1 for
// a scene index out of range.
int32_t ApplySceneBackgroundRecipe(AppState& app, Project& project, int32_t scene, const EventPreset& recipe);
