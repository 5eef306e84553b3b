// The picture read end to end: small lossless clips made by the ffmpeg command line, read on the worker
// slot exactly as the Trace tab starts it, then the detection's main events, cuts and kept sets, and the
// dumps beside the video.

#include "picture/PictureRead.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "VideoClips.h"
#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "model/Project.h"
#include "picture/TraceDetection.h"
#include "picture/VideoPlayer.h"

namespace {

// Black 320x180 at 25 frames per second for 10 s with white frames 50-51, 125-126 and 200-201.
std::string FlashesClip() {
    // Pictures N and N+1 of each pair last 0.08 s at 25 per second, so a read taking ten pictures
    // a second meets each flash once: 50-51 cover 2.00 to 2.08 s, which the sample at 2.0 s hits
    // and the one at 2.1 s misses. The single quotes keep the expression's commas from splitting
    // the filter chain. Lossless 4:4:4 coding keeps the levels exact.
    return MakeClip("flashes.mp4",
                    "-f lavfi -i \"color=c=black:s=320x180:r=25:d=10,format=yuv444p,"
                    "geq=lum='if(between(N,50,51)+between(N,125,126)+between(N,200,201),235,16)':cb=128:cr=128\" "
                    "-c:v libx264 -qp 0 -pix_fmt yuv444p");
}

// The tests share the process-wide AppState, player and project, so each one starts from a known
// project and gives the worker slot back at the end. Read runs a clip to completion; tests that
// must act while the worker is busy call Start alone and then Finish, CancelPictureRead or
// JoinWorkerThread.
class PictureReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppState& app = GetAppState();
        // With no project path the dumps go beside the video, which is where TraceDumpBase("",
        // clip) makes the tests look for them.
        app.projectPath.clear();
        GetProject().fps = 25.0f;
        GetProject().startTC = 0.0f;
    }
    void TearDown() override {
        AppState& app = GetAppState();
        // The cancel comes before the player is closed and the path cleared, because a test that
        // stopped at a failed assertion can leave a read running that was started with that
        // player.
        CancelPictureRead(app);
        CloseVideo(GetVideoPlayer());
        app.videoPath.clear();
    }

    // Loads the clip and starts the read as the Trace tab does.
    void Start(const std::string& path) {
        AppState& app = GetAppState();
        ASSERT_TRUE(LoadVideo(GetVideoPlayer(), path));
        app.videoPath = path;
        ASSERT_TRUE(StartPictureRead(app, GetVideoPlayer(), GetProject()));
        EXPECT_FALSE(StartPictureRead(app, GetVideoPlayer(), GetProject()));  // one read at a time
    }

    // Waits for the worker to clear the running flag (up to 60 s) and joins it.
    void Finish() {
        AppState& app = GetAppState();
        // The steady clock keeps the limit at 60 s even if the system time is changed meanwhile.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (app.pictureReadRunning.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A fatal assertion leaves only this helper, before the join, so a stuck worker is not
        // waited for here; the test body carries on and TearDown cancels the read.
        ASSERT_FALSE(app.pictureReadRunning.load());
        JoinWorkerThread(app);
    }

    void Read(const std::string& path) {
        Start(path);
        Finish();
    }

    // Runs the shot step again on a finished result to get at the cut list, which is held by the
    // detection state. The detection takes its result by move, so it is handed a copy and the
    // caller's result stays whole. The list holds both ends: for 100 frames with no cut between,
    // it would be 0 and 100.
    static std::vector<int32_t> Cuts(const TraceResult& result) {
        TraceResult copy = result;
        TraceDetection d = StartTraceDetection(std::move(copy), TraceModel{}, TraceReadParams{});
        FindTraceShots(d);
        return d.cuts;
    }
};

// The small slack lets a score that equals the level apart from float rounding count as kept.
bool Kept(const TraceEvent& e, float level) { return e.sliceScore >= level - 0.0001f; }

TEST_F(PictureReadTest, FlashesBecomeThreeForegroundSpotsAndTheDumpsHoldThem) {
    const std::string clip = FlashesClip();
    const std::string base = TraceDumpBase("", clip);
    // A dump left by an earlier run would otherwise be parsed below as if this read had written
    // it.
    std::filesystem::remove(base + ".qvtrace");
    Read(clip);
    const TraceResult& r = GetAppState().traceResult;
    ASSERT_EQ(r.valid, 1);
    // Ten seconds at ten samples a second, not the clip's 250 pictures.
    ASSERT_EQ(r.frames.size(), 100u);
    EXPECT_EQ(r.numFrames, 100);
    // Sample i is taken at i/10 s, so samples 20, 50 and 80 fall at 2, 5 and 8 s, on video frames
    // 50, 125 and 200, the first of each white pair.
    for (size_t i : {20u, 50u, 80u}) EXPECT_NEAR(r.frames[i].brightness, 1.0f, 0.01f) << i;
    for (size_t i : {10u, 30u, 60u, 99u}) EXPECT_NEAR(r.frames[i].brightness, 0.0f, 0.01f) << i;
    // Each inner cut is the sample after a flash, so the flash closes its shot: sample 20 lies in
    // shot 0 (0 to 20), 50 in shot 1 (21 to 50) and 80 in shot 2 (51 to 80). That is why shotIndex
    // equals k below.
    EXPECT_EQ(Cuts(r), (std::vector<int32_t>{0, 21, 51, 81, 100}));

    std::vector<const TraceEvent*> kept;
    for (const TraceEvent& e : r.events) {
        if (Kept(e, 0.7f)) kept.push_back(&e);
    }
    ASSERT_EQ(kept.size(), 3u);
    // An event sits in the middle of its sample's tenth of a second: sample 20 spans 2.0 to 2.1 s,
    // giving 2.05.
    const float times[] = {2.05f, 5.05f, 8.05f};
    for (size_t k = 0; k < 3; ++k) {
        const TraceEvent& e = *kept[k];
        EXPECT_NEAR(e.time, times[k], 0.01f);
        EXPECT_EQ(e.type, 0);
        EXPECT_EQ(e.layer, 0);
        EXPECT_FLOAT_EQ(e.intensity, 1.0f);
        EXPECT_NEAR(e.suggestedDuration, 0.3f, 1e-5f);
        EXPECT_FLOAT_EQ(e.sliceScore, 1.0f);
        EXPECT_EQ(e.shotIndex, static_cast<int32_t>(k));
    }

    // The dumps beside the video (the project is unsaved).
    std::ifstream in(base + ".qvtrace");
    ASSERT_TRUE(in.good()) << base;
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_STREQ(doc["source"]["path"].GetString(), clip.c_str());
    EXPECT_EQ(doc["source"]["width"].GetInt(), 320);
    EXPECT_EQ(doc["frames"].Size(), 100u);
    int spots = 0;
    // The dump names type and layer in words and carries raw composites, so the 0.7 level is
    // applied here as a share of the file's own maxComposite. It must pick out the same three
    // events as the sliceScore filter above.
    for (const auto& e : doc["events"].GetArray()) {
        if (std::string(e["type"].GetString()) == "Spot" && std::string(e["layer"].GetString()) == "FG" &&
            e["obj"]["composite"].GetDouble() >= 0.7 * doc["analysis"]["maxComposite"].GetDouble()) {
            ++spots;
        }
    }
    EXPECT_EQ(spots, 3);
    EXPECT_TRUE(std::filesystem::exists(base + ".qvtrace.csv"));
}

TEST_F(PictureReadTest, ARegularGreyFlickerIsThinnedIntoOneCluster) {
    // A grey flash of 2 frames every 10 frames from frame 40 to 115 at 20 frames per second.
    const std::string clip = MakeClip(
        "flicker.mp4", "-f lavfi -i \"color=c=black:s=320x180:r=20:d=8,format=yuv444p,"
                       "geq=lum='if(between(N,40,115)*lt(mod(N,10),2),128,16)':cb=128:cr=128\" "
                       "-c:v libx264 -qp 0 -pix_fmt yuv444p");
    // Flashes begin at frames 40, 50 and so on to 110, eight in all and half a second apart.
    // Sampled at ten a second, they land on samples 20, 25 up to 55, with black between them.
    Read(clip);
    const TraceResult& r = GetAppState().traceResult;
    ASSERT_EQ(r.valid, 1);
    const TraceEvent* cluster = nullptr;
    for (const TraceEvent& e : r.events) {
        // The cluster takes the place of the first flash, at 2.05 s. The other seven would lie at
        // 2.55 to 5.55 s, inside the window checked next.
        if (e.layer == 0 && std::fabs(e.time - 2.05f) < 0.06f) cluster = &e;
        // No foreground spot survives inside the run.
        if (e.layer == 0 && e.time > 2.2f && e.time < 5.6f) ADD_FAILURE() << "event left inside the run at " << e.time;
    }
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(cluster->type, 1);
    EXPECT_EQ(cluster->tier, 1);
    // From the first flash's event time to the last one's: 5.55 - 2.05 = 3.5 s.
    EXPECT_NEAR(cluster->suggestedDuration, 3.5f, 0.02f);
    EXPECT_NEAR(cluster->suggestedSyncOffset, 0.0f, 1e-5f);
}

TEST_F(PictureReadTest, StillAndVeryShortClipsAreValidWithoutEvents) {
    const std::string still = MakeClip("still-red.mkv", "-f lavfi -i color=c=red:s=320x180:r=25:d=4,format=yuv444p -c:v ffv1");
    Read(still);
    EXPECT_EQ(GetAppState().traceResult.valid, 1);
    EXPECT_TRUE(GetAppState().traceResult.events.empty());
    EXPECT_EQ(GetAppState().traceResult.frames.size(), 40u);
    // The pictures are still measured when nothing happens in them; only the event list is empty.
    for (const TraceFrame& f : GetAppState().traceResult.frames) EXPECT_GT(f.colorTemp, 0.5f);
    // Drops the first clip's result, so the checks after the second read cannot be met by what the
    // first one left.
    CancelPictureRead(GetAppState());

    const std::string shortClip = MakeClip("short.mkv", "-f lavfi -i color=c=gray:s=320x180:r=25:d=0.3,format=yuv444p -c:v ffv1");
    Read(shortClip);
    EXPECT_EQ(GetAppState().traceResult.valid, 1);
    EXPECT_TRUE(GetAppState().traceResult.events.empty());
    // 0.3 s gives samples at 0, 0.1 and 0.2 s.
    EXPECT_EQ(GetAppState().traceResult.numFrames, 3);
}

TEST_F(PictureReadTest, FramesAreSizedForTheDurationAndTrimmedToThePicturesRead) {
    const std::string clip = MakeClip("long-1234.mkv", "-f lavfi -i color=c=gray:s=160x90:r=50:d=12.34,format=yuv444p -c:v ffv1");
    Start(clip);
    const float duration = GetVideoPlayer().durationSec;
    // These bounds fix the expected sizes: any duration from 12.3 up to 12.4 s holds 123 whole
    // tenths, and the room made is two more, 125.
    ASSERT_GE(duration, 12.3f);
    ASSERT_LT(duration, 12.4f);
    {
        AppState& app = GetAppState();
        // The worker may be writing the result at this moment, so both the flag and the size are
        // read under its mutex.
        std::lock_guard<std::mutex> lock(app.traceResultMutex);
        // On a fast machine the read may already have finished and trimmed the frames, in which
        // case the starting size can no longer be seen and the check is passed over.
        if (!app.traceResult.valid) {
            EXPECT_EQ(app.traceResult.frames.size(), 125u);
        }
    }
    Finish();
    EXPECT_EQ(GetAppState().pictureReadFrames.load(), 123);
    EXPECT_EQ(GetAppState().traceResult.frames.size(), 123u);
    EXPECT_EQ(GetAppState().traceResult.numFrames, 123);
}

TEST_F(PictureReadTest, AHardCutFromAStillToNoiseIsACutAndASpot) {
    const std::string clip = MakeClip(
        "cut.mkv", "-f lavfi -i smptebars=s=160x90:r=25:d=5 -f lavfi -i \"color=c=gray:s=160x90:r=25:d=5,"
                   "noise=alls=80:allf=t+u\" -filter_complex \"[0:v][1:v]concat=n=2:v=1:a=0,format=yuv444p\" "
                   "-c:v ffv1");
    Read(clip);
    const TraceResult& r = GetAppState().traceResult;
    ASSERT_EQ(r.valid, 1);
    const std::vector<int32_t> cuts = Cuts(r);
    // The noise begins at 5 s, which is sample 50 at ten a second.
    EXPECT_NE(std::find(cuts.begin(), cuts.end(), 50), cuts.end());
    bool spot = false;
    for (const TraceEvent& e : r.events) spot = spot || (e.type == 0 && e.layer == 0 && std::fabs(e.time - 5.0f) <= 0.05f);
    EXPECT_TRUE(spot);
    // Samples 49 to 51 around the change are left out of both loops. Before them the bars repeat
    // exactly, as the coding is lossless; after them the noise differs from picture to picture.
    for (size_t i = 0; i < 49; ++i) {
        EXPECT_LT(r.frames[i].motion, 1e-3f) << i;
    }
    for (size_t i = 52; i < 100; ++i) {
        EXPECT_GT(r.frames[i].motion, 0.01f) << i;
    }
}

TEST_F(PictureReadTest, OtherThreadsSeeTheResultOnlyOnceTheReadHasEnded) {
    // Polled as the interface polls it every frame while the worker measures, detects, installs and writes
    // the dumps: whenever it says the result is there, all of it is (the three flashes), and it does say
    // so once the read has ended. (Under ThreadSanitizer a read of the result the worker is writing fails.)
    AppState& app = GetAppState();
    Start(FlashesClip());
    bool ready = TraceResultValid(app);
    while (!ready && app.pictureReadRunning.load()) {
        std::this_thread::yield();
        ready = TraceResultValid(app);
    }
    // The worker can finish between the last poll and the loop's test of the running flag, which
    // ends the loop with ready still false. Asking once more after the flag has dropped catches
    // that result.
    ready = ready || TraceResultValid(app);
    ASSERT_TRUE(ready) << "the read ended without a result";
    EXPECT_EQ(app.traceResult.numFrames, 100);
    EXPECT_EQ(std::count_if(app.traceResult.events.begin(), app.traceResult.events.end(),
                            [](const TraceEvent& e) { return Kept(e, 0.7f); }),
              3);
    // Follows from ready being true, since TraceResultValid answers false while a read runs. This
    // is also why the result could be read above without the lock and before the join.
    EXPECT_FALSE(app.pictureReadRunning.load());
    JoinWorkerThread(app);
}

// All four pairs of the two flags are tried. The one that matters is running with valid set: a
// result already marked valid stays hidden until the worker is done.
TEST(PictureReadResult, IsValidOnlyWhenNoReadRuns) {
    struct Case {
        bool running;
        uint8_t valid;
        bool shown;
    };
    AppState& app = GetAppState();
    for (const Case c : {Case{false, 0, false}, Case{false, 1, true}, Case{true, 0, false}, Case{true, 1, false}}) {
        SCOPED_TRACE(testing::Message() << "running " << c.running << ", valid " << int{c.valid});
        app.pictureReadRunning.store(c.running);
        app.traceResult.valid = c.valid;
        EXPECT_EQ(TraceResultValid(app), c.shown);
    }
    // This test has no fixture to clean up after it, so it puts the shared state back; a running
    // flag left set would make later tests see a read in progress.
    app.pictureReadRunning.store(false);
    app.traceResult = TraceResult{};
}

TEST_F(PictureReadTest, ACancelWhileSamplingLeavesNoResultAndNoDumps) {
    const std::string clip = CounterClip("counter-long.mp4", 10, 40.0, 10);
    const std::string base = TraceDumpBase("", clip);
    // An old dump would fail the check at the end, which takes the file's presence to mean that
    // the cancelled read wrote it.
    std::filesystem::remove(base + ".qvtrace");
    AppState& app = GetAppState();
    Start(clip);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Five pictures counted show that the worker is well into sampling, so the cancel interrupts
    // it there and not before it began.
    while (app.pictureReadFrames.load() < 5 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CancelPictureRead(app);
    EXPECT_FALSE(app.pictureReadRunning.load());
    // The cancel has joined the worker by the time it returns, so the result can be read here
    // without the lock.
    EXPECT_FALSE(app.busyJob.worker.joinable());
    EXPECT_EQ(app.traceResult.valid, 0);
    EXPECT_TRUE(app.traceResult.frames.empty());
    EXPECT_LT(app.pictureReadFrames.load(), 400);
    EXPECT_FALSE(std::filesystem::exists(base + ".qvtrace"));
    EXPECT_FALSE(std::filesystem::exists(base + ".qvtrace.csv"));
}

TEST_F(PictureReadTest, ACancelAfterTheSamplingStopsTheDetectionAndTheDumps) {
    const std::string clip = FlashesClip();
    const std::string base = TraceDumpBase("", clip);
    AppState& app = GetAppState();
    Start(clip);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Full progress marks the end of sampling, so the cancel aims at the detection or the dumps.
    // If the read ends first, the running flag stops the wait, and the checks below still hold
    // only if the cancel also clears a finished result.
    while (app.busyJob.progress.load() < 1.0f && app.pictureReadRunning.load() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    std::filesystem::remove(base + ".qvtrace");
    CancelPictureRead(app);
    EXPECT_FALSE(app.pictureReadRunning.load());
    EXPECT_EQ(app.traceResult.valid, 0);
    EXPECT_TRUE(app.traceResult.events.empty());
}

TEST(PictureReadCallbacks, ProgressAnswersMinusOneOnceCancelled) {
    AppState& app = GetAppState();
    PictureReader reader = PictureReaderOf(app);
    PictureReadContext context{&app, &reader};
    app.busyJob.cancel.store(false);
    // The callback stores the fraction and hands it back while the job goes on. After a cancel it
    // still stores it, as the 0.5 below shows, but answers -1.
    EXPECT_FLOAT_EQ(PictureReadProgressCallback(0.25f, &context), 0.25f);
    EXPECT_FLOAT_EQ(app.busyJob.progress.load(), 0.25f);
    app.busyJob.cancel.store(true);
    EXPECT_FLOAT_EQ(PictureReadProgressCallback(0.5f, &context), -1.0f);
    EXPECT_FLOAT_EQ(app.busyJob.progress.load(), 0.5f);
    app.busyJob.cancel.store(false);
}

TEST(PictureReadCallbacks, APictureBeyondTheRoomGrowsTheFrames) {
    AppState& app = GetAppState();
    PictureReader reader = PictureReaderOf(app);
    PictureReadContext context{&app, &reader};
    {
        std::lock_guard<std::mutex> lock(app.traceResultMutex);
        ResetTraceResult(app.traceResult);
        app.traceResult.analysisFps = kPictureReadRate;
        // Room for two records only: indices 0 and 1 fit, 2 is the first past the end, and 7 and
        // 40 also leave gaps to fill.
        app.traceResult.frames.assign(2, TraceFrame{});
    }
    app.pictureReadFrames.store(0);
    ClearTracePreviousFrame(app.pictureReadPrevious);
    const std::vector<uint8_t> white(16 * 9 * 4, 255);
    for (const int32_t index : {0, 1, 2, 7, 40}) {
        PictureReadFrameCallback(index, static_cast<float>(index) / kPictureReadRate, white.data(), 16, 9, &context);
        // The count follows the index, not the number of calls: after index 7 it is 8, though only
        // four pictures have arrived.
        ASSERT_EQ(app.pictureReadFrames.load(), index + 1);
        ASSERT_GT(app.traceResult.frames.size(), static_cast<size_t>(index));
        EXPECT_NEAR(app.traceResult.frames[static_cast<size_t>(index)].brightness, 1.0f, 1e-4f) << index;
    }
    // Indices skipped between pictures are zero records with their times.
    EXPECT_EQ(app.traceResult.frames[20].brightness, 0.0f);
    EXPECT_FLOAT_EQ(app.traceResult.frames[20].time, 2.0f);
    std::vector<TraceFrame> live;
    CopyLiveTraceFrames(reader, live);
    // Index 40 was the last picture, so the live copy holds records 0 to 40, skipped ones
    // included.
    EXPECT_EQ(live.size(), 41u);
    ResetTraceResult(app.traceResult);
    app.pictureReadFrames.store(0);
    ClearTracePreviousFrame(app.pictureReadPrevious);
}

TEST(PictureReadStart, TheFramesMadeRoomForAreBoundedWhateverTheDurationClaims) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float duration;
        int32_t frames;
    } cases[] = {{12.34f, 125},    {0.0f, 2},     {-5.0f, 2},    {nan, 2},    {0.05f, 2},
                 {3599.9f, 36001}, {3600.0f, kPictureReadInitialFramesMax}, {1e7f, kPictureReadInitialFramesMax},
                 {1e9f, kPictureReadInitialFramesMax},   {inf, kPictureReadInitialFramesMax}};
    // The expected room is the whole tenths of a second plus two, as 12.34 s gives 123 + 2 = 125.
    // Zero, negative and NaN durations get the bare two. From an hour upwards the cap applies: a
    // billion seconds would ask for ten billion frames, more than an int32_t can hold.
    for (const auto& c : cases) EXPECT_EQ(PictureReadInitialFrames(c.duration), c.frames) << c.duration;
    // One hour at ten a second plus the same two spare records: 36000 + 2.
    EXPECT_EQ(kPictureReadInitialFramesMax, 36002);
}

}  // namespace
