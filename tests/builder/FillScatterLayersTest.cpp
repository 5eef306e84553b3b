// Fill layers (weights across the range, palettes, crossfade, gain curves) and Scatter hits (slices,
// hit counts, placement and lengths).

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "EventBuildFixtures.h"
#include "builder/EventBuildSteps.h"
#include "audio/SoundMeasures.h"
#include "support/TempDir.h"

using namespace event_build_test;

namespace {

// The library record's duration of the file at `path`; 0 for none.
float FileDuration(const LibraryManager& library, const std::string& path) {
    // Takes the first file whose path matches, so a path held by two libraries gives the duration
    // from the earlier one.
    for (const LibraryIndex& index : library.libraries) {
        for (const LibraryFile& file : index.files) {
            if (file.path == path) return file.duration;
        }
    }
    // For a path found nowhere, the caller's check that a segment ends inside its file compares
    // against a length of 0, so a hit with an unknown path fails there.
    return 0.0f;
}

// Each fill test gets its own project and its own library of twelve files. A test changes the
// event or the library first, then builds, then reads the layers.
class FillLayersTest : public ::testing::Test {
protected:
    void SetUp() override { AddLibrary(library, "main", SpreadFiles("snd", 12)); }

    // Takes the event by value, so a test can alter its own copy and build again. Events and
    // results start empty on each call, but the project's fps and pickCounter carry over. The
    // returned pointers refer to layers the project holds, so they must not be used after the next
    // call.
    std::vector<const LayerResult*> BuildFill(Event event) {
        project.events.clear();
        project.results.clear();
        project.events.push_back(std::move(event));
        BuildEvent(project, library, 0, -1.0f, -1.0f, false, false, 0);
        return LayersInBuildOrder(project, 0);
    }

    // BuildEvent is not handed this clock, yet its draws depend on the clock's time. Without a Set
    // call the time stays the same through a test, which makes the builds repeatable.
    FixedBuildClock clock;
    LibraryManager library;
    Project project;
};

TEST_F(FillLayersTest, LayerWeightsSpreadOverTheCurveOrTheWholeRange) {
    struct Case {
        const char* what;
        float flatWeight;
        bool ramp;  // weight 0.2 rising to 0.8 instead of flat
        int32_t fillLayers;
        std::vector<float> weights;
    };
    // A flat curve is widened by 0.05 each way and clamped at 0, then split evenly: 0.02 gives
    // 0..0.07 with 0.035 in the middle. With fillLayers 5 the weights are j / 4. For the ramp, 0.6
    // / 0.12 + 0.5 = 5.5 truncates to 5 layers, a step of 0.6 / 4 = 0.15.
    const Case cases[] = {
        {"flat 0.5 widens to 0.45..0.55", 0.5f, false, 0, {0.45f, 0.5f, 0.55f}},
        {"flat 0.02 widens to 0..0.07", 0.02f, false, 0, {0.0f, 0.035f, 0.07f}},
        {"fillLayers 5 ignore the curve", 0.3f, false, 5, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}},
        {"a ramp 0.2..0.8: trunc(0.6 / 0.12 + 0.5) layers", 0.0f, true, 0, {0.2f, 0.35f, 0.5f, 0.65f, 0.8f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Event event = FlatEvent(kKindFill, 1.0f, 4.0f, c.flatWeight, 0.5f);
        event.spread = 1.0f;  // layerCount 6
        event.fillLayers = c.fillLayers;
        if (c.ramp) {
            // Dividing by 255 puts the last of the 256 points on 0.8, the weight expected of the
            // last layer.
            for (int i = 0; i < 256; ++i) event.weight[static_cast<size_t>(i)] = 0.2f + 0.6f * static_cast<float>(i) / 255.0f;
        }
        const auto layers = BuildFill(event);
        // The counts must agree before the loop, which indexes both lists with the same j.
        ASSERT_EQ(layers.size(), c.weights.size());
        for (size_t j = 0; j < layers.size(); ++j) {
            const LayerResult& l = *layers[j];
            EXPECT_NEAR(l.weight, c.weights[j], 1e-5f) << j;
            EXPECT_EQ(l.procMode, 1);
            EXPECT_EQ(l.startTime, 1.0f);
            EXPECT_EQ(l.sourceOffset, 0.0f);
            EXPECT_FALSE(l.filepath.empty());
            EXPECT_TRUE(l.hasFillGain);
            EXPECT_FALSE(l.hasIntGain);
        }
    }
}

// The files are added as bright, dark, mid, so the expected order can only come from sorting by
// weight. The layers get the evenly spaced weights 0, 0.5 and 1, not the files' own 0.1, 0.5 and
// 0.9.
TEST_F(FillLayersTest, APaletteGivesOneLayerPerFileFromDarkestToBrightest) {
    LibraryFile bright = scoring_test::FileForWeight("pal_bright", 0.9f);
    LibraryFile dark = scoring_test::FileForWeight("pal_dark", 0.1f);
    LibraryFile mid = scoring_test::FileForWeight("pal_mid", 0.5f);
    AddLibrary(library, "palette", {bright, dark, mid});
    Event event = FlatEvent(kKindFill, 0.0f, 4.0f, 0.5f, 0.5f);
    event.spread = 1.0f;
    event.libFilter.Set("palette");
    // Shows that the event itself would allow six layers, so the three built below come from the
    // number of palette files.
    ASSERT_EQ(EventLayerCount(event, EventMaxLayers(event)), 6);
    const auto layers = BuildFill(event);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0]->name, "pal_dark");
    EXPECT_EQ(layers[1]->name, "pal_mid");
    EXPECT_EQ(layers[2]->name, "pal_bright");
    EXPECT_FLOAT_EQ(layers[0]->weight, 0.0f);
    EXPECT_FLOAT_EQ(layers[1]->weight, 0.5f);
    EXPECT_FLOAT_EQ(layers[2]->weight, 1.0f);
}

TEST_F(FillLayersTest, TheSceneCrossfadeLengthensEveryLayer) {
    project.fps = 24.0f;
    Event event = FlatEvent(kKindFill, 2.0f, 4.0f, 0.5f, 0.5f);
    // 12 frames at 24 fps are 0.5 s, which makes the 4 s layer 4.5 s long with fades of 0.5 s,
    // well below the 45 % cap.
    event.sceneCrossfade = 12;
    for (const LayerResult* l : BuildFill(event)) {
        EXPECT_FLOAT_EQ(l->duration, 4.5f);
        EXPECT_FLOAT_EQ(l->fadeIn, 0.5f);
        EXPECT_FLOAT_EQ(l->fadeOut, 0.5f);
    }
    // A short event: the finishing steps cap each fade at 45 % of the layer.
    event.duration = 0.5f;
    // 0.5 s plus the 0.5 s crossfade make a 1 s layer. Its cap of 0.45 s is now below the
    // crossfade, so both fades are cut to it.
    for (const LayerResult* l : BuildFill(event)) {
        EXPECT_FLOAT_EQ(l->duration, 1.0f);
        EXPECT_FLOAT_EQ(l->fadeIn, 0.45f);
        EXPECT_FLOAT_EQ(l->fadeOut, 0.45f);
    }
}

TEST_F(FillLayersTest, TheGainCurveEmphasisesTheDarkAndBrightEnds) {
    struct Case {
        float weight;  // the flat curve; the middle layer sits on it
        float emphasis;
    };
    // None of these weights comes within 0.05 of 0 or 1 by more than the widening allows, so no
    // clamp shifts the middle layer: 0.95 spreads over 0.90..1.0.
    for (const Case c : {Case{0.1f, 1.3f}, Case{0.95f, 1.12f}, Case{0.5f, 1.0f}}) {
        SCOPED_TRACE(c.weight);
        const auto layers = BuildFill(FlatEvent(kKindFill, 0.0f, 3.0f, c.weight, 0.5f));
        ASSERT_EQ(layers.size(), 3u);
        EXPECT_NEAR(layers[1]->weight, c.weight, 1e-6f);
        // The middle layer has no distance to the curve at any point, so its gain is the emphasis
        // alone.
        for (float g : layers[1]->fillGain) EXPECT_NEAR(g, c.emphasis, 1e-5f);
        // The neighbours sit 0.05 away: d = 1, gain e^-1.8 of their own emphasis.
        for (float g : layers[0]->fillGain) EXPECT_LT(g, 0.25f * 1.5f);
    }
}

TEST_F(FillLayersTest, GainsStayAtMostTwoPointEightAndFollowTheWeightCurve) {
    Event event = FlatEvent(kKindFill, 0.0f, 6.0f, 0.0f, 0.8f);
    for (int i = 0; i < 256; ++i) event.weight[static_cast<size_t>(i)] = i < 128 ? 0.0f : 1.0f;
    // Three layers over the whole range get the weights 0, 0.5 and 1, so the outer two match the
    // two halves of the stepped curve exactly.
    event.fillLayers = 3;
    const auto layers = BuildFill(event);
    ASSERT_EQ(layers.size(), 3u);
    for (const LayerResult* l : layers) {
        for (float g : l->fillGain) {
            EXPECT_GE(g, 0.0f);
            EXPECT_LE(g, 2.8f);
        }
    }
    // The dark layer sounds in the first half, the bright one in the second.
    EXPECT_GT(layers[0]->fillGain[10], 1.0f);
    EXPECT_LT(layers[0]->fillGain[117], 0.1f);
    EXPECT_LT(layers[2]->fillGain[10], 0.1f);
    EXPECT_GT(layers[2]->fillGain[117], 1.0f);
}

TEST_F(FillLayersTest, APinAndALayerCountOfOneMakeOnlyThePinnedLayer) {
    Event event = FlatEvent(kKindFill, 0.0f, 3.0f, 0.5f, 0.5f);
    event.fillLayers = 1;
    // The pin is a path, while the check below compares the name; index 2 is the file named snd_2.
    event.pinnedFiles = {library.libraries[0].files[2].path};
    event.hasPins = true;
    const auto layers = BuildFill(event);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->name, "snd_2");
    EXPECT_EQ(layers[0]->duration, 3.0f);
    EXPECT_EQ(layers[0]->fadeIn, 0.0f);
}

TEST_F(FillLayersTest, TwoLayersOfOneEventDrawApartAndTheSameClockDrawsAlike) {
    Event event = FlatEvent(kKindFill, 0.0f, 3.0f, 0.5f, 0.5f);
    event.fillLayers = 4;
    event.pitchVariation = 0.0f;
    // Every file scores alike at every weight: only the draw decides.
    library.libraries.clear();
    std::vector<LibraryFile> same;
    for (int i = 0; i < 8; ++i) {
        LibraryFile f = scoring_test::FileForWeight("same_" + std::to_string(i), 0.5f);
        // Equal band energies, on top of equal weights, leave no score difference that could
        // favour one file.
        f.bandEnergy = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
        same.push_back(f);
    }
    AddLibrary(library, "main", same);
    std::vector<std::string> first;
    // The names are copied out as strings, so they can still be compared after the second build.
    for (const LayerResult* l : BuildFill(event)) first.push_back(l->name);
    ASSERT_EQ(first.size(), 4u);
    // Four draws from eight equal files may repeat one, so the test asks only for more than one
    // distinct name.
    EXPECT_GT(std::set<std::string>(first.begin(), first.end()).size(), 1u);
    // A fresh project starts with an untouched pickCounter, as the fixture's did. Building again
    // in the same project would start from the advanced counter and could draw other files.
    Project again;
    again.events.push_back(event);
    BuildEvent(again, library, 0, -1.0f, -1.0f, false, false, 0);
    std::vector<std::string> second;
    for (const LayerResult* l : LayersInBuildOrder(again, 0)) second.push_back(l->name);
    EXPECT_EQ(first, second);
    EXPECT_EQ(again.pickCounter, project.pickCounter);
    // Rules out that the two counters agree merely because neither build advanced them.
    EXPECT_GT(project.pickCounter, 0);
}

class ScatterLayersTest : public ::testing::Test {
protected:
    void SetUp() override { AddLibrary(library, "main", SpreadFiles("snd", 12, 1.0f)); }

    // Builds one event that starts at 3 s, with a flat weight of 0.5. The clock is set before the
    // build because the draws follow it: another value of seconds gives another set of hits, the
    // same value repeats them.
    std::vector<const LayerResult*> BuildScatter(float duration, float intensity, uint32_t seconds) {
        clock.Set(seconds);
        project.events.clear();
        project.results.clear();
        project.events.push_back(FlatEvent(kKindScatter, 3.0f, duration, 0.5f, intensity));
        project.events[0].spread = 0.5f;
        BuildEvent(project, library, 0, -1.0f, -1.0f, false, true, 0);
        return LayersInBuildOrder(project, 0);
    }

    FixedBuildClock clock;
    LibraryManager library;
    Project project;
};

TEST_F(ScatterLayersTest, HitCountsFollowIntensityOverSlices) {
    struct Case {
        float duration;
        float intensity;
        size_t least;
        size_t most;
        double mean;  // expected hits per event
    };
    // At full intensity 30 hits per second are expected. A slice expecting 1.875 gets one or two,
    // hence 16 to 32 over 16 slices. At intensity 0.25 the factor is 0.125, about 0.23 per slice,
    // so each gets none or one and the mean is 3.75. Ten seconds would expect 300 and stop at the
    // limit of 96.
    const Case cases[] = {
        {0.05f, 1.0f, 1u, 2u, 1.5},         // one slice of 0.05 s: 1.5 expected hits
        {1.0f, 1.0f, 16u, 32u, 30.0},       // 16 slices of 0.0625 s, 1.875 each
        {1.0f, 0.25f, 0u, 16u, 16 * 0.125 * 30 * 0.0625},
        {10.0f, 1.0f, 96u, 96u, 96.0},      // 12 × maxLayers at most
        {1.0f, 0.0f, 0u, 0u, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.duration << " s at " << c.intensity);
        double total = 0.0;
        constexpr int kClocks = 40;
        for (int k = 0; k < kClocks; ++k) {
            // Steps of 7 give each of the 40 builds a different clock, so the average runs over
            // different draws.
            const auto hits = BuildScatter(c.duration, c.intensity, 500u + static_cast<uint32_t>(k) * 7u);
            EXPECT_GE(hits.size(), c.least);
            EXPECT_LE(hits.size(), c.most);
            total += static_cast<double>(hits.size());
        }
        // The fixed 0.5 keeps some tolerance where the mean is small or 0; for a mean of 30 the
        // total tolerance is 3.5 hits.
        EXPECT_NEAR(total / kClocks, c.mean, 0.1 * c.mean + 0.5);
    }
}

TEST_F(ScatterLayersTest, HitsStayInsideTheEventWithBoundedLengths) {
    for (uint32_t k = 0; k < 20; ++k) {
        project.events.clear();
        project.events.push_back(FlatEvent(kKindScatter, 3.0f, 2.0f, 0.5f, 0.9f));
        const auto hits = BuildScatter(2.0f, 0.9f, 900u + k);
        ASSERT_FALSE(hits.empty());
        for (const LayerResult* h : hits) {
            EXPECT_GE(h->startTime, 3.0f);
            // The latest start is 98 % into the event: 3 + 1.96 = 4.96 s.
            EXPECT_LE(h->startTime, 3.0f + 0.98f * 2.0f + 1e-5f);
            // A hit lasts at least 0.04 s unless its segment is shorter, in which case the
            // segment's length is the lower bound.
            EXPECT_GE(h->duration, std::min(0.04f, h->sourceDuration));
            EXPECT_LE(h->duration, 0.6f + 0.08f);
            EXPECT_LE(h->duration, h->sourceDuration + 1e-5f);  // no pitch variation: the segment's length
            EXPECT_EQ(h->procMode, 2);
            EXPECT_FALSE(h->hasIntGain);
            EXPECT_NEAR(h->fadeIn, 0.005f, 1e-6f);
        }
    }
}

// A cloud of hits from fewer files than hits: once every file has sounded in the event, hits repeat
// files (a file's other takes are preferred by the segment choice) instead of falling silent.
TEST_F(ScatterLayersTest, HitsRepeatFilesOnceEveryFileSounded) {
    library.libraries.clear();
    std::vector<LibraryFile> few;
    for (int i = 0; i < 3; ++i) few.push_back(scoring_test::FileForWeight("few_" + std::to_string(i), 0.5f));
    AddLibrary(library, "main", few);
    const auto hits = BuildScatter(1.0f, 1.0f, 77u);
    // Sixteen slices with at least one hit each pass this easily. It also guarantees the three
    // elements read next.
    ASSERT_GT(hits.size(), 10u);
    // The first three hits take the three files, each once; the rest repeat them.
    std::set<std::string> firstThree = {hits[0]->filepath, hits[1]->filepath, hits[2]->filepath};
    EXPECT_EQ(firstThree.size(), 3u);
    // An empty path would be a hit that found no file and stays silent.
    for (const LayerResult* h : hits) EXPECT_FALSE(h->filepath.empty()) << h->name;
}

TEST_F(ScatterLayersTest, PitchedHitsNeverRunPastTheirSegment) {
    project.events.clear();
    for (uint32_t k = 0; k < 10; ++k) {
        clock.Set(40u + k);
        project.results.clear();
        project.events.assign(1, FlatEvent(kKindScatter, 1.0f, 1.0f, 0.5f, 1.0f));
        project.events[0].pitchVariation = 0.5f;
        BuildEvent(project, library, 0, -1.0f, -1.0f, false, true, 0);
        // The project holds a single event, so all results belong to it and their order does not
        // matter here.
        for (const LayerResult& h : project.results) {
            // The segment read lasts sourceDuration / r on the timeline at the rate r, and lies inside the
            // file.
            const float ratio = std::pow(2.0f, h.pitchVarShift / 12.0f);
            // A shift of +12 semitones gives a ratio of 2, so a 1 s segment covers only 0.5 s of
            // the timeline; -12 gives 0.5 and stretches it to 2 s.
            EXPECT_LE(h.duration, h.sourceDuration / ratio + 1e-4f) << h.pitchVarShift;
            EXPECT_GE(h.sourceOffset, 0.0f);
            EXPECT_LE(h.sourceOffset + h.sourceDuration, FileDuration(library, h.filepath) + 1e-4f) << h.pitchVarShift;
            EXPECT_LE(h.duration, 0.6f + 0.08f);
        }
    }
}

}  // namespace
