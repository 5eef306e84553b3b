/*
 * Turns entries of the recipe and chain lists into events of the project, with their layers where
 * a file is pinned. Both list entry points check the index, copy the record and push the undo
 * snapshot before they change the project. A recipe is then edited into one event in place, while
 * a chain goes on to PlaceChainEvents, which appends its steps, loads the Clips among them and
 * renders those in a single pass. Layers name their event by its index, and that index ties the
 * loading, the rendering and the selection together.
 */
#include "presets/PresetPlacing.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/WaveformPeaks.h"
#include "builder/BlockGains.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "builder/Tracks.h"
#include "library/LibraryManager.h"
#include "library/SourceWeights.h"
#include "model/EventCurves.h"
#include "model/NameSuggestions.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "presets/PresetFields.h"
#include "presets/PresetRecords.h"
#include "ui/timeline/SelectionState.h"

namespace {

// The duration of the first layer the event owns; `fallback` when it owns none.
float FirstLayerDuration(const Project& project, int32_t eventIndex, float fallback) {
    // The results hold the layers of all events, so the owner is compared. With several layers for
    // one event, the first in the order of the results gives the length.
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx == eventIndex) return layer.duration;
    }
    return fallback;
}

// A Clip can have an empty file name; such a Clip is placed but neither loaded nor rendered here.
bool IsClipWithFile(const Event& event) { return event.shape == kKindClip && !event.pinnedFile.empty(); }

// A Clip's layer from its file, its waveform summary, and its length taken from that layer.
void LoadPlacedClip(Project& project, int32_t index, bool assignTracks) {
    // This comes first because the duration below is read from the layer it leaves in the results.
    // When there is no such layer, the event keeps the length it already had.
    LoadClipEventResult(project, index, assignTracks);
    Event& event = project.events[static_cast<size_t>(index)];
    LoadWaveformPeaks(event.pinnedFile.c_str());
    event.duration = FirstLayerDuration(project, index, event.duration);
}

// A chain step as a new event: the record's defaults, then the step's settings, lists and curves.
Event ChainStepEvent(const ChainStep& step, float time, const std::string& group) {
    const EventPreset& preset = step.preset;
    Event event;
    // Placed at 10 s, a step with a relTime of 1.5 starts at 11.5 s.
    event.time = time + step.relTime;
    event.duration = preset.duration;
    CopyPresetSettings(event, preset);
    // Set after the shared settings are copied, so the clamped value is the one that stays. A
    // shape beyond the last kind becomes the last kind, a negative one becomes 0.
    event.shape = std::clamp(preset.shape, 0, kKindCount - 1);
    event.gain = preset.gain;
    // Taken from the step, not from the field of the same name in its preset.
    event.syncOffset = step.syncOffset;
    event.hero = step.hero != 0;
    event.alloy = step.alloy != 0;
    event.folder.Set(group);
    event.muted = false;
    CopyPinnedLists(event, preset);
    event.hasPins = !event.pinnedFiles.empty();
    // A Clip counts as pinned and is locked even when its list of pinned files is empty, which
    // overrides the flag set just above.
    if (event.shape == kKindClip) {
        event.pinnedFile = preset.pinnedFile;
        event.pinnedFileId = preset.pinnedFileId;
        event.hasPins = true;
        event.locked = true;
        CopyClipRegion(event, preset);
    } else {
        event.locked = false;
    }
    return event;
}

// Renders the layers of the new Clip events into the live engine, as the Build would.
void RenderPlacedClips(Project& project, AppState& app, int32_t firstNew) {
    AudioEngine& engine = GetAudioEngine();
    // The chain loads its Clips without assigning tracks, so this is done once here for all of
    // them, before the tracks of each group are counted.
    AssignTracks(project);
    CountGroupTracks(project.trackGroups, project.results);
    engine.normalizeLUFS = project.normalizeLUFS;
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        engine.groupTargetLUFS[static_cast<size_t>(g)] = project.trackGroups[static_cast<size_t>(g)].targetLUFS;
    }
    // One gain for each event of the project, old ones included, so that a position in this array
    // equals an event index.
    std::vector<float> gains;
    gains.reserve(project.events.size());
    for (const Event& event : project.events) gains.push_back(event.gain);
    for (size_t i = 0; i < project.results.size(); ++i) {
        LayerResult& layer = project.results[i];
        // Layers of older events are passed over. With firstNew 5 and 8 events, only layers of
        // events 5 to 7 go on; the upper bound also keeps the lookup on the next line inside the
        // vector.
        if (layer.eventIdx < firstNew || layer.eventIdx >= static_cast<int32_t>(project.events.size())) continue;
        if (!IsClipWithFile(project.events[static_cast<size_t>(layer.eventIdx)])) continue;
        RenderLayerBlock(engine, layer, static_cast<int32_t>(i), app.projectSampleRate, gains.data(),
                         static_cast<int32_t>(gains.size()), project.events.data(), project.scaleType,
                         project.scaleRoot, false);
    }
    NormaliseBlockGains(engine, false);
    CheckRenderCacheIntegrity(engine, project);
    SeekPlayhead(engine, static_cast<double>(app.playheadTime));
}

}  // namespace

void PlaceRecipeAtPlayhead(int32_t index) {
    const std::vector<EventPreset>& list = RecipeList();
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return;
    const EventPreset preset = list[static_cast<size_t>(index)];  // the list may be refreshed meanwhile
    AppState& app = GetAppState();
    Project& project = GetProject();
    PushUndo();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const int32_t added = AddEvent(project, app.playheadTime, std::clamp(preset.shape, 0, kKindCount - 1), 0.3f);
    if (added < 0) return;
    Event& event = project.events[static_cast<size_t>(added)];
    ApplyPresetToEvent(event, preset);
    event.time = app.playheadTime;
    SelectSingleEvent(app, added);

    if (IsClipWithFile(event)) {
        LoadPlacedClip(project, added, true);
        RerenderEvent(added);
        CheckRenderCacheIntegrity(GetAudioEngine(), project);
        SeekPlayhead(GetAudioEngine(), static_cast<double>(app.playheadTime));
    } else if (event.shape == kKindBed && !event.pinnedFiles.empty()) {
        // Weights saved in the recipe are kept. Only an empty list is filled, with one weight per
        // pinned file in the same order.
        if (event.bedLayerWeight.empty()) {
            const LibraryManager& manager = GetLibraryManager();
            for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
                // The id list may be shorter than the file list: with three files and one id, the
                // second and third files are looked up with an empty id.
                const std::string id = i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : std::string();
                event.bedLayerWeight.push_back(GetSourceWeight(event.pinnedFiles[i], id, manager, false));
            }
        }
        // ApplyPresetToEvent has just unlocked the event because it is no Clip, so the lock must
        // be set after that call.
        event.locked = true;
        LoadBedEventResults(project, added, true);
        app.busyJob.pendingRerenderEvent = added;
    }
}

void PlaceChainAtPlayhead(int32_t index) {
    const std::vector<ChainPreset>& list = ChainList();
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return;
    const ChainPreset chain = list[static_cast<size_t>(index)];
    AppState& app = GetAppState();
    PushUndo();
    PlaceChainEvents(GetProject(), app, chain, app.playheadTime);
}

void PlaceChainEvents(Project& project, AppState& app, const ChainPreset& chain, float time) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    // Gathers the folder names in use, so that the new events do not end up in a folder that older
    // events already share.
    std::set<std::string> folders;
    for (const Event& event : project.events) {
        if (!event.folder.empty()) folders.emplace(event.folder.view());
    }
    const std::string group = MakeUniqueName(std::string(chain.name.view()), kGroupNameMaxLength, folders);
    // Must be read before the append: the old size is the index of the first new event, and the
    // loops below run from it to the end.
    const int32_t firstNew = static_cast<int32_t>(project.events.size());
    for (const ChainStep& step : chain.steps) project.events.push_back(ChainStepEvent(step, time, group));
    if (app.chainsImportAsGroup && !chain.steps.empty()) app.linkedGroups.insert(group);

    bool anyClip = false;
    for (int32_t i = firstNew; i < static_cast<int32_t>(project.events.size()); ++i) {
        if (!IsClipWithFile(project.events[static_cast<size_t>(i)])) continue;
        LoadPlacedClip(project, i, false);
        anyClip = true;
    }
    if (anyClip) RenderPlacedClips(project, app, firstNew);

    app.selectedEvents.clear();
    app.primaryEventIndex = -1;
    for (int32_t i = firstNew; i < static_cast<int32_t>(project.events.size()); ++i) app.selectedEvents.insert(i);
    // Without steps firstNew equals the number of events and would point past the last one, so the
    // primary index stays at -1.
    if (!chain.steps.empty()) app.primaryEventIndex = firstNew;
}
