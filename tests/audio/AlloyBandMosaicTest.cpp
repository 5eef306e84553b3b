// Alloy algorithm 2: timing, segment winners with the sitting winner's bonus, crossfades that wait for
// each other, the tilt, and whole renders against the band-filtered sources.

#include "audio/AlloyBandMosaic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/audio/AlloyRender.h"
#include "tests/audio/DspTestSignals.h"

namespace {

constexpr int32_t kRate = 48000;

using alloy_test::Crossovers;
using alloy_test::Sources;

TEST(AlloyBandMosaic, TimingFollowsTheLayerLength) {
    struct Case {
        int32_t frames, rate, segment, segments, crossfade;
    };
    const Case cases[] = {
        {1000, 48000, 2400, 1, 125},     // X = max(min(125, 240), 32)
        {48000, 48000, 2400, 20, 240},   // 5 ms
        {48001, 48000, 2400, 21, 240},
        {100, 48000, 2400, 1, 32},       // the 32-sample floor
        {5000, 800, 64, 79, 32},         // the 64-sample floor on the segment
        {0, 48000, 2400, 0, 32},
    };
    for (const Case& c : cases) {
        const AlloyMosaicTiming t = AlloyMosaicTimingFor(c.frames, c.rate);
        EXPECT_EQ(t.segment, c.segment) << c.frames << " at " << c.rate;
        EXPECT_EQ(t.segments, c.segments) << c.frames << " at " << c.rate;
        EXPECT_EQ(t.crossfade, c.crossfade) << c.frames << " at " << c.rate;
    }
}

// Constant band signals: slot 0 at level 1 throughout, slot 1 quiet in segment 0 and `rival` in segment 1.
TEST(AlloyBandMosaic, TheSittingWinnerHoldsAgainstRivalsUpTo1Point4TimesLouder) {
    const AlloyMosaicTiming timing{100, 2, 32};
    struct Case {
        float rival;
        int32_t second;
    };
    const Case cases[] = {{1.3f, 0}, {1.39f, 0}, {1.41f, 1}, {2.0f, 1}, {0.5f, 0}};
    for (const Case& c : cases) {
        std::vector<float> one(200, 1.0f), two(200, 0.1f);
        std::fill(two.begin() + 100, two.end(), c.rival);
        const std::vector<int32_t> winners = AlloySegmentWinners({one.data(), two.data(), nullptr}, 200, timing);
        EXPECT_EQ(winners, (std::vector<int32_t>{0, c.second})) << c.rival;
    }
    // Ties go to the first slot; no valid slot wins nothing.
    std::vector<float> same(200, 0.5f);
    EXPECT_EQ(AlloySegmentWinners({nullptr, same.data(), same.data()}, 200, timing), (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(AlloySegmentWinners({nullptr, nullptr, nullptr}, 200, timing), (std::vector<int32_t>{-1, -1}));
}

// Three slots over many segments, the last one short: the winners follow the rule segment by segment
// (the loudest by RMS, the sitting winner's level counted 1.4 times), whether a segment's sums are
// taken with its neighbours' or alone. Each slot swells and fades at its own pace, so the lead changes
// hands, and near-ties with the sitting winner's bonus come up.
TEST(AlloyBandMosaic, WinnersOfManySegmentsFollowTheRule) {
    for (const int32_t frames : {13 * 100 + 37, 8 * 100, 7 * 100 + 1, 3 * 100}) {
        const AlloyMosaicTiming timing{100, (frames + 99) / 100, 32};
        std::vector<std::vector<float>> slots(3, std::vector<float>(static_cast<size_t>(frames)));
        uint32_t state = 3u;
        for (size_t s = 0; s < 3; ++s) {
            for (int32_t i = 0; i < frames; ++i) {
                state = state * 1664525u + 1013904223u;
                const float noise = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
                const float swell = 1.0f + 0.8f * std::sin(0.004f * static_cast<float>(i) * static_cast<float>(s + 1) + static_cast<float>(s));
                slots[s][static_cast<size_t>(i)] = noise * swell;
            }
        }
        std::vector<int32_t> expected;
        for (int32_t k = 0; k < timing.segments; ++k) {
            const int32_t first = k * timing.segment, end = std::min(first + timing.segment, frames);
            int32_t best = -1;
            double bestLevel = -1.0;
            for (int32_t s = 0; s < 3; ++s) {
                double sum = 0.0;
                for (int32_t i = first; i < end; ++i) sum += static_cast<double>(slots[static_cast<size_t>(s)][static_cast<size_t>(i)]) * slots[static_cast<size_t>(s)][static_cast<size_t>(i)];
                double level = std::sqrt(sum / (end - first));
                if (k > 0 && s == expected.back()) level *= 1.4;
                if (level > bestLevel) {
                    bestLevel = level;
                    best = s;
                }
            }
            expected.push_back(best);
        }
        EXPECT_EQ(AlloySegmentWinners({slots[0].data(), slots[1].data(), slots[2].data()}, frames, timing), expected) << frames;
        if (timing.segments >= 8) {
            EXPECT_NE(std::count(expected.begin(), expected.end(), expected.front()), static_cast<long>(expected.size())) << frames;
        }
    }
}

TEST(AlloyBandMosaic, AWinnerChangeDuringACrossfadeWaitsForItsEnd) {
    const AlloyMosaicTiming timing{64, 4, 100};
    const int32_t n = 256;
    std::vector<float> one(n, 1.0f), two(n, 2.0f);
    const std::vector<float> weight(n, 0.5f);
    std::vector<float> out(n, 0.0f);
    // Slot 1 takes over at 64; slot 0 wins again at 128, inside that crossfade (64 .. 163).
    AlloyAssembleBand({one.data(), two.data(), nullptr}, {0, 1, 0, 0}, timing, 0, 4, weight.data(), n, out.data());
    const auto fade = [](int32_t counter, float from, float to) {
        const float theta = (1.0f - static_cast<float>(counter) / 100.0f) * 3.1415927f * 0.5f;
        return std::cos(theta) * from + std::sin(theta) * to;
    };
    EXPECT_FLOAT_EQ(out[63], 1.0f);
    EXPECT_FLOAT_EQ(out[64], 1.0f);  // the first step of a crossfade is all previous
    EXPECT_FLOAT_EQ(out[100], fade(64, 1.0f, 2.0f));
    EXPECT_FLOAT_EQ(out[128], fade(36, 1.0f, 2.0f));  // still fading towards slot 1
    EXPECT_FLOAT_EQ(out[163], fade(1, 1.0f, 2.0f));
    EXPECT_FLOAT_EQ(out[164], 2.0f);  // the waiting change starts from slot 1
    EXPECT_FLOAT_EQ(out[200], fade(64, 2.0f, 1.0f));
    EXPECT_FLOAT_EQ(out[255], fade(9, 2.0f, 1.0f));
    // Equal power: a crossfade between equal, uncorrelated signals keeps cos² + sin² = 1.
    EXPECT_NEAR(std::pow(fade(50, 1.0f, 0.0f), 2) + std::pow(fade(50, 0.0f, 1.0f), 2), 1.0, 1e-6);
}

TEST(AlloyBandMosaic, TheWeightTiltsTheBands) {
    struct Case {
        float weight;
        int32_t band;
        float gain;
    };
    const Case cases[] = {{1.0f, 0, 0.25f}, {1.0f, 3, 1.75f}, {0.0f, 0, 1.75f}, {0.0f, 3, 0.25f},
                          {0.5f, 0, 1.0f},  {1.0f, 1, 0.75f}, {0.75f, 3, 1.375f}};
    const AlloyMosaicTiming timing{64, 1, 32};
    for (const Case& c : cases) {
        std::vector<float> ones(64, 1.0f), out(64, 0.0f);
        const std::vector<float> weight(64, c.weight);
        AlloyAssembleBand({ones.data(), nullptr, nullptr}, {0}, timing, c.band, 4, weight.data(), 64, out.data());
        EXPECT_FLOAT_EQ(out[10], c.gain) << c.weight << " band " << c.band;
    }
    // The clamp: twenty bands at weight 1 would give band 0 a gain of 1 − 0.75 × 1 ... never below 0.15.
    std::vector<float> ones(64, 1.0f), out(64, 0.0f);
    const std::vector<float> weight(64, 1.5f);  // out of range on purpose
    AlloyAssembleBand({ones.data(), nullptr, nullptr}, {0}, timing, 0, 20, weight.data(), 64, out.data());
    EXPECT_FLOAT_EQ(out[0], 0.15f);
}

TEST(AlloyBandMosaic, ATimingWithoutASegmentLengthIsOneSegment) {
    // No caller's timing has a segment under one sample; such a timing still ends, with the first winner
    // throughout.
    for (const int32_t length : {0, -64}) {
        const AlloyMosaicTiming timing{length, 1, 16};
        std::vector<float> one(128, 1.0f), two(128, 2.0f), out(128, 0.0f);
        const std::vector<float> weight(128, 0.5f);
        AlloyAssembleBand({one.data(), two.data(), nullptr}, {0, 1}, timing, 0, 4, weight.data(), 128, out.data());
        EXPECT_EQ(out, std::vector<float>(128, 1.0f)) << length;
    }
}

TEST(AlloyBandMosaic, OneSourceAtMidWeightIsTheSumOfItsBands) {
    const int32_t n = 20000;
    dsp_test::Noise noise(9);
    const std::vector<float> x = noise.Pink(n, 0.7);
    for (const int32_t bands : {4, 10, 24}) {
        const std::vector<float> edges = Crossovers(bands, kRate);
        std::vector<float> out;
        for (int32_t slot = 0; slot < 3; ++slot) {
            std::vector<std::vector<float>> slots(3);
            slots[static_cast<size_t>(slot)] = x;
            RenderAlloyKind2(n, kRate, bands, edges, std::vector<float>(n, 0.5f), Sources(n, slots), AlloySide::Left, out);
            std::vector<float> expected(n, 0.0f), band(n);
            for (int32_t b = 0; b < bands; ++b) {
                AlloyFilterBand(x.data(), band.data(), n, kRate, b, bands, edges);
                for (int32_t i = 0; i < n; ++i) expected[static_cast<size_t>(i)] += band[static_cast<size_t>(i)];
            }
            EXPECT_EQ(out, expected) << bands << " bands from slot " << slot;
        }
    }
}

// A low tone in slot 0 and a high tone in slot 1: each band takes the source that is loud in it, so each
// tone comes through as it does when its source renders alone.
TEST(AlloyBandMosaic, EachBandTakesItsLoudSource) {
    const int32_t n = kRate / 2;
    const std::vector<float> low = dsp_test::Sine(150.0, kRate, n, 0.5), high = dsp_test::Sine(5000.0, kRate, n, 0.5);
    const std::vector<float> weight(n, 0.5f), edges = Crossovers(10, kRate);
    std::vector<float> both, lowAlone, highAlone;
    RenderAlloyKind2(n, kRate, 10, edges, weight, Sources(n, {low, high}), AlloySide::Left, both);
    RenderAlloyKind2(n, kRate, 10, edges, weight, Sources(n, {low}), AlloySide::Left, lowAlone);
    RenderAlloyKind2(n, kRate, 10, edges, weight, Sources(n, {{}, high}), AlloySide::Left, highAlone);
    const auto level = [&](const std::vector<float>& x, double f) {
        return dsp_test::Db(dsp_test::ToneAmplitude(x, f, kRate, 4800, 16384));
    };
    EXPECT_NEAR(level(both, 150.0), level(lowAlone, 150.0), 0.1);
    EXPECT_NEAR(level(both, 5000.0), level(highAlone, 5000.0), 0.1);
    EXPECT_GT(level(both, 150.0), level(highAlone, 150.0) + 40.0);
}

// The band buffers stay with the thread for its next layer, but a long layer's go once it is done: the
// render thread would hold them for its life. What the thread keeps never changes what it renders.
TEST(AlloyBandMosaic, ThreadKeepsTheBandBuffersOfShortLayersOnly) {
    const int32_t bands = 10;
    const std::vector<float> edges = Crossovers(bands, kRate);
    dsp_test::Noise noise(4);
    const auto render = [&](int32_t n) {
        std::vector<std::vector<float>> slots = {noise.Pink(n, 0.5), noise.Pink(n, 0.5), noise.Pink(n, 0.5)};
        std::vector<float> out;
        RenderAlloyKind2(n, kRate, bands, edges, std::vector<float>(n, 0.5f), Sources(n, slots), AlloySide::Left, out);
        return out;
    };
    // Ten bands of three sources: 30 buffers of the layer's length.
    const auto shortFrames = static_cast<int32_t>(kAlloyBandKeptFloats / 30 / 8);
    const auto longFrames = static_cast<int32_t>(kAlloyBandKeptFloats / 30 + kRate);
    struct Step {
        int32_t frames;
        bool kept;
    };
    const Step steps[] = {{shortFrames, true}, {longFrames, false}, {shortFrames, true}, {shortFrames / 2, true}};
    for (const Step& step : steps) {
        render(step.frames);
        const std::size_t kept = AlloyBandBuffersKeptFloats();
        EXPECT_LE(kept, kAlloyBandKeptFloats) << step.frames;
        if (step.kept) {
            EXPECT_GE(kept, std::size_t{30} * static_cast<std::size_t>(step.frames)) << step.frames;
        } else {
            EXPECT_EQ(kept, 0u) << step.frames;
        }
    }
}

TEST(AlloyBandMosaic, NoFramesOrNoSourceGiveNothing) {
    std::vector<float> out(4, 1.0f);
    RenderAlloyKind2(0, kRate, 4, Crossovers(4, kRate), {}, Sources(0, {}), AlloySide::Left, out);
    EXPECT_TRUE(out.empty());
    RenderAlloyKind2(100, kRate, 4, Crossovers(4, kRate), std::vector<float>(100, 0.5f), Sources(100, {}),
                     AlloySide::Left, out);
    EXPECT_EQ(out, std::vector<float>(100, 0.0f));
}

}  // namespace
