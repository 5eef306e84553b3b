#include "presets/PresetLists.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "ui/timeline/SelectionState.h"

namespace {

// A new event of the recipe's kind at `time`, with the recipe's timing, keywords and curves.
int32_t AddPresetEvent(Project& project, const EventPreset& preset, float time, float syncOffset) {
    const int32_t kind = std::clamp(preset.shape, 0, kKindCount - 1);
    const int32_t index = AddEvent(project, time, kind, preset.weightCenter);
    if (index < 0) return index;
    Event& event = project.events[static_cast<size_t>(index)];
    event.duration = preset.duration;
    event.syncOffset = syncOffset;
    event.spread = preset.spread;
    event.intensityScale = preset.intensityScale;
    event.weightOffset = preset.weightOffset;
    event.intensityMode = preset.intensityMode;
    event.reverbSend = preset.reverbSend;
    event.keywords.Set(preset.keywords.view());
    event.weight = preset.weight;
    event.intensity = preset.intensity;
    return index;
}

// The files of `folder` with one of the two extensions (compared exactly), in the order of the listing.
std::vector<std::string> PresetFiles(const std::string& folder, const char* extension) {
    std::vector<std::string> files;
    if (folder.empty()) return files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string ext = it->path().extension().string();
        if (ext == extension || ext == ".json") files.push_back(it->path().string());
    }
    return files;
}

// The "name" member of a preset file (empty when the file cannot be read or has none) and its "shape",
// the recipe's kind (1 when missing; clamped to 0..6).
std::string PresetFileName(const std::string& path, int32_t* kind = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const JsonValue root = JsonParseDocument(text);
    if (kind) *kind = std::clamp(JsonGetInt(JsonObjectGet(root, "shape"), 1), 0, kKindCount - 1);
    return std::string(JsonObjectGet(root, "name").text());
}

bool NameLess(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) < lower(y);
    });
}

std::string PresetFolder(const char* sub) {
    const std::string docs = GetDocumentsDir();
    return docs.empty() ? std::string() : docs + sub;
}

}  // namespace

void RefreshRecipeList() {
    std::vector<EventPreset>& list = RecipeList();
    list.clear();
    for (const std::string& path : PresetFiles(PresetFolder("/Recipes"), ".qvrecipe")) {
        EventPreset& preset = list.emplace_back();
        preset.name.Set(PresetFileName(path, &preset.shape));
        preset.path = path;
    }
    std::sort(list.begin(), list.end(),
              [](const EventPreset& a, const EventPreset& b) { return NameLess(a.name.view(), b.name.view()); });
}

void RefreshChainList() {
    std::vector<ChainPreset>& list = ChainList();
    list.clear();
    for (const std::string& path : PresetFiles(PresetFolder("/Chains"), ".qvchain")) {
        ChainPreset& chain = list.emplace_back();
        chain.name.Set(PresetFileName(path));
        chain.path = path;
    }
    std::sort(list.begin(), list.end(),
              [](const ChainPreset& a, const ChainPreset& b) { return NameLess(a.name.view(), b.name.view()); });
}

std::vector<EventPreset>& RecipeList() {
    static std::vector<EventPreset> list;
    return list;
}

std::vector<ChainPreset>& ChainList() {
    static std::vector<ChainPreset> list;
    return list;
}

void PlaceRecipeAtPlayhead(int32_t index) {
    const std::vector<EventPreset>& list = RecipeList();
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return;
    AppState& app = GetAppState();
    Project& project = GetProject();
    PushUndo();
    int32_t added = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        const EventPreset& preset = list[static_cast<size_t>(index)];
        added = AddPresetEvent(project, preset, app.playheadTime, preset.syncOffset);
    }
    SelectSingleEvent(app, added);
}

void PlaceChainAtPlayhead(int32_t index) {
    const std::vector<ChainPreset>& list = ChainList();
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return;
    AppState& app = GetAppState();
    Project& project = GetProject();
    const ChainPreset& chain = list[static_cast<size_t>(index)];
    if (chain.steps.empty()) return;
    PushUndo();
    app.selectedEvents.clear();
    app.primaryEventIndex = -1;
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    for (const ChainStep& step : chain.steps) {
        const float time = std::clamp(app.playheadTime + step.relTime, 0.0f, std::max(project.totalDuration, 0.0f));
        const int32_t added = AddPresetEvent(project, step.preset, time, step.syncOffset);
        if (added < 0) continue;
        app.selectedEvents.insert(added);
        if (app.primaryEventIndex < 0) app.primaryEventIndex = added;
    }
}
