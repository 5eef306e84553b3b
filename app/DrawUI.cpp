#include "app/DrawUI.h"

#include <imgui.h>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"

namespace {

constexpr ImWchar kLogoGlyph = 0xE400;
constexpr const char* kProductName = "Quorvane";
constexpr const char* kProductMarkWithLogo = "\xEE\x90\x80  Quorvane";  // U+E400, two spaces, the name

constexpr ImGuiWindowFlags kRegionFlags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// The product mark at the left of the title bar: the logo glyph and the name; a click toggles the About
// box. Without the logo font only the name is shown, never a substitute glyph.
float DrawProductMark(AppState& app, float x, float height) {
    const Palette& pal = GetPalette();
    ImFont* font = app.fontMedium ? app.fontMedium : ImGui::GetFont();
    ImGui::PushFont(font);
    const char* label = font->FindGlyphNoFallback(kLogoGlyph) ? kProductMarkWithLogo : kProductName;
    const ImVec2 origin = ImGui::GetWindowPos();
    const float fs = ImGui::GetFontSize();
    const float textWidth = ImGui::CalcTextSize(label).x;
    const float width = textWidth + 24.0f;

    ImGui::SetCursorPos(ImVec2(x, 0.0f));
    ImGui::InvisibleButton("##aboutbtn", ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.showAbout = !app.showAbout;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (hovered) {
        draw->AddRectFilled(ImVec2(origin.x + x, origin.y + 2.0f), ImVec2(origin.x + x + width, origin.y + height - 2.0f),
                            IM_COL32(255, 255, 255, 8), 4.0f);
    }
    const float textTop = origin.y + height * 0.5f - fs * 0.5f;
    draw->AddText(ImVec2(origin.x + x + 4.0f, textTop), hovered ? pal.text : pal.textDim, label);
    ImGui::PopFont();
    return x + width;
}

// The title bar: background, product mark, menu button, the drag area for the window's hit test and the
// caption buttons. The project name, the unsaved-changes card and the tab strip take their places here
// with their own work.
void DrawTitleBar(AppState& app, const UILayout& layout, ImDrawList* mainDraw) {
    const Palette& pal = GetPalette();
    const float W = layout.displayWidth;
    const float TH = layout.titleBarHeight;
    const ImVec2 mainOrigin = ImGui::GetWindowPos();
    mainDraw->AddRectFilled(mainOrigin, ImVec2(mainOrigin.x + W, mainOrigin.y + TH), pal.panelBg);
    mainDraw->AddLine(ImVec2(mainOrigin.x, mainOrigin.y + TH - 1.0f), ImVec2(mainOrigin.x + W, mainOrigin.y + TH - 1.0f),
                      pal.border);

    ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##title", ImVec2(W, TH), false, kRegionFlags);
    const ImVec2 origin = ImGui::GetWindowPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();

    float x = DrawProductMark(app, app.titleBarLeftPad, TH);
    if (app.titleMenuButtonHook) app.titleMenuButtonHook(x, TH);
    app.titleDragStart = x;
    app.titleBarHeight = TH;

    x += 10.0f;
    if (app.customTitleBar) {
        draw->AddLine(ImVec2(origin.x + x + 2.0f, origin.y + TH - 6.0f), ImVec2(origin.x + x + 2.0f, origin.y + 6.0f),
                      WithAlpha(pal.border, 120));
        x += 8.0f;
    }

    // Everything from here to the space kept for the caption buttons drags the window.
    app.titleDragEnd = W - 12.0f - app.titleBarRightPad;
    if (app.captionButtonsHook) app.captionButtonsHook(TH);
    ImGui::EndChild();
}

void FillRegion(ImDrawList* draw, ImVec2 min, ImVec2 max, uint32_t colour) {
    if (max.x > min.x && max.y > min.y) draw->AddRectFilled(min, max, colour);
}

// The regions below the title bar, empty until their panels draw into them.
void DrawRegions(const UILayout& layout, ImDrawList* draw) {
    const Palette& pal = GetPalette();
    const ImVec2 o = ImGui::GetWindowPos();
    const float W = layout.displayWidth;
    const float VW = layout.videoWidth;
    const LayoutRows rows = MainWindowRows(layout);

    // Video area, with a line along its right edge.
    FillRegion(draw, ImVec2(o.x, o.y + rows.videoTop), ImVec2(o.x + VW, o.y + rows.toolbarTop), pal.videoBg);
    draw->AddLine(ImVec2(o.x + VW - 1.0f, o.y + rows.videoTop), ImVec2(o.x + VW - 1.0f, o.y + rows.toolbarTop),
                  pal.border);
    // Side panel of the active tab.
    FillRegion(draw, ImVec2(o.x + VW, o.y + rows.videoTop), ImVec2(o.x + W, o.y + rows.toolbarTop), pal.panelBg);
    // Transport strip and toolbar, with lines along its top and bottom.
    const float toolbarBottom = rows.toolbarTop + layout.toolbarHeight;
    FillRegion(draw, ImVec2(o.x, o.y + rows.toolbarTop), ImVec2(o.x + W, o.y + toolbarBottom), pal.transportBg);
    draw->AddLine(ImVec2(o.x, o.y + rows.toolbarTop), ImVec2(o.x + W, o.y + rows.toolbarTop), pal.border);
    draw->AddLine(ImVec2(o.x, o.y + toolbarBottom - 1.0f), ImVec2(o.x + W, o.y + toolbarBottom - 1.0f), pal.border);
    // Timeline, only when the window leaves room for it.
    if (layout.timelineHeight > 0.0f) {
        FillRegion(draw, ImVec2(o.x, o.y + rows.timelineTop), ImVec2(o.x + W, o.y + rows.footerTop), pal.timelineBg);
    }
    // Footer, with a line along its top.
    FillRegion(draw, ImVec2(o.x, o.y + rows.footerTop), ImVec2(o.x + W, o.y + rows.footerTop + layout.footerHeight),
               pal.panelBg);
    draw->AddLine(ImVec2(o.x, o.y + rows.footerTop), ImVec2(o.x + W, o.y + rows.footerTop), pal.border);
}

}  // namespace

void DrawUI() {
    AppState& app = GetAppState();
    ApplyImGuiTheme();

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
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##main", nullptr, flags);
    ImGui::PopStyleVar();

    // Main-window sizes follow the body font; written straight into the style after the theme.
    const float fontSize = ImGui::GetFontSize();
    const LayoutSpacing spacing = MainWindowSpacing(fontSize);
    ImGuiStyle& style = ImGui::GetStyle();
    style.FramePadding = ImVec2(spacing.x, spacing.y);
    style.ItemSpacing = ImVec2(spacing.x, spacing.y);

    UILayoutInputs inputs;
    inputs.displayWidth = io.DisplaySize.x;
    inputs.displayHeight = io.DisplaySize.y;
    inputs.fontSize = fontSize;
    inputs.captionButtons = static_cast<bool>(app.captionButtonsHook);
    // The video player reports a loaded video with a frame texture and its shape here once it exists.
    const UILayout layout = ComputeUILayout(inputs);

    ImDrawList* draw = ImGui::GetWindowDrawList();
    DrawTitleBar(app, layout, draw);
    DrawRegions(layout, draw);
    ImGui::End();
}
