// The output callback driven directly, as the device would: rate conversion across buffer edges, the
// engine frames it consumes, pieces within the engine's work buffers, channel layouts; the device list,
// the channel-map key, rate and channel choice, a failed rate change, the Settings tab's listing on a
// thread of its own, and the diagnostics log.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rtaudio/RtAudio.h>

#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// An engine stand-in: a continuous stereo signal (sine left, cosine right) of `frequency` at `rate`,
// counting the frames it was asked for and the largest single request.
struct SineSource {
    double frequency = 440.0;
    double rate = 48000.0;
    float amplitude = 0.5f;
    int64_t rendered = 0;
    int32_t largestRequest = 0;
    int32_t calls = 0;

    double Omega() const { return 2.0 * kPi * frequency / rate; }
    void Render(float* left, float* right, int32_t frames) {
        for (int32_t i = 0; i < frames; ++i) {
            const double phase = Omega() * static_cast<double>(rendered + i);
            left[i] = amplitude * static_cast<float>(std::sin(phase));
            right[i] = amplitude * static_cast<float>(std::cos(phase));
        }
        rendered += frames;
        largestRequest = std::max(largestRequest, frames);
        ++calls;
    }
    // The same signal for any number of channels: channel c is the sine shifted by c quarter turns.
    void RenderInterleaved(float* out, int32_t channels, int32_t frames) {
        for (int32_t i = 0; i < frames; ++i) {
            for (int32_t c = 0; c < channels; ++c) {
                const double phase = Omega() * static_cast<double>(rendered + i) + c * kPi / 2.0;
                out[static_cast<size_t>(i) * channels + c] = amplitude * static_cast<float>(std::sin(phase));
            }
        }
        rendered += frames;
        largestRequest = std::max(largestRequest, frames);
        ++calls;
    }
};

// An output as a stream would have it open, without a device.
void OpenFake(AudioOutput& out, int32_t engineRate, int32_t deviceRate, int32_t channels) {
    out.engineRate = engineRate;
    out.deviceRate = deviceRate;
    out.openedChannels = channels;
    PrepareOutputCallback(out);
}

void BindStereo(AudioOutput& out, SineSource& source) {
    out.stereoRender = [&source](float* left, float* right, int32_t frames) { source.Render(left, right, frames); };
}

void BindInterleaved(AudioOutput& out, SineSource& source) {
    out.interleavedRender = [&source](float* buffer, int32_t channels, int32_t frames) {
        source.RenderInterleaved(buffer, channels, frames);
    };
}

// Buffer sizes a negotiated stream may ask for, in an order that puts every kind of edge next to every
// other: tiny, odd, the usual 512, one above the render limit, several times it.
const std::vector<uint32_t> kBufferSizes = {512, 1, 7, 333, 4096, 5000, 2, 441, 1024, 9000, 3, 512, 480, 17};

// Drives `out` with successive buffers of kBufferSizes until `total` device frames are produced;
// returns the interleaved output. `afterBuffer` sees the device frames produced so far.
template <typename Check>
std::vector<float> Drive(AudioOutput& out, int64_t total, Check afterBuffer) {
    const int32_t channels = out.openedChannels;
    std::vector<float> all;
    all.reserve(static_cast<size_t>(total * channels));
    std::vector<float> buffer;
    int64_t produced = 0;
    for (size_t b = 0; produced < total; ++b) {
        const uint32_t frames = kBufferSizes[b % kBufferSizes.size()];
        buffer.assign(static_cast<size_t>(frames) * channels, 123.0f);
        EXPECT_EQ(AudioCallback(buffer.data(), nullptr, frames, 0.0, 0, &out), 0);
        all.insert(all.end(), buffer.begin(), buffer.end());
        produced += frames;
        afterBuffer(produced);
    }
    return all;
}

struct RateCase {
    int32_t engineRate;
    int32_t deviceRate;
    double frequency;
    float tolerance;  // cubic interpolation error of that sine at that rate
};

class ResampledCallback : public ::testing::TestWithParam<RateCase> {};

// The device runs at another rate than the engine: every output frame, across every buffer edge, is
// the engine's continuous signal read at output time, and the engine is asked for exactly the frames
// the interpolation reaches: never more than three ahead of the frames consumed, never behind.
TEST_P(ResampledCallback, OutputIsContinuousAndEngineFramesFollowTheDevice) {
    const RateCase rc = GetParam();
    AudioOutput out;
    SineSource source;
    source.frequency = rc.frequency;
    source.rate = rc.engineRate;
    BindStereo(out, source);
    OpenFake(out, rc.engineRate, rc.deviceRate, 2);

    const double ratio = static_cast<double>(rc.engineRate) / rc.deviceRate;
    const int64_t total = 3 * rc.deviceRate;  // three seconds: a 0.7 % drift would be 1000 frames off
    const std::vector<float> output = Drive(out, total, [&](int64_t produced) {
        const double consumed = static_cast<double>(produced) * ratio;
        EXPECT_GE(static_cast<double>(source.rendered) - consumed, 0.0) << "after " << produced << " frames";
        EXPECT_LE(static_cast<double>(source.rendered) - consumed, 3.0) << "after " << produced << " frames";
    });
    EXPECT_LE(source.largestRequest, kOutputRenderMaxFrames);

    const double omega = 2.0 * kPi * rc.frequency / rc.deviceRate;
    float worst = 0.0f;
    int64_t worstFrame = -1;
    for (int64_t j = 0; j < total; ++j) {
        const float expectedL = source.amplitude * static_cast<float>(std::sin(omega * static_cast<double>(j)));
        const float expectedR = source.amplitude * static_cast<float>(std::cos(omega * static_cast<double>(j)));
        const float error = std::max(std::fabs(output[2 * j] - expectedL), std::fabs(output[2 * j + 1] - expectedR));
        // Until the read position reaches engine frame 1 the stream has no earlier frame for the left tap.
        if (static_cast<double>(j) * ratio >= 1.0 && error > worst) {
            worst = error;
            worstFrame = j;
        }
    }
    EXPECT_LT(worst, rc.tolerance) << "worst at output frame " << worstFrame;

    // No step between neighbouring frames larger than the sine's own largest step.
    const float maxStep = source.amplitude * static_cast<float>(omega) * 1.01f + rc.tolerance * 2.0f;
    for (int64_t j = static_cast<int64_t>(std::ceil(1.0 / ratio)) + 1; j < total; ++j) {
        ASSERT_LE(std::fabs(output[2 * j] - output[2 * (j - 1)]), maxStep) << "click at output frame " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampledCallback,
                         ::testing::Values(RateCase{48000, 44100, 440.0, 2e-4f},   // engine faster than device
                                           RateCase{48000, 44100, 3000.0, 3e-3f},
                                           RateCase{44100, 48000, 440.0, 2e-4f},   // device faster than engine
                                           RateCase{96000, 48000, 1000.0, 2e-4f},  // ratio 2
                                           RateCase{22050, 96000, 200.0, 2e-4f}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return "engine" + std::to_string(info.param.engineRate) + "_device" +
                                    std::to_string(info.param.deviceRate) + "_" +
                                    std::to_string(static_cast<int>(info.param.frequency)) + "Hz";
                         });

// The real live mix behind the callback: the engine's play position advances by exactly the frames the
// callback asked for, and those stay within three frames of the device frames played × the ratio.
TEST(AudioOutputCallback, PlayPositionAdvancesByTheEngineFramesConsumed) {
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate.store(48000);
    SetLimiterRate(*engine, 48000);
    InitReverb(engine->reverbState, 48000);
    engine->reverb.enabled = false;
    RenderBlock block;
    const int32_t count = 48000 * 4;
    block.samplesL.Write().resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        block.samplesL.Write()[static_cast<size_t>(i)] = 0.25f * static_cast<float>(std::sin(2.0 * kPi * 500.0 * i / 48000.0));
    }
    block.sampleCount = count;
    block.duration = 4.0f;
    engine->blocks.push_back(std::move(block));
    engine->blockCount.store(1);
    engine->blocksReady.store(true);
    engine->playing.store(true);

    AudioOutput out;
    int64_t asked = 0;
    out.stereoRender = [&](float* left, float* right, int32_t frames) {
        asked += frames;
        MixStereo(*engine, left, right, frames);
    };
    OpenFake(out, 48000, 44100, 2);

    const double ratio = 48000.0 / 44100.0;
    const int64_t total = 2 * 44100;
    const std::vector<float> output = Drive(out, total, [&](int64_t produced) {
        EXPECT_EQ(engine->playhead.load(), asked);
        EXPECT_GE(static_cast<double>(asked), static_cast<double>(produced) * ratio);
        EXPECT_LE(static_cast<double>(asked), static_cast<double>(produced) * ratio + 3.0);
    });
    EXPECT_EQ(engine->dropouts.load(), 0u);

    // After the block's fade-in the output is the block's sine at the device rate: no step at any edge
    // beyond the sine's own (centred mono reaches each side at 0.7071).
    const float maxStep = 0.25f * 0.7072f * static_cast<float>(2.0 * kPi * 500.0 / 44100.0) * 1.02f;
    for (int64_t j = 44100 / 10; j < total; ++j) {
        ASSERT_LE(std::fabs(output[2 * j] - output[2 * (j - 1)]), maxStep) << "click at output frame " << j;
    }
}

// Same rates: the device frames are the engine's frames one for one, in pieces of at most 4096.
TEST(AudioOutputCallback, EqualRatesPassFramesThroughInPieces) {
    AudioOutput out;
    SineSource source;
    BindStereo(out, source);
    OpenFake(out, 48000, 48000, 2);
    const int64_t total = 48000;
    const std::vector<float> output = Drive(out, total, [&](int64_t produced) { EXPECT_EQ(source.rendered, produced); });
    EXPECT_LE(source.largestRequest, kOutputRenderMaxFrames);
    SineSource reference;
    std::vector<float> left(static_cast<size_t>(total)), right(static_cast<size_t>(total));
    reference.Render(left.data(), right.data(), static_cast<int32_t>(total));
    for (int64_t j = 0; j < total; ++j) {
        ASSERT_EQ(output[2 * j], left[static_cast<size_t>(j)]) << j;
        ASSERT_EQ(output[2 * j + 1], right[static_cast<size_t>(j)]) << j;
    }
    EXPECT_EQ(out.resamplePhase, 0.0);
}

struct LayoutCase {
    int32_t channels;
    bool interleaved;  // an interleaved callable is bound
    int32_t deviceRate;
};

class CallbackLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Channel layouts: with an interleaved callable every channel carries its own signal; without one the
// stereo mix goes to channels 0 and 1 (the average on a single-channel device) and the others are
// silent. Checked against the source read at device time, at equal and at converted rates.
TEST_P(CallbackLayouts, ChannelsCarryTheirSignals) {
    const LayoutCase lc = GetParam();
    AudioOutput out;
    SineSource source;
    source.frequency = 300.0;
    if (lc.interleaved) BindInterleaved(out, source);
    BindStereo(out, source);
    OpenFake(out, 48000, lc.deviceRate, lc.channels);
    const int64_t total = 20000;
    const std::vector<float> output = Drive(out, total, [](int64_t) {});
    const double omega = 2.0 * kPi * 300.0 / lc.deviceRate;
    // From the first frame whose read position has an engine frame on its left.
    for (int64_t j = static_cast<int64_t>(std::ceil(lc.deviceRate / 48000.0)); j < total; ++j) {
        const double phase = omega * static_cast<double>(j);
        for (int32_t c = 0; c < lc.channels; ++c) {
            float expected = 0.0f;
            if (lc.interleaved) {
                expected = 0.5f * static_cast<float>(std::sin(phase + c * kPi / 2.0));
            } else if (lc.channels == 1) {
                expected = 0.25f * static_cast<float>(std::sin(phase) + std::cos(phase));
            } else if (c == 0) {
                expected = 0.5f * static_cast<float>(std::sin(phase));
            } else if (c == 1) {
                expected = 0.5f * static_cast<float>(std::cos(phase));
            }
            ASSERT_NEAR(output[static_cast<size_t>(j * lc.channels + c)], expected, 2e-4) << "frame " << j << " channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CallbackLayouts,
                         ::testing::Values(LayoutCase{6, true, 48000}, LayoutCase{6, true, 44100},
                                           LayoutCase{12, true, 96000}, LayoutCase{6, false, 48000},
                                           LayoutCase{6, false, 44100}, LayoutCase{1, false, 48000},
                                           LayoutCase{1, false, 32000}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::to_string(info.param.channels) + "ch_" +
                                    (info.param.interleaved ? "interleaved_" : "stereoMix_") +
                                    std::to_string(info.param.deviceRate);
                         });

// Nothing to render or a stream the callback was not prepared for: silence, and the callback still asks
// to keep running.
TEST(AudioOutputCallback, SilenceWithoutACallableOrBuffers) {
    std::vector<float> buffer(1024, 7.0f);
    AudioOutput out;
    OpenFake(out, 48000, 48000, 2);
    EXPECT_EQ(AudioCallback(buffer.data(), nullptr, 512, 0.0, 0, &out), 0);
    for (float v : buffer) ASSERT_EQ(v, 0.0f);

    AudioOutput unprepared;
    SineSource source;
    BindStereo(unprepared, source);
    unprepared.deviceRate = 44100;
    std::fill(buffer.begin(), buffer.end(), 7.0f);
    EXPECT_EQ(AudioCallback(buffer.data(), nullptr, 512, 0.0, 0, &unprepared), 0);
    for (float v : buffer) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(source.rendered, 0);
    EXPECT_EQ(unprepared.callbackCount.load(), 1u);
}

// A stream being closed, or one that reported a fatal error, has the library stop it from the callback's
// thread (2): silence over the buffer's channels, nothing rendered. Before its settings are published a
// stream's buffer has the opening count of channels.
TEST(AudioOutputCallback, AStopOrAFatalErrorStopsTheStreamFromItsOwnThread) {
    constexpr uint32_t kFrames = 256;
    struct Case {
        const char* what;
        bool ready;
        bool stop;
        bool failed;
        int32_t bufferChannels;
    };
    for (const Case& c : {Case{"stop asked", true, true, false, 6}, Case{"stop asked while opening", false, true, false, 2},
                          Case{"fatal error", true, false, true, 6}}) {
        SCOPED_TRACE(c.what);
        AudioOutput out;
        SineSource source;
        BindStereo(out, source);
        BindInterleaved(out, source);
        OpenFake(out, 48000, 48000, 6);
        if (!c.ready) {
            out.callbackReady.store(false);
            out.openingChannels.store(2);
        }
        out.stopRequested.store(c.stop);
        if (c.failed) out.errorBaseline = AudioStreamErrorCount() + 1;
        std::vector<float> buffer(6 * kFrames + 8, 7.0f);
        EXPECT_EQ(AudioCallback(buffer.data(), nullptr, kFrames, 0.0, 0, &out), 2);
        const size_t written = static_cast<size_t>(c.bufferChannels) * kFrames;
        for (size_t i = 0; i < written; ++i) ASSERT_EQ(buffer[i], 0.0f) << i;
        for (size_t i = written; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 7.0f) << "written past the buffer at " << i;
        EXPECT_EQ(source.rendered, 0);

        out.stopRequested.store(false);
        out.errorBaseline = AudioStreamErrorCount();
        if (!c.ready) {
            out.openedChannels = 6;
            PrepareOutputCallback(out);
        }
        EXPECT_EQ(AudioCallback(buffer.data(), nullptr, kFrames, 0.0, 0, &out), 0) << "plays on once cleared";
        EXPECT_EQ(source.rendered, static_cast<int64_t>(kFrames));
    }
}

// A stream's callback may run before its settings are in place (RtAudio starts the callback thread
// inside its open call): until they are published it plays silence over the channel count being opened,
// whatever the previous stream's settings say, and renders nothing; then it renders with the new ones.
TEST(AudioOutputCallback, BeforeTheSettingsArePublishedOnlySilenceOfTheOpeningCount) {
    AudioOutput out;
    SineSource source;
    BindStereo(out, source);
    BindInterleaved(out, source);
    OpenFake(out, 48000, 48000, 6);  // the stream before: six channels
    // A stereo stream is being opened, as OpenAudioStream does it.
    out.callbackReady.store(false);
    out.openingChannels.store(2);
    constexpr uint32_t kFrames = 256;
    std::vector<float> buffer(6 * kFrames, 7.0f);  // a stereo buffer, and room behind it
    EXPECT_EQ(AudioCallback(buffer.data(), nullptr, kFrames, 0.0, 0, &out), 0);
    for (size_t i = 0; i < 2 * kFrames; ++i) ASSERT_EQ(buffer[i], 0.0f) << i;
    for (size_t i = 2 * kFrames; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 7.0f) << "written past the buffer at " << i;
    EXPECT_EQ(source.rendered, 0);
    EXPECT_EQ(out.callbackCount.load(), 1u);

    out.openedChannels = 2;
    PrepareOutputCallback(out);
    EXPECT_TRUE(out.callbackReady.load());
    EXPECT_EQ(AudioCallback(buffer.data(), nullptr, kFrames, 0.0, 0, &out), 0);
    EXPECT_EQ(source.rendered, static_cast<int64_t>(kFrames));
    EXPECT_NEAR(buffer[2 * 100], 0.5f * std::sin(source.Omega() * 100.0), 1e-5);
    for (size_t i = 2 * kFrames; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 7.0f) << i;
}

// ---- device list, key, rate and channel choice ----

OutputDevice Device(uint32_t id, const char* name, int32_t channels = 2) { return OutputDevice{id, name, false, channels, ""}; }

struct FindCase {
    const char* what;
    std::vector<OutputDevice> devices;
    std::string name;
    uint32_t id;
    int32_t expected;
};

class FindOutputDeviceTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindOutputDeviceTable, FindsTheOpenDeviceAgainByName) {
    const FindCase& fc = GetParam();
    EXPECT_EQ(FindOutputDevice(fc.devices, fc.name, fc.id), fc.expected) << fc.what;
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, FindOutputDeviceTable,
    ::testing::Values(
        FindCase{"unchanged list", {Device(0, "HDMI"), Device(1, "USB DAC")}, "USB DAC", 1, 1},
        FindCase{"a device came before it: its id shifted", {Device(0, "Headset"), Device(1, "HDMI"), Device(2, "USB DAC")},
                 "USB DAC", 1, 2},
        FindCase{"its old id now names another device", {Device(0, "HDMI"), Device(1, "Headset")}, "USB DAC", 1, -1},
        FindCase{"two devices of one name: the same id wins", {Device(0, "USB DAC"), Device(3, "USB DAC")}, "USB DAC", 3, 1},
        FindCase{"two of one name, id moved: the first of the name", {Device(2, "USB DAC"), Device(4, "USB DAC")}, "USB DAC", 3,
                 0},
        FindCase{"no name known: by id", {Device(0, "HDMI"), Device(5, "USB DAC")}, "", 5, 1},
        FindCase{"empty list", {}, "USB DAC", 0, -1}));

struct KeyCase {
    std::vector<OutputDevice> devices;
    int32_t selectedIndex;
    int32_t openedChannels;
    const char* expected;
};

class OutputDeviceKeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(OutputDeviceKeyTable, NamesTheDeviceAndItsChannelCount) {
    const KeyCase& kc = GetParam();
    AudioOutput out;
    out.devices = kc.devices;
    out.selectedIndex = kc.selectedIndex;
    out.openedChannels = kc.openedChannels;
    EXPECT_EQ(MakeOutputDeviceKey(out), kc.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, OutputDeviceKeyTable,
                         ::testing::Values(KeyCase{{}, 0, 2, "default|2"},
                                           KeyCase{{Device(0, "HDMI"), Device(1, "USB DAC", 12)}, 1, 12, "USB DAC|12"},
                                           KeyCase{{Device(0, "HDMI")}, 5, 12, "default|12"},
                                           KeyCase{{Device(0, "HDMI")}, -1, 6, "default|6"},
                                           KeyCase{{Device(0, "Mono speaker")}, 0, 1, "Mono speaker|2"}));

struct RateChoiceCase {
    uint32_t requested;
    std::vector<uint32_t> rates;
    uint32_t preferred;
    uint32_t expected;
};

class StreamRateTable : public ::testing::TestWithParam<RateChoiceCase> {};

TEST_P(StreamRateTable, ChoosesARateTheDeviceCanRun) {
    const RateChoiceCase& rc = GetParam();
    EXPECT_EQ(ChooseStreamRate(rc.requested, rc.rates, rc.preferred), rc.expected);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamRateTable,
                         ::testing::Values(RateChoiceCase{96000, {44100, 48000}, 48000, 48000},
                                           RateChoiceCase{96000, {44100, 48000}, 0, 48000},
                                           RateChoiceCase{96000, {48000, 44100}, 0, 44100},
                                           RateChoiceCase{44100, {44100, 48000}, 48000, 44100},
                                           RateChoiceCase{96000, {}, 48000, 96000}));

TEST(AudioOutputDevices, ChannelChoice) {
    struct Case {
        int32_t requested, device, expected;
    };
    const Case cases[] = {{12, 2, 2}, {12, 1, 1}, {2, 8, 2}, {1, 8, 2}, {6, 8, 6}, {12, 12, 12}, {6, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseStreamChannels(c.requested, c.device), c.expected) << c.requested << " on " << c.device;
    }
}

// A failed reopen keeps the requested rate (the device-lost check retries at it), says so, and gives
// the transport back.
TEST(AudioOutputDevices, FailedRateChangeKeepsTheRequestedRate) {
    AudioOutput out;
    std::atomic<bool> playing{true};
    out.playingFlag = &playing;
    EXPECT_FALSE(SetOutputSampleRate(out, 44100));
    EXPECT_EQ(out.engineRate, 44100);
    EXPECT_EQ(out.status, "Could not open audio device at 44100 Hz");
    EXPECT_TRUE(playing.load());
    out.status.clear();
    EXPECT_TRUE(SetOutputSampleRate(out, 44100));  // already the engine rate: nothing to do
    EXPECT_TRUE(out.status.empty());
    HandleAudioDeviceLost(out);  // no library instance: nothing happens
    EXPECT_TRUE(out.status.empty());
}

// The Settings tab's listing on PulseAudio runs on a thread of its own, one at a time, and a later call
// takes its result without waiting. Here no sound server can be reached (the client library is pointed at
// a socket that is not there): the listing says so at once, and the device the list held is gone from it.
TEST(AudioOutputDevices, ThePeriodicListingRunsOnItsOwnThreadOneAtATime) {
    const char* oldServer = std::getenv("PULSE_SERVER");
    const std::string saved = oldServer ? oldServer : "";
    setenv("PULSE_SERVER", "unix:/nonexistent-qv-test/pulse/native", 1);
    const PulseSinkList listed = ListPulseSinks();
    EXPECT_EQ(listed.output, PulseServerOutput::NoServer);
    EXPECT_TRUE(listed.sinks.empty());

    AudioOutput out;
    StartOutputDeviceListing(out);
    EXPECT_FALSE(out.listing) << "nothing to list for before the output has started";
    out.audio = std::make_unique<RtAudio>(RtAudio::LINUX_PULSE);
    out.apiName = "pulse";
    out.devices = {OutputDevice{7, "Gone", true, 2, ""}};
    out.deviceName = "Gone";
    out.deviceId = 7;
    StartOutputDeviceListing(out);
    ASSERT_TRUE(out.listing);
    const void* first = out.listing.get();
    StartOutputDeviceListing(out);
    EXPECT_EQ(out.listing.get(), first) << "never two at once";
    bool taken = false;
    for (int i = 0; i < 1000 && !taken; ++i) {
        taken = TakeOutputDeviceListing(out);
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken);
    EXPECT_FALSE(out.listing);
    EXPECT_TRUE(out.devices.empty());
    EXPECT_FALSE(TakeOutputDeviceListing(out)) << "nothing left to take";
    // The next listing starts afresh.
    StartOutputDeviceListing(out);
    ASSERT_TRUE(out.listing);
    const std::weak_ptr<OutputDeviceListing> running = out.listing;
    StopAudio(out);
    EXPECT_FALSE(out.listing) << "a listing still running ends on its own";
    // Its thread lets go of it when it ends; the environment it reads is put back after that.
    for (int i = 0; i < 1000 && !running.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(running.expired());

    if (oldServer) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

// The stall check: a device that gives no buffer for a second while the stream runs counts as lost,
// but not while a just-started stream fills the server's latency, and never while buffers flow.
TEST(AudioOutputDevices, StallCheck) {
    constexpr int64_t kMs = 1000000;
    AudioOutput out;
    out.streamStartNs = 0;
    out.watchSinceNs = 0;
    struct Step {
        int64_t atMs;
        uint64_t callbacks;  // callbacks counted by then
        bool stalled;
    };
    const Step steps[] = {
        {500, 0, false},    // starting
        {2900, 0, false},   // still inside the start grace, 2.9 s without a buffer
        {3000, 0, true},    // grace over, nothing came
        {3100, 5, false},   // buffers again
        {3900, 5, false},   // 0.8 s quiet
        {4200, 9, false},
        {5100, 9, false},   // 0.9 s quiet
        {5200, 9, true},    // a full second
        {5300, 9, true},
    };
    for (const Step& step : steps) {
        out.callbackCount.store(step.callbacks);
        EXPECT_EQ(AudioStreamStalled(out, step.atMs * kMs), step.stalled) << "at " << step.atMs << " ms";
    }
}

// ---- diagnostics log ----

class AudioDiagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv_audiodiag_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        const char* home = std::getenv("HOME");
        hadHome_ = home != nullptr;
        if (home) oldHome_ = home;
        setenv("HOME", folder_.c_str(), 1);
        engine_ = MakeAudioEngine();
    }
    void TearDown() override {
        if (hadHome_) {
            setenv("HOME", oldHome_.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string LogPath() const { return folder_ + "/Quorvane_audio_diag.log"; }
    std::string ReadLog() const {
        std::ifstream in(LogPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Count(uint64_t buffers, uint64_t dropouts, uint64_t restores) {
        engine_->buffersMixed += buffers;
        engine_->dropouts += dropouts;
        engine_->restores += restores;
    }

    std::string folder_;
    std::string oldHome_;
    bool hadHome_ = false;
    std::unique_ptr<AudioEngine> engine_;
};

constexpr uint64_t kSecond = 1000000000ull;

TEST_F(AudioDiagnostics, OneLinePerSecondWithTheShareOfDroppedBuffers) {
    EXPECT_EQ(AudioDiagnosticsPath(), LogPath());
    Count(50, 0, 0);
    WriteAudioDiagnostics(*engine_, 10 * kSecond);  // first call: baselines only
    EXPECT_FALSE(std::filesystem::exists(LogPath()));

    // 200 buffers of which 10 were dropped: 5 %, not 10 ÷ 210.
    Count(200, 10, 3);
    engine_->lastEvictMs = 1.25;
    engine_->maxEvictMs = 2.5;
    engine_->pendingRestores = 4;
    WriteAudioDiagnostics(*engine_, 10 * kSecond + kSecond / 2);  // too soon
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    WriteAudioDiagnostics(*engine_, 11 * kSecond);
    EXPECT_EQ(ReadLog(), "t=1.00s buffers=200 dropouts=10 (5.00%) restores=3 evictPass[last=1.25ms max=2.50ms] "
                         "pendingRestores=4\n");

    // A stopped transport mixes nothing: nothing is written.
    WriteAudioDiagnostics(*engine_, 13 * kSecond);
    Count(8, 8, 0);
    WriteAudioDiagnostics(*engine_, 13 * kSecond + kSecond / 2);
    WriteAudioDiagnostics(*engine_, 14 * kSecond + kSecond / 2);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("\nt=4.50s buffers=8 dropouts=8 (100.00%) restores=0 "), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(AudioDiagnostics, NeverWritesThroughALink) {
    const std::string target = folder_ + "/elsewhere.txt";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), LogPath().c_str()), 0);
    WriteAudioDiagnostics(*engine_, kSecond);
    Count(100, 1, 0);
    WriteAudioDiagnostics(*engine_, 3 * kSecond);
    std::ifstream in(target);
    std::string contents;
    std::getline(in, contents);
    EXPECT_EQ(contents, "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(LogPath()));
}

TEST_F(AudioDiagnostics, StaysSmall) {
    { std::ofstream(LogPath()) << std::string(static_cast<size_t>(kAudioDiagnosticsMaxBytes) - 10, 'x'); }
    WriteAudioDiagnostics(*engine_, kSecond);
    Count(100, 0, 0);
    WriteAudioDiagnostics(*engine_, 3 * kSecond);
    const std::string log = ReadLog();
    EXPECT_EQ(log.rfind("t=2.00s buffers=100 dropouts=0 (0.00%)", 0), 0u) << log.substr(0, 40);
    EXPECT_LT(log.size(), 200u);
}

TEST_F(AudioDiagnostics, WithoutHomeTheCurrentFolder) {
    unsetenv("HOME");
    EXPECT_EQ(AudioDiagnosticsPath(), "./Quorvane_audio_diag.log");
}

}  // namespace
