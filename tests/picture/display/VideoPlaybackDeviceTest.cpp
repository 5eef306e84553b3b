// The reference video in the running program: a clip with sound is chosen through the video dialog
// (answered by the open hook), played with the timeline through a user-mode PulseAudio null sink and
// recorded from the sink's monitor. The video's beep must sound at its place on the timeline, measured
// against a click of the timeline's own render blocks in the same recording; a screenshot is taken while
// the video plays. The click sits just before the beep, and a quiet tone follows it through the beep: a
// late callback of the sound server (a loaded machine) leaves a gap of silence in the recording, which
// would read as the beep being late; the tone shows where such gaps are, and they are left out of the
// measure.

#include <gtest/gtest.h>

#include <signal.h>
#include <stb_image_write.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Commands.h"
#include "audio/AudioEngine.h"
#include "device/PulseServer.h"
#include "model/Project.h"
#include "picture/VideoClips.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "support/WindowScreenshot.h"
#include "window/InProcessProgram.h"

// RtAudio's PulseAudio back end and libpulse keep a few allocations of their connection.
extern "C" const char* __lsan_default_suppressions() { return "leak:librtaudio.so\nleak:libpulse.so\n"; }

namespace {

using device_test::Child;
using device_test::ReadText;
using device_test::WaitFor;

constexpr int32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;
constexpr float kVideoStart = 0.5f;   // timeline time of the video's first frame
constexpr float kClickTime = 2.4f;    // timeline time of the click block, 0.1 s before the beep
constexpr float kGuideEnd = 2.7f;     // timeline time where the quiet tone after the click ends
constexpr double kBeepMedia = 2.0;    // the beep's time in the video

std::string gClip;
std::string AnswerWithClip(const std::string&, const std::string&) { return gClip; }

class VideoPlaybackOnDevice : public ProgramInProcess {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pulse_.Start(
            "/tmp/qv_video_device_XXXXXX", "qvnull",
            "--load=module-null-sink sink_name=qvnull rate=48000 channels=2 format=float32le norewinds=1"));
        ProgramInProcess::SetUp();
    }
    void TearDown() override {
        CloseVideo(GetVideoPlayer());
        ProgramInProcess::TearDown();
        recorder_.Stop(SIGINT, 10.0);
        pulse_.Stop();
    }
    device_test::PulseServer pulse_;
    Child recorder_;
};

// A 20 ms 3 kHz burst at `time` on the timeline, then the same tone 20 dB quieter until `end`, as one
// render block of the engine.
void AddClick(AudioEngine& engine, float time, float end) {
    RenderBlock click;
    click.start = time;
    click.originalStart = time;
    click.duration = end - time;
    click.sampleCount = static_cast<int32_t>(click.duration * kRate);
    const int32_t burst = kRate / 50;
    click.samplesL.Write().resize(static_cast<size_t>(click.sampleCount));
    for (int32_t i = 0; i < click.sampleCount; ++i) {
        const double level = i < burst ? 0.5 : 0.05;
        click.samplesL.Write()[static_cast<size_t>(i)] = static_cast<float>(level * std::sin(2.0 * kPi * 3000.0 * i / kRate));
    }
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.blocks.push_back(std::move(click));
        engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
    }
    engine.blocksReady.store(true);
}

// The frames in [from, to) that lie in stretches of silence longer than a millisecond: gaps the sound
// server left where it had no buffer of the stream. (The quiet tone is near zero for a sample or two at
// each crossing.)
int64_t SilentFrames(const std::vector<float>& interleaved, int64_t from, int64_t to) {
    constexpr float kSilence = 0.01f;
    int64_t silent = 0;
    int64_t run = 0;
    for (int64_t frame = std::max<int64_t>(from, 0); frame < to; ++frame) {
        const size_t i = static_cast<size_t>(frame) * 2;
        if (i + 1 >= interleaved.size()) break;
        if (std::fabs(interleaved[i]) < kSilence && std::fabs(interleaved[i + 1]) < kSilence) {
            ++run;
            continue;
        }
        if (run > kRate / 1000) silent += run;
        run = 0;
    }
    if (run > kRate / 1000) silent += run;
    return silent;
}

// The first frame at or after `from` whose left or right sample exceeds `level`; -1 when none.
int64_t Onset(const std::vector<float>& interleaved, int64_t from, float level) {
    for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)) * 2; i + 1 < interleaved.size(); i += 2) {
        if (std::fabs(interleaved[i]) > level || std::fabs(interleaved[i + 1]) > level) {
            return static_cast<int64_t>(i / 2);
        }
    }
    return -1;
}

TEST_F(VideoPlaybackOnDevice, TheVideosSoundPlaysAtItsPlaceOnTheTimeline) {
    gClip = MakeClip("playback.mp4",
                     "-f lavfi -i testsrc2=s=640x360:r=25:d=4 -f lavfi -i "
                     "\"aevalsrc='if(between(t,2,2.1),0.5*sin(2*PI*1000*t),0)':s=48000:d=4\" "
                     "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2");
    AppState& app = GetAppState();
    VideoPlayer& player = GetVideoPlayer();
    app.openFileHook = &AnswerWithClip;
    ExecuteCommand(47);
    ASSERT_TRUE(WaitFor(20.0, [&] {
        RunMainLoopTurn();
        return player.loaded != 0;
    })) << "the chosen video did not load";
    WaitForVideoRefAudio();
    ASSERT_NE(CurrentVideoRefAudio(), nullptr);
    ASSERT_NE(player.frameTexture, nullptr);
    EXPECT_EQ(app.videoPath, gClip);
    player.startOffset = kVideoStart;
    GetProject().totalDuration = 6.0f;
    AudioEngine& engine = GetAudioEngine();
    AddClick(engine, kClickTime, kGuideEnd);

    const std::string recording = pulse_.folder + "/monitor.raw";
    ASSERT_NO_FATAL_FAILURE(pulse_.StartMonitorRecording(recorder_, recording));

    app.playheadTime = 0.0f;
    ExecuteCommand(1);
    ASSERT_TRUE(app.isPlaying);
    bool shot = false;
    ASSERT_TRUE(WaitFor(20.0, [&] {
        RunMainLoopTurn();
        if (!shot && app.playheadTime > 2.0f) {
            const FramePixels frame = NextFrame();
            const std::string png = TestOutputDir() + "/video-playing.png";
            shot = stbi_write_png(png.c_str(), frame.width, frame.height, 4, frame.rgba.data(), frame.width * 4) != 0;
            // The picture follows the play clock.
            EXPECT_NEAR(player.frameTime + player.startOffset, app.playheadTime, 0.25f);
        }
        return app.playheadTime > 3.5f;
    }));
    EXPECT_TRUE(shot);
    ExecuteCommand(1);
    EXPECT_FALSE(app.isPlaying);
    std::error_code sizeError;
    const uintmax_t sizeAtEnd = std::filesystem::file_size(recording, sizeError);
    ASSERT_TRUE(WaitFor(30.0, [&] {
        std::error_code ignored;
        return std::filesystem::file_size(recording, ignored) >= sizeAtEnd + 8u * kRate;
    }));
    recorder_.Stop(SIGINT, 10.0);

    std::ifstream in(recording, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));

    const int64_t click = Onset(samples, 0, 0.1f);
    ASSERT_GE(click, 0) << "the click is not in the recording";
    const int64_t beep = Onset(samples, click + kRate / 20, 0.1f);  // past the 20 ms click
    ASSERT_GE(beep, 0) << "the video's beep is not in the recording";
    // The quiet tone fills the time between the burst and the beep; silence there is the server's gap.
    const int64_t gaps = SilentFrames(samples, click + kRate / 50, beep);
    const double expected = kBeepMedia + kVideoStart - kClickTime;
    EXPECT_NEAR(static_cast<double>(beep - click - gaps) / kRate, expected, 0.020)
        << "the recording's gaps between the click and the beep: " << static_cast<double>(gaps) / kRate << " s";
    EXPECT_EQ(engine.dropouts.load(), 0u);
}

}  // namespace
