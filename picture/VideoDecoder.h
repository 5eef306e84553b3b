#pragma once
// The reference video's decoder (FFmpeg): the demuxer, the decoder and the scaler of the open video, the
// converted RGBA picture with its change counter, the seek and play state, and the steps the player and
// the frame sampler share.
//
// `mutex` guards every FFmpeg object here, `frame`, `frameHeld`, `rgba`, `pictureSerial`, `lastPts`, `inputEnded`,
// `decodeSerial` and the seek fields. The user-interface thread takes it in SeekVideo and TickVideo, the
// picture-read worker for each sampled picture (SampleVideoFrames). LoadVideo and CloseVideo take no lock:
// a running picture read is cancelled before either is called. `rgba`, `pictureSerial`, `texture` and
// `textureSerial` are touched only on the user-interface thread (the sampler converts into its own
// buffer), so that thread copies the picture into the texture without the lock. Media times here are seconds from the video stream's start
// time: FFmpeg timestamps have `startSec` taken off, seek targets have it added.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

struct VideoPlayer;
struct HeldSoundThread;

struct VideoDecoderState {
    VideoDecoderState() = default;
    ~VideoDecoderState();  // frees the FFmpeg objects
    VideoDecoderState(const VideoDecoderState&) = delete;
    VideoDecoderState& operator=(const VideoDecoderState&) = delete;

    bool playing = false;          // the play clock runs
    double playClockStart = 0.0;   // VideoClockSeconds at which play started or was re-anchored
    float playStartTime = 0.0f;    // media time at playClockStart
    float pendingTarget = -1.0f;   // media time a seek has still to reach; -1 none
    bool seekBackward = false;     // the pending seek goes back from the shown frame
    bool fastScrub = false;        // that backward seek came within 0.3 s of the previous seek
    bool showFirstFrame = false;   // the first frame after a repositioning may be shown at once
    float lastShownSeekTime = -1.0f;
    double lastSeekClock = 0.0;
    std::mutex mutex;
    std::string path;              // the file decoded
    bool usesFFmpeg = false;
    AVFormatContext* formatContext = nullptr;
    AVCodecContext* codecContext = nullptr;
    SwsContext* scaler = nullptr;  // re-made whenever a frame's size or pixel format changes
    AVFrame* frame = nullptr;      // the last decoded picture (kept when the decoder runs out)
    AVFrame* received = nullptr;   // where the decoder delivers, before it becomes `frame`
    AVPacket* packet = nullptr;
    int32_t streamIndex = -1;
    bool inputEnded = false;       // the demuxer ended and the decoder was told to drain
    bool frameHeld = false;        // `frame` was decoded by a repositioning and is the next frame to deliver
    float decoderFps = 24.0f;
    double lastPts = 0.0;          // media time of the last decoded frame
    double startSec = 0.0;         // the video stream's start time, seconds
    uint64_t decodeSerial = 0;     // counts decodes and repositionings; the sampler sees others' moves
    uint64_t repositions = 0;      // repositionings made (SeekVideoFFmpeg calls)
    std::vector<uint8_t> rgba;     // width x height x 4: the converted picture shown
    uint64_t pictureSerial = 0;    // changes with every picture converted into rgba
    void* texture = nullptr;       // the frame texture (owned; the player's frameTexture borrows it)
    uint64_t textureSerial = 0;    // pictureSerial when the texture was last updated
    // The file as it was opened, to tell a read that stopped because the file was cut short or written
    // over under the player from the end of the video.
    int64_t fileBytes = -1;        // its size; -1 unknown
    uint64_t fileDevice = 0;       // st_dev and st_ino of the path when opened
    uint64_t fileInode = 0;
    int64_t fileModified = 0;      // modification time, nanoseconds
    // The file can no longer be read: set by a decode (under `mutex`, on whichever thread decodes), read
    // by the user-interface thread without it.
    std::atomic<bool> readFailed{false};
    bool readFailureTold = false;  // TakeVideoReadFailure has told it (user-interface thread)
    // The thread that will decode the video's sound, started by OpenVideo and held until ReplaceVideo
    // lets it run; null once let go or when none was started.
    std::unique_ptr<HeldSoundThread> sound;
};

// One frame from the decoder (reading packets as needed); its media time goes to lastPts and *outTime.
// False at the end of the video or on a decoder error. A read that fails with an error other than the end
// of the file, or an end of the decoding while the file's size or modification time differs from when it
// was opened (cut short or written over), sets `readFailed`.
bool DecodeVideoFrameFFmpeg(VideoDecoderState& state, double* outTime);
// Repositions the demuxer at the key frame at or before media time t and flushes the decoder. Where the
// demuxer cannot find key frames itself (MPEG-TS and its kin), the landing is checked by decoding its first
// frame, which the next DecodeVideoFrameFFmpeg call then delivers.
void SeekVideoFFmpeg(VideoDecoderState& state, float t);
// Converts the decoder's frame into the picture (rgba) and counts the change. A frame the scaler cannot
// take is not shown.
void UploadVideoFrameFFmpeg(VideoPlayer& player, VideoDecoderState& state);
// Sizes the picture for the player's width and height and makes the player's frame texture through the
// texture service, when one is installed. False when the service cannot make it.
bool CreateVideoTextures(VideoPlayer& player, VideoDecoderState& state);
// Decodes towards pendingTarget for at most `budget` seconds; true when it was reached or the decoder
// ran out (the target is then cleared). Called with the mutex held.
bool AdvanceVideoToTime(VideoPlayer& player, VideoDecoderState& state, double budget);

// The frame rate of a video stream: the library's guess, or 24 when the stream tells none (no guess, or a
// guess that is only the stream's time-base tick rate).
float VideoStreamFps(AVFormatContext* format, AVStream* stream);

// Threads of each video decoder: 0 lets FFmpeg choose. Benchmarks set 1 to compare with a one-thread
// reference; the player itself never changes it.
void SetVideoDecoderThreads(int32_t threads);
int32_t VideoDecoderThreads();
