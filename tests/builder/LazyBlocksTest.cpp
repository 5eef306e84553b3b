// Releasing far blocks and rendering near ones again, the flush before an export, and what the build
// passes change in blocks that are kept, on private engines with real sound files.

#include "builder/LazyBlocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>

#include "audio/AudioEngine.h"
#include "audio/SoundFixtures.h"
#include "audio/WaveformPeaks.h"
#include "builder/BlockGains.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "model/EditingFixtures.h"
#include "model/LayerResult.h"
#include "support/TempDir.h"

using namespace editing_test;

namespace {

RenderBlock Block(float start, float duration, bool dirty, int32_t layer) {
    RenderBlock block;
    block.start = start;
    block.duration = duration;
    block.dirty = dirty;
    block.resultIndex = layer;
    return block;
}

TEST(MaterializePlanTest, ReleasesFarCleanBlocksAndRendersNearDirtyOnesNearestFirst) {
    std::vector<RenderBlock> blocks;
    blocks.push_back(Block(20.0f, 49.5f, false, 0));   // ends at 69.5 s: outside 100 ± 30
    blocks.push_back(Block(129.0f, 2.0f, true, 1));    // distance 29
    blocks.push_back(Block(60.0f, 15.0f, true, 2));    // distance 25
    blocks.push_back(Block(95.0f, 10.0f, true, 3));    // spans the playhead: distance 0
    blocks.push_back(Block(130.0f, 5.0f, true, 4));    // starts at the window's edge: stays released
    blocks.push_back(Block(90.0f, 5.0f, false, 5));    // clean and inside: left alone
    blocks.push_back(Block(99.0f, 1.0f, true, 9));     // its layer is gone
    const MaterializePlan plan = PlanMaterialization(blocks, 100.0, 30.0, 6);
    EXPECT_EQ(plan.release, (std::vector<int32_t>{0}));
    ASSERT_EQ(plan.render.size(), 3u);
    const int32_t order[] = {3, 2, 1};
    const double distance[] = {0.0, 25.0, 29.0};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(plan.render[k].block, order[k]);
        EXPECT_NEAR(plan.render[k].distance, distance[k], 1e-4);
    }
}

class LazyBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = MakeAudioEngine();
        engine->sampleRate.store(48000);
        sound_fixtures::SoundSpec format;
        format.frames = 48000 * 3;
        path = dir.path() + "/tone.wav";
        ASSERT_TRUE(sound_fixtures::WriteSound(path, format, [](int64_t f, int) {
            const double t = static_cast<double>(f) / 48000.0;
            return static_cast<float>(0.4 * std::sin(2.0 * M_PI * 330.0 * t) * (1.0 + 0.5 * std::sin(7.0 * t)));
        }));
    }

    LayerResult SoundLayer(int32_t procMode, float pitchShift, float start) {
        LayerResult layer = MakeLayer(0, start, "tone");
        layer.filepath = path;
        layer.procMode = procMode;
        // A fill starts at the file's start: its stored plan counts positions from there.
        layer.sourceOffset = procMode == 1 ? 0.0f : 0.25f;
        layer.sourceDuration = 1.0f;
        layer.duration = 1.0f;
        layer.pitchShift = pitchShift;
        return layer;
    }

    // Renders the layers into the engine as a build does, each as layer k.
    void RenderAll(std::vector<LayerResult>& layers) {
        for (std::size_t k = 0; k < layers.size(); ++k) {
            RenderLayerBlock(*engine, layers[k], static_cast<int32_t>(k), 48000, nullptr, 0, nullptr, 0, 0, false);
        }
        engine->blocksReady.store(true);
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<AudioEngine> engine;
};

TEST_F(LazyBlocksTest, AReleasedBlockRestoresToItsFirstRendersSamples) {
    struct Case {
        const char* what;
        int32_t procMode;
        float pitchShift;
    };
    const Case cases[] = {{"segment at -5 semitones", 0, -5.0f}, {"fill unshifted", 1, 0.0f}, {"fill at +12 semitones", 1, 12.0f}};
    for (const Case& c : cases) {
        engine->blocks.clear();
        engine->blockFadeIns.clear();
        engine->blockFadeOuts.clear();
        std::vector<LayerResult> layers = {SoundLayer(c.procMode, c.pitchShift, 0.0f)};
        RenderAll(layers);
        ASSERT_EQ(engine->blocks.size(), 1u) << c.what;
        const std::vector<float> first = engine->blocks[0].samplesL.ToVector();
        const int32_t firstCount = engine->blocks[0].sampleCount;
        const float gain = engine->blocks[0].gain;
        ASSERT_GT(firstCount, 0) << c.what;
        // Far from the playhead: released, samples gone, gains kept.
        engine->playhead.store(48000 * 200);
        EXPECT_EQ(MaterializeBlocksNearPlayhead(*engine, layers, 1), 0) << c.what;
        EXPECT_TRUE(engine->blocks[0].dirty) << c.what;
        EXPECT_TRUE(engine->blocks[0].samplesL.empty()) << c.what;
        EXPECT_EQ(engine->blocks[0].gain, gain) << c.what;
        // Back near it: rendered again, sample for sample.
        engine->playhead.store(0);
        EXPECT_EQ(MaterializeBlocksNearPlayhead(*engine, layers, 1), 1) << c.what;
        EXPECT_FALSE(engine->blocks[0].dirty) << c.what;
        EXPECT_EQ(engine->blocks[0].sampleCount, firstCount) << c.what;
        EXPECT_EQ(engine->blocks[0].samplesL, first) << c.what;
        // The flush before an export gives the same.
        {
            std::lock_guard<std::mutex> lock(engine->mutex);
            ReleaseBlockAudio(engine->blocks[0]);
        }
        EXPECT_EQ(FlushDirtyRenderBlocks(*engine, layers), 1) << c.what;
        EXPECT_EQ(engine->blocks[0].samplesL, first) << c.what;
    }
}

TEST_F(LazyBlocksTest, ARecordPublishedBeforeItsFirstRenderGetsTheEagerRenderOnMaterialisationOrFlush) {
    struct Case {
        const char* what;
        int32_t procMode;
        bool flush;  // the export's flush instead of the frame's materialisation
    };
    const Case cases[] = {{"segment, materialised", 0, false}, {"fill, materialised", 1, false},
                          {"segment, flushed", 0, true}};
    for (const Case& c : cases) {
        // Two events of one layer each, the second louder: normalisation and the overview have work to do.
        std::vector<LayerResult> eager = {SoundLayer(c.procMode, 0.0f, 1.0f), SoundLayer(c.procMode, 0.0f, 2.0f)};
        eager[1].eventIdx = 1;
        eager[1].layerGain = 1.6f;
        std::vector<LayerResult> lazy = eager;
        engine->blocks.clear();
        engine->normalizeLUFS = true;
        for (std::size_t k = 0; k < eager.size(); ++k) {
            RenderLayerBlock(*engine, eager[k], static_cast<int32_t>(k), 48000, nullptr, 0, nullptr, 0, 0, false);
        }
        NormaliseBlockGains(*engine, false);

        std::unique_ptr<AudioEngine> records = MakeAudioEngine();
        records->normalizeLUFS = true;
        AppendUnrenderedBlocks(*records, lazy, {0, 1}, 48000, nullptr, 0, nullptr);
        NormaliseBlockGains(*records, false);
        ASSERT_EQ(records->blocks.size(), 2u) << c.what;
        EXPECT_TRUE(records->blocksReady.load()) << c.what;
        for (const RenderBlock& block : records->blocks) {
            EXPECT_TRUE(block.dirty && block.firstRenderPending) << c.what << ": the mixers skip it until rendered";
            EXPECT_EQ(block.sampleCount, 0) << c.what;
        }
        EXPECT_EQ(lazy[0].normGain, 1.0f) << c.what << ": nothing measured yet";

        records->playhead.store(48000);
        const int32_t rendered = c.flush ? FlushDirtyRenderBlocks(*records, lazy)
                                         : MaterializeBlocksNearPlayhead(*records, lazy, 2, 1e9);
        EXPECT_EQ(rendered, 2) << c.what;
        for (std::size_t k = 0; k < 2; ++k) {
            const RenderBlock& want = engine->blocks[k];
            const RenderBlock& got = records->blocks[k];
            EXPECT_FALSE(got.dirty || got.firstRenderPending) << c.what;
            EXPECT_EQ(got.samplesL, want.samplesL) << c.what;
            EXPECT_EQ(got.overview->peaks, want.overview->peaks) << c.what;
            EXPECT_EQ(got.greatestPeak, want.greatestPeak) << c.what;
            EXPECT_EQ(got.baseGain, want.baseGain) << c.what;
            EXPECT_EQ(got.normGain, want.normGain) << c.what;
            EXPECT_FLOAT_EQ(got.gain, want.gain) << c.what << ": normalised again after the first render";
            EXPECT_EQ(lazy[k].normGain, eager[k].normGain) << c.what << ": the finding reaches the layer";
        }
        EXPECT_NE(records->blocks[0].normGain, 1.0f) << c.what;
        if (!c.flush) {
            EXPECT_NE(FindWaveformPeaks(path), nullptr) << c.what << ": the file's summary came with it";
        }
    }
}

TEST_F(LazyBlocksTest, AtMostSixBlocksAreRenderedPerFrameNearestFirst) {
    std::vector<LayerResult> layers;
    for (int k = 0; k < 7; ++k) layers.push_back(SoundLayer(0, 0.0f, 10.0f + 2.0f * static_cast<float>(k)));
    RenderAll(layers);
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        for (RenderBlock& block : engine->blocks) ReleaseBlockAudio(block);
    }
    engine->playhead.store(48000 * 10);
    EXPECT_EQ(MaterializeBlocksNearPlayhead(*engine, layers, 7, 1e9), 6);
    EXPECT_TRUE(engine->blocks[6].dirty);  // the farthest waits
    EXPECT_EQ(engine->pendingRestores, 1);
    EXPECT_EQ(MaterializeBlocksNearPlayhead(*engine, layers, 7, 1e9), 1);
    EXPECT_FALSE(engine->blocks[6].dirty);
    EXPECT_EQ(engine->restores.load(), 7u);
    // A spent budget still renders the nearest block, and only it.
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        for (RenderBlock& block : engine->blocks) ReleaseBlockAudio(block);
    }
    EXPECT_EQ(MaterializeBlocksNearPlayhead(*engine, layers, 7, 0.0), 1);
    EXPECT_FALSE(engine->blocks[0].dirty);
}

// A frame with nothing to release or render scans the blocks without the engine mutex, so that a large
// timeline's scan never stands between the audio thread and its mix; releases take it in short holds.
TEST(MaterializeLockTest, AFrameWithNothingToDoNeverTakesTheEngineMutex) {
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate.store(48000);
    std::vector<LayerResult> layers(40);
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        for (int32_t i = 0; i < 40; ++i) {
            // Blocks every 5 s: the far ones released already, those within 30 s of 100 s rendered.
            const float start = 5.0f * static_cast<float>(i);
            const bool near = start + 2.0f > 70.0f && start < 130.0f;
            engine->blocks.push_back(Block(start, 2.0f, !near, i));
            engine->blocks.back().resultKey = static_cast<uint32_t>(layers[static_cast<std::size_t>(i)].id);
        }
        engine->blockCount.store(40);
    }
    engine->blocksReady.store(true);
    engine->playhead.store(48000 * 100);
    std::unique_lock<std::mutex> held(engine->mutex);  // as a mix in progress would
    auto frame = std::async(std::launch::async, [&] { return MaterializeBlocksNearPlayhead(*engine, layers, 40, 1e9); });
    const std::future_status status = frame.wait_for(std::chrono::seconds(20));
    held.unlock();
    ASSERT_EQ(status, std::future_status::ready) << "the scan waited for the mutex";
    EXPECT_EQ(frame.get(), 0);
    // Moving the playhead 60 s on releases the blocks left behind (under the mutex, now free).
    engine->playhead.store(48000 * 160);
    MaterializeBlocksNearPlayhead(*engine, layers, 40, 0.0);
    for (int32_t i = 0; i < 40; ++i) {
        const float start = 5.0f * static_cast<float>(i);
        if (start + 2.0f <= 130.0f) {
            EXPECT_TRUE(engine->blocks[static_cast<std::size_t>(i)].dirty) << i;
        }
    }
}

TEST_F(LazyBlocksTest, TwoTimingsKeepTheLastAndTheLongest) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Ten seconds apart, so that the thread being put off between the two calls cannot reorder them.
    RecordBlockTiming(*engine, ns - 10'000'000'000, 2, 1);
    RecordBlockTiming(*engine, ns - 1'000'000, 0, 0);
    EXPECT_GE(engine->maxEvictMs, 10'000.0);
    EXPECT_LT(engine->lastEvictMs, engine->maxEvictMs);
    EXPECT_EQ(engine->lastRestores, 0);
}

class BlockRefreshTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEditingState(); }
    void TearDown() override { ResetEditingState(); }
};

TEST_F(BlockRefreshTest, KeptBlocksFollowWhatThePassesChangedInTheirLayers) {
    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    for (int e = 0; e < 3; ++e) {
        AddSpot(p, static_cast<float>(e));
        LayerResult layer = MakeLayer(e, static_cast<float>(e), "e" + std::to_string(e));
        layer.placeholder = true;
        layer.duration = 2.0f;
        p.results.push_back(layer);
    }
    for (int e = 0; e < 3; ++e) RerenderEvent(e);
    ASSERT_EQ(engine.blocks.size(), 3u);
    // Cut short and shifted, budget muted, given fades and a deconfliction curve; event 2 muted.
    p.results[0].duration = 0.5f;
    p.results[0].deconOffset = 0.25f;
    p.results[1].budgetMuted = true;
    p.results[1].fadeIn = 0.3f;
    p.results[1].fadeOut = 0.4f;
    p.results[2].hasDeconGain = true;
    p.results[2].deconGain.fill(0.5f);
    p.events[2].muted = true;
    RefreshBlockDeconfliction();
    auto blockOf = [&](int32_t id) -> std::size_t {
        for (std::size_t k = 0; k < engine.blocks.size(); ++k) {
            if (engine.blocks[k].resultKey == static_cast<uint32_t>(id)) return k;
        }
        return engine.blocks.size();
    };
    const std::size_t b0 = blockOf(p.results[0].id);
    const std::size_t b1 = blockOf(p.results[1].id);
    const std::size_t b2 = blockOf(p.results[2].id);
    ASSERT_LT(std::max({b0, b1, b2}), engine.blocks.size());
    EXPECT_FLOAT_EQ(engine.blocks[b0].start, 0.25f);
    EXPECT_FLOAT_EQ(engine.blocks[b0].originalStart, 0.0f);
    EXPECT_FLOAT_EQ(engine.blocks[b0].duration, 0.5f);
    EXPECT_FALSE(engine.blocks[b0].muted);
    EXPECT_TRUE(engine.blocks[b1].muted);
    EXPECT_FLOAT_EQ(engine.blockFadeIns[b1], 0.3f);
    EXPECT_FLOAT_EQ(engine.blockFadeOuts[b1], 0.4f);
    EXPECT_TRUE(engine.blocks[b2].hasDeconGain);
    EXPECT_FLOAT_EQ(engine.blocks[b2].shapes->deconGain[7], 0.5f);
    EXPECT_TRUE(engine.blocks[b2].muted);
}

}  // namespace
