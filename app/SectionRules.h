#pragma once
// The display-free rules of the tab strip and the video area: the label fraction's animation, the
// picture fitted into the video box, whether the playhead lies on the video, and the two drop zones of
// the side panel computed from the drag point the drop target left. The drawing side (TabStrip.cpp,
// VideoArea.cpp) calls these on the user-interface thread.

#include <cstdint>
#include <string>

struct AppState;
struct Project;
struct UILayout;
struct VideoPlayer;

// One frame of a label fraction (tab strip and shape buttons) moving towards `target` (0 icons, 1 labels):
// v += min(min(dt, 0.025)·13, 1)·(target − v), then snapped to the target within 0.004.
float StepLabelFraction(float v, float target, float dt);
// Labels are drawn above this fraction; below it, icons only.
inline constexpr float kLabelsShownAbove = 0.55f;

// Where the picture sits in a box of boxW × boxH: the whole picture, centred, as large as fits (a wider
// picture fills the width, a taller one the height). Local to the box's top-left corner.
struct VideoPlacement {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
};
VideoPlacement FitVideoInBox(float boxW, float boxH, float aspect);

// The playhead lies on the video: start offset ≤ t ≤ start offset + duration (both ends included).
bool VideoCoversTime(const VideoPlayer& player, float seconds);
// Play starts the video only inside [start offset, start offset + duration).
bool VideoPlaysAt(const VideoPlayer& player, float seconds);

// The video's information line: "%dx%d  %.1ffps  %.1fs" (width, height, frame rate, duration).
std::string VideoInfoLine(const VideoPlayer& player);

// The drop zones of the side panel for the drag point of this frame; both false while no audio is
// dragged. The Library zone is the whole panel while the Library tab is shown; the Events zone is the
// panel's left column while the Events tab is shown and the primary selected event is a Bed.
struct DropZones {
    bool palette = false;
    bool event = false;
};
DropZones DropZonesAt(const AppState& app, const Project& project, const UILayout& layout);
// Writes DropZonesAt into paletteDropZoneHovered and eventDropZoneHovered. A build writes the events back
// under the project mutex: a frame that cannot take it keeps last frame's zones.
void UpdateDropZones(AppState& app, Project& project, const UILayout& layout);

// The tab strip's target fraction: labels (1) while the six labelled buttons fit into the room.
inline float TabStripTarget(float labelledWidth, float room) { return labelledWidth > room ? 0.0f : 1.0f; }
