// Scene backgrounds without a display: the blank Fill and Bed, backgrounds made from Fill and Bed recipe
// files, which recipes are offered, and a background removed through the main window's next frame with
// its render blocks.

#include "ui/timeline/SceneBackgroundState.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/BuildIntake.h"
#include "app/CommandFixtures.h"
#include "builder/RenderCache.h"
#include "model/ProjectFileFixtures.h"
#include "model/Scenes.h"
#include "presets/PresetLists.h"
#include "support/TempDir.h"

namespace {

// A layer of the event with a short render block, as a build leaves it.
void GiveBlock(int32_t eventIndex) {
    // Project, engine and layer have to agree on indices: the block names its event and its
    // result, and the result names the event. CheckRenderCacheIntegrity is run on what this helper
    // builds, so a new member that ties them together must be filled here too.
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const Event& event = project.events[static_cast<size_t>(eventIndex)];
    LayerResult layer = editing_test::MakeLayer(eventIndex, event.time);
    RenderBlock block;
    block.start = layer.startTime;
    block.originalStart = layer.startTime;
    block.duration = layer.duration;
    block.eventIndex = eventIndex;
    // Read before the layer is pushed, so it is the index the layer is about to get. Pushing the
    // result first would make it one too high.
    block.resultIndex = static_cast<int32_t>(project.results.size());
    block.resultKey = static_cast<uint32_t>(layer.id);
    block.samplesL.Assign(480, 0.25f);
    block.samplesR.Assign(480, 0.25f);
    block.stereo = true;
    block.sampleCount = 480;
    // The blocks and the two fade lists run in parallel, so one entry goes into each.
    engine.blocks.push_back(std::move(block));
    engine.blockFadeIns.push_back(layer.fadeIn);
    engine.blockFadeOuts.push_back(layer.fadeOut);
    // The layer is moved away last because its id, times and fades are read above.
    project.results.push_back(std::move(layer));
    project.hasResults = true;
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
}

// A recipe file as the recipe writer lays it out, with the members a background reads.
EventPreset MakeRecipe(const std::string& name, int32_t kind, const std::vector<std::string>& files) {
    // The duration of 3.5 s and the sync offset of 0.25 s differ from what the scenes give, so a
    // background that wrongly took the recipe's timing would show up. Without files there is no
    // layer to load.
    EventPreset recipe;
    recipe.name.Set(name);
    recipe.shape = kind;
    recipe.keywords.Set("rain roof");
    recipe.intensityMode = 2;
    recipe.duration = 3.5f;
    recipe.syncOffset = 0.25f;
    recipe.spread = 0.4f;
    recipe.weightCenter = 0.7f;
    recipe.stereo = 1;
    recipe.pinnedFiles = files;
    recipe.weight.fill(0.9f);
    recipe.intensity.fill(0.3f);
    recipe.intensity[0] = 0.2f;
    return recipe;
}

// Starts with scene 0, "Hall", at 12 to 20 s with keywords, and scene 1, "Quiet", at 30 to 40 s
// without. The tests use these indices directly and count events from 0.
class SceneBackgroundTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::ResetCommandState();
        // -1 means no removal is waiting; RunJobRequests acts on any other value it finds here.
        app.pendingBackgroundRemoval = -1;
        project.fps = 25.0f;
        Scene hall;
        hall.name.Set("Hall");
        hall.inTime = 12.0f;
        hall.outTime = 20.0f;
        hall.keywords.Set("crowd murmur");
        project.scenes.push_back(hall);
        Scene quiet;
        quiet.name.Set("Quiet");
        quiet.inTime = 30.0f;
        quiet.outTime = 40.0f;
        project.scenes.push_back(quiet);
    }
    void TearDown() override {
        // Lowered here because a failed ASSERT can leave a test while the flag is still raised.
        app.busyJob.busy.store(false);
        command_test::ResetCommandState();
    }
    // Looks the event up anew on each call, so no reference is held while events are added or
    // removed.
    const Event& E(int32_t i) const { return project.events[static_cast<size_t>(i)]; }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

TEST_F(SceneBackgroundTest, BlankBackgroundsSpanTheSceneInItsFolderAFillWithItsKeywordsABedLocked) {
    struct Case {
        int32_t scene, kind;
        bool locked;
        const char* keywords;
        const char* folder;
        float time, duration;
    };
    // The duration is the scene's length, 20 - 12 = 8 s for "Hall", and the folder is the scene's
    // name. The keywords are copied to a Fill but not to a Bed.
    const Case cases[] = {
        {0, kKindFill, false, "crowd murmur", "Hall", 12.0f, 8.0f},
        {0, kKindBed, true, "", "Hall", 12.0f, 8.0f},
        {1, kKindFill, false, "", "Quiet", 30.0f, 10.0f},
    };
    for (const Case& c : cases) {
        // Lowered for each case, so that the add itself has to raise it.
        app.projectDirty = false;
        const int32_t e = AddBlankSceneBackground(app, project, c.scene, c.kind);
        ASSERT_GE(e, 0);
        EXPECT_EQ(E(e).shape, c.kind);
        EXPECT_EQ(E(e).locked, c.locked);
        EXPECT_EQ(std::string(E(e).keywords.view()), c.keywords);
        EXPECT_EQ(std::string(E(e).folder.view()), c.folder);
        EXPECT_EQ(E(e).time, c.time);
        EXPECT_EQ(E(e).duration, c.duration);
        EXPECT_EQ(E(e).sceneLink, c.scene);
        EXPECT_TRUE(E(e).sceneFill);
        EXPECT_TRUE(app.projectDirty);
    }
    // The third background belongs to scene 1 and is not listed.
    EXPECT_EQ(SceneBackgroundEvents(project, 0), (std::vector<int32_t>{0, 1}));
    // Scene 2 is one past the last, and a Spot is no background kind. Both calls return -1 and add
    // nothing, so the count stays at 3.
    EXPECT_EQ(AddBlankSceneBackground(app, project, 2, kKindFill), -1);
    EXPECT_EQ(AddBlankSceneBackground(app, project, 0, kKindSpot), -1);
    EXPECT_EQ(project.events.size(), 3u);
}

TEST_F(SceneBackgroundTest, OnlyFillAndBedRecipesAreOfferedUnderTheirKind) {
    std::vector<EventPreset> list(5);
    const int32_t kinds[] = {kKindBed, kKindFill, kKindSpot, kKindFill, kKindClip};
    for (size_t i = 0; i < list.size(); ++i) list[i].shape = kinds[i];
    // The results are indices into the full list, not positions among the matches: the two Fills
    // stand at 1 and 3.
    EXPECT_EQ(RecipesOfKind(list, kKindFill), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(RecipesOfKind(list, kKindBed), (std::vector<int32_t>{0}));
}

TEST_F(SceneBackgroundTest, ABedRecipeKeepsTheSceneSpanIsNamedAfterTheRecipeAndLoadsItsLayers) {
    TempDir dir;
    const std::string wav = dir / "rain.wav";
    // The file has to exist, since applying the recipe loads it as a layer right away.
    pfile_test::WriteWav(wav, pfile_test::UniqueSeed());
    const EventPreset recipe = MakeRecipe("Rain Bed", kKindBed, {wav});
    const int32_t e = ApplySceneBackgroundRecipe(app, project, 0, recipe);
    ASSERT_GE(e, 0);
    EXPECT_EQ(E(e).shape, kKindBed);
    EXPECT_EQ(E(e).time, 12.0f) << "the recipe's timing does not move it off the scene";
    EXPECT_EQ(E(e).duration, 8.0f);
    EXPECT_EQ(E(e).syncOffset, 0.0f);
    EXPECT_EQ(E(e).sceneLink, 0);
    EXPECT_TRUE(E(e).sceneFill);
    EXPECT_EQ(std::string(E(e).folder.view()), "Hall");
    EXPECT_EQ(std::string(E(e).presetName.view()), "Rain Bed");
    // The recipe's words replace the scene's "crowd murmur".
    EXPECT_EQ(std::string(E(e).keywords.view()), "rain roof");
    EXPECT_TRUE(E(e).locked);
    EXPECT_EQ(E(e).pinnedFiles, (std::vector<std::string>{wav}));
    ASSERT_EQ(project.results.size(), 1u) << "audible without a build";
    EXPECT_EQ(project.results[0].eventIdx, e);
    EXPECT_EQ(project.results[0].startTime, 12.0f);
    EXPECT_TRUE(app.busyJob.renderCacheStale.load()) << "its blocks follow through the cache update";
    EXPECT_TRUE(app.projectDirty);
}

TEST_F(SceneBackgroundTest, AFillRecipeIsUnlockedForTheNextBuild) {
    // With no pinned files there is nothing to load, so no result appears and the render cache is
    // not marked stale.
    const EventPreset recipe = MakeRecipe("Room Tone", kKindFill, {});
    const int32_t e = ApplySceneBackgroundRecipe(app, project, 1, recipe);
    ASSERT_GE(e, 0);
    EXPECT_EQ(E(e).shape, kKindFill);
    EXPECT_FALSE(E(e).locked);
    EXPECT_EQ(E(e).time, 30.0f);
    EXPECT_EQ(E(e).duration, 10.0f);
    EXPECT_EQ(E(e).intensityMode, 2);
    EXPECT_FLOAT_EQ(E(e).intensity[1], 0.3f);
    EXPECT_TRUE(project.results.empty());
    EXPECT_FALSE(app.busyJob.renderCacheStale.load());
    // There is no scene 7, so nothing is applied.
    EXPECT_EQ(ApplySceneBackgroundRecipe(app, project, 7, recipe), -1);
}

TEST_F(SceneBackgroundTest, RemovingOneOfTwoBackgroundsOnTheNextFrameKeepsTheOtherAndTheCacheInStep) {
    // Events, results and blocks all get the indices 0 spot, 1 fill, 2 bed, 3 later. Removing the
    // fill moves the bed to 1 and the later spot to 2, and the indices in their results and blocks
    // have to move along.
    const int32_t spot = AddEvent(project, 2.0f, kKindSpot, 0.5f);
    GiveBlock(spot);
    const int32_t fill = AddSceneFillEvent(project, 0);
    GiveBlock(fill);
    const int32_t bed = AddSceneBedEvent(project, 0);
    GiveBlock(bed);
    const int32_t later = AddEvent(project, 25.0f, kKindSpot, 0.5f);
    GiveBlock(later);
    // Without sceneFill the link alone does not make it a background: it is missing from
    // SceneBackgroundEvents below and keeps its folder when the scene is renamed.
    project.events[static_cast<size_t>(later)].sceneLink = 0;  // linked, not a background
    project.events[static_cast<size_t>(later)].folder.Set("Mine");
    // Confirms that the hand-built blocks are consistent, so a failure further down comes from the
    // removal.
    ASSERT_TRUE(CheckRenderCacheIntegrity(engine, project));

    app.busyJob.busy.store(true);  // holds the cache rebuild back, so the cache is seen as the removal left it
    app.pendingBackgroundRemoval = fill;
    RunJobRequests(app, project);
    EXPECT_EQ(app.pendingBackgroundRemoval, -1);
    ASSERT_EQ(project.events.size(), 3u);
    EXPECT_EQ(SceneBackgroundEvents(project, 0), (std::vector<int32_t>{1}));
    EXPECT_EQ(E(1).shape, kKindBed);
    ASSERT_EQ(engine.blocks.size(), 3u) << "the removed background no longer sounds";
    for (const RenderBlock& block : engine.blocks) {
        EXPECT_EQ(project.results[static_cast<size_t>(block.resultIndex)].eventIdx, block.eventIndex)
            << "every later block names its own event";
    }
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
    EXPECT_TRUE(app.busyJob.renderCacheStale.load());
    EXPECT_TRUE(app.projectDirty);

    // With 3 events left, 9 is out of range.
    app.pendingBackgroundRemoval = 9;
    RunJobRequests(app, project);
    EXPECT_EQ(project.events.size(), 3u) << "an index that is no longer an event is dropped";

    RenameScene(project, 0, "Lobby");
    EXPECT_EQ(std::string(E(1).folder.view()), "Lobby");
    EXPECT_EQ(std::string(E(2).folder.view()), "Mine") << "only the backgrounds' folder";
}
