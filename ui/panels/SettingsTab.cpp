#include "ui/panels/SettingsTab.h"

#include <ctime>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "ui/panels/SettingsUpdates.h"

void DrawSettingsTab(ImDrawList* draw, const UILayout& layout) {
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    const ImVec2 size(layout.displayWidth - layout.videoWidth, layout.videoHeight);
    draw->AddRectFilled(ImVec2(o.x + layout.videoWidth, top), ImVec2(o.x + layout.displayWidth, top + size.y),
                        GetPalette().panelBg);
    if (size.x <= 0.0f || size.y <= 0.0f) return;
    // The scrolling region of the tab. The PROJECT section and the rest of the APPLICATION section come
    // before UPDATES once they are drawn here.
    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f, 10.0f));
    if (ImGui::BeginChild("##settings", size, false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        DrawUpdatesSection(GetAppState(), static_cast<int64_t>(std::time(nullptr)));
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
}
