#include "builder/BounceToClip.h"

#include <algorithm>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"

bool BounceAudibleExtent(const AudioEngine& engine, const std::set<int32_t>& events, float* start, float* end) {
    float lo = 0.0f;
    float hi = 0.0f;
    bool any = false;
    // The user-interface thread is the only writer of the block list; it reads it without the mutex.
    for (const RenderBlock& block : engine.blocks) {
        if (block.muted || block.sampleCount < 1 || block.samplesL.empty()) continue;
        if (events.count(block.eventIndex) == 0) continue;
        lo = any ? std::min(lo, block.start) : block.start;
        hi = any ? std::max(hi, block.start + block.duration) : block.start + block.duration;
        any = true;
    }
    if (!any || lo >= hi) return false;
    *start = lo;
    *end = hi;
    return true;
}

void BounceToClip() {
    AppState& app = GetAppState();
    const Project& project = GetProject();
    if (!project.hasResults || app.busyJob.busy.load()) return;
    std::set<int32_t> events;
    const auto count = static_cast<int32_t>(project.events.size());
    for (const int32_t index : app.selectedEvents) {
        if (index >= 0 && index < count) events.insert(index);
    }
    if (events.empty()) return;
    float start = 0.0f;
    float end = 0.0f;
    if (!BounceAudibleExtent(GetAudioEngine(), events, &start, &end)) return;
    // Mixing the extent into the bounce file and replacing the events by the Clip follow here with the
    // bounce writer; until then a selection with audio is left as it is.
}
