// Deconfliction: the onset stagger of layers that start together, and the band collision curves.

#include "builder/Deconfliction.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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
