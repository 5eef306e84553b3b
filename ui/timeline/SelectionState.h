#pragma once
// The event selection: the selected set, the primary event the inspector shows and the event whose layer
// rows the events list shows open, kept valid as events are selected and deleted. Linked groups (folder
// names in AppState::linkedGroups) select as one.
//
// Click convention of every place that selects by clicking: Shift = SelectEventRange, Ctrl =
// ToggleEventSelection, a plain click = SelectEventWithGroup with noGroup = Alt held. UI thread only.

#include <cstdint>
#include <string_view>
#include <vector>

struct AppState;
struct Event;

// Selects the event alone (nothing when the index is negative) and makes it primary; the side panel
// shows the Events tab when an event was selected, and the events list scrolls to it.
void SelectSingleEvent(AppState& state, int32_t index);

// A click on event `index`: selects it alone, then (unless `noGroup`) every member of the linked groups
// of the selection; when the clicked event's own group is linked, its earliest member becomes primary
// (ties keep the clicked event, then the lowest index).
void SelectEventWithGroup(AppState& state, int32_t index, const std::vector<Event>& events, bool noGroup);

// A shift-click on event `index`: selects every event of `order` between the primary event and `index`
// (inclusive, by their last positions in `order`); the primary event stays the anchor. Without a primary
// event it selects `index` alone; when either is missing from `order`, `index` alone becomes primary.
void SelectEventRange(AppState& state, int32_t index, const std::vector<int32_t>& order);

// A ctrl-click on event `index`: flips its membership and makes it primary either way.
void ToggleEventSelection(AppState& state, int32_t index);

// Adds every event of each linked group that has a selected member. Leaves the primary event, the side
// tab and the scroll flag alone. Indices outside `events` are skipped.
void ExpandSelectionToLinkedGroups(AppState& state, const std::vector<Event>& events);

// The folder name is not empty and names a linked group.
bool IsGroupLinked(const AppState& state, std::string_view folder);

// After event `removed` left the event list: drops it from the selection and lowers every higher index
// by one; the primary event and the open event of the events list follow the same rule (-1 when they
// were the removed one). Callers deleting several events call it in descending index order.
void RemoveEventFromSelection(AppState& state, int32_t removed);
