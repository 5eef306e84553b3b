// The reference-video area left of the side panel: the current frame fitted into its box (black while
// the playhead is off the video), the information line, the unload button, the load icon without a
// video, the outline while a video is dragged, and the side panel's drop zones.

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <string>
#include <utility>

#include "app/AppState.h"
#include "app/MainSections.h"
#include "app/MainWindowLayout.h"
#include "app/SectionRules.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "picture/VideoDialog.h"
#include "picture/VideoPlayer.h"
#include "app/Fonts.h"

namespace {

// The code point lies in Unicode's private use area, so it draws as a film icon only in a font
// that carries such a glyph.
constexpr const char* kFilmIcon = "\xEF\x80\x88";  // U+F008

// `origin` is the child window's top-left corner on screen. Draw-list calls add it to their
// coordinates, while SetCursorPos takes window-local ones, so the same spot appears in both forms
// below.
void DrawLoadedVideo(AppState& app, const UILayout& layout, ImDrawList* draw, VideoPlayer& player, ImVec2 origin) {
    const Palette& pal = GetPalette();
    const float VW = layout.videoWidth;
    const float VH = layout.videoHeight;
    // Only while stopped does each frame seek to the playhead, so the picture follows when the
    // playhead is moved. During playback this function asks for no seek.
    if (!app.isPlaying) SeekVideo(player, app.playheadTime);
    // A 1920 × 1080 video gives about 1.78. A height of 0 gives 0 here instead of a division by
    // zero.
    const float aspect = player.height > 0 ? static_cast<float>(player.width) / static_cast<float>(player.height) : 0.0f;
    const VideoPlacement fit = FitVideoInBox(VW, VH, aspect);
    ImGui::SetCursorPos(ImVec2(fit.x, fit.y));
    if (VideoCoversTime(player, app.playheadTime)) {
        ImGui::Image(reinterpret_cast<ImTextureID>(player.frameTexture), ImVec2(fit.width, fit.height), ImVec2(0, 0),
                     ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    } else {
        const ImVec2 min(origin.x + fit.x, origin.y + fit.y);
        draw->AddRectFilled(min, ImVec2(min.x + fit.width, min.y + fit.height), IM_COL32(0, 0, 0, 255));
        // The filled rectangle is only paint and takes no layout space. The dummy item claims the
        // size the image would have had, so both branches leave the layout alike.
        ImGui::Dummy(ImVec2(fit.width, fit.height));
    }

    const std::string info = VideoInfoLine(player);
    ImFont* small = app.fontSmall ? app.fontSmall : ImGui::GetFont();
    draw->AddText(small, FontPointSize(small), ImVec2(origin.x + 6.0f, origin.y + VH - 16.0f), WithAlpha(pal.textFaint, 60),
                  info.c_str());

    // The button is submitted after the frame and so is painted over it, its left edge 22 points
    // in from the box's right side.
    ImGui::SetCursorPos(ImVec2(VW - 22.0f, 4.0f));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.0f, 0.0f, 0.0f, 0.3f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.3f, 0.1f, 0.1f, 0.6f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.4f, 0.1f, 0.1f, 0.8f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.7f, 0.7f, 0.7f, 0.6f));
    if (ImGui::SmallButton("\xC3\x97##unloadvideo")) {  // U+00D7
        // Playback stops in both places that hold it, the interface flag and the audio engine's
        // atomic. The unload itself is only requested: the image item above has already put the
        // frame's texture into this frame's draw list, which must stay valid until it is rendered.
        app.isPlaying = false;
        GetAudioEngine().playing.store(false);
        app.videoUnloadRequested = true;
    }
    // Popping the four colours first keeps the button's grey text out of the tooltip. The hover
    // test still refers to the button, as popping submits no item.
    ImGui::PopStyleColor(4);
    if (ImGui::IsItemHovered()) ShowTooltip("Unload video from project");
}

void DrawLoadIcon(AppState& app, const UILayout& layout, ImDrawList* draw, ImVec2 origin) {
    const Palette& pal = GetPalette();
    const float VW = layout.videoWidth;
    const float VH = layout.videoHeight;
    ImFont* large = app.fontLarge ? app.fontLarge : ImGui::GetFont();
    const ImVec2 size = large->CalcTextSizeA(FontPointSize(large), FLT_MAX, 0.0f, kFilmIcon);
    // Centres the measured glyph: in a box 400 wide, a glyph of 40 starts at 180.
    const ImVec2 local((VW - size.x) * 0.5f, VH * 0.5f - size.y * 0.5f);
    ImGui::SetCursorPos(local);
    // The button comes before the drawing because the glyph's colour depends on its state. The
    // minimum of 1 is there because Dear ImGui does not accept an invisible button of size zero.
    const bool clicked = ImGui::InvisibleButton("##loadVideoIcon", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    const bool hovered = ImGui::IsItemHovered();
    const uint32_t colour = ImGui::IsItemActive() ? pal.text : (hovered ? WithAlpha(pal.textDim, 200) : WithAlpha(pal.textFaint, 80));
    draw->AddText(large, FontPointSize(large), ImVec2(origin.x + local.x, origin.y + local.y), colour, kFilmIcon);
    if (hovered) ShowTooltip("Load video (or drag and drop)");
    if (clicked) {
        // An empty path leaves `droppedVideoPath` as it was; a chosen one replaces whatever it
        // held. Nothing is loaded here.
        std::string path = OpenVideoFileDialog();
        if (!path.empty()) app.droppedVideoPath = std::move(path);
    }
}

}  // namespace

void DrawVideoArea(AppState& app, const UILayout& layout, ImDrawList* /*mainDraw*/) {
    const Palette& pal = GetPalette();
    const float VW = layout.videoWidth;
    const float VH = layout.videoHeight;
    VideoPlayer& player = GetVideoPlayer();

    ImGui::SetCursorPos(ImVec2(0.0f, layout.titleBarHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    // The child's result is not tested, since EndChild has to be called whatever BeginChild
    // returns. The padding is popped straight afterwards so that windows opened from inside do not
    // inherit it.
    ImGui::BeginChild("##video_area", ImVec2(VW, VH), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    // Read after BeginChild, so this is the child's own screen position and not the main window's.
    const ImVec2 o = ImGui::GetWindowPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The list paints in call order, so the background has to come before the line, the outline
    // and the content.
    draw->AddRectFilled(o, ImVec2(o.x + VW, o.y + VH), pal.videoBg);
    draw->AddLine(ImVec2(o.x + VW - 1.0f, o.y), ImVec2(o.x + VW - 1.0f, o.y + VH), pal.border);
    if (app.dragHasVideo) {
        draw->AddRect(ImVec2(o.x + 3.0f, o.y + 3.0f), ImVec2(o.x + VW - 3.0f, o.y + VH - 3.0f), WithAlpha(pal.accent, 180),
                      6.0f, 0, 2.0f);
    }
    if (layout.hasVideo) {
        DrawLoadedVideo(app, layout, draw, player, o);
    } else {
        DrawLoadIcon(app, layout, draw, o);
    }
    ImGui::EndChild();
    // Leaves the cursor directly right of the child, with no gap, for whatever the window draws
    // next.
    ImGui::SameLine(0.0f, 0.0f);

    UpdateDropZones(app, GetProject(), layout);
}
