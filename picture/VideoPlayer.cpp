#include "picture/VideoPlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "model/TextHelpers.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoRefAudio.h"

namespace {

VideoPlayer gPlayer;
VideoTextureService gTextures;
std::atomic<int32_t> gDecoderThreads{0};
std::atomic<double (*)()> gClock{nullptr};

// The sound of the open video is decoded on this thread; CloseVideo stops and joins it, and so does the
// end of the process when a video is still open.
struct AudioThread {
    std::thread thread;
    std::atomic<bool> stop{false};
    void Stop() {
        if (!thread.joinable()) return;
        stop.store(true);
        thread.join();
        stop.store(false);
    }
    ~AudioThread() { Stop(); }
};
AudioThread gAudio;

std::atomic<VideoThreadStart> gThreadStart{nullptr};

std::thread StartThread(std::function<void()> work) {
    if (VideoThreadStart start = gThreadStart.load()) return start(std::move(work));
    return std::thread(std::move(work));
}

int64_t ModifiedNanoseconds(const struct stat& info) {
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

// Notes what the file at `path` is now, to tell later whether it changed under the decoder.
void NoteOpenedFile(VideoDecoderState& state, const std::string& path) {
    if (state.formatContext && state.formatContext->pb) state.fileBytes = avio_size(state.formatContext->pb);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        state.fileDevice = static_cast<uint64_t>(info.st_dev);
        state.fileInode = static_cast<uint64_t>(info.st_ino);
        state.fileModified = ModifiedNanoseconds(info);
    }
}

// Whether reading that stopped with `code` stopped because the file can no longer be read: an error other
// than the end of the file, or an end (of the input or of the decoding) while the file's size or
// modification time has changed since it was opened (cut short, written over). A file deleted or renamed
// away since then is still read whole through the demuxer's open descriptor, and its end is the video's.
bool ReadStoppedByDamage(const VideoDecoderState& state, int code) {
    if (code != AVERROR_EOF) return true;
    if (state.fileBytes >= 0 && state.formatContext->pb) {
        const int64_t bytes = avio_size(state.formatContext->pb);  // of the open file, not of the path
        if (bytes >= 0 && bytes != state.fileBytes) return true;
    }
    struct stat info {};
    if (::stat(state.path.c_str(), &info) != 0) return false;
    const bool sameFile = static_cast<uint64_t>(info.st_dev) == state.fileDevice &&
                          static_cast<uint64_t>(info.st_ino) == state.fileInode;
    if (!sameFile) return false;  // another file at the path now; the open one is intact
    return ModifiedNanoseconds(info) != state.fileModified;
}

// Sets `readFailed` (once, with a line in the log) when reading stopped with `code` because the file can
// no longer be read.
void NoteReadFailure(VideoDecoderState& state, int code) {
    if (state.readFailed.load() || !ReadStoppedByDamage(state, code)) return;
    state.readFailed.store(true);
    char reason[AV_ERROR_MAX_STRING_SIZE] = "cut short or written over";
    if (code != AVERROR_EOF) av_strerror(code, reason, sizeof reason);
    std::printf("[Video] the file can no longer be read (%s): %s\n", PrintablePath(state.path).c_str(), reason);
    std::fflush(stdout);
}

}  // namespace

// The sound thread of a video opened beside the one shown: started by OpenVideo, waiting until `go` says
// whether to decode (ReplaceVideo) or to end without decoding (the opened video dropped).
struct HeldSoundThread {
    std::thread thread;
    std::promise<bool> go;
    bool told = false;
    void Release(bool decode) {
        if (told) return;
        told = true;
        go.set_value(decode);
    }
    ~HeldSoundThread() {
        Release(false);
        if (thread.joinable()) thread.join();
    }
};

namespace {

constexpr int32_t kMaxSide = 1280;
constexpr float kFallbackFps = 24.0f;
// Above this a guessed rate that equals the time base's tick rate is the tick rate, not the video's.
constexpr double kMaxTickRateFps = 210.0;
constexpr double kSeekBudget = 0.010;
constexpr double kTickBudget = 0.008;
constexpr int32_t kPlayDecodesPerTick = 16;
constexpr int32_t kMaxAdvanceDecodes = 4000;
constexpr float kNearAheadSeconds = 5.0f;
constexpr double kFastScrubSeconds = 0.3;
// Seek timestamps stay within +-2^62, well inside int64_t.
constexpr double kMaxSeekStamp = 4611686018427387904.0;

float Tolerance(float fps) { return fps > 0.0f ? 0.5f / fps : 0.02f; }

double FrameSeconds(const VideoDecoderState& state, const AVFrame* frame) {
    int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = frame->pts;
    if (ts == AV_NOPTS_VALUE) {
        return state.lastPts + (state.decoderFps > 0.0f ? 1.0 / state.decoderFps : 0.04);
    }
    const AVStream* stream = state.formatContext->streams[state.streamIndex];
    return static_cast<double>(ts) * av_q2d(stream->time_base) - state.startSec;
}

// The end of the video stream's last packet, seconds from its start, from one pass over the file on a
// demuxer of its own; packets without timestamps count one frame each. 0 when nothing tells.
double DurationFromPackets(const std::string& path, int32_t streamIndex, double startSec, float fps) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return 0.0;
    double end = 0.0;
    AVPacket* packet = av_packet_alloc();
    if (packet && avformat_find_stream_info(format, nullptr) >= 0 && streamIndex < static_cast<int32_t>(format->nb_streams)) {
        const double tb = av_q2d(format->streams[streamIndex]->time_base);
        int64_t count = 0;
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == streamIndex) {
                ++count;
                const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                if (ts != AV_NOPTS_VALUE) {
                    end = std::max(end, static_cast<double>(ts + std::max<int64_t>(packet->duration, 0)) * tb - startSec);
                } else {
                    end = std::max(end, static_cast<double>(count) / fps);
                }
            }
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return end;
}

// Whether the file begins like a video container FFmpeg reads (ISO media, Matroska/WebM, AVI, MPEG
// transport or program stream, Ogg, FLV, ASF): a file that does and still cannot be opened is damaged
// rather than something else renamed.
bool LooksLikeVideoContainer(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    unsigned char head[192] = {};
    const size_t n = std::fread(head, 1, sizeof(head), file);
    std::fclose(file);
    const auto at = [&](size_t offset, const char* text) {
        const size_t length = std::strlen(text);
        return n >= offset + length && std::memcmp(head + offset, text, length) == 0;
    };
    const auto bytes = [&](size_t offset, std::initializer_list<unsigned char> expected) {
        if (n < offset + expected.size()) return false;
        size_t i = offset;
        for (const unsigned char b : expected) {
            if (head[i++] != b) return false;
        }
        return true;
    };
    if (at(4, "ftyp") || at(4, "moov") || at(4, "mdat") || at(4, "wide") || at(4, "free")) return true;
    if (bytes(0, {0x1A, 0x45, 0xDF, 0xA3})) return true;  // EBML: Matroska, WebM
    if (at(0, "RIFF") && (at(8, "AVI ") || at(8, "AVIX"))) return true;
    if (bytes(0, {0x00, 0x00, 0x01, 0xBA}) || bytes(0, {0x00, 0x00, 0x01, 0xB3})) return true;
    if (at(0, "OggS") || at(0, "FLV")) return true;
    if (bytes(0, {0x30, 0x26, 0xB2, 0x75})) return true;  // ASF
    return n > 188 && head[0] == 0x47 && head[188] == 0x47;  // MPEG transport stream packets
}

// The reason an open by FFmpeg failed with `code`: a system error is an unreadable file; otherwise an
// empty file, a damaged container or something that is no video at all.
VideoOpenError OpenErrorOf(int code, const std::string& path) {
    if (code == AVERROR(ENOMEM)) return VideoOpenError::NoMemory;
    for (const int systemError : {EACCES, ENOENT, EISDIR, EPERM, EIO, ENOTDIR, ELOOP, ENAMETOOLONG}) {
        if (code == AVERROR(systemError)) return VideoOpenError::Unreadable;
    }
    // Missing, a folder, a device: nothing a video could be read from.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return VideoOpenError::Unreadable;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return VideoOpenError::Unreadable;
    if (size == 0) return VideoOpenError::Empty;
    return LooksLikeVideoContainer(path) ? VideoOpenError::Damaged : VideoOpenError::NotVideo;
}

VideoOpenFailure Failed(VideoOpenError error, const char* codec = nullptr) {
    VideoOpenFailure failure;
    failure.error = error;
    if (codec) failure.codec = codec;
    return failure;
}

VideoOpenFailure OpenFFmpeg(VideoPlayer& player, VideoDecoderState& state, const std::string& path) {
    const std::string shown = PrintablePath(path);
    state.packet = av_packet_alloc();
    state.frame = av_frame_alloc();
    state.received = av_frame_alloc();
    if (!state.packet || !state.frame || !state.received) return Failed(VideoOpenError::NoMemory);
    if (const int opened = avformat_open_input(&state.formatContext, path.c_str(), nullptr, nullptr); opened < 0) {
        std::printf("[Video] FFmpeg: cannot open container (%s)\n", shown.c_str());
        return Failed(OpenErrorOf(opened, path));
    }
    NoteOpenedFile(state, path);
    if (avformat_find_stream_info(state.formatContext, nullptr) < 0) {
        std::printf("[Video] FFmpeg: no stream info (%s)\n", shown.c_str());
        return Failed(VideoOpenError::Damaged);
    }
    const AVCodec* codec = nullptr;
    state.streamIndex = av_find_best_stream(state.formatContext, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (state.streamIndex < 0 || !codec) {
        std::printf("[Video] FFmpeg: no decodable video stream (%s)\n", shown.c_str());
        // A picture stream without a decoder is named by its codec; without one the file has sound only.
        const int found = av_find_best_stream(state.formatContext, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (found < 0) return Failed(VideoOpenError::NoVideoStream);
        const AVCodecParameters* parameters = state.formatContext->streams[found]->codecpar;
        if (parameters->codec_id == AV_CODEC_ID_NONE && parameters->codec_tag != 0) {
            char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
            return Failed(VideoOpenError::UnsupportedCodec, av_fourcc_make_string(tag, parameters->codec_tag));
        }
        return Failed(VideoOpenError::UnsupportedCodec, avcodec_get_name(parameters->codec_id));
    }
    AVStream* stream = state.formatContext->streams[state.streamIndex];
    state.codecContext = avcodec_alloc_context3(codec);
    if (!state.codecContext) return Failed(VideoOpenError::NoMemory);
    if (avcodec_parameters_to_context(state.codecContext, stream->codecpar) < 0) {
        std::printf("[Video] FFmpeg: decoder open failed (%s, %s)\n", codec->name, shown.c_str());
        return Failed(VideoOpenError::UnsupportedCodec, codec->name);
    }
    state.codecContext->thread_count = gDecoderThreads.load();
    state.codecContext->pkt_timebase = stream->time_base;
    int opened = avcodec_open2(state.codecContext, codec, nullptr);
    if (opened == AVERROR(EAGAIN) && state.codecContext->thread_count != 1) {
        // The system refused the decoder's threads (a process or thread limit): the picture decodes on
        // the player's own thread instead. A context whose open failed is not opened again: a fresh one.
        std::printf("[Video] FFmpeg: no threads for the decoder (%s), decoding on one thread (%s)\n", codec->name,
                    shown.c_str());
        avcodec_free_context(&state.codecContext);
        state.codecContext = avcodec_alloc_context3(codec);
        if (!state.codecContext) return Failed(VideoOpenError::NoMemory);
        if (avcodec_parameters_to_context(state.codecContext, stream->codecpar) < 0) return Failed(VideoOpenError::NoMemory);
        state.codecContext->thread_count = 1;
        state.codecContext->pkt_timebase = stream->time_base;
        opened = avcodec_open2(state.codecContext, codec, nullptr);
    }
    if (opened < 0) {
        char reason[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(opened, reason, sizeof reason);
        std::printf("[Video] FFmpeg: decoder open failed (%s, %s): %s\n", codec->name, shown.c_str(), reason);
        // Only a decoder that refuses the stream is an unsupported codec; a system that has no memory or
        // no thread to give is said as such.
        if (opened == AVERROR(ENOMEM)) return Failed(VideoOpenError::NoMemory);
        if (opened == AVERROR(EAGAIN)) return Failed(VideoOpenError::NoDecoderThread);
        return Failed(VideoOpenError::UnsupportedCodec, codec->name);
    }
    state.startSec = stream->start_time != AV_NOPTS_VALUE ? static_cast<double>(stream->start_time) * av_q2d(stream->time_base)
                                                          : 0.0;

    int32_t w = stream->codecpar->width;
    int32_t h = stream->codecpar->height;
    if (w < 1 || h < 1) {
        std::printf("[Video] FFmpeg: bad dimensions (%s)\n", shown.c_str());
        return Failed(VideoOpenError::Damaged);
    }
    if (w > kMaxSide || h > kMaxSide) {
        const double scale = static_cast<double>(kMaxSide) / std::max(w, h);
        w = static_cast<int32_t>(w * scale);
        h = static_cast<int32_t>(h * scale);
    }
    player.width = std::max(w, 1);
    player.height = std::max(h, 1);

    const float fps = VideoStreamFps(state.formatContext, stream);
    player.fps = fps;
    state.decoderFps = fps;

    double duration = 0.0;
    if (stream->duration >= 1) {
        duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else if (state.formatContext->duration > 0) {
        duration = static_cast<double>(state.formatContext->duration) / 1000000.0;
    } else {
        std::printf("[Video] FFmpeg: zero/unknown duration (%s)\n", shown.c_str());
        duration = DurationFromPackets(path, state.streamIndex, state.startSec, fps);
        std::printf("[Video] FFmpeg: duration %.2fs from the last packet (%s)\n", duration, shown.c_str());
    }
    player.durationSec = static_cast<float>(duration);

    if (!CreateVideoTextures(player, state)) return Failed(VideoOpenError::NoPicture);
    player.loaded = 1;
    player.frameTime = -1.0f;

    // A stream without timestamps counts its frames from 0.
    double t = 0.0;
    state.lastPts = -1.0 / fps;
    if (!DecodeVideoFrameFFmpeg(state, &t)) {
        std::printf("[Video] FFmpeg: first frame decode failed (%s)\n", shown.c_str());
        return Failed(VideoOpenError::Damaged);
    }
    player.frameTime = static_cast<float>(t);
    UploadVideoFrameFFmpeg(player, state);
    std::printf("[Video] loaded via FFmpeg (%s) %dx%d %.2ffps %.2fs (%s)\n", codec->name, player.width, player.height,
                static_cast<double>(player.fps), duration, shown.c_str());
    state.usesFFmpeg = true;
    return VideoOpenFailure{};
}

}  // namespace

float VideoStreamFps(AVFormatContext* format, AVStream* stream) {
    if (!format || !stream) return kFallbackFps;
    const AVRational rate = av_guess_frame_rate(format, stream, nullptr);
    if (rate.num < 1 || rate.den < 1) return kFallbackFps;
    // A stream that tells no rate (variable-rate recordings in Matroska, for one) is given its time base's
    // tick rate by the library's guess, 1,000 or 90,000 frames a second: that is no frame rate either.
    const AVRational tick = stream->time_base;
    const bool noAverage = stream->avg_frame_rate.num < 1 || stream->avg_frame_rate.den < 1;
    if (noAverage && tick.num > 0 && av_cmp_q(rate, av_inv_q(tick)) == 0 && av_q2d(rate) > kMaxTickRateFps) {
        return kFallbackFps;
    }
    return static_cast<float>(av_q2d(rate));
}

VideoDecoderState::~VideoDecoderState() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_frame_free(&received);
    av_packet_free(&packet);
    avcodec_free_context(&codecContext);
    avformat_close_input(&formatContext);
}

VideoPlayer::VideoPlayer() = default;
VideoPlayer::~VideoPlayer() = default;
VideoPlayer::VideoPlayer(VideoPlayer&&) noexcept = default;
VideoPlayer& VideoPlayer::operator=(VideoPlayer&&) noexcept = default;

VideoPlayer& GetVideoPlayer() { return gPlayer; }

void SetVideoTextureService(const VideoTextureService& service) { gTextures = service; }

void SetVideoDecoderThreads(int32_t threads) { gDecoderThreads.store(std::max(threads, 0)); }
int32_t VideoDecoderThreads() { return gDecoderThreads.load(); }

double VideoClockSeconds() {
    if (double (*now)() = gClock.load()) return now();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SetVideoClock(double (*now)()) { gClock.store(now); }

bool DecodeVideoFrameFFmpeg(VideoDecoderState& state, double* outTime) {
    if (!state.codecContext || !state.formatContext || !state.frame || !state.received || !state.packet) return false;
    ++state.decodeSerial;
    if (state.frameHeld) {
        // The repositioning already decoded this frame to check where it landed.
        state.frameHeld = false;
        if (outTime) *outTime = state.lastPts;
        return true;
    }
    for (int round = 0; round < 4096; ++round) {
        // Received aside, so `frame` keeps the last picture when the decoder has no more.
        const int got = avcodec_receive_frame(state.codecContext, state.received);
        if (got >= 0) {
            av_frame_unref(state.frame);
            av_frame_move_ref(state.frame, state.received);
            const double t = FrameSeconds(state, state.frame);
            state.lastPts = t;
            if (outTime) *outTime = t;
            return true;
        }
        if (got != AVERROR(EAGAIN)) {
            // The decoder has ended: drained at the end of the input, or stopped on data it cannot take.
            NoteReadFailure(state, AVERROR_EOF);
            return false;
        }
        if (const int read = av_read_frame(state.formatContext, state.packet); read < 0) {
            if (read != AVERROR_EOF) NoteReadFailure(state, read);
            if (state.inputEnded) return false;
            avcodec_send_packet(state.codecContext, nullptr);
            state.inputEnded = true;
            continue;
        }
        if (state.packet->stream_index == state.streamIndex) avcodec_send_packet(state.codecContext, state.packet);
        av_packet_unref(state.packet);
    }
    return false;
}

namespace {

// Moves the demuxer to the key frame at or before stream timestamp `ts` (or to the first byte) and flushes
// the decoder.
void Reposition(VideoDecoderState& state, int64_t ts, bool firstByte) {
    if (!firstByte || av_seek_frame(state.formatContext, state.streamIndex, 0, AVSEEK_FLAG_BYTE) < 0) {
        av_seek_frame(state.formatContext, state.streamIndex, ts, AVSEEK_FLAG_BACKWARD);
    }
    avcodec_flush_buffers(state.codecContext);
    state.inputEnded = false;
    state.frameHeld = false;
}

}  // namespace

void SeekVideoFFmpeg(VideoDecoderState& state, float t) {
    if (!state.formatContext || !state.codecContext) return;
    ++state.decodeSerial;
    ++state.repositions;
    const AVStream* stream = state.formatContext->streams[state.streamIndex];
    const double timeBase = av_q2d(stream->time_base);
    // A target past what a timestamp can hold (a claimed duration of ages, a tiny time base) seeks to the
    // largest one: the demuxer then lands at its last key frame.
    const auto stamp = [&](double mediaTime) {
        const double ts = (mediaTime + state.startSec) / timeBase;
        if (!(ts > -kMaxSeekStamp)) return static_cast<int64_t>(-kMaxSeekStamp);
        return ts < kMaxSeekStamp ? static_cast<int64_t>(ts) : static_cast<int64_t>(kMaxSeekStamp);
    };
    const double frame = state.decoderFps > 0.0f ? 1.0 / state.decoderFps : 0.04;
    // Formats with timestamp discontinuities (MPEG-TS, MPEG-PS) have no index of key frames: the demuxer
    // searches the file by timestamp alone and stops at any packet before the target, and the decoder then
    // waits for the next key frame, which may lie after the target or not come at all before the end. Such
    // a landing is checked by decoding its first frame, and the search starts further back (1 s, 2 s, 4 s
    // ...) until that frame is a key frame at or before the target; the start of the video is reached
    // through the first byte.
    if (!(state.formatContext->iformat->flags & AVFMT_TS_DISCONT)) {
        Reposition(state, stamp(t), false);
        return;
    }
    for (double back = 0.0;; back = back > 0.0 ? 2.0 * back : 1.0) {
        const double from = static_cast<double>(t) - back;
        if (from < 0.5 * frame) {
            Reposition(state, stamp(0.0), true);
            return;
        }
        Reposition(state, stamp(from), false);
        double first = 0.0;
        if (DecodeVideoFrameFFmpeg(state, &first) && state.frame->key_frame && first <= static_cast<double>(t) + 0.5 * frame) {
            state.frameHeld = true;
            return;
        }
    }
}

void UploadVideoFrameFFmpeg(VideoPlayer& player, VideoDecoderState& state) {
    const AVFrame* f = state.frame;
    if (!f || f->width < 1 || f->height < 1 || player.width < 1 || player.height < 1) return;
    // A stream may change its size or pixel format between frames: the scaler follows every frame.
    state.scaler = sws_getCachedContext(state.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                        player.width, player.height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                        nullptr);
    if (!state.scaler) return;
    const size_t bytes = static_cast<size_t>(player.width) * static_cast<size_t>(player.height) * 4;
    if (state.rgba.size() != bytes) state.rgba.resize(bytes);
    uint8_t* dst[4] = {state.rgba.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {player.width * 4, 0, 0, 0};
    sws_scale(state.scaler, f->data, f->linesize, 0, f->height, dst, stride);
    ++state.pictureSerial;
}

bool CreateVideoTextures(VideoPlayer& player, VideoDecoderState& state) {
    state.rgba.assign(static_cast<size_t>(player.width) * static_cast<size_t>(player.height) * 4, 0);
    if (state.texture && gTextures.destroy) gTextures.destroy(state.texture);
    state.texture = nullptr;
    player.frameTexture = nullptr;
    state.textureSerial = 0;
    if (!gTextures.create) return true;
    state.texture = gTextures.create(state.rgba.data(), player.width, player.height);
    if (!state.texture) {
        std::printf("[Video] frame texture %dx%d could not be made\n", player.width, player.height);
        return false;
    }
    player.frameTexture = state.texture;
    state.textureSerial = state.pictureSerial;
    return true;
}

void UploadVideoPicture(VideoPlayer& player) {
    VideoDecoderState* state = player.decoder.get();
    if (!state || !state->texture || !gTextures.update) return;
    if (state->textureSerial == state->pictureSerial || state->rgba.empty()) return;
    gTextures.update(state->texture, state->rgba.data(), player.width, player.height);
    state->textureSerial = state->pictureSerial;
}

bool AdvanceVideoToTime(VideoPlayer& player, VideoDecoderState& state, double budget) {
    if (state.pendingTarget < 0.0f) return true;
    const float tolerance = Tolerance(player.fps);
    const double deadline = VideoClockSeconds() + budget;
    double time = player.frameTime;
    bool decoded = false;
    for (int32_t n = 0; n < kMaxAdvanceDecodes;) {
        double t = 0.0;
        if (!DecodeVideoFrameFFmpeg(state, &t)) {
            // The end of the video ends the seek with the last picture decoded.
            if (decoded) {
                player.frameTime = static_cast<float>(time);
                UploadVideoFrameFFmpeg(player, state);
            }
            state.pendingTarget = -1.0f;
            return true;
        }
        ++n;
        decoded = true;
        time = t;
        if (state.showFirstFrame) {
            state.showFirstFrame = false;
            const bool moved = std::fabs(t - state.lastShownSeekTime) > 0.001;
            state.lastShownSeekTime = static_cast<float>(t);
            if (state.seekBackward && state.fastScrub && moved) {
                UploadVideoFrameFFmpeg(player, state);
                player.frameTime = static_cast<float>(t);
            }
        }
        if (t + tolerance >= state.pendingTarget) {
            player.frameTime = static_cast<float>(t);
            UploadVideoFrameFFmpeg(player, state);
            state.pendingTarget = -1.0f;
            return true;
        }
        if (VideoClockSeconds() >= deadline || n >= kMaxAdvanceDecodes) {
            if (state.seekBackward) return false;
            player.frameTime = static_cast<float>(t);
            UploadVideoFrameFFmpeg(player, state);
            return false;
        }
    }
    return false;
}

const char* VideoOpenErrorText(VideoOpenError error) {
    switch (error) {
        case VideoOpenError::NoError: return "";
        case VideoOpenError::Unreadable: return "unreadable";
        case VideoOpenError::Empty: return "empty";
        case VideoOpenError::NotVideo: return "not a video";
        case VideoOpenError::Damaged: return "damaged";
        case VideoOpenError::NoVideoStream: return "no video stream";
        case VideoOpenError::UnsupportedCodec: return "unsupported codec";
        case VideoOpenError::NoPicture: return "no picture could be shown";
        case VideoOpenError::NoMemory: return "out of memory";
        case VideoOpenError::NoThread: return "no thread for its sound";
        case VideoOpenError::NoDecoderThread: return "no thread for its picture decoder";
    }
    return "";
}

bool OpenVideo(VideoPlayer& opened, const std::string& path, VideoOpenFailure* failure) {
    opened.decoder = std::make_unique<VideoDecoderState>();
    opened.decoder->path = path;
    VideoOpenFailure result = OpenFFmpeg(opened, *opened.decoder, path);
    if (result.error == VideoOpenError::NoError) {
        // The sound thread is had now, while the video shown is still untouched: a system that refuses it
        // refuses the load, as a file that is no video is refused.
        auto sound = std::make_unique<HeldSoundThread>();
        std::shared_future<bool> go = sound->go.get_future().share();
        try {
            sound->thread = StartThread([path, go] {
                if (go.get()) ExtractVideoRefAudio(path, &gAudio.stop);
            });
            opened.decoder->sound = std::move(sound);
        } catch (const std::system_error& error) {
            std::printf("[Video] no thread for the sound of %s: %s\n", PrintablePath(path).c_str(), error.what());
            result = Failed(VideoOpenError::NoThread);
        }
    }
    std::fflush(stdout);
    if (failure) *failure = result;
    if (result.error == VideoOpenError::NoError) return true;
    // Only what this open made is released: the sound of the video shown is not this player's.
    if (opened.decoder->texture && gTextures.destroy) gTextures.destroy(opened.decoder->texture);
    const float startOffset = opened.startOffset;
    opened = VideoPlayer();
    opened.startOffset = startOffset;
    return false;
}

void ReplaceVideo(VideoPlayer& player, VideoPlayer&& opened) {
    const float startOffset = player.startOffset;
    CloseVideo(player);
    player = std::move(opened);
    player.startOffset = startOffset;
    UploadVideoPicture(player);
    // The sound is decoded beside the window, which stays responsive; it plays once it is published. The
    // thread was had by OpenVideo; the one before has ended (CloseVideo), so `stop` is down again.
    PublishVideoRefAudio(nullptr);
    if (player.decoder && player.decoder->sound) {
        std::unique_ptr<HeldSoundThread> sound = std::move(player.decoder->sound);
        gAudio.thread = std::move(sound->thread);
        sound->Release(true);
    }
}

bool LoadVideo(VideoPlayer& player, const std::string& path, VideoOpenFailure* failure) {
    VideoPlayer opened;
    if (!OpenVideo(opened, path, failure)) return false;
    ReplaceVideo(player, std::move(opened));
    return true;
}

void CloseVideo(VideoPlayer& player) {
    gAudio.Stop();
    PublishVideoRefAudio(nullptr);
    CollectRetiredVideoRefAudio();
    if (player.decoder && player.decoder->texture && gTextures.destroy) gTextures.destroy(player.decoder->texture);
    player.frameTexture = nullptr;
    player.decoder.reset();
    player.loaded = 0;
    player.frameTime = -1.0f;
    player.durationSec = 0.0f;
    player.fps = 0.0f;
    player.width = 0;
    player.height = 0;
}

void SeekVideo(VideoPlayer& player, float timelineSeconds) {
    VideoDecoderState* state = player.decoder.get();
    if (!player.loaded || !state || !std::isfinite(timelineSeconds)) return;
    const float t = std::clamp(timelineSeconds - player.startOffset, 0.0f, std::max(player.durationSec, 0.0f));
    if (player.fps > 0.0f && std::fabs(std::round(t * player.fps) / player.fps - player.frameTime) < 0.0001f) return;

    std::unique_lock<std::mutex> lock(state->mutex);
    const double now = VideoClockSeconds();
    const bool same = state->pendingTarget >= 0.0f && std::fabs(state->pendingTarget - t) < 0.0001f;
    if (!same) {
        if (player.frameTime < 0.0f) {
            state->seekBackward = state->fastScrub = false;
        } else if (player.frameTime - 0.0001f > t) {
            state->seekBackward = true;
            state->fastScrub = now - state->lastSeekClock < kFastScrubSeconds;
        } else {
            state->seekBackward = state->fastScrub = false;
        }
    }
    state->lastSeekClock = now;
    const bool nearAhead = player.frameTime >= 0.0f && t >= player.frameTime && t - player.frameTime < kNearAheadSeconds;
    if (!same && !nearAhead) {
        state->showFirstFrame = true;
        SeekVideoFFmpeg(*state, t);
    }
    state->pendingTarget = t;
    AdvanceVideoToTime(player, *state, kSeekBudget);
    if (state->playing) {
        state->playClockStart = VideoClockSeconds();
        state->playStartTime = std::max(0.0f, player.frameTime);
    }
    lock.unlock();
    UploadVideoPicture(player);
}

float TickVideo(VideoPlayer& player) {
    VideoDecoderState* state = player.decoder.get();
    CollectRetiredVideoRefAudio();
    if (!player.loaded || !state) return player.frameTime + player.startOffset;
    if (!state->playing) {
        if (state->pendingTarget >= 0.0f) {
            std::lock_guard<std::mutex> lock(state->mutex);
            AdvanceVideoToTime(player, *state, kTickBudget);
        }
        if (!state->playing) {
            UploadVideoPicture(player);
            return player.frameTime + player.startOffset;
        }
    }
    const double target =
        std::min(static_cast<double>(player.durationSec), VideoClockSeconds() - state->playClockStart + state->playStartTime);
    const float tolerance = Tolerance(player.fps);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        bool decoded = false;
        for (int32_t n = 0; n < kPlayDecodesPerTick && target > player.frameTime + tolerance; ++n) {
            double t = 0.0;
            if (!DecodeVideoFrameFFmpeg(*state, &t)) {
                state->playing = false;
                break;
            }
            player.frameTime = static_cast<float>(t);
            decoded = true;
        }
        if (decoded) UploadVideoFrameFFmpeg(player, *state);
    }
    UploadVideoPicture(player);
    return player.frameTime + player.startOffset;
}

void PlayVideo(VideoPlayer& player) {
    VideoDecoderState* state = player.decoder.get();
    if (!player.loaded || !state) return;
    state->playing = true;
    state->playClockStart = VideoClockSeconds();
    state->playStartTime = state->pendingTarget >= 0.0f ? state->pendingTarget : std::max(0.0f, player.frameTime);
    state->pendingTarget = -1.0f;
}

void PauseVideo(VideoPlayer& player) {
    if (player.decoder) player.decoder->playing = false;
}

const std::vector<uint8_t>& VideoPictureBytes(const VideoPlayer& player) {
    static const std::vector<uint8_t> kNone;
    return player.decoder ? player.decoder->rgba : kNone;
}

uint64_t VideoPictureSerial(const VideoPlayer& player) { return player.decoder ? player.decoder->pictureSerial : 0; }

bool VideoIsPlaying(const VideoPlayer& player) { return player.decoder && player.decoder->playing; }

void WaitForVideoRefAudio() {
    if (gAudio.thread.joinable()) gAudio.thread.join();
}

bool TakeVideoReadFailure(VideoPlayer& player) {
    VideoDecoderState* state = player.decoder.get();
    if (!state || state->readFailureTold || !state->readFailed.load()) return false;
    state->readFailureTold = true;
    return true;
}

void SetVideoThreadStart(VideoThreadStart start) { gThreadStart.store(start); }
