#include "app/DrawUI.h"

#include <imgui.h>

#include "app/AppState.h"

void DrawUI() {
    AppState& app = GetAppState();

    // Closing the window only raised a request; with nothing to save yet it quits at once.
    if (app.quitRequested) {
        app.quitRequested = false;
        if (app.quitHook) app.quitHook();
    }

    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoBackground;
    ImGui::Begin("##main", nullptr, flags);
    ImGui::PopStyleVar();
    ImGui::End();
}
