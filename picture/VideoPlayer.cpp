#include "picture/VideoPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "model/TextHelpers.h"

namespace {

VideoPlayer gPlayer;

float MediaTimeAt(const VideoPlayer& player, double clock) {
    float t = player.playStartTime + static_cast<float>(clock - player.playClockStart);
    if (player.durationSec > 0.0f) t = std::min(t, player.durationSec);
    return std::max(t, 0.0f);
}

}  // namespace

VideoPlayer& GetVideoPlayer() { return gPlayer; }

double VideoClockSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool LoadVideo(VideoPlayer& player, const std::string& path) {
    CloseVideo(player);
    // Decoding (the platform decoder, else FFmpeg) and the reference audio arrive with the video
    // decoder; until then no video opens.
    std::printf("[Video] cannot decode %s: no video decoder in this build\n", PrintablePath(path).c_str());
    std::fflush(stdout);
    return false;
}

void CloseVideo(VideoPlayer& player) {
    const float offset = player.startOffset;
    const float gain = player.refAudioGain;
    player = VideoPlayer();
    player.startOffset = offset;
    player.refAudioGain = gain;
}

float TickVideo(VideoPlayer& player) {
    if (!player.loaded) return player.startOffset;
    if (player.playing) player.frameTime = MediaTimeAt(player, VideoClockSeconds());
    return std::max(player.frameTime, 0.0f) + player.startOffset;
}

void SeekVideo(VideoPlayer& player, float timelineSeconds) {
    if (!player.loaded || !std::isfinite(timelineSeconds)) return;
    float media = std::clamp(timelineSeconds - player.startOffset, 0.0f, std::max(player.durationSec, 0.0f));
    // Snapped to the frame grid; a frame rate that is not a positive finite number snaps nothing.
    if (std::isfinite(player.fps) && player.fps > 0.0f) media = std::floor(media * player.fps) / player.fps;
    if (std::fabs(media - player.frameTime) < 0.0001f) return;
    player.frameTime = media;
    if (player.playing) {
        player.playClockStart = VideoClockSeconds();
        player.playStartTime = media;
    }
}

void PlayVideo(VideoPlayer& player) {
    if (!player.loaded || player.playing) return;
    player.playing = true;
    player.playClockStart = VideoClockSeconds();
    player.playStartTime = std::max(player.frameTime, 0.0f);
}

void PauseVideo(VideoPlayer& player) {
    if (!player.loaded || !player.playing) return;
    player.frameTime = MediaTimeAt(player, VideoClockSeconds());
    player.playing = false;
}

void SetVideoRefAudioGain(VideoPlayer& player, float gain) { player.refAudioGain = gain; }
