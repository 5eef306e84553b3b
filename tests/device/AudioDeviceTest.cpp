// The output on a real device: a user-mode PulseAudio with a null sink, started by each test in a
// private runtime folder. A scene of a few render blocks is played through AudioOutput, the sink's
// monitor is recorded with parec and the played audio is found in the recording by cross-correlation
// with an offline render of the same scene; killing the sound server is noticed and reported. A server
// without a sink is no device; the only sink removed while playing is reported, and the output plays
// again when it is back; a stopped server holds neither the device check nor the close.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "tests/device/PulseServer.h"
#include "tests/device/Recording.h"

// RtAudio's PulseAudio back end does not free its connection record when opening fails, and libpulse
// keeps a few allocations of a connection that was refused: both belong to the libraries.
extern "C" const char* __lsan_default_suppressions() { return "leak:librtaudio.so\nleak:libpulse.so\n"; }

namespace {

using device_test::Child;
using device_test::Clock;
using device_test::ReadText;
using device_test::SecondsSince;
using device_test::WaitFor;

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kRate = 48000;

// Render blocks of a short scene: a modulated tone, a stereo noise burst over its end, and a sweep.
// Levels stay below the limiter's ceiling.
void AddScene(AudioEngine& engine) {
    auto block = [](float start, float duration) {
        RenderBlock b;
        b.start = start;
        b.originalStart = start;
        b.duration = duration;
        b.sampleCount = static_cast<int32_t>(duration * kRate);
        b.samplesL.Write().resize(static_cast<size_t>(b.sampleCount));
        return b;
    };
    RenderBlock tone = block(0.10f, 0.50f);
    for (int32_t i = 0; i < tone.sampleCount; ++i) {
        const double t = static_cast<double>(i) / kRate;
        tone.samplesL.Write()[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * (0.6 + 0.4 * std::sin(2.0 * kPi * 7.0 * t)) * std::sin(2.0 * kPi * 660.0 * t));
    }
    RenderBlock noise = block(0.45f, 0.40f);
    noise.stereo = true;
    noise.samplesR.Write().resize(noise.samplesL.size());
    uint32_t x = 12345;
    for (int32_t i = 0; i < noise.sampleCount; ++i) {
        x = x * 1103515245u + 12345u;
        noise.samplesL.Write()[static_cast<size_t>(i)] = 0.2f * (static_cast<float>(x >> 16) / 32767.5f - 1.0f);
        x = x * 1103515245u + 12345u;
        noise.samplesR.Write()[static_cast<size_t>(i)] = 0.2f * (static_cast<float>(x >> 16) / 32767.5f - 1.0f);
    }
    RenderBlock sweep = block(0.90f, 0.40f);
    double phase = 0.0;
    for (int32_t i = 0; i < sweep.sampleCount; ++i) {
        const double frequency = 200.0 + 3000.0 * static_cast<double>(i) / sweep.sampleCount;
        phase += 2.0 * kPi * frequency / kRate;
        sweep.samplesL.Write()[static_cast<size_t>(i)] = static_cast<float>(0.25 * std::sin(phase));
    }
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.blocks.push_back(std::move(tone));
        engine.blocks.push_back(std::move(noise));
        engine.blocks.push_back(std::move(sweep));
        engine.blockCount.store(3);
    }
    engine.blocksReady.store(true);
}
constexpr double kSceneSeconds = 1.4;

std::unique_ptr<AudioEngine> MakeSceneEngine() {
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->sampleRate.store(kRate);
    SetLimiterRate(*engine, kRate);
    InitReverb(engine->reverbState, kRate);
    engine->reverb.enabled = false;
    AddScene(*engine);
    return engine;
}

// The scene mixed offline by the same live mix, in device-sized buffers from the start.
void RenderOffline(std::vector<float>& left, std::vector<float>& right) {
    std::unique_ptr<AudioEngine> engine = MakeSceneEngine();
    engine->playing.store(true);
    const int32_t frames = static_cast<int32_t>(kSceneSeconds * kRate) + kRate / 10;
    left.assign(static_cast<size_t>(frames), 0.0f);
    right.assign(static_cast<size_t>(frames), 0.0f);
    for (int32_t done = 0; done < frames; done += 512) {
        const int32_t n = std::min(512, frames - done);
        MixStereo(*engine, left.data() + done, right.data() + done, n);
    }
}

// For a failure message: the correlation of every 50 ms of the render with the recording at `lag`.
std::string WindowReport(const std::vector<float>& recorded, const std::vector<float>& offline, size_t lag) {
    std::string report = "\nper 50 ms (correlation, level dB):";
    const size_t window = kRate / 20;
    for (size_t start = 0; start + window <= offline.size(); start += window) {
        double cross = 0.0, er = 0.0, eo = 0.0;
        for (size_t i = start; i < start + window; ++i) {
            cross += static_cast<double>(recorded[lag + i]) * offline[i];
            er += static_cast<double>(recorded[lag + i]) * recorded[lag + i];
            eo += static_cast<double>(offline[i]) * offline[i];
        }
        char text[64];
        std::snprintf(text, sizeof(text), " [%.2fs %.3f %.1f]", static_cast<double>(start) / kRate,
                      er > 0 && eo > 0 ? cross / std::sqrt(er * eo) : 0.0, eo > 0 && er > 0 ? 10 * std::log10(er / eo) : -99.0);
        report += text;
    }
    return report;
}

// The recording holds the scene as the offline render has it: found by cross-correlation, with the same
// shape on both channels and the same level.
void ExpectTheSceneIn(const std::string& recording) {
    std::vector<float> recordedL, recordedR, recordedSum;
    device_test::ReadStereoRecording(recording, recordedL, recordedR, recordedSum);
    const size_t frames = recordedSum.size();
    std::vector<float> offlineL, offlineR;
    RenderOffline(offlineL, offlineR);
    std::vector<float> offlineSum(offlineL.size());
    for (size_t i = 0; i < offlineL.size(); ++i) offlineSum[i] = offlineL[i] + offlineR[i];
    ASSERT_GT(frames, offlineSum.size());

    const std::vector<double> correlation = device_test::CrossCorrelate(recordedSum, offlineSum);
    const size_t lag = static_cast<size_t>(std::max_element(correlation.begin(), correlation.end()) - correlation.begin());

    // At that lag the recording is the offline render: same shape on both channels and the same level.
    auto compare = [&](const std::vector<float>& recorded, const std::vector<float>& offline, const char* channel) {
        double cross = 0.0, energyRecorded = 0.0, energyOffline = 0.0;
        for (size_t i = 0; i < offline.size(); ++i) {
            const double r = recorded[lag + i];
            const double o = offline[i];
            cross += r * o;
            energyRecorded += r * r;
            energyOffline += o * o;
        }
        ASSERT_GT(energyOffline, 0.0);
        ASSERT_GT(energyRecorded, 0.0) << channel << ": silence at lag " << lag;
        const double normalised = cross / std::sqrt(energyRecorded * energyOffline);
        const double levelDb = 10.0 * std::log10(energyRecorded / energyOffline);
        EXPECT_GT(normalised, 0.98) << channel << " at lag " << lag << WindowReport(recorded, offline, lag);
        EXPECT_NEAR(levelDb, 0.0, 0.5) << channel << " at lag " << lag;
    };
    compare(recordedL, offlineL, "left");
    compare(recordedR, offlineR, "right");
}

class AudioDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pulse_.Start(
            "/tmp/qv_device_XXXXXX", "qvnull",
            "--load=module-null-sink sink_name=qvnull rate=48000 channels=2 format=float32le norewinds=1"));
    }

    void TearDown() override {
        // A server a test stopped answers again, so that the stream's stop can end.
        pulse_.process.Signal(SIGCONT);
        // The stream goes before the server, the server before its folder.
        if (output_) StopAudio(*output_);
        output_.reset();
        engine_.reset();
        recorder_.Stop(SIGINT, 10.0);
        pulse_.Stop();
    }

    // Opens the default output for the engine's live mix.
    void StartOutput(AudioEngine& engine) {
        output_ = std::make_unique<AudioOutput>();
        AudioEngine* mixed = &engine;
        StartAudio(
            *output_, [mixed](float* left, float* right, int32_t frames) { MixStereo(*mixed, left, right, frames); },
            &engine.playing, kRate, nullptr);
    }

    device_test::PulseServer pulse_;
    Child recorder_;
    std::unique_ptr<AudioOutput> output_;
    // Owned here so that a test stopped by a failed assertion frees its engine only after the stream that
    // mixes it has stopped.
    std::unique_ptr<AudioEngine> engine_;
};

TEST_F(AudioDevice, PlaysTheSceneOnTheDevice) {
    const std::string recording = pulse_.folder + "/monitor.raw";
    ASSERT_NO_FATAL_FAILURE(pulse_.StartMonitorRecording(recorder_, recording));

    // What is played is checked here, not how close behind the mix the device runs: a stream buffer of two
    // seconds rides out the moments a loaded machine holds the stream's data back (with the library's own
    // 85 ms the server then plays silence and the rest of the scene comes late).
    device_test::ScopedEnv latency;
    latency.Set("PULSE_LATENCY_MSEC", "2000");
    engine_ = MakeSceneEngine();
    std::unique_ptr<AudioEngine>& engine = engine_;
    StartOutput(*engine);
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    EXPECT_EQ(output_->status, "");
    EXPECT_EQ(output_->apiName, "pulse");
    EXPECT_EQ(output_->deviceRate, kRate);
    EXPECT_EQ(output_->openedChannels, 2);
    ASSERT_FALSE(output_->devices.empty());
    EXPECT_EQ(MakeOutputDeviceKey(*output_), output_->devices[static_cast<size_t>(output_->selectedIndex)].name + "|2");

    engine->playhead.store(0);
    engine->playing.store(true);
    const int64_t sceneEnd = static_cast<int64_t>((kSceneSeconds + 0.1) * kRate);
    ASSERT_TRUE(WaitFor(60.0, [&] { return engine->playhead.load() >= sceneEnd; }))
        << "the stream stalled at frame " << engine->playhead.load();
    engine->playing.store(false);
    EXPECT_EQ(engine->dropouts.load(), 0u);
    // What was written is heard after the stream's and the sink's latency: wait until the recording holds
    // three more seconds.
    std::error_code sizeError;
    const uintmax_t sizeAtEnd = std::filesystem::file_size(recording, sizeError);
    ASSERT_TRUE(WaitFor(60.0, [&] {
        std::error_code ignored;
        return std::filesystem::file_size(recording, ignored) >= sizeAtEnd + 3u * 8u * kRate;
    }));
    StopAudio(*output_);
    recorder_.Stop(SIGINT, 10.0);

    ExpectTheSceneIn(recording);
}

TEST_F(AudioDevice, KillingTheServerIsNoticedAndReported) {
    engine_ = MakeSceneEngine();
    std::unique_ptr<AudioEngine>& engine = engine_;
    StartOutput(*engine);
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    engine->playing.store(true);
    // Buffers flow (the sink fills its own latency first).
    ASSERT_TRUE(WaitFor(60.0, [&] { return output_->callbackCount.load() > 20; }));
    HandleAudioDeviceLost(*output_);
    EXPECT_EQ(output_->status, "");
    EXPECT_TRUE(output_->streamOpen);

    pulse_.process.Stop(SIGKILL, 10.0);
    const Clock::time_point killed = Clock::now();
    const int64_t playheadAtKill = engine->playhead.load();
    // The main window checks once per frame.
    ASSERT_TRUE(WaitFor(30.0, [&] {
        HandleAudioDeviceLost(*output_);
        return !output_->status.empty();
    }));
    const double noticed = SecondsSince(killed);
    EXPECT_LT(noticed, 5.0);
    EXPECT_EQ(output_->status, "Audio device lost — could not reopen");
    EXPECT_FALSE(output_->streamOpen);
    // While the device was gone the library called back as fast as it could; the mix was not asked for
    // audio nobody hears, so the play position did not race ahead (a quarter second of slack for the
    // buffers written just before the server went).
    EXPECT_LT(engine->playhead.load() - playheadAtKill, kRate / 4);

    // A rate change without a device keeps the requested rate for the next attempt and says so.
    EXPECT_FALSE(SetOutputSampleRate(*output_, 44100));
    EXPECT_EQ(output_->engineRate, 44100);
    EXPECT_EQ(output_->status, "Could not open audio device at 44100 Hz");
    EXPECT_TRUE(engine->playing.load());
}

// The scene played from its start to its end on the open output, and the recording given three more
// seconds, so that what was written is heard after the stream's and the sink's latency.
void PlayTheSceneThrough(AudioEngine& engine, const std::string& recording) {
    engine.playhead.store(0);
    engine.playing.store(true);
    const int64_t sceneEnd = static_cast<int64_t>((kSceneSeconds + 0.1) * kRate);
    ASSERT_TRUE(WaitFor(60.0, [&] { return engine.playhead.load() >= sceneEnd; }))
        << "the stream stalled at frame " << engine.playhead.load();
    engine.playing.store(false);
    std::error_code sizeError;
    const uintmax_t sizeAtEnd = std::filesystem::file_size(recording, sizeError);
    ASSERT_TRUE(WaitFor(60.0, [&] {
        std::error_code ignored;
        return std::filesystem::file_size(recording, ignored) >= sizeAtEnd + 3u * 8u * kRate;
    }));
}

const char* const kNullSinkModule = "module-null-sink";
const std::vector<std::string> kNullSinkArguments = {"sink_name=qvnull", "rate=48000", "channels=2", "format=float32le",
                                                     "norewinds=1"};

// A server whose only sink is gone has no default sink (pactl info: "Default Sink: (null)"). The library's
// own listing would crash on it: it is not asked. The output opens nothing and says so, lists no device,
// and every later attempt (the Settings tab's refresh, a reopen, Play's retry) finds nothing either,
// until the sink is back.
TEST_F(AudioDevice, AServerWithoutASinkIsNoDevice) {
    ASSERT_TRUE(pulse_.Pactl({"unload-module", kNullSinkModule}));
    engine_ = MakeSceneEngine();
    StartOutput(*engine_);
    EXPECT_FALSE(output_->streamOpen);
    EXPECT_EQ(output_->status, "Could not open audio device");
    EXPECT_EQ(output_->apiName, "pulse") << "the sound server stays the back end to try again";
    EXPECT_TRUE(output_->devices.empty());
    EXPECT_EQ(ProbePulseServer().output, PulseServerOutput::NoOutput);
    const PulseSinkList listed = ListPulseSinks();
    EXPECT_EQ(listed.output, PulseServerOutput::NoOutput);
    EXPECT_TRUE(listed.sinks.empty());

    RefreshOutputDevices(*output_);
    EXPECT_TRUE(output_->devices.empty());
    EXPECT_FALSE(OpenAudioStream(*output_, 0, kRate));
    EXPECT_FALSE(RetryAudioOutput(*output_));
    HandleAudioDeviceLost(*output_);
    EXPECT_FALSE(output_->streamOpen);

    // The sink back: Play's retry opens it.
    std::vector<std::string> load = {"load-module", kNullSinkModule};
    load.insert(load.end(), kNullSinkArguments.begin(), kNullSinkArguments.end());
    ASSERT_TRUE(pulse_.Pactl(load));
    EXPECT_TRUE(RetryAudioOutput(*output_)) << ReadText(pulse_.log);
    EXPECT_TRUE(output_->streamOpen);
    EXPECT_EQ(output_->status, "");
    RefreshOutputDevices(*output_);
    EXPECT_FALSE(output_->devices.empty());
}

// The sink inputs the server plays, as (sink index, sample spec) of each.
std::vector<std::pair<uint32_t, std::string>> SinkInputs(const device_test::PulseServer& pulse) {
    std::string text;
    EXPECT_TRUE(pulse.Pactl({"list", "short", "sink-inputs"}, &text));
    std::vector<std::pair<uint32_t, std::string>> inputs;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, sink, client, driver, spec;
        if (!std::getline(fields, index, '\t') || !std::getline(fields, sink, '\t')) continue;
        std::getline(fields, client, '\t');
        std::getline(fields, driver, '\t');
        std::getline(fields, spec, '\t');
        inputs.emplace_back(static_cast<uint32_t>(std::stoul(sink)), spec);
    }
    return inputs;
}

// Every stream on PulseAudio is the program's own (the library neither lists nor opens anything there),
// stereo too: on the default sink, and on a second sink chosen from the list, which runs at another rate
// (the server converts, and the stream keeps the engine's rate). Each plays: the server calls back for
// buffers, and lists the stream on the sink it was opened on.
TEST_F(AudioDevice, StereoPlaysThroughOurOwnStreamOnTheChosenSink) {
    ASSERT_TRUE(pulse_.Pactl({"load-module", kNullSinkModule, "sink_name=qvsecond", "rate=44100", "channels=2",
                              "sink_properties=device.description=Second"}));
    const PulseSinkList listed = ListPulseSinks();
    ASSERT_EQ(listed.output, PulseServerOutput::Output);
    ASSERT_EQ(listed.sinks.size(), 2u);
    engine_ = MakeSceneEngine();
    StartOutput(*engine_);
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    ASSERT_EQ(output_->devices.size(), 2u);

    const struct {
        const char* sink;    // the server's name of the sink
        bool isDefault;
    } cases[] = {{"qvsecond", false}, {"qvnull", true}, {"qvsecond", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        const auto sink = std::find_if(listed.sinks.begin(), listed.sinks.end(),
                                       [&](const PulseSink& s) { return s.name == c.sink; });
        ASSERT_NE(sink, listed.sinks.end());
        EXPECT_EQ(sink->isDefault, c.isDefault);
        const int32_t entry = FindOutputDevice(output_->devices, sink->name, sink->index);
        ASSERT_GE(entry, 0);
        const OutputDevice device = output_->devices[static_cast<size_t>(entry)];
        EXPECT_EQ(device.isDefault, c.isDefault);
        EXPECT_EQ(device.outputChannels, 2);

        ASSERT_TRUE(OpenAudioStream(*output_, device.id, kRate)) << ReadText(pulse_.log);
        EXPECT_TRUE(output_->pulse) << "our own stream";
        EXPECT_FALSE(output_->streamLink) << "no stream of the library";
        EXPECT_EQ(output_->openedChannels, 2);
        EXPECT_EQ(output_->engineRate, kRate);
        EXPECT_EQ(output_->deviceRate, kRate) << "the server converts to the sink's rate";
        EXPECT_EQ(output_->deviceId, device.id);
        EXPECT_EQ(output_->deviceName, device.name);
        const uint64_t before = output_->callbackCount.load();
        EXPECT_TRUE(WaitFor(60.0, [&] { return output_->callbackCount.load() > before + 20; })) << "no buffers";
        std::vector<std::pair<uint32_t, std::string>> inputs;
        EXPECT_TRUE(WaitFor(20.0, [&] {
            inputs = SinkInputs(pulse_);
            return inputs.size() == 1 && inputs[0].first == sink->index;
        })) << "sink inputs: " << inputs.size() << (inputs.empty() ? "" : " on sink " + std::to_string(inputs[0].first));
        ASSERT_FALSE(inputs.empty());
        EXPECT_NE(inputs[0].second.find("2ch 48000Hz"), std::string::npos) << inputs[0].second;

        // The list's refresh keeps the open device selected.
        RefreshOutputDevices(*output_);
        ASSERT_GE(output_->selectedIndex, 0);
        ASSERT_LT(static_cast<size_t>(output_->selectedIndex), output_->devices.size());
        EXPECT_EQ(output_->devices[static_cast<size_t>(output_->selectedIndex)].id, device.id);
        HandleAudioDeviceLost(*output_);
        EXPECT_EQ(output_->status, "");
    }
}

// Every sink the program can play to is listed, a mono one too, and the Settings tab's row shows the sink
// in use: a mono default sink beside a 5.1 one opens with one channel, and the list selects it, not the
// 5.1 sink. Each open is logged with the channels it opened (the reopen on a surround sink too).
TEST_F(AudioDevice, AMonoSinkIsListedSelectedAndLogged) {
    ASSERT_TRUE(pulse_.Pactl({"load-module", kNullSinkModule, "sink_name=qvmono", "rate=48000", "channels=1",
                              "sink_properties=device.description=Mono"}));
    ASSERT_TRUE(pulse_.Pactl({"load-module", kNullSinkModule, "sink_name=qvsurround", "rate=48000", "channels=6",
                              "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right",
                              "sink_properties=device.description=Surround"}));
    ASSERT_TRUE(pulse_.Pactl({"set-default-sink", "qvmono"}));
    engine_ = MakeSceneEngine();
    testing::internal::CaptureStdout();
    StartOutput(*engine_);
    std::string said = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    EXPECT_EQ(output_->openedChannels, 1);
    EXPECT_EQ(output_->deviceName, "Mono");
    EXPECT_NE(said.find("output \"Mono\" (pulse), 1 channels"), std::string::npos) << said;

    const auto entryOf = [&](const char* key) {
        for (size_t i = 0; i < output_->devices.size(); ++i) {
            if (output_->devices[i].key == key) return static_cast<int32_t>(i);
        }
        return -1;
    };
    for (const bool refreshed : {false, true}) {
        SCOPED_TRACE(refreshed ? "after a refresh" : "at the start");
        if (refreshed) RefreshOutputDevices(*output_);
        ASSERT_EQ(output_->devices.size(), 3u) << "the stereo, mono and 5.1 sinks";
        const int32_t mono = entryOf("qvmono");
        ASSERT_GE(mono, 0) << "the mono sink is not listed";
        EXPECT_EQ(output_->devices[static_cast<size_t>(mono)].outputChannels, 1);
        EXPECT_TRUE(output_->devices[static_cast<size_t>(mono)].isDefault);
        EXPECT_EQ(output_->selectedIndex, mono) << "the row names another sink than the one playing";
    }

    // Chosen again after the 5.1 sink, as the Settings tab does: each open says what it opened.
    const int32_t surround = entryOf("qvsurround");
    ASSERT_GE(surround, 0);
    output_->requestedChannels = 6;
    output_->channelRoles = {0, 1, 2, 3, 4, 5};
    testing::internal::CaptureStdout();
    const bool opened = OpenAudioStream(*output_, output_->devices[static_cast<size_t>(surround)].id, kRate);
    said = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << ReadText(pulse_.log);
    EXPECT_EQ(output_->openedChannels, 6);
    EXPECT_NE(said.find("output \"Surround\" (pulse), 6 channels"), std::string::npos) << said;
    output_->requestedChannels = 2;
    output_->channelRoles = {0, 1};
    ASSERT_TRUE(OpenAudioStream(*output_, output_->devices[static_cast<size_t>(entryOf("qvmono"))].id, kRate));
    EXPECT_EQ(output_->openedChannels, 1);
    const uint64_t before = output_->callbackCount.load();
    EXPECT_TRUE(WaitFor(60.0, [&] { return output_->callbackCount.load() > before + 20; })) << "the mono sink plays nothing";
}

// Two sinks of one description (two identical interfaces): the open one, removed and loaded again under a
// new index, is found again by the server's name of it, never the other sink of the same description,
// both when the list is refreshed and when the stream is opened again on the device it had.
TEST_F(AudioDevice, ASinkComingBackIsFoundByItsNameNotItsDescription) {
    const auto load = [&](const char* name, std::string* module) {
        return pulse_.Pactl({"load-module", kNullSinkModule, std::string("sink_name=") + name, "rate=48000", "channels=2",
                             "sink_properties=device.description=Twin"},
                            module);
    };
    std::string firstModule, secondModule;
    ASSERT_TRUE(load("qvtwin1", &firstModule));
    ASSERT_TRUE(load("qvtwin2", &secondModule));
    engine_ = MakeSceneEngine();
    StartOutput(*engine_);
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    const auto indexOf = [&](const char* name) {
        for (const PulseSink& sink : ListPulseSinks().sinks) {
            if (sink.name == name) return static_cast<int64_t>(sink.index);
        }
        return int64_t{-1};
    };
    const int64_t second = indexOf("qvtwin2");
    ASSERT_GE(second, 0);
    ASSERT_TRUE(OpenAudioStream(*output_, static_cast<uint32_t>(second), kRate)) << ReadText(pulse_.log);
    EXPECT_EQ(output_->deviceName, "Twin");
    EXPECT_EQ(output_->deviceKey, "qvtwin2");

    // The open sink goes and comes back under a new index; the other twin stays.
    while (!secondModule.empty() && std::isspace(static_cast<unsigned char>(secondModule.back()))) secondModule.pop_back();
    ASSERT_TRUE(pulse_.Pactl({"unload-module", secondModule}));
    ASSERT_TRUE(load("qvtwin2", nullptr));
    const int64_t back = indexOf("qvtwin2");
    ASSERT_GE(back, 0);
    ASSERT_NE(back, second);

    RefreshOutputDevices(*output_);
    ASSERT_GE(output_->selectedIndex, 0);
    ASSERT_LT(static_cast<size_t>(output_->selectedIndex), output_->devices.size());
    EXPECT_EQ(output_->devices[static_cast<size_t>(output_->selectedIndex)].key, "qvtwin2");
    EXPECT_EQ(output_->deviceId, static_cast<uint32_t>(back));

    // Opened again by the id it had before the refresh: the same sink, under its new index.
    output_->deviceId = static_cast<uint32_t>(second);
    ASSERT_TRUE(OpenAudioStream(*output_, static_cast<uint32_t>(second), kRate)) << ReadText(pulse_.log);
    EXPECT_EQ(output_->deviceId, static_cast<uint32_t>(back));
    std::vector<std::pair<uint32_t, std::string>> inputs;
    EXPECT_TRUE(WaitFor(20.0, [&] {
        inputs = SinkInputs(pulse_);
        return inputs.size() == 1 && inputs[0].first == static_cast<uint32_t>(back);
    })) << "the stream is on sink " << (inputs.empty() ? std::string("none") : std::to_string(inputs[0].first))
        << ", not the sink that came back (" << back << ")";
}

// The race that crashed the library's listing: the only sink removed and loaded again, over and over,
// while the program lists the devices, checks its stream and reopens it. Every listing sees the sink
// whole or not at all, nothing crashes, and once the sink stays, Play's retry opens it.
TEST_F(AudioDevice, ListingWhileTheOnlySinkComesAndGoesNeverCrashes) {
    engine_ = MakeSceneEngine();
    StartOutput(*engine_);
    ASSERT_TRUE(output_->streamOpen) << output_->status;

    std::atomic<bool> stop{false};
    std::atomic<int32_t> toggles{0};
    std::vector<std::string> load = {"load-module", kNullSinkModule};
    load.insert(load.end(), kNullSinkArguments.begin(), kNullSinkArguments.end());
    std::thread toggler([&] {
        while (!stop.load()) {
            if (!pulse_.Pactl({"unload-module", kNullSinkModule})) break;
            if (!pulse_.Pactl(load)) break;
            toggles.fetch_add(1);
        }
    });
    int32_t listings = 0;
    int32_t withSink = 0;
    int32_t withoutSink = 0;
    const Clock::time_point start = Clock::now();
    while ((listings < 200 || withSink < 5 || withoutSink < 5) && SecondsSince(start) < 120.0) {
        RefreshOutputDevices(*output_);
        ++listings;
        EXPECT_LE(output_->devices.size(), 1u);
        if (output_->devices.empty()) {
            ++withoutSink;
        } else {
            ++withSink;
            EXPECT_EQ(output_->devices[0].outputChannels, 2);
            EXPECT_FALSE(output_->devices[0].name.empty());
        }
        const PulseSinkList listed = ListPulseSinks();
        for (const PulseSink& sink : listed.sinks) EXPECT_FALSE(sink.name.empty());
        HandleAudioDeviceLost(*output_);
        if (!output_->streamOpen) RetryAudioOutput(*output_);
    }
    stop.store(true);
    toggler.join();
    std::printf("[ measure  ] %d listings, %d with the sink, %d without; %d unload-load rounds\n", listings, withSink,
                withoutSink, toggles.load());
    EXPECT_GE(listings, 200);
    EXPECT_GT(withSink, 0);
    EXPECT_GT(withoutSink, 0) << "the race was not met";
    EXPECT_GT(toggles.load(), 5);

    // The sink stays (the last round loaded it): the output plays on it again.
    if (ListPulseSinks().output != PulseServerOutput::Output) {
        ASSERT_TRUE(pulse_.Pactl(load));
    }
    ASSERT_TRUE(WaitFor(30.0, [&] {
        HandleAudioDeviceLost(*output_);
        return output_->streamOpen || RetryAudioOutput(*output_);
    })) << ReadText(pulse_.log);
    const uint64_t before = output_->callbackCount.load();
    EXPECT_TRUE(WaitFor(60.0, [&] { return output_->callbackCount.load() > before + 20; })) << "no buffers";
    RefreshOutputDevices(*output_);
    EXPECT_EQ(output_->devices.size(), 1u);
}

// The only sink removed while the scene plays: the stream dies with it, and the output says it could not
// reopen (nothing is listed, nothing crashes). The sink back, Play's retry (RetryAudioOutput, as the
// transport's Play calls it) opens it and the scene is heard whole on it.
TEST_F(AudioDevice, TheOnlySinkRemovedWhilePlayingThenBackPlaysAgain) {
    device_test::ScopedEnv latency;
    latency.Set("PULSE_LATENCY_MSEC", "2000");  // as PlaysTheSceneOnTheDevice says why
    engine_ = MakeSceneEngine();
    StartOutput(*engine_);
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    engine_->playing.store(true);
    ASSERT_TRUE(WaitFor(60.0, [&] { return output_->callbackCount.load() > 20; }));

    ASSERT_TRUE(pulse_.Pactl({"unload-module", kNullSinkModule}));
    ASSERT_TRUE(WaitFor(30.0, [&] {
        HandleAudioDeviceLost(*output_);
        return !output_->status.empty();
    }));
    EXPECT_EQ(output_->status, "Audio device lost \xE2\x80\x94 could not reopen");
    EXPECT_FALSE(output_->streamOpen);
    EXPECT_TRUE(output_->devices.empty()) << "the removed sink is not offered";
    RefreshOutputDevices(*output_);
    EXPECT_TRUE(output_->devices.empty());
    engine_->playing.store(false);
    output_->status.clear();

    std::vector<std::string> load = {"load-module", kNullSinkModule};
    load.insert(load.end(), kNullSinkArguments.begin(), kNullSinkArguments.end());
    ASSERT_TRUE(pulse_.Pactl(load));
    const std::string recording = pulse_.folder + "/monitor.raw";
    ASSERT_NO_FATAL_FAILURE(pulse_.StartMonitorRecording(recorder_, recording));
    ASSERT_TRUE(RetryAudioOutput(*output_)) << ReadText(pulse_.log);
    EXPECT_TRUE(output_->streamOpen);
    ASSERT_NO_FATAL_FAILURE(PlayTheSceneThrough(*engine_, recording));
    StopAudio(*output_);
    recorder_.Stop(SIGINT, 10.0);
    ExpectTheSceneIn(recording);
}

// A server stopped (SIGSTOP) while the stream plays: the server asks for no more buffers and answers
// nothing. Neither the frame's device check (run here as the window runs it) nor the shutdown's close waits
// for it: the check reports the output lost after the stall and the listing's time limit, and the stream's
// close, on a thread of its own, ends without the server (our own stream's close does not wait for an
// answer), while the server is still stopped.
TEST_F(AudioDevice, AStoppedServerHoldsNeitherTheDeviceCheckNorTheClose) {
    const struct {
        const char* what;
        bool noticedFirst;  // the device check reports the loss before the output is closed
    } cases[] = {{"noticed, then closed", true}, {"closed before the stall is noticed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (output_) StopAudio(*output_);
        output_.reset();
        engine_ = MakeSceneEngine();
        StartOutput(*engine_);
        ASSERT_TRUE(output_->streamOpen) << output_->status;
        engine_->playing.store(true);
        ASSERT_TRUE(WaitFor(60.0, [&] { return output_->callbackCount.load() > 20; }));

        pulse_.process.Signal(SIGSTOP);
        const Clock::time_point stopped = Clock::now();
        if (c.noticedFirst) {
            double longestCheck = 0.0;
            ASSERT_TRUE(WaitFor(30.0, [&] {
                const Clock::time_point start = Clock::now();
                HandleAudioDeviceLost(*output_);
                longestCheck = std::max(longestCheck, SecondsSince(start));
                return !output_->status.empty();
            }));
            std::printf("[ measure  ] %s: reported lost %.2f s after the stop; longest check %.2f s\n", c.what,
                        SecondsSince(stopped), longestCheck);
            EXPECT_EQ(output_->status, "Audio device lost \xE2\x80\x94 could not reopen");
            EXPECT_FALSE(output_->streamOpen);
            // The longest check is the stopped stream's handing over and one probe of the server, which
            // gives up after kPulseProbeTimeoutMs: generous for a loaded machine and the sanitizers.
            EXPECT_LT(longestCheck, 3.0);
            EXPECT_TRUE(WaitFor(10.0, [] { return AudioStreamsLeftClosing() == 0; }))
                << "the stream's close ends while the server is stopped";
            // The Settings tab's refresh and Play's retry give up as quickly.
            const Clock::time_point refresh = Clock::now();
            RefreshOutputDevices(*output_);
            EXPECT_TRUE(output_->devices.empty());
            EXPECT_FALSE(RetryAudioOutput(*output_));
            EXPECT_LT(SecondsSince(refresh), 6.0);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const Clock::time_point closing = Clock::now();
        StopAudio(*output_);
        const double closed = SecondsSince(closing);
        std::printf("[ measure  ] %s: StopAudio took %.2f s\n", c.what, closed);
        EXPECT_LT(closed, 1.0);
        EXPECT_TRUE(WaitFor(10.0, [] { return AudioStreamsLeftClosing() == 0; }))
            << "the stream's close ends while the server is stopped";
        pulse_.process.Signal(SIGCONT);
    }
}

}  // namespace
