#pragma once
// Applying a saved recipe to the inspected event: one undo snapshot, the recipe's settings with the
// event's time kept, its name remembered, and the layers a Clip or Bed recipe needs loaded at once.
// UI thread, in frames that hold the project mutex.

#include <cstdint>

struct AppState;
struct EventPreset;
struct Project;

void ApplyRecipeToEvent(AppState& app, Project& project, int32_t eventIndex, const EventPreset& recipe);
