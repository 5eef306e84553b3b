// Event builds over a library folder that sox wrote and the library scan analysed: onsets on the event
// time, takes drawn apart, a bed spanning its event, hits inside theirs; and the determinism of a build
// (the same project, library and clock give the same project file; a salt or another clock do not).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "EventBuildFixtures.h"
#include "SoxLibrary.h"
#include "audio/SoundMeasures.h"
#include "library/LibraryScan.h"
#include "model/AudioCollection.h"
#include "model/ProjectFile.h"
#include "builder/SourceSegmentChoice.h"
#include "support/TempDir.h"

using namespace event_build_test;

namespace {

// Builds events over files that sox wrote and the scan analysed, then reads the layers back out of
// project.results. A test adds events, sets the clock, calls BuildEvent and only then collects
// layers with LayersOf, whose pointers lead into project.results and so have to be taken again
// after a build. The clock is an input of the build just like the library and the salt, so a test
// that sweeps clocks samples many different builds. The determinism tests start each build from
// one stored project file, which keeps the result of one build from reaching the next.
class EventBuildRealFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sox_library::SoxAvailable()) GTEST_SKIP() << "sox (Debian package sox) is not installed";
        ClearSegmentMeasureCache();
        // A fatal failure inside the helper returns from the helper alone. The macro carries it
        // up, so that SetUp stops here and no test body runs on a half-made library.
        ASSERT_NO_FATAL_FAILURE(sox_library::WriteAndScanOnce(library));
    }

    // Finds a file by its stem across the libraries; the first match wins. The reference points
    // into the fixture's library, so it holds only while the file lists stay unchanged.
    const LibraryFile& File(const std::string& stem) const {
        for (const LibraryIndex& lib : library.libraries) {
            for (const LibraryFile& f : lib.files) {
                if (f.stem == stem) return f;
            }
        }
        ADD_FAILURE() << "no file " << stem;
        // ASSERT macros need a void function, so a missing stem is recorded as a failure and the
        // first file stands in to let the test go on. This needs a first library with at least one
        // file.
        return library.libraries[0].files[0];
    }

    // Appends an event with a flat weight of 0.5 and returns its index, the same number that
    // BuildEvent takes and that a layer holds in eventIdx.
    int32_t Add(Project& project, int32_t kind, float time, float duration, float intensity, const char* keywords) {
        project.events.push_back(FlatEvent(kind, time, duration, 0.5f, intensity));
        project.events.back().keywords.Set(keywords);
        return static_cast<int32_t>(project.events.size()) - 1;
    }

    TempDir dir;
    FixedBuildClock clock;
    LibraryManager library;
};

TEST_F(EventBuildRealFilesTest, ADoorSlamsOnItsEventTime) {
    Project project;
    const int32_t e = Add(project, kKindSpot, 2.0f, 1.5f, 0.1f, "+door");
    // Five clocks give five builds of the same event. Each replaces the layer of the build before,
    // so the count stays at one instead of growing.
    for (uint32_t seconds = 10; seconds < 15; ++seconds) {
        clock.Set(seconds);
        BuildEvent(project, library, e, -1.0f, -1.0f, false, false, 0);
        const auto layers = LayersOf(project, e);
        ASSERT_EQ(layers.size(), 1u);
        const LayerResult& l = *layers[0];
        EXPECT_EQ(l.name, "door_slam_01");
        EXPECT_NEAR(l.audioSyncOffset, 0.05f, 0.003f);  // the burst's onset
        // The layer starts early by its onset: with the burst 0.05 s into the file it begins at
        // about 1.95 s, and 1.95 + 0.05 is the event time. The tolerance is one sample at 48 kHz.
        EXPECT_NEAR(l.startTime + l.audioSyncOffset, 2.0f, 1.0f / 48000.0f);
        EXPECT_EQ(l.sourceOffset, 0.0f);
        EXPECT_NEAR(l.duration, File("door_slam_01").duration, 1e-4f);
    }
}

TEST_F(EventBuildRealFilesTest, AThreeLayerSpotOfOneTakesFileUsesThreeTakes) {
    Project project;
    const int32_t e = Add(project, kKindSpot, 1.0f, 0.3f, 0.6f, "+debris");
    project.events[0].libFilter.Set("takes");
    const std::vector<SoundSegment> takes = FindSoundSegments(File("debris_clicks_takes"), 1.2f, 0.05f);
    // The loops below index takes 0 to 2, so the count has to be exact before any build runs.
    ASSERT_EQ(takes.size(), 3u);
    int allThree = 0;
    constexpr int kClocks = 30;
    for (int k = 0; k < kClocks; ++k) {
        clock.Set(2000u + static_cast<uint32_t>(k) * 13u);
        BuildEvent(project, library, e, -1.0f, -1.0f, false, true, 0);
        const auto layers = LayersOf(project, e);
        ASSERT_EQ(layers.size(), 3u);
        std::set<int> used;
        for (const LayerResult* l : layers) {
            EXPECT_EQ(l->name, "debris_clicks_takes");
            // The place in the source file where the layer's sync point lies: the start of the
            // stretch plus the onset within it.
            const float at = l->sourceOffset + l->audioSyncOffset;
            for (int t = 0; t < 3; ++t) {
                // A take counts as used when the point falls between 0.13 s before its start and
                // its end. For a take that starts at 0.50 s, a point at 0.40 s counts and one at
                // 0.30 s does not. The set holds a take once, however many layers land on it.
                if (at >= takes[static_cast<size_t>(t)].start - 0.13f && at <= takes[static_cast<size_t>(t)].end) used.insert(t);
            }
        }
        if (used.size() == 3u) ++allThree;
    }
    // 30 * 9 / 10 is 27 in whole numbers, so up to three of the thirty clocks may fall short of
    // three different takes.
    EXPECT_GE(allThree, kClocks * 9 / 10);
}

TEST_F(EventBuildRealFilesTest, AWindBedSpansItsEventAndDebrisHitsStayInTheirs) {
    Project project;
    const int32_t wind = Add(project, kKindFill, 0.5f, 6.0f, 0.5f, "+wind");
    const int32_t debris = Add(project, kKindScatter, 3.0f, 1.5f, 0.9f, "+debris");
    // Event -1 with a range of -1 to -1 builds the whole project, here both events in one call.
    BuildEvent(project, library, -1, -1.0f, -1.0f, false, false, 0);
    const auto bed = LayersOf(project, wind);
    ASSERT_FALSE(bed.empty());
    int windLayers = 0;
    for (const LayerResult* l : bed) {
        EXPECT_EQ(l->startTime, 0.5f);
        EXPECT_GE(l->duration, 6.0f);
        // The bed may mix in other files, so only layers of this one are held to its source length
        // of 8 s, which is longer than the 6 s event. The count keeps the check from passing with
        // no wind layer at all.
        if (l->name == "wind_room_tone_bg") {
            ++windLayers;
            EXPECT_NEAR(l->sourceDuration, 8.0f, 1e-3f);
        }
    }
    EXPECT_GE(windLayers, 1);
    const auto hits = LayersOf(project, debris);
    ASSERT_GT(hits.size(), 10u);
    for (const LayerResult* h : hits) {
        EXPECT_EQ(h->name, "debris_clicks_takes");
        EXPECT_GE(h->startTime, 3.0f);
        // Hits start within the first 98% of the event: 3.0 + 0.98 * 1.5 = 4.47 s at the latest.
        EXPECT_LE(h->startTime, 3.0f + 0.98f * 1.5f + 1e-4f);
        // A hit may ring on past the event's end at 4.5 s, but by no more than 0.68 s, so to 5.18
        // s.
        EXPECT_LE(h->startTime + h->duration, 4.5f + 0.68f);
        EXPECT_LE(h->sourceOffset + h->sourceDuration, 1.2f + 1e-4f);
    }
}

TEST_F(EventBuildRealFilesTest, AWhooshSwellsInsideItsBloom) {
    Project project;
    const int32_t e = Add(project, kKindBloom, 4.0f, 3.0f, 0.8f, "+whoosh");
    for (uint32_t seconds = 30; seconds < 35; ++seconds) {
        clock.Set(seconds);
        BuildEvent(project, library, e, -1.0f, -1.0f, false, true, 0);
        // Build order matters here: the first layer made has to be the whoosh at the event's
        // start, and project.results, sorted by start time, does not tell which of several layers
        // starting at 4.0 s came first.
        const auto layers = LayersInBuildOrder(project, e);
        ASSERT_FALSE(layers.empty());
        EXPECT_EQ(layers[0]->startTime, 4.0f);
        EXPECT_EQ(layers[0]->name, "whoosh_swell_01");
        for (const LayerResult* l : layers) {
            EXPECT_GE(l->startTime, 4.0f);
            EXPECT_LE(l->startTime + l->duration, 7.0f + 0.8f + 1e-4f);  // the event and its ring-out
        }
    }
    // A 2 s stretch for a curve that peaks in its middle holds the swell's peak in its middle half.
    Curve256 raised;
    RaisedCosineCurve(raised, 0.5f, 0.0f, 1.0f);
    uint32_t seed = 9;
    const SegmentChoice choice =
        ChooseSourceSegment(File("whoosh_swell_01"), 2.0f, kKindBloom, seed, &raised, 1.0f, 0.5f, nullptr, nullptr);
    // 7.0 is the swell's peak in the file's own time, so 7.0 - offset is its place within the
    // stretch. For a length of 2 s that place has to lie from 0.5 to 1.5 s, which means an offset
    // from 5.5 to 6.5 s. The bounds use the length that was chosen, not the one asked for.
    EXPECT_GE(7.0f - choice.offset, 0.25f * choice.length);
    EXPECT_LE(7.0f - choice.offset, 0.75f * choice.length);
}

TEST_F(EventBuildRealFilesTest, AnAlloyDoorSlamIsNamedAndItsSourcesAreSavedWithTheirReferences) {
    Project project;
    const int32_t e = Add(project, kKindSpot, 2.0f, 1.0f, 0.1f, "door slam");
    project.events[0].alloy = true;
    BuildEvent(project, library, e, -1.0f, -1.0f, false, false, 0);
    ASSERT_EQ(LayersOf(project, e).size(), 1u);
    // An alloy layer gets a name of its own in place of the file's stem, while filepath still
    // leads to the library file.
    EXPECT_EQ(LayersOf(project, e)[0]->name, "AMBExt_Door Slam_01");
    EXPECT_EQ(LayersOf(project, e)[0]->filepath, File("door_slam_01").path);
    // Without keywords more of the small library scores for the three sources.
    project.events[0].keywords.Set("");
    BuildEvent(project, library, e, -1.0f, -1.0f, false, false, 0);
    const auto layers = LayersOf(project, e);
    ASSERT_EQ(layers.size(), 1u);
    const LayerResult& l = *layers[0];
    EXPECT_EQ(l.procMode, 3);
    ProjectSaveContext context;
    context.project = &project;
    const std::string text = BuildProjectFileText(dir.path() + "/alloy.qvproj", context, CollectedPathMap());
    // A source slot stays empty when no unused file scores for it; this small library fills at least one.
    int filled = 0;
    for (const AlloySource* s : {&l.alloyMid, &l.alloyHigh, &l.alloyEnv}) {
        if (s->filepath.empty()) continue;
        ++filled;
        EXPECT_TRUE(std::filesystem::exists(s->filepath)) << s->filepath;
        EXPECT_NE(text.find(s->filepath), std::string::npos);
        const std::string stem = std::filesystem::path(s->filepath).stem().string();
        // The saved id has to be that of the library file with the same stem, so that path and id
        // agree on one file.
        EXPECT_EQ(s->fileId, File(stem).fileId);
        if (!s->fileId.empty()) {
            // Once with the source and once among the file references.
            size_t count = 0;
            for (size_t at = text.find(s->fileId); at != std::string::npos; at = text.find(s->fileId, at + 1)) ++count;
            EXPECT_GE(count, 2u) << s->fileId;
        }
    }
    EXPECT_GE(filled, 1);
    // All three keys are looked for although only one slot has to be filled, so empty slots must
    // appear in the file too.
    for (const char* key : {"\"alloyMid\"", "\"alloyHigh\"", "\"alloyEnv\""}) EXPECT_NE(text.find(key), std::string::npos) << key;
    EXPECT_TRUE(std::filesystem::exists(l.filepath));
}

// A project of every kind the build makes layers for, stored and read back as a designer's file.
class EventBuildDeterminismTest : public EventBuildRealFilesTest {
protected:
    // Stores eight events in a file that the builds then read. The tests go by their indices: 0
    // Spot, 1 Fill, 2 Scatter, 3 hero Spot, 4 Bloom, 5 Contour, 6 alloy Spot, 7 alloy Bloom.
    void SetUp() override {
        EventBuildRealFilesTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function only, so without this check the
        // set-up would carry on after a skip.
        if (IsSkipped()) return;
        Project source;
        Add(source, kKindSpot, 1.0f, 1.0f, 1.0f, "door");
        source.events[0].spread = 1.0f;
        source.events[0].pitchVariation = 0.2f;
        Add(source, kKindFill, 0.0f, 6.0f, 0.5f, "");
        Add(source, kKindScatter, 2.0f, 1.0f, 0.8f, "");
        Add(source, kKindSpot, 4.0f, 0.5f, 0.5f, "");
        source.events[3].hero = true;
        Add(source, kKindBloom, 6.0f, 3.0f, 0.9f, "");
        Add(source, kKindContour, 7.0f, 2.0f, 0.6f, "rain");
        source.events[5].spread = 1.0f;
        Add(source, kKindSpot, 9.0f, 1.0f, 0.6f, "door");
        source.events[6].alloy = true;
        Add(source, kKindBloom, 10.0f, 3.0f, 0.8f, "");
        source.events[7].alloy = true;
        // The one event whose weight is not flat: it climbs from 0.1 at index 0 to 0.1 + 0.6 = 0.7
        // at index 255.
        for (int i = 0; i < 256; ++i) source.events[7].weight[static_cast<size_t>(i)] = 0.1f + 0.6f * static_cast<float>(i) / 255.0f;
        path = dir.path() + "/source.qvproj";
        ASSERT_TRUE(WriteProjectFile(path, Context(source)));
    }

    // The context holds a pointer, not a copy, so the project has to outlive it.
    static ProjectSaveContext Context(const Project& project) {
        ProjectSaveContext context;
        context.project = &project;
        return context;
    }

    // The project file text of a fresh project read from the source and built once.
    std::string BuildFresh(uint32_t seconds, uint32_t salt) {
        Project project;
        EXPECT_TRUE(ReadProjectFile(path, project).ok);
        clock.Set(seconds);
        BuildEvent(project, library, -1, -1.0f, -1.0f, false, false, salt);
        // Two builds without any layers would give equal texts and prove nothing.
        EXPECT_FALSE(project.results.empty());
        // The same file name goes in on each call, so the path cannot be what makes two texts
        // differ.
        return BuildProjectFileText(dir.path() + "/built.qvproj", Context(project), CollectedPathMap());
    }

    std::string path;
};

TEST_F(EventBuildDeterminismTest, TheSameInputsGiveTheSameProjectFile) {
    const std::string first = BuildFresh(123456u, 0);
    const std::string second = BuildFresh(123456u, 0);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, BuildFresh(123456u, 1));
    // Another clock gives another build (each clock's build is itself fixed, so three are enough to tell).
    std::set<std::string> texts;
    for (uint32_t k = 0; k < 3; ++k) texts.insert(BuildFresh(1000u + k, 0));
    // Two of the three clocks may happen to agree; the check fails only when all three texts are
    // the same.
    EXPECT_GE(texts.size(), 2u);
}

TEST_F(EventBuildDeterminismTest, BuildsOverFiftyClocksKeepTheirBounds) {
    for (uint32_t k = 0; k < 50; ++k) {
        SCOPED_TRACE(k);
        Project project;
        ASSERT_TRUE(ReadProjectFile(path, project).ok);
        clock.Set(77u + k * 1009u);
        BuildEvent(project, library, -1, -1.0f, -1.0f, false, true, 0);
        const size_t spot = LayersOf(project, 0).size();
        EXPECT_GE(spot, 1u);
        EXPECT_LE(spot, 5u);
        EXPECT_EQ(LayersOf(project, 1).size(), 3u);
        EXPECT_LE(LayersOf(project, 2).size(), 96u);
        EXPECT_LE(LayersOf(project, 3).size(), 5u);
        for (int32_t e : {4, 5}) {
            EXPECT_GE(LayersOf(project, e).size(), 1u);
            EXPECT_LE(LayersOf(project, e).size(), 32u);
            for (const LayerResult* l : LayersOf(project, e)) {
                for (float g : l->intGain) EXPECT_GE(g, 0.03f);
            }
        }
        // The first two Spot layers come from the first search levels, which never repeat a file.
        for (int32_t e : {0, 3}) {
            const auto spotLayers = LayersInBuildOrder(project, e);
            // Some clocks leave a Spot with fewer than two layers, and then there is no pair to
            // compare.
            if (spotLayers.size() >= 2) {
                EXPECT_NE(spotLayers[0]->filepath, spotLayers[1]->filepath);
            }
        }
        for (size_t i = 0; i < project.results.size(); ++i) {
            const LayerResult& l = project.results[i];
            // The two fades together take at most nine tenths of a layer, so a 1 s layer keeps at
            // least 0.1 s between them.
            EXPECT_LE(l.fadeIn + l.fadeOut, 0.9f * l.duration + 1e-5f);
            if (i > 0) {
                EXPECT_LE(project.results[i - 1].startTime, l.startTime);
            }
        }
    }
}

}  // namespace
