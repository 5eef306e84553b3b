#pragma once
// The preview sound of each recipe: where it lies (beside the recipe, named from the recipe's name with
// "_preview.wav"), its deletion with the recipe, the sweep of previews whose recipe is gone, and the
// process-wide bake thread that makes a preview after each save (at most one at a time: a save joins the
// previous bake before it starts the next; the application joins it at exit). The preview-busy flag is
// set for the length of a bake; the sweep skips its work, and never removes a ".tmp" file, while it is set.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

struct EventPreset;

// The bake thread handle: empty at start-up, joinable once a bake was started and not yet joined.
std::thread& RecipePreviewThread();

// Set for the length of a bake.
std::atomic<bool>& RecipePreviewBusy();

// Joins the bake thread when it is joinable (never from the bake thread itself).
void JoinRecipePreviewThread();

// The folder of the recipe's file (else the Recipes folder) joined with RecipeFileStem(name) +
// "_preview.wav"; empty when the recipe has no file and there is no documents folder.
std::string RecipePreviewPath(const EventPreset& preset);
// The preview path is not empty and something exists there.
bool RecipePreviewExists(const EventPreset& preset);

// The stale-preview sweep after a recipe-list refresh: keeps "<stem>_preview" for every recipe of the
// list. Nothing while a bake runs.
void SyncRecipePreviews();
// In `folder` (nothing when it is empty or missing): removes every ".tmp" entry unless a bake runs, and
// every ".wav" whose stem ends with "_preview" and is not in `keep`. Other entries stay. Errors are
// logged and the sweep goes on.
void DeleteStalePreviewFiles(const std::set<std::string>& keep, const std::string& folder);

// Joins the previous bake, then starts a new bake thread on a shared copy of the recipe. False, with the
// system's reason in `error` (optional), when no thread could be made: then nothing is baked.
bool StartRecipePreviewBake(const EventPreset& preset, std::string* error = nullptr);
// The thread body: sets the busy flag, bakes, clears the flag.
void RecipePreviewThreadMain(std::shared_ptr<const EventPreset> preset);
// Builds the recipe once on a private project from the library, renders it on a private 48 kHz engine and
// writes the preview (RecipePreviewBake.h). Writes nothing, and an older preview stays, while a library scan
// runs, without a documents folder, when the build gives no layer (a Bed recipe) or the render is silent.
void BakeRecipePreview(const EventPreset& preset);
