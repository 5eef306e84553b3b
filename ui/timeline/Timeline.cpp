#include "ui/timeline/Timeline.h"

// [SECTION] Frame: lock, layer count, child region, geometry (DrawTimeline)
// [SECTION] Parts: ruler, lanes, tracks, trace view, prompt, overlays, bottom bar (their own files, in this order)

#include <imgui_internal.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "picture/PictureRead.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/DrawListRoom.h"
#include "ui/timeline/EventLaneState.h"
#include "ui/timeline/RulerState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineTracks.h"
#include "app/Fonts.h"

namespace {

int32_t gLayersShown = 0;
TimelineLayout gLastLayout;
// The child region's window as the last timeline frame began it, and the room made in its list since.
ImGuiID gTimelineWindow = 0;
DrawListRoom gRoom;

// Room per layer: a layer in view narrower than a few pixels (most of a large project seen whole) is one
// rectangle of 4 vertices and 6 indices; twice that leaves room for outlines and marks.
constexpr int kRoomVerticesPerLayer = 8;
constexpr int kRoomIndicesPerLayer = 12;
// Written per overlay frame: 64 pages.
constexpr std::size_t kRoomStepBytes = std::size_t{256} << 10;

// What the lanes draw of the events and the event indices in time order, as the last frame holding the
// project mutex took them; kept so that a steady frame allocates nothing.
struct EventViews {
    std::vector<LaneEventView> events;
    std::vector<int32_t> timeOrder;
};

EventViews& EventViewBuffers() {
    static EventViews views;
    return views;
}

}  // namespace

void TakeTimelineEventViews(TimelineFrame& f) {
    EventViews& views = EventViewBuffers();
    TakeLaneEventViews(f.project->events, views.events);
    SortEventsByTime(views.events, views.timeOrder);
    ++f.eventViewTakes;
}

void MakeTimelineRoomForLayers(Project& project) {
    ImGuiWindow* window = gTimelineWindow != 0 ? ImGui::FindWindowByID(gTimelineWindow) : nullptr;
    if (window == nullptr || window->DrawList == nullptr) return;
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // All of them: a frame may count layers it does not draw (those whose blocks are not rendered yet).
    const int layers = static_cast<int>(project.results.size());
    lock.unlock();
    MakeDrawListRoom(*window->DrawList, layers * kRoomVerticesPerLayer, layers * kRoomIndicesPerLayer, kRoomStepBytes,
                     gRoom);
}

int32_t TimelineLayersShownLastFrame() { return gLayersShown; }

const TimelineLayout& TimelineLayoutOfLastFrame() { return gLastLayout; }

// [SECTION] Frame: lock, layer count, child region, geometry (DrawTimeline)

void DrawTimeline(ImDrawList* draw, const UILayout& layout) {
    // A window too small for a timeline gets none; the footer then follows the toolbar directly.
    if (layout.timelineHeight <= 0.0f) return;
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();

    // 1-3. The layers this frame may show, the project mutex (tried once, held to the end) and whether
    // layers may be edited while a job runs.
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    const bool busy = app.busyJob.busy.load();
    LayerCountInputs counts;
    counts.incremental = busy && app.busyJob.incremental;
    counts.liveOnTimeline = busy && app.busyJob.liveOnTimeline;
    counts.publishedLayers = project.stableLayerCount.load();
    counts.renderedLayers = engine.renderedCount.load();
    counts.projectLocked = lock.owns_lock();
    counts.layerCount = counts.projectLocked ? static_cast<int32_t>(project.results.size()) : 0;

    TimelineFrame f;
    f.app = &app;
    f.project = &project;
    f.player = &GetVideoPlayer();
    f.projectLocked = counts.projectLocked;
    // The build sets the results flag under the project mutex: a frame without it keeps last frame's.
    static bool hasResults = false;
    if (f.projectLocked) hasResults = project.hasResults;
    f.hasResults = hasResults;
    f.visibleLayers = VisibleLayerCount(counts);
    f.layersEditable = !busy || (app.busyJob.liveOnTimeline && !app.busyJob.incremental);
    gLayersShown = f.visibleLayers;

    // 4. The child region at the timeline's top, the full width.
    const ImVec2 windowPos = ImGui::GetWindowPos();
    const LayoutRows rows = MainWindowRows(layout);
    f.origin = ImVec2(windowPos.x, windowPos.y + rows.timelineTop);
    f.width = layout.displayWidth;
    f.height = layout.timelineHeight;
    ImGui::SetCursorScreenPos(f.origin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##timeline", ImVec2(f.width, f.height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    f.draw = ImGui::GetWindowDrawList();
    gTimelineWindow = ImGui::GetCurrentWindow()->ID;

    // 5. Label column, track area, lane stack, frame rate, trace view.
    f.smallFont = app.fontSmall ? app.fontSmall : ImGui::GetFont();
    f.smallSize = app.fontSmall ? FontPointSize(app.fontSmall) : ImGui::GetFontSize();
    const float scenesWidth = MeasureText(f.smallFont, f.smallSize * 0.9f, "Scenes").x;
    const float glyphWidth = ImGui::CalcTextSize(kGlyphSceneLink).x;
    // The events as this frame draws them: taken now when it holds the project mutex (a build writes the
    // events under it), else as last taken.
    EventViews& views = EventViewBuffers();
    f.events = &views.events;
    f.timeOrder = &views.timeOrder;
    if (f.projectLocked) TakeTimelineEventViews(f);
    // A running read counts too: its live preview is part of the trace view.
    f.traceView = app.sidePanelTab == kTabTrace && (TraceResultValid(app) || !app.markerSuggestions.empty() ||
                                                    app.pictureReadRunning.load(std::memory_order_acquire));
    f.expanded = EventLaneShownExpanded(app.eventLaneExpanded, f.traceView, views.events.size());
    f.duration = project.totalDuration;
    f.fps = TimelineFrameRate(project.fps);

    TimelineLayoutInputs in;
    in.originX = f.origin.x;
    in.originY = f.origin.y;
    in.width = f.width;
    in.height = f.height;
    in.labelColumnWidth = TimelineLabelColumnWidth(scenesWidth, glyphWidth);
    in.sceneLaneHeight = SceneLaneHeight(f.smallSize);
    in.laneMode = app.timelineLaneMode;
    in.eventLaneExpanded = f.expanded;
    f.lay = ComputeTimelineLayout(in);
    f.area.left = f.lay.trackLeft;
    f.area.width = f.lay.trackWidth;
    gLastLayout = f.lay;

    // 6. Draw mode ends by itself without exactly one selected event.
    EndDrawModeUnlessSingleSelection(app);

    // 7. Panel and track area, into the window's list: below everything the child region draws.
    const ImVec2 end(f.origin.x + f.width, f.origin.y + f.height);
    ImDrawList* back = draw ? draw : f.draw;
    back->AddRectFilled(f.origin, end, ColPanelBg());
    back->AddRectFilled(ImVec2(f.lay.trackLeft, f.origin.y), ImVec2(f.lay.trackRight, end.y), ColTrackAreaBg());

    // 8-11. The parts, each in its own file.
    DrawTimelineRuler(f);
    DrawTimelineLanes(f);
    DrawTimelineTracks(f);
    DrawTimelineTraceView(f);
    DrawEmptyTimelinePrompt(f);
    DrawTimelineOverlays(f);
    DrawTimelineBottomBar(f);

    // 12. Claim the panel's size, end the child region; the mutex goes with `lock`.
    ImGui::SetCursorScreenPos(f.origin);
    ImGui::Dummy(ImVec2(f.width, f.height));
    ImGui::EndChild();
    // The footer follows directly below, without the item spacing a child leaves after it.
    ImGui::SetCursorScreenPos(ImVec2(f.origin.x, end.y));
}
