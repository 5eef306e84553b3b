// The reference video played on a slow disk, as the window plays it: a frame loop at 60 frames a second
// that calls TickVideo each frame, with every read of the video's file held up (--read-ms, 200 by default,
// through the player's read hook) for --seconds of play (5 by default), then the reads back at full speed.
// Printed, beside a reference run of the same loop with reads at full speed in the same process:
// - the longest window frame (the loop's turn, TickVideo included) and how many took over 100 ms while the
//   reads were slow (goal: none);
// - how far the picture shown lagged behind the play clock at the end of the slow reads, and how long after
//   the reads came back to full speed it was within two of the video's frames of the play clock again.
// The clip (a 1280x720 H.264 video at 25 frames a second, a key frame every second) is made with the ffmpeg
// command line at the start and removed at the end.
//
//   video_slow_read_bench [--read-ms=200] [--seconds=5]

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gReadMs{0};

void SlowRead() {
    if (const int ms = gReadMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct PlayFigures {
    double longestFrame = 0.0;  // seconds
    int framesOver100ms = 0;
    int frames = 0;
    double lagAtEnd = 0.0;      // play clock minus the picture's time when the slow reads ended, seconds
    double catchUp = -1.0;      // seconds from full-speed reads to the picture within two frames; -1 never
};

// Plays from the start: `seconds` of frames with reads of `readMs`, then up to 10 s with full-speed reads
// until the picture is within two frames of the play clock.
PlayFigures Play(VideoPlayer& player, int readMs, double seconds) {
    PlayFigures figures;
    SeekVideo(player, 0.0f);
    while (player.decoder && player.decoder->pendingTarget >= 0.0f) TickVideo(player);
    gReadMs = readMs;
    PlayVideo(player);
    const auto started = Clock::now();
    const auto frame = std::chrono::microseconds(16667);
    auto previous = started;
    auto next = started + frame;
    while (Clock::now() - started < std::chrono::duration<double>(seconds)) {
        TickVideo(player);
        std::this_thread::sleep_until(next);  // the rest of the frame: drawing, the swap's wait
        next += frame;
        const auto now = Clock::now();
        const double length = Seconds(now - previous);
        previous = now;
        ++figures.frames;
        figures.longestFrame = std::max(figures.longestFrame, length);
        if (length > 0.1) ++figures.framesOver100ms;
        if (next < now) next = now + frame;
    }
    figures.lagAtEnd = Seconds(Clock::now() - started) - player.frameTime;
    gReadMs = 0;
    const auto fast = Clock::now();
    const double twoFrames = player.fps > 0.0f ? 2.0 / player.fps : 0.08;
    while (Clock::now() - fast < std::chrono::seconds(10) && VideoIsPlaying(player)) {
        TickVideo(player);
        const double clock = Seconds(Clock::now() - started);
        if (std::fabs(clock - player.frameTime) <= twoFrames) {
            figures.catchUp = Seconds(Clock::now() - fast);
            break;
        }
        std::this_thread::sleep_for(frame);
    }
    PauseVideo(player);
    return figures;
}

void Print(const char* what, const PlayFigures& f) {
    std::printf("%s: longest frame %.1f ms, %d of %d frames over 100 ms; picture %.2f s behind the play clock "
                "when the slow reads ended, ",
                what, 1e3 * f.longestFrame, f.framesOver100ms, f.frames, f.lagAtEnd);
    if (f.catchUp >= 0.0) {
        std::printf("caught up %.2f s after the reads came back\n", f.catchUp);
    } else {
        std::printf("NOT caught up within 10 s\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int readMs = 200;
    double seconds = 5.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--read-ms=", 0) == 0) readMs = std::max(0, std::atoi(arg.c_str() + 10));
        else if (arg.rfind("--seconds=", 0) == 0) seconds = std::max(0.5, std::atof(arg.c_str() + 10));
        else if (arg.rfind("--benchmark_", 0) == 0) continue;  // the smoke test's flag
        else {
            std::fprintf(stderr, "usage: video_slow_read_bench [--read-ms=200] [--seconds=5]\n");
            return 2;
        }
    }
    std::string folder = (std::filesystem::temp_directory_path() / "qv-video-slow-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return 1;
    const std::string clip = folder + "/clip.mp4";
    const double clipSeconds = seconds + 12.0;
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25:d=" +
                                std::to_string(clipSeconds) + " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p '" +
                                clip + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    VideoPlayer player;
    if (!LoadVideo(player, clip)) {
        std::fprintf(stderr, "the clip could not be loaded\n");
        return 1;
    }
    WaitForVideoRefAudio();
    SetVideoReadHook(&SlowRead);
    std::printf("%.1f s of play at 60 frames a second, a %dx%d clip at %.0f frames a second\n", seconds, player.width,
                player.height, static_cast<double>(player.fps));
    const PlayFigures reference = Play(player, 0, seconds);
    const PlayFigures slow = Play(player, readMs, seconds);
    Print("reads at full speed (reference)", reference);
    char label[64];
    std::snprintf(label, sizeof label, "reads of %d ms", readMs);
    Print(label, slow);
    std::printf("longest frame with slow reads: %.2fx the reference's (goal: under 100 ms)\n",
                reference.longestFrame > 0.0 ? slow.longestFrame / reference.longestFrame : 0.0);
    CloseVideo(player);
    SetVideoReadHook(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
