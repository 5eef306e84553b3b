/*
 * Checks the steps that run once per frame: the playback clock, loading a chosen video, scene
 * links, dropped folders and toasts. Most tests set fields on the global objects behind
 * GetAppState, GetProject, GetAudioEngine, GetVideoPlayer and GetLibraryManager, call one step as
 * a frame would, and read the same fields back. Because that state outlives a test, the fixture
 * resets it on both sides of each one. Messages to the user are checked through the toast fields
 * of AppState, which several steps write and a later toast overwrites.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "ShellTestState.h"
#include "app/AppState.h"
#include "app/FrameSteps.h"
#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "library/ScanSkips.h"
#include "model/Project.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"
#include "tests/picture/VideoClips.h"

namespace {

// Resets before a test as well as after it: the first gives a known start whatever ran earlier,
// the second runs even when an ASSERT ends the test early.
class FrameSteps : public ::testing::Test {
protected:
    void SetUp() override {
        ResetShellState();
        // Assigning a new player drops the decoder, path and timing fields an earlier test may
        // have left in the global one.
        GetVideoPlayer() = VideoPlayer();
    }
    void TearDown() override {
        ResetShellState();
        GetVideoPlayer() = VideoPlayer();
        // Only TearDown empties this queue, so a test that counts its entries clears it first.
        GetLibraryManager().pendingFolders.clear();
    }
};

// Four frames of 0.25 s against a project of 1.0 s. All these values are exact in binary, so the
// fourth frame lands on the end itself, which shows that reaching the end is enough to stop.
TEST_F(FrameSteps, PlaybackStopsAndRewindsAtTheProjectEnd) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    project.totalDuration = 1.0f;
    app.isPlaying = true;
    engine.playing.store(true);
    PlaybackClockInputs in;
    in.deltaTime = 0.25f;
    RunPlaybackClock(app, project, engine, GetVideoPlayer(), in);
    EXPECT_FLOAT_EQ(app.playheadTime, 0.25f) << "without ready blocks the frame time moves the playhead";
    for (int i = 0; i < 2; ++i) RunPlaybackClock(app, project, engine, GetVideoPlayer(), in);
    EXPECT_FLOAT_EQ(app.playheadTime, 0.75f);
    EXPECT_TRUE(app.isPlaying);
    // 0.75 + 0.25 = 1.0 meets the end. The clock then resets both sides together: the app's
    // playhead and flag, and the engine's flag and sample position.
    RunPlaybackClock(app, project, engine, GetVideoPlayer(), in);
    EXPECT_FLOAT_EQ(app.playheadTime, 0.0f);
    EXPECT_FALSE(app.isPlaying);
    EXPECT_FALSE(engine.playing.load());
    EXPECT_EQ(engine.playhead.load(), 0);
}

// Here the engine leads: the clock turns its sample position into seconds, so at 48000 Hz sample
// 192000 gives 4.0 s. The next frame jumps from 4 s to 12 s in a project of 10 s, so the end must
// be noticed when it is passed over, not just when it is hit.
TEST_F(FrameSteps, EngineAudioBeyondTheEndStillStopsPlayback) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    project.totalDuration = 10.0f;
    app.isPlaying = true;
    engine.blocksReady.store(true);
    engine.playing.store(true);
    // The rate is widened before the multiplication, so the sample count is computed in 64 bits.
    engine.playhead.store(static_cast<int64_t>(engine.sampleRate.load()) * 4);
    PlaybackClockInputs in;
    in.deltaTime = 0.016f;
    RunPlaybackClock(app, project, engine, GetVideoPlayer(), in);
    EXPECT_FLOAT_EQ(app.playheadTime, 4.0f) << "the engine's position drives the playhead";
    engine.playhead.store(static_cast<int64_t>(engine.sampleRate.load()) * 12);
    RunPlaybackClock(app, project, engine, GetVideoPlayer(), in);
    EXPECT_FALSE(app.isPlaying);
    EXPECT_FLOAT_EQ(app.playheadTime, 0.0f);
    EXPECT_EQ(engine.playhead.load(), 0);
}

// Without an output stream nothing advances the engine: the playhead runs by the frame time whether the
// blocks are ready or a build has them (one behaviour), and the engine waits at the playhead, to play on
// from there when an output opens. With an output the engine's position drives it once blocks are ready.
TEST_F(FrameSteps, WithoutAnOutputThePlayheadRunsByTheFrameTime) {
    // Covers the four combinations of output and ready blocks. Only the first lets the engine move
    // the playhead; the others add the frame time, 1.0 + 0.25 = 1.25 s. The engine is moved to the
    // playhead only when its blocks are ready and no output runs; while a build has the blocks it
    // stays at 4.0 s.
    const struct {
        const char* what;
        bool outputRuns;
        bool blocksReady;
        float playhead;        // after one frame of 0.25 s from 1.0 s with the engine at 4.0 s
        double enginePosition;  // seconds
    } cases[] = {
        {"output, blocks ready", true, true, 4.0f, 4.0},
        {"output, a build has the blocks", true, false, 1.25f, 4.0},
        {"no output, blocks ready", false, true, 1.25f, 1.25},
        {"no output, a build has the blocks", false, false, 1.25f, 4.0},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so each row needs its own reset to keep the previous
        // row's playhead and flags out.
        ResetShellState();
        AppState& app = GetAppState();
        Project& project = GetProject();
        AudioEngine& engine = GetAudioEngine();
        project.totalDuration = 10.0f;
        app.isPlaying = true;
        app.playheadTime = 1.0f;
        engine.blocksReady.store(c.blocksReady);
        engine.playing.store(true);
        const int64_t rate = engine.sampleRate.load();
        engine.playhead.store(rate * 4);
        PlaybackClockInputs in;
        in.deltaTime = 0.25f;
        in.outputRuns = c.outputRuns;
        RunPlaybackClock(app, project, engine, GetVideoPlayer(), in);
        EXPECT_FLOAT_EQ(app.playheadTime, c.playhead) << c.what;
        // Compares in samples: at 48000 Hz, 1.25 s is sample 60000 and 4.0 s is sample 192000.
        EXPECT_EQ(engine.playhead.load(), static_cast<int64_t>(c.enginePosition * static_cast<double>(rate))) << c.what;
        EXPECT_TRUE(app.isPlaying) << c.what;
    }
}

// With playback stopped the direction turns round: the app's playhead sets the engine's position,
// so 2.5 s at 48000 Hz puts the engine at sample 120000.
TEST_F(FrameSteps, StoppedClockKeepsTheEngineAtThePlayhead) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    engine.blocksReady.store(true);
    app.playheadTime = 2.5f;
    RunPlaybackClock(app, GetProject(), engine, GetVideoPlayer(), PlaybackClockInputs{});
    EXPECT_EQ(engine.playhead.load(), static_cast<int64_t>(2.5 * engine.sampleRate.load()));
}

// Index 0 is a real layer and block, so "none" is -1 on both sides. Nothing starts playback here,
// so a single stopped frame has to clear the app's index and the engine's solo together; clearing
// one alone would leave them disagreeing.
TEST_F(FrameSteps, AuditionEndsWhenPlaybackStops) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    app.auditionLayerIndex = 0;
    engine.soloBlock.store(0);
    RunPlaybackClock(app, GetProject(), engine, GetVideoPlayer(), PlaybackClockInputs{});
    EXPECT_EQ(app.auditionLayerIndex, -1);
    EXPECT_EQ(engine.soloBlock.load(), -1);
}

// A rate is usable when it is finite and above zero. NaN compares false with everything and
// infinity is greater than zero, so a plain sign test would not sort out both; infinity would also
// give a step of 0 s.
TEST_F(FrameSteps, UsableFrameRates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float fps;
        bool usable;
    } cases[] = {{24.0f, true}, {29.97f, true}, {0.0f, false}, {-25.0f, false}, {nan, false}, {inf, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(VideoFrameRateUsable(c.fps), c.usable) << c.fps;
        // The second argument is the rate to fall back on: a bad rate here gives 1/25 = 0.04 s.
        const float step = FrameDurationSeconds(c.fps, 25.0f);
        EXPECT_TRUE(std::isfinite(step) && step > 0.0f) << c.fps;
        EXPECT_FLOAT_EQ(step, c.usable ? 1.0f / c.fps : 1.0f / 25.0f) << c.fps;
    }
    // When the fallback is unusable too, the step is 1/24 s, so callers get a finite, positive
    // duration even from two bad rates.
    EXPECT_FLOAT_EQ(FrameDurationSeconds(0.0f, nan), 1.0f / 24.0f);
}

// The project's length only grows: it becomes offset plus duration when that is longer, so 2 + 60
// = 62 replaces 30, while 10 leaves 30 alone. Length and rate are judged separately, and a change
// to either one marks the project dirty. The rows rely on the reset giving a project of 30 s at 24
// fps.
TEST_F(FrameSteps, LoadedVideoGivesItsLengthAndUsableRateAndMarksTheProject) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float duration;
        float offset;
        float fps;
        float total;
        float projectFps;
        bool dirty;
    } cases[] = {
        {60.0f, 2.0f, 25.0f, 62.0f, 25.0f, true},  // longer and another rate
        {10.0f, 0.0f, 24.0f, 30.0f, 24.0f, false}, // shorter, same rate: nothing changes
        {10.0f, 0.0f, 0.0f, 30.0f, 24.0f, false},  // a rate of 0 is not taken
        {40.0f, 0.0f, nan, 40.0f, 24.0f, true},    // nor a NaN rate; the length still is
        {nan, 0.0f, 30.0f, 30.0f, 30.0f, true},    // an unknown length keeps the project's
    };
    for (const auto& c : cases) {
        ResetShellState();
        // A local player with its fields filled in by hand, so no file is opened and the rows
        // check only how the values are carried over.
        VideoPlayer player;
        player.loaded = 1;
        player.durationSec = c.duration;
        player.startOffset = c.offset;
        player.fps = c.fps;
        ApplyLoadedVideoToProject(GetAppState(), GetProject(), player);
        EXPECT_FLOAT_EQ(GetProject().totalDuration, c.total);
        EXPECT_FLOAT_EQ(GetProject().fps, c.projectFps);
        EXPECT_EQ(GetAppState().projectDirty, c.dirty);
    }
}

// droppedVideoPath is the request and videoPath the result. The request is used up even when
// loading fails, otherwise the next call would try the same file and raise the toast again.
TEST_F(FrameSteps, UndecodableVideoShowsTheToastAndLeavesNoPath) {
    AppState& app = GetAppState();
    app.droppedVideoPath = "/nonexistent/clip.mp4";
    LoadChosenVideo(app, GetProject(), GetVideoPlayer(), GetAudioEngine());
    EXPECT_TRUE(app.droppedVideoPath.empty());
    EXPECT_TRUE(app.videoPath.empty());
    // The escape bytes are the UTF-8 form of an em dash. A hex escape swallows every hex digit
    // after it, so the space that follows also ends it. The toast gives the file name without its
    // folder.
    EXPECT_EQ(app.toastText, "Couldn't open clip.mp4 \xE2\x80\x94 unreadable.");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_FLOAT_EQ(app.toastTimer, 8.0f);
    EXPECT_FALSE(GetVideoPlayer().loaded);
}

// Fails the way the std::thread constructor does when the system cannot start a thread: it throws
// std::system_error with this code and never runs the function it is given.
std::thread RefuseThread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// A chosen video whose sound thread the system refuses is not loaded: the toast says why, and the video,
// its path and the project's length and rate stay as they were.
TEST_F(FrameSteps, AChosenVideoWithoutASoundThreadLeavesTheLoadedOne) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    VideoPlayer& player = GetVideoPlayer();
    const std::string first = CounterClip("counter-first.mp4", 10, 3.0, 10);
    const std::string second = CounterClip("counter-second.mp4", 25, 5.0, 25);
    app.droppedVideoPath = first;
    LoadChosenVideo(app, project, player, GetAudioEngine());
    // Everything below compares against the first video, so the test stops here if that one did
    // not load.
    ASSERT_EQ(app.videoPath, first);
    // Taken after the first load, so these already include what that video gave the project.
    const float total = project.totalDuration;
    const float fps = project.fps;
    const VideoDecoderState* decoder = player.decoder.get();

    // Installed only now, because the first clip had to load with a working thread.
    SetVideoThreadStart(&RefuseThread);
    app.droppedVideoPath = second;
    LoadChosenVideo(app, project, player, GetAudioEngine());
    // Taken back right after the one load that is meant to fail, so later loads are not refused as
    // well.
    SetVideoThreadStart(nullptr);
    EXPECT_EQ(app.toastText, "Couldn't open counter-second.mp4 \xE2\x80\x94 no thread for its sound.");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_EQ(app.videoPath, first);
    // The same decoder object shows that the first video was left in place, not closed and opened
    // again.
    EXPECT_EQ(player.decoder.get(), decoder);
    EXPECT_FLOAT_EQ(player.fps, 10.0f);
    EXPECT_NEAR(player.durationSec, 3.0f, 0.01f);
    EXPECT_FLOAT_EQ(project.totalDuration, total);
    EXPECT_FLOAT_EQ(project.fps, fps);
    CloseVideo(player);
}

// The footer says once that the video can no longer be read when its file is cut short while it plays.
TEST_F(FrameSteps, AVideoCutShortWhilePlayingIsToldOnceInTheFooter) {
    AppState& app = GetAppState();
    VideoPlayer& player = GetVideoPlayer();
    // The clip's bytes are written to a file of the test's own, because the file is cut short
    // later and the source clip must stay whole.
    std::ifstream in(NoiseClip(), std::ios::binary);
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = ClipFolder().Write("reel.mp4", bytes);
    app.droppedVideoPath = path;
    LoadChosenVideo(app, GetProject(), player, GetAudioEngine());
    ASSERT_EQ(app.videoPath, path);
    // Loading may have left a toast; clearing it means any text seen later comes from
    // ReportUnreadableVideo.
    app.toastText.clear();
    PlayVideo(player);
    ReportUnreadableVideo(app, player);
    EXPECT_TRUE(app.toastText.empty());
    std::filesystem::resize_file(path, bytes.size() / 3);
    // A seek past the cut meets it.
    SeekVideo(player, 5.9f);
    // A pendingTarget of zero or more means the seek is still under way. TickVideo is called until
    // it settles, with a limit of 2000 rounds so that a seek that never ends cannot hang the test.
    for (int i = 0; i < 2000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    ReportUnreadableVideo(app, player);
    EXPECT_EQ(app.toastText, "The video reel.mp4 can no longer be read");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_FLOAT_EQ(app.toastTimer, 8.0f);
    // Emptied so that a second report would show, even with the same wording.
    app.toastText.clear();
    SeekVideo(player, 1.5f);
    for (int i = 0; i < 2000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    ReportUnreadableVideo(app, player);
    EXPECT_TRUE(app.toastText.empty()) << "said once";
    CloseVideo(player);
}

// The wording has three parts: "open" or "decode" by the kind of error, "the project's video" when
// the flag is set, and the reason. Only an unsupported codec and damage say "decode" and add the
// advice about a proxy; the codec's name appears in brackets.
TEST_F(FrameSteps, TheVideoToastNamesTheFileAndTheReason) {
    const auto failure = [](VideoOpenError error, const char* codec = "") {
        VideoOpenFailure f;
        f.error = error;
        f.codec = codec;
        return f;
    };
    const std::string dash = " \xE2\x80\x94 ";
    const struct {
        VideoOpenFailure failure;
        bool project;
        std::string text;
    } cases[] = {
        {failure(VideoOpenError::NotVideo), false, "Couldn't open notes.mp4" + dash + "not a video."},
        {failure(VideoOpenError::Empty), false, "Couldn't open notes.mp4" + dash + "empty."},
        {failure(VideoOpenError::NoVideoStream), true, "Couldn't open the project's video notes.mp4" + dash + "no video stream."},
        {failure(VideoOpenError::UnsupportedCodec, "prores"), false,
         "Couldn't decode notes.mp4" + dash + "unsupported codec (prores); use an H.264 .mp4 proxy."},
        {failure(VideoOpenError::Damaged), true,
         "Couldn't decode the project's video notes.mp4" + dash + "damaged; use an H.264 .mp4 proxy."},
        {failure(VideoOpenError::NoThread), false, "Couldn't open notes.mp4" + dash + "no thread for its sound."},
        {failure(VideoOpenError::NoDecoderThread), false,
         "Couldn't open notes.mp4" + dash + "no thread for its picture decoder."},
        {failure(VideoOpenError::NoMemory), true, "Couldn't open the project's video notes.mp4" + dash + "out of memory."},
    };
    for (const auto& c : cases) {
        // The folder contains a space and must not appear: only the last part of the path is
        // shown.
        EXPECT_EQ(VideoOpenToastText("/films/reel 1/notes.mp4", c.failure, c.project), c.text);
    }
    // A name with control bytes is shown printable.
    EXPECT_EQ(VideoOpenToastText("/films/a\nb.mp4", failure(VideoOpenError::NotVideo), false).find('\n'), std::string::npos);
}

// A linked event takes its scene's span: time 3.0 and duration 7.5 - 3.0 = 4.5, with its sync
// offset set to zero. With one scene left, link 1 is out of range, so it becomes -1 and that event
// keeps its own time.
TEST_F(FrameSteps, SceneLinkedEventsFollowAndLoseDeletedScenes) {
    Project& project = GetProject();
    MakeEvents(2);
    project.scenes.resize(1);
    project.scenes[0].inTime = 3.0f;
    project.scenes[0].outTime = 7.5f;
    project.events[0].sceneLink = 0;
    project.events[0].syncOffset = 0.4f;
    project.events[1].sceneLink = 1;  // its scene was deleted
    project.events[1].time = 9.0f;
    FollowSceneLinks(project);
    EXPECT_FLOAT_EQ(project.events[0].time, 3.0f);
    EXPECT_FLOAT_EQ(project.events[0].duration, 4.5f);
    EXPECT_FLOAT_EQ(project.events[0].syncOffset, 0.0f);
    EXPECT_EQ(project.events[1].sceneLink, -1);
    EXPECT_FLOAT_EQ(project.events[1].time, 9.0f);
}

// A job holding the project's lists (a rebuild writing its layers back) never stalls the frame: the
// links wait for a frame that gets the lock.
TEST_F(FrameSteps, SceneLinksWaitWhileAJobHoldsTheProject) {
    Project& project = GetProject();
    MakeEvents(1);
    project.scenes.resize(1);
    project.scenes[0].inTime = 2.0f;
    project.scenes[0].outTime = 4.0f;
    project.events[0].sceneLink = 0;
    project.events[0].time = 8.0f;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The lock has to be held by another thread: the mutex is recursive, so its owner could take
    // it again and the step would never find it busy.
    std::thread job([&] {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        held.store(true);
        while (!release.load()) std::this_thread::yield();
    });
    while (!held.load()) std::this_thread::yield();
    // Runs on a thread of its own so that a step that blocks shows up as a timeout instead of
    // hanging the test.
    auto frame = std::async(std::launch::async, [&] { FollowSceneLinks(project); });
    const bool returned = frame.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Release and join come before the assertion. A failing ASSERT returns at once, and destroying
    // a thread that is still joinable ends the program; a blocked step also needs the lock freed
    // before it can finish.
    release.store(true);
    job.join();
    frame.wait();
    ASSERT_TRUE(returned) << "the frame waited for the job";
    // Still the event's own time, so the step returned without touching it. The next call finds
    // the lock free and moves it to the scene's start at 2.0.
    EXPECT_FLOAT_EQ(project.events[0].time, 8.0f);
    FollowSceneLinks(project);
    EXPECT_FLOAT_EQ(project.events[0].time, 2.0f);
}

// The hand-over returns how many folders it moved, adds them to the library's queue in the order
// they were dropped and empties the app's list. An empty list returns 0 and leaves the current
// toast alone.
TEST_F(FrameSteps, DroppedFoldersNoPanelTookAreQueuedForTheLibrary) {
    AppState& app = GetAppState();
    LibraryManager& library = GetLibraryManager();
    library.pendingFolders.clear();
    app.sidePanelTab = 3;
    app.droppedFolders = {"/sounds/doors", "/sounds/rain"};
    EXPECT_EQ(HandOverDroppedFolders(app, library), 2);
    EXPECT_TRUE(app.droppedFolders.empty());
    ASSERT_EQ(library.pendingFolders.size(), 2u);
    EXPECT_EQ(library.pendingFolders[0].folder, "/sounds/doors");
    EXPECT_EQ(library.pendingFolders[1].folder, "/sounds/rain");
    EXPECT_EQ(app.toastText, "Adding 2 folders to the library");
    app.droppedFolders = {"/sounds/wind"};
    HandOverDroppedFolders(app, library);
    EXPECT_EQ(app.toastText, "Adding 1 folder to the library");
    EXPECT_EQ(HandOverDroppedFolders(app, library), 0) << "nothing dropped, nothing said";
    EXPECT_EQ(app.toastText, "Adding 1 folder to the library");
}

TEST_F(FrameSteps, AnEndedScanSpeaksOnceInTheToast) {
    AppState& app = GetAppState();
    LibraryManager library;
    // Ends a scan by hand: it fills the report under the mutex that guards it and raises the
    // serial. The serial is what marks a report as new, so two scans with equal results still
    // count as two.
    const auto end = [&library](const std::string& error, std::vector<ScanSkippedFile> skipped, uint32_t found) {
        std::lock_guard<std::mutex> lock(library.scanStateMutex);
        ScanReport& report = library.lastScanReport;
        ++report.serial;
        report.folderLabel = "Door Takes";
        report.error = error;
        report.skipped = std::move(skipped);
        report.found = found;
    };
    // The count of reported scans lives in the global app state while this library is new, so it
    // is set to match a library that has had no scan.
    app.libraryScansReported = 0;
    ReportEndedScans(app, library);
    EXPECT_TRUE(app.toastText.empty()) << "no scan has ended";

    // The summary groups by reason, with empty before damaged, while the details keep the order of
    // the files, so cut.wav comes first there.
    end("", {{"cut.wav", ScanSkipReason::Damaged, ""}, {"sub/zero.wav", ScanSkipReason::Empty, ""}}, 5);
    ReportEndedScans(app, library);
    EXPECT_EQ(app.toastText, "2 files skipped: 1 empty, 1 damaged");
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    EXPECT_EQ(app.toastDetailsTitle, "Files skipped in Door Takes");
    EXPECT_EQ(app.toastDetails, (std::vector<std::string>{"cut.wav \xE2\x80\x94 damaged",
                                                          "sub/zero.wav \xE2\x80\x94 empty"}));
    app.ShowToast("Project saved", 3.0f);
    EXPECT_TRUE(app.toastDetails.empty()) << "a later toast has no list";
    ReportEndedScans(app, library);
    EXPECT_EQ(app.toastText, "Project saved") << "each scan speaks once";

    // A new serial with nothing skipped and 12 files found: the report is handled without
    // replacing the toast on screen.
    end("", {}, 12);
    ReportEndedScans(app, library);
    EXPECT_EQ(app.toastText, "Project saved") << "a scan that skipped nothing says nothing";

    // An error wins over the summary of skipped files: it becomes the text and the kind turns to
    // Error, while the skipped file is still listed in the details.
    end("Scan interrupted: folder became inaccessible", {{"a.wav", ScanSkipReason::Unreadable, ""}}, 3);
    ReportEndedScans(app, library);
    EXPECT_EQ(app.toastText, "Scan interrupted: folder became inaccessible");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_EQ(app.toastDetails, std::vector<std::string>{"a.wav \xE2\x80\x94 unreadable"});

    // No error and nothing skipped, yet nothing found either: this case does speak, as a warning.
    end("", {}, 0);
    ReportEndedScans(app, library);
    EXPECT_EQ(app.toastText, "No sound files found in Door Takes");
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    // Set back because later users of the global app state may pair it with a library whose serial
    // starts again.
    app.libraryScansReported = 0;
}

// An index file that a change on the UI thread could not write is an error toast once, in the frame
// after the change.
TEST_F(FrameSteps, AnIndexThatCouldNotBeWrittenIsAnErrorToastOnce) {
    AppState& app = GetAppState();
    LibraryManager library;
    app.libraryScansReported = 0;
    app.ShowToast("Project saved", 3.0f);
    library.indexWriteError = IndexWriteErrorText("Drums", "no space left on the device");
    ReportEndedScans(app, library);
    EXPECT_EQ(app.toastText, "Couldn't write the index of \"Drums\": no space left on the device \xE2\x80\x94 the "
                             "library is kept until you quit");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_TRUE(library.indexWriteError.empty());
    app.ShowToast("Project saved", 3.0f);
    ReportEndedScans(app, library);
    EXPECT_EQ(app.toastText, "Project saved") << "it speaks once";
}

// A toast's time runs from the frame that first drew it, frame by frame, a frame counting at most
// kToastLongestFrame (the frame after a synchronous dialog has the whole wait in its time).
TEST_F(FrameSteps, ToastCountsDownFromItsFirstDrawingAndNoLongFrameEatsIt) {
    AppState& app = GetAppState();
    struct Case {
        const char* name;
        bool drawn;
        std::vector<float> frames;
        float left;
    };
    // Each row starts from 8 s. Two frames of 0.2 s count in full and leave 7.6; one of 10 s takes
    // only kToastLongestFrame; forty of 0.25 s ask for 10 s in all, so the timer has to stop at
    // zero. NaN must be skipped, since subtracting it would make the timer NaN for good.
    const std::vector<Case> cases = {
        {"not drawn yet: a frame of any length takes nothing", false, {0.02f, 11.0f}, 8.0f},
        {"drawn: ordinary frames count", true, {0.2f, 0.2f}, 7.6f},
        {"drawn: a frame held up by a dialog counts as a long frame", true, {10.0f}, 8.0f - kToastLongestFrame},
        {"drawn: it counts down to zero and no further", true, std::vector<float>(40, 0.25f), 0.0f},
        {"a frame time that is no number takes nothing", true, {std::numeric_limits<float>::quiet_NaN()}, 8.0f},
    };
    for (const Case& c : cases) {
        app.ShowToast("Couldn't open fake_video.mp4", 8.0f, ToastKind::Error);
        // The row before may have set the flag, so this also checks that ShowToast clears it for
        // each new toast.
        EXPECT_FALSE(app.toastDrawn) << c.name;
        // Nothing is drawn in this test, so the flag that starts the countdown is set by hand.
        app.toastDrawn = c.drawn;
        for (const float dt : c.frames) TickToast(app, dt);
        // Compared with a tolerance because repeated float subtraction, as in 8 - 0.2 - 0.2,
        // gathers rounding error.
        EXPECT_NEAR(app.toastTimer, c.left, 1e-5f) << c.name;
    }
    app.toastTimer = 0.0f;
}

}  // namespace
