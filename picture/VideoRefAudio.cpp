#include "picture/VideoRefAudio.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "audio/AudioEngine.h"
#include "model/TextHelpers.h"
#include "picture/VideoPlayer.h"

namespace {

std::atomic<std::shared_ptr<const VideoRefAudio>> gPublished;
std::atomic<float> gGain{0.0f};

std::mutex gRetiredMutex;
std::vector<std::shared_ptr<const VideoRefAudio>> gRetired;

std::mutex gFailureMutex;
std::string gFailure;  // why the last extraction did not read the whole sound, until taken

void SetFailure(std::string text) {
    std::lock_guard<std::mutex> lock(gFailureMutex);
    gFailure = std::move(text);
}

// The most 48 kHz stereo values one byte of a file decodes to, as far as the reservation goes: sound coded
// at 32 kbit/s or more (a file's bytes are mostly picture besides). Sound coded leaner still reads whole;
// its track then grows as it is decoded.
constexpr double kSamplesPerFileByte = 48000.0 * 2.0 * 8.0 / 32000.0;

double StreamStartSeconds(const AVStream* stream) {
    if (!stream || stream->start_time == AV_NOPTS_VALUE) return 0.0;
    return static_cast<double>(stream->start_time) * av_q2d(stream->time_base);
}

// The FFmpeg objects of one extraction, freed together.
struct AudioDecode {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~AudioDecode() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&resampler);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

// Converts one decoded frame onto the end of `samples` through `staging` (a few kilobytes that stay in
// the cache, so the track's memory is written once); false once the cap is reached.
bool ConvertFrame(AudioDecode& d, std::vector<int16_t>& staging, VideoRefAudio& audio, size_t maxSamples) {
    const int out = swr_get_out_samples(d.resampler, d.frame->nb_samples);
    if (out <= 0) return true;
    if (staging.size() < 2 * static_cast<size_t>(out)) staging.resize(2 * static_cast<size_t>(out));
    uint8_t* dst = reinterpret_cast<uint8_t*>(staging.data());
    const int converted = swr_convert(d.resampler, &dst, out, const_cast<const uint8_t**>(d.frame->extended_data),
                                      d.frame->nb_samples);
    if (converted > 0) audio.samples.insert(audio.samples.end(), staging.begin(), staging.begin() + 2 * converted);
    return audio.samples.size() < maxSamples;
}

// Decodes the stream's packets onto the end of the track until the file ends or the track reaches
// `maxSamples` (*capped is then set); false when `stop` was raised. A read that fails is no end of the
// file: *readError gets its code (an AVERROR), and the track holds what came before it.
bool DecodeTrack(AudioDecode& d, int stream, VideoRefAudio& audio, size_t maxSamples, const std::atomic<bool>* stop,
                 bool* capped, int* readError) {
    std::vector<int16_t> staging;
    int read = 0;
    while (!*capped && (read = av_read_frame(d.format, d.packet)) >= 0) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            av_packet_unref(d.packet);
            return false;
        }
        if (d.packet->stream_index == stream && avcodec_send_packet(d.codec, d.packet) >= 0) {
            while (!*capped && avcodec_receive_frame(d.codec, d.frame) >= 0) {
                *capped = !ConvertFrame(d, staging, audio, maxSamples);
                av_frame_unref(d.frame);
            }
        }
        av_packet_unref(d.packet);
    }
    // A demuxer may report a failed read as the end of the file; the byte reader keeps the error.
    if (read < 0 && read != AVERROR_EOF) {
        *readError = read;
    } else if (read == AVERROR_EOF && d.format->pb && d.format->pb->error < 0 && d.format->pb->error != AVERROR_EOF) {
        *readError = d.format->pb->error;
    }
    return true;
}

}  // namespace

void PublishVideoRefAudio(std::shared_ptr<const VideoRefAudio> audio) {
    std::shared_ptr<const VideoRefAudio> replaced = gPublished.exchange(std::move(audio));
    if (!replaced) return;
    std::lock_guard<std::mutex> lock(gRetiredMutex);
    gRetired.push_back(std::move(replaced));
}

void CollectRetiredVideoRefAudio() {
    std::vector<std::shared_ptr<const VideoRefAudio>> freed;
    {
        std::lock_guard<std::mutex> lock(gRetiredMutex);
        auto unused = std::stable_partition(gRetired.begin(), gRetired.end(),
                                            [](const auto& audio) { return audio.use_count() > 1; });
        freed.assign(std::make_move_iterator(unused), std::make_move_iterator(gRetired.end()));
        gRetired.erase(unused, gRetired.end());
    }
    // `freed` goes here, outside the lock.
}

size_t RetiredVideoRefAudioCount() {
    std::lock_guard<std::mutex> lock(gRetiredMutex);
    return gRetired.size();
}

std::shared_ptr<const VideoRefAudio> CurrentVideoRefAudio() { return gPublished.load(); }

std::string TakeVideoRefAudioFailure() {
    std::lock_guard<std::mutex> lock(gFailureMutex);
    return std::exchange(gFailure, std::string());
}

void ExtractVideoRefAudio(const std::string& path, const std::atomic<bool>* stop, size_t maxSamples) {
    PublishVideoRefAudio(nullptr);
    SetFailure(std::string());
    AudioDecode d;
    if (avformat_open_input(&d.format, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(d.format, nullptr) < 0) return;
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return;
    // The demuxer skips the packets of every other stream.
    for (unsigned i = 0; i < d.format->nb_streams; ++i) {
        if (static_cast<int>(i) != stream) d.format->streams[i]->discard = AVDISCARD_ALL;
    }
    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec) return;
    if (avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar) < 0) return;
    if (avcodec_open2(d.codec, decoder, nullptr) < 0) return;

    AVChannelLayout inLayout;
    if (d.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || d.codec->ch_layout.nb_channels < 1) {
        av_channel_layout_default(&inLayout, std::max(d.codec->ch_layout.nb_channels, 1));
    } else if (av_channel_layout_copy(&inLayout, &d.codec->ch_layout) < 0) {
        return;
    }
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    const int made = swr_alloc_set_opts2(&d.resampler, &stereo, AV_SAMPLE_FMT_S16, 48000, &inLayout,
                                         d.codec->sample_fmt, d.codec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (made < 0 || !d.resampler || swr_init(d.resampler) < 0) return;
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.packet || !d.frame) return;

    auto audio = std::make_shared<VideoRefAudio>();
    // The sound sits on the picture's clock: its first sample plays at its own start minus the video's.
    const int video = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audio->startSec = StreamStartSeconds(d.format->streams[stream]) -
                      (video >= 0 ? StreamStartSeconds(d.format->streams[video]) : 0.0);
    // One allocation for the whole track when the container tells its length, as far as the file's bytes
    // can hold that much sound: a header may claim any duration. A track the memory cannot hold is not
    // published.
    bool capped = false;
    int readError = 0;
    try {
        if (d.format->duration > 0) {
            const double seconds = static_cast<double>(d.format->duration) / AV_TIME_BASE;
            const double claimed = std::min(seconds * 48000.0 * 2.0, static_cast<double>(maxSamples));
            const double held =
                static_cast<double>(std::max<int64_t>(avio_size(d.format->pb), 0)) * kSamplesPerFileByte;
            audio->samples.reserve(static_cast<size_t>(std::min(claimed, held)) + 65536);
        }
        if (!DecodeTrack(d, stream, *audio, maxSamples, stop, &capped, &readError)) return;
    } catch (const std::bad_alloc&) {
        std::printf("[Video] reference audio: not enough memory (%s)\n", PrintablePath(path).c_str());
        std::fflush(stdout);
        return;
    }
    if (capped) {
        std::printf("[Video] reference audio capped at 60 min (%s)\n", PrintablePath(path).c_str());
        std::fflush(stdout);
    }
    audio->frames = static_cast<int64_t>(audio->samples.size() / 2);
    if (readError != 0 && !(stop && stop->load())) {
        char cause[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(readError, cause, sizeof cause);
        char text[160];
        std::snprintf(text, sizeof text, "could not be read past %.1f s: %s",
                      static_cast<double>(audio->frames) / 48000.0, cause);
        std::printf("[Video] reference audio %s (%s)\n", text, PrintablePath(path).c_str());
        std::fflush(stdout);
        SetFailure(text);
    }
    if (audio->frames < 1) return;
    std::printf("[Video] reference audio: %.1fs stereo 48kHz (%s)\n", static_cast<double>(audio->frames) / 48000.0,
                PrintablePath(path).c_str());
    std::fflush(stdout);
    if (stop && stop->load()) return;
    PublishVideoRefAudio(std::move(audio));
}

void MixVideoRefAudio(float* left, float* right, int32_t frames, double mediaTime, int32_t outputRate) {
    const std::shared_ptr<const VideoRefAudio> audio = gPublished.load();
    const float gain = gGain.load(std::memory_order_relaxed);
    if (!audio || audio->frames < 2 || outputRate < 1 || !(gain > 0.0001f) || !left || !right) return;
    const double g = static_cast<double>(gain) / 32768.0;
    double position = audio->sampleRate * (mediaTime - audio->startSec);
    const double step = static_cast<double>(audio->sampleRate) / outputRate;
    const int16_t* s = audio->samples.data();
    for (int32_t k = 0; k < frames; ++k, position += step) {
        // Outside the track (or not a number) before the conversion, which holds only indices.
        if (!(position > -1.0) || !(position < static_cast<double>(audio->frames - 1))) continue;
        const auto j = static_cast<int64_t>(position);
        if (j < 0 || j + 1 >= audio->frames) continue;
        const double f = position - static_cast<double>(j);
        const double l0 = s[2 * j];
        const double r0 = s[2 * j + 1];
        left[k] += static_cast<float>((l0 + (s[2 * j + 2] - l0) * f) * g);
        right[k] += static_cast<float>((r0 + (s[2 * j + 3] - r0) * f) * g);
    }
}

void MixVideoRefAudioHook(float* left, float* right, int32_t frames, double timelineTime, int32_t outputRate) {
    // The start offset is a plain float of the player that only the user-interface thread writes.
    const float offset = std::atomic_ref<float>(GetVideoPlayer().startOffset).load(std::memory_order_relaxed);
    MixVideoRefAudio(left, right, frames, timelineTime - static_cast<double>(offset), outputRate);
}

void SetVideoRefAudioGain(VideoPlayer& /*player*/, float gain) { gGain.store(gain, std::memory_order_relaxed); }

float VideoRefAudioGain() { return gGain.load(std::memory_order_relaxed); }

void SyncReferenceAudioGain(const AudioEngine& engine, VideoPlayer& player) {
    if (!player.loaded) return;
    SetVideoRefAudioGain(player, engine.refMuted.load() ? 0.0f : engine.refGain.load());
}
