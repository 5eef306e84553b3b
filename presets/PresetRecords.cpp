/*
 * Holds the two shared lists, copies settings between a recipe and an event in both directions,
 * and derives folder paths and file stems. The two conversions mirror each other, except that the
 * Clip parts are copied under slightly different conditions.
 */
#include "presets/PresetRecords.h"

#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "presets/PresetFields.h"

namespace {

std::string FileStem(const char* name, const char* fallback) {
    std::string stem;
    // A null name is treated like an empty one. "Door #2!" gives "Door 2", and "A/B" and "AB" both
    // give "AB", so different names can share a stem.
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
    CopyPresetSettings(event, preset);
    event.duration = preset.duration;
    event.syncOffset = preset.syncOffset;
    CopyPinnedLists(event, preset);
    // Runs after the lists are copied, since it fills in ids for the files they brought.
    AssignEventFileIds(event);
    event.hasPins = !event.pinnedFiles.empty();
    if (preset.shape != kKindClip) {
        event.locked = false;
        return;
    }
    // A Clip recipe without a file leaves the event's own file and id in place, but still pins and
    // locks the event.
    if (!preset.pinnedFile.empty()) {
        event.pinnedFile = preset.pinnedFile;
        event.pinnedFileId = preset.pinnedFileId;
    }
    event.hasPins = true;
    event.locked = true;
    CopyClipRegion(event, preset);
    event.clipWeight = preset.clipWeight;
}

EventPreset MakePresetFromEvent(const Event& event) {
    EventPreset preset;
    CopyPresetSettings(preset, event);
    preset.duration = event.duration;
    preset.syncOffset = event.syncOffset;
    CopyPinnedLists(preset, event);
    // Otherwise the Clip fields keep the record's defaults.
    if (event.shape == kKindClip && !event.pinnedFile.empty()) {
        preset.pinnedFile = event.pinnedFile;
        preset.pinnedFileId = event.pinnedFileId;
        CopyClipRegion(preset, event);
        preset.clipWeight = event.clipWeight;
    }
    return preset;
}

std::string RecipesFolderPath() { return DocumentsSubFolder("/Recipes"); }
std::string ChainsFolderPath() { return DocumentsSubFolder("/Chains"); }

std::string RecipeFileStem(const char* name) { return FileStem(name, "recipe"); }
std::string ChainFileStem(const char* name) { return FileStem(name, "group"); }
