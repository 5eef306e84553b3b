#include "builder/PostBuildPasses.h"

#include <mutex>

#include "builder/Deconfliction.h"
#include "builder/DestructiveEq.h"
#include "builder/Ducking.h"
#include "builder/RenderCache.h"
#include "builder/SilenceProtection.h"
#include "builder/Tracks.h"
#include "model/Project.h"

void RunPostBuildPasses(Project& project, bool protectSilence, bool destructiveEQ) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (protectSilence) {
        ProtectSilence(project);
    } else {
        ClearSilenceMutes(project);
    }
    DeconflictLayers(project);
    DuckDenseRegions(project);
    if (destructiveEQ) ApplyDestructiveEQ(project);
    AssignTracks(project);
}

void SettleOpenedProjectLayers(Project& project, bool protectSilence) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const auto eventCount = static_cast<int32_t>(project.events.size());
    for (int32_t e = 0; e < eventCount; ++e) {
        const int32_t kind = project.events[static_cast<std::size_t>(e)].shape;
        if (kind == kKindClip) {
            LoadClipEventResult(project, e);
        } else if (kind == kKindBed) {
            LoadBedEventResults(project, e);
        }
    }
    if (protectSilence) {
        MarkSilencedLayers(project);
    } else {
        ClearSilenceMutes(project);
    }
    AssignTracks(project);
}
