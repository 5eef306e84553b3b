#pragma once
// The reference video's decoder (FFmpeg): the demuxer, the decoder and the scaler of the open video, the
// converted RGBA picture with its change counter, the seek and play state, and the steps the player and
// the frame sampler share.
//
// The window never decodes: it hands one step at a time (a seek towards a target, or play up to the play
// clock) to the player's own decoding thread and takes the step's picture when the step has ended, so a
// slow read holds the picture, never the window. `mutex` guards every FFmpeg object here, `frame`,
// `frameHeld`, `converted`, `convertedCount`, `lastPts`, `inputEnded`, `decodeSerial`, `showFirstFrame` and
// `lastShownSeekTime`: the decoding thread takes it for each step, the picture-read worker for each sampled
// picture (SampleVideoFrames). The window's side (`playing`, the play clock, `pendingTarget`, the seek
// direction fields, `rgba`, `pictureSerial`, `texture`, `textureSerial`) is touched only on the
// user-interface thread, which copies the picture into the texture without any lock. LoadVideo and
// CloseVideo take no lock: a running picture read is cancelled before either is called, and closing ends
// the decoding thread first. Media times here are seconds from the video stream's start time: FFmpeg
// timestamps have `startSec` taken off, seek targets have it added.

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
struct VideoDecodeThread;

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
    double lastSeekClock = 0.0;
    bool showFirstFrame = false;   // the first frame after a repositioning may be shown at once (decoding side)
    float lastShownSeekTime = -1.0f;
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
    std::vector<uint8_t> converted;  // the decoding side's last converted picture, taken into rgba by the window
    uint64_t convertedCount = 0;     // pictures converted into it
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
    // The player's decoding thread and the step it decodes; made by the first step the window hands over,
    // ended and joined by the destructor before the FFmpeg objects go.
    std::unique_ptr<VideoDecodeThread> decoding;
    std::atomic<bool> closing{false};  // the decoding thread is asked to end: a step stops between frames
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
// Converts the decoder's frame into the picture shown (rgba) and counts the change. A frame the scaler
// cannot take is not shown. For the first picture of a load, before any step is handed over.
void UploadVideoFrameFFmpeg(VideoPlayer& player, VideoDecoderState& state);
// Sizes the picture for the player's width and height and makes the player's frame texture through the
// texture service, when one is installed. False when the service cannot make it.
bool CreateVideoTextures(VideoPlayer& player, VideoDecoderState& state);

// What the decoding side knows of the player during a step: the picture's size and the frame rate, and
// the media time of the picture shown, which the step moves on as it shows pictures.
struct VideoDecodeView {
    int32_t width = 0;
    int32_t height = 0;
    float fps = 0.0f;
    float frameTime = -1.0f;
};
// A seek as the window asked for it: the media time to reach, whether it goes back from the picture shown
// and whether that came within 0.3 s of the seek before it.
struct VideoSeekGoal {
    float target = -1.0f;
    bool backward = false;
    bool fastScrub = false;
};
// Decodes towards `goal.target` for at most `budget` seconds, converting each picture it shows into
// `converted` (`convertedCount` counts them) and moving `view.frameTime` with it; true when the target was
// reached or the decoder ran out. Called with the mutex held, on the decoding side.
bool AdvanceVideoToTime(VideoDecodeView& view, VideoDecoderState& state, const VideoSeekGoal& goal, double budget);

// The frame rate of a video stream: the library's guess, or 24 when the stream tells none (no guess, or a
// guess that is only the stream's time-base tick rate).
float VideoStreamFps(AVFormatContext* format, AVStream* stream);

// Threads of each video decoder: 0 lets FFmpeg choose. Benchmarks set 1 to compare with a one-thread
// reference; the player itself never changes it.
void SetVideoDecoderThreads(int32_t threads);
int32_t VideoDecoderThreads();
