// Gain normalisation of the render cache: per-event power, the timeline-wide peak ceiling, and the
// quick pass after one event was re-rendered.

#include "builder/BlockGains.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundFixtures.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "support/TempDir.h"

namespace {

// A block whose overview is measured from a few samples holding `peak` once (the timing fields are set
// apart from them: the normalisation reads the overview, never the samples).
RenderBlock Block(int32_t event, float start, float duration, float peak, float gain = 1.0f, bool muted = false) {
    RenderBlock block;
    ConstructRenderBlock(block);
    block.samplesL.Assign(4096, 0.25f * peak);
    block.samplesL.Write()[200] = -peak;
    block.sampleCount = 4096;
    MeasureBlockPeaks(block);
    block.samplesL.Reset();
    block.eventIndex = event;
    block.start = start;
    block.duration = duration;
    block.gain = gain;
    block.baseGain = gain;
    block.muted = muted;
    block.group = 1;
    return block;
}

std::vector<float> Gains(const AudioEngine& engine) {
    std::vector<float> gains;
    for (const RenderBlock& b : engine.blocks) gains.push_back(b.gain);
    return gains;
}

// M stepped through the instants one by one, as a plain loop.
double SteppedPeakSum(const std::vector<RenderBlock>& blocks, const float* groupGains) {
    double t0 = 1e300, t1 = -1e300;
    for (const RenderBlock& b : blocks) {
        if (b.muted) continue;
        t0 = std::min(t0, static_cast<double>(b.start));
        t1 = std::max(t1, static_cast<double>(b.start) + b.duration);
    }
    double best = 0.0;
    for (int64_t k = 0; t0 + static_cast<double>(k) * kPeakSweepStep < t1; ++k) {
        const double t = t0 + static_cast<double>(k) * kPeakSweepStep;
        double sum = 0.0;
        for (const RenderBlock& b : blocks) {
            if (b.muted || !(b.start <= t && t < static_cast<double>(b.start) + b.duration)) continue;
            const float peak = std::max(0.001f, *std::max_element(b.overview->peaks.begin(), b.overview->peaks.end()));
            sum += static_cast<double>(b.gain) * b.normGain * b.eventGain * groupGains[std::clamp(b.group, 0, 2)] * peak;
        }
        best = std::max(best, sum);
    }
    return best;
}

class BlockGainsTest : public ::testing::Test {
protected:
    std::unique_ptr<AudioEngine> owner = MakeAudioEngine();
    AudioEngine& engine = *owner;
};

}  // namespace

TEST_F(BlockGainsTest, EventPowerIsBroughtToOneAndMutedBlocksFollow) {
    engine.blocks.push_back(Block(0, 0.0f, 1.0f, 0.1f));
    engine.blocks.push_back(Block(0, 0.0f, 1.0f, 0.1f));
    engine.blocks.push_back(Block(0, 0.0f, 1.0f, 0.1f, 1.0f, true));  // counts nothing, scaled with its event
    engine.blocks.push_back(Block(1, 5.0f, 1.0f, 0.1f, 0.9f));        // alone under unit power
    engine.blocks.push_back(Block(-1, 8.0f, 1.0f, 0.1f, 3.0f));       // no event: never scaled per event
    NormaliseBlockGains(engine, true);
    const std::vector<float> gains = Gains(engine);
    EXPECT_NEAR(gains[0], 0.70710678f, 1e-6f);
    EXPECT_NEAR(gains[1], 0.70710678f, 1e-6f);
    EXPECT_NEAR(gains[2], 0.70710678f, 1e-6f);
    EXPECT_FLOAT_EQ(gains[3], 0.9f);
    EXPECT_FLOAT_EQ(gains[4], 3.0f);
    EXPECT_EQ(engine.blockCount.load(), 5);
    EXPECT_EQ(engine.cacheVersion.load(), 1);
    EXPECT_TRUE(engine.blocksReady.load());
}

TEST_F(BlockGainsTest, CeilingFollowsTheMasterGain) {
    struct Case {
        float master;
        float peak;
        float gain;  // expected gain of each of the two simultaneous blocks
    };
    // Two blocks of different events sounding together, peaks 0.6: M = 1.2.
    for (const Case& c : {Case{1.0f, 0.6f, 0.7f / 1.2f}, Case{0.05f, 0.6f, 1.0f}, Case{0.05f, 4.0f, 7.0f / 8.0f},
                          Case{2.0f, 0.6f, 0.35f / 1.2f}}) {
        engine.blocks.clear();
        engine.masterGain.store(c.master);
        engine.blocks.push_back(Block(0, 0.0f, 1.0f, c.peak));
        engine.blocks.push_back(Block(1, 0.5f, 1.0f, c.peak));
        NormaliseBlockGains(engine, true);
        EXPECT_NEAR(engine.blocks[0].gain, c.gain, 1e-6f) << c.master << " " << c.peak;
        EXPECT_NEAR(engine.blocks[1].gain, c.gain, 1e-6f) << c.master << " " << c.peak;
        EXPECT_NEAR(engine.timelineGainFactor.load(), c.gain, 1e-6f);
    }
}

TEST_F(BlockGainsTest, RepeatedFullPassesEqualOne) {
    for (int e = 0; e < 12; ++e) {
        engine.blocks.push_back(Block(e % 4, 0.3f * static_cast<float>(e), 1.1f, 0.2f + 0.05f * static_cast<float>(e),
                                      0.5f + 0.1f * static_cast<float>(e % 3), e == 5));
    }
    NormaliseBlockGains(engine, true);
    const std::vector<float> once = Gains(engine);
    NormaliseBlockGains(engine, true);
    NormaliseBlockGains(engine, true);
    EXPECT_EQ(Gains(engine), once);
    EXPECT_LT(engine.timelineGainFactor.load(), 1.0f);
}

// After a full pass scaled the timeline down, a re-rendered event comes back at its base gain; the quick
// pass gives it the same gains a full pass would.
TEST_F(BlockGainsTest, QuickPassKeepsTheTimelineFactorForReRenderedBlocks) {
    for (int e = 0; e < 3; ++e) {
        engine.blocks.push_back(Block(e, 0.0f, 2.0f, 0.5f));
        engine.blocks.push_back(Block(e, 0.2f, 2.0f, 0.5f, 0.8f));
    }
    NormaliseBlockGains(engine, true);
    const std::vector<float> full = Gains(engine);
    ASSERT_LT(engine.timelineGainFactor.load(), 0.5f);
    // Event 1 re-rendered: its blocks replaced by fresh ones at base gain, appended at the end.
    engine.blocks.erase(engine.blocks.begin() + 2, engine.blocks.begin() + 4);
    engine.blocks.push_back(Block(1, 0.0f, 2.0f, 0.5f));
    engine.blocks.push_back(Block(1, 0.2f, 2.0f, 0.5f, 0.8f));
    NormaliseBlockGains(engine, false);
    const std::vector<float> quick = Gains(engine);
    EXPECT_FLOAT_EQ(quick[0], full[0]);
    EXPECT_FLOAT_EQ(quick[1], full[1]);
    EXPECT_FLOAT_EQ(quick[4], full[2]);
    EXPECT_FLOAT_EQ(quick[5], full[3]);
    // A second quick pass changes nothing.
    NormaliseBlockGains(engine, false);
    EXPECT_EQ(Gains(engine), quick);
    EXPECT_EQ(engine.blockCount.load(), 6);
}

// The same through a real re-render: three events of two loud layers each, all sounding together,
// rendered from generated files, so the full pass scales the timeline down. Re-rendering event 1 (its
// blocks dropped, its layers rendered again, then the quick pass) brings its fresh blocks back with the
// kept factor: unedited they play exactly as before; with one layer at half volume they get the per-event
// gains of their new base gains times the same factor. The other events keep their gains throughout.
TEST_F(BlockGainsTest, ReRenderedEventKeepsTheTimelineFactor) {
    constexpr int32_t kRate = 48000;
    TempDir dir;
    std::vector<LayerResult> layers;
    for (int32_t i = 0; i < 6; ++i) {
        const std::string path = dir.path() + "/tone" + std::to_string(i) + ".wav";
        sound_fixtures::SoundSpec spec;
        spec.rate = kRate;
        spec.frames = 2 * kRate;
        const double hz = 200.0 + 70.0 * i;
        ASSERT_TRUE(sound_fixtures::WriteSound(path, spec, [hz](int64_t f, int) {
            return static_cast<float>(0.6 * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / kRate));
        }));
        LayerResult layer;
        layer.filepath = path;
        layer.duration = 2.0f;
        layer.sourceDuration = 2.0f;
        layer.eventIdx = i / 2;
        layer.group = 1;
        layer.startTime = 0.1f * static_cast<float>(i);
        layers.push_back(layer);
    }
    const std::vector<Event> events(3);
    const std::vector<float> eventGains(3, 1.0f);
    engine.normalizeLUFS = false;
    for (size_t i = 0; i < layers.size(); ++i) {
        RenderLayerBlock(engine, layers[i], static_cast<int32_t>(i), kRate, eventGains.data(), 3, events.data(), 0, 0,
                         false);
    }
    ASSERT_EQ(engine.blocks.size(), 6u);
    NormaliseBlockGains(engine, true);
    const float factor = engine.timelineGainFactor.load();
    ASSERT_LT(factor, 0.6f) << "the timeline must be scaled down for the test to mean anything";
    std::map<int32_t, float> fullGain;
    std::map<int32_t, float> fullBase;
    for (const RenderBlock& b : engine.blocks) {
        fullGain[b.resultIndex] = b.gain;
        fullBase[b.resultIndex] = b.baseGain;
    }

    RerenderEventBlocks(engine, 1, layers, kRate, eventGains.data(), 3, events.data(), 0, 0);
    ASSERT_EQ(engine.blocks.size(), 6u);
    EXPECT_EQ(engine.blocks[4].eventIndex, 1);  // the fresh blocks, appended
    EXPECT_EQ(engine.blocks[5].eventIndex, 1);
    for (const RenderBlock& b : engine.blocks) {
        EXPECT_FLOAT_EQ(b.gain, fullGain[b.resultIndex]) << "layer " << b.resultIndex;
    }
    EXPECT_EQ(engine.timelineGainFactor.load(), factor);

    layers[3].userVolume = 0.5f;
    RerenderEventBlocks(engine, 1, layers, kRate, eventGains.data(), 3, events.data(), 0, 0);
    ASSERT_EQ(engine.blocks.size(), 6u);
    double power = 0.0;
    for (const RenderBlock& b : engine.blocks) {
        if (b.eventIndex == 1) power += static_cast<double>(b.baseGain) * b.baseGain;
    }
    for (const RenderBlock& b : engine.blocks) {
        if (b.eventIndex != 1) {
            EXPECT_FLOAT_EQ(b.gain, fullGain[b.resultIndex]) << "layer " << b.resultIndex;
            continue;
        }
        const float want = static_cast<float>(b.baseGain / std::sqrt(std::max(1.0, power))) * factor;
        EXPECT_NEAR(b.gain, want, 1e-6f) << "layer " << b.resultIndex;
        EXPECT_LT(b.gain, b.baseGain * 0.6f) << "a fresh block must not come back at its base gain";
    }
    EXPECT_NEAR(engine.blocks[5].baseGain, 0.5f * fullBase[3], 1e-6f);  // the edit took effect
    ClearDecodedAudioCache();
}

TEST(TimelinePeakSum, AgreesWithSteppingThroughEveryInstant) {
    std::vector<RenderBlock> blocks;
    uint32_t x = 12345;
    auto draw = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<float>((x >> 16) & 0x7FFF) / 32767.0f;
    };
    for (int i = 0; i < 400; ++i) {
        RenderBlock b = Block(i % 37, 60.0f * draw() - 3.0f, 0.5f + 4.5f * draw(), 0.05f + 0.9f * draw(),
                              0.2f + draw(), draw() < 0.1f);
        b.group = i % 4;  // 3 counts as BG
        b.normGain = 0.5f + draw();
        b.eventGain = 0.5f + draw();
        blocks.push_back(std::move(b));
    }
    // Starts and ends on the instants themselves.
    blocks.push_back(Block(0, -3.0f, 0.02f, 0.5f));
    blocks.push_back(Block(0, 0.04f, 0.06f, 0.5f));
    const float groupGains[3] = {0.8f, 1.2f, 1.0f};
    const double swept = TimelinePeakSum(blocks, groupGains);
    EXPECT_GT(swept, 1.0);
    EXPECT_NEAR(swept, SteppedPeakSum(blocks, groupGains), 1e-6 * swept);
}
