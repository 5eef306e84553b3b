/*
 * Holds the rules behind the scene strip: which scene counts as selected, what the view shows, and
 * when a work area may become a scene. The functions share the selection, work area, saved focus
 * view and rename flag in AppState. A rename runs from ToggleStripRename, which fills the caller's
 * buffer, to EndStripRename, which writes it back.
 */
#include "ui/events/SceneStripState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/AppState.h"
#include "model/Project.h"
#include "model/Scenes.h"
#include "model/Undo.h"
#include "ui/timeline/SceneState.h"

bool StripSceneSelected(const AppState& app, const Project& project) {
    return !project.scenes.empty() && SceneIndexValid(project, app.selectedScene);
}

void ChooseAllScenes(AppState& app, const Project& project) {
    app.selectedScene = -1;
    app.workAreaIn = -1.0f;
    app.workAreaOut = -1.0f;
    app.sceneFocusSavedStart = -1.0f;
    app.sceneFocusSavedLength = -1.0f;
    app.viewStart = 0.0f;
    app.viewDuration = std::max(project.totalDuration, 1.0f);
}

void ChooseStripScene(AppState& app, const Project& project, VideoPlayer& player, int32_t scene) {
    if (!SceneIndexValid(project, scene)) return;
    // The view is set after GoToScene, so the span fitted below is the one that stays.
    GoToScene(app, project, player, scene);
    const Scene& s = project.scenes[static_cast<size_t>(scene)];
    app.viewStart = s.inTime;
    app.viewDuration = s.outTime - s.inTime;
}

char* SceneSpanText(float inTime, float outTime, char* out, std::size_t outSize) {
    // The casts drop the fraction: 75.9 becomes 75 and prints as 1:15.
    const auto in = static_cast<int32_t>(inTime);
    const auto outT = static_cast<int32_t>(outTime);
    std::snprintf(out, outSize, "%d:%02d \xE2\x80\x93 %d:%02d", in / 60, in % 60, outT / 60, outT % 60);
    return out;
}

bool CanSaveWorkAreaAsScene(const AppState& app) {
    return app.workAreaIn >= 0.0f && app.workAreaOut >= 0.0f && app.workAreaOut > app.workAreaIn &&
           app.selectedScene == -1;
}

const char* SaveWorkAreaTooltip(const AppState& app) {
    if (CanSaveWorkAreaAsScene(app)) return "Save work area as scene (S)";
    if (app.selectedScene >= 0) return "Detach first (adjust I/O)";
    return "Set work area first (I/O keys)";
}

void ToggleStripRename(AppState& app, const Project& project, char* buffer, std::size_t bufferSize) {
    // A second press, or a selection that is no longer valid, ends the rename and leaves the
    // buffer untouched.
    if (app.sceneRenameActive || !StripSceneSelected(app, project)) {
        app.sceneRenameActive = false;
        return;
    }
    const Scene& s = project.scenes[static_cast<size_t>(app.selectedScene)];
    std::snprintf(buffer, bufferSize, "%s", s.name.c_str());
    app.sceneRenameActive = true;
}

void EndStripRename(AppState& app, Project& project, const char* buffer, bool apply) {
    app.sceneRenameActive = false;
    if (!apply || buffer == nullptr || buffer[0] == '\0' || !StripSceneSelected(app, project)) return;
    const Scene& s = project.scenes[static_cast<size_t>(app.selectedScene)];
    // An unchanged name returns before PushUndo, so it adds no undo step.
    if (s.name == std::string_view(buffer)) return;
    PushUndo();  // a step of its own, as the lane's rename
    RenameScene(project, app.selectedScene, buffer);
}

bool DeleteSceneFromStrip(AppState& app, Project& project, AudioEngine& engine) {
    // Copied before the delete and written back only after it succeeds; a refused delete leaves
    // the selection and rename flag as DeleteScene left them.
    const float in = app.workAreaIn;
    const float out = app.workAreaOut;
    const float savedStart = app.sceneFocusSavedStart;
    const float savedLength = app.sceneFocusSavedLength;
    if (!DeleteScene(app, project, engine)) return false;
    app.workAreaIn = in;
    app.workAreaOut = out;
    app.sceneFocusSavedStart = savedStart;
    app.sceneFocusSavedLength = savedLength;
    app.selectedScene = -1;
    app.sceneRenameActive = false;
    return true;
}
