// [SECTION] The trace view in the track region, while the Trace tab is active: the live preview of a
//           running read, the composite curve under the slice line with its badge, the picture and marker
//           suggestions as heads on stems, arrow-key stepping, the rubber band and the right-click that
//           opens the suggestion menu "##traceMarkerCtx" (drawn here every frame).
//
// The live preview reads the frames below the frames-analysed count under the result mutex, tried once:
// a frame in which the read's detection installs its result draws no preview. Everything else reads the
// result only while no read runs. UI thread only.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/AppState.h"
#include "app/StyleScopes.h"
#include "app/Widgets.h"
#include "picture/TraceSampling.h"
#include "picture/VideoPlayer.h"
#include "presets/PresetRecords.h"
#include "ui/timeline/EventLaneState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TraceViewState.h"

namespace {

// The same string must reach IsPopupOpen, OpenPopup and BeginPopup at the same ID stack level,
// since ImGui hashes it with that stack; a PushID around just one of them would break the match.
constexpr const char* kMenuId = "##traceMarkerCtx";
constexpr const char* kGlyphOn = "\xEF\x88\x85";      // U+F205
constexpr const char* kGlyphOff = "\xEF\x88\x84";     // U+F204
constexpr const char* kGlyphRecipe = "\xEF\x97\x92";  // U+F5D2
constexpr const char* kGlyphImport = "\xEF\x82\xAB";  // U+F0AB

// Buffers kept between frames, so a steady frame allocates nothing.
struct TraceViewScratch {
    // Refilled by each live preview frame and read only by the drawing that follows in that call.
    std::vector<TracePreviewPoint> preview;
    // Indices into the result's events, collected anew on an arrow-key press, so they hold no
    // meaning between presses.
    std::vector<int32_t> kept;
};

// Both vectors keep their capacity because the static outlives the frame. The reference is
// unsynchronised, so it must stay on the UI thread.
TraceViewScratch& Scratch() {
    static TraceViewScratch scratch;
    return scratch;
}

// The region this frame, with the pointer as the view sees it.
struct TraceLane {
    float left = 0.0f;
    float width = 1.0f;
    float top = 0.0f;
    float height = 1.0f;
    float bottom = 0.0f;
    float offset = 0.0f;  // the video's offset: picture time + offset = timeline time
    ImVec2 mouse;
    bool pointerHere = false;  // the timeline's window has the pointer (no popup or other window over it)
    bool menuOpen = false;
    bool laneHovered = false;  // pointer inside the track area, menu closed
    // Not limited to the lane's rectangle or to a closed menu: each consumer adds its own test,
    // since heads can be hit up to 2 px above the lane.
    bool clicked = false;      // left press this frame over the timeline
    bool rightClicked = false;
    // Set by the suggestion passes and read afterwards by the rubber band test, so those passes
    // have to run first.
    bool suggestionHovered = false;
    bool badgeHovered = false;
};

// Inverse of the offset rule: with an offset of 2 s, an x at timeline 10 s gives picture time 8 s.
float VideoSeconds(const TimelineFrame& f, const TraceLane& lane, float x) {
    return TimelineXToTime(*f.app, f.area, x) - lane.offset;
}

// Fills the area between the points' curve (y picked by `yOf`) and `bottom` as one quad per segment.
template <typename YOf>
void FillBelow(ImDrawList* d, const std::vector<TracePreviewPoint>& points, YOf yOf, float bottom, uint32_t color) {
    // Two points make the first segment. Without this test an empty list would give a quad count
    // of -1 and a negative reservation.
    if (points.size() < 2) return;
    const int32_t quads = static_cast<int32_t>(points.size()) - 1;
    // Six indices and four vertices per quad, which the loop must write exactly: 5 points give 4
    // quads, so 24 indices and 16 vertices.
    d->PrimReserve(quads * 6, quads * 4);
    // The atlas's white texel makes the textured draw come out as the plain vertex colour.
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    for (int32_t i = 0; i < quads; ++i) {
        const TracePreviewPoint& a = points[static_cast<size_t>(i)];
        const TracePreviewPoint& b = points[static_cast<size_t>(i) + 1];
        // Taken before the four vertex writes, because each PrimWriteVtx advances _VtxCurrentIdx.
        const ImDrawIdx base = static_cast<ImDrawIdx>(d->_VtxCurrentIdx);
        d->PrimWriteVtx(ImVec2(a.x, yOf(a)), uv, color);
        d->PrimWriteVtx(ImVec2(b.x, yOf(b)), uv, color);
        d->PrimWriteVtx(ImVec2(b.x, bottom), uv, color);
        d->PrimWriteVtx(ImVec2(a.x, bottom), uv, color);
        // Corners run top left, top right, bottom right, bottom left, so the triangles 0-1-2 and
        // 0-2-3 share the diagonal.
        d->PrimWriteIdx(base);
        d->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1));
        d->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        d->PrimWriteIdx(base);
        d->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        d->PrimWriteIdx(static_cast<ImDrawIdx>(base + 3));
    }
}

// Starts at the second point, so a list of none or one draws nothing and needs no separate test.
template <typename YOf>
void LineThrough(ImDrawList* d, const std::vector<TracePreviewPoint>& points, YOf yOf, uint32_t color) {
    for (size_t i = 1; i < points.size(); ++i) {
        d->AddLine(ImVec2(points[i - 1].x, yOf(points[i - 1])), ImVec2(points[i].x, yOf(points[i])), color, 1.5f);
    }
}

// A. The motion measured so far by a running read.
void DrawLivePreview(const TimelineFrame& f, const TraceLane& lane) {
    AppState& app = *f.app;
    std::unique_lock<std::mutex> lock(app.traceResultMutex, std::try_to_lock);
    // A valid result means the read's outcome is already in place, and the partial preview no
    // longer applies.
    if (!lock.owns_lock() || app.traceResult.valid) return;
    // The acquire load comes before any frame is read, so the frames are looked at only after the
    // count that covers them.
    const int32_t analysed = app.pictureReadFrames.load(std::memory_order_acquire);
    // Capped at the vector's size, so a count that runs ahead of the stored frames cannot index
    // past the end.
    const int32_t n = std::min(analysed, static_cast<int32_t>(app.traceResult.frames.size()));
    TracePreviewGeometry g;
    g.left = lane.left;
    g.width = lane.width;
    g.top = lane.top;
    g.height = lane.height;
    g.viewStart = app.viewStart;
    g.viewLength = app.viewDuration;
    g.videoOffset = lane.offset;
    std::vector<TracePreviewPoint>& points = Scratch().preview;
    ComputeLivePreview(app.traceResult.frames.data(), n, app.traceResult.analysisFps, g, points);
    // The points are now in the scratch buffer, so the lock is given back before drawing and the
    // reading thread waits as little as possible.
    lock.unlock();
    if (points.size() < 2) return;
    ImDrawList* d = f.draw;
    const auto yA = [](const TracePreviewPoint& p) { return p.yA; };
    const auto yB = [](const TracePreviewPoint& p) { return p.yB; };
    // Each fill goes down before its line, and the yB pair comes last, so it lies over the yA pair
    // where they overlap.
    FillBelow(d, points, yA, lane.bottom, WithAlpha(ColMissing(), 0x32));
    LineThrough(d, points, yA, WithAlpha(ColMissing(), 0xA0));
    FillBelow(d, points, yB, lane.bottom, WithAlpha(ColTraceKeep(), 0x28));
    LineThrough(d, points, yB, WithAlpha(ColTraceKeep(), 0x8C));
}

// B 2-3. The composite curve with its kept and discarded sides, and the adaptive threshold.
void DrawCompositeCurve(const TimelineFrame& f, const TraceLane& lane, float level, float sliceY) {
    const AppState& app = *f.app;
    const TraceResult& result = app.traceResult;
    ImDrawList* d = f.draw;
    const float m = result.maxComposite;
    // The loaded video sets the end of the curve; without one the length stored with the result
    // does.
    const float duration = f.player->loaded ? f.player->durationSec : result.durationSec;
    const bool keepAbove = app.suggestionKeepAbove;
    const uint32_t keptFill = WithAlpha(ColTraceKeep(), 0x3C);
    const uint32_t otherFill = WithAlpha(ColIntensityCurve(), 0x14);
    const uint32_t keptLine = WithAlpha(ColTraceKeep(), 0xE1);
    const uint32_t otherLine = WithAlpha(ColIntensityCurve(), 0x55);
    const uint32_t thresholdLine = WithAlpha(ColTraceThreshold(), 0x96);
    // False at the start and after any column outside the video, so no line is drawn across a gap.
    bool previous = false;
    ImVec2 last;
    ImVec2 lastThreshold;
    uint32_t lastColor = keptLine;
    // One sample per 2 px column, the same width as the filled rectangles, so columns meet without
    // overlap: a 1000 px lane takes 500 samples.
    for (float x = lane.left; x < lane.left + lane.width; x += 2.0f) {
        const float t = VideoSeconds(f, lane, x);
        // Written as a negated range so that a NaN time is skipped too.
        if (!(t >= 0.0f && t <= duration)) {
            previous = false;
            continue;
        }
        // Value 1 lies at the top and 0 at the bottom: with top 100 and height 200, a value of
        // 0.25 gives y = 250.
        const float v = TraceDisplayValue(TraceCompositeAt(result, t), m);
        const float y = (1.0f - v) * lane.height + lane.top;
        // The column from the curve down, split at the slice line.
        const float split = std::clamp(sliceY, y, lane.bottom);
        const uint32_t upper = keepAbove ? keptFill : otherFill;
        const uint32_t lower = keepAbove ? otherFill : keptFill;
        // With the curve at 150, the slice line at 200 and the bottom at 300, the upper part is
        // 150 to 200 and the lower 200 to 300. With the curve at 250, below the line, split
        // becomes 250 and the whole column counts as lower.
        if (split > y) d->AddRectFilled(ImVec2(x, y), ImVec2(x + 2.0f, split), upper);
        if (lane.bottom > split) d->AddRectFilled(ImVec2(x, split), ImVec2(x + 2.0f, lane.bottom), lower);
        const float threshold = TraceAdaptiveThresholdAt(result, t);
        // Scaled by the same maximum as the curve so the two can be compared by eye; a maximum
        // near zero is not divided by.
        const float q = m > 0.001f ? threshold / m : threshold;
        const ImVec2 point(x, y);
        // Thresholds above the maximum are held at the top edge of the lane.
        const ImVec2 thresholdPoint(x, (1.0f - std::min(1.0f, q)) * lane.height + lane.top);
        if (previous) {
            // lastColor still belongs to the previous column here, so a segment crossing the slice
            // line keeps the colour of its left end.
            d->AddLine(last, point, lastColor, 1.5f);
            d->AddLine(lastThreshold, thresholdPoint, thresholdLine, 1.5f);
        }
        // Both comparisons include equality, so a value exactly on the line is drawn as kept
        // whichever side is chosen.
        const bool kept = keepAbove ? v >= level : v <= level;
        lastColor = kept ? keptLine : otherLine;
        last = point;
        lastThreshold = thresholdPoint;
        previous = true;
    }
}

// B. Curve, slice line and badge, with the line's drag and the badge's flip.
void DrawSliceAndCurve(const TimelineFrame& f, TraceLane& lane) {
    AppState& app = *f.app;
    const ImGuiIO& io = ImGui::GetIO();
    float level = app.suggestionSliceLevel;
    float sliceY = (1.0f - level) * lane.height + lane.top;
    // Drawn with the level as the frame found it. A drag or flip handled further down moves the
    // line and badge at once, while the curve's colours and the count follow in the next frame.
    DrawCompositeCurve(f, lane, level, sliceY);

    const int32_t count = KeptSuggestionCount(app.traceResult, level, app.suggestionKeepAbove);
    char text[16];
    std::snprintf(text, sizeof(text), "%d", count);
    const float textWidth = MeasureText(f.smallFont, f.smallSize, text).x;
    const float badgeRight = lane.left + lane.width - 4.0f;
    // The 28 px are 21 for the triangle at the left and 7 of margin at the right: for a 14 px
    // number and a right edge of 996, the badge starts at 954 and the text runs from 975 to 989.
    const float badgeLeft = badgeRight - (textWidth + 28.0f);

    bool lineHovered = false;
    if (!lane.menuOpen && lane.pointerHere) {
        lane.badgeHovered = lane.mouse.x >= badgeLeft && lane.mouse.x <= badgeRight && lane.mouse.y >= sliceY - 8.0f &&
                            lane.mouse.y <= sliceY + 8.0f;
        // The badge sits on the slice line, so it is tested first; otherwise a press meant to flip
        // the side would start a drag.
        if (lane.badgeHovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (lane.clicked) app.suggestionKeepAbove = !app.suggestionKeepAbove;
        } else if (std::fabs(lane.mouse.y - sliceY) <= 5.0f && lane.mouse.x >= lane.left &&
                   lane.mouse.x <= lane.left + lane.width) {
            lineHovered = true;
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
            // The flag lives in AppState, so the drag goes on in later frames even when the
            // pointer leaves the 5 px around the line. It also keeps the same press from starting
            // a rubber band.
            if (lane.clicked) app.sliceDragActive = true;
        }
    }
    if (app.sliceDragActive) {
        // Reads the button state alone, with no hover test, so a release anywhere ends the drag.
        if (io.MouseDown[0]) {
            level = SliceLevelAt(lane.mouse.y, lane.top, lane.height);
            app.suggestionSliceLevel = level;
            // Recomputed so that the line and badge drawn below already sit at the new level in
            // this frame.
            sliceY = (1.0f - level) * lane.height + lane.top;
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        } else {
            app.sliceDragActive = false;
        }
    }

    ImDrawList* d = f.draw;
    const bool strong = lineHovered || app.sliceDragActive;
    d->AddLine(ImVec2(lane.left, sliceY), ImVec2(badgeLeft - 3.0f, sliceY),
               WithAlpha(ColTraceKeep(), strong ? 0xE6 : 0x87), strong ? 2.0f : 1.0f);
    d->AddRectFilled(ImVec2(badgeLeft, sliceY - 8.0f), ImVec2(badgeRight, sliceY + 8.0f),
                     WithAlpha(ColTraceKeep(), lane.badgeHovered ? 0xF0 : 0xC3), 3.0f);
    const float cx = badgeLeft + 11.5f;
    // The triangle points to the kept side; y grows downwards, so the apex at sliceY - 4 points
    // up.
    if (app.suggestionKeepAbove) {
        d->AddTriangleFilled(ImVec2(cx, sliceY - 4.0f), ImVec2(cx + 4.5f, sliceY + 3.0f), ImVec2(cx - 4.5f, sliceY + 3.0f),
                             ColTextOnAccent());
    } else {
        d->AddTriangleFilled(ImVec2(cx - 4.5f, sliceY - 3.0f), ImVec2(cx + 4.5f, sliceY - 3.0f), ImVec2(cx, sliceY + 4.0f),
                             ColTextOnAccent());
    }
    const float textHeight = f.smallSize;
    d->AddText(f.smallFont, f.smallSize, ImVec2(badgeLeft + 21.0f, sliceY - textHeight * 0.5f), ColTextOnAccent(), text);

    if (lane.badgeHovered) {
        ShowTooltip("Keeping %s the line \xE2\x80\x94 %d events. Click to flip.",
                    app.suggestionKeepAbove ? "above" : "below", count);
    } else if (lineHovered || app.sliceDragActive) {
        ShowTooltip("Slice level \xE2\x80\x94 drag to move (no snapping)");
    }
}

// Stems are vertical, so each dash is an upright rectangle `thickness` wide centred on x: plain rectangles
// in one reservation rather than an anti-aliased line each, which a view of hundreds of stems needs.
void DashedStem(ImDrawList* d, float x, float from, float to, float dash, float every, uint32_t color, float thickness) {
    // A step of zero would divide by zero and never advance. The negated comparisons also turn
    // away NaN.
    if (!(to > from) || !(every > 0.0f)) return;
    // Rounded up to count a cut-off last dash: from 112 to 300 in steps of 6 is 31.3, so 32
    // dashes, the last starting at 298 and ending at 300.
    const int32_t count = static_cast<int32_t>(std::ceil((to - from) / every));
    d->PrimReserve(count * 6, count * 4);
    const float half = thickness * 0.5f;
    int32_t drawn = 0;
    // y grows by repeated float addition, so rounding could allow one dash more than was reserved;
    // the count stops the loop from writing past the reservation.
    for (float y = from; y < to && drawn < count; y += every, ++drawn) {
        d->PrimRect(ImVec2(x - half, y), ImVec2(x + half, std::min(y + dash, to)), color);
    }
    // Rounding can also end the loop early. The unused reservation must be handed back, or its
    // unwritten vertices would stay in the draw list.
    if (drawn < count) d->PrimUnreserve((count - drawn) * 6, (count - drawn) * 4);
}

void SolidStem(ImDrawList* d, float x, float from, float to, uint32_t color) {
    if (to > from) d->AddRectFilled(ImVec2(x - 1.0f, from), ImVec2(x + 1.0f, to), color);
}

// Where the pointer is over one suggestion at x: 2 head, 1 stem, 0 neither.
int32_t HitSuggestion(const TraceLane& lane, float x, float stemReach, float headReach, float headBottom) {
    // While the menu is open a press belongs to it, so nothing beneath reacts.
    if (lane.menuOpen || !lane.pointerHere) return 0;
    const float dx = std::fabs(lane.mouse.x - x);
    // The head is tested before the stem because their areas overlap. For a picture suggestion 6
    // px from the pointer, a y of top + 10 hits the head (reach 9), while top + 40 hits nothing
    // (stem reach 4).
    if (dx <= headReach && lane.mouse.y >= lane.top - 2.0f && lane.mouse.y <= headBottom) return 2;
    if (dx <= stemReach && lane.mouse.y >= lane.top && lane.mouse.y <= lane.bottom) return 1;
    return 0;
}

// `list` is 0 for picture suggestions and 1 for markers, and `index` counts within that list. The
// time must already be on the timeline, so the picture caller adds the video offset first. Both
// multiple selections are dropped.
void MakeCurrent(AppState& app, VideoPlayer& player, int32_t list, int32_t index, float timelineTime) {
    app.currentSuggestionList = list;
    app.currentSuggestion = index;
    app.selectedFrameSuggestions.clear();
    app.selectedMarkerSuggestions.clear();
    // During playback the suggestion becomes current but the playhead is left to run on.
    if (app.isPlaying) return;
    app.playheadTime = timelineTime;
    if (player.loaded) SeekVideo(player, timelineTime);
}

// C. Picture suggestions: clicks and hover, stems (with the current one's span) and heads.
void DrawPictureSuggestions(TimelineFrame& f, TraceLane& lane) {
    AppState& app = *f.app;
    ImDrawList* d = f.draw;
    const float level = app.suggestionSliceLevel;
    const bool keepAbove = app.suggestionKeepAbove;
    // Not const: a click on a head writes the accepted flag straight into the result.
    std::vector<TraceEvent>& events = app.traceResult.events;
    for (size_t k = 0; k < events.size(); ++k) {
        TraceEvent& e = events[k];
        // Suggestions on the discarded side of the slice line are neither drawn nor clickable.
        if (!IsSuggestionKept(e, level, keepAbove)) continue;
        // The index is into the full event list, not a position among the kept ones, so it stays
        // the same when the slice level moves.
        const int32_t i = static_cast<int32_t>(k);
        const float t = e.time + lane.offset;
        const float x = TimelineTimeToX(app, f.area, t);
        if (x < lane.left || x > lane.left + lane.width) continue;
        const int32_t hit = HitSuggestion(lane, x, 4.0f, 9.0f, lane.top + 14.0f);
        if (hit != 0) {
            // A press on the head switches acceptance, one on the stem makes the suggestion
            // current. Presses are ignored while a rubber band is running.
            if (lane.clicked && !app.suggestionMarqueeActive) {
                if (hit == 2) {
                    e.accepted = e.accepted ? 0 : 1;
                    app.selectedFrameSuggestions.clear();
                    app.selectedMarkerSuggestions.clear();
                } else {
                    MakeCurrent(app, *f.player, 0, i, t);
                }
            }
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            // Where several suggestions lie under the pointer, the last in list order is the one
            // left here.
            app.hoveredPictureSuggestion = i;
            lane.suggestionHovered = true;
        }
        // Evaluated after the click handling, so a suggestion just made current is drawn as such
        // in the same frame.
        const bool current = app.currentSuggestionList == 0 && app.currentSuggestion == i;
        const bool marked = current || IsFrameSuggestionSelected(app, i);
        if (current) {
            // The span an event would cover, starting suggestedSyncOffset before the suggestion:
            // at t = 10 with an offset of 0.5 and a duration of 2, it runs from 9.5 to 11.5.
            const float s0 = std::max(TimelineTimeToX(app, f.area, t - e.suggestedSyncOffset), lane.left);
            const float s1 = std::min(TimelineTimeToX(app, f.area, t - e.suggestedSyncOffset + e.suggestedDuration),
                                      lane.left + lane.width);
            if (s1 > s0) {
                d->AddRectFilled(ImVec2(s0, lane.top), ImVec2(s1, lane.bottom), WithAlpha(ColAccent(), 0x0F));
                d->AddLine(ImVec2(s0, lane.bottom - 2.0f), ImVec2(s1, lane.bottom - 2.0f), WithAlpha(ColAccent(), 0x50), 1.5f);
            }
        }
        // Order of precedence for the stem: current or selected, then hovered, then accepted, then
        // the faint dashes of one switched off.
        if (marked) {
            SolidStem(d, x, lane.top + 12.0f, lane.bottom, WithAlpha(ColAccent(), 200));
        } else if (hit != 0) {
            SolidStem(d, x, lane.top + 12.0f, lane.bottom, ColPlayhead());
        } else if (e.accepted) {
            DashedStem(d, x, lane.top + 12.0f, lane.bottom, 3.5f, 6.0f, WithAlpha(ColPictureSuggestion(), 0xB4), 1.5f);
        } else {
            DashedStem(d, x, lane.top + 12.0f, lane.bottom, 3.0f, 7.0f, WithAlpha(ColPictureSuggestion(), 0x23), 1.0f);
        }
        // Centre at 6 with radius 5 puts the head's lower edge at 11, just above the stem that
        // starts at 12.
        const ImVec2 head(x, lane.top + 6.0f);
        if (e.accepted) {
            d->AddCircleFilled(head, 5.0f, marked ? WithAlpha(ColAccent(), 0xDC) : WithAlpha(ColPictureSuggestion(), 0xDC), 12);
        } else {
            d->AddCircle(head, 5.0f, marked ? WithAlpha(ColAccent(), 0x8C) : WithAlpha(ColPictureSuggestion(), 100), 12, 1.5f);
        }
        // A white dot in the head shows that a preset name is attached, and the name itself
        // appears only over the head.
        if (!e.presetName.empty()) {
            d->AddCircleFilled(head, 2.0f, IM_COL32(255, 255, 255, e.accepted ? 200 : 100), 6);
            if (hit == 2) ShowTooltip("%s", e.presetName.c_str());
        }
    }
}

// E. Imported markers: diamonds on stems, at their timeline times.
void DrawMarkerSuggestions(TimelineFrame& f, TraceLane& lane) {
    AppState& app = *f.app;
    ImDrawList* d = f.draw;
    for (size_t k = 0; k < app.markerSuggestions.size(); ++k) {
        // Markers are not filtered by the slice level; each one in the list that falls inside the
        // lane is shown.
        ImportedMarker& m = app.markerSuggestions[k];
        const int32_t i = static_cast<int32_t>(k);
        // The marker's time is used as it is, without the video offset that picture suggestions
        // need.
        const float x = TimelineTimeToX(app, f.area, m.time);
        if (x < lane.left || x > lane.left + lane.width) continue;
        const int32_t hit = HitSuggestion(lane, x, 5.0f, 7.0f, lane.top + 13.0f);
        if (hit != 0) {
            if (lane.clicked && !app.suggestionMarqueeActive) {
                if (hit == 2) {
                    m.accepted = m.accepted ? 0 : 1;
                    app.selectedFrameSuggestions.clear();
                    app.selectedMarkerSuggestions.clear();
                } else {
                    MakeCurrent(app, *f.player, 1, i, m.time);
                }
            }
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            app.hoveredMarkerSuggestion = i;
            lane.suggestionHovered = true;
        }
        const bool selected = IsMarkerSuggestionSelected(app, i);
        const bool marked = selected || (app.currentSuggestionList == 1 && app.currentSuggestion == i);
        if (marked) {
            SolidStem(d, x, lane.top + 13.0f, lane.bottom, WithAlpha(ColAccent(), 200));
        } else if (hit != 0) {
            SolidStem(d, x, lane.top + 13.0f, lane.bottom, ColPlayhead());
        } else if (m.accepted) {
            DashedStem(d, x, lane.top + 13.0f, lane.bottom, 3.5f, 6.0f, WithAlpha(ColMarkerSuggestion(), 0xB4), 1.5f);
        } else {
            DashedStem(d, x, lane.top + 13.0f, lane.bottom, 3.0f, 7.0f, WithAlpha(ColMarkerSuggestion(), 0x23), 1.0f);
        }
        const float y = lane.top + 6.0f;
        // The diamond takes the accent colour only when selected, whereas the stem also takes it
        // for the current marker.
        const uint32_t color = WithAlpha(selected ? ColAccent() : ColMarkerSuggestion(), m.accepted ? 0xDC : 100);
        // Corners in order top, right, bottom, left, as the quad calls need them to follow the
        // outline; `e` is a corner here, not an event.
        const ImVec2 a(x, y - 5.0f), b(x + 5.0f, y), c(x, y + 5.0f), e(x - 5.0f, y);
        if (m.accepted) {
            d->AddQuadFilled(a, b, c, e, color);
        } else {
            d->AddQuad(a, b, c, e, color, 1.5f);
        }
        if (!m.presetName.empty()) {
            d->AddCircleFilled(ImVec2(x, y), 2.0f, IM_COL32(255, 255, 255, m.accepted ? 200 : 100), 6);
            if (hit == 2) ShowTooltip("%s", m.presetName.c_str());
        }
    }
}

// G. The suggestion menu, drawn every frame while open.
void DrawSuggestionMenu(AppState& app) {
    // Constructed before BeginPopup so that it is in force when the popup window is created.
    PopupMenuStyle style;
    if (!ImGui::BeginPopup(kMenuId)) return;
    char label[96];
    std::snprintf(label, sizeof(label), "%s  On", kGlyphOn);
    if (ImGui::MenuItem(label)) SetMenuTargetsAccepted(app, true);
    std::snprintf(label, sizeof(label), "%s  Off", kGlyphOff);
    if (ImGui::MenuItem(label)) SetMenuTargetsAccepted(app, false);
    const std::vector<EventPreset>& recipes = RecipeList();
    // With no recipes saved the whole submenu is left out, including its "(none)" entry.
    if (!recipes.empty()) {
        std::snprintf(label, sizeof(label), "%s  Recipe", kGlyphRecipe);
        if (ImGui::BeginMenu(label)) {
            // An empty name stands for no recipe.
            if (ImGui::MenuItem("(none)")) SetMenuTargetsRecipe(app, "");
            for (size_t i = 0; i < recipes.size(); ++i) {
                const EventPreset& recipe = recipes[i];
                if (MenuRowItemUnselected(EventKindIcon(recipe.shape), recipe.name.c_str(), static_cast<int32_t>(i))) {
                    SetMenuTargetsRecipe(app, recipe.name.c_str());
                }
            }
            ImGui::EndMenu();
        }
    }
    ImGui::Separator();
    std::snprintf(label, sizeof(label), "%s  Import", kGlyphImport);
    if (ImGui::MenuItem(label, nullptr, false, MenuTargetsHaveAccepted(app))) ImportMenuTargets(app);
    ImGui::EndPopup();
}

}  // namespace

// Runs once per frame: gathers the pointer state, draws the layers, then handles keys, rubber band
// and menu. The order matters because the layers record in `lane` what the pointer is over, and
// the later steps use it to decide whether a press is still free.
void DrawTimelineTraceView(TimelineFrame& f) {
    AppState& app = *f.app;
    if (app.sidePanelTab != kTabTrace || f.expanded) return;
    TraceLane lane;
    lane.left = f.lay.trackLeft;
    lane.width = f.lay.trackWidth;
    lane.top = f.lay.trackRegionTop;
    lane.height = f.lay.trackRegionHeight;
    lane.bottom = lane.top + lane.height;
    lane.offset = TraceVideoOffset(*f.player);
    const ImGuiIO& io = ImGui::GetIO();
    lane.mouse = io.MousePos;
    lane.menuOpen = ImGui::IsPopupOpen(kMenuId);
    // The flag keeps the window counted as hovered while a pressed item is active; without it the
    // pointer would seem to leave as soon as something was held.
    lane.pointerHere = f.lay.trackUsable && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    lane.laneHovered = lane.pointerHere && !lane.menuOpen && lane.mouse.x >= lane.left &&
                       lane.mouse.x <= lane.left + lane.width && lane.mouse.y >= lane.top && lane.mouse.y <= lane.bottom;
    lane.clicked = lane.pointerHere && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    lane.rightClicked = lane.laneHovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);

    // Loaded once so that every decision in this frame agrees, even if the read starts or ends
    // meanwhile.
    const bool running = app.pictureReadRunning.load(std::memory_order_acquire);
    const TraceResult& result = app.traceResult;
    const bool curveShown = !running && result.valid && result.frames.size() >= 2;
    // Source 0 shows pictures only, 1 markers only, and other values both.
    const bool picturesShown = curveShown && app.suggestionSource != 1;
    // Independent of the read, since imported markers are not part of its result, so they stay
    // visible over the live preview.
    const bool markersShown = !app.markerSuggestions.empty() && app.suggestionSource != 0;

    // A region under 1 px high has no room to draw, so the hit tests and the slice drag inside
    // these calls are skipped with it.
    if (lane.height >= 1.0f) {
        f.draw->PushClipRect(ImVec2(lane.left, lane.top), ImVec2(lane.left + lane.width, lane.bottom), true);
        if (running) DrawLivePreview(f, lane);
        if (curveShown) DrawSliceAndCurve(f, lane);
        if (picturesShown) DrawPictureSuggestions(f, lane);
        if (markersShown) DrawMarkerSuggestions(f, lane);
        f.draw->PopClipRect();
    }

    // D. Arrow keys step through the kept picture suggestions while no text field has the keyboard.
    if (!running && result.valid && app.suggestionSource != 1 && !io.WantTextInput) {
        // Key repeat is on, so holding an arrow goes on stepping.
        const bool right = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow), true);
        const bool left = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow), true);
        if (right || left) {
            std::vector<int32_t>& kept = Scratch().kept;
            // Collected at the press, so the steps follow the slice level and side in force now.
            CollectKeptSuggestions(result, app.suggestionSliceLevel, app.suggestionKeepAbove, kept);
            if (right) StepSuggestion(app, kept, result, true, io.KeyShift, *f.player);
            if (left) StepSuggestion(app, kept, result, false, io.KeyShift, *f.player);
        }
    }

    // F. The rubber band: a press on empty lane (not on a head, the slice line or the badge).
    if (lane.laneHovered && lane.clicked && !lane.suggestionHovered && !app.sliceDragActive && !lane.badgeHovered) {
        BeginSuggestionMarquee(app, lane.mouse.x, io.KeyShift);
    }
    // Also entered in the frame that began the band, so its first update happens at once.
    if (app.suggestionMarqueeActive) {
        if (io.MouseDown[0]) {
            SuggestionBandSources sources;
            sources.pictures = !running && result.valid && app.suggestionSource != 1;
            sources.markers = markersShown;
            sources.videoOffset = lane.offset;
            sources.level = app.suggestionSliceLevel;
            sources.keepAbove = app.suggestionKeepAbove;
            UpdateSuggestionMarquee(app, lane.mouse.x, f.area, result, sources);
            if (SuggestionMarqueeWide(app) && lane.height >= 1.0f) {
                // The band may be dragged leftwards, so the ends are put in order and then cut to
                // the lane by hand, as the clip rectangle is already popped: start 500, end 80 and
                // a left edge of 120 give 120 to 500.
                const float x0 = std::max(std::min(app.suggestionMarqueeStartX, app.suggestionMarqueeEndX), lane.left);
                const float x1 =
                    std::min(std::max(app.suggestionMarqueeStartX, app.suggestionMarqueeEndX), lane.left + lane.width);
                if (x1 > x0) {
                    f.draw->AddRectFilled(ImVec2(x0, lane.top), ImVec2(x1, lane.bottom), WithAlpha(ColAccent(), 0x14));
                    f.draw->AddRect(ImVec2(x0, lane.top), ImVec2(x1, lane.bottom), WithAlpha(ColAccent(), 0x50), 0.0f, 0, 1.0f);
                }
            }
        } else {
            // The first frame with the button up ends the band, wherever the pointer is.
            EndSuggestionMarquee(app);
        }
    }

    // G. A right-click over a selection or a suggestion opens the menu on its targets.
    if (lane.rightClicked && FillSuggestionMenuTargets(app)) ImGui::OpenPopup(kMenuId);
    // Comes after OpenPopup so the menu can appear in the frame of the right-click, and lies
    // outside the height and result tests so it keeps being submitted while open.
    DrawSuggestionMenu(app);
}
