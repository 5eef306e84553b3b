// Surround monitoring on real devices: a user-mode PulseAudio with null sinks of 2, 6 (5.1) and 12 (7.1.4)
// channels, started by each test in a private runtime folder. The output plays the identification tone on
// each channel in turn, then a block placed on a surround speaker, then the same with a swapped routing
// map; parec records the sink's monitor with the sink's own channel map, and each sound must come from the
// sink position of its channel's role only. On the stereo sink the binaural fold of a block at L must
// reach the left ear first and louder.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/Binaural.h"
#include "audio/ChannelLayout.h"
#include "audio/MixMultichannel.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "tests/device/PulseServer.h"

namespace {

using device_test::Child;
using device_test::ReadText;
using device_test::WaitFor;

constexpr int32_t kRate = 48000;
constexpr float kPi = 3.14159265f;

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Per 50 ms window of a recording: the RMS level of each channel.
using Levels = std::vector<std::vector<double>>;

Levels WindowLevels(const std::string& path, int32_t channels) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(channels);
    const size_t frames = bytes.size() / frameBytes;
    const size_t window = kRate / 20;
    Levels levels;
    for (size_t start = 0; start + window <= frames; start += window) {
        std::vector<double> sums(static_cast<size_t>(channels), 0.0);
        for (size_t i = start; i < start + window; ++i) {
            for (int32_t c = 0; c < channels; ++c) {
                float v;
                std::memcpy(&v, bytes.data() + i * frameBytes + sizeof(float) * static_cast<size_t>(c), sizeof(v));
                sums[static_cast<size_t>(c)] += static_cast<double>(v) * v;
            }
        }
        for (double& s : sums) s = std::sqrt(s / static_cast<double>(window));
        levels.push_back(std::move(sums));
    }
    return levels;
}

// The channels heard in turn: for every window with a channel above `loud`, that channel (consecutive
// repeats collapsed). Fails the test when another channel of such a window is within 60 dB of it.
std::vector<int32_t> LoudChannelsInTurn(const Levels& levels, double loud) {
    std::vector<int32_t> turns;
    for (size_t w = 0; w < levels.size(); ++w) {
        const std::vector<double>& level = levels[w];
        const auto top = std::max_element(level.begin(), level.end());
        if (*top < loud) continue;
        const int32_t channel = static_cast<int32_t>(top - level.begin());
        for (size_t c = 0; c < level.size(); ++c) {
            if (static_cast<int32_t>(c) == channel) continue;
            EXPECT_LT(20.0 * std::log10(std::max(level[c], 1e-12) / *top), -60.0)
                << "window " << w << ": channel " << c << " beside the loud channel " << channel;
        }
        if (turns.empty() || turns.back() != channel) turns.push_back(channel);
    }
    return turns;
}

struct SinkCase {
    std::string name;  // also the test's name
    int32_t layout;    // monitor layout
    int32_t channels;
    std::string map;   // the sink's channel map, PulseAudio's names
    int32_t lsPosition;  // recorded channel of Ls (rear-left in 5.1, side-left in 7.1.4)
};

class SurroundDevice : public ::testing::TestWithParam<SinkCase> {
protected:
    void SetUp() override {
        const SinkCase c = GetParam();
        ASSERT_NO_FATAL_FAILURE(
            pulse_.Start("/tmp/qv_surround_XXXXXX", "qvsink",
                         "--load=module-null-sink sink_name=qvsink rate=48000 format=float32le norewinds=1 channels=" +
                             std::to_string(c.channels) + " channel_map=" + c.map));
    }

    void TearDown() override {
        if (output_) StopAudio(*output_);
        output_.reset();
        recorder_.Stop(SIGINT, 10.0);
        pulse_.Stop();
    }

    // Records the sink's monitor with its own channel map from now on.
    void StartRecording(int32_t channels, const std::string& map) {
        recording_ = pulse_.folder + "/monitor.raw";
        ASSERT_TRUE(recorder_.Start({"parec", "-d", "qvsink.monitor", "--raw", "--format=float32le", "--rate=48000",
                                     "--channels=" + std::to_string(channels), "--channel-map=" + map,
                                     "--latency-msec=50"},
                                    recording_, pulse_.folder + "/parec.log"));
        ASSERT_TRUE(WaitFor(60.0, [&] {
            std::error_code ignored;
            return std::filesystem::file_size(recording_, ignored) > 4u * channels * kRate / 5 || !recorder_.Running();
        }));
        ASSERT_TRUE(recorder_.Running()) << ReadText(pulse_.folder + "/parec.log");
    }

    // Stops the recording once what was played has reached it.
    void StopRecording() {
        Sleep(0.5);
        recorder_.Stop(SIGINT, 10.0);
    }

    // The process-wide routine the program runs: both renders bound, the channel count and roles of the
    // monitor format asked for.
    void StartOutput(AudioEngine& engine, int32_t channels, const std::vector<int32_t>& roles) {
        output_ = std::make_unique<AudioOutput>();
        output_->requestedChannels = channels;
        output_->channelRoles = roles;
        AudioEngine* mixed = &engine;
        StartAudio(
            *output_, [mixed](float* left, float* right, int32_t frames) { MixStereo(*mixed, left, right, frames); },
            &engine.playing, kRate,
            [mixed](float* interleaved, int32_t ch, int32_t frames) { RenderInterleaved(*mixed, interleaved, ch, frames); });
    }

    device_test::PulseServer pulse_;
    std::string recording_;
    Child recorder_;
    // The engine outlives the output that renders it: TearDown stops the stream first.
    std::unique_ptr<AudioEngine> engine_;
    std::unique_ptr<AudioOutput> output_;
};

std::unique_ptr<AudioEngine> MonitorEngine(int32_t layout) {
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate = kRate;
    SetLimiterRate(*engine, kRate);
    InitReverb(engine->reverbState, kRate);
    engine->reverb.enabled = false;
    engine->spatialAmount = 1.0f;
    engine->monitorLayout = layout;
    for (int32_t c = 0; c < kMaxMonitorChannels; ++c) engine->channelMap[static_cast<size_t>(c)] = c;
    return engine;
}

// A noise block of `seconds` at `azimuth` degrees.
void AddNoiseBlock(AudioEngine& engine, float azimuth, float seconds) {
    RenderBlock block;
    ConstructRenderBlock(block);
    block.duration = seconds;
    block.sampleCount = static_cast<int32_t>(seconds * kRate);
    block.samplesL.Write().resize(static_cast<size_t>(block.sampleCount));
    uint32_t x = 987654u;
    for (float& v : block.samplesL.Write()) {
        x = x * 1103515245u + 12345u;
        v = 0.25f * (static_cast<float>((x >> 16) & 0x7fff) / 16383.5f - 1.0f);
    }
    block.azimuth = azimuth * kPi / 180.0f;
    std::lock_guard<std::mutex> lock(engine.mutex);
    engine.blocks.push_back(std::move(block));
    engine.blockCount = static_cast<int32_t>(engine.blocks.size());
    engine.blocksReady = true;
}

TEST_P(SurroundDevice, EachChannelPlaysFromTheSinkPositionOfItsRole) {
    const SinkCase c = GetParam();
    StartRecording(c.channels, c.map);
    engine_ = MonitorEngine(c.layout);
    std::unique_ptr<AudioEngine>& engine = engine_;
    StartOutput(*engine, c.channels, MonitorChannelRoles(c.layout, false));
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    ASSERT_EQ(output_->openedChannels, c.channels);
    ASSERT_TRUE(output_->pulse) << "a surround stream on PulseAudio carries its positions";

    // The identification tone on every channel in turn, with silence between.
    for (int32_t channel = 0; channel < c.channels; ++channel) {
        engine->identifyChannel = channel;
        Sleep(0.35);
        engine->identifyChannel = -1;
        Sleep(0.2);
    }
    // A block at Ls, then the routing of L and Ls swapped: the block moves to front-left.
    AddNoiseBlock(*engine, 110.0f, 30.0f);
    engine->playing = true;
    Sleep(0.6);
    engine->playing = false;  // a pause around the change, so that no window holds both
    Sleep(0.3);
    engine->channelMap[0] = 4;
    engine->channelMap[4] = 0;
    engine->playing = true;
    Sleep(0.6);
    engine->playing = false;
    StopRecording();
    EXPECT_EQ(engine->dropouts.load(), 0u);

    const Levels levels = WindowLevels(recording_, c.channels);
    // The tone's RMS is 0.127; the noise block's about 0.14.
    std::vector<int32_t> expected;
    for (int32_t channel = 0; channel < c.channels; ++channel) expected.push_back(channel);
    expected.push_back(c.lsPosition);
    expected.push_back(0);
    EXPECT_EQ(LoudChannelsInTurn(levels, 0.05), expected) << c.name;
}

// The sound server going away is noticed on a surround stream as on a stereo one.
TEST_P(SurroundDevice, LosingTheServerIsReported) {
    const SinkCase c = GetParam();
    engine_ = MonitorEngine(c.layout);
    std::unique_ptr<AudioEngine>& engine = engine_;
    StartOutput(*engine, c.channels, MonitorChannelRoles(c.layout, false));
    ASSERT_TRUE(output_->streamOpen && output_->pulse) << output_->status;
    engine->playing = true;
    ASSERT_TRUE(WaitFor(60.0, [&] { return output_->callbackCount.load() > 20; }));
    HandleAudioDeviceLost(*output_);
    EXPECT_EQ(output_->status, "");
    pulse_.process.Stop(SIGKILL, 10.0);
    ASSERT_TRUE(WaitFor(30.0, [&] {
        HandleAudioDeviceLost(*output_);
        return !output_->status.empty();
    }));
    EXPECT_EQ(output_->status, "Audio device lost — could not reopen");
    EXPECT_FALSE(output_->streamOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, SurroundDevice,
    ::testing::Values(SinkCase{"five_one", 1, 6, "front-left,front-right,front-center,lfe,rear-left,rear-right", 4},
                      SinkCase{"seven_one_four", 2, 12,
                               "front-left,front-right,front-center,lfe,side-left,side-right,rear-left,rear-right,"
                               "top-front-left,top-front-right,top-rear-left,top-rear-right",
                               4}),
    [](const auto& info) { return info.param.name; });

class StereoSinkDevice : public SurroundDevice {};

// Headphones: the 7.1.4 mix folded to two ears on a stereo sink. A block at L reaches the left ear first
// (13 samples, 0.27 ms) and louder.
TEST_P(StereoSinkDevice, TheBinauralFoldOfABlockAtLLeadsInTheLeftEar) {
    StartRecording(2, "front-left,front-right");
    engine_ = MonitorEngine(2);
    std::unique_ptr<AudioEngine>& engine = engine_;
    SetMonitorLayout(*engine, 2);
    engine->binaural = true;
    StartOutput(*engine, 2, MonitorChannelRoles(2, true));
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    ASSERT_EQ(output_->openedChannels, 2);
    AddNoiseBlock(*engine, 30.0f, 30.0f);
    engine->playing = true;
    Sleep(1.0);
    engine->playing = false;
    StopRecording();

    std::ifstream in(recording_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frames = bytes.size() / 8;
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        std::memcpy(&left[i], bytes.data() + i * 8, 4);
        std::memcpy(&right[i], bytes.data() + i * 8 + 4, 4);
    }
    // The loudest half second of the left ear.
    const size_t span = kRate / 2;
    ASSERT_GT(frames, span + 200);
    size_t bestStart = 100;
    double bestEnergy = 0.0;
    for (size_t start = 100; start + span + 100 < frames; start += kRate / 20) {
        double e = 0.0;
        for (size_t i = start; i < start + span; i += 7) e += static_cast<double>(left[i]) * left[i];
        if (e > bestEnergy) {
            bestEnergy = e;
            bestStart = start;
        }
    }
    ASSERT_GT(bestEnergy, 0.0) << "nothing was heard";
    int32_t bestLag = 0;
    double bestSum = -1e30;
    double energyL = 0.0, energyR = 0.0;
    for (size_t i = bestStart; i < bestStart + span; ++i) {
        energyL += static_cast<double>(left[i]) * left[i];
        energyR += static_cast<double>(right[i]) * right[i];
    }
    for (int32_t lag = -40; lag <= 40; ++lag) {
        double sum = 0.0;
        for (size_t i = bestStart; i < bestStart + span; ++i) {
            sum += static_cast<double>(left[i]) * right[static_cast<size_t>(static_cast<int64_t>(i) + lag)];
        }
        if (sum > bestSum) {
            bestSum = sum;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, 13);  // the right ear hears it 13 samples later
    EXPECT_GT(energyL, energyR * 1.2);
}

INSTANTIATE_TEST_SUITE_P(Sinks, StereoSinkDevice,
                         ::testing::Values(SinkCase{"stereo", 0, 2, "front-left,front-right", 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
