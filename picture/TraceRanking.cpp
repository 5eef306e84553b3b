// The last stage of the detection: the frame curves are restored, every suggestion is classed as
// foreground or background, regular runs of near-equal suggestions (flicker, footsteps) collapse into one
// longer event, and the suggestions are ranked within their class and given the slice score the Trace
// tab's import compares with the slice level.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/TextHelpers.h"
#include "picture/TraceDetection.h"
#include "picture/TraceSampling.h"

namespace {

int32_t FrameOf(const TraceResult& r, int32_t n, float t) {
    return TraceFrameIndex(t * r.analysisFps, n - 1);
}

// Reads the restored composites and each frame's shot maximum, so both must be ready first. It
// only moves events to the background; an event that passes keeps the layer and tier it came with.
void Classify(TraceDetection& d, const std::vector<float>& shotMax) {
    const int32_t n = d.n;
    const std::vector<TraceFrame>& f = d.result.frames;
    const int32_t half = std::max(2, static_cast<int32_t>(0.5f * d.result.analysisFps));
    for (TraceEvent& e : d.result.events) {
        const int32_t fi = FrameOf(d.result, n, e.time);
        float peak = 0.0f, accent = 1e9f, mass = 0.0f;
        // Two frames either side are searched because the truncated event time can miss the peak
        // frame. The lowest accent threshold of the five counts, which is the most lenient.
        for (int32_t j = std::max(0, fi - 2); j <= std::min(n - 1, fi + 2); ++j) {
            peak = std::max(peak, f[static_cast<size_t>(j)].composite);
            accent = std::min(accent, f[static_cast<size_t>(j)].accentThr);
            mass = std::max(mass, f[static_cast<size_t>(j)].foregroundMass);
        }
        float low = peak;
        for (int32_t j = std::max(0, fi - half); j <= std::min(n - 1, fi + half); ++j) {
            low = std::min(low, f[static_cast<size_t>(j)].composite);
        }
        // The share of the peak that stands above its surroundings: a peak of 0.5 over a low of
        // 0.42 gives 0.16, too flat for the foreground.
        const float rel = peak > 1e-6f ? (peak - low) / peak : 0.0f;
        // Both limits must be missed. With mass 0.5, accent 0.4 and a shot maximum of 1, they are
        // 0.33 and 0.35: a peak of 0.3 is weak, one of 0.34 is not.
        const bool weak = peak < (1.0f - 0.35f * mass) * accent && peak < 0.35f * shotMax[static_cast<size_t>(fi)];
        if (weak || rel < 0.2f) {
            e.layer = 1;
            e.tier = 1;
        }
    }
}

void SortByTime(std::vector<TraceEvent>& events) {
    std::stable_sort(events.begin(), events.end(), [](const TraceEvent& a, const TraceEvent& b) { return a.time < b.time; });
}

// Needs events in time order. Each maximal run of one type is tested once, and the next starts
// after it, so the type written to a survivor cannot affect later grouping.
void ThinRuns(TraceDetection& d) {
    std::vector<TraceEvent>& events = d.result.events;
    std::vector<uint8_t> remove(events.size(), 0);
    const int32_t count = static_cast<int32_t>(events.size());
    int32_t a = 0;
    while (a < count) {
        int32_t b = a;
        // The gap is measured from the previous event, not from the run's start, so a run may last
        // far longer than 1.2 s.
        while (b + 1 < count && events[static_cast<size_t>(b + 1)].type == events[static_cast<size_t>(a)].type &&
               events[static_cast<size_t>(b + 1)].time - events[static_cast<size_t>(b)].time <= 1.2f) {
            ++b;
        }
        TraceWindowStats(events, a, b, 5, 0.22f, d.result, d.n, remove);
        a = b + 1;
    }
    // Survivors move down in order; write never passes k, so no event is overwritten before it was
    // read.
    size_t write = 0;
    for (size_t k = 0; k < events.size(); ++k) {
        if (!remove[k]) events[write++] = std::move(events[k]);
    }
    events.resize(write);
    SortByTime(events);
}

// Scores divide by the best strength of the shot and of the whole video, so a first pass must
// collect both. Sorting touches only the index lists; the events stay in time order.
void Rank(TraceDetection& d) {
    std::vector<TraceEvent>& events = d.result.events;
    // Neighbouring cuts bound a shot, so four cuts give three slots. At least one slot exists even
    // without cuts, which keeps the clamp below valid.
    std::vector<float> shotBest(std::max<size_t>(1, d.cuts.size() > 0 ? d.cuts.size() - 1 : 1), 0.0f);
    float globalBest = 0.0f;
    std::vector<int32_t> fg, bg;
    for (size_t k = 0; k < events.size(); ++k) {
        TraceEvent& e = events[k];
        e.shotIndex = ShotIndexAt(d.result.analysisFps, d.n, d.cuts, e.time);
        e.shotIndex = ClampInt(e.shotIndex, 0, static_cast<int32_t>(shotBest.size()) - 1);
        if (e.layer == 0) {
            const float s = 0.6f * e.intensity + 0.4f * e.confidence;
            shotBest[static_cast<size_t>(e.shotIndex)] = std::max(shotBest[static_cast<size_t>(e.shotIndex)], s);
            globalBest = std::max(globalBest, s);
            fg.push_back(static_cast<int32_t>(k));
        } else {
            bg.push_back(static_cast<int32_t>(k));
        }
    }
    // Keeps the division in TraceEventScore defined when the foreground has next to no strength.
    if (globalBest < 1e-5f) globalBest = 1.0f;
    std::vector<float> score(events.size(), 0.0f);
    for (int32_t k : fg) score[static_cast<size_t>(k)] = TraceEventScore(events, globalBest, shotBest, k);
    std::stable_sort(fg.begin(), fg.end(), [&](int32_t a, int32_t b) { return score[static_cast<size_t>(a)] > score[static_cast<size_t>(b)]; });
    for (size_t r = 0; r < fg.size(); ++r) {
        // Ranks spread evenly from 1 to 0: five events get 1, 0.75, 0.5, 0.25 and 0. A single
        // event is handled apart, as it would divide by zero.
        events[static_cast<size_t>(fg[r])].depthSalience =
            fg.size() == 1 ? 1.0f : 1.0f - static_cast<float>(r) / static_cast<float>(fg.size() - 1);
    }
    std::stable_sort(bg.begin(), bg.end(), [&](int32_t a, int32_t b) {
        return events[static_cast<size_t>(a)].intensity > events[static_cast<size_t>(b)].intensity;
    });
    for (size_t r = 0; r < bg.size(); ++r) {
        // The background ends at 0.1 instead of 0: four events get 1, 0.7, 0.4 and 0.1.
        events[static_cast<size_t>(bg[r])].depthSalience =
            bg.size() == 1 ? 1.0f : 0.1f + 0.9f * (1.0f - static_cast<float>(r) / static_cast<float>(bg.size() - 1));
    }
}

}  // namespace

// Tests the run a .. b, both included, for even spacing and similar intensity. A run that fails
// any test is left untouched; otherwise the strongest event is stretched over the run and the
// others are only marked in remove, which needs one entry per event, so indices stay valid for the
// caller.
void TraceWindowStats(std::vector<TraceEvent>& events, int32_t a, int32_t b, int32_t minRun, float maxCv,
                      const TraceResult& result, int32_t n, std::vector<uint8_t>& remove) {
    const int32_t count = b - a + 1;
    if (count < minRun || count < 2) return;
    auto at = [&](int32_t k) -> TraceEvent& { return events[static_cast<size_t>(k)]; };
    double mean = 0.0;
    for (int32_t k = a + 1; k <= b; ++k) mean += at(k).time - at(k - 1).time;
    mean /= (count - 1);
    double var = 0.0;
    for (int32_t k = a + 1; k <= b; ++k) {
        const double x = at(k).time - at(k - 1).time - mean;
        var += x * x;
    }
    const double sd = std::sqrt(var / (count - 1));
    // Gaps of 0.5, 0.5, 0.6 and 0.4 s give a mean of 0.5, a deviation of about 0.071 and a ratio
    // of 0.14, which passes a limit of 0.22. Events at practically one time count as irregular.
    const double cv = mean > 1e-4 ? sd / mean : 1.0;
    if (cv > maxCv) return;

    double mu = 0.0;
    for (int32_t k = a; k <= b; ++k) mu += at(k).intensity;
    mu /= count;
    double ivar = 0.0;
    for (int32_t k = a; k <= b; ++k) ivar += (at(k).intensity - mu) * (at(k).intensity - mu);
    const double isd = std::sqrt(ivar / count);
    if (mu <= 1e-4 || isd / mu > 0.5) return;

    std::vector<float> intensities;
    for (int32_t k = a; k <= b; ++k) intensities.push_back(at(k).intensity);
    const float top = *std::max_element(intensities.begin(), intensities.end());
    const float median = TraceSelect(intensities, static_cast<size_t>(count / 2));
    // One hit far above the rest is an accent worth keeping, so the run stays whole: with a median
    // of 0.4, a top above 0.64 does it.
    if (median > 1e-4f && top > 1.6f * median) return;

    int32_t w = a;
    for (int32_t k = a + 1; k <= b; ++k) {
        // The strict comparison gives a tie to the earliest event.
        if (at(k).intensity > at(w).intensity) w = k;
    }
    TraceEvent& e = at(w);
    e.type = 1;
    e.suggestedShape = 1;
    e.tier = 1;
    // Events from 1 s to 3 s with the strongest at 2 s give a duration of 2 s and a sync offset of
    // 1 s, so the stretched event starts where the run did while its own time stays.
    e.suggestedDuration = std::max(static_cast<float>(mean), at(b).time - at(a).time);
    e.suggestedSyncOffset = ClampFloat(e.time - at(a).time, 0.0f, std::max(0.0f, e.suggestedDuration));
    const float start = std::max(0.0f, e.time - e.suggestedSyncOffset);
    const float end = std::min(result.durationSec, start + e.suggestedDuration);
    if (n > 0 && !result.frames.empty()) {
        SampleTraceCurve(result, n, start, end, e.intensityCurve.data(), static_cast<int32_t>(e.intensityCurve.size()));
        e.hasIntensityCurve = 1;
    }
    for (int32_t k = a; k <= b; ++k) {
        if (k != w) remove[static_cast<size_t>(k)] = 1;
    }
}

// Half the score compares with the whole video, half with the event's shot: strength 0.4 against
// bests of 0.8 and 0.4 gives 0.25 + 0.5 = 0.75. globalBest must be above 0; a shot without a
// usable best grants its full half.
float TraceEventScore(const std::vector<TraceEvent>& events, float globalBest, const std::vector<float>& shotBest,
                      int32_t index) {
    const TraceEvent& e = events[static_cast<size_t>(index)];
    const float s = 0.6f * e.intensity + 0.4f * e.confidence;
    float best = 0.0f;
    if (e.shotIndex >= 0 && e.shotIndex < static_cast<int32_t>(shotBest.size())) best = shotBest[static_cast<size_t>(e.shotIndex)];
    return 0.5f * s / globalBest + 0.5f * (best > 1e-5f ? s / best : 1.0f);
}

float TraceSliceScore(const TraceResult& result, float time) {
    const int32_t n = static_cast<int32_t>(result.frames.size());
    if (n == 0 || result.maxComposite <= 0.0f) return 0.0f;
    const int32_t f = TraceFrameIndex(result.analysisFps * time, n - 1);
    float peak = 0.0f;
    for (int32_t j = std::max(0, f - 2); j <= std::min(n - 1, f + 2); ++j) {
        peak = std::max(peak, result.frames[static_cast<size_t>(j)].composite);
    }
    // The exponent below 1 lifts middling peaks: half the maximum scores about 0.61.
    return std::pow(std::min(1.0f, peak / result.maxComposite), 0.72f);
}

// Restoring comes first because the maxima, the classing and the slice scores all read composite.
// Frames must hold at least n entries, and savedAdaptive must be as long as the part of
// savedComposite used.
void RankTraceEvents(TraceDetection& d) {
    const int32_t n = d.n;
    std::vector<TraceFrame>& f = d.result.frames;
    float largest = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        if (static_cast<size_t>(i) < d.savedComposite.size()) {
            f[static_cast<size_t>(i)].composite = d.savedComposite[static_cast<size_t>(i)];
            f[static_cast<size_t>(i)].adaptiveThr = d.savedAdaptive[static_cast<size_t>(i)];
        }
        largest = std::max(largest, f[static_cast<size_t>(i)].composite);
    }
    // An almost flat video is measured against 1, so its noise scores near 0 instead of being
    // scaled up to full strength.
    d.result.maxComposite = largest < 0.001f ? 1.0f : largest;

    std::vector<float> shotMax(static_cast<size_t>(n), 0.0f);
    // Each shot runs from its cut up to, but not including, the next. A frame outside every shot
    // keeps 0, so Classify cannot call its events weak.
    for (size_t k = 0; k + 1 < d.cuts.size(); ++k) {
        float m = 0.0f;
        for (int32_t i = d.cuts[k]; i < d.cuts[k + 1]; ++i) m = std::max(m, f[static_cast<size_t>(i)].composite);
        for (int32_t i = d.cuts[k]; i < d.cuts[k + 1]; ++i) shotMax[static_cast<size_t>(i)] = m;
    }
    Classify(d, shotMax);
    SortByTime(d.result.events);
    ThinRuns(d);
    Rank(d);
    // Scored after thinning, so only survivors are sampled.
    for (TraceEvent& e : d.result.events) e.sliceScore = TraceSliceScore(d.result, e.time);
    d.result.numFrames = n;
    d.result.valid = 1;
}
