#pragma once
// The scene strip of the events list without drawing: the "All" choice, choosing a scene with the view
// fitted to it, the span tooltip, the rename from the strip's own field, the delete that keeps the work
// area, and the add button's enabling and tooltip. The scene list is written on the UI thread with the
// project mutex held (the rename and the delete want their caller to hold it); the delete's render-cache
// calls take the engine mutex themselves.

#include <cstddef>
#include <cstdint>

struct AppState;
struct AudioEngine;
struct Project;
struct VideoPlayer;

// A scene is selected in the strip: the project has scenes and the selected scene index is valid.
bool StripSceneSelected(const AppState& app, const Project& project);

// "All": no scene, no work area, no saved scene view; the view shows the whole project (at least 1 s).
void ChooseAllScenes(AppState& app, const Project& project);

// Scene i from the menu: GoToScene, then the view spans the scene.
void ChooseStripScene(AppState& app, const Project& project, VideoPlayer& player, int32_t scene);

// "%d:%02d – %d:%02d": in and out time as whole minutes and seconds (seconds truncated).
char* SceneSpanText(float inTime, float outTime, char* out, std::size_t outSize);

// The add button: enabled with a valid, unlinked work area; its tooltip says why not.
bool CanSaveWorkAreaAsScene(const AppState& app);
const char* SaveWorkAreaTooltip(const AppState& app);

// The rename button: starts the strip's rename of the selected scene with its name in `buffer`, or ends
// it without applying.
void ToggleStripRename(AppState& app, const Project& project, char* buffer, std::size_t bufferSize);

// Ends the strip's rename: `apply` with a non-empty text different from the name renames the selected
// scene and its backgrounds' folder. No undo step, as the lane's rename.
void EndStripRename(AppState& app, Project& project, const char* buffer, bool apply);

// The delete button: the selected scene goes with its backgrounds as DeleteScene does, but the work area
// keeps its span (unlinked) and the saved scene-focus view stays. False for no selected scene.
bool DeleteSceneFromStrip(AppState& app, Project& project, AudioEngine& engine);
