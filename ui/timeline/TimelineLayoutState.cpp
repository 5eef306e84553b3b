/*
 * Turns the panel's place and size into lane positions by plain arithmetic, with no drawing. The
 * label width and scene lane height come in as inputs. From the event lane down, tops build on the
 * lane above, while the bottom bar hangs from the panel's lower edge.
 */
#include "ui/timeline/TimelineLayoutState.h"

#include <algorithm>
#include <cmath>

float TimelineLabelColumnWidth(float scenesLabelWidth, float sceneGlyphWidth) {
    return std::max(56.0f, scenesLabelWidth + 4.0f + 6.0f + sceneGlyphWidth + 8.0f);
}

float CurveLaneHeight(int32_t laneMode) {
    static constexpr float kHeights[3] = {24.0f, 64.0f, 120.0f};
    return kHeights[std::clamp(laneMode, 0, 2)];
}

float SceneLaneHeight(float smallFontSize) { return std::max(20.0f, smallFontSize + 4.0f); }

TimelineLayout ComputeTimelineLayout(const TimelineLayoutInputs& in) {
    TimelineLayout out;
    const float y = in.originY;
    const float h = in.height;
    out.labelLeft = in.originX + 8.0f;
    out.labelWidth = in.labelColumnWidth;
    out.trackLeft = out.labelLeft + out.labelWidth;
    const float width = in.width - 16.0f - out.labelWidth;
    // A narrow window leaves no room: the width stays one point so that time and x still map both ways.
    out.trackWidth = std::isfinite(width) ? std::max(width, 1.0f) : 1.0f;
    out.trackRight = out.trackLeft + out.trackWidth;
    // Tests the unclamped width; NaN compares false, so the track is then unusable.
    out.trackUsable = width >= kMinUsableTrackWidth;
    out.curveLaneHeight = CurveLaneHeight(in.laneMode);

    out.rulerTop = y + 4.0f;
    out.sceneTop = y + 25.0f;
    out.sceneHeight = in.sceneLaneHeight;
    out.eventTop = y + in.sceneLaneHeight + 27.0f;
    const float eventOffset = in.sceneLaneHeight + 27.0f;
    // Expanded, the lane ends 2 above the bar: height 300 and scene lane 20 give 300 - 22 - 47 - 2
    // = 229.
    out.eventHeight = in.eventLaneExpanded ? std::max(24.0f, h - 22.0f - eventOffset - 2.0f) : 24.0f;
    const float eventBottom = out.eventTop + out.eventHeight;
    out.curveLanesShown = !in.eventLaneExpanded;
    if (out.curveLanesShown) {
        out.weightTop = eventBottom + 2.0f;
        out.intensityTop = out.weightTop + out.curveLaneHeight + 2.0f;
        out.trackRegionTop = out.intensityTop + out.curveLaneHeight + 3.0f;
    } else {
        out.weightTop = out.intensityTop = eventBottom;
        out.trackRegionTop = eventBottom + 2.0f;
    }
    // In that panel, collapsed in mode 0, the region starts at 126 and gets 148; expanded, it
    // starts at 278 and -4 becomes 0.
    out.trackRegionHeight = std::max(0.0f, h - (out.trackRegionTop - y) - 4.0f - 22.0f);
    out.barTop = y + h - 22.0f;
    return out;
}
