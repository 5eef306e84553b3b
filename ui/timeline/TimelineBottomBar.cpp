// The bottom bar of the timeline: the scroll bar "##hscroll", the lane-mode button, "##zout", "##zin"
// and "##fit" (Audio Focus, or the drawn event's extent in draw mode), with the draw-mode button "##draw"
// left of the lane-mode button.

#include <algorithm>

#include "app/AppState.h"
#include "app/Widgets.h"
#include "model/Project.h"
#include "ui/timeline/CurveDrawState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"

namespace {

constexpr float kBarHeight = 22.0f;
constexpr const char* kPencil = "\xEF\x8C\x83";     // U+F303
constexpr const char* kZoomIn = "\xEF\x80\x8E";     // U+F00E
constexpr const char* kExpand = "\xEF\x81\xA5";     // U+F065
constexpr int32_t kCommandAudioFocus = 16;
constexpr const char* kLaneModeLabels[3] = {"Tracks##laneMode", "Curves##laneMode", "Curves+##laneMode"};

// The thumb is only painted; the drag is taken by an invisible button over the whole groove, so
// pulling anywhere on it scrolls by the mouse movement of the frame.
void DrawScrollBar(TimelineFrame& f, float width) {
    AppState& app = *f.app;
    const float left = f.lay.trackLeft;
    const float top = f.lay.barTop;
    f.draw->AddRectFilled(ImVec2(left, top + 2.0f), ImVec2(left + width, top + 16.0f), WithAlpha(ColFrameBg(), 0x50), 4.0f);
    const float duration = f.duration;
    if (duration > 0.0f && duration > app.viewDuration) {
        // With a width of 1000 and a duration of 100 s, a 10 s view gives a thumb of 100 pixels; a
        // 1 s view would give 10, raised to 20 so that it can still be seen.
        const float w = std::max(app.viewDuration / duration * width, 20.0f);
        // The raised width needs this limit: at viewStart 99 the 20 pixel thumb would start at 990
        // and end past the groove, so it starts at 980.
        const float x = std::min(left + app.viewStart / duration * width, left + width - w);
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        const bool over = mouse.x >= x && mouse.x <= x + w && mouse.y >= top + 2.0f && mouse.y <= top + 16.0f;
        f.draw->AddRectFilled(ImVec2(x, top + 3.0f), ImVec2(x + w, top + 15.0f),
                              over ? WithAlpha(ColTextDim(), 0xA0) : WithAlpha(ColTextFaint(), 0x78), 4.0f);
    }
    if (!f.lay.trackUsable) return;
    ImGui::SetCursorScreenPos(ImVec2(left, top + 2.0f));
    ImGui::InvisibleButton("##hscroll", ImVec2(width, 14.0f));
    if (ImGui::IsItemActive()) ScrollTimelineView(app, ImGui::GetIO().MouseDelta.x, width, duration);
}

// "##draw": enters or leaves draw mode; disabled while drawing is not possible and draw mode is off.
void DrawDrawModeButton(TimelineFrame& f, float width, float h) {
    AppState& app = *f.app;
    const bool on = app.drawMode;  // the click below may change it
    // The primary event's kind as the lanes draw it; entering reads the selected events' extent, so a
    // click that enters counts only in a frame that holds the project.
    const int32_t i = app.primaryEventIndex;
    // The index is checked against the views, which a frame without the mutex keeps from an
    // earlier one, so their count may differ from the project's.
    const int32_t shape = i >= 0 && i < static_cast<int32_t>(f.events->size()) ? (*f.events)[static_cast<size_t>(i)].shape : -1;
    // Draw mode that is on keeps the button enabled, so it can be left even when entering would
    // not be possible.
    const bool disabled = !on && !DrawModePossible(app, shape);
    if (on) ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.18f, 0.25f, 0.35f, 1.0f));
    if (disabled) ImGui::BeginDisabled();
    if (ImGui::Button("\xEF\x8C\x83##draw", ImVec2(width, h)) && (on || f.projectLocked)) ToggleDrawMode(app, *f.project);
    if (disabled) ImGui::EndDisabled();
    // Tests the value from before the click, as the push did; app.drawMode may have changed since,
    // and the style stack would no longer balance.
    if (on) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", DrawButtonTooltip(app, shape));
}

}  // namespace

void DrawTimelineBottomBar(TimelineFrame& f) {
    AppState& app = *f.app;
    ImFont* font = f.smallFont;
    const float size = f.smallSize;
    const float h = std::max(1.3f * size, 18.0f);
    const float margin = 1.2f * size;
    const float drawWidth = margin + MeasureText(font, size, kPencil).x;
    // Measured from one fixed label so the button keeps its width as the mode changes.
    const float laneWidth = margin + MeasureText(font, size, "Curves+").x;
    const float zoomWidth = margin + MeasureText(font, size, kZoomIn).x;
    const float fitWidth = margin + MeasureText(font, size, kExpand).x;
    const float buttons = drawWidth + 4.0f + laneWidth + 4.0f + 2.0f * zoomWidth + 2.0f + 2.0f + fitWidth;
    // Whatever the buttons leave: a track of 1000 with 200 of buttons gives 794, and the buttons
    // then start at 800 and end at the track's right edge. The minimum of 1 is there because ImGui
    // does not accept an invisible button of zero width.
    const float scrollWidth = std::max(f.lay.trackWidth - buttons - 6.0f, 1.0f);
    const float buttonsTop = f.lay.barTop + (kBarHeight - h) * 0.5f;

    DrawScrollBar(f, scrollWidth);

    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(ColFrameBgAlt()));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.10f, 0.12f, 0.16f, 1.0f));
    auto place = [&](float x) { ImGui::SetCursorScreenPos(ImVec2(x, buttonsTop)); };
    float x = f.lay.trackLeft + scrollWidth + 6.0f;
    place(x);
    if (f.traceView) {
        // Without the first two buttons the position is worked out from the right edge, so the
        // zoom and fit buttons stay where the full row has them.
        x = f.lay.trackLeft + f.lay.trackWidth - (2.0f * zoomWidth + 2.0f + 2.0f + fitWidth);
    } else {
        DrawDrawModeButton(f, drawWidth, h);
        x += drawWidth + 4.0f;
        place(x);
        if (ImGui::Button(kLaneModeLabels[std::clamp(app.timelineLaneMode, 0, 2)], ImVec2(laneWidth, h))) {
            app.timelineLaneMode = (app.timelineLaneMode + 1) % 3;
        }
        x += laneWidth + 4.0f;
    }
    const float duration = f.duration;
    place(x);
    if (ImGui::Button("\xEF\x80\x90##zout", ImVec2(zoomWidth, h))) {
        ZoomTimelineAbout(app, 1.4f, app.viewStart + 0.5f * app.viewDuration, duration);
    }
    x += zoomWidth + 2.0f;
    place(x);
    if (ImGui::Button("\xEF\x80\x8E##zin", ImVec2(zoomWidth, h))) {
        ZoomTimelineAbout(app, 0.7f, app.viewStart + 0.5f * app.viewDuration, duration);
    }
    x += zoomWidth + 2.0f;
    place(x);
    if (ImGui::Button("\xEF\x81\xA5##fit", ImVec2(fitWidth, h))) {
        if (app.drawMode && app.drawModeSavedViewValid) {
            FitViewToDrawnEvent(app, duration);
        } else {
            // Outside draw mode the button only posts the command; nothing is zoomed here.
            app.pendingCommand.store(kCommandAudioFocus);
        }
    }
    if (ImGui::IsItemHovered()) {
        ShowTooltip("%s", app.audioFocusActive ? "Exit Audio Focus (A)" : "Audio Focus \xE2\x80\x94 zoom to selected event (A)");
    }
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
}
