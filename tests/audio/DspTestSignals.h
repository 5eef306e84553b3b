#pragma once
// Generated test signals and measurements for the signal-processing tests: sines, seeded white and
// pink noise, tone amplitude at a known frequency, cents and decibels.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace dsp_test {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> Sine(double frequency, double rate, int64_t count, double amplitude = 1.0,
                               double phase = 0.0) {
    std::vector<float> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        out[static_cast<size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * static_cast<double>(i) / rate + phase));
    }
    return out;
}

// Uniform in [-1, 1) from the standard's fully specified mt19937 (the distributions of the standard
// library are not, so they would make the signals differ between library versions).
class Noise {
public:
    explicit Noise(uint32_t seed) : engine_(seed) {}
    double Uniform() { return static_cast<double>(engine_()) / 2147483648.0 - 1.0; }

    // Pink noise: white noise through Paul Kellet's refined -3 dB/octave filter (within 0.05 dB
    // of 1/f above 9 Hz at 44.1 kHz), scaled to a peak near `amplitude`.
    std::vector<float> Pink(int64_t count, double amplitude) {
        std::vector<float> out(static_cast<size_t>(count));
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (int64_t i = 0; i < count; ++i) {
            const double white = Uniform();
            b0 = 0.99886 * b0 + white * 0.0555179;
            b1 = 0.99332 * b1 + white * 0.0750759;
            b2 = 0.96900 * b2 + white * 0.1538520;
            b3 = 0.86650 * b3 + white * 0.3104856;
            b4 = 0.55000 * b4 + white * 0.5329522;
            b5 = -0.7616 * b5 - white * 0.0168980;
            const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
            b6 = white * 0.115926;
            out[static_cast<size_t>(i)] = static_cast<float>(pink * 0.11 * amplitude);
        }
        return out;
    }

    std::vector<float> White(int64_t count, double amplitude) {
        std::vector<float> out(static_cast<size_t>(count));
        for (float& v : out) {
            v = static_cast<float>(Uniform() * amplitude);
        }
        return out;
    }

private:
    std::mt19937 engine_;
};

// Amplitude of the component at `frequency` in samples [first, first + count), by correlation with a
// Hann-windowed complex exponential (a single-bin Goertzel/DFT), scaled so that a sine of amplitude
// A reads A. The window's leakage from a component k bins away falls as 1/k³.
inline double ToneAmplitude(const std::vector<float>& x, double frequency, double rate, int64_t first,
                            int64_t count) {
    double re = 0.0, im = 0.0, windowSum = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        const double w = 0.5 * (1.0 - std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(count)));
        const double v = x[static_cast<size_t>(first + i)] * w;
        const double phase = 2.0 * kPi * frequency * static_cast<double>(i) / rate;
        re += v * std::cos(phase);
        im += v * std::sin(phase);
        windowSum += w;
    }
    return 2.0 * std::hypot(re, im) / windowSum;
}

inline double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

inline double Cents(double measured, double reference) {
    return 1200.0 * std::log2(measured / reference);
}

}  // namespace dsp_test
