#include "picture/PictureRead.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "picture/TraceDetection.h"
#include "picture/TraceDumps.h"
#include "picture/TraceFeatures.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoSampling.h"

namespace {

// What the worker needs of the project and the player, taken down by the start sequence on the
// user-interface thread so that the worker never reads fields the user interface may change meanwhile.
struct ReadSource {
    std::string videoPath;
    std::string projectPath;
    TraceDumpMeta meta;
    TraceReadParams params;
};
ReadSource gSource;

// The read itself; ReadPictureThread catches what it throws.
void ReadPictures(AppState& app, float rate);

}  // namespace

PictureReader PictureReaderOf(AppState& app) {
    return PictureReader{app.pictureReadFrames, app.traceResult, app.traceModel, app.pictureReadPrevious,
                         app.traceResultMutex, &app.busyJob.cancel};
}

TraceReadParams PictureReadParamsOf(const AppState& app) {
    TraceReadParams params;
    params.sensitivity = app.pictureReadParams[0];
    params.minEventGap = app.pictureReadParams[1];
    params.adaptiveWindowSec = app.pictureReadParams[2];
    return params;
}

std::string TraceDumpBase(const std::string& projectPath, const std::string& videoPath) {
    const std::string folder = TraceDumpFolder(projectPath.empty() ? videoPath : projectPath);
    return folder + "/" + TraceDumpStem(videoPath) + "_trace";
}

bool TraceResultValid(const AppState& app) {
    // The running flag first: its clearing publishes the result.
    return !app.pictureReadRunning.load(std::memory_order_acquire) && app.traceResult.valid != 0;
}

bool StartPictureRead(AppState& app, const VideoPlayer& player, const Project& project) {
    if (!player.loaded || app.pictureReadRunning.load(std::memory_order_acquire) || app.busyJob.busy.load()) {
        return false;
    }
    // A finished read or job leaves its thread until the frame joins it; the slot must be empty.
    JoinWorkerThread(app);

    app.busyJob.progress.store(0.0f);
    app.busyJob.cancel.store(false);
    app.pictureReadRunning.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(app.traceResultMutex);
        ResetTraceResult(app.traceResult);
        app.traceResult.durationSec = player.durationSec;
        app.traceResult.analysisFps = kPictureReadRate;
        app.traceResult.frames.assign(static_cast<size_t>(PictureReadInitialFrames(player.durationSec)), TraceFrame{});
    }
    app.pictureReadFrames.store(0, std::memory_order_release);
    ClearTracePreviousFrame(app.pictureReadPrevious);

    gSource.videoPath = app.videoPath;
    gSource.projectPath = app.projectPath;
    gSource.meta = TraceDumpMeta{};
    gSource.meta.videoPath = app.videoPath;
    gSource.meta.appVersion = ProjectSavedByText();
    gSource.meta.sourceFps = project.fps > 0.0f ? project.fps : 25.0f;
    gSource.meta.tcStartSec = static_cast<float>(project.startTC + static_cast<double>(player.startOffset));
    gSource.meta.width = player.width;
    gSource.meta.height = player.height;
    gSource.params = PictureReadParamsOf(app);

    try {
        app.busyJob.worker = ParkedThread(BusyJobThreads(), [] { PictureReadThreadEntry(kPictureReadRate); });
    } catch (const std::exception& error) {
        // No thread for the read: it ends here, with no result and the reason, instead of running for ever.
        std::printf("[Trace] the picture read could not start its thread: %s\n", error.what());
        std::fflush(stdout);
        {
            std::lock_guard<std::mutex> lock(app.traceResultMutex);
            ResetTraceResult(app.traceResult);
        }
        app.pictureReadRunning.store(false, std::memory_order_release);
        app.ShowToast("The picture read could not start: " + std::string(error.what()), 6.0f, ToastKind::Error);
        return false;
    }
    return true;
}

void PictureReadThreadEntry(float rate) { ReadPictureThread(rate); }

int32_t PictureReadInitialFrames(float durationSec) {
    const float pictures = kPictureReadRate * durationSec;
    if (!(pictures > 0.0f)) return 2;
    return pictures < static_cast<float>(kPictureReadInitialFramesMax - 2) ? 2 + static_cast<int32_t>(pictures)
                                                                           : kPictureReadInitialFramesMax;
}

void PictureReadFrameCallback(int32_t index, float time, const uint8_t* rgba, int32_t width, int32_t height,
                              void* user) {
    auto* context = static_cast<PictureReadContext*>(user);
    std::vector<TraceFrame>& frames = context->reader->result.frames;
    if (index >= 0 && static_cast<size_t>(index) >= frames.size()) {
        // More pictures than the start made room for: the list grows with what is decoded, under the result
        // mutex, since the timeline copies the frames read so far under it. Without the memory the picture
        // is left out, as the measurement leaves out an index past the list.
        std::lock_guard<std::mutex> lock(context->reader->resultMutex);
        try {
            frames.resize(std::max(static_cast<size_t>(index) + 2, 2 * frames.size()));
        } catch (const std::bad_alloc&) {
            std::printf("[Trace] no memory for picture %d of the read\n", index);
        }
    }
    AnalyzeTraceFrame(*context->reader, index, time, rgba, width, height);
}

float PictureReadProgressCallback(float fraction, void* user) {
    auto* context = static_cast<PictureReadContext*>(user);
    context->app->busyJob.progress.store(fraction);
    return context->app->busyJob.cancel.load(std::memory_order_acquire) ? -1.0f : fraction;
}

void ReadPictureThread(float rate) {
    AppState& app = GetAppState();
    try {
        ReadPictures(app, rate);
    } catch (const std::exception& error) {
        // A read that cannot get its memory (or a thread of the decoder's) ends with no result and says
        // why; the flag below is cleared in every case, so the read never stays running.
        std::printf("[Trace] the picture read failed: %s\n", error.what());
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(app.traceResultMutex);
        app.traceResult.valid = 0;
    }
    app.pictureReadRunning.store(false, std::memory_order_release);
}

namespace {

void ReadPictures(AppState& app, float rate) {
    // A read killed while it wrote its dumps left their temporaries beside them (beside the user's video
    // while the project is unsaved): they go before this read, whether or not it gets as far as the dumps.
    if (!gSource.videoPath.empty()) SweepTraceDumpTemporaries(TraceDumpBase(gSource.projectPath, gSource.videoPath));
    PictureReader reader = PictureReaderOf(app);
    PictureReadContext context{&app, &reader};
    SampleVideoFrames(GetVideoPlayer(), rate, kPictureReadWidth, &PictureReadFrameCallback, &context,
                      &PictureReadProgressCallback, &context);
    if (!reader.Cancelled()) {
        DetectTraceEvents(reader, gSource.params);
        // The dumps only for a finished detection that no cancel overtook.
        if (!reader.Cancelled() && !gSource.videoPath.empty()) {
            WriteTraceDumps(TraceDumpBase(gSource.projectPath, gSource.videoPath), app.traceResult, gSource.params,
                            gSource.meta);
        }
    }
}

}  // namespace

void CancelPictureRead(AppState& app) {
    if (app.pictureReadRunning.load(std::memory_order_acquire)) {
        app.busyJob.cancel.store(true, std::memory_order_release);
        while (app.pictureReadRunning.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // A busy job in the slot is not ours to wait for: it may run until its own cancel, and its poll or
    // AbandonBusyJob joins it.
    if (!app.busyJob.busy.load()) {
        JoinWorkerThread(app);
        app.busyJob.cancel.store(false);
    }
    std::lock_guard<std::mutex> lock(app.traceResultMutex);
    ResetTraceResult(app.traceResult);
}
