#pragma once
// Undo and redo over whole snapshots of the editable part of the project: its events, layers, user
// shapes, bans and scenes. Every edit pushes a snapshot first (PushUndo); nothing else about an edit is
// recorded. Timeline and builder settings, track groups, the mix and the application state are not part
// of a snapshot.
//
// All of it runs on the user-interface thread, never while a build or render job runs. The captures, the
// swaps and the restarts of the lists' tracking hold the project mutex, so a job that writes events or
// layers back under it (a layer's next sound) is waited for rather than read in mid-write.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/Project.h"

struct AudioEngine;

inline constexpr int32_t kUndoLimit = 50;

// A layer's event index and tracks, as a snapshot holds them apart from the layer's copy.
struct LayerPlace {
    int32_t eventIdx = 0;
    int32_t track = 0;
    int32_t groupTrack = 0;
    bool operator==(const LayerPlace&) const = default;
};
LayerPlace PlaceOf(const LayerResult& layer);

// A copy of the project's editable lists. Events and layers are held as shared, immutable copies: an
// event or layer that is unchanged since the previous snapshot is the same copy in both, so the 50
// snapshots of a large project cost little more than one. A snapshot is moved, never copied.
struct UndoSnapshot {
    std::vector<std::shared_ptr<const Event>> events;         // by index, an event's identity
    std::vector<std::shared_ptr<const LayerResult>> results;  // ids included
    // Where each layer sits: its event index and tracks. A layer copy is shared by the snapshots in which
    // the layer differs in these alone (a delete or restore of an earlier event renumbers every later
    // layer, a bus switch or a move can shift the tracks of many), so the copy's own fields are those of
    // the snapshot that made it: read a layer's place here.
    std::vector<LayerPlace> layerPlaces;
    // LayerRenderStamp of each layer copy, taken once as the copy is made and shared with it: the render
    // cache tells by it which kept block a layer an Undo brings back plays, without reading the layer.
    std::vector<uint64_t> layerStamps;
    // Each layer's id, beside its copy: the render cache lines two snapshots up by these without reading
    // the copies.
    std::vector<int32_t> layerIds;
    std::vector<UserShape> userShapes;
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;
    std::vector<Scene> scenes;
    bool hasResults = false;
    // Set when the capture that made this snapshot started the project's lists tracking against it (0:
    // none): the next capture with this snapshot as its base copies only the elements marked since.
    uint64_t trackingId = 0;
    // The linked folder names of the application state: saved with the project and renamed with their
    // folders, so they go back with the events' folder names.
    std::set<std::string> linkedGroups;

    UndoSnapshot() = default;
    UndoSnapshot(UndoSnapshot&&) noexcept = default;
    UndoSnapshot& operator=(UndoSnapshot&&) noexcept = default;
    UndoSnapshot(const UndoSnapshot&) = delete;
    UndoSnapshot& operator=(const UndoSnapshot&) = delete;
};

// The two histories, newest at the back.
struct UndoHistory {
    std::deque<UndoSnapshot> undoStack;  // at most 50 through PushUndo
    std::deque<UndoSnapshot> redoStack;  // only the undos done since the last push
    // The project as it stands, where the newest undo snapshot is not that: the snapshot Undo or Redo put
    // back, or the capture made when a project was opened. The project's lists are tracked against it, so
    // the next capture (PushUndo, Undo, Redo) copies only what was written since. PushUndo drops it.
    std::optional<UndoSnapshot> present;
    // Counts every change of the histories (each push, undo, redo and clear): a caller that remembers it
    // can tell that the newest undo step is still the one it pushed (a run of nudges joins its own step).
    uint64_t changes = 0;
    // Counts the clears (ClearUndoHistory): what is kept for the layers the history may bring back (the
    // render cache's removed blocks) is dropped when it moves. Read by job threads too.
    std::atomic<uint64_t> clears{0};
};

UndoHistory& GetUndoHistory();

// Captures the project now. Events equal to the event at the same index in `shareWith` (may be null), or,
// after events were added or removed, to one of the few following the last event shared (in order, each
// copy shared once), and layers equal to the layer with the same id there, reuse that snapshot's copy.
// When the project's lists are tracked against `shareWith` (it is the snapshot whose capture started
// their tracking), only the elements marked since are compared; the others (removals included, see
// TrackedList::KeepOnly) are shared without being read. Otherwise every element is compared. With the
// tracking checks on, the shared ones are compared too and the program stops, naming the element, when
// one differs: a write the tracking did not see.
UndoSnapshot CaptureUndoSnapshot(const Project& project, const UndoSnapshot* shareWith);

// The tracking checks: off in the program (each capture would read the whole project); the test programs
// turn them on before their first test (tests/UndoTrackingChecks.cpp).
void SetUndoTrackingChecks(bool on);

// Makes `snapshot` the base of the project's tracking: gives it a new tracking id and clears the lists'
// marks. The snapshot must equal the project now (it was just captured from it).
void StartUndoTracking(Project& project, UndoSnapshot& snapshot);

// Whether the next capture against `base` takes the tracked path for the events and for the layers.
bool EventsTrackedAgainst(const Project& project, const UndoSnapshot* base);
bool LayersTrackedAgainst(const Project& project, const UndoSnapshot* base);

// Two layers are the same in every field (id included).
bool SameLayer(const LayerResult& a, const LayerResult& b);
// Layer i of the snapshot is the same as `layer` in every field, its place as the snapshot holds it.
bool SameSnapshotLayer(const UndoSnapshot& snapshot, std::size_t i, const LayerResult& layer);
// The same in every field but the layer's place (event index and tracks).
bool SameLayerButPlace(const LayerResult& a, const LayerResult& b);
// Two events are the same in every field, the bounced events inside them included; floats and texts
// compare by their bytes.
bool SameEventBits(const Event& a, const Event& b);

// Before an edit: a snapshot of the open project onto the undo history (the oldest beyond 50 dropped),
// the redo history emptied, the project marked as changed.
void PushUndo();
// Puts the newest snapshot back, keeping the replaced state for Redo; nothing when there is none. The
// project is marked as changed. Callers then clear the selection and resynchronise the render cache
// with the layers now in the project, none included (SyncRenderCacheWithResults).
void Undo();
// The mirror of Undo (the replaced state goes onto the undo history without its limit).
void Redo();

// Makes the project equal to the snapshot (the process-wide form also puts back the linked groups). The events are swapped in under the engine mutex; the copies
// are made before it is taken and the old lists freed after it is released, so the audio thread is kept
// out only for the swap. Then every render block's link to its event's curve is cleared (in short holds
// of the mutex: each block owns its curve, so a block not yet cleared still reads valid memory).
void ApplyUndoSnapshot(Project& project, AudioEngine& engine, const UndoSnapshot& snapshot);
void ApplyUndoSnapshot(const UndoSnapshot& snapshot);  // the open project and the process-wide engine

// What Undo and Redo apply: the same result as ApplyUndoSnapshot(project, engine, target), given
// `present`, a capture of the project as it stands (made under the same hold of the project mutex,
// nothing written since). Writes only what differs between the two: the events and layers whose copies
// the snapshots do not share, moving the others when elements were added or removed, so an undo costs
// about what its edit wrote. Unlike the full apply it leaves the render blocks' curve links alone: the
// render-cache resynchronisation after an Undo or Redo re-points those of the events that changed. The
// linked groups are the caller's.
void ApplyUndoSnapshotChanges(Project& project, AudioEngine& engine, const UndoSnapshot& present,
                              const UndoSnapshot& target);

// Right before `keep` (one entry per element, zero for those that go) removes elements from the
// project's layers or events with KeepOnly: the records that are still the copies the history holds of
// them are moved aside instead of freed, and the Undo that brings those copies back moves them in
// instead of copying (a delete and its Undo of thousands of layers). Does nothing for a list not tracked
// against the history. Under the project mutex, on the interface thread.
void ParkLayersBeforeRemoval(Project& project, const std::vector<uint8_t>& keep);
void ParkEventsBeforeRemoval(Project& project, const std::vector<uint8_t>& keep);

// Empties both histories (a new or opened project); the open project's lists are left untracked.
void ClearUndoHistory();

// After a project is opened: captures it as the history's `present`, so that the first edit's snapshot
// copies only what that edit writes instead of the whole project.
void CaptureUndoBase();
