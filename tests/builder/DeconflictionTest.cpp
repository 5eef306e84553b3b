// Deconfliction: the onset stagger of layers that start together, and the band collision curves.

#include "builder/Deconfliction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "builder/LayerShaping.h"

#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

LayerResult Layer(int32_t event, float start, float duration, float gain = 1.0f, float weight = 0.5f) {
    LayerResult layer;
    layer.eventIdx = event;
    layer.startTime = start;
    layer.duration = duration;
    layer.layerGain = gain;
    layer.weight = weight;
    return layer;
}

std::unique_ptr<Project> WithEvents(int count) {
    auto p = std::make_unique<Project>();
    for (int e = 0; e < count; ++e) AddEvent(*p, 0.0f, kKindSpot, 0.5f);
    return p;
}

}  // namespace

TEST(DeconflictionTest, OnsetStagger) {
    struct Case {
        const char* name;
        std::vector<LayerResult> layers;
        std::vector<float> offsets;
    };
    const Case cases[] = {
        {"three equally loud layers", {Layer(0, 1.0f, 1.0f), Layer(0, 1.0f, 1.0f), Layer(0, 1.0f, 1.0f)},
         {0.0f, 0.008333f, -0.007f}},
        {"the second at half loudness", {Layer(0, 1.0f, 1.0f), Layer(0, 1.0f, 1.0f, 0.5f)}, {0.0f, 0.0175f}},
        {"the loudest keeps its place wherever it is listed", {Layer(0, 1.0f, 1.0f, 0.5f), Layer(0, 1.0f, 1.0f)},
         {0.0175f, 0.0f}},
        {"same instant, different events", {Layer(0, 1.0f, 1.0f), Layer(1, 1.0f, 1.0f)}, {0.0f, 0.0f}},
        {"14 ms apart stack", {Layer(0, 1.0f, 1.0f), Layer(0, 1.014f, 1.0f)}, {0.0f, 0.01f}},
        {"16 ms apart do not", {Layer(0, 1.0f, 1.0f), Layer(0, 1.016f, 1.0f)}, {0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = WithEvents(2);
        p->results = c.layers;
        for (LayerResult& l : p->results) l.deconOffset = 0.3f;  // an earlier run's offset is replaced
        DeconflictLayers(*p);
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_NEAR(p->results[i].deconOffset, c.offsets[i], 1e-6) << "layer " << i;
        }
    }
}

TEST(DeconflictionTest, LoneLayersAndHeroLayersGetNoCurve) {
    auto p = WithEvents(3);
    p->events[2].hero = true;
    p->results = {Layer(0, 0.0f, 1.0f), Layer(1, 5.0f, 1.0f)};
    for (LayerResult& l : p->results) l.hasDeconGain = true;  // stale curves are cleared
    DeconflictLayers(*p);
    EXPECT_FALSE(p->results[0].hasDeconGain);
    EXPECT_FALSE(p->results[1].hasDeconGain);

    // A quiet hero layer keeps every band against a loud plain layer: the hero gets no curve, the plain
    // layer is cut, by at most 9 dB at any point.
    p->results = {Layer(1, 5.0f, 1.0f, 1.0f), Layer(2, 5.0f, 1.0f, 0.01f)};
    p->results[1].hasDeconGain = true;
    DeconflictLayers(*p);
    EXPECT_FALSE(p->results[1].hasDeconGain);
    ASSERT_TRUE(p->results[0].hasDeconGain);
    for (const float g : p->results[0].deconGain) {
        EXPECT_GE(g, 0.355f);
        EXPECT_LT(g, 0.8f);
    }
}

TEST(DeconflictionTest, EqualLayersOfDifferentEventsCutOnlyTheOneThatIsNotDominant) {
    auto p = WithEvents(3);
    // Three equal layers of three events over the same second: the first listed is dominant in every
    // band (a later one must be louder to take it), the others share slots three times its level.
    p->results = {Layer(0, 0.0f, 1.0f), Layer(1, 0.0f, 1.0f), Layer(2, 0.0f, 1.0f)};
    DeconflictLayers(*p);
    EXPECT_FALSE(p->results[0].hasDeconGain);
    for (int i = 1; i < 3; ++i) {
        ASSERT_TRUE(p->results[static_cast<size_t>(i)].hasDeconGain);
        for (const float g : p->results[static_cast<size_t>(i)].deconGain) {
            EXPECT_LT(g, 0.99f);
            EXPECT_GE(g, 0.355f);
        }
    }
}

TEST(DeconflictionTest, MutedLayersAreLeftAsTheyAre) {
    auto p = WithEvents(2);
    p->results = {Layer(0, 0.0f, 1.0f), Layer(0, 0.0f, 1.0f), Layer(1, 0.0f, 1.0f)};
    p->results[1].muted = true;
    p->results[2].silenceMuted = true;
    for (LayerResult& l : p->results) {
        l.deconOffset = 0.25f;
        l.hasDeconGain = true;
        l.deconGain.fill(0.5f);
    }
    DeconflictLayers(*p);
    EXPECT_FLOAT_EQ(p->results[0].deconOffset, 0.0f);
    EXPECT_FALSE(p->results[0].hasDeconGain) << "alone among the layers that sound";
    for (int i = 1; i < 3; ++i) {
        EXPECT_FLOAT_EQ(p->results[static_cast<size_t>(i)].deconOffset, 0.25f);
        EXPECT_TRUE(p->results[static_cast<size_t>(i)].hasDeconGain);
        EXPECT_FLOAT_EQ(p->results[static_cast<size_t>(i)].deconGain[7], 0.5f);
    }

    // Only muted layers: nothing changes.
    p->results[0].muted = true;
    DeconflictLayers(*p);
    EXPECT_FLOAT_EQ(p->results[0].deconOffset, 0.0f);
    EXPECT_FLOAT_EQ(p->results[1].deconOffset, 0.25f);
}

// Long timelines are swept in blocks of slots: layers across a block boundary (some 205 s in) are cut
// exactly as the same layers near the start.
TEST(DeconflictionTest, CurvesDoNotDependOnWhereOnALongTimelineTheLayersLie) {
    auto curvesAt = [](float start) {
        auto p = WithEvents(4);
        p->results = {Layer(0, start, 1.6f), Layer(1, start, 1.6f, 0.7f, 0.3f), Layer(2, start, 1.6f, 0.4f, 0.8f),
                      Layer(3, 900.0f, 1.0f)};
        DeconflictLayers(*p);
        return p->results;
    };
    const std::vector<LayerResult> early = curvesAt(4.0f);
    for (const float start : {204.0f, 409.1f}) {
        SCOPED_TRACE(start);
        const std::vector<LayerResult> late = curvesAt(start);
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(late[i].hasDeconGain, early[i].hasDeconGain) << i;
            if (!early[i].hasDeconGain) continue;
            for (std::size_t k = 0; k < 32; ++k) EXPECT_NEAR(late[i].deconGain[k], early[i].deconGain[k], 1e-5f) << i;
        }
    }
    EXPECT_TRUE(early[1].hasDeconGain || early[2].hasDeconGain);
}

TEST(DeconflictionTest, ASparseVeryLongTimelineIsQuick) {
    auto p = WithEvents(3);
    p->results = {Layer(0, 1.0e6f, 1.0f), Layer(1, 1.0e6f, 1.0f), Layer(2, 2.0f, 1.0f)};
    DeconflictLayers(*p);  // some 20 million slots, nearly all empty
    EXPECT_TRUE(p->results[1].hasDeconGain);
    EXPECT_FALSE(p->results[0].hasDeconGain);
    EXPECT_FALSE(p->results[2].hasDeconGain);
}

namespace {

// The band collision curves as the rule reads, slot by slot over one bin per 50 ms slot of the whole
// timeline, for layers whose offsets are already set: what the pass must give however it finds the bins.
void ReferenceCurves(Project& p) {
    constexpr std::array<float, 5> weights = {1.4f, 0.7f, 0.5f, 1.0f, 1.4f};
    auto& layers = p.results;
    auto sounds = [](const LayerResult& l) { return !l.muted && !l.silenceMuted; };
    auto hero = [&p](const LayerResult& l) {
        return l.eventIdx >= 0 && l.eventIdx < static_cast<int32_t>(p.events.size()) && p.events[static_cast<size_t>(l.eventIdx)].hero;
    };
    float totalEnd = 0.0f;
    for (const LayerResult& l : layers) {
        if (sounds(l)) totalEnd = std::max(totalEnd, l.startTime + l.deconOffset + l.duration);
    }
    const int32_t bins = 1 + static_cast<int32_t>(totalEnd / 0.05f);
    auto slotOf = [bins](float t) {
        const float x = t / 0.05f;
        return x > 0.0f ? std::min(bins - 1, static_cast<int32_t>(x)) : 0;
    };
    std::vector<std::array<float, 5>> sum(static_cast<size_t>(bins), std::array<float, 5>{});
    std::vector<std::array<int32_t, 5>> dom(static_cast<size_t>(bins), std::array<int32_t, 5>{-1, -1, -1, -1, -1});
    std::vector<std::array<float, 5>> level(static_cast<size_t>(bins), std::array<float, 5>{});
    std::vector<int32_t> count(static_cast<size_t>(bins), 0);
    for (size_t i = 0; i < layers.size(); ++i) {
        const LayerResult& l = layers[i];
        if (!sounds(l)) continue;
        std::array<float, 5> bands;
        WeightToBands(l.weight, bands);
        const float start = l.startTime + l.deconOffset;
        for (int32_t b = slotOf(start); b <= slotOf(start + l.duration); ++b) {
            const auto s = static_cast<size_t>(b);
            ++count[s];
            for (size_t k = 0; k < 5; ++k) {
                const float v = l.userVolume * l.layerGain * bands[k];
                sum[s][k] += v;
                const bool currentHero = dom[s][k] >= 0 && hero(layers[static_cast<size_t>(dom[s][k])]);
                if (hero(l) ? !(currentHero && v <= level[s][k]) : (v > level[s][k] && !currentHero)) {
                    dom[s][k] = static_cast<int32_t>(i);
                    level[s][k] = v;
                }
            }
        }
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        LayerResult& l = layers[i];
        if (!sounds(l)) continue;
        std::array<float, 5> bands;
        WeightToBands(l.weight, bands);
        std::array<float, 32> point;
        bool cut = false;
        for (size_t q = 0; q < 32; ++q) {
            const auto s = static_cast<size_t>(slotOf(l.startTime + l.deconOffset + static_cast<float>(q) / 31.0f * l.duration));
            float x = 0.0f;
            for (size_t k = 0; k < 5 && count[s] >= 2; ++k) {
                if (bands[k] < 0.05f || dom[s][k] == static_cast<int32_t>(i) || sum[s][k] < 0.01f) continue;
                const float r = sum[s][k] / std::max(0.01f, level[s][k]);
                if (r > 1.5f) x += std::min(1.0f, (r - 1.5f) * 0.5f) * 6.0f * bands[k] * weights[k];
            }
            point[q] = std::pow(10.0f, -std::min(9.0f, x) / 20.0f);
            cut = cut || point[q] < 0.99f;
        }
        l.hasDeconGain = cut && !hero(l);
        for (size_t q = 0; q < 32 && l.hasDeconGain; ++q) {
            const size_t from = q == 0 ? 0 : q - 1;
            const size_t to = std::min<size_t>(31, q + 1);
            float total = 0.0f;
            for (size_t r = from; r <= to; ++r) total += point[r];
            l.deconGain.Write()[q] = total / static_cast<float>(to - from + 1);
        }
    }
}

}  // namespace

// A crowded project (stacks of equal onsets, heroes, muted layers, ties of loudness, long and very short
// layers): every curve is the slot-by-slot rule's.
TEST(DeconflictionTest, CurvesAreThoseOfTheSlotBySlotRule) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto unit = [&random] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(random); };
        auto p = WithEvents(40);
        for (int e = 0; e < 40; e += 7) p->events[static_cast<size_t>(e)].hero = true;
        for (int i = 0; i < 600; ++i) {
            const int32_t event = static_cast<int32_t>(random() % 40);
            const float start = (random() % 4 == 0) ? static_cast<float>(event) : 40.0f * unit();
            const float gain = random() % 5 == 0 ? 0.5f : unit();
            p->results.push_back(Layer(event, start, random() % 10 == 0 ? 0.02f : 3.0f * unit(), gain, unit()));
            p->results.back().muted = random() % 13 == 0;
            p->results.back().silenceMuted = random() % 17 == 0;
        }
        DeconflictLayers(*p);
        DeconflictLayers(*p);  // the offsets it reads for the timeline's end are its own now, as the reference's
        std::vector<LayerResult> expected = p->results;
        auto q = WithEvents(40);
        q->events = p->events;
        q->results = expected;
        ReferenceCurves(*q);
        int cut = 0;
        for (size_t i = 0; i < p->results.size(); ++i) {
            const LayerResult& got = p->results[i];
            const LayerResult& want = q->results[i];
            ASSERT_EQ(got.hasDeconGain, want.hasDeconGain) << "layer " << i;
            if (!got.hasDeconGain || got.muted || got.silenceMuted) continue;
            ++cut;
            for (size_t k = 0; k < 32; ++k) ASSERT_NEAR(got.deconGain[k], want.deconGain[k], 1e-6f) << "layer " << i << " point " << k;
        }
        EXPECT_GT(cut, 100);
    }
}

// A timeline much longer than its layers are many finds its stretches by sorting their boundaries
// instead of marking them in an array over every slot: both ways give the same bits.
TEST(DeconflictionTest, ALoneFarLayerChangesNothingOfTheCurvesBeforeIt) {
    for (const uint32_t seed : {4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto unit = [&random] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(random); };
        auto dense = WithEvents(30);
        for (int i = 0; i < 400; ++i) {
            const int32_t event = static_cast<int32_t>(random() % 30);
            dense->results.push_back(Layer(event, 30.0f * unit(), 0.05f + 2.0f * unit(), unit(), unit()));
        }
        auto sparse = WithEvents(30);
        sparse->results = dense->results;
        sparse->results.push_back(Layer(0, 5.0e5f, 1.0f));  // ten million slots, nearly all empty
        DeconflictLayers(*dense);
        DeconflictLayers(*sparse);
        int cut = 0;
        for (std::size_t i = 0; i < dense->results.size(); ++i) {
            const LayerResult& a = dense->results[i];
            const LayerResult& b = sparse->results[i];
            ASSERT_EQ(a.deconOffset, b.deconOffset) << i;
            ASSERT_EQ(a.hasDeconGain, b.hasDeconGain) << i;
            if (!a.hasDeconGain) continue;
            ++cut;
            EXPECT_EQ(a.deconGain, b.deconGain) << i;
        }
        EXPECT_GT(cut, 100);
    }
}
