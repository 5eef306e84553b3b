/*
 * Turns one RGBA picture into one TraceFrame record. AnalyzeTraceFrame walks the pixels once,
 * collecting light and colour sums, a 24-bin histogram and the luma profiles of columns and rows.
 * It compares these with the state of the last measured picture, and MeasureMotion feeds the
 * profiles to EstimateFrameShift to find the camera shift before it compares pixels. The
 * previous-picture state is replaced after these comparisons, and framesAnalysed is stored last.
 * Calls need rising indexes, because that counter is set to index + 1 whatever it held.
 */
#include "picture/TraceFeatures.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Scales a byte to 0..1.
constexpr float kByte = 1.0f / 255.0f;

// Camera shift and the compensated motion with its grid distribution (the previous picture has this size).
void MeasureMotion(TraceFrame& frame, const TracePreviousFrame& previous, const uint8_t* pixels, int32_t width,
                   int32_t height, const std::vector<float>& columnSums, const std::vector<float>& rowSums) {
    // The search reaches a tenth of the side but at least 4 pixels: a picture 320 wide tries
    // shifts from -32 to 32.
    const int32_t dx = EstimateFrameShift(columnSums, previous.columnSums, std::max(4, width / 10));
    const int32_t dy = EstimateFrameShift(rowSums, previous.rowSums, std::max(4, height / 10));
    const double diagonal = std::sqrt(static_cast<double>(width) * width + static_cast<double>(height) * height);
    // A shift of 8% of the diagonal or more counts as 1. At 320 x 180 the diagonal is about 367,
    // so that is roughly 29 pixels.
    frame.cameraMotion = std::clamp(
        static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) / (0.08 * diagonal)),
        0.0f, 1.0f);

    std::array<double, 16> cellSum = {};
    std::array<int32_t, 16> cellCount = {};
    double motionSum = 0.0;
    int64_t samples = 0;
    const uint8_t* prev = previous.pixels.data();
    // Every second row and column is sampled, a quarter of the pixels, to keep the comparison
    // cheap.
    for (int32_t y = 0; y < height; y += 2) {
        // The shift says where the present content was, so the old sample is read at y + dy.
        // Positions that fall outside the old picture have no counterpart and are skipped.
        const int32_t py = y + dy;
        if (py < 0 || py >= height) continue;
        const int32_t cellRow = (4 * y) / height;
        for (int32_t x = 0; x < width; x += 2) {
            const int32_t px = x + dx;
            if (px < 0 || px >= width) continue;
            const uint8_t* c = pixels + (static_cast<size_t>(y) * width + x) * 4;
            const uint8_t* p = prev + (static_cast<size_t>(py) * width + px) * 4;
            const float r = c[0] * kByte, g = c[1] * kByte, b = c[2] * kByte;
            const float r2 = p[0] * kByte, g2 = p[1] * kByte, b2 = p[2] * kByte;
            const float l = kLumaR * r + kLumaG * g + kLumaB * b;
            const float l2 = kLumaR * r2 + kLumaG * g2 + kLumaB * b2;
            // The log difference measures the ratio of the lumas, and the 0.01 keeps black finite.
            // The second term takes red and blue changes relative to green, so an equal step in
            // the three channels adds nothing there.
            const float d = std::fabs(std::log(l + 0.01f) - std::log(l2 + 0.01f)) +
                            0.3f * (std::fabs((r - r2) - (g - g2)) + std::fabs((b - b2) - (g - g2)));
            motionSum += d;
            ++samples;
            const int32_t cell = cellRow * 4 + (4 * x) / width;
            cellSum[static_cast<size_t>(cell)] += d;
            ++cellCount[static_cast<size_t>(cell)];
        }
    }
    // The value is not clamped: a full change from black to white gives about 4.6 / 3 = 1.54.
    frame.motion = samples > 0 ? static_cast<float>(motionSum / (3.0 * static_cast<double>(samples))) : 0.0f;

    double s = 0.0, q = 0.0, sx = 0.0, sy = 0.0, peak = 0.0;
    std::array<double, 16> mean = {};
    for (size_t k = 0; k < 16; ++k) {
        // Using means rather than sums keeps border cells, which lose samples to the shift,
        // comparable with the others.
        mean[k] = cellCount[k] > 0 ? cellSum[k] / cellCount[k] : 0.0;
        const double cx = (static_cast<double>(k % 4) + 0.5) * 0.25;
        const double cy = (static_cast<double>(k / 4) + 0.5) * 0.25;
        s += mean[k];
        q += mean[k] * mean[k];
        sx += mean[k] * cx;
        sy += mean[k] * cy;
        peak = std::max(peak, mean[k]);
    }
    frame.localMotionPeak = static_cast<float>(peak / 3.0);
    // With almost no motion the centre would be a division by nearly zero, so pan and spread keep
    // their fresh values.
    if (s > 1e-6) {
        const double cx = sx / s;
        const double cy = sy / s;
        // Maps the motion's centre from 0..1 to -1..1. Cell centres run from 0.125 to 0.875, so
        // the result stays within -0.75..0.75.
        frame.panX = static_cast<float>(2.0 * cx - 1.0);
        frame.panY = static_cast<float>(2.0 * cy - 1.0);
        double spread = 0.0;
        for (size_t k = 0; k < 16; ++k) {
            const double ex = (static_cast<double>(k % 4) + 0.5) * 0.25 - cx;
            const double ey = (static_cast<double>(k / 4) + 0.5) * 0.25 - cy;
            spread += mean[k] * (ex * ex + ey * ey);
        }
        // This is the weighted RMS distance from the centre. Motion spread evenly over the grid
        // gives about 0.395, so dividing by 0.4 brings it close to 1.
        frame.spatialSpread = std::clamp(static_cast<float>(std::sqrt(spread / s) / 0.4), 0.0f, 1.0f);
    }
    // The ratio is 1 when the 16 cells move equally and 1/16 when one cell holds all the motion.
    // The next line stretches that to 0 and 1; four equal cells give 0.25, hence 0.8.
    const double ratio = q > 1e-9 ? (s * s) / (16.0 * q) : 1.0;
    frame.foregroundMass = std::clamp(static_cast<float>((1.0 - ratio) * 16.0 / 15.0), 0.0f, 1.0f);
}

}  // namespace

int32_t EstimateFrameShift(const std::vector<float>& current, const std::vector<float>& previous, int32_t maxShift) {
    const int32_t n = static_cast<int32_t>(current.size());
    if (n == 0 || previous.size() != current.size()) return 0;
    double mA = 0.0, mB = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        mA += current[static_cast<size_t>(i)];
        mB += previous[static_cast<size_t>(i)];
    }
    mA /= n;
    mB /= n;
    double varA = 0.0;
    for (int32_t i = 0; i < n; ++i) varA += (current[static_cast<size_t>(i)] - mA) * (current[static_cast<size_t>(i)] - mA);
    // A flat profile matches any shift equally well, so none is reported.
    if (varA < 1e-6) return 0;
    double best = -1e30;
    int32_t result = 0;
    for (int32_t d = -maxShift; d <= maxShift; ++d) {
        const int32_t lo = std::max(0, -d);
        const int32_t hi = std::min(n, n - d);  // i + d < n
        const int32_t count = hi - lo;
        // Overlaps shorter than half the profile are skipped, since a few samples can correlate
        // well by chance.
        if (count < n / 2 || count <= 0) continue;
        double num = 0.0, den = 0.0;
        for (int32_t i = lo; i < hi; ++i) {
            const double a = current[static_cast<size_t>(i)] - mA;
            const double b = previous[static_cast<size_t>(i + d)] - mB;
            num += a * b;
            den += b * b;
        }
        if (den < 1e-6) continue;
        // varA covers the whole current profile, not the overlap, so a shift that leaves much of
        // its variation outside scores lower.
        const double r = num / std::sqrt(den * varA);
        if (r > best) {
            best = r;
            result = d;
        }
    }
    return result;
}

void AnalyzeTraceFrame(PictureReader& reader, int32_t index, float time, const uint8_t* pixels, int32_t width,
                       int32_t height) {
    std::vector<TraceFrame>& frames = reader.result.frames;
    if (index < 0 || index >= static_cast<int32_t>(frames.size())) return;
    TracePreviousFrame& previous = reader.previous;

    // Pictures the sampler skipped since the last one: zero records that still carry their times.
    const int32_t analysed = reader.framesAnalysed.load(std::memory_order_relaxed);
    if (reader.result.analysisFps > 0.0f) {
        // With 5 pictures analysed and index 8, records 5, 6 and 7 are reset and timed here.
        for (int32_t k = std::max(0, analysed); k < index; ++k) {
            frames[static_cast<size_t>(k)] = TraceFrame{};
            frames[static_cast<size_t>(k)].time = static_cast<float>(k) / reader.result.analysisFps;
        }
    }

    TraceFrame& frame = frames[static_cast<size_t>(index)];
    frame = TraceFrame{};
    frame.time = time;
    const int64_t count = static_cast<int64_t>(width) * height;
    // An unusable picture still counts as analysed, but the previous state is untouched, so the
    // next picture is compared with the last measured one.
    if (pixels == nullptr || width <= 0 || height <= 0 || count <= 0) {
        reader.framesAnalysed.store(index + 1, std::memory_order_release);
        return;
    }

    double sumL = 0.0, sumR = 0.0, sumG = 0.0, sumB = 0.0, sumSat = 0.0;
    std::array<int64_t, 24> bins = {};
    std::vector<float> columnSums(static_cast<size_t>(width), 0.0f);
    std::vector<float> rowSums(static_cast<size_t>(height), 0.0f);
    const uint8_t* p = pixels;
    for (int32_t y = 0; y < height; ++y) {
        float row = 0.0f;
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const float r = p[0] * kByte, g = p[1] * kByte, b = p[2] * kByte;
            const float l = kLumaR * r + kLumaG * g + kLumaB * b;
            sumL += l;
            sumR += r;
            sumG += g;
            sumB += b;
            const float hi = std::max({r, g, b});
            const float lo = std::min({r, g, b});
            if (hi > 0.001f) sumSat += (hi - lo) / hi;
            // Eight bins per channel; a full 1.0 would land in bin 8 and is held in 7.
            ++bins[static_cast<size_t>(std::min(7, static_cast<int32_t>(r * 8.0f)))];
            ++bins[static_cast<size_t>(8 + std::min(7, static_cast<int32_t>(g * 8.0f)))];
            ++bins[static_cast<size_t>(16 + std::min(7, static_cast<int32_t>(b * 8.0f)))];
            columnSums[static_cast<size_t>(x)] += l;
            row += l;
        }
        rowSums[static_cast<size_t>(y)] = row;
    }
    const double n = static_cast<double>(count);
    frame.brightness = static_cast<float>(sumL / n);
    frame.saturation = static_cast<float>(sumSat / n);
    const double meanR = sumR / n, meanG = sumG / n, meanB = sumB / n;
    // Positive means more red than blue. Means of 0.6, 0.5 and 0.4 give 0.2 / 0.55, about 0.36.
    frame.colorTemp = std::clamp(static_cast<float>((meanR - meanB) / std::max(0.01, 0.5 * meanG + 0.3)), -1.0f, 1.0f);

    std::vector<float> histogram(24);
    for (size_t k = 0; k < 24; ++k) histogram[k] = static_cast<float>(static_cast<double>(bins[k]) / n);
    if (previous.histogram.size() == 24) {
        float diff = 0.0f;
        for (size_t k = 0; k < 24; ++k) diff += std::fabs(histogram[k] - previous.histogram[k]);
        // Each channel's bins sum to 1, so one channel differs by at most 2 and the three by 6;
        // the result lies in 0..1.
        frame.histogramDiff = diff / 6.0f;
    }

    // Profiles and pixels can be compared only at equal size, so the first picture and a size
    // change get no motion values.
    if (!previous.pixels.empty() && previous.width == width && previous.height == height) {
        MeasureMotion(frame, previous, pixels, width, height, columnSums, rowSums);
    }

    if (index > 0 && previous.hasBrightness) frame.brightnessDelta = frame.brightness - previous.brightness;

    // The vectors are moved out here, so everything that reads them or the old state has to come
    // before this point.
    previous.histogram = std::move(histogram);
    previous.pixels.assign(pixels, pixels + count * 4);
    previous.columnSums = std::move(columnSums);
    previous.rowSums = std::move(rowSums);
    previous.width = width;
    previous.height = height;
    previous.brightness = frame.brightness;
    previous.hasBrightness = true;
    // The release store comes after the record is filled, so a thread that reads the counter with
    // acquire also sees the finished frame.
    reader.framesAnalysed.store(index + 1, std::memory_order_release);
}
