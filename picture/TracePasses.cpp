// Peak picking in up to four peeling passes: after each pass the events found are pressed out of a copy of
// the composite (the residual), so that weaker events hidden under strong ones surface in the next pass
// with damped scores. Each pass also looks for slow swells on a smoothed curve.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>

#include "model/TextHelpers.h"
#include "picture/TraceDetection.h"
#include "picture/TraceSampling.h"

namespace {

// A local maximum on either the composite or the smoothed curve. The finder sets frame and value;
// MeasurePeak then fills prominence and width from them.
struct Candidate {
    int32_t frame = 0;
    float value = 0.0f;
    float prominence = 0.0f;
    float width = 0.0f;  // seconds
};

// Prominence and half-prominence width of the peak at i on curve c.
void MeasurePeak(const std::vector<float>& c, float dt, Candidate& k) {
    const int32_t n = static_cast<int32_t>(c.size());
    const int32_t i = k.frame;
    const float v = k.value;
    // Each walk runs until a higher frame or the end of the curve and keeps the lowest value met.
    float leftMin = v;
    for (int32_t j = i - 1; j >= 0 && c[static_cast<size_t>(j)] <= v; --j) leftMin = std::min(leftMin, c[static_cast<size_t>(j)]);
    float rightMin = v;
    for (int32_t j = i + 1; j < n && c[static_cast<size_t>(j)] <= v; ++j) rightMin = std::min(rightMin, c[static_cast<size_t>(j)]);
    // The higher of the two valleys counts. In 0.1, 0.3, 0.9, 0.5, 1.0 the peak 0.9 has valleys
    // 0.1 and 0.5, so its prominence is 0.4.
    k.prominence = v - std::max(leftMin, rightMin);
    const float half = v - 0.5f * k.prominence;
    int32_t left = i;
    while (left > 0 && c[static_cast<size_t>(left - 1)] > half) --left;
    int32_t right = i;
    while (right < n - 1 && c[static_cast<size_t>(right + 1)] > half) ++right;
    // The width counts steps between the outermost frames above the half level, so a spike of one
    // frame has width 0.
    k.width = static_cast<float>(right - left) * dt;
}

// Seconds from left to right where the curve stays above `level` around frame i.
float ExtentAbove(const std::vector<float>& c, int32_t i, float level, float dt) {
    const int32_t n = static_cast<int32_t>(c.size());
    int32_t left = i;
    while (left > 0 && c[static_cast<size_t>(left - 1)] > level) --left;
    int32_t right = i;
    while (right < n - 1 && c[static_cast<size_t>(right + 1)] > level) ++right;
    return static_cast<float>(right - left) * dt;
}

void SortByProminence(std::vector<Candidate>& list) {
    // The stable sort keeps equal prominences in frame order, so the earlier peak wins a tie in
    // the suppression that follows.
    std::stable_sort(list.begin(), list.end(),
                     [](const Candidate& a, const Candidate& b) { return a.prominence > b.prominence; });
}

float WeightCentre(const TraceDetection& d, int32_t i) {
    const TraceFrame& f = d.result.frames[static_cast<size_t>(i)];
    // Bright pictures raise the value, motion lowers it and a warm tint lifts it slightly.
    // Brightness 0.5, motion 0.2 and neutral colour give 0.35 + 0.15 - 0.03 = 0.47.
    float w = 0.7f * f.brightness + 0.15f - 0.15f * f.motion + 0.05f * f.colorTemp;
    if (d.model.valid) w += d.model.weightBias;
    return ClampFloat(w, 0.05f, 0.95f);
}

// Needs the event's final time, offset and duration, so it is called after they are set. Near the
// start of the video the window is held at 0 and keeps its length from there, unless the video
// ends first.
void FillCurve(const TraceDetection& d, TraceEvent& e) {
    const float start = std::max(0.0f, e.time - e.suggestedSyncOffset);
    const float end = std::min(d.result.durationSec, start + e.suggestedDuration);
    SampleTraceCurve(d.result, d.n, start, end, e.intensityCurve.data(), static_cast<int32_t>(e.intensityCurve.size()));
    e.hasIntensityCurve = 1;
}

// The per-frame event threshold of a later pass, from the peeled composite.
void RecomputeAdaptive(TraceDetection& d) {
    std::vector<float> scratch;
    std::vector<float> thresholds(static_cast<size_t>(d.n));
    for (int32_t i = 0; i < d.n; ++i) {
        float median = 0.0f, mad = 0.0f;
        // The factor 1.4826 turns a median absolute deviation into a standard deviation for
        // normally distributed values. A median of 0.02 with a deviation of 0.01 gives about 0.04.
        // Quiet windows are held at 0.006, and 0.05 stands in when the window yields no
        // statistics.
        thresholds[static_cast<size_t>(i)] = TraceThresholdWindow(d, i, scratch, median, mad)
                                                 ? std::max(0.006f, median + 1.35f * 1.4826f * mad)
                                                 : 0.05f;
    }
    for (int32_t i = 0; i < d.n; ++i) d.result.frames[static_cast<size_t>(i)].adaptiveThr = thresholds[static_cast<size_t>(i)];
}

// Keeps the candidates that no more prominent one within `gap` seconds suppresses, in frame order. Walking
// in prominence order, a candidate stays exactly when no candidate kept before it lies within the gap, so
// the kept times are held sorted and only the nearest one on each side is compared.
std::vector<Candidate> SuppressPeaks(std::vector<Candidate> list, const std::vector<TraceFrame>& frames, float gap) {
    SortByProminence(list);
    std::multiset<float> keptTimes;
    std::vector<Candidate> kept;
    for (const Candidate& k : list) {
        const float t = frames[static_cast<size_t>(k.frame)].time;
        // This is the first kept time at or after t; its predecessor is the nearest one before t.
        // Anything further away on either side cannot be closer than these two.
        const auto after = keptTimes.lower_bound(t);
        bool suppressed = after != keptTimes.end() && std::fabs(*after - t) < gap;
        if (!suppressed && after != keptTimes.begin()) suppressed = std::fabs(*std::prev(after) - t) < gap;
        if (suppressed) continue;
        keptTimes.insert(t);
        kept.push_back(k);
    }
    // Back to frame order, which fixes the list order of the events and thereby their ties in
    // MergePassEvents.
    std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.frame < b.frame; });
    return kept;
}

// What one pass hands to both event finders: its number, the damping of intensity (fI), gain (fG)
// and confidence (fC), the highest composite value of the pass, and the floor from which swells
// derive their minimum height.
struct PassFactors {
    int32_t p = 0;
    float fI = 1.0f, fG = 1.0f, fC = 1.0f;
    float curMax = 0.0f;
    float floor = 0.0f;
};

// Finds local maxima on the pass's composite, thins them by prominence and appends an event for
// each one kept. Events go straight to the shared list; clashes with other passes are settled
// later by MergePassEvents.
void AddPeakEvents(TraceDetection& d, const PassFactors& pf, const std::vector<float>& c, float gap) {
    const int32_t n = d.n;
    const std::vector<TraceFrame>& f = d.result.frames;
    std::vector<Candidate> candidates;
    for (int32_t i = 1; i <= n - 2; ++i) {
        const float v = c[static_cast<size_t>(i)];
        // The rise must be strict but the fall need not be, so a plateau is reported once, at its
        // first frame.
        if (!(v > c[static_cast<size_t>(i - 1)] && v >= c[static_cast<size_t>(i + 1)])) continue;
        const TraceFrame& frame = f[static_cast<size_t>(i)];
        // Motion gathered in one part of the picture lowers the bar by up to 35%: a threshold of
        // 0.04 becomes 0.026 at foregroundMass 1.
        const float threshold = (1.0f - 0.35f * frame.foregroundMass) * std::max(0.006f * pf.curMax, frame.adaptiveThr);
        bool take = v > threshold;
        // A second chance for a peak below the threshold: it is taken if it stands more than 8% of
        // the pass's maximum above the lowest value within three frames.
        if (!take) {
            float low = v;
            for (int32_t j = std::max(0, i - 3); j <= std::min(n - 1, i + 3); ++j) low = std::min(low, c[static_cast<size_t>(j)]);
            take = v - low > 0.08f * pf.curMax;
        }
        if (!take) continue;
        Candidate k;
        k.frame = i;
        k.value = v;
        MeasurePeak(c, d.dt, k);
        candidates.push_back(k);
    }
    const std::vector<Candidate> kept = SuppressPeaks(std::move(candidates), f, gap);
    float maxProm = 0.0f;
    for (const Candidate& k : kept) maxProm = std::max(maxProm, k.prominence);
    // Avoids dividing by almost nothing; the tiny prominences then give tiny confidences instead
    // of being blown up to 1.
    if (maxProm < 0.001f) maxProm = 1.0f;

    for (const Candidate& k : kept) {
        const int32_t i = k.frame;
        const bool narrow = pf.p == 0 ? k.width < 0.5f : k.width < 0.3f;
        int32_t e = i;
        bool refined = false;
        // A narrow event moves to the strongest local impact peak within two frames, provided that
        // peak exceeds 0.05. Otherwise it stays on the composite peak.
        if (narrow) {
            float best = -1.0f;
            int32_t bestFrame = -1;
            for (int32_t j = std::max(1, i - 2); j <= std::min(n - 2, i + 2); ++j) {
                const float im = f[static_cast<size_t>(j)].impact;
                if (im >= f[static_cast<size_t>(j - 1)].impact && im > f[static_cast<size_t>(j + 1)].impact && im > best) {
                    best = im;
                    bestFrame = j;
                }
            }
            if (bestFrame >= 0 && best > 0.05f) {
                e = bestFrame;
                refined = true;
            }
        }
        TraceEvent ev;
        ev.time = f[static_cast<size_t>(e)].time;
        if (e > 0 && e < n - 1) {
            // The parabola below must use the curve that chose frame e, or its top would belong to
            // another peak.
            auto y = [&](int32_t j) { return refined ? f[static_cast<size_t>(j)].impact : c[static_cast<size_t>(j)]; };
            const float y0 = y(e - 1), y1 = y(e), y2 = y(e + 1);
            const float den = y0 - 2.0f * y1 + y2;
            // The vertex of a parabola through three samples places the event between frames. For
            // 0.2, 0.8 and 0.6 the offset is 0.5 * (0.2 - 0.6) / -0.8 = 0.25, a quarter of a frame
            // later. A nearly straight run has no usable vertex and is left alone.
            if (std::fabs(den) > 1e-6f) ev.time += d.dt * ClampFloat(0.5f * (y0 - y2) / den, -1.0f, 1.0f);
        }
        ev.type = narrow ? 0 : 1;
        ev.suggestedShape = ev.type;
        ev.tier = 0;
        ev.peelLayer = pf.p;
        // Relative to the most prominent peak kept in this pass, so even a weak pass has one at
        // full scale before the damping by fC.
        ev.confidence = (k.prominence / maxProm) * pf.fC;
        ev.intensity = ClampFloat((k.value / std::max(0.001f, pf.curMax)) * pf.fI, 0.0f, 1.0f);
        // Half the top prominence gives 0.425 + 0.15 = 0.575 in the first pass, and about 0.34 in
        // the second, where fG is 0.59.
        ev.suggestedGain = ClampFloat((0.85f * k.prominence / maxProm + 0.15f) * pf.fG, 0.05f, 1.0f);
        ev.suggestedWeightCenter = WeightCentre(d, i);
        // The level lies 85% of the prominence below the top: value 0.9 with prominence 0.4 is
        // measured at 0.56.
        const float extent = ExtentAbove(c, i, k.value - 0.85f * k.prominence, d.dt);
        if (narrow) {
            ev.suggestedDuration = pf.p == 0 ? ClampFloat(extent, 0.3f, 2.5f) : ClampFloat(0.7f * extent, 0.2f, 1.5f);
            // The model's scale is applied after the clamp, so a scaled duration may leave the
            // limits above.
            if (d.model.valid) ev.suggestedDuration *= d.model.spotDurScale;
            ev.suggestedSyncOffset = 0.0f;
            ev.suggestedSpread = 0.0f;
        } else {
            ev.suggestedDuration = pf.p == 0 ? ClampFloat(extent, 0.6f, 6.0f) : ClampFloat(0.7f * extent, 0.4f, 4.0f);
            if (d.model.valid) ev.suggestedDuration *= d.model.sweepDurScale;
            // A wide event is centred on its time, so its curve window starts half a duration
            // earlier; a narrow one starts at its time.
            ev.suggestedSyncOffset = ev.suggestedDuration / 2.0f;
            ev.suggestedSpread = ClampFloat(0.2f * k.width, 0.1f, 0.5f);
        }
        FillCurve(d, ev);
        d.result.events.push_back(ev);
    }
}

// Smooths the composite, takes broad tops, thins them by distance and adds those not covered by a
// wide event. It must run after AddPeakEvents, whose wide events of the same pass have to be in
// the list for that check.
void AddSwellEvents(TraceDetection& d, const PassFactors& pf, const std::vector<float>& c) {
    const int32_t n = d.n;
    if (n <= 10) return;
    const std::vector<TraceFrame>& f = d.result.frames;
    // Half the window in frames: at 10 fps it is 7, so the mean spans 15 frames, about 1.5
    // seconds.
    const int32_t w = std::max(3, static_cast<int32_t>(0.75f * d.result.analysisFps));
    std::vector<float> smooth(static_cast<size_t>(n));
    {
        // Running sum over the window.
        std::vector<double> prefix(static_cast<size_t>(n) + 1, 0.0);
        for (int32_t i = 0; i < n; ++i) prefix[static_cast<size_t>(i) + 1] = prefix[static_cast<size_t>(i)] + c[static_cast<size_t>(i)];
        for (int32_t i = 0; i < n; ++i) {
            const int32_t lo = std::max(0, i - w);
            const int32_t hi = std::min(n - 1, i + w);
            // The sum of lo..hi is the difference of two prefix entries, so the cost does not grow
            // with the window. Near the ends the divisor shrinks with the window, which keeps the
            // edges from sagging.
            smooth[static_cast<size_t>(i)] = static_cast<float>((prefix[static_cast<size_t>(hi) + 1] - prefix[static_cast<size_t>(lo)]) / (hi - lo + 1));
        }
    }
    std::vector<Candidate> swells;
    for (int32_t i = 5; i <= n - 6; ++i) {
        const float s = smooth[static_cast<size_t>(i)];
        // Twice the floor is 4% of the pass's maximum, and at least 0.0002.
        if (s < 2.0f * pf.floor) continue;
        bool top = true;
        for (int32_t k = -5; k <= 5 && top; ++k) {
            // The small tolerance accepts nearly flat tops. One top can therefore yield several
            // neighbouring candidates, which the distance check below thins out.
            if (k != 0 && smooth[static_cast<size_t>(i + k)] > s + 0.0005f) top = false;
        }
        if (!top) continue;
        Candidate k;
        k.frame = i;
        k.value = s;
        MeasurePeak(smooth, d.dt, k);
        swells.push_back(k);
    }
    // Walking in prominence order, a swell stays when no swell kept before it lies closer than the larger
    // of the pass's distance and half the wider of the two widths; kept swells are held by frame, and only
    // those within reach of the widest swell are compared.
    SortByProminence(swells);
    std::vector<uint8_t> out(swells.size(), 0);
    const float minDistance = pf.p == 0 ? 1.0f : 0.5f;
    float widest = 0.0f;
    for (const Candidate& k : swells) widest = std::max(widest, k.width);
    // No pair can need more distance than this, because the widest swell bounds the half width.
    // With dt 0.125 and a widest swell of 3 s it is 1.5 / 0.125 = 12 frames, plus one for
    // rounding.
    const int32_t reach = static_cast<int32_t>(std::ceil(std::max(minDistance, 0.5f * widest) / d.dt)) + 1;
    std::multimap<int32_t, float> keptSwells;  // frame -> width
    for (size_t b = 0; b < swells.size(); ++b) {
        const Candidate& k = swells[b];
        for (auto it = keptSwells.lower_bound(k.frame - reach); it != keptSwells.end() && it->first <= k.frame + reach; ++it) {
            const float distance = static_cast<float>(std::abs(it->first - k.frame)) * d.dt;
            if (distance < std::max(minDistance, 0.5f * std::max(it->second, k.width))) {
                out[b] = 1;
                break;
            }
        }
        if (!out[b]) keptSwells.emplace(k.frame, k.width);
    }
    const float minWidth = pf.p == 0 ? 0.5f : 0.3f;
    float maxSwellProm = 0.0f;
    for (size_t a = 0; a < swells.size(); ++a) {
        // Swells that are suppressed or too narrow give no event, so they must not set the
        // confidence scale either.
        if (!out[a] && swells[a].width >= minWidth) maxSwellProm = std::max(maxSwellProm, swells[a].prominence);
    }
    if (maxSwellProm < 0.001f) maxSwellProm = 1.0f;
    // The wide events in the list (type 1) by time, with their durations: a swell within reach of one is
    // covered by it.
    std::multimap<float, float> wide;
    float wideReach = 0.5f;
    // The list holds the wide events of earlier passes as well as this pass's peaks, and all of
    // them can cover a swell. wideReach grows to the largest covering distance, so the search
    // window below misses none.
    for (const TraceEvent& e : d.result.events) {
        if (e.type != 1) continue;
        wide.emplace(e.time, e.suggestedDuration);
        wideReach = std::max(wideReach, 0.3f * e.suggestedDuration);
    }
    for (size_t a = 0; a < swells.size(); ++a) {
        const Candidate& k = swells[a];
        if (out[a] || k.width < minWidth) continue;
        const float t = f[static_cast<size_t>(k.frame)].time;
        bool covered = false;
        for (auto it = wide.lower_bound(t - wideReach); it != wide.end() && it->first <= t + wideReach; ++it) {
            // A wide event covers half a second, or 30% of its duration when that is more: 1.2 s
            // for a 4 s event.
            if (std::fabs(it->first - t) < std::max(0.5f, 0.3f * it->second)) {
                covered = true;
                break;
            }
        }
        if (covered) continue;
        TraceEvent ev;
        ev.time = t;
        ev.type = 1;
        ev.suggestedShape = 1;
        ev.tier = 0;
        ev.peelLayer = pf.p;
        ev.suggestedDuration = ClampFloat(1.1f * k.width, pf.p == 0 ? 0.8f : 0.4f, 8.0f);
        if (d.model.valid) ev.suggestedDuration *= d.model.sweepDurScale;
        ev.suggestedSyncOffset = ev.suggestedDuration / 2.0f;
        ev.confidence = (k.prominence / maxSwellProm) * pf.fC;
        ev.intensity = ClampFloat((k.value / std::max(0.001f, pf.curMax)) * pf.fI, 0.0f, 1.0f);
        // The confidence already carries fC, so later swells are damped twice: the best one of the
        // second pass gets (0.8 * 0.667 + 0.2) * 0.588, about 0.43.
        ev.suggestedGain = ClampFloat((0.8f * ev.confidence + 0.2f) * pf.fG, 0.05f, 1.0f);
        ev.suggestedWeightCenter = WeightCentre(d, k.frame);
        ev.suggestedSpread = ClampFloat(0.08f * ev.suggestedDuration, 0.1f, 0.5f);
        FillCurve(d, ev);
        // Registers the new swell too, so that a less prominent one of the same pass can be
        // covered by it.
        wide.emplace(ev.time, ev.suggestedDuration);
        wideReach = std::max(wideReach, 0.3f * ev.suggestedDuration);
        d.result.events.push_back(ev);
    }
}

// Steps against earlier passes and within the pass; returns how many events of this pass remain. Events
// are found by time through sorted indexes, so only the events within the gap of each other are compared.
size_t MergePassEvents(std::vector<TraceEvent>& events, size_t base, float gapBase, float gap) {
    std::vector<uint8_t> removed(events.size(), 0);
    std::vector<float> earlier;
    earlier.reserve(base);
    for (size_t j = 0; j < base; ++j) earlier.push_back(events[j].time);
    std::sort(earlier.begin(), earlier.end());
    for (size_t k = events.size(); k-- > base;) {
        const float t = events[k].time;
        const auto after = std::lower_bound(earlier.begin(), earlier.end(), t);
        // Earlier passes always win, whatever the intensities, and they are guarded with the full
        // gapBase rather than the smaller gap of this pass.
        bool near = after != earlier.end() && std::fabs(*after - t) < gapBase;
        if (!near && after != earlier.begin()) near = std::fabs(*std::prev(after) - t) < gapBase;
        if (near) removed[k] = 1;
    }

    // This pass's events by time; for each event a in list order, the later events b within the gap in
    // list order.
    std::vector<std::pair<float, size_t>> byTime;
    for (size_t k = base; k < events.size(); ++k) byTime.emplace_back(events[k].time, k);
    std::sort(byTime.begin(), byTime.end());
    std::vector<size_t> near;
    for (size_t a = base; a < events.size(); ++a) {
        if (removed[a]) continue;
        const float ta = events[a].time;
        near.clear();
        // Index 0 sorts before any real index at the same time, so no event at exactly ta - gap is
        // skipped.
        auto it = std::lower_bound(byTime.begin(), byTime.end(), std::make_pair(ta - gap, size_t{0}));
        for (; it != byTime.end() && it->first <= ta + gap; ++it) {
            // Events before a in the list have already been compared with it from their own side.
            if (it->second > a) near.push_back(it->second);
        }
        // The outcome depends on the order of comparison, because a stops as soon as it loses, so
        // time order is turned back into list order.
        std::sort(near.begin(), near.end());
        for (size_t b : near) {
            if (removed[b]) continue;
            if (std::fabs(ta - events[b].time) < gap) {
                // The stronger event stays and a tie keeps a, the earlier in the list, so a peak
                // beats an equally strong swell. Events a removed before losing stay removed.
                if (events[a].intensity < events[b].intensity) {
                    removed[a] = 1;
                    break;
                }
                removed[b] = 1;
            }
        }
    }
    // Closes the gaps in place and keeps the order; events before base do not move, so their
    // indexes stay valid.
    size_t write = base;
    for (size_t k = base; k < events.size(); ++k) {
        if (!removed[k]) events[write++] = std::move(events[k]);
    }
    events.resize(write);
    return write - base;
}

}  // namespace

// Returns false when cancelled, which is checked between passes; events found until then stay in
// the list. Later passes overwrite composite and adaptiveThr in the frames, and the values from
// before the first pass remain in savedComposite and savedAdaptive.
bool RunTracePasses(TraceDetection& d, const PictureReader* reader) {
    const int32_t n = d.n;
    std::vector<TraceFrame>& f = d.result.frames;
    d.savedComposite.resize(static_cast<size_t>(n));
    d.savedAdaptive.resize(static_cast<size_t>(n));
    float globalMax = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        d.savedComposite[static_cast<size_t>(i)] = f[static_cast<size_t>(i)].composite;
        d.savedAdaptive[static_cast<size_t>(i)] = f[static_cast<size_t>(i)].adaptiveThr;
        globalMax = std::max(globalMax, f[static_cast<size_t>(i)].composite);
    }
    if (globalMax < 1e-6f) globalMax = 1.0f;
    std::vector<float> residual = d.savedComposite;
    std::vector<float> c(static_cast<size_t>(n));

    for (int32_t p = 0; p <= 3; ++p) {
        if (reader != nullptr && reader->Cancelled()) return false;
        if (p > 0) {
            float rmax = 0.0f;
            for (float r : residual) rmax = std::max(rmax, std::max(0.0f, r));
            // Peeling ends once what is left is below 6% of the original maximum.
            if (rmax < 0.06f * globalMax) break;
            // The finders and RecomputeAdaptive work from the frames, so the residual has to be
            // written there before the thresholds are taken.
            for (int32_t i = 0; i < n; ++i) f[static_cast<size_t>(i)].composite = std::max(0.0f, residual[static_cast<size_t>(i)]);
            RecomputeAdaptive(d);
        }
        for (int32_t i = 0; i < n; ++i) c[static_cast<size_t>(i)] = f[static_cast<size_t>(i)].composite;
        const size_t base = d.result.events.size();
        const float gapBase = std::max(3.0f * d.dt, d.model.valid ? d.model.minGap : d.params.minEventGap);
        // Later passes allow closer events: a half, a quarter and a sixth of gapBase, but at least
        // two frames. With gapBase 0.6 and dt 0.05 the gaps are 0.6, 0.3, 0.15 and 0.1.
        const float gap = p == 0 ? std::max(2.0f * d.dt, gapBase)
                                 : std::max(2.0f * d.dt, (0.5f / static_cast<float>(p)) * gapBase);
        PassFactors pf;
        pf.p = p;
        // The second pass scales intensity, gain and confidence by 0.5, 0.59 and 0.67, the fourth
        // by 0.25, 0.32 and 0.4.
        pf.fI = 1.0f / (1.0f + static_cast<float>(p));
        pf.fG = 1.0f / (1.0f + 0.7f * static_cast<float>(p));
        pf.fC = 1.0f / (1.0f + 0.5f * static_cast<float>(p));
        for (float v : c) pf.curMax = std::max(pf.curMax, v);
        pf.floor = std::max(1e-4f, 0.02f * pf.curMax);

        AddPeakEvents(d, pf, c, gap);
        AddSwellEvents(d, pf, c);
        const size_t added = MergePassEvents(d.result.events, base, gapBase, gap);
        // An empty first pass does not end the search, since the next one recomputes the
        // thresholds and uses a smaller gap.
        if (p > 0 && added == 0) break;
        // The fourth pass has no successor, so its events need no peeling.
        if (p < 3) {
            for (size_t k = base; k < d.result.events.size(); ++k) {
                const TraceEvent& e = d.result.events[k];
                const float radius = std::max(0.3f, 0.6f * e.suggestedDuration);
                // Frame times are index / rate, so only the frames near the event are looked at.
                const float fps = d.result.analysisFps;
                // One extra frame on each side absorbs rounding; the exact test is the radius
                // check in the loop. Without a rate the whole clip is scanned.
                const int32_t lo = fps > 0.0f ? std::max(0, static_cast<int32_t>(std::floor((e.time - radius) * fps)) - 1) : 0;
                const int32_t hi = fps > 0.0f ? std::min(n - 1, static_cast<int32_t>(std::ceil((e.time + radius) * fps)) + 1) : n - 1;
                for (int32_t i = lo; i <= hi; ++i) {
                    const float diff = f[static_cast<size_t>(i)].time - e.time;
                    if (std::fabs(diff) >= radius) continue;
                    const float x = diff / radius;
                    // At the event's time 10% of the curve remains, at half the radius about 71%
                    // and at the edge 99%, so the cut leaves no step that could pass for a new
                    // peak. Overlapping events multiply their cuts.
                    residual[static_cast<size_t>(i)] *= 1.0f - 0.9f * std::exp(-4.5f * x * x);
                }
            }
            for (float& r : residual) r = std::max(0.0f, r);
        }
    }
    return true;
}
