#include "app/DroppedSounds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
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
#include "model/TextHelpers.h"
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

// Keeps the dropped paths that name a file and says which do not: a file manager that hands over a path
// it did not %-encode as it should (a literal "%41" in a name) gives one that does not exist, and nothing
// is placed for it. Logged, and said in a toast; true when any file is left.
bool KeepFoundFiles(AppState& app, std::vector<std::string>& paths) {
    std::vector<std::string> found;
    std::vector<std::string> missing;
    for (std::string& path : paths) {
        // Only a path that names nothing is left out here; one that cannot be looked up for another
        // reason (too long a name, no permission) goes on, and the step that refuses it says why.
        struct stat info {};
        const bool absent = ::stat(path.c_str(), &info) != 0 ? (errno == ENOENT || errno == ENOTDIR) : S_ISDIR(info.st_mode);
        if (!absent) {
            found.push_back(std::move(path));
        } else {
            std::printf("[Drop] Not found, not placed: %s\n", PrintablePath(path).c_str());
            missing.push_back(std::move(path));
        }
    }
    paths = std::move(found);
    if (missing.empty()) return true;
    std::fflush(stdout);
    // Built by appends: g++ 12 at -O3 warns of an impossible copy size in `"..." + std::string&&`.
    std::string what;
    if (missing.size() == 1) {
        what = "\"";
        what += PrintablePath(std::filesystem::path(missing.front()).filename().string());
        what += "\" was";
    } else {
        what = std::to_string(missing.size()) + " dropped files were";
    }
    if (paths.empty()) {
        app.ShowToast("Nothing placed \xE2\x80\x94 " + what + " not found", 5.0f, ToastKind::Warning);
    } else {
        app.ShowToast(what + " not found and not placed", 5.0f, ToastKind::Warning);
    }
    return !paths.empty();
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
    std::vector<std::string> paths = std::move(app.droppedAudioFiles);
    app.droppedAudioFiles.clear();
    SoundDropResult result = SoundDropResult::None;
    if (!KeepFoundFiles(app, paths)) {
        app.dropAltHeld = false;
        app.sceneDropTarget = -1;
        return SoundDropResult::NotFound;
    }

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
