/*
 * Finds the fundamental of a mono clip in two stages and converts frequencies to notes. The first
 * stage compares the clip with delayed copies of itself and takes the delay of the first strong
 * match as the period. The second looks for a spectral peak near that estimate and averages it
 * with the harmonics that support it, falling back to the first estimate when no plan or peak is
 * available. The second stage relies on the first having succeeded, which guarantees a non-null
 * clip of at least 128 samples. Spectral buffers live in a per-thread workspace that each call
 * overwrites.
 */
#include "audio/Pitch.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr int32_t kYinMaxWindow = 8192;
// Must be at least kYinMaxWindow, because the windowed clip is written to the front of the FFT
// input and the rest is zero-filled.
constexpr int32_t kFftSize = 16384;
constexpr int32_t kSpectrumBins = kFftSize / 2 + 1;  // 0..8192
// One fewer than kSpectrumBins, so a pick at the top still has a valid neighbour in the array.
constexpr int32_t kPeakBinCount = 8192;               // bins FindPeakNear may pick from

// Vertex offset of the parabola through (-1, before), (0, at), (1, after): positive when the
// extremum lies towards `after`. The same expression serves minima and maxima.
double ParabolaOffset(double before, double at, double after, bool& valid) {
    // Example: 4, 1, 2 gives 2 × (4 - 2 + 2) = 8 and (4 - 2) / 8 = 0.25, a minimum a quarter step
    // towards `after`. Three collinear points give 0 here and have no vertex.
    const double denominator = 2.0 * (before - 2.0 * at + after);
    valid = std::fabs(denominator) > 1e-9;
    return valid ? (before - after) / denominator : 0.0;
}

// Σ_{j<count} (x[j] - x[j + lag])² in single precision, in eight partial sums so the loop vectorises.
float DifferenceAt(const float* x, int32_t count, int32_t lag) {
    std::array<float, 8> acc = {};
    const float* shifted = x + lag;
    int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        for (int32_t k = 0; k < 8; ++k) {
            const float d = x[j + k] - shifted[j + k];
            acc[static_cast<size_t>(k)] += d * d;
        }
    }
    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    // Handles the last count % 8 samples.
    for (; j < count; ++j) {
        const float d = x[j] - shifted[j];
        sum += d * d;
    }
    return sum;
}

// One real-FFT plan and its buffers per thread: a plan carries scratch memory and must not be shared.
struct SpectrumWorkspace {
    kiss_fftr_cfg plan = nullptr;
    std::vector<float> input;
    std::vector<kiss_fft_cpx> output;
    std::vector<float> magnitude;

    SpectrumWorkspace() {
        // If the allocation fails, the vectors stay empty, so callers must test `plan` before
        // touching them.
        plan = kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr);
        if (plan != nullptr) {
            input.resize(kFftSize);
            output.resize(kSpectrumBins);
            magnitude.resize(kSpectrumBins);
        }
    }
    ~SpectrumWorkspace() {
        if (plan != nullptr) {
            kiss_fftr_free(plan);
        }
    }
    // A copy would free the same plan twice.
    SpectrumWorkspace(const SpectrumWorkspace&) = delete;
    SpectrumWorkspace& operator=(const SpectrumWorkspace&) = delete;
};

SpectrumWorkspace& ThreadSpectrumWorkspace() {
    thread_local SpectrumWorkspace workspace;
    return workspace;
}

}  // namespace

float DetectPitchYin(const float* samples, int32_t count, float sampleRate, float* confidence) {
    if (confidence != nullptr) {
        *confidence = 0.0f;
    }
    const int32_t window = std::min(count, kYinMaxWindow);
    // Each lag compares `half` samples and lags stay below `half`, so the highest index read is at
    // most 2 × half - 2, inside the window.
    const int32_t half = window / 2;
    if (samples == nullptr || half < 64 || !(sampleRate > 0.0f)) {
        return 0.0f;
    }
    // At 48000 Hz the lags run from 4 to 1600. The lower bound of 2 keeps lag - 1 a real lag for
    // the parabola. A short clip lowers maxLag, which raises the lowest detectable frequency.
    const int32_t minLag = std::max(2, static_cast<int32_t>(sampleRate / 10000.0f));
    const int32_t maxLag = std::min(half - 1, static_cast<int32_t>(sampleRate / 30.0f));
    if (maxLag - minLag < 1) {
        return 0.0f;
    }

    // The search and the refinement read lags up to maxLag only, so the difference function stops there.
    std::array<float, kYinMaxWindow / 2> difference;
    // Both arrays start uninitialised; only entries 0 to maxLag are written and may be read.
    std::array<float, kYinMaxWindow / 2> normalised;
    difference[0] = 0.0f;
    normalised[0] = 1.0f;
    double running = 0.0;
    // Starts at 1 rather than minLag because the running sum needs every shorter lag.
    for (int32_t lag = 1; lag <= maxLag; ++lag) {
        const float d = DifferenceAt(samples, half, lag);
        difference[static_cast<size_t>(lag)] = d;
        // Example: differences 2, 4, 0.3 sum to 6.3, so lag 3 gets 3 × 0.3 / 6.3 ≈ 0.143, under
        // the 0.15 threshold. Digital silence keeps the sum at 0 and every value at 1, so no pitch
        // is found.
        running += d;
        normalised[static_cast<size_t>(lag)] =
            running > 0.0 ? static_cast<float>(static_cast<double>(lag) * d / running) : 1.0f;
    }
    auto dp = [&](int32_t lag) { return normalised[static_cast<size_t>(lag)]; };

    int32_t lag = -1;
    // The first dip wins, not the deepest: multiples of the period match about as well, and
    // choosing one would report a pitch an octave or more too low. Stopping before maxLag keeps
    // lag + 1 computed.
    for (int32_t t = minLag; t < maxLag; ++t) {
        if (dp(t) < 0.15f) {
            lag = t;
            break;
        }
    }
    if (lag >= 0) {
        // The threshold is usually crossed on the slope, so walk down to the bottom of this dip.
        while (lag + 1 < maxLag && dp(lag + 1) < dp(lag)) {
            ++lag;
        }
    } else {
        float best = 1.0f;
        for (int32_t t = minLag; t < maxLag; ++t) {
            if (dp(t) < best) {
                best = dp(t);
                lag = t;
            }
        }
        if (lag < 0 || best > 0.5f) {
            return 0.0f;
        }
    }

    // The lag is chosen on the normalised function, but its fraction is taken from the raw
    // difference: the normalisation (lag ÷ running mean) tilts the dip and biases a parabola fitted
    // to it, by +6 cents at 4 kHz, where a period is 12 samples. The normalised function is the
    // fallback when the raw one has no dip there.
    double refined = lag;
    if (lag < half - 1) {
        auto d = [&](int32_t t) { return static_cast<double>(difference[static_cast<size_t>(t)]); };
        const double curvature = d(lag - 1) - 2.0 * d(lag) + d(lag + 1);
        bool done = false;
        // Positive curvature means a minimum. Differences 3, 1, 2 around lag 100 give curvature 3
        // and offset 1/6, so 48000 Hz yields 479.2 Hz instead of 480. An offset beyond one lag
        // means the vertex lies outside the fitted points, and it is rejected.
        if (curvature > 0.0) {
            const double offset = (d(lag - 1) - d(lag + 1)) / (2.0 * curvature);
            if (std::fabs(offset) <= 1.0) {
                refined = lag + offset;
                done = true;
            }
        }
        if (!done) {
            bool valid = false;
            const double offset = ParabolaOffset(dp(lag - 1), dp(lag), dp(lag + 1), valid);
            if (valid) {
                refined = lag + offset;
            }
        }
    }
    if (confidence != nullptr) {
        *confidence = 1.0f - std::clamp(dp(lag), 0.0f, 1.0f);
    }
    return static_cast<float>(static_cast<double>(sampleRate) / refined);
}

float FindPeakNear(const float* spectrum, float binWidth, int32_t binCount, float frequency, float tolerance) {
    if (spectrum == nullptr || binCount < 2 || !(binWidth > 0.0f)) {
        return 0.0f;
    }
    const int32_t centre = static_cast<int32_t>(frequency / binWidth + 0.5f);
    const int32_t reach = std::max(static_cast<int32_t>(frequency * tolerance / binWidth), 2);
    // Skips bin 0, the DC component. A frequency far above the spectrum leaves first > last, so
    // the loop does not run and the result is 0.
    const int32_t first = std::max(centre - reach, 1);
    const int32_t last = std::min(centre + reach, binCount - 1);
    int32_t best = first;
    float bestMagnitude = 0.0f;
    for (int32_t k = first; k <= last; ++k) {
        if (spectrum[k] > bestMagnitude) {
            bestMagnitude = spectrum[k];
            best = k;
        }
    }
    if (bestMagnitude < 1e-10f) {
        return 0.0f;
    }
    const int32_t k = best;
    // A maximum at the edge of the search range may sit on the slope of a stronger peak outside
    // it, where the parabola's vertex would be meaningless; the bin centre is returned instead.
    // The index tests come first so that k + 1 is not read past the end.
    if (k < 2 || k >= binCount - 1 || spectrum[k] < spectrum[k - 1] || spectrum[k] < spectrum[k + 1]) {
        return static_cast<float>(k) * binWidth;
    }
    bool valid = false;
    const double offset = ParabolaOffset(spectrum[k - 1], spectrum[k], spectrum[k + 1], valid);
    return static_cast<float>((k + offset) * binWidth);
}

float DetectPitch(const float* samples, int32_t count, float sampleRate, float* confidence) {
    float yinConfidence = 0.0f;
    const float f0 = DetectPitchYin(samples, count, sampleRate, &yinConfidence);
    if (confidence != nullptr) {
        *confidence = 0.0f;
    }
    if (!(f0 > 0.0f) || yinConfidence < 0.15f) {
        return 0.0f;
    }
    SpectrumWorkspace& work = ThreadSpectrumWorkspace();
    if (work.plan == nullptr) {
        if (confidence != nullptr) {
            *confidence = yinConfidence;
        }
        return f0;
    }

    const int32_t m = std::min(count, kYinMaxWindow);
    constexpr double kTwoPi = 6.283185307179586;
    for (int32_t i = 0; i < m; ++i) {
        const double hann = 0.5 * (1.0 - std::cos(kTwoPi * i / m));
        work.input[static_cast<size_t>(i)] = static_cast<float>(samples[i] * hann);
    }
    // The workspace is reused, so a longer clip from an earlier call would otherwise remain behind
    // this one.
    std::fill(work.input.begin() + m, work.input.end(), 0.0f);
    kiss_fftr(work.plan, work.input.data(), work.output.data());
    for (int32_t k = 0; k < kSpectrumBins; ++k) {
        const kiss_fft_cpx c = work.output[static_cast<size_t>(k)];
        work.magnitude[static_cast<size_t>(k)] = std::sqrt(c.r * c.r + c.i * c.i);
    }
    const float* spectrum = work.magnitude.data();
    const float binWidth = sampleRate / static_cast<float>(kFftSize);

    const float f1 = FindPeakNear(spectrum, binWidth, kPeakBinCount, f0, 0.06f);
    if (!(f1 > 0.0f)) {
        if (confidence != nullptr) {
            *confidence = yinConfidence;
        }
        return f0;
    }
    auto weightAt = [&](float f) {
        const int32_t bin = std::clamp(static_cast<int32_t>(f / binWidth + 0.5f), 0, kSpectrumBins - 1);
        return spectrum[bin];
    };
    double sum = static_cast<double>(weightAt(f1)) * f1;
    double weights = weightAt(f1);
    int32_t agreeing = 0;
    for (int32_t h = 2; h <= 6; ++h) {
        // Stops short of the Nyquist frequency at half the rate. With f1 = 4000 Hz at 48000 Hz the
        // limit is 21600 Hz, so harmonic 5 is the last one tried.
        if (static_cast<float>(h) * f1 > 0.45f * sampleRate) {
            break;
        }
        const float p = FindPeakNear(spectrum, binWidth, kPeakBinCount, static_cast<float>(h) * f1, 0.03f);
        // With f1 = 440, a third harmonic at 1326 Hz implies 442 and counts; one at 1350 Hz
        // implies 450, over 2% away, and is ignored.
        if (p > 0.0f && std::fabs(p / static_cast<float>(h) - f1) / f1 < 0.02f) {
            const double w = weightAt(p);
            sum += w * (p / h);
            weights += w;
            ++agreeing;
        }
    }
    // Magnitude-weighted mean: 440 Hz with weight 3 and 442 Hz with weight 1 give 440.5 Hz.
    const float frequency = weights > 0.0 ? static_cast<float>(sum / weights) : f1;
    if (confidence != nullptr) {
        *confidence = std::min(yinConfidence + std::min(0.05f * static_cast<float>(agreeing), 0.15f), 1.0f);
    }
    return frequency;
}

void FrequencyToNote(float frequency, int32_t& note, float& cents) {
    // Written as a negation so that NaN is rejected too.
    if (!(frequency > 0.0f)) {
        note = -1;
        cents = 0.0f;
        return;
    }
    // 450 Hz gives about 69.389, so note 69 and +38.9 cents.
    const float m = 12.0f * std::log2(frequency / 440.0f) + 69.0f;
    const float nearest = std::round(m);  // halves away from zero
    cents = (m - nearest) * 100.0f;
    note = static_cast<int32_t>(std::clamp(nearest, 0.0f, 127.0f));
}
