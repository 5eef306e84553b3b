/*
 * Builds the layers of a project's events from the sounds in the enabled libraries. A build drops
 * the layers it will replace, then gives each event it covers a state holding its candidates,
 * window, seed and the sounds already used. Pinned sounds are added first, then a step chosen by
 * the event's kind appends the rest to the project's results. The scoring, drawing and recording
 * helpers work on that same state, so one pick can influence the next. The finishing steps run
 * once at the end and set gains, fades, groups, order and provisional tracks. The caller or the
 * build itself must hold the project's mutex throughout.
 */
#include "builder/EventBuild.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "audio/SoundMeasures.h"
#include "builder/BuildRandom.h"
#include "builder/Candidates.h"
#include "builder/EventBuildSteps.h"
#include "builder/LayerShaping.h"
#include "builder/RenderCache.h"
#include "builder/SourceSegmentChoice.h"
#include "builder/Tracks.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"

namespace {

// Guards the lookups by a layer's `eventIdx`, which is not taken for granted to point at an
// existing event.
bool ValidEvent(const Project& project, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(project.events.size());
}

// The release store comes after the changes to the list, so a thread that loads the count with
// acquire order also sees the layers written before it.
void Publish(Project& project) {
    project.stableLayerCount.store(static_cast<int32_t>(project.results.size()), std::memory_order_release);
}

// Accepts both separators: "hits/metal.wav" gives "metal.wav", and a path without a separator
// comes back whole.
std::string FileNamePart(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The build's own copy of the enabled libraries: the candidate lists point into it, so a merge of the
// shared library list while the build runs cannot pull the records away from under it.
std::vector<LibraryIndex> SnapshotLibraries(const LibraryManager& manager) {
    std::vector<LibraryIndex> copy;
    copy.reserve(manager.libraries.size());
    for (const LibraryIndex& library : manager.libraries) {
        if (!library.enabled) continue;
        LibraryIndex& entry = copy.emplace_back();
        // Copied field by field: a field not listed here reaches the candidate filters with its
        // default value.
        entry.folder = library.folder;
        entry.name = library.name;
        entry.enabled = library.enabled;
        entry.trackGroup = library.trackGroup;
        entry.savedPalette = library.savedPalette;
        entry.previousNames = library.previousNames;
        entry.files = library.files;
    }
    return copy;
}

// Estimates how full each band already is during the event's window. To the profile of the
// overlapping layers it adds the bands expected of other hero events, taken from their weight, so
// a hero counts even before it has layers. A hero itself yields to nothing and gets zeros.
void OccupiedBandsOf(const Project& project, int32_t index, const Event& event, float start, float end,
                     std::array<float, 5>& out) {
    out.fill(0.0f);
    if (event.hero) return;
    OverlapBandProfile(project, start, end, index, out);
    std::array<float, 5> bands;
    for (std::size_t j = 0; j < project.events.size(); ++j) {
        if (static_cast<int32_t>(j) == index || !project.events[j].hero) continue;
        const Event& other = project.events[j];
        const float otherStart = other.time - other.syncOffset;
        const float otherEnd = otherStart + other.duration;
        if (!(otherStart < end && otherEnd > start)) continue;
        // The overlap is a share of this event's length, not the hero's. A hero covering 1 s of a
        // 2 s event gives 0.5, so its bands are added at 1.5 * 0.5 = 0.75.
        const float f = (std::min(end, otherEnd) - std::max(start, otherStart)) / std::max(0.01f, event.duration);
        WeightToBands(other.weightCenter, bands);
        for (std::size_t b = 0; b < 5; ++b) out[b] += 1.5f * f * bands[b];
    }
}

// Placement of a pinned sound by the event's kind, once its segment is known.
void PlacePinnedLayer(const EventBuildState& state, LayerResult& layer, const SegmentChoice& choice) {
    const Event& event = *state.event;
    // Raising the pitch shortens the sound: 2 s shifted up by 12 semitones plays for 1 s. Shifts
    // within 0.01 semitone count as none.
    const float pitched = std::fabs(layer.pitchVarShift) > 0.01f
                              ? choice.length / std::pow(2.0f, layer.pitchVarShift / 12.0f)
                              : choice.length;
    // A fill covers its event from end to end, so neither sync alignment nor fades apply.
    if (event.shape == kKindFill) {
        layer.startTime = state.start;
        layer.duration = event.duration;
        layer.fadeIn = 0.0f;
        layer.fadeOut = 0.0f;
        return;
    }
    // `a` is the start that puts the sound's own sync point on the event's time. The layer may
    // reach at most 0.12 s outside the event, so an earlier `a` is cut off at that edge.
    const float a = event.time - choice.syncOffset;
    layer.startTime = std::max(state.start - 0.12f, a);
    const float end = std::min(state.end + 0.12f, a + pitched);
    // The floor keeps the duration positive even when the sound would start beyond the window's
    // end.
    layer.duration = std::max(0.1f, end - layer.startTime);
    // The part cut from the head is skipped in the source too, which keeps the sync point in
    // place. With the event's start and time both at 5.0 and a sync offset of 0.4, `a` is 4.6 and
    // the layer starts at 4.88. The source moves on by 0.28 and the sync offset becomes 0.12,
    // again landing on 5.0.
    if (a < layer.startTime) {
        layer.sourceOffset += layer.startTime - a;
        layer.audioSyncOffset = std::max(0.0f, layer.audioSyncOffset - (layer.startTime - a));
    }
    const float d = layer.duration;
    float cap = 0.75f * d;
    if (event.shape == kKindContour || event.shape == kKindScatter) {
        const float length = std::max(0.001f, event.duration);
        // Start and end as fractions of the event. They can fall outside 0 to 1 because of the
        // 0.12 s margin: a 2 s event with a layer starting 0.12 s early gives -0.06.
        const float u0 = (layer.startTime - state.start) / length;
        const float u1 = (layer.startTime + d - state.start) / length;
        float fi = 0.0f;
        float fo = 0.0f;
        LayerFadeTimes(event, u0, u1, 0.01f, d, fi, fo);
        layer.fadeIn = std::max(std::max(0.08f * d, 0.02f), fi);
        layer.fadeOut = std::max(std::max(0.12f * d, 0.04f), fo);
    } else {
        layer.fadeIn = std::max(std::max(0.12f * d, 0.02f), choice.fadeIn);
        layer.fadeOut = std::max(std::max(0.18f * d, 0.04f), choice.fadeOut);
    }
    // Both fades shrink by one factor, which keeps their ratio. For a 1 s layer, fades of 0.5 and
    // 1.0 add up to 1.5 against a cap of 0.75, so they become 0.25 and 0.5.
    const float sum = layer.fadeIn + layer.fadeOut;
    if (sum > cap) {
        layer.fadeIn *= cap / sum;
        layer.fadeOut *= cap / sum;
    }
}

// The finishing fades: each within 45 % of the layer, both within 90 %.
void ClampFades(LayerResult& layer) {
    // Written as a negation so that NaN is caught as well. A negative duration must not reach
    // std::clamp, whose upper bound may not lie below its lower one.
    if (!(layer.duration > 0.0f)) {
        layer.fadeIn = 0.0f;
        layer.fadeOut = 0.0f;
        return;
    }
    const float d = layer.duration;
    layer.fadeIn = std::clamp(layer.fadeIn, 0.0f, 0.45f * d);
    layer.fadeOut = std::clamp(layer.fadeOut, 0.0f, 0.45f * d);
    const float sum = layer.fadeIn + layer.fadeOut;
    if (sum > 0.9f * d) {
        layer.fadeIn *= 0.9f * d / sum;
        layer.fadeOut *= 0.9f * d / sum;
    }
}

// Provisional tracks of one group so the timeline can show the build before the passes run: events in
// the build's order (heroes, more layers, earlier), each event's layers louder first.
void PlaceGroupProvisionally(Project& project, int32_t group) {
    std::vector<LayerResult>& layers = project.results;
    std::vector<EventLayers> events;
    std::unordered_map<int32_t, std::size_t> slotOfEvent;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        LayerResult& layer = layers[i];
        if (layer.group != group) continue;
        // Placement starts afresh, so a mute left by an earlier placement must not carry over.
        layer.budgetMuted = false;
        // `slotOfEvent` maps an event index to its entry in `events`. It holds only until the sort
        // further down reorders the entries.
        const auto [slot, added] = slotOfEvent.try_emplace(layer.eventIdx, events.size());
        if (added) {
            EventLayers& entry = events.emplace_back();
            entry.event = layer.eventIdx;
            entry.hero = ValidEvent(project, layer.eventIdx) &&
                         project.events[static_cast<std::size_t>(layer.eventIdx)].hero;
        }
        events[slot->second].layers.push_back(static_cast<int32_t>(i));
    }
    if (events.empty()) {
        project.trackGroups[static_cast<std::size_t>(group)].usedTracks = 0;
        return;
    }
    // The track list starts empty, so a layer starting before 0 s places as any other.
    TrackPlacement placement;
    placement.project = &project;
    placement.budget = project.budgetMode ? project.trackGroups[static_cast<std::size_t>(group)].trackCount
                                          : kUnlimitedGroupTracks;
    std::size_t rounds = 0;
    // The layer order and earliest start of every entry must be settled before the events are
    // compared. `rounds` ends up as the largest layer count of one event, which is how many turns
    // the budgeted placement may need.
    for (EventLayers& entry : events) {
        SortEventLayersForBudget(layers, entry.layers);
        UpdateEarliestStart(entry, layers);
        rounds = std::max(rounds, entry.layers.size());
    }
    std::stable_sort(events.begin(), events.end(), CompareEventsForBuild);
    // Without a budget each event places all its layers before the next one. With a budget the
    // events take turns, so the first events cannot use up the tracks with their quieter layers.
    if (!project.budgetMode) {
        for (const EventLayers& entry : events) {
            for (const int32_t i : entry.layers) PlaceLayerOnTrack(placement, i);
        }
    } else {
        PlaceInTurnsThenRepack(placement, layers, events, rounds);
    }
    project.trackGroups[static_cast<std::size_t>(group)].usedTracks = placement.usedTracks;
}

// The order of these steps matters: gains need the ordinal in `track`, which the last track loop
// overwrites, and placement works with indexes into the list, so the list must be sorted first.
void FinishBuild(Project& project, int32_t firstNewId) {
    std::vector<LayerResult>& layers = project.results;
    // Gains only for the layers this call made, by their ordinal within their event (held in `track`);
    // layers kept from earlier builds keep the gain they were built (and saved) with.
    for (LayerResult& layer : layers) {
        if (layer.id <= firstNewId) continue;
        const bool fill = ValidEvent(project, layer.eventIdx) &&
                          project.events[static_cast<std::size_t>(layer.eventIdx)].shape == kKindFill;
        const float step = fill ? 0.12f : 0.3f;
        // Later layers of an event are quieter. Ordinal 0 keeps gain 1, while ordinal 2 gets 1 /
        // 1.6 = 0.625, or 1 / 1.24 = about 0.81 in a fill, whose many layers fall off more gently.
        layer.layerGain = 1.0f / (1.0f + static_cast<float>(std::max(0, layer.track)) * step);
    }
    for (LayerResult& layer : layers) {
        ClampFades(layer);
        if (ValidEvent(project, layer.eventIdx)) {
            // Set again for kept layers too, so they follow their event if its group has changed
            // since they were built.
            layer.group = EventGroupIndex(project.events[static_cast<std::size_t>(layer.eventIdx)]);
        }
    }
    SortLayersByStart(layers);
    for (int32_t g = 0; g < kTrackGroupCount; ++g) PlaceGroupProvisionally(project, g);
    // A separate loop, because a group's first track is worked out from the list of all groups,
    // whose used track counts are complete only now. Layers that found no track get -1.
    for (LayerResult& layer : layers) {
        if (layer.group < 0 || layer.group >= kTrackGroupCount) continue;
        layer.track = layer.groupTrack >= 0 ? GroupFirstTrack(project.trackGroups, layer.group) + layer.groupTrack : -1;
    }
    // Every layer returns to its own pitch variation, which discards any other shift held from
    // before.
    for (LayerResult& layer : layers) layer.pitchShift = layer.pitchVarShift;
    Publish(project);
    project.hasResults = true;
    project.resultsRevision += 1;
}

}  // namespace

// Saves work when new layers are appended to an already sorted list. Starts of 1, 3, 5, 2, 4 are
// sorted up to 5, so only 2, 4 is sorted and then merged in. Layers with equal starts keep their
// order.
void SortLayersByStart(std::vector<LayerResult>& layers) {
    const auto earlier = [](const LayerResult& a, const LayerResult& b) { return a.startTime < b.startTime; };
    const auto unsortedFrom = std::is_sorted_until(layers.begin(), layers.end(), earlier);
    if (unsortedFrom == layers.end()) return;
    // The sorted run may end inside the new layers; the rest of the list is sorted and merged with it.
    std::stable_sort(unsortedFrom, layers.end(), earlier);
    std::inplace_merge(layers.begin(), unsortedFrom, layers.end(), earlier);
}

int32_t EventMaxLayers(const Event& event) {
    return event.shape == kKindFill && event.fillLayers > 0 ? std::min(event.fillLayers, 24) : 8;
}

// Spread adds 0 to 3 layers to a base of 3, or of 4 when the scaled peak is above 0.8. With spread
// 0.5 and a high peak the count is 2 + 4 = 6; a hero raises it to 9, which a limit of 8 cuts back
// to 8. A fill gets at least the number it asks for.
int32_t EventLayerCount(const Event& event, int32_t maxLayers) {
    const int32_t n = static_cast<int32_t>(3.0f * std::clamp(event.spread, 0.0f, 1.0f) + 0.5f);
    const float peak = *std::max_element(event.intensity.begin(), event.intensity.end());
    int32_t count = peak * event.intensityScale > 0.8f ? n + 4 : n + 3;
    if (event.hero) count = static_cast<int32_t>(static_cast<float>(count) * 1.5f + 0.5f);
    count = std::min(count, maxLayers);
    if (event.shape == kKindFill && event.fillLayers > 0) count = std::max(count, event.fillLayers);
    return count;
}

// An event without length has no meaningful fraction, so its middle is used.
float EventSyncFraction(const Event& event) {
    return event.duration > 0.0f ? std::clamp(event.syncOffset / event.duration, 0.0f, 1.0f) : 0.5f;
}

// Adds what other events occupy to what this event has picked so far. False means that no band
// exceeds 0.01; `out` is filled either way.
bool AccumulatedBands(const EventBuildState& state, std::array<float, 5>& out) {
    bool present = false;
    for (std::size_t b = 0; b < 5; ++b) {
        out[b] = state.occupiedBands[b] + state.pickedBands[b];
        present = present || out[b] > 0.01f;
    }
    return present;
}

// The mean descriptor score of the sounds picked so far, such as 0.6 after 0.4 and 0.8. Before the
// first pick there is no mean, and -1 marks that.
float DescriptorTarget(const EventBuildState& state) {
    return state.pickCount > 0 ? state.descriptorSum / static_cast<float>(state.pickCount) : -1.0f;
}

// The entries come back filtered and sorted best first, the order DrawCandidate relies on when it
// falls back to the front entry.
std::vector<ScoredCandidate> ScoreEventCandidates(const EventBuildState& state, float weight, float wantedDuration,
                                                  int32_t kind, const std::vector<KeywordToken>& keywordSets,
                                                  int32_t maxCount, float intensity, const float* bands,
                                                  float descriptorTarget, int32_t descriptorCount, bool repetition) {
    std::vector<ScoredCandidate> entries =
        ScoreCandidates(*state.project, *state.candidates, weight, wantedDuration, kind, keywordSets, maxCount,
                        intensity, bands, descriptorTarget, descriptorCount, &state.keywordMemo);
    KeepScoredEntries(state, entries, repetition);
    return entries;
}

// The repetition factor must be applied before filtering and sorting, since it can change the
// ranking. The negated test also removes NaN scores, which would break the sort. Equal scores keep
// their incoming order, so the same seed leads to the same pick.
void KeepScoredEntries(const EventBuildState& state, std::vector<ScoredCandidate>& entries, bool repetition) {
    if (repetition) {
        for (ScoredCandidate& entry : entries) {
            entry.score *= RepetitionFactor(entry.file->path, state.eventUses, *state.projectUses, state.start,
                                            entry.file->groupId);
        }
    }
    std::erase_if(entries, [](const ScoredCandidate& e) { return !(e.score > 0.0f); });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
}

// Draws with a chance proportional to score. For scores 3 and 1 the sum is 4: a random 0.5 gives
// target 2 and the first entry, 0.8 gives 3.2 and the second. A single entry is returned without
// drawing, so the seed does not advance. An empty list gives null.
const LibraryFile* DrawCandidate(const std::vector<ScoredCandidate>& entries, uint32_t& seed) {
    if (entries.empty()) return nullptr;
    float sum = 0.0f;
    for (const ScoredCandidate& entry : entries) sum += entry.score;
    if (entries.size() < 2 || !(sum > 0.0f)) return entries.front().file;
    const float target = NextBuildRandom(seed) * sum;
    float running = 0.0f;
    for (const ScoredCandidate& entry : entries) {
        running += entry.score;
        if (running >= target) return entry.file;
    }
    return entries.front().file;
}

// The time noted is the event's start, not that of the layer. `projectUses` is shared by the whole
// build, so later events see this use as well, while `eventUses` belongs to this event.
void RecordUse(EventBuildState& state, const LibraryFile& file, float sourceOffset, float sourceDuration) {
    SoundUse use;
    use.path = file.path;
    use.sourceOffset = sourceOffset;
    use.sourceDuration = sourceDuration;
    use.startTime = state.start;
    use.groupId = file.groupId;
    state.eventUses.push_back(use);
    state.projectUses->push_back(std::move(use));
}

// Besides the use, this updates the totals that AccumulatedBands and DescriptorTarget read, so the
// next scoring takes this pick into account.
void RecordPick(EventBuildState& state, const LibraryFile& file, float sourceOffset, float sourceDuration) {
    RecordUse(state, file, sourceOffset, sourceDuration);
    for (std::size_t b = 0; b < 5; ++b) state.pickedBands[b] += file.bandEnergy[b];
    state.descriptorSum += DescriptorScore(file);
    state.pickCount += 1;
}

// Spans the whole event until a step narrows it. `track` holds only the ordinal for now;
// FinishBuild turns it into a gain and then replaces it with a real track.
LayerResult NewEventLayer(const EventBuildState& state, float weight, int32_t ordinal, int32_t procMode) {
    LayerResult layer;
    layer.startTime = state.start;
    layer.duration = state.event->duration;
    layer.weight = weight;
    layer.eventIdx = state.eventIndex;
    layer.track = ordinal;
    layer.group = state.group;
    layer.procMode = procMode;
    return layer;
}

void TakeFile(LayerResult& layer, const LibraryFile& file) {
    layer.name = file.stem;
    layer.filepath = file.path;
    layer.fileId = file.fileId;
}

// The empty path keeps the layer out of the list of used sounds when a later build gathers it.
void MakePlaceholder(LayerResult& layer, std::string_view name) {
    layer.name = std::string(name);
    layer.filepath.clear();
    layer.fileId.clear();
    layer.placeholder = true;
}

void AddPinnedLayers(EventBuildState& state) {
    Event& event = *state.event;
    // Reset before the early return, so the steps that follow never read an old count.
    state.pinCount = 0;
    if (event.pinnedFiles.empty() || state.candidates->empty()) return;
    const float s = EventSyncFraction(event);
    for (std::size_t k = 0; k < event.pinnedFiles.size(); ++k) {
        // The id list may be shorter than the path list; a pin without an id is matched by path
        // alone.
        const std::string id = k < event.pinnedFileIds.size() ? event.pinnedFileIds[k] : std::string();
        // The id finds a file that has moved, and the new path is written back into the event.
        if (!id.empty()) {
            std::string resolved = ResolveFileRefPath(GetFileIdentityCache(), id, event.pinnedFiles[k]);
            if (!resolved.empty()) event.pinnedFiles[k] = std::move(resolved);
        }
        const std::string& path = event.pinnedFiles[k];
        const LibraryFile* found = nullptr;
        if (!id.empty()) {
            for (const LibraryFile* file : *state.candidates) {
                if (file->fileId == id) {
                    found = file;
                    break;
                }
            }
        }
        // The path is the second choice, for pins without an id or whose id matches no candidate.
        if (found == nullptr) {
            for (const LibraryFile* file : *state.candidates) {
                if (file->path == path) {
                    found = file;
                    break;
                }
            }
        }
        LayerResult layer = NewEventLayer(state, EventWeightAt(event, s), static_cast<int32_t>(k), 2);
        // A pin missing from the candidates still becomes a layer. It keeps its path and id and
        // spans the whole event, so the pin is not lost.
        if (found == nullptr) {
            layer.name = FileNamePart(path);
            layer.filepath = path;
            layer.fileId = id;
        } else {
            TakeFile(layer, *found);
            const SegmentChoice choice = ChooseSourceSegment(*found, event.duration, event.shape, *state.seed,
                                                             &event.intensity, event.intensityScale, s, nullptr,
                                                             nullptr);
            layer.sourceOffset = choice.offset;
            layer.sourceDuration = choice.length;
            layer.audioSyncOffset = choice.syncOffset;
            // Must run before placement, which reads the pitch shift to work out how long the
            // sound plays.
            ApplyPitchVariation(layer, event.pitchVariation, *state.seed);
            PlacePinnedLayer(state, layer, choice);
        }
        layer.stereo = event.stereo;
        FillLayerCurve(event, layer);
        state.project->results.push_back(std::move(layer));
    }
    Publish(*state.project);
    // Each pin has made one layer, found or not, so the count equals the size of the list.
    state.pinCount = static_cast<int32_t>(event.pinnedFiles.size());
}

// Rebuilds the layers of clip and bed events, which BuildEvent's own loop passes over. Only beds
// whose load reports true are returned, in event order; clips are reloaded but not listed.
std::vector<int32_t> ReloadClipAndBedEvents(Project& project) {
    std::vector<int32_t> changedBeds;
    for (int32_t i = 0; i < static_cast<int32_t>(project.events.size()); ++i) {
        const int32_t kind = project.events[static_cast<std::size_t>(i)].shape;
        if (kind == kKindClip) {
            LoadClipEventResult(project, i, false);
        } else if (kind == kKindBed && LoadBedEventResults(project, i, false)) {
            changedBeds.push_back(i);
        }
    }
    return changedBeds;
}

void BuildEvent(Project& project, LibraryManager& library, int32_t eventIndex, float rangeStart, float rangeEnd,
                bool callerPrepared, bool keepMeasureCaches, uint32_t seedSalt) {
    // With `callerPrepared` the caller must already hold the mutex and have removed the layers to
    // be replaced, since the removal, the reserve and the clip and bed reload are all skipped
    // here.
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::defer_lock);
    if (!callerPrepared) lock.lock();

    uint32_t seed = SeedBuildRandom(seedSalt);
    // Copied before any draw, so it keeps the starting value while `seed` moves on. `fillDraws` is
    // likewise one counter for all events of this build.
    const uint32_t fillSeed = seed;
    int32_t fillDraws = 0;
    if (!keepMeasureCaches) ClearSegmentMeasureCache();
    // Layers made from here on have larger ids than this one.
    const int32_t firstNewId = NextLayerId();

    const std::vector<LibraryIndex> libraries = SnapshotLibraries(library);
    std::array<std::vector<const LibraryFile*>, kTrackGroupCount> groupCandidates;
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        groupCandidates[static_cast<std::size_t>(g)] = FilterCandidatesByPalette(libraries, g, nullptr);
    }
    // Not tied to a group: the fallback for events whose group or library filter yields no
    // candidates.
    const std::vector<const LibraryFile*> allCandidates = FilterCandidatesByPalette(libraries, -1, nullptr);

    RebuildRange range;
    range.project = &project;
    // A negative start or an empty span means no range, and a full build then covers all events
    // that are not locked.
    range.valid = rangeStart >= 0.0f && rangeEnd > rangeStart;
    range.start = rangeStart;
    range.end = rangeEnd;
    if (!callerPrepared) {
        std::vector<LayerResult>& layers = project.results;
        if (eventIndex >= 0) {
            std::erase_if(layers, [eventIndex](const LayerResult& l) { return l.eventIdx == eventIndex; });
        } else {
            std::erase_if(layers, [&range](const LayerResult& l) { return LayerInRebuildRange(range, l); });
        }
        Publish(project);
    }

    if (!callerPrepared) {
        // Room for what this call is likely to add, so that appending rarely moves the whole list.
        const std::size_t events = eventIndex >= 0 ? 1 : project.events.size();
        project.results.reserve(project.results.size() + 16 * events + 96);
    }

    // Gathered after the removal, so the sounds being replaced do not count as repeats of
    // themselves. Muted layers and those without a file are left out.
    std::vector<SoundUse> projectUses;
    projectUses.reserve(project.results.size());
    for (const LayerResult& layer : project.results) {
        if (layer.filepath.empty() || layer.muted) continue;
        SoundUse& use = projectUses.emplace_back();
        use.path = layer.filepath;
        use.sourceOffset = layer.sourceOffset;
        use.sourceDuration = layer.sourceDuration;
        use.startTime = layer.startTime;
    }

    if (eventIndex < 0 && !callerPrepared) {
        // Tracks are assigned once, by the finishing steps.
        ReloadClipAndBedEvents(project);
        Publish(project);
    }
    for (int32_t i = 0; i < static_cast<int32_t>(project.events.size()); ++i) {
        Event& event = project.events[static_cast<std::size_t>(i)];
        if (event.shape == kKindClip || event.shape == kKindBed) continue;
        const float start = event.time - event.syncOffset;
        const float end = start + event.duration;
        if (eventIndex >= 0) {
            // An event asked for by index is built even when it is locked or lies outside the
            // range.
            if (i != eventIndex) continue;
        } else {
            if (event.locked) continue;
            if (range.valid && !(event.time < rangeEnd && event.time + event.duration > rangeStart)) continue;
        }

        EventBuildState state;
        state.project = &project;
        state.event = &event;
        state.eventIndex = i;
        state.seed = &seed;
        state.fillSeed = fillSeed;
        state.fillDraws = &fillDraws;
        state.start = start;
        state.end = end;
        state.keywordSets = SplitTokens(event.keywords.view());
        state.group = EventGroupIndex(event);
        state.maxLayers = EventMaxLayers(event);
        const std::vector<const LibraryFile*>& groupList = groupCandidates[static_cast<std::size_t>(state.group)];
        // Declared outside the branch because `state.candidates` may point at it until the end of
        // this pass of the loop.
        std::vector<const LibraryFile*> filtered;
        if (!event.libFilter.empty()) {
            filtered = FilterCandidatesByPalette(libraries, state.group, event.libFilter.c_str());
            state.candidates = filtered.empty() ? &allCandidates : &filtered;
        } else {
            state.candidates = groupList.empty() ? &allCandidates : &groupList;
        }
        // A single pin held in the older field moves into the list, the only place AddPinnedLayers
        // looks.
        if (event.pinnedFiles.empty() && event.hasPins && !event.pinnedFile.empty()) {
            event.pinnedFiles.emplace_back(event.pinnedFile.view());
        }
        OccupiedBandsOf(project, i, event, start, end, state.occupiedBands);
        state.layerCount = EventLayerCount(event, state.maxLayers);
        state.projectUses = &projectUses;

        // Pins go first, because the steps that follow need `pinCount` to know how many of the
        // wanted layers already exist.
        AddPinnedLayers(state);
        const bool alloy = event.alloy && (event.shape == kKindSpot || event.shape == kKindBloom ||
                                           event.shape == kKindContour);
        // The alloy option overrides the kind, but only for spots, blooms and contours; -1 stands
        // for it in the switch. Alloy layers are built only if the pins have not already filled
        // the count. An unlisted kind gets its pins alone.
        switch (alloy ? -1 : event.shape) {
            case -1:
                if (state.layerCount > state.pinCount) BuildAlloyLayers(state);
                break;
            case kKindSpot:
                BuildSpotLayers(state);
                break;
            case kKindFill:
                BuildFillLayers(state);
                break;
            case kKindScatter:
                BuildScatterLayers(state);
                break;
            case kKindBloom:
            case kKindContour:
                BuildWashLayers(state);
                break;
            default:
                break;
        }
        // Published after each event, so a reader of the count can follow the build's progress.
        Publish(project);
    }

    FinishBuild(project, firstNewId);
}
