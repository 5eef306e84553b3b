// Alloy algorithm 0: the crossovers, shares, smoothing and smear values, and whole renders checked
// against a direct DFT, against the level of their input and against an envelope source.

#include "audio/AlloyCrossSynthesis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "model/LayerResult.h"
#include "tests/audio/AlloyRender.h"
#include "tests/audio/DspTestSignals.h"

namespace {

using dsp_test::Db;
using dsp_test::kPi;
using alloy_test::Sources;

struct CentreCase {
    float morph, weight;
    double low, high;
};

TEST(AlloyCrossSynthesis, CentresFollowTheWeight) {
    const CentreCase cases[] = {
        {0.0f, 0.5f, 400.0, 4000.0},   // shift 1
        {1.0f, 1.0f, 2000.0, 12000.0},  // shift 2^10, both clamped
        {1.0f, 0.0f, 80.0, 800.0},      // shift 2^-10, both clamped
        {0.0f, 0.75f, 800.0, 8000.0},   // shift 2^(2 × 2 × 0.25) = 2
        {0.5f, 0.25f, 50.0, 500.0},     // shift 2^-3, clamped to 80 and 800 below
    };
    for (const CentreCase& c : cases) {
        const AlloyCentres centres = AlloyCrossoverCentres(c.morph, c.weight);
        EXPECT_NEAR(centres.low, std::clamp(c.low, 80.0, 2000.0), 1e-9) << c.morph << " " << c.weight;
        EXPECT_NEAR(centres.high, std::clamp(c.high, 800.0, 12000.0), 1e-9) << c.morph << " " << c.weight;
    }
}

TEST(AlloyCrossSynthesis, MorphZeroSmoothsLightlyAndDoesNotSmear) {
    EXPECT_NEAR(AlloySmoothingAlpha(0.0f, 1.0f), 0.08f, 1e-7f);  // 0.2 × 0.4, above the 0.02 floor
    EXPECT_TRUE(AlloySmearWeights(0.0f).empty());
    EXPECT_TRUE(AlloySmearWeights(0.15f).empty());
    const std::vector<float> full = AlloySmearWeights(1.0f);
    ASSERT_EQ(full.size(), 4u);
    EXPECT_NEAR(full[0], std::exp(-0.5 / 17.0) * 0.7, 1e-6);
    EXPECT_NEAR(full[0], 0.6797, 1e-4);
    EXPECT_NEAR(full[3], std::exp(-0.5 * 16.0 / 17.0) * 0.7, 1e-6);
    EXPECT_EQ(AlloySmearWeights(0.5f).size(), 2u);  // σ = 0.41: R = 1 + trunc(1.24)
}

TEST(AlloyCrossSynthesis, SharesOfMissingSlotsGoToTheOthers) {
    const AlloyCentres centres{400.0, 4000.0};
    for (const int32_t rate : {48000, 44100, 22050}) {
        for (double f = 0.0; f < rate / 2.0; f += 97.3) {
            const auto all = AlloyBinWeights(f, centres, 1.5, rate, {true, true, true});
            EXPECT_NEAR(all[0] + all[1] + all[2], 1.0, 1e-12);
            const auto only0 = AlloyBinWeights(f, centres, 1.5, rate, {true, false, false});
            EXPECT_NEAR(only0[0], all[0] + 0.75 * all[1] + 0.5 * all[2], 1e-12) << f;
            EXPECT_EQ(only0[2], 0.0);
            EXPECT_NEAR(only0[1], 0.25 * all[1] + 0.5 * all[2], 1e-12);  // parked on the skipped slot
            const auto only2 = AlloyBinWeights(f, centres, 1.5, rate, {false, false, true});
            // Slot 0's share goes half to 1 and 2, then slot 1's (now b + a ÷ 2) half to 2.
            EXPECT_NEAR(only2[2], all[2] + 0.75 * all[0] + 0.5 * all[1], 1e-12) << f;
        }
        // Equal thirds from a quarter of the rate up (at once above 6 kHz when that quarter lies below).
        const auto top = AlloyBinWeights(std::max(rate * 0.25, 6000.0) + 1.0, centres, 1.5, rate, {true, true, true});
        EXPECT_NEAR(top[0], 1.0 / 3.0, 1e-12);
        EXPECT_NEAR(top[1], 1.0 / 3.0, 1e-12);
    }
    // Low bins belong to slot 0, high bins below 6 kHz lean to slot 2.
    const auto low = AlloyBinWeights(50.0, centres, 1.5, 48000, {true, true, true});
    EXPECT_GT(low[0], 0.9);
    const auto high = AlloyBinWeights(5900.0, centres, 1.5, 48000, {true, true, true});
    EXPECT_GT(high[2], high[0]);
}

TEST(AlloyCrossSynthesis, A100HzSineAloneKeepsItsLevel) {
    const int32_t rate = 48000, n = rate;
    AlloyCrossSynthesisPlan plan;
    ASSERT_TRUE(plan.Valid());
    LayerResult layer;
    const std::vector<float> sine = dsp_test::Sine(100.0, rate, n, 0.5);
    std::vector<float> out;
    RenderAlloyKind0(plan, layer, n, rate, Sources(n, {sine}), AlloySide::Left, {0.0f, {0.0f, 0.0f, 0.0f}}, out);
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    const double level = dsp_test::ToneAmplitude(out, 100.0, rate, 4800, 38400);
    EXPECT_NEAR(Db(level / 0.5), 0.0, 0.5);
}

// A layer shorter than one frame is a single frame: out = IDFT(share × DFT(x × window)) × window ÷ max(window², 0.1),
// where the only smoothing is the first frame's (none) and the phase seed is 0.
TEST(AlloyCrossSynthesis, ALayerShorterThanAFrameIsOneFrame) {
    const int32_t rate = 48000, n = 1500;
    AlloyCrossSynthesisPlan plan;
    LayerResult layer;
    dsp_test::Noise noise(3);
    const std::vector<float> x = noise.White(n, 0.5);
    std::vector<float> out;
    RenderAlloyKind0(plan, layer, n, rate, Sources(n, {x}), AlloySide::Left, {}, out);
    ASSERT_EQ(out.size(), static_cast<size_t>(n));

    const int32_t size = 2048;
    std::vector<std::complex<double>> spectrum(1025);
    for (int32_t k = 0; k < 1025; ++k) {
        std::complex<double> sum = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            const double w = (1.0 - std::cos(2.0 * kPi * j / size)) / 2.0;
            sum += x[static_cast<size_t>(j)] * w * std::polar(1.0, -2.0 * kPi * k * j / size);
        }
        const auto share = AlloyBinWeights(k * static_cast<double>(rate) / size, {400.0, 4000.0}, 1.5, rate,
                                           {true, false, false});
        spectrum[static_cast<size_t>(k)] = sum * share[0];
    }
    for (int32_t j = 1; j < n; j += 37) {
        const double w = (1.0 - std::cos(2.0 * kPi * j / size)) / 2.0;
        double y = spectrum[0].real() + spectrum[1024].real() * std::cos(kPi * j);
        for (int32_t k = 1; k < 1024; ++k) {
            y += 2.0 * (spectrum[static_cast<size_t>(k)] * std::polar(1.0, 2.0 * kPi * k * j / size)).real();
        }
        y /= size;
        const double expected = w * w > 1e-6 ? y * w / std::max(w * w, 0.1) : 0.0;
        EXPECT_NEAR(out[static_cast<size_t>(j)], expected, 2e-3 * std::max(1.0, std::fabs(expected))) << "sample " << j;
    }
    EXPECT_EQ(out[0], 0.0f);  // the window's zero
}

// A silent envelope source pulls every bin by 1 + tanh(−0.8) × depth: the whole output scales by it.
TEST(AlloyCrossSynthesis, ASilentEnvelopeSourceLowersEveryBin) {
    const int32_t rate = 48000, n = 12000;
    AlloyCrossSynthesisPlan plan;
    LayerResult layer;
    dsp_test::Noise noise(5);
    const std::vector<float> low = noise.Pink(n, 0.5), mid = noise.White(n, 0.2);
    const AlloyCrossSynthesisParams params{0.0f, {0.3f, 1.1f, 0.0f}};
    std::vector<float> plain, pulled;
    RenderAlloyKind0(plan, layer, n, rate, Sources(n, {low, mid}), AlloySide::Left, params, plain);
    RenderAlloyKind0(plan, layer, n, rate, Sources(n, {low, mid, {}, std::vector<float>(n, 0.0f)}), AlloySide::Left,
                     params, pulled);
    const double g = 1.0 + std::tanh(-0.8) * 0.25;
    double energy = 0.0;
    for (float v : plain) energy += static_cast<double>(v) * v;
    ASSERT_GT(energy, 1.0);
    for (size_t i = 0; i < plain.size(); i += 11) {
        EXPECT_NEAR(pulled[i], plain[i] * g, 1e-4 + 1e-4 * std::fabs(plain[i])) << i;
    }
}

// Where only the tail of the first or last window covers the layer, the spectral changes leave energy that
// the window does not cancel; it must not come out as a spike above the layer's own peak.
TEST(AlloyCrossSynthesis, TheLayerEdgesCarryNoSpike) {
    const int32_t rate = 48000, n = rate;
    AlloyCrossSynthesisPlan plan;
    LayerResult layer;
    dsp_test::Noise noise(12);
    const std::vector<float> a = noise.Pink(n, 0.5), b = noise.White(n, 0.3), c = noise.White(n, 0.3);
    std::vector<float> env = dsp_test::Sine(2.0, rate, n, 0.8);
    std::vector<float> out;
    RenderAlloyKind0(plan, layer, n, rate, Sources(n, {a, b, c, env}), AlloySide::Left, {1.0f, {1.0f, 3.0f, 5.0f}},
                     out);
    const auto peak = [&](int32_t first, int32_t last) {
        float p = 0.0f;
        for (int32_t i = first; i < last; ++i) p = std::max(p, std::fabs(out[static_cast<size_t>(i)]));
        return p;
    };
    const float inner = peak(2048, n - 2048);
    ASSERT_GT(inner, 0.05f);
    EXPECT_LT(peak(0, 512), 1.5f * inner);
    EXPECT_LT(peak(n - 512, n), 1.5f * inner);
}

TEST(AlloyCrossSynthesis, PhaseSeedsComeFromSeedNameAndOffset) {
    EXPECT_EQ(AlloyPhaseSeed(1.5f, ""), 0.0f);
    // trunc(2.0 × 1000) XOR djb2 of the seed name, mod 10000, as a fraction of a turn.
    const uint32_t mixed = (2000u ^ Djb2Hash("a.wav")) % 10000u;
    EXPECT_FLOAT_EQ(AlloyPhaseSeed(2.0f, "a.wav"), static_cast<float>(mixed) / 10000.0f * 6.2831855f);
    EXPECT_NE(AlloyPhaseSeed(2.0f, "a.wav"), AlloyPhaseSeed(2.5f, "a.wav"));
    EXPECT_NE(AlloyPhaseSeed(2.0f, "a.wav"), AlloyPhaseSeed(2.0f, "b.wav"));
    for (const float offset : {0.0f, 0.5f, 123.456f, 4000000.0f}) {
        const float seed = AlloyPhaseSeed(offset, "x");
        EXPECT_GE(seed, 0.0f);
        EXPECT_LT(seed, 6.2832f);
    }
}

TEST(AlloyCrossSynthesis, NoFramesGiveNoOutput) {
    AlloyCrossSynthesisPlan plan;
    LayerResult layer;
    std::vector<float> out(5, 1.0f);
    RenderAlloyKind0(plan, layer, 0, 48000, Sources(0, {}), AlloySide::Left, {}, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
