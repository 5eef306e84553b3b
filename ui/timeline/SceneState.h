#pragma once
// The scene lane's rules without drawing: the scene operations that the lane, its menu, the track area
// and the Events tab's scene strip share; the arithmetic of the creation drag and the edge drag; the
// work-area candidate; the hint's fade; and the scene indices the editor holds, kept pointing at the same
// scenes whenever an operation reorders or removes scenes.
//
// Names of the view state: the selected scene (the scene the work area is linked to) is `selectedScene`;
// the inline rename runs while `renamingScene` names a scene, over `sceneNameInline`, and
// `sceneNameEditFocus` asks the field to take the keyboard focus; the background popup is open for
// `sceneRecipeTarget`; the view from before the zoom to the selected scene is `sceneFocusSaved…`; the
// keywords new events and scenes take are `sceneNameBuffer`.
//
// The scene list is written on the UI thread only, and only with the project mutex held: a build copies
// the project, scenes included, under it. Reads on the UI thread need no mutex. Every operation here that
// changes scenes or events wants its caller to hold the mutex (the timeline and the Events tab call them
// only in frames that hold it; commands take it).
// Events linked to a scene are not moved here: the main window carries them with their scene every frame
// (FollowSceneLinks). DeleteScene's render-cache calls take the engine mutex themselves.

#include <cstdint>
#include <vector>

struct AppState;
struct AudioEngine;
struct Project;
struct Scene;
struct TimelineTrackArea;
struct VideoPlayer;

// Every reorder or removal of scenes hands its old-to-new index map (-1 = removed) to the follower, so
// that state kept outside AppState (the lane's drags and its popup placement) follows too. One follower;
// null for none.
using SceneIndexFollower = void (*)(const std::vector<int32_t>& oldToNew);
void SetSceneIndexFollower(SceneIndexFollower follower);

// Moves every scene index the editor holds through `oldToNew` (indices outside the map are left alone;
// -1 in the map clears them): the selected, renamed, background-popup and drop-target scenes, then the
// follower's. The caller renumbers the events' links.
void RemapSceneIndices(AppState& app, const std::vector<int32_t>& oldToNew);

// A scene named "Scene n" (n = the number of scenes + 1) over [in, out], without keywords; not added.
Scene NewScene(const Project& project, float in, float out);

// Appends the scene, sorts the list by in time (stable: equal in times keep their order), renumbers every
// event's valid sceneLink and the editor's scene indices; returns the old-to-new map, whose last entry is
// the new scene's index. No undo snapshot.
std::vector<int32_t> InsertSceneSorted(AppState& app, Project& project, const Scene& scene);

// The work area is valid, no scene is selected and no scene has both edges within 0.01 s of it: it is
// offered as a new scene.
bool WorkAreaIsSceneCandidate(const AppState& app, const Project& project);

// The scene index is in the list.
bool SceneIndexValid(const Project& project, int32_t scene);

// A new scene "Scene n" (n = count + 1) over the work area with the new-event keywords (first 127
// characters); the first scene with exactly that span becomes the selected one and its inline rename
// starts, opening the background popup when it ends. One undo step. Nothing without a valid work area.
void CreateSceneFromWorkArea(AppState& app, Project& project);

// A new scene "Scene n" over [a, b] without keywords; the first scene within 0.001 s of that span is
// selected and becomes the work area, its inline rename starts (then the background popup), and the
// lane is disarmed. One undo step.
void CreateSceneFromDrag(AppState& app, Project& project, float a, float b);

// The end of a creation drag over [a, b]: shorter than two frames it counts as a click on empty lane and
// drops the scene selection (false); otherwise CreateSceneFromDrag (true).
bool EndSceneCreationDrag(AppState& app, Project& project, float a, float b, float fps);

// The selected scene can be cut at the playhead: it lies more than two frames inside both edges.
bool CanSplitSelectedScene(const AppState& app, const Project& project);

// Cuts the selected scene at the frame-snapped playhead: the second half is a new scene "<name> (B)"
// with the same keywords; the first half stays selected and is the work area. One undo step. False,
// with nothing changed, when the scene cannot be split.
bool SplitSceneAtPlayhead(AppState& app, Project& project);

// Deletes the selected scene with its Fill and Bed backgrounds (one removal of events, their render
// blocks dropped, the cache checked, the engine sought to the playhead); its other events lose their
// link and keep their times; later links move down by one; the selection, work area and saved view are
// cleared. One undo step. False for no valid selected scene.
bool DeleteScene(AppState& app, Project& project, AudioEngine& engine);

// Selects scene i: the work area takes its span; when not playing the playhead goes to its in time and
// a loaded video follows; its keywords, when it has any, become the new-event keywords.
void GoToScene(AppState& app, const Project& project, VideoPlayer& player, int32_t scene);

// Zooms the view to the selected scene, saving the view; the next call restores the saved view.
void ToggleSceneFocus(AppState& app, const Project& project);

// Drops the scene selection with the work area and the saved view.
void ClearSceneSelection(AppState& app);

// Starts the inline rename of scene i with its name; `thenBackground` opens the background popup when
// the rename ends.
void StartSceneRename(AppState& app, const Project& project, int32_t scene, bool thenBackground);

// Ends the inline rename: `apply` with a non-empty text renames the scene (and its backgrounds' folder);
// the background popup opens when the rename asked for it.
void EndSceneRename(AppState& app, Project& project, bool apply);

// The creation drag's limits around time t: the largest out time among scenes ending at or before t
// (0 when none) and the smallest in time among scenes starting at or after t (`duration` when none).
struct SceneGap {
    float lower = 0.0f;
    float upper = 0.0f;
};
SceneGap SceneGapAround(const Project& project, float t, float duration);

// The time under `x` during a creation drag: clamped to [0, duration], frame-snapped, then kept in the gap.
float SceneCreateTimeAt(const AppState& app, const TimelineTrackArea& area, float x, float duration, float fps,
                        const SceneGap& gap);

// One frame of an edge drag of scene `index` (edge 0 in, 1 out) to pointer `x`: the time under it,
// clamped and frame-snapped, snaps to another scene's in (else out) edge within 8 points; the in edge
// stays a frame before the out edge and the other way round; a selected scene takes the work area along.
// Returns the snapped time before that last clamp (where the playhead goes).
float DragSceneEdge(AppState& app, Project& project, const TimelineTrackArea& area, int32_t index, int32_t edge,
                    float x, float fps);

// The hint's fade after a frame of `dt` seconds: rising at 4 per second while `show`, else falling; 0..1.
float StepSceneHint(float value, float dt, bool show);

// The first scene (list order) whose span on screen holds x; -1 when none.
int32_t SceneAtX(const AppState& app, const Project& project, const TimelineTrackArea& area, float x);
