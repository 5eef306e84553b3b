#include "builder/BuildJob.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/EventBuild.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

namespace {

std::mutex gBuiltMutex;
std::vector<int32_t> gBuiltEvents;

bool RangeIsSet(const BuildJobParams& params) {
    return params.rangeStart >= 0.0f && params.rangeEnd > params.rangeStart;
}

bool Overlaps(const Event& event, const BuildJobParams& params) {
    return event.time < params.rangeEnd && event.time + event.duration > params.rangeStart;
}

}  // namespace

std::vector<int32_t> BuildTargetEvents(const Project& project, const BuildJobParams& params) {
    std::vector<int32_t> targets;
    const auto count = static_cast<int32_t>(project.events.size());
    if (params.mode == 4 && !params.eventIndices.empty()) {
        for (int32_t index : params.eventIndices) {
            if (index >= 0 && index < count) targets.push_back(index);
        }
        return targets;
    }
    if (params.mode == 3) {
        if (params.eventIndex >= 0 && params.eventIndex < count) targets.push_back(params.eventIndex);
        return targets;
    }
    const bool ranged = RangeIsSet(params);
    for (int32_t i = 0; i < count; ++i) {
        const Event& event = project.events[static_cast<size_t>(i)];
        if (event.locked) continue;
        if (ranged && !Overlaps(event, params)) continue;
        targets.push_back(i);
    }
    return targets;
}

void RunBuildJob(const BuildJobParams& params) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    BusyJob& slot = app.busyJob;

    std::vector<int32_t> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        targets = BuildTargetEvents(project, params);
    }
    // Every path stops between two events once the user cancels; the events built so far stay built.
    bool builtAny = false;
    for (int32_t index : targets) {
        if (slot.cancel.load()) break;
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            if (index >= static_cast<int32_t>(project.events.size())) continue;
            // A listed event is rebuilt even when it was locked.
            if (params.mode == 4) project.events[static_cast<size_t>(index)].locked = false;
            // The sound measures are gathered afresh once per job and kept for its later events.
            BuildEvent(project, GetLibraryManager(), index, -1.0f, -1.0f, false, builtAny, 0);
            builtAny = true;
            // The post-build passes and the render into the engine's blocks arrive with the build job's
            // streaming path; until then the render cache follows the new layers through a rebuild.
        }
        NoteEventBuilt(index);
        slot.eventsDone.fetch_add(1);
    }
    if (builtAny) slot.renderCacheStale.store(true, std::memory_order_release);

    // Playback continues from the playhead, without the reverb tail of the audio before the build.
    SeekPlayhead(GetAudioEngine(), static_cast<double>(app.playheadTime));
    slot.done.store(true, std::memory_order_release);
}

void NoteEventBuilt(int32_t eventIndex) {
    std::lock_guard<std::mutex> lock(gBuiltMutex);
    gBuiltEvents.push_back(eventIndex);
}

std::vector<int32_t> TakeBuiltEvents() {
    std::lock_guard<std::mutex> lock(gBuiltMutex);
    return std::exchange(gBuiltEvents, std::vector<int32_t>());
}
