/*
 * Orders the events by time, gathers them into folder groups and applies the clicks and folder
 * edits made on them, without drawing. BuildEventLayerIndex fills listOrder and BuildFolderGroups
 * walks it, so the first has to run before the second once the events may have changed. The
 * selection, the folded and linked names and the list cache are shared through AppState. Folder
 * edits pass through AskFolderEdit: with the project mutex held they run at once, otherwise they
 * wait in one queue until TakeWaitingFolderEdits drains it. Writes to folder names and the removal
 * of events push an undo snapshot first.
 */
#include "ui/events/EventsListState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/EventCurves.h"
#include "model/EventOps.h"
#include "model/Project.h"
#include "model/RemovedIndices.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"
#include "presets/PresetLists.h"
#include "ui/timeline/SceneState.h"
#include "ui/timeline/SelectionState.h"
#include "ui/timeline/TimecodeState.h"

namespace {

// Indices kept in the selection, the groups or listOrder can outlive the events they were taken
// from, so they are tested here before they index project.events.
bool ValidEvent(const Project& project, int32_t e) {
    return e >= 0 && e < static_cast<int32_t>(project.events.size());
}

// Weights are sorted into this buffer, kept between rebuilds.
std::vector<float>& WeightScratch() {
    static std::vector<float> scratch;
    return scratch;
}

}  // namespace

// The lower bounds keep rows usable at small units: unit 20 gives rows of 40, layer rows of 26 and
// headers of 34, while unit 10 stops at 32, 22 and 27.2. The header height follows the bounded row
// height, not the unit.
EventListMetrics ListMetricsFor(float unit) {
    EventListMetrics m;
    m.rowH = std::max(2.0f * unit, 32.0f);
    m.layerRowH = std::max(1.3f * unit, 22.0f);
    m.headerH = 0.85f * m.rowH;
    m.rowGap = std::max(0.12f * unit, 2.0f);
    return m;
}

// The time order is rebuilt on each call because an event can move in time without changing a
// count or the revision. Events at equal times come in no fixed order, as std::sort is not stable.
void BuildEventLayerIndex(AppState& app, const std::vector<Event>& events, const std::vector<LayerResult>& layers,
                          int32_t listRevision) {
    const auto n = static_cast<int32_t>(events.size());
    app.listOrder.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) app.listOrder[static_cast<size_t>(i)] = i;
    std::sort(app.listOrder.begin(), app.listOrder.end(), [&events](int32_t a, int32_t b) {
        return events[static_cast<size_t>(a)].time < events[static_cast<size_t>(b)].time;
    });

    // A changed weight or mute flag alone does not alter the counts, so it reaches the marks only
    // along with a new listRevision. The size test also forces a rebuild when layerCounts no
    // longer fits the events.
    const auto layerCount = static_cast<int32_t>(layers.size());
    if (n == app.cachedEventCount && layerCount == app.cachedLayerCount && listRevision == app.cachedLayerRevision &&
        app.layerCounts.size() == static_cast<size_t>(n)) {
        return;
    }
    app.cachedEventCount = n;
    app.cachedLayerCount = layerCount;
    app.cachedLayerRevision = listRevision;
    app.layerCounts.assign(static_cast<size_t>(n), 0);
    app.layerWeightMarks.assign(static_cast<size_t>(n), std::array<float, 5>{});
    app.layerWeightMarkCounts.assign(static_cast<size_t>(n), 0);

    // Layers of one event are usually together, but not always: gather the unmuted weights per event by
    // a counting pass, then one sort per event.
    std::vector<int32_t> unmutedStart(static_cast<size_t>(n) + 1, 0);
    // Counts go one slot to the right so that the running sum turns them into start offsets.
    // Unmuted counts of 2, 0 and 3 become starts 0, 2, 2, 5, and event e owns the weights from
    // start e up to start e + 1. Muted layers still count in layerCounts.
    for (const LayerResult& layer : layers) {
        if (layer.eventIdx < 0 || layer.eventIdx >= n) continue;
        ++app.layerCounts[static_cast<size_t>(layer.eventIdx)];
        if (!layer.muted) ++unmutedStart[static_cast<size_t>(layer.eventIdx) + 1];
    }
    for (int32_t e = 0; e < n; ++e) unmutedStart[static_cast<size_t>(e) + 1] += unmutedStart[static_cast<size_t>(e)];
    std::vector<float>& weights = WeightScratch();
    weights.assign(static_cast<size_t>(unmutedStart.back()), 0.0f);
    // A second copy of the starts serves as write positions, since the original offsets are needed
    // again below to find each event's range.
    std::vector<int32_t> fill(unmutedStart.begin(), unmutedStart.end() - 1);
    for (const LayerResult& layer : layers) {
        if (layer.eventIdx < 0 || layer.eventIdx >= n || layer.muted) continue;
        weights[static_cast<size_t>(fill[static_cast<size_t>(layer.eventIdx)]++)] = layer.weight;
    }
    for (int32_t e = 0; e < n; ++e) {
        float* first = weights.data() + unmutedStart[static_cast<size_t>(e)];
        const int32_t k = unmutedStart[static_cast<size_t>(e) + 1] - unmutedStart[static_cast<size_t>(e)];
        // An event without unmuted layers keeps the mark count of 0 assigned above.
        if (k == 0) continue;
        std::sort(first, first + k);
        std::array<float, 5>& marks = app.layerWeightMarks[static_cast<size_t>(e)];
        if (k <= 5) {
            std::copy(first, first + k, marks.begin());
            app.layerWeightMarkCounts[static_cast<size_t>(e)] = k;
        } else {
            // Integer division picks existing weights and never averages two: 8 sorted weights
            // give positions 0, 2, 4, 6 and 7, and 6 give 0, 1, 3, 4 and 5.
            marks = {first[0], first[k / 4], first[k / 2], first[(3 * k) / 4], first[k - 1]};
            app.layerWeightMarkCounts[static_cast<size_t>(e)] = 5;
        }
    }
}

// Both scene edges count as inside, so an event at 10 is listed for a scene from 0 to 10 and also
// for one from 10 to 20. Without a valid selected scene the whole project is listed.
bool EventListed(const AppState& app, const Project& project, int32_t event) {
    if (!ValidEvent(project, event)) return false;
    if (!SceneIndexValid(project, app.selectedScene)) return true;
    const Scene& scene = project.scenes[static_cast<size_t>(app.selectedScene)];
    const float t = project.events[static_cast<size_t>(event)].time;
    return scene.inTime <= t && t <= scene.outTime;
}

void BuildFolderGroups(const AppState& app, const Project& project, std::vector<FolderGroup>& groups) {
    // Folder name -> this frame's group. The map outlives the frame so that a steady list allocates
    // nothing: an entry made in an earlier frame is reused, its frame stamp telling whether it is current.
    struct NameHash {
        using is_transparent = void;
        // Hashing a string_view, together with the transparent std::equal_to, lets find take the
        // event's folder name without building a std::string for it.
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Slot {
        uint32_t frame = 0;
        size_t group = 0;
    };
    static std::unordered_map<std::string, Slot, NameHash, std::equal_to<>> byName;
    static uint32_t frame = 0;
    // Each call gets its own stamp, so slots left by a call that filled another vector do not
    // count as current. The first call uses 1, which a new Slot with its 0 cannot match, so a new
    // name goes through the group setup below.
    ++frame;
    if (byName.size() > 4096) byName.clear();  // names of folders long gone
    size_t used = 0;
    for (const int32_t e : app.listOrder) {
        if (!EventListed(app, project, e)) continue;
        const Event& event = project.events[static_cast<size_t>(e)];
        const std::string_view name = event.folder.view();
        auto it = byName.find(name);
        if (it == byName.end()) it = byName.emplace(std::string(name), Slot{}).first;
        if (it->second.frame != frame) {
            // Groups left from the last call are refilled in place, which keeps the capacity of
            // their names and event lists. The vector only grows when there are more folders than
            // before.
            if (used == groups.size()) groups.emplace_back();
            FolderGroup& g = groups[used];
            g.name.assign(name);
            g.events.clear();
            g.firstTime = event.time;
            // The slot's group number is good only until the sort below moves the groups, and the
            // next call's new stamp retires it.
            it->second = Slot{frame, used++};
        }
        groups[it->second.group].events.push_back(e);
    }
    groups.resize(used);
    // Stable by first time. Walking the time order creates the groups nearly sorted already, so an
    // insertion sort (which allocates nothing, unlike std::stable_sort) costs one pass.
    const auto byTime = [](const FolderGroup& a, const FolderGroup& b) { return a.firstTime < b.firstTime; };
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        // The part before it is already sorted. upper_bound finds the place after any equal time,
        // which keeps the sort stable, and rotate shifts the later groups up by one: first times
        // 3, 5, 4 become 3, 4, 5.
        const auto at = std::upper_bound(groups.begin(), it, *it, byTime);
        std::rotate(at, it, it + 1);
    }
}

bool GroupAllSelected(const AppState& app, const FolderGroup& group) {
    if (group.events.empty()) return false;
    for (const int32_t e : group.events) {
        if (app.selectedEvents.count(e) == 0) return false;
    }
    return true;
}

// Folding takes a fully selected group, so a plain click on an unselected folder selects it and a
// second one folds it. The folded state is kept by name, not by index, so it holds when the groups
// are rebuilt.
void ClickGroupHeader(AppState& app, const FolderGroup& group, bool ctrl) {
    if (group.events.empty()) return;
    const bool all = GroupAllSelected(app, group);
    if (ctrl) {
        if (all) {
            for (const int32_t e : group.events) app.selectedEvents.erase(e);
        } else {
            app.selectedEvents.insert(group.events.begin(), group.events.end());
            app.primaryEventIndex = group.events.front();
        }
        return;
    }
    if (!all) {
        app.selectedEvents.clear();
        app.selectedEvents.insert(group.events.begin(), group.events.end());
        app.primaryEventIndex = group.events.front();
        return;
    }
    if (app.collapsedGroups.count(group.name) != 0) {
        app.collapsedGroups.erase(group.name);
    } else {
        app.collapsedGroups.insert(group.name);
    }
}

void ToggleGroupLink(AppState& app, const std::string& name) {
    // An undo step of its own: the snapshots hold the links, so without one the next Undo would put the
    // link back with the edit before it.
    PushUndo();
    if (app.linkedGroups.count(name) != 0) {
        app.linkedGroups.erase(name);
    } else {
        app.linkedGroups.insert(name);
    }
}

void StartGroupRename(AppState& app, const std::string& name) {
    app.groupRenameSource = name;
    app.groupRenameBuffer.Set(name);
    app.groupRenameActive = true;
}

void CancelGroupRename(AppState& app) {
    app.groupRenameSource.clear();
    app.groupRenameActive = false;
}

namespace {

// Only the events in the group are rewritten, so with a scene selected, events of the same folder
// outside it keep the old name. Taking a name that another folder already has merges the two at
// the next BuildFolderGroups.
bool RenameGroup(AppState& app, Project& project, const FolderGroup& group, const std::string& newName) {
    const std::string oldName = group.name;
    if (newName.empty() || newName == oldName) return false;
    PushUndo();
    for (const int32_t e : group.events) {
        if (ValidEvent(project, e)) project.events[static_cast<size_t>(e)].folder.Set(newName);
    }
    app.collapsedGroups.erase(oldName);
    if (app.linkedGroups.erase(oldName) != 0) app.linkedGroups.insert(newName);
    return true;
}

}  // namespace

bool CommitGroupRename(AppState& app, Project& project, AudioEngine& engine, bool held, const FolderGroup& group) {
    // The name is copied out of the buffer because a waiting edit keeps it beyond this frame.
    std::string newName(app.groupRenameBuffer.view());
    CancelGroupRename(app);
    if (!held) {
        AskFolderEdit(app, project, engine, false, {FolderEditKind::Rename, group.name, std::move(newName)});
        return false;
    }
    return RenameGroup(app, project, group, newName);
}

void UngroupGroup(AppState& app, Project& project, const FolderGroup& group) {
    PushUndo();
    for (const int32_t e : group.events) {
        if (ValidEvent(project, e)) project.events[static_cast<size_t>(e)].folder.Clear();
    }
    app.linkedGroups.erase(group.name);
}

void DeleteGroup(AppState& app, Project& project, AudioEngine& engine, const FolderGroup& group) {
    std::vector<int32_t> removed;
    for (const int32_t e : group.events) {
        if (ValidEvent(project, e)) removed.push_back(e);
    }
    // Descending order serves two needs: std::unique drops only neighbouring duplicates, and the
    // selection loop below has to go from the highest index down.
    std::sort(removed.begin(), removed.end(), std::greater<>());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    if (removed.empty()) return;
    PushUndo();
    // The old count is taken before the removal because the render cache is told both which
    // indices went and how many events there were.
    const auto oldCount = static_cast<int32_t>(project.events.size());
    FollowEventRemoval(app, project, removed);
    RemoveEvents(project, removed);
    // Removing an event lowers the indices above it by one. With 5 and 2 removed, taking 5 first
    // leaves 2 still naming the right event.
    for (const int32_t e : removed) RemoveEventFromSelection(app, e);  // highest first
    const auto left = static_cast<int32_t>(project.events.size());
    // A primary index past the end falls back to the last event: with 3 left, 5 becomes 2. An
    // empty project has no primary event, written as -1.
    if (left == 0) {
        app.primaryEventIndex = -1;
    } else if (app.primaryEventIndex >= left) {
        app.primaryEventIndex = left - 1;
    }
    DropEventsFromRenderCache(removed, oldCount);
    CheckRenderCacheIntegrity(engine, project);
    SeekPlayhead(engine, static_cast<double>(app.playheadTime));
}

void MoveSelectionToFolder(AppState& app, Project& project, std::string_view folder) {
    // Comparing against the raw name would make a name too long for the field look different from
    // its own stored, cut form, and each repeated drop would push an undo step.
    decltype(Event::folder) wanted;  // the name as a folder holds it (a long one cut)
    wanted.Set(folder);
    const bool moves = std::any_of(app.selectedEvents.begin(), app.selectedEvents.end(), [&](int32_t e) {
        return ValidEvent(project, e) && std::as_const(project.events)[static_cast<size_t>(e)].folder.view() != wanted.view();
    });
    if (!moves) return;  // already there: no step
    PushUndo();
    for (const int32_t e : app.selectedEvents) {
        if (ValidEvent(project, e)) project.events[static_cast<size_t>(e)].folder.Set(folder);
    }
}

namespace {

// A kept edit holds names and no event indices, since a build may renumber the events before it
// runs. A waiting move likewise takes the selection as it is at that later time.
std::vector<FolderEdit> gWaitingFolderEdits;

// Runs `edit` on the folder as the events now stand (the caller holds the project mutex).
bool RunFolderEdit(AppState& app, Project& project, AudioEngine& engine, const FolderEdit& edit) {
    // Handled before the group search, because its target may be the empty name or a folder that
    // no event has yet, and the search below would reject both.
    if (edit.kind == FolderEditKind::MoveSelection) {
        MoveSelectionToFolder(app, project, edit.folder);
        return false;
    }
    // The list order as the events now stand: a build, or an edit before this one, may have changed them.
    BuildEventLayerIndex(app, project.events, project.results, project.listRevision);
    std::vector<FolderGroup> groups;
    BuildFolderGroups(app, project, groups);
    // The ungrouped events share the empty name and are skipped, so a rename, ungroup or delete
    // cannot act on them as if they were a folder.
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const FolderGroup& g) { return !g.name.empty() && g.name == edit.folder; });
    if (group == groups.end()) return false;
    switch (edit.kind) {
        case FolderEditKind::Rename: RenameGroup(app, project, *group, edit.name); return false;
        case FolderEditKind::Ungroup: UngroupGroup(app, project, *group); return false;
        case FolderEditKind::Delete: DeleteGroup(app, project, engine, *group); return true;
        case FolderEditKind::SaveAsChain: SaveEventsAsChain(project, edit.name.c_str(), group->events); return false;
        case FolderEditKind::Link: ToggleGroupLink(app, group->name); return false;
        case FolderEditKind::MoveSelection: return false;
    }
    return false;
}

}  // namespace

// An edit run at once does not look at the queue. To keep the order in which edits were asked for,
// a frame that holds the mutex has to call TakeWaitingFolderEdits first.
bool AskFolderEdit(AppState& app, Project& project, AudioEngine& engine, bool held, FolderEdit edit) {
    if (!held) {
        gWaitingFolderEdits.push_back(std::move(edit));
        return false;
    }
    return RunFolderEdit(app, project, engine, edit);
}

bool TakeWaitingFolderEdits(AppState& app, Project& project, AudioEngine& engine) {
    bool removed = false;
    // The queue is swapped for an empty one before the loop, so an edit queued meanwhile would not
    // disturb the vector being walked. RunFolderEdit stands left of the || because the other way
    // round a first removal would skip the edits after it.
    for (const FolderEdit& edit : std::exchange(gWaitingFolderEdits, {}))
        removed = RunFolderEdit(app, project, engine, edit) || removed;
    return removed;
}

const std::vector<FolderEdit>& WaitingFolderEdits() { return gWaitingFolderEdits; }

void EndLayerSolo(AppState& app, AudioEngine& engine) {
    if (app.auditionLayerIndex < 0) return;
    engine.soloBlock.store(-1);
    app.lastSoloLayer = app.auditionLayerIndex;
    app.auditionLayerIndex = -1;
}

void FollowSelectionInDrawMode(AppState& app, const Project& project) {
    if (!app.drawMode || !app.drawModeSavedViewValid || app.selectedEvents.empty()) return;
    if (ValidEvent(project, app.primaryEventIndex)) {
        const int32_t kind = project.events[static_cast<size_t>(app.primaryEventIndex)].shape;
        // These two kinds end draw mode and bring back the view and lane mode saved for it.
        // Clearing the valid flag makes later calls return at once, so the saved view is not
        // restored twice.
        if (kind == kKindSpot || kind == kKindClip) {
            app.drawMode = false;
            app.drawModeSavedViewValid = false;
            app.viewStart = app.drawModeSavedViewStart;
            app.viewDuration = app.drawModeSavedViewDuration;
            app.timelineLaneMode = app.drawModeSavedLaneMode;
            return;
        }
    }
    bool any = false;
    float start = 0.0f;
    float end = 0.0f;
    for (const int32_t e : app.selectedEvents) {
        if (!ValidEvent(project, e)) continue;
        const Event& ev = project.events[static_cast<size_t>(e)];
        // The span begins at the event's time less its sync offset: time 12, offset 2 and duration
        // 5 cover 10 to 15.
        const float s = ev.time - ev.syncOffset;
        const float t = s + ev.duration;
        // The first valid event sets both ends. Starting the minimum from the initial 0 would
        // stretch the span back to the start of the timeline.
        start = any ? std::min(start, s) : s;
        end = any ? std::max(end, t) : t;
        any = true;
    }
    if (!any) return;
    app.drawModeExtentStart = start;
    app.drawModeExtentEnd = end;
    // A span of zero length updates the extent but leaves the view alone. Otherwise 5 percent is
    // added on each side: 10 to 20 shows from 9.5 for 11 seconds.
    if (start < end) {
        const float margin = 0.05f * (end - start);
        app.viewStart = std::max(start - margin, 0.0f);
        app.viewDuration = ClampFloat(end - start + 2.0f * margin, 0.5f, project.totalDuration);
    }
}

// Shift wins over Ctrl, and Alt matters only when the click makes a new selection. Opening or
// closing the layer rows leaves the selection as it is, yet draw mode and the solo are still
// handled afterwards.
void ClickEventRow(AppState& app, const Project& project, AudioEngine& engine, int32_t event, ClickMods mods) {
    if (mods.shift) {
        SelectEventRange(app, event, app.listOrder);
    } else if (mods.ctrl) {
        ToggleEventSelection(app, event);
    } else if (app.selectedEvents.size() == 1 && app.selectedEvents.count(event) != 0) {
        app.secondaryEventIndex = app.secondaryEventIndex == event ? -1 : event;
    } else {
        SelectEventWithGroup(app, event, project.events, mods.alt);
    }
    FollowSelectionInDrawMode(app, project);
    EndLayerSolo(app, engine);
}

// Reads the cached layer counts instead of the project, so it needs no mutex. Muted layers take up
// height too: with rows of 32, layer rows of 22 and 3 layers, the open event takes 32 + 3 * 60 =
// 212.
float EstimatedRowHeight(const AppState& app, const EventListMetrics& m, int32_t event) {
    if (event != app.secondaryEventIndex || event < 0 || event >= static_cast<int32_t>(app.layerCounts.size())) {
        return m.rowH;
    }
    return m.rowH + (m.layerRowH + 38.0f) * static_cast<float>(app.layerCounts[static_cast<size_t>(event)]);
}

uint32_t WeightMarkColor(float weight, int32_t alpha) {
    const float w = std::clamp(weight, 0.0f, 1.0f);
    struct Rgb {
        float r, g, b;
    };
    constexpr Rgb low{68, 1, 84};
    constexpr Rgb mid{33, 145, 140};
    constexpr Rgb high{253, 231, 37};
    Rgb c = low;
    auto mix = [](Rgb a, Rgb b, float t) { return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; };
    // The ramp is flat below 0.1 and above 0.9 and blends in two halves between. A weight of 0.5
    // falls in the upper half with a mix of 0, which gives exactly the middle colour.
    if (w <= 0.1f) {
        c = low;
    } else if (w < 0.5f) {
        c = mix(low, mid, (w - 0.1f) / 0.4f);
    } else if (w < 0.9f) {
        c = mix(mid, high, (w - 0.5f) / 0.4f);
    } else {
        c = high;
    }
    const auto byte = [](float v) { return static_cast<uint32_t>(std::clamp(v, 0.0f, 255.0f)); };
    // Red sits in the lowest byte and alpha in the highest, the default ImGui colour order. The
    // low colour at alpha 255 packs to 0xFF540144.
    return byte(c.r) | (byte(c.g) << 8) | (byte(c.b) << 16) | (static_cast<uint32_t>(alpha & 0xFF) << 24);
}

char* EventRowTimecode(const Project& project, const Event& event, char* out, std::size_t outSize) {
    return FormatTimecode(project.startTC + static_cast<double>(event.time),
                          static_cast<double>(project.fps), out, outSize);
}

// Copies all that a row shows, so that a later frame can draw from the view while a job is
// changing the event.
void TakeEventRowView(const Project& project, const Event& event, EventRowView& view) {
    view.valid = true;
    view.locked = event.locked;
    view.muted = event.muted;
    // A scene's background sounds from a preset or from the files dropped on it.
    view.noSound = event.sceneFill && event.presetName.empty() && event.pinnedFiles.empty();
    view.sceneLink = event.sceneLink;
    view.shape = event.shape;
    view.title.assign(EventDisplayName(project, event));
    EventRowTimecode(project, event, view.timecode, sizeof(view.timecode));
}

std::string MoveEventsLabel(int32_t count) {
    char text[48];
    std::snprintf(text, sizeof(text), "Move %d event%s", count, count > 1 ? "s" : "");
    return text;
}
