#pragma once
// The right column of the Events tab: the list header "EVENTS (n)", the scene strip, and the events list
// in folder groups with the layer rows of the open event. Drawn every frame on the UI thread; it tries
// the project mutex once per frame and keeps last frame's list cache when a job holds it (no layer rows
// are drawn then). The rules it follows are in EventsListState.h, SceneStripState.h and LayerRowsState.h.

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

struct UILayout;

// Draws the column at the right half of the side panel.
void DrawEventsList(ImDrawList* draw, const UILayout& layout);

// Where the last frame placed what it drew, in screen points, for tests and the benchmark. Only items
// drawn (not culled) are listed.
struct EventsListItem {
    int32_t index = -1;  // event or layer index
    std::string name;    // folder name of a header
    ImVec2 min;
    ImVec2 max;
};
struct EventsListFrameInfo {
    std::vector<EventsListItem> rows;        // event rows ("##row")
    std::vector<EventsListItem> headers;     // folder headers ("##fhdr")
    std::vector<EventsListItem> layerNames;  // name (audition) of each layer row
    std::vector<EventsListItem> layerPrev;   // "##bk%d"
    std::vector<EventsListItem> layerNext;   // "##fw%d"
    std::vector<EventsListItem> layerMute;
    std::vector<EventsListItem> layerLike;   // "##up%d"
    std::vector<EventsListItem> layerDislike;
    EventsListItem dropZone;
    EventsListItem sceneMenu;   // "##scenes" or the rename field
    EventsListItem sceneAdd, sceneRename, sceneDelete, sceneBackground;
    // The open folder menu's items and the Save as Chain popup's button, by their words ("Save as Chain",
    // "Rename", "Ungroup", "Delete Group", "Save").
    std::vector<EventsListItem> groupMenu;
    bool projectHeld = false;
};
const EventsListFrameInfo& EventsListLastFrame();

// Culling on (the default) draws only rows near the visible band; off draws every row (benchmark).
void SetEventsListCulling(bool on);
