/*
 * Exercises the rules behind the transport bar: fader and meter arithmetic, frame stepping, play,
 * pause and stop, unlocking events, and the build button with the request it makes. The arithmetic
 * tests call pure functions with numbers, while the others write to the process-wide app state,
 * project, engine and video player, run one command and read the same objects back. Because those
 * objects outlive a test, the fixture resets them first, and tests that raise a running or busy
 * flag lower it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/TransportRules.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "tests/app/CommandFixtures.h"
#include "tests/picture/VideoClips.h"

namespace {

// Fixture that gives a test a reset command state and an empty video player, and leaves no open
// video behind.
class TransportRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::ResetCommandState();
        GetVideoPlayer() = VideoPlayer{};
        GetAppState().pictureReadRunning.store(false);
    }
    void TearDown() override {
        // Closing comes before the assignment, while the player still holds the state that
        // CloseVideo has to release. TearDown also runs when an ASSERT ends the test body early,
        // so a clip loaded by then is still closed.
        CloseVideo(GetVideoPlayer());
        GetVideoPlayer() = VideoPlayer{};
        GetAppState().pictureReadRunning.store(false);
    }
};

// A drag over the fader from a starting gain, in one or more frames of pointer movement.
float DragGain(float startGain, std::initializer_list<float> moves, float faderW = 60.0f) {
    // The value stays in dB from frame to frame and becomes a gain only at the end, so each frame
    // starts from what the previous one returned. A list such as {7.2, 0} thus also checks that a
    // frame without movement leaves the result where it was.
    float dB = MonitorFaderDb(startGain);
    for (const float dx : moves) dB = DragMonitorFaderDb(dB, dx, faderW);
    return MonitorGainFromDb(dB);
}

}  // namespace

TEST_F(TransportRulesTest, FaderDragsEndAtSilenceUnityAndTheTop) {
    // The fader spans -30 to +20 dB, so at 60 pixels wide one pixel is 50/60 = 0.833 dB. From
    // unity, -35.9 pixels gives -29.917 dB, which must still sound, whereas 0.05 pixels up from
    // silence gives about -29.96 dB, which must still be a gain of 0.
    const struct {
        const char* what;
        float start;
        std::initializer_list<float> moves;
        float gain;
    } cases[] = {
        {"far left from unity", 1.0f, {-40.0f, -40.0f}, 0.0f},
        {"to the last step above the left end", 1.0f, {-35.9f}, std::pow(10.0f, -29.9167f / 20.0f)},
        {"ending 0.5 dB above unity", 0.5f, {7.2f, 0.0f}, 1.0f},
        {"ending 0.6 dB below unity from above", 2.0f, {-6.5f}, 1.0f},
        {"far right", 1.0f, {100.0f}, 10.0f},
        {"from silence a small step stays at the bottom", 0.0f, {0.05f}, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(DragGain(c.start, c.moves), c.gain, 1e-4f) << c.what;
    }
    // Exactness where it matters: silence is 0, unity is 1, not a value near them.
    EXPECT_EQ(DragGain(1.0f, {-100.0f}), 0.0f);
    // A gain of 0.5 is -6.02 dB and 7.2 pixels add 6 dB, which leaves -0.02 dB or a gain of about
    // 0.998. Only a snap to unity makes this exactly 1.
    EXPECT_EQ(DragGain(0.5f, {7.2f}), 1.0f);
    // Silence has no finite dB value, so it maps to the bottom of the scale; a gain of 100 would
    // be +40 dB and is held at the top.
    EXPECT_EQ(MonitorFaderDb(0.0f), -30.0f);
    EXPECT_EQ(MonitorFaderDb(100.0f), 20.0f);
    EXPECT_FALSE(MonitorBoosted(1.0f));
    EXPECT_TRUE(MonitorBoosted(1.01f));
    // The argument is in dB, not a gain: (0 + 30) / 50 = 0.6.
    EXPECT_FLOAT_EQ(MonitorFaderPosition(0.0f), 0.6f) << "unity mark at 0.6 of the width";
}

TEST_F(TransportRulesTest, MeterScaleAndColours) {
    EXPECT_NEAR(MeterFraction(0.5f), 0.875f, 0.001f);  // −6 dB on the −48 .. 0 scale
    // 0.0039 is about -48.2 dB, just under the scale, and clamps to 0; 0.004 below is about -47.96
    // dB and must already show a sliver.
    EXPECT_EQ(MeterFraction(0.0039f), 0.0f);
    EXPECT_EQ(MeterFraction(1.5f), 1.0f);
    EXPECT_NEAR(MeterFraction(0.004f), (20.0f * std::log10(0.004f) + 48.0f) / 48.0f, 1e-5f);
    // Colour class: the limiter wins over the level.
    EXPECT_EQ(MeterLevelClass(0.1f, 0.2f), 2);
    EXPECT_EQ(MeterLevelClass(0.1f, 0.05f), 1);
    // With no limiting the level alone decides: 0.7, 0.8 and 0.95 fall into classes 0, 1 and 2.
    EXPECT_EQ(MeterLevelClass(0.95f, 0.0f), 2);
    EXPECT_EQ(MeterLevelClass(0.8f, 0.0f), 1);
    EXPECT_EQ(MeterLevelClass(0.7f, 0.0f), 0);
}

TEST_F(TransportRulesTest, MeterRisesFastAndFallsSlowly) {
    // After one time constant a step has covered 1 − 1/e of the way, rising in 15 ms, falling in 180 ms.
    const float rise = SmoothMeterValue(0.0f, 1.0f, 0.015f);
    EXPECT_NEAR(rise, 1.0f - std::exp(-1.0f), 1e-4f);
    // The same 15 ms that lifts the value to 0.632 lowers it only to about 0.920.
    const float fall = SmoothMeterValue(1.0f, 0.0f, 0.015f);
    EXPECT_NEAR(fall, std::exp(-0.015f / 0.18f), 1e-4f);

    AudioEngine& engine = GetAudioEngine();
    engine.peakL.store(1.0f);
    engine.peakR.store(0.5f);
    engine.gainReduction.store(0.3f);
    float limiter = 0.0f;
    engine.playing.store(false);
    // The peaks are already set here, so a meter that ignored the playing flag would jump close to
    // 1 in this 0.1 s step.
    SmoothToolbarMeters(engine, limiter, 0.1f);
    EXPECT_EQ(engine.meterDisplay[kMeterMaster].levelL, 0.0f) << "stopped: the peaks count as 0";
    engine.playing.store(true);
    // One second in 60 frames is about 67 rise time constants of 15 ms, enough for the display to
    // settle on the peaks.
    for (int i = 0; i < 60; ++i) SmoothToolbarMeters(engine, limiter, 1.0f / 60.0f);
    engine.playing.store(false);
    EXPECT_NEAR(engine.meterDisplay[kMeterMaster].levelL, 1.0f, 1e-3f);
    EXPECT_NEAR(engine.meterDisplay[kMeterMaster].levelR, 0.5f, 1e-3f);
    EXPECT_NEAR(limiter, 0.3f, 1e-3f);
}

TEST_F(TransportRulesTest, FrameStepsStayWithinTheTimeline) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    project.totalDuration = 10.0f;
    const struct {
        float fps;
        float start;
        int32_t direction;
        float expected;
    } cases[] = {
        {25.0f, 0.0f, -1, 0.0f},      // back at 0 stays at 0
        {25.0f, 10.0f, +1, 10.0f},    // forward at the end stays at the end
        {25.0f, 5.0f, +1, 5.04f},
        {29.97f, 5.0f, -1, 5.0f - 1.0f / 29.97f},
        {0.0f, 5.0f, +1, 5.04f},      // no rate: one frame of 25 fps
        {-3.0f, 5.0f, -1, 4.96f},
    };
    for (const auto& c : cases) {
        // The step reads the rate and the playhead and writes the playhead, so both are set anew
        // to keep the cases independent. At 25 fps a step is 0.04 s; a rate of 0 used as a divisor
        // would give no finite step.
        project.fps = c.fps;
        app.playheadTime = c.start;
        StepPlayheadFrame(app, project, c.direction);
        EXPECT_NEAR(app.playheadTime, c.expected, 1e-5f) << c.fps << " fps from " << c.start;
        EXPECT_TRUE(std::isfinite(app.playheadTime));
    }
}

TEST_F(TransportRulesTest, PlayBeforeTheVideoStartsAudioAndPausesTheVideoAndStopRewinds) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    VideoPlayer& player = GetVideoPlayer();
    ASSERT_TRUE(LoadVideo(player, CounterClip("transport.mp4", 25, 4.0, 25)));
    // The video begins at 3 s on the timeline, so a playhead at 1 s lies before it and one at 4 s
    // lies one second into it.
    player.startOffset = 3.0f;
    engine.blocksReady.store(true);

    app.playheadTime = 1.0f;
    PlayOrPause(app, engine, player);
    EXPECT_TRUE(app.isPlaying);
    EXPECT_TRUE(engine.playing.load());
    EXPECT_FALSE(VideoIsPlaying(player)) << "the playhead lies before the video";
    // The call toggles, so this one pauses; without it the next call would pause instead of
    // starting from the new playhead.
    PlayOrPause(app, engine, player);

    app.playheadTime = 4.0f;
    PlayOrPause(app, engine, player);
    EXPECT_TRUE(VideoIsPlaying(player)) << "on the video it plays";

    StopTransport(app, engine, player);
    EXPECT_FALSE(app.isPlaying);
    EXPECT_EQ(app.playheadTime, 0.0f);
    EXPECT_FALSE(engine.playing.load());
    EXPECT_EQ(engine.playhead.load(), 0);
    EXPECT_FALSE(VideoIsPlaying(player));
    // Frame time counts from the start of the video, not of the timeline, so it is 0 even with the
    // offset of 3 s.
    EXPECT_NEAR(player.frameTime, 0.0f, 1e-3f) << "the video shows its first frame";
}

TEST_F(TransportRulesTest, UnlockAllIsOneUndoStep) {
    Project& project = GetProject();
    for (int i = 0; i < 4; ++i) AddEvent(project, static_cast<float>(i), kKindSpot, 0.5f);
    // Locks are written straight to the events, which adds no undo step; the empty stack checked
    // at the end relies on that.
    for (int i = 0; i < 3; ++i) project.events[static_cast<size_t>(i)].locked = true;
    EXPECT_EQ(CountLockedEvents(project), 3);
    ASSERT_TRUE(UnlockAllEvents(project));
    EXPECT_EQ(CountLockedEvents(project), 0);
    EXPECT_TRUE(GetAppState().projectDirty);
    // If this call pushed a step, the single Undo below would return to the unlocked state and the
    // count would be 0, not 3.
    EXPECT_FALSE(UnlockAllEvents(project)) << "nothing locked: no second undo step";
    Undo();
    EXPECT_EQ(CountLockedEvents(GetProject()), 3);
    EXPECT_TRUE(GetUndoHistory().undoStack.empty());
}

TEST_F(TransportRulesTest, BuildButtonStates) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    // These strings are named locals because the table keeps only their c_str() pointers, which
    // must stay valid through the loop.
    const std::string kNoSounds = "No sounds loaded \xE2\x80\x94 scan a folder in Library";
    const std::string kPicture = "Reading the picture\xE2\x80\xA6 \xE2\x80\x94 Build is available once the picture is read";
    const std::string kAllLocked = "All events are locked \xE2\x80\x94 unlock to build";
    // A blocked button explains itself only for a missing library, a picture read or all events
    // locked. With no events or during an export it is unavailable with a null tooltip.
    const struct {
        const char* what;
        int events;
        int locked;
        size_t libraries;
        bool picture;
        bool exporting;
        bool available;
        bool hasLibrary;
        const char* tooltip;
        bool whenDisabled;
    } cases[] = {
        {"ready", 2, 0, 1, false, false, true, true, "Build all events", false},
        {"some locked", 2, 1, 1, false, false, true, true, "Build all unlocked events", false},
        {"no library", 2, 0, 0, false, false, false, false, kNoSounds.c_str(), true},
        {"picture read", 2, 0, 2, true, false, false, true, kPicture.c_str(), true},
        {"all locked", 2, 2, 1, false, false, false, true, kAllLocked.c_str(), true},
        {"no events", 0, 0, 1, false, false, false, true, nullptr, false},
        {"export runs", 2, 0, 1, false, true, false, true, nullptr, false},
    };
    for (const auto& c : cases) {
        // AddEvent appends, so events of the previous case, with their locks, have to go first.
        project.events.clear();
        for (int i = 0; i < c.events; ++i) AddEvent(project, static_cast<float>(i), kKindSpot, 0.5f);
        for (int i = 0; i < c.locked; ++i) project.events[static_cast<size_t>(i)].locked = true;
        app.pictureReadRunning.store(c.picture);
        app.exportJob.running.store(c.exporting);
        const BuildButtonState state = BuildButtonStateOf(app, project, c.libraries);
        EXPECT_EQ(state.available, c.available) << c.what;
        EXPECT_EQ(state.hasLibrary, c.hasLibrary) << c.what;
        EXPECT_EQ(state.tooltipWhenDisabled, c.whenDisabled) << c.what;
        if (c.tooltip) {
            // Building a std::string from a null pointer is undefined, so a missing tooltip must
            // end the test here.
            ASSERT_NE(state.tooltip, nullptr) << c.what;
            EXPECT_EQ(std::string(state.tooltip), c.tooltip) << c.what;
        } else {
            EXPECT_EQ(state.tooltip, nullptr) << c.what;
        }
    }
    app.exportJob.running.store(false);
}

TEST_F(TransportRulesTest, BuildRequestNamesTheUnlockedEvents) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AddEvent(project, 0.0f, kKindSpot, 0.5f);
    AddEvent(project, 2.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(RequestToolbarBuild(app, project));
    EXPECT_EQ(app.buildRequest.mode, 1) << "none locked: build all";
    EXPECT_TRUE(app.buildRequest.eventIndices.empty());
    // One request leaves one undo step, and the two AddEvent calls add none.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);

    project.events[0].locked = true;
    ASSERT_TRUE(RequestToolbarBuild(app, project));
    EXPECT_EQ(app.buildRequest.mode, 4);
    // With event 0 locked, the request switches to mode 4 and lists the remaining index, 1.
    EXPECT_EQ(app.buildRequest.eventIndices, std::vector<int32_t>({1}));

    app.busyJob.busy.store(true);
    // Clears the mode 4 left by the previous request, so that a mode of 0 afterwards shows the
    // refused call wrote none.
    app.buildRequest = BuildRequest{};
    EXPECT_FALSE(RequestToolbarBuild(app, project)) << "a busy job runs";
    EXPECT_EQ(app.buildRequest.mode, 0);
    app.busyJob.busy.store(false);
}
