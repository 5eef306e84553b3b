#include "audio/MixMultichannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/Binaural.h"
#include "audio/ChannelLayout.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "audio/SpatialGains.h"
#include "tests/audio/AllocationHook.h"
#include "tests/audio/MixFixtures.h"

namespace {

using mix_fixtures::ConstantBlock;
using mix_fixtures::kDeg;
using mix_fixtures::kPi;
using mix_fixtures::kRate;
using mix_fixtures::ReadyEngine;

// Interleaved output of one call, with a helper to look at one channel.
struct Interleaved {
    int32_t channels = 0;
    std::vector<float> samples;
    float At(int32_t frame, int32_t channel) const
    {
        return samples[static_cast<size_t>(frame) * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    }
    float Peak(int32_t channel, int32_t from = 0) const
    {
        float peak = 0.0f;
        const int32_t frames = static_cast<int32_t>(samples.size()) / channels;
        for (int32_t i = from; i < frames; ++i) peak = std::max(peak, std::fabs(At(i, channel)));
        return peak;
    }
    // Channels whose peak from `from` on is above `floor`.
    std::vector<int32_t> Sounding(float floor = 1e-4f, int32_t from = 0) const
    {
        std::vector<int32_t> sounding;
        for (int32_t c = 0; c < channels; ++c) {
            if (Peak(c, from) > floor) sounding.push_back(c);
        }
        return sounding;
    }
};

template <typename Render>
Interleaved Run(Render render, int32_t channels, int32_t frames)
{
    Interleaved out;
    out.channels = channels;
    out.samples.assign(static_cast<size_t>(channels) * static_cast<size_t>(frames), 7.0f);
    render(out.samples.data(), channels, frames);
    return out;
}

Interleaved Multichannel(AudioEngine& engine, int32_t channels, int32_t frames)
{
    return Run([&](float* out, int32_t ch, int32_t n) { MixMultichannel(engine, out, ch, n); }, channels, frames);
}

Interleaved Interleave(AudioEngine& engine, int32_t channels, int32_t frames)
{
    return Run([&](float* out, int32_t ch, int32_t n) { RenderInterleaved(engine, out, ch, n); }, channels, frames);
}

void IdentityRouting(AudioEngine& engine)
{
    for (int32_t c = 0; c < kMaxMonitorChannels; ++c) engine.channelMap[static_cast<size_t>(c)] = c;
}

// A surround engine of `layout` with one block of `value` over the first second.
std::unique_ptr<AudioEngine> SurroundEngine(int32_t layout, float amount = 1.0f)
{
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->monitorLayout = layout;
    engine->spatialAmount = amount;
    IdentityRouting(*engine);
    return engine;
}

// A block placed at `azimuth` (degrees) and `elevation`, steady at `value` after its fade-in.
RenderBlock PlacedBlock(float azimuthDegrees, float elevationDegrees = 0.0f, float value = 0.3f)
{
    RenderBlock block = ConstantBlock(0.0f, 1.0f, value);
    block.azimuth = azimuthDegrees * kDeg;
    block.elevation = elevationDegrees * kDeg;
    return block;
}

// Frames after the default 40 ms fade-in, where a steady block sits at its level.
constexpr int32_t kSteady = 2048;

// --- Placement on the monitor layout -------------------------------------------------------------------

struct PlaceCase {
    std::string name;
    int32_t layout;
    int32_t channels;
    float azimuth;
    float elevation;
    std::vector<int32_t> sounding;  // the only channels that carry the block
};

class MultichannelPlacement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(MultichannelPlacement, ABlockSoundsOnTheSpeakersOfItsDirection)
{
    const PlaceCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = SurroundEngine(c.layout);
    engine->blocks.push_back(PlacedBlock(c.azimuth, c.elevation));
    const Interleaved out = Multichannel(*engine, c.channels, 4096);
    EXPECT_EQ(out.Sounding(1e-4f, kSteady), c.sounding) << c.name;
    // Energy over the speakers is the block's own: 0.3 at full level.
    float energy = 0.0f;
    for (int32_t ch = 0; ch < c.channels; ++ch) energy += out.At(3000, ch) * out.At(3000, ch);
    EXPECT_NEAR(std::sqrt(energy), 0.3f, 1e-4f) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultichannelPlacement,
    ::testing::Values(PlaceCase{"centred_mono_all_on_C", 1, 6, 0.0f, 0.0f, {2}},
                      PlaceCase{"Ls_in_5_1", 1, 6, 110.0f, 0.0f, {4}},
                      PlaceCase{"between_C_and_L", 1, 6, 15.0f, 0.0f, {0, 2}},
                      PlaceCase{"Ls_in_7_1_4_is_the_side", 2, 12, 110.0f, 0.0f, {4}},
                      PlaceCase{"up_front_in_7_1_4", 2, 12, 0.0f, 90.0f, {8, 9}},
                      PlaceCase{"five_one_on_eight_channels", 1, 8, -30.0f, 0.0f, {1}}),
    [](const auto& info) { return info.param.name; });

TEST(MixMultichannelTest, StereoBlockWithoutPlacementStaysOnLAndR)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1, 0.0f);
    RenderBlock block = PlacedBlock(90.0f);
    block.stereo = true;
    block.samplesR.Assign(block.samplesL.size(), -0.2f);
    engine->blocks.push_back(block);
    const Interleaved out = Multichannel(*engine, 6, 4096);
    EXPECT_EQ(out.Sounding(1e-4f, kSteady), (std::vector<int32_t>{0, 1}));
    EXPECT_NEAR(out.At(3000, 0), 0.3f, 1e-5f);
    EXPECT_NEAR(out.At(3000, 1), -0.2f, 1e-5f);
}

// A 5.1 source file's channels land on the speakers of their roles in 7.1.4; in stereo they fold down.
TEST(MixMultichannelTest, MultichannelBlocksAreRoutedByRole)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(2);
    RenderBlock block = PlacedBlock(0.0f, 0.0f, 0.0f);
    block.multichannel = true;
    block.channelRoles = {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs};
    for (int32_t c = 0; c < 6; ++c) block.channels.emplace_back(block.samplesL.size(), 0.05f * static_cast<float>(c + 1));
    engine->blocks.push_back(block);
    const Interleaved out = Multichannel(*engine, 12, 4096);
    for (int32_t c = 0; c < 6; ++c) EXPECT_NEAR(out.At(3000, c), 0.05f * static_cast<float>(c + 1), 1e-5f) << c;
    for (int32_t c = 6; c < 12; ++c) EXPECT_EQ(out.Peak(c), 0.0f) << c;

    // Incomplete data (a role list of another length) plays the block's own samples instead.
    engine->blocks[0].channelRoles.pop_back();
    engine->blocks[0].samplesL.Assign(engine->blocks[0].samplesL.size(), 0.3f);
    const Interleaved fallback = Multichannel(*engine, 12, 4096);
    EXPECT_EQ(fallback.Sounding(1e-4f, 0), (std::vector<int32_t>{2}));
}

// A first-order source encoded at Ls decodes loudest on Ls.
TEST(MixMultichannelTest, AmbisonicBlocksAreDecoded)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1);
    RenderBlock block = PlacedBlock(0.0f, 0.0f, 0.0f);
    block.multichannel = true;
    block.ambisonic = true;
    float encoded[4];
    EncodeFirstOrderAmbisonic(110.0f * kDeg, 0.0f, encoded);
    for (float gain : encoded) block.channels.emplace_back(block.samplesL.size(), 0.2f * gain);
    engine->blocks.push_back(block);
    const Interleaved out = Multichannel(*engine, 6, 4096);
    int32_t loudest = 0;
    for (int32_t c = 0; c < 6; ++c) {
        if (out.At(3000, c) > out.At(3000, loudest)) loudest = c;
    }
    EXPECT_EQ(loudest, 4);
    EXPECT_EQ(out.At(3000, 3), 0.0f);  // nothing decodes to the LFE
}

// --- Identification tone ------------------------------------------------------------------------------

struct IdentifyCase {
    int32_t layout;
    bool binaural;
    int32_t channel;
    int32_t channels;
};

class IdentifyTone : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(IdentifyTone, PlaysOnItsChannelOnly)
{
    const IdentifyCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = SurroundEngine(c.layout);
    engine->binaural = c.binaural;
    engine->blocks.push_back(PlacedBlock(0.0f));
    engine->identifyChannel = c.channel;
    // Two calls: the phase carries over from one to the next.
    Interleaved first = Interleave(*engine, c.channels, 480);
    const Interleaved second = Interleave(*engine, c.channels, 480);
    first.samples.insert(first.samples.end(), second.samples.begin(), second.samples.end());
    for (int32_t ch = 0; ch < c.channels; ++ch) {
        if (ch == c.channel) continue;
        EXPECT_EQ(first.Peak(ch), 0.0f) << "channel " << ch;
    }
    if (c.channel >= c.channels) return;
    const float step = 2.0f * kPi * 1000.0f / kRate;
    for (int32_t i = 0; i < 960; ++i) {
        ASSERT_NEAR(first.At(i, c.channel), 0.18f * std::sin(step * static_cast<float>(i)), 2e-4f) << "frame " << i;
    }
    EXPECT_EQ(engine->playhead.load(), 0);  // the transport does not move while identifying
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentifyTone,
                         ::testing::Values(IdentifyCase{1, false, 3, 6}, IdentifyCase{1, false, 8, 6},
                                           IdentifyCase{0, false, 5, 6}, IdentifyCase{2, true, 0, 6},
                                           IdentifyCase{2, false, 11, 12}));

// --- Routing -------------------------------------------------------------------------------------------

// The routing table sends each speaker row to the channel chosen for its role; an entry outside the
// stream means the role's own channel.
TEST(MixMultichannelTest, RoutingMovesEachRoleToItsChannel)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1);
    engine->blocks.push_back(PlacedBlock(30.0f));  // all on L
    engine->channelMap[0] = 4;                     // L plays on channel 4
    engine->channelMap[4] = 0;
    EXPECT_EQ(Multichannel(*engine, 6, 4096).Sounding(1e-4f, kSteady), (std::vector<int32_t>{4}));

    engine->blocks[0].azimuth = 110.0f * kDeg;  // Ls now plays on channel 0
    EXPECT_EQ(Multichannel(*engine, 6, 4096).Sounding(1e-4f, kSteady), (std::vector<int32_t>{0}));

    engine->channelMap[4] = 9;  // not a channel of a 6-channel stream: Ls stays on its own
    EXPECT_EQ(Multichannel(*engine, 6, 4096).Sounding(1e-4f, kSteady), (std::vector<int32_t>{4}));
}

TEST(MixMultichannelTest, StereoMonitoringOnAManyChannelDeviceFollowsTheRouting)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(0);
    engine->blocks.push_back(PlacedBlock(90.0f));  // hard left
    const Interleaved plain = Interleave(*engine, 6, 4096);
    EXPECT_EQ(plain.Sounding(1e-4f, kSteady), (std::vector<int32_t>{0}));
    engine->channelMap[0] = 3;
    engine->channelMap[1] = 2;
    engine->blocks[0].azimuth = 0.0f;  // centred: both sides
    EXPECT_EQ(Interleave(*engine, 6, 4096).Sounding(1e-4f, kSteady), (std::vector<int32_t>{2, 3}));
}

// The Settings tab changes routing entries (under the engine mutex) while the audio thread mixes; on the
// paths that mix no blocks the mix reads the map without the mutex. Every buffer plays the preview's L on
// one of the channels L was given and R on its own, nowhere else.
TEST(MixMultichannelTest, TheRoutingMayChangeWhileTheMixRuns)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1);
    engine->blocksReady = false;  // no blocks: the preview alone
    StartPreview(*engine, std::vector<float>(static_cast<size_t>(kRate) * 10, 0.25f), kRate);
    std::atomic<bool> done{false};
    std::thread settings([&] {
        for (int32_t i = 0; !done.load(); ++i) {
            std::lock_guard<std::mutex> lock(engine->mutex);
            engine->channelMap[0] = i % 2 == 0 ? 3 : 0;
        }
    });
    for (int32_t buffer = 0; buffer < 200; ++buffer) {
        const std::vector<int32_t> sounding = Multichannel(*engine, 6, 256).Sounding();
        ASSERT_FALSE(sounding.empty()) << "buffer " << buffer;
        for (const int32_t c : sounding) ASSERT_TRUE(c == 0 || c == 1 || c == 3) << "channel " << c;
        ASSERT_TRUE(std::find(sounding.begin(), sounding.end(), 1) != sounding.end()) << "buffer " << buffer;
    }
    done = true;
    settings.join();
}

// --- What the stereo mix carries, the multichannel mix carries too --------------------------------------

void AddHalf(float* left, float* right, int32_t frames, double, int32_t)
{
    for (int32_t i = 0; i < frames; ++i) {
        left[i] += 0.25f;
        right[i] -= 0.25f;
    }
}

TEST(MixMultichannelTest, PreviewAndReferenceAudioPlayOnLAndR)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1);
    engine->playing = false;
    engine->transportGain = 0.0f;
    StartPreview(*engine, std::vector<float>(48000, 0.1f), kRate);
    const Interleaved preview = Multichannel(*engine, 6, 512);
    EXPECT_EQ(preview.Sounding(), (std::vector<int32_t>{0, 1}));
    EXPECT_NEAR(preview.At(100, 0), 0.1f, 1e-6f);
    StopPreview(*engine);

    SetReferenceAudioHook(&AddHalf);
    engine->playing = true;
    engine->blocks.push_back(PlacedBlock(110.0f));
    const Interleaved both = Multichannel(*engine, 6, 4096);
    SetReferenceAudioHook(nullptr);
    EXPECT_NEAR(both.At(3000, 0), 0.25f, 1e-6f);
    EXPECT_NEAR(both.At(3000, 1), -0.25f, 1e-6f);
    EXPECT_NEAR(both.At(3000, 4), 0.3f, 1e-5f);
    EXPECT_EQ(engine->playhead.load(), 4096);
}

TEST(MixMultichannelTest, ReverbReturnsOnLAndROnly)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1);
    engine->reverb.enabled = true;
    engine->reverb.preDelay = 0.0f;
    RenderBlock block = PlacedBlock(110.0f);
    block.duration = 0.05f;
    block.reverbSend = 1.0f;
    engine->blocks.push_back(block);
    Multichannel(*engine, 6, 4096);
    const Interleaved tail = Multichannel(*engine, 6, 4096);  // the block is over: only the return
    EXPECT_EQ(tail.Sounding(1e-5f), (std::vector<int32_t>{0, 1}));
}

// One gain for all speakers: a loud centre pulls a quiet surround down with it.
TEST(MixMultichannelTest, TheLimiterIsLinkedOverAllSpeakers)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1);
    engine->blocks.push_back(PlacedBlock(0.0f, 0.0f, 2.0f));
    engine->blocks.push_back(PlacedBlock(110.0f, 0.0f, 0.1f));
    const Interleaved out = Multichannel(*engine, 6, 4096);
    const float centre = out.At(4000, 2);
    const float surround = out.At(4000, 4);
    EXPECT_LT(centre, 0.891f);
    EXPECT_NEAR(surround / 0.1f, 0.85f / 2.0f, 0.02f);
    EXPECT_GT(engine->gainReduction.load(), 0.5f);
    EXPECT_GE(engine->peakL.load(), centre);
    EXPECT_LT(engine->peakL.load(), 0.891f);  // the soft clip holds the attack
    EXPECT_EQ(engine->peakL.load(), engine->peakR.load());
}

TEST(MixMultichannelTest, AHeldMutexGivesUpTheBufferAndCountsADropout)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(1);
    engine->blocks.push_back(PlacedBlock(0.0f));
    std::unique_lock<std::mutex> hold(engine->mutex);
    const Interleaved out = Multichannel(*engine, 6, 512);
    EXPECT_EQ(out.Sounding(), std::vector<int32_t>{});
    EXPECT_EQ(engine->dropouts.load(), 1u);
    EXPECT_EQ(engine->playhead.load(), 0);
}

TEST(MixMultichannelTest, StoppingRampsDownAndThePlayPositionStops)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(2);
    engine->blocks.push_back(PlacedBlock(0.0f));
    Multichannel(*engine, 12, 4096);
    engine->playing = false;
    const Interleaved out = Multichannel(*engine, 12, 512);
    EXPECT_GT(std::fabs(out.At(0, 2)), 0.2f);
    EXPECT_EQ(out.At(400, 2), 0.0f);  // 6 ms = 288 frames
    const int64_t stopped = engine->playhead.load();
    Multichannel(*engine, 12, 512);
    EXPECT_EQ(engine->playhead.load(), stopped);
}

// --- The output callback on a 12-channel stream ------------------------------------------------------

// An 8192-frame request is filled to its end through the interleaved render, with the routing applied
// and without one allocation on the calling (audio) thread.
TEST(MixMultichannelTest, CallbackFillsALargeTwelveChannelRequestWithoutAllocating)
{
    std::unique_ptr<AudioEngine> engine = SurroundEngine(2);
    RenderBlock block = PlacedBlock(110.0f);
    block.duration = 1.0f;
    engine->blocks.push_back(block);
    engine->blocks.push_back(PlacedBlock(-45.0f, 40.0f, 0.1f));  // R, Rs and Rtf
    engine->channelMap[4] = 7;  // Ls on channel 7
    engine->channelMap[7] = 4;
    engine->reverb.enabled = true;

    AudioOutput out;
    out.interleavedRender = [&engine](float* buffer, int32_t channels, int32_t frames) {
        RenderInterleaved(*engine, buffer, channels, frames);
    };
    out.stereoRender = [&engine](float* left, float* right, int32_t frames) { MixStereo(*engine, left, right, frames); };
    out.engineRate = kRate;
    out.deviceRate = kRate;
    out.openedChannels = 12;
    PrepareOutputCallback(out);

    // Without the allocation hook (ThreadSanitizer's builds) the rest still runs.
    const bool counted = allocation_hook::Installed();
    std::vector<float> buffer(12 * 8192, 7.0f);
    const uint64_t before = allocation_hook::ThreadAllocations();
    AudioCallback(buffer.data(), nullptr, 8192, 0.0, 0, &out);
    if (counted) {
        EXPECT_EQ(allocation_hook::ThreadAllocations(), before);
    }
    EXPECT_EQ(engine->playhead.load(), 8192);

    Interleaved result{12, buffer};
    EXPECT_GT(std::fabs(result.At(8191, 7)), 0.25f);  // the last frame is mixed, Ls routed to 7
    EXPECT_EQ(result.Peak(4, kSteady), 0.0f);
    for (float v : buffer) ASSERT_NE(v, 7.0f);

    // The binaural fold through the same callback, also without allocating.
    SetMonitorLayout(*engine, 2);
    engine->binaural = true;
    const uint64_t foldBefore = allocation_hook::ThreadAllocations();
    AudioCallback(buffer.data(), nullptr, 8192, 0.0, 0, &out);
    if (counted) {
        EXPECT_EQ(allocation_hook::ThreadAllocations(), foldBefore);
    }
    Interleaved folded{12, buffer};
    EXPECT_EQ(folded.Sounding(1e-4f), (std::vector<int32_t>{0, 1}));
}

}  // namespace
