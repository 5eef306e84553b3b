#include "presets/RecipeFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/Project.h"
#include "presets/PresetJson.h"
#include "presets/RecipePreview.h"

namespace {

void WriteClipMembers(JsonWriter& w, const EventPreset& preset) {
    JsonWriteStringValue(w, "pinnedFile", preset.pinnedFile.view());
    if (!preset.pinnedFileId.empty()) JsonWriteStringValue(w, "pinnedFileId", preset.pinnedFileId);
    JsonWriteFloat(w, "clipSourceOffset", preset.clipSourceOffset);
    JsonWriteFloat(w, "clipSourceDuration", preset.clipSourceDuration);
    JsonWriteFloat(w, "clipFadeIn", preset.clipFadeIn);
    JsonWriteFloat(w, "clipFadeOut", preset.clipFadeOut);
    if (std::fabs(preset.clipPitchRate - 1.0f) > 0.001f) JsonWriteFloat(w, "clipPitchRate", preset.clipPitchRate, 1.0f);
    if (preset.clipReverse != 0) JsonWriteBool(w, "clipReverse", true);
    if (preset.clipWeight >= 0.0f) JsonWriteFloat(w, "clipWeight", preset.clipWeight);
}

void ReadClipMembers(const JsonValue& root, EventPreset& preset) {
    const std::string_view file = MemberText(root, "pinnedFile");
    if (!preset.pinnedFile.SetWhole(file)) {
        std::fprintf(stderr, "[Presets] a Clip file path longer than %zu bytes was left out\n",
                     preset.pinnedFile.maxLength());
    }
    preset.pinnedFileId = std::string(MemberText(root, "pinnedFileId"));
    if (preset.pinnedFileId.empty() && !preset.pinnedFile.empty()) {
        preset.pinnedFileId = IdentifyFile(GetFileIdentityCache(), std::string(preset.pinnedFile.view())).id;
    }
    // Files of older versions kept the Clip region under "place…" keys.
    const auto number = [&root](const char* key, const char* legacy, float fallback) {
        if (MemberIsNumber(root, key) || legacy == nullptr) return MemberFloat(root, key, fallback);
        return MemberFloat(root, legacy, fallback);
    };
    preset.clipSourceOffset = number("clipSourceOffset", "placeSourceOffset", 0.0f);
    preset.clipSourceDuration = number("clipSourceDuration", "placeSourceDuration", 0.0f);
    preset.clipFadeIn = number("clipFadeIn", "placeFadeIn", -1.0f);
    preset.clipFadeOut = number("clipFadeOut", "placeFadeOut", -1.0f);
    preset.clipPitchRate = number("clipPitchRate", nullptr, 1.0f);
    preset.clipReverse = JsonGetBool(JsonObjectGet(root, "clipReverse"), false) ? 1 : 0;
    preset.clipWeight = number("clipWeight", nullptr, -1.0f);
}

// The "name" member of an existing file, or nothing when there is no file to read.
bool ExistingFileName(const std::string& path, std::string& name) {
    std::string text;
    if (!FileIsReadable(path) || !ReadWholeFile(path, text)) return false;
    name = std::string(MemberText(JsonParseDocument(text), "name"));
    return true;
}

PresetSaveResult Refuse(PresetSaveResult result, std::string message) {
    result.saved = false;
    result.message = std::move(message);
    GetAppState().ShowToast(result.message, 5.0f, ToastKind::Error);
    return result;
}

}  // namespace

std::string RecipeFileText(const EventPreset& preset) {
    JsonWriter w;
    BeginPresetFile(w, "QuorvaneRecipe");
    JsonWriteStringValue(w, "name", preset.name.view());
    JsonWriteStringValue(w, "keywords", preset.keywords.view());
    JsonWriteInt(w, "shape", preset.shape);
    JsonWriteInt(w, "intensityMode", preset.intensityMode);
    JsonWriteFloat(w, "duration", preset.duration);
    JsonWriteFloat(w, "syncOffset", preset.syncOffset);
    JsonWriteFloat(w, "spread", preset.spread);
    JsonWriteFloat(w, "weightCenter", preset.weightCenter);
    JsonWriteFloat(w, "intensityScale", preset.intensityScale);
    JsonWriteFloat(w, "weightOffset", preset.weightOffset);
    JsonWriteFloat(w, "alloyMorph", preset.alloyMorph);
    if (preset.pitchVariation > 0.001f) JsonWriteFloat(w, "pitchVariation", preset.pitchVariation);
    JsonWriteFloat(w, "reverbSend", preset.reverbSend, -1.0f);
    JsonWriteInt(w, "fillLayers", preset.fillLayers);
    JsonWriteInt(w, "groupOverride", preset.groupOverride);
    JsonWriteBool(w, "stereo", preset.stereo != 0);
    if (preset.shape == kKindClip && !preset.pinnedFile.empty()) WriteClipMembers(w, preset);
    if (!preset.libFilter.empty()) JsonWriteStringValue(w, "libFilter", preset.libFilter.view());
    if (!preset.pinnedFiles.empty()) {
        WriteStringLines(w, "pinnedFiles", preset.pinnedFiles);
        if (!preset.pinnedFileIds.empty()) {
            WriteStringLines(w, "pinnedFileIds", preset.pinnedFileIds);
            WritePinnedIdentityArrays(w, preset.pinnedFileIds);
        }
        WriteBedLists(w, preset.bedLayerLoop, preset.bedLayerWeight);
    }
    JsonWriteCurve256(w, "weight", preset.weight.data());
    JsonWriteCurve256(w, "intensity", preset.intensity.data());
    w.out.append("\n}");
    return std::move(w.out);
}

std::string RecipeFilePath(const EventPreset& preset) {
    const std::string folder = RecipesFolderPath();
    if (folder.empty()) return std::string();
    return folder + "/" + RecipeFileStem(preset.name.c_str()) + ".qvrecipe";
}

PresetSaveResult SaveRecipe(const EventPreset& preset) {
    PresetSaveResult result;
    const std::string folder = RecipesFolderPath();
    if (folder.empty()) return result;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Refuse(result, "Couldn't save the recipe: " + error.message());
    result.path = RecipeFilePath(preset);
    std::string existing;
    if (ExistingFileName(result.path, existing) && existing != preset.name.view()) {
        return Refuse(result, "A recipe named \"" + existing + "\" already uses that file name \xE2\x80\x94 choose another name");
    }
    std::string reason;
    if (!WriteFileAtomic(result.path, RecipeFileText(preset), &reason)) {
        return Refuse(result, "Couldn't save the recipe: " + reason);
    }
    result.saved = true;
    EventPreset saved = preset;
    saved.path = result.path;
    std::string bakeError;
    if (!StartRecipePreviewBake(saved, &bakeError)) {
        result.message = "Recipe saved, but its preview could not be made: " + bakeError;
        GetAppState().ShowToast(result.message, 5.0f, ToastKind::Warning);
    }
    return result;
}

EventPreset ParseRecipeText(std::string_view text, const std::string& path, std::string* refusal) {
    EventPreset preset;
    preset.path = path;
    std::string refused;
    const JsonValue root = ParsePresetDocument(text, "recipe", path, refused);
    if (refusal != nullptr) *refusal = refused;
    if (!refused.empty()) return preset;
    CheckPresetVersion(root, "Recipe", path);
    preset.name.Set(MemberText(root, "name"));
    preset.keywords.Set(MemberText(root, "keywords"));
    preset.shape = MemberInt(root, "shape", 1, 0, 6);
    preset.intensityMode = MemberInt(root, "intensityMode", 0, 0, 2);
    preset.duration = MemberFloat(root, "duration", 2.0f);
    preset.syncOffset = MemberFloat(root, "syncOffset", preset.duration * 0.5f);
    preset.spread = MemberFloat(root, "spread", 0.3f);
    preset.weightCenter = MemberFloat(root, "weightCenter", 0.5f);
    preset.intensityScale = MemberFloat(root, "intensityScale", 1.0f);
    preset.weightOffset = MemberFloat(root, "weightOffset", 0.0f);
    preset.alloyMorph = MemberFloat(root, "alloyMorph", 0.35f);
    preset.pitchVariation = std::clamp(MemberFloat(root, "pitchVariation", 0.0f), 0.0f, 1.0f);
    preset.reverbSend = MemberFloat(root, "reverbSend", -1.0f);
    preset.gain = MemberFloat(root, "gain", 1.0f);
    preset.fillLayers = MemberInt(root, "fillLayers", 0, 0, 24);
    preset.groupOverride = JsonGetInt(JsonObjectGet(root, "groupOverride"), -1);
    preset.stereo = JsonGetBool(JsonObjectGet(root, "stereo"), false) ? 1 : 0;
    if (preset.shape == kKindClip) ReadClipMembers(root, preset);
    if (!preset.libFilter.SetWhole(MemberText(root, "libFilter"))) {
        std::fprintf(stderr, "[Presets] a library filter longer than %zu bytes was left out\n",
                     preset.libFilter.maxLength());
    }
    ReadPinnedLists(root, preset, true);
    ReadCurve256(JsonObjectGet(root, "weight"), preset.weight);
    ReadCurve256(JsonObjectGet(root, "intensity"), preset.intensity);
    return preset;
}

EventPreset LoadRecipe(const std::string& path, std::string* refusal) {
    if (refusal != nullptr) refusal->clear();
    std::string text;
    if (!ReadWholeFile(path, text)) {
        EventPreset preset;
        preset.path = path;
        return preset;
    }
    return ParseRecipeText(text, path, refusal);
}
