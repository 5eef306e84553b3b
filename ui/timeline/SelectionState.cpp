/*
 * Keeps the event selection in AppState in step with clicks and deletions. Events are known by
 * their position in the event list, so a deletion has to renumber what is stored. A plain click
 * first reduces the selection to one event, then lets the group expansion widen it, and only then
 * picks the primary event from the result. Range selection uses the primary event left by earlier
 * calls as its anchor.
 */
#include "ui/timeline/SelectionState.h"

#include <algorithm>
#include <set>
#include <string>

#include "app/AppState.h"
#include "model/Event.h"

namespace {

// With `removed` = 3, index 5 becomes 4, 2 stays and 3 gives -1; an index that was already -1
// stays -1.
int32_t FollowRemoval(int32_t index, int32_t removed) {
    if (index == removed) {
        return -1;
    }
    return index > removed ? index - 1 : index;
}

bool InList(int32_t index, const std::vector<Event>& events) {
    return index >= 0 && static_cast<size_t>(index) < events.size();
}

// The last position of `index` in `order`, or -1.
int64_t LastPosition(const std::vector<int32_t>& order, int32_t index) {
    for (size_t i = order.size(); i-- > 0;) {
        if (order[i] == index) return static_cast<int64_t>(i);
    }
    return -1;
}

}  // namespace

void SelectSingleEvent(AppState& state, int32_t index) {
    state.selectedEvents.clear();
    // A negative index leaves the set empty and the tab unchanged, yet still becomes the primary
    // index, so it serves to deselect.
    if (index >= 0) {
        state.selectedEvents.insert(index);
        state.sidePanelTab = kTabEvents;
    }
    state.primaryEventIndex = index;
    state.scrollToSelection = true;
}

void SelectEventWithGroup(AppState& state, int32_t index, const std::vector<Event>& events, bool noGroup) {
    SelectSingleEvent(state, index);
    if (noGroup) return;
    ExpandSelectionToLinkedGroups(state, events);
    if (!InList(index, events) || !IsGroupLinked(state, events[static_cast<size_t>(index)].folder.view())) return;
    int32_t best = index;
    float bestTime = events[static_cast<size_t>(index)].time;
    // The set is walked in ascending order and only a strictly earlier time wins: clicking event 4
    // at 2 s in a group with events 1 and 3 at 1 s makes 1 primary.
    for (const int32_t selected : state.selectedEvents) {
        if (!InList(selected, events)) continue;
        const float time = events[static_cast<size_t>(selected)].time;
        if (time < bestTime) {
            best = selected;
            bestTime = time;
        }
    }
    state.primaryEventIndex = best;
}

void SelectEventRange(AppState& state, int32_t index, const std::vector<int32_t>& order) {
    if (state.primaryEventIndex < 0) {
        SelectSingleEvent(state, index);
        return;
    }
    const int64_t anchor = LastPosition(order, state.primaryEventIndex);
    const int64_t clicked = LastPosition(order, index);
    state.selectedEvents.clear();
    if (anchor >= 0 && clicked >= 0) {
        const size_t low = static_cast<size_t>(std::min(anchor, clicked));
        const size_t high = static_cast<size_t>(std::max(anchor, clicked));
        // For `order` {4, 2, 7, 1}, primary 2 and a click on 1, the positions are 1 and 3, so 2, 7
        // and 1 are selected. The tab and the scroll flag stay as they were.
        for (size_t i = low; i <= high; ++i) state.selectedEvents.insert(order[i]);
        return;
    }
    if (index >= 0) {
        state.selectedEvents.insert(index);
        state.sidePanelTab = kTabEvents;
    }
    state.primaryEventIndex = index;
    state.scrollToSelection = true;
}

void ToggleEventSelection(AppState& state, int32_t index) {
    if (!state.selectedEvents.erase(index)) state.selectedEvents.insert(index);
    state.primaryEventIndex = index;
    if (!state.selectedEvents.empty()) state.sidePanelTab = kTabEvents;
}

void ExpandSelectionToLinkedGroups(AppState& state, const std::vector<Event>& events) {
    // Collected first and added after the walk, so the walk never sees members it added itself.
    std::set<std::string_view> groups;
    for (const int32_t selected : state.selectedEvents) {
        if (!InList(selected, events)) continue;
        const std::string_view folder = events[static_cast<size_t>(selected)].folder.view();
        if (IsGroupLinked(state, folder)) groups.insert(folder);
    }
    if (groups.empty()) return;
    for (size_t i = 0; i < events.size(); ++i) {
        if (groups.count(events[i].folder.view())) state.selectedEvents.insert(static_cast<int32_t>(i));
    }
}

bool IsGroupLinked(const AppState& state, std::string_view folder) {
    if (folder.empty()) return false;
    return state.linkedGroups.count(std::string(folder)) > 0;
}

void RemoveEventFromSelection(AppState& state, int32_t removed) {
    std::set<int32_t> kept;
    for (const int32_t index : state.selectedEvents) {
        if (index != removed) {
            // Removing 3 from {2, 3, 5, 6} gives {2, 4, 5}: the results still ascend, so each
            // belongs at the end and the hint makes its insertion cheap.
            kept.insert(kept.end(), index > removed ? index - 1 : index);
        }
    }
    state.selectedEvents = std::move(kept);
    state.primaryEventIndex = FollowRemoval(state.primaryEventIndex, removed);
    state.secondaryEventIndex = FollowRemoval(state.secondaryEventIndex, removed);
}
