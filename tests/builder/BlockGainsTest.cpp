// Gain normalisation of the render cache: per-event power, the timeline-wide peak ceiling, and the
// quick pass after one event was re-rendered.

#include "builder/BlockGains.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "audio/AudioEngine.h"

namespace {

RenderBlock Block(int32_t event, float start, float duration, float peak, float gain = 1.0f, bool muted = false) {
    RenderBlock block;
    ConstructRenderBlock(block);
    block.peaks.fill(0.0f);
    block.rmsLevels.fill(0.0f);
    block.peaks[100] = peak;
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
            const float peak = std::max(0.001f, *std::max_element(b.peaks.begin(), b.peaks.end()));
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
