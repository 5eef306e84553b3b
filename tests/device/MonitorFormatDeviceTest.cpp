// The Settings tab's monitoring formats on real devices: a user-mode PulseAudio with a null sink of eight
// channels, or one of two, as the program's output sees it. "Stereo" opens every channel of the device,
// "5.1" a six-channel stream (as the sound server reports the stream), "7.1.4" stays out of reach of
// eight channels, and on the two-channel sink only stereo and headphones are offered. (One sink per
// server: with a second sink loaded, the audio library's PulseAudio back end no longer opens its default
// device, and the output falls back to ALSA.)

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/MixMultichannel.h"
#include "audio/MixStereo.h"
#include "tests/device/PulseServer.h"
#include "ui/panels/SettingsState.h"

namespace {

using device_test::Child;
using device_test::ReadText;
using device_test::WaitFor;

class MonitorFormatDevice : public ::testing::Test {
protected:
    // The server with one null sink of `channels` channels, and the program's output on it.
    void Start(const std::string& sinkArguments) {
        ASSERT_NO_FATAL_FAILURE(pulse_.Start("/tmp/qv_formats_XXXXXX", "qvsink",
                                             "--load=module-null-sink sink_name=qvsink rate=48000 " + sinkArguments));
        AudioEngine& engine = GetAudioEngine();
        output_ = std::make_unique<AudioOutput>();
        StartAudio(
            *output_, [&engine](float* left, float* right, int32_t frames) { MixStereo(engine, left, right, frames); },
            &engine.playing, 48000,
            [&engine](float* interleaved, int32_t ch, int32_t frames) { RenderInterleaved(engine, interleaved, ch, frames); });
        ASSERT_TRUE(output_->streamOpen) << output_->status;
    }
    void TearDown() override {
        if (output_) StopAudio(*output_);
        output_.reset();
        pulse_.Stop();
        AudioEngine& engine = GetAudioEngine();
        engine.binaural.store(false);
        engine.monitorLayout.store(0);
        AppState& app = GetAppState();
        app.monitorLayout = 0;
        app.monitorBinaural = false;
    }

    bool Pactl(std::vector<std::string> args, std::string* output = nullptr) {
        args.insert(args.begin(), "pactl");
        Child child;
        const std::string out = pulse_.folder + "/pactl.out";
        if (!child.Start(args, out, pulse_.folder + "/pactl.log") || !child.RunToEnd(20.0)) return false;
        if (output) *output = ReadText(out);
        return true;
    }
    // What the sound server says about the program's stream.
    std::string SinkInputs() {
        std::string text;
        EXPECT_TRUE(Pactl({"list", "sink-inputs"}, &text));
        return text;
    }

    device_test::PulseServer pulse_;
    std::unique_ptr<AudioOutput> output_;
};

}  // namespace

TEST_F(MonitorFormatDevice, FormatsOpenTheirChannelsOnAnEightChannelSink) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    ASSERT_NO_FATAL_FAILURE(Start("channels=8 channel_map=front-left,front-right,front-center,lfe,rear-left,"
                                  "rear-right,side-left,side-right"));
    AudioOutput& out = *output_;
    RefreshOutputDevices(out);
    ASSERT_FALSE(out.devices.empty());
    ASSERT_EQ(SelectedDeviceChannels(out), 8) << "the default sink's own count";

    ChooseMonitorFormat(app, engine, out, 0);  // Stereo: every channel of the device
    EXPECT_EQ(out.openedChannels, 8);
    EXPECT_EQ(RoutingRoles(engine).size(), 2u);
    ASSERT_TRUE(WaitFor(10.0, [&] { return SinkInputs().find("8ch") != std::string::npos; })) << SinkInputs();

    ChooseMonitorFormat(app, engine, out, 1);  // 5.1
    EXPECT_EQ(out.openedChannels, 6);
    EXPECT_EQ(engine.monitorLayout.load(), 1);
    EXPECT_EQ(app.monitorLayout, 1);
    ASSERT_TRUE(WaitFor(10.0, [&] { return SinkInputs().find("6ch") != std::string::npos; })) << SinkInputs();
    EXPECT_NE(SinkInputs().find("front-left,front-right,front-center,lfe,rear-left,rear-right"), std::string::npos)
        << SinkInputs();

    ChooseMonitorFormat(app, engine, out, 2);  // 7.1.4 needs twelve
    EXPECT_EQ(out.openedChannels, 6);
    EXPECT_EQ(engine.monitorLayout.load(), 1);
}

TEST_F(MonitorFormatDevice, ATwoChannelSinkOffersStereoAndHeadphones) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    ASSERT_NO_FATAL_FAILURE(Start("channels=2"));
    AudioOutput& out = *output_;
    RefreshOutputDevices(out);
    ASSERT_EQ(SelectedDeviceChannels(out), 2);
    for (int32_t f = 0; f < 4; ++f) {
        EXPECT_EQ(MonitorFormatEnabled(MonitorFormats()[static_cast<size_t>(f)], 2), f == 0 || f == 3) << f;
    }
    ChooseMonitorFormat(app, engine, out, 1);
    EXPECT_EQ(engine.monitorLayout.load(), 0) << "5.1 is not offered";
    ChooseMonitorFormat(app, engine, out, 3);
    EXPECT_TRUE(engine.binaural.load());
    EXPECT_EQ(out.openedChannels, 2);
    EXPECT_TRUE(app.monitorBinaural);
}
