#include "ui/panels/TraceImportState.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "picture/PictureRead.h"
#include "picture/VideoPlayer.h"
#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

bool gSuggestionsPresent = false;

// The session text file's stem: after the last "/" or "\", up to its last ".".
std::string MarkerFolder(const std::string& sessionPath) {
    if (sessionPath.empty()) return "Markers";
    const size_t slash = sessionPath.find_last_of("/\\");
    std::string stem = slash == std::string::npos ? sessionPath : sessionPath.substr(slash + 1);
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos) stem.resize(dot);
    return "Markers: " + stem;
}

std::string PictureFolder(const Project& project) {
    std::set<std::string> folders;
    for (const Event& event : project.events) {
        const std::string_view folder = event.folder.view();
        if (folder.substr(0, 8) == "Picture:") folders.emplace(folder);
    }
    return "Picture: Import " + std::to_string(folders.size() + 1);
}

void RebuildCurves(Event& event) {
    const float ratio = event.duration > 0.0f ? event.syncOffset / event.duration : 0.5f;
    InitEventCurves(event.shape, event.weightCenter, event.spread, event.weight, event.intensity, ratio);
}

std::vector<int32_t> Unique(std::vector<int32_t> indices) {
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

}  // namespace

void ExtendTimelineForTrace(AppState& app, Project& project, const TraceResult& result) {
    float end = 0.0f;
    for (const TraceEvent& e : result.events) end = std::max(end, e.time + e.suggestedDuration);
    for (const ImportedMarker& m : app.markerSuggestions) end = std::max(end, m.time + m.duration);
    if (project.totalDuration >= end) return;
    if (app.pendingViewStart < 0.0f) {
        app.pendingViewStart = app.viewStart;
        app.pendingViewDuration = app.viewDuration;
        app.pendingTimelineDuration = project.totalDuration;
    }
    app.viewStart = 0.0f;
    project.totalDuration = end + 1.0f;
    app.viewDuration = end + 1.0f;
}

void RestorePendingTimelineView(AppState& app, Project& project) {
    if (app.pendingViewStart < 0.0f) return;
    app.viewStart = app.pendingViewStart;
    app.viewDuration = app.pendingViewDuration;
    project.totalDuration = app.pendingTimelineDuration;
    app.pendingViewStart = app.pendingViewDuration = app.pendingTimelineDuration = -1.0f;
}

void ImportSelectedSuggestions(AppState& app, Project& project, float videoStart) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const std::vector<int32_t> pictures = Unique(app.suggestionList5);
    const std::vector<int32_t> markers = Unique(app.suggestionList6);
    bool anyPicture = false;
    for (const int32_t i : pictures) {
        anyPicture = anyPicture || (i >= 0 && i < static_cast<int32_t>(app.traceResult.events.size()) &&
                                    app.traceResult.events[static_cast<size_t>(i)].accepted);
    }
    if (anyPicture && app.traceResult.valid) {
        const std::string folder = PictureFolder(project);
        for (const int32_t i : pictures) {
            if (i < 0 || i >= static_cast<int32_t>(app.traceResult.events.size())) continue;
            const TraceEvent& e = app.traceResult.events[static_cast<size_t>(i)];
            if (!e.accepted) continue;
            const int32_t index = AddEvent(project, e.time + videoStart, kKindSpot, 0.3f);
            if (index < 0) continue;
            Event& event = project.events[static_cast<size_t>(index)];
            event.folder.Set(folder);
            event.duration = e.suggestedDuration;
            event.syncOffset = e.suggestedSyncOffset;
            event.gain = 1.0f;
            event.weightCenter = e.suggestedWeightCenter;
            event.spread = e.suggestedSpread;
            if (!e.keywords.empty()) event.keywords.Set(e.keywords.view());
            RebuildCurves(event);
        }
    }
    if (!app.markerSuggestions.empty()) {
        const std::string folder = MarkerFolder(app.sessionTextPath);
        for (const int32_t i : markers) {
            if (i < 0 || i >= static_cast<int32_t>(app.markerSuggestions.size())) continue;
            const ImportedMarker& m = app.markerSuggestions[static_cast<size_t>(i)];
            if (!m.accepted) continue;
            const int32_t index = AddEvent(project, m.time, std::clamp(m.kind, 0, kKindCount - 1), 0.3f);
            if (index < 0) continue;
            Event& event = project.events[static_cast<size_t>(index)];
            event.folder.Set(folder);
            event.duration = m.duration;
            event.gain = m.gain >= 0.0f ? m.gain : 1.0f;
            event.weightCenter = m.weightCenter;
            if (m.spread >= 0.0f) event.spread = m.spread;
            if (m.syncRatio >= 0.0f) event.syncOffset = event.duration * m.syncRatio;
            if (!m.keywords.empty()) event.keywords.Set(m.keywords.view());
            RebuildCurves(event);
        }
        if (!app.markerScenes.empty()) {
            std::vector<ImportedScene> rows = app.markerScenes;
            std::stable_sort(rows.begin(), rows.end(),
                             [](const ImportedScene& a, const ImportedScene& b) { return a.time < b.time; });
            for (size_t r = 0; r < rows.size(); ++r) {
                Scene scene;
                scene.name.Set(rows[r].name.view());
                scene.keywords.Set(rows[r].keywords.view());
                scene.inTime = rows[r].time;
                scene.outTime = r + 1 < rows.size() ? rows[r + 1].time : project.totalDuration;
                project.scenes.push_back(scene);
            }
            app.markerScenes.clear();
        }
    }
    for (const Event& event : project.events) {
        if (event.time + event.duration > project.totalDuration) project.totalDuration = event.time + event.duration + 1.0f;
    }
    app.pendingViewStart = app.pendingViewDuration = app.pendingTimelineDuration = -1.0f;
}

bool RunTraceTabReadStart(AppState& app, const VideoPlayer& player, const Project& project) {
    bool started = false;
    if (player.loaded && !app.traceResult.valid && !app.pictureReadRunning.load(std::memory_order_acquire) &&
        !app.busyJob.busy.load()) {
        started = StartPictureRead(app, player, project);
    }
    if (!app.pictureReadRunning.load(std::memory_order_acquire) && !app.busyJob.busy.load() &&
        app.busyJob.worker.joinable()) {
        JoinWorkerThread(app);
    }
    return started;
}

void RunTraceTabRequests(AppState& app, Project& project, float videoStart) {
    const bool present = app.traceResult.valid || !app.markerSuggestions.empty();
    if (!present && gSuggestionsPresent) RestorePendingTimelineView(app, project);
    if (present && !gSuggestionsPresent) ExtendTimelineForTrace(app, project, app.traceResult);
    gSuggestionsPresent = present;
    if (app.markersImported) {
        ExtendTimelineForTrace(app, project, app.traceResult);
        app.markersImported = false;
    }
    if (app.suggestionImportRequested) {
        app.suggestionImportRequested = false;
        ImportSelectedSuggestions(app, project, videoStart);
    }
}
