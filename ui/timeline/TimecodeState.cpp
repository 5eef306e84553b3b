/*
 * Turns seconds into frame numbers and frame numbers into text, and reads text back. Counting uses
 * the exact rate while the fields divide by the rounded one, so at 29.97 the shown clock runs
 * slightly slower than real time. Both directions share these two rates, which is what lets a
 * parsed text format back unchanged.
 */
#include "ui/timeline/TimecodeState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/FrameRate.h"

double TimecodeCountingRate(double fps) { return ExactFrameRateValue(fps); }

int32_t TimecodeNominalRate(double fps) {
    // The cap keeps the rounded rate within int32_t.
    const double rate = std::min(TimecodeCountingRate(fps), 1.0e6);
    return std::max<int32_t>(1, static_cast<int32_t>(std::lround(rate)));
}

int64_t TimecodeFrameAt(double seconds, double fps) {
    if (!std::isfinite(seconds) || seconds <= 0.0) return 0;
    const double frames = std::trunc(seconds * TimecodeCountingRate(fps) + 0.5);
    // Far beyond any timeline; keeps the conversion defined.
    return frames >= 9.0e15 ? static_cast<int64_t>(9.0e15) : static_cast<int64_t>(frames);
}

char* FormatTimecode(double seconds, double fps, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return out;
    const int64_t frames = TimecodeFrameAt(seconds, fps);
    const int64_t r = TimecodeNominalRate(fps);
    const long long hours = frames / (3600 * r);
    const long long minutes = (frames / (60 * r)) % 60;
    const long long secs = (frames / r) % 60;
    const long long frame = frames % r;
    std::snprintf(out, outSize, "%02lld:%02lld:%02lld:%02lld", hours, minutes, secs, frame);
    return out;
}

double ParseTimecode(const char* text, double fps) {
    if (text == nullptr) return -1.0;
    int hh = 0, mm = 0, ss = 0, ff = 0;
    // Three numbers leave `ff` at 0; empty text returns EOF, which is negative and so fails too.
    if (std::sscanf(text, "%d:%d:%d:%d", &hh, &mm, &ss, &ff) < 3) return -1.0;
    const int64_t r = TimecodeNominalRate(fps);
    hh = std::clamp(hh, 0, 23);
    mm = std::clamp(mm, 0, 59);
    ss = std::clamp(ss, 0, 59);
    const int64_t frame = std::clamp<int64_t>(ff, 0, r - 1);
    const int64_t frames = ((int64_t{hh} * 60 + mm) * 60 + ss) * r + frame;
    // frames × den / num rounds once: the start of the frame as close as a double holds it.
    const FrameRateFraction rate = ExactFrameRate(fps);
    // "00:00:01:00" at 29.97 is frame 30, so 30 × 1001 / 30000 = 1.001 s, which TimecodeFrameAt
    // counts as 30 again.
    return static_cast<double>(frames * rate.denominator) / static_cast<double>(rate.numerator);
}

bool TimecodeCharFilter(uint32_t character) {
    return (character >= '0' && character <= '9') || character == ':';
}
