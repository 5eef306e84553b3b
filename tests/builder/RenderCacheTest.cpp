// Render-cache upkeep, track assignment and the layers of Clip and Bed events, on the process-wide
// project and engine with real sound files.

#include "builder/RenderCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "library/FileIdentity.h"
#include "model/EditingFixtures.h"
#include "model/EventOps.h"
#include "model/ProjectFileFixtures.h"
#include "support/TempDir.h"

using namespace editing_test;

namespace {

// Both references name process-wide objects, so whatever a test leaves behind would reach the next
// one; the state is therefore reset before and after each test. They are bound when the fixture is
// constructed, before SetUp runs, and the tests go on using them across resets.
class RenderCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEditingState(); }
    void TearDown() override { ResetEditingState(); }

    // `events` Spots with one layer each, all rendered.
    void BuildRendered(int events) {
        // All layers exist before the first render. Event e owns layer e, and the tests rely on
        // that equality when they index layers and blocks by event number.
        for (int e = 0; e < events; ++e) {
            AddSpot(p, static_cast<float>(e));
            p.results.push_back(MakeLayer(e, static_cast<float>(e), "e" + std::to_string(e)));
        }
        // A re-render appends the event's blocks at the end, so going through the events in
        // ascending order leaves block e belonging to event e.
        for (int e = 0; e < events; ++e) RerenderEvent(e);
    }

    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

// Listing the blocks' events in engine order lets a single comparison check both how many blocks
// each event has and where they stand.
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
    // From 0, 1, 2 the one block of event 1 is taken out, and two are appended for its two layers.
    EXPECT_EQ(BlockEvents(engine), (std::vector<int32_t>{0, 2, 1, 1}));  // re-rendered blocks go last
    // The atomic count is kept beside the vector, so it has to follow the change from three blocks
    // to four.
    EXPECT_EQ(engine.blockCount.load(), 4);
    EXPECT_TRUE(engine.blocksReady.load());
    EXPECT_TRUE(CheckRenderCacheIntegrity());
    EXPECT_FALSE(GetAppState().busyJob.renderCacheStale.load());
}

TEST_F(RenderCacheTest, DroppingEventsRenumbersTheRest) {
    BuildRendered(8);
    for (int e = 0; e < 8; ++e) {
        // The block curves are made before event 3's intensity is changed below, so block 3 enters
        // the drop with a curve that no longer matches its event.
        engine.blocks[static_cast<size_t>(e)].eventCurve = MakeEventCurve(p.events[static_cast<size_t>(e)].intensity);
        engine.blocks[static_cast<size_t>(e)].eventCurveCount = 256;
    }
    p.events[3].intensity.fill(0.25f);  // the curve event 3 has, followed into its new index
    engine.blockFadeIns.resize(3);      // an older, shorter fade list
    // The project loses its events first. The cache is then given the same indices in the old
    // numbering together with the old count of 8, which the project can no longer tell it. The
    // survivors 0, 1, 3, 4, 6, 7 become 0 to 5.
    RemoveEvents(p, {2, 5});
    DropEventsFromRenderCache({2, 5}, 8);
    EXPECT_EQ(BlockEvents(engine), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    // Old event 3 is now event 2. Its block shows 0.25, a value put only into the event, so the
    // curve was taken anew from the intensity at the new index.
    EXPECT_FLOAT_EQ((*engine.blocks[2].eventCurve)[0], 0.25f);
    // Removing entry 2 leaves two of the three fades and old block 3 moves into the free place;
    // the list is not grown to the six remaining blocks.
    EXPECT_EQ(engine.blockFadeIns.size(), 3u);
    EXPECT_FLOAT_EQ(engine.blockFadeIns[2], 0.04f);  // entry 2 is old block 3's, which had none
    // A block refers to its layer twice, by position and by id. Positions shift when earlier
    // layers go (old layer 3 is now at 2), while ids stay, so the two must still meet at the same
    // layer.
    for (size_t k = 0; k < engine.blocks.size(); ++k) {
        const RenderBlock& b = engine.blocks[k];
        EXPECT_EQ(b.resultKey, static_cast<uint32_t>(p.results[static_cast<size_t>(b.resultIndex)].id));
    }
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

TEST_F(RenderCacheTest, IntegrityFailuresRaiseTheRebuildFlag) {
    BuildRendered(3);
    // Two layers without a block, so that the message has to count them all instead of stopping at
    // the first.
    p.results.push_back(MakeLayer(2, 0.0f, "no block"));
    p.results.push_back(MakeLayer(2, 0.0f, "no block either"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CheckRenderCacheIntegrity());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Cache] 2 orphaned results, deferring rebuild\n");
    // The exchange reads the flag and lowers it in one step; otherwise the second half of the test
    // would see the flag raised here.
    EXPECT_TRUE(GetAppState().busyJob.renderCacheStale.exchange(false));

    p.results.pop_back();
    p.results.pop_back();
    // Only the layer goes, its event stays. Every layer left still has a block, so the next
    // failure can come only from the block without a layer.
    p.results.erase(p.results.begin() + 1);  // block 1's layer is gone
    RelinkRenderBlocks();
    // Relinking keeps a block whose layer is gone and marks it with -1; block 2's layer has
    // meanwhile moved from position 2 to 1.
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
    // Rendering the edited state makes the cache differ from what undo restores: five blocks in
    // the order 0, 2, 1, 3, 3, with event 1's block starting at 9 s.
    RerenderEvent(1);
    RerenderEvent(3);
    Undo();  // back to four layers at their old times
    SyncRenderCacheWithResults();
    // The added layer is gone after the undo, so its block must go too, leaving one for each of
    // the four layers.
    ASSERT_EQ(engine.blocks.size(), 4u);
    for (const RenderBlock& b : engine.blocks) {
        // Blocks no longer stand in layer order after the re-renders, so the layer is found
        // through the block's own index. Event 1's block must be back from 9 s to its layer's old
        // start.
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
    // At 25 frames per second one frame is 0.04 s, which the expected lengths and fades below are
    // built from.
    p.fps = 25.0f;
    const int32_t bed = AddEvent(p, 5.0f, kKindBed, 0.3f);
    p.events[0].duration = 10.0f;
    p.events[0].pinnedFiles = files;
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 3u);
    for (const LayerResult& l : p.results) {
        // The layer runs one frame past its event: 10 + 0.04 s. The fade-in is one frame as well.
        EXPECT_NEAR(l.duration, 10.04f, 1e-4);
        EXPECT_NEAR(l.fadeIn, 0.04f, 1e-6);
        EXPECT_EQ(l.procMode, 1);
    }
    EXPECT_FALSE(LoadBedEventResults(p, bed));  // unchanged

    // The ids are noted before the edit, since they alone tell a layer that was moved from one
    // created anew for the same file.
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
    // The crossfade is counted in frames: 12 / 25 = 0.48 s. It takes the place of the single extra
    // frame, giving 10 + 0.48 s, and the fade-out covers exactly that overlap.
    p.events[0].sceneCrossfade = 12;
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    EXPECT_NEAR(p.results[0].duration, 10.48f, 1e-4);
    EXPECT_NEAR(p.results[0].fadeOut, 0.48f, 1e-5);
}

TEST_F(RenderCacheTest, BedListingAFileTwiceKeepsALayerForEachEntryAndSettles) {
    TempDir dir;
    const std::string twice = dir / "twice.wav";
    const std::string once = dir / "once.wav";
    pfile_test::WriteWav(twice, pfile_test::UniqueSeed());
    pfile_test::WriteWav(once, pfile_test::UniqueSeed());
    p.fps = 25.0f;
    const int32_t bed = AddEvent(p, 5.0f, kKindBed, 0.3f);
    // This reference points into the project's event list, so no event may be added or removed
    // while it is in use.
    Event& event = p.events[0];
    event.duration = 10.0f;
    // The same file at the first and third entries, each with its own weight and loop.
    event.pinnedFiles = {twice, once, twice};
    // Weights and loops run parallel to the file list by position. A lookup by path would give
    // both entries of the repeated file the same values.
    event.bedLayerWeight = {0.2f, 0.5f, 0.9f};
    event.bedLayerLoop = {1, 0, 0};
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 3u);
    const std::vector<std::pair<std::string, float>> expected = {{twice, 0.2f}, {once, 0.5f}, {twice, 0.9f}};
    const std::vector<bool> loops = {true, false, false};
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.results[i].filepath, expected[i].first) << i;
        EXPECT_FLOAT_EQ(p.results[i].weight, expected[i].second) << i;
        EXPECT_EQ(p.results[i].fillLoop, loops[i]) << i;
        ids.push_back(p.results[i].id);
    }
    // Loaded again and again (as every frame without a job does), nothing changes: the timeline is not
    // rendered anew for nothing.
    for (int call = 0; call < 3; ++call) EXPECT_FALSE(LoadBedEventResults(p, bed)) << call;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.results[i].id, ids[i]) << i;
        EXPECT_FLOAT_EQ(p.results[i].weight, expected[i].second) << i;
    }

    // A project whose Bed holds one layer for the file it lists twice gets the missing one once.
    event.pinnedFiles = {twice, twice};
    event.bedLayerWeight = {0.2f, 0.9f};
    event.bedLayerLoop = {1, 0};
    // Dropping the middle file leaves two layers of one path. They are matched to the entries in
    // their order, so the former first and third layers keep their ids.
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 2u);
    EXPECT_EQ(p.results[0].id, ids[0]);
    EXPECT_EQ(p.results[1].id, ids[2]);
    EXPECT_FALSE(LoadBedEventResults(p, bed));
    // The one layer left fits both entries by path. It goes to the first, and a new layer is made
    // for the second with that entry's weight 0.9 and no loop.
    p.results.erase(p.results.begin() + 1);
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 2u);
    EXPECT_EQ(p.results[0].id, ids[0]);
    EXPECT_FLOAT_EQ(p.results[1].weight, 0.9f);
    EXPECT_FALSE(p.results[1].fillLoop);
    // If both entries claimed the same layer, or the new one were not recognised, each further
    // call would report a change again.
    EXPECT_FALSE(LoadBedEventResults(p, bed));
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
    // Values set after the first load, to show that a reload updates the existing layer and does
    // not reset it.
    p.results[0].userVolume = 0.3f;
    p.results[0].muted = true;
    p.results[0].layerGain = 0.7f;
    const int32_t id = p.results[0].id;
    // Nothing of the file remains after this offset. The layer is kept at length zero, and its
    // fade-in shrinks from 0.01 s to zero with it.
    p.events[0].clipSourceOffset = 5.0f;  // beyond the end of the file
    ASSERT_TRUE(LoadClipEventResult(p, clip));
    ASSERT_EQ(p.results.size(), 1u);
    EXPECT_EQ(p.results[0].id, id) << "a reloaded Clip keeps its layer's id";
    EXPECT_FLOAT_EQ(p.results[0].layerGain, 0.7f);
    EXPECT_FLOAT_EQ(p.results[0].duration, 0.0f);
    EXPECT_FLOAT_EQ(p.results[0].fadeIn, 0.0f);
    EXPECT_FLOAT_EQ(p.results[0].userVolume, 0.3f);

    // Pinning a file that does not exist succeeds. The load then also reports a change and turns
    // the layer into a placeholder whose name carries the file name.
    ASSERT_TRUE(SetEventPinnedFile(p.events[0], dir / "gone.wav", nullptr));
    ASSERT_TRUE(LoadClipEventResult(p, clip));
    EXPECT_EQ(p.results[0].name, "[Missing] gone.wav");
    EXPECT_TRUE(p.results[0].placeholder);
    AddSpot(p, 1.0f);
    // Event 1 is a Spot, and the Clip loader answers false for it.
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
    // Only 5 ms of the project remain after 29.995 s, yet the span is 10 ms: a lower bound wins
    // over the project's end, and the file's two seconds are cut to it. Source span and layer
    // length agree.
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
        // Volumes 0.1, 0.2 and 0.3, with only the third layer muted, make it visible which layer's
        // settings end up at which position.
        p.results[i].userVolume = 0.1f * static_cast<float>(i + 1);
        p.results[i].muted = i == 2;
    }

    // Unchanged: false, and the tracks are not assigned again.
    p.results[0].track = 77;
    // 77 is a marker: a fresh track assignment would overwrite it, so finding it again shows that
    // the call left the tracks alone.
    EXPECT_FALSE(LoadBedEventResults(p, bed));
    EXPECT_EQ(p.results[0].track, 77);

    // Reordered: the same layers in the new order, none created.
    p.events[0].pinnedFiles = {files[1], files[2], files[0]};
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    ASSERT_EQ(p.results.size(), 3u);
    EXPECT_EQ(p.results[0].id, ids[1]);
    EXPECT_EQ(p.results[1].id, ids[2]);
    EXPECT_EQ(p.results[2].id, ids[0]);
    // Position 1 now holds the former third layer, with its volume 0.3 and its mute.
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
    // The muted layer was the one removed, so a mute found here would have slipped onto a
    // neighbour.
    EXPECT_FALSE(p.results[0].muted || p.results[1].muted);
}

// The layers of files their Beds no longer list go in one pass for every Bed, in order; a Bed's listed
// files (by path or by identity), other kinds' layers and layers of no event stay. A second pass finds
// nothing.
TEST_F(RenderCacheTest, UnlistedBedLayersOfEveryBedGoInOnePass) {
    for (int e = 0; e < 3; ++e) AddSpot(p, static_cast<float>(e));
    // The events are added as Spots and two of them are turned into Beds; event 1 stays a Spot,
    // whose layers must not be touched.
    p.events[0].shape = kKindBed;
    p.events[0].pinnedFiles = {"/sounds/rain.wav"};
    p.events[2].shape = kKindBed;
    p.events[2].pinnedFiles = {"/sounds/old/wind.wav"};
    p.events[2].pinnedFileIds = {"wind-id"};
    // Being listed is judged per Bed: rain.wav stays under event 0 but goes under event 2, which
    // does not list it. The wind layer has a new path and is kept by its id. Event 7 does not
    // exist, so its index must not be used to look up an event.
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
        // The kept paths are collected in list order, so the comparison below also fails if the
        // survivors change places.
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

// Beds settled in turn from the layers gathered once for all of them (as an open and the frames do) end
// as Beds settled each from its own read of the list: layers added, reordered, of files no longer listed
// (whose removal moves the later layers), beside other events' layers.
TEST_F(RenderCacheTest, BedsSettledFromLayersGatheredOnceEndAsBedsSettledOneByOne) {
    TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(dir / ("bed" + std::to_string(i) + ".wav"));
        pfile_test::WriteWav(files.back(), pfile_test::UniqueSeed());
    }
    // Builds the same starting state for both runs. The files lie in the directory outside the
    // lambda and therefore outlast the reset.
    const auto setUp = [&] {
        ResetEditingState();
        for (int e = 0; e < 5; ++e) AddSpot(p, 2.0f * static_cast<float>(e));
        const int32_t beds[] = {0, 2, 3};
        for (const int32_t e : beds) {
            p.events[static_cast<size_t>(e)].shape = kKindBed;
            p.events[static_cast<size_t>(e)].duration = 4.0f;
        }
        p.events[0].pinnedFiles = {files[0], files[1]};
        p.events[2].pinnedFiles = {files[2], files[0]};
        p.events[3].pinnedFiles = {files[1], files[3]};
        // The events' layers are interleaved so that a removal shifts other events' positions.
        // Event 3 has no layer at all and needs both created; the unlisted file also appears under
        // the Spots 1 and 4, where it must stay.
        const struct {
            int32_t event;
            int file;  // -1: a file no Bed lists
        } layers[] = {{0, 1}, {1, -1}, {0, -1}, {2, 0}, {4, -1}, {0, 0}, {2, 3}, {2, 2}, {1, -1}};
        for (const auto& row : layers) {
            const std::string path = row.file < 0 ? "/sounds/other.wav" : files[static_cast<size_t>(row.file)];
            LayerResult layer = MakeLayer(row.event, 0.0f, path);
            layer.filepath = path;
            p.results.push_back(layer);
        }
    };
    // Each layer with its id counted from the run's first (ids are handed out process-wide).
    const auto listed = [this] {
        // Subtracting the smallest id makes the two runs comparable: their absolute ids differ,
        // but layers kept or created in the same order have equal distances.
        std::vector<std::string> rows;
        int32_t first = INT32_MAX;
        for (const LayerResult& l : std::as_const(p.results)) first = std::min(first, l.id);
        for (const LayerResult& l : std::as_const(p.results)) {
            rows.push_back(std::to_string(l.eventIdx) + " " + l.filepath + " " + std::to_string(l.id - first) + " " +
                           std::to_string(l.startTime) + " " + std::to_string(l.duration) + " " +
                           std::to_string(l.fadeIn));
        }
        return rows;
    };

    setUp();
    std::vector<bool> changedOneByOne;
    // This overload reads the layer list itself for every event, so removals by an earlier Bed
    // cannot leave it with old positions. Its outcome is the reference for the second run.
    for (int32_t e = 0; e < 5; ++e) changedOneByOne.push_back(LoadBedEventResults(p, e, false));
    const std::vector<std::string> oneByOne = listed();

    setUp();
    std::vector<bool> changedGathered;
    std::vector<std::vector<int32_t>> byEvent;
    LayersByEvent(p, byEvent);
    int gatheredAgain = 0;
    for (int32_t e = 0; e < 5; ++e) {
        bool erased = false;
        changedGathered.push_back(LoadBedEventResults(p, e, false, byEvent[static_cast<size_t>(e)], erased));
        // A removal makes the gathered positions of later layers wrong. Event 0 loses the layer at
        // position 2, so event 2's layers move from 3, 6, 7 to 2, 5, 6 and have to be gathered
        // again before its turn.
        if (erased) {
            LayersByEvent(p, byEvent);
            ++gatheredAgain;
        }
    }
    EXPECT_EQ(listed(), oneByOne);
    EXPECT_EQ(changedGathered, changedOneByOne);
    // The three Beds change and the Spots answer false. Event 3 changes only by gaining layers,
    // which is why it counts here but causes no new gathering.
    EXPECT_EQ(changedGathered, (std::vector<bool>{true, false, true, true, false}));
    EXPECT_EQ(gatheredAgain, 2) << "the first and third events' unlisted layers went";
    // Each gathered list is the event's layers in list order.
    std::vector<std::vector<int32_t>> fresh;
    LayersByEvent(p, fresh);
    // No gathering follows event 3's turn, so its two new layers can be in the list only if the
    // load itself entered them.
    EXPECT_EQ(byEvent, fresh);
}
