/*
 * Turns key presses, menu choices and posted requests into numbered commands and runs them.
 * RunCommandStep is the way in: ChooseFrameCommand picks an id from the accelerators, the key
 * tables or pendingCommand, and ExecuteCommand offers it to three groups in turn, which ignore ids
 * that are not theirs. An id of 0 means no command, yet the step still runs, because it also
 * follows the audio focus and serves quit requests and handed-over project paths. Builds are
 * merely requested here, and a save asked for during a build waits until the busy slot is free.
 * Actions that would replace the session first go through AskAboutUnsavedChanges, which clears
 * whatever waited before; the caller then records its own action.
 */
#include "app/Commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/BusyJobs.h"
#include "app/EditCommands.h"
#include "app/FrameSteps.h"
#include "app/Menus.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "builder/BounceToClip.h"
#include "builder/RenderCache.h"
#include "library/LibraryUpkeep.h"
#include "model/EventCurves.h"
#include "model/EventOps.h"
#include "model/NameSuggestions.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/Undo.h"
#include "picture/PictureRead.h"
#include "picture/SessionTextImport.h"
#include "picture/VideoDialog.h"
#include "picture/VideoPlayer.h"
#include "presets/PresetLists.h"
#include "presets/PresetPlacing.h"
#include "ui/panels/TraceImportState.h"
#include "ui/timeline/CurveDrawState.h"
#include "ui/timeline/SelectionState.h"
#include "ui/timeline/SceneState.h"
#include "ui/timeline/TimelineViewState.h"

// [SECTION] Choosing the command
// [SECTION] View and transport
// [SECTION] Selection, editing, work area and scenes
// [SECTION] Project, windows and tabs
// [SECTION] Trace key set
// [SECTION] The step

namespace {

// Start values for finding the smallest start and largest end: the first event replaces both. With
// no event the low value stays above the high one, which FrameSelectionInView takes as nothing to
// show.
constexpr float kFarLow = 1e30f;
constexpr float kFarHigh = -1e30f;

// [SECTION] Choosing the command

// One row of a key table: the key, the Shift rule of KeyFrame::Pressed (1 required, 0 forbidden, -1 not
// tested), the command, and whether key repeats count. Within a table the first row pressed wins.
struct KeyRow {
    QvKey key;
    int32_t shift;
    int32_t id;
    bool repeats;
};

// The row that requires Shift stands before the row of the same key that does not test it.
// Swapped, Ctrl+Shift+Z would match the plain Z row and run 3 (undo) instead of 4 (redo); G has
// the same order for 22 and 21.
constexpr KeyRow kNormalCtrlRows[] = {
    {QvKey::Z, 1, 4, false},   {QvKey::Z, -1, 3, false},  {QvKey::X, -1, 5, false},  {QvKey::C, -1, 6, false},
    {QvKey::V, -1, 7, false},  {QvKey::O, -1, 38, false}, {QvKey::N, -1, 37, false}, {QvKey::W, -1, 41, false},
    {QvKey::S, -1, 10, false}, {QvKey::A, -1, 9, false},  {QvKey::G, 1, 22, false},  {QvKey::G, -1, 21, false},
    {QvKey::L, -1, 28, false},
    {QvKey::Digit1, -1, 49, false}, {QvKey::Digit2, -1, 50, false}, {QvKey::Digit3, -1, 52, false},
    {QvKey::Digit4, -1, 51, false}, {QvKey::Digit5, -1, 53, false}, {QvKey::Digit6, -1, 54, false},
};

// Delete before Backspace: both run 8, and the menu names the first.
constexpr KeyRow kNormalPlainRows[] = {
    {QvKey::Space, -1, 1, false},  {QvKey::Escape, -1, 2, false},  {QvKey::D, -1, 11, false},
    {QvKey::T, -1, 14, false},     {QvKey::R, -1, 15, false},      {QvKey::A, -1, 16, false},
    {QvKey::S, -1, 27, false},     {QvKey::E, -1, 17, false},      {QvKey::Up, -1, 18, true},
    {QvKey::Down, -1, 19, true},   {QvKey::M, -1, 20, false},      {QvKey::B, -1, 23, false},
    {QvKey::I, -1, 24, false},     {QvKey::O, -1, 25, false},      {QvKey::X, 0, 26, false},
    {QvKey::Digit1, -1, 29, false}, {QvKey::Digit2, -1, 30, false}, {QvKey::Digit3, -1, 31, false},
    {QvKey::Digit4, -1, 32, false}, {QvKey::Delete, -1, 8, false},  {QvKey::Backspace, -1, 8, false},
};

// While the Trace set is active, Ctrl+A runs 33 (select the suggestions) in place of 9 (select the
// events), and the clipboard and grouping keys have no row.
constexpr KeyRow kTraceCtrlRows[] = {
    {QvKey::Z, 1, 4, false},   {QvKey::Z, -1, 3, false},  {QvKey::S, -1, 10, false}, {QvKey::A, -1, 33, false},
    {QvKey::O, -1, 38, false}, {QvKey::N, -1, 37, false}, {QvKey::W, -1, 41, false},
    {QvKey::Digit1, -1, 49, false}, {QvKey::Digit2, -1, 50, false}, {QvKey::Digit3, -1, 52, false},
    {QvKey::Digit4, -1, 51, false}, {QvKey::Digit5, -1, 53, false}, {QvKey::Digit6, -1, 54, false},
};

// Here Equal and Minus mark suggestions as accepted or not, and Semicolon asks for their import.
// Keys of the normal table without a row here, such as Delete, do nothing while this set is
// active.
constexpr KeyRow kTracePlainRows[] = {
    {QvKey::Space, -1, 1, false}, {QvKey::Escape, -1, 2, false}, {QvKey::T, -1, 14, false},
    {QvKey::R, -1, 15, false},    {QvKey::B, -1, 23, false},     {QvKey::Minus, -1, 35, false},
    {QvKey::Equal, -1, 34, false}, {QvKey::Semicolon, -1, 36, false},
};

template <size_t N>
int32_t FirstRowPressed(const KeyFrame& k, const KeyRow (&rows)[N], bool ctrl) {
    // Rows are tried in table order, so the order of two rows with the same key decides which
    // command runs.
    for (const KeyRow& row : rows) {
        if (k.Pressed(row.key, ctrl, row.shift, row.repeats)) return row.id;
    }
    return 0;
}

// How a key is written in a shortcut text.
std::string KeyName(QvKey key) {
    // Counts on the letters, the digits and the keypad digits each being consecutive in QvKey: C
    // lies 2 after A, and 'A' + 2 gives "C".
    const auto offset = [key](QvKey first) {
        return static_cast<char>(static_cast<int32_t>(key) - static_cast<int32_t>(first));
    };
    if (key >= QvKey::A && key <= QvKey::Z) return std::string(1, static_cast<char>('A' + offset(QvKey::A)));
    if (key >= QvKey::Digit0 && key <= QvKey::Digit9) {
        return std::string(1, static_cast<char>('0' + offset(QvKey::Digit0)));
    }
    if (key >= QvKey::Keypad0 && key <= QvKey::Keypad9) {
        return "Num " + std::string(1, static_cast<char>('0' + offset(QvKey::Keypad0)));
    }
    switch (key) {
        case QvKey::Comma: return ",";
        case QvKey::Period: return ".";
        case QvKey::Equal: return "=";
        case QvKey::Minus: return "-";
        case QvKey::Semicolon: return ";";
        case QvKey::Space: return "Space";
        case QvKey::Escape: return "Esc";
        case QvKey::Up: return "Up";
        case QvKey::Down: return "Down";
        case QvKey::Delete: return "Del";
        case QvKey::Backspace: return "Backspace";
        case QvKey::F1: return "F1";
        default: return {};
    }
}

std::string ChordText(QvKey key, bool ctrl, bool shift) {
    std::string text;
    if (ctrl) text += "Ctrl+";
    if (shift) text += "Shift+";
    return text + KeyName(key);
}

template <size_t N>
std::string RowText(const KeyRow (&rows)[N], bool ctrl, int32_t id) {
    // The first row with the id names the shortcut. Shift is written just for rows that require
    // it, so 4 reads "Ctrl+Shift+Z" and 3, whose row leaves Shift untested, reads "Ctrl+Z".
    for (const KeyRow& row : rows) {
        if (row.id == id) return ChordText(row.key, ctrl, row.shift == 1);
    }
    return {};
}

// Comma and Period come after the table and replace its match (Period last).
int32_t WithNudgeKeys(const KeyFrame& k, int32_t id) {
    // Repeats count for both keys, so holding one down goes on nudging.
    if (k.Pressed(QvKey::Comma, false, -1, true)) id = 12;
    if (k.Pressed(QvKey::Period, false, -1, true)) id = 13;
    return id;
}

bool CtrlDown(const KeyFrame& keys) {
    // Ctrl is read from the presses themselves, so a frame without a press gives false even if the
    // key is held.
    return std::any_of(keys.strokes.begin(), keys.strokes.end(), [](const KeyStroke& s) { return s.ctrl; });
}

// [SECTION] View and transport

void RestoreAudioFocusView(AppState& app) {
    // Returns to the view saved when the focus was entered. Moving the focus to another selection
    // does not save again, so leaving leads back to the view from before the first focus.
    app.viewStart = app.audioFocusSavedViewStart;
    app.viewDuration = app.audioFocusSavedViewDuration;
    app.audioFocusActive = false;
    app.audioFocusSelection.clear();
}

void ToggleAudioFocus(AppState& app) {
    // Three cases. Not focused: save the view and frame the selection. Focused on the same
    // selection: leave and restore the view. Focused, but the selection has changed since: move
    // the focus to the new selection.
    if (!app.audioFocusActive) {
        // Saved before FrameSelectionInView runs, since that call overwrites both values. If it
        // finds nothing to frame, the focus stays off.
        app.audioFocusSavedViewStart = app.viewStart;
        app.audioFocusSavedViewDuration = app.viewDuration;
        if (FrameSelectionInView()) {
            app.audioFocusActive = true;
            app.audioFocusSelection = app.selectedEvents;
        }
        return;
    }
    if (app.selectedEvents == app.audioFocusSelection) {
        RestoreAudioFocusView(app);
        return;
    }
    if (FrameSelectionInView()) app.audioFocusSelection = app.selectedEvents;
}


// [SECTION] Selection, editing, work area and scenes

void StepSelection(AppState& app, Project& project, AudioEngine& engine, VideoPlayer& player, int32_t direction) {
    const auto count = static_cast<int32_t>(project.events.size());
    if (count == 0) return;
    // Steps follow the events' times, not their place in the project. The stable sort keeps events
    // with equal times in index order, so repeated steps reach each of them in turn.
    std::vector<int32_t> order(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&project](int32_t a, int32_t b) {
        const auto& events = std::as_const(project.events);
        return events[static_cast<size_t>(a)].time < events[static_cast<size_t>(b)].time;
    });
    const auto found = std::find(order.begin(), order.end(), app.primaryEventIndex);
    int32_t position = 0;
    if (found == order.end()) {
        // Without a primary event in the list, a step up starts at the latest event and a step
        // down at the earliest.
        position = direction < 0 ? count - 1 : 0;
    } else {
        // The ends do not wrap: with 5 events, a step down from position 4 stays at 4.
        position = std::clamp(static_cast<int32_t>(found - order.begin()) + direction, 0, count - 1);
    }
    const int32_t index = order[static_cast<size_t>(position)];
    SelectSingleEvent(app, index);
    app.scrollToSelection = true;
    // During playback the selection moves but the playhead is left alone, so the step does not
    // interrupt what is heard.
    if (app.isPlaying) return;
    const Event& event = std::as_const(project.events)[static_cast<size_t>(index)];
    app.playheadTime = std::clamp(event.time, 0.0f, std::max(project.totalDuration, 0.0f));
    SeekPlayhead(engine, app.playheadTime);
    if (player.loaded) SeekVideo(player, app.playheadTime);
    // An event begins syncOffset before its time: with time 10, offset 0.5 and duration 2 it spans
    // 9.5 to 11.5.
    const float first = event.time - event.syncOffset;
    const float last = first + event.duration;
    // The view moves only if part of the event lies outside it. It is then centred on the event's
    // time and kept inside the timeline: with time 50, a view of 20 and a total of 55, the start
    // 40 is limited to 35.
    if (first < app.viewStart || last > app.viewStart + app.viewDuration) {
        app.viewStart = std::clamp(event.time - app.viewDuration / 2.0f, 0.0f,
                                   std::max(project.totalDuration - app.viewDuration, 0.0f));
    }
}

// With no scene selected, the work area stands for itself, and SaveScene can make a new scene of
// it.
void UnlinkWorkArea(AppState& app) { app.selectedScene = -1; }

void SetInPoint(AppState& app) {
    // Pressing the key again with the playhead still on the In point removes it. A negative value
    // means the point is not set.
    if (app.workAreaIn >= 0.0f && std::abs(app.workAreaIn - app.playheadTime) <= 0.0001f) {
        app.workAreaIn = -1.0f;
    } else {
        app.workAreaIn = app.playheadTime;
        // In must lie before Out. The point just set wins, and an Out at or before it is dropped.
        if (app.workAreaOut >= 0.0f && app.workAreaOut <= app.workAreaIn) app.workAreaOut = -1.0f;
    }
    UnlinkWorkArea(app);
}

void SetOutPoint(AppState& app) {
    // Mirrors SetInPoint: a second press at the same place removes the point, and an In at or
    // after the new Out is dropped.
    if (app.workAreaOut >= 0.0f && std::abs(app.workAreaOut - app.playheadTime) <= 0.0001f) {
        app.workAreaOut = -1.0f;
    } else {
        app.workAreaOut = app.playheadTime;
        if (app.workAreaIn >= 0.0f && app.workAreaIn >= app.workAreaOut) app.workAreaIn = -1.0f;
    }
    UnlinkWorkArea(app);
}

void SaveScene(AppState& app, Project& project) {
    const bool valid = app.workAreaIn >= 0.0f && app.workAreaOut >= 0.0f && app.workAreaOut > app.workAreaIn;
    if (!valid) {
        // Without a complete work area there is nothing to save, so the key switches the arming of
        // scene drawing on or off instead.
        app.sceneDrawArmed = !app.sceneDrawArmed;
        return;
    }
    // A selected scene means the work area already belongs to it; saving again would make a
    // duplicate.
    if (app.selectedScene >= 0) return;
    // The undo snapshot is taken before the project changes, so that undoing removes the new
    // scene.
    PushUndo();
    // A build copies the scenes (and the events whose links follow them) under the project mutex.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    Scene scene = NewScene(project, app.workAreaIn, app.workAreaOut);
    // The scene takes the text of the name buffer as its keywords, cut to 128 bytes.
    if (!app.sceneNameBuffer.empty()) scene.keywords.Set(app.sceneNameBuffer.view().substr(0, 128));
    // Sorted by In; every event's link and the editor's scene indices follow their scenes.
    InsertSceneSorted(app, project, scene);
    // The sorted insert may put the scene at any position, so it is found again by its exact In
    // and Out times, then selected and opened for renaming.
    for (size_t i = 0; i < project.scenes.size(); ++i) {
        if (project.scenes[i].inTime == scene.inTime && project.scenes[i].outTime == scene.outTime) {
            app.selectedScene = static_cast<int32_t>(i);
            StartSceneRename(app, project, app.selectedScene, false);
            break;
        }
    }
}

void Escape(AppState& app) {
    // Each press undoes one thing, the first in this order that applies: the expanded lane, the
    // unsaved-changes card, the suggestion selection, draw mode, the selected scene, the selected
    // events. The early returns keep one press from falling through to the next level.
    if (app.eventLaneExpanded) {
        app.eventLaneExpanded = false;
        return;
    }
    if (app.unsavedCardOpen > 0) {
        // Closing the card declines the question, so whatever waited for the answer is forgotten
        // too: the quit, the project to open and the open dialog. A job stopped for the quit can
        // then be resumed by ResumeJobStoppedForQuit.
        app.unsavedCardOpen = 0;
        app.quitPending = false;
        app.pendingOpenPath.clear();
        OpenDialogPending() = false;
        return;
    }
    if (TraceKeySetActive(app) && (!app.selectedFrameSuggestions.empty() || !app.selectedMarkerSuggestions.empty())) {
        app.selectedFrameSuggestions.clear();
        app.selectedMarkerSuggestions.clear();
        app.currentSuggestion = -1;
        app.currentSuggestionList = -1;
        return;
    }
    if (app.drawMode) {
        LeaveDrawMode(app);
        return;
    }
    // Deselecting a scene also clears the work area and the view saved for the scene focus; -1
    // marks all of them as not set.
    if (app.selectedScene >= 0) {
        app.selectedScene = -1;
        app.workAreaIn = -1.0f;
        app.workAreaOut = -1.0f;
        app.sceneFocusSavedStart = -1.0f;
        app.sceneFocusSavedLength = -1.0f;
        return;
    }
    if (!app.selectedEvents.empty()) {
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
    }
}

void Group(AppState& app, Project& project) {
    if (app.selectedEvents.empty()) return;
    PushUndo();
    // Collects the folder names in use, so that the new group can be given a name that differs
    // from them.
    std::set<std::string> names;
    for (const Event& event : project.events) {
        if (!event.folder.empty()) names.emplace(event.folder.view());
    }
    const std::string name = MakeUniqueGroupName(project, app.selectedEvents, names);
    const auto count = static_cast<int32_t>(project.events.size());
    for (const int32_t index : app.selectedEvents) {
        // The selection is a separate set of indices, so each is checked against the event count
        // before use. The folder name is cut to 63 bytes.
        if (index >= 0 && index < count) project.events[static_cast<size_t>(index)].folder.Set(name.substr(0, 63));
    }
    // The new group starts linked and expanded, with its name open for editing.
    app.linkedGroups.insert(name);
    app.collapsedGroups.erase(name);
    app.groupRenameSource = name;
    app.groupRenameBuffer.Set(name);
    app.groupRenameActive = true;
}

void SetFlagOnSelection(AppState& app, Project& project, bool Event::*flag, bool ungroup) {
    if (app.selectedEvents.empty()) return;
    PushUndo();
    const auto count = static_cast<int32_t>(project.events.size());
    // The ungroup case clears the folders and leaves the flag argument unused.
    if (ungroup) {
        for (const int32_t index : app.selectedEvents) {
            if (index >= 0 && index < count) project.events[static_cast<size_t>(index)].folder.Clear();
        }
        return;
    }
    // The selection ends up uniform: if one event lacks the flag, all get it; if all have it, all
    // lose it. With three events of which one is unlocked, the first press locks all three and the
    // second unlocks them.
    bool anyClear = false;
    for (const int32_t index : app.selectedEvents) {
        if (index >= 0 && index < count) anyClear = anyClear || !(std::as_const(project.events)[static_cast<size_t>(index)].*flag);
    }
    for (const int32_t index : app.selectedEvents) {
        if (index >= 0 && index < count) project.events[static_cast<size_t>(index)].*flag = anyClear;
    }
}

void RequestRender(AppState& app, const Project& project) {
    // Nothing is queued while a job or an export runs; the press is dropped before an undo step is
    // made.
    if (project.events.empty() || app.busyJob.busy.load() || app.exportJob.running.load()) return;
    PushUndo();
    // This is just a request: StartRequestedBuild turns it into a job, and mode 1 makes that a
    // full render.
    app.buildRequest.mode = 1;
}

// [SECTION] Project, windows and tabs

bool SaveCommand(AppState& app, const Project& project) {
    if (!app.saveFileHook) return false;
    // An empty project without changes has nothing worth writing, so no dialog opens for it.
    if (project.events.empty() && !app.projectDirty) return false;
    std::string path = app.projectPath;
    bool dialog = false;
    // A project never saved before asks for its path. Cancelling gives an empty path and writes
    // nothing, but the result is still true, because the dialog took the input.
    if (path.empty()) {
        path = app.saveFileHook("Save Quorvane Project", "qvproj");
        dialog = true;
    }
    if (!path.empty()) SaveProjectThen(path, nullptr);
    return dialog;
}

void ImportMarkers(AppState& app, const Project& project) {
    // The same import as the Trace tab's; the tab lengthens the timeline when it sees the request.
    if (ChooseAndImportSessionText(app, project) < 0) return;
    if (!app.markerSuggestions.empty()) app.markersImported = true;
    app.sidePanelTab = kTabTrace;
}

void OpenUserGuide(AppState& app) {
    if (!app.openPathHook) return;
    const std::string path = app.exeFolder + "/Quorvane User Guide.html";
    // With an error code the existence test reports a failure as false instead of throwing, and
    // the toast then appears.
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        app.openPathHook(path);
    } else {
        app.ShowToast("The user guide is missing beside the program.", 4.0f, ToastKind::Warning);
    }
}

// [SECTION] Trace key set

void SelectAllSuggestions(AppState& app) {
    // Replaces the old selection. A suggestionSource of 0 takes the picture list alone, 1 the
    // marker list alone, and another value both. Picture suggestions need a valid trace result.
    app.selectedFrameSuggestions.clear();
    app.selectedMarkerSuggestions.clear();
    if (app.suggestionSource != 1 && TraceResultValid(app)) {
        for (size_t i = 0; i < app.traceResult.events.size(); ++i) app.selectedFrameSuggestions.push_back(static_cast<int32_t>(i));
    }
    if (app.suggestionSource != 0) {
        for (size_t i = 0; i < app.markerSuggestions.size(); ++i) app.selectedMarkerSuggestions.push_back(static_cast<int32_t>(i));
    }
}

// Sets the accepted mark on the selected suggestions of both lists and on the focused one, which
// need not be selected. Indices outside the current lists are skipped.
void KeepSuggestions(AppState& app, bool keep) {
    const uint8_t value = keep ? 1 : 0;
    auto setPicture = [&app, value](int32_t i) {
        if (i >= 0 && i < static_cast<int32_t>(app.traceResult.events.size())) app.traceResult.events[static_cast<size_t>(i)].accepted = value;
    };
    auto setMarker = [&app, value](int32_t i) {
        if (i >= 0 && i < static_cast<int32_t>(app.markerSuggestions.size())) app.markerSuggestions[static_cast<size_t>(i)].accepted = value;
    };
    for (const int32_t i : app.selectedFrameSuggestions) setPicture(i);
    for (const int32_t i : app.selectedMarkerSuggestions) setMarker(i);
    // The focused suggestion: currentSuggestionList is its list (0 picture, 1 markers).
    if (app.currentSuggestionList == 0) setPicture(app.currentSuggestion);
    if (app.currentSuggestionList == 1) setMarker(app.currentSuggestion);
}

void RequestSuggestionImport(AppState& app) {
    // The Trace tab imports on its next frame, by the Import button's rule: the selected suggestions, or
    // with none selected what the button imports.
    app.suggestionImportRequested = true;
}

// [SECTION] The step

// First group: 1 to 7 and 10 to 16. Returns true when a dialog ran.
bool RunFirstGroup(int32_t id, AppState& app, Project& project, AudioEngine& engine, VideoPlayer& player) {
    switch (id) {
        case 1: PlayOrPause(app, engine, player); break;
        case 2: Escape(app); break;
        case 3:
        case 4: {
            if (app.busyJob.busy.load()) break;
            UndoHistory& history = GetUndoHistory();
            // With an empty stack nothing happens: the selection stays and no toast appears.
            if (id == 3 ? history.undoStack.empty() : history.redoStack.empty()) break;
            if (id == 3) {
                Undo();
            } else {
                Redo();
            }
            // The selection consists of event indices, and after the step the same index may mean
            // another event, so it is dropped.
            app.selectedEvents.clear();
            app.primaryEventIndex = -1;
            app.secondaryEventIndex = -1;
            // Always, layers or none: the blocks that play and export are those of the layers now in the
            // project. The state the step replaced is the snapshot it pushed on the other history.
            const UndoSnapshot* replaced = id == 3 ? &history.redoStack.back() : &history.undoStack.back();
            // The snapshot pointer leads into the history's own stack, so this call has to come
            // before anything else is pushed there.
            SyncRenderCacheWithResults(replaced, history.present ? &*history.present : nullptr);
            app.ShowToast(id == 3 ? "Undo" : "Redo", 1.5f, ToastKind::Done);
            break;
        }
        case 5: CutSelection(app, project, engine); break;
        case 6: CopySelection(app, project, engine); break;
        case 7: PasteClipboard(app, project, engine); break;
        case 10: return SaveCommand(app, project);
        case 11: {
            // Runs while a build writes the events back under the project mutex: read them under it.
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            // Leaving draw mode is possible at any time; entering it needs DrawModePossible.
            if (app.drawMode || DrawModePossible(app, project)) ToggleDrawMode(app, project);
            break;
        }
        case 12: NudgeSelection(app, project, engine, -1, UiClock()); break;
        case 13: NudgeSelection(app, project, engine, 1, UiClock()); break;
        case 14: ZoomTimelineAbout(app, 0.7f, app.playheadTime, project.totalDuration); break;
        case 15: ZoomTimelineAbout(app, 1.4f, app.playheadTime, project.totalDuration); break;
        case 16: ToggleAudioFocus(app); break;
        default: break;
    }
    return false;
}

void RunSecondGroup(int32_t id, AppState& app, Project& project, AudioEngine& engine, VideoPlayer& player) {
    // The distance from the base is the index of the recipe: base + 3 places recipe 3. The chain
    // range below works the same way.
    if (id >= kCommandRecipeBase && id < kCommandRecipeBase + 1000) {
        PlaceRecipeAtPlayhead(id - kCommandRecipeBase);
        return;
    }
    if (id >= kCommandChainBase && id < kCommandChainBase + 1000) {
        PlaceChainAtPlayhead(id - kCommandChainBase);
        return;
    }
    switch (id) {
        case 8: DeleteSelection(app, project, engine); break;
        case 9:
            if (project.events.empty()) break;
            app.selectedEvents.clear();
            for (int32_t i = 0; i < static_cast<int32_t>(project.events.size()); ++i) app.selectedEvents.insert(i);
            // An existing primary event is kept; the first event becomes primary only if there was
            // none.
            if (app.primaryEventIndex < 0) app.primaryEventIndex = 0;
            break;
        case 17: app.eventLaneExpanded = !app.eventLaneExpanded; break;
        case 18: StepSelection(app, project, engine, player, -1); break;
        case 19: StepSelection(app, project, engine, player, 1); break;
        case 20: ToggleMuteSelection(app, project, engine); break;
        case 21: Group(app, project); break;
        case 22: SetFlagOnSelection(app, project, &Event::locked, true); break;
        case 23: RequestRender(app, project); break;
        case 24: SetInPoint(app); break;
        case 25: SetOutPoint(app); break;
        case 26:
            // Clears a complete work area. A lone In or Out point is left as it is.
            if (app.workAreaIn >= 0.0f && app.workAreaOut >= 0.0f && app.workAreaOut > app.workAreaIn) {
                app.workAreaIn = -1.0f;
                app.workAreaOut = -1.0f;
                UnlinkWorkArea(app);
            }
            break;
        case 27: SaveScene(app, project); break;
        case 28: SetFlagOnSelection(app, project, &Event::locked, false); break;
        case 29:
        case 30:
        case 31:
        // The ids 29 to 32 become the kinds 0 to 3.
        case 32: CreateEventAtPlayhead(id - 29); break;
        case 33: SelectAllSuggestions(app); break;
        case 34: KeepSuggestions(app, true); break;
        case 35: KeepSuggestions(app, false); break;
        case 36: RequestSuggestionImport(app); break;
        case 59: PlaceAudioFile(); break;
        case 60: AddDefaultEventAtPlayhead(); break;
        case 61: BounceToClip(); break;
        default: break;
    }
}

// Third group: 37 to 54 and the recent range. Returns true when a dialog ran.
bool RunThirdGroup(int32_t id, AppState& app, const Project& project) {
    if (id >= kCommandRecentBase && id < kCommandRecentBase + 100) {
        const int32_t i = id - kCommandRecentBase;
        // The id may point past the end of the list, which is then ignored.
        if (i >= static_cast<int32_t>(app.recentProjects.size())) return false;
        const std::string path = app.recentProjects[static_cast<size_t>(i)];
        if (AskAboutUnsavedChanges(app)) {
            // Set after the question, because AskAboutUnsavedChanges clears the waiting path. The
            // same order holds for OpenDialogPending and quitPending below.
            app.pendingOpenPath = path;
            return false;
        }
        StartProjectOpen(path);
        return false;
    }
    switch (id) {
        case 37:
        case 41:
            if (!AskAboutUnsavedChanges(app)) StartNewProject();
            return false;
        case 38: {
            if (!app.openFileHook) return false;
            // The question comes before the file dialog. While the card is open, the flag
            // remembers that the dialog is still to be shown.
            if (AskAboutUnsavedChanges(app)) {
                OpenDialogPending() = true;
                return false;
            }
            const std::string path = app.openFileHook("Open Quorvane Project", "qvproj");
            if (!path.empty()) StartProjectOpen(path);
            // True even when the dialog was cancelled: it took the keyboard and mouse, so the
            // caller must reset the input.
            return true;
        }
        case 39: {
            if (!app.saveFileHook) return false;
            const std::string path = app.saveFileHook("Save Quorvane Project As", "qvproj");
            if (!path.empty()) SaveProjectThen(path, nullptr);
            return true;
        }
        case 40:
        case 53: app.sidePanelTab = kTabExport; return false;
        case 42:
        case 54: app.sidePanelTab = kTabSettings; return false;
        case 43: app.showAbout = !app.showAbout; return false;
        case 44: OpenUserGuide(app); return false;
        case 45:
            app.showLauncher = true;
            app.launcherSuppressed = false;
            return false;
        case 46:
            app.viewStart = 0.0f;
            app.viewDuration = project.totalDuration;
            return false;
        case 47: {
            std::string path = OpenVideoFileDialog();
            // The chosen file is passed on through the same field as a dropped video; nothing is
            // loaded here.
            if (!path.empty()) app.droppedVideoPath = std::move(path);
            return true;
        }
        case 48: ImportMarkers(app, project); return true;
        case 49: app.sidePanelTab = kTabEvents; return false;
        case 50: app.sidePanelTab = kTabTrace; return false;
        case 51: app.sidePanelTab = kTabLibrary; return false;
        case 52: app.sidePanelTab = kTabMixer; return false;
        default: return false;
    }
}

void ServeQuitRequest(AppState& app) {
    if (!app.quitRequested) return;
    // Cleared before asking, so one request raises the question once and not on every frame.
    app.quitRequested = false;
    if (AskAboutUnsavedChanges(app)) {
        app.quitPending = true;
        return;
    }
    if (app.quitHook) {
        // The preferences are written and the library workers stopped before the hook ends the
        // program. Without a hook nothing happens.
        SavePrefs();
        StopLibraryWorkers();
        app.quitHook();
    }
}

void ServePendingProjectPath(AppState& app) {
    if (app.pendingProjectPath.empty()) return;
    // A modal job (a build, with its Cancel), an export and a finished job still on screen keep the path
    // until they end: the open would otherwise read the file on this thread beside them. An overlay job
    // that is not modal (a file being read, "Loading audio…") gives way, as for a quit: the frame's poll
    // stopped a running one already, and one still waiting for its frozen frame stops here.
    const BusyJob& slot = app.busyJob;
    // The path stays in place on this return, so it is tried again at the next command step.
    if ((slot.busy.load() && (slot.modal || slot.done.load())) || app.exportJob.running.load()) return;
    StopJobForHandOver(app);
    // Taken out of the field before the question, so the hand-over is served once. If the card
    // opens, the path waits in pendingOpenPath instead.
    const std::string path = std::exchange(app.pendingProjectPath, std::string());
    // A project handed over by another start (or named on the command line) is opened as one chosen on
    // the launcher: the card closes and stays closed.
    app.showLauncher = false;
    app.launcherSuppressed = true;
    if (AskAboutUnsavedChanges(app)) {
        app.pendingOpenPath = path;
        return;
    }
    // The file of a project handed over or named on the command line is read while the window draws.
    StartProjectOpen(path);
}

}  // namespace

std::string CommandShortcutText(int32_t id) {
    // Accelerators come first, then the normal key tables. The Trace tables are not searched, so a
    // command found only there has no shortcut text.
    for (const Accelerator& chord : AcceleratorTable()) {
        if (chord.id == id) return ChordText(chord.key, chord.ctrl, chord.shift);
    }
    std::string text = RowText(kNormalCtrlRows, true, id);
    if (text.empty()) text = RowText(kNormalPlainRows, false, id);
    return text;
}

int32_t KeyTableCommand(const KeyFrame& keys, bool traceSet) {
    int32_t id = 0;
    // The Ctrl table has precedence, and the plain table is read only when it gave nothing. The
    // nudge keys are applied last and replace either result. 0 means no key matched.
    if (CtrlDown(keys)) {
        id = traceSet ? FirstRowPressed(keys, kTraceCtrlRows, true) : FirstRowPressed(keys, kNormalCtrlRows, true);
    }
    if (id == 0) {
        id = traceSet ? FirstRowPressed(keys, kTracePlainRows, false) : FirstRowPressed(keys, kNormalPlainRows, false);
    }
    return WithNudgeKeys(keys, id);
}

bool TraceKeySetActive(const AppState& app) {
    // Being on the Trace tab is not enough: with neither a valid trace result nor markers, the
    // normal keys keep working there.
    return app.sidePanelTab == kTabTrace && (TraceResultValid(app) || !app.markerSuggestions.empty());
}

bool CommandRunsWhileBusy(int32_t id) {
    // These change the view, the transport, the tabs or the windows, plus Escape and draw mode.
    // Save (10) is absent because ChooseFrameCommand postpones it during a build. The same list
    // decides what runs during an export.
    static const int32_t kRuns[] = {1, 2, 11, 14, 15, 16, 17, 42, 43, 44, 45, 46, 49, 50, 51, 52, 53, 54};
    return std::find(std::begin(kRuns), std::end(kRuns), id) != std::end(kRuns);
}

namespace {

constexpr int32_t kCommandSave = 10;

// Shared by the toast and the note on the overlay, so both say the same.
constexpr const char* kSavingAfterBuild = "Saving after the build";

// A save asked for while a build ran, and the project it was asked for (UI thread).
bool gSaveAfterBuild = false;
// Compared with ProjectGeneration later, so that the save is not applied to a project opened in
// the meantime.
uint32_t gSaveAfterBuildGeneration = 0;

bool BuildRuns(const AppState& app) {
    const BusyJob& slot = app.busyJob;
    if (!slot.busy.load()) return false;
    // A build is recognised by its label. The two labels tested cover the other modes as well,
    // since 3 and 4 share the label of 2.
    return slot.label.view() == BuildJobLabel(1) || slot.label.view() == BuildJobLabel(2);
}

void SaveAfterBuild(AppState& app) {
    // A second save request during the same build adds nothing: no new toast and no second save.
    if (gSaveAfterBuild) return;
    gSaveAfterBuild = true;
    gSaveAfterBuildGeneration = ProjectGeneration();
    app.ShowToast(kSavingAfterBuild, 4.0f);
    std::printf("[Project] Saving after the build\n");
    std::fflush(stdout);
}

// The save waited for the build: posted once the slot is free, for the project it was asked for.
int32_t TakeSaveAfterBuild(const AppState& app) {
    if (!gSaveAfterBuild || app.busyJob.busy.load()) return 0;
    // Cleared whether or not the save goes ahead, so a request for a replaced project is dropped
    // for good.
    gSaveAfterBuild = false;
    return gSaveAfterBuildGeneration == ProjectGeneration() ? kCommandSave : 0;
}

}  // namespace

const char* SaveAfterBuildNote(const AppState& app) {
    // Gives an empty text, not null, when no save waits; the overlay tests its first character.
    return gSaveAfterBuild && BuildRuns(app) && gSaveAfterBuildGeneration == ProjectGeneration() ? kSavingAfterBuild : "";
}

void NoteSaveDuringBuild(AppState& app, const KeyFrame& keys, bool textInput) {
    // Called while the key tables are otherwise out of use, to catch the save key during a build.
    // Typing in a text field does not count.
    if (textInput || !BuildRuns(app)) return;
    if (KeyTableCommand(keys, TraceKeySetActive(app)) == kCommandSave) SaveAfterBuild(app);
}

int32_t ChooseFrameCommand(AppState& app, const KeyFrame& keys, const CommandKeyContext& context) {
    // Read once at the start, so the choice of keys and the later filter agree even if the slot
    // changes in between.
    const bool busy = app.busyJob.busy.load();
    int32_t keyCommand = 0;
    if (!context.menuOpen) {
        // A chord posts its id like a menu item; the key tables then sit this frame out.
        const int32_t chord = MatchAccelerator(keys);
        if (chord != 0) {
            HandleMenuCommand(app, chord);
        } else if (!context.textInput && !busy) {
            keyCommand = KeyTableCommand(keys, TraceKeySetActive(app));
        } else if (busy) {
            NoteSaveDuringBuild(app, keys, context.textInput);
        }
    }
    // Taking the id empties the field, so a posted command is handed out once.
    int32_t posted = app.pendingCommand.exchange(0);
    // Save waits for a build to end (a build writes the events the file would hold), then runs.
    if (posted == kCommandSave && BuildRuns(app)) {
        SaveAfterBuild(app);
        posted = 0;
    }
    // A waiting save takes its turn only when nothing else was posted, and stays waiting
    // otherwise.
    if (posted == 0) posted = TakeSaveAfterBuild(app);
    // A key wins over a posted id, and that posted id is then lost, since the field is already
    // empty.
    int32_t command = keyCommand != 0 ? keyCommand : posted;
    // Dropped silently, unlike during an export, which shows a toast.
    if (command != 0 && busy && !CommandRunsWhileBusy(command)) command = 0;
    // An export reads the project and the render blocks for its whole run: edits wait as for a busy job.
    if (command != 0 && app.exportJob.running.load() && !CommandRunsWhileBusy(command)) {
        app.ShowToast("Export in progress…", 3.0f, ToastKind::Warning);
        command = 0;
    }
    return command;
}

CommandStepResult ExecuteCommand(int32_t id) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    VideoPlayer& player = GetVideoPlayer();
    CommandStepResult result;
    // Also called with id 0: no group acts then, but the focus, a quit request and a handed-over
    // path are still served.
    result.command = id;
    result.resetInput = RunFirstGroup(id, app, project, engine, player);
    // Runs after undo, cut and paste, so the focus sees the selection they left. Selection changes
    // made by the second group are followed on the next step.
    FollowAudioFocus(app);
    RunSecondGroup(id, app, project, engine, player);
    ServeQuitRequest(app);
    // The call stands on the left of the or, so the third group runs even when the first already
    // reported a dialog.
    result.resetInput = RunThirdGroup(id, app, project) || result.resetInput;
    ServePendingProjectPath(app);
    return result;
}

CommandStepResult RunCommandStep(const KeyFrame& keys, const CommandKeyContext& context) {
    AppState& app = GetAppState();
    // No press or a single one takes the short way. The call is still needed without a press,
    // because posted commands and waiting requests are served through it.
    if (keys.strokes.size() <= 1) return ExecuteCommand(ChooseFrameCommand(app, keys, context));
    // Presses that came faster than the frames (fast typing, key repeat) each run their command, in the
    // order they came; each is chosen against the state the one before left (a Ctrl+2 makes the next key
    // one of the Trace tab's). The posted id goes with the first; a dialog took the keys that follow it.
    CommandStepResult step;
    KeyFrame press;
    press.strokes.resize(1);
    for (const KeyStroke& stroke : keys.strokes) {
        press.strokes[0] = stroke;
        const CommandStepResult result = ExecuteCommand(ChooseFrameCommand(app, press, context));
        // With several presses, the last command that ran is the one reported.
        if (result.command != 0) step.command = result.command;
        if (result.resetInput) {
            step.resetInput = true;
            break;
        }
    }
    return step;
}

bool FrameSelectionInView() {
    AppState& app = GetAppState();
    Project& project = GetProject();
    // The audio focus runs while a build writes the events back under the project mutex.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const auto count = static_cast<int32_t>(project.events.size());
    float lo = kFarLow;
    float hi = kFarHigh;
    auto include = [&](int32_t index) {
        const Event& event = std::as_const(project.events)[static_cast<size_t>(index)];
        lo = std::min(lo, event.time - event.syncOffset);
        hi = std::max(hi, event.time - event.syncOffset + event.duration);
    };
    // Without a selection the whole set of events is framed.
    if (app.selectedEvents.empty()) {
        for (int32_t i = 0; i < count; ++i) include(i);
    } else {
        for (const int32_t index : app.selectedEvents) {
            if (index >= 0 && index < count) include(index);
        }
    }
    // No events, or a span without length: the view is left untouched and the caller learns that
    // nothing was framed.
    if (lo >= hi) return false;
    const float span = hi - lo;
    // The margin on each side is 8 percent of the span, but at least 0.15 s: a span of 10 gets 0.8
    // and a length of 11.6, while a span of 1 gets 0.15 instead of 0.08. The length is raised to
    // kMinViewLength and limited to the whole timeline.
    const float margin = std::max(0.08f * span, 0.15f);
    const float length = std::min(project.totalDuration, std::max(span + 2.0f * margin, kMinViewLength));
    const float start = lo - margin;
    // The start is kept inside the timeline. For events from 2 to 12 it is 1.2 when the total is
    // 60, but 0.9 when the total is 12.5, so that a view of 11.6 still ends at the end.
    app.viewStart = start < 0.0f ? 0.0f : std::min(std::max(project.totalDuration - length, 0.0f), start);
    app.viewDuration = length;
    return true;
}

void CreateEventAtPlayhead(int32_t kind) {
    // Other kinds are refused before an undo step is made.
    if (kind < kKindSpot || kind > kKindFill) return;
    AppState& app = GetAppState();
    Project& project = GetProject();
    PushUndo();
    int32_t index = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        index = AddEvent(project, app.playheadTime, kind, 0.3f);
        // A negative index means no event was added, and the selection stays as it was.
        if (index < 0) return;
        Event& event = project.events[static_cast<size_t>(index)];
        if (!app.sceneNameBuffer.empty()) event.keywords.Set(app.sceneNameBuffer.view());
        // Fill events take over the intensity mode used last. In mode 1 the intensity curve is
        // filled with 0.5.
        if (kind == kKindFill) {
            event.intensityMode = app.lastIntensityMode;
            if (app.lastIntensityMode == 1) FillCurve(event.intensity, 0.5f);
        }
    }
    // Selected after the project mutex has been released.
    SelectSingleEvent(app, index);
}

void FollowAudioFocus(AppState& app) {
    // Nothing to do without a focus or while the selection is the one the focus was made for.
    if (!app.audioFocusActive || app.selectedEvents == app.audioFocusSelection) return;
    if (app.audioFocusLatched && !app.selectedEvents.empty()) {
        // A latched focus moves with the selection. If framing fails, the stored selection stays
        // old, so the next step tries again.
        if (FrameSelectionInView()) app.audioFocusSelection = app.selectedEvents;
        return;
    }
    // Without the latch, or with nothing selected, a changed selection ends the focus and brings
    // back the saved view.
    RestoreAudioFocusView(app);
}

bool AskAboutUnsavedChanges(AppState& app) {
    // False means the caller may go on at once. True means the card is open: the caller must stop
    // and record what is to happen after the answer.
    if (!app.projectDirty) return false;
    app.unsavedCardOpen = 1;
    // Clears every waiting action, so at most one is tied to the card; callers therefore record
    // theirs after this call.
    app.quitPending = false;
    app.pendingOpenPath.clear();
    OpenDialogPending() = false;
    return true;
}

void PlayOrPause(AppState& app, AudioEngine& engine, VideoPlayer& player) {
    app.isPlaying = !app.isPlaying;
    // Without an output stream, playing tries the default device again: a sound server or device that
    // came back since the output was lost is used.
    if (app.isPlaying && !GetAudioOutput().streamOpen) RetryAudioOutput(GetAudioOutput());
    if (player.loaded) {
        // The video plays only while the playhead is inside it: with offset 5 and length 30, from
        // 5 up to but not including 35. Outside, it is paused even though the timeline plays.
        const bool inVideo = app.playheadTime >= player.startOffset && app.playheadTime < player.startOffset + player.durationSec;
        if (app.isPlaying && inVideo) {
            PlayVideo(player);
        } else {
            PauseVideo(player);
        }
    }
    // Until the blocks are ready the engine is left alone, though isPlaying has already changed.
    // The seek precedes the playing flag, so the sound starts at the playhead.
    if (engine.blocksReady.load()) {
        SeekPlayhead(engine, app.playheadTime);
        engine.playing.exchange(app.isPlaying);
    }
}
