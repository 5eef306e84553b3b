#pragma once
// The events list's rules without drawing: the per-frame list cache (time order, layer counts and weight
// marks), the folder groups and their actions (select, fold, link, rename, ungroup, delete, drop), the
// clicks of an event row, and the measures and colours a row is drawn with.
//
// The cache and the groups read the project's event and layer lists: the list builds them only in a
// frame in which it holds the project mutex (a try-lock), and keeps last frame's otherwise. The folder
// edits write the events' folder names (or remove the events, or read them into a chain), which a build
// rewrites under that mutex: one asked for in a frame without it waits for the next frame that holds it
// (AskFolderEdit). The selection and the folded and linked names are UI-thread state and need no lock.
// Every action that changes the project pushes its undo snapshot first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AppState;
struct AudioEngine;
struct Event;
struct LayerResult;
struct Project;

// One group of the list: the events of one folder name (empty: the ungrouped events), in list order, and
// the time of the first of them met.
struct FolderGroup {
    std::string name;
    std::vector<int32_t> events;
    float firstTime = 0.0f;
};

// Measures of the list from the layout unit u.
struct EventListMetrics {
    float rowH = 32.0f;       // event row
    float layerRowH = 22.0f;  // layer row
    float headerH = 27.2f;    // folder header, 0.85 rowH
    float rowGap = 2.0f;      // below an event row
};
EventListMetrics ListMetricsFor(float unit);

// Every frame: listOrder = all event indices by time. Only when the event count, the layer count or the
// revision differs from the keys it was built for, the per-event layer counts (layers with an owning
// index out of range ignored) and weight marks are rebuilt: the unmuted layers' weights sorted, all of
// them when five or fewer, else the lowest, the quartiles, the median and the highest.
void BuildEventLayerIndex(AppState& app, const std::vector<Event>& events, const std::vector<LayerResult>& layers,
                          int32_t listRevision);

// The event is listed: with a valid selected scene, only when its time lies within the scene (edges in).
bool EventListed(const AppState& app, const Project& project, int32_t event);

// The groups of the listed events, walking listOrder: one per folder name and one for the empty name,
// sorted by the time of their first event (stable). `groups` is reused between frames.
void BuildFolderGroups(const AppState& app, const Project& project, std::vector<FolderGroup>& groups);

// Every listed event of the group is selected (false for an empty group).
bool GroupAllSelected(const AppState& app, const FolderGroup& group);

// A left click on the header. Ctrl: adds all the group's events (the first becomes primary), or removes
// them all when all were selected. Plain: selects exactly the group (first primary), or, when all were
// selected, folds or unfolds it.
void ClickGroupHeader(AppState& app, const FolderGroup& group, bool ctrl);

// The link glyph's click: the name joins or leaves the linked groups, as an undo step of its own.
void ToggleGroupLink(AppState& app, const std::string& name);

// Starts the inline rename of the folder (double click or the menu's Rename).
void StartGroupRename(AppState& app, const std::string& name);

// Ends the inline rename of `group` and renames the folder to the buffer's name, now when the frame holds
// the project mutex (`held`), else in the next frame that holds it (AskFolderEdit): a non-empty name that
// differs from the old one is written into the group's listed events (one undo step); the old name leaves
// the folded set and a linked name is relinked under the new one. The rename field closes in every case.
// True when the folder was renamed now.
bool CommitGroupRename(AppState& app, Project& project, AudioEngine& engine, bool held, const FolderGroup& group);
void CancelGroupRename(AppState& app);

// The menu's Ungroup: the group's listed events leave the folder (one undo step); the name is unlinked.
void UngroupGroup(AppState& app, Project& project, const FolderGroup& group);

// The menu's Delete Group: removes the group's listed events with their layers (one undo step); the
// selection and the editor's indices follow, the render cache drops their blocks and playback is
// re-sought at the playhead. The event indices of `group` are stale afterwards.
void DeleteGroup(AppState& app, Project& project, AudioEngine& engine, const FolderGroup& group);

// A drop of dragged events: every valid selected event gets the folder name (empty: out of its folder).
// One undo step, also when nothing changes.
void MoveSelectionToFolder(AppState& app, Project& project, std::string_view folder);

// An edit of a folder from its header, its menu or a drop on it, by the folder's name: the menu's Rename
// (the inline field's new name in `name`), Ungroup, Delete Group and Save as Chain (the chain's name in
// `name`), and a drop of the selected events on the folder (`folder` empty: out of their folders).
enum class FolderEditKind : int32_t { Rename, Ungroup, Delete, SaveAsChain, MoveSelection, Link };
struct FolderEdit {
    FolderEditKind kind = FolderEditKind::Rename;
    std::string folder;
    std::string name;
};

// Runs `edit` now when the frame holds the project mutex (`held`), else keeps it, after any kept before,
// for the next frame that holds it (TakeWaitingFolderEdits). An edit acts on the folder of its name as the
// events stand when it runs; a folder no event has any more is left alone. True when it ran now and
// removed events.
bool AskFolderEdit(AppState& app, Project& project, AudioEngine& engine, bool held, FolderEdit edit);
// In a frame holding the project mutex: runs the kept edits in the order they were asked for. True when
// one of them removed events.
bool TakeWaitingFolderEdits(AppState& app, Project& project, AudioEngine& engine);
// The edits kept for a frame holding the project mutex.
const std::vector<FolderEdit>& WaitingFolderEdits();

// Modifier keys of a click.
struct ClickMods {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};

// A left click on event row `event` away from its right zone: Shift selects the range over listOrder,
// Ctrl toggles, a click on the only selected event opens or closes its layer rows, anything else selects
// it with its linked group (Alt: alone). Then draw mode follows the selection (ends on a Spot or Clip
// primary event, else fits the view to the selection) and a layer solo ends.
void ClickEventRow(AppState& app, const Project& project, AudioEngine& engine, int32_t event, ClickMods mods);

// Draw mode's answer to a new selection (see ClickEventRow); nothing unless draw mode runs with a saved view.
void FollowSelectionInDrawMode(AppState& app, const Project& project);

// Ends the solo of a layer: the engine plays every block again; the layer is remembered as soloed last.
void EndLayerSolo(AppState& app, AudioEngine& engine);

// The height the row of `event` takes before it is drawn: rowH, and for the open event its layer rows.
float EstimatedRowHeight(const AppState& app, const EventListMetrics& m, int32_t event);

// A weight mark's colour on the viridis ramp (w clamped to 0..1), with `alpha`.
uint32_t WeightMarkColor(float weight, int32_t alpha);

// "HH:MM:SS:FF" of the event's time after the project's start timecode; before zero reads as zero.
char* EventRowTimecode(const Project& project, const Event& event, char* out, std::size_t outSize);

// What one event row shows: taken from the event in a frame that holds the project mutex, and drawn
// as it stands in a frame where a job holds it, so the row keeps last frame's look without reading the
// event. The title keeps its capacity, so a steady list allocates nothing.
struct EventRowView {
    bool valid = false;  // taken at least once since the row's event was listed
    bool locked = false;
    bool muted = false;
    bool noSound = false;  // a scene's background without a preset or files: "(no sound)"
    int32_t sceneLink = -1;
    int32_t shape = 0;
    std::string title;
    char timecode[24] = {};
};
void TakeEventRowView(const Project& project, const Event& event, EventRowView& view);

// "Move %d event%s" for the drag tooltip.
std::string MoveEventsLabel(int32_t count);
