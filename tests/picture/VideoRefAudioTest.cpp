#include "picture/VideoRefAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "VideoClips.h"
#include "support/ReadFaults.h"
#include "picture/VideoPlayer.h"

namespace {

class VideoRefAudioTest : public ::testing::Test {
protected:
    void SetUp() override { SetVideoRefAudioGain(GetVideoPlayer(), 1.0f); }
    void TearDown() override {
        PublishVideoRefAudio(nullptr);
        CollectRetiredVideoRefAudio();
        SetVideoRefAudioGain(GetVideoPlayer(), 0.0f);
        GetVideoPlayer().startOffset = 0.0f;
    }
};

// 10 s of picture with a 0.1 s 1 kHz beep at 2.0 s, the sound in AAC.
std::string BeepClip() {
    return MakeClip("beep.mp4",
                    "-f lavfi -i color=c=green:s=320x180:r=10:d=10 -f lavfi -i "
                    "\"aevalsrc='if(between(t,2,2.1),0.8*sin(2*PI*1000*t),0)|if(between(t,2,2.1),0.8*sin(2*PI*1000*t),0)'"
                    ":s=44100:d=10\" -c:v libx264 -c:a aac -b:a 160k");
}

std::shared_ptr<VideoRefAudio> Constant(int16_t value, int64_t frames) {
    auto audio = std::make_shared<VideoRefAudio>();
    audio->samples.assign(static_cast<size_t>(frames) * 2, value);
    audio->frames = frames;
    return audio;
}

float Peak(const std::vector<float>& buffer) {
    float peak = 0.0f;
    for (const float v : buffer) peak = std::max(peak, std::fabs(v));
    return peak;
}

TEST_F(VideoRefAudioTest, TheBeepLandsAtItsTime) {
    ExtractVideoRefAudio(BeepClip());
    const auto audio = CurrentVideoRefAudio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->frames * 2, static_cast<int64_t>(audio->samples.size()));
    EXPECT_NEAR(static_cast<double>(audio->frames), 480000.0, 2048.0);
    int64_t first = -1;
    for (int64_t i = 0; i < audio->frames && first < 0; ++i) {
        if (std::abs(audio->samples[2 * i]) > 300 || std::abs(audio->samples[2 * i + 1]) > 300) first = i;
    }
    EXPECT_NEAR(static_cast<double>(first), 96000.0, 48.0);

    std::vector<float> left(4800, 0.0f), right(4800, 0.0f);
    MixVideoRefAudio(left.data(), right.data(), 4800, 2.0, 48000);
    EXPECT_GT(Peak(left), 0.5f);
    EXPECT_GT(Peak(right), 0.5f);
    std::vector<float> quietL(4800, 0.0f), quietR(4800, 0.0f);
    MixVideoRefAudio(quietL.data(), quietR.data(), 4800, 1.0, 48000);
    EXPECT_LT(Peak(quietL), 0.01f);
}

// A video whose reads fail part-way (a failing disk) is not taken to end there: the sound read before the
// error is published and the failure is said once, with how far the sound reaches and the cause. A read
// to the end says nothing, and reads that come a few bytes at a time give the whole sound.
TEST_F(VideoRefAudioTest, AReadErrorIsNoEndOfTheSound) {
    // The index at the front, so that opening reads only the head and the samples follow in time order.
    const std::string clip = MakeClip("beep-faststart.mp4",
                                      "-f lavfi -i color=c=green:s=320x180:r=10:d=10 -f lavfi -i "
                                      "\"sine=frequency=500:sample_rate=44100:duration=10\" -c:v libx264 -c:a aac "
                                      "-b:a 160k -movflags +faststart");
    ExtractVideoRefAudio(clip);
    const auto whole = CurrentVideoRefAudio();
    ASSERT_NE(whole, nullptr);
    EXPECT_NEAR(static_cast<double>(whole->frames), 480000.0, 2048.0);
    EXPECT_EQ(TakeVideoRefAudioFailure(), "");

    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(clip));
    {
        ReadFaultScope faults;
        FailReadsAt(clip, bytes / 2);
        ExtractVideoRefAudio(clip);
        EXPECT_GT(FailedReadCount(), 0);
    }
    const auto cut = CurrentVideoRefAudio();
    ASSERT_NE(cut, nullptr) << "what was read before the error plays";
    EXPECT_GT(cut->frames, 48000);
    EXPECT_LT(cut->frames, whole->frames - 48000);
    char expected[64];
    std::snprintf(expected, sizeof expected, "could not be read past %.1f s: Input/output error",
                  static_cast<double>(cut->frames) / 48000.0);
    EXPECT_EQ(TakeVideoRefAudioFailure(), expected);
    EXPECT_EQ(TakeVideoRefAudioFailure(), "") << "said once";

    {
        ReadFaultScope faults;
        ChopReads(clip, 7);
        ExtractVideoRefAudio(clip);
    }
    const auto chopped = CurrentVideoRefAudio();
    ASSERT_NE(chopped, nullptr);
    EXPECT_EQ(chopped->samples, whole->samples);
    EXPECT_EQ(TakeVideoRefAudioFailure(), "");
}

TEST_F(VideoRefAudioTest, AVideoWithoutSoundPublishesNothing) {
    PublishVideoRefAudio(Constant(1000, 100));
    ExtractVideoRefAudio(CounterClip("counter-gop10.mp4", 10, 10.0, 10));
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr);
}

TEST_F(VideoRefAudioTest, GainTimeAndRateRules) {
    PublishVideoRefAudio(Constant(32767, 48000));
    const struct {
        const char* what;
        float gain;
        double time;
        int32_t rate;
        float expected;  // added to every sample of the buffer
    } cases[] = {
        {"full scale at gain 1", 1.0f, 0.5, 48000, 32767.0f / 32768.0f},
        {"gain 0.0001 adds nothing", 0.0001f, 0.5, 48000, 0.0f},
        {"gain 0 adds nothing", 0.0f, 0.5, 48000, 0.0f},
        {"half gain", 0.5f, 0.5, 44100, 0.5f * 32767.0f / 32768.0f},
        {"before the start adds nothing", 1.0f, -0.01, 48000, 0.0f},
        {"after the end adds nothing", 1.0f, 1.5, 48000, 0.0f},
        {"no output rate", 1.0f, 0.5, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SetVideoRefAudioGain(GetVideoPlayer(), c.gain);
        std::vector<float> left(64, 0.25f), right(64, -0.25f);
        MixVideoRefAudio(left.data(), right.data(), 64, c.time, c.rate);
        for (int k = 0; k < 64; ++k) {
            EXPECT_FLOAT_EQ(left[k], 0.25f + c.expected) << c.what;
            EXPECT_FLOAT_EQ(right[k], -0.25f + c.expected) << c.what;
        }
    }
}

TEST_F(VideoRefAudioTest, InterpolatesBetweenFramesAndTheHookTakesOffTheStartOffset) {
    auto ramp = std::make_shared<VideoRefAudio>();
    for (int i = 0; i < 48000; ++i) {
        ramp->samples.push_back(static_cast<int16_t>(i % 20000));
        ramp->samples.push_back(static_cast<int16_t>(-(i % 20000)));
    }
    ramp->frames = 48000;
    PublishVideoRefAudio(ramp);
    // At 24 kHz output every output frame steps two input frames; at 96 kHz half a frame.
    std::vector<float> left(8, 0.0f), right(8, 0.0f);
    MixVideoRefAudio(left.data(), right.data(), 8, 1000.0 / 48000.0, 96000);
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(left[k] * 32768.0f, 1000.0f + 0.5f * k, 1e-3f);
        EXPECT_NEAR(right[k] * 32768.0f, -(1000.0f + 0.5f * k), 1e-3f);
    }
    GetVideoPlayer().startOffset = 2.0f;
    std::vector<float> hooked(4, 0.0f), hookedR(4, 0.0f);
    MixVideoRefAudioHook(hooked.data(), hookedR.data(), 4, 2.0 + 500.0 / 48000.0, 24000);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(hooked[k] * 32768.0f, 500.0f + 2.0f * k, 1e-3f);
}

TEST_F(VideoRefAudioTest, TimesFarFromTheTrackAddNothing) {
    // Stream start times come from the file: a track may start ages before or after the picture.
    const struct {
        double startSec;
        double time;
    } cases[] = {{-1e30, 0.0}, {1e30, 0.0}, {0.0, 1e300}, {0.0, -1e300}, {-1e15, 5.0},
                 {0.0, std::numeric_limits<double>::quiet_NaN()}, {0.0, std::numeric_limits<double>::infinity()}};
    for (const auto& c : cases) {
        auto audio = Constant(20000, 48000);
        audio->startSec = c.startSec;
        PublishVideoRefAudio(audio);
        std::vector<float> left(64, 0.25f), right(64, -0.25f);
        MixVideoRefAudio(left.data(), right.data(), 64, c.time, 48000);
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(left[k], 0.25f) << c.startSec << " " << c.time;
            EXPECT_EQ(right[k], -0.25f) << c.startSec << " " << c.time;
        }
    }
}

TEST_F(VideoRefAudioTest, ReplacedAudioIsFreedOffTheAudioThread) {
    PublishVideoRefAudio(Constant(1, 10));
    // The audio thread's reference for the buffer it is mixing.
    std::shared_ptr<const VideoRefAudio> mixing = CurrentVideoRefAudio();
    PublishVideoRefAudio(Constant(2, 10));
    CollectRetiredVideoRefAudio();
    EXPECT_EQ(RetiredVideoRefAudioCount(), 1u);
    std::weak_ptr<const VideoRefAudio> watch = mixing;
    mixing.reset();  // the buffer is done: the retired list still holds the object
    EXPECT_FALSE(watch.expired());
    CollectRetiredVideoRefAudio();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(RetiredVideoRefAudioCount(), 0u);
}

TEST_F(VideoRefAudioTest, ReadingStopsAtTheCapWithItsLine) {
    EXPECT_EQ(kVideoRefAudioMaxSamples, size_t{60} * 60 * 48000 * 2);
    testing::internal::CaptureStdout();
    ExtractVideoRefAudio(BeepClip());
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("capped"), std::string::npos);
    const auto whole = CurrentVideoRefAudio();
    ASSERT_NE(whole, nullptr);

    // A cap of 2.5 s keeps the beep at 2.0 s.
    const size_t cap = 2 * 120000;
    testing::internal::CaptureStdout();
    ExtractVideoRefAudio(BeepClip(), nullptr, cap);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[Video] reference audio capped at 60 min (" + BeepClip() + ")\n"), std::string::npos)
        << printed;
    const auto capped = CurrentVideoRefAudio();
    ASSERT_NE(capped, nullptr);
    // Reading stops with the decoded frame that reached the cap (1,024 frames at 44.1 kHz, 1,115 at 48 kHz).
    EXPECT_GE(capped->samples.size(), cap);
    EXPECT_LE(capped->samples.size(), cap + 2 * 1115);
    EXPECT_EQ(capped->frames * 2, static_cast<int64_t>(capped->samples.size()));
    ASSERT_LT(capped->samples.size(), whole->samples.size());
    EXPECT_TRUE(std::equal(capped->samples.begin(), capped->samples.end(), whole->samples.begin()));
    // The mix adds the beep, and nothing after the cap.
    std::vector<float> left(4800, 0.0f), right(4800, 0.0f);
    MixVideoRefAudio(left.data(), right.data(), 4800, 2.0, 48000);
    EXPECT_GT(Peak(left), 0.5f);
    std::vector<float> afterL(480, 0.0f), afterR(480, 0.0f);
    MixVideoRefAudio(afterL.data(), afterR.data(), 480, static_cast<double>(capped->frames) / 48000.0, 48000);
    EXPECT_EQ(Peak(afterL), 0.0f);
}

TEST_F(VideoRefAudioTest, ARaisedStopPublishesNothing) {
    std::atomic<bool> stop{true};
    ExtractVideoRefAudio(BeepClip(), &stop);
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr);
}

}  // namespace
