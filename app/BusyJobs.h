#pragma once
// The one busy-job slot: starting a job, joining its worker, and the per-frame poll that starts the
// worker, notices the end of the job, lets an overlay job linger and releases the slot. Display-free:
// the overlay itself and the input reset after a job are drawn and done by the frame (BusyOverlay.h).

#include <functional>
#include <string>

struct AppState;
struct BusyJob;
class ThreadPark;

// How long a finished overlay job stays on screen with its bar full, in seconds of the UI clock.
inline constexpr double kBusyLingerSeconds = 0.8;

// ---- The user-interface clock ----

// Seconds of the user-interface clock. The frame publishes its own time at the start of every frame
// (the toolkit's clock); display-free code reads it here, and tests set it directly.
double UiClock();
void SetUiClock(double seconds);

// ---- Starting and joining ----

// Fills the slot of the process-wide application state with a job. Refused (false) while the slot is
// busy or the picture read runs: the callable is then destroyed without running and nothing changes.
// Otherwise: label (cut to 63 bytes), progress, done and cancel cleared, busy, modal, the start time,
// not started and a frozen frame requested; the callable replaces the previous one. Live and
// incremental flags and the counters are left to the caller.
bool StartBusyJob(const char* label, std::function<void()> job, bool modal, float progress);

// The threads the slot's jobs and the picture read run on (parked between jobs).
ThreadPark& BusyJobThreads();

// Joins the worker thread when there is one and leaves the slot without a thread. Throws what
// ParkedThread::join throws (a resource deadlock when called from the worker itself).
void JoinWorkerThread(AppState& app);

// Cancels a running job, joins its worker and frees the slot without the poll's completion steps (no
// linger, placeholder report, lock step or failure toast): for a session being replaced and for quitting.
void AbandonBusyJob(AppState& app);

// A quit asked for (the window closed, Ctrl+Q, SIGTERM, SIGINT) while an overlay job that is not modal
// runs: the job is cancelled and its worker joined, so that the frame goes on to serve the quit as any
// frame does, question about unsaved changes included. The job is kept, and ResumeJobStoppedForQuit
// starts it again from the beginning when the quit does not happen. False (nothing done) without a quit
// request, for a modal job (its Cancel and Escape stop it), a live one (the frame serves the quit beside
// it and shutdown stops it) and a finished one that only lingers.
bool StopJobForQuit(AppState& app);
// A project path handed over by another start (pendingProjectPath) while such an overlay job runs: the
// job is stopped as for a quit, so that the frame goes on to serve the hand-over (question about unsaved
// changes, then the open whose file the job's thread reads). False (nothing done) without a path or for
// a job StopJobForQuit leaves running.
bool StopJobForHandOver(AppState& app);
// Starts the job StopJobForQuit or StopJobForHandOver stopped once no quit is asked for or waits for an
// answer and no handed-over path waits; nothing without one. While another job holds the slot it is
// tried again on the next frame.
void ResumeJobStoppedForQuit(AppState& app);
// Forgets the stopped job: the session it worked on was replaced, or its open gave way to another.
void DropJobStoppedForQuit();

// ---- The per-frame poll ----

struct BusyPollInputs {
    double now = 0.0;             // the UI clock of this frame
    bool escapePressed = false;   // Escape went down this frame (key repeat counts)
    bool libraryHasEntries = false;  // the sound library holds a library or a palette (placeholder report)
};

struct BusyPollResult {
    bool released = false;     // the slot was released this frame: the frame resets its input state
    bool drawOverlay = false;  // an overlay job occupies the window: draw "##busy" and end the frame
    bool tickVideo = false;    // keep the reference video decoding under the overlay
};

// Escape, completion (join, linger, release with the placeholder report and the lock step), start of a
// live job, start of an overlay job once its frozen frame exists. A job body that threw is reported
// as a toast when its slot is released.
BusyPollResult PollBusyJob(AppState& app, const BusyPollInputs& in);

// Joins the worker the picture read left behind once neither it nor a busy job runs.
void JoinFinishedPictureRead(AppState& app);

// The overlay's fade for the job at `now`: 0 for the first 0.2 s, then up to 1 over 0.3 s.
float BusyOverlayFade(const BusyJob& job, double now);

// The message of the last job body that threw, taken (emptied); empty when none threw.
std::string TakeBusyJobFailure();
