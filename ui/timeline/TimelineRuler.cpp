// The ruler at the top of the track area: work-area and video bands, ticks with timecode labels, the
// In and Out buttons and markers, and its input (scrubbing, marker drags, the deselecting click).

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "picture/VideoPlayer.h"
#include "app/Widgets.h"
#include "ui/timeline/RulerState.h"
#include "ui/timeline/TimecodeState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"

namespace {

constexpr float kRulerHeight = 20.0f;
// No view shows more ticks than this; a step table that cannot space ticks 80 points apart (a view of
// years) would otherwise spin.
constexpr int kMaxTicks = 4096;

void Band(const TimelineFrame& f, float from, float to, float top, float bottom, uint32_t color) {
    const float right = std::max(f.lay.trackLeft, f.lay.trackRight);
    const float left = std::clamp(TimelineTimeToX(*f.app, f.area, from), f.lay.trackLeft, right);
    const float r = std::clamp(TimelineTimeToX(*f.app, f.area, to), f.lay.trackLeft, right);
    if (left < r) f.draw->AddRectFilled(ImVec2(left, top), ImVec2(r, bottom), color);
}

// Ticks every `step` seconds across the view: calls `tick(t, x)` for each one at or after 0 whose x lies
// on the track area.
template <typename Tick>
void ForEachTick(const TimelineFrame& f, float step, Tick&& tick) {
    const AppState& app = *f.app;
    const double first = std::floor(static_cast<double>(app.viewStart) / step);
    const double last = static_cast<double>(app.viewStart) + app.viewDuration;
    for (int i = 0; i < kMaxTicks; ++i) {
        const double t = (first + i) * step;
        if (t > last) break;
        if (t < 0.0) continue;
        const float x = TimelineTimeToX(app, f.area, static_cast<float>(t));
        if (x < f.lay.trackLeft || x > f.lay.trackRight) continue;
        tick(static_cast<float>(t), std::floor(x));
    }
}

void DrawTicks(const TimelineFrame& f, float top, float bottom) {
    const AppState& app = *f.app;
    const float step = RulerStep(f.lay.trackWidth, app.viewDuration);
    char label[32];
    ForEachTick(f, step, [&](float t, float x) {
        f.draw->AddLine(ImVec2(x, top + 8.0f), ImVec2(x, bottom), WithAlpha(ColText(), 0x64));
        FormatTimecode(static_cast<double>(t) + f.project->startTC, f.fps, label, sizeof(label));
        f.draw->AddText(f.smallFont, f.smallSize, ImVec2(x + 2.0f, top), WithAlpha(ColText(), 0x82), label);
    });
    ForEachTick(f, step * 0.25f, [&](float, float x) {
        f.draw->AddLine(ImVec2(x, top + 15.0f), ImVec2(x, bottom), WithAlpha(ColText(), 0x23));
    });
}

// The bracket markers of each set bound whose x lies on the track area.
void DrawMarkers(const TimelineFrame& f, float top, float bottom) {
    const AppState& app = *f.app;
    const uint32_t bar = WithAlpha(ColAccent(), 0xC8);
    const uint32_t tick = WithAlpha(ColAccent(), 0xE6);
    auto onTrack = [&](float x) { return x >= f.lay.trackLeft && x <= f.lay.trackRight; };
    if (app.workAreaIn >= 0.0f) {
        const float x = std::floor(TimelineTimeToX(app, f.area, app.workAreaIn));
        if (onTrack(x)) {
            f.draw->AddRectFilled(ImVec2(x, top), ImVec2(x + 2.0f, bottom), bar);
            f.draw->AddRectFilled(ImVec2(x, top), ImVec2(x + 7.0f, top + 2.0f), tick);
            f.draw->AddRectFilled(ImVec2(x, top), ImVec2(x + 2.0f, top + 7.0f), tick);
        }
    }
    if (app.workAreaOut >= 0.0f) {
        const float x = std::floor(TimelineTimeToX(app, f.area, app.workAreaOut));
        if (onTrack(x)) {
            f.draw->AddRectFilled(ImVec2(x - 2.0f, top), ImVec2(x, bottom), bar);
            f.draw->AddRectFilled(ImVec2(x - 7.0f, top), ImVec2(x, top + 2.0f), tick);
            f.draw->AddRectFilled(ImVec2(x - 2.0f, top), ImVec2(x, top + 7.0f), tick);
        }
    }
}

// "##gIn" and "##gOut" in the label column.
void DrawWorkAreaButtons(TimelineFrame& f, float top) {
    AppState& app = *f.app;
    struct Button {
        const char* id;
        const char* glyph;
        float dx;
        bool set;
    };
    const Button buttons[2] = {{"##gIn", "[", 2.0f, app.workAreaIn >= 0.0f},
                               {"##gOut", "]", 18.0f, app.workAreaOut >= 0.0f}};
    for (int i = 0; i < 2; ++i) {
        const Button& b = buttons[i];
        const ImVec2 pos(f.lay.labelLeft + b.dx, top + 1.0f);
        ImGui::SetCursorScreenPos(pos);
        ImGui::InvisibleButton(b.id, ImVec2(16.0f, 18.0f));
        const bool hovered = ImGui::IsItemHovered();
        // Acts on the press, as the ruler's own presses do.
        const bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
        const uint32_t color = hovered ? ColText() : b.set ? ColTextDim() : WithAlpha(ColTextFaint(), 0x78);
        f.draw->AddText(ImVec2(pos.x + 3.0f, pos.y + 1.0f), color, b.glyph);
        if (clicked) {
            if (i == 0) {
                ClickWorkAreaIn(app);
            } else {
                ClickWorkAreaOut(app);
            }
        }
        if (hovered) {
            if (i == 0) {
                ShowTooltip("%s", b.set ? "Clear In point" : "Set In point at playhead (I)");
            } else {
                ShowTooltip("%s", b.set ? "Clear Out point" : "Set Out point at playhead (O)");
            }
        }
    }
}

void HandleRulerInput(TimelineFrame& f, bool hovered, bool active) {
    AppState& app = *f.app;
    const float mouseX = ImGui::GetIO().MousePos.x;
    if (app.workAreaDrag != 0) {
        // A linked scene takes the work area only in frames holding the project mutex (a build copies the
        // scenes under it); a release waits for such a frame, so that the scene ends where the work area does.
        const bool down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
        if (down) MoveWorkAreaMarker(app, RulerTimeAt(app, f.area, mouseX, f.duration, f.fps));
        if (f.projectLocked) {
            CarryWorkAreaToScene(app, f.project->scenes);
            if (!down) app.workAreaDrag = 0;
        }
    } else if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        switch (RulerPressAt(app, f.area, mouseX)) {
            case RulerPress::DragIn: app.workAreaDrag = 1; break;
            case RulerPress::DragOut: app.workAreaDrag = 2; break;
            case RulerPress::Deselect: ClearSelectionFromRuler(app); break;
        }
    }
    if (active && app.workAreaDrag == 0 && !app.isPlaying) {
        app.playheadTime = RulerTimeAt(app, f.area, mouseX, f.duration, f.fps);
        if (f.player->loaded) SeekVideo(*f.player, app.playheadTime);
    }
    if (hovered && RulerNearMarker(app, f.area, mouseX)) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
}

}  // namespace

void DrawTimelineRuler(TimelineFrame& f) {
    AppState& app = *f.app;
    const float top = f.lay.rulerTop;
    const float bottom = top + kRulerHeight;

    if (WorkAreaIsValid(app)) Band(f, app.workAreaIn, app.workAreaOut, top, bottom, ColWorkAreaBand());
    if (f.player->loaded) {
        Band(f, f.player->startOffset, f.player->startOffset + f.player->durationSec, bottom - 3.0f, bottom, ColVideoBand());
    }

    ImGui::PushFont(f.smallFont);
    if (f.lay.trackUsable) DrawTicks(f, top, bottom);
    if (!f.traceView) DrawWorkAreaButtons(f, top);
    DrawMarkers(f, top, bottom);
    ImGui::PopFont();

    // The hit area; a track area a few points wide takes no input.
    if (f.lay.trackUsable) {
        ImGui::SetCursorScreenPos(ImVec2(f.lay.trackLeft, top));
        ImGui::InvisibleButton("##ruler", ImVec2(f.lay.trackWidth, kRulerHeight));
        HandleRulerInput(f, ImGui::IsItemHovered(), ImGui::IsItemActive());
    } else if (app.workAreaDrag != 0 && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        app.workAreaDrag = 0;
    }

    const float y = f.origin.y + 24.0f;
    f.draw->AddLine(ImVec2(f.lay.labelLeft, y), ImVec2(f.lay.trackRight, y), ColSeparator());
}
