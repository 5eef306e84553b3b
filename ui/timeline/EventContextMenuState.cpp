/*
 * Decides what the event menu offers for the selection and carries out its lock, hero, rebuild,
 * group and ungroup items, without drawing. The selection is summarised first, and the enabled
 * flags and the direction of the toggles follow from that summary. Selected indices may lie
 * outside the event list, so edits go through a filtered copy, and an undo snapshot is taken
 * before events are written. Builds are not run here: a request is left in AppState, except for
 * Clips, which are reloaded at once. The last functions supply the default name and the allowed
 * values of the variation options.
 */
#include "ui/timeline/EventContextMenuState.h"

#include <algorithm>
#include <utility>
#include <set>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/NameSuggestions.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "presets/Variations.h"

namespace {

// Keeps the indices that point into the event list: with 5 events, a selection of 2 and 7 yields
// just 2. Callers can index project.events with the result unchecked, as long as the list does not
// shrink meanwhile.
std::vector<int32_t> ValidSelected(const AppState& app, const Project& project) {
    std::vector<int32_t> out;
    const auto count = static_cast<int32_t>(project.events.size());
    for (const int32_t index : app.selectedEvents) {
        if (index >= 0 && index < count) out.push_back(index);
    }
    return out;
}

// Takes the first matching layer in result order and ignores the event's further layers. An event
// without layers gets the fallback, for which the caller passes its present length, so nothing
// changes.
float FirstLayerLength(const Project& project, int32_t event, float fallback) {
    for (const LayerResult& layer : project.results) {
        if (layer.eventIdx == event) return layer.duration;
    }
    return fallback;
}

}  // namespace

// One disagreeing event turns an "all" flag off for good, and one matching event turns an "any"
// flag on.
EventMenuSummary SummariseMenuSelection(const AppState& app, const Project& project) {
    EventMenuSummary s;
    for (const int32_t index : ValidSelected(app, project)) {
        const Event& e = project.events[static_cast<size_t>(index)];
        ++s.validCount;
        s.allLocked = s.allLocked && e.locked;
        s.allHero = s.allHero && e.hero;
        s.anyClip = s.anyClip || e.shape == kKindClip;
        s.anyFolder = s.anyFolder || !e.folder.empty();
    }
    // Both counts are needed: a selection of 2 and 99 in a list of 5 has one valid event but is no
    // single selection, and a lone 99 would index past the end.
    if (app.selectedEvents.size() == 1 && s.validCount == 1) {
        const int32_t index = *app.selectedEvents.begin();
        const Event& e = project.events[static_cast<size_t>(index)];
        if (e.shape == kKindClip && !e.bounceSource.empty()) s.revertIndex = index;
    }
    return s;
}

// Plain edits need only the project mutex, whereas rebuild, bounce and export also wait until no
// job is busy. Export alone does without projectHeld, so it stays available in frames that lack
// the mutex.
EventMenuEnabled EventMenuItemsEnabled(const AppState& app, const EventMenuSummary& s, bool hasResults, bool busy,
                                       bool projectHeld) {
    EventMenuEnabled on;
    on.edit = projectHeld;
    // A Clip reloads on this thread beside a running worker's reads, so it waits for the job too.
    on.rebuild = projectHeld && !busy && (hasResults || s.anyClip);
    on.bounce = projectHeld && !busy && hasResults && !app.selectedEvents.empty();
    on.exportVariations = !busy && hasResults && !app.selectedEvents.empty();
    on.ungroup = projectHeld && s.anyFolder;
    return on;
}

// A mixed selection becomes uniform first: locked and unlocked turn into both locked, and the next
// call unlocks both. The summary is taken before the loop, so the writes cannot change the
// direction midway.
void ToggleLockSelected(AppState& app, Project& project) {
    const EventMenuSummary s = SummariseMenuSelection(app, project);
    if (ValidSelected(app, project).empty()) return;
    PushUndo();
    for (const int32_t index : ValidSelected(app, project)) project.events[static_cast<size_t>(index)].locked = !s.allLocked;
}

// Follows the mixed-selection rule of ToggleLockSelected, but also clears the lock, whether hero
// is being set or removed, and asks for a build of the events it touched.
void ToggleHeroSelected(AppState& app, Project& project) {
    const EventMenuSummary s = SummariseMenuSelection(app, project);
    const std::vector<int32_t> toggled = ValidSelected(app, project);
    if (toggled.empty()) return;
    PushUndo();
    for (const int32_t index : toggled) {
        Event& e = project.events[static_cast<size_t>(index)];
        e.hero = !s.allHero;
        e.locked = false;
    }
    if (toggled.empty()) return;
    BuildRequest request;
    request.mode = 4;
    request.eventIndices = toggled;
    // Replaces the whole pending request, so no field of an earlier one survives.
    app.buildRequest = std::move(request);
}

// Splits the selection: Clips are loaded and rendered again within this call, other events are
// unlocked and left to a build request. A selection of Clips only leaves the request untouched.
void RebuildSelected(AppState& app, Project& project, AudioEngine& engine) {
    PushUndo();
    const std::vector<int32_t> selected = ValidSelected(app, project);
    std::vector<int32_t> clips;
    std::vector<int32_t> others;
    for (const int32_t index : selected) {
        Event& e = project.events[static_cast<size_t>(index)];
        if (e.shape == kKindClip) {
            if (LoadClipEventResult(project, index)) clips.push_back(index);
            // Looked up again after the load instead of going on with e, so the write does not
            // depend on the load leaving that reference valid.
            Event& loaded = project.events[static_cast<size_t>(index)];
            loaded.duration = FirstLayerLength(project, index, loaded.duration);
        } else {
            e.locked = false;
            others.push_back(index);
        }
    }
    if (!clips.empty()) {
        // Only Clips whose load succeeded are rendered again. The integrity check runs once after
        // the last of them, and the seek comes at the end, to the time the playhead already has.
        for (const int32_t index : clips) RerenderEvent(index);
        CheckRenderCacheIntegrity(engine, project);
        SeekPlayhead(engine, app.playheadTime);
    }
    if (others.empty()) return;
    BuildRequest& request = app.buildRequest;
    // Counts the whole selection, not just the events to build: one Clip plus one other event is a
    // size of 2 and takes mode 4 with a single index in the list.
    if (selected.size() == 1) {
        request.mode = 3;
        request.eventIndex = others.front();
    } else {
        request.eventIndices = others;
        request.mode = 4;
    }
}

std::string GroupSelected(AppState& app, Project& project) {
    PushUndo();
    std::set<std::string> names;
    // Gathers the names used anywhere in the project, since a new group must not clash with events
    // outside the selection either.
    for (const Event& e : project.events) {
        if (!e.folder.empty()) names.insert(std::string(e.folder.view()));
    }
    std::string name = MakeUniqueGroupName(project, app.selectedEvents, names);
    if (name.size() > static_cast<size_t>(kGroupNameMaxLength)) name.resize(static_cast<size_t>(kGroupNameMaxLength));
    for (const int32_t index : ValidSelected(app, project)) project.events[static_cast<size_t>(index)].folder.Set(name);
    app.linkedGroups.insert(name);
    // A collapsed state left under the same name would otherwise hide the new group's events. The
    // rename then starts at once, with the buffer holding the name just given.
    app.collapsedGroups.erase(name);
    app.groupRenameSource = name;
    app.groupRenameBuffer.Set(name);
    app.groupRenameActive = true;
    return name;
}

// One grouped event is enough to go on, and the ungrouped ones are then cleared to no effect. The
// test reads through const access, so a call that returns early asks for no writable event.
void UngroupSelected(AppState& app, Project& project) {
    const std::vector<int32_t> selected = ValidSelected(app, project);
    if (std::none_of(selected.begin(), selected.end(),
                     [&](int32_t i) { return !std::as_const(project.events)[static_cast<size_t>(i)].folder.empty(); })) {
        return;  // nothing grouped: no step
    }
    PushUndo();
    for (const int32_t index : ValidSelected(app, project)) project.events[static_cast<size_t>(index)].folder.Clear();
}

// Tries the suggested group name, then the first selected event's user shape, then the name of its
// kind. With 3 user shapes, index 1 gives that shape's name and -1 falls through to the kind. Each
// exit goes through CleanVariationName, including those without a usable event.
std::string DefaultVariationName(const AppState& app, const Project& project) {
    if (app.selectedEvents.empty()) return CleanVariationName("");
    const int32_t first = *app.selectedEvents.begin();
    if (first < 0 || first >= static_cast<int32_t>(project.events.size())) return CleanVariationName("");
    char suggested[64];
    SuggestGroupName(app.selectedEvents, suggested, static_cast<int32_t>(sizeof(suggested)));
    std::string name = suggested;
    if (name.empty()) {
        const Event& e = project.events[static_cast<size_t>(first)];
        if (e.userShapeIdx >= 0 && e.userShapeIdx < static_cast<int32_t>(project.userShapes.size())) {
            name = std::string(project.userShapes[static_cast<size_t>(e.userShapeIdx)].name.view());
        } else if (e.shape >= 0 && e.shape < kKindCount) {
            name = kKindNames[e.shape];
        }
    }
    return CleanVariationName(name);
}

int32_t ClampVariationCount(int32_t count) { return std::clamp(count, 1, 999); }

// Maps an unlisted rate to 48000, so 22050 is shown as 48 kHz.
int32_t ShownVariationRate(int32_t rate) { return (rate == 44100 || rate == 48000 || rate == 96000) ? rate : 48000; }

// Steps from the rate as shown, so a stored 22050 counts as 48000 and moves on to 96000; 96000
// wraps to 44100.
int32_t NextVariationRate(int32_t rate) {
    switch (ShownVariationRate(rate)) {
        case 44100: return 48000;
        case 48000: return 96000;
        default: return 44100;
    }
}

// Whatever is not 16 goes to 16, in step with the button, which labels such values 24-bit.
// NextVariationChannels treats values other than 1 as stereo in the same way.
int32_t NextVariationBits(int32_t bits) { return bits == 16 ? 24 : 16; }

int32_t NextVariationChannels(int32_t channels) { return channels == 1 ? 2 : 1; }
