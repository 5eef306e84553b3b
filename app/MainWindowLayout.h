#pragma once
// The geometry of the main window, recomputed every frame before anything is drawn: title bar, video
// area, side panel, toolbar, timeline and footer. Panels only read it.

#include <cstdint>

struct UILayout {
    float displayWidth = 0.0f;   // W, in points
    float displayHeight = 0.0f;  // H
    float fontSize = 0.0f;       // body font size when "##main" begins
    float titleBarHeight = 0.0f;
    float videoHeight = 0.0f;  // also the side panel's height
    float toolbarHeight = 0.0f;
    float footerHeight = 0.0f;
    float timelineHeight = 0.0f;  // what is left; 0 when the window is too small for a timeline
    float videoWidth = 0.0f;
    float sidePanelWidth = 0.0f;  // W - videoWidth
    float sidePanelLeftWidth = 0.0f;
    float sidePanelRightWidth = 0.0f;
    uint8_t hasVideo = 0;  // a reference video is loaded and has a frame texture
};

struct UILayoutInputs {
    float displayWidth = 0.0f;
    float displayHeight = 0.0f;
    float fontSize = 18.0f;
    bool captionButtons = false;  // the platform layer draws caption buttons into the title bar
    bool hasVideo = false;
    float videoAspect = 0.0f;  // width / height of the loaded video
};

UILayout ComputeUILayout(const UILayoutInputs& in);

// Frame padding and item spacing of the main window for a body font size: (round(8 s), round(4 s)), s = F / 18.
struct LayoutSpacing {
    float x = 0.0f;
    float y = 0.0f;
};
LayoutSpacing MainWindowSpacing(float fontSize);

// Vertical placement of the regions below the title bar, in window coordinates.
struct LayoutRows {
    float videoTop = 0.0f;
    float toolbarTop = 0.0f;
    float timelineTop = 0.0f;
    float footerTop = 0.0f;
};
LayoutRows MainWindowRows(const UILayout& layout);

// Width kept free for the unsaved-changes card in the title bar while it is open.
inline constexpr float kUnsavedCardWidth = 210.0f;
// Room for the project name that starts at `nameX`: up to 12 points before the tab strip, less the
// reserved width, never below 24 points.
inline float TitleNameRoom(float tabsLeft, float reserved, float nameX) {
    const float room = tabsLeft - 12.0f - reserved - nameX;
    return room > 24.0f ? room : 24.0f;
}
