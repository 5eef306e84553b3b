/*
 * Draws two layers over the whole display from the state in AppState, so both functions must run
 * inside an ImGui frame. DrawAboutBox submits a dimming window and then the box, and a click on
 * either clears showAbout. DrawLiveBlock submits an empty window and paints on the foreground
 * list, with its opacity taken from the job's fade. Neither keeps anything between frames except
 * through AppState.
 */
#include "app/AboutBox.h"

#include <imgui.h>

#include <cstdio>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "app/BusyJobs.h"
#include "app/BusyOverlay.h"
#include "app/Footer.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "model/ProjectFile.h"

namespace {

constexpr float kBoxWidth = 420.0f;
constexpr float kBoxHeight = 238.0f;

// Window padding (0, 0) and the given rounding and border for the one Begin call that follows.
class AboutWindowStyle : StyleScope {
public:
    AboutWindowStyle(float rounding, float border) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border);
    }
    // The count must equal the pushes in the constructor, or ImGui's style stack goes out of
    // balance.
    ~AboutWindowStyle() { ImGui::PopStyleVar(3); }
};

bool ClickedOverCurrentWindow() {
    // True only on the frame of the press, and about the window being built, so call it between
    // Begin and End. The last flag lets the click count even while another item is active.
    return ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
           ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

void DrawBoxContents(AppState& app) {
    const Palette& pal = GetPalette();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetWindowPos();
    const float x = p.x;
    const float y = p.y;

    if (app.logoTexture) {
        draw->AddImageRounded(app.logoTexture, ImVec2(x + 40.0f, y + 40.0f), ImVec2(x + 118.0f, y + 118.0f),
                              ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f), IM_COL32_WHITE, 6.0f, ImDrawFlags_RoundCornersAll);
    }
    ImFont* titleFont = app.fontHeading ? app.fontHeading : app.fontLarge;
    const float T = titleFont ? FontPointSize(titleFont) : 42.0f;
    const float s = app.fontSmall ? FontPointSize(app.fontSmall) : 0.6f * ImGui::GetFontSize();
    // Centres title, 4-point gap and tagline against the 78-point logo: with T = 42 and s = 12 the
    // text is 58 high, so it starts 10 below the logo's top, at y + 50.
    const float titleTop = y + 40.0f + (78.0f - (T + 4.0f + s)) / 2.0f;
    draw->AddText(titleFont ? titleFont : ImGui::GetFont(), T, ImVec2(x + 134.0f, titleTop), IM_COL32(255, 255, 255, 255),
                  "Quorvane");
    draw->AddText(app.fontSmall ? app.fontSmall : ImGui::GetFont(), s, ImVec2(x + 134.0f, titleTop + T + 4.0f),
                  pal.textFaint, kAboutTagline);

    // Window-local, unlike the draw list's screen coordinates: 24 points below the logo's bottom
    // edge at 118.
    ImGui::SetCursorPos(ImVec2(0.0f, 142.0f));
    if (app.fontSmall) ImGui::PushFont(app.fontSmall);
    char version[96];
    std::snprintf(version, sizeof(version), "Version %s", ProjectSavedByText());
    DrawTextColored(kBoxWidth, version, pal.textDim);
    ImGui::Spacing();
    DrawTextColored(kBoxWidth, kAboutSlogan, pal.textFaint);
    ImGui::Spacing();
    ImGui::Spacing();
    const float lineY = ImGui::GetCursorScreenPos().y;
    draw->AddLine(ImVec2(x + 24.0f, lineY), ImVec2(x + kBoxWidth - 24.0f, lineY), WithAlpha(pal.border, 64));
    ImGui::Spacing();
    ImGui::Spacing();
    DrawTextColored(kBoxWidth, kAboutNotice, WithAlpha(pal.textFaint, 0x8C));
    if (app.fontSmall) ImGui::PopFont();
}

}  // namespace

void DrawAboutBox(AppState& app) {
    if (!app.showAbout) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImGuiWindowFlags common = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings;
    {
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
        ImGui::SetNextWindowSize(display, ImGuiCond_Always);
        ImGui::SetNextWindowBgAlpha(0.30f);
        // The enclosing block ends this scope before the return below, so a frame that closes the
        // box still pops its style variables.
        AboutWindowStyle style(0.0f, 0.0f);
        SingleColorStyle background(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 255));
        ImGui::Begin("##about_overlay", nullptr, common | ImGuiWindowFlags_NoMove);
        if (ClickedOverCurrentWindow()) app.showAbout = false;
        ImGui::End();
    }
    // A click on the overlay drops the box in the same frame; a click on the box itself lets it
    // finish this frame, because Begin still needs its End.
    if (!app.showAbout) return;
    // The 0.5 pivot puts the box's middle on the point: on a 1280 by 720 display its corner lands
    // at (430, 241).
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(kBoxWidth, kBoxHeight), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.97f);
    AboutWindowStyle style(8.0f, 0.0f);
    SingleColorStyle background(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 255));
    ImGui::Begin("##about", nullptr, common | ImGuiWindowFlags_NoCollapse);
    if (ClickedOverCurrentWindow()) app.showAbout = false;
    DrawBoxContents(app);
    ImGui::End();
}

void DrawLiveBlock(AppState& app) {
    const BusyJob& job = app.busyJob;
    if (!job.liveOnTimeline || !job.busy.load()) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(display, ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.0f);
    // Submitted before the fade is tested, so the window is already in place while the rings are
    // still invisible.
    ImGui::Begin("##liveblock", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavInputs |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::End();

    const double clock = ImGui::GetTime();
    const float a = BusyOverlayFade(job, clock);
    if (a <= 0.01f) return;
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    const ImVec2 c(display.x * 0.5f, display.y * 0.5f - 24.0f);
    // The fade scales each alpha separately: at a = 0.5 the rings get 90 and the text below 100.
    DrawBusyRings(draw, c, static_cast<int>(a * 180.0f), clock);
    if (!job.label.empty()) {
        const std::string line = FormatLiveJobText(job.label.c_str(), job.eventsDone.load(), job.eventsTotal.load(),
                                                   GetAudioEngine().renderedCount.load());
        const ImVec2 size = ImGui::CalcTextSize(line.c_str());
        draw->AddText(ImVec2(c.x - size.x * 0.5f, c.y + 116.0f), WithAlpha(GetPalette().textDim, static_cast<int32_t>(a * 200.0f)),
                      line.c_str());
    }
}
