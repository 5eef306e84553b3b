#include "picture/VideoPlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <mutex>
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
std::atomic<void (*)()> gReadHook{nullptr};
constexpr double kDefaultFrameWait = 0.015;
std::atomic<double> gFrameWait{kDefaultFrameWait};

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

// One step of decoding that the window hands to the player's decoding thread.
struct DecodeStep {
    enum class Kind : uint8_t { Seek, Play };
    Kind kind = Kind::Seek;
    VideoDecodeView view;     // the player as the window showed it when it handed the step over
    VideoSeekGoal goal;       // Seek: where to
    bool reposition = false;  // Seek: move the demuxer to the target first
    bool nearAhead = false;   // Seek: the target lies less than 5 s after the picture shown
    double playTarget = 0.0;  // Play: the media time the play clock has reached
    float playFrom = -1.0f;   // Play: the start of play, where the picture is to come from; -1 go on
    double budget = 0.0;      // seconds of the player's clock the step may decode for
};

// What a step did, for the window to take.
struct DecodeOutcome {
    float frameTime = -1.0f;  // media time of the picture shown after the step
    uint64_t pictures = 0;    // pictures it converted; the last of them is in `converted`
    bool reached = false;     // Seek: the target was reached, or the decoder ran out
    bool ended = false;       // Play: the decoder ran out
};

}  // namespace

// The player's decoding thread: one step at a time, handed over and taken back under `mutex`. The window
// waits for a step only up to the frame wait; a step that is still running then is taken by a later call.
struct VideoDecodeThread {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool handed = false;    // a step has been handed over and its outcome not yet taken
    bool finished = false;  // the step has ended; its outcome waits for the window
    DecodeStep step;
    DecodeOutcome outcome;
    std::thread thread;
    // Window side: the target of the seek step handed over last, while that seek goes on; -1 none.
    float seekTarget = -1.0f;
    // Window side: where play was started from a seek that had not ended (PlayVideo): the next play step
    // decodes from there, moving the decoder first unless it stands just before it; -1 none.
    float playFrom = -1.0f;
    bool playFromPositioned = false;  // a seek step to playFrom has moved the decoder already
    // Decoding side: the decoder's move counter after the last step, to see a sampler's moves in between.
    uint64_t serialAfter = 0;
};

namespace {

// Ends the decoding thread: a step in progress stops between two frames (a read under way finishes).
void EndDecodeThread(VideoDecoderState& state) {
    VideoDecodeThread* decoding = state.decoding.get();
    if (!decoding) return;
    state.closing.store(true);
    {
        std::lock_guard<std::mutex> lock(decoding->mutex);
        decoding->stop = true;
    }
    decoding->changed.notify_all();
    if (decoding->thread.joinable()) decoding->thread.join();
    state.decoding.reset();
}

constexpr int32_t kMaxSide = 1280;
constexpr float kFallbackFps = 24.0f;
// Above this a guessed rate that equals the time base's tick rate is the tick rate, not the video's.
constexpr double kMaxTickRateFps = 210.0;
constexpr double kSeekBudget = 0.010;
constexpr double kTickBudget = 0.008;
constexpr int32_t kPlayDecodesPerTick = 16;
// A play step longer than this (slow reads) shows what it has decoded, so the picture moves on between
// slow reads instead of after sixteen of them.
constexpr double kPlayStepBudget = 0.1;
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
    EndDecodeThread(*this);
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
        if (void (*hook)() = gReadHook.load()) hook();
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

namespace {

// Converts the decoder's frame to `width` x `height` RGBA into `into`. False when the scaler cannot take it.
bool ScaleFrameInto(VideoDecoderState& state, int32_t width, int32_t height, std::vector<uint8_t>& into) {
    const AVFrame* f = state.frame;
    if (!f || f->width < 1 || f->height < 1 || width < 1 || height < 1) return false;
    // A stream may change its size or pixel format between frames: the scaler follows every frame.
    state.scaler = sws_getCachedContext(state.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                        width, height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!state.scaler) return false;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (into.size() != bytes) into.resize(bytes);
    uint8_t* dst[4] = {into.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {width * 4, 0, 0, 0};
    sws_scale(state.scaler, f->data, f->linesize, 0, f->height, dst, stride);
    return true;
}

// The decoding side shows the decoder's frame: converted for the window to take.
void ShowDecodedFrame(const VideoDecodeView& view, VideoDecoderState& state) {
    if (ScaleFrameInto(state, view.width, view.height, state.converted)) ++state.convertedCount;
}

}  // namespace

void UploadVideoFrameFFmpeg(VideoPlayer& player, VideoDecoderState& state) {
    if (ScaleFrameInto(state, player.width, player.height, state.rgba)) ++state.pictureSerial;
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

bool AdvanceVideoToTime(VideoDecodeView& view, VideoDecoderState& state, const VideoSeekGoal& goal, double budget) {
    if (goal.target < 0.0f) return true;
    const float tolerance = Tolerance(view.fps);
    const double deadline = VideoClockSeconds() + budget;
    double time = view.frameTime;
    bool decoded = false;
    for (int32_t n = 0; n < kMaxAdvanceDecodes;) {
        double t = 0.0;
        if (!DecodeVideoFrameFFmpeg(state, &t)) {
            // The end of the video ends the seek with the last picture decoded.
            if (decoded) {
                view.frameTime = static_cast<float>(time);
                ShowDecodedFrame(view, state);
            }
            return true;
        }
        ++n;
        decoded = true;
        time = t;
        if (state.showFirstFrame) {
            state.showFirstFrame = false;
            const bool moved = std::fabs(t - state.lastShownSeekTime) > 0.001;
            state.lastShownSeekTime = static_cast<float>(t);
            if (goal.backward && goal.fastScrub && moved) {
                ShowDecodedFrame(view, state);
                view.frameTime = static_cast<float>(t);
            }
        }
        if (t + tolerance >= goal.target) {
            view.frameTime = static_cast<float>(t);
            ShowDecodedFrame(view, state);
            return true;
        }
        if (VideoClockSeconds() >= deadline || n >= kMaxAdvanceDecodes || state.closing.load()) {
            if (goal.backward) return false;
            view.frameTime = static_cast<float>(t);
            ShowDecodedFrame(view, state);
            return false;
        }
    }
    return false;
}

namespace {

// Runs one step on the decoder (the decoding thread, or the window's thread when no thread could be had).
DecodeOutcome RunDecodeStep(VideoDecoderState& state, DecodeStep step) {
    DecodeOutcome outcome;
    std::lock_guard<std::mutex> lock(state.mutex);
    const uint64_t convertedBefore = state.convertedCount;
    VideoDecodeThread* decoding = state.decoding.get();
    if (step.kind == DecodeStep::Kind::Seek) {
        // A sampler that moved the decoder since the last step left it at the picture shown: a seek that
        // goes on from there must go back first unless its target lies just ahead.
        bool reposition = step.reposition;
        if (!reposition && decoding && state.decodeSerial != decoding->serialAfter && !step.nearAhead) reposition = true;
        if (reposition) {
            state.showFirstFrame = true;
            SeekVideoFFmpeg(state, step.goal.target);
        }
        outcome.reached = AdvanceVideoToTime(step.view, state, step.goal, step.budget);
    } else {
        const float tolerance = Tolerance(step.view.fps);
        const double deadline = VideoClockSeconds() + step.budget;
        if (step.playFrom >= 0.0f) {
            // Play starts where an unfinished seek was going: from there, not from the picture shown.
            if (step.reposition) SeekVideoFFmpeg(state, step.playFrom);
            step.view.frameTime = -1.0f;
        }
        bool decoded = false;
        for (int32_t n = 0; n < kPlayDecodesPerTick && step.playTarget > step.view.frameTime + tolerance; ++n) {
            double t = 0.0;
            if (!DecodeVideoFrameFFmpeg(state, &t)) {
                outcome.ended = true;
                break;
            }
            step.view.frameTime = static_cast<float>(t);
            decoded = true;
            if (VideoClockSeconds() >= deadline || state.closing.load()) break;
        }
        if (decoded) ShowDecodedFrame(step.view, state);
    }
    outcome.frameTime = step.view.frameTime;
    outcome.pictures = state.convertedCount - convertedBefore;
    if (decoding) decoding->serialAfter = state.decodeSerial;
    return outcome;
}

void DecodeThreadMain(VideoDecoderState* state) {
    VideoDecodeThread& decoding = *state->decoding;
    std::unique_lock<std::mutex> lock(decoding.mutex);
    for (;;) {
        decoding.changed.wait(lock, [&] { return decoding.stop || (decoding.handed && !decoding.finished); });
        if (decoding.stop) return;
        const DecodeStep step = decoding.step;
        lock.unlock();
        const DecodeOutcome outcome = RunDecodeStep(*state, step);
        lock.lock();
        decoding.outcome = outcome;
        decoding.finished = true;
        decoding.changed.notify_all();
    }
}

// The window takes a finished step's outcome: the picture it showed, the seek it ended, the end of play.
void TakeOutcome(VideoPlayer& player, VideoDecoderState& state, const DecodeStep& step, const DecodeOutcome& outcome) {
    player.frameTime = outcome.frameTime;
    if (outcome.pictures > 0) {
        state.rgba.swap(state.converted);
        state.pictureSerial += outcome.pictures;
    }
    if (step.kind == DecodeStep::Kind::Seek) {
        if (outcome.reached) {
            // A seek asked for since then stays pending; the picture of this one was shown on the way.
            if (state.pendingTarget >= 0.0f && std::fabs(state.pendingTarget - step.goal.target) < 0.0001f) {
                state.pendingTarget = -1.0f;
            }
            state.decoding->seekTarget = -1.0f;
        }
    } else {
        // Play moved the decoder on: a seek to the same target again starts afresh.
        state.decoding->seekTarget = -1.0f;
        if (outcome.ended) state.playing = false;
    }
}

// Waits up to `wait` real seconds for the step handed over; true when none is running any more (its
// outcome, if any, taken).
bool CollectStep(VideoPlayer& player, VideoDecoderState& state, double wait) {
    VideoDecodeThread* decoding = state.decoding.get();
    if (!decoding) return true;
    std::unique_lock<std::mutex> lock(decoding->mutex);
    if (!decoding->handed) return true;
    if (!decoding->finished) {
        decoding->changed.wait_for(lock, std::chrono::duration<double>(std::max(wait, 0.0)),
                                   [&] { return decoding->finished; });
        if (!decoding->finished) return false;
    }
    decoding->handed = false;
    decoding->finished = false;
    const DecodeStep step = decoding->step;
    const DecodeOutcome outcome = decoding->outcome;
    lock.unlock();
    TakeOutcome(player, state, step, outcome);
    return true;
}

bool StepRunning(const VideoDecoderState& state) {
    VideoDecodeThread* decoding = state.decoding.get();
    if (!decoding) return false;
    std::lock_guard<std::mutex> lock(decoding->mutex);
    return decoding->handed;
}

// The decoding thread, started by the first step. Without one (the system refused it) the window's thread
// decodes each step itself, as a player without a thread of its own would.
VideoDecodeThread& DecodeThreadOf(VideoDecoderState& state) {
    if (!state.decoding) {
        state.decoding = std::make_unique<VideoDecodeThread>();
        try {
            state.decoding->thread = std::thread(DecodeThreadMain, &state);
        } catch (const std::system_error& error) {
            std::printf("[Video] no decoding thread (%s): the window decodes\n", error.what());
            std::fflush(stdout);
        }
    }
    return *state.decoding;
}

// Hands a step to the decoding thread and waits for it up to the frame wait.
void HandOver(VideoPlayer& player, VideoDecoderState& state, const DecodeStep& step) {
    VideoDecodeThread& decoding = DecodeThreadOf(state);
    if (!decoding.thread.joinable()) {
        const DecodeOutcome outcome = RunDecodeStep(state, step);
        TakeOutcome(player, state, step, outcome);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(decoding.mutex);
        decoding.step = step;
        decoding.handed = true;
        decoding.finished = false;
    }
    decoding.changed.notify_all();
    CollectStep(player, state, gFrameWait.load());
}

DecodeStep StepView(const VideoPlayer& player, DecodeStep::Kind kind, double budget) {
    DecodeStep step;
    step.kind = kind;
    step.view.width = player.width;
    step.view.height = player.height;
    step.view.fps = player.fps;
    step.view.frameTime = player.frameTime;
    step.budget = budget;
    return step;
}

// One turn of the window's side: takes the outcome of a step that has ended, then hands over the next one
// (the pending seek when `seekFirst` or not playing, else play up to the play clock). Nothing new while the
// step before still runs: the picture shown stays.
void PumpDecoding(VideoPlayer& player, VideoDecoderState& state, double budget, bool seekFirst) {
    if (!CollectStep(player, state, gFrameWait.load())) return;
    if (state.pendingTarget >= 0.0f && (seekFirst || !state.playing)) {
        const float t = state.pendingTarget;
        const float seekTarget = state.decoding ? state.decoding->seekTarget : -1.0f;
        const bool continuing = seekTarget >= 0.0f && std::fabs(seekTarget - t) < 0.0001f;
        DecodeStep step = StepView(player, DecodeStep::Kind::Seek, budget);
        step.goal.target = t;
        step.goal.backward = state.seekBackward;
        step.goal.fastScrub = state.fastScrub;
        step.nearAhead = player.frameTime >= 0.0f && t >= player.frameTime && t - player.frameTime < kNearAheadSeconds;
        // A short forward move decodes on from where the decoder stands; so does a seek that goes on.
        step.reposition = !continuing && !step.nearAhead;
        DecodeThreadOf(state).seekTarget = t;
        HandOver(player, state, step);
        return;
    }
    if (!state.playing) return;
    const double target =
        std::min(static_cast<double>(player.durationSec), VideoClockSeconds() - state.playClockStart + state.playStartTime);
    VideoDecodeThread& decoding = DecodeThreadOf(state);
    const float from = decoding.playFrom;
    if (from < 0.0f && !(target > player.frameTime + Tolerance(player.fps))) return;
    DecodeStep step = StepView(player, DecodeStep::Kind::Play, kPlayStepBudget);
    step.playTarget = target;
    if (from >= 0.0f) {
        const bool nearAhead = player.frameTime >= 0.0f && from >= player.frameTime && from - player.frameTime < kNearAheadSeconds;
        step.playFrom = from;
        step.reposition = !decoding.playFromPositioned && !nearAhead;
        decoding.playFrom = -1.0f;
    }
    HandOver(player, state, step);
}

}  // namespace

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
    // The frame already shown: nothing to do, unless a seek elsewhere is still on its way there.
    if (player.fps > 0.0f && std::fabs(std::round(t * player.fps) / player.fps - player.frameTime) < 0.0001f &&
        state->pendingTarget < 0.0f && !StepRunning(*state)) {
        return;
    }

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
    state->pendingTarget = t;
    PumpDecoding(player, *state, kSeekBudget, true);
    if (state->playing) {
        state->playClockStart = VideoClockSeconds();
        state->playStartTime = std::max(0.0f, player.frameTime);
    }
    UploadVideoPicture(player);
}

float TickVideo(VideoPlayer& player) {
    VideoDecoderState* state = player.decoder.get();
    CollectRetiredVideoRefAudio();
    if (!player.loaded || !state) return player.frameTime + player.startOffset;
    PumpDecoding(player, *state, kTickBudget, false);
    UploadVideoPicture(player);
    return player.frameTime + player.startOffset;
}

void PlayVideo(VideoPlayer& player) {
    VideoDecoderState* state = player.decoder.get();
    if (!player.loaded || !state) return;
    state->playing = true;
    state->playClockStart = VideoClockSeconds();
    state->playStartTime = state->pendingTarget >= 0.0f ? state->pendingTarget : std::max(0.0f, player.frameTime);
    // Play takes the unfinished seek over: its first step decodes from the seek's target, and a later
    // seek to that target starts afresh.
    VideoDecodeThread& decoding = DecodeThreadOf(*state);
    decoding.playFrom = state->pendingTarget;
    decoding.playFromPositioned =
        state->pendingTarget >= 0.0f && decoding.seekTarget >= 0.0f && std::fabs(decoding.seekTarget - state->pendingTarget) < 0.0001f;
    decoding.seekTarget = -1.0f;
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

void SetVideoFrameWait(double seconds) { gFrameWait.store(seconds < 0.0 ? kDefaultFrameWait : seconds); }

void SetVideoReadHook(void (*hook)()) { gReadHook.store(hook); }
