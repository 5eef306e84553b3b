#pragma once
// Detection of suggested events from the per-frame features of a finished picture read, in three stages
// on the picture-read worker: the composite event-strength curve with shot cuts and per-frame thresholds
// (TraceDetection.cpp), peak picking in up to four peeling passes (TracePasses.cpp), and the foreground /
// background classes, the thinning of regular runs and the ranking (TraceRanking.cpp).
//
// The stages work on a private copy of the frames (TraceDetection::result); DetectTraceEvents installs
// the finished frames and events into the reader's result under its mutex, `valid` last, so the timeline's
// live trace never sees the frames rewritten or trimmed under it. A cancel is noticed between the stages
// and between the passes; a cancelled detection installs nothing and leaves `valid` false.

#include <cstdint>
#include <vector>

#include "picture/PictureReader.h"

// The working state of one detection.
struct TraceDetection {
    TraceResult result;        // private: frames (trimmed to the analysed count), durationSec, analysisFps
    TraceModel model;
    TraceReadParams params;
    int32_t n = 0;             // frame count
    float dt = 0.1f;           // frame spacing, 1 / max(1, analysisFps)
    std::vector<int32_t> cuts;       // ascending frame indices, first 0, last n
    std::vector<int32_t> shotStart;  // per frame: first frame of its shot
    std::vector<int32_t> shotEnd;    // per frame: last frame of its shot
    std::vector<float> savedComposite;  // before the passes; restored by the ranking
    std::vector<float> savedAdaptive;
};

// Runs the whole detection on the reader's analysed frames and installs the result (see above).
void DetectTraceEvents(PictureReader& reader, TraceReadParams params);

// The shot that holds time t: the first k with cuts[k] <= frame < cuts[k + 1] for the frame of t (clamped
// to 0 .. n - 1); 0 with fewer than two cuts or when none holds it.
int32_t ShotIndexAt(float analysisFps, int32_t n, const std::vector<int32_t>& cuts, float t);

// ---- Stages, in their order (each reads what the previous ones wrote) ----

// A detection of the given frames: n, dt, model and parameters set, nothing computed yet.
TraceDetection StartTraceDetection(TraceResult frames, const TraceModel& model, const TraceReadParams& params);
// impact, flow and the smoothed composite of every frame.
void ComputeTraceComposite(TraceDetection& d);
// The cut list from the histogram changes, and every frame's shot.
void FindTraceShots(TraceDetection& d);
// adaptiveThr and accentThr of every frame within its shot.
void ComputeTraceThresholds(TraceDetection& d);
// The peeling passes: appends the events of passes 0 to 3. False when the reader (may be null) was
// cancelled before a pass (the events are then incomplete).
bool RunTracePasses(TraceDetection& d, const PictureReader* reader);
// Restores the curves, classifies, thins regular runs, ranks, scores the slices, sets numFrames, valid.
void RankTraceEvents(TraceDetection& d);

// Collapses one run of events a..b (same type, gaps of at most 1.2 s) into its strongest event when it is
// at least minRun long, regular (interval cv <= maxCv) and even (no event above 1.6 x the median
// intensity); the others are flagged in `remove`.
void TraceWindowStats(std::vector<TraceEvent>& events, int32_t a, int32_t b, int32_t minRun, float maxCv,
                      const TraceResult& result, int32_t n, std::vector<uint8_t>& remove);

// The ranking score of an FG event against the best of all FG events and the best of its shot.
float TraceEventScore(const std::vector<TraceEvent>& events, float globalBest, const std::vector<float>& shotBest,
                      int32_t index);

// The event's slice score: the largest composite of the five frames around it over maxComposite, to the
// power 0.72, at most 1.
float TraceSliceScore(const TraceResult& result, float time);

// The median and the MAD (selections, not averages) of the composites in frame i's threshold window: frames
// within half a window of i inside its shot. False when the window holds fewer than 3 frames.
bool TraceThresholdWindow(const TraceDetection& d, int32_t i, std::vector<float>& scratch, float& median,
                          float& mad);

// The value at position k of the values sorted ascending (a selection; reorders `values`).
float TraceSelect(std::vector<float>& values, size_t k);
