#include "builder/Tracks.h"

#include "builder/LayerPrefetch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

namespace {

bool IsBedLayer(const Project& project, const LayerResult& layer) {
    return layer.eventIdx >= 0 && layer.eventIdx < static_cast<int32_t>(project.events.size()) &&
           project.events[static_cast<std::size_t>(layer.eventIdx)].shape == kKindBed;
}

bool IsHeroEvent(const Project& project, int32_t event) {
    return event >= 0 && event < static_cast<int32_t>(project.events.size()) &&
           project.events[static_cast<std::size_t>(event)].hero;
}

void AssignGroupTracks(Project& project, int32_t group) {
    std::vector<int32_t> entries;
    for (std::size_t i = 0; i < project.results.size(); ++i) {
        LayerResult& layer = project.results[i];
        if (layer.group == group) {
            layer.budgetMuted = false;
            entries.push_back(static_cast<int32_t>(i));
        }
    }
    if (entries.empty()) {
        return;
    }
    auto& layers = project.results;
    TrackPlacement placement;
    placement.project = &project;
    if (!project.budgetMode) {
        std::stable_sort(entries.begin(), entries.end(), [&layers](int32_t a, int32_t b) {
            return layers[static_cast<std::size_t>(a)].startTime < layers[static_cast<std::size_t>(b)].startTime;
        });
        for (const int32_t i : entries) PlaceLayerOnTrack(placement, i);
        return;
    }
    placement.budget = project.trackGroups[static_cast<std::size_t>(group)].trackCount;
    // Layers bucketed by event, in ascending event order (then stably sorted).
    std::stable_sort(entries.begin(), entries.end(), [&layers](int32_t a, int32_t b) {
        return layers[static_cast<std::size_t>(a)].eventIdx < layers[static_cast<std::size_t>(b)].eventIdx;
    });
    std::vector<EventLayers> events;
    for (const int32_t i : entries) {
        const int32_t e = layers[static_cast<std::size_t>(i)].eventIdx;
        if (events.empty() || events.back().event != e) {
            events.emplace_back();
            events.back().event = e;
            events.back().hero = IsHeroEvent(project, e);
        }
        events.back().layers.push_back(i);
    }
    std::size_t turns = 0;
    for (EventLayers& entry : events) {
        SortEventLayersForBudget(layers, entry.layers);
        UpdateEarliestStart(entry, layers);
        turns = std::max(turns, entry.layers.size());
    }
    std::stable_sort(events.begin(), events.end(), CompareEventsForTrackBudget);
    PlaceInTurnsThenRepack(placement, layers, events, turns);
}

}  // namespace

void PlaceInTurnsThenRepack(TrackPlacement& placement, std::vector<LayerResult>& layers,
                            std::vector<EventLayers>& events, std::size_t turns) {
    // Turns: every event places its loudest layer before any event places its second.
    for (std::size_t r = 0; r < turns; ++r) {
        for (const EventLayers& entry : events) {
            if (entry.layers.size() > r) PlaceLayerOnTrack(placement, entry.layers[r]);
        }
    }
    // Repacking: the layers that kept a place, again from empty tracks, the earliest events first.
    for (EventLayers& entry : events) UpdateEarliestStart(entry, layers);
    std::stable_sort(events.begin(), events.end(), CompareBudgetEventsByEarliestStart);
    placement.trackEnd.clear();
    placement.usedTracks = 0;
    for (const EventLayers& entry : events) {
        for (const int32_t i : entry.layers) {
            LayerResult& layer = layers[static_cast<std::size_t>(i)];
            if (layer.budgetMuted) continue;
            layer.groupTrack = -1;
            layer.track = -1;
            PlaceLayerOnTrack(placement, i);
        }
    }
}

void PlaceLayerOnTrack(TrackPlacement& placement, int32_t layerIndex) {
    LayerResult& layer = placement.project->results[static_cast<std::size_t>(layerIndex)];
    const float start = layer.startTime;
    int32_t chosen = -1;
    for (std::size_t t = 0; t < placement.trackEnd.size(); ++t) {
        if (placement.trackEnd[t] <= start + 0.001f) {
            chosen = static_cast<int32_t>(t);
            break;
        }
    }
    if (chosen < 0) {
        if (static_cast<int32_t>(placement.trackEnd.size()) >= placement.budget &&
            !IsBedLayer(*placement.project, layer)) {
            layer.budgetMuted = true;
            layer.groupTrack = -1;
            layer.track = -1;
            return;
        }
        placement.trackEnd.push_back(0.0f);
        chosen = static_cast<int32_t>(placement.trackEnd.size()) - 1;
    }
    float& end = placement.trackEnd[static_cast<std::size_t>(chosen)];
    end = std::max(end, start + layer.duration);
    layer.groupTrack = chosen;
    layer.track = -1;
    placement.usedTracks = std::max(placement.usedTracks, chosen + 1);
}

void UpdateEarliestStart(EventLayers& entry, const std::vector<LayerResult>& layers) {
    entry.earliest = 1e30f;
    for (const int32_t i : entry.layers) {
        const LayerResult& layer = layers[static_cast<std::size_t>(i)];
        if (!layer.budgetMuted) entry.earliest = std::min(entry.earliest, layer.startTime);
    }
}

bool CompareEvents(const EventLayers& a, const EventLayers& b, bool byEarliestOnly, bool earliestTieBreak) {
    if (!byEarliestOnly) {
        if (a.hero != b.hero) return a.hero;
        if (a.layers.size() != b.layers.size()) return a.layers.size() > b.layers.size();
        if (!earliestTieBreak) return false;
    }
    return a.earliest < b.earliest;
}

bool CompareEventsForTrackBudget(const EventLayers& a, const EventLayers& b) { return CompareEvents(a, b, false, false); }

bool CompareBudgetEventsByEarliestStart(const EventLayers& a, const EventLayers& b) {
    return CompareEvents(a, b, true, false);
}

bool CompareEventsForBuild(const EventLayers& a, const EventLayers& b) { return CompareEvents(a, b, false, true); }


void SortEventLayersForBudget(const std::vector<LayerResult>& layers, std::vector<int32_t>& list) {
    // Louder first, gains compared in steps of 0.001 (a "differ by more than 0.001" test would not be a
    // strict weak ordering: 0.5, 0.5008 and 0.5016 chain), then the earlier start, then the layer's
    // place in the list, so that no tie is left for the sort to settle.
    auto gainStep = [](float gain) { return gain == gain ? std::llround(static_cast<double>(gain) * 1000.0) : 0LL; };
    std::sort(list.begin(), list.end(), [&layers, &gainStep](int32_t a, int32_t b) {
        const LayerResult& la = layers[static_cast<std::size_t>(a)];
        const LayerResult& lb = layers[static_cast<std::size_t>(b)];
        const long long ga = gainStep(la.layerGain);
        const long long gb = gainStep(lb.layerGain);
        if (ga != gb) return ga > gb;
        if (la.startTime != lb.startTime) return la.startTime < lb.startTime;
        return a < b;
    });
}

namespace {

// The placement without the budget, on gathered layer data: each group's layers in start order (ties in
// list order), first fit, at most 48 tracks except for Bed layers. The same outcome as placing the layers
// one by one with PlaceLayerOnTrack, in one walk over the (large) layer records to read and one to write.
void AssignTracksWithoutBudget(Project& project) {
    struct Entry {
        float start;
        float duration;
        int32_t index;
        int32_t group;
    };
    // Read through const access; a layer is written (and marked changed for the undo snapshot) only
    // where its tracks change.
    TrackedList<LayerResult>& written = project.results;
    const std::vector<LayerResult>& layers = std::as_const(project.results).Items();
    // Scratch kept by this thread from run to run: no fresh pages for every drag of an event.
    thread_local std::vector<Entry> entries;
    entries.clear();
    entries.reserve(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        PrefetchLayerHeader(layers, i + kLayerPrefetchDistance);
        const LayerResult& layer = layers[i];
        if (layer.group >= 0 && layer.group < kTrackGroupCount) {
            entries.push_back(Entry{layer.startTime, layer.duration, static_cast<int32_t>(i), layer.group});
        } else if (layer.groupTrack < 0 && layer.track != -1) {
            written.Unmarked(i).track = -1;  // outside the groups a layer keeps its tracks, but no track without a group track
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.group != b.group ? a.group < b.group : a.start < b.start;
    });
    // groupTrack of each entry, -1 when the layer found no track.
    thread_local std::vector<int32_t> placed;
    placed.assign(entries.size(), -1);
    std::vector<float> trackEnd;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& entry = entries[k];
        if (k == 0 || entries[k - 1].group != entry.group) trackEnd.clear();
        int32_t chosen = -1;
        for (std::size_t t = 0; t < trackEnd.size(); ++t) {
            if (trackEnd[t] <= entry.start + 0.001f) {
                chosen = static_cast<int32_t>(t);
                break;
            }
        }
        if (chosen < 0) {
            if (static_cast<int32_t>(trackEnd.size()) >= kUnlimitedGroupTracks &&
                !IsBedLayer(project, layers[static_cast<std::size_t>(entry.index)])) {
                continue;
            }
            trackEnd.push_back(0.0f);
            chosen = static_cast<int32_t>(trackEnd.size()) - 1;
        }
        float& end = trackEnd[static_cast<std::size_t>(chosen)];
        end = std::max(end, entry.start + entry.duration);
        placed[k] = chosen;
    }
    for (TrackGroup& group : project.trackGroups) group.usedTracks = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        TrackGroup& group = project.trackGroups[static_cast<std::size_t>(entries[k].group)];
        group.usedTracks = std::max(group.usedTracks, placed[k] + 1);
    }
    std::array<int32_t, kTrackGroupCount> firstTrack;
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        firstTrack[static_cast<std::size_t>(g)] = GroupFirstTrack(project.trackGroups, g);
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k + kLayerPrefetchDistance < entries.size()) {
            PrefetchLayerHeader(layers, static_cast<std::size_t>(entries[k + kLayerPrefetchDistance].index));
        }
        const auto index = static_cast<std::size_t>(entries[k].index);
        const LayerResult& layer = layers[index];
        const int32_t groupTrack = placed[k];
        const int32_t track = groupTrack < 0 ? -1 : firstTrack[static_cast<std::size_t>(entries[k].group)] + groupTrack;
        const bool muted = groupTrack < 0;
        // Written only where they change: most layers keep their tracks from one run to the next.
        // Tracks are a layer's place, which every undo capture reads: written without a mark.
        if (layer.groupTrack != groupTrack) written.Unmarked(index).groupTrack = groupTrack;
        if (layer.track != track) written.Unmarked(index).track = track;
        if (layer.budgetMuted != muted) written[index].budgetMuted = muted;
    }
}

}  // namespace

void AssignTracks(Project& project) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (!project.budgetMode) {
        AssignTracksWithoutBudget(project);
        return;
    }
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        AssignGroupTracks(project, g);
    }
    CountGroupTracks(project.trackGroups, project.results);
    // Read through const access; the tracks are written without a mark (a layer's place).
    const std::vector<LayerResult>& layers = std::as_const(project.results).Items();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerResult& layer = layers[i];
        int32_t track = layer.track;
        if (layer.groupTrack < 0) {
            track = -1;
        } else if (layer.group >= 0 && layer.group < kTrackGroupCount) {
            track = GroupFirstTrack(project.trackGroups, layer.group) + layer.groupTrack;
        }
        if (track != layer.track) project.results.Unmarked(i).track = track;
    }
}

void CountGroupTracks(std::array<TrackGroup, kTrackGroupCount>& groups, const std::vector<LayerResult>& layers) {
    for (TrackGroup& group : groups) {
        group.usedTracks = 0;
    }
    for (const LayerResult& layer : layers) {
        if (layer.group >= 0 && layer.group < kTrackGroupCount) {
            TrackGroup& group = groups[static_cast<std::size_t>(layer.group)];
            group.usedTracks = std::max(group.usedTracks, layer.groupTrack + 1);
        }
    }
}

int32_t GroupFirstTrack(const std::array<TrackGroup, kTrackGroupCount>& groups, int32_t group) {
    int32_t first = 0;
    for (const int32_t g : kTrackGroupOrder) {
        if (g == group) {
            break;
        }
        const TrackGroup& passed = groups[static_cast<std::size_t>(g)];
        if (passed.usedTracks > 0) {
            first += std::max(passed.trackCount, passed.usedTracks);
        }
    }
    return first;
}
