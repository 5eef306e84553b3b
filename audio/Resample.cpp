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

void RenderWithKernel(int64_t newLength, double step, std::vector<float>& buffer) {
    std::vector<float> out(static_cast<size_t>(newLength), 0.0f);
    const int64_t count = static_cast<int64_t>(buffer.size());
    if (count > 0) {
        const KernelShape shape = MakeKernelShape(step);
        for (int64_t i = 0; i < newLength; ++i) {
            out[static_cast<size_t>(i)] = KernelAt(buffer.data(), count, static_cast<double>(i) * step, shape);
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
