/*
 * Creates events that cover a scene and keeps their folder name in step with it. Both add
 * functions range-check the scene, build an event in their own way and share LinkToScene for the
 * link, length and folder. RenameScene later finds those events through the same link.
 */
#include "model/Scenes.h"

#include <utility>

#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

bool SceneInRange(const Project& project, int32_t scene) {
    return scene >= 0 && scene < static_cast<int32_t>(project.scenes.size());
}

// What both kinds of background event take from their scene.
void LinkToScene(Event& event, const Scene& scene, int32_t sceneIndex) {
    event.sceneLink = sceneIndex;
    event.sceneFill = true;
    event.sceneCrossfade = 1;
    event.syncOffset = 0.0f;
    // A scene from 12 to 20 seconds gives a duration of 8; the start time is set by the callers.
    event.duration = scene.outTime - scene.inTime;
    event.folder.Set(scene.name.view());
}

}  // namespace

int32_t AddSceneBedEvent(Project& project, int32_t scene) {
    if (!SceneInRange(project, scene)) {
        return -1;
    }
    const Scene& source = project.scenes[static_cast<std::size_t>(scene)];
    Event bed;
    bed.time = source.inTime;
    bed.shape = kKindBed;
    bed.userShapeIdx = -1;
    bed.weightCenter = 0.5f;
    bed.spread = 0.0f;
    bed.intensityMode = 2;
    FillCurve(bed.weight, 0.5f);
    FillCurve(bed.intensity, 1.0f);
    bed.stereo = project.trackGroups[kGroupBG].stereo;
    LinkToScene(bed, source, scene);
    bed.locked = true;
    project.events.push_back(std::move(bed));
    return static_cast<int32_t>(project.events.size()) - 1;
}

int32_t AddSceneFillEvent(Project& project, int32_t scene) {
    if (!SceneInRange(project, scene)) {
        return -1;
    }
    // A copy, taken before AddEvent gets the project to change.
    const Scene source = project.scenes[static_cast<std::size_t>(scene)];
    const int32_t index = AddEvent(project, source.inTime, kKindFill, 0.5f);
    if (index < 0) {
        return -1;
    }
    Event& fill = project.events[static_cast<std::size_t>(index)];
    // Runs after AddEvent so that the scene's length and folder replace whatever the new event
    // came with.
    LinkToScene(fill, source, scene);
    fill.intensityMode = 1;
    FillCurve(fill.intensity, 1.0f);
    if (!source.keywords.empty()) {
        fill.keywords.Set(source.keywords.view());
    }
    return index;
}

void RenameScene(Project& project, int32_t scene, const char* name) {
    if (!SceneInRange(project, scene) || name == nullptr) {
        return;
    }
    Scene& target = project.scenes[static_cast<std::size_t>(scene)];
    // The stored name is read back for the folders, so both hold the same cut text.
    target.name.Set(name);
    for (Event& event : project.events) {
        if (event.sceneFill && event.sceneLink == scene) {
            event.folder.Set(target.name.view());
        }
    }
}
