/*
 * Keeps the scene list, the events' links into it and the editor's scene indices in step while
 * scenes are created, split, deleted, renamed and dragged. Inserting and deleting both build an
 * old-to-new index map and send it through RemapSceneIndices, so an index taken before such a call
 * must be mapped or looked up again. Creation goes through NewScene and InsertSceneSorted into the
 * inline rename, whose end may open the background popup. The work area in AppState follows the
 * selected scene's span. Creating, splitting, deleting and renaming push the undo snapshot before
 * their first change.
 */
#include "ui/timeline/SceneState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/EventOps.h"
#include "model/Project.h"
#include "model/RemovedIndices.h"
#include "model/Scenes.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/RulerState.h"
#include "ui/timeline/SelectionState.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

SceneIndexFollower gFollower = nullptr;

int32_t SceneCount(const Project& project) { return static_cast<int32_t>(project.scenes.size()); }

// An index outside the map comes back unchanged, so the -1 that means "no scene" passes through
// and needs no check in the callers.
int32_t Mapped(const std::vector<int32_t>& oldToNew, int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(oldToNew.size())) return index;
    return oldToNew[static_cast<size_t>(index)];
}

// The index is not checked here; callers must pass one that is in the list.
void SelectSceneSpan(AppState& app, const Project& project, int32_t scene) {
    const Scene& s = project.scenes[static_cast<size_t>(scene)];
    app.selectedScene = scene;
    app.workAreaIn = s.inTime;
    app.workAreaOut = s.outTime;
}

// A negative saved start is the sign ToggleSceneFocus reads as "not zoomed", so forgetting the
// view also makes the next toggle zoom in again.
void ForgetSavedView(AppState& app) {
    app.sceneFocusSavedStart = -1.0f;
    app.sceneFocusSavedLength = -1.0f;
}

}  // namespace

Scene NewScene(const Project& project, float in, float out) {
    Scene scene;
    char name[32];
    // The count is read before the scene is added: with two scenes in the list the new one is
    // "Scene 3".
    std::snprintf(name, sizeof name, "Scene %zu", project.scenes.size() + 1);
    scene.name.Set(name);
    scene.inTime = in;
    scene.outTime = out;
    return scene;
}

void SetSceneIndexFollower(SceneIndexFollower follower) { gFollower = follower; }

void RemapSceneIndices(AppState& app, const std::vector<int32_t>& oldToNew) {
    app.selectedScene = Mapped(oldToNew, app.selectedScene);
    app.renamingScene = Mapped(oldToNew, app.renamingScene);
    app.sceneRecipeTarget = Mapped(oldToNew, app.sceneRecipeTarget);
    app.sceneDropTarget = Mapped(oldToNew, app.sceneDropTarget);
    app.hoverScene = Mapped(oldToNew, app.hoverScene);
    // If the renamed scene is gone, or none was being renamed, the edit flag must not stay on
    // without a scene to write to.
    if (app.renamingScene < 0) app.sceneNameEditing = false;
    if (gFollower) gFollower(oldToNew);
}

bool SceneIndexValid(const Project& project, int32_t scene) { return scene >= 0 && scene < SceneCount(project); }

std::vector<int32_t> InsertSceneSorted(AppState& app, Project& project, const Scene& scene) {
    project.scenes.push_back(scene);
    const int32_t count = SceneCount(project);
    std::vector<int32_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions instead of the scenes themselves, because the permutation is needed
    // afterwards to renumber links and indices.
    std::stable_sort(order.begin(), order.end(), [&project](int32_t a, int32_t b) {
        return project.scenes[static_cast<size_t>(a)].inTime < project.scenes[static_cast<size_t>(b)].inTime;
    });
    std::vector<int32_t> oldToNew(static_cast<size_t>(count));
    std::vector<Scene> sorted;
    sorted.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // `order` maps new to old, and this inverts it. With in times 2 and 5 and a new scene at
        // 0, order is {2, 0, 1} and oldToNew becomes {1, 2, 0}, so the new scene, last in the old
        // list, lands at 0.
        oldToNew[static_cast<size_t>(order[static_cast<size_t>(i)])] = i;
        sorted.push_back(project.scenes[static_cast<size_t>(order[static_cast<size_t>(i)])]);
    }
    project.scenes = std::move(sorted);
    for (Event& event : project.events) {
        // Unlinked events hold a negative link, which must not be used to index the map.
        if (event.sceneLink >= 0 && event.sceneLink < count) {
            event.sceneLink = oldToNew[static_cast<size_t>(event.sceneLink)];
        }
    }
    RemapSceneIndices(app, oldToNew);
    return oldToNew;
}

bool WorkAreaIsSceneCandidate(const AppState& app, const Project& project) {
    if (!WorkAreaIsValid(app) || app.selectedScene >= 0) return false;
    // Both edges have to match for a scene to rule the work area out; one that shares only its In
    // or only its Out does not.
    return std::none_of(project.scenes.begin(), project.scenes.end(), [&app](const Scene& s) {
        return std::fabs(s.inTime - app.workAreaIn) <= 0.01f && std::fabs(s.outTime - app.workAreaOut) <= 0.01f;
    });
}

void CreateSceneFromWorkArea(AppState& app, Project& project) {
    if (!WorkAreaIsValid(app)) return;
    PushUndo();
    Scene scene = NewScene(project, app.workAreaIn, app.workAreaOut);
    if (!app.sceneNameBuffer.empty()) {
        scene.keywords.Set(app.sceneNameBuffer.view().substr(0, 127));
    }
    InsertSceneSorted(app, project, scene);
    for (int32_t i = 0; i < SceneCount(project); ++i) {
        const Scene& s = project.scenes[static_cast<size_t>(i)];
        // The sort may have put the new scene anywhere, so it is found by its span. Exact
        // comparison works because NewScene copied these same floats unchanged.
        if (s.inTime == app.workAreaIn && s.outTime == app.workAreaOut) {
            app.selectedScene = i;
            StartSceneRename(app, project, i, true);
            break;
        }
    }
}

void CreateSceneFromDrag(AppState& app, Project& project, float a, float b) {
    PushUndo();
    InsertSceneSorted(app, project, NewScene(project, a, b));
    for (int32_t i = 0; i < SceneCount(project); ++i) {
        const Scene& s = project.scenes[static_cast<size_t>(i)];
        if (std::fabs(s.inTime - a) <= 0.001f && std::fabs(s.outTime - b) <= 0.001f) {
            // Here the span came from the drag and not from the work area, so the work area has to
            // be set as well as the selection.
            SelectSceneSpan(app, project, i);
            StartSceneRename(app, project, i, true);
            break;
        }
    }
    app.sceneDrawArmed = false;
}

bool EndSceneCreationDrag(AppState& app, Project& project, float a, float b, float fps) {
    // Frame-snapped ends two frames apart may differ by a little less than two frames in floats.
    if (b - a < 1.99f / TimelineFrameRate(fps)) {
        ClearSceneSelection(app);
        return false;
    }
    CreateSceneFromDrag(app, project, a, b);
    return true;
}

bool CanSplitSelectedScene(const AppState& app, const Project& project) {
    if (!SceneIndexValid(project, app.selectedScene)) return false;
    const Scene& s = project.scenes[static_cast<size_t>(app.selectedScene)];
    // At 25 fps two frames are 0.08 s, so a scene from 1 s to 2 s can be cut only between 1.08 s
    // and 1.92 s. Snapping the cut moves it by half a frame at most, which leaves each half longer
    // than one frame.
    const float twoFrames = 2.0f / TimelineFrameRate(project.fps);
    return s.inTime + twoFrames < app.playheadTime && app.playheadTime < s.outTime - twoFrames;
}

bool SplitSceneAtPlayhead(AppState& app, Project& project) {
    if (!CanSplitSelectedScene(app, project)) return false;
    PushUndo();
    const int32_t index = app.selectedScene;
    const float t = SnapToFrame(app.playheadTime, project.fps);
    // This reference is good only until InsertSceneSorted, which grows and then replaces the scene
    // vector; all edits to the first half must come before that call.
    Scene& first = project.scenes[static_cast<size_t>(index)];
    Scene second = first;
    second.inTime = t;
    const std::string_view firstName = first.name.view();
    char name[80];
    // The precision argument bounds the read by the view's length, so no terminator is needed, and
    // snprintf cuts a result that would overflow the buffer.
    std::snprintf(name, sizeof name, "%.*s (B)", static_cast<int>(firstName.size()), firstName.data());
    second.name.Set(name);
    first.outTime = t;
    const std::vector<int32_t> oldToNew = InsertSceneSorted(app, project, second);
    // The first half is found again through the map. Events linked to the old scene stay with it,
    // since their links were renumbered by the same map.
    SelectSceneSpan(app, project, oldToNew[static_cast<size_t>(index)]);
    return true;
}

bool DeleteScene(AppState& app, Project& project, AudioEngine& engine) {
    const int32_t s = app.selectedScene;
    if (!SceneIndexValid(project, s)) return false;
    PushUndo();
    const auto oldCount = static_cast<int32_t>(project.events.size());
    std::vector<int32_t> removed;
    // Walks from the end so that `removed` is in descending order: taking out a higher index does
    // not shift the lower ones still to be handled.
    for (int32_t e = oldCount; e-- > 0;) {
        const Event& event = project.events[static_cast<size_t>(e)];
        if (event.sceneFill && event.sceneLink == s) removed.push_back(e);
    }
    if (!removed.empty()) {
        // Called while the events are still in the list, so the indices in `removed` still name
        // them.
        FollowEventRemoval(app, project, removed);
        RemoveEvents(project, removed);
        for (const int32_t e : removed) RemoveEventFromSelection(app, e);  // highest first
        // The cache gets the indices in their old numbering, together with the event count from
        // before the removal.
        DropEventsFromRenderCache(removed, oldCount);
        CheckRenderCacheIntegrity(engine, project);
        SeekPlayhead(engine, static_cast<double>(app.playheadTime));
    }
    // The backgrounds are gone by now, so an event still linked to the deleted scene is an
    // ordinary one and is only unlinked.
    for (Event& event : project.events) {
        if (event.sceneLink == s) {
            event.sceneLink = -1;
        } else if (event.sceneLink > s) {
            --event.sceneLink;
        }
    }
    project.scenes.erase(project.scenes.begin() + s);
    // The scene is already erased, so one is added to get the old count. Deleting scene 1 of 4
    // gives the map {0, -1, 1, 2}.
    std::vector<int32_t> oldToNew(static_cast<size_t>(SceneCount(project)) + 1);
    for (int32_t i = 0; i < static_cast<int32_t>(oldToNew.size()); ++i) {
        oldToNew[static_cast<size_t>(i)] = i < s ? i : (i == s ? -1 : i - 1);
    }
    RemapSceneIndices(app, oldToNew);
    app.selectedScene = -1;
    app.workAreaIn = -1.0f;
    app.workAreaOut = -1.0f;
    ForgetSavedView(app);
    return true;
}

void GoToScene(AppState& app, const Project& project, VideoPlayer& player, int32_t scene) {
    if (!SceneIndexValid(project, scene)) return;
    SelectSceneSpan(app, project, scene);
    const Scene& s = project.scenes[static_cast<size_t>(scene)];
    // During playback only the selection and work area change; the playhead is left to run on.
    if (!app.isPlaying) {
        app.playheadTime = s.inTime;
        if (player.loaded) SeekVideo(player, s.inTime);
    }
    if (!s.keywords.empty()) app.sceneNameBuffer.Set(s.keywords.view().substr(0, 127));
}

void ToggleSceneFocus(AppState& app, const Project& project) {
    if (!SceneIndexValid(project, app.selectedScene)) return;
    // A negative saved start means the view is not zoomed. The saved values must be taken before
    // the view is overwritten, or there would be nothing to go back to.
    if (app.sceneFocusSavedStart < 0.0f) {
        const Scene& s = project.scenes[static_cast<size_t>(app.selectedScene)];
        app.sceneFocusSavedStart = app.viewStart;
        app.sceneFocusSavedLength = app.viewDuration;
        app.viewStart = s.inTime;
        app.viewDuration = s.outTime - s.inTime;
    } else {
        app.viewStart = app.sceneFocusSavedStart;
        app.viewDuration = app.sceneFocusSavedLength;
        ForgetSavedView(app);
    }
}

void ClearSceneSelection(AppState& app) {
    // Without a selected scene this does nothing, so a work area that belongs to no scene survives
    // a click on empty lane.
    if (app.selectedScene < 0) return;
    app.selectedScene = -1;
    app.workAreaIn = -1.0f;
    app.workAreaOut = -1.0f;
    ForgetSavedView(app);
}

void StartSceneRename(AppState& app, const Project& project, int32_t scene, bool thenBackground) {
    if (!SceneIndexValid(project, scene)) return;
    app.renamingScene = scene;
    app.sceneNameInline.Set(project.scenes[static_cast<size_t>(scene)].name.view());
    app.sceneNameEditFocus = true;
    app.sceneNameEditing = true;
    app.sceneRenameThenBackground = thenBackground;
}

namespace {

// Whether renaming scene i to `name` would change anything: the scene's name (as cut to its field) or the
// folder of one of its background events.
bool SceneRenameChanges(const Project& project, int32_t scene, const char* name) {
    if (!SceneIndexValid(project, scene)) return false;
    // The text goes through the same field type as the stored name, so a long text that is cut
    // down to the present name does not count as a change.
    decltype(Scene::name) cut;
    cut.Set(name);
    if (project.scenes[static_cast<size_t>(scene)].name != cut.view()) return true;
    for (const Event& event : project.events) {
        if (event.sceneFill && event.sceneLink == scene && event.folder != cut.view()) return true;
    }
    return false;
}

}  // namespace

void EndSceneRename(AppState& app, Project& project, bool apply) {
    // Kept in a local because renamingScene is reset below, while the popup still needs the scene.
    const int32_t scene = app.renamingScene;
    // A rename is an undo step of its own, so that Undo takes it back alone (the snapshots hold the
    // scenes: without a step of its own the next Undo would take it back with the edit before it).
    if (apply && !app.sceneNameInline.empty() && SceneRenameChanges(project, scene, app.sceneNameInline.c_str())) {
        PushUndo();
        RenameScene(project, scene, app.sceneNameInline.c_str());
    }
    app.renamingScene = -1;
    app.sceneNameEditing = false;
    app.sceneNameEditFocus = false;
    if (app.sceneRenameThenBackground) {
        app.sceneRenameThenBackground = false;
        // The check matters when the renamed scene was deleted meanwhile: its index was mapped to
        // -1 and no popup opens.
        if (SceneIndexValid(project, scene)) app.sceneRecipeTarget = scene;
    }
}

SceneGap SceneGapAround(const Project& project, float t, float duration) {
    SceneGap gap{0.0f, duration};
    for (const Scene& s : project.scenes) {
        // With scenes 0 to 2 and 6 to 8, t = 4 and a duration of 10, the gap is 2 to 6.
        if (s.outTime <= t) gap.lower = std::max(gap.lower, s.outTime);
        if (s.inTime >= t) gap.upper = std::min(gap.upper, s.inTime);
    }
    return gap;
}

float SceneCreateTimeAt(const AppState& app, const TimelineTrackArea& area, float x, float duration, float fps,
                        const SceneGap& gap) {
    const float t = RulerTimeAt(app, area, x, duration, fps);
    // std::clamp needs its upper bound to be no less than the lower. A scene ending at 12 in a
    // project of 10 s gives lower 12 and upper 10; the max turns that into 12 and 12.
    return std::clamp(t, gap.lower, std::max(gap.lower, gap.upper));
}

float DragSceneEdge(AppState& app, Project& project, const TimelineTrackArea& area, int32_t index, int32_t edge,
                    float x, float fps) {
    float t = RulerTimeAt(app, area, x, project.totalDuration, fps);
    // Closeness is measured in points on screen, so the snap distance in seconds shrinks as the
    // view zooms in.
    const float xt = TimelineTimeToX(app, area, t);
    for (int32_t i = 0; i < SceneCount(project); ++i) {
        if (i == index) continue;
        const Scene& other = project.scenes[static_cast<size_t>(i)];
        if (std::fabs(xt - TimelineTimeToX(app, area, other.inTime)) < 8.0f) {
            // Takes the other scene's edge exactly, without snapping it to a frame, so that the
            // two edges meet. The first scene in list order within reach wins, even if a later one
            // is nearer.
            t = other.inTime;
            break;
        }
        if (std::fabs(xt - TimelineTimeToX(app, area, other.outTime)) < 8.0f) {
            t = other.outTime;
            break;
        }
    }
    if (!SceneIndexValid(project, index)) return t;
    Scene& s = project.scenes[static_cast<size_t>(index)];
    const float frame = 1.0f / TimelineFrameRate(fps);
    if (edge == 0) {
        // At 25 fps with the out edge at 5 s, dragging the in edge to 5.5 s stores 4.96 while 5.5
        // is still returned.
        s.inTime = std::min(t, s.outTime - frame);
    } else {
        s.outTime = std::max(t, s.inTime + frame);
    }
    if (index == app.selectedScene) {
        app.workAreaIn = s.inTime;
        app.workAreaOut = s.outTime;
    }
    return t;
}

float StepSceneHint(float value, float dt, bool show) {
    // A full fade takes a quarter of a second: a frame of 0.05 s moves the value by 0.2. A
    // negative dt counts as zero, so it cannot reverse the fade.
    const float step = 4.0f * std::max(dt, 0.0f);
    return std::clamp(show ? value + step : value - step, 0.0f, 1.0f);
}

int32_t SceneAtX(const AppState& app, const Project& project, const TimelineTrackArea& area, float x) {
    for (int32_t i = 0; i < SceneCount(project); ++i) {
        const Scene& s = project.scenes[static_cast<size_t>(i)];
        // Both edges are inclusive, so where two scenes touch, the one earlier in the list gets
        // the pointer.
        if (TimelineTimeToX(app, area, s.inTime) <= x && x <= TimelineTimeToX(app, area, s.outTime)) return i;
    }
    return -1;
}
