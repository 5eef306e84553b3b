/*
 * Converts a recipe to its file text and back, and saves it. SaveRecipe passes the text builder to
 * SavePresetFile as a callback and starts the preview bake only once the file is written. Reading
 * goes through LoadPresetFile, which is given ParseRecipeText as its parser.
 */
#include "presets/RecipeFile.h"

#include <string>
#include <utility>

#include "app/AppState.h"
#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/Project.h"
#include "presets/PresetJson.h"
#include "presets/RecipePreview.h"

std::string RecipeFileText(const EventPreset& preset) {
    JsonWriter w;
    BeginPresetFile(w, "QuorvaneRecipe");
    JsonWriteStringValue(w, "name", preset.name.view());
    WritePresetSettings(w, preset, PresetFile::Recipe);
    if (preset.shape == kKindClip && !preset.pinnedFile.empty()) WriteClipMembers(w, preset, PresetFile::Recipe);
    if (!preset.libFilter.empty()) JsonWriteStringValue(w, "libFilter", preset.libFilter.view());
    if (!preset.pinnedFiles.empty()) {
        WriteStringLines(w, "pinnedFiles", preset.pinnedFiles);
        // The ids, and the identity arrays made from them, are written only beside a list of
        // files.
        if (!preset.pinnedFileIds.empty()) {
            WriteStringLines(w, "pinnedFileIds", preset.pinnedFileIds);
            WritePinnedIdentityArrays(w, preset.pinnedFileIds);
        }
        WriteBedLists(w, preset.bedLayerLoop, preset.bedLayerWeight);
    }
    WritePresetCurves(w, preset);
    w.out.append("\n}");
    return std::move(w.out);
}

std::string RecipeFilePath(const EventPreset& preset) {
    const std::string folder = RecipesFolderPath();
    if (folder.empty()) return std::string();
    return folder + "/" + RecipeFileStem(preset.name.c_str()) + ".qvrecipe";
}

PresetSaveResult SaveRecipe(const EventPreset& preset) {
    const std::string folder = RecipesFolderPath();
    if (folder.empty()) return PresetSaveResult();
    PresetSaveResult result = SavePresetFile(PresetFile::Recipe, folder, RecipeFilePath(preset), preset.name.view(),
                                             [&preset] { return RecipeFileText(preset); });
    if (!result.saved) return result;
    // The bake gets a copy that carries the path just written, because the preview is placed in
    // the folder of that path.
    EventPreset saved = preset;
    saved.path = result.path;
    std::string bakeError;
    // A bake that cannot start does not undo the save: `saved` stays true and the message becomes
    // a warning.
    if (!StartRecipePreviewBake(saved, &bakeError)) {
        result.message = "Recipe saved, but its preview could not be made: " + bakeError;
        GetAppState().ShowToast(result.message, 5.0f, ToastKind::Warning);
    }
    return result;
}

EventPreset ParseRecipeText(std::string_view text, const std::string& path, std::string* refusal) {
    EventPreset preset;
    JsonValue root;
    if (!ParsePresetHead(text, PresetFile::Recipe, path, refusal, preset, root)) return preset;
    ReadPresetSettings(root, preset);
    // Read after the shared settings because its default depends on the duration: 3 s without a
    // stored offset gives 1.5 s. The shape tested next comes from those settings too.
    preset.syncOffset = MemberFloat(root, "syncOffset", preset.duration * 0.5f);
    if (preset.shape == kKindClip) ReadClipMembers(root, preset, PresetFile::Recipe);
    ReadLibFilterAndCurves(root, preset);
    ReadPinnedLists(root, preset, true);
    return preset;
}

EventPreset LoadRecipe(const std::string& path, std::string* refusal) {
    return LoadPresetFile(path, refusal, &ParseRecipeText);
}
