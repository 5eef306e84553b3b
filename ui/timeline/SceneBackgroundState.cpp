#include "ui/timeline/SceneBackgroundState.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "app/AppState.h"
#include "builder/RenderCache.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "model/Project.h"
#include "model/Scenes.h"
#include "model/Undo.h"
#include "presets/PresetLists.h"

namespace {

bool SceneValid(const Project& project, int32_t scene) {
    return scene >= 0 && scene < static_cast<int32_t>(project.scenes.size());
}

int32_t AddBackground(Project& project, int32_t scene, int32_t kind) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    return kind == kKindBed ? AddSceneBedEvent(project, scene) : AddSceneFillEvent(project, scene);
}

std::vector<std::string> ReadStrings(const JsonValue& array) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < JsonArraySize(array); ++i) out.emplace_back(JsonArrayAt(array, i).text());
    return out;
}

}  // namespace

std::vector<int32_t> SceneBackgroundEvents(const Project& project, int32_t scene) {
    std::vector<int32_t> out;
    for (size_t e = 0; e < project.events.size(); ++e) {
        const Event& event = project.events[e];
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
        ApplyRecipeFileToEvent(event, recipe.path);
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
        app.busyJob.renderCacheStale.store(true, std::memory_order_release);
    }
    app.projectDirty = true;
    return index;
}

bool ApplyRecipeFileToEvent(Event& event, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const JsonValue root = JsonParseDocument(text);
    if (!JsonHasKey(root, "name")) return false;
    const auto get = [&root](const char* key) -> const JsonValue& { return JsonObjectGet(root, key); };
    event.keywords.Set(get("keywords").text());
    event.shape = std::clamp(JsonGetInt(get("shape"), event.shape), 0, kKindCount - 1);
    event.intensityMode = JsonGetInt(get("intensityMode"), event.intensityMode);
    event.duration = JsonGetFloat(get("duration"), event.duration);
    event.syncOffset = JsonGetFloat(get("syncOffset"), event.syncOffset);
    event.spread = JsonGetFloat(get("spread"), event.spread);
    event.weightCenter = JsonGetFloat(get("weightCenter"), event.weightCenter);
    event.intensityScale = JsonGetFloat(get("intensityScale"), event.intensityScale);
    event.weightOffset = JsonGetFloat(get("weightOffset"), event.weightOffset);
    event.alloyMorph = JsonGetFloat(get("alloyMorph"), event.alloyMorph);
    event.pitchVariation = JsonGetFloat(get("pitchVariation"), 0.0f);
    event.reverbSend = JsonGetFloat(get("reverbSend"), event.reverbSend);
    event.fillLayers = JsonGetInt(get("fillLayers"), event.fillLayers);
    event.groupOverride = JsonGetInt(get("groupOverride"), event.groupOverride);
    event.stereo = JsonGetBool(get("stereo"), event.stereo);
    SetEventLibFilter(event, get("libFilter").text(), nullptr);
    event.pinnedFiles = ReadStrings(get("pinnedFiles"));
    event.pinnedFileIds = ReadStrings(get("pinnedFileIds"));
    event.hasPins = !event.pinnedFiles.empty();
    event.bedLayerLoop.clear();
    for (int32_t i = 0; i < JsonArraySize(get("bedLayerLoop")); ++i) {
        event.bedLayerLoop.push_back(JsonGetInt(JsonArrayAt(get("bedLayerLoop"), i), 0) != 0 ? 1 : 0);
    }
    event.bedLayerWeight.clear();
    for (int32_t i = 0; i < JsonArraySize(get("bedLayerWeight")); ++i) {
        event.bedLayerWeight.push_back(JsonGetFloat(JsonArrayAt(get("bedLayerWeight"), i), -1.0f));
    }
    if (JsonHasKey(root, "weight")) ReadCurve256(get("weight"), event.weight);
    if (JsonHasKey(root, "intensity")) ReadCurve256(get("intensity"), event.intensity);
    event.locked = false;
    if (event.shape == kKindClip && JsonHasKey(root, "pinnedFile")) {
        SetEventPinnedFile(event, get("pinnedFile").text(), nullptr);
        event.pinnedFileId = std::string(get("pinnedFileId").text());
        event.clipSourceOffset = JsonGetFloat(get("clipSourceOffset"), event.clipSourceOffset);
        event.clipSourceDuration = JsonGetFloat(get("clipSourceDuration"), event.clipSourceDuration);
        event.clipFadeIn = JsonGetFloat(get("clipFadeIn"), event.clipFadeIn);
        event.clipFadeOut = JsonGetFloat(get("clipFadeOut"), event.clipFadeOut);
        event.clipPitchRate = JsonGetFloat(get("clipPitchRate"), 1.0f);
        event.clipReverse = JsonGetBool(get("clipReverse"), false);
        event.clipWeight = JsonGetFloat(get("clipWeight"), -1.0f);
        event.locked = true;
    }
    return true;
}
