// Alloy algorithms 1 and 3: the drift, the spectral transfer, the layered bands, the attack graft and the
// envelope, each isolated by the choice of valid slots.

#include "audio/AlloyTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/LayerResult.h"
#include "tests/audio/AlloyRender.h"
#include "tests/audio/DspTestSignals.h"

namespace {

constexpr int32_t kRate = 48000;

using alloy_test::Sources;

using Kernel = void (*)(const LayerResult&, int32_t, int32_t, const AlloySourceBuffers&, AlloySide,
                        const AlloyTransferParams&, std::vector<float>&);

LayerResult Layer(const std::string& path) {
    LayerResult layer;
    layer.filepath = path;
    return layer;
}

TEST(AlloyTransfer, OnlyTheCarrierWithoutDriftIsAnExactCopy) {
    const int32_t n = 9000;
    dsp_test::Noise noise(1);
    const std::vector<float> carrier = noise.Pink(n, 0.8);
    const LayerResult layer = Layer("/sfx/a.wav");
    for (const float drift : {0.0f, 0.001f}) {
        std::vector<float> out;
        RenderAlloyKind1(layer, n, kRate, Sources(n, {carrier}), AlloySide::Left, {0.5f, drift, 0.3f, 0.0f, 300}, out);
        EXPECT_EQ(out, carrier) << drift;
    }
    // Above 0.001 the drift applies: the output is the drifted carrier, no longer the carrier.
    std::vector<float> out, drifted(n);
    RenderAlloyKind1(layer, n, kRate, Sources(n, {carrier}), AlloySide::Left, {0.5f, 0.05f, 0.3f, 0.0f, 300}, out);
    AlloyDrift(carrier.data(), n, kRate, 0.05f, SoundSeedName(layer.fileId, layer.filepath), drifted.data());
    EXPECT_EQ(out, drifted);
    EXPECT_NE(out, carrier);
}

// Slot 1 alone is carrier and modulator at once: every gain is 1 and the stage returns its windowed
// overlap-add, equal to the carrier where the frames cover it.
TEST(AlloyTransfer, ACarrierThatIsItsOwnModulatorComesBackThroughTheOverlapAdd) {
    const int32_t n = 2048 + 256 * 10 + 100;  // 11 frames; the last 100 samples lie outside every frame
    dsp_test::Noise noise(2);
    const std::vector<float> carrier = noise.White(n, 0.5);
    std::vector<float> out;
    RenderAlloyKind1(Layer("/sfx/b.wav"), n, kRate, Sources(n, {{}, carrier}), AlloySide::Left,
                     {1.0f, 0.0f, 0.8f, 0.0f, 0}, out);
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    EXPECT_EQ(out[0], 0.0f);
    for (int32_t i = n - 100; i < n; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f) << i;
    float worst = 0.0f;
    for (int32_t i = 512; i < n - 512 - 100; ++i) {
        worst = std::max(worst, std::fabs(out[static_cast<size_t>(i)] - carrier[static_cast<size_t>(i)]));
    }
    EXPECT_LT(worst, 1e-4f);
    // Near the edges, where a window's tail alone covers the layer, the carrier comes back faded in and out,
    // never raised.
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_LE(std::fabs(out[static_cast<size_t>(i)]), std::fabs(carrier[static_cast<size_t>(i)]) * 1.0001f + 1e-6f) << i;
    }
}

TEST(AlloyTransfer, AlgorithmThreeDriftsEvenAtZeroLeavingTheLastSampleSilent) {
    const int32_t n = 5000;
    const std::vector<float> carrier = dsp_test::Sine(440.0, kRate, n, 0.5, 0.3);
    std::vector<float> out;
    RenderAlloyKind3(Layer("/sfx/c.wav"), n, kRate, Sources(n, {carrier}), AlloySide::Left,
                     {0.0f, 0.0f, 0.15f, 0.15f, 100}, out);
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, carrier.begin()));
    EXPECT_EQ(out.back(), 0.0f);
}

// The drift depends only on the seed name; a layer's is its sound's (here the file name, without an
// identity), whatever folder the file sits in.
TEST(AlloyTransfer, DriftDependsOnlyOnTheSeedName) {
    const int32_t n = 4 * kRate;
    const std::vector<float> carrier = dsp_test::Sine(1000.0, kRate, n, 0.5);
    std::vector<float> a(n), again(n), other(n);
    AlloyDrift(carrier.data(), n, kRate, 0.05f, "a.wav", a.data());
    AlloyDrift(carrier.data(), n, kRate, 0.05f, "a.wav", again.data());
    AlloyDrift(carrier.data(), n, kRate, 0.05f, "b.wav", other.data());
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    EXPECT_EQ(a.back(), 0.0f);
    // Both sides of a stereo layer drift alike.
    AlloySourceBuffers sources = Sources(n, {carrier});
    sources.right[0] = carrier;
    sources.stereo = 1;
    const LayerResult layer = Layer("/sfx/a.wav");
    std::vector<float> left, right;
    RenderAlloyKind3(layer, n, kRate, sources, AlloySide::Left, {0.5f, 0.05f, 0.2f, 0.25f, 0}, left);
    RenderAlloyKind3(layer, n, kRate, sources, AlloySide::Right, {0.5f, 0.05f, 0.2f, 0.25f, 0}, right);
    EXPECT_EQ(left, right);
    EXPECT_EQ(left, a);
    std::vector<float> moved;
    RenderAlloyKind3(Layer("/elsewhere/Library/a.wav"), n, kRate, sources, AlloySide::Left,
                     {0.5f, 0.05f, 0.2f, 0.25f, 0}, moved);
    EXPECT_EQ(moved, a);
    // The speed wanders by up to ±5 %: the 1 kHz tone lands between 950 and 1050 Hz, and moves.
    int32_t crossings = 0;
    for (int32_t i = 1; i < kRate; ++i) crossings += (a[static_cast<size_t>(i - 1)] < 0.0f) != (a[static_cast<size_t>(i)] < 0.0f);
    EXPECT_NE(crossings, 2000);
    EXPECT_NEAR(crossings, 2000, 100);
}

struct BandCase {
    int32_t filterBands;
    int32_t bandCount;
    std::vector<int32_t> bands;
    std::vector<float> positions;
};

TEST(AlloyTransfer, LayeredBandsAreTheEvenOnes) {
    const BandCase cases[] = {
        {10, 5, {0, 2, 4}, {0.0f, 0.5f, 1.0f}},
        {3, 4, {0, 2}, {0.0f, 1.0f}},
        {16, 8, {0, 2, 4, 6}, {0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f}},
        {5000, 12, {0, 2, 4, 6, 8, 10}, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},  // clamped to 24 first
        {-7, 4, {0, 2}, {0.0f, 1.0f}},
    };
    for (const BandCase& c : cases) {
        int32_t count = 0;
        const std::vector<AlloyLayeredBand> used = AlloyLayeredBands(c.filterBands, count);
        EXPECT_EQ(count, c.bandCount) << c.filterBands;
        ASSERT_EQ(used.size(), c.bands.size()) << c.filterBands;
        for (size_t i = 0; i < used.size(); ++i) {
            EXPECT_EQ(used[i].band, c.bands[i]);
            EXPECT_FLOAT_EQ(used[i].position, c.positions[i]);
        }
    }
}

// A silent carrier leaves only the layered bands of "alloyHigh": with the weight at 1 everywhere, bands 0, 2
// and 4 of five come in at 0.25, 1 and 1.75 times the layering level.
TEST(AlloyTransfer, LayeredBandsLeanWithTheWeight) {
    const int32_t n = 6000;
    dsp_test::Noise noise(4);
    const std::vector<float> high = noise.White(n, 0.5);
    LayerResult layer = Layer("/sfx/d.wav");
    layer.alloyFilterBands = 10;
    layer.hasAlloyCurves = true;
    layer.alloyCurveA.fill(1.0f);
    layer.alloyCurveB.fill(1.0f);
    std::vector<float> out;
    const float layering = 0.25f;
    RenderAlloyKind3(layer, n, kRate, Sources(n, {std::vector<float>(n, 0.0f), {}, high}), AlloySide::Left,
                     {0.5f, 0.03f, 0.3f, layering, 0}, out);
    const std::vector<float> edges = AlloyBandCrossovers(5, 300.0, 14000.0);  // 0.9 × 24000 = 21600 > 14000
    std::vector<double> expected(n, 0.0);
    std::vector<float> band(n);
    const double tilt[] = {0.25, 1.0, 1.75};
    for (int32_t b = 0; b < 3; ++b) {
        AlloyFilterBand(high.data(), band.data(), n, kRate, 2 * b, 5, edges);
        for (int32_t i = 0; i < n; ++i) expected[static_cast<size_t>(i)] += band[static_cast<size_t>(i)] * layering * tilt[b];
    }
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-6) << i;
}

TEST(AlloyTransfer, TheAttackComesFromTheGraftSource) {
    const int32_t n = 8000, attack = 480;
    dsp_test::Noise noise(6);
    const std::vector<float> carrier = noise.White(n, 0.3), graft = noise.White(n, 0.9), mid = noise.Pink(n, 0.5);
    const LayerResult layer = Layer("/sfx/e.wav");
    struct GraftCase {
        Kernel kernel;
        std::vector<std::vector<float>> slots;
        const std::vector<float>* source;  // null: no graft
    };
    const GraftCase cases[] = {
        {RenderAlloyKind1, {carrier, {}, graft}, &graft},
        {RenderAlloyKind1, {carrier, mid}, nullptr},  // algorithm 1 grafts only from slot 2
        {RenderAlloyKind3, {carrier, mid}, &mid},     // algorithm 3 falls back on slot 1
    };
    for (const GraftCase& c : cases) {
        std::vector<float> plain, grafted;
        c.kernel(layer, n, kRate, Sources(n, c.slots), AlloySide::Left, {0.5f, 0.0f, 0.0f, 0.0f, 0}, plain);
        c.kernel(layer, n, kRate, Sources(n, c.slots), AlloySide::Left, {0.5f, 0.0f, 0.0f, 0.0f, attack}, grafted);
        for (int32_t i = 0; i < n; ++i) {
            float expected = plain[static_cast<size_t>(i)];
            if (c.source != nullptr && i < attack) {
                const float theta = (static_cast<float>(i) / attack) * 3.1415927f * 0.5f;
                expected = std::cos(theta) * (*c.source)[static_cast<size_t>(i)] + std::sin(theta) * expected;
            }
            ASSERT_FLOAT_EQ(grafted[static_cast<size_t>(i)], expected) << i;
        }
    }
}

TEST(AlloyTransfer, EnvelopeGainPeaksAtOneAndFallsByTheDepth) {
    const int32_t n = kRate;
    // Silence, a 200 ms tone, silence.
    std::vector<float> envelope(n, 0.0f);
    const std::vector<float> tone = dsp_test::Sine(300.0, kRate, kRate / 5, 0.7);
    std::copy(tone.begin(), tone.end(), envelope.begin() + kRate / 4);
    for (const float depth : {0.3f, 0.65f}) {
        const std::vector<float> gains = AlloyEnvelopeGains(envelope.data(), n, kRate, depth);
        EXPECT_FLOAT_EQ(gains[0], 1.0f - depth);
        EXPECT_FLOAT_EQ(*std::max_element(gains.begin(), gains.end()), 1.0f);
        EXPECT_GE(*std::min_element(gains.begin(), gains.end()), 1.0f - depth);
        EXPECT_GT(gains[static_cast<size_t>(kRate / 2)], gains[static_cast<size_t>(kRate * 9 / 10)]);  // release
    }
    // Through a kernel: algorithm 1 at morph 0 uses depth 0.3; the output is the copy times the gains.
    const std::vector<float> carrier(n, 0.5f);
    std::vector<float> out;
    RenderAlloyKind1(Layer("/sfx/f.wav"), n, kRate, Sources(n, {carrier, {}, {}, envelope}), AlloySide::Left,
                     {0.0f, 0.0f, 0.2f, 0.0f, 0}, out);
    const std::vector<float> gains = AlloyEnvelopeGains(envelope.data(), n, kRate, 0.3f);
    for (int32_t i = 0; i < n; i += 101) EXPECT_FLOAT_EQ(out[static_cast<size_t>(i)], 0.5f * gains[static_cast<size_t>(i)]);
    // A silent envelope source changes nothing.
    RenderAlloyKind1(Layer("/sfx/f.wav"), n, kRate, Sources(n, {carrier, {}, {}, std::vector<float>(n, 0.0f)}),
                     AlloySide::Left, {0.0f, 0.0f, 0.2f, 0.0f, 0}, out);
    EXPECT_EQ(out, carrier);
}

// The modulator's spectral envelope moves the carrier's: white noise under a low-passed modulator loses
// treble and keeps its bass.
TEST(AlloyTransfer, TheCarrierTakesOnTheModulatorsSpectralShape) {
    const int32_t n = kRate;
    dsp_test::Noise noise(8);
    const std::vector<float> carrier = noise.White(n, 0.5);
    const std::vector<float> dull = noise.Pink(n, 0.5);
    std::vector<float> out;
    RenderAlloyKind1(Layer("/sfx/g.wav"), n, kRate, Sources(n, {carrier, dull}), AlloySide::Left,
                     {1.0f, 0.0f, 1.0f, 0.0f, 0}, out);
    const auto level = [&](const std::vector<float>& x, double f) {
        return dsp_test::ToneAmplitude(x, f, kRate, 4096, 32768);
    };
    double bassIn = 0.0, bassOut = 0.0, trebleIn = 0.0, trebleOut = 0.0;
    for (double f = 100.0; f < 400.0; f += 7.0) bassIn += level(carrier, f), bassOut += level(out, f);
    for (double f = 10000.0; f < 14000.0; f += 97.0) trebleIn += level(carrier, f), trebleOut += level(out, f);
    EXPECT_LT(trebleOut / trebleIn, 0.6);
    EXPECT_GT(bassOut / bassIn, trebleOut / trebleIn * 1.5);
}

TEST(AlloyTransfer, NoFramesGiveNoOutput) {
    std::vector<float> out(3, 1.0f);
    RenderAlloyKind1(Layer("/a"), 0, kRate, Sources(0, {}), AlloySide::Left, {}, out);
    EXPECT_TRUE(out.empty());
    out.assign(3, 1.0f);
    RenderAlloyKind3(Layer("/a"), -5, kRate, Sources(0, {}), AlloySide::Left, {}, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
