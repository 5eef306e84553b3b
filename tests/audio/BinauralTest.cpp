/*
 * Tests the fold of a multichannel mix to two ears at two levels: the per-speaker values that
 * SetupBinaural computes, and the sound that MixStereo makes with them. The setup tests fill a
 * local BinauralState and read its speakers directly. The fold tests render through an
 * AudioEngine, where SetMonitorLayout publishes the state that MixStereo then loads, and compare
 * the two ears by correlation lag and RMS. The last test replaces that state on one thread while
 * another renders.
 */
#include "audio/Binaural.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/ChannelLayout.h"
#include "audio/MixStereo.h"
#include "tests/audio/MixFixtures.h"

namespace {

using mix_fixtures::ConstantBlock;
using mix_fixtures::kDeg;
using mix_fixtures::kPi;
using mix_fixtures::kRate;
using mix_fixtures::ReadyEngine;
// No expected coefficient in the table is negative, so -1 cannot be mistaken for a real one.
constexpr float kAny = -1.0f;  // a value the case does not check

// --- The virtual speakers -------------------------------------------------------------------------------

struct SpeakerCase {
    ChannelRole role;
    // In samples at 48000 Hz: 13 samples are about 0.27 ms. The nearer ear has 0.
    int32_t delayLeft;
    int32_t delayRight;
    float gainLeft;
    // The far ear's values fit 1 - 0.35 * sin(angle): 0.825 at 30 degrees and 0.6711 at 110. The
    // height speakers scale both ears by 1.05.
    float gainRight;
    // A larger coefficient means a darker ear; the bypassed LFE has 0 for both.
    float coefLeft;
    float coefRight;
};

class BinauralSpeakers : public ::testing::TestWithParam<SpeakerCase> {};

TEST_P(BinauralSpeakers, ReachEachEarWithItsDelayGainAndShadow)
{
    const SpeakerCase c = GetParam();
    BinauralState state;
    SetupBinaural(state, GetOutputLayout(2).roles, 48000);
    // Fatal on purpose: with fewer speakers the lookup below would read an entry that was not set
    // up. The role's number serves as the index, so role numbering and speaker order have to agree
    // for this layout.
    ASSERT_EQ(state.count, 12);
    const BinauralSpeaker& s = state.speakers[static_cast<size_t>(c.role)];
    const std::string what = "role " + std::to_string(c.role);
    EXPECT_TRUE(s.active) << what;
    EXPECT_EQ(s.delayLeft, c.delayLeft) << what;
    EXPECT_EQ(s.delayRight, c.delayRight) << what;
    EXPECT_NEAR(s.gainLeft, c.gainLeft, 1e-4f) << what;
    EXPECT_NEAR(s.gainRight, c.gainRight, 1e-4f) << what;
    if (c.coefLeft != kAny) {
        EXPECT_NEAR(s.coefLeft, c.coefLeft, 1e-4f) << what;
    }
    if (c.coefRight != kAny) {
        EXPECT_NEAR(s.coefRight, c.coefRight, 1e-4f) << what;
    }
    EXPECT_EQ(s.bypass, c.role == RoleLFE) << what;
}

// Delays from the lateral angle: a rear speaker is delayed as its mirror image in front (Lrs at 150° as
// L at 30°), never more than a speaker at the side.
INSTANTIATE_TEST_SUITE_P(
    At48k, BinauralSpeakers,
    ::testing::Values(SpeakerCase{RoleL, 0, 13, 1.0f, 0.825f, 0.2079f, 0.5063f},
                      SpeakerCase{RoleR, 13, 0, 0.825f, 1.0f, 0.5063f, 0.2079f},
                      SpeakerCase{RoleC, 0, 0, 1.0f, 1.0f, 0.2079f, 0.2999f},
                      SpeakerCase{RoleRs, 26, 0, 0.6711f, 1.0f, 0.8023f, 0.3175f},
                      SpeakerCase{RoleLs, 0, 26, 1.0f, 0.6711f, 0.3175f, 0.8023f},
                      SpeakerCase{RoleLrs, 0, 13, 1.0f, 0.825f, kAny, kAny},
                      SpeakerCase{RoleRrs, 13, 0, 0.825f, 1.0f, kAny, kAny},
                      SpeakerCase{RoleLtf, 0, 18, 1.05f, 1.05f * (1.0f - 0.35f * 0.70710678f), kAny, kAny},
                      SpeakerCase{RoleLtr, 0, 18, 1.05f, 0.7901f, kAny, kAny},
                      SpeakerCase{RoleLFE, 0, 0, 0.5f, 0.5f, 0.0f, 0.0f}));

// Lrs has the same delays and gains as L in the table above, so only the coefficients tell back
// from front. The near ear must be strictly darker, the far ear at least as dark.
TEST(BinauralSetupTest, RearSpeakersAreDarkerThanTheirFrontImages)
{
    BinauralState state;
    SetupBinaural(state, GetOutputLayout(2).roles, 48000);
    const BinauralSpeaker& front = state.speakers[RoleL];
    const BinauralSpeaker& rear = state.speakers[RoleLrs];
    EXPECT_GT(rear.coefLeft, front.coefLeft);
    EXPECT_GE(rear.coefRight, front.coefRight);
}

TEST(BinauralSetupTest, NoDelayExceedsTheRingAtAnyRate)
{
    // A side delay of 26 samples at 48000 Hz would be 104 at 192000 Hz, which is why the cap of 62
    // takes effect there.
    for (int32_t rate : {22050, 44100, 48000, 96000, 192000}) {
        BinauralState state;
        SetupBinaural(state, GetOutputLayout(2).roles, rate);
        int32_t longest = 0;
        for (const BinauralSpeaker& s : state.speakers) longest = std::max({longest, s.delayLeft, s.delayRight});
        EXPECT_LE(longest, 62) << rate;
        if (rate == 192000) {
            EXPECT_EQ(longest, 62);  // the side speakers reach the cap
        }
    }
    BinauralState state;
    SetupBinaural(state, {RoleL, RoleR}, 0);  // no rate: 48000
    EXPECT_EQ(state.count, 2);
    EXPECT_EQ(state.speakers[0].delayRight, 13);
}

// --- The fold-down -------------------------------------------------------------------------------------

// Lag (in samples, positive when the right ear is late) that best lines up the two ears.
int32_t EarLag(const std::vector<float>& left, const std::vector<float>& right, int32_t from, int32_t to)
{
    int32_t best = 0;
    double bestSum = -1e30;
    // The range of 40 samples leaves room around the longest expected lag, 26. Callers must keep
    // from - 40 and to + 40 inside the right buffer: 2400 to 8000 reads from 2360 up to 8039 of
    // 8192. On a tie the smaller lag stays, as only a larger sum replaces it.
    for (int32_t lag = -40; lag <= 40; ++lag) {
        double sum = 0.0;
        for (int32_t i = from; i < to; ++i) sum += static_cast<double>(left[static_cast<size_t>(i)]) * right[static_cast<size_t>(i + lag)];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

// Needs to > from, since the sum is divided by their difference.
double Rms(const std::vector<float>& values, int32_t from, int32_t to)
{
    double sum = 0.0;
    for (int32_t i = from; i < to; ++i) sum += static_cast<double>(values[static_cast<size_t>(i)]) * values[static_cast<size_t>(i)];
    return std::sqrt(sum / (to - from));
}

std::unique_ptr<AudioEngine> BinauralEngine()
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->spatialAmount = 1.0f;
    // This call sets up the speakers. The two fields below only select the fold, and on their own
    // they give silence, as WithoutAStateTheFoldIsSilent shows.
    SetMonitorLayout(*engine, 2);
    engine->monitorLayout = 2;
    engine->binaural = true;
    return engine;
}

RenderBlock NoiseBlock(float azimuthDegrees)
{
    RenderBlock block = ConstantBlock(0.0f, 1.0f, 0.0f);
    // The fixed seed repeats the same noise on each run. Noise has one clear correlation peak,
    // where a steady tone would line up again after each period.
    uint32_t x = 12345;
    for (float& v : block.samplesL.Write()) {
        x = x * 1103515245u + 12345u;
        // The 15 bits taken give 0 to 32767, so the result runs from -0.2 (0 / 16383.5 - 1 = -1)
        // to 0.2 (32767 / 16383.5 - 1 = 1).
        v = 0.2f * (static_cast<float>((x >> 16) & 0x7fff) / 16383.5f - 1.0f);
    }
    block.azimuth = azimuthDegrees * kDeg;
    return block;
}

struct FoldCase {
    // In degrees, positive to the left, so a positive angle makes the left ear lead.
    float azimuth;
    int32_t lag;        // right ear's delay behind the left
    bool leftLouder;
};

class BinauralFold : public ::testing::TestWithParam<FoldCase> {};

// The angles lie on virtual speakers, so the measured lag has to equal that speaker's delay in the
// setup table: 13 for 30 degrees, 26 for 110.
TEST_P(BinauralFold, TheNearEarLeadsAndIsLouder)
{
    const FoldCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = BinauralEngine();
    engine->blocks.push_back(NoiseBlock(c.azimuth));
    std::vector<float> left(8192);
    std::vector<float> right(8192);
    // The stereo mix hands the buffer to the fold-down.
    MixStereo(*engine, left.data(), right.data(), 4096);
    // A second buffer continues the first, so delays and filters must carry over the seam at 4096,
    // which lies inside the measured range.
    MixStereo(*engine, left.data() + 4096, right.data() + 4096, 4096);
    EXPECT_EQ(EarLag(left, right, 2400, 8000), c.lag) << c.azimuth;
    EXPECT_EQ(Rms(left, 2400, 8000) > Rms(right, 2400, 8000), c.leftLouder) << c.azimuth;
    EXPECT_EQ(engine->playhead.load(), 8192);
    EXPECT_GT(engine->peakL.load(), 0.0f);  // the multichannel mix's meters
}

INSTANTIATE_TEST_SUITE_P(Cases, BinauralFold,
                         ::testing::Values(FoldCase{30.0f, 13, true}, FoldCase{-30.0f, -13, false},
                                           FoldCase{110.0f, 26, true}, FoldCase{-150.0f, -13, false}));

TEST(BinauralFoldTest, TheLfeReachesBothEarsAtHalfLevelUnchanged)
{
    std::unique_ptr<AudioEngine> engine = BinauralEngine();
    RenderBlock block = ConstantBlock(0.0f, 1.0f, 0.0f);
    block.multichannel = true;
    block.channelRoles = {RoleLFE};
    // The channel's 0.4 times the LFE gain of 0.5 gives the 0.2 expected below, read at sample
    // 3000, well after the start.
    block.channels.emplace_back(block.samplesL.size(), 0.4f);
    engine->blocks.push_back(block);
    std::vector<float> left(4096);
    std::vector<float> right(4096);
    MixStereo(*engine, left.data(), right.data(), 4096);
    EXPECT_NEAR(left[3000], 0.2f, 1e-5f);
    EXPECT_NEAR(right[3000], 0.2f, 1e-5f);
}

TEST(BinauralFoldTest, WithoutAStateTheFoldIsSilent)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->monitorLayout = 2;
    engine->binaural = true;  // set without SetMonitorLayout
    engine->blocks.push_back(NoiseBlock(0.0f));
    // Filled with 7 so that zeros afterwards prove the mix overwrote the buffers and did not just
    // leave them alone.
    std::vector<float> left(512, 7.0f);
    std::vector<float> right(512, 7.0f);
    MixStereo(*engine, left.data(), right.data(), 512);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == 0.0f; }));
}

// The user interface sets up new speakers while the audio thread folds with the old ones: each buffer
// folds with one whole state, and replaced states live until the audio thread lets go of them.
TEST(BinauralFoldTest, ANewLayoutIsPublishedWhileTheAudioThreadFolds)
{
    std::unique_ptr<AudioEngine> engine = BinauralEngine();
    engine->blocks.push_back(NoiseBlock(30.0f));
    engine->blocks[0].duration = 1000.0f;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> buffers{0};
    std::thread audio([&] {
        std::vector<float> left(256);
        std::vector<float> right(256);
        while (!stop.load()) {
            MixStereo(*engine, left.data(), right.data(), 256);
            for (size_t i = 0; i < left.size(); ++i) {
                if (!std::isfinite(left[i]) || !std::isfinite(right[i])) std::abort();
            }
            // Counted only after a buffer is rendered and checked; the main thread waits for 20 of
            // them before it stops the loop.
            buffers.fetch_add(1);
        }
    });
    for (int32_t i = 0; i < 300; ++i) {
        // The layouts alternate between 12 and 6 speakers, so a buffer that mixed two states would
        // combine different counts.
        SetMonitorLayout(*engine, i % 2 == 0 ? 2 : 1);
        std::this_thread::yield();
    }
    // The loop ends on layout 1 (i = 299), so this brings back the 12 speakers expected at the
    // end.
    SetMonitorLayout(*engine, 2);
    while (buffers.load() < 20) std::this_thread::yield();
    stop = true;
    audio.join();
    // With the audio thread joined, no state is in use any more. One more change lets the engine
    // free the retired ones, and at most the state it has just replaced may remain.
    SetMonitorLayout(*engine, 2);
    EXPECT_LE(engine->binauralRetired.size(), 1u);  // every state the audio thread let go of is freed
    EXPECT_EQ(engine->binauralState.load()->count, 12);
}

}  // namespace
