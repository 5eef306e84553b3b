/*
 * Works out what several selected events have in common and applies one change to all of them. An
 * operation starts from BatchSelection, which turns the selected set into valid indices, and the
 * queries work on such a list. A toggle asks its matching query first and writes one value to
 * every event, so a mixed selection becomes uniform at the first click. Where playback or layers
 * depend on the change, the same function also updates the engine blocks, the layers, the render
 * cache or the rebuild request. PushUndo, where it is called, comes before the first write to an
 * event.
 */
#include "ui/events/BatchEditState.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <mutex>
#include <utility>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "builder/Tracks.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "presets/PresetRecords.h"

namespace {

// There is no bounds check, and a negative index would turn into a huge size_t. Pass only indices
// from BatchSelection or ones the caller has just tested.
Event& Ev(Project& project, int32_t e) { return project.events[static_cast<size_t>(e)]; }
const Event& Ev(const Project& project, int32_t e) { return project.events[static_cast<size_t>(e)]; }

// Gains up to 0.001 count as -24 dB, which also keeps log10 away from zero. Above that the result
// can still be lower than -24: a gain of 0.01 gives -40, so callers clamp.
float GainDb(float gain) { return gain > 0.001f ? 20.0f * std::log10(gain) : -24.0f; }

// Replaces whatever event list the request held. A selection of Clips only leaves an empty list
// and mode 0.
void RequestRebuildOfNonClips(AppState& app, const Project& project, const std::vector<int32_t>& sel) {
    BuildRequest& request = app.buildRequest;
    request.eventIndices.clear();
    for (const int32_t e : sel) {
        if (Ev(project, e).shape != kKindClip) request.eventIndices.push_back(e);
    }
    request.mode = request.eventIndices.empty() ? 0 : 4;
}

}  // namespace

// The range test matters because the other functions index project.events with this list
// unchecked.
std::vector<int32_t> BatchSelection(const AppState& app, const Project& project) {
    std::vector<int32_t> sel;
    for (const int32_t e : app.selectedEvents) {
        if (e >= 0 && e < static_cast<int32_t>(project.events.size())) sel.push_back(e);
    }
    return sel;  // std::set iterates in ascending order
}

bool BatchAllMuted(const Project& project, const std::vector<int32_t>& sel) {
    return std::all_of(sel.begin(), sel.end(), [&](int32_t e) { return Ev(project, e).muted; });
}

void ToggleBatchMute(AppState& app, Project& project, AudioEngine& engine) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    // One unmuted event is enough to mute all. With nothing selected the query is true, so the
    // value is false and the loop writes nothing.
    const bool muted = !BatchAllMuted(project, sel);
    PushUndo();
    for (const int32_t e : sel) Ev(project, e).muted = muted;
    ++project.listRevision;
    std::lock_guard<std::mutex> lock(engine.mutex);
    const auto events = static_cast<int32_t>(project.events.size());
    const auto layers = static_cast<int32_t>(project.results.size());
    // Visits every block, not just those of the selection: the rule depends only on the current
    // event and layer flags, so other blocks get the value those flags call for.
    for (RenderBlock& b : engine.blocks) {
        // Both indices are tested before use; a block without a valid event and layer keeps its
        // flag.
        if (b.eventIndex < 0 || b.eventIndex >= events || b.resultIndex < 0 || b.resultIndex >= layers) continue;
        b.muted = Ev(project, b.eventIndex).muted || project.results[static_cast<size_t>(b.resultIndex)].muted;
    }
}

bool BatchAllLocked(const Project& project, const std::vector<int32_t>& sel) {
    return std::all_of(sel.begin(), sel.end(), [&](int32_t e) { return Ev(project, e).locked; });
}

void ToggleBatchLock(AppState& app, Project& project) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    const bool locked = !BatchAllLocked(project, sel);
    PushUndo();
    for (const int32_t e : sel) Ev(project, e).locked = locked;
}

bool BatchCanRebuild(const AppState& app, const Project& project, const std::vector<int32_t>& sel) {
    const bool anyNonClip = std::any_of(sel.begin(), sel.end(), [&](int32_t e) { return Ev(project, e).shape != kKindClip; });
    // While a job is busy this is false, whatever the selection holds.
    return anyNonClip && project.hasResults && !app.busyJob.busy.load();
}

void RequestBatchRebuild(AppState& app, Project& project) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    PushUndo();
    for (const int32_t e : sel) {
        if (Ev(project, e).shape != kKindClip) Ev(project, e).locked = false;
    }
    RequestRebuildOfNonClips(app, project, sel);
}

void ApplyRecipeToSelection(AppState& app, Project& project, AudioEngine& engine, int32_t recipe) {
    const std::vector<EventPreset>& recipes = RecipeList();
    // Tested before PushUndo, so an index that no longer fits the list changes nothing and adds no
    // undo step. The batch editor relies on this when it applies a recipe picked in an earlier
    // frame.
    if (recipe < 0 || recipe >= static_cast<int32_t>(recipes.size())) return;
    const std::vector<int32_t> sel = BatchSelection(app, project);
    PushUndo();
    std::vector<int32_t> reload;
    bool rebuild = false;
    for (const int32_t e : sel) {
        Event& event = Ev(project, e);
        // The preset is applied to the whole event, so its place on the timeline is saved first
        // and put back afterwards.
        const float time = event.time;
        ApplyPresetToEvent(event, recipes[static_cast<size_t>(recipe)]);
        event.time = time;
        // The kind is read after the preset was applied, so the new kind decides. A Clip without a
        // file goes to neither branch and keeps the layers it has.
        if (event.shape == kKindClip && !event.pinnedFile.empty()) {
            reload.push_back(e);
        } else if (event.shape != kKindClip) {
            rebuild = true;
        }
    }
    if (!reload.empty()) {
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            // A Clip plays one layer: keep each event's first as the place its file is loaded into.
            std::vector<bool> seen(project.events.size(), false);
            auto& layers = project.results;
            // With reload = {3} and layers of events 3, 5, 3, 3, the first 3 and the 5 stay and
            // the last two go. The flags are captured by reference, so copies of the predicate
            // made by the algorithm share them.
            layers.erase(std::remove_if(layers.begin(), layers.end(),
                                        [&](const LayerResult& l) {
                                            if (std::find(reload.begin(), reload.end(), l.eventIdx) == reload.end()) return false;
                                            // The search above has already matched the index to a
                                            // selected event, so it is within the size of the flag
                                            // list.
                                            if (seen[static_cast<size_t>(l.eventIdx)]) return true;
                                            seen[static_cast<size_t>(l.eventIdx)] = true;
                                            return false;
                                        }),
                         layers.end());
            for (const int32_t e : reload) {
                LoadClipEventResult(project, e);
                for (const LayerResult& l : project.results) {
                    if (l.eventIdx == e) {
                        // The event takes its length from its first layer after loading, so the
                        // two agree before rendering.
                        Ev(project, e).duration = l.duration;
                        break;
                    }
                }
            }
        }
        // Runs after the block above has released its lock on the project mutex. All events are
        // rendered before the cache is checked.
        for (const int32_t e : reload) RerenderEvent(e);
        CheckRenderCacheIntegrity(engine, project);
        SeekPlayhead(engine, static_cast<double>(app.playheadTime));
    }
    // One non-Clip event is enough to request all of them in the selection. Unlike
    // RequestBatchRebuild, this path does not clear the locks itself.
    if (rebuild) RequestRebuildOfNonClips(app, project, sel);
}

void SetBatchKeywords(AppState& app, Project& project, std::string_view keywords) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    decltype(Event::keywords) wanted;  // the text as the field holds it (a long one cut)
    wanted.Set(keywords);
    // A locked event counts as different even with the same text, because the edit must still
    // unlock it. An empty selection counts as the same and adds no undo step.
    const bool same = std::all_of(sel.begin(), sel.end(), [&](int32_t e) {
        const Event& event = std::as_const(project.events)[static_cast<size_t>(e)];
        return event.keywords.view() == wanted.view() && !event.locked;
    });
    if (same) return;  // the value they have: no step
    PushUndo();
    for (const int32_t e : sel) {
        Ev(project, e).keywords.Set(keywords);
        Ev(project, e).locked = false;
    }
}

void SetBatchLibFilter(AppState& app, Project& project, std::string_view filter) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    decltype(Event::libFilter) wanted;
    wanted.Set(filter);
    const bool same = std::all_of(sel.begin(), sel.end(), [&](int32_t e) {
        const Event& event = std::as_const(project.events)[static_cast<size_t>(e)];
        // Clips count as matching since the loop below skips them; a selection of Clips only
        // therefore adds no undo step.
        return event.shape == kKindClip || event.libFilter.view() == wanted.view();
    });
    if (same) return;  // the value they have: no step
    PushUndo();
    for (const int32_t e : sel) {
        if (Ev(project, e).shape != kKindClip) Ev(project, e).libFilter.Set(filter);
    }
}

bool BatchScaleTuneMostlyOff(const Project& project, const std::vector<int32_t>& sel) {
    int32_t follow = 0;
    int32_t off = 0;
    for (const int32_t e : sel) {
        // Values outside 0..2 count as the nearest end. For 0, 1, 2 the counts are 1 and 1, so the
        // answer is true; it is also true when all are 1 or the list is empty, with 0 against 0.
        const int32_t v = std::clamp(Ev(project, e).scaleTuneOverride, 0, 2);
        follow += v == 0 ? 1 : 0;
        off += v == 2 ? 1 : 0;
    }
    return follow <= off;
}

void ToggleBatchScaleTune(AppState& app, Project& project) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    const int32_t value = BatchScaleTuneMostlyOff(project, sel) ? 0 : 2;
    PushUndo();
    for (const int32_t e : sel) Ev(project, e).scaleTuneOverride = value;
    // Without layers there is nothing to retune, so the new setting is only stored.
    if (project.results.empty()) return;
    if (!app.busyJob.busy.load()) {
        RebuildCacheAsync("Retuning\xE2\x80\xA6", false);
    } else {
        // No second job is started beside the running one; the flag records that the cache no
        // longer matches the events.
        app.busyJob.renderCacheStale.store(true);
    }
}

float BatchVolumeDb(const Project& project, const std::vector<int32_t>& sel) {
    if (sel.empty()) return -24.0f;
    double sum = 0.0;
    for (const int32_t e : sel) sum += static_cast<double>(Ev(project, e).gain);
    // The average is taken over linear gains, not decibels: 1.0 and 0.25 average to 0.625, about
    // -4.1 dB, whereas averaging their dB values would give about -6.
    const auto average = static_cast<float>(sum / static_cast<double>(sel.size()));
    return average > 0.001f ? 20.0f * std::log10(average) : -24.0f;
}

void ShiftBatchVolume(AppState& app, Project& project, AudioEngine& engine, float deltaDb) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    for (const int32_t e : sel) {
        // Each event moves from its own level, so differences survive until one hits a limit. A
        // gain of 0.5 is about -6 dB; a delta of -3 makes it -9, a gain of about 0.35. A silent
        // event starts from -24 and is written back as about 0.063 or more.
        const float db = std::clamp(GainDb(Ev(project, e).gain) + deltaDb, -24.0f, 0.0f);
        Ev(project, e).gain = std::pow(10.0f, db / 20.0f);
    }
    std::lock_guard<std::mutex> lock(engine.mutex);
    const auto events = static_cast<int32_t>(project.events.size());
    for (RenderBlock& b : engine.blocks) {
        // The range test comes first because the selected set may hold indices that are no longer
        // valid events.
        if (b.eventIndex < 0 || b.eventIndex >= events || app.selectedEvents.count(b.eventIndex) == 0) continue;
        b.eventGain = Ev(project, b.eventIndex).gain;
    }
}

float BatchPitchSemitones(const Project& project, const std::vector<int32_t>& sel) {
    if (sel.empty()) return 0.0f;
    double sum = 0.0;
    for (const int32_t e : sel) sum += static_cast<double>(Ev(project, e).pitchVariation);
    // Variations of 0.25 and 0.75 average to 0.5, shown as 12 semitones.
    return static_cast<float>(sum / static_cast<double>(sel.size())) * 24.0f;
}

void SetBatchPitch(AppState& app, Project& project, float semitones) {
    // The inverse of the scale above: 6 semitones become 0.25, and anything past 24 is held at 1.
    const float value = std::clamp(semitones / 24.0f, 0.0f, 1.0f);
    for (const int32_t e : BatchSelection(app, project)) {
        Ev(project, e).pitchVariation = value;
        Ev(project, e).locked = false;
    }
}

bool BatchAllOnFxB(const Project& project, const std::vector<int32_t>& sel) {
    return std::all_of(sel.begin(), sel.end(), [&](int32_t e) { return EventGroupIndex(Ev(project, e)) == kGroupFxB; });
}

void ToggleBatchBus(AppState& app, Project& project, AudioEngine& engine) {
    const std::vector<int32_t> sel = BatchSelection(app, project);
    const int32_t target = BatchAllOnFxB(project, sel) ? kGroupFxA : kGroupFxB;
    PushUndo();
    for (const int32_t e : sel) {
        Event& event = Ev(project, e);
        // Storing -1 for the kind's own bus leaves no override behind, so the event follows its
        // kind again.
        event.groupOverride = target == GroupIndexForKind(event.shape) ? -1 : target;
        event.stereo = project.trackGroups[static_cast<size_t>(target)].stereo;
        event.locked = false;
    }
    // The events already hold their new override here; the loop derives the layer groups from it.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    // Read through const access: only the layers whose group changes are written (and marked changed for
    // the undo snapshot).
    const Project& reading = project;
    const auto& layers = std::as_const(project.results);
    const auto events = static_cast<int32_t>(project.events.size());
    const auto count = static_cast<int32_t>(layers.size());
    for (int32_t i = 0; i < count; ++i) {
        const LayerResult& read = layers[static_cast<size_t>(i)];
        if (read.eventIdx < 0 || read.eventIdx >= events) continue;
        const Event& event = Ev(reading, read.eventIdx);
        int32_t group = GroupIndexForKind(event.shape);
        // A Fill ignores the override, so its layers stay in the BG group even though its event
        // was given one.
        if (event.shape == kKindFill) {
            group = kGroupBG;
        } else if (event.groupOverride == kGroupFxA || event.groupOverride == kGroupFxB) {
            group = event.groupOverride;
        }
        if (read.group == group) continue;
        LayerResult& l = project.results[static_cast<size_t>(i)];
        l.group = group;
        // Done after the group is set, and only for layers that changed group.
        RenormalizeLayerBlock(engine, l, i);
    }
    // Comes last, since it has to see the final group of every layer.
    AssignTracks(project);
}
