#include "builder/EventShifts.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "audio/AudioEngine.h"
#include "model/Project.h"

namespace {

// The shift of `event` in a list sorted by event, or 0.
float DeltaOf(const std::vector<EventShift>& sorted, int32_t event) {
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), event,
                                        [](const EventShift& s, int32_t e) { return s.event < e; });
    return found != sorted.end() && found->event == event ? found->delta : 0.0f;
}

}  // namespace

void ShiftEventAudio(Project& project, AudioEngine& engine, const std::vector<EventShift>& shifts) {
    const auto eventCount = static_cast<int32_t>(project.events.size());
    std::vector<EventShift> sorted;
    sorted.reserve(shifts.size());
    for (const EventShift& s : shifts) {
        if (s.event >= 0 && s.event < eventCount && s.delta != 0.0f) sorted.push_back(s);
    }
    if (sorted.empty()) return;
    // Stable, so that of repeated events the last one given stays last; then keep only that one.
    std::stable_sort(sorted.begin(), sorted.end(), [](const EventShift& a, const EventShift& b) { return a.event < b.event; });
    std::vector<EventShift> unique;
    unique.reserve(sorted.size());
    for (size_t k = 0; k < sorted.size(); ++k) {
        if (k + 1 < sorted.size() && sorted[k + 1].event == sorted[k].event) continue;
        unique.push_back(sorted[k]);
    }

    // Only the moved layers are taken writable (marked changed for the undo snapshot).
    const auto& layers = std::as_const(project.results);
    for (size_t i = 0; i < layers.size(); ++i) {
        const float delta = DeltaOf(unique, layers[i].eventIdx);
        if (delta != 0.0f) project.results[i].startTime += delta;
    }
    std::vector<std::pair<size_t, float>> blockMoves;
    for (size_t k = 0; k < engine.blocks.size(); ++k) {
        const float delta = DeltaOf(unique, engine.blocks[k].eventIndex);
        if (delta != 0.0f) blockMoves.emplace_back(k, delta);
    }
    if (blockMoves.empty()) return;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const auto& [k, delta] : blockMoves) {
        if (k >= engine.blocks.size()) continue;
        engine.blocks[k].start += delta;
        engine.blocks[k].originalStart += delta;
    }
}
