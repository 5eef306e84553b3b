#include "model/Project.h"

std::array<TrackGroup, kTrackGroupCount> DefaultTrackGroups() {
    std::array<TrackGroup, kTrackGroupCount> groups;
    const char* const names[kTrackGroupCount] = {"BG", "FX A", "FX B"};
    const float targets[kTrackGroupCount] = {-48.0f, -16.0f, -25.0f};
    for (int32_t i = 0; i < kTrackGroupCount; ++i) {
        groups[i].name.Set(names[i]);
        groups[i].targetLUFS = targets[i];
    }
    return groups;
}

namespace {

Project g_project;

}  // namespace

Project& GetProject() {
    return g_project;
}
