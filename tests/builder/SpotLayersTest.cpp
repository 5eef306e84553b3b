// Spot layers: how many, at which weights, placed so the sound's onset falls on the event's time, and
// the search levels that keep a file from repeating inside one event.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "EventBuildFixtures.h"
#include "audio/SoundFixtures.h"
#include "audio/SoundMeasures.h"
#include "builder/Scoring.h"
#include "support/TempDir.h"

using namespace event_build_test;

namespace {

class SpotLayersTest : public ::testing::Test {
protected:
    void SetUp() override { ClearSegmentMeasureCache(); }

    int32_t AddSpot(float time, float duration, float peak, float spread) {
        project.events.push_back(FlatEvent(kKindSpot, time, duration, 0.5f, peak));
        project.events.back().spread = spread;
        return static_cast<int32_t>(project.events.size()) - 1;
    }
    void Build(int32_t event = -1) { BuildEvent(project, library, event, -1.0f, -1.0f, false, false, 0); }

    FixedBuildClock clock;
    LibraryManager library;
    Project project;
};

TEST_F(SpotLayersTest, PeakIntensitySetsTheLayerCount) {
    AddLibrary(library, "main", SpreadFiles("snd", 12));
    struct Case {
        float peak;
        float spread;
        size_t layers;
    };
    const Case cases[] = {{0.1f, 1.0f, 1u}, {0.3f, 1.0f, 2u}, {0.6f, 1.0f, 3u}, {0.8f, 1.0f, 4u},
                          {1.0f, 1.0f, 5u}, {1.0f, 0.0f, 4u} /* layerCount 4 caps it */};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        project.events.clear();
        project.results.clear();
        AddSpot(2.0f, 1.0f, c.peak, c.spread);
        Build();
        EXPECT_EQ(LayersOf(project, 0).size(), c.layers);
        for (const LayerResult* l : LayersOf(project, 0)) {
            EXPECT_EQ(l->procMode, 2);
            EXPECT_TRUE(l->customFades);
            EXPECT_FALSE(l->filepath.empty());
        }
    }
}

TEST_F(SpotLayersTest, APinFillsTheOnlyPlaceOfAOneLayerSpot) {
    AddLibrary(library, "main", SpreadFiles("snd", 6));
    const int32_t e = AddSpot(2.0f, 1.0f, 0.1f, 0.0f);
    project.events[0].pinnedFiles = {library.libraries[0].files[4].path};
    project.events[0].hasPins = true;
    Build(e);
    const auto layers = LayersOf(project, e);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->filepath, library.libraries[0].files[4].path);
    EXPECT_EQ(layers[0]->name, "snd_4");
}

TEST_F(SpotLayersTest, SpreadPlacesTheSearchWeightsAroundTheSyncWeight) {
    AddLibrary(library, "main", SpreadFiles("snd", 12));
    struct Case {
        float spread;
        float expected[3];
    };
    const Case cases[] = {{1.0f, {0.25f, 0.5f, 0.75f}}, {0.5f, {0.375f, 0.5f, 0.625f}}, {0.01f, {0.5f, 0.5f, 0.5f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spread);
        project.events.clear();
        project.results.clear();
        AddSpot(2.0f, 1.0f, 0.6f, c.spread);
        project.events[0].pitchVariation = 0.5f;  // jitters the search, never the stored weight
        Build();
        const auto layers = LayersInBuildOrder(project, 0);
        ASSERT_EQ(layers.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(layers[static_cast<size_t>(i)]->weight, c.expected[i], 1e-6f);
    }
}

TEST_F(SpotLayersTest, TheOnsetOfTheSoundFallsOnTheEventTime) {
    TempDir dir;
    const LibraryFile file = WriteLateHit(dir.path(), "late_hit", 0.3);
    AddLibrary(library, "main", {file});
    const int32_t e = AddSpot(10.0f, 1.5f, 0.1f, 0.0f);  // one layer; the file is shorter than wanted
    Build(e);
    const auto layers = LayersOf(project, e);
    ASSERT_EQ(layers.size(), 1u);
    const LayerResult& l = *layers[0];
    // The onset lies 0.3 s into the file; 0.12 s of pre-roll at most, so 0.18 s of the head is cut.
    EXPECT_NEAR(l.startTime, 9.88f, 1e-4f);
    EXPECT_NEAR(l.sourceOffset + l.audioSyncOffset, 0.3f, 0.003f);
    EXPECT_NEAR(l.sourceOffset, 0.18f, 0.003f);
    EXPECT_NEAR(l.startTime + l.audioSyncOffset, 10.0f, 1e-4f);
    EXPECT_NEAR(l.duration, 1.0f - l.sourceOffset, 1e-4f);
    EXPECT_LE(l.fadeIn + l.fadeOut, 0.8f * l.duration + 1e-5f);
}

TEST_F(SpotLayersTest, NoFileRepeatsInAnEventWhileUnusedOnesFit) {
    struct Case {
        int files;
        float peak;
        size_t layers;
    };
    for (const Case c : {Case{3, 0.6f, 3u}, Case{12, 1.0f, 5u}}) {
        SCOPED_TRACE(c.files);
        library.libraries.clear();
        project.events.clear();
        project.results.clear();
        AddLibrary(library, "main", SpreadFiles("snd", c.files));
        const int32_t e = AddSpot(2.0f, 1.0f, c.peak, 1.0f);
        for (uint32_t seconds = 1; seconds <= 50; ++seconds) {
            clock.Set(seconds * 7919u);
            Build(e);
            std::set<std::string> files;
            for (const LayerResult* l : LayersOf(project, e)) files.insert(l->filepath);
            EXPECT_EQ(files.size(), c.layers) << "clock " << seconds;
        }
    }
}

// Two files of the same descriptors: X and Y. Both are taken by the first two layers; the third can only
// repeat one of them, at level 3 only a file more than 1.5 times as long as its earlier use.
TEST_F(SpotLayersTest, ARepeatComesAtLevelThreeForALongFileAndAtLevelFourOtherwise) {
    struct Case {
        float xSeconds;
        bool alwaysX;
    };
    for (const Case c : {Case{4.0f, true}, Case{1.2f, false}}) {
        SCOPED_TRACE(c.xSeconds);
        library.libraries.clear();
        LibraryFile x = scoring_test::FileForWeight("x", 0.5f);
        x.duration = c.xSeconds;  // unreadable: its use is min(4, 1 + 0.15) s long
        LibraryFile y = scoring_test::FileForWeight("y", 0.5f);
        y.duration = 1.0f;  // taken whole: 1 s
        AddLibrary(library, "main", {x, y});
        const std::vector<const LibraryFile*> both = {&library.libraries[0].files[0], &library.libraries[0].files[1]};
        ASSERT_EQ(ScoreCandidates(project, both, 0.5f, 1.0f, kKindSpot, {}, 30, 0.5f, nullptr, -1.0f, 0).size(), 2u);
        project.events.clear();
        project.results.clear();
        const int32_t e = AddSpot(2.0f, 1.0f, 0.6f, 0.0f);
        std::set<std::string> third;
        for (uint32_t seconds = 1; seconds <= 40; ++seconds) {
            clock.Set(seconds * 104729u);
            Build(e);
            const auto layers = LayersInBuildOrder(project, e);
            ASSERT_EQ(layers.size(), 3u);
            EXPECT_NE(layers[0]->filepath, layers[1]->filepath);
            third.insert(layers[2]->name);
        }
        if (c.alwaysX) {
            EXPECT_EQ(third, std::set<std::string>({"x"}));
        } else {
            EXPECT_EQ(third, std::set<std::string>({"x", "y"}));
        }
    }
}

}  // namespace
