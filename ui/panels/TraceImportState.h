#pragma once
// The Trace tab's display-free work: lengthening the timeline while suggestions show (and giving the view
// back when they go), reading a session text's markers, and turning the kept (or the selected) picture
// suggestions and imported markers into events with the recipe chosen in the tab (TraceTabState.h).
// Every import that adds something takes one undo snapshot first, so one undo removes it whole, and
// leaves the project changed. UI thread only; the tab calls it at the start of every draw.

#include <cstdint>
#include <string>

#include "model/Event.h"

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

// The Import button: the kept picture suggestions (accepted, passing the slice test, inside the work area at
// their timeline time) and the accepted markers inside the work area, as the source filter shows them,
// become events: picture events in the folder "Picture: Import N", markers in "Markers: <stem of the
// session text file>"; imported scene rows become scenes running to the next row (the last to the
// project's end). Events past the end lengthen the timeline, and the chosen recipe's keywords are emptied.
// `videoStart` is the video's start offset on the timeline. Returns the number of events added.
int32_t ImportTraceSuggestions(AppState& app, Project& project, float videoStart);
// The timeline's "Import" and the Trace keys' import: as the Import button, of the selected picture
// suggestions and markers only (AppState::selectedFrameSuggestions and selectedMarkerSuggestions); with
// nothing selected, what the Import button imports.
int32_t ImportSelectedSuggestions(AppState& app, Project& project, float videoStart);

// n values of the picture's composite over [t0, t1]: the frame at or before each time, no interpolation;
// every value 1.0 with fewer than two frames.
void SampleCompositeForCurve(const TraceResult& result, float t0, float t1, float* out, int32_t n);
// A picture event's trace gain: the 256 values SampleCompositeForCurve gives over [t0, t1], each divided
// by the largest of them. False, every point 0, when that largest value is not above 0.001.
bool TraceGainCurve(const TraceResult& result, float t0, float t1, Curve256& gain);

// The stem of the session text file after "Markers: ", or "Markers" without a file.
std::string MarkerFolderName(const std::string& sessionTextPath);

// Reads the session text at `path` into the imported markers and scene rows with the recipe list's names
// and the project's frame rate (25 when not positive), every marker kept; with markers the source filter
// shows both sources. A rate line of the file that was refused shows the import's summary as a warning
// toast. Returns the number of markers. Both the tab and the shell's menu import through it.
int32_t ImportSessionTextFile(AppState& app, const Project& project, const std::string& path);
// Asks for the file with the open-file hook ("Import Pro Tools Session Text", "txt") and imports it;
// -1 when no file was chosen.
int32_t ChooseAndImportSessionText(AppState& app, const Project& project);

// Start of the tab's draw: forgets the timeline's hovered suggestions, follows the presence of suggestions (extend or restore), serves the
// extend-timeline request (AppState::markersImported) and the import-selected request.
void RunTraceTabRequests(AppState& app, Project& project, float videoStart);
