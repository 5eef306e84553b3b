#include "model/EditStep.h"

#include <utility>

#include "model/Undo.h"

void BeginEventEdit(EditStep& step, const Project& project, const std::vector<int32_t>& indices) {
    const auto& events = project.events;
    step.indices.clear();
    step.eventCount = events.size();
    step.changesAtBegin = GetUndoHistory().changes;
    std::size_t n = 0;
    for (const int32_t index : indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= events.size()) continue;
        step.indices.push_back(index);
        // Assigned into the kept copies, so that a steady frame reuses their lists.
        if (n < step.before.size()) {
            step.before[n] = events[static_cast<std::size_t>(index)];
        } else {
            step.before.push_back(events[static_cast<std::size_t>(index)]);
        }
        ++n;
    }
    step.before.resize(n);
}

bool EndEventEdit(EditStep& step, Project& project, uint32_t activeControl) {
    const UndoHistory& history = GetUndoHistory();
    const std::size_t count = project.events.size();
    if (history.changes != step.changesAtBegin || count != step.eventCount) {
        // A control made its own step (or added or removed events, which only comes with one): what it
        // goes on changing while it stays active belongs to that step.
        step.control = activeControl;
        step.historyMark = history.changes;
        return false;
    }
    std::vector<std::size_t> changed;
    const auto& events = std::as_const(project.events);
    for (std::size_t k = 0; k < step.indices.size(); ++k) {
        if (!SameEventBits(events[static_cast<std::size_t>(step.indices[k])], step.before[k])) changed.push_back(k);
    }
    if (changed.empty()) {
        if (activeControl != step.control) step.control = 0;  // the control was left: its step is over
        return false;
    }
    if (activeControl != 0 && activeControl == step.control && history.changes == step.historyMark) return false;
    // The step holds the events as they were: put them back for the capture, then the edit again.
    for (const std::size_t k : changed) {
        std::swap(project.events[static_cast<std::size_t>(step.indices[k])], step.before[k]);
    }
    PushUndo();
    for (const std::size_t k : changed) {
        std::swap(project.events[static_cast<std::size_t>(step.indices[k])], step.before[k]);
    }
    step.control = activeControl;
    step.historyMark = GetUndoHistory().changes;
    return true;
}
