#pragma once
// Puts the process-wide application state, project and engine back to the values a fresh start has, for
// the fields the busy-job, build and frame tests touch, and joins any worker a test left behind.

#include <chrono>
#include <functional>
#include <thread>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "audio/AudioEngine.h"
#include "builder/BuildJob.h"
#include "model/Project.h"

inline void ResetShellState() {
    AppState& app = GetAppState();
    app.busyJob.cancel.store(true);
    if (app.busyJob.worker.joinable()) app.busyJob.worker.join();
    BusyJob& slot = app.busyJob;
    slot.busy.store(false);
    slot.liveOnTimeline = slot.incremental = slot.modal = false;
    slot.label.Clear();
    slot.done.store(false);
    slot.cancel.store(false);
    slot.progress.store(-1.0f);
    slot.eventsDone.store(0);
    slot.eventsTotal.store(0);
    slot.startTime = slot.doneTime = 0.0;
    slot.renderCacheStale.store(false);
    slot.pendingRerenderEvent = -1;
    slot.job = nullptr;
    slot.started = slot.snapshotPending = false;
    slot.snapshot = nullptr;
    DropJobStoppedForQuit();
    app.buildRequest = BuildRequest();
    app.pictureReadRunning.store(false);
    app.workAreaIn = app.workAreaOut = -1.0f;
    app.toastText.clear();
    app.toastTimer = 0.0f;
    app.sidePanelTab = 0;
    app.playheadTime = 0.0f;
    app.isPlaying = false;
    app.auditionLayerIndex = -1;
    app.projectDirty = false;
    app.quitRequested = app.quitPending = false;
    app.unsavedCardOpen = 0;
    app.droppedFolders.clear();
    app.variationsRequested = false;
    app.variationResultFolder.clear();
    app.variationResultPath.clear();
    app.variationResultError.clear();
    app.variationResultAsked = 0;
    app.variationResultRepeats = 0;
    app.variationResultSounds = 0;
    app.variationResultDraws = 0;
    app.exportJob.running.store(false);
    app.exportJob.done.store(false);
    app.exportJob.progress.store(-1.0f);
    app.exportJob.onDone = nullptr;
    app.exportJob.doneTime = 0.0;
    Project& project = GetProject();
    project.events.clear();
    project.results.clear();
    project.scenes.clear();
    project.totalDuration = 30.0f;
    project.fps = 24.0f;
    AudioEngine& engine = GetAudioEngine();
    engine.playing.store(false);
    engine.blocksReady.store(false);
    engine.soloBlock.store(-1);
    engine.playhead.store(0);
    TakeBuiltEvents();
    TakeBusyJobFailure();
    SetUiClock(0.0);
}

// Events 0..count-1, one second long, one every two seconds, unlocked.
inline void MakeEvents(int count) {
    Project& project = GetProject();
    project.events.assign(static_cast<size_t>(count), Event());
    for (int i = 0; i < count; ++i) {
        project.events[static_cast<size_t>(i)].time = 2.0f * static_cast<float>(i);
        project.events[static_cast<size_t>(i)].duration = 1.0f;
    }
}

// Runs the poll until `until` holds or the bounded number of frames passes; the clock advances by `step`
// each frame. Returns whether `until` held.
inline bool PollUntil(const std::function<bool()>& until, double step = 0.1, int frames = 2000,
                      BusyPollInputs* inputs = nullptr) {
    BusyPollInputs in;
    if (inputs) in = *inputs;
    // At least `frames` polls, and on a loaded machine as many more as 30 s of real time allow: the jobs
    // run on real threads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < frames || std::chrono::steady_clock::now() < deadline; ++i) {
        if (until()) return true;
        in.now = UiClock();
        PollBusyJob(GetAppState(), in);
        SetUiClock(UiClock() + step);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return until();
}
