#pragma once
// The one reference-video player: the video's duration, frame rate and size, where its first frame sits
// on the timeline, the picture shown and its texture, and the operations the shell calls on the
// user-interface thread. Decoding happens in the core library (VideoDecoder.h), on a thread of the player's
// own: the shell's calls hand it a step and wait for it only briefly (SetVideoFrameWait), so a slow read
// holds the picture and never the window. The picture is RGBA bytes with a change counter, and the
// user-interface thread copies a changed picture into the frame texture
// through the texture service that start-up installs (the core library never touches the graphics API,
// the picture-read worker never touches the texture). The video's sound is the reference audio
// (VideoRefAudio.h), decoded on a thread of the player after each load.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct VideoDecoderState;

// Image textures of the graphics device; the player makes, updates and destroys its frame texture with
// them on the user-interface thread. Without them (display-free runs) the player has no texture.
struct VideoTextureService {
    void* (*create)(const uint8_t* rgba, int width, int height) = nullptr;
    bool (*update)(void* texture, const uint8_t* rgba, int width, int height) = nullptr;
    void (*destroy)(void* texture) = nullptr;
};
void SetVideoTextureService(const VideoTextureService& service);

struct VideoPlayer {
    VideoPlayer();
    ~VideoPlayer();
    VideoPlayer(VideoPlayer&&) noexcept;
    VideoPlayer& operator=(VideoPlayer&&) noexcept;

    uint8_t loaded = 0;            // a video is open
    float durationSec = 0.0f;      // media duration, seconds
    float fps = 0.0f;              // frame rate; 24 when the file gives none
    int32_t width = 0;             // size of the delivered frames (at most 1280 on the larger side)
    int32_t height = 0;
    float startOffset = 0.0f;      // timeline time of the first frame: timeline = media time + startOffset
    void* frameTexture = nullptr;  // texture of the picture shown, borrowed from the decoder; null when none
    float frameTime = -1.0f;       // media time of the picture shown; -1 none
    std::unique_ptr<VideoDecoderState> decoder;  // null when no video is open
};

// The process-wide player.
VideoPlayer& GetVideoPlayer();

// Why a video could not be opened.
enum class VideoOpenError : uint8_t {
    NoError,
    Unreadable,        // the file cannot be read (missing, no permission, a folder)
    Empty,             // the file holds no bytes
    NotVideo,          // no container FFmpeg knows
    Damaged,           // a known container whose streams or first frame cannot be read
    NoVideoStream,     // a media file without a picture stream (sound only)
    UnsupportedCodec,  // the picture stream's codec has no decoder here
    NoPicture,         // decoded, but no frame texture could be made
    NoMemory,
    NoThread,          // no thread could be started to decode its sound
    NoDecoderThread,   // the picture decoder could not have a thread, not even one of its own
};
// What went wrong, from open: the reason and, for UnsupportedCodec, the codec's name.
struct VideoOpenFailure {
    VideoOpenError error = VideoOpenError::NoError;
    std::string codec;
};
// The reason as the user reads it: "unreadable", "empty", "not a video", "damaged", "no video stream",
// "unsupported codec", "no picture could be shown", "out of memory", "no thread for its sound", "no thread
// for its picture decoder"; "" for NoError.
const char* VideoOpenErrorText(VideoOpenError error);

// Opens the file into `opened`, a player of its own beside the one shown, decodes its first frame and
// starts the thread that will decode its sound, held until ReplaceVideo lets it run (dropping `opened`
// ends it). False when the video cannot be decoded or no thread can be had, with `opened` closed again
// (its start offset kept); `failure` (optional) then says why. Nothing of the video shown, picture or
// sound, is touched.
bool OpenVideo(VideoPlayer& opened, const std::string& path, VideoOpenFailure* failure = nullptr);
// Closes the video `player` shows and puts `opened` (opened by OpenVideo) in its place, keeping the
// player's start offset, and lets its sound thread decode the new video's sound. Cannot fail.
void ReplaceVideo(VideoPlayer& player, VideoPlayer&& opened);
// OpenVideo, then ReplaceVideo: false, with the player as it was (a loaded video stays loaded), when the
// file cannot be shown.
bool LoadVideo(VideoPlayer& player, const std::string& path, VideoOpenFailure* failure = nullptr);
// Stops the sound decoding, empties the reference audio, frees the decoder and the frame texture and
// resets the player; the start offset is kept.
void CloseVideo(VideoPlayer& player);
// Shows the frame at that timeline time, clamped to the video: the decoding thread decodes towards it for
// at most about 10 ms a step; an unfinished seek goes on in later calls and in TickVideo. While the
// thread is still busy with an earlier step, the picture shown stays and the seek follows that step.
void SeekVideo(VideoPlayer& player, float timelineSeconds);
// Every frame of the main window: takes the picture of a finished step and hands the next one over (a
// pending seek, 8 ms a step, or play up to the play clock); returns the timeline time of the picture shown.
float TickVideo(VideoPlayer& player);
// Starts the play clock at the pending seek's target, else at the picture shown.
void PlayVideo(VideoPlayer& player);
void PauseVideo(VideoPlayer& player);
// Copies a changed picture into the frame texture (user-interface thread; nothing without a texture
// service). LoadVideo, SeekVideo and TickVideo call it.
void UploadVideoPicture(VideoPlayer& player);

// The picture shown (width x height x 4 RGBA bytes, rows top to bottom) and its change counter; empty and
// 0 when no video is open. User-interface thread.
const std::vector<uint8_t>& VideoPictureBytes(const VideoPlayer& player);
uint64_t VideoPictureSerial(const VideoPlayer& player);
bool VideoIsPlaying(const VideoPlayer& player);
// Waits until the sound of the loaded video is decoded (published, or found missing). For tests and
// benchmarks; the program never waits for it.
void WaitForVideoRefAudio();

// True once, on the first call after the open video's file could no longer be read (a read error, or a
// file cut short or written over while it plays, seeks or is sampled); false before that, after it and
// without a video. User-interface thread.
bool TakeVideoReadFailure(VideoPlayer& player);

// How OpenVideo starts a thread for a video's sound: std::thread unless a test installs a function that
// throws std::system_error as std::thread does when the system refuses one. Null restores std::thread.
using VideoThreadStart = std::thread (*)(std::function<void()> work);
void SetVideoThreadStart(VideoThreadStart start);

// How long SeekVideo and TickVideo wait, in real seconds, for the step they hand over before the window
// goes on with the picture it has (0.015 s unless set; a negative value restores that). Tests that check
// what each call decodes set a long wait.
void SetVideoFrameWait(double seconds);

// Called before each read of a packet from the open video's file by its decoder (the player's decoding
// thread, the frame sampler); null: none. Tests and benchmarks slow the reads with it, as a slow disk does.
void SetVideoReadHook(void (*hook)());

// Monotonic seconds of the player's clock: the play clock, the pace of scrubbing and the decoding budgets of
// SeekVideo and TickVideo all read it.
double VideoClockSeconds();
// Where that clock reads its time: the steady clock unless a caller installs its own (tests that move time
// themselves). Null restores the steady clock.
void SetVideoClock(double (*now)());
