// The lane stack below the ruler: the scene lane's place, the event lane (row packing, two drawing
// passes, the marquee band, the "Events" label with its expand chevron) and the weight and intensity
// lanes' places. The scene and curve lanes' contents are drawn by their own parts.

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/AppState.h"
#include "app/Widgets.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "ui/timeline/EventLaneState.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"

namespace {

// Row of each event and the rows' ends, reused from frame to frame.
struct PackBuffers {
    std::vector<int32_t> rowOf;
    std::vector<float> rowEnds;
};

PackBuffers& Buffers() {
    static PackBuffers buffers;
    return buffers;
}

EventLaneFrameInfo gLaneInfo;

// FNV-1a over a name and its terminating zero, so that names run together still hash apart.
uint64_t HashName(uint64_t hash, const char* name) {
    for (const char* c = name;; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
        if (*c == '\0') return hash;
    }
}

void Separator(const TimelineFrame& f, float y, uint32_t color) {
    f.draw->AddLine(ImVec2(f.lay.labelLeft, y), ImVec2(f.lay.trackRight, y), color);
}

// A lane name in the label column, vertically centred on the lane (or 4 points below its top).
ImVec2 LaneLabel(const TimelineFrame& f, const char* text, float top, float height, bool atTop) {
    const ImVec2 size = MeasureText(f.smallFont, f.smallSize, text);
    const ImVec2 pos(f.lay.labelLeft + 4.0f, atTop ? top + 4.0f : top + (height - size.y) * 0.5f);
    f.draw->AddText(f.smallFont, f.smallSize, pos, ColTextDim(), text);
    return pos;
}

struct LaneGeometry {
    float top = 0.0f;
    float height = 24.0f;
    int32_t rows = 1;
    float rowHeight = 24.0f;
};

// The name of the label of event `index`: worked out from the event in a frame that holds the project
// mutex and kept in its view, which is all a frame without the mutex has (no name when none was drawn).
const char* LabelName(const TimelineFrame& f, int32_t index, LaneEventView& v) {
    if (!v.named && f.projectLocked) {
        const Event& e = std::as_const(f.project->events)[static_cast<size_t>(index)];
        // A plain copy: the expanded lane names every event in view, in every frame.
        const char* name = EventDisplayName(*f.project, e);
        const size_t length = std::min(std::strlen(name), sizeof(v.name) - 1);
        std::memcpy(v.name, name, length);
        v.name[length] = '\0';
        v.named = true;
    }
    return v.named ? v.name : nullptr;
}

// One event of a drawing pass, from its view; `lastLabelEnd` carries the label suppression of the
// collapsed lane.
void DrawEvent(const TimelineFrame& f, const LaneGeometry& lane, int32_t index, bool selected, float& lastLabelEnd) {
    const AppState& app = *f.app;
    LaneEventView& e = (*f.events)[static_cast<size_t>(index)];
    const float bodyStart = e.time - e.syncOffset;
    float xa = TimelineTimeToX(app, f.area, bodyStart);
    float xb = TimelineTimeToX(app, f.area, bodyStart + e.duration);
    const float xs = TimelineTimeToX(app, f.area, e.time);
    if (xb < f.lay.trackLeft || xa > f.lay.trackRight) return;
    xa = std::max(xa, f.lay.trackLeft);
    xb = std::min(xb, f.lay.trackRight);
    ++gLaneInfo.bodies;

    const bool expanded = f.expanded;
    float y0 = lane.top;
    float y1 = lane.top + 24.0f;
    if (expanded) {
        y0 = lane.top + static_cast<float>(Buffers().rowOf[static_cast<size_t>(index)]) * lane.rowHeight;
        y1 = y0 + std::max(lane.rowHeight - 1.0f, 2.0f);
    }
    const uint32_t kind = EventKindColor(e.shape, 200);
    ImDrawList* d = f.draw;

    const uint32_t body = e.muted ? WithAlpha(ColMutedEvent(), EventBodyAlpha(true, selected, expanded))
                                  : WithAlpha(kind, EventBodyAlpha(false, selected, expanded));
    d->AddRectFilled(ImVec2(xa, y0), ImVec2(xb, y1), body);
    if (expanded && selected && !e.muted) d->AddRect(ImVec2(xa, y0), ImVec2(xb, y1), WithAlpha(kind, 0xEB), 2.0f, 0, 1.5f);
    if (e.syncOffset > 0.0f && xa < xs) d->AddRectFilled(ImVec2(xa, y0), ImVec2(std::min(xb, xs), y1), WithAlpha(kind, 0x08));
    if (!e.muted) d->AddLine(ImVec2(xb, y0), ImVec2(xb, y1), WithAlpha(kind, selected ? 0x64 : 0x14), 2.0f);

    if (xs < f.lay.trackLeft || xs > f.lay.trackRight) return;
    uint32_t sync = WithAlpha(kind, expanded ? 0xD2 : 0x64);
    if (e.muted) {
        sync = IM_COL32(100, 100, 100, 0x64);
    } else if (selected) {
        sync = WithAlpha(kind, 0xFF);
    }
    d->AddLine(ImVec2(xs, y0), ImVec2(xs, y1), sync, 2.0f);
    d->AddTriangleFilled(ImVec2(xs - 5.0f, y0), ImVec2(xs + 5.0f, y0), ImVec2(xs, y0 + 6.0f), sync);

    ImFont* font = f.smallFont;
    const float size = f.smallSize;
    const float glyphSize = 0.6f * size;
    const char* lock = e.locked ? kGlyphLocked : kGlyphUnlocked;
    const ImVec2 lockSize = MeasureText(font, glyphSize, lock);
    d->AddText(font, glyphSize, ImVec2(xs + 8.0f - lockSize.x * 0.5f, y0 + 9.0f - lockSize.y * 0.5f),
               e.locked ? WithAlpha(ColAccent(), 0x8C) : WithAlpha(ColTextFaint(), 0x32), lock);
    const float gap = 7.0f - lockSize.x * 0.5f;

    if (!expanded && lastLabelEnd > xs + 15.0f) return;
    uint32_t color = WithAlpha(kind, expanded ? 0xC8 : 0x50);
    if (e.muted) {
        color = WithAlpha(ColTextFaint(), 0x3C);
    } else if (selected) {
        color = expanded ? IM_COL32(255, 255, 255, 255) : WithAlpha(kind, 0xDC);
    }
    const float textTop = y0 + 3.0f;
    float x = xs + 15.0f;
    const char* glyph = EventKindIcon(e.shape);
    d->AddText(font, size, ImVec2(x, textTop), color, glyph);
    x += MeasureText(font, size, glyph).x;
    if (e.sceneLink >= 0) {
        x += gap;
        const ImVec2 link = MeasureText(font, glyphSize, kGlyphSceneLink);
        d->AddText(font, glyphSize, ImVec2(x, textTop + (size - link.y) * 0.5f), WithAlpha(ColAccentMuted(), 0xA0),
                   kGlyphSceneLink);
        x += link.x;
    }
    const char* name = e.hasKeywords ? LabelName(f, index, e) : nullptr;
    if (name != nullptr) {
        x += gap;
        d->AddText(font, size, ImVec2(x, textTop), color, name);
        x += MeasureText(font, size, name).x;
        ++gLaneInfo.names;
        gLaneInfo.nameHash = HashName(gLaneInfo.nameHash, name);
    }
    lastLabelEnd = x + 6.0f;
    if (e.muted) {
        const float y = textTop + size * 0.5f;
        d->AddLine(ImVec2(xs + 15.0f, y), ImVec2(x, y), WithAlpha(ColTextFaint(), 0x32), 1.0f);
    }
}

// "Events" and the chevron that expands and collapses the lane.
void DrawEventLaneLabel(TimelineFrame& f, const LaneGeometry& lane) {
    AppState& app = *f.app;
    const ImVec2 labelSize = MeasureText(f.smallFont, f.smallSize, "Events");
    const ImVec2 label = LaneLabel(f, "Events", lane.top, lane.height, f.expanded);
    const char* chevron = f.expanded ? kGlyphChevronUp : kGlyphChevronDown;
    const float fontSize = ImGui::GetFontSize();
    const float glyphWidth = ImGui::CalcTextSize(chevron).x;
    const float gx = label.x + labelSize.x + 6.0f;
    const float bh = std::max(fontSize, labelSize.y) + 4.0f;
    const float by = label.y + labelSize.y * 0.5f - bh * 0.5f;
    ImGui::SetCursorScreenPos(ImVec2(gx - 2.0f, by));
    const bool clicked = ImGui::InvisibleButton("##evExpand", ImVec2(glyphWidth + 6.0f, bh));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool over = mouse.x >= gx - 2.0f && mouse.x <= gx + glyphWidth + 4.0f && mouse.y >= by && mouse.y <= by + bh;
    f.draw->AddText(ImVec2(gx, label.y + (labelSize.y - fontSize) * 0.5f),
                    over ? WithAlpha(ColTextDim(), 0xC8) : WithAlpha(ColTextFaint(), 0x64), chevron);
    if (clicked) app.eventLaneExpanded = !app.eventLaneExpanded;
    if (hovered) ShowTooltip("%s", f.expanded ? "Collapse event lane (E)" : "Expand event lane (E)");
}

void PackLaneRows(const TimelineFrame& f, LaneGeometry& lane) {
    if (f.expanded) {
        PackBuffers& buffers = Buffers();
        lane.rows = PackEventRows(*f.events, *f.timeOrder, buffers.rowOf, buffers.rowEnds);
        lane.rowHeight = lane.height / static_cast<float>(lane.rows);
    }
}

void DrawEventLane(TimelineFrame& f) {
    AppState& app = *f.app;
    const std::vector<LaneEventView>& events = *f.events;
    LaneGeometry lane;
    lane.top = f.lay.eventTop;
    lane.height = f.lay.eventHeight;
    // Input earlier in this frame (the scene lane's menu and background popup) may have removed or added events
    // after the frame took its views: the views are taken again, so that their indices name the project's events.
    if (f.projectLocked && f.events->size() != f.project->events.size()) TakeTimelineEventViews(f);
    PackLaneRows(f, lane);
    gLaneInfo = EventLaneFrameInfo{};
    gLaneInfo.projectHeld = f.projectLocked;
    gLaneInfo.expanded = f.expanded;
    gLaneInfo.nameHash = 14695981039346656037ull;
    EventLaneRows rows;
    rows.top = lane.top;
    rows.height = lane.height;
    rows.rowHeight = lane.rowHeight;
    rows.rowOf = f.expanded ? &Buffers().rowOf : nullptr;
    const int32_t takes = f.eventViewTakes;
    HandleEventLaneInput(f, rows);
    // The input changed the event list and the views were taken again: the rows are packed again from them.
    if (f.eventViewTakes != takes) PackLaneRows(f, lane);
    gLaneInfo.events = static_cast<int32_t>(events.size());
    gLaneInfo.rows = lane.rows;

    f.draw->AddRectFilled(ImVec2(f.lay.trackLeft, lane.top), ImVec2(f.lay.trackRight, lane.top + lane.height),
                          f.expanded ? ColTrackAreaBg() : ColEventLaneBg());

    // Unselected events first, selected ones on top; each pass suppresses labels on its own.
    for (const bool selected : {false, true}) {
        float lastLabelEnd = -1.0e9f;
        for (const int32_t index : *f.timeOrder) {
            if ((app.selectedEvents.count(index) > 0) != selected) continue;
            DrawEvent(f, lane, index, selected, lastLabelEnd);
        }
    }

    if (app.marqueeActive && std::abs(app.marqueeEndX - app.marqueeStartX) > 3.0f) {
        const float left = std::max(f.lay.trackLeft, std::min(app.marqueeStartX, app.marqueeEndX));
        const float right = std::min(f.lay.trackRight, std::max(app.marqueeStartX, app.marqueeEndX));
        const ImVec2 a(left, lane.top);
        const ImVec2 b(right, lane.top + lane.height);
        f.draw->AddRectFilled(a, b, WithAlpha(ColMarquee(), 0x14));
        f.draw->AddRect(a, b, WithAlpha(ColMarquee(), 0x50), 0.0f, 0, 1.0f);
    }
    DrawEventLaneLabel(f, lane);
    Separator(f, lane.top + lane.height + 1.0f, ColSeparator());
}

}  // namespace

const EventLaneFrameInfo& EventLaneOfLastFrame() { return gLaneInfo; }

void DrawTimelineLanes(TimelineFrame& f) {
    const TimelineLayout& lay = f.lay;
    // Scene lane: its place here, its label, scenes and input in the scene lane's part.
    f.draw->AddRectFilled(ImVec2(lay.trackLeft, lay.sceneTop), ImVec2(lay.trackRight, lay.sceneTop + lay.sceneHeight),
                          ColSceneLaneBg());
    DrawSceneLane(f);
    Separator(f, f.origin.y + lay.sceneHeight + 26.0f, ColSeparator());

    DrawEventLane(f);

    DrawTimelineCurveLanes(f);
}
