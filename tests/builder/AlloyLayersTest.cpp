// Alloy layers: how many main layers the weight range gives and at which weights, the four sounds of each
// (with their file ids), extra layers on loud stretches, designed names, "(no match)" and the Alloy
// settings and curves every layer carries.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "EventBuildFixtures.h"
#include "audio/SoundMeasures.h"
#include "builder/EventBuildSteps.h"

using namespace event_build_test;

namespace {

// The fixture gives each test one library, "main", of sixteen one-second "grain" files, and a
// project whose Alloy settings are fixed here so that the tests can find the same values again on
// the built layers.
class AlloyLayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearSegmentMeasureCache();
        std::vector<LibraryFile> files = SpreadFiles("grain", 16, 1.0f);
        // Counting from 10 keeps the number at two digits for all sixteen files, so the ids run
        // from 10 to 25 after the zeros, all equally long and all different.
        for (size_t i = 0; i < files.size(); ++i) files[i].fileId = "00000000000000" + std::to_string(10 + i);
        AddLibrary(library, "main", files);
        project.alloyAlgorithm = 1;
        project.alloyTransferDepth = 0.4f;
        project.alloyFilterBands = 14;
    }

    // The event starts at 1 s and lasts 3 s, with flat intensity and a weight that ramps from
    // `from` to `to`. Equal ends give a constant weight.
    static Event AlloyEvent(int32_t kind, float from, float to, float intensity) {
        Event event = FlatEvent(kind, 1.0f, 3.0f, from, intensity);
        // Dividing by 255, the last index, makes the final point land on `to` itself; the main
        // layers' expected weights depend on both ends being reached.
        for (int i = 0; i < 256; ++i) event.weight[static_cast<size_t>(i)] = from + (to - from) * static_cast<float>(i) / 255.0f;
        event.alloy = true;
        event.alloyMorph = 0.7f;
        return event;
    }

    // Each call replaces the project's only event and drops the earlier results, so use the
    // returned pointers before building again.
    std::vector<const LayerResult*> Build(const Event& event) {
        project.events.assign(1, event);
        project.results.clear();
        BuildEvent(project, library, 0, -1.0f, -1.0f, false, true, 0);
        return LayersInBuildOrder(project, 0);
    }

    FixedBuildClock clock;
    LibraryManager library;
    Project project;
};

TEST_F(AlloyLayersTest, TheWeightRangeSetsTheMainLayers) {
    struct Case {
        float from;
        float to;
        std::vector<float> weights;
    };
    // A range of zero width gives one layer, 0.3 wide gives two at the ends, and 0.5 wide gives
    // three, the middle one at 0.1 + 0.25 = 0.35.
    const Case cases[] = {{0.5f, 0.5f, {0.5f}}, {0.2f, 0.5f, {0.2f, 0.5f}}, {0.1f, 0.6f, {0.1f, 0.35f, 0.6f}}};
    for (const int32_t kind : {kKindSpot, kKindBloom, kKindContour}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << c.from << ".." << c.to);
            const auto layers = Build(AlloyEvent(kind, c.from, c.to, 0.1f));  // too quiet for extra layers
            ASSERT_EQ(layers.size(), c.weights.size());
            for (size_t a = 0; a < layers.size(); ++a) {
                const LayerResult& l = *layers[a];
                EXPECT_NEAR(l.weight, c.weights[a], 1e-5f);
                EXPECT_EQ(l.procMode, 3);
                EXPECT_EQ(l.startTime, 1.0f);
                EXPECT_EQ(l.duration, 3.0f);
                // The layer spans the event's whole 3 s even though the library files last only
                // one second.
                EXPECT_EQ(l.sourceDuration, 3.0f);
                EXPECT_FLOAT_EQ(l.alloyMorph, 0.7f);
                EXPECT_EQ(l.alloyAlgo, 1);
                EXPECT_FLOAT_EQ(l.alloyTransferDepth, 0.4f);
                EXPECT_EQ(l.alloyFilterBands, 14);
                EXPECT_TRUE(l.hasAlloyCurves);
                // Curve A follows the weight ramp, so entries 0 and 31 hold its two ends. Curve B
                // follows the intensity, which is flat, so an entry from the middle serves as
                // well.
                EXPECT_NEAR(l.alloyCurveA[0], c.from, 1e-5f);
                EXPECT_NEAR(l.alloyCurveA[31], c.to, 1e-5f);
                EXPECT_FLOAT_EQ(l.alloyCurveB[15], 0.1f);
                // Both fades together may take at most 85% of the layer, here 2.55 s of 3 s.
                EXPECT_LE(l.fadeIn + l.fadeOut, 0.85f * l.duration + 1e-5f);
            }
        }
    }
}

TEST_F(AlloyLayersTest, EachMainLayerTakesFourSoundsWithTheirIds) {
    // Ten clock settings repeat the check over ten builds, so it does not rest on a single choice
    // of sounds.
    for (uint32_t seconds = 1; seconds <= 10; ++seconds) {
        clock.Set(seconds);
        const auto layers = Build(AlloyEvent(kKindSpot, 0.5f, 0.5f, 0.1f));
        ASSERT_EQ(layers.size(), 1u);
        const LayerResult& l = *layers[0];
        std::set<std::string> paths = {l.filepath};
        for (const AlloySource* s : {&l.alloyMid, &l.alloyHigh, &l.alloyEnv}) {
            ASSERT_FALSE(s->filepath.empty());
            paths.insert(s->filepath);
            // Stays null when the path is not in the library, which the assertion after the loop
            // catches before the pointer is read.
            const LibraryFile* file = nullptr;
            for (const LibraryFile& f : library.libraries[0].files) {
                if (f.path == s->filepath) file = &f;
            }
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(s->fileId, file->fileId);
            EXPECT_EQ(s->name, file->stem);
            // The sources are shorter than the event: taken whole.
            EXPECT_EQ(s->offset, 0.0f);
            EXPECT_EQ(s->duration, 1.0f);
        }
        EXPECT_EQ(paths.size(), 4u);  // the event never repeats a file
        EXPECT_FALSE(l.fileId.empty());
        EXPECT_EQ(l.sourceOffset, 0.0f);
    }
}

TEST_F(AlloyLayersTest, ExtraLayersFollowTheRoomThePinAndTheMainLayersLeave) {
    struct Case {
        float from;
        float to;
        float intensity;
        size_t main;
        size_t extra;
    };
    // layerCount 3 with one pin: X = min(8 - A, 3 - 1 - A).
    const Case cases[] = {{0.5f, 0.5f, 0.5f, 1u, 1u}, {0.2f, 0.5f, 0.5f, 2u, 0u}, {0.1f, 0.6f, 0.5f, 3u, 0u},
                          {0.5f, 0.5f, 0.15f, 1u, 0u}};
    // With A main layers, A = 1 leaves min(7, 1) = 1 extra, A = 2 leaves min(6, 0) = 0, and A = 3
    // gives -1, which counts as none. The last case has room for one, but intensity 0.15 is too
    // quiet.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to << " at " << c.intensity);
        Event event = AlloyEvent(kKindSpot, c.from, c.to, c.intensity);
        event.pinnedFiles = {library.libraries[0].files[5].path};
        event.hasPins = true;
        // The expected counts are worked out from a layer count of 3, so this must hold before
        // they mean anything.
        ASSERT_EQ(EventLayerCount(event, EventMaxLayers(event)), 3);
        const auto layers = Build(event);
        // Build order is the pinned file, then the main layers, then the extra one, hence the
        // checks on the first and last entries.
        ASSERT_EQ(layers.size(), 1u + c.main + c.extra);
        EXPECT_EQ(layers[0]->name, "grain_5");
        for (size_t i = 1; i < layers.size(); ++i) EXPECT_EQ(layers[i]->procMode, 3);
        if (c.extra > 0) {
            const LayerResult& x = *layers.back();
            EXPECT_FALSE(x.hasIntGain);
            EXPECT_FALSE(x.filepath.empty());
            EXPECT_EQ(x.name, "DSGNMisc_grain Designed_02");  // numbered after the main layer
            EXPECT_GE(x.startTime, 1.0f);
            EXPECT_LE(x.startTime + x.duration, 4.0f + 1e-4f);
        }
    }
}

TEST_F(AlloyLayersTest, NamesComeFromTheKeywordsOrTheTwoFirstSounds) {
    Event event = AlloyEvent(kKindSpot, 0.5f, 0.5f, 0.1f);
    event.keywords.Set("door slam");
    auto layers = Build(event);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->name, "AMBExt_Door Slam_01");
    event.keywords.Set("");
    layers = Build(event);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->name, "DSGNMisc_grain Designed_01");  // both sounds' first word is "grain"
}

TEST_F(AlloyLayersTest, ALayerWithNoSoundIsNamedNoMatchAndKept) {
    Event event = AlloyEvent(kKindBloom, 0.5f, 0.5f, 0.9f);
    // No "grain" file matches the required word. Intensity 0.9 is loud, so the single layer also
    // shows that loudness adds nothing here.
    event.keywords.Set("+thunderclap");
    const auto layers = Build(event);
    ASSERT_EQ(layers.size(), 1u);  // and no extra layers either
    EXPECT_EQ(layers[0]->name, "(no match)");
    EXPECT_TRUE(layers[0]->filepath.empty());
    EXPECT_TRUE(layers[0]->alloyMid.filepath.empty());
    // This separates a failed match from the sketch layers made when there is no library at all.
    EXPECT_FALSE(layers[0]->placeholder);
}

TEST_F(AlloyLayersTest, WithoutALibraryTheLayersAreSketches) {
    library.libraries.clear();
    const auto layers = Build(AlloyEvent(kKindContour, 0.1f, 0.6f, 0.9f));
    // The count still comes from the weight range, 0.1 to 0.6 giving three, and the loud event
    // gets no extra layers.
    ASSERT_EQ(layers.size(), 3u);
    for (const LayerResult* l : layers) {
        EXPECT_EQ(l->name, "[Sketch] Alloy");
        EXPECT_TRUE(l->placeholder);
        EXPECT_EQ(l->procMode, 3);
    }
}

TEST_F(AlloyLayersTest, TheAlloyFlagLeavesFillAndScatterAlone) {
    for (const int32_t kind : {kKindFill, kKindScatter}) {
        Event event = AlloyEvent(kind, 0.5f, 0.5f, 0.8f);
        for (const LayerResult* l : Build(event)) EXPECT_NE(l->procMode, 3);
    }
}

}  // namespace
