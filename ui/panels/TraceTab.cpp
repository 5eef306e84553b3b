#include "ui/panels/TraceTab.h"

#include "app/MainWindowLayout.h"
#include "app/Theme.h"

void DrawTraceTab(ImDrawList* draw, const UILayout& layout) {
    // The panel's controls fill this region once the Trace tab draws them.
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    draw->AddRectFilled(ImVec2(o.x + layout.videoWidth, top), ImVec2(o.x + layout.displayWidth, top + layout.videoHeight),
                        GetPalette().panelBg);
}
