// Bloom and Contour layers: spans cut from the intensity curve, their widening to the event's edges,
// split spans for a moving weight, processing modes by ordinal, the intensity-gain floor and lengths
// within the pitched source.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "EventBuildFixtures.h"
#include "audio/SoundMeasures.h"

using namespace event_build_test;

namespace {

class WashLayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Measurements kept from an earlier test must not reach this one, whose library is built
        // anew.
        ClearSegmentMeasureCache();
        AddLibrary(library, "main", SpreadFiles("swell", 12, 6.0f));
    }

    // Replaces the event and empties the results, so builds do not add up. Use the returned layers
    // before the next call, which clears project.results.
    std::vector<const LayerResult*> Build(const Event& event) {
        project.events.assign(1, event);
        project.results.clear();
        BuildEvent(project, library, 0, -1.0f, -1.0f, false, true, 0);
        return LayersInBuildOrder(project, 0);
    }

    // Undoes a layer gain of 1 / (1 + 0.3 n) to recover n: 1.0 gives 0, 0.769 gives 1 and 0.625
    // gives 2. Rounding absorbs the float error.
    static int32_t Ordinal(const LayerResult& layer) {
        return static_cast<int32_t>(std::lround((1.0f / layer.layerGain - 1.0f) / 0.3f));
    }

    FixedBuildClock clock;
    LibraryManager library;

    // The library record's duration of the file at `path`; 0 for none.
    float FileDuration(const std::string& path) const {
        for (const LibraryIndex& index : library.libraries) {
            for (const LibraryFile& file : index.files) {
                if (file.path == path) return file.duration;
            }
        }
        return 0.0f;
    }
    Project project;
};

TEST_F(WashLayersTest, AQuietEventGetsOneLayerOverItsWholeLength) {
    for (const int32_t kind : {kKindBloom, kKindContour}) {
        SCOPED_TRACE(kind);
        const auto layers = Build(FlatEvent(kind, 2.0f, 3.0f, 0.5f, 0.2f));
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers[0]->startTime, 2.0f);
        // The start is exact but the length is only a lower bound: the layer has to cover the
        // event's 3 s and may run past its end.
        EXPECT_GE(layers[0]->duration, 3.0f);
        EXPECT_EQ(layers[0]->procMode, 0);
        EXPECT_TRUE(layers[0]->hasIntGain);
    }
}

TEST_F(WashLayersTest, APinTakesTheOnlyPlaceOfAQuietEvent) {
    Event event = FlatEvent(kKindBloom, 2.0f, 3.0f, 0.5f, 0.2f);
    event.pinnedFiles = {library.libraries[0].files[3].path};
    event.hasPins = true;
    const auto layers = Build(event);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->name, "swell_3");
}

TEST_F(WashLayersTest, ShortPeaksMakeNoSpanOfTheirOwn) {
    struct Case {
        int spikePoints;  // of 256 over a 1 s event
        bool moreThanOne;
    };
    // Ten points last about 0.04 s and sixty about 0.23 s, one on each side of the shortest peak
    // that earns its own span.
    for (const Case c : {Case{10, false}, Case{60, true}}) {
        SCOPED_TRACE(c.spikePoints);
        Event event = FlatEvent(kKindContour, 1.0f, 1.0f, 0.5f, 0.1f);
        event.spread = 1.0f;
        for (int i = 100; i < 100 + c.spikePoints; ++i) event.intensity[static_cast<size_t>(i)] = 0.9f;
        const auto layers = Build(event);
        if (c.moreThanOne) {
            EXPECT_GT(layers.size(), 1u);
        } else {
            ASSERT_EQ(layers.size(), 1u);
            // The one layer starts with the event at 1.0 s, not at the spike, which begins near
            // 1.39 s.
            EXPECT_EQ(layers[0]->startTime, 1.0f);
        }
    }
}

TEST_F(WashLayersTest, TheFirstTwoSpansPlayPlainSegmentsTheRestFittedOnes) {
    Event event = FlatEvent(kKindBloom, 0.0f, 4.0f, 0.5f, 0.0f);
    event.spread = 1.0f;
    for (int i = 0; i < 256; ++i) {
        // A triangle from 0 at both edges to 1 in the middle, so higher levels of the curve cut
        // ever narrower spans.
        event.intensity[static_cast<size_t>(i)] = 1.0f - std::fabs(static_cast<float>(i) / 255.0f - 0.5f) * 2.0f;
    }
    for (uint32_t seconds = 1; seconds <= 10; ++seconds) {
        clock.Set(seconds * 31u);
        const auto layers = Build(event);
        // Three layers with distinct ordinals, as checked below, must include one of ordinal 2 or
        // more, so the fitted mode is really exercised.
        ASSERT_GE(layers.size(), 3u);
        std::set<int32_t> ordinals;
        for (const LayerResult* l : layers) {
            const int32_t o = Ordinal(*l);
            ordinals.insert(o);
            EXPECT_EQ(l->procMode, o < 2 ? 0 : 2) << "ordinal " << o;
            // The curve falls to 0 at the event's edges, yet the layer's gain curve must stop at
            // the floor.
            for (float g : l->intGain) EXPECT_GE(g, 0.03f);
            EXPECT_LE(l->duration, l->sourceDuration + 1e-4f);
            EXPECT_GE(l->startTime, 0.0f);
            EXPECT_LE(l->startTime, 4.0f);
        }
        EXPECT_EQ(ordinals.size(), layers.size());
    }
}

TEST_F(WashLayersTest, AMovingWeightSplitsASpanIntoTwoLayersWithTheSameTiming) {
    Event event = FlatEvent(kKindBloom, 1.0f, 1.0f, 0.2f, 0.2f);
    // The weight climbs from 0.2 to 0.6 while the intensity stays flat, so the second layer can
    // only come from the weight.
    for (int i = 0; i < 256; ++i) event.weight[static_cast<size_t>(i)] = 0.2f + 0.4f * static_cast<float>(i) / 255.0f;
    const auto layers = Build(event);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_NEAR(layers[0]->weight, 0.4f, 1e-3f);  // read at the span's middle
    EXPECT_NEAR(layers[1]->weight, 0.6f, 1e-3f);  // where it lies farthest from 0.2
    EXPECT_EQ(layers[0]->startTime, layers[1]->startTime);
    EXPECT_EQ(layers[0]->procMode, 0);
    EXPECT_EQ(layers[1]->procMode, 0);
}

TEST_F(WashLayersTest, PitchedLayersStayWithinTheirSource) {
    Event event = FlatEvent(kKindContour, 0.0f, 5.0f, 0.5f, 0.9f);
    event.pitchVariation = 0.4f;
    event.spread = 1.0f;
    for (uint32_t seconds = 1; seconds <= 10; ++seconds) {
        clock.Set(seconds);
        for (const LayerResult* l : Build(event)) {
            // The source stretch read lasts sourceDuration / r on the timeline at the rate r, and lies
            // inside the file.
            const float ratio = std::pow(2.0f, l->pitchVarShift / 12.0f);
            // A shift of 12 doubles the rate, so 4 s of source cover only 2 s of the timeline.
            EXPECT_LE(l->duration, l->sourceDuration / ratio + 1e-3f);
            EXPECT_GE(l->sourceOffset, 0.0f);
            EXPECT_LE(l->sourceOffset + l->sourceDuration, FileDuration(l->filepath) + 1e-4f) << l->pitchVarShift;
            // The fades together leave at least a tenth of the layer: a 2 s layer may spend 1.8 s
            // fading.
            EXPECT_LE(l->fadeIn + l->fadeOut, 0.9f * l->duration + 1e-5f);
        }
    }
}

TEST_F(WashLayersTest, WithoutALibraryTheLayersAreSketches) {
    // SetUp has already filled the library, so it is emptied here before the build.
    library.libraries.clear();
    const auto layers = Build(FlatEvent(kKindBloom, 0.0f, 2.0f, 0.5f, 0.9f));
    // Needed before the loop, which would pass without checking anything if no layer were built.
    ASSERT_FALSE(layers.empty());
    for (const LayerResult* l : layers) {
        EXPECT_EQ(l->name, "[Sketch] Wash");
        EXPECT_TRUE(l->placeholder);
    }
}

}  // namespace
