#pragma once
// Track assignment: every layer of groups 0..2 gets a track within its group so that no two layers of a
// group overlap on a track, a global track numbered across the groups (FX A, FX B, BG), and, with the
// track budget on, the budget mute of the layers that do not fit. The budget mute is the layer's
// derived `budgetMuted` flag, recomputed from scratch by every `AssignTracks`; the designer's `muted`
// and the silence mute are never written here (a layer sounds only when none of the three is set).
//
// `AssignTracks` takes the project's recursive mutex for its whole run (callers may hold it already);
// the other functions work on what they are given and take no lock.

#include <array>
#include <cstdint>
#include <vector>

#include "model/Project.h"

// Global track order of the groups: FX A, FX B, BG (shared with the timeline's drawing).
inline constexpr int32_t kTrackGroupOrder[kTrackGroupCount] = {kGroupFxA, kGroupFxB, kGroupBG};
// Tracks a group may use without the budget.
inline constexpr int32_t kUnlimitedGroupTracks = 48;

// Assigns `groupTrack`, `track` and the budget mute of every layer of groups 0..2 and recomputes the
// groups' `usedTracks`.
void AssignTracks(Project& project);
// Each group's usedTracks = 1 + its highest groupTrack (0 without layers).
void CountGroupTracks(std::array<TrackGroup, kTrackGroupCount>& groups, const std::vector<LayerResult>& layers);
// First global track of a group: groups run FX A, FX B, BG; a group before it takes
// max(trackCount, usedTracks) rows, or none while it has no layers.
int32_t GroupFirstTrack(const std::array<TrackGroup, kTrackGroupCount>& groups, int32_t group);

// What the incremental placement of one group's layers works on: the end time of each track, the
// group's budget and its running count of used tracks.
struct TrackPlacement {
    Project* project = nullptr;
    std::vector<float> trackEnd;
    int32_t budget = kUnlimitedGroupTracks;
    int32_t usedTracks = 0;
};

// Places one layer: the first track whose last layer ends no later than 1 ms after the layer's start,
// else a new track while fewer than the budget exist (always for a Bed layer), else the layer is budget
// muted with `groupTrack` and `track` -1. A placed layer gets `track` -1 (the caller numbers it with
// `GroupFirstTrack`). An earlier mute of a placed layer is never cleared.
void PlaceLayerOnTrack(TrackPlacement& placement, int32_t layerIndex);

// One event's layers within a group, as the event orders see them: `earliest` is the earliest start
// among those layers not budget muted (1e30 when there is none), kept current by `UpdateEarliestStart`
// so that a comparison costs no walk over the layers.
struct EventLayers {
    int32_t event = -1;
    bool hero = false;
    std::vector<int32_t> layers;
    float earliest = 1e30f;
};
void UpdateEarliestStart(EventLayers& entry, const std::vector<LayerResult>& layers);

// The orders of the events of one group. Hero events first, then the event with more layers; with
// `earliestTieBreak`, then the event whose earliest layer starts sooner. `byEarliestOnly` orders by
// that earliest start alone. Ties left are unordered: callers sort stably over ascending event indices.
bool CompareEvents(const EventLayers& a, const EventLayers& b, bool byEarliestOnly, bool earliestTieBreak);
// The budget's turn order (hero, then more layers).
bool CompareEventsForTrackBudget(const EventLayers& a, const EventLayers& b);
// The budget's repacking order (earliest start of a layer that kept its place).
bool CompareBudgetEventsByEarliestStart(const EventLayers& a, const EventLayers& b);
// The event build's turn order (hero, then more layers, then earliest start).
bool CompareEventsForBuild(const EventLayers& a, const EventLayers& b);

// The budget's placement of events already in turn order: each event places its r-th layer in turn r
// (`turns` turns); then the layers that kept a place are placed again from empty tracks, the events whose
// earliest such layer starts first going first.
void PlaceInTurnsThenRepack(TrackPlacement& placement, std::vector<LayerResult>& layers,
                            std::vector<EventLayers>& events, std::size_t turns);

// The layers of one event, loudest first: gains compared in steps of 0.001, then the earlier start,
// then the place in the list.
void SortEventLayersForBudget(const std::vector<LayerResult>& layers, std::vector<int32_t>& list);
