#include "picture/VideoSampling.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "VideoClips.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"

namespace {

struct Sampled {
    int32_t index;
    float time;
    int32_t width;
    int32_t height;
    std::vector<uint8_t> rgba;
};

struct Collector {
    std::vector<Sampled> frames;
    float cancelAfter = -1.0f;  // progress answer -1 once this fraction is reached; < 0 never
    std::vector<float> progress;
    static void OnFrame(int32_t index, float time, const uint8_t* rgba, int32_t w, int32_t h, void* user) {
        auto* self = static_cast<Collector*>(user);
        self->frames.push_back({index, time, w, h, std::vector<uint8_t>(rgba, rgba + static_cast<size_t>(w) * h * 4)});
    }
    static float OnProgress(float fraction, void* user) {
        auto* self = static_cast<Collector*>(user);
        self->progress.push_back(fraction);
        return self->cancelAfter >= 0.0f && fraction >= self->cancelAfter ? -1.0f : 0.0f;
    }
};

class VideoSamplingTest : public ::testing::Test {
protected:
    void TearDown() override { CloseVideo(player); }
    Collector Sample(float rate, int32_t width, VideoSampleOrder order = VideoSampleOrder::Forward) {
        Collector c;
        count = SampleVideoFrames(player, rate, width, &Collector::OnFrame, &c, &Collector::OnProgress, &c, order);
        return c;
    }
    VideoPlayer player;
    int32_t count = 0;
};

TEST_F(VideoSamplingTest, TenSecondsAtTenPerSecondGiveAHundredPicturesAtTheirTimes) {
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop10.mp4", 10, 10.0, 10)));
    const Collector c = Sample(10.0f, 0);
    ASSERT_EQ(count, 100);
    ASSERT_EQ(c.frames.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(c.frames[i].index, i);
        EXPECT_FLOAT_EQ(c.frames[i].time, static_cast<float>(i) * 0.1f);
        EXPECT_EQ(CounterFrame(c.frames[i].rgba), i) << "picture " << i;
    }
    EXPECT_FLOAT_EQ(c.progress.back(), 1.0f);
}

TEST_F(VideoSamplingTest, RatesBelowOneCountAsOne) {
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop10.mp4", 10, 10.0, 10)));
    for (const float rate : {0.5f, 0.0f, -3.0f}) {
        const Collector c = Sample(rate, 0);
        ASSERT_EQ(count, 10) << rate;
        for (int i = 0; i < 10; ++i) EXPECT_EQ(CounterFrame(c.frames[i].rgba), 10 * i);
    }
}

TEST_F(VideoSamplingTest, AVideoShorterThanOneStepGivesNothing) {
    ASSERT_TRUE(LoadVideo(player, MakeClip("short.mp4", "-f lavfi -i color=c=red:s=320x180:r=20:d=0.05 -c:v libx264")));
    EXPECT_TRUE(Sample(10.0f, 160).frames.empty());
    EXPECT_EQ(count, 0);
    CloseVideo(player);
    Collector c;
    EXPECT_EQ(SampleVideoFrames(player, 10.0f, 160, &Collector::OnFrame, &c, nullptr, nullptr), 0);
}

TEST_F(VideoSamplingTest, OutputSizeKeepsTheAspect) {
    ASSERT_TRUE(LoadVideo(player, MakeClip("hd.mkv", "-f lavfi -i color=c=gray:s=1280x720:r=10:d=1 -c:v ffv1")));
    const struct {
        int32_t target, w, h;
    } cases[] = {{160, 160, 90}, {0, 1280, 720}, {1280, 1280, 720}, {4000, 1280, 720}, {-5, 1280, 720}, {333, 333, 187}};
    for (const auto& c : cases) {
        const Collector got = Sample(10.0f, c.target);
        ASSERT_EQ(count, 10) << c.target;
        EXPECT_EQ(got.frames[0].width, c.w) << c.target;
        EXPECT_EQ(got.frames[0].height, c.h) << c.target;
    }
}

TEST_F(VideoSamplingTest, ANegativeProgressAnswerStopsAndThePlayerKeepsItsPicture) {
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop10.mp4", 10, 10.0, 10)));
    SeekVideo(player, 4.2f);
    for (int i = 0; i < 1000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    const uint64_t serial = VideoPictureSerial(player);
    Collector c;
    c.cancelAfter = 0.0f;
    count = SampleVideoFrames(player, 10.0f, 160, &Collector::OnFrame, &c, &Collector::OnProgress, &c);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VideoPictureSerial(player), serial);
    EXPECT_FLOAT_EQ(player.frameTime, 4.2f);
    EXPECT_EQ(CounterFrame(VideoPictureBytes(player)), 42);
    // Play goes on from the picture shown, not from where the sampler stopped.
    PlayVideo(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TickVideo(player);
    EXPECT_GE(CounterFrame(VideoPictureBytes(player)), 43);
    EXPECT_LE(CounterFrame(VideoPictureBytes(player)), 46);
}

TEST_F(VideoSamplingTest, ForwardDecodingGivesThePicturesOfSeekingForEach) {
    for (const int gop : {12, 250}) {
        SCOPED_TRACE(gop);
        const std::string clip = MakeClip("pattern-gop" + std::to_string(gop) + ".mp4",
                                          "-f lavfi -i testsrc2=s=320x180:r=25:d=8 -c:v libx264 -pix_fmt yuv420p -g " +
                                              std::to_string(gop));
        ASSERT_TRUE(LoadVideo(player, clip));
        const uint64_t before = player.decoder->repositions;
        const Collector forward = Sample(10.0f, 160, VideoSampleOrder::Forward);
        // One repositioning to the start and one back to the shown picture.
        EXPECT_EQ(player.decoder->repositions - before, 2u);
        const Collector seeking = Sample(10.0f, 160, VideoSampleOrder::SeekEach);
        ASSERT_EQ(forward.frames.size(), 80u);
        ASSERT_EQ(seeking.frames.size(), 80u);
        for (size_t i = 0; i < 80; ++i) {
            EXPECT_EQ(forward.frames[i].rgba, seeking.frames[i].rgba) << "picture " << i;
        }
        // Pictures a step apart differ: the sampler did not hand out one picture many times.
        EXPECT_NE(forward.frames[0].rgba, forward.frames[1].rgba);
    }
}

TEST_F(VideoSamplingTest, MpegTsIsSampledAtItsOwnTimes) {
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter.ts", 10, 6.0, 10, "-f mpegts")));
    const Collector c = Sample(5.0f, 160);
    ASSERT_GE(count, 29);
    for (const Sampled& s : c.frames) EXPECT_EQ(CounterFrame(s.rgba), 2 * s.index) << s.time;
}

}  // namespace
