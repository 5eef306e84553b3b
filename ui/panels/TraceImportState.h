#pragma once
// The Trace tab's display-free work: lengthening the timeline while suggestions show (and giving the view
// back when they go), and turning the selected picture suggestions and imported markers into events.
// UI thread only; the tab calls it at the start of every draw.

struct AppState;
struct Project;
struct TraceResult;
struct VideoPlayer;

// The tab's automatic picture read, every frame: with a video loaded, no valid read result, no read and no
// busy job running, the read starts (StartPictureRead); when neither runs and the worker slot still holds
// a finished thread, it is joined. True when a read started this frame.
bool RunTraceTabReadStart(AppState& app, const VideoPlayer& player, const Project& project);

// When the suggestions reach past the timeline's end, the view and length are kept as the pending view
// and the timeline grows to the end of the last suggestion plus 1 s, shown whole.
void ExtendTimelineForTrace(AppState& app, Project& project, const TraceResult& result);
// Gives back the view and length kept by ExtendTimelineForTrace; nothing when none is kept.
void RestorePendingTimelineView(AppState& app, Project& project);

// The selected picture suggestions and markers (AppState::suggestionList5 and suggestionList6, each index
// once, accepted ones only) become events: picture events in the folder "Picture: Import N", markers in
// "Markers: <stem of the session text file>"; imported scene rows become scenes. Events past the end
// lengthen the timeline. `videoStart` is the video's start offset on the timeline.
void ImportSelectedSuggestions(AppState& app, Project& project, float videoStart);

// Start of the tab's draw: follows the presence of suggestions (extend or restore), serves the
// extend-timeline request (AppState::markersImported) and the import-selected request.
void RunTraceTabRequests(AppState& app, Project& project, float videoStart);
