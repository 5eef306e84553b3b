#include "app/BusyJobs.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "model/TextHelpers.h"

namespace {

double gUiClock = 0.0;

// The message of a job body that threw; written on the worker, taken on the UI thread.
std::mutex gFailureMutex;
std::string gFailure;

// The overlay job a quit or a hand-over stopped, kept until the quit is declined or the open does not
// replace the session (UI thread only).
std::function<void()> gStoppedJob;
std::string gStoppedLabel;

constexpr double kFadeDelaySeconds = 0.2;
constexpr double kFadeSeconds = 0.3;
constexpr size_t kFailureToastBytes = 100;

void NoteJobFailure(const char* what) {
    const std::string text = PrintablePath(what ? what : "");
    std::fprintf(stderr, "[UI] job failed: %s\n", text.c_str());
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(gFailureMutex);
    gFailure = text;
}

// What the worker thread runs: the job body, whatever it throws caught here, and the done flag raised
// in every case, so a failing body can neither end the process nor keep the slot busy for ever. A body
// that returns without raising done counts as finished as well.
void RunJobOnWorker(std::function<void()> body, BusyJob* slot) {
    try {
        body();
    } catch (const std::exception& error) {
        NoteJobFailure(error.what());
    } catch (...) {
        NoteJobFailure("unknown error");
    }
    slot->done.store(true, std::memory_order_release);
}

void LaunchWorker(AppState& app) {
    JoinWorkerThread(app);
    BusyJob& slot = app.busyJob;
    slot.started = true;
    try {
        slot.worker = ParkedThread(BusyJobThreads(), [body = slot.job, &slot] { RunJobOnWorker(body, &slot); });
    } catch (const std::exception& error) {
        // No thread (no memory for its stack, the thread limit): the job ends at once, with the reason,
        // as a job whose body failed does; the slot does not stay busy.
        NoteJobFailure((std::string("could not start its thread (") + error.what() + ")").c_str());
        slot.done.store(true, std::memory_order_release);
    }
}

void ReleaseSlot(AppState& app, const BusyPollInputs& in) {
    BusyJob& slot = app.busyJob;
    const bool live = slot.liveOnTimeline;
    slot.busy.exchange(false);
    slot.started = false;
    slot.doneTime = 0.0;
    slot.job = nullptr;
    slot.cancel.store(false);
    if (live) {
        slot.liveOnTimeline = false;
        slot.incremental = false;
    } else {
        slot.modal = false;
        slot.snapshot = nullptr;
    }
    OnBusyJobReleased(app, GetProject(), in.libraryHasEntries);
    const std::string failure = TakeBusyJobFailure();
    if (!failure.empty()) {
        std::string toast = "Job failed: " + failure;
        if (toast.size() > kFailureToastBytes) toast.resize(kFailureToastBytes);
        app.ShowToast(std::move(toast), 8.0f, ToastKind::Error);
    }
}

}  // namespace

double UiClock() { return gUiClock; }

void SetUiClock(double seconds) { gUiClock = seconds; }

ThreadPark& BusyJobThreads() {
    static ThreadPark* park = new ThreadPark;
    return *park;
}

bool StartBusyJob(const char* label, std::function<void()> job, bool modal, float progress) {
    AppState& app = GetAppState();
    BusyJob& slot = app.busyJob;
    if (slot.busy.load() || app.pictureReadRunning.load()) return false;
    if (app.exportJob.running.load()) {
        // The export reads the layers, events and render blocks for the whole run.
        app.ShowToast("Export in progress…", 3.0f, ToastKind::Warning);
        return false;
    }
    slot.label.Set(label ? label : "");
    slot.progress.store(progress);
    slot.done.store(false);
    slot.cancel.store(false);
    slot.busy.exchange(true);
    slot.modal = modal;
    slot.startTime = UiClock();
    slot.started = false;
    slot.snapshotPending = true;
    slot.job = std::move(job);
    return true;
}

void JoinWorkerThread(AppState& app) {
    ParkedThread& worker = app.busyJob.worker;
    if (!worker.joinable()) return;
    worker.join();
}

void AbandonBusyJob(AppState& app) {
    BusyJob& slot = app.busyJob;
    if (slot.busy.load()) {
        slot.cancel.store(true);
        JoinWorkerThread(app);
        slot.job = nullptr;
        slot.started = false;
        slot.snapshotPending = false;
        slot.liveOnTimeline = false;
        slot.incremental = false;
        slot.modal = false;
        slot.doneTime = 0.0;
        slot.progress.store(-1.0f);
        slot.eventsDone.store(0);
        slot.eventsTotal.store(0);
        slot.done.store(false);
        slot.busy.store(false);
    }
    slot.cancel.store(false);
    TakeBusyJobFailure();  // a failure of the abandoned job is not reported against what comes next
}

namespace {

// An overlay job that is not modal, not live and not finished is stopped and kept for a resume.
bool StopOverlayJob(AppState& app) {
    BusyJob& slot = app.busyJob;
    if (!slot.busy.load() || slot.modal || slot.liveOnTimeline || slot.done.load(std::memory_order_acquire)) {
        return false;
    }
    gStoppedJob = slot.job;
    gStoppedLabel = slot.label.c_str();
    // Each body tests the flag between its units of work (a layer of a render, a file of a scan).
    AbandonBusyJob(app);
    return true;
}

}  // namespace

bool StopJobForQuit(AppState& app) { return app.quitRequested && StopOverlayJob(app); }

bool StopJobForHandOver(AppState& app) { return !app.pendingProjectPath.empty() && StopOverlayJob(app); }

void DropJobStoppedForQuit() {
    gStoppedJob = nullptr;
    gStoppedLabel.clear();
}

void ResumeJobStoppedForQuit(AppState& app) {
    if (!gStoppedJob || app.quitRequested || app.quitPending || app.unsavedCardOpen != 0 ||
        !app.pendingProjectPath.empty()) {
        return;
    }
    if (StartBusyJob(gStoppedLabel.c_str(), gStoppedJob, false, -1.0f)) {
        gStoppedJob = nullptr;
        gStoppedLabel.clear();
    }
}

BusyPollResult PollBusyJob(AppState& app, const BusyPollInputs& in) {
    BusyPollResult result;
    BusyJob& slot = app.busyJob;

    // 1. Escape cancels a modal job that has not finished.
    if (slot.busy.load() && slot.modal && !slot.done.load() && in.escapePressed) slot.cancel.store(true);

    // 2. Completion.
    if (slot.busy.load() && slot.done.load(std::memory_order_acquire)) {
        JoinWorkerThread(app);
        if (slot.liveOnTimeline) {
            ReleaseSlot(app, in);
            result.released = true;
        } else {
            if (slot.progress.load() >= 0.0f) slot.progress.store(1.0f);
            if (slot.doneTime == 0.0) slot.doneTime = in.now;
            if (in.now >= slot.doneTime + kBusyLingerSeconds) {
                ReleaseSlot(app, in);
                result.released = true;
            }
        }
    }

    // 3. A live job starts at once; it does not wait for a frozen frame.
    if (slot.busy.load() && slot.liveOnTimeline && !slot.started && slot.job) LaunchWorker(app);

    // 4. An overlay job starts once its frozen frame exists and then owns the window.
    if (slot.busy.load() && !slot.liveOnTimeline && !slot.snapshotPending) {
        if (!slot.started && slot.job) LaunchWorker(app);
        result.tickVideo = true;
        result.drawOverlay = true;
    }
    return result;
}

void JoinFinishedPictureRead(AppState& app) {
    if (!app.pictureReadRunning.load() && !app.busyJob.busy.load() && app.busyJob.worker.joinable()) {
        JoinWorkerThread(app);
    }
}

float BusyOverlayFade(const BusyJob& job, double now) {
    const double elapsed = now - job.startTime;
    if (elapsed < kFadeDelaySeconds) return 0.0f;
    return static_cast<float>(std::clamp((elapsed - kFadeDelaySeconds) / kFadeSeconds, 0.0, 1.0));
}

std::string TakeBusyJobFailure() {
    std::lock_guard<std::mutex> lock(gFailureMutex);
    return std::exchange(gFailure, std::string());
}
