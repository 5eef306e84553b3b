#include "ui/timeline/SelectionState.h"

#include <set>

#include "app/AppState.h"

namespace {

int32_t FollowRemoval(int32_t index, int32_t removed) {
    if (index == removed) {
        return -1;
    }
    return index > removed ? index - 1 : index;
}

}  // namespace

void SelectSingleEvent(AppState& state, int32_t index) {
    state.selectedEvents.clear();
    if (index >= 0) {
        state.selectedEvents.insert(index);
        state.sidePanelTab = kTabEvents;
    }
    state.primaryEventIndex = index;
    state.scrollToSelection = true;
}

void RemoveEventFromSelection(AppState& state, int32_t removed) {
    std::set<int32_t> kept;
    for (const int32_t index : state.selectedEvents) {
        if (index != removed) {
            kept.insert(kept.end(), index > removed ? index - 1 : index);
        }
    }
    state.selectedEvents = std::move(kept);
    state.primaryEventIndex = FollowRemoval(state.primaryEventIndex, removed);
    state.secondaryEventIndex = FollowRemoval(state.secondaryEventIndex, removed);
}
