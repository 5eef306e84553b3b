#include "audio/BandEq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "model/LayerResult.h"
#include "tests/audio/DspTestSignals.h"

namespace {

using dsp_test::Db;
using dsp_test::kPi;
using dsp_test::Sine;
using Gains = std::array<float, 5>;

// --- ApplyFiveBandEq -----------------------------------------------------------------------------

// Steady-state amplitude of an integer-frequency tone over whole seconds: plain correlation with
// sine and cosine is exact over whole cycles.
double SteadyAmplitude(const std::vector<float>& x, double frequency, double rate, int64_t first, int64_t count) {
    double re = 0.0, im = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        const double phase = 2.0 * kPi * frequency * static_cast<double>(first + i) / rate;
        re += x[static_cast<size_t>(first + i)] * std::cos(phase);
        im += x[static_cast<size_t>(first + i)] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(count);
}

// The filter bank's frequency response worked out in the z-domain: each one-pole low-pass
// l += (x - l) c is L(z) = c / (1 - (1 - c) z^-1); the five bands are L1, L2 - L1, L3 - L2, L4 - L3
// and 1 - L4, each times its gain.
double BankResponseDb(const Gains& g, double frequency, double rate) {
    const double corners[4] = {200.0, 800.0, 3000.0, 8000.0};
    const std::complex<double> zInv = std::polar(1.0, -2.0 * kPi * frequency / rate);
    std::array<std::complex<double>, 4> low;
    for (size_t k = 0; k < 4; ++k) {
        const double c = 1.0 - std::exp(-2.0 * kPi * corners[k] / rate);
        low[k] = c / (1.0 - (1.0 - c) * zInv);
    }
    const std::complex<double> h = low[0] * static_cast<double>(g[0]) + (low[1] - low[0]) * static_cast<double>(g[1]) +
                                   (low[2] - low[1]) * static_cast<double>(g[2]) +
                                   (low[3] - low[2]) * static_cast<double>(g[3]) +
                                   (1.0 - low[3]) * static_cast<double>(g[4]);
    return Db(std::abs(h));
}

struct EqCase {
    std::string name;
    Gains gains;
};

class FiveBandEqResponse : public ::testing::TestWithParam<std::tuple<EqCase, int32_t>> {};

TEST_P(FiveBandEqResponse, TonesComeOutAtTheBankResponse) {
    const auto& [c, rate] = GetParam();
    for (double tone : {40.0, 120.0, 400.0, 1500.0, 5000.0, 12000.0, 18000.0}) {
        std::vector<float> x = Sine(tone, rate, rate + rate / 10, 0.5);
        ApplyFiveBandEq(x.data(), static_cast<int32_t>(x.size()), rate, c.gains);
        // Skip 0.1 s of settling (the slowest pole decays in under a millisecond).
        const double measured = Db(SteadyAmplitude(x, tone, rate, rate / 10, rate) / 0.5);
        EXPECT_NEAR(measured, BankResponseDb(c.gains, tone, rate), 0.02) << c.name << " at " << tone << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FiveBandEqResponse,
    ::testing::Combine(::testing::Values(EqCase{"CutAbove8k", {1, 1, 1, 1, 0}}, EqCase{"CutBelow200", {0, 1, 1, 1, 1}},
                                         EqCase{"BoostLow", {2, 1, 1, 1, 1}}, EqCase{"MidDip", {1, 1, 0.5f, 1, 1}},
                                         EqCase{"OnlyMid", {0, 0, 1, 0, 0}}, EqCase{"Tilt", {1.5f, 1.2f, 1, 0.8f, 0.5f}}),
                       ::testing::Values(44100, 48000, 96000)),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)); });

TEST(FiveBandEq, CuttingTheTopBandRemovesTheHighsAndKeepsTheLows) {
    // Gains {1, 1, 1, 1, 0}: what is left is the 8 kHz one-pole low-pass. The bank's slopes are 6 dB
    // per octave, so "removes" means a steady fall above 8 kHz, not a brick wall.
    const int32_t rate = 48000;
    struct Probe {
        double tone;
        double lowDb;
        double highDb;
    };
    for (const Probe& p : {Probe{100.0, -0.01, 0.01}, Probe{1000.0, -0.2, 0.0}, Probe{12000.0, -6.0, -3.0},
                           Probe{20000.0, -9.0, -5.0}}) {
        std::vector<float> x = Sine(p.tone, rate, rate + rate / 10, 0.5);
        ApplyFiveBandEq(x.data(), static_cast<int32_t>(x.size()), rate, {1, 1, 1, 1, 0});
        const double db = Db(SteadyAmplitude(x, p.tone, rate, rate / 10, rate) / 0.5);
        EXPECT_GE(db, p.lowDb) << p.tone;
        EXPECT_LE(db, p.highDb) << p.tone;
    }
}

struct NoOpCase {
    std::string name;
    Gains gains;
    bool changes;
};

class FiveBandEqThreshold : public ::testing::TestWithParam<NoOpCase> {};

TEST_P(FiveBandEqThreshold, GainsWithinOneHundredthOfOneChangeNothing) {
    const NoOpCase& c = GetParam();
    dsp_test::Noise noise(5);
    const std::vector<float> original = noise.White(4800, 0.5);
    std::vector<float> x = original;
    ApplyFiveBandEq(x.data(), static_cast<int32_t>(x.size()), 48000, c.gains);
    if (c.changes) {
        EXPECT_NE(x, original) << c.name;
    } else {
        EXPECT_EQ(x, original) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FiveBandEqThreshold,
                         ::testing::Values(NoOpCase{"Unity", {1, 1, 1, 1, 1}, false},
                                           NoOpCase{"WithinTolerance", {1.005f, 1, 1, 1, 0.995f}, false},
                                           NoOpCase{"AtTolerance", {1.0099f, 0.9901f, 1, 1.0099f, 1}, false},
                                           NoOpCase{"JustPast", {1, 1, 1.02f, 1, 1}, true},
                                           NoOpCase{"OneBandOff", {1, 1, 1, 1, 0.9f}, true}),
                         [](const auto& info) { return info.param.name; });

TEST(FiveBandEq, EqualGainsOnEveryBandScaleTheInput) {
    // The bands telescope back to the input, so one gain everywhere is a plain volume change.
    dsp_test::Noise noise(6);
    const std::vector<float> original = noise.White(9600, 0.8);
    std::vector<float> x = original;
    ApplyFiveBandEq(x.data(), static_cast<int32_t>(x.size()), 48000, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(x[i], 0.5f * original[i], 1e-6f) << i;
    }
}

TEST(FiveBandEq, NoFramesOrNoRateLeaveTheBufferAlone) {
    std::vector<float> x = {0.5f, -0.5f, 0.25f};
    const std::vector<float> original = x;
    ApplyFiveBandEq(x.data(), 0, 48000, {0, 0, 0, 0, 0});
    ApplyFiveBandEq(x.data(), 3, 0, {0, 0, 0, 0, 0});
    EXPECT_EQ(x, original);
}

// --- ApplyRaisedCosineFades ----------------------------------------------------------------------

struct FadeCase {
    int32_t frames;
    int32_t rate;
    int32_t fade;  // expected fade length
};

class RaisedCosineFades : public ::testing::TestWithParam<FadeCase> {};

TEST_P(RaisedCosineFades, FadeLengthShapeAndSymmetry) {
    const FadeCase c = GetParam();
    LayerResult layer;
    std::vector<float> left(static_cast<size_t>(c.frames), 1.0f);
    std::vector<float> right(static_cast<size_t>(c.frames), -0.5f);
    ApplyRaisedCosineFades(layer, c.rate, left.data(), right.data(), c.frames, true);
    const size_t n = left.size();
    // The fade length is where the gain first reaches 1.
    size_t firstFull = 0;
    while (firstFull < n && left[firstFull] < 1.0f) {
        ++firstFull;
    }
    EXPECT_EQ(static_cast<int32_t>(firstFull), c.fade);
    for (size_t i = 0; i < n; ++i) {
        // Same gain on both sides, and the tail mirrors the head.
        ASSERT_FLOAT_EQ(right[i], -0.5f * left[i]) << i;
        ASSERT_FLOAT_EQ(left[i], left[n - 1 - i]) << i;
    }
    if (c.fade >= 1) {
        EXPECT_EQ(left.front(), 0.0f);
        EXPECT_EQ(left.back(), 0.0f);
        for (size_t i = 1; i < static_cast<size_t>(c.fade); ++i) {
            ASSERT_GT(left[i], left[i - 1]) << i;  // rises monotonically
        }
        if (c.fade % 2 == 0) {
            EXPECT_NEAR(left[static_cast<size_t>(c.fade / 2)], 0.5f, 1e-6f);  // half way is half gain
        }
        EXPECT_EQ(left[static_cast<size_t>(c.fade)], 1.0f);
        EXPECT_EQ(left[n - 1 - static_cast<size_t>(c.fade)], 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RaisedCosineFades,
                         ::testing::Values(FadeCase{1000, 48000, 250},    // a quarter of the layer
                                           FadeCase{48000, 48000, 480},   // 10 ms
                                           FadeCase{100, 44100, 25}, FadeCase{4000, 44100, 441},
                                           FadeCase{8, 48000, 2}, FadeCase{4, 48000, 1},
                                           FadeCase{3, 48000, 0},         // under 4 frames: no edge fade
                                           FadeCase{1, 48000, 0}, FadeCase{5000, 50, 0}));

TEST(RaisedCosineFades, MonoLeavesTheRightBufferAlone) {
    LayerResult layer;
    std::vector<float> left(1000, 1.0f), right(1000, 1.0f);
    ApplyRaisedCosineFades(layer, 48000, left.data(), right.data(), 1000, false);
    EXPECT_EQ(left.front(), 0.0f);
    EXPECT_EQ(right, std::vector<float>(1000, 1.0f));
}

TEST(RaisedCosineFades, IntensityCurveScalesByItsSquareRoot) {
    // A ramp 0..1 over the 32 points is linear in the frame index, so the gain in the middle of the
    // layer (outside the edge fades) is sqrt(i ÷ (n - 1)).
    LayerResult layer;
    layer.hasAlloyCurves = true;
    std::array<float, 32>& intensity = layer.alloyCurveB.Write();
    for (size_t k = 0; k < 32; ++k) intensity[k] = static_cast<float>(k) / 31.0f;
    layer.alloyCurveA.fill(0.0f);  // the weight curve plays no part in the fades
    const int32_t n = 31001;
    std::vector<float> x(static_cast<size_t>(n), 1.0f);
    ApplyRaisedCosineFades(layer, 48000, x.data(), nullptr, n, false);
    for (int32_t i : {480, 1000, 7750, 15500, 20000, 30000, 30520}) {
        EXPECT_NEAR(x[static_cast<size_t>(i)], std::sqrt(static_cast<double>(i) / (n - 1)), 1e-5) << i;
    }
}

TEST(RaisedCosineFades, CurveClampsToZeroAndOneAndAppliesWithoutEdgeFades) {
    LayerResult layer;
    layer.hasAlloyCurves = true;
    layer.alloyCurveB.fill(2.0f);  // above 1: clamped to 1
    layer.alloyCurveB.Write()[31] = -1.0f;  // below 0: clamped to 0
    std::vector<float> x(3, 0.8f);  // 3 frames: F = 0, only the curve acts
    ApplyRaisedCosineFades(layer, 48000, x.data(), nullptr, 3, false);
    EXPECT_FLOAT_EQ(x[0], 0.8f);
    // Frame 1 sits at t = 15.5 on the curve, between two points of 2.0: clamped to 1.
    EXPECT_FLOAT_EQ(x[1], 0.8f);
    EXPECT_FLOAT_EQ(x[2], 0.0f);
}

TEST(RaisedCosineFades, WithoutCurvesTheMiddleIsUntouched) {
    LayerResult layer;
    layer.alloyCurveB.fill(0.0f);  // present but not flagged: ignored
    dsp_test::Noise noise(8);
    const std::vector<float> original = noise.White(2000, 0.5);
    std::vector<float> x = original;
    ApplyRaisedCosineFades(layer, 48000, x.data(), nullptr, 2000, false);
    for (size_t i = 480; i < 1520; ++i) {
        ASSERT_EQ(x[i], original[i]) << i;
    }
}

// --- MatchLevelToSources -------------------------------------------------------------------------

double Rms(const std::vector<float>& x) {
    double s = 0.0;
    for (float v : x) {
        s += static_cast<double>(v) * v;
    }
    return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

double Peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) {
        p = std::max(p, static_cast<double>(std::fabs(v)));
    }
    return p;
}

AlloySourceBuffers Sources(int32_t frames, std::array<double, 4> amplitudes, std::array<bool, 4> valid) {
    AlloySourceBuffers s;
    s.frames = frames;
    for (size_t k = 0; k < 4; ++k) {
        s.left[k] = Sine(300.0 + 100.0 * k, 48000, frames, amplitudes[k]);
        // The right buffers never count: make them loud enough to show if they did.
        s.right[k] = std::vector<float>(static_cast<size_t>(frames), 0.9f);
        s.valid[k] = valid[k] ? 1 : 0;
    }
    return s;
}

struct MatchCase {
    std::string name;
    std::array<double, 4> sourceAmplitudes;
    std::array<bool, 4> valid;
    double outputAmplitude;
    double expectedRms;  // worked out from the sources' sines
};

class MatchLevel : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchLevel, BringsTheOutputToTheSourcesRms) {
    const MatchCase& c = GetParam();
    const int32_t frames = 48000;
    const AlloySourceBuffers sources = Sources(frames, c.sourceAmplitudes, c.valid);
    std::vector<float> left = Sine(1000.0, 48000, frames, c.outputAmplitude);
    std::vector<float> right = left;
    MatchLevelToSources(sources, left.data(), right.data(), frames, false);
    EXPECT_NEAR(Rms(left), c.expectedRms, 1e-4) << c.name;
    EXPECT_EQ(right, Sine(1000.0, 48000, frames, c.outputAmplitude)) << "mono leaves the right side alone";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchLevel,
    ::testing::Values(
        // One source at amplitude 0.5: RMS 0.5/√2.
        MatchCase{"OneSource", {0.5, 0, 0, 0}, {true, false, false, false}, 0.1, 0.5 / std::sqrt(2.0)},
        // Two sources of 0.6 and 0.2 over equal lengths: RMS √((0.18 + 0.02) ÷ 2) = 0.3162.
        MatchCase{"TwoSources", {0.6, 0.2, 0, 0}, {true, true, false, false}, 0.05, std::sqrt(0.1)},
        // The envelope source never counts.
        MatchCase{"EnvelopeIgnored", {0.2, 0, 0, 0.9}, {true, false, false, true}, 0.5, 0.2 / std::sqrt(2.0)},
        // Only the envelope source valid: a source RMS of 0.1.
        MatchCase{"OnlyEnvelope", {0, 0, 0, 0.9}, {false, false, false, true}, 0.05, 0.1},
        MatchCase{"NoSources", {0, 0, 0, 0}, {false, false, false, false}, 0.4, 0.1},
        // At most +20 dB: 0.001 × 10.
        MatchCase{"GainCappedAtTwentyDb", {0.9, 0, 0, 0}, {true, false, false, false}, 0.001, 0.01 / std::sqrt(2.0)},
        // Turning down is not capped.
        MatchCase{"TurnsDown", {0.01, 0, 0, 0}, {true, false, false, false}, 0.9, 0.01 / std::sqrt(2.0)}),
    [](const auto& info) { return info.param.name; });

TEST(MatchLevel, PeakNeverPassesPointNineEight) {
    // Sources of a full-scale square (RMS 0.9); output a sparse click train (RMS far below its peak).
    const int32_t frames = 4800;
    AlloySourceBuffers sources;
    sources.frames = frames;
    sources.left[0].assign(static_cast<size_t>(frames), 0.9f);
    sources.valid[0] = 1;
    std::vector<float> left(static_cast<size_t>(frames), 0.0f), right(static_cast<size_t>(frames), 0.0f);
    for (size_t i = 0; i < left.size(); i += 480) {
        left[i] = 0.2f;
        right[i + 7] = -0.3f;
    }
    MatchLevelToSources(sources, left.data(), right.data(), frames, true);
    EXPECT_NEAR(Peak(right), 0.98, 1e-6);
    EXPECT_NEAR(Peak(left), 0.98 * 0.2 / 0.3, 1e-6);  // both sides by the same gain
}

TEST(MatchLevel, StereoOutputCountsBothSides) {
    const int32_t frames = 48000;
    const AlloySourceBuffers sources = Sources(frames, {0.4, 0, 0, 0}, {true, false, false, false});
    std::vector<float> left = Sine(1000.0, 48000, frames, 0.2);
    std::vector<float> right(static_cast<size_t>(frames), 0.0f);
    MatchLevelToSources(sources, left.data(), right.data(), frames, true);
    // Output RMS over both sides is 0.2/√2/√2 = 0.1; source RMS 0.4/√2: gain 2√2.
    EXPECT_NEAR(Peak(left), 0.2 * 2.0 * std::sqrt(2.0), 1e-4);
}

struct UnchangedCase {
    std::string name;
    double sourceAmplitude;
    double outputAmplitude;
};

class MatchLevelUnchanged : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(MatchLevelUnchanged, LeavesTheOutputAlone) {
    const UnchangedCase& c = GetParam();
    const int32_t frames = 4800;
    const AlloySourceBuffers sources = Sources(frames, {c.sourceAmplitude, 0, 0, 0}, {true, false, false, false});
    const std::vector<float> original = Sine(1000.0, 48000, frames, c.outputAmplitude);
    std::vector<float> left = original;
    std::vector<float> right = original;
    MatchLevelToSources(sources, left.data(), right.data(), frames, true);
    EXPECT_EQ(left, original);
    EXPECT_EQ(right, original);
}

INSTANTIATE_TEST_SUITE_P(Table, MatchLevelUnchanged,
                         ::testing::Values(UnchangedCase{"SilentOutput", 0.5, 0.0},
                                           UnchangedCase{"SilentSources", 0.0, 0.5},
                                           UnchangedCase{"BelowTheFloor", 1e-9, 0.5}),
                         [](const auto& info) { return info.param.name; });

// --- MatchRms ------------------------------------------------------------------------------------

struct RmsCase {
    std::string name;
    std::vector<float> reference;
    std::vector<float> gains;
    std::vector<float> expected;
};

class MatchRmsTable : public ::testing::TestWithParam<RmsCase> {};

TEST_P(MatchRmsTable, ScalesTheGainsToTheReferenceEnergy) {
    const RmsCase& c = GetParam();
    std::vector<float> gains = c.gains;
    MatchRms(c.reference, gains);
    ASSERT_EQ(gains.size(), c.expected.size());
    for (size_t i = 0; i < gains.size(); ++i) {
        EXPECT_NEAR(gains[i], c.expected[i], 1e-6f) << c.name << " " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchRmsTable,
    ::testing::Values(RmsCase{"HalveTheEnergy", {1, 1}, {2, 0}, {std::sqrt(2.0f), 0}},
                      RmsCase{"ConstantPowerPan", {1, 0, 0}, {0.5f, 0.5f, 0}, {std::sqrt(0.5f), std::sqrt(0.5f), 0}},
                      RmsCase{"AlreadyMatched", {0.6f, 0.8f}, {0.8f, 0.6f}, {0.8f, 0.6f}},
                      RmsCase{"SilentGainsStay", {1, 1}, {0, 0}, {0, 0}},
                      RmsCase{"BelowFloorStay", {1}, {1e-5f, 1e-5f}, {1e-5f, 1e-5f}},
                      RmsCase{"SilentReferenceZeroes", {0, 0}, {0.3f, 0.4f}, {0, 0}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
