#pragma once
// The track region of the timeline panel (group headers, track rows with the layer clips, the spectral
// crowding overlay) and the track area's part of the timeline zone (clip grabs, fade and trim drags,
// clip clicks and solo, "##wfEventCtx", the marquee of the track area). UI thread only.

#include <imgui.h>

#include <cstdint>
#include <vector>

#include "ui/timeline/TrackRegionState.h"

struct TimelineFrame;

// What the last track pass laid out and drew, for the zone's hit tests in the same frame.
struct TrackRegionFrame {
    bool shown = false;  // headers and rows were laid out (built layers, no trace view, lane not expanded)
    float top = 0.0f;
    float height = 0.0f;
    TrackLayout lay;               // kept from the last frame that held the project mutex
    std::vector<DrawnClip> clips;  // the clips drawn, in layer order
};

// The track pass of DrawTimeline, after the lanes and before the overlays.
void DrawTimelineTracks(TimelineFrame& f);
// The zone's track-area steps, right after "##tlzone" was submitted (`zoneHovered`: it is hovered).
void HandleTrackZone(TimelineFrame& f, bool zoneHovered);
// The marquee rectangle of the track area (overlay step 1).
void DrawTrackMarquee(const TimelineFrame& f);

const TrackRegionFrame& TrackRegionOfLastFrame();
const LayerBlockMap& TimelineLayerBlockMap();

// One layer clip's waveform summary in its rectangle: background, centre line, n = clamp(w / 3, 2, 200)
// columns over from..to of the summary with a linear fade-in and quadratic fade-out envelope, and the
// fade overlays. `max8` / `max64` (optional) summarise the peaks (audio/PeakSummary.h); heights are the
// same with or without them. Everything stays inside the rectangle.
void DrawWaveform(ImDrawList* draw, ImVec2 pos, ImVec2 size, uint32_t color, const float* peaks, int32_t bins,
                  float fadeIn, float fadeOut, bool muted, float from, float to, bool highlighted,
                  const float* max8 = nullptr, const float* max64 = nullptr);

// Measurement only: draw every clip the plain way (each column scans all its bins, each clip its own clip
// rectangle), the reference the benchmark sets beside the usual drawing.
// The curve lanes' lines follow it too (AddLine a segment).
void SetTrackDrawLiteral(bool literal);
bool TrackDrawLiteral();
