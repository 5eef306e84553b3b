#include "ui/timeline/EventsTab.h"

#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "ui/events/EventsList.h"

void DrawEventsTab(ImDrawList* draw, const UILayout& layout) {
    // The event list and the inspector fill this region once the event editor draws them.
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    draw->AddRectFilled(ImVec2(o.x + layout.videoWidth, top), ImVec2(o.x + layout.displayWidth, top + layout.videoHeight),
                        GetPalette().panelBg);
    DrawEventsList(draw, layout);
}
