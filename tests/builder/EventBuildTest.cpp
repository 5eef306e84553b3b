// The frame of an event build: layer budgets, removal and rebuild of events, locks, placeholders, and
// what holds after every build (fades, order, gains, provisional tracks).

#include "builder/EventBuild.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "builder/EventBuildSteps.h"
#include "EventBuildFixtures.h"
#include "audio/SoundMeasures.h"
#include "support/TempDir.h"

using namespace event_build_test;

namespace {

TEST(EventBuildTest, LayerCountFollowsSpreadPeakHeroAndFillLayers) {
    struct Case {
        const char* what;
        int32_t kind;
        float spread;
        float peak;
        float scale;
        bool hero;
        int32_t fillLayers;
        int32_t maxLayers;
        int32_t layerCount;
    };
    // The first two rows reach exactly 0.8, once by the peak and once as 1.0 * 0.8, and stay at 3
    // layers, so the limit itself does not count as above. A hero raises 3 to 5, but 7 only to the
    // maximum of 8. For a Fill, fillLayers decides: 30 gives 30 layers although EventMaxLayers
    // says 24.
    const Case cases[] = {
        {"spread 0, peak 0.8", kKindSpot, 0.0f, 0.8f, 1.0f, false, 0, 8, 3},
        {"spread 0, peak x scale 0.8", kKindSpot, 0.0f, 1.0f, 0.8f, false, 0, 8, 3},
        {"spread 1, peak above 0.8", kKindSpot, 1.0f, 0.81f, 1.0f, false, 0, 8, 7},
        {"spread 0.5 rounds to 2", kKindScatter, 0.5f, 0.2f, 1.0f, false, 0, 8, 5},
        {"hero of 7", kKindSpot, 1.0f, 0.9f, 1.0f, true, 0, 8, 8},
        {"hero of 3", kKindSpot, 0.0f, 0.5f, 1.0f, true, 0, 8, 5},
        {"Fill fillLayers 30", kKindFill, 0.0f, 0.5f, 1.0f, false, 30, 24, 30},
        {"Fill fillLayers 2", kKindFill, 1.0f, 0.9f, 1.0f, false, 2, 2, 2},
        {"fillLayers ignored outside Fill", kKindSpot, 0.0f, 0.5f, 1.0f, false, 30, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Event event = FlatEvent(c.kind, 1.0f, 1.0f, 0.5f, 0.1f);
        // One sample is raised on a curve that is 0.1 elsewhere, so the count has to come from the
        // curve's highest value; an average or the first sample would miss it.
        event.intensity[77] = c.peak;
        event.intensityScale = c.scale;
        event.spread = c.spread;
        event.hero = c.hero;
        event.fillLayers = c.fillLayers;
        EXPECT_EQ(EventMaxLayers(event), c.maxLayers);
        EXPECT_EQ(EventLayerCount(event, EventMaxLayers(event)), c.layerCount);
    }
}

// A project of a Spot, a Fill and a Scatter event over a library of twelve in-memory files.
class EventBuildFrameTest : public ::testing::Test {
protected:
    // The times matter to the range test: the Spot covers 1 to 2 s, the Fill 0 to 4 s and the
    // Scatter 2 to 3 s. The Spot's full spread and the Fill's five layers give the gain checks
    // several ordinals to look at.
    void SetUp() override {
        AddLibrary(library, "main", SpreadFiles("snd", 12));
        project.events.push_back(FlatEvent(kKindSpot, 1.0f, 1.0f, 0.5f, 1.0f));
        project.events[0].spread = 1.0f;
        project.events.push_back(FlatEvent(kKindFill, 0.0f, 4.0f, 0.5f, 0.6f));
        project.events[1].fillLayers = 5;
        project.events.push_back(FlatEvent(kKindScatter, 2.0f, 1.0f, 0.5f, 1.0f));
    }

    // Passes -1 for the event and for both ends of the range, which means every event that is not
    // locked.
    void BuildAll() { BuildEvent(project, library, -1, -1.0f, -1.0f, false, false, 0); }

    // Holds copies of a layer's values. Pointers into project.results would not do, since the next
    // build changes that list.
    struct Kept {
        std::string name;
        std::string path;
        float start;
        float duration;
        float gain;
        float offset;
    };
    // Keys the copies by layer id, so that a layer can be found again after a build wherever it
    // then stands in the list.
    std::map<int32_t, Kept> Snapshot(int32_t event) const {
        std::map<int32_t, Kept> kept;
        for (const LayerResult* l : LayersOf(project, event)) {
            kept[l->id] = {l->name, l->filepath, l->startTime, l->duration, l->layerGain, l->sourceOffset};
        }
        return kept;
    }
    // Equal sizes, together with each id of one map being found in the other, prove that both hold
    // the same layers. Floats are compared exactly because a layer that was left alone has no
    // reason to move by even a rounding error.
    static void ExpectSame(const std::map<int32_t, Kept>& a, const std::map<int32_t, Kept>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (const auto& [id, k] : a) {
            ASSERT_EQ(b.count(id), 1u) << "layer " << id << " is gone";
            const Kept& o = b.at(id);
            EXPECT_EQ(k.name, o.name);
            EXPECT_EQ(k.path, o.path);
            EXPECT_EQ(k.start, o.start);
            EXPECT_EQ(k.duration, o.duration);
            EXPECT_EQ(k.gain, o.gain) << k.name;
            EXPECT_EQ(k.offset, o.offset);
        }
    }

    FixedBuildClock clock;
    LibraryManager library;
    Project project;
};

TEST_F(EventBuildFrameTest, RebuildingOneEventLeavesTheOthersAndTheirGains) {
    BuildAll();
    const auto fill = Snapshot(1);
    const auto scatter = Snapshot(2);
    const auto spot = Snapshot(0);
    ASSERT_FALSE(fill.empty());
    // More than eight hits, so that the gains compared below include some from the second round of
    // the eight ordinals.
    ASSERT_GT(scatter.size(), 8u);
    const int32_t revision = project.resultsRevision;
    for (uint32_t seconds : {2000u, 3000u, 4000u}) {
        clock.Set(seconds);
        BuildEvent(project, library, 0, -1.0f, -1.0f, false, false, 0);
        ExpectSame(fill, Snapshot(1));
        ExpectSame(scatter, Snapshot(2));
        // Ids are compared with those of the first build, so a layer that outlived any of the
        // three rebuilds would be found here.
        for (const LayerResult* l : LayersOf(project, 0)) EXPECT_EQ(spot.count(l->id), 0u) << "an old Spot layer stayed";
        // The loop above also passes on an event without layers; this rules that out.
        EXPECT_FALSE(LayersOf(project, 0).empty());
    }
    // Each call raises the revision by one, however many layers it replaces, so three builds add
    // three.
    EXPECT_EQ(project.resultsRevision, revision + 3);
    EXPECT_EQ(project.stableLayerCount.load(), static_cast<int32_t>(project.results.size()));
}

TEST_F(EventBuildFrameTest, ALockedEventIsSkippedByAWholeBuildAndRebuiltWhenNamed) {
    BuildAll();
    project.events[0].locked = true;
    const auto locked = Snapshot(0);
    const auto fill = Snapshot(1);
    clock.Set(5000);
    BuildAll();
    ExpectSame(locked, Snapshot(0));
    // The Fill is not locked, so its new ids show that the build did run and passed over the Spot
    // alone.
    for (const LayerResult* l : LayersOf(project, 1)) EXPECT_EQ(fill.count(l->id), 0u);
    // Naming the event by its index overrides the lock for this one call; the lock itself stays
    // set, as the last check shows.
    BuildEvent(project, library, 0, -1.0f, -1.0f, false, false, 0);
    for (const LayerResult* l : LayersOf(project, 0)) EXPECT_EQ(locked.count(l->id), 0u);
    EXPECT_FALSE(LayersOf(project, 0).empty());
    EXPECT_TRUE(project.events[0].locked);
}

TEST_F(EventBuildFrameTest, ARangeBuildsOnlyTheEventsOverlappingIt) {
    BuildAll();
    const auto spot = Snapshot(0);
    const auto fill = Snapshot(1);
    const auto scatter = Snapshot(2);
    clock.Set(6000);
    BuildEvent(project, library, -1, 2.2f, 2.5f, false, false, 0);  // the Fill (0..4) and the Scatter (2..3)
    // The Spot ends at 2.0 s, 0.2 s before the range begins, so its layers keep their ids and
    // values.
    ExpectSame(spot, Snapshot(0));
    for (const LayerResult* l : LayersOf(project, 1)) EXPECT_EQ(fill.count(l->id), 0u);
    for (const LayerResult* l : LayersOf(project, 2)) EXPECT_EQ(scatter.count(l->id), 0u);
}

TEST_F(EventBuildFrameTest, AfterEveryBuildFadesFitOrderHoldsAndGainsFollowTheOrdinal) {
    for (uint32_t seconds = 100; seconds < 110; ++seconds) {
        clock.Set(seconds);
        // Clock 100 is even, so a whole build comes first and the single builds find layers in
        // place. The odd clocks 101, 103, 105, 107 and 109 then rebuild events 2, 1, 0, 2 and 1.
        if (seconds % 2 == 0) {
            BuildAll();
        } else {
            BuildEvent(project, library, static_cast<int32_t>(seconds % 3), -1.0f, -1.0f, false, false, 0);
        }
        for (std::size_t i = 0; i < project.results.size(); ++i) {
            const LayerResult& l = project.results[i];
            EXPECT_LE(l.fadeIn + l.fadeOut, 0.9f * l.duration + 1e-5f) << l.name;
            EXPECT_GE(l.fadeIn, 0.0f);
            EXPECT_GE(l.fadeOut, 0.0f);
            if (i > 0) {
                EXPECT_LE(project.results[i - 1].startTime, l.startTime);
            }
            // These events ask for no pitch shift of their own, so the variation has to be the
            // layer's whole shift.
            EXPECT_EQ(l.pitchShift, l.pitchVarShift);
            EXPECT_EQ(l.group, EventGroupIndex(project.events[static_cast<std::size_t>(l.eventIdx)]));
        }
        // Gains go by the order in which layers were made, not by their start times, hence the
        // sort by id.
        const auto spot = LayersInBuildOrder(project, 0);
        ASSERT_GE(spot.size(), 2u);
        EXPECT_FLOAT_EQ(spot[0]->layerGain, 1.0f);
        // The Spot gain is 1 / (1 + 0.3 * ordinal): 1 for the first layer and about 0.77 for the
        // second.
        EXPECT_FLOAT_EQ(spot[1]->layerGain, 1.0f / 1.3f);
        const auto fill = LayersInBuildOrder(project, 1);
        ASSERT_EQ(fill.size(), 5u);
        // The Fill falls off more slowly, by 0.12 for each ordinal: the fourth layer has ordinal
        // 3, and 1 / (1 + 0.12 * 3) is 1 / 1.36, about 0.74.
        EXPECT_FLOAT_EQ(fill[3]->layerGain, 1.0f / 1.36f);
        // Scatter hits cycle through the event's eight ordinals.
        const auto hits = LayersInBuildOrder(project, 2);
        for (std::size_t h = 0; h < hits.size(); ++h) {
            // Hit 7 gets 1 / 3.1, about 0.32, and hit 8 starts again at ordinal 0 with a gain of
            // 1.
            EXPECT_FLOAT_EQ(hits[h]->layerGain, 1.0f / (1.0f + 0.3f * static_cast<float>(h % 8))) << h;
        }
        EXPECT_TRUE(project.hasResults);
    }
}

// Spot layers whose sound sets in 0.3 s late start 0.12 s before their event: at 0 s, before the timeline.
TEST(EventBuildTracksTest, LayersStartingBeforeZeroTakeTracksLikeAnyOther) {
    ClearSegmentMeasureCache();
    FixedBuildClock clock;
    TempDir dir;
    LibraryManager library;
    AddLibrary(library, "main", {WriteLateHit(dir.path(), "late_a", 0.3), WriteLateHit(dir.path(), "late_b", 0.3),
                                 WriteLateHit(dir.path(), "late_c", 0.3)});
    // Both modes have to give the same tracks, each on a new project so that the first pass leaves
    // nothing behind for the second.
    for (const bool budget : {false, true}) {
        SCOPED_TRACE(budget ? "budget" : "no budget");
        Project project;
        project.budgetMode = budget;
        project.events.push_back(FlatEvent(kKindSpot, 0.0f, 1.0f, 0.5f, 0.6f));
        BuildEvent(project, library, -1, -1.0f, -1.0f, false, true, 0);
        ASSERT_EQ(project.results.size(), 3u);
        // Layers that share a track fall together in the set, so a size of three means that no two
        // of them do.
        std::set<int32_t> tracks;
        for (const LayerResult& l : project.results) {
            EXPECT_NEAR(l.startTime, -0.12f, 1e-4f);
            EXPECT_FALSE(l.budgetMuted);
            EXPECT_GE(l.groupTrack, 0);
            tracks.insert(l.track);
        }
        EXPECT_EQ(tracks.size(), 3u);  // three overlapping layers, three tracks
        // The group's own count has to agree with the tracks found on the layers.
        EXPECT_EQ(project.trackGroups[kGroupFxA].usedTracks, 3);
    }
}

TEST(EventBuildPlaceholderTest, AnEmptyLibraryGivesSketchLayersOfEachKind) {
    FixedBuildClock clock;
    // No library is added, so the build has no candidates at all and falls back to sketch layers.
    LibraryManager library;
    Project project;
    project.events.push_back(FlatEvent(kKindSpot, 1.0f, 1.0f, 0.5f, 0.6f));
    project.events.push_back(FlatEvent(kKindFill, 0.0f, 4.0f, 0.5f, 0.6f));
    project.events.push_back(FlatEvent(kKindScatter, 2.0f, 0.5f, 0.5f, 1.0f));
    // Pins are ignored without candidates.
    project.events[0].pinnedFiles = {"/elsewhere/pin.wav"};
    // The pinned path and the flag are both set, so the event plainly has a pin that the build
    // must pass over.
    project.events[0].hasPins = true;
    BuildEvent(project, library, -1, -1.0f, -1.0f, false, false, 0);
    // The names stand in the order of the events, so that one index serves both.
    const char* names[] = {"[Sketch] Spot", "[Sketch] Fill", "[Sketch] Scatter"};
    for (int32_t e = 0; e < 3; ++e) {
        SCOPED_TRACE(names[e]);
        const auto layers = LayersOf(project, e);
        ASSERT_FALSE(layers.empty());
        for (const LayerResult* l : layers) {
            EXPECT_EQ(l->name, names[e]);
            EXPECT_TRUE(l->placeholder);
            EXPECT_TRUE(l->filepath.empty());
        }
    }
    EXPECT_EQ(LayersOf(project, 0).size(), 3u);  // peak 0.6: three Spot layers, none of them the pin
}

TEST(EventBuildPlaceholderTest, NoMatchLayersForFillAndScatterWhenScoringKeepsNothing) {
    FixedBuildClock clock;
    // A required keyword no file has: Fill and Scatter keep a "(no match)" layer, the Spot search drops
    // the keywords from its third level on and still finds sounds. Every file banned: no Spot layer.
    for (const bool banAll : {false, true}) {
        SCOPED_TRACE(banAll ? "all banned" : "keyword missing");
        LibraryManager library;
        AddLibrary(library, "main", SpreadFiles("snd", 4));
        Project project;
        project.events.push_back(FlatEvent(kKindSpot, 1.0f, 1.0f, 0.5f, 0.6f));
        project.events.push_back(FlatEvent(kKindFill, 0.0f, 4.0f, 0.5f, 0.6f));
        project.events.push_back(FlatEvent(kKindScatter, 2.0f, 0.5f, 0.5f, 1.0f));
        if (banAll) {
            // Bans each file of the only library by its path, which leaves even the widest Spot
            // search with nothing to pick.
            for (const LibraryFile& f : library.libraries[0].files) {
                project.bannedFiles.push_back(f.path);
                // One empty id for each path keeps the two ban lists the same length, entry for
                // entry.
                project.bannedFileIds.emplace_back();
            }
        } else {
            for (Event& e : project.events) e.keywords.Set("+thunderclap");
        }
        BuildEvent(project, library, -1, -1.0f, -1.0f, false, false, 0);
        // The two cases part here: a keyword without a match still leaves the Spot its three
        // layers, while banning every file leaves it none, not even a "(no match)" layer.
        EXPECT_EQ(LayersOf(project, 0).size(), banAll ? 0u : 3u);
        for (int32_t e : {1, 2}) {
            const auto layers = LayersOf(project, e);
            ASSERT_FALSE(layers.empty());
            for (const LayerResult* l : layers) {
                EXPECT_EQ(l->name, "(no match)");
                EXPECT_TRUE(l->filepath.empty());
                // The flag tells the two kinds of layer without a file apart: it is set for the
                // sketches of an empty library and stays false where files exist but none was
                // kept.
                EXPECT_FALSE(l->placeholder);
            }
        }
    }
}

}  // namespace
