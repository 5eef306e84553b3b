#include "picture/VideoPlayer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VideoClips.h"
#include "support/SmallDisk.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoRefAudio.h"

namespace {

// The player's clock where a test moves time itself: it stands still until the test moves it, and while
// `step` is set every reading moves it on by that much (a seek that outruns its decoding budget).
struct TestClock {
    static inline double now = 0.0;
    static inline double step = 0.0;
    static double Read() {
        const double t = now;
        now += step;
        return t;
    }
};

class VideoPlayerTest : public ::testing::Test {
protected:
    // Each call waits for the step it hands to the decoding thread, so a test sees what that call decoded
    // (the window's wait for a slow step is VideoSlowReadsTest's).
    void SetUp() override { SetVideoFrameWait(60.0); }
    void TearDown() override {
        CloseVideo(player);
        SetVideoTextureService(VideoTextureService{});
        SetVideoClock(nullptr);
        SetVideoThreadStart(nullptr);
        SetVideoFrameWait(-1.0);
    }
    // The player reads the test's clock from here on.
    static void UseTestClock() {
        TestClock::now = 1000.0;
        TestClock::step = 0.0;
        SetVideoClock(&TestClock::Read);
    }
    // Lets an unfinished seek finish over later frames of the window.
    void Settle() {
        for (int i = 0; i < 1000 && player.decoder && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
        ASSERT_LT(player.decoder->pendingTarget, 0.0f);
    }
    int Shown() const { return CounterFrame(VideoPictureBytes(player)); }
    VideoPlayer player;
};

// One key frame a second: backward seeks land on a key frame before their target.
std::string SeekClip() { return CounterClip("counter-gop10.mp4", 10, 10.0, 10); }

std::string SizedClip(int w, int h) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // One JPEG picture: a lossless coder takes many seconds to write the 4096x2160 one.
    return MakeClip("size-" + size + ".mkv",
                    "-f lavfi -i color=c=gray:s=" + size + ":r=10:d=0.3,format=yuvj444p -frames:v 1 -c:v mjpeg");
}

TEST_F(VideoPlayerTest, FramesAreDeliveredAtMost1280OnTheLargerSide) {
    const struct {
        int w, h, outW, outH;
    } cases[] = {
        {1920, 1080, 1280, 720}, {1080, 1920, 720, 1280}, {4096, 2160, 1280, 675},
        {1281, 720, 1280, 719},  {1280, 720, 1280, 720},  {320, 180, 320, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ASSERT_TRUE(LoadVideo(player, SizedClip(c.w, c.h)));
        EXPECT_EQ(player.width, c.outW);
        EXPECT_EQ(player.height, c.outH);
        EXPECT_EQ(VideoPictureBytes(player).size(), static_cast<size_t>(c.outW) * c.outH * 4);
        // The grey picture arrives converted, not left black.
        EXPECT_GT(VideoPictureBytes(player)[0], 100);
    }
}

TEST_F(VideoPlayerTest, LoadShowsTheFirstFrameAndReadsRateAndDuration) {
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    EXPECT_TRUE(player.loaded);
    EXPECT_FLOAT_EQ(player.fps, 10.0f);
    EXPECT_NEAR(player.durationSec, 10.0f, 0.001f);
    EXPECT_FLOAT_EQ(player.frameTime, 0.0f);
    EXPECT_EQ(Shown(), 0);
    EXPECT_FALSE(VideoIsPlaying(player));
}

// The bytes of a file, and a file of them.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An AVI whose picture stream's four-character code no decoder knows: a real MPEG-4 clip with its
// "FMP4" tags overwritten.
std::string UnknownCodecClip() {
    std::string bytes = ReadBytes(MakeClip("fmp4.avi", "-f lavfi -i color=c=red:s=64x64:r=5:d=1 -c:v mpeg4"));
    for (size_t at = bytes.find("FMP4"); at != std::string::npos; at = bytes.find("FMP4", at)) bytes.replace(at, 4, "QQQQ");
    return ClipFolder().Write("unknown-codec.avi", bytes);
}

TEST_F(VideoPlayerTest, UnopenableFilesLeaveThePlayerClosedAndSayWhy) {
    player.startOffset = 3.0f;
    std::string random(20000, '\0');
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Cut inside its media data: the ISO header stays, the index of the frames (after the data) is gone.
    const std::string counter = ReadBytes(CounterClip("counter-cut.mp4", 10, 3.0, 10));
    const size_t mediaData = counter.find("mdat");
    ASSERT_NE(mediaData, std::string::npos);
    ASSERT_GT(counter.size(), mediaData + 64);
    ASSERT_EQ(counter.find("moov"), counter.rfind("moov")) << "one index, after the data";
    ASSERT_GT(counter.find("moov"), mediaData);
    const struct {
        std::string path;
        VideoOpenError error;
        std::string codec;
    } cases[] = {
        {"/nonexistent/clip.mp4", VideoOpenError::Unreadable, ""},
        {ClipFolder().path(), VideoOpenError::Unreadable, ""},
        {ClipFolder().Write("empty.mp4", ""), VideoOpenError::Empty, ""},
        {ClipFolder().Write("not-a-video.mp4", "plain text, not a container"), VideoOpenError::NotVideo, ""},
        {ClipFolder().Write("noise.mov", random), VideoOpenError::NotVideo, ""},
        {ClipFolder().Write("cut.mp4", counter.substr(0, mediaData + 64)), VideoOpenError::Damaged, ""},
        {MakeClip("sound-only.m4a", "-f lavfi -i sine=d=1 -c:a aac"), VideoOpenError::NoVideoStream, ""},
        {UnknownCodecClip(), VideoOpenError::UnsupportedCodec, "QQQQ"},
    };
    for (const auto& c : cases) {
        VideoOpenFailure failure;
        failure.error = VideoOpenError::NoMemory;
        EXPECT_FALSE(LoadVideo(player, c.path, &failure)) << c.path;
        EXPECT_EQ(failure.error, c.error) << c.path << ": " << VideoOpenErrorText(failure.error);
        EXPECT_EQ(failure.codec, c.codec) << c.path;
        EXPECT_FALSE(player.loaded);
        EXPECT_EQ(player.decoder, nullptr);
        EXPECT_FLOAT_EQ(player.frameTime, -1.0f);
    }
    EXPECT_FLOAT_EQ(player.startOffset, 3.0f);

    VideoOpenFailure failure;
    failure.error = VideoOpenError::Damaged;
    ASSERT_TRUE(LoadVideo(player, SeekClip(), &failure));
    EXPECT_EQ(failure.error, VideoOpenError::NoError) << "a good video clears the reason";
    EXPECT_STREQ(VideoOpenErrorText(VideoOpenError::NoError), "");
}

TEST_F(VideoPlayerTest, AFileThatCannotBeShownLeavesTheLoadedVideoAsItWas) {
    const std::string shown = CounterClip("counter-kept.mp4", 10, 3.0, 10);
    ASSERT_TRUE(LoadVideo(player, shown));
    player.startOffset = 2.0f;
    SeekVideo(player, 3.0f);
    Settle();
    const VideoDecoderState* decoder = player.decoder.get();
    const float frameTime = player.frameTime;
    const int frame = CounterFrame(decoder->rgba);
    ASSERT_EQ(frame, 10);

    VideoOpenFailure failure;
    EXPECT_FALSE(LoadVideo(player, ClipFolder().Write("fake_video.mp4", "plain text, not a container"), &failure));
    EXPECT_EQ(failure.error, VideoOpenError::NotVideo);
    EXPECT_TRUE(player.loaded);
    EXPECT_EQ(player.decoder.get(), decoder);
    EXPECT_EQ(player.decoder->path, shown);
    EXPECT_FLOAT_EQ(player.frameTime, frameTime);
    EXPECT_FLOAT_EQ(player.startOffset, 2.0f);
    EXPECT_EQ(CounterFrame(player.decoder->rgba), frame);

    // A video that opens takes the player's place and its start offset.
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    EXPECT_EQ(player.decoder->path, SeekClip());
    EXPECT_FLOAT_EQ(player.startOffset, 2.0f);
}

// What the system does when it has no thread to give.
std::thread RefuseThread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// A video whose sound thread cannot be had is refused as a file that is no video is: the video shown keeps
// its picture, path, length and rate, and so does its sound.
TEST_F(VideoPlayerTest, ARefusedSoundThreadRefusesTheLoadAndKeepsTheVideoShown) {
    const std::string tone = MakeClip("tone-kept.mp4",
                                      "-f lavfi -i color=c=blue:s=320x180:r=10:d=3 -f lavfi -i "
                                      "sine=frequency=440:sample_rate=44100:d=3 -c:v libx264 -c:a aac -shortest");
    const std::string other = CounterClip("counter-25fps.mp4", 25, 2.0, 25);
    ASSERT_TRUE(LoadVideo(player, tone));
    WaitForVideoRefAudio();
    const auto sound = CurrentVideoRefAudio();
    ASSERT_NE(sound, nullptr);
    const VideoDecoderState* decoder = player.decoder.get();
    const float duration = player.durationSec;
    const std::vector<uint8_t> picture = VideoPictureBytes(player);
    ASSERT_FLOAT_EQ(player.fps, 10.0f);

    SetVideoThreadStart(&RefuseThread);
    VideoOpenFailure failure;
    EXPECT_FALSE(LoadVideo(player, other, &failure));
    EXPECT_EQ(failure.error, VideoOpenError::NoThread);
    EXPECT_STREQ(VideoOpenErrorText(failure.error), "no thread for its sound");
    EXPECT_EQ(player.decoder.get(), decoder);
    EXPECT_EQ(player.decoder->path, tone);
    EXPECT_FLOAT_EQ(player.durationSec, duration);
    EXPECT_FLOAT_EQ(player.fps, 10.0f);
    EXPECT_EQ(VideoPictureBytes(player), picture);
    EXPECT_EQ(CurrentVideoRefAudio(), sound);
    VideoPlayer opened;
    opened.startOffset = 1.5f;
    EXPECT_FALSE(OpenVideo(opened, other, &failure));
    EXPECT_EQ(failure.error, VideoOpenError::NoThread);
    EXPECT_FALSE(opened.loaded);
    EXPECT_EQ(opened.decoder, nullptr);
    EXPECT_FLOAT_EQ(opened.startOffset, 1.5f);

    // A video opened beside and dropped never decodes its sound: the shown one's stays published.
    SetVideoThreadStart(nullptr);
    {
        VideoPlayer dropped;
        ASSERT_TRUE(OpenVideo(dropped, other));
    }
    EXPECT_EQ(CurrentVideoRefAudio(), sound);

    // With a thread to be had the load goes through.
    ASSERT_TRUE(LoadVideo(player, other));
    EXPECT_EQ(player.decoder->path, other);
    EXPECT_FLOAT_EQ(player.fps, 25.0f);
    WaitForVideoRefAudio();
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr) << "the new video has no sound";
}

// A system that gives the process no more threads (a process limit reached): the picture decoder is
// refused its threads and decodes on one of its own, and the open then fails on the thread for the sound,
// said as such; never as an unsupported codec. Run in a child under a user whose process limit is spent
// (root is exempt from the limit).
TEST_F(VideoPlayerTest, NoThreadsToBeHadIsSaidAsSuchNotAsAnUnsupportedCodec) {
    const std::string clip = CounterClip("counter-limited.mp4", 10, 1.0, 10);
    ASSERT_EQ(chmod(ClipFolder().path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(clip.c_str(), 0644), 0);
    const std::string report = ReportFromChild([&]() -> std::string {
        const rlimit none{1, 1};
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) {
            return "no limit";
        }
        try {
            std::thread probe([] {});
            probe.join();
            return "threads still given";
        } catch (const std::system_error&) {
        }
        VideoPlayer opened;
        VideoOpenFailure failure;
        const bool loaded = OpenVideo(opened, clip, &failure);
        return std::string(loaded ? "opened" : "refused") + "|" + VideoOpenErrorText(failure.error) + "|" + failure.codec;
    });
    if (report == "no limit") GTEST_SKIP() << "no process limit can be set here";
    EXPECT_EQ(report, "refused|no thread for its sound|");
}

TEST_F(VideoPlayerTest, CloseKeepsTheStartOffsetAndResetsTheRest) {
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    player.startOffset = 1.5f;
    CloseVideo(player);
    EXPECT_FALSE(player.loaded);
    EXPECT_EQ(player.decoder, nullptr);
    EXPECT_FLOAT_EQ(player.startOffset, 1.5f);
    EXPECT_EQ(player.width, 0);
    EXPECT_FLOAT_EQ(player.durationSec, 0.0f);
    EXPECT_FLOAT_EQ(player.frameTime, -1.0f);
    EXPECT_FLOAT_EQ(TickVideo(player), 0.5f);  // -1 + start offset: nothing shown
}

// Each row seeks from the picture the previous row left: the frame shown afterwards, whether the demuxer
// was repositioned and whether a new picture was made.
TEST_F(VideoPlayerTest, SeekTable) {
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    player.startOffset = 2.0f;
    const struct {
        const char* what;
        float timeline;
        int frame;
        int repositions;
        bool newPicture;
    } rows[] = {
        {"before the start shows media time 0 (already shown)", -4.0f, 0, 0, false},
        {"the video start offset is taken off", 4.0f, 20, 0, true},
        {"the frame already shown does nothing", 4.02f, 20, 0, false},
        {"+4.9 s decodes forward", 8.9f, 69, 0, true},
        {"back to 2 s", 4.0f, 20, 1, true},
        {"+5 s repositions", 9.0f, 70, 1, true},
        {"past the end decodes on to the last frame", 40.0f, 99, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const uint64_t repositions = player.decoder->repositions;
        const uint64_t serial = VideoPictureSerial(player);
        SeekVideo(player, row.timeline);
        Settle();
        EXPECT_EQ(Shown(), row.frame);
        EXPECT_NEAR(player.frameTime, row.frame / 10.0f, 0.001f);
        EXPECT_EQ(player.decoder->repositions - repositions, static_cast<uint64_t>(row.repositions));
        EXPECT_EQ(VideoPictureSerial(player) != serial, row.newPicture);
    }
    EXPECT_NEAR(TickVideo(player), 2.0f + 9.9f, 0.001f);
}

TEST_F(VideoPlayerTest, BackwardSeeksShowTheKeyFrameOnlyWhenScrubbingFast) {
    UseTestClock();
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    SeekVideo(player, 9.0f);
    Settle();
    TestClock::now += 0.35;

    // A lone backward seek: the key frame at 6 s is decoded but not shown, only the target. The clock
    // passes the seek's budget at its first frame, which leaves the seek there.
    uint64_t serial = VideoPictureSerial(player);
    TestClock::step = 0.02;
    SeekVideo(player, 6.5f);
    TestClock::step = 0.0;
    ASSERT_GE(player.decoder->pendingTarget, 0.0f) << "the seek is left at the key frame";
    EXPECT_EQ(Shown(), 90);
    Settle();
    EXPECT_EQ(Shown(), 65);
    EXPECT_EQ(VideoPictureSerial(player) - serial, 1u);

    // Within 0.3 s of it: the key frame at 3 s is shown at once, then the target.
    TestClock::now += 0.1;
    serial = VideoPictureSerial(player);
    TestClock::step = 0.02;
    SeekVideo(player, 3.5f);
    TestClock::step = 0.0;
    ASSERT_GE(player.decoder->pendingTarget, 0.0f) << "the seek is left at the key frame";
    EXPECT_EQ(Shown(), 30);
    Settle();
    EXPECT_EQ(Shown(), 35);
    EXPECT_EQ(VideoPictureSerial(player) - serial, 2u);
}

TEST_F(VideoPlayerTest, PlayFollowsTheClockAndStopsAtTheEnd) {
    UseTestClock();
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    SeekVideo(player, 9.3f);
    Settle();
    PlayVideo(player);
    EXPECT_TRUE(VideoIsPlaying(player));
    TickVideo(player);
    EXPECT_EQ(Shown(), 93) << "no time has passed";
    TestClock::now += 0.3;
    TickVideo(player);
    EXPECT_EQ(Shown(), 96);
    for (int i = 0; i < 200 && VideoIsPlaying(player); ++i) {
        TestClock::now += 0.01;
        TickVideo(player);
    }
    EXPECT_FALSE(VideoIsPlaying(player));
    EXPECT_EQ(Shown(), 99);
}

// A file cut short or written over while it plays stops the picture and is told once; a file that plays
// to its end, or that is deleted or renamed over while it plays (the open one stays whole), is not.
TEST_F(VideoPlayerTest, AFileCutOrWrittenOverWhilePlayingIsToldOnce) {
    UseTestClock();
    const std::string source = ReadBytes(NoiseClip());
    ASSERT_GT(source.size(), 1000000u);
    const std::string shorter = ReadBytes(SeekClip());
    const auto overwrite = [](const std::string& path, const std::string& bytes, int flags, off_t at) {
        const int fd = ::open(path.c_str(), O_WRONLY | flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        bool told;
    } cases[] = {
        {"played to its end", [](const std::string&) {}, false},
        {"cut to a third",
         [&](const std::string& path) { std::filesystem::resize_file(path, source.size() / 3); }, true},
        {"written over in place", [&](const std::string& path) {
             overwrite(path, std::string(source.size() / 2, '\0'), 0, static_cast<off_t>(source.size() / 2));
         }, true},
        {"replaced in place by a shorter video",
         [&](const std::string& path) { overwrite(path, shorter, O_TRUNC, 0); }, true},
        {"deleted", [](const std::string& path) { std::filesystem::remove(path); }, false},
        {"renamed over", [&](const std::string& path) {
             const std::string next = ClipFolder().Write("next.mp4", shorter);
             std::filesystem::rename(next, path);
         }, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = ClipFolder().Write("playing" + std::to_string(++index) + ".mp4", source);
        // An old time, so that a write in the same clock tick as the copy still changes it.
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        ASSERT_TRUE(LoadVideo(player, path));
        const float duration = player.durationSec;
        ASSERT_NEAR(duration, 6.0f, 0.05f);
        PlayVideo(player);
        TestClock::now += 0.2;
        TickVideo(player);
        ASSERT_TRUE(VideoIsPlaying(player));
        EXPECT_FALSE(TakeVideoReadFailure(player)) << "nothing to tell yet";
        c.change(path);
        for (int i = 0; i < 400 && VideoIsPlaying(player); ++i) {
            TestClock::now += 0.02;
            TickVideo(player);
        }
        EXPECT_FALSE(VideoIsPlaying(player));
        EXPECT_EQ(TakeVideoReadFailure(player), c.told);
        EXPECT_FALSE(TakeVideoReadFailure(player)) << "told once";
        if (!c.told) {
            EXPECT_GE(player.frameTime, duration - 0.1f) << "played to its end";
        }
        // A seek that meets the damage again tells nothing more.
        SeekVideo(player, 5.9f);
        Settle();
        EXPECT_FALSE(TakeVideoReadFailure(player));
    }
}

TEST_F(VideoPlayerTest, PlayDuringAnUnfinishedSeekStartsAtItsTarget) {
    UseTestClock();
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    // A seek still on its way to 4 s (as one that ran out of its budget leaves it).
    player.decoder->pendingTarget = 4.0f;
    PlayVideo(player);
    EXPECT_LT(player.decoder->pendingTarget, 0.0f);
    EXPECT_FLOAT_EQ(player.decoder->playStartTime, 4.0f);
    TestClock::now += 0.2;
    // Each frame of the window decodes at most 16 pictures on the way.
    TickVideo(player);
    TickVideo(player);
    TickVideo(player);
    EXPECT_EQ(Shown(), 42);
    PauseVideo(player);
    EXPECT_FALSE(VideoIsPlaying(player));
}

TEST_F(VideoPlayerTest, StreamStartTimesAreTakenOff) {
    // MPEG-TS streams start about 1.4 s into their clock.
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter.ts", 10, 6.0, 10, "-f mpegts")));
    EXPECT_FLOAT_EQ(player.frameTime, 0.0f);
    EXPECT_EQ(Shown(), 0);
    EXPECT_NEAR(player.durationSec, 6.0f, 0.15f);
    SeekVideo(player, 3.0f);
    Settle();
    EXPECT_EQ(Shown(), 30);
    EXPECT_NEAR(player.frameTime, 3.0f, 0.001f);
}

TEST_F(VideoPlayerTest, UnknownDurationIsTakenFromTheLastPacket) {
    // A raw H.264 stream has no duration in its stream or container.
    const std::string clip =
        MakeClip("raw.h264", "-f lavfi -i testsrc2=s=320x180:r=25:d=3 -c:v libx264 -pix_fmt yuv420p -f h264");
    ASSERT_TRUE(LoadVideo(player, clip));
    EXPECT_NEAR(player.durationSec, 3.0f, 0.05f);
    EXPECT_FLOAT_EQ(player.frameTime, 0.0f);
}

// A texture service that keeps what it was given.
struct FakeTextures {
    static inline int made = 0;
    static inline int destroyed = 0;
    static inline std::vector<int> updates;  // the frame of every picture copied in
    static inline int token = 0;
    static void* Create(const uint8_t*, int, int) {
        ++made;
        return &token;
    }
    static bool Update(void*, const uint8_t* rgba, int, int) {
        updates.push_back(CounterFrame(rgba));
        return true;
    }
    static void Destroy(void*) { ++destroyed; }
};

TEST_F(VideoPlayerTest, ChangedPicturesAreCopiedToTheTextureOnce) {
    FakeTextures::made = FakeTextures::destroyed = 0;
    FakeTextures::updates.clear();
    SetVideoTextureService({&FakeTextures::Create, &FakeTextures::Update, &FakeTextures::Destroy});
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    EXPECT_EQ(FakeTextures::made, 1);
    EXPECT_EQ(player.frameTexture, &FakeTextures::token);
    EXPECT_EQ(FakeTextures::updates, std::vector<int>{0});
    SeekVideo(player, 2.5f);
    Settle();
    TickVideo(player);
    TickVideo(player);
    EXPECT_EQ(FakeTextures::updates.back(), 25);
    EXPECT_EQ(std::count(FakeTextures::updates.begin(), FakeTextures::updates.end(), 25), 1);
    CloseVideo(player);
    EXPECT_EQ(FakeTextures::destroyed, 1);
    EXPECT_EQ(player.frameTexture, nullptr);
}

TEST_F(VideoPlayerTest, LoadingDecodesTheSoundBesideAndCloseEmptiesIt) {
    const std::string clip = MakeClip("tone.mp4", "-f lavfi -i color=c=blue:s=320x180:r=10:d=3 -f lavfi -i "
                                                  "sine=frequency=440:sample_rate=44100:d=3 -c:v libx264 -c:a aac -shortest");
    ASSERT_TRUE(LoadVideo(player, clip));
    WaitForVideoRefAudio();
    const auto audio = CurrentVideoRefAudio();
    ASSERT_NE(audio, nullptr);
    EXPECT_NEAR(static_cast<double>(audio->frames) / 48000.0, 3.0, 0.05);
    // The next load empties it first; a video without sound leaves it empty.
    ASSERT_TRUE(LoadVideo(player, SeekClip()));
    WaitForVideoRefAudio();
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr);
    ASSERT_TRUE(LoadVideo(player, clip));
    CloseVideo(player);
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr);
}

}  // namespace

namespace {

TEST_F(VideoPlayerTest, MpegTsSeeksIntoTheMiddleShowTheirTarget) {
    // Key frames 2.5 s apart. The transport stream has no index: its demuxer stops at any packet before the
    // target, and the times between the last key frame and the end have no key frame after them at all.
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop25.ts", 10, 10.0, 25, "-f mpegts")));
    for (const float t : {9.3f, 3.7f, 8.8f, 6.1f, 1.2f, 2.4f, 9.9f, 7.5f, 0.3f}) {
        SCOPED_TRACE(t);
        SeekVideo(player, t);
        Settle();
        EXPECT_EQ(Shown(), static_cast<int>(std::lround(t * 10.0f)));
        EXPECT_NEAR(player.frameTime, t, 0.001f);
    }
}

}  // namespace

namespace {

TEST_F(VideoPlayerTest, AVideoThatTellsNoFrameRatePlaysAt24) {
    // Pictures at uneven times in Matroska's 1 ms time base: the demuxer finds no rate and no average, and
    // the library's guess is the 1,000 ticks a second of the time base.
    const std::string clip = MakeClip("no-rate.mkv", "-f lavfi -i \"color=c=gray:s=320x180:r=10:d=2,settb=1/1000,"
                                                     "setpts='(N*0.1+mod(N*N,7)*0.011)/TB'\" -fps_mode passthrough "
                                                     "-enc_time_base -1 -c:v ffv1");
    ASSERT_TRUE(LoadVideo(player, clip));
    EXPECT_FLOAT_EQ(player.fps, 24.0f);
    EXPECT_FLOAT_EQ(player.decoder->decoderFps, 24.0f);
    EXPECT_NEAR(player.durationSec, 1.945f, 0.01f);
}

// The rate chosen from a stream record's rates and time base.
TEST(VideoStreamFpsTest, TheLibrarysGuessOr24) {
    const struct {
        const char* what;
        AVRational real, average, timeBase;
        float fps;
    } rows[] = {
        {"no rate at all", {0, 0}, {0, 0}, {1, 1000}, 24.0f},
        {"a zero rate", {0, 1}, {0, 0}, {1, 90000}, 24.0f},
        {"only the time base's ticks", {1000, 1}, {0, 0}, {1, 1000}, 24.0f},
        {"only the time base's ticks, 90 kHz", {90000, 1}, {0, 0}, {1, 90000}, 24.0f},
        {"a plain rate", {25, 1}, {25, 1}, {1, 1000}, 25.0f},
        {"NTSC", {30000, 1001}, {30000, 1001}, {1, 90000}, 29.97003f},
        {"a tick rate with an average is the average", {90000, 1}, {24, 1}, {1, 90000}, 24.0f},
        {"a time base that is the frame rate", {25, 1}, {0, 0}, {1, 25}, 25.0f},
        {"a high rate that is not the tick rate", {240, 1}, {0, 0}, {1, 90000}, 240.0f},
    };
    AVFormatContext* format = avformat_alloc_context();
    ASSERT_NE(format, nullptr);
    for (const auto& row : rows) {
        AVStream* stream = avformat_new_stream(format, nullptr);
        ASSERT_NE(stream, nullptr);
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->r_frame_rate = row.real;
        stream->avg_frame_rate = row.average;
        stream->time_base = row.timeBase;
        EXPECT_FLOAT_EQ(VideoStreamFps(format, stream), row.fps) << row.what;
    }
    avformat_free_context(format);
}

}  // namespace
