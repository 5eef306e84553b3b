#pragma once
// Undo steps for controls that write events in place. Dear ImGui's text fields, drags and sliders write
// their value as it changes, so no PushUndo can come first; instead the panel keeps copies of the events
// its controls may write, taken before it draws, and after it drew a change becomes a step: the events as
// they were go onto the undo history, exactly as a PushUndo before the write would have put them.
//
// One edit, one step: the first change of a control starts its step, later changes while the same control
// stays active (typing in a field, a drag held down) join it, and leaving the control ends it. A control
// that sets the value it already had changes nothing and makes no step. A control that pushes its own
// step (PushUndo before its write) is left alone, and the rest of its edit joins that step.
//
// UI thread only, in frames that hold the project mutex (as every write of the events there does).

#include <cstdint>
#include <vector>

#include "model/Event.h"
#include "model/Project.h"

struct EditStep {
    std::vector<int32_t> indices;  // the events copied by the last BeginEventEdit
    std::vector<Event> before;     // their copies, in the same order
    std::size_t eventCount = 0;    // the event list's length then
    uint64_t changesAtBegin = 0;   // the undo history's change count then
    uint32_t control = 0;          // the control whose step is open (0: none)
    uint64_t historyMark = 0;      // the history's change count right after that step was made
};

// Before the controls draw: copies the events at `indices` (those that exist).
void BeginEventEdit(EditStep& step, const Project& project, const std::vector<int32_t>& indices);

// After they drew, with the control that is active now (0 none): when a copied event changed and no
// control made a step of its own, makes the change one undo step of the project (`project` is the open
// project), unless it joins the step `activeControl` already has open. Returns whether a step was made.
bool EndEventEdit(EditStep& step, Project& project, uint32_t activeControl);
