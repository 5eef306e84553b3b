#pragma once
// The recipe-preview bake's process-wide thread state: the thread that bakes a recipe's preview sound
// after a save (at most one at a time) and the flag that is set while a bake runs. Saving a recipe joins
// the previous bake before it starts the next; the application joins it at exit.

#include <atomic>
#include <thread>

// The bake thread handle: empty at start-up, joinable once a bake was started and not yet joined.
std::thread& RecipePreviewThread();

// Set for the length of a bake.
std::atomic<bool>& RecipePreviewBusy();

// Joins the bake thread when it is joinable (never from the bake thread itself).
void JoinRecipePreviewThread();
