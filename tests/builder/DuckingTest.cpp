// Ducking of dense regions: the cut by density and relative loudness, and its product with the
// deconfliction curve.

#include "builder/Ducking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

// `count` layers of `count` events over 0..`length` s, each at loudness 1.
std::unique_ptr<Project> Overlapping(int count, float length) {
    auto p = std::make_unique<Project>();
    for (int e = 0; e < count; ++e) {
        // One event per layer, with eventIdx pointing at it, so a test can make a single layer a
        // hero through its event.
        AddEvent(*p, 0.0f, kKindSpot, 0.5f);
        LayerResult layer;
        layer.eventIdx = e;
        layer.startTime = 0.0f;
        layer.duration = length;
        p->results.push_back(layer);
    }
    return p;
}

// Gives a cut as a positive number of dB: a gain of 0.5 is about 6.02, and a gain above 1 would
// come out negative.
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
    // The cut is 4 dB times (density - 4) / 4, held to 0..1, times 1.3 minus the relative
    // loudness, held to 0.3..1. Eight layers at the mean give 4 * 1 * 0.3 = 1.2 dB, five give 4 *
    // 0.25 * 0.3 = 0.3 dB, and five with a very quiet one give 4 * 0.25 * 1 = 1 dB. Four layers do
    // not exceed the threshold.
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
        // Point 16 of 0..31 lies about 10.3 s into the 20 s layer, well away from both ends of the
        // timeline.
        EXPECT_NEAR(Db(last.deconGain[16]), c.expectedDb, 0.01f);
        // Ducking must not raise the level; the small slack allows for a gain that rounding puts
        // just above 1.
        for (const float g : last.deconGain) EXPECT_GE(Db(g), -1e-4f);
        for (const float g : last.deconGain) EXPECT_LE(Db(g), c.expectedDb + 0.01f);
    }
}

TEST(DuckingTest, MultipliesIntoTheDeconflictionCurve) {
    auto p = Overlapping(8, 10.0f);
    for (int i = 0; i < 8; ++i) p->results[static_cast<size_t>(i)].userVolume = i == 0 ? 2.1f / 7.7f : 1.0f;
    p->results[0].hasDeconGain = true;
    std::array<float, 32>& curve = p->results[0].deconGain.Write();
    // The ramp from 0.5 to 0.81 differs at each point, so a factor applied to the wrong point
    // would show.
    for (std::size_t k = 0; k < 32; ++k) curve[k] = 0.5f + 0.01f * static_cast<float>(k);
    // The same layers without an earlier curve yield the bare ducking factor, which the product is
    // then checked against.
    auto alone = Overlapping(8, 10.0f);
    for (int i = 0; i < 8; ++i) alone->results[static_cast<size_t>(i)].userVolume = p->results[static_cast<size_t>(i)].userVolume;
    DuckDenseRegions(*p);
    DuckDenseRegions(*alone);
    ASSERT_TRUE(p->results[0].hasDeconGain);
    ASSERT_TRUE(alone->results[0].hasDeconGain);
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_NEAR(p->results[0].deconGain[k], (0.5f + 0.01f * static_cast<float>(k)) * alone->results[0].deconGain[k], 1e-6f);
    }
    // The full cut of 4 dB is 10^(-4/20), about 0.631.
    EXPECT_NEAR(alone->results[0].deconGain[16], 0.631f, 0.001f);
}

TEST(DuckingTest, HeroMutedAndEarlyProjectsAreLeftAlone) {
    // Two of the nine are muted, which leaves seven sounding. At the mean loudness that is 4 *
    // 0.75 * 0.3 = 0.9 dB, enough for layer 3 to get a curve.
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
    // Nine layers overlap, but the timeline ends at 0 and so has no length to duck.
    for (LayerResult& l : early->results) l.startTime = -1.0f, l.duration = 1.0f;  // all end at 0
    DuckDenseRegions(*early);
    for (const LayerResult& l : early->results) EXPECT_FALSE(l.hasDeconGain);
}

namespace {

// The ducking curves as the rule reads, slot by slot: layers counted into every 0.25 s slot they touch,
// the count smoothed over nine slots, each of a layer's 32 points cut by its own slot, and the five-point
// smoothing multiplied into a curve the layer already has.
void ReferenceDucking(Project& p) {
    auto& layers = p.results;
    auto sounds = [](const LayerResult& l) { return !l.muted && !l.silenceMuted; };
    float totalEnd = 0.0f;
    bool any = false;
    for (const LayerResult& l : layers) {
        if (!sounds(l)) continue;
        totalEnd = any ? std::max(totalEnd, l.startTime + l.duration) : l.startTime + l.duration;
        any = true;
    }
    // Written as a negated comparison, this also returns for an end that is not a number.
    if (!any || !(totalEnd > 0.0f)) return;
    // The slot holding the end is included: 10 s gives last slot 40, and so 41 slots.
    const auto lastSlot = static_cast<int32_t>(totalEnd * 4.0f);
    // Times before 0 fall into slot 0 and times past the end into the last slot, so the index
    // stays within the arrays.
    auto slotOf = [lastSlot](float t) { return t * 4.0f > 0.0f ? std::min(lastSlot, static_cast<int32_t>(t * 4.0f)) : 0; };
    const auto slots = static_cast<size_t>(lastSlot) + 1;
    std::vector<int32_t> count(slots, 0);
    std::vector<float> sum(slots, 0.0f);
    for (const LayerResult& l : layers) {
        if (!sounds(l)) continue;
        // Both ends are included: a layer from 1.0 to 1.5 s counts in slots 4, 5 and 6. A layer of
        // negative length counts only if both its ends fall into the same slot.
        for (int32_t s = slotOf(l.startTime); s <= slotOf(l.startTime + l.duration); ++s) {
            ++count[static_cast<size_t>(s)];
            sum[static_cast<size_t>(s)] += l.userVolume * l.layerGain;
        }
    }
    for (LayerResult& l : layers) {
        // Heroes were counted above, so they add to the density that cuts others while they get no
        // cut themselves.
        if (!sounds(l) || p.events[static_cast<size_t>(l.eventIdx)].hero) continue;
        std::array<float, 32> point;
        bool cut = false;
        for (size_t q = 0; q < 32; ++q) {
            const auto s = static_cast<size_t>(slotOf(l.startTime + static_cast<float>(q) / 31.0f * l.duration));
            const size_t from = s >= 4 ? s - 4 : 0;
            const size_t to = std::min(slots - 1, s + 4);
            int32_t total = 0;
            for (size_t t = from; t <= to; ++t) total += count[t];
            // Near the ends of the timeline the window is shorter and the sum is divided by the
            // slots really in it; slot 0 averages five slots. The edges therefore do not look
            // sparser than they are.
            const float density = static_cast<float>(total) / static_cast<float>(to - from + 1);
            point[q] = 1.0f;
            if (density > 4.0f) {
                // A slot can be empty here although its neighbourhood is dense, since the points
                // of a layer with negative length may lie where that layer was not counted. The
                // mean is then taken as 1.
                const float mean = count[s] >= 1 ? sum[s] / static_cast<float>(count[s]) : 1.0f;
                const float rel = mean > 0.001f ? l.userVolume * l.layerGain / mean : 1.0f;
                // At density 6 and relative loudness 0.8 this is 4 * 0.5 * 0.5 = 1 dB.
                const float dB = 4.0f * std::clamp((density - 4.0f) * 0.25f, 0.0f, 1.0f) * std::clamp(1.3f - rel, 0.3f, 1.0f);
                point[q] = std::pow(10.0f, -dB / 20.0f);
            }
            // Judged on the points before smoothing. If none falls below 0.99, about 0.09 dB, the
            // layer keeps its curve and flag as they were.
            cut = cut || point[q] < 0.99f;
        }
        if (!cut) continue;
        std::array<float, 32>& curve = l.deconGain.Write();
        for (size_t q = 0; q < 32; ++q) {
            // Averages up to two points on either side, fewer at the ends: point 0 uses points 0
            // to 2. It reads from the separate array, so values already written do not leak into
            // later averages.
            const size_t from = q >= 2 ? q - 2 : 0;
            const size_t to = std::min<size_t>(31, q + 2);
            float total = 0.0f;
            for (size_t r = from; r <= to; ++r) total += point[r];
            const float smoothed = total / static_cast<float>(to - from + 1);
            curve[q] = l.hasDeconGain ? curve[q] * smoothed : smoothed;
        }
        // Set only after the loop, which reads the flag at each point to choose between
        // multiplying and replacing.
        l.hasDeconGain = true;
    }
}

}  // namespace

// A crowded timeline of short layers (their points run through a handful of slots), long ones (points
// several slots apart), layers of negative length, heroes, muted layers and layers that already carry a
// curve: every curve is the slot-by-slot rule's.
TEST(DuckingTest, CurvesAreThoseOfTheSlotBySlotRule) {
    for (const uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto unit = [&random] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(random); };
        auto p = std::make_unique<Project>();
        for (int e = 0; e < 30; ++e) AddEvent(*p, 0.0f, kKindSpot, 0.5f);
        for (int e = 0; e < 30; e += 9) p->events[static_cast<size_t>(e)].hero = true;
        for (int i = 0; i < 400; ++i) {
            LayerResult l;
            l.eventIdx = static_cast<int32_t>(random() % 30);
            // Starts run from -1 to 59 s, so some layers begin before the timeline and test the
            // clamp to slot 0.
            l.startTime = 60.0f * unit() - 1.0f;
            const uint32_t kind = random() % 10;
            // Roughly six in ten layers last 0.05 to 3.05 s, three in ten 8 to 28 s, and the rest
            // have a length between -2 and 0.
            l.duration = kind < 6 ? 0.05f + 3.0f * unit() : (kind < 9 ? 8.0f + 20.0f * unit() : -2.0f * unit());
            l.layerGain = random() % 6 == 0 ? 0.5f : unit();
            l.muted = random() % 15 == 0;
            l.silenceMuted = random() % 19 == 0;
            l.hasDeconGain = random() % 3 == 0;
            // Filled whether or not the flag is set, so a pass that multiplied into an unused
            // curve would be caught.
            for (float& g : l.deconGain.Write()) g = 0.5f + 0.5f * unit();
            p->results.push_back(l);
        }
        const std::vector<LayerResult> before = p->results;
        auto q = std::make_unique<Project>();
        q->events = p->events;
        q->results = p->results;
        DuckDenseRegions(*p);
        ReferenceDucking(*q);
        int shortCut = 0;
        int longCut = 0;
        for (size_t i = 0; i < p->results.size(); ++i) {
            const LayerResult& got = p->results[i];
            const LayerResult& want = q->results[i];
            ASSERT_EQ(got.hasDeconGain, want.hasDeconGain) << "layer " << i;
            if (!got.hasDeconGain) continue;
            for (size_t k = 0; k < 32; ++k) ASSERT_NEAR(got.deconGain[k], want.deconGain[k], 2e-6f) << "layer " << i << " point " << k;
            // Layers that came in with a curve and were not ducked still have one, so only a
            // change against the copy counts as a cut.
            if (got.hasDeconGain != before[i].hasDeconGain || got.deconGain != before[i].deconGain) {
                // No length is generated between 3.05 and 8 s, so 4 s separates the two kinds;
                // negative lengths count as short.
                ++(got.duration < 4.0f ? shortCut : longCut);
            }
        }
        EXPECT_GT(shortCut, 50);
        EXPECT_GT(longCut, 20);
    }
}
