// The pieces the Alloy generators share: the path hash, the Linkwitz-Riley band filters against their
// analytic response, the smoothing across frequency against direct sums, and the cleaning of sources.

#include "audio/AlloyShared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/audio/DspTestSignals.h"

namespace {

using dsp_test::Db;
using dsp_test::kPi;

TEST(AlloyShared, Djb2OfKnownPaths) {
    EXPECT_EQ(Djb2Hash("/sfx/a.wav"), 4087714545u);
    EXPECT_EQ(Djb2Hash(""), 5381u);
    // Bytes above 127 count as unsigned: the hash must not depend on the sign of char.
    EXPECT_EQ(Djb2Hash("\xC3\xA9"), (5381u * 33u + 0xC3u) * 33u + 0xA9u);
}

// A sound is seeded by its identity, else by its file name: never by the folders it sits in.
TEST(AlloyShared, SoundSeedNameIsTheIdentityElseTheFileName) {
    struct Case {
        const char* fileId;
        const char* path;
        const char* name;
    };
    for (const Case& c : {Case{"5eed0000000000f1", "/home/a/Library/rain.wav", "5eed0000000000f1"},
                          Case{"5eed0000000000f1", "", "5eed0000000000f1"},
                          Case{"", "/home/a/Library/rain.wav", "rain.wav"},
                          Case{"", "/mnt/share/Audio/rain.wav", "rain.wav"},
                          Case{"", "rain.wav", "rain.wav"},
                          Case{"", "/folder/", ""},
                          Case{"", "", ""}}) {
        EXPECT_EQ(SoundSeedName(c.fileId, c.path), c.name) << c.fileId << " " << c.path;
    }
}

// Magnitude (dB) at `frequency` of the filter's impulse response, by a direct DFT in double.
double ResponseDb(const std::vector<float>& impulse, double frequency, double rate) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < impulse.size(); ++i) {
        sum += static_cast<double>(impulse[i]) * std::polar(1.0, -2.0 * kPi * frequency * static_cast<double>(i) / rate);
    }
    return Db(std::abs(sum));
}

struct FilterCase {
    int32_t rate;
    double cutoff;
};

class LinkwitzRiley : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LinkwitzRiley, FollowsTheFourthOrderResponse) {
    const FilterCase c = GetParam();
    const int32_t n = 1 << 15;
    std::vector<float> impulse(n, 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> low(n), high(n), middle(n);
    const std::vector<float> edges = {static_cast<float>(c.cutoff)};
    EXPECT_EQ(AlloyFilterBand(impulse.data(), low.data(), n, c.rate, 0, 2, edges), 2);
    EXPECT_EQ(AlloyFilterBand(impulse.data(), high.data(), n, c.rate, 1, 2, edges), 2);
    // A middle band between cutoff ÷ 4 and the cutoff: high pass then low pass.
    const std::vector<float> three = {static_cast<float>(c.cutoff / 4.0), static_cast<float>(c.cutoff)};
    EXPECT_EQ(AlloyFilterBand(impulse.data(), middle.data(), n, c.rate, 1, 3, three), 4);

    const auto warped = [&](double f) { return std::tan(kPi * f / c.rate); };
    for (double ratio : {0.125, 0.5, 0.8, 1.0, 1.25, 2.0, 4.0}) {
        const double f = c.cutoff * ratio;
        if (f >= 0.45 * c.rate) continue;
        const double omega = warped(f) / warped(c.cutoff);
        const double lowDb = Db(1.0 / (1.0 + std::pow(omega, 4.0)));
        const double highDb = Db(1.0 / (1.0 + std::pow(omega, -4.0)));
        EXPECT_NEAR(ResponseDb(low, f, c.rate), lowDb, 0.01) << "low pass at " << f << " Hz";
        EXPECT_NEAR(ResponseDb(high, f, c.rate), highDb, 0.01) << "high pass at " << f << " Hz";
        const double omegaLow = warped(f) / warped(c.cutoff / 4.0);
        const double middleDb = Db(1.0 / (1.0 + std::pow(omegaLow, -4.0))) + lowDb;
        EXPECT_NEAR(ResponseDb(middle, f, c.rate), middleDb, 0.01) << "band at " << f << " Hz";
    }
    EXPECT_NEAR(ResponseDb(low, c.cutoff, c.rate), -6.0206, 0.01);
    EXPECT_NEAR(ResponseDb(high, c.cutoff, c.rate), -6.0206, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Cutoffs, LinkwitzRiley,
                         ::testing::Values(FilterCase{48000, 598.1}, FilterCase{48000, 5349.9},
                                           FilterCase{44100, 300.0}, FilterCase{96000, 14000.0},
                                           FilterCase{22050, 1000.0}));

TEST(AlloyShared, CrossoversAreLogSpaced) {
    const std::vector<float> edges = AlloyBandCrossovers(4, 200.0, 16000.0);
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_NEAR(edges[0], 598.1, 0.05);
    EXPECT_NEAR(edges[1], 1788.9, 0.05);
    EXPECT_NEAR(edges[2], 5349.9, 0.05);
}

// The spectra the smoothing meets: a tone over quiet noise (120 dB below it), plain noise, and a spectrum
// that is silent but for a few bins near the top edge.
std::vector<std::vector<float>> Spectra() {
    dsp_test::Noise noise(7);
    std::vector<float> tone(1025), flat(1025), edge(1025, 0.0f);
    for (size_t k = 0; k < tone.size(); ++k) {
        tone[k] = static_cast<float>(1e-4 * (1.0 + noise.Uniform()));
        flat[k] = static_cast<float>(1.0 + noise.Uniform());
    }
    for (size_t k = 180; k < 186; ++k) tone[k] = 300.0f;
    edge[1020] = 2.0f;
    edge[1024] = 5.0f;
    return {tone, flat, edge};
}

std::vector<int32_t> HalfWidths(double binWidth) {
    std::vector<int32_t> widths(1025);
    for (size_t k = 0; k < widths.size(); ++k) {
        const double f = std::max(static_cast<double>(k) * binWidth, 20.0);
        widths[k] = std::clamp(static_cast<int32_t>(f * 0.5 / binWidth), 2, kAlloyTriangleMaxWidth);
    }
    return widths;
}

TEST(AlloyShared, TriangleSmoothingMatchesTheDirectSum) {
    for (const double binWidth : {48000.0 / 2048, 44100.0 / 2048, 8000.0 / 2048}) {
        const std::vector<int32_t> widths = HalfWidths(binWidth);
        for (const std::vector<float>& in : Spectra()) {
            std::vector<float> out(1025);
            std::vector<double> scratch(static_cast<size_t>(AlloyTriangleScratchSize(1025)));
            AlloyTriangleSmooth(in.data(), out.data(), widths.data(), 1025, scratch.data());
            for (int32_t k = 0; k < 1025; ++k) {
                const int32_t h = widths[static_cast<size_t>(k)];
                double sum = 0.0, weights = 0.0;
                for (int32_t d = -h; d <= h; ++d) {
                    const double w = 1.0 - std::abs(d) / static_cast<double>(h + 1);
                    sum += w * in[static_cast<size_t>(std::clamp(k + d, 0, 1024))];
                    weights += w;
                }
                const double direct = sum / weights;
                EXPECT_NEAR(out[static_cast<size_t>(k)], direct, 1e-5 * direct + 1e-30) << "bin " << k;
            }
        }
    }
}

TEST(AlloyShared, BoxSmoothingMatchesTheDirectMean) {
    std::vector<int32_t> widths(1025);
    for (size_t k = 0; k < widths.size(); ++k) widths[k] = std::clamp(static_cast<int32_t>(k / 2), 2, 256);
    for (const std::vector<float>& in : Spectra()) {
        std::vector<float> out(1025);
        std::vector<double> prefix(1026);
        AlloyBoxSmooth(in.data(), out.data(), widths.data(), 1025, prefix.data());
        for (int32_t k = 0; k < 1025; ++k) {
            const int32_t lo = std::max(k - widths[static_cast<size_t>(k)], 0);
            const int32_t hi = std::min(k + widths[static_cast<size_t>(k)], 1024);
            double sum = 0.0;
            for (int32_t j = lo; j <= hi; ++j) sum += in[static_cast<size_t>(j)];
            const double direct = sum / (hi - lo + 1);
            EXPECT_NEAR(out[static_cast<size_t>(k)], direct, 1e-5 * direct + 1e-30) << "bin " << k;
        }
    }
}

TEST(AlloyShared, SlotsReadNonFiniteAndMissingSamplesAsZero) {
    AlloySourceBuffers sources;
    sources.frames = 6;
    sources.left[0] = {1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f, std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 3.0f};
    sources.left[1] = {0.5f, 0.25f};  // shorter than the layer
    sources.left[2] = {4.0f, 4.0f, 4.0f, 4.0f, 4.0f, 4.0f};
    sources.valid = {1, 1, 0, 1};
    const AlloySlots slots(sources, AlloySide::Left, 6);
    const std::vector<float> zero(6, 0.0f);
    ASSERT_TRUE(slots.Valid(0));
    EXPECT_EQ(std::vector<float>(slots.Samples(0), slots.Samples(0) + 6),
              (std::vector<float>{1.0f, 0.0f, 2.0f, 0.0f, 0.0f, 3.0f}));
    EXPECT_EQ(std::vector<float>(slots.Samples(1), slots.Samples(1) + 6),
              (std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(slots.Valid(2));  // invalid slots are not read, whatever their buffer holds
    EXPECT_TRUE(slots.Valid(3));
    EXPECT_EQ(std::vector<float>(slots.Samples(3), slots.Samples(3) + 6), zero);
    // A clean buffer is read in place.
    sources.valid[2] = 1;
    const AlloySlots clean(sources, AlloySide::Left, 6);
    EXPECT_EQ(clean.Samples(2), sources.left[2].data());
}


// Several signals filtered side by side give, for each, the very samples of filtering it alone: for the
// low, a middle and the high band, and for counts that split into groups of three, two and one.
TEST(AlloyShared, BandsOfSeveralSignalsMatchEachFilteredAlone) {
    constexpr int32_t kFrames = 3001;
    constexpr int32_t kBands = 4;
    const std::vector<float> edges = AlloyBandCrossovers(kBands, 200.0, 16000.0);
    std::vector<std::vector<float>> signals(5, std::vector<float>(kFrames));
    uint32_t state = 12345u;
    for (std::vector<float>& signal : signals) {
        for (float& v : signal) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        }
    }
    for (const int32_t count : {1, 2, 3, 4, 5}) {
        for (const int32_t band : {0, 1, kBands - 1}) {
            std::vector<std::vector<float>> together(static_cast<size_t>(count), std::vector<float>(kFrames, -7.0f));
            std::vector<const float*> inputs;
            std::vector<float*> outputs;
            for (int32_t k = 0; k < count; ++k) {
                inputs.push_back(signals[static_cast<size_t>(k)].data());
                outputs.push_back(together[static_cast<size_t>(k)].data());
            }
            const int32_t sections = AlloyFilterBands(inputs.data(), outputs.data(), count, kFrames, 44100, band, kBands, edges);
            EXPECT_EQ(sections, band == 1 ? 4 : 2);
            for (int32_t k = 0; k < count; ++k) {
                std::vector<float> alone(kFrames, 0.0f);
                AlloyFilterBand(signals[static_cast<size_t>(k)].data(), alone.data(), kFrames, 44100, band, kBands, edges);
                EXPECT_EQ(std::memcmp(alone.data(), together[static_cast<size_t>(k)].data(), kFrames * sizeof(float)), 0)
                    << "count " << count << " band " << band << " signal " << k;
            }
        }
    }
    EXPECT_EQ(AlloyFilterBands(nullptr, nullptr, 0, kFrames, 44100, 0, kBands, edges), 0);
}

// A run of bands of several signals matches every band of every signal filtered alone, bit for bit: runs
// that hold the first or the last band, runs of middle bands only, runs short of four, runs of five to
// eight (the eight-lane kernel where the processor has AVX-512), the first band with eight middle ones and
// runs of a whole split (the first and last bands side by side), as the mosaic runs them, every signal
// count a pass takes (one to four) and more.
TEST(AlloyShared, BandRunsMatchEachBandFilteredAlone) {
    constexpr int32_t kFrames = 2503;
    std::vector<std::vector<float>> signals(5, std::vector<float>(kFrames));
    uint32_t state = 777u;
    for (std::vector<float>& signal : signals) {
        for (float& v : signal) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        }
    }
    signals[2][100] = 0.0f;  // a few exact zeros and a negative zero among the noise
    signals[2][101] = -0.0f;
    struct Case {
        int32_t bands, first, run;
    };
    const Case cases[] = {{4, 0, 4}, {4, 1, 2}, {5, 0, 4}, {5, 4, 1}, {7, 1, 4}, {7, 5, 2}, {24, 8, 4}, {24, 20, 4}, {2, 0, 2},
                         {9, 0, 8}, {8, 0, 8}, {24, 8, 8}, {24, 16, 8}, {12, 3, 5}, {12, 1, 7},
                         {10, 0, 9}, {24, 0, 9}, {9, 0, 9}, {10, 0, 10}, {11, 9, 2}};
    for (const Case& c : cases) {
        const std::vector<float> edges = AlloyBandCrossovers(c.bands, 200.0, 16000.0);
        for (const int32_t count : {1, 2, 3, 4, 5}) {
            std::vector<std::vector<float>> together(static_cast<size_t>(count * c.run), std::vector<float>(kFrames, -7.0f));
            std::vector<const float*> inputs;
            std::vector<float*> outputs;
            for (int32_t k = 0; k < count; ++k) inputs.push_back(signals[static_cast<size_t>(k)].data());
            for (std::vector<float>& row : together) outputs.push_back(row.data());
            ASSERT_TRUE(AlloyFilterBandRun(inputs.data(), outputs.data(), count, kFrames, 48000, c.first, c.run, c.bands, edges));
            for (int32_t b = 0; b < c.run; ++b) {
                for (int32_t k = 0; k < count; ++k) {
                    std::vector<float> alone(kFrames, 0.0f);
                    AlloyFilterBand(signals[static_cast<size_t>(k)].data(), alone.data(), kFrames, 48000, c.first + b,
                                    c.bands, edges);
                    EXPECT_EQ(std::memcmp(alone.data(), together[static_cast<size_t>(b * count + k)].data(),
                                          kFrames * sizeof(float)),
                              0)
                        << "bands " << c.bands << " band " << c.first + b << " count " << count << " signal " << k;
                }
            }
        }
    }
    const std::vector<float> edges = AlloyBandCrossovers(4, 200.0, 16000.0);
    std::vector<float> out(10);
    float* outs[1] = {out.data()};
    const float* ins[1] = {signals[0].data()};
    EXPECT_FALSE(AlloyFilterBandRun(ins, outs, 1, 10, 48000, 2, 3, 4, edges)) << "past the last band";
    const std::vector<float> manyEdges = AlloyBandCrossovers(12, 200.0, 16000.0);
    EXPECT_FALSE(AlloyFilterBandRun(ins, outs, 1, 10, 48000, 0, kMaxBandRun + 1, 12, manyEdges)) << "more bands than a run takes";
}

}  // namespace
