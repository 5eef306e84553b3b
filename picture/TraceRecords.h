#pragma once
// What a picture read produces: per-frame measurements, suggested events and the result that holds them.

#include <array>
#include <cstdint>
#include <vector>

#include "model/FixedText.h"

// One analysed picture. The first group is measured when the picture arrives, the second (impact to
// accentThr) by the detection after the whole video was read.
struct TraceFrame {
    float time = 0.0f;             // seconds in the video: frame index / analysis rate
    float brightness = 0.0f;       // mean luma 0..1
    float brightnessDelta = 0.0f;  // against the previous frame, -1..1
    float motion = 0.0f;           // camera-compensated picture change
    float histogramDiff = 0.0f;    // 0..1
    float colorTemp = 0.0f;        // warm positive, cool negative, -1..1
    float saturation = 0.0f;       // 0..1
    float cameraMotion = 0.0f;     // whole-picture shift 0..1
    float foregroundMass = 0.0f;   // concentration of the motion 0..1
    float panX = 0.0f;             // horizontal centre of the motion -1..1
    float panY = 0.0f;             // vertical centre of the motion -1..1
    float spatialSpread = 0.0f;    // 0..1
    float localMotionPeak = 0.0f;  // motion of the most active grid cell
    float impact = 0.0f;           // momentary hit strength 0..1
    float flow = 0.0f;             // smoothed, peak-normalised motion 0..1
    float composite = 0.0f;        // event strength the detection peaks on
    float adaptiveThr = 0.0f;      // local event threshold of the frame's shot
    float accentThr = 0.0f;        // local accent threshold of the frame's shot
};

// One suggested event.
struct TraceEvent {
    float time = 0.0f;                   // video seconds, sub-frame precise
    int32_t type = 0;                    // 0 narrow peak, 1 wide peak, swell or thinned run
    float confidence = 0.0f;
    int32_t tier = 0;                    // 0 primary, 1 background or survivor of a thinned run
    float suggestedDuration = 1.0f;      // seconds
    int32_t suggestedShape = 0;          // event kind: 0 for narrow peaks, 1 for the others
    float intensity = 1.0f;              // 0..1
    float suggestedGain = 1.0f;          // 0.05..1
    float suggestedSyncOffset = 0.0f;    // seconds from the event start to its sync point
    float suggestedWeightCenter = 0.3f;  // 0.05..0.95
    float suggestedSpread = 0.3f;        // 0..0.5
    std::array<float, 256> intensityCurve = {};
    uint8_t hasIntensityCurve = 0;
    FixedText<128> keywords;
    FixedText<64> presetName;
    uint8_t accepted = 1;                // the user keeps this suggestion
    int32_t peelLayer = 0;               // detection pass 0..3
    int32_t layer = 0;                   // 0 foreground, 1 background
    int32_t shotIndex = -1;
    float depthSalience = 1.0f;          // rank within its layer, 1 most salient
    float sliceScore = 1.0f;             // 0..1, compared with the slice level on import
};

// The result of one picture read.
struct TraceResult {
    uint8_t valid = 0;          // a detection finished
    float durationSec = 0.0f;
    float analysisFps = 0.0f;
    int32_t numFrames = 0;      // frames the detection used
    float maxComposite = 0.0f;
    std::vector<TraceFrame> frames;  // index = frame number
    std::vector<TraceEvent> events;  // in time order

    TraceResult() = default;
    TraceResult(const TraceResult&) = default;
    TraceResult(TraceResult&&) = default;
    TraceResult& operator=(const TraceResult&) = default;
    // Installs a result (opening a project): copies the numbers, then moves the frames and events, so the
    // source is left with empty vectors. Assigning a result to itself changes nothing.
    TraceResult& operator=(TraceResult&& other) noexcept;
};

// The frame at a frame position (a time x the analysis rate): truncated, and held to 0 .. last (0 for a
// negative position or one that is not a number), so that any time, however far off, converts safely.
inline int32_t TraceFrameIndex(double position, int32_t last) {
    if (!(position > 0.0) || last <= 0) return 0;
    return position < static_cast<double>(last) ? static_cast<int32_t>(position) : last;
}

// Empties a result: not valid, no frames, no events, maxComposite 0. The duration, the analysis rate and
// the frame count stay.
void ResetTraceResult(TraceResult& result);

// The tunable values of a read, handed to the detection by value and written into the JSON dump.
struct TraceReadParams {
    float sensitivity = 0.9f;        // recorded only
    float minEventGap = 0.25f;       // seconds between two first-pass suggestions (without a valid model)
    float adaptiveWindowSec = 4.0f;  // width of the per-frame threshold window
};

// What the per-frame measurement remembers of the previous picture; empty (and size 0 x 0) when there is
// none. Only the picture-read worker touches it, and only while a read runs.
struct TracePreviousFrame {
    std::vector<uint8_t> pixels;       // RGBA bytes
    std::vector<float> histogram;      // 24 normalised bins: 8 of R, 8 of G, 8 of B
    std::vector<float> columnSums;     // luma sum of every column
    std::vector<float> rowSums;        // luma sum of every row
    int32_t width = 0;
    int32_t height = 0;
    float brightness = 0.0f;           // of the last picture that was measured
    bool hasBrightness = false;
};

// Empties the previous-frame state (the start of every read).
void ClearTracePreviousFrame(TracePreviousFrame& previous);
