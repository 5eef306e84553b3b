#include "builder/PostBuildPasses.h"

#include <mutex>
#include <vector>

#include "builder/Deconfliction.h"
#include "builder/DestructiveEq.h"
#include "builder/Ducking.h"
#include "builder/PassLayers.h"
#include "builder/RenderCache.h"
#include "builder/SilenceProtection.h"
#include "builder/Tracks.h"
#include "model/Project.h"

void RunPostBuildPasses(Project& project, bool protectSilence, bool destructiveEQ) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    // The passes before track assignment work on one gathered copy of what they read and write.
    PassLayers& view = ThreadPassLayers();
    GatherPassLayers(project, view);
    if (protectSilence) {
        ProtectSilence(view);
    } else {
        ClearSilenceMutes(view);
    }
    DeconflictLayers(view);
    DuckDenseRegions(view);
    if (destructiveEQ) ApplyDestructiveEQ(view);
    WritePassLayers(view);
    AssignTracks(project);
}

void SettleOpenedProjectLayers(Project& project, bool protectSilence) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const auto eventCount = static_cast<int32_t>(project.events.size());
    // The tracks are assigned once, below, from the settled layers: per event, a large project's opening
    // assigned them for every layer once for each Clip and Bed event. The Beds' layers of files they no
    // longer list go first, all in one pass over the list.
    RemoveUnlistedBedLayers(project);
    // Each Bed's layers come from one read of the list for all of them (a Clip's load adds at most its
    // own layer at the end, which moves no other event's).
    std::vector<std::vector<int32_t>> byEvent;
    LayersByEvent(project, byEvent);
    for (int32_t e = 0; e < eventCount; ++e) {
        const int32_t kind = project.events[static_cast<std::size_t>(e)].shape;
        if (kind == kKindClip) {
            LoadClipEventResult(project, e, false);
        } else if (kind == kKindBed) {
            bool erased = false;
            LoadBedEventResults(project, e, false, byEvent[static_cast<std::size_t>(e)], erased);
            if (erased) LayersByEvent(project, byEvent);
        }
    }
    if (protectSilence) {
        MarkSilencedLayers(project);
    } else {
        ClearSilenceMutes(project);
    }
    AssignTracks(project);
}
