/*
 * Runs SampleVideoFrames on generated clips and checks which pictures it hands out, at which times
 * and in which size. A Collector passed as the user pointer copies each picture and progress
 * value, and the fixture's Sample wraps that call and keeps the returned number in count. Most
 * tests load a clip first and then read frame numbers or plain colours back from the pixels.
 * Others check that sampling leaves the player's own shown picture alone and that forward decoding
 * matches seeking for each picture.
 */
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

// The callbacks are static so that they can be passed as plain functions; each gets its Collector
// back through the user pointer, which must therefore outlive the sampling call.
struct Collector {
    std::vector<Sampled> frames;
    float cancelAfter = -1.0f;  // progress answer -1 once this fraction is reached; < 0 never
    std::vector<float> progress;
    static void OnFrame(int32_t index, float time, const uint8_t* rgba, int32_t w, int32_t h, void* user) {
        auto* self = static_cast<Collector*>(user);
        // Copies the pixels, so pictures can be compared once sampling is over. Rows are taken as
        // tightly packed, 4 bytes a pixel: 160x90 gives 57,600 bytes.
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
    // A seek or tick here sees the outcome of the step it hands to the decoding thread.
    void SetUp() override { SetVideoFrameWait(60.0); }
    void TearDown() override {
        CloseVideo(player);
        SetVideoFrameWait(-1.0);
    }
    // Each call overwrites count, so check it before sampling again.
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
    // The clip has 10 frames a second, so one sampling step is exactly one frame and picture i
    // must show frame i.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(c.frames[i].index, i);
        EXPECT_FLOAT_EQ(c.frames[i].time, static_cast<float>(i) * 0.1f);
        EXPECT_EQ(CounterFrame(c.frames[i].rgba), i) << "picture " << i;
    }
    EXPECT_FLOAT_EQ(c.progress.back(), 1.0f);
}

TEST_F(VideoSamplingTest, RatesBelowOneCountAsOne) {
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop10.mp4", 10, 10.0, 10)));
    // At the lowest rate of 1 the 10 s clip gives 10 pictures a second apart, which is every tenth
    // frame: picture 3 shows frame 30.
    for (const float rate : {0.5f, 0.0f, -3.0f}) {
        const Collector c = Sample(rate, 0);
        ASSERT_EQ(count, 10) << rate;
        for (int i = 0; i < 10; ++i) EXPECT_EQ(CounterFrame(c.frames[i].rgba), 10 * i);
    }
}

TEST_F(VideoSamplingTest, AVideoShorterThanOneStepGivesNothing) {
    // One frame at 20 a second lasts 0.05 s, half of the 0.1 s step.
    ASSERT_TRUE(LoadVideo(player, MakeClip("short.mp4", "-f lavfi -i color=c=red:s=320x180:r=20:d=0.05 -c:v libx264")));
    EXPECT_TRUE(Sample(10.0f, 160).frames.empty());
    EXPECT_EQ(count, 0);
    // A player whose video is closed gives 0 as well, here without a progress callback.
    CloseVideo(player);
    Collector c;
    EXPECT_EQ(SampleVideoFrames(player, 10.0f, 160, &Collector::OnFrame, &c, nullptr, nullptr), 0);
}

TEST_F(VideoSamplingTest, OutputSizeKeepsTheAspect) {
    ASSERT_TRUE(LoadVideo(player, MakeClip("hd.mkv", "-f lavfi -i color=c=gray:s=1280x720:r=10:d=1,format=yuvj420p -c:v mjpeg")));
    const struct {
        int32_t target, w, h;
    } cases[] = {{160, 160, 90}, {0, 1280, 720}, {1280, 1280, 720}, {4000, 1280, 720}, {-5, 1280, 720}, {333, 333, 187}};
    // Zero, negative and larger-than-source widths give the source size; otherwise the height
    // follows the width, as in 333 * 720 / 1280 = 187.3, which gives 187.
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
    // pendingTarget turns negative once the seek has ended; the bound of 1000 ticks keeps a stuck
    // seek from hanging the test.
    for (int i = 0; i < 1000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    const uint64_t serial = VideoPictureSerial(player);
    Collector c;
    // Any fraction reaches 0, so the first progress call already answers -1; a count of 1 shows
    // that one picture was delivered by then.
    c.cancelAfter = 0.0f;
    count = SampleVideoFrames(player, 10.0f, 160, &Collector::OnFrame, &c, &Collector::OnProgress, &c);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VideoPictureSerial(player), serial);
    EXPECT_FLOAT_EQ(player.frameTime, 4.2f);
    EXPECT_EQ(CounterFrame(VideoPictureBytes(player)), 42);
    // Play goes on from the picture shown, not from where the sampler stopped.
    PlayVideo(player);
    // 200 ms is two frames at 10 a second, so about frame 44 is due. The range 43 to 46 allows for
    // timing, yet excludes the clip's start, where the sampler stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TickVideo(player);
    EXPECT_GE(CounterFrame(VideoPictureBytes(player)), 43);
    EXPECT_LE(CounterFrame(VideoPictureBytes(player)), 46);
}

TEST_F(VideoSamplingTest, ForwardDecodingGivesThePicturesOfSeekingForEach) {
    for (const int gop : {12, 250}) {
        SCOPED_TRACE(gop);
        // 4 s: the 250-frame interval leaves one key frame, at the start, and seeking for each picture
        // decodes from there.
        const std::string clip = MakeClip("pattern-gop" + std::to_string(gop) + ".mp4",
                                          "-f lavfi -i testsrc2=s=320x180:r=25:d=4 -c:v libx264 -pix_fmt yuv420p -g " +
                                              std::to_string(gop));
        ASSERT_TRUE(LoadVideo(player, clip));
        const uint64_t before = player.decoder->repositions;
        const Collector forward = Sample(10.0f, 160, VideoSampleOrder::Forward);
        // One repositioning to the start and one back to the shown picture.
        EXPECT_EQ(player.decoder->repositions - before, 2u);
        const Collector seeking = Sample(10.0f, 160, VideoSampleOrder::SeekEach);
        ASSERT_EQ(forward.frames.size(), 40u);
        ASSERT_EQ(seeking.frames.size(), 40u);
        for (size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(forward.frames[i].rgba, seeking.frames[i].rgba) << "picture " << i;
        }
        // Pictures a step apart differ: the sampler did not hand out one picture many times.
        EXPECT_NE(forward.frames[0].rgba, forward.frames[1].rgba);
    }
}

TEST_F(VideoSamplingTest, MpegTsIsSampledAtItsOwnTimes) {
    // Key frames 2.5 s apart; seeking for each picture lands between them.
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop25.ts", 10, 10.0, 25, "-f mpegts")));
    // Two pictures a second from 10 frames a second step five frames: picture 1 is frame 5,
    // between the key frames 0 and 25.
    for (const VideoSampleOrder order : {VideoSampleOrder::Forward, VideoSampleOrder::SeekEach}) {
        const Collector c = Sample(2.0f, 160, order);
        ASSERT_EQ(count, 20);
        for (const Sampled& s : c.frames) EXPECT_EQ(CounterFrame(s.rgba), 5 * s.index) << s.time;
    }
}

}  // namespace

namespace {

// A transport stream whose pictures change size and pixel format after 2 s: red 320x180 4:2:0, then blue
// 640x360 4:4:4 from 2.2 s (two streams joined byte for byte, as broadcast recordings are).
std::string SizeChangingClip() {
    const std::string first = MakeClip("part-red.ts", "-f lavfi -i color=c=red:s=320x180:r=10:d=2 -c:v libx264 "
                                                      "-pix_fmt yuv420p -f mpegts");
    const std::string second = MakeClip("part-blue.ts", "-f lavfi -i color=c=blue:s=640x360:r=10:d=2 -c:v libx264 "
                                                        "-pix_fmt yuv444p -f mpegts -output_ts_offset 2.2");
    const std::string joined = ClipFolder() / "size-change.ts";
    const std::string command = "cat '" + first + "' '" + second + "' > '" + joined + "'";
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return joined;
}

// The limits leave room for the colour shifts of lossy coding and YUV conversion.
bool IsRed(const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
bool IsBlue(const uint8_t* p) { return p[2] > 200 && p[0] < 60 && p[1] < 60; }

TEST_F(VideoSamplingTest, PicturesThatChangeSizeOrFormatAreScaledAfresh) {
    ASSERT_TRUE(LoadVideo(player, SizeChangingClip()));
    ASSERT_EQ(player.width, 320);
    ASSERT_TRUE(IsRed(VideoPictureBytes(player).data()));
    SeekVideo(player, 3.0f);
    for (int i = 0; i < 1000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    const std::vector<uint8_t>& shown = VideoPictureBytes(player);
    // The shown picture keeps the size set at load, although the frame at 3.0 s is 640x360.
    ASSERT_EQ(shown.size(), 320u * 180u * 4u);
    EXPECT_TRUE(IsBlue(shown.data()));
    // The last pixel shows that the scaled picture fills the whole buffer, not just its top left
    // part.
    EXPECT_TRUE(IsBlue(shown.data() + shown.size() - 4));

    const Collector c = Sample(2.0f, 160);
    // Seven pictures at 0.5 s steps reach 3.0 s, so both colours are sampled.
    ASSERT_GE(c.frames.size(), 7u);
    for (const Sampled& s : c.frames) {
        ASSERT_EQ(s.rgba.size(), 160u * 90u * 4u);
        const uint8_t* last = s.rgba.data() + s.rgba.size() - 4;
        // Times from 1.9 to 2.3 s are left unchecked, because the change from red to blue falls
        // there.
        if (s.time < 1.9f) {
            EXPECT_TRUE(IsRed(s.rgba.data()) && IsRed(last)) << s.time;
        } else if (s.time > 2.3f) {
            EXPECT_TRUE(IsBlue(s.rgba.data()) && IsBlue(last)) << s.time;
        }
    }
}

}  // namespace
