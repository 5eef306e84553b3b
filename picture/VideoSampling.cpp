#include "picture/VideoSampling.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"

namespace {

constexpr int32_t kMaxSearchDecodes = 2000;
constexpr double kForwardReach = 5.0;
// The most pictures one run asks for. A container may claim any duration (a few kilobytes can claim
// thirty years): the count only bounds the loop, which ends where the video's pictures do.
constexpr int32_t kMaxSampleCount = 1 << 30;

// The sampler's own scaler and output picture.
struct SampleTarget {
    SwsContext* scaler = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba;
    ~SampleTarget() { sws_freeContext(scaler); }
};

bool ScaleFrame(SampleTarget& out, const AVFrame* f) {
    out.scaler = sws_getCachedContext(out.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format), out.width,
                                      out.height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!out.scaler) return false;
    uint8_t* dst[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {out.width * 4, 0, 0, 0};
    sws_scale(out.scaler, f->data, f->linesize, 0, f->height, dst, stride);
    return true;
}

// Decodes until a frame's time reaches `threshold` (at most kMaxSearchDecodes); false when the decoder
// ran out first.
bool DecodeUntil(VideoDecoderState& state, double threshold, double* time) {
    for (int32_t n = 0; n < kMaxSearchDecodes; ++n) {
        if (!DecodeVideoFrameFFmpeg(state, time)) return false;
        if (*time >= threshold) return true;
    }
    return true;
}

}  // namespace

int32_t SampleVideoFrames(VideoPlayer& player, float rate, int32_t targetWidth, VideoFrameCallback onFrame,
                          void* frameUser, VideoProgressCallback onProgress, void* progressUser, VideoSampleOrder order) {
    VideoDecoderState* state = player.decoder.get();
    if (!player.loaded || !state || !onFrame) return 0;
    const float step = 1.0f / std::max(1.0f, std::isfinite(rate) ? rate : 1.0f);
    const float steps = player.durationSec / step;
    if (!(steps >= 1.0f)) return 0;
    const int32_t count = steps < static_cast<float>(kMaxSampleCount) ? static_cast<int32_t>(steps) : kMaxSampleCount;

    SampleTarget out;
    out.width = player.width;
    out.height = player.height;
    if (targetWidth > 0 && targetWidth < player.width) {
        out.width = targetWidth;
        out.height = std::max(1, static_cast<int32_t>(static_cast<float>(player.height) /
                                                      static_cast<float>(std::max(player.width, 1)) *
                                                      static_cast<float>(targetWidth)));
    }
    out.rgba.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 0);

    int32_t made = 0;
    // Where this run left the decoder: its last decoded frame's time and the decoder's move counter then.
    bool positioned = false;
    bool frameHeld = false;
    double current = 0.0;
    uint64_t serialAfter = 0;
    for (int32_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> lock(state->mutex);
        const float target = static_cast<float>(i) * step;
        const double tolerance = state->decoderFps > 0.0f ? 0.5 / state->decoderFps : 0.02;
        const double threshold = target - tolerance;
        const bool ours = positioned && state->decodeSerial == serialAfter;
        bool found = false;
        if (order == VideoSampleOrder::Forward && ours && frameHeld && current >= threshold) {
            // The picture already decoded is the first at or after this time as well.
            found = true;
        } else {
            if (order == VideoSampleOrder::SeekEach || !ours || current > threshold ||
                threshold - current > kForwardReach) {
                SeekVideoFFmpeg(*state, target);
            }
            found = DecodeUntil(*state, threshold, &current);
        }
        positioned = true;
        frameHeld = found;
        serialAfter = state->decodeSerial;
        // The demuxer reached the end before this picture's time: no later picture exists either.
        if (!found && state->inputEnded) break;
        // A decoder that ran out before this time has no picture for it.
        const AVFrame* f = state->frame;
        if (!found || !f || f->width < 1 || f->height < 1) continue;
        if (!ScaleFrame(out, f)) break;
        lock.unlock();
        onFrame(i, target, out.rgba.data(), out.width, out.height, frameUser);
        ++made;
        if (onProgress && onProgress(static_cast<float>(i + 1) / static_cast<float>(count), progressUser) < 0.0f) break;
    }

    // The decoder goes back to the picture the player shows, so play and seeks go on from there.
    std::lock_guard<std::mutex> lock(state->mutex);
    const float shown = std::max(0.0f, player.frameTime);
    SeekVideoFFmpeg(*state, shown);
    double t = 0.0;
    DecodeUntil(*state, static_cast<double>(shown) - (state->decoderFps > 0.0f ? 0.5 / state->decoderFps : 0.02), &t);
    return made;
}
