// [SECTION] Curve section
// [SECTION] Controls row
#include <imgui.h>

#include "ui/events/InspectorSections.h"
#include "ui/timeline/TimelineColors.h"

// Slot positions are relative to the window while the draw list takes screen coordinates, so the
// window's position is added to each corner. Both slots share the left column's width.
void DrawEventBody(InspectorFrame& f) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o = ImGui::GetWindowPos();
    const CurveSectionLayout& s = f.section;
    for (float y : {s.slot1, s.slot2}) {
        dl->AddRectFilled(ImVec2(o.x + f.m.pad, o.y + y), ImVec2(o.x + f.m.pad + f.m.leftWidth, o.y + y + s.slotHeight),
                          ColCurveLaneBg(), 3.0f);
    }
}

void DrawMultiSelection(AppState&, Project&, const InspectorMetrics&, bool) {}
