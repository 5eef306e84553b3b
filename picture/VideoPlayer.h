#pragma once
// The one reference-video player: the video's duration, frame rate and size, where its first frame sits
// on the timeline, the texture of the picture shown, and the operations the shell calls on the
// user-interface thread.

#include <cstdint>
#include <string>

struct VideoPlayer {
    uint8_t loaded = 0;          // a video is open
    float durationSec = 0.0f;    // media duration, seconds
    float fps = 0.0f;            // frame rate; 24 when the file gives none
    int32_t width = 0;           // size of the delivered frames
    int32_t height = 0;
    float startOffset = 0.0f;    // timeline time of the first frame: timeline = media time + startOffset
    void* frameTexture = nullptr;  // the picture shown, for the user interface; null when none
    float frameTime = -1.0f;     // media time of the picture in the texture; -1 none
    // The play clock while the video plays: media time `playStartTime` at clock `playClockStart`.
    bool playing = false;
    double playClockStart = 0.0;
    float playStartTime = 0.0f;
    float refAudioGain = 1.0f;   // gain of the reference audio in the live mix
};

// The process-wide player.
VideoPlayer& GetVideoPlayer();

// Closes any video, opens the file and shows its first frame. False when the video cannot be decoded.
bool LoadVideo(VideoPlayer& player, const std::string& path);
// Frees the decoder and the frame texture and resets the player; the start offset is kept.
void CloseVideo(VideoPlayer& player);
// The shown picture's time on the timeline (start offset included); follows the play clock.
float TickVideo(VideoPlayer& player);
// Shows the frame at that timeline time, clamped to the video; changes under 0.0001 s are ignored.
void SeekVideo(VideoPlayer& player, float timelineSeconds);
void PlayVideo(VideoPlayer& player);
void PauseVideo(VideoPlayer& player);
void SetVideoRefAudioGain(VideoPlayer& player, float gain);

// Monotonic seconds of the player's play clock.
double VideoClockSeconds();
