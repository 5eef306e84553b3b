/*
 * Finds a scene's background events and adds new ones, blank or shaped by a saved recipe. Both
 * adding paths check the scene index first, push the undo snapshot, append the event through one
 * locked helper and then mark the project dirty. The recipe path also lays the recipe over the
 * blank event, puts back the fields that tie it to its scene, and for a Bed loads the layers and
 * flags the render cache as stale.
 */
#include "ui/timeline/SceneBackgroundState.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/AppState.h"
#include "builder/RenderCache.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Scenes.h"
#include "model/Undo.h"
#include "presets/PresetLists.h"

namespace {

bool SceneValid(const Project& project, int32_t scene) {
    return scene >= 0 && scene < static_cast<int32_t>(project.scenes.size());
}

int32_t AddBackground(Project& project, int32_t scene, int32_t kind) {
    // The mutex is recursive, so a caller that already holds it on this thread can come in here
    // without a deadlock.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    return kind == kKindBed ? AddSceneBedEvent(project, scene) : AddSceneFillEvent(project, scene);
}

}  // namespace

std::vector<int32_t> SceneBackgroundEvents(const Project& project, int32_t scene) {
    std::vector<int32_t> out;
    for (size_t e = 0; e < project.events.size(); ++e) {
        const Event& event = project.events[e];
        // The link alone is not enough: other events can be linked to a scene too, and sceneFill
        // is what marks a background.
        if (event.sceneFill && event.sceneLink == scene) out.push_back(static_cast<int32_t>(e));
    }
    return out;
}

int32_t AddBlankSceneBackground(AppState& app, Project& project, int32_t scene, int32_t kind) {
    if (!SceneValid(project, scene) || (kind != kKindFill && kind != kKindBed)) return -1;
    PushUndo();
    const int32_t index = AddBackground(project, scene, kind);
    app.projectDirty = true;
    return index;
}

std::vector<int32_t> RecipesOfKind(const std::vector<EventPreset>& recipes, int32_t kind) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < recipes.size(); ++i) {
        // The result holds positions in the full list: shapes 3, 6, 3 with kind 3 give 0 and 2.
        if (recipes[i].shape == kind) out.push_back(static_cast<int32_t>(i));
    }
    return out;
}

int32_t ApplySceneBackgroundRecipe(AppState& app, Project& project, int32_t scene, const EventPreset& recipe) {
    if (!SceneValid(project, scene)) return -1;
    PushUndo();
    const bool bed = recipe.shape == kKindBed;
    const int32_t index = AddBackground(project, scene, bed ? kKindBed : kKindFill);
    if (index < 0) return -1;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        Event& event = project.events[static_cast<size_t>(index)];
        // What makes the event this scene's background survives the recipe.
        const float time = event.time;
        const float duration = event.duration;
        const float syncOffset = event.syncOffset;
        const int32_t link = event.sceneLink;
        const int32_t crossfade = event.sceneCrossfade;
        const bool fill = event.sceneFill;
        const auto folder = event.folder;
        ApplyPresetToEvent(event, recipe);
        event.time = time;
        event.duration = duration;
        event.syncOffset = syncOffset;  // a recipe's sync offset would move the body, and a Bed's layers, off the scene
        event.sceneLink = link;
        event.sceneCrossfade = crossfade;
        event.sceneFill = fill;
        event.folder = folder;
        event.presetName.Set(recipe.name.view());
        event.locked = bed;
    }
    if (bed) {
        LoadBedEventResults(project, index);
        // The release store makes the writes above visible to a thread that reads the flag with
        // acquire ordering.
        app.busyJob.renderCacheStale.store(true, std::memory_order_release);
    }
    app.projectDirty = true;
    return index;
}
