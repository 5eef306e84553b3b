#pragma once
// The timeline panel below the toolbar: ruler with timecode and work area, scene lane, event lane,
// weight and intensity lanes, the track region, the empty-timeline prompt, the seek strip and the
// bottom bar, with the pointer input of each.

#include <imgui.h>

#include <cstdint>

#include "ui/timeline/TimelineLayoutState.h"

struct Project;
struct UILayout;

// Draws the timeline at the layout's timeline top, the layout's timeline height high and the full width,
// and handles its input; leaves the cursor below it, where the footer follows. Once per frame on the UI
// thread. The project's mutex is only tried, once, and held to the end of the call when taken; a frame
// that cannot take it shows no layers. `draw` is the window's list and takes the panel's background;
// everything else goes into the panel's own child region, whose list clips to it.
void DrawTimeline(ImDrawList* draw, const UILayout& layout);

// In a frame the busy overlay fills (the timeline is not drawn), makes room in the timeline's list, a step
// at a time, for the project's layers beyond what its last frame drew, so that the first frame that draws
// them (when the overlay's job ends) neither grows the list nor waits for its memory. Tries the
// project's mutex once and does nothing without it; draws nothing. UI thread.
void MakeTimelineRoomForLayers(Project& project);

// The number of layers the last timeline frame showed (0 when it could not take the project mutex).
int32_t TimelineLayersShownLastFrame();

// The geometry of the last timeline frame, for code that acts on the panel between frames.
const TimelineLayout& TimelineLayoutOfLastFrame();

// What the event lane drew in the last timeline frame: whether that frame held the project mutex, the
// events it knew of, the bodies it drew (those in view), the rows of the lane, and the names of the labels
// it drew (their count and a hash of them in drawing order).
struct EventLaneFrameInfo {
    bool projectHeld = false;
    bool expanded = false;
    int32_t events = 0;
    int32_t bodies = 0;
    int32_t rows = 1;
    int32_t names = 0;
    uint64_t nameHash = 0;
};
const EventLaneFrameInfo& EventLaneOfLastFrame();
