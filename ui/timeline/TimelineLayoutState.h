#pragma once
// Where everything of the timeline panel stands in a frame: the label column, the track area and the
// vertical stack of lanes (ruler, scene lane, event lane, weight and intensity lanes, track region,
// bottom bar). Worked out afresh at the start of every frame from the panel's place and size; nothing
// is kept between frames.

#include <cstdint>

// Width of the label column: the larger of 56 and the "Scenes" label (small font at 0.9 of its size)
// + 4 + 6 + the scene-arm glyph + 8.
float TimelineLabelColumnWidth(float scenesLabelWidth, float sceneGlyphWidth);

// Height of the weight and intensity lanes for lane mode 0, 1 or 2 (below 0 counts as 0, above 2 as 2).
float CurveLaneHeight(int32_t laneMode);

// The scene lane's height for the small font's size: at least 20.
float SceneLaneHeight(float smallFontSize);

struct TimelineLayoutInputs {
    float originX = 0.0f;  // the panel's top-left corner, screen points
    float originY = 0.0f;
    float width = 0.0f;   // panel width
    float height = 0.0f;  // panel height (H)
    float labelColumnWidth = 56.0f;
    float sceneLaneHeight = 20.0f;
    int32_t laneMode = 0;
    bool eventLaneExpanded = false;  // the expanded lane is shown (flag set, events exist, no trace view)
};

// Below this track width (points) the ruler draws no ticks and the panel takes no pointer input.
inline constexpr float kMinUsableTrackWidth = 4.0f;

struct TimelineLayout {
    float labelLeft = 0.0f;   // origin x + 8
    float labelWidth = 0.0f;
    float trackLeft = 0.0f;
    float trackWidth = 1.0f;  // panel width - 16 - label column width, at least 1
    float trackRight = 0.0f;
    bool trackUsable = false;  // the track area is wide enough for ticks and input
    float curveLaneHeight = 24.0f;
    float rulerTop = 0.0f;  // 20 high; separator at origin y + 24
    float sceneTop = 0.0f;
    float sceneHeight = 0.0f;
    float eventTop = 0.0f;
    float eventHeight = 24.0f;
    bool curveLanesShown = true;  // not while the event lane is expanded
    float weightTop = 0.0f;
    float intensityTop = 0.0f;
    float trackRegionTop = 0.0f;
    float trackRegionHeight = 0.0f;  // may be 0 in a short panel, never negative
    float barTop = 0.0f;             // the bottom bar: the lowest 22 points
};

TimelineLayout ComputeTimelineLayout(const TimelineLayoutInputs& in);
