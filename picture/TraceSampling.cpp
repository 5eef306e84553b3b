/*
 * Turns a time into a value of a per-frame curve by blending the two frames around it, and holds
 * the helpers that move, reset and copy the records behind those curves. Single lookups pass
 * through one shared reader that takes a pointer to the wanted field. Curve sampling interpolates
 * by itself because it may be limited to the first n frames and rescales its output.
 */
#include "picture/TraceSampling.h"

#include <algorithm>
#include <cmath>

#include "picture/PictureReader.h"

namespace {

// An unknown channel gives null, which FieldAt answers with 0.
float TraceFrame::*ChannelField(uint32_t channel) {
    switch (channel) {
    case kTraceBrightness: return &TraceFrame::brightness;
    case kTraceMotion: return &TraceFrame::motion;
    case kTraceComposite: return &TraceFrame::composite;
    case kTraceAdaptiveThr: return &TraceFrame::adaptiveThr;
    case kTraceFlow: return &TraceFrame::flow;
    case kTraceCameraMotion: return &TraceFrame::cameraMotion;
    case kTraceForegroundMass: return &TraceFrame::foregroundMass;
    case kTracePanX: return &TraceFrame::panX;
    case kTraceAccentThr: return &TraceFrame::accentThr;
    default: return nullptr;
    }
}

float FieldAt(const TraceResult& result, float t, float TraceFrame::*field) {
    // Written as a negated comparison so that a rate that is not a number is refused too.
    if (field == nullptr || result.frames.empty() || !(result.analysisFps > 0.0f)) return 0.0f;
    const float x = result.analysisFps * t;
    const int64_t n = static_cast<int64_t>(result.frames.size());
    const int64_t i0 = TraceFrameIndex(x, static_cast<int32_t>(n - 1));
    const int64_t i1 = std::min(i0 + 1, n - 1);
    // Position 2.25 takes three quarters of frame 2 and one quarter of frame 3. Past the end both
    // frames are the last one, so however large f grows, it multiplies a difference of 0.
    const float f = x - static_cast<float>(i0);
    const float v0 = result.frames[static_cast<size_t>(i0)].*field;
    const float v1 = result.frames[static_cast<size_t>(i1)].*field;
    return v0 + (v1 - v0) * f;
}

}  // namespace

TraceResult& TraceResult::operator=(TraceResult&& other) noexcept {
    // Without this check the clearing below would empty the result itself.
    if (this == &other) return *this;
    valid = other.valid;
    durationSec = other.durationSec;
    analysisFps = other.analysisFps;
    numFrames = other.numFrames;
    maxComposite = other.maxComposite;
    frames = std::move(other.frames);
    events = std::move(other.events);
    // A moved-from vector is only promised to be valid, so the empty source is made certain here.
    other.frames.clear();
    other.events.clear();
    return *this;
}

void ResetTraceResult(TraceResult& result) {
    result.valid = 0;
    result.frames.clear();
    result.events.clear();
    result.maxComposite = 0.0f;
}

void ClearTracePreviousFrame(TracePreviousFrame& previous) {
    previous.pixels.clear();
    previous.histogram.clear();
    previous.columnSums.clear();
    previous.rowSums.clear();
    previous.width = 0;
    previous.height = 0;
    previous.brightness = 0.0f;
    previous.hasBrightness = false;
}

float TraceChannelAt(const TraceResult& result, float t, uint32_t channel) {
    return FieldAt(result, t, ChannelField(channel));
}

float TraceCompositeAt(const TraceResult& result, float t) { return FieldAt(result, t, &TraceFrame::composite); }

float TraceAdaptiveThresholdAt(const TraceResult& result, float t) {
    return FieldAt(result, t, &TraceFrame::adaptiveThr);
}

float TraceBrightnessAt(const TraceResult& result, float t) { return TraceChannelAt(result, t, kTraceBrightness); }

void SampleTraceCurve(const TraceResult& result, int32_t n, float t0, float t1, float* out, int32_t count) {
    if (out == nullptr || count < 1) return;
    n = std::min(n, static_cast<int32_t>(result.frames.size()));
    if (n < 1) {
        std::fill(out, out + count, 0.5f);
        return;
    }
    float smallest = 1e9f;
    float largest = 0.0f;
    // Dividing by count - 1 puts the last sample on t1; a single sample is taken at t0.
    const float step = count > 1 ? (t1 - t0) / static_cast<float>(count - 1) : 0.0f;
    for (int32_t k = 0; k < count; ++k) {
        const float x = (t0 + static_cast<float>(k) * step) * result.analysisFps;
        const int32_t i0 = TraceFrameIndex(x, n - 1);
        const float f = x - static_cast<float>(i0);
        const int32_t i1 = std::min(i0 + 1, n - 1);
        const float v = (1.0f - f) * result.frames[static_cast<size_t>(i0)].composite +
                        f * result.frames[static_cast<size_t>(i1)].composite;
        out[k] = v;
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
    }
    const float range = largest - smallest;
    for (int32_t k = 0; k < count; ++k) {
        // Samples between 0.2 and 0.6 map 0.3 to 0.25. A nearly flat curve becomes 0.5, which
        // avoids dividing by a tiny range and blowing up noise.
        out[k] = range >= 0.001f ? std::clamp((out[k] - smallest) / range, 0.0f, 1.0f) : 0.5f;
    }
}

// The lock is held through the copy. Until the result is valid, only the frames counted as
// analysed are handed out, not the rest of the vector.
void CopyLiveTraceFrames(const PictureReader& reader, std::vector<TraceFrame>& out) {
    std::lock_guard<std::mutex> lock(reader.resultMutex);
    const std::vector<TraceFrame>& frames = reader.result.frames;
    size_t n = frames.size();
    if (!reader.result.valid) {
        // A negative count is raised to 0 first, since as a size_t it would become huge and let
        // every frame through.
        n = std::min(n, static_cast<size_t>(std::max(0, reader.framesAnalysed.load(std::memory_order_acquire))));
    }
    out.assign(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n));
}
