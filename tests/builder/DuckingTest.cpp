// Ducking of dense regions: the cut by density and relative loudness, and its product with the
// deconfliction curve.

#include "builder/Ducking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

// `count` layers of `count` events over 0..`length` s, each at loudness 1.
std::unique_ptr<Project> Overlapping(int count, float length) {
    auto p = std::make_unique<Project>();
    for (int e = 0; e < count; ++e) {
        AddEvent(*p, 0.0f, kKindSpot, 0.5f);
        LayerResult layer;
        layer.eventIdx = e;
        layer.startTime = 0.0f;
        layer.duration = length;
        p->results.push_back(layer);
    }
    return p;
}

float Db(float gain) { return -20.0f * std::log10(gain); }

}  // namespace

TEST(DuckingTest, CutFollowsDensityAndRelativeLoudness) {
    struct Case {
        const char* name;
        int layers;
        float quietLoudness;  // the last layer's; the others are at 1
        float expectedDb;     // the last layer's cut mid-layer
    };
    // Eight layers: the quiet one at 0.3 of the slot's mean, x = 0.3 (7 + x) / 8.
    const float quiet = 2.1f / 7.7f;
    const Case cases[] = {
        {"eight, at 0.3 of the mean: the full 4 dB", 8, quiet, 4.0f},
        {"eight, at the mean: 1.2 dB", 8, 1.0f, 1.2f},
        {"five, at the mean: 0.3 dB", 5, 1.0f, 0.3f},
        {"five, very quiet: 1 dB", 5, 0.01f, 1.0f},
        {"four: nothing", 4, 0.01f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = Overlapping(c.layers, 20.0f);
        p->results.back().userVolume = c.quietLoudness;
        DuckDenseRegions(*p);
        const LayerResult& last = p->results.back();
        if (c.expectedDb == 0.0f) {
            EXPECT_FALSE(last.hasDeconGain);
            continue;
        }
        ASSERT_TRUE(last.hasDeconGain);
        EXPECT_NEAR(Db(last.deconGain[16]), c.expectedDb, 0.01f);
        for (const float g : last.deconGain) EXPECT_GE(Db(g), -1e-4f);
        for (const float g : last.deconGain) EXPECT_LE(Db(g), c.expectedDb + 0.01f);
    }
}

TEST(DuckingTest, MultipliesIntoTheDeconflictionCurve) {
    auto p = Overlapping(8, 10.0f);
    for (int i = 0; i < 8; ++i) p->results[static_cast<size_t>(i)].userVolume = i == 0 ? 2.1f / 7.7f : 1.0f;
    p->results[0].hasDeconGain = true;
    for (std::size_t k = 0; k < 32; ++k) p->results[0].deconGain[k] = 0.5f + 0.01f * static_cast<float>(k);
    auto alone = Overlapping(8, 10.0f);
    for (int i = 0; i < 8; ++i) alone->results[static_cast<size_t>(i)].userVolume = p->results[static_cast<size_t>(i)].userVolume;
    DuckDenseRegions(*p);
    DuckDenseRegions(*alone);
    ASSERT_TRUE(p->results[0].hasDeconGain);
    ASSERT_TRUE(alone->results[0].hasDeconGain);
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_NEAR(p->results[0].deconGain[k], (0.5f + 0.01f * static_cast<float>(k)) * alone->results[0].deconGain[k], 1e-6f);
    }
    EXPECT_NEAR(alone->results[0].deconGain[16], 0.631f, 0.001f);
}

TEST(DuckingTest, HeroMutedAndEarlyProjectsAreLeftAlone) {
    auto p = Overlapping(9, 10.0f);
    p->events[0].hero = true;
    p->results[1].muted = true;
    p->results[2].silenceMuted = true;
    DuckDenseRegions(*p);
    EXPECT_FALSE(p->results[0].hasDeconGain);
    EXPECT_FALSE(p->results[1].hasDeconGain);
    EXPECT_FALSE(p->results[2].hasDeconGain);
    EXPECT_TRUE(p->results[3].hasDeconGain);

    auto early = Overlapping(9, 0.0f);
    for (LayerResult& l : early->results) l.startTime = -1.0f, l.duration = 1.0f;  // all end at 0
    DuckDenseRegions(*early);
    for (const LayerResult& l : early->results) EXPECT_FALSE(l.hasDeconGain);
}
