// What lies over the lanes and behind their controls: the empty-timeline prompt with its Library link,
// the work-area shading, the scene brackets with the press that drags the selected scene's edge, the
// playhead line, the seek strip "##seek" and the timeline zone "##tlzone"
// (wheel zoom, middle-button pan; "##traceBlock" in the trace view), and the view following the playhead
// while playing.

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "ui/timeline/EventLaneState.h"
#include "ui/timeline/RulerState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineTracks.h"
#include "app/Fonts.h"

namespace {

// The three pieces of the second line when no library is in use; the middle one links to the Library tab.
constexpr const char* kLibraryBefore = "Add a folder of your sounds in  ";
constexpr const char* kLibraryWord = "Library";
constexpr const char* kLibraryAfter = "  to build this.";

void DrawLibraryLine(TimelineFrame& f, float cx, float top) {
    AppState& app = *f.app;
    ImFont* font = f.smallFont;
    const float size = f.smallSize;
    const float before = MeasureText(font, size, kLibraryBefore).x;
    const ImVec2 word = MeasureText(font, size, kLibraryWord);
    const float after = MeasureText(font, size, kLibraryAfter).x;
    float x = cx - (before + word.x + after) * 0.5f;
    f.draw->AddText(font, size, ImVec2(x, top), ColTextFaint(), kLibraryBefore);
    x += before;
    uint32_t wordColor = ColTextFaint();
    if (app.sidePanelTab != kTabLibrary) {
        ImGui::SetCursorScreenPos(ImVec2(x, top));
        if (ImGui::InvisibleButton("##liblink", word)) app.sidePanelTab = kTabLibrary;
        const bool hovered = ImGui::IsItemHovered();
        wordColor = hovered ? ColAccentBright() : ColAccent();
        if (hovered) {
            f.draw->AddLine(ImVec2(x, top + word.y - 0.5f), ImVec2(x + word.x, top + word.y - 0.5f),
                            WithAlpha(ColAccentBright(), 0xA0), 1.0f);
        }
    }
    f.draw->AddText(font, size, ImVec2(x, top), wordColor, kLibraryWord);
    f.draw->AddText(font, size, ImVec2(x + word.x, top), ColTextFaint(), kLibraryAfter);
}

void Shade(const TimelineFrame& f, float from, float to) {
    if (from < to) {
        f.draw->AddRectFilled(ImVec2(from, f.lay.eventTop), ImVec2(to, f.lay.barTop), WithAlpha(ColTrackAreaBg(), 0x80));
    }
}

// Scene brackets from the ruler to the bottom bar: an opening bracket at each In, a closing one at each
// Out; the selected scene's in the accent colour.
void DrawSceneBrackets(const TimelineFrame& f) {
    const AppState& app = *f.app;
    const float top = f.lay.rulerTop;
    const float bottom = f.lay.barTop;
    ImDrawList* d = f.draw;
    for (size_t i = 0; i < f.project->scenes.size(); ++i) {
        const Scene& s = f.project->scenes[i];
        const bool selected = static_cast<int32_t>(i) == app.selectedScene;
        const uint32_t tick = selected ? WithAlpha(ColAccent(), 0xB4) : WithAlpha(ColAccentDark(), 0x78);
        const uint32_t bar = selected ? WithAlpha(ColAccent(), 0x8C) : WithAlpha(ColAccentDark(), 0x50);
        const float xIn = std::floor(TimelineTimeToX(app, f.area, s.inTime));
        if (xIn >= f.lay.trackLeft && xIn <= f.lay.trackRight) {
            d->AddRectFilled(ImVec2(xIn, top), ImVec2(xIn + 2.0f, bottom), bar);
            d->AddRectFilled(ImVec2(xIn, top), ImVec2(xIn + 7.0f, top + 2.0f), tick);
            d->AddRectFilled(ImVec2(xIn, top), ImVec2(xIn + 2.0f, top + 7.0f), tick);
            d->AddRectFilled(ImVec2(xIn, bottom - 2.0f), ImVec2(xIn + 7.0f, bottom), tick);
            d->AddRectFilled(ImVec2(xIn, bottom - 7.0f), ImVec2(xIn + 2.0f, bottom), tick);
        }
        const float xOut = std::floor(TimelineTimeToX(app, f.area, s.outTime));
        if (xOut >= f.lay.trackLeft && xOut <= f.lay.trackRight) {
            d->AddRectFilled(ImVec2(xOut - 2.0f, top), ImVec2(xOut, bottom), bar);
            d->AddRectFilled(ImVec2(xOut - 7.0f, top), ImVec2(xOut, top + 2.0f), tick);
            d->AddRectFilled(ImVec2(xOut - 2.0f, top), ImVec2(xOut, top + 7.0f), tick);
            d->AddRectFilled(ImVec2(xOut - 7.0f, bottom - 2.0f), ImVec2(xOut, bottom), tick);
            d->AddRectFilled(ImVec2(xOut - 2.0f, bottom - 7.0f), ImVec2(xOut, bottom), tick);
        }
    }
}

// A press within 6 points of the selected scene's edge anywhere between the ruler and the bottom bar
// drags that edge (the scene lane runs the drag). A marker drag the ruler began in this press wins.
void PressSceneEdge(const TimelineFrame& f) {
    const AppState& app = *f.app;
    if (SceneEdgeDragRunning() || f.traceView || app.workAreaDrag != 0) return;
    if (app.selectedScene < 0 || app.selectedScene >= static_cast<int32_t>(f.project->scenes.size())) return;
    const ImVec2 m = ImGui::GetIO().MousePos;
    if (m.y < f.lay.rulerTop || m.y > f.lay.barTop) return;
    // Not through a popup or another window lying over the panel.
    if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) return;
    const Scene& s = f.project->scenes[static_cast<size_t>(app.selectedScene)];
    const bool nearIn = std::fabs(m.x - TimelineTimeToX(app, f.area, s.inTime)) < 6.0f;
    const bool nearOut = std::fabs(m.x - TimelineTimeToX(app, f.area, s.outTime)) < 6.0f;
    if (!nearIn && !nearOut) return;
    // The scene lane answers its own presses (its edge grab is 5 points; a press there on a block acts on the
    // block), so a press there must not also start a drag.
    const bool inSceneLane = m.y >= f.lay.sceneTop && m.y < f.lay.sceneTop + f.lay.sceneHeight;
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !inSceneLane) {
        StartSceneEdgeDrag(app.selectedScene, nearIn ? 0 : 1);
    } else {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }
}

// While sound files dragged from outside hover over the window but over neither side-panel drop area, the
// playhead shows where they would land: a pulsing marker labelled "  Clips", or "  Bed" where the drop
// makes a Bed (with Alt, or over a scene, whose Bed it becomes; the scene lane is drawn before this).
bool DrawDropMarker(const TimelineFrame& f, float x, float top) {
    const AppState& app = *f.app;
    if (!app.dragHasAudio || app.paletteDropZoneHovered || app.eventDropZoneHovered) return false;
    const bool bed = app.dragAltHeld || app.sceneDropTarget >= 0;
    const uint32_t c = bed ? EventKindColor(kKindBed, 0xFF) : ColDropMarker();
    const float p = static_cast<float>(std::sin(ImGui::GetTime() * 4.0)) * 0.4f + 0.6f;
    ImDrawList* d = f.draw;
    const float bottom = f.lay.barTop;
    d->AddRectFilled(ImVec2(x - 6.0f, top), ImVec2(x + 6.0f, bottom), WithAlpha(c, static_cast<int32_t>(p * 40.0f)));
    d->AddRectFilled(ImVec2(x - 2.0f, top), ImVec2(x + 2.0f, bottom), WithAlpha(c, static_cast<int32_t>(p * 40.0f) + 20));
    d->AddLine(ImVec2(x, top), ImVec2(x, bottom), WithAlpha(c, static_cast<int32_t>(p * 200.0f)), 2.0f);
    d->AddTriangleFilled(ImVec2(x - 6.0f, top), ImVec2(x + 6.0f, top), ImVec2(x, top + 7.0f),
                         WithAlpha(c, static_cast<int32_t>(p * 220.0f)));
    const char* label = bed ? "\xEF\x80\xB9  Bed" : "\xEF\x91\xB8  Clips";  // U+F039, U+F478
    const ImVec2 ts = MeasureText(f.smallFont, f.smallSize, label);
    d->AddRectFilled(ImVec2(x + 6.0f, top + 2.0f), ImVec2(x + 14.0f + ts.x, top + 6.0f + ts.y),
                     WithAlpha(ColPopupBg(), 0xDC), 4.0f);
    d->AddText(f.smallFont, f.smallSize, ImVec2(x + 10.0f, top + 4.0f), WithAlpha(c, 0xFF), label);
    return true;
}

void DrawPlayhead(const TimelineFrame& f) {
    const float at = TimelineTimeToX(*f.app, f.area, f.app->playheadTime);
    if (!(at >= f.lay.trackLeft && at <= f.lay.trackRight)) return;
    const float x = std::floor(at);  // whole points: AddLine adds the half pixel that makes a line crisp
    const float top = f.origin.y + 2.0f;
    if (DrawDropMarker(f, x, top)) return;
    f.draw->AddRectFilled(ImVec2(x - 1.0f, top), ImVec2(x + 1.0f, f.lay.barTop), WithAlpha(ColPlayhead(), 15));
    f.draw->AddLine(ImVec2(x, top), ImVec2(x, f.lay.barTop), ColPlayhead(), 1.0f);
    f.draw->AddTriangleFilled(ImVec2(x - 4.0f, top), ImVec2(x + 4.0f, top), ImVec2(x, top + 5.0f), ColPlayhead());
}

}  // namespace

void DrawEmptyTimelinePrompt(TimelineFrame& f) {
    // Looked up once: GetLibraryManager makes sure of its helpers' caches on every call, which allocates.
    static const LibraryManager& libraries = GetLibraryManager();
    const EmptyTimelinePrompt prompt = ChooseEmptyTimelinePrompt(f.hasResults, f.traceView, f.expanded,
                                                                 f.events->size(), libraries.libraries.size());
    if (prompt == EmptyTimelinePrompt::None) return;
    const char* first = "Ready to build.";
    const char* second = "Press Build to build the sounds.";
    if (prompt == EmptyTimelinePrompt::NoEvents) {
        first = "No events yet.";
        second = "Add events to the timeline, then press Build.";
    } else if (prompt == EmptyTimelinePrompt::NoLibrary) {
        first = "Nothing to build yet.";
        second = nullptr;
    }
    ImFont* medium = f.app->fontMedium ? f.app->fontMedium : ImGui::GetFont();
    const float mediumSize = f.app->fontMedium ? FontPointSize(f.app->fontMedium) : ImGui::GetFontSize();
    const ImVec2 firstSize = MeasureText(medium, mediumSize, first);
    const float secondHeight = MeasureText(f.smallFont, f.smallSize, second ? second : kLibraryWord).y;
    const float cx = f.lay.trackLeft + f.lay.trackWidth * 0.5f;
    const float cy = f.lay.trackRegionTop + f.lay.trackRegionHeight * 0.5f;
    const float top = cy - (firstSize.y + 4.0f + secondHeight) * 0.5f;
    f.draw->AddText(medium, mediumSize, ImVec2(cx - firstSize.x * 0.5f, top), ColTextDim(), first);
    const float secondTop = top + firstSize.y + 4.0f;
    if (second) {
        const float width = MeasureText(f.smallFont, f.smallSize, second).x;
        f.draw->AddText(f.smallFont, f.smallSize, ImVec2(cx - width * 0.5f, secondTop), ColTextFaint(), second);
    } else {
        DrawLibraryLine(f, cx, secondTop);
    }
}

void DrawTimelineOverlays(TimelineFrame& f) {
    AppState& app = *f.app;
    const float x0 = f.lay.trackLeft;
    const float x1 = f.lay.trackRight;

    DrawTrackMarquee(f);
    // Work-area shading outside In..Out, from the event lane down to the bottom bar.
    if (WorkAreaIsValid(app)) {
        const float xIn = std::clamp(TimelineTimeToX(app, f.area, app.workAreaIn), x0, x1);
        const float xOut = std::clamp(TimelineTimeToX(app, f.area, app.workAreaOut), x0, x1);
        if (xIn > x0) Shade(f, x0, xIn);
        if (xOut < x1) Shade(f, xOut, x1);
    }
    DrawSceneBrackets(f);
    if (f.lay.trackUsable) PressSceneEdge(f);
    DrawPlayhead(f);

    if (f.lay.trackUsable) {
        const ImGuiIO& io = ImGui::GetIO();
        // The seek strip: the ruler, submitted earlier at the same place, takes the pointer first.
        ImGui::SetCursorScreenPos(ImVec2(x0, f.origin.y));
        ImGui::InvisibleButton("##seek", ImVec2(f.lay.trackWidth, 20.0f));
        if (ImGui::IsItemActive() && !app.isPlaying) {
            app.playheadTime = RulerTimeAt(app, f.area, io.MousePos.x, f.duration, f.fps);
        }
        // The timeline zone lies behind every lane control: it gets the pointer only where none is. In
        // the trace view the trace block takes its place and only zooms and pans.
        const float zoneHeight = f.height - 22.0f;
        if (zoneHeight >= 1.0f) {
            ImGui::SetCursorScreenPos(ImVec2(x0, f.origin.y));
            ImGui::InvisibleButton(f.traceView ? "##traceBlock" : "##tlzone", ImVec2(f.lay.trackWidth, zoneHeight));
            const bool zoneHovered = ImGui::IsItemHovered();
            if (!f.traceView) HandleTrackZone(f, zoneHovered);
            if (zoneHovered) {
                if (std::fabs(io.MouseWheel) > 0.01f) {
                    const float anchor = TimelineXToTime(app, f.area, io.MousePos.x);
                    ZoomTimelineAbout(app, io.MouseWheel > 0.0f ? 0.85f : 1.18f, anchor, f.duration);
                }
                if (ImGui::IsMouseDragging(ImGuiMouseButton_Middle)) {
                    PanTimelineView(app, io.MouseDelta.x, f.lay.trackWidth, f.duration, !f.traceView);
                }
            }
        }
    }
    FollowPlayhead(app, f.duration);
}
