// The event lane's hit area "##markerlane": presses, drags, the resize and refusal cursors, the context
// menu and the end of a lane marquee. Runs after the lane's rows are packed and before it is drawn; the
// rules live in EventLaneEditState.

#include <imgui.h>

#include <algorithm>

#include "app/AppState.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "ui/timeline/EventContextMenu.h"
#include "ui/timeline/EventLaneEditState.h"
#include "ui/timeline/TimelinePanel.h"

namespace {

// The lane set timelineDragActive for its own move or resize and must reset it when that ends.
bool gLaneDragShown = false;

void ShowRefusal(const char* text) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_NotAllowed);
    ShowTooltip("%s", text);
}

void ShowLaneDrag(AppState& app, int32_t event) {
    app.timelineDragActive = true;
    app.dragEventIndex = event;
    gLaneDragShown = true;
}

}  // namespace

void HandleEventLaneInput(TimelineFrame& f, const EventLaneRows& rows) {
    if (f.traceView) return;
    AppState& app = *f.app;
    Project& project = *f.project;
    ImGui::SetCursorScreenPos(ImVec2(f.lay.trackLeft, rows.top));
    ImGui::InvisibleButton("##markerlane", ImVec2(std::max(f.lay.trackWidth, 1.0f), std::max(rows.height, 1.0f)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    const ImGuiIO& io = ImGui::GetIO();

    LanePointer p;
    p.area = f.area;
    p.x = io.MousePos.x;
    if (f.expanded && rows.rowOf != nullptr && rows.rowHeight > 0.0f) {
        p.rowOf = rows.rowOf;
        p.row = static_cast<int32_t>((io.MousePos.y - rows.top) / rows.rowHeight);
    }

    // 1. The resize cursor over a handle while no gesture runs.
    if (hovered && app.laneResizeEvent < 0 && !app.laneMoveArmed && f.projectLocked &&
        AnyResizeHandleUnder(app, project.events, p)) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }
    // 2-3. Presses. Changing events needs the project mutex, which this frame may not hold.
    if (hovered && f.projectLocked && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        LaneModifiers mods;
        mods.shift = io.KeyShift;
        mods.ctrl = io.KeyCtrl;
        mods.alt = io.KeyAlt;
        LaneLeftPress(app, project, *f.timeOrder, p, io.MousePos.y, mods);
    }
    if (hovered && f.projectLocked && ImGui::IsMouseClicked(ImGuiMouseButton_Right) &&
        LaneRightPress(app, project, p, io.KeyAlt)) {
        ImGui::OpenPopup("##tlEventCtx");
    }
    // 4. The menu; after it removed layers the frame shows no more than there are.
    if (DrawEventContextMenu("##tlEventCtx", f.projectLocked)) {
        f.visibleLayers = std::min(f.visibleLayers, static_cast<int32_t>(project.results.size()));
        // The menu removed or added events after this frame took its views: the lanes go on to draw the
        // list as it is now (the views' indices no longer name the same events).
        if (f.projectLocked) TakeTimelineEventViews(f);
    }
    // 5. The held button drives the gesture.
    if (held) {
        if (app.marqueeActive) {
            app.marqueeEndX = io.MousePos.x;
            app.marqueeEndY = io.MousePos.y;
        }
        if (!f.projectLocked) return;  // the gesture waits for a frame that holds the project
        const float pointerTime = TimelineXToTime(app, f.area, io.MousePos.x);
        if (app.laneResizeEvent >= 0) {
            const LaneStep step = LaneResizeStep(app, project, f.player, pointerTime);
            if (step == LaneStep::Refused) {
                ShowRefusal("Linked to scene \xE2\x80\x94 unlink to resize");
            } else if (step == LaneStep::Applied) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
                ShowLaneDrag(app, app.laneResizeEvent);
            }
        } else if (app.laneMoveArmed) {
            const LaneStep step = LaneMoveStep(app, project, GetAudioEngine(), f.player, f.area, io.MousePos.x);
            if (step == LaneStep::Refused) {
                ShowRefusal("Linked to scene \xE2\x80\x94 unlink to move");
            } else if (step == LaneStep::Applied) {
                ShowLaneDrag(app, app.primaryEventIndex);
            }
        }
        return;
    }
    // 6. Not held: a lane marquee ends and every gesture field rests. The marquee selects from the events,
    // so its end waits for a frame that holds the project.
    if (app.marqueeActive && app.marqueeMode == 0) {
        if (!f.projectLocked) return;
        EndLaneMarquee(app, project.events, f.area, io.KeyAlt);
    }
    ResetLaneGesture(app);
    if (gLaneDragShown) {
        app.timelineDragActive = false;
        app.dragEventIndex = -1;
        gLaneDragShown = false;
    }
}
