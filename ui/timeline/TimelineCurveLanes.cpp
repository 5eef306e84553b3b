// [SECTION] DrawCurveLane: one event's curve as a band under a line
// [SECTION] The weight and intensity lanes: bands, names, hit areas, strokes and clicks
// [SECTION] Draw mode: band guides and the frame

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "app/AppState.h"
#include "app/Theme.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/CurveDrawState.h"
#include "ui/timeline/SelectionState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineTracks.h"

namespace {

uint32_t ScaledAlpha(int32_t alpha, float factor) { return static_cast<uint32_t>(static_cast<float>(alpha) * factor); }

// [SECTION] DrawCurveLane: one event's curve as a band under a line

struct BandSample {
    float x;
    float v;
};

// The band's samples and its segments' colours (fill, then line) for the current call, kept between
// frames so a steady frame allocates nothing.
struct BandScratch {
    std::vector<BandSample> samples;
    std::vector<uint32_t> colors;
};
BandScratch& Bands() {
    static BandScratch scratch;
    return scratch;
}

// The lines of a band, each segment what AddLine(a, b, col, thickness) writes for a thick line (wider than
// the fringe, not a whole number of pixels, so drawn without the line texture): four vertices across each
// end, the core solid and the fringes fading out, and eighteen indices. Written straight into reserved
// space: a band has many short segments, and the general routine's set-up costs more than the segment.
// Other draw-list settings and widths go through AddLine.
void AddThickSegments(ImDrawList* draw, const BandSample* samples, int32_t segments, float top, float height,
                      const uint32_t* colors, float thickness) {
    const float aa = draw->_FringeScale;
    const bool direct = !TrackDrawLiteral() && (draw->Flags & ImDrawListFlags_AntiAliasedLines) != 0 &&
                        thickness > aa && thickness - static_cast<float>(static_cast<int32_t>(thickness)) > 0.00001f;
    const auto yOf = [&](float v) { return top + (1.0f - v) * height; };
    if (!direct) {
        for (int32_t k = 0; k < segments; ++k) {
            const BandSample& a = samples[k];
            const BandSample& b = samples[k + 1];
            draw->AddLine(ImVec2(a.x, yOf(a.v)), ImVec2(b.x, yOf(b.v)), colors[k], thickness);
        }
        return;
    }
    int32_t drawn = 0;
    for (int32_t k = 0; k < segments; ++k) drawn += (colors[k] & IM_COL32_A_MASK) != 0 ? 1 : 0;
    if (drawn == 0) return;
    draw->PrimReserve(drawn * 18, drawn * 8);
    const ImVec2 uv = draw->_Data->TexUvWhitePixel;
    const float inner = (thickness - aa) * 0.5f;
    const float outer = inner + aa;
    ImDrawVert* v = draw->_VtxWritePtr;
    ImDrawIdx* ix = draw->_IdxWritePtr;
    auto idx = static_cast<unsigned int>(draw->_VtxCurrentIdx);
    for (int32_t k = 0; k < segments; ++k) {
        const ImU32 col = colors[k];
        if ((col & IM_COL32_A_MASK) == 0) continue;
        const ImU32 trans = col & ~IM_COL32_A_MASK;
        const ImVec2 p(samples[k].x + 0.5f, yOf(samples[k].v) + 0.5f);
        const ImVec2 q(samples[k + 1].x + 0.5f, yOf(samples[k + 1].v) + 0.5f);
        float dx = q.x - p.x;
        float dy = q.y - p.y;
        const float d2 = dx * dx + dy * dy;
        if (d2 > 0.0f) {
            const float inv = ImRsqrt(d2);
            dx *= inv;
            dy *= inv;
        }
        // The start takes the segment's normal; the end the same normal brought back to unit length the
        // way a joint is (a line of two points has no joint, but is written like one).
        const float nx = dy;
        const float ny = -dx;
        float mx = nx;
        float my = ny;
        const float m2 = mx * mx + my * my;
        if (m2 > 0.000001f) {
            const float inv2 = std::min(1.0f / m2, 100.0f);
            mx *= inv2;
            my *= inv2;
        }
        v[0] = ImDrawVert{ImVec2(p.x + nx * outer, p.y + ny * outer), uv, trans};
        v[1] = ImDrawVert{ImVec2(p.x + nx * inner, p.y + ny * inner), uv, col};
        v[2] = ImDrawVert{ImVec2(p.x - nx * inner, p.y - ny * inner), uv, col};
        v[3] = ImDrawVert{ImVec2(p.x - nx * outer, p.y - ny * outer), uv, trans};
        v[4] = ImDrawVert{ImVec2(q.x + mx * outer, q.y + my * outer), uv, trans};
        v[5] = ImDrawVert{ImVec2(q.x + mx * inner, q.y + my * inner), uv, col};
        v[6] = ImDrawVert{ImVec2(q.x - mx * inner, q.y - my * inner), uv, col};
        v[7] = ImDrawVert{ImVec2(q.x - mx * outer, q.y - my * outer), uv, trans};
        v += 8;
        const auto i1 = static_cast<ImDrawIdx>(idx);
        const auto i2 = static_cast<ImDrawIdx>(idx + 4);
        const ImDrawIdx order[18] = {
            static_cast<ImDrawIdx>(i2 + 1), static_cast<ImDrawIdx>(i1 + 1), static_cast<ImDrawIdx>(i1 + 2),
            static_cast<ImDrawIdx>(i1 + 2), static_cast<ImDrawIdx>(i2 + 2), static_cast<ImDrawIdx>(i2 + 1),
            static_cast<ImDrawIdx>(i2 + 1), static_cast<ImDrawIdx>(i1 + 1), i1,
            i1,                             i2,                             static_cast<ImDrawIdx>(i2 + 1),
            static_cast<ImDrawIdx>(i2 + 2), static_cast<ImDrawIdx>(i1 + 2), static_cast<ImDrawIdx>(i1 + 3),
            static_cast<ImDrawIdx>(i1 + 3), static_cast<ImDrawIdx>(i2 + 3), static_cast<ImDrawIdx>(i2 + 2)};
        std::copy(order, order + 18, ix);
        ix += 18;
        idx += 8;
    }
    draw->_VtxWritePtr = v;
    draw->_IdxWritePtr = ix;
    draw->_VtxCurrentIdx = idx;
}

}  // namespace

namespace {

// Works a band out into the scratch: every sample once and the colours of the segment each starts (fills,
// then lines). Returns the segment count, 0 when no part of the band is in view.
int32_t LayOutBand(const Curve256& curve, float xStart, float xEnd, float clipLeft, float clipRight, uint32_t color,
                   bool emphasised, float scale, float offset, bool heat, float alpha) {
    const CurveBandLayout band = LayOutCurveBand(xStart, xEnd, clipLeft, clipRight);
    if (band.count < 1) return 0;
    const int32_t segments = band.count + (band.tail > 0.0f ? 1 : 0);
    const uint32_t fillAlpha = ScaledAlpha(heat ? (emphasised ? 0x50 : 0x32) : (emphasised ? 0x37 : 0x1E), alpha);
    const uint32_t lineAlpha = ScaledAlpha(heat ? (emphasised ? 0xF0 : 0xA0) : (emphasised ? 0xDC : 0x8C), alpha);

    BandScratch& scratch = Bands();
    std::vector<BandSample>& samples = scratch.samples;
    if (samples.size() < static_cast<size_t>(segments) + 1) samples.resize(static_cast<size_t>(segments) + 1);
    if (scratch.colors.size() < static_cast<size_t>(segments) * 2) scratch.colors.resize(static_cast<size_t>(segments) * 2);
    for (int32_t k = 0; k <= segments; ++k) {
        const float x = k > band.count ? band.right : band.left + static_cast<float>(k) * band.step;
        samples[static_cast<size_t>(k)] = BandSample{x, CurveBandValue(curve, x, xStart, xEnd, scale, offset)};
    }
    uint32_t* fills = scratch.colors.data();
    uint32_t* lines = fills + segments;
    for (int32_t k = 0; k < segments; ++k) {
        const uint32_t c = heat ? WeightColor(0.5f * (samples[static_cast<size_t>(k)].v + samples[static_cast<size_t>(k) + 1].v)) : color;
        fills[k] = WithAlpha(c, static_cast<int32_t>(fillAlpha));
        lines[k] = WithAlpha(c, static_cast<int32_t>(lineAlpha));
    }
    return segments;
}

float BandThickness(bool emphasised) { return emphasised ? 1.8f : 1.2f; }

// A band's quads in one reserved block, then its line segments, from its samples and colours.
void EmitBand(ImDrawList* draw, const BandSample* samples, int32_t segments, float top, float height,
              const uint32_t* fills, const uint32_t* lines, float thickness) {
    const float bottom = top + height;
    const auto yOf = [&](float v) { return top + (1.0f - v) * height; };
    draw->PrimReserve(segments * 6, segments * 4);
    const ImVec2 uv = draw->_Data->TexUvWhitePixel;
    for (int32_t k = 0; k < segments; ++k) {
        const BandSample a = samples[k];
        const BandSample b = samples[k + 1];
        const uint32_t c = fills[k];
        const auto base = static_cast<ImDrawIdx>(draw->_VtxCurrentIdx);
        draw->PrimWriteVtx(ImVec2(a.x, yOf(a.v)), uv, c);
        draw->PrimWriteVtx(ImVec2(b.x, yOf(b.v)), uv, c);
        draw->PrimWriteVtx(ImVec2(b.x, bottom), uv, c);
        draw->PrimWriteVtx(ImVec2(a.x, bottom), uv, c);
        draw->PrimWriteIdx(base);
        draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1));
        draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        draw->PrimWriteIdx(base);
        draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 3));
    }
    AddThickSegments(draw, samples, segments, top, height, lines, thickness);
}

}  // namespace

void DrawCurveLane(ImDrawList* draw, const Curve256& curve, float xStart, float xEnd, float top, float height,
                   float clipLeft, float clipRight, uint32_t color, bool emphasised, float scale, float offset, bool heat,
                   float alpha) {
    const int32_t segments =
        LayOutBand(curve, xStart, xEnd, clipLeft, clipRight, color, emphasised, scale, offset, heat, alpha);
    if (segments < 1) return;
    const BandScratch& scratch = Bands();
    EmitBand(draw, scratch.samples.data(), segments, top, height, scratch.colors.data(), scratch.colors.data() + segments,
             BandThickness(emphasised));
}

namespace {

// [SECTION] The weight and intensity lanes: bands, names, hit areas, strokes and clicks

struct CurveLaneDesc {
    CurveLane lane;
    const char* id;
    const char* name;
    float top;
};

// The bands as the last frame holding the project mutex drew them: each band's samples and colours, with
// the time-to-x mapping of that frame. A frame without the mutex cannot read the curves (a build may be
// rewriting the events), so it draws these, moved and scaled to its own view. Kept between frames so that
// a steady frame allocates nothing.
struct BandRecord {
    CurveLane lane;
    int32_t firstSample;
    int32_t firstColor;
    int32_t segments;
    float thickness;
};
struct BandReplay {
    std::vector<BandRecord> bands;
    std::vector<BandSample> samples;
    std::vector<uint32_t> colors;   // each band's fills, then its lines
    std::vector<BandSample> moved;  // one band's samples in this frame's view
    float x0 = 0.0f;                // x of 0 s and 1 s in the recording frame
    float x1 = 1.0f;
};
BandReplay& Replay() {
    static BandReplay replay;
    return replay;
}

void StartBandRecording(const TimelineFrame& f) {
    BandReplay& r = Replay();
    r.bands.clear();
    r.samples.clear();
    r.colors.clear();
    r.x0 = TimelineTimeToX(*f.app, f.area, 0.0f);
    r.x1 = TimelineTimeToX(*f.app, f.area, 1.0f);
}

void RecordBand(CurveLane lane, int32_t segments, float thickness) {
    BandReplay& r = Replay();
    const BandScratch& scratch = Bands();
    r.bands.push_back(BandRecord{lane, static_cast<int32_t>(r.samples.size()), static_cast<int32_t>(r.colors.size()),
                                 segments, thickness});
    r.samples.insert(r.samples.end(), scratch.samples.begin(), scratch.samples.begin() + segments + 1);
    r.colors.insert(r.colors.end(), scratch.colors.begin(), scratch.colors.begin() + 2 * segments);
}

// Last recorded frame's bands of one lane, in this frame's view and lane geometry, clipped to the track area.
void ReplayBands(const TimelineFrame& f, const CurveLaneDesc& d) {
    BandReplay& r = Replay();
    if (r.bands.empty() || r.x1 == r.x0) return;
    const float x0 = TimelineTimeToX(*f.app, f.area, 0.0f);
    const float scale = (TimelineTimeToX(*f.app, f.area, 1.0f) - x0) / (r.x1 - r.x0);
    f.draw->PushClipRect(ImVec2(f.lay.trackLeft, d.top), ImVec2(f.lay.trackRight, d.top + f.lay.curveLaneHeight), true);
    for (const BandRecord& b : r.bands) {
        if (b.lane != d.lane) continue;
        const auto count = static_cast<size_t>(b.segments) + 1;
        if (r.moved.size() < count) r.moved.resize(count);
        const BandSample* from = r.samples.data() + b.firstSample;
        for (size_t k = 0; k < count; ++k) r.moved[k] = BandSample{x0 + (from[k].x - r.x0) * scale, from[k].v};
        const uint32_t* fills = r.colors.data() + b.firstColor;
        EmitBand(f.draw, r.moved.data(), b.segments, d.top, f.lay.curveLaneHeight, fills, fills + b.segments, b.thickness);
    }
    f.draw->PopClipRect();
}

bool BandShown(const LaneEventView& e, CurveLane lane) {
    if (e.shape == kKindClip) return false;
    return lane == CurveLane::Intensity || e.shape != kKindBed;
}

// The curves are read from the events only in frames holding the project mutex, which record what they
// draw; other frames draw that record.
void DrawBands(const TimelineFrame& f, const CurveLaneDesc& d) {
    if (!f.projectLocked) {
        ReplayBands(f, d);
        return;
    }
    const AppState& app = *f.app;
    const std::vector<Event>& events = f.project->events;
    const std::vector<LaneEventView>& views = *f.events;
    const float h = f.lay.curveLaneHeight;
    const uint32_t mid = GetWeightColors().weightColorMid | 0xFF000000u;
    for (const bool selected : {false, true}) {
        for (int32_t i = 0; i < static_cast<int32_t>(events.size()); ++i) {
            if (i + 2 < static_cast<int32_t>(events.size())) {
                // The band reads its curve at a few points spread over the whole of it: the lines of the
                // event after next are asked for while this one draws.
                const Event& ahead = events[static_cast<size_t>(i + 2)];
                const auto* curve = reinterpret_cast<const char*>(d.lane == CurveLane::Weight ? ahead.weight.data() : ahead.intensity.data());
                for (size_t at = 0; at < sizeof(Curve256); at += 64) __builtin_prefetch(curve + at);
            }
            if ((app.selectedEvents.count(i) > 0) != selected) continue;
            const LaneEventView& e = views[static_cast<size_t>(i)];
            if (!BandShown(e, d.lane)) continue;
            const float xa = TimelineTimeToX(app, f.area, e.time - e.syncOffset);
            const float xb = TimelineTimeToX(app, f.area, e.time - e.syncOffset + e.duration);
            if (xb < f.lay.trackLeft || xa > f.lay.trackRight) continue;
            const float alpha = e.muted ? 0.2f : 1.0f;
            const Event& event = events[static_cast<size_t>(i)];
            const int32_t segments =
                d.lane == CurveLane::Weight
                    ? LayOutBand(event.weight, xa, xb, f.lay.trackLeft, f.lay.trackRight, mid, selected, 1.0f,
                                 e.weightOffset, true, alpha)
                    : LayOutBand(event.intensity, xa, xb, f.lay.trackLeft, f.lay.trackRight, ColIntensityCurve(),
                                 selected, e.intensityScale, 0.0f, false, alpha);
            if (segments < 1) continue;
            const BandScratch& scratch = Bands();
            EmitBand(f.draw, scratch.samples.data(), segments, d.top, h, scratch.colors.data(),
                     scratch.colors.data() + segments, BandThickness(selected));
            RecordBand(d.lane, segments, BandThickness(selected));
        }
    }
}

void LaneName(const TimelineFrame& f, const char* text, float top, float height) {
    const ImVec2 size = MeasureText(f.smallFont, f.smallSize, text);
    f.draw->AddText(f.smallFont, f.smallSize, ImVec2(f.lay.labelLeft + 4.0f, top + (height - size.y) * 0.5f), ColTextDim(),
                    text);
}

// The kind of event `i` as the lanes draw it, -1 for no such event.
int32_t ShapeOf(const TimelineFrame& f, int32_t i) {
    return i >= 0 && i < static_cast<int32_t>(f.events->size()) ? (*f.events)[static_cast<size_t>(i)].shape : -1;
}

bool SingleBedSelected(const TimelineFrame& f) {
    return f.app->selectedEvents.size() == 1 && ShapeOf(f, *f.app->selectedEvents.begin()) == kKindBed;
}

// The hit area of one lane: strokes while drawing is allowed, else a click selects.
void HandleCurveLane(TimelineFrame& f, const CurveLaneDesc& d) {
    AppState& app = *f.app;
    Project& project = *f.project;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetCursorScreenPos(ImVec2(f.lay.trackLeft, d.top));
    ImGui::InvisibleButton(d.id, ImVec2(std::max(f.lay.trackWidth, 1.0f), std::max(f.lay.curveLaneHeight, 1.0f)));
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    const bool allowed = CurveDrawingAllowed(app, ShapeOf(f, app.primaryEventIndex), d.lane, io.KeyAlt);
    if (hovered && allowed) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Curves are written only in frames that hold the project, which a build reads under that mutex.
    if (held && allowed && f.projectLocked) {
        CurveLanePointer p;
        p.area = f.area;
        p.x = io.MousePos.x;
        p.y = io.MousePos.y;
        p.laneTop = d.top;
        p.laneHeight = f.lay.curveLaneHeight;
        if (CurveStrokeSample(app, project, d.lane, p) >= 0 && f.player->loaded) {
            SeekVideo(*f.player, TimelineXToTime(app, f.area, p.x));
        }
    } else if ((!held || !allowed) && f.projectLocked && EndCurveStroke(app, project, d.lane)) {
        if (f.player->loaded) SeekVideo(*f.player, app.playheadTime);
    }
    if (!allowed && hovered && f.projectLocked && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const int32_t i = CurveLaneEventAt(project, TimelineXToTime(app, f.area, io.MousePos.x));
        if (i >= 0) SelectEventWithGroup(app, i, project.events, false);
    }
}

// [SECTION] Draw mode: band guides and the frame

void DrawBandGuides(const TimelineFrame& f, float top, float h) {
    static constexpr const char* kNames[5] = {"Air", "High", "Mid", "Low", "Sub"};
    static constexpr const char* kFrequencies[5] = {"6k", "2k", "750", "150", "20"};
    const float left = f.lay.trackLeft;
    const float right = f.lay.trackRight;
    f.draw->PushClipRect(ImVec2(left, top), ImVec2(right, top + h), true);
    for (const float at : {0.8f, 0.6f, 0.4f, 0.2f}) {
        const float y = top + at * h;
        f.draw->AddLine(ImVec2(left + 1.0f, y), ImVec2(right - 1.0f, y), WithAlpha(ColTextFaint(), 0x3C), 1.0f);
    }
    for (int32_t b = 0; b < 5; ++b) {
        const float centre = top + (0.1f + 0.2f * static_cast<float>(b)) * h;
        const ImVec2 name = MeasureText(f.smallFont, f.smallSize, kNames[b]);
        f.draw->AddText(f.smallFont, f.smallSize, ImVec2(left + 4.0f, centre - name.y * 0.5f), WithAlpha(ColTextFaint(), 0x96),
                        kNames[b]);
        const ImVec2 hz = MeasureText(f.smallFont, f.smallSize, kFrequencies[b]);
        f.draw->AddText(f.smallFont, f.smallSize, ImVec2(right - 4.0f - hz.x, centre - hz.y * 0.5f),
                        WithAlpha(ColTextFaint(), 0x6E), kFrequencies[b]);
    }
    f.draw->PopClipRect();
}

}  // namespace

void DrawTimelineCurveLanes(TimelineFrame& f) {
    const TimelineLayout& lay = f.lay;
    if (f.projectLocked) StartBandRecording(f);  // a frame without the lanes leaves no bands to draw again
    if (!lay.curveLanesShown) return;
    AppState& app = *f.app;
    const float h = lay.curveLaneHeight;
    const CurveLaneDesc lanes[2] = {{CurveLane::Weight, "##wlane", "Weight", lay.weightTop},
                                    {CurveLane::Intensity, "##ilane", "Intensity", lay.intensityTop}};
    const bool guides = app.drawMode && h >= 40.0f && !SingleBedSelected(f);
    for (const CurveLaneDesc& d : lanes) {
        f.draw->AddRectFilled(ImVec2(lay.trackLeft, d.top), ImVec2(lay.trackRight, d.top + h), ColCurveLaneBg());
        if (d.lane == CurveLane::Weight && guides) {
            DrawBandGuides(f, d.top, h);
        } else {
            LaneName(f, d.name, d.top, h);
        }
        if (!f.traceView) HandleCurveLane(f, d);
        DrawBands(f, d);
        f.draw->AddLine(ImVec2(lay.labelLeft, d.top + h + 1.0f), ImVec2(lay.trackRight, d.top + h + 1.0f),
                        d.lane == CurveLane::Weight ? WithAlpha(ColSeparator(), 0x50) : ColSeparator());
    }
    if (app.drawMode) {
        const bool bloom = ShapeOf(f, app.primaryEventIndex) == kKindBloom;
        const float bottom = bloom ? lay.weightTop + h : lay.intensityTop + h;
        f.draw->AddRect(ImVec2(lay.trackLeft - 1.0f, lay.weightTop - 1.0f), ImVec2(lay.trackRight + 1.0f, bottom + 1.0f),
                        WithAlpha(ColAccent(), 0x8C), 3.0f, 0, 2.0f);
    }
}
