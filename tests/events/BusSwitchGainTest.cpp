// Switching an event's bus with a rendered layer: the layer's loudness gain and its block's follow the new
// bus's target as a render on that bus sets them, an Undo takes them back, and the project saved and opened
// again plays the block with the same gain on the same bus.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/ShellTestState.h"
#include "audio/AudioEngine.h"
#include "audio/SoundFixtures.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "model/EditingFixtures.h"
#include "model/EventCurves.h"
#include "model/LifecycleFixtures.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/Undo.h"
#include "ui/events/BatchEditState.h"
#include "ui/events/InspectorControlsState.h"

namespace {

// What the mixers and the exports take of the one block: its bus, its normalisation gain, the product of
// its gains and its samples.
struct PlayedBlock {
    int32_t group = -1;
    float normGain = 0.0f;
    float gain = 0.0f;
    std::vector<float> samples;
};

class BusSwitchGainTest : public ::testing::Test {
protected:
    void SetUp() override { lifecycle_test::ResetSession(); }
    void TearDown() override {
        if (app.busyJob.busy.load()) AbandonBusyJob(app);
        lifecycle_test::ResetSession();
    }

    // A Spot (its own bus FX A) with one layer playing a 1 kHz sine of `amplitude`, rendered.
    int32_t BuiltSpot(double amplitude) {
        const std::string path = home / ("tone-" + std::to_string(static_cast<int>(amplitude * 1000.0)) + ".wav");
        sound_fixtures::SoundSpec spec;
        spec.frames = 48000;
        EXPECT_TRUE(sound_fixtures::WriteSound(path, spec, [amplitude](int64_t f, int) {
            return static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(f) / 48000.0));
        }));
        project.totalDuration = 10.0f;
        const int32_t spot = AddEvent(project, 2.0f, kKindSpot, 0.5f);
        LayerResult layer = editing_test::MakeLayer(spot, 2.0f, "tone");
        layer.filepath = path;
        layer.sourceDuration = 1.0f;
        project.results.push_back(std::move(layer));
        project.hasResults = true;
        EXPECT_EQ(RebuildRenderCache(false), 1);
        return spot;
    }

    static PlayedBlock Played() {
        AudioEngine& engine = GetAudioEngine();
        std::lock_guard<std::mutex> lock(engine.mutex);
        EXPECT_EQ(engine.blocks.size(), 1u);
        if (engine.blocks.empty()) return {};
        const RenderBlock& block = engine.blocks[0];
        EXPECT_FALSE(block.dirty);
        return {block.group, block.normGain, block.normGain * LoadBlockGain(block) * block.eventGain,
                block.samplesL.ToVector()};
    }

    // The normalisation gain a fresh render of the project's layer on `group` gives.
    float FreshNormGain(int32_t group) {
        LayerResult layer = project.results[0];
        layer.group = group;
        std::unique_ptr<AudioEngine> scratch = MakeRenderScratch(engine, engine.sampleRate.load());
        RenderLayerBlock(*scratch, layer, 0, engine.sampleRate.load(), nullptr, 0, nullptr, 0, 0, false);
        EXPECT_EQ(scratch->blocks.size(), 1u);
        if (scratch->blocks.empty()) return 0.0f;
        EXPECT_EQ(layer.normGain, scratch->blocks[0].normGain);
        return scratch->blocks[0].normGain;
    }

    // The layer's and its block's gains are those of a fresh render on `group`, the block on that bus.
    void ExpectNormalisedOn(int32_t group) {
        const float fresh = FreshNormGain(group);
        const PlayedBlock played = Played();
        EXPECT_EQ(project.results[0].group, group);
        EXPECT_EQ(played.group, group);
        EXPECT_EQ(played.normGain, fresh);
        EXPECT_EQ(project.results[0].normGain, fresh);
    }

    lifecycle_test::HomeScope home;
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

}  // namespace

TEST_F(BusSwitchGainTest, TheLayerTakesTheNewBussTargetAsARenderThereWouldAndUndoTakesItBack) {
    // Quiet enough (about -23 LUFS) that neither bus's gain meets the peak limit.
    const int32_t spot = BuiltSpot(0.1);
    ASSERT_EQ(project.results[0].group, kGroupFxA);
    const float onA = Played().normGain;
    ASSERT_GT(onA, 1.0f);
    ExpectNormalisedOn(kGroupFxA);
    const float gap = engine.groupTargetLUFS[kGroupFxB] - engine.groupTargetLUFS[kGroupFxA];

    ToggleEventBus(project, engine, spot);
    ExpectNormalisedOn(kGroupFxB);
    EXPECT_NEAR(20.0f * std::log10(Played().normGain / onA), gap, 0.01f);

    // The batch toggle brings it back to FX A, to the very gain it was rendered with there.
    app.selectedEvents = {spot};
    ToggleBatchBus(app, project, engine);
    ExpectNormalisedOn(kGroupFxA);
    EXPECT_EQ(Played().normGain, onA);

    // An Undo of that switch: back on FX B with FX B's gain, as the layer and its block.
    ASSERT_FALSE(GetUndoHistory().undoStack.empty());
    Undo();
    SyncRenderCacheWithResults();
    ExpectNormalisedOn(kGroupFxB);
}

TEST_F(BusSwitchGainTest, ASwitchedBusPlaysTheSameAfterSaveAndOpen) {
    struct Case {
        const char* what;
        double amplitude;
    };
    // 0.02 (about -37 LUFS): FX A's gain held at the +18 dB the normalisation allows, FX B's not.
    for (const Case& c : {Case{"quiet", 0.1}, Case{"faint", 0.02}}) {
        SCOPED_TRACE(c.what);
        lifecycle_test::ResetSession();
        const int32_t spot = BuiltSpot(c.amplitude);
        const float before = Played().normGain;
        ToggleEventBus(project, engine, spot);
        const PlayedBlock switched = Played();
        EXPECT_NE(switched.normGain, before);

        ASSERT_TRUE(SaveProject(home / (std::string("Work/") + c.what)));
        ASSERT_TRUE(OpenProject(app.projectPath));
        app.busyJob.snapshotPending = false;
        ASSERT_TRUE(PollUntil([this] { return !app.busyJob.busy.load(); }));
        ASSERT_TRUE(engine.blocksReady.load());
        ASSERT_EQ(project.results.size(), 1u);

        const PlayedBlock opened = Played();
        EXPECT_EQ(opened.group, kGroupFxB);
        EXPECT_EQ(opened.group, switched.group);
        EXPECT_EQ(opened.normGain, switched.normGain);
        EXPECT_EQ(opened.gain, switched.gain);
        EXPECT_EQ(opened.samples, switched.samples);
        EXPECT_EQ(project.results[0].normGain, switched.normGain);
    }
}
