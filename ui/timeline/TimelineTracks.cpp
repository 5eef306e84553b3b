// The track region: the group headers with their show and hide toggles, the spectral crowding overlay and
// every built layer as a clip in its track row (body, waveform or spectral ribbon, splice marks, fade
// handles, selected and solo outlines); `DrawWaveform` of the clips of other kinds. Then the track area's
// part of the timeline zone: the marquee rectangle, the fade and trim drags of Clip layers, the grabs and
// their corner triangle, clicks (Ctrl solo, Shift range, Alt without linked groups), "##wfEventCtx" and
// the marquee of the track area.
//
// Geometry is made afresh every frame; what is kept between frames is storage (the time order, the
// column points, the clip outlines and the list of clips drawn reuse their buffers, so a steady frame
// allocates nothing) and, by layer, the waveform column heights and the ribbon half heights with the
// block, width, shown part and fades they were worked out for, so a steady frame reads no render block.
// The layer-to-block map keeps a peak summary per render block, so a column worked out again reads
// whole groups of bins. The outlines are written straight into the draw list (AddThinPolyline).
//
// Render blocks: while no busy job runs this thread is their only writer and reads them freely; while one
// runs (a build appending blocks, a cache rebuild exchanging the list) the pass reads them only when a try
// of the engine mutex succeeds, and holds it to the end of the pass; otherwise the layers draw as without
// a block in that frame.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "audio/AudioEngine.h"
#include "audio/WaveformPeaks.h"
#include "builder/RenderCache.h"
#include "builder/Tracks.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "ui/timeline/EventContextMenu.h"
#include "ui/timeline/SelectionState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineTracks.h"
#include "ui/timeline/TrackRegionState.h"

namespace {

constexpr int32_t kClipColumnsMost = 4000;
constexpr int32_t kRibbonSegmentsMost = 800;
// The layer loop asks for a layer's fields this many layers before it draws it, and for what the layer
// reads beyond them (kept shapes, Bed file texts) a few layers later: a layer costs less than a trip
// to memory, and layers sit a few KB apart.
constexpr int32_t kLayersAhead = 2 * kPrefetchAhead;

bool gLiteralDraw = false;

TrackRegionFrame& Region() {
    static TrackRegionFrame region;
    return region;
}

LayerBlockMap& Map() {
    static LayerBlockMap map;
    return map;
}

// Scratch storage of the pass, kept between frames.
struct Scratch {
    ImVec2 upper[kClipColumnsMost];
    ImVec2 lower[kClipColumnsMost];
    float clipShares[kClipColumnsMost];
    float ribbon[kRibbonSegmentsMost + 1];
    float ribbonTemp[kRibbonSegmentsMost + 1];
    BandSweepScratch sweep;
    std::vector<float> energies;
    std::vector<int32_t> focused;
    // What the layers of a frame ask of their events, worked out once per event and frame.
    struct EventInfo {
        int8_t group = 0;
        int8_t kind = -1;
        bool muted = false;
        bool selected = false;
        float clipWeight = -1.0f;
        int32_t bedKeys = -1;  // a Bed's first entry in `bedKeys`
    };
    std::vector<EventInfo> events;
    std::vector<std::shared_ptr<const WaveformPeaks>> waves;  // a Clip's summary, by event
    std::vector<BedFileKey> bedKeys;                          // the Bed events' files, this frame
};
Scratch& Scratches() {
    static Scratch* scratch = new Scratch();
    return *scratch;
}

// What each drawn clip had last, by layer: the column heights of its waveform and the half heights of
// its ribbon. A frame that shows a clip the same way again (same block and summaries, width, shown part
// and fades) takes them instead of reading the block. The values sit in one pool; a layer whose count
// grows gets a new slot at its end, and the pool is started afresh when it holds four times what the
// entries use. A steady frame neither reads blocks nor allocates.
using ShapeInputs = std::array<float, 11>;
struct ShapeKey {
    int32_t block = -1;
    int32_t rebuild = -1;
    int32_t n = 0;
    int32_t slot = -1;
    int32_t capacity = 0;
    ShapeInputs inputs = {};
    // A Clip's file summary the values were read from, held so that its address names it until the
    // entry is worked out again.
    std::shared_ptr<const WaveformPeaks> source;
};
struct ShapeCache {
    std::vector<ShapeKey> keys;
    std::vector<float> pool;
    int64_t used = 0;
};
ShapeCache& Columns() {
    static ShapeCache cache;
    return cache;
}
ShapeCache& Ribbons() {
    static ShapeCache cache;
    return cache;
}
ShapeCache& ClipColumns() {
    static ShapeCache cache;
    return cache;
}

// The cache a layer of event kind `kind` keeps its shape in, and the prefetches of its entry and values.
ShapeCache& ShapesOfKind(int32_t kind) {
    return kind == kKindFill ? Ribbons() : (kind == kKindClip ? ClipColumns() : Columns());
}
void PrefetchShapeKey(const ShapeCache& cache, int32_t layer) {
    if (static_cast<size_t>(layer) >= cache.keys.size()) return;
    const auto* at = reinterpret_cast<const char*>(&cache.keys[static_cast<size_t>(layer)]);
    __builtin_prefetch(at);
    __builtin_prefetch(at + sizeof(ShapeKey) - 1);
}
void PrefetchShapeValues(const ShapeCache& cache, int32_t layer) {
    if (static_cast<size_t>(layer) >= cache.keys.size()) return;
    const ShapeKey& k = cache.keys[static_cast<size_t>(layer)];
    if (k.slot >= 0) __builtin_prefetch(cache.pool.data() + k.slot);
}

// The n values kept for `layer` drawn from `block` with `inputs`; `fresh` tells the caller to fill them.
float* ShapeSlot(ShapeCache& cache, int32_t layer, int32_t block, int32_t rebuild, int32_t n, const ShapeInputs& inputs,
                 bool& fresh, const std::shared_ptr<const WaveformPeaks>* source = nullptr) {
    if (cache.keys.size() <= static_cast<size_t>(layer)) cache.keys.resize(static_cast<size_t>(layer) + 1);
    ShapeKey& k = cache.keys[static_cast<size_t>(layer)];
    const WaveformPeaks* from = source ? source->get() : nullptr;
    if (k.slot >= 0 && k.block == block && k.rebuild == rebuild && k.n == n && k.inputs == inputs &&
        k.source.get() == from) {
        fresh = false;
        return cache.pool.data() + k.slot;
    }
    if (k.slot < 0 || k.capacity < n) {
        if (static_cast<int64_t>(cache.pool.size()) + n > 4 * (cache.used + n) + 4096) {
            // Start the pool afresh: every entry computes again when next drawn.
            for (ShapeKey& other : cache.keys) other.slot = -1;
            cache.pool.clear();
            cache.used = 0;
        }
        if (k.slot >= 0) cache.used -= k.capacity;  // the old slot is left unused
        k.slot = static_cast<int32_t>(cache.pool.size());
        k.capacity = n;
        cache.pool.resize(cache.pool.size() + static_cast<size_t>(n));
        cache.used += n;
    }
    k.block = block;
    k.rebuild = rebuild;
    k.n = n;
    k.inputs = inputs;
    if (k.source.get() != from) k.source = source ? *source : nullptr;
    fresh = true;
    return cache.pool.data() + k.slot;
}

// Quads joining neighbouring upper and lower points, one reserved block with the white pixel.
void AddBand(ImDrawList* d, const ImVec2* upper, const ImVec2* lower, int32_t n, ImU32 col) {
    if (n < 2) return;
    const int32_t quads = n - 1;
    d->PrimReserve(quads * 6, quads * 4);
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    for (int32_t k = 0; k < quads; ++k) {
        const auto base = static_cast<ImDrawIdx>(d->_VtxCurrentIdx);
        d->_VtxWritePtr[0] = ImDrawVert{upper[k], uv, col};
        d->_VtxWritePtr[1] = ImDrawVert{upper[k + 1], uv, col};
        d->_VtxWritePtr[2] = ImDrawVert{lower[k + 1], uv, col};
        d->_VtxWritePtr[3] = ImDrawVert{lower[k], uv, col};
        d->_VtxWritePtr += 4;
        d->_IdxWritePtr[0] = base;
        d->_IdxWritePtr[1] = static_cast<ImDrawIdx>(base + 1);
        d->_IdxWritePtr[2] = static_cast<ImDrawIdx>(base + 2);
        d->_IdxWritePtr[3] = base;
        d->_IdxWritePtr[4] = static_cast<ImDrawIdx>(base + 2);
        d->_IdxWritePtr[5] = static_cast<ImDrawIdx>(base + 3);
        d->_IdxWritePtr += 6;
        d->_VtxCurrentIdx += 4;
    }
}

// An outline of thickness 1 or less, written straight into the draw list with the geometry Dear ImGui's
// anti-aliased polyline gives it when the atlas has baked lines: two vertices a point on either side of
// the averaged normal, 1.5 px out, and one textured quad a segment. Many clips a frame outline a few
// points each, and the general routine's set-up costs more than the points. Other draw-list settings go
// through AddPolyline. Whether this list and width take the direct way:
bool ThinPolylineDirect(const ImDrawList* d, float thickness) {
    const bool textured = (d->Flags & ImDrawListFlags_AntiAliasedLines) != 0 &&
                          (d->Flags & ImDrawListFlags_AntiAliasedLinesUseTex) != 0 && d->_FringeScale == 1.0f;
    return !gLiteralDraw && textured && thickness <= 1.0f;
}

// The outline of n >= 2 points into space already reserved ((n - 1) * 6 indices, n * 2 vertices).
void WriteThinPolyline(ImDrawList* d, const ImVec2* pts, int32_t n, ImU32 col) {
    constexpr float kHalf = 1.5f;  // half of the unit width plus the texture's fringe
    const ImVec4 uvs = d->_Data->TexUvLines[1];
    const ImVec2 uv0(uvs.x, uvs.y);
    const ImVec2 uv1(uvs.z, uvs.w);
    ImDrawVert* v = d->_VtxWritePtr;
    ImDrawIdx* ix = d->_IdxWritePtr;
    auto normal = [pts](int32_t i) {
        float dx = pts[i + 1].x - pts[i].x;
        float dy = pts[i + 1].y - pts[i].y;
        const float d2 = dx * dx + dy * dy;
        if (d2 > 0.0f) {
            const float inv = ImRsqrt(d2);
            dx *= inv;
            dy *= inv;
        }
        return ImVec2(dy, -dx);
    };
    ImVec2 prev = normal(0);
    v[0] = ImDrawVert{ImVec2(pts[0].x + prev.x * kHalf, pts[0].y + prev.y * kHalf), uv0, col};
    v[1] = ImDrawVert{ImVec2(pts[0].x - prev.x * kHalf, pts[0].y - prev.y * kHalf), uv1, col};
    auto idx = static_cast<unsigned int>(d->_VtxCurrentIdx);
    for (int32_t i = 1; i < n; ++i) {
        const ImVec2 cur = i < n - 1 ? normal(i) : prev;
        float mx = (prev.x + cur.x) * 0.5f;
        float my = (prev.y + cur.y) * 0.5f;
        const float d2 = mx * mx + my * my;
        if (d2 > 0.000001f) {
            const float inv2 = std::min(1.0f / d2, 100.0f);
            mx *= inv2;
            my *= inv2;
        }
        mx *= kHalf;
        my *= kHalf;
        v[2 * i] = ImDrawVert{ImVec2(pts[i].x + mx, pts[i].y + my), uv0, col};
        v[2 * i + 1] = ImDrawVert{ImVec2(pts[i].x - mx, pts[i].y - my), uv1, col};
        const unsigned int next = idx + 2;
        ix[0] = static_cast<ImDrawIdx>(next);
        ix[1] = static_cast<ImDrawIdx>(idx);
        ix[2] = static_cast<ImDrawIdx>(idx + 1);
        ix[3] = static_cast<ImDrawIdx>(next + 1);
        ix[4] = static_cast<ImDrawIdx>(idx + 1);
        ix[5] = static_cast<ImDrawIdx>(next);
        ix += 6;
        idx = next;
        prev = cur;
    }
    d->_VtxWritePtr = v + 2 * n;
    d->_IdxWritePtr = ix;
    d->_VtxCurrentIdx += static_cast<unsigned int>(2 * n);
}

void AddThinPolyline(ImDrawList* d, const ImVec2* pts, int32_t n, ImU32 col, float thickness) {
    if (n < 2 || (col & IM_COL32_A_MASK) == 0) return;
    if (!ThinPolylineDirect(d, thickness)) {
        d->AddPolyline(pts, n, col, 0, thickness);
        return;
    }
    d->PrimReserve((n - 1) * 6, n * 2);
    WriteThinPolyline(d, pts, n, col);
}

// Two outlines of n points each, as two AddThinPolyline calls write them, in one reservation: a clip's
// upper and lower edges.
void AddThinPolylinePair(ImDrawList* d, const ImVec2* a, const ImVec2* b, int32_t n, ImU32 col, float thickness) {
    if (n < 2 || (col & IM_COL32_A_MASK) == 0) return;
    if (!ThinPolylineDirect(d, thickness)) {
        d->AddPolyline(a, n, col, 0, thickness);
        d->AddPolyline(b, n, col, 0, thickness);
        return;
    }
    d->PrimReserve(2 * (n - 1) * 6, 2 * n * 2);
    WriteThinPolyline(d, a, n, col);
    WriteThinPolyline(d, b, n, col);
}

// AddLine(p, q, col, 1) written as AddThinPolyline writes it: the same vertices without the path.
void AddThinLine(ImDrawList* d, ImVec2 p, ImVec2 q, ImU32 col) {
    const ImVec2 pts[2] = {ImVec2(p.x + 0.5f, p.y + 0.5f), ImVec2(q.x + 0.5f, q.y + 0.5f)};
    AddThinPolyline(d, pts, 2, col, 1.0f);
}

// A convex polygon cut to left <= x <= right (at most 3 input points), filled.
void FillClippedX(ImDrawList* d, const ImVec2* pts, int32_t count, float left, float right, ImU32 col) {
    ImVec2 a[8];
    ImVec2 b[8];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) a[n++] = pts[i];
    auto cut = [](const ImVec2* in, int32_t m, ImVec2* out, float edge, bool keepAbove) {
        int32_t k = 0;
        for (int32_t i = 0; i < m; ++i) {
            const ImVec2 p = in[i];
            const ImVec2 q = in[(i + 1) % m];
            const bool pIn = keepAbove ? p.x >= edge : p.x <= edge;
            const bool qIn = keepAbove ? q.x >= edge : q.x <= edge;
            if (pIn) out[k++] = p;
            if (pIn != qIn) {
                const float s = (edge - p.x) / (q.x - p.x);
                out[k++] = ImVec2(edge, p.y + (q.y - p.y) * s);
            }
        }
        return k;
    };
    n = cut(a, n, b, left, true);
    n = cut(b, n, a, right, false);
    if (n >= 3) d->AddConvexPolyFilled(a, n, col);
}

// A line 1 px wide cut to left <= x <= right.
void LineClippedX(ImDrawList* d, ImVec2 p, ImVec2 q, float left, float right, ImU32 col) {
    if (p.x > q.x) std::swap(p, q);
    if (q.x < left || p.x > right) return;
    const float dx = q.x - p.x;
    auto at = [&](float x) { return ImVec2(x, dx > 0.0f ? p.y + (q.y - p.y) * (x - p.x) / dx : p.y); };
    if (p.x < left) p = at(left);
    if (q.x > right) q = at(right);
    AddThinLine(d, p, q, col);
}

// TimelineTimeToX, inline for the many layers of a frame.
float XOf(const TimelineFrame& f, float t) {
    return f.area.left + (t - f.app->viewStart) / f.app->viewDuration * f.area.width;
}

// TimelineXToTime, inline for the pixel columns of the Clip waveforms.
float TimeOf(const TimelineFrame& f, float x) {
    return f.app->viewStart + (x - f.area.left) / f.area.width * f.app->viewDuration;
}

// The Clip event's waveform from the file's summary, with its fade handles.
void DrawClipWave(const TimelineFrame& f, int32_t layer, const LayerResult& l,
                  const std::shared_ptr<const WaveformPeaks>& source, uint32_t c, bool muted, bool selected, float xL,
                  float xR, float y, float th, float x0, float x1) {
    const WaveformPeaks* wave = source.get();
    ImDrawList* d = f.draw;
    Scratch& s = Scratches();
    const float yc = y + th * 0.5f;
    if (gLiteralDraw) d->PushClipRect(ImVec2(xL, y), ImVec2(xR, y + th), true);
    const bool usable = wave && !wave->peaks.empty() && wave->duration > 0.0f;
    if (!usable) {
        d->AddRectFilled(ImVec2(xL, yc - 1.0f), ImVec2(xR, yc + 1.0f), WithAlpha(c, muted ? 0x3C : 0xB4));
    } else {
        const float* peaks = wave->peaks.data();
        const auto bins = static_cast<int32_t>(wave->peaks.size());
        const bool levels = !gLiteralDraw && !wave->summary.max8.empty();
        const float* m8 = levels ? wave->summary.max8.data() : nullptr;
        const float* m64 = levels ? wave->summary.max64.data() : nullptr;
        const auto first = static_cast<int32_t>(std::ceil(xL));
        const int32_t last = std::min(static_cast<int32_t>(std::floor(xR)), first + kClipColumnsMost - 1);
        const int32_t count = std::max(last - first + 1, 0);
        // Each column's height as a share of the row, kept by layer with the file's summary and what places
        // the columns; worked out again when any of them moves.
        float* shares = s.clipShares;
        bool fresh = true;
        if (!gLiteralDraw) {
            const AppState& app = *f.app;
            shares = ShapeSlot(ClipColumns(), layer, -1, -1, count,
                               {static_cast<float>(first), static_cast<float>(last), app.viewStart, app.viewDuration,
                                f.area.left, f.area.width, l.startTime, l.sourceOffset, l.fadeIn, l.fadeOut,
                                l.sourceDuration},
                               fresh, &source);
        }
        if (fresh) {
            float t1 = TimeOf(f, static_cast<float>(first));
            for (int32_t k = 0; k < count; ++k) {
                const float t0 = t1;
                t1 = TimeOf(f, static_cast<float>(first + k + 1));
                const float s0 = t0 - l.startTime + l.sourceOffset;
                const float s1 = t1 - l.startTime + l.sourceOffset;
                const float peak = ClipColumnPeak(peaks, bins, m8, m64, wave->duration, s0, s1);
                const float m = (s0 + s1) * 0.5f - l.sourceOffset;
                const float env = ClipEnvelope(m, l.fadeIn, l.fadeOut, l.sourceDuration);
                shares[k] = std::max(0.02f, env * peak);
            }
        }
        const int32_t n = count;
        for (int32_t k = 0; k < n; ++k) {
            const float half = shares[k] * th * 0.44f;
            const auto x = static_cast<float>(first + k);
            s.upper[k] = ImVec2(x, yc - half);
            s.lower[k] = ImVec2(x, yc + half);
        }
        if (n >= 2) {
            AddBand(d, s.upper, s.lower, n, IM_COL32(255, 255, 255, muted ? 25 : 100));
            const ImU32 line = IM_COL32(255, 255, 255, muted ? 0x23 : 0x82);
            AddThinPolylinePair(d, s.upper, s.lower, n, line, 0.8f);
        }
    }
    const float a = muted ? 0.0f : (selected ? 1.0f : 0.5f);
    if (l.duration > 0.001f && a > 0.0f) {
        const float W = x1 - x0;
        const ImU32 shade = WithAlpha(ColOverlay(), static_cast<int32_t>(a * 150.0f));
        const ImU32 diag = IM_COL32(255, 255, 255, static_cast<int32_t>(a * 80.0f));
        const ImU32 edge = IM_COL32(255, 255, 255, static_cast<int32_t>(a * 200.0f));
        if (l.fadeIn > 0.01f) {
            const float xi = x0 + l.fadeIn / l.duration * W;
            const ImVec2 tri[3] = {ImVec2(x0 - 1.5f, y), ImVec2(xi, y), ImVec2(x0 - 1.5f, y + th)};
            FillClippedX(d, tri, 3, xL, xR, shade);
            LineClippedX(d, ImVec2(x0 - 1.5f, y + th), ImVec2(xi, y), xL, xR, diag);
            if (xi >= xL && xi <= xR) AddThinLine(d, ImVec2(xi, y), ImVec2(xi, y + th), edge);
        }
        if (l.fadeOut > 0.01f) {
            const float xo = x1 - l.fadeOut / l.duration * W;
            const ImVec2 tri[3] = {ImVec2(x1 + 1.5f, y), ImVec2(xo, y), ImVec2(x1 + 1.5f, y + th)};
            FillClippedX(d, tri, 3, xL, xR, shade);
            LineClippedX(d, ImVec2(x1 + 1.5f, y + th), ImVec2(xo, y), xL, xR, diag);
            if (xo >= xL && xo <= xR) AddThinLine(d, ImVec2(xo, y), ImVec2(xo, y + th), edge);
        }
    }
    if (gLiteralDraw) d->PopClipRect();
}

// A Fill layer's spectral ribbon from its block's fill envelope; false (nothing drawn) when the block has
// none. The smoothed half heights are kept by layer (see ShapeCache), so a steady frame reads no block.
bool DrawRibbon(const TimelineFrame& f, const LayerResult& l, const Event& e, const RenderBlock& block, int32_t layer,
                int32_t blockIndex, int32_t rebuild, ImU32 fill, ImU32 line, float xL, float w, float y, float th,
                float x0, float x1) {
    Scratch& s = Scratches();
    const float yc = y + th * 0.5f;
    const int32_t n = std::clamp(static_cast<int32_t>(w) / 2, 4, kRibbonSegmentsMost);
    const float step = w / static_cast<float>(n);
    const float We = XOf(f, l.startTime + e.duration) - x0;
    const float W = x1 - x0;
    const float fi = W > 0.01f && l.duration > 0.0f ? l.fadeIn / l.duration * W : 0.0f;
    const float fo = W > 0.01f && l.duration > 0.0f ? l.fadeOut / l.duration * W : 0.0f;
    float* ribbon = s.ribbon;
    bool fresh = true;
    if (!gLiteralDraw) ribbon = ShapeSlot(Ribbons(), layer, blockIndex, rebuild, n + 1, {w, xL, x0, W, We, fi, fo, th}, fresh);
    if (fresh) {
        if (!block.hasFillGain) {
            if (!gLiteralDraw) Ribbons().keys[static_cast<size_t>(layer)].block = -1;
            return false;
        }
        const float amp = (th - 2.0f) * 0.5f - 0.5f;
        const std::array<float, 128>& fillGain = block.shapes->fillGain;
        for (int32_t k = 0; k <= n; ++k) {
            const float px = xL + step * static_cast<float>(k);
            const float dx = px - x0;
            float v = fillGain[0];
            if (We > 0.01f) {
                const float p = std::clamp(dx / We, 0.0f, 1.0f) * 127.0f;
                const int32_t i = std::min(static_cast<int32_t>(p), 126);
                const float fr = p - static_cast<float>(i);
                v = fillGain[static_cast<size_t>(i)] +
                    (fillGain[static_cast<size_t>(i + 1)] - fillGain[static_cast<size_t>(i)]) * fr;
            }
            float factor = 1.0f;
            if (fi > 0.01f && dx < fi) factor = dx / fi;
            if (fo > 0.01f && W - dx < fo) factor *= (W - dx) / fo;
            factor = std::clamp(factor, 0.0f, 1.0f);
            ribbon[k] = (amp * (1.0f - std::exp(-1.5f * v)) + 0.5f) * factor;
        }
        SmoothRibbon(ribbon, s.ribbonTemp, n + 1);
    }
    for (int32_t k = 0; k <= n; ++k) {
        const float px = xL + step * static_cast<float>(k);
        s.upper[k] = ImVec2(px, yc - ribbon[k]);
        s.lower[k] = ImVec2(px, yc + ribbon[k]);
    }
    AddBand(f.draw, s.upper, s.lower, n + 1, fill);
    AddThinPolylinePair(f.draw, s.upper, s.lower, n + 1, line, 1.0f);
    return true;
}

void DrawSpliceMarks(const TimelineFrame& f, const RenderBlock& block, int32_t kind, bool muted, float xL, float xR,
                     float y, float th, float x0, float x1) {
    ImDrawList* d = f.draw;
    const int32_t seams = std::clamp(block.seamCount, 0, 256);
    const bool crossing = kind == kKindFill || kind == kKindBed;
    const ImU32 col = WithAlpha(ColClipMark(), crossing ? (muted ? 0x23 : 0x50) : (muted ? 0x1E : 0x46));
    for (int32_t k = 0; k < seams; ++k) {
        const float sx = x0 + (x1 - x0) * block.seams->seamTimes[static_cast<size_t>(k)];
        if (!crossing) {
            if (xL + 2.0f < sx && sx < xR - 2.0f) {
                AddThinLine(d, ImVec2(sx, y + 1.0f), ImVec2(sx, y + th - 1.0f), col);
                d->AddTriangleFilled(ImVec2(sx - 2.0f, y + 1.0f), ImVec2(sx + 2.0f, y + 1.0f), ImVec2(sx, y + 4.0f), col);
            }
            continue;
        }
        const float half = std::max(3.0f, (x1 - x0) * block.seams->seamLengths[static_cast<size_t>(k)] * 0.5f);
        float xa = sx - half;
        float xb = sx + half;
        if (xb > xL + 2.0f && xa < xR - 2.0f) {
            xa = std::max(xa, xL + 1.0f);
            xb = std::min(xb, xR - 1.0f);
            AddThinLine(d, ImVec2(xa, y + 2.0f), ImVec2(xb, y + th - 2.0f), col);
            AddThinLine(d, ImVec2(xa, y + th - 2.0f), ImVec2(xb, y + 2.0f), col);
        }
    }
}

void DrawHeaders(TimelineFrame& f, const TrackLayout& lay, float hs) {
    AppState& app = *f.app;
    const Project& project = *f.project;
    ImDrawList* d = f.draw;
    const float bx = f.lay.labelLeft + 2.0f;
    const float bw = f.lay.labelWidth - 8.0f;
    for (const int32_t g : kTrackGroupOrder) {
        const auto gi = static_cast<size_t>(g);
        const TrackHeader kind = lay.header[gi];
        if (kind != TrackHeader::Collapsed && kind != TrackHeader::Shown) continue;
        const float y = lay.headerY[gi];
        const bool hidden = kind == TrackHeader::Collapsed;
        const uint32_t bus = BusColor(g);
        if (lay.separator[gi]) {
            d->AddLine(ImVec2(f.lay.labelLeft, y - 1.0f), ImVec2(f.lay.trackRight, y - 1.0f),
                       WithAlpha(ColSeparator(), 0xC8), 1.0f);
        }
        const ImVec2 a(bx, y);
        const ImVec2 b(bx + bw, y + lay.headerHeight);
        d->AddRectFilled(a, b, WithAlpha(bus, hidden ? 0x0F : 0x3C), 3.0f);
        d->AddRect(a, b, WithAlpha(bus, hidden ? 0x1E : 0x64), 3.0f, 0, 1.0f);
        const char* name = project.trackGroups[gi].name.c_str();
        const ImVec2 ts = MeasureText(f.smallFont, hs, name);
        d->AddText(f.smallFont, hs, ImVec2(bx + (bw - ts.x) * 0.5f, y + (lay.headerHeight - ts.y) * 0.5f),
                   WithAlpha(ColText(), hidden ? 0x50 : 0xF0), name);
        char id[16];
        std::snprintf(id, sizeof id, "##gtog%d", g);
        ImGui::SetCursorScreenPos(a);
        if (ImGui::InvisibleButton(id, ImVec2(std::max(bw, 1.0f), std::max(lay.headerHeight, 1.0f)))) {
            app.groupVisible[gi] = hidden;
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip(hidden ? "%s (hidden) \xE2\x80\x94 click to show" : "%s \xE2\x80\x94 click to hide", name);
        }
    }
}

}  // namespace

void SetTrackDrawLiteral(bool literal) { gLiteralDraw = literal; }
bool TrackDrawLiteral() { return gLiteralDraw; }

const TrackRegionFrame& TrackRegionOfLastFrame() { return Region(); }

const LayerBlockMap& TimelineLayerBlockMap() { return Map(); }

namespace {

// DrawWaveform with its column heights (g × peak) worked out: `heights` null when there are no peaks.
void DrawWaveformWith(ImDrawList* draw, ImVec2 pos, ImVec2 size, uint32_t color, const float* heights, int32_t n,
                      float fadeIn, float fadeOut, bool muted, float from, float to, bool highlighted) {
    const float x = pos.x;
    const float y = pos.y;
    const float w = size.x;
    const float h = size.y;
    draw->AddRectFilled(pos, ImVec2(x + w, y + h), WithAlpha(color, muted ? 0x28 : (highlighted ? 0xFF : 0xE6)));
    // Everything below stays inside the rectangle: the columns by construction, the fade overlays cut at
    // its edges (a clip rectangle per clip would cost a draw command each).
    if (gLiteralDraw) draw->PushClipRect(pos, ImVec2(x + w, y + h), true);
    const float centre = y + h * 0.5f;
    const float halfHeight = h * 0.44f;
    if (heights != nullptr) {
        draw->AddRectFilled(ImVec2(x + 1.0f, centre - 0.5f), ImVec2(x + w - 1.0f, centre + 0.5f), IM_COL32(255, 255, 255, 0x14));
        ImVec2* upper = Scratches().upper;
        ImVec2* lower = Scratches().lower;
        const float colWidth = w / static_cast<float>(n);
        for (int32_t k = 0; k < n; ++k) {
            const float a = static_cast<float>(k) * colWidth;
            upper[k] = ImVec2(x + a, centre - heights[k] * halfHeight);
            lower[k] = ImVec2(x + a, centre + heights[k] * halfHeight);
        }
        AddBand(draw, upper, lower, n, IM_COL32(255, 255, 255, muted ? 25 : 100));
        if (n >= 2) {
            const ImU32 line = IM_COL32(255, 255, 255, muted ? 0x23 : 0x82);
            AddThinPolylinePair(draw, upper, lower, n, line, 0.8f);
        }
    }
    const float span = to - from;
    const float perUnit = span > 0.0001f ? w / span : w;
    const float clipStart = x - perUnit * from;
    const float clipEnd = clipStart + perUnit;
    const uint32_t overlay = ColOverlay();
    const ImU32 diag = IM_COL32(255, 255, 255, muted ? 20 : 50);
    const float left = x;
    const float right = x + w;
    if (fadeIn > 0.0f && perUnit * fadeIn > 0.75f) {
        const float xa = clipStart - 1.5f;
        const float xb = clipStart + perUnit * fadeIn;
        const ImVec2 tri[3] = {ImVec2(xa, y), ImVec2(xb, y), ImVec2(xa, y + h)};
        if ((overlay >> 24) != 0) FillClippedX(draw, tri, 3, left, right, overlay);
        LineClippedX(draw, ImVec2(xb, y), ImVec2(xa, y + h), left, right, diag);
    }
    if (fadeOut > 0.0f && perUnit * fadeOut > 0.75f) {
        const float xa = clipEnd - perUnit * fadeOut;
        const float xb = clipEnd + 1.5f;
        const ImVec2 tri[3] = {ImVec2(xa, y), ImVec2(xb, y), ImVec2(xb, y + h)};
        if ((overlay >> 24) != 0) FillClippedX(draw, tri, 3, left, right, overlay);
        LineClippedX(draw, ImVec2(xa, y), ImVec2(xb, y + h), left, right, diag);
    }
    if (gLiteralDraw) draw->PopClipRect();
}

// The column heights of DrawWaveform for a clip drawn from `block`, its summary read (and made when the
// map has none for the block) only when they are worked out again.
const float* CachedColumns(int32_t layer, int32_t block, LayerBlockMap& map, float w, float from, float to,
                           float fadeIn, float fadeOut, const RenderBlock& b, int32_t n) {
    bool fresh = false;
    float* out = ShapeSlot(Columns(), layer, block, map.rebuilds, n, {w, from, to, fadeIn, fadeOut}, fresh);
    if (!fresh) return out;
    const BlockPeakSummary& sum = BlockSummary(map, block, b);
    WaveformColumn cols[200];
    WaveformColumns(w, b.overview->peaks.data(), kBlockPeakBins, sum.max8.data(), sum.max64.data(),
                    fadeIn, fadeOut, from, to, cols, n);
    for (int32_t c = 0; c < n; ++c) out[c] = cols[c].height;
    return out;
}

}  // namespace

void DrawWaveform(ImDrawList* draw, ImVec2 pos, ImVec2 size, uint32_t color, const float* peaks, int32_t bins,
                  float fadeIn, float fadeOut, bool muted, float from, float to, bool highlighted, const float* max8,
                  const float* max64) {
    const float w = size.x;
    if (static_cast<int32_t>(w) < 2) return;
    const int32_t n = WaveformColumnCount(w);
    float heights[200];
    const bool havePeaks = peaks != nullptr && bins > 0;
    if (havePeaks) {
        WaveformColumn cols[200];
        WaveformColumns(w, peaks, bins, gLiteralDraw ? nullptr : max8, gLiteralDraw ? nullptr : max64, fadeIn, fadeOut,
                        from, to, cols, n);
        for (int32_t k = 0; k < n; ++k) heights[k] = cols[k].height;
    }
    DrawWaveformWith(draw, pos, size, color, havePeaks ? heights : nullptr, n, fadeIn, fadeOut, muted, from, to,
                     highlighted);
}

void DrawTimelineTracks(TimelineFrame& f) {
    TrackRegionFrame& region = Region();
    region.clips.clear();
    region.shown = false;
    if (f.expanded) return;
    AppState& app = *f.app;
    const Project& project = *f.project;  // read only: a writable list would mark every layer drawn
    AudioEngine& engine = GetAudioEngine();
    ImDrawList* d = f.draw;
    const float left = f.lay.trackLeft;
    const float width = f.lay.trackWidth;
    const float top = f.lay.trackRegionTop;
    const float height = f.lay.trackRegionHeight;
    region.top = top;
    region.height = height;

    // 1. Background.
    d->AddRectFilled(ImVec2(left, top), ImVec2(left + width, top + height), ColTrackAreaBg(), 2.0f);
    if (!f.hasResults || f.traceView) return;

    // 2-4. Header size, counts, track height and offsets. The Audio Focus scan reads layers only in frames
    // that hold the project mutex; otherwise last frame's layout stays.
    const float hs = f.smallSize * 0.9f;
    TrackLayoutInputs in;
    in.top = top;
    in.height = height;
    in.headerHeight = hs + 2.0f;
    if (f.projectLocked) {
        for (size_t g = 0; g < 3; ++g) {
            in.usedTracks[g] = project.trackGroups[g].usedTracks;
            in.visible[g] = app.groupVisible[g];
        }
        if (app.audioFocusActive && !app.audioFocusSelection.empty()) {
            std::vector<int32_t>& focused = Scratches().focused;
            focused.assign(app.audioFocusSelection.begin(), app.audioFocusSelection.end());
            FocusedRowRange(project, f.visibleLayers, focused, in.usedTracks, in.visible, in.focusRow0, in.focusRow1);
        }
        region.lay = ComputeTrackLayout(in);
    }
    const TrackLayout& lay = region.lay;
    if (!lay.any) return;
    region.shown = true;

    // 5. Everything below stays inside the track region (label column included).
    d->PushClipRect(ImVec2(f.lay.labelLeft, top), ImVec2(left + width, top + height), true);

    // 6. Headers.
    DrawHeaders(f, lay, hs);

    // Render blocks may be read: freely while no job runs, else under a successful try of the engine mutex.
    const bool busy = app.busyJob.busy.load();
    std::unique_lock<std::mutex> engineLock(engine.mutex, std::defer_lock);
    const bool blocksReadable = !busy || engineLock.try_lock();
    const bool ready = engine.blocksReady.load();
    const int32_t counter = engine.blockCount.load();
    const int32_t version = engine.cacheVersion.load();

    // 7. The layer-to-block map, only in frames that hold the project mutex.
    LayerBlockMap& map = Map();
    if (f.projectLocked && blocksReadable) {
        RefreshLayerBlockMap(map, f.layersEditable, ready, version, counter, engine.blocks);
    }
    const int32_t blockListSize = blocksReadable ? static_cast<int32_t>(engine.blocks.size()) : 0;

    // 8. Spectral crowding overlay, one sweep over the layers in view.
    if (app.showSpectralHeatmap && f.visibleLayers > 0) {
        Scratch& s = Scratches();
        const auto columns = static_cast<int32_t>(std::ceil(width / 4.0f));
        const float t0 = TimelineXToTime(app, f.area, left);
        const float dt = TimelineXToTime(app, f.area, left + 4.0f) - t0;
        if (s.energies.size() < static_cast<size_t>(columns) * 5) s.energies.resize(static_cast<size_t>(columns) * 5);
        BandEnergySweep(project, f.visibleLayers, t0, dt, columns, s.sweep, s.energies.data());
        const float bandHeight = height / 5.0f;
        for (int32_t c = 0; c < columns; ++c) {
            const float x = left + 4.0f * static_cast<float>(c);
            for (int32_t b = 0; b < 5; ++b) {
                const float e = s.energies[static_cast<size_t>(c * 5 + b)];
                if (e < 0.05f) continue;
                const float v = std::clamp(e / 3.0f, 0.0f, 1.0f);
                const float y = top + 2.0f + static_cast<float>(4 - b) * bandHeight;
                d->AddRectFilled(ImVec2(x, y), ImVec2(x + 4.0f, y + bandHeight),
                                 IM_COL32(static_cast<int32_t>(v * 255.0f), static_cast<int32_t>((1.0f - v) * 180.0f), 0,
                                          static_cast<int32_t>(v * 60.0f + 40.0f)));
            }
        }
    }

    // 9. Layers.
    const bool incremental = busy && app.busyJob.incremental;
    const bool live = busy && app.busyJob.liveOnTimeline;
    const float th = lay.trackHeight;
    const float right = left + width;
    // Without the project mutex the frame shows no layers, and the list's size is the build's to change.
    const int32_t count = f.projectLocked ? std::min(f.visibleLayers, static_cast<int32_t>(project.results.size())) : 0;
    Scratch& s = Scratches();
    const size_t eventCount = project.events.size();
    if (count > 0) {
        s.events.resize(eventCount);
        s.waves.resize(eventCount);
        static std::string path;
        s.bedKeys.clear();
        for (size_t k = 0; k < eventCount; ++k) {
            const Event& ev = project.events[k];
            Scratch::EventInfo& info = s.events[k];
            info.group = static_cast<int8_t>(std::clamp(EventGroupIndex(ev), 0, 2));
            info.kind = static_cast<int8_t>(std::clamp(ev.shape, -1, 126));
            info.muted = ev.muted;
            info.clipWeight = ev.clipWeight;
            info.selected = false;
            info.bedKeys = -1;
            if (ev.shape == kKindBed) {
                info.bedKeys = static_cast<int32_t>(s.bedKeys.size());
                MakeBedFileKeys(ev, s.bedKeys);
            }
            if (ev.shape == kKindClip) {
                path.assign(ev.pinnedFile.c_str());
                s.waves[k] = FindWaveformPeaks(path);
            } else {
                s.waves[k].reset();
            }
        }
        for (const int32_t sel : app.selectedEvents) {
            if (sel >= 0 && static_cast<size_t>(sel) < eventCount) s.events[static_cast<size_t>(sel)].selected = true;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        const LayerResult& l = project.results[static_cast<size_t>(i)];
        if (i + kLayersAhead < count) PrefetchLayerFields(project.results[static_cast<size_t>(i + kLayersAhead)]);
        // A few layers ahead: what the layer reads beyond its own fields. A Bed's layers compare their file's texts
        // (ShownWeight), the ends first; every layer looks up what it kept (ShapeSlot), whose values are
        // asked for a little later.
        if (i + kPrefetchAhead / 2 < count) {
            const int32_t at = i + kPrefetchAhead / 2;
            const LayerResult& ahead = project.results[static_cast<size_t>(at)];
            const int32_t kind = ahead.eventIdx >= 0 && static_cast<size_t>(ahead.eventIdx) < eventCount
                                     ? s.events[static_cast<size_t>(ahead.eventIdx)].kind
                                     : -1;
            if (kind == kKindBed) {
                if (!ahead.filepath.empty()) __builtin_prefetch(ahead.filepath.data() + ahead.filepath.size() - 1);
                if (!ahead.fileId.empty()) __builtin_prefetch(ahead.fileId.data() + ahead.fileId.size() - 1);
            }
            PrefetchShapeKey(ShapesOfKind(kind), at);
        }
        if (i + kPrefetchAhead / 4 < count) {
            const int32_t at = i + kPrefetchAhead / 4;
            const int32_t event = project.results[static_cast<size_t>(at)].eventIdx;
            const int32_t kind = event >= 0 && static_cast<size_t>(event) < eventCount ? s.events[static_cast<size_t>(event)].kind : -1;
            PrefetchShapeValues(ShapesOfKind(kind), at);
        }
        // The x test first: a layer outside the view is dropped before anything else of it is read.
        const float x0 = XOf(f, l.startTime);
        const float x1 = XOf(f, l.startTime + l.duration);
        if (x1 < left || x0 > right) continue;
        const bool hasEvent = l.eventIdx >= 0 && static_cast<size_t>(l.eventIdx) < eventCount;
        const Scratch::EventInfo none;
        const Scratch::EventInfo& info = hasEvent ? s.events[static_cast<size_t>(l.eventIdx)] : none;
        const int32_t g = info.group;
        if (!app.groupVisible[static_cast<size_t>(g)] || l.groupTrack < 0) continue;
        const float y = TrackRowTop(lay, top, g, l.groupTrack);
        if (y > top + height || y + th < top) continue;
        const float xL = std::floor(std::max(left, x0));
        const float xR = std::ceil(std::min(right, x1));
        const float w = xR - xL;
        const int32_t kind = info.kind;
        const Event* e = hasEvent ? &project.events[static_cast<size_t>(l.eventIdx)] : nullptr;

        const bool muted = l.muted || info.muted;
        const bool selected = info.selected;
        const float shown = kind == kKindClip ? info.clipWeight : (kind == kKindBed ? ShownWeight(e, l, info.bedKeys >= 0 ? s.bedKeys.data() + info.bedKeys : nullptr)
                                                        : l.weight);
        uint32_t c = ClipColor(shown, app.colorByWeight, kind, muted, app.colorByWeight && shown >= 0.0f ? WeightColor(shown) : 0,
                               app.colorByWeight ? 0 : BusColor(g), ColMutedEvent());
        const int32_t b = blocksReadable ? BlockOfLayer(map, i, ready, counter, f.layersEditable, blockListSize) : -1;
        const ClipPending pending = PendingStateOf(incremental, live, b >= 0, ready);
        if (pending == ClipPending::Hidden) continue;
        if (pending == ClipPending::Pending) c = WithAlpha(ColTextFaint(), 0x78);
        const RenderBlock* block = b >= 0 ? &engine.blocks[static_cast<size_t>(b)] : nullptr;
        region.clips.push_back(DrawnClip{i, x0, x1, y, th});

        const int32_t bodyAlpha = muted ? 0x28 : (selected ? 0xFF : 0xE6);
        const float yc = y + th * 0.5f;
        if (kind == kKindFill) {
            const ImU32 fill = muted ? WithAlpha(ColMutedEvent(), 0x3C) : WithAlpha(c, 0x8C);
            const ImU32 line = muted ? WithAlpha(ColMutedEvent(), 0x28) : WithAlpha(c, 0xDC);
            if (!block || w <= 4.0f || !DrawRibbon(f, l, *e, *block, i, b, map.rebuilds, fill, line, xL, w, y, th, x0, x1)) {
                d->AddRectFilled(ImVec2(xL, yc - 1.0f), ImVec2(xR, yc + 1.0f), fill);
            }
        } else if (w <= 4.0f) {
            d->AddRectFilled(ImVec2(xL, y), ImVec2(xR, y + th), WithAlpha(c, bodyAlpha));
        } else if (kind == kKindClip) {
            d->AddRectFilled(ImVec2(xL, y), ImVec2(xR, y + th), WithAlpha(c, bodyAlpha));
            DrawClipWave(f, i, l, s.waves[static_cast<size_t>(l.eventIdx)], c, muted, selected, xL, xR, y, th, x0, x1);
        } else {
            const float fi = l.duration > 0.0f ? std::min(l.fadeIn / l.duration, 0.45f) : 0.0f;
            const float fo = l.duration > 0.0f ? std::min(l.fadeOut / l.duration, 0.45f) : 0.0f;
            const bool whole = x1 - x0 <= 0.01f;
            const float from = whole ? 0.0f : (xL - std::floor(x0)) / (x1 - x0);
            const float to = whole ? 1.0f : (xR - std::floor(x0)) / (x1 - x0);
            if (!block) {
                DrawWaveform(d, ImVec2(xL, y), ImVec2(w, th), c, nullptr, 0, fi, fo, muted, from, to, selected);
            } else if (gLiteralDraw) {
                DrawWaveform(d, ImVec2(xL, y), ImVec2(w, th), c, block->overview->peaks.data(), kBlockPeakBins, fi, fo, muted, from,
                             to, selected);
            } else if (static_cast<int32_t>(w) >= 2) {
                // The block's summary stands while the map does (it is made again, when the block is drawn,
                // after the engine's version or count moves).
                const int32_t n = WaveformColumnCount(w);
                const float* heights = CachedColumns(i, b, map, w, from, to, fi, fo, *block, n);
                DrawWaveformWith(d, ImVec2(xL, y), ImVec2(w, th), c, heights, n, fi, fo, muted, from, to, selected);
            }
        }
        if (w > 20.0f && block && block->seamCount > 0) {
            DrawSpliceMarks(f, *block, kind, muted, xL, xR, y, th, x0, x1);
        }
        if (i == app.auditionLayerIndex) {
            const auto pulse = static_cast<int32_t>(std::sin(4.0 * ImGui::GetTime()) * 75.0 + 180.0);
            d->AddRect(ImVec2(xL, y), ImVec2(xR, y + th), WithAlpha(ColClipMark(), pulse), 0.0f, 0, 2.0f);
        } else if (selected) {
            d->AddRect(ImVec2(xL, y), ImVec2(xR, y + th), SelectedOutlineColor(c), 0.0f, 0, 1.5f);
        }
    }
    d->PopClipRect();
}

// ---------------------------------------------------------------------------------------------------------
// The track area's part of the timeline zone

namespace {

float SourceLengthOf(const LayerResult& l) {
    const std::shared_ptr<const WaveformPeaks> wave = FindWaveformPeaks(l.filepath);
    return wave && wave->duration > 0.0f ? wave->duration : 0.0f;
}

bool InRegion(const TrackRegionFrame& r, const ImVec2& m) { return m.y >= r.top && m.y < r.top + r.height; }

// A Clip layer and its event for a drag, or nulls when either no longer exists.
bool DragTarget(Project& project, int32_t layer, LayerResult*& l, Event*& e) {
    if (layer < 0 || layer >= static_cast<int32_t>(project.results.size())) return false;
    l = &project.results[static_cast<size_t>(layer)];
    if (l->eventIdx < 0 || l->eventIdx >= static_cast<int32_t>(project.events.size())) return false;
    e = &project.events[static_cast<size_t>(l->eventIdx)];
    return true;
}

void EndClipDrags(AppState& app) {
    app.layerDragIndex = -1;
    app.layerDragDetail = 0;
    app.layerResizeIndex = -1;
    app.layerResizeDetail = {};
}

}  // namespace

void DrawTrackMarquee(const TimelineFrame& f) {
    const AppState& app = *f.app;
    if (!app.marqueeActive || app.marqueeMode != 1) return;
    if (!(std::fabs(app.marqueeEndX - app.marqueeStartX) > 3.0f || std::fabs(app.marqueeEndY - app.marqueeStartY) > 3.0f)) {
        return;
    }
    const float top = f.lay.trackRegionTop;
    const float bottom = top + f.lay.trackRegionHeight;
    const float xa = std::clamp(std::min(app.marqueeStartX, app.marqueeEndX), f.lay.trackLeft, f.lay.trackRight);
    const float xb = std::clamp(std::max(app.marqueeStartX, app.marqueeEndX), f.lay.trackLeft, f.lay.trackRight);
    const float ya = std::clamp(std::min(app.marqueeStartY, app.marqueeEndY), top, bottom);
    const float yb = std::clamp(std::max(app.marqueeStartY, app.marqueeEndY), top, bottom);
    f.draw->AddRectFilled(ImVec2(xa, ya), ImVec2(xb, yb), WithAlpha(ColMarquee(), 20));
    f.draw->AddRect(ImVec2(xa, ya), ImVec2(xb, yb), WithAlpha(ColMarquee(), 80), 0.0f, 0, 1.0f);
}

void HandleTrackZone(TimelineFrame& f, bool zoneHovered) {
    AppState& app = *f.app;
    Project& project = *f.project;
    AudioEngine& engine = GetAudioEngine();
    TrackRegionFrame& region = Region();
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 m = io.MousePos;

    // 3. Running drags, only with the project mutex held.
    const bool dragging = app.layerDragIndex >= 0 || app.layerResizeIndex >= 0;
    if (dragging && f.projectLocked) {
        const int32_t layer = app.layerDragIndex >= 0 ? app.layerDragIndex : app.layerResizeIndex;
        LayerResult* l = nullptr;
        Event* e = nullptr;
        if (!DragTarget(project, layer, l, e)) {
            EndClipDrags(app);
        } else if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            const float t = TimelineXToTime(app, f.area, m.x);
            if (app.layerDragIndex >= 0) {
                ApplyFadeDrag(*e, *l, app.layerDragDetail, t);
            } else {
                ApplyTrimDrag(*e, *l, app.layerResizeDetail[0], t, SourceLengthOf(*l), f.duration);
                AssignTracks(project);
            }
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        } else {
            const int32_t eventIndex = l->eventIdx;
            LoadClipEventResult(project, eventIndex);
            RerenderEvent(eventIndex);
            CheckRenderCacheIntegrity();
            SeekPlayhead(engine, static_cast<double>(app.playheadTime));
            EndClipDrags(app);
        }
        return;
    }
    if (dragging) return;

    // 7. The marquee of the track area follows the pointer, and selects on release.
    if (app.marqueeActive && app.marqueeMode == 1) {
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            app.marqueeEndX = m.x;
            app.marqueeEndY = m.y;
        } else {
            FinishTrackMarquee(app, project, region.clips, app.marqueeStartX, app.marqueeStartY, m.x, m.y, io.KeyAlt);
        }
    }

    const bool inRegion = region.shown && region.lay.trackHeight > 0.0f && InRegion(region, m);
    // 4. Grabs on Clip layers.
    if (zoneHovered && inRegion && f.projectLocked && !app.marqueeActive) {
        for (const DrawnClip& c : region.clips) {
            if (m.y < c.y || m.y >= c.y + c.h) continue;
            const LayerResult& l = std::as_const(project.results)[static_cast<size_t>(c.layer)];
            const Event* e = LayerEvent(project, l);
            if (!e || e->shape != kKindClip) continue;
            const ClipGrab grab = ClipGrabAt(m.x, m.y, c.x0, c.x1, c.y, c.h, l.fadeIn, l.fadeOut, l.duration);
            if (grab == ClipGrab::None) continue;
            const float w = c.x1 - c.x0;
            const float fi = l.fadeIn > 0.001f ? l.fadeIn / std::max(l.duration, 0.0001f) * w : 0.0f;
            const float fo = l.fadeOut > 0.001f ? l.fadeOut / std::max(l.duration, 0.0001f) * w : 0.0f;
            const float s = std::min(0.45f * c.h, 9.0f);
            const ImU32 corner = WithAlpha(ColAccentBright(), 0xE6);
            if (grab == ClipGrab::FadeIn && fi < 14.0f) {
                f.draw->AddTriangleFilled(ImVec2(c.x0, c.y), ImVec2(c.x0 + s, c.y), ImVec2(c.x0, c.y + s), corner);
            } else if (grab == ClipGrab::FadeOut && fo < 14.0f) {
                f.draw->AddTriangleFilled(ImVec2(c.x1, c.y), ImVec2(c.x1 - s, c.y), ImVec2(c.x1, c.y + s), corner);
            }
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
                PushUndo();
                SelectSingleEvent(app, l.eventIdx);
                if (grab == ClipGrab::FadeIn || grab == ClipGrab::FadeOut) {
                    app.layerDragIndex = c.layer;
                    app.layerDragDetail = grab == ClipGrab::FadeIn ? 1 : 2;
                } else {
                    app.layerResizeIndex = c.layer;
                    app.layerResizeDetail = {grab == ClipGrab::LeftEdge ? 1 : 2, 0};
                }
                return;
            }
            break;
        }
    }

    // 5. Left click: solo, range, select, or the marquee on empty track area.
    if (zoneHovered && inRegion && !app.marqueeActive && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const int32_t layer = f.projectLocked ? ClipUnderPointer(project, region.clips, m.x, m.y) : -1;
        if (layer < 0) {
            app.marqueeActive = true;
            app.marqueeMode = 1;
            app.marqueeStartX = app.marqueeEndX = m.x;
            app.marqueeStartY = app.marqueeEndY = m.y;
        } else {
            const int32_t event = std::as_const(project.results)[static_cast<size_t>(layer)].eventIdx;
            if (io.KeyCtrl && engine.blocksReady.load()) {
                const int32_t block = BlockOfLayer(Map(), layer, true, engine.blockCount.load(), f.layersEditable,
                                                   engine.blockCount.load());
                ToggleClipSolo(app, project, engine, layer, block);
            } else if (io.KeyShift) {
                SelectEventRange(app, event, *f.timeOrder);
            } else {
                SelectEventWithGroup(app, event, project.events, io.KeyAlt);
            }
        }
    }

    // 6. Right click: the clip's context menu.
    if (zoneHovered && inRegion && f.projectLocked && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        const int32_t layer = ClipUnderPointer(project, region.clips, m.x, m.y);
        if (layer >= 0) {
            const int32_t event = std::as_const(project.results)[static_cast<size_t>(layer)].eventIdx;
            if (app.selectedEvents.count(event) == 0) SelectEventWithGroup(app, event, project.events, io.KeyAlt);
            ImGui::OpenPopup("##wfEventCtx");
        }
    }
    if (DrawEventContextMenu("##wfEventCtx", f.projectLocked)) {
        f.visibleLayers = std::min(f.visibleLayers, static_cast<int32_t>(project.results.size()));
        region.clips.clear();
    }
}
