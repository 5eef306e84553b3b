#pragma once
// The event selection: the selected set, the primary event the inspector shows and the second tracked
// event, kept valid as events are selected and deleted.

#include <cstdint>

struct AppState;

// Selects the event alone (nothing when the index is negative) and makes it primary; the side panel
// shows the Events tab when an event was selected, and the events list scrolls to it.
void SelectSingleEvent(AppState& state, int32_t index);

// After event `removed` left the event list: drops it from the selection and lowers every higher index
// by one; the primary and second tracked indices follow the same rule (-1 when they were the removed
// one). Callers deleting several events call it in descending index order.
void RemoveEventFromSelection(AppState& state, int32_t removed);
