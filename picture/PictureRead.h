#pragma once
// The picture read: the reference video is sampled at 10 pictures per second, 160 pixels wide, on the
// busy-job slot's worker thread; every picture is measured as it arrives (TraceFeatures.h), the detection
// runs once at the end (TraceDetection.h) and the two trace dumps are written beside the project (beside
// the video while the project is unsaved).
//
// Shared state (AppState): pictureReadRunning is set by the start on the user-interface thread and
// cleared by the worker as its last act; the busy-job slot's cancel flag, progress value and worker thread
// serve the read as well, so a read and a busy job never run at once. The worker writes traceResult,
// pictureReadFrames and pictureReadPrevious while the running flag is set; see PictureReader.h for how the
// timeline reads the live frames.

#include <cstdint>
#include <string>

#include "picture/PictureReader.h"

struct AppState;
struct Project;
struct VideoPlayer;

inline constexpr float kPictureReadRate = 10.0f;     // analysed pictures per second
inline constexpr int32_t kPictureReadWidth = 160;    // analysis width in pixels
// The most frames the start makes room for (an hour of pictures); a longer video grows the list as its
// pictures arrive, so a container that claims a longer duration than it holds costs nothing.
inline constexpr int32_t kPictureReadInitialFramesMax = 2 + 3600 * 10;

// The record both sampler callbacks receive as their user pointer.
struct PictureReadContext {
    AppState* app = nullptr;
    PictureReader* reader = nullptr;
};

// The reader view of the application state's picture-read fields, with the busy-job cancel flag.
PictureReader PictureReaderOf(AppState& app);
// The read parameters held in the application state (sensitivity, minimum event gap, adaptive window).
TraceReadParams PictureReadParamsOf(const AppState& app);

// Whether traceResult holds a finished read, for every thread but the read's worker. The worker writes
// the result (its valid flag included) until it clears the running flag, which publishes what it wrote:
// while a read runs the result is read only under traceResultMutex, and it is no finished read yet.
bool TraceResultValid(const AppState& app);

// The start sequence (user-interface thread): with a loaded video, no read running and no busy job,
// resets the result and sizes its frames for the video (PictureReadInitialFrames), empties the previous
// picture, takes down what the dumps need from the project and the player, and starts the worker. False
// when it did not start; a worker thread that cannot be made leaves the read not running, with a toast.
bool StartPictureRead(AppState& app, const VideoPlayer& player, const Project& project);
// The frames the start makes room for: 2 + trunc(10 x duration), at most kPictureReadInitialFramesMax (2 for
// a duration that is not positive or not a number).
int32_t PictureReadInitialFrames(float durationSec);

// The worker thread's entry: runs ReadPictureThread with the analysis rate.
void PictureReadThreadEntry(float rate);
// Samples and measures every picture, detects the events and writes the dumps, then clears the running
// flag. A cancel stops the sampling, the detection between its stages and the dumps: the result then
// stays not valid and no dump is written. A read that throws (no memory, no thread for the decoder) ends
// the same way, with a line in the log; the running flag is cleared in every case.
void ReadPictureThread(float rate);

// Sampler callbacks: the frame callback grows the frames when the picture's index lies past them, then
// measures the picture; the progress callback stores the fraction in the busy-job progress and answers -1
// once the cancel flag is set.
void PictureReadFrameCallback(int32_t index, float time, const uint8_t* rgba, int32_t width, int32_t height,
                              void* user);
float PictureReadProgressCallback(float fraction, void* user);

// When the picture read runs: raises the cancel flag and waits (sleeping about 1 ms between checks) until
// the worker clears the running flag. Then, unless a busy job occupies the slot, joins the worker slot's
// thread, and resets the picture-read result.
void CancelPictureRead(AppState& app);

// Where the dumps of a read go: the folder of the project file when one is set, else the video's, then the
// video's stem and "_trace" (extensions are added by the writer).
std::string TraceDumpBase(const std::string& projectPath, const std::string& videoPath);
