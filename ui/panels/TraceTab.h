#pragma once
// The Trace side panel.

#include <imgui.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct UILayout;

// Draws the Trace tab in the side panel (right of the video area, below the title bar, the video
// area's height).
void DrawTraceTab(ImDrawList* draw, const UILayout& layout);

// What the tab's last frame drew, kept for tests and screenshots: the view (1 nothing read, 2 reading,
// 3 nothing found, 4 suggestions), the screen rectangles of its controls by identifier ("readPicture",
// "importLink", "readAnother", "manualLink", "##srcPic", "##srcMk", "##traceRecipe", "##pv", "import"),
// and the Import button's label and state.
struct TraceTabFrame {
    struct Rect {
        ImVec2 min;
        ImVec2 max;
        ImVec2 Center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
    };
    int32_t view = 0;
    std::vector<std::pair<std::string, Rect>> items;
    std::string importLabel;
    bool importEnabled = false;

    // The control drawn under this identifier; null when the last frame had none.
    const Rect* Item(const std::string& id) const;
};
const TraceTabFrame& LastTraceTabFrame();
