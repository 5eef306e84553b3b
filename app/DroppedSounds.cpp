#include "app/DroppedSounds.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/BlockGains.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "builder/Tracks.h"
#include "library/LibraryManager.h"
#include "library/Palettes.h"
#include "model/EventCurves.h"
#include "model/EventPins.h"
#include "model/Project.h"
#include "model/Scenes.h"
#include "model/Undo.h"
#include "ui/timeline/SelectionState.h"

namespace {

bool IsBed(const Project& project, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(project.events.size()) &&
           project.events[static_cast<size_t>(index)].shape == kKindBed;
}

// The event's files are set and it waits for the "Loading bed…" job.
void GiveBedFiles(AppState& app, Project& project, int32_t index, const std::vector<std::string>& paths,
                  const LibraryManager& library) {
    SetBedFiles(project, index, paths, &library.libraries);
    app.projectDirty = true;
    app.busyJob.pendingRerenderEvent = index;
}

bool TakePalette(AppState& app, LibraryManager& library, const std::vector<std::string>& paths) {
    const int32_t count = SavePalette(library, paths, paths.front(), std::string());
    if (count <= 0 || library.libraries.empty()) return false;
    const int32_t last = static_cast<int32_t>(library.libraries.size()) - 1;
    app.libraryRenameIndex = last;
    app.libraryRenameBuffer.Set(library.libraries[static_cast<size_t>(last)].name);
    app.libraryRenameFocus = true;
    app.libraryRenameActive = true;
    return true;
}

float FirstLayerDuration(const Project& project, int32_t eventIndex, float fallback) {
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx == eventIndex) return layer.duration;
    }
    return fallback;
}

}  // namespace

int32_t PlaceDroppedClips(AppState& app, Project& project, AudioEngine& engine, const std::vector<std::string>& paths) {
    // A path the event's file field cannot hold whole is refused before anything changes.
    std::vector<const std::string*> accepted;
    accepted.reserve(paths.size());
    for (const std::string& path : paths) {
        Event probe;
        std::string status;
        if (SetEventPinnedFile(probe, path, &status)) {
            accepted.push_back(&path);
        } else {
            app.ShowToast(status, 4.0f, ToastKind::Error);
        }
    }
    if (accepted.empty()) return 0;

    PushUndo();
    app.selectedEvents.clear();
    for (const std::string* path : accepted) {
        int32_t index = -1;
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            index = AddEvent(project, app.playheadTime, kKindClip, 0.3f);
            Event& clip = project.events[static_cast<size_t>(index)];
            (void)SetEventPinnedFile(clip, *path, nullptr);  // the file's identity comes with its first render
            clip.hasPins = true;
            clip.locked = true;
            LoadClipEventResult(project, index, false);
        }
        Event& clip = project.events[static_cast<size_t>(index)];
        clip.duration = FirstLayerDuration(project, index, std::max(0.1f, clip.duration));
        app.selectedEvents.insert(index);
        app.primaryEventIndex = index;
    }
    app.projectDirty = true;

    // Published at once as records, without a busy job: each block gets its audio, overview and gains
    // from its first render on the frame's materialisation, nearest the playhead first, within the
    // frame's budget (the files' waveform summaries come with it).
    AssignTracks(project);
    CountGroupTracks(project.trackGroups, project.results);
    engine.normalizeLUFS = project.normalizeLUFS;
    for (size_t g = 0; g < engine.groupTargetLUFS.size() && g < project.trackGroups.size(); ++g) {
        engine.groupTargetLUFS[g] = project.trackGroups[g].targetLUFS;
    }
    engine.blocksReady.store(false);
    std::vector<float> gains(project.events.size());
    for (size_t i = 0; i < project.events.size(); ++i) gains[i] = project.events[i].gain;
    const int32_t eventCount = static_cast<int32_t>(project.events.size());
    std::vector<int32_t> placedLayers;
    for (size_t i = 0; i < project.results.size(); ++i) {
        if (app.selectedEvents.count(project.results[i].eventIdx) != 0) placedLayers.push_back(static_cast<int32_t>(i));
    }
    AppendUnrenderedBlocks(engine, project.results, placedLayers, app.projectSampleRate, gains.data(), eventCount,
                           project.events.data());
    NormaliseBlockGains(engine, false);
    SeekPlayhead(engine, static_cast<double>(app.playheadTime));
    return static_cast<int32_t>(accepted.size());
}

SoundDropResult TakeDroppedSoundFiles(AppState& app, Project& project, AudioEngine& engine, LibraryManager& library) {
    if (app.droppedAudioFiles.empty()) return SoundDropResult::None;
    const std::vector<std::string> paths = std::move(app.droppedAudioFiles);
    app.droppedAudioFiles.clear();
    SoundDropResult result = SoundDropResult::None;

    const int32_t scene = app.sceneDropTarget;
    const int32_t primary = app.primaryEventIndex;
    if (app.paletteDropZoneHovered) {
        result = TakePalette(app, library, paths) ? SoundDropResult::Palette : SoundDropResult::PaletteFailed;
    } else if (scene >= 0 && scene < static_cast<int32_t>(project.scenes.size())) {
        PushUndo();
        const int32_t index = AddSceneBedEvent(project, scene);
        if (index >= 0) {
            GiveBedFiles(app, project, index, paths, library);
            SelectSingleEvent(app, index);
        }
        result = SoundDropResult::SceneBed;
    } else if (app.eventDropZoneHovered && IsBed(project, primary)) {
        PushUndo();
        GiveBedFiles(app, project, primary, paths, library);
        result = SoundDropResult::BedFiles;
    } else if (app.dropAltHeld) {
        PushUndo();
        int32_t index = -1;
        if (app.selectedEvents.size() == 1 && IsBed(project, *app.selectedEvents.begin())) {
            index = *app.selectedEvents.begin();
        } else {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            index = AddEvent(project, app.playheadTime, kKindBed, 0.3f);
            project.events[static_cast<size_t>(index)].locked = true;
        }
        GiveBedFiles(app, project, index, paths, library);
        app.selectedEvents = {index};
        app.primaryEventIndex = index;
        result = SoundDropResult::NewBed;
    } else {
        PlaceDroppedClips(app, project, engine, paths);
        result = SoundDropResult::Clips;
    }

    app.dropAltHeld = false;
    app.sceneDropTarget = -1;
    return result;
}
