#include "audio/Resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLobes = 8.0;  // the kernel spans ±8 zero crossings of its sinc

// Window of the stretched kernel. A Lanczos window stretched to the output rate leaves its stopband
// at only -46 dB (a 30 kHz tone at 96 kHz comes out of a 2:1 conversion as an 18 kHz tone at
// -46 dB); a Kaiser window over the same span keeps everything from 1.25 × the output Nyquist
// frequency upward below -60 dB and costs 0.3 dB at 0.83 × Nyquist.
constexpr double kKaiserBeta = 6.0;
constexpr int32_t kKaiserTableSize = 4096;

double BesselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int32_t k = 1; k < 64 && term > 1e-17 * sum; ++k) {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
    }
    return sum;
}

// The Kaiser window tabulated over v = (u ÷ 8)² in [0, 1], where it is smooth enough for linear
// interpolation (error near 1e-7).
const std::vector<double>& KaiserTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(kKaiserTableSize + 2);
        const double norm = 1.0 / BesselI0(kKaiserBeta);
        for (int32_t i = 0; i <= kKaiserTableSize; ++i) {
            const double v = static_cast<double>(i) / kKaiserTableSize;
            t[static_cast<size_t>(i)] = BesselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - v))) * norm;
        }
        t[kKaiserTableSize + 1] = t[kKaiserTableSize];
        return t;
    }();
    return table;
}

inline double KaiserWindow(const double* table, double u) {
    const double v = (u * u) / (kLobes * kLobes) * kKaiserTableSize;
    if (v >= kKaiserTableSize) {
        return 0.0;
    }
    const int32_t i = static_cast<int32_t>(v);
    const double f = v - i;
    return table[i] + (table[i + 1] - table[i]) * f;
}

// What stays fixed for a whole conversion: the stretch of the kernel and the rotation steps that
// walk sin(πu) and sin(πu ÷ 8) from one tap to the next (u advances by 1 ÷ scale per input sample).
struct KernelShape {
    bool stretched = false;  // downsampling: sinc stretched by the step, Kaiser window
    double scale = 1.0;
    double invScale = 1.0;
    double reach = kLobes;  // taps lie strictly within ±reach input samples of the position
    double sinStep = 0.0, cosStep = 1.0;              // rotation by π ÷ scale
    double sinWindowStep = 0.0, cosWindowStep = 1.0;  // rotation by π ÷ 8 (Lanczos only)
    const double* kaiser = nullptr;
};

KernelShape MakeKernelShape(double step) {
    KernelShape shape;
    // Stretched only when the output is sparser than the input: its Nyquist frequency is then the
    // lower one and the kernel's cut-off must follow it. Upsampling keeps the plain kernel.
    shape.stretched = step > 1.0;
    shape.scale = shape.stretched ? step : 1.0;
    shape.invScale = 1.0 / shape.scale;
    shape.reach = kLobes * shape.scale;
    shape.sinStep = std::sin(kPi * shape.invScale);
    shape.cosStep = std::cos(kPi * shape.invScale);
    shape.sinWindowStep = std::sin(kPi * shape.invScale / kLobes);
    shape.cosWindowStep = std::cos(kPi * shape.invScale / kLobes);
    if (shape.stretched) {
        shape.kaiser = KaiserTable().data();
    }
    return shape;
}

// Rather than two sines per tap, the sines of the first tap are rotated along the taps (angle
// addition in double precision; over a few dozen taps the drift stays near 1e-15).
float KernelAt(const float* input, int64_t count, double position, const KernelShape& shape) {
    int64_t first = static_cast<int64_t>(std::floor(position - shape.reach)) + 1;
    int64_t last = static_cast<int64_t>(std::ceil(position + shape.reach)) - 1;
    first = std::max<int64_t>(first, 0);
    last = std::min<int64_t>(last, count - 1);
    if (first > last) {
        return 0.0f;
    }
    const double u0 = (static_cast<double>(first) - position) * shape.invScale;
    double sinSinc = std::sin(kPi * u0);
    double cosSinc = std::cos(kPi * u0);
    double sum = 0.0;
    double weightSum = 0.0;
    if (shape.stretched) {
        for (int64_t j = first; j <= last; ++j) {
            const double u = (static_cast<double>(j) - position) * shape.invScale;
            double w = 1.0;
            if (std::fabs(u) >= 1e-9) {
                w = sinSinc / (kPi * u) * KaiserWindow(shape.kaiser, u);
            }
            sum += w * static_cast<double>(input[j]);
            weightSum += w;
            const double nextSin = sinSinc * shape.cosStep + cosSinc * shape.sinStep;
            cosSinc = cosSinc * shape.cosStep - sinSinc * shape.sinStep;
            sinSinc = nextSin;
        }
    } else {
        double sinWindow = std::sin(kPi * u0 / kLobes);
        double cosWindow = std::cos(kPi * u0 / kLobes);
        for (int64_t j = first; j <= last; ++j) {
            const double u = static_cast<double>(j) - position;
            double w = 1.0;
            if (std::fabs(u) >= 1e-9) {
                const double piU = kPi * u;
                w = (sinSinc * sinWindow) / (piU * (piU / kLobes));  // Lanczos: sinc(u) × sinc(u ÷ 8)
            }
            sum += w * static_cast<double>(input[j]);
            weightSum += w;
            const double nextSin = sinSinc * shape.cosStep + cosSinc * shape.sinStep;
            cosSinc = cosSinc * shape.cosStep - sinSinc * shape.sinStep;
            sinSinc = nextSin;
            const double nextWindowSin = sinWindow * shape.cosWindowStep + cosWindow * shape.sinWindowStep;
            cosWindow = cosWindow * shape.cosWindowStep - sinWindow * shape.sinWindowStep;
            sinWindow = nextWindowSin;
        }
    }
    return weightSum > 1e-12 ? static_cast<float>(sum / weightSum) : 0.0f;
}

// The kernel's weight of an input sample `d` input samples after the output position (0 at and beyond
// the reach, like the taps KernelAt leaves out).
double KernelWeight(double d, const KernelShape& shape) {
    if (std::fabs(d) >= shape.reach) {
        return 0.0;
    }
    const double u = d * shape.invScale;
    if (std::fabs(u) < 1e-9) {
        return 1.0;
    }
    const double piU = kPi * u;
    if (shape.stretched) {
        return std::sin(piU) / piU * KaiserWindow(shape.kaiser, u);
    }
    return (std::sin(piU) * std::sin(piU / kLobes)) / (piU * (piU / kLobes));
}

// The kernel tabulated over the fractional part of the position: row p holds the weights of the taps
// floor(position) + firstTap ... for a fraction of p ÷ kPhases, and rows are blended linearly in
// between. Within the input, an output sample is then two short dot products instead of a sine, a
// division and a window lookup per tap. The kernel is smooth in the fraction (it is zero at the edge
// of its reach), so with 1024 rows the blend stays within about 1e-6 of the exact weights.
class PhaseTable {
public:
    static constexpr int32_t kPhases = 1024;
    static constexpr int32_t kLanes = 8;

    explicit PhaseTable(const KernelShape& shape) {
        firstTap_ = -static_cast<int64_t>(std::ceil(shape.reach));
        const auto lastTap = static_cast<int64_t>(std::ceil(shape.reach));
        const int64_t taps = lastTap - firstTap_ + 1;
        taps_ = (taps + kLanes - 1) / kLanes * kLanes;  // zero weights pad the rows to whole lanes
        weights_.assign(static_cast<size_t>((kPhases + 1) * taps_), 0.0f);
        sums_.assign(kPhases + 1, 0.0);
        for (int32_t p = 0; p <= kPhases; ++p) {
            const double fraction = static_cast<double>(p) / kPhases;
            float* row = &weights_[static_cast<size_t>(p * taps_)];
            double sum = 0.0;
            for (int64_t k = 0; k < taps; ++k) {
                const double w = KernelWeight(static_cast<double>(firstTap_ + k) - fraction, shape);
                row[k] = static_cast<float>(w);
                sum += static_cast<double>(row[k]);
            }
            sums_[static_cast<size_t>(p)] = sum;
        }
    }

    int64_t FirstTap() const { return firstTap_; }
    int64_t Taps() const { return taps_; }

    // The output sample at `fraction` (0 ≤ fraction < 1) of the way past `taps[-FirstTap()]`, where
    // `taps` points at the first of Taps() input samples.
    float At(const float* taps, double fraction) const {
        const double scaled = fraction * kPhases;
        const auto p = std::min<int32_t>(static_cast<int32_t>(scaled), kPhases - 1);
        const float blend = static_cast<float>(scaled - p);
        const float* row0 = &weights_[static_cast<size_t>(p * taps_)];
        const float* row1 = row0 + taps_;
        float acc0[kLanes] = {};
        float acc1[kLanes] = {};
        for (int64_t k = 0; k < taps_; k += kLanes) {
            for (int32_t lane = 0; lane < kLanes; ++lane) {
                acc0[lane] += row0[k + lane] * taps[k + lane];
                acc1[lane] += row1[k + lane] * taps[k + lane];
            }
        }
        float dot0 = 0.0f, dot1 = 0.0f;
        for (int32_t lane = 0; lane < kLanes; ++lane) {
            dot0 += acc0[lane];
            dot1 += acc1[lane];
        }
        const double sum0 = sums_[static_cast<size_t>(p)];
        const double weightSum = sum0 + (sums_[static_cast<size_t>(p) + 1] - sum0) * blend;
        const double value = static_cast<double>(dot0) + static_cast<double>(dot1 - dot0) * blend;
        return weightSum > 1e-12 ? static_cast<float>(value / weightSum) : 0.0f;
    }

private:
    int64_t firstTap_ = 0;
    int64_t taps_ = 0;
    std::vector<float> weights_;
    std::vector<double> sums_;
};

// Below this many outputs the table costs more to build than it saves.
constexpr int64_t kPhaseTableMinOutputs = 4096;

void RenderWithKernel(int64_t newLength, double step, std::vector<float>& buffer) {
    std::vector<float> out(static_cast<size_t>(newLength), 0.0f);
    const int64_t count = static_cast<int64_t>(buffer.size());
    if (count > 0) {
        const KernelShape shape = MakeKernelShape(step);
        if (newLength < kPhaseTableMinOutputs) {
            for (int64_t i = 0; i < newLength; ++i) {
                out[static_cast<size_t>(i)] = KernelAt(buffer.data(), count, static_cast<double>(i) * step, shape);
            }
        } else {
            // The table serves every output whose taps all lie inside the input; the few near the
            // ends, where taps are missing and the weights renormalise, take the exact kernel.
            const PhaseTable table(shape);
            for (int64_t i = 0; i < newLength; ++i) {
                const double position = static_cast<double>(i) * step;
                const double base = std::floor(position);
                const auto first = static_cast<int64_t>(base) + table.FirstTap();
                if (first < 0 || first + table.Taps() > count) {
                    out[static_cast<size_t>(i)] = KernelAt(buffer.data(), count, position, shape);
                } else {
                    out[static_cast<size_t>(i)] = table.At(buffer.data() + first, position - base);
                }
            }
        }
    }
    buffer.swap(out);
}

}  // namespace

float SincKernelAt(const float* input, int64_t count, double position, double step) {
    if (input == nullptr || count < 1) {
        return 0.0f;
    }
    return KernelAt(input, count, position, MakeKernelShape(step));
}

void ResampleToLength(int32_t newLength, double step, std::vector<float>& buffer) {
    RenderWithKernel(std::max<int32_t>(newLength, 0), step, buffer);
}

void ResampleByRatio(std::vector<float>& buffer, double ratio) {
    if (!(ratio > 0.0) || std::fabs(ratio - 1.0) < 1e-9) {
        return;
    }
    const double length = static_cast<double>(buffer.size()) / ratio + 0.5;
    if (!(length >= 1.0)) {
        buffer.clear();
        return;
    }
    if (length > static_cast<double>(INT32_MAX)) {
        return;  // a length no caller's 32-bit frame count could hold: leave the sound as it is
    }
    RenderWithKernel(static_cast<int64_t>(length), ratio, buffer);
}

void ResampleLinear(int32_t newLength, double step, std::vector<float>& buffer) {
    const int64_t count = static_cast<int64_t>(buffer.size());
    std::vector<float> out(static_cast<size_t>(std::max<int32_t>(newLength, 0)), 0.0f);
    if (count > 0) {
        const int64_t lastIndex = count - 1;
        for (size_t i = 0; i < out.size(); ++i) {
            const double p = static_cast<double>(i) * step;
            const int64_t a = std::min(lastIndex, static_cast<int64_t>(p));
            const int64_t b = std::min(lastIndex, a + 1);
            if (a == b) {
                // Past the end: the last sample exactly, not (1 - f) x + f x with f far above 1.
                out[i] = buffer[static_cast<size_t>(a)];
                continue;
            }
            const float f = static_cast<float>(p - static_cast<double>(a));
            out[i] = (1.0f - f) * buffer[static_cast<size_t>(a)] + f * buffer[static_cast<size_t>(b)];
        }
    }
    buffer.swap(out);
}

void LoopToLength(int32_t targetLength, int32_t sampleRate, std::vector<float>& buffer) {
    const int64_t length = static_cast<int64_t>(buffer.size());
    const int64_t target = std::max<int32_t>(targetLength, 0);
    if (length >= target) {
        buffer.resize(static_cast<size_t>(target));
        return;
    }
    if (length < 1) {
        return;
    }
    // 50 ms, or a quarter of the sound when that is shorter, but never under 64 samples (which may
    // be more than the whole sound: then only the taps that exist are mixed in).
    const int64_t crossfade = std::max<int64_t>(std::min<int64_t>(sampleRate / 20, length / 4), 64);
    std::vector<float> out(static_cast<size_t>(target));
    for (int64_t i = 0; i < target; ++i) {
        const int64_t j = i % length;
        float value = buffer[static_cast<size_t>(j)];
        if (i >= length && j < crossfade) {
            const float t = static_cast<float>(j) / static_cast<float>(crossfade);
            const int64_t k = length - crossfade + j;
            if (k >= 0 && k < length) {
                value = t * buffer[static_cast<size_t>(j)] + (1.0f - t) * buffer[static_cast<size_t>(k)];
            }
        }
        out[static_cast<size_t>(i)] = value;
    }
    buffer.swap(out);
}
