#include "presets/PresetRecords.h"

#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/Project.h"

namespace {

std::string FileStem(const char* name, const char* fallback) {
    std::string stem;
    for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
        const char c = *p;
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                          c == '-' || c == '_';
        if (kept) stem += c;
    }
    return stem.empty() ? std::string(fallback) : stem;
}

std::string DocumentsSubFolder(const char* sub) {
    const std::string docs = GetDocumentsDir();
    return docs.empty() ? std::string() : docs + sub;
}

}  // namespace

std::vector<EventPreset>& RecipeList() {
    static std::vector<EventPreset> list;
    return list;
}

std::vector<ChainPreset>& ChainList() {
    static std::vector<ChainPreset> list;
    return list;
}

void ApplyPresetToEvent(Event& event, const EventPreset& preset) {
    event.presetName = preset.name;
    event.keywords = preset.keywords;
    event.shape = preset.shape;
    event.intensityMode = preset.intensityMode;
    event.duration = preset.duration;
    event.syncOffset = preset.syncOffset;
    event.spread = preset.spread;
    event.weightCenter = preset.weightCenter;
    event.intensityScale = preset.intensityScale;
    event.weightOffset = preset.weightOffset;
    event.alloyMorph = preset.alloyMorph;
    event.pitchVariation = preset.pitchVariation;
    event.reverbSend = preset.reverbSend;
    event.fillLayers = preset.fillLayers;
    event.groupOverride = preset.groupOverride;
    event.stereo = preset.stereo != 0;
    event.libFilter = preset.libFilter;
    event.pinnedFiles = preset.pinnedFiles;
    event.pinnedFileIds = preset.pinnedFileIds;
    event.bedLayerLoop = preset.bedLayerLoop;
    event.bedLayerWeight = preset.bedLayerWeight;
    AssignEventFileIds(event);
    event.hasPins = !event.pinnedFiles.empty();
    event.weight = preset.weight;
    event.intensity = preset.intensity;
    if (preset.shape != kKindClip) {
        event.locked = false;
        return;
    }
    if (!preset.pinnedFile.empty()) {
        event.pinnedFile = preset.pinnedFile;
        event.pinnedFileId = preset.pinnedFileId;
    }
    event.hasPins = true;
    event.locked = true;
    event.clipSourceOffset = preset.clipSourceOffset;
    event.clipSourceDuration = preset.clipSourceDuration;
    event.clipFadeIn = preset.clipFadeIn;
    event.clipFadeOut = preset.clipFadeOut;
    event.clipPitchRate = preset.clipPitchRate;
    event.clipReverse = preset.clipReverse != 0;
    event.clipWeight = preset.clipWeight;
}

EventPreset MakePresetFromEvent(const Event& event) {
    EventPreset preset;
    preset.keywords = event.keywords;
    preset.shape = event.shape;
    preset.intensityMode = event.intensityMode;
    preset.duration = event.duration;
    preset.syncOffset = event.syncOffset;
    preset.spread = event.spread;
    preset.weightCenter = event.weightCenter;
    preset.intensityScale = event.intensityScale;
    preset.weightOffset = event.weightOffset;
    preset.alloyMorph = event.alloyMorph;
    preset.pitchVariation = event.pitchVariation;
    preset.reverbSend = event.reverbSend;
    preset.fillLayers = event.fillLayers;
    preset.groupOverride = event.groupOverride;
    preset.stereo = event.stereo ? 1 : 0;
    preset.libFilter = event.libFilter;
    preset.pinnedFiles = event.pinnedFiles;
    preset.pinnedFileIds = event.pinnedFileIds;
    preset.bedLayerLoop = event.bedLayerLoop;
    preset.bedLayerWeight = event.bedLayerWeight;
    if (event.shape == kKindClip && !event.pinnedFile.empty()) {
        preset.pinnedFile = event.pinnedFile;
        preset.pinnedFileId = event.pinnedFileId;
        preset.clipSourceOffset = event.clipSourceOffset;
        preset.clipSourceDuration = event.clipSourceDuration;
        preset.clipFadeIn = event.clipFadeIn;
        preset.clipFadeOut = event.clipFadeOut;
        preset.clipPitchRate = event.clipPitchRate;
        preset.clipReverse = event.clipReverse ? 1 : 0;
        preset.clipWeight = event.clipWeight;
    }
    preset.weight = event.weight;
    preset.intensity = event.intensity;
    return preset;
}

std::string RecipesFolderPath() { return DocumentsSubFolder("/Recipes"); }
std::string ChainsFolderPath() { return DocumentsSubFolder("/Chains"); }

std::string RecipeFileStem(const char* name) { return FileStem(name, "recipe"); }
std::string ChainFileStem(const char* name) { return FileStem(name, "group"); }
