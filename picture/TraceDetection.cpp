/*
 * Turns the frame features of a picture read into a curve of event strength, splits the frames
 * into shots and gives each frame the two thresholds its strength is judged by. One TraceDetection
 * value carries everything from stage to stage. The composite has to exist before the thresholds,
 * which are medians of it, and so do the shots, because a threshold window stops at a cut.
 * DetectTraceEvents drives this order, passes the value on to the peak passes and the ranking, and
 * touches the reader's result only in the last step.
 */
#include "picture/TraceDetection.h"

#include <algorithm>
#include <cmath>

#include "model/TextHelpers.h"

namespace {

// For normally distributed values the median absolute deviation times 1.4826 estimates the
// standard deviation, so the factors applied to it below count in sigmas.
constexpr float kMadToSigma = 1.4826f;

// Half the adaptive window in frames, never under 2: 2 s at 10 frames per second is 20 frames and
// gives 10, while a very short window is raised to 5 frames and gives 2.
int32_t ThresholdHalfWindow(const TraceDetection& d) {
    const int32_t frames = std::max(5, static_cast<int32_t>(d.params.adaptiveWindowSec * d.result.analysisFps));
    return std::max(2, frames / 2);
}

// Moves the frames and events out, so the detection is spent afterwards. The reader's duration and
// analysis rate are left as they were.
void Install(PictureReader& reader, TraceDetection& d) {
    std::lock_guard<std::mutex> lock(reader.resultMutex);
    TraceResult& out = reader.result;
    out.frames = std::move(d.result.frames);
    out.events = std::move(d.result.events);
    out.numFrames = d.result.numFrames;
    out.maxComposite = d.result.maxComposite;
    out.valid = 1;
}

}  // namespace

// With k = size / 2 and an even count this is the upper of the two middle values: 4, 1, 3, 2 with
// k = 2 gives 3. An empty list gives 0 and a k past the end takes the largest value.
float TraceSelect(std::vector<float>& values, size_t k) {
    if (values.empty()) return 0.0f;
    k = std::min(k, values.size() - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

TraceDetection StartTraceDetection(TraceResult frames, const TraceModel& model, const TraceReadParams& params) {
    TraceDetection d;
    d.result = std::move(frames);
    d.result.events.clear();
    d.model = model;
    d.params = params;
    d.n = static_cast<int32_t>(d.result.frames.size());
    d.dt = 1.0f / std::max(1.0f, d.result.analysisFps);
    return d;
}

void ComputeTraceComposite(TraceDetection& d) {
    std::vector<TraceFrame>& f = d.result.frames;
    const int32_t n = d.n;
    float largestMotion = 0.0f;
    float largestPeak = 0.0f;
    for (const TraceFrame& frame : f) {
        largestMotion = std::max(largestMotion, frame.motion);
        largestPeak = std::max(largestPeak, frame.localMotionPeak);
    }
    // Motion is scaled so that the largest value becomes 1. A picture with almost no motion keeps
    // the factor 1, otherwise its noise would be stretched to full strength.
    const float motionNorm = largestMotion > 0.001f ? 1.0f / largestMotion : 1.0f;
    const float peakNorm = largestPeak > 0.001f ? 1.0f / largestPeak : 1.0f;

    std::vector<float> m(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) m[static_cast<size_t>(i)] = motionNorm * f[static_cast<size_t>(i)].motion;
    for (int32_t i = 0; i < n; ++i) {
        TraceFrame& frame = f[static_cast<size_t>(i)];
        // How far a frame's motion stands above the mean of its two neighbours: 0.2, 0.9, 0.3
        // gives 0.9 - 0.25 = 0.65. The first and last frame lack a neighbour and get 0.
        const float spike = (i > 0 && i < n - 1)
                                ? std::max(0.0f, m[static_cast<size_t>(i)] -
                                                     (m[static_cast<size_t>(i - 1)] + m[static_cast<size_t>(i + 1)]) / 2.0f)
                                : 0.0f;
        const float a = 2.0f * spike;
        const float b = 3.0f * std::fabs(frame.brightnessDelta);
        const float h = 2.0f * frame.histogramDiff;
        // The strongest cue counts in full and cues that coincide add half their products. Spike
        // 0.2, brightness change 0.1 and histogram change 0.1 give a 0.4, b 0.3, h 0.2, so 0.4 +
        // 0.5 * 0.16 = 0.48.
        frame.impact = ClampFloat(std::max({a, b, h}) + 0.5f * (spike * h + spike * b + h * b), 0.0f, 1.0f);
    }

    // Flow is the mean motion over a quarter second each side. At the ends fewer frames are
    // summed, and the sum is divided by that smaller count.
    const int32_t w = std::max(1, static_cast<int32_t>(0.25f * d.result.analysisFps));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = std::max(0, i - w);
        const int32_t hi = std::min(n - 1, i + w);
        float sum = 0.0f;
        for (int32_t j = lo; j <= hi; ++j) sum += m[static_cast<size_t>(j)];
        f[static_cast<size_t>(i)].flow = sum / static_cast<float>(hi - lo + 1);
    }

    std::vector<float> raw(static_cast<size_t>(n));
    const TraceModel& model = d.model;
    for (int32_t i = 0; i < n; ++i) {
        const TraceFrame& frame = f[static_cast<size_t>(i)];
        float c;
        if (model.valid) {
            c = model.w0 * frame.impact + model.w1 * frame.flow + model.w2 * std::fabs(frame.brightnessDelta) +
                model.w3 * frame.histogramDiff + model.w4 * motionNorm * frame.motion;
        } else {
            // Background motion still counts: g runs from 0.3 to 1 as the foreground mass goes
            // from 0 to 1. The five weights add up to 1.
            const float g = 0.7f * frame.foregroundMass + 0.3f;
            c = 0.26f * g * frame.flow + 0.32f * frame.impact + 0.14f * frame.histogramDiff +
                0.13f * g * motionNorm * frame.motion + 0.15f * g * peakNorm * frame.localMotionPeak;
        }
        raw[static_cast<size_t>(i)] = c;
    }
    // Brings the model's curve to the mean strength the model names, because the thresholds have
    // absolute floors that a differently scaled curve would miss. A mean of 0.4 against a wanted
    // 0.1 scales by 0.25.
    if (model.valid && model.defaultCompositeMean > 0.001f && n > 0) {
        double mean = 0.0;
        for (float c : raw) mean += c;
        mean /= n;
        if (mean > 0.001) {
            const float scale = static_cast<float>(model.defaultCompositeMean / mean);
            for (float& c : raw) c *= scale;
        }
    }
    // Smooths from the separate raw list, so no smoothed value feeds into its neighbour.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = std::max(0, i - 1);
        const int32_t hi = std::min(n - 1, i + 1);
        float sum = 0.0f;
        for (int32_t j = lo; j <= hi; ++j) sum += raw[static_cast<size_t>(j)];
        f[static_cast<size_t>(i)].composite = sum / static_cast<float>(hi - lo + 1);
    }
}

void FindTraceShots(TraceDetection& d) {
    const std::vector<TraceFrame>& f = d.result.frames;
    const int32_t n = d.n;
    std::vector<float> values(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = f[static_cast<size_t>(i)].histogramDiff;
    const float median = TraceSelect(values, static_cast<size_t>(n / 2));
    for (int32_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = std::fabs(f[static_cast<size_t>(i)].histogramDiff - median);
    const float mad = TraceSelect(values, static_cast<size_t>(n / 2));
    // The floor of 0.25 rules in quiet footage: median 0.05 and MAD 0.02 give only about 0.198.
    // With MAD 0.04 the result is about 0.347 and replaces it.
    const float threshold = std::max(0.25f, median + 5.0f * kMadToSigma * mad);

    d.cuts.assign(1, 0);
    for (int32_t i = 1; i <= n - 2; ++i) {
        const float h = f[static_cast<size_t>(i)].histogramDiff;
        // On a plateau the last frame wins, since the left test allows equality and the right one
        // does not. Cuts lie at least 3 frames apart, counting the start at frame 0.
        if (h > threshold && h >= f[static_cast<size_t>(i - 1)].histogramDiff &&
            h > f[static_cast<size_t>(i + 1)].histogramDiff && d.cuts.back() < i - 2) {
            d.cuts.push_back(i);
        }
    }
    // The closing n makes each pair of neighbouring cuts a half-open shot, the last one included.
    d.cuts.push_back(n);
    d.shotStart.assign(static_cast<size_t>(n), 0);
    d.shotEnd.assign(static_cast<size_t>(n), n - 1);
    for (size_t k = 0; k + 1 < d.cuts.size(); ++k) {
        for (int32_t i = d.cuts[k]; i < d.cuts[k + 1]; ++i) {
            d.shotStart[static_cast<size_t>(i)] = d.cuts[k];
            d.shotEnd[static_cast<size_t>(i)] = d.cuts[k + 1] - 1;
        }
    }
}

bool TraceThresholdWindow(const TraceDetection& d, int32_t i, std::vector<float>& scratch, float& median, float& mad) {
    const int32_t half = ThresholdHalfWindow(d);
    const int32_t lo = std::max(i - half, d.shotStart[static_cast<size_t>(i)]);
    const int32_t hi = std::min(i + half, d.shotEnd[static_cast<size_t>(i)]);
    const int32_t count = hi - lo + 1;
    if (count < 3) return false;
    scratch.resize(static_cast<size_t>(count));
    for (int32_t j = lo; j <= hi; ++j) scratch[static_cast<size_t>(j - lo)] = d.result.frames[static_cast<size_t>(j)].composite;
    median = TraceSelect(scratch, static_cast<size_t>(count / 2));
    // The selection has reordered the scratch values, which does no harm because a median of
    // deviations needs no frame order.
    for (float& v : scratch) v = std::fabs(v - median);
    mad = TraceSelect(scratch, static_cast<size_t>(count / 2));
    return true;
}

void ComputeTraceThresholds(TraceDetection& d) {
    std::vector<float> scratch;
    std::vector<TraceFrame>& f = d.result.frames;
    for (int32_t i = 0; i < d.n; ++i) {
        float median = 0.0f, mad = 0.0f;
        TraceFrame& frame = f[static_cast<size_t>(i)];
        if (!TraceThresholdWindow(d, i, scratch, median, mad)) {
            // The half window is at least 2, so this happens only in shots shorter than 3 frames,
            // where a median says little; fixed thresholds stand in.
            frame.adaptiveThr = 0.05f;
            frame.accentThr = 0.05f;
            continue;
        }
        const float s = kMadToSigma * mad;
        // Median 0.10 and MAD 0.02 give about 0.136 here and 0.147 for the accent, which is never
        // the lower of the two.
        frame.adaptiveThr = std::max(0.006f, median + 1.2f * s);
        frame.accentThr = std::max(0.012f, median + 1.6f * s);
    }
}

int32_t ShotIndexAt(float analysisFps, int32_t n, const std::vector<int32_t>& cuts, float t) {
    const int32_t f = TraceFrameIndex(t * analysisFps, n - 1);
    if (cuts.size() < 2) return 0;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        if (cuts[k] <= f && f < cuts[k + 1]) return static_cast<int32_t>(k);
    }
    return 0;
}

void DetectTraceEvents(PictureReader& reader, TraceReadParams params) {
    const int32_t analysed = reader.framesAnalysed.load(std::memory_order_acquire);
    TraceResult frames;
    frames.durationSec = reader.result.durationSec;
    frames.analysisFps = reader.result.analysisFps;
    // Only frames already counted as analysed are copied, and never more than the list holds.
    const size_t n = std::min(static_cast<size_t>(std::max(0, analysed)), reader.result.frames.size());
    frames.frames.assign(reader.result.frames.begin(), reader.result.frames.begin() + static_cast<std::ptrdiff_t>(n));
    TraceDetection d = StartTraceDetection(std::move(frames), reader.model, params);
    // Too few frames for shots and thresholds: the frames go back without events, and the result
    // still becomes valid.
    if (d.n < 5) {
        d.result.numFrames = d.n;
        d.result.maxComposite = reader.result.maxComposite;
        Install(reader, d);
        return;
    }
    ComputeTraceComposite(d);
    FindTraceShots(d);
    ComputeTraceThresholds(d);
    if (reader.Cancelled()) return;
    if (!RunTracePasses(d, &reader)) return;
    RankTraceEvents(d);
    if (reader.Cancelled()) return;
    Install(reader, d);
}
