// The reference video on a slow disk: the window's calls (SeekVideo, TickVideo) never read the file
// themselves, a read held up holds the picture and not the window, the picture catches up with the play
// clock once the reads do, and scrubbing while the reads are slow still ends on the playhead's frame.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VideoClips.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The video's reads as a slow disk gives them: each read waits `delayMs`, and while `held` is set a read
// waits until it is let go. A read on the window's (the test's) thread is counted and never waits, so a
// player that reads there fails the test instead of hanging it.
struct SlowReads {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool held = false;
    static inline int waiting = 0;  // reads waiting to be let go
    static inline std::atomic<int> delayMs{0};
    static inline std::atomic<int> reads{0};
    static inline std::atomic<int> readsOnWindowThread{0};
    static inline std::thread::id windowThread;

    static void Read() {
        ++reads;
        if (std::this_thread::get_id() == windowThread) {
            ++readsOnWindowThread;
            return;
        }
        if (const int ms = delayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [] { return !held; });
        --waiting;
    }
    static void Hold(bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = on;
        }
        changed.notify_all();
    }
    // Waits (up to 5 s) until a read waits to be let go.
    static bool WaitForHeldRead() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [] { return waiting > 0; });
    }
};

class VideoSlowReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SlowReads::windowThread = std::this_thread::get_id();
        SlowReads::delayMs = 0;
        SlowReads::Hold(false);
        SlowReads::reads = 0;
        SlowReads::readsOnWindowThread = 0;
    }
    void TearDown() override {
        SlowReads::Hold(false);
        CloseVideo(player);
        SetVideoReadHook(nullptr);
        SetVideoFrameWait(-1.0);
    }
    // Loads the counter clip (10 frames a second, 10 s, a key frame a second) and slows its reads from
    // then on; the load itself reads on this thread, as the window's load does.
    void LoadSlowed() {
        ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop10.mp4", 10, 10.0, 10)));
        SetVideoReadHook(&SlowReads::Read);
    }
    // Window frames (TickVideo, then a frame's pause) until the seek has ended; false after `limit`.
    bool Settle(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = Clock::now() + limit;
        while (player.decoder->pendingTarget >= 0.0f) {
            if (Clock::now() > end) return false;
            TickVideo(player);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    int Shown() const { return CounterFrame(VideoPictureBytes(player)); }
    VideoPlayer player;
};

// While a read is held up, every call of the window returns with the picture it has; let go, the picture
// catches up with the play clock and goes on with it.
TEST_F(VideoSlowReadsTest, AHeldReadHoldsThePictureNotTheWindowAndThePictureCatchesUp) {
    LoadSlowed();
    SlowReads::Hold(true);
    PlayVideo(player);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the play clock passes the first frame
    TickVideo(player);
    ASSERT_TRUE(SlowReads::WaitForHeldRead()) << "play reads the file";
    const int heldAt = Shown();
    for (int i = 0; i < 30; ++i) {
        TickVideo(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Each of those frames returned while the read was still held: none waited for it to end.
    {
        std::lock_guard<std::mutex> lock(SlowReads::mutex);
        EXPECT_EQ(SlowReads::waiting, 1) << "the window's frames went on while the read was held";
    }
    EXPECT_EQ(Shown(), heldAt) << "the picture is held";
    EXPECT_TRUE(VideoIsPlaying(player));

    SlowReads::Hold(false);
    // Caught up: the picture shown is within two frames of the play clock's.
    const auto caughtUp = [&] {
        const double clock = std::chrono::duration<double>(Clock::now() - started).count();
        return std::fabs(static_cast<double>(player.frameTime) - clock) < 0.2;
    };
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (!caughtUp() && Clock::now() < limit) {
        TickVideo(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(caughtUp()) << "shown " << player.frameTime;
    EXPECT_GT(Shown(), heldAt + 5);
    EXPECT_EQ(Shown(), std::lround(10.0 * player.frameTime)) << "the picture is the frame of its time";
    EXPECT_EQ(SlowReads::readsOnWindowThread.load(), 0);
    EXPECT_GT(SlowReads::reads.load(), 0);
}

// Scrubbing with every read slow (the steps run behind the seeks), then the playhead left still: the
// picture shown is the playhead's frame, whatever the seeks were on their way to.
TEST_F(VideoSlowReadsTest, ScrubbingOnSlowReadsEndsOnThePlayheadsFrame) {
    const struct {
        const char* what;
        std::vector<float> seeks;  // timeline seconds, one window frame apart
        int frame;                 // the frame shown once the last seek has ended
    } cases[] = {
        {"forward in small steps", {0.4f, 0.8f, 1.2f, 1.6f, 2.05f}, 20},
        {"far forward, then back", {8.0f, 3.5f}, 35},
        {"back and forth across key frames", {6.7f, 2.2f, 9.1f, 4.48f}, 45},
        {"away and back to the picture shown", {5.0f, 0.0f}, 0},
        {"the same target again while it is on its way", {7.3f, 7.3f, 7.3f}, 73},
        {"past the end", {3.0f, 40.0f}, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowReads::delayMs = 0;
        LoadSlowed();
        if (HasFatalFailure()) return;
        SlowReads::delayMs = 15;
        for (const float seek : c.seeks) {
            SeekVideo(player, seek);
            TickVideo(player);
        }
        ASSERT_TRUE(Settle());
        EXPECT_EQ(Shown(), c.frame);
        EXPECT_NEAR(player.frameTime, c.frame / 10.0f, 0.001f);
        // Nothing more moves the picture once the seek has ended.
        const uint64_t serial = VideoPictureSerial(player);
        for (int i = 0; i < 5; ++i) TickVideo(player);
        EXPECT_EQ(VideoPictureSerial(player), serial);
        EXPECT_EQ(SlowReads::readsOnWindowThread.load(), 0);
        CloseVideo(player);
        SetVideoReadHook(nullptr);
    }
}

// Play, then pause and seek while the reads are slow: the seek's frame is the one shown at the end, not a
// picture of the play step that was still running.
TEST_F(VideoSlowReadsTest, APauseAndSeekDuringASlowPlayStepShowsTheSeeksFrame) {
    LoadSlowed();
    SlowReads::delayMs = 30;
    PlayVideo(player);
    for (int i = 0; i < 10; ++i) {
        TickVideo(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PauseVideo(player);
    SeekVideo(player, 1.3f);
    ASSERT_TRUE(Settle());
    for (int i = 0; i < 5; ++i) TickVideo(player);
    EXPECT_EQ(Shown(), 13);
    EXPECT_FALSE(VideoIsPlaying(player));
    EXPECT_EQ(SlowReads::readsOnWindowThread.load(), 0);
}

// A jump of the playhead while it plays on slow reads (the window seeks and plays again, as it does when
// the picture strays from the playhead): the picture comes from the new place, the decoder moved there
// rather than decoding its way through.
TEST_F(VideoSlowReadsTest, AJumpWhilePlayingOnSlowReadsMovesThePictureThere) {
    LoadSlowed();
    SlowReads::delayMs = 15;
    PlayVideo(player);
    for (int i = 0; i < 5; ++i) {
        TickVideo(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const uint64_t repositions = player.decoder->repositions;
    const auto jumped = Clock::now();
    SeekVideo(player, 7.0f);
    PlayVideo(player);
    bool there = false;
    while (!there && Clock::now() - jumped < std::chrono::seconds(10)) {
        TickVideo(player);
        there = player.frameTime >= 7.0f - 0.05f && player.frameTime < 9.0f;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    EXPECT_TRUE(there) << "shown " << player.frameTime;
    EXPECT_EQ(Shown(), std::lround(10.0 * player.frameTime));
    PauseVideo(player);
    // Once the step running has ended, the decoder's moves can be read.
    SlowReads::delayMs = 0;
    for (int i = 0; i < 20; ++i) {
        TickVideo(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(player.decoder->repositions, repositions);
    EXPECT_EQ(SlowReads::readsOnWindowThread.load(), 0);
}

}  // namespace
