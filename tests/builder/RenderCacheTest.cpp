// Render-cache upkeep, track assignment and the layers of Clip and Bed events, on the process-wide
// project and engine with real sound files.

#include "builder/RenderCache.h"

#include <gtest/gtest.h>

#include "library/FileIdentity.h"
#include "model/EditingFixtures.h"
#include "model/EventOps.h"
#include "model/ProjectFileFixtures.h"
#include "support/TempDir.h"

using namespace editing_test;

namespace {

class RenderCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEditingState(); }
    void TearDown() override { ResetEditingState(); }

    // `events` Spots with one layer each, all rendered.
    void BuildRendered(int events) {
        for (int e = 0; e < events; ++e) {
            AddSpot(p, static_cast<float>(e));
            p.results.push_back(MakeLayer(e, static_cast<float>(e), "e" + std::to_string(e)));
        }
        for (int e = 0; e < events; ++e) RerenderEvent(e);
    }

    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

std::vector<int32_t> BlockEvents(const AudioEngine& engine) {
    std::vector<int32_t> events;
    for (const RenderBlock& b : engine.blocks) events.push_back(b.eventIndex);
    return events;
}

}  // namespace

TEST_F(RenderCacheTest, RerenderedEventHasOneBlockPerLayerAndPassesTheCheck) {
    BuildRendered(3);
    p.results.push_back(MakeLayer(1, 1.5f, "second"));
    RerenderEvent(1);
    EXPECT_EQ(BlockEvents(engine), (std::vector<int32_t>{0, 2, 1, 1}));  // re-rendered blocks go last
    EXPECT_EQ(engine.blockCount.load(), 4);
    EXPECT_TRUE(engine.blocksReady.load());
    EXPECT_TRUE(CheckRenderCacheIntegrity());
    EXPECT_FALSE(GetAppState().busyJob.renderCacheStale.load());
}

TEST_F(RenderCacheTest, DroppingEventsRenumbersTheRest) {
    BuildRendered(8);
    for (int e = 0; e < 8; ++e) {
        engine.blocks[static_cast<size_t>(e)].eventCurve = MakeEventCurve(p.events[static_cast<size_t>(e)].intensity);
        engine.blocks[static_cast<size_t>(e)].eventCurveCount = 256;
    }
    p.events[3].intensity.fill(0.25f);  // the curve event 3 has, followed into its new index
    engine.blockFadeIns.resize(3);      // an older, shorter fade list
    RemoveEvents(p, {2, 5});
    DropEventsFromRenderCache({2, 5}, 8);
    EXPECT_EQ(BlockEvents(engine), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_FLOAT_EQ((*engine.blocks[2].eventCurve)[0], 0.25f);
    EXPECT_EQ(engine.blockFadeIns.size(), 3u);
    EXPECT_FLOAT_EQ(engine.blockFadeIns[2], 0.04f);  // entry 2 is old block 3's, which had none
    for (size_t k = 0; k < engine.blocks.size(); ++k) {
        const RenderBlock& b = engine.blocks[k];
        EXPECT_EQ(b.resultKey, static_cast<uint32_t>(p.results[static_cast<size_t>(b.resultIndex)].id));
    }
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

TEST_F(RenderCacheTest, IntegrityFailuresRaiseTheRebuildFlag) {
    BuildRendered(3);
    p.results.push_back(MakeLayer(2, 0.0f, "no block"));
    p.results.push_back(MakeLayer(2, 0.0f, "no block either"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CheckRenderCacheIntegrity());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Cache] 2 orphaned results, deferring rebuild\n");
    EXPECT_TRUE(GetAppState().busyJob.renderCacheStale.exchange(false));

    p.results.pop_back();
    p.results.pop_back();
    p.results.erase(p.results.begin() + 1);  // block 1's layer is gone
    RelinkRenderBlocks();
    EXPECT_EQ(engine.blocks[1].resultIndex, -1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CheckRenderCacheIntegrity());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Cache] Integrity check failed at block 1, deferring rebuild\n");
    EXPECT_TRUE(GetAppState().busyJob.renderCacheStale.load());
}

TEST_F(RenderCacheTest, SyncAfterUndoRefreshesKeptBlocksAndRendersNewLayers) {
    BuildRendered(4);
    PushUndo();
    p.results[1].startTime = 9.0f;
    p.results.push_back(MakeLayer(3, 3.5f, "added"));
    RerenderEvent(1);
    RerenderEvent(3);
    Undo();  // back to four layers at their old times
    SyncRenderCacheWithResults();
    ASSERT_EQ(engine.blocks.size(), 4u);
    for (const RenderBlock& b : engine.blocks) {
        const LayerResult& layer = p.results[static_cast<size_t>(b.resultIndex)];
        EXPECT_EQ(b.resultKey, static_cast<uint32_t>(layer.id));
        EXPECT_FLOAT_EQ(b.start, layer.startTime);
    }
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

TEST_F(RenderCacheTest, BedLayersFollowTheFileList) {
    TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir / ("bed" + std::to_string(i) + ".wav"));
        pfile_test::WriteWav(files.back(), pfile_test::UniqueSeed());
    }
    p.fps = 25.0f;
    const int32_t bed = AddEvent(p, 5.0f, kKindBed, 0.3f);
    p.events[0].duration = 10.0f;
    p.events[0].pinnedFiles = files;
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 3u);
    for (const LayerResult& l : p.results) {
        EXPECT_NEAR(l.duration, 10.04f, 1e-4);
        EXPECT_NEAR(l.fadeIn, 0.04f, 1e-6);
        EXPECT_EQ(l.procMode, 1);
    }
    EXPECT_FALSE(LoadBedEventResults(p, bed));  // unchanged

    const int32_t id0 = p.results[0].id;
    const int32_t id2 = p.results[2].id;
    p.results[0].userVolume = 0.5f;
    p.events[0].pinnedFiles = {files[2], files[0]};  // the second file removed, the others swapped
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 2u);
    EXPECT_EQ(p.results[0].id, id2);
    EXPECT_EQ(p.results[1].id, id0);
    EXPECT_FLOAT_EQ(p.results[1].userVolume, 0.5f);

    p.events[0].sceneLink = 0;
    p.events[0].sceneCrossfade = 12;
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    EXPECT_NEAR(p.results[0].duration, 10.48f, 1e-4);
    EXPECT_NEAR(p.results[0].fadeOut, 0.48f, 1e-5);
}

TEST_F(RenderCacheTest, ClipLayerTakesTheFileSpanAndKeepsTheUsersSettings) {
    TempDir dir;
    const std::string path = dir / "hit.wav";
    pfile_test::WriteWav(path, pfile_test::UniqueSeed(), 48000);  // just over one second
    const int32_t clip = AddEvent(p, 2.0f, kKindClip, 0.3f);
    ASSERT_TRUE(SetEventPinnedFile(p.events[0], path, nullptr));
    ASSERT_TRUE(LoadClipEventResult(p, clip));
    ASSERT_EQ(p.results.size(), 1u);
    EXPECT_GT(p.results[0].duration, 1.0f);
    EXPECT_NEAR(p.results[0].fadeIn, 0.01f, 1e-6);
    EXPECT_TRUE(p.results[0].hasIntGain);
    p.results[0].userVolume = 0.3f;
    p.results[0].muted = true;
    p.results[0].layerGain = 0.7f;
    const int32_t id = p.results[0].id;
    p.events[0].clipSourceOffset = 5.0f;  // beyond the end of the file
    ASSERT_TRUE(LoadClipEventResult(p, clip));
    ASSERT_EQ(p.results.size(), 1u);
    EXPECT_EQ(p.results[0].id, id) << "a reloaded Clip keeps its layer's id";
    EXPECT_FLOAT_EQ(p.results[0].layerGain, 0.7f);
    EXPECT_FLOAT_EQ(p.results[0].duration, 0.0f);
    EXPECT_FLOAT_EQ(p.results[0].fadeIn, 0.0f);
    EXPECT_FLOAT_EQ(p.results[0].userVolume, 0.3f);

    ASSERT_TRUE(SetEventPinnedFile(p.events[0], dir / "gone.wav", nullptr));
    ASSERT_TRUE(LoadClipEventResult(p, clip));
    EXPECT_EQ(p.results[0].name, "[Missing] gone.wav");
    EXPECT_TRUE(p.results[0].placeholder);
    AddSpot(p, 1.0f);
    EXPECT_FALSE(LoadClipEventResult(p, 1));
}

TEST_F(RenderCacheTest, ClipNearTheProjectEndIsLimitedToTheProject) {
    TempDir dir;
    const std::string path = dir / "long.wav";
    pfile_test::WriteWav(path, pfile_test::UniqueSeed(), 96000);  // two seconds
    p.totalDuration = 30.0f;
    const int32_t clip = AddEvent(p, 29.995f, kKindClip, 0.3f);
    ASSERT_TRUE(SetEventPinnedFile(p.events[0], path, nullptr));
    ASSERT_TRUE(LoadClipEventResult(p, clip));
    ASSERT_EQ(p.results.size(), 1u);
    EXPECT_NEAR(p.results[0].sourceDuration, 0.01f, 1e-6);
    EXPECT_NEAR(p.results[0].duration, 0.01f, 1e-6);
}

TEST_F(RenderCacheTest, BedEditsKeepTheOtherLayersAndTheirSettings) {
    TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir / ("bed" + std::to_string(i) + ".wav"));
        pfile_test::WriteWav(files.back(), pfile_test::UniqueSeed());
    }
    p.fps = 25.0f;
    const int32_t bed = AddEvent(p, 5.0f, kKindBed, 0.3f);
    p.events[0].duration = 10.0f;
    p.events[0].pinnedFiles = files;
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 3u);
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i < 3; ++i) {
        ids.push_back(p.results[i].id);
        p.results[i].userVolume = 0.1f * static_cast<float>(i + 1);
        p.results[i].muted = i == 2;
    }

    // Unchanged: false, and the tracks are not assigned again.
    p.results[0].track = 77;
    EXPECT_FALSE(LoadBedEventResults(p, bed));
    EXPECT_EQ(p.results[0].track, 77);

    // Reordered: the same layers in the new order, none created.
    p.events[0].pinnedFiles = {files[1], files[2], files[0]};
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 3u);
    EXPECT_EQ(p.results[0].id, ids[1]);
    EXPECT_EQ(p.results[1].id, ids[2]);
    EXPECT_EQ(p.results[2].id, ids[0]);
    EXPECT_FLOAT_EQ(p.results[1].userVolume, 0.3f);
    EXPECT_TRUE(p.results[1].muted);

    // The second of the three removed: exactly that layer goes.
    p.events[0].pinnedFiles = {files[1], files[0]};
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 2u);
    EXPECT_EQ(p.results[0].id, ids[1]);
    EXPECT_EQ(p.results[1].id, ids[0]);
    EXPECT_FLOAT_EQ(p.results[0].userVolume, 0.2f);
    EXPECT_FLOAT_EQ(p.results[1].userVolume, 0.1f);
    EXPECT_FALSE(p.results[0].muted || p.results[1].muted);
}

// The layers of files their Beds no longer list go in one pass for every Bed, in order; a Bed's listed
// files (by path or by identity), other kinds' layers and layers of no event stay. A second pass finds
// nothing.
TEST_F(RenderCacheTest, UnlistedBedLayersOfEveryBedGoInOnePass) {
    for (int e = 0; e < 3; ++e) AddSpot(p, static_cast<float>(e));
    p.events[0].shape = kKindBed;
    p.events[0].pinnedFiles = {"/sounds/rain.wav"};
    p.events[2].shape = kKindBed;
    p.events[2].pinnedFiles = {"/sounds/old/wind.wav"};
    p.events[2].pinnedFileIds = {"wind-id"};
    const struct {
        int32_t event;
        const char* path;
        const char* id;
        bool kept;
    } layers[] = {
        {0, "/sounds/rain.wav", "", true},     {0, "/sounds/gone.wav", "", false},
        {1, "/sounds/spot.wav", "", true},     {2, "/sounds/new/wind.wav", "wind-id", true},
        {2, "/sounds/rain.wav", "rain-id", false}, {7, "/sounds/stray.wav", "", true},
    };
    std::vector<std::string> expected;
    for (const auto& row : layers) {
        LayerResult layer = MakeLayer(row.event, 0.0f, row.path);
        layer.filepath = row.path;
        layer.fileId = row.id;
        p.results.push_back(layer);
        if (row.kept) expected.push_back(row.path);
    }
    const uint64_t revision = p.resultsRevision;
    ASSERT_TRUE(RemoveUnlistedBedLayers(p));
    std::vector<std::string> left;
    for (const LayerResult& layer : std::as_const(p.results)) left.push_back(layer.filepath);
    EXPECT_EQ(left, expected);
    EXPECT_GT(p.resultsRevision, revision);
    EXPECT_FALSE(RemoveUnlistedBedLayers(p));
    EXPECT_EQ(p.events[2].bedLayerLoop.size(), 1u) << "each Bed's lists are brought to one length";
}
