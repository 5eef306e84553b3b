#include "ui/timeline/Timeline.h"

#include "app/MainWindowLayout.h"
#include "app/Theme.h"

void DrawTimeline(ImDrawList* draw, const UILayout& layout) {
    // A window too small for a timeline gets none; the footer then follows the toolbar directly.
    if (layout.timelineHeight <= 0.0f) return;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 size(layout.displayWidth, layout.timelineHeight);
    draw->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y), GetPalette().timelineBg);
    // Lanes, ruler, events and layers are drawn into this region by the timeline editor.
    ImGui::BeginChild("##timeline", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::EndChild();
    // The footer follows directly below, without the item spacing a child leaves after it.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + size.y));
}
