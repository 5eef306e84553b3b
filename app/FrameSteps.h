#pragma once
// The display-free steps of one main-window frame: the video loads, the scene and Bed follow-ups, the
// playback clock with the video follow, the dropped-folder hand-over and the toast timer. Each works on
// the records it is given; DrawUI calls them in frame order on the user-interface thread.

#include <cstdint>
#include <string>

struct AppState;
struct AudioEngine;
struct LibraryManager;
struct Project;
struct VideoPlayer;
struct VideoOpenFailure;

// ---- Video loads ----

// A frame rate a video may give the project: finite and above 0.
bool VideoFrameRateUsable(float fps);
// The length of one frame at `fps`, or at `fallbackFps` when `fps` is not usable (1/24 s when neither is).
float FrameDurationSeconds(float fps, float fallbackFps);

// The toast of a video that could not be opened, naming the file (the project's video when
// `projectVideo`) and the reason: "Couldn't open clip.mp4 — not a video." for a file that is no usable
// video at all, "Couldn't decode clip.mov — unsupported codec (prores); use an H.264 .mp4 proxy." for one
// that a proxy would mend.
std::string VideoOpenToastText(const std::string& path, const VideoOpenFailure& failure, bool projectVideo);

// The video unload request: cancels a running picture read, closes the video, forgets its path and
// resets the Trace panel's suggestion state (leaving the Trace tab when it has nothing left to show).
void HandleVideoUnloadRequest(AppState& app, VideoPlayer& player);
// The project's video left by Open Project, with its start offset (reset to 0 in every case).
void LoadProjectVideo(AppState& app, VideoPlayer& player, const AudioEngine& engine, float& pendingStartOffset);
// A newly chosen video: loaded in place of the current one; the project's length grows to hold it and
// takes its frame rate when that is usable, marking the project changed when either changed.
void LoadChosenVideo(AppState& app, Project& project, VideoPlayer& player, const AudioEngine& engine);

// Says once, in the footer, that the loaded video's file can no longer be read (cut short or written over
// while it plays, or a read error): "The video clip.mp4 can no longer be read" as an error, 8 s. The
// picture stays on the last frame read. Before it, once, that the video's sound could not be read whole
// when it loaded: "The sound of the video clip.mp4 could not be read past 5.3 s: Input/output error".
void ReportUnreadableVideo(AppState& app, VideoPlayer& player);

// What a loaded video changes in the project: the total duration grows to the video's end, the frame
// rate becomes the video's when that is usable; either change marks the project changed.
void ApplyLoadedVideoToProject(AppState& app, Project& project, const VideoPlayer& player);

// ---- Follow-ups ----

// Scene-linked events take their scene's span; a link to a scene that no longer exists is dropped. Only
// tries the project's mutex: while a job holds it, nothing is done this frame.
void FollowSceneLinks(Project& project);

// ---- Playback clock ----

struct PlaybackClockInputs {
    float deltaTime = 0.0f;        // seconds since the previous frame
    bool jobOrExportRuns = false;  // a busy job occupies the slot or an export runs
    bool outputRuns = true;        // an audio output stream runs (AudioOutput::streamOpen)
};
// Moves the playhead while playing (the engine's position when its blocks play through a running output,
// else by the frame time: without an output nothing advances the engine, and the program plays on
// without sound), keeps the video in step, stops and rewinds at the project's end, ends a layer audition,
// keeps the engine at the playhead while stopped or while no output runs.
void RunPlaybackClock(AppState& app, Project& project, AudioEngine& engine, VideoPlayer& player,
                      const PlaybackClockInputs& in);

// ---- Housekeeping ----

// The longest frame time a toast counts: a frame after one that waited for a synchronous dialog has the
// whole wait in its time.
inline constexpr float kToastLongestFrame = 0.25f;

// Counts the toast down by the frame time, at most kToastLongestFrame, once the footer has drawn it: its
// time starts when it is first drawn, and no frame that was held up eats it.
void TickToast(AppState& app, float deltaTime);

// A library scan that ended since the last call speaks in the toast: why it was cut short (an error),
// else how many files it skipped and why (amber, "3 files skipped: 1 empty, ..."; the toast opens the list
// of each file with its reason), else that the folder held no sound files. A scan that skipped nothing
// says nothing: its library row is the news. Then an index file that a change on the UI thread could not
// write (the manager's `indexWriteError`, emptied here) is an error toast, and so is a folder to add that
// could not be read (`folderReadError`, emptied here).
void ReportEndedScans(AppState& app, LibraryManager& library);

// Folders dropped on the window that no panel took this frame (the Library tab takes them while it is
// shown): each is queued for the sound library, the toast says how many folders it will add, and the
// list is emptied. Returns the number of folders queued.
int32_t HandOverDroppedFolders(AppState& app, LibraryManager& library);
