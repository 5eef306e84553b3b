#pragma once
// Shared by the tests of the editing operations: puts the process-wide project, engine, application
// state and undo history back to a fresh state, and makes small events and layers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"

namespace editing_test {

inline void ResetProject(Project& p) {
    p.events.clear();
    p.results.clear();
    p.userShapes.clear();
    p.scenes.clear();
    p.bannedFiles.clear();
    p.bannedFileIds.clear();
    p.hasResults = false;
    p.totalDuration = 600.0f;
    p.fps = 24.0f;
    p.budgetMode = false;
    p.trackGroups = DefaultTrackGroups();
    p.resultsRevision = 0;
}

// Fresh project, engine, selection, requests and histories.
inline void ResetEditingState() {
    ResetProject(GetProject());
    ConstructAudioEngine(GetAudioEngine());
    AppState& s = GetAppState();
    s.selectedEvents.clear();
    s.primaryEventIndex = -1;
    s.secondaryEventIndex = -1;
    s.sidePanelTab = 3;
    s.scrollToSelection = false;
    s.playheadTime = 0.0f;
    s.projectDirty = false;
    s.buildRequest = BuildRequest{};
    s.busyJob.renderCacheStale.store(false);
    s.openFileHook = nullptr;
    s.toastText.clear();
    ClearUndoHistory();
}

// A layer of the event, `start` seconds in, one second long.
inline LayerResult MakeLayer(int32_t eventIdx, float start, const std::string& name = "layer") {
    LayerResult layer;
    layer.eventIdx = eventIdx;
    layer.startTime = start;
    layer.duration = 1.0f;
    layer.name = name;
    layer.filepath = "/sounds/" + name + ".wav";
    layer.group = 1;
    return layer;
}

inline int32_t AddSpot(Project& p, float time, const std::string& keywords = {}) {
    const int32_t index = AddEvent(p, time, kKindSpot, 0.5f);
    p.events[static_cast<size_t>(index)].keywords.Set(keywords);
    return index;
}

}  // namespace editing_test
