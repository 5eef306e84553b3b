/*
 * Keeps the indices stored in the application state pointing at the same events and layers across
 * a removal. The indices to remove are first filtered, sorted and made unique, then the layers
 * naming those events are gathered, and the two lists feed one mapping. Nothing is erased here.
 */
#include "model/RemovedIndices.h"

#include <algorithm>
#include <set>

#include "app/AppState.h"
#include "model/Project.h"

int32_t IndexAfterRemoval(int32_t index, const std::vector<int32_t>& removed) {
    // Both searches need ascending order, and the subtraction needs each index once. With {2, 5}
    // removed, 4 becomes 3, 7 becomes 5 and 5 becomes -1.
    if (index < 0 || std::binary_search(removed.begin(), removed.end(), index)) return -1;
    return index - static_cast<int32_t>(std::lower_bound(removed.begin(), removed.end(), index) - removed.begin());
}

void FollowEventRemoval(AppState& app, const Project& project, const std::vector<int32_t>& removed) {
    const auto eventCount = static_cast<int32_t>(project.events.size());
    std::vector<int32_t> events;
    for (const int32_t index : removed) {
        if (index >= 0 && index < eventCount) events.push_back(index);
    }
    std::sort(events.begin(), events.end());
    events.erase(std::unique(events.begin(), events.end()), events.end());
    if (events.empty()) return;

    // The layers that go with them, in ascending order.
    std::vector<int32_t> layers;
    for (size_t k = 0; k < project.results.size(); ++k) {
        if (std::binary_search(events.begin(), events.end(), project.results[k].eventIdx)) {
            layers.push_back(static_cast<int32_t>(k));
        }
    }
    // Layer indices beyond the list (a stale drag) are cleared as well.
    const auto layerCount = static_cast<int32_t>(project.results.size());
    // IndexAfterRemoval alone would merely lower an index past the end, leaving it stale.
    const auto layer = [&](int32_t index) { return index >= layerCount ? -1 : IndexAfterRemoval(index, layers); };
    const auto event = [&](int32_t index) { return index >= eventCount ? -1 : IndexAfterRemoval(index, events); };

    app.auditionLayerIndex = layer(app.auditionLayerIndex);
    app.layerDragIndex = layer(app.layerDragIndex);
    app.layerResizeIndex = layer(app.layerResizeIndex);
    app.laneResizeEvent = event(app.laneResizeEvent);
    app.dragEventIndex = event(app.dragEventIndex);
    app.hoverEventIndex = event(app.hoverEventIndex);
    // Removed entries drop out, and two survivors never map to the same index.
    std::set<int32_t> focus;
    for (const int32_t index : app.audioFocusSelection) {
        const int32_t mapped = event(index);
        if (mapped >= 0) focus.insert(mapped);
    }
    app.audioFocusSelection = std::move(focus);
}
