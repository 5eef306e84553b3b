// A video whose container claims a duration it does not hold: one second of ffmpeg's test pictures with
// a second of sound, whose Matroska Segment Info Duration is patched in the file's bytes to a billion
// seconds (or ten million). The player, the sampler, the reference audio and the picture read must take
// the pictures and the sound the file holds, and allocate for those: the reads run as they are and, in the
// build without sanitizers, under an address-space limit in a child process.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VideoClips.h"
#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "model/Project.h"
#include "picture/PictureRead.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "picture/VideoSampling.h"
#include "support/ProcessLimits.h"

namespace {

// The file: 25 pictures of 320x240 and a second of 44.1 kHz sound (16-bit samples, as written).
std::string TrueClip() {
    return MakeClip("lying-source.mkv", "-f lavfi -i testsrc=d=1 -f lavfi -i sine=d=1 -c:v libx264 -pix_fmt yuv420p "
                                        "-c:a pcm_s16le");
}

// The clip with its Segment Info Duration (EBML ID 0x4489, an 8-byte float in units of the default
// 1 ms timecode scale) set to `seconds`; "" when the element is not where a one-second file has it.
std::string LyingClip(double seconds) {
    static std::map<double, std::string> made;
    if (const auto found = made.find(seconds); found != made.end()) return found->second;
    std::ifstream in(TrueClip(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(std::string("\x44\x89\x88", 3));
    if (at == std::string::npos || at + 11 > bytes.size()) return "";
    const auto element = [&](double* value) {
        uint64_t bits = 0;
        for (size_t k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<uint8_t>(bytes[at + 3 + k]);
        std::memcpy(value, &bits, 8);
    };
    double written = 0.0;
    element(&written);
    if (std::fabs(written - 1000.0) > 50.0) return "";  // not the one-second duration in milliseconds
    const double claim = seconds * 1000.0;
    uint64_t bits = 0;
    std::memcpy(&bits, &claim, 8);
    for (size_t k = 0; k < 8; ++k) bytes[at + 3 + k] = static_cast<char>(bits >> (56 - 8 * k));
    const std::string path = ClipFolder() / ("lying-" + std::to_string(static_cast<int64_t>(seconds)) + ".mkv");
    std::ofstream(path, std::ios::binary) << bytes;
    made[seconds] = path;
    return path;
}

// What a read of the lying clip came to, as the child process reports it.
struct ReadOutcome {
    bool reported = false;
    bool threw = false;
    bool loaded = false;
    float claimedSeconds = 0.0f;
    int64_t audioFrames = 0;
    bool started = false;
    bool finished = false;
    uint8_t valid = 0;
    int32_t framesAnalysed = 0;
    uint64_t traceFrames = 0;
};

// Loads the clip as the main window does, waits for its sound, then runs the picture read as the Trace
// tab starts it, waiting up to 60 s for the worker.
ReadOutcome LoadAndRead(const std::string& path) {
    ReadOutcome outcome;
    AppState& app = GetAppState();
    VideoPlayer& player = GetVideoPlayer();
    outcome.loaded = LoadVideo(player, path);
    if (!outcome.loaded) return outcome;
    outcome.claimedSeconds = player.durationSec;
    WaitForVideoRefAudio();
    if (const auto audio = CurrentVideoRefAudio()) outcome.audioFrames = audio->frames;
    app.videoPath = path;
    app.projectPath.clear();
    outcome.started = StartPictureRead(app, player, GetProject());
    if (!outcome.started) return outcome;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app.pictureReadRunning.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.finished = !app.pictureReadRunning.load();
    if (!outcome.finished) return outcome;
    JoinWorkerThread(app);
    outcome.valid = app.traceResult.valid;
    outcome.framesAnalysed = app.pictureReadFrames.load();
    outcome.traceFrames = app.traceResult.frames.size();
    return outcome;
}

void CloseRead() {
    AppState& app = GetAppState();
    CancelPictureRead(app);
    CloseVideo(GetVideoPlayer());
    app.videoPath.clear();
}

void ExpectAShortTrace(const ReadOutcome& outcome, double claim) {
    ASSERT_TRUE(outcome.loaded);
    // The patch took: the player believes the claim.
    ASSERT_GT(outcome.claimedSeconds, 0.9 * claim);
    // A second of sound at 48 kHz.
    EXPECT_NEAR(static_cast<double>(outcome.audioFrames), 48000.0, 2048.0);
    ASSERT_TRUE(outcome.started);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.valid, 1);
    EXPECT_EQ(outcome.framesAnalysed, 10);
    EXPECT_EQ(outcome.traceFrames, 10u);
}

class LyingDuration : public ::testing::TestWithParam<double> {
protected:
    void TearDown() override { CloseRead(); }
};

TEST_P(LyingDuration, ThePictureReadEndsWithThePicturesTheFileHolds) {
    const std::string path = LyingClip(GetParam());
    ASSERT_FALSE(path.empty()) << "no one-second Segment Info Duration in " << TrueClip();
    ExpectAShortTrace(LoadAndRead(path), GetParam());
    // The sound took room for what the file can hold, not for the hour a billion seconds would fill.
    const auto audio = CurrentVideoRefAudio();
    ASSERT_NE(audio, nullptr);
    EXPECT_LT(audio->samples.capacity(), size_t{8} << 20);
}

TEST_P(LyingDuration, TheSamplerStopsAtTheLastPicture) {
    const std::string path = LyingClip(GetParam());
    ASSERT_FALSE(path.empty());
    VideoPlayer player;
    ASSERT_TRUE(LoadVideo(player, path));
    struct Seen {
        std::vector<float> times;
        std::vector<float> progress;
    } seen;
    const auto onFrame = [](int32_t, float time, const uint8_t*, int32_t, int32_t, void* user) {
        static_cast<Seen*>(user)->times.push_back(time);
    };
    const auto onProgress = [](float fraction, void* user) {
        static_cast<Seen*>(user)->progress.push_back(fraction);
        return fraction;
    };
    for (const float rate : {10.0f, 25.0f}) {
        seen = Seen{};
        const int32_t count = SampleVideoFrames(player, rate, 160, onFrame, &seen, onProgress, &seen);
        EXPECT_EQ(count, static_cast<int32_t>(rate)) << rate;
        ASSERT_EQ(seen.times.size(), static_cast<size_t>(rate));
        EXPECT_FLOAT_EQ(seen.times.back(), (rate - 1.0f) / rate);
        ASSERT_EQ(seen.progress.size(), seen.times.size());
        for (const float fraction : seen.progress) EXPECT_TRUE(fraction > 0.0f && fraction <= 1.0f) << fraction;
    }
    // The player still shows its first picture and seeks within what it holds.
    SeekVideo(player, 0.5f);
    for (int i = 0; i < 1000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    EXPECT_NEAR(player.frameTime, 0.5f, 0.021f);
    SeekVideo(player, 0.5f * GetParam());
    for (int i = 0; i < 1000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    EXPECT_NEAR(player.frameTime, 0.96f, 0.021f) << "a seek past the pictures shows the last one";
    CloseVideo(player);
}

INSTANTIATE_TEST_SUITE_P(Claims, LyingDuration, testing::Values(1e9, 1e7),
                         [](const testing::TestParamInfo<double>& info) {
                             return std::string(info.param >= 1e9 ? "BillionSeconds" : "TenMillionSeconds");
                         });

// ---- under an address-space limit (the build without sanitizers) ----------------------------------------

// Runs `body` in a child process whose address space may grow by `headroomMb` over what it maps at the
// fork, and returns what it reported through a pipe (`reported` stays false when the child died).
ReadOutcome RunInLimitedChild(const std::function<ReadOutcome()>& body, long headroomMb) {
    ReadOutcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        rlimit limit = {};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(StatusKilobytes("VmSize") + headroomMb * 1024) * 1024;
        ReadOutcome child;
        if (setrlimit(RLIMIT_AS, &limit) == 0) {
            try {
                child = body();
            } catch (...) {
                child.threw = true;
            }
            child.reported = true;
        }
        const ssize_t written = write(fds[1], &child, sizeof child);
        _exit(written == static_cast<ssize_t>(sizeof child) ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        ADD_FAILURE() << "no fork";
        return outcome;
    }
    ReadOutcome received;
    size_t got = 0;
    while (got < sizeof received) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&received) + got, sizeof received - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return got == sizeof received ? received : outcome;
}

TEST_P(LyingDuration, ReadsUnderAnAddressSpaceLimit) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory, so no address-space limit can be set; "
                        "the build without sanitizers runs this (scripts/test)";
    }
    SKIP_THREADED_CHILD_UNDER_THREAD_SANITIZER();
    const std::string path = LyingClip(GetParam());
    ASSERT_FALSE(path.empty());
    const ReadOutcome outcome = RunInLimitedChild([&] { return LoadAndRead(path); }, 512);
    ASSERT_TRUE(outcome.reported) << "the child died: an allocation for the claimed duration failed";
    EXPECT_FALSE(outcome.threw);
    ExpectAShortTrace(outcome, GetParam());
}

}  // namespace
