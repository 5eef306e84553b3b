#include "presets/PresetLists.h"

#include <algorithm>
#include <mutex>

#include "app/AppState.h"
#include "model/EventCurves.h"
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

}  // namespace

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
