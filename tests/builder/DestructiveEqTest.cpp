// Destructive EQ: band cuts from overlapping layers, the coverage rule, muted layers, and the sweep
// against the pairwise rule.

#include "builder/DestructiveEq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "builder/LayerShaping.h"
#include "model/Project.h"

namespace {

// The loudness goes into layerGain alone; userVolume keeps its default, and the rule works with
// the product of the two.
LayerResult Layer(float start, float duration, float weight, float loudness = 1.0f) {
    LayerResult layer;
    layer.startTime = start;
    layer.duration = duration;
    layer.weight = weight;
    layer.layerGain = loudness;
    return layer;
}

// Requires both the gains and the flag to be at rest, so a flag left set over gains of 1 counts as
// not flat.
bool Flat(const LayerResult& layer) {
    for (float g : layer.eqGains) {
        if (g != 1.0f) return false;
    }
    return !layer.hasEqGains;
}

TEST(ApplyDestructiveEQTest, Cases) {
    std::array<float, 5> middle;
    WeightToBands(0.5f, middle);
    struct Case {
        const char* name;
        std::vector<LayerResult> layers;
        bool firstFlat;
    };
    // In the first case the neighbour covers 1.1 to 2.0 s of a 2 s layer, a share of 0.45, so even
    // 20 times the loudness cuts nothing. Two equal layers give a ratio of 1, below the 1.5 where
    // cuts begin; ten times as loud is far beyond the 4.5 of a full cut.
    const Case cases[] = {
        {"covered less than half", {Layer(0.0f, 2.0f, 0.5f), Layer(1.1f, 5.0f, 0.5f, 20.0f)}, true},
        {"two equal layers over each other", {Layer(0.0f, 2.0f, 0.5f), Layer(0.0f, 2.0f, 0.5f)}, true},
        {"a much louder neighbour", {Layer(0.0f, 2.0f, 0.5f), Layer(0.0f, 2.0f, 0.5f, 10.0f)}, false},
        {"alone", {Layer(0.0f, 2.0f, 0.5f)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto project = std::make_unique<Project>();
        project->results = c.layers;
        ApplyDestructiveEQ(*project);
        EXPECT_EQ(Flat(project->results[0]), c.firstFlat);
    }
}

TEST(ApplyDestructiveEQTest, FullCutAtFourAndAHalfTimesAndQuietBandsUntouched) {
    // Same weight, fully overlapping, the neighbour 4.5 times as loud: every band with own share above
    // 0.05 gets the full 6 dB; weight 0 leaves bands 3 and 4 below 0.05, never changed.
    auto project = std::make_unique<Project>();
    // With full overlap the ratio is 4.5 in each band, and (4.5 - 1.5) / 3 = 1 is just enough for
    // the whole 6 dB.
    project->results = {Layer(0.0f, 2.0f, 0.0f), Layer(0.0f, 2.0f, 0.0f, 4.5f)};
    ApplyDestructiveEQ(*project);
    std::array<float, 5> own;
    WeightToBands(0.0f, own);
    const LayerResult& quiet = project->results[0];
    EXPECT_TRUE(quiet.hasEqGains);
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        if (own[k] > 0.05f) {
            EXPECT_NEAR(quiet.eqGains[k], std::pow(10.0f, -6.0f / 20.0f), 1e-5f);
            EXPECT_NEAR(quiet.eqGains[k], 0.501f, 1e-3f);
        } else {
            EXPECT_EQ(quiet.eqGains[k], 1.0f);
        }
    }
    // Seen from the louder layer the other reaches only 1 / 4.5, about 0.22 of its level, so it
    // stays flat.
    EXPECT_TRUE(Flat(project->results[1]));
}

TEST(ApplyDestructiveEQTest, MutedLayersAreResetAndNotCounted) {
    auto project = std::make_unique<Project>();
    // Either loud neighbour would cut the first layer if it were counted, so both kinds of muting
    // are tested at once.
    project->results = {Layer(0.0f, 2.0f, 0.5f), Layer(0.0f, 2.0f, 0.5f, 10.0f), Layer(0.0f, 2.0f, 0.5f, 10.0f)};
    project->results[1].muted = true;
    project->results[2].silenceMuted = true;
    for (LayerResult& layer : project->results) {
        layer.eqGains = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
        layer.hasEqGains = true;
    }
    ApplyDestructiveEQ(*project);
    // The loop includes the muted layers: their old gains of 0.5 must be cleared too, not just
    // ignored.
    for (const LayerResult& layer : project->results) EXPECT_TRUE(Flat(layer));
}

// The pairwise rule, every unmuted layer against every other.
std::vector<std::array<float, 5>> PairwiseGains(const std::vector<LayerResult>& layers) {
    std::vector<std::array<float, 5>> gains(layers.size(), {1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
    for (size_t i = 0; i < layers.size(); ++i) {
        const LayerResult& a = layers[i];
        // A muted layer keeps the gains of 1 it was given above.
        if (a.muted || a.silenceMuted) continue;
        float coverage = 0.0f;
        std::array<float, 5> others = {};
        for (size_t j = 0; j < layers.size(); ++j) {
            const LayerResult& b = layers[j];
            if (j == i || b.muted || b.silenceMuted) continue;
            const float ea = a.startTime + a.duration;
            const float eb = b.startTime + b.duration;
            // The comparisons are strict, so layers that merely touch end to start do not overlap.
            if (!(a.startTime < eb && b.startTime < ea)) continue;
            // The overlap is a share of this layer's length, not the neighbour's. The floor of
            // 0.01 keeps a layer of zero length from dividing zero by zero; its share comes out as
            // 0 and it stays flat.
            const float ov = (std::min(ea, eb) - std::max(a.startTime, b.startTime)) / std::max(0.01f, a.duration);
            // Shares add up even where neighbours cover the same stretch: two that each cover the
            // same 0.3 give 0.6 and pass the threshold of half.
            coverage += ov;
            std::array<float, 5> bands;
            WeightToBands(b.weight, bands);
            for (size_t k = 0; k < 5; ++k) others[k] += b.userVolume * b.layerGain * ov * bands[k];
        }
        if (coverage < 0.5f) continue;
        std::array<float, 5> own;
        WeightToBands(a.weight, own);
        for (size_t k = 0; k < 5; ++k) {
            const float level = own[k] * a.userVolume * a.layerGain;
            if (others[k] > 1.5f * level && own[k] > 0.05f) {
                // The cut grows from nothing at 1.5 times the own level to full at 4.5 times. A
                // ratio of 3 gives x = 0.5, which is 3 dB or a gain of about 0.708.
                const float x = std::min(1.0f, (others[k] / std::max(0.01f, level) - 1.5f) / 3.0f);
                gains[i][k] = std::pow(10.0f, -6.0f * x / 20.0f);
            }
        }
    }
    return gains;
}

TEST(ApplyDestructiveEQTest, SweepGivesThePairwiseGains) {
    uint32_t x = 7;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        // Uses bits 8 to 23, because the lowest bits of such a generator repeat after very few
        // steps.
        return static_cast<float>((x >> 8) & 0xFFFF) / 65535.0f;
    };
    auto project = std::make_unique<Project>();
    for (int i = 0; i < 400; ++i) {
        LayerResult layer = Layer(60.0f * next(), 0.05f + 4.0f * next(), next(), 0.2f + 2.0f * next());
        layer.userVolume = 0.5f + next();
        layer.muted = next() < 0.05f;
        // Every fiftieth layer has no length, and every 37th after the first starts exactly with
        // its predecessor, so empty layers and equal starts both occur.
        if (i % 50 == 0) layer.duration = 0.0f;
        if (i % 37 == 0 && i > 0) layer.startTime = project->results[static_cast<size_t>(i - 1)].startTime;
        project->results.push_back(layer);
    }
    const auto expected = PairwiseGains(project->results);
    ApplyDestructiveEQ(*project);
    int cut = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        for (size_t k = 0; k < 5; ++k) {
            // Float sums depend on the order of addition, so the two ways are compared within a
            // tolerance.
            ASSERT_NEAR(project->results[i].eqGains[k], expected[i][k], 1e-6f) << i << " band " << k;
            // Counts bands that are cut, not layers; one layer can add up to five.
            cut += expected[i][k] != 1.0f;
        }
    }
    EXPECT_GT(cut, 50) << "the generated layers must exercise the cuts";
}

}  // namespace
