#pragma once
// The trace view's rules without drawing: which picture suggestions the slice line keeps, the curve's
// display value, the slice level under the pointer, the live preview's window means, stepping through the
// kept suggestions with the arrow keys, the rubber band, and the actions of the suggestion menu
// "##traceMarkerCtx". They keep in step the trace-view fields of AppState (selections, current suggestion,
// menu targets, rubber band); indices stored there may outlive a new read or import, so every index is
// checked against its list before it is used. UI thread only; the live preview reads frames the caller
// has made safe to read (below the frames-analysed count, under the result mutex).

#include <cstdint>
#include <vector>

struct AppState;
struct TraceEvent;
struct TraceFrame;
struct TraceResult;
struct VideoPlayer;
struct TimelineTrackArea;

// Keeping above: the slice score is at least level - 0.0001; keeping below: at most level + 0.0001.
bool IsSuggestionKept(const TraceEvent& suggestion, float level, bool keepAbove);

// 0 when `maxComposite` is below 0.000001, else clamp(value / maxComposite, 0, 1) raised to 0.72.
float TraceDisplayValue(float value, float maxComposite);

// The slice level under pointer y over a lane from `top`, `height` high: clamp(1 - (y - top) / height, 0, 1).
float SliceLevelAt(float pointerY, float top, float height);

// The badge's count: picture suggestions of a type other than 2 that are on and kept.
int32_t KeptSuggestionCount(const TraceResult& result, float level, bool keepAbove);
// The indices of every kept picture suggestion, in list order (the stepping list); `out`'s capacity is reused.
void CollectKeptSuggestions(const TraceResult& result, float level, bool keepAbove, std::vector<int32_t>& out);

bool IsFrameSuggestionSelected(const AppState& app, int32_t i);
bool IsMarkerSuggestionSelected(const AppState& app, int32_t i);

// Where picture times stand on the timeline: the video's offset while one is loaded, else 0.
float TraceVideoOffset(const VideoPlayer& player);

// Makes kept[i] (i clamped into the list) the current picture suggestion; unless playing, the playhead
// moves to its timeline time and a loaded video is sought there. Nothing for an empty list or an index
// beyond the result's suggestions.
void SeekToSuggestion(AppState& app, const std::vector<int32_t>& kept, const TraceResult& result, int32_t i,
                      VideoPlayer& player);

// One press of the Right (`right`) or Left arrow over the kept list `kept`. Right goes to the next kept
// suggestion (the first when none is current) and, with Shift, appends the current and the next one to the
// picture selection; at the last it does nothing. Left goes to the previous one (the last when none is
// current, the first stays first and is sought again); with Shift it only drops the last selected.
void StepSuggestion(AppState& app, const std::vector<int32_t>& kept, const TraceResult& result, bool right,
                    bool shift, VideoPlayer& player);

// What the rubber band may catch this frame.
struct SuggestionBandSources {
    bool pictures = false;  // a valid result, no read running, not the markers alone
    bool markers = false;   // markers imported, not the picture read alone
    float videoOffset = 0.0f;
    float level = 0.5f;
    bool keepAbove = true;
};

// The band starts at x; with Shift the current selections are its base, without it the base is empty.
void BeginSuggestionMarquee(AppState& app, float x, bool shift);
// The band's moving end at x. Wider than 3 px: no current suggestion, and each selection is its base plus,
// in list order, every kept picture suggestion and every marker not in the base whose timeline time lies
// between the times of the band's edges.
void UpdateSuggestionMarquee(AppState& app, float x, const TimelineTrackArea& area, const TraceResult& result,
                             const SuggestionBandSources& sources);
// Release: a band of 3 px or less started without Shift clears the current suggestion and both selections.
void EndSuggestionMarquee(AppState& app);
bool SuggestionMarqueeWide(const AppState& app);

// The live preview of a running read over frames[0 .. n - 1]: nothing at 4 frames or fewer. Columns
// every 2 px from `left`; each averages a = |brightnessDelta| + 2 × motion and b = motion over the frames
// within the window radius of the column's frame, scaled by the largest a and b of frames 1 .. n - 1.
struct TracePreviewPoint {
    float x = 0.0f;
    float yA = 0.0f;
    float yB = 0.0f;
};
struct TracePreviewGeometry {
    float left = 0.0f;
    float width = 1.0f;
    float top = 0.0f;
    float height = 1.0f;
    float viewStart = 0.0f;
    float viewLength = 1.0f;
    float videoOffset = 0.0f;
};
// Window radius at analysis rate fps: max(2, int(max(1, fps) × 0.25)).
int32_t LivePreviewRadius(float fps);
// Fills `out` (capacity reused) with the preview's points; empty when nothing is drawn.
void ComputeLivePreview(const TraceFrame* frames, int32_t n, float analysisFps, const TracePreviewGeometry& g,
                        std::vector<TracePreviewPoint>& out);

// The suggestion menu. Opening it over the lane: with either selection non-empty or a suggestion hovered,
// the targets become the selections (when any) or the hovered suggestions, and true is returned.
bool FillSuggestionMenuTargets(AppState& app);
// "  On" / "  Off": the accepted flag of every target within its list.
void SetMenuTargetsAccepted(AppState& app, bool on);
// "(none)" (empty name) and each recipe row: the recipe name of every target, cut to 63 bytes.
void SetMenuTargetsRecipe(AppState& app, const char* name);
// "  Import" is enabled: some target within its list is on.
bool MenuTargetsHaveAccepted(const AppState& app);
// "  Import": the selections become the targets, so the Trace tab imports what the menu named, and the
// import is requested.
void ImportMenuTargets(AppState& app);
