#include "ui/panels/TraceTab.h"

#include <algorithm>
#include <cstdio>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "ui/panels/TraceImportState.h"

namespace {

constexpr const char* kReadingIcon = "\xEF\x85\x80";  // U+F140

ImVec4 Colour(uint32_t rgba) { return ImGui::ColorConvertU32ToFloat4(rgba); }

// Text centred on the panel's width at the cursor's line.
void CentredText(const char* text, uint32_t colour) {
    const float width = ImGui::GetWindowWidth();
    ImGui::SetCursorPosX(std::max(0.0f, (width - ImGui::CalcTextSize(text).x) * 0.5f));
    ImGui::TextColored(Colour(colour), "%s", text);
}

// The reading view: the glyph and the line, the progress bar and its percentage.
void DrawReadingView(const AppState& app) {
    const Palette& pal = GetPalette();
    const float panelWidth = ImGui::GetWindowWidth();
    const float progress = std::clamp(app.busyJob.progress.load(), 0.0f, 1.0f);
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, ImGui::GetContentRegionAvail().y * 0.3f)));
    CentredText(kReadingIcon, pal.textDim);
    CentredText("Reading light and motion\xE2\x80\xA6", pal.text);
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    const float barWidth = std::min(220.0f, 0.6f * panelWidth);
    const float barHeight = 4.0f;
    ImGui::SetCursorPosX((panelWidth - barWidth) * 0.5f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + barWidth, at.y + barHeight), pal.controlBg, 2.0f);
    const float fill = barWidth * progress;
    if (fill > 0.5f) draw->AddRectFilled(at, ImVec2(at.x + fill, at.y + barHeight), pal.accent, 2.0f);
    ImGui::Dummy(ImVec2(barWidth, barHeight));
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    char percent[16];
    std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(progress * 100.0f + 0.5f));
    CentredText(percent, pal.textDim);
}

}  // namespace

void DrawTraceTab(ImDrawList* draw, const UILayout& layout) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    const VideoPlayer& player = GetVideoPlayer();
    RunTraceTabReadStart(app, player, project);
    RunTraceTabRequests(app, project, player.loaded ? player.startOffset : 0.0f);

    const Palette& pal = GetPalette();
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    const ImVec2 size(layout.displayWidth - layout.videoWidth, layout.videoHeight);
    draw->AddRectFilled(ImVec2(o.x + layout.videoWidth, top), ImVec2(o.x + layout.displayWidth, top + size.y),
                        pal.panelBg);
    if (size.x <= 0.0f || size.y <= 0.0f) return;

    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Colour(pal.panelBg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16.0f, 12.0f));
    if (ImGui::BeginChild("##analysis_panel", size, false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                              ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        if (app.fontHeading) ImGui::PushFont(app.fontHeading);
        ImGui::TextColored(Colour(pal.text), "TRACE");
        if (app.fontHeading) ImGui::PopFont();
        const bool present = app.traceResult.valid || !app.markerSuggestions.empty();
        if (app.pictureReadRunning.load(std::memory_order_acquire) && !present) DrawReadingView(app);
        // The other views (nothing read yet, nothing found, the suggestions) come with the rest of the tab.
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}
