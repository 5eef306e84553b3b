/*
 * Drives the background job slot, the single busyJob in the shared AppState, through its life:
 * start, wait for a frozen frame, run on a worker thread, finish, release. StartBusyJob only fills
 * the slot; PollBusyJob, called once per frame, starts the worker and later frees the slot. The
 * tests play the other parts themselves: they clear snapshotPending as the renderer would, and
 * pass in the time and the Escape key. Job bodies signal their end through the done flag and watch
 * the cancel flag. Further tests cover stopping a job for a quit or a handed-over path, bodies
 * that throw, and the picture read that shares the worker thread member.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ShellTestState.h"
#include "app/AppState.h"
#include "app/BusyJobs.h"

namespace {

class BusyJobs : public ::testing::Test {
protected:
    // The slot lives in the global AppState, so it is reset on both sides of a test; a job left
    // busy would make the next StartBusyJob refuse.
    void SetUp() override { ResetShellState(); }
    void TearDown() override { ResetShellState(); }

    // The frame renderer's part: the frozen frame was captured.
    static void FrozenFrameCaptured() { GetAppState().busyJob.snapshotPending = false; }
};

// The first job is held open by the release flag, so the second start surely meets a busy slot.
TEST_F(BusyJobs, SecondStartWhileBusyChangesNothing) {
    AppState& app = GetAppState();
    std::atomic<bool> release{false};
    ASSERT_TRUE(StartBusyJob("First", [&] {
        while (!release.load()) std::this_thread::yield();
        GetAppState().busyJob.done.store(true);
    }, true, 0.25f));
    FrozenFrameCaptured();
    // Without the captured frame above, the job would stay unstarted and this wait could not see
    // started.
    PollUntil([&] { return app.busyJob.started; });

    // The capture in the refused callable holds a second reference. A count back at 1 shows that
    // no copy of the callable was kept for later.
    auto destroyedUnrun = std::make_shared<int>(0);
    bool secondRan = false;
    EXPECT_FALSE(StartBusyJob("Second", [&secondRan, destroyedUnrun] { secondRan = true; }, false, 0.9f));
    EXPECT_EQ(destroyedUnrun.use_count(), 1) << "the refused callable is destroyed";
    EXPECT_STREQ(app.busyJob.label.c_str(), "First");
    EXPECT_FLOAT_EQ(app.busyJob.progress.load(), 0.25f);
    EXPECT_TRUE(app.busyJob.modal);
    EXPECT_TRUE(app.busyJob.started);
    // The first body sets done only after this, so every check above ran while it still held the
    // slot.
    release.store(true);
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    EXPECT_FALSE(secondRan);
}

// The slot itself is free here; the running picture read alone is enough for a refusal, and the
// refused label is not written.
TEST_F(BusyJobs, RefusedWhileThePictureReadRuns) {
    AppState& app = GetAppState();
    app.pictureReadRunning.store(true);
    EXPECT_FALSE(StartBusyJob("Job", [] {}, true, -1.0f));
    EXPECT_FALSE(app.busyJob.busy.load());
    EXPECT_TRUE(app.busyJob.label.empty());
}

// 100 bytes go in and 63 stay. The job is never polled, so its body does not run.
TEST_F(BusyJobs, LabelIsCutTo63Bytes) {
    const std::string longLabel(100, 'x');
    ASSERT_TRUE(StartBusyJob(longLabel.c_str(), [] {}, false, -1.0f));
    EXPECT_EQ(GetAppState().busyJob.label.view().size(), 63u);
}

// A job that shows an overlay may not start before the frame behind that overlay is captured,
// modal or not.
TEST_F(BusyJobs, OverlayJobWaitsForItsFrozenFrame) {
    AppState& app = GetAppState();
    std::atomic<int> runs{0};
    ASSERT_TRUE(StartBusyJob("Job", [&] {
        runs.fetch_add(1);
        GetAppState().busyJob.done.store(true);
    }, false, -1.0f));
    BusyPollInputs in;
    // Several polls in a row must neither start the worker nor draw the overlay while the capture
    // is pending.
    for (int i = 0; i < 3; ++i) {
        const BusyPollResult r = PollBusyJob(app, in);
        EXPECT_FALSE(r.drawOverlay);
    }
    EXPECT_FALSE(app.busyJob.started);
    EXPECT_EQ(runs.load(), 0);
    FrozenFrameCaptured();
    // The first poll after the capture does both at once: it starts the worker and asks for the
    // overlay.
    EXPECT_TRUE(PollBusyJob(app, in).drawOverlay);
    EXPECT_TRUE(app.busyJob.started);
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    EXPECT_EQ(runs.load(), 1);
}

// A finished overlay job stays 0.8 s with its bar full; an indeterminate one never shows a bar.
TEST_F(BusyJobs, FinishedOverlayLingersWithAFullBar) {
    AppState& app = GetAppState();
    // 0 is a progress that can be drawn as a bar; a negative value marks the job as indeterminate
    // and must stay as it is at the end.
    for (const float initial : {0.0f, -1.0f}) {
        ResetShellState();
        SetUiClock(10.0);
        ASSERT_TRUE(StartBusyJob("Job", [] { GetAppState().busyJob.done.store(true); }, true, initial));
        FrozenFrameCaptured();
        BusyPollInputs in;
        in.now = 10.0;
        PollBusyJob(app, in);  // starts the worker
        // Joining here makes sure that done is set before the next poll, so the times below do not
        // depend on thread scheduling.
        app.busyJob.worker.join();
        in.now = 10.05;
        BusyPollResult r = PollBusyJob(app, in);
        EXPECT_TRUE(r.drawOverlay);
        EXPECT_FALSE(r.released);
        // The linger time counts from the poll that first sees done, not from the moment the body
        // ended.
        EXPECT_DOUBLE_EQ(app.busyJob.doneTime, 10.05);
        EXPECT_FLOAT_EQ(app.busyJob.progress.load(), initial >= 0.0f ? 1.0f : -1.0f);
        in.now = 10.84;
        r = PollBusyJob(app, in);
        EXPECT_TRUE(app.busyJob.busy.load()) << "still lingering at 0.79 s";
        EXPECT_TRUE(r.drawOverlay);
        // 10.851 - 10.05 = 0.801 s, just past the 0.8 s. This poll releases the slot, clears modal
        // and drops the callable.
        in.now = 10.851;
        r = PollBusyJob(app, in);
        EXPECT_TRUE(r.released);
        EXPECT_FALSE(r.drawOverlay);
        EXPECT_FALSE(app.busyJob.busy.load());
        EXPECT_FALSE(app.busyJob.modal);
        EXPECT_FALSE(static_cast<bool>(app.busyJob.job));
    }
}

// One row for the Escape test: the kind of job, whether its body has already set done, and whether
// Escape is expected to set cancel.
struct EscapeCase {
    bool modal;
    bool finished;
    bool cancels;
};

// BusyJobs already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BusyJobEscape : public BusyJobs, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(BusyJobEscape, EscapeCancelsOnlyARunningModalJob) {
    const EscapeCase c = GetParam();
    AppState& app = GetAppState();
    ASSERT_TRUE(StartBusyJob("Job", [] {}, c.modal, -1.0f));
    app.busyJob.done.store(c.finished);  // no worker: the poll sees the flag as the job left it
    // A pending capture keeps the poll from starting the empty body, so the flags stay as set
    // here.
    app.busyJob.snapshotPending = true;
    BusyPollInputs in;
    in.escapePressed = true;
    in.now = 1.0;
    PollBusyJob(app, in);
    EXPECT_EQ(app.busyJob.cancel.load(), c.cancels);
}

// Only the running modal job is cancelled. A job that is not modal ignores Escape, and so does a
// modal one that has finished.
INSTANTIATE_TEST_SUITE_P(Cases, BusyJobEscape,
                         ::testing::Values(EscapeCase{true, false, true}, EscapeCase{false, false, false},
                                           EscapeCase{true, true, false}));

// A quit during an overlay job that is not modal stops the job at once (its body runs until it sees the
// cancel) and frees the window for the quit; a quit that does not happen starts the job again.
TEST_F(BusyJobs, AQuitStopsARunningOverlayJobThatIsNotModalAndADeclinedOneStartsItAgain) {
    AppState& app = GetAppState();
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // The body counts its starts and its stops, and leaves its loop only on cancel, so a stop and
    // a restart can both be told from the counters.
    auto body = [&] {
        starts.fetch_add(1);
        while (!GetAppState().busyJob.cancel.load()) std::this_thread::yield();
        stops.fetch_add(1);
        GetAppState().busyJob.done.store(true);
    };
    ASSERT_TRUE(StartBusyJob("Loading audio", body, false, -1.0f));
    FrozenFrameCaptured();
    BusyPollInputs in;
    ASSERT_TRUE(PollBusyJob(app, in).drawOverlay);
    ASSERT_TRUE(PollUntil([&] { return starts.load() == 1; }));

    EXPECT_FALSE(StopJobForQuit(app)) << "no quit asked for";
    app.quitRequested = true;
    ASSERT_TRUE(StopJobForQuit(app));
    // No polling comes between the stop and this check: StopJobForQuit has to wait for the worker
    // before it returns.
    EXPECT_EQ(stops.load(), 1) << "the worker was joined";
    EXPECT_FALSE(app.busyJob.busy.load());
    EXPECT_FALSE(app.busyJob.worker.joinable());
    // The flag must be cleared again, or the restarted body would leave its loop at once.
    EXPECT_FALSE(app.busyJob.cancel.load());
    EXPECT_TRUE(app.quitRequested) << "left for the frame to serve";

    // While the quit is asked for or its question is open, the job stays stopped.
    ResumeJobStoppedForQuit(app);
    app.quitRequested = false;
    app.unsavedCardOpen = 1;
    app.quitPending = true;
    ResumeJobStoppedForQuit(app);
    // The question is closed but quitPending is still set; that alone must hold the job back.
    app.unsavedCardOpen = 0;
    ResumeJobStoppedForQuit(app);
    EXPECT_FALSE(app.busyJob.busy.load());
    // Declined: the same job starts again from its beginning, under its label, not modal.
    app.quitPending = false;
    ResumeJobStoppedForQuit(app);
    ASSERT_TRUE(app.busyJob.busy.load());
    EXPECT_STREQ(app.busyJob.label.c_str(), "Loading audio");
    EXPECT_FALSE(app.busyJob.modal);
    // A restarted job goes through the whole start again, including the wait for a new frozen
    // frame.
    FrozenFrameCaptured();
    ASSERT_TRUE(PollBusyJob(app, in).drawOverlay);
    ASSERT_TRUE(PollUntil([&] { return starts.load() == 2; }));
    app.busyJob.cancel.store(true);
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    // Started once only.
    ResumeJobStoppedForQuit(app);
    // The restart used up the remembered job, so one that has since ended does not come back.
    EXPECT_FALSE(app.busyJob.busy.load());
    EXPECT_EQ(starts.load(), 2);
}

// A project path handed over by another start stops a running overlay job that is not modal as a quit
// does. The job starts again only once no path waits and no question is open, and not at all once the
// open it gave way to replaced the session (DropJobStoppedForQuit).
TEST_F(BusyJobs, AHandedOverPathStopsARunningOverlayJobUntilItsOpenReplacesTheSession) {
    AppState& app = GetAppState();
    std::atomic<int> starts{0};
    auto body = [&] {
        starts.fetch_add(1);
        while (!GetAppState().busyJob.cancel.load()) std::this_thread::yield();
        GetAppState().busyJob.done.store(true);
    };
    BusyPollInputs in;
    // Both outcomes of the open are played from a fresh state: declined, and gone through.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "the open replaced the session" : "the open did not happen");
        ResetShellState();
        starts.store(0);
        ASSERT_TRUE(StartBusyJob("Loading audio", body, false, -1.0f));
        FrozenFrameCaptured();
        ASSERT_TRUE(PollBusyJob(app, in).drawOverlay);
        ASSERT_TRUE(PollUntil([&] { return starts.load() == 1; }));
        EXPECT_FALSE(StopJobForHandOver(app)) << "no path handed over";
        app.pendingProjectPath = "/w/Reel.qvproj";
        ASSERT_TRUE(StopJobForHandOver(app));
        EXPECT_FALSE(app.busyJob.busy.load());
        EXPECT_FALSE(app.busyJob.worker.joinable()) << "the worker was joined";
        ResumeJobStoppedForQuit(app);
        EXPECT_FALSE(app.busyJob.busy.load()) << "the path still waits";
        // The frame took the path; its question is open.
        app.pendingProjectPath.clear();
        app.unsavedCardOpen = 1;
        ResumeJobStoppedForQuit(app);
        EXPECT_FALSE(app.busyJob.busy.load());
        app.unsavedCardOpen = 0;
        // Forgets the stopped job, so the resume below finds nothing to start.
        if (replaced) DropJobStoppedForQuit();
        ResumeJobStoppedForQuit(app);
        EXPECT_EQ(app.busyJob.busy.load(), !replaced);
        if (!replaced) {
            FrozenFrameCaptured();
            ASSERT_TRUE(PollBusyJob(app, in).drawOverlay);
            ASSERT_TRUE(PollUntil([&] { return starts.load() == 2; })) << "started again from its beginning";
            app.busyJob.cancel.store(true);
            ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
        }
    }
    // A modal job keeps running: the path waits for its end.
    ResetShellState();
    ASSERT_TRUE(StartBusyJob("Build", body, true, -1.0f));
    FrozenFrameCaptured();
    // This poll starts the modal job's worker, so the refusal below is about a running job.
    PollBusyJob(app, in);
    app.pendingProjectPath = "/w/Reel.qvproj";
    EXPECT_FALSE(StopJobForHandOver(app));
    EXPECT_TRUE(app.busyJob.busy.load());
    app.pendingProjectPath.clear();
    app.busyJob.cancel.store(true);
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
}

// A modal job (Cancel and Escape stop it) and a live one (the frame serves the quit beside it) run on.
TEST_F(BusyJobs, AQuitLeavesModalAndLiveJobsRunning) {
    AppState& app = GetAppState();
    for (const bool live : {false, true}) {
        ResetShellState();
        ASSERT_TRUE(StartBusyJob("Job", [] {
            while (!GetAppState().busyJob.cancel.load()) std::this_thread::yield();
            GetAppState().busyJob.done.store(true);
        }, !live, -1.0f));
        // The flag is set after the start and before the first poll. The live job is started as
        // not modal, so this flag alone keeps the quit from stopping it.
        app.busyJob.liveOnTimeline = live;
        FrozenFrameCaptured();
        PollBusyJob(app, BusyPollInputs{});
        ASSERT_TRUE(app.busyJob.started);
        app.quitRequested = true;
        EXPECT_FALSE(StopJobForQuit(app)) << (live ? "live" : "modal");
        EXPECT_TRUE(app.busyJob.busy.load());
        EXPECT_FALSE(app.busyJob.cancel.load());
        app.quitRequested = false;
        app.busyJob.cancel.store(true);
        ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    }
}

// The body throws before it could set done, so the slot can only become free if the exception is
// caught on the worker and handed on to the poll.
TEST_F(BusyJobs, ThrowingJobBodyIsReportedAndReleasesTheSlot) {
    AppState& app = GetAppState();
    for (const bool live : {true, false}) {
        ResetShellState();
        ASSERT_TRUE(StartBusyJob("Job", [] { throw std::runtime_error("disk on fire"); }, true, -1.0f));
        app.busyJob.liveOnTimeline = live;
        FrozenFrameCaptured();
        ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); })) << (live ? "live" : "overlay");
        EXPECT_FALSE(app.busyJob.worker.joinable());
        // The text of the exception is carried into the toast behind a fixed prefix.
        EXPECT_EQ(app.toastText, "Job failed: disk on fire");
        EXPECT_GT(app.toastTimer, 0.0f);
        // The slot takes the next job.
        EXPECT_TRUE(StartBusyJob("Next", [] { GetAppState().busyJob.done.store(true); }, false, -1.0f));
    }
}

// An int has no message to show, so the toast falls back to a fixed text. No frame capture is
// reported here: a live job runs without one.
TEST_F(BusyJobs, BodyThatThrowsSomethingElseAlsoEndsTheJob) {
    AppState& app = GetAppState();
    ASSERT_TRUE(StartBusyJob("Job", [] { throw 42; }, false, -1.0f));
    app.busyJob.liveOnTimeline = true;
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    EXPECT_EQ(app.toastText, "Job failed: unknown error");
}

TEST_F(BusyJobs, PictureReadThreadIsJoinedOnceTheReadEnds) {
    AppState& app = GetAppState();
    app.pictureReadRunning.store(true);
    app.busyJob.worker = ParkedThread(BusyJobThreads(), [] {});
    // Called while the read still runs, this must leave the thread alone; a join here would hold
    // up the caller until the read ended.
    JoinFinishedPictureRead(app);
    EXPECT_TRUE(app.busyJob.worker.joinable()) << "the read still runs";
    app.pictureReadRunning.store(false);
    JoinFinishedPictureRead(app);
    EXPECT_FALSE(app.busyJob.worker.joinable());
}

// Nothing shows at 0.1 s, half at 0.35 s and all at 1 s, which fits a hold of 0.2 s followed by a
// ramp of 0.3 s. A job shorter than the hold shows no overlay at all.
TEST(BusyOverlayFadeTest, FadesInAfterAFifthOfASecond) {
    BusyJob job;
    job.startTime = 5.0;
    EXPECT_FLOAT_EQ(BusyOverlayFade(job, 5.1), 0.0f);
    EXPECT_FLOAT_EQ(BusyOverlayFade(job, 5.35), 0.5f);
    EXPECT_FLOAT_EQ(BusyOverlayFade(job, 6.0), 1.0f);
}

}  // namespace
