// The picture read in the running program: a video handed to the window with the Trace tab shown is read
// by itself; the tab's reading view shows the progress (a screenshot lands in the test output folder),
// and the dumps written beside the video hold the flashes as foreground spots. A file that is no video,
// chosen afterwards, leaves the loaded video and its read in place.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stb_image_write.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "picture/PictureRead.h"
#include "picture/VideoClips.h"
#include "picture/VideoPlayer.h"
#include "support/WindowScreenshot.h"
#include "ui/panels/TraceTab.h"
#include "ui/panels/TraceTabState.h"
#include "window/InProcessProgram.h"
#include "window/PictureReadHold.h"

namespace {

using PictureReadWindow = ProgramInProcess;

// Pixels of the side panel (right of the video area) in the accent colour: the filled part of the bar.
int AccentPixelsInPanel(const FramePixels& f) {
    const uint32_t accent = GetPalette().accent;
    int count = 0;
    for (int y = f.height / 8; y < f.height / 2; ++y) {
        for (int x = f.width / 2; x < f.width; ++x) count += IsColour(f, x, y, accent) ? 1 : 0;
    }
    return count;
}

TEST_F(PictureReadWindow, ALoadedVideoIsReadWithProgressAndItsDumpsHoldTheFlashes) {
    const std::string clip = MakeClip(
        "flashes.mp4", "-f lavfi -i \"color=c=black:s=320x180:r=25:d=10,format=yuv444p,"
                       "geq=lum='if(between(N,50,51)+between(N,125,126)+between(N,200,201),235,16)':cb=128:cr=128\" "
                       "-c:v libx264 -qp 0 -pix_fmt yuv444p");
    AppState& app = GetAppState();
    // An unsaved project: the dumps go beside the video.
    app.projectPath.clear();
    const std::string base = TraceDumpBase("", clip);
    std::filesystem::remove(base + ".qvtrace");
    app.sidePanelTab = kTabTrace;
    app.droppedVideoPath = clip;

    // The tab starts the read by itself once the video is loaded; held before it can finish, the read
    // shows its progress for as long as the frames need.
    FramePixels reading;
    ASSERT_TRUE(DrawWhileThePictureReadRuns(app, [&] {
        // The progress only grows while the read waits: a frame drawn after it passed 5 % shows that much.
        const bool along = app.busyJob.progress.load() > 0.05f;
        FramePixels frame = NextFrame();
        if (!along || LastTraceTabFrame().view != kTraceViewReading) return false;
        reading = std::move(frame);
        return true;
    })) << "no frame was drawn while the read ran";
    const std::string png = TestOutputDir() + "/picture-read-progress.png";
    EXPECT_NE(stbi_write_png(png.c_str(), reading.width, reading.height, 4, reading.rgba.data(), reading.width * 4), 0);
    EXPECT_GT(AccentPixelsInPanel(reading), 20) << "no progress bar in " << png;

    ASSERT_TRUE(TurnFramesUntil([&] { return !app.pictureReadRunning.load(); }, 300.0)) << "the read did not end";
    ASSERT_EQ(app.traceResult.valid, 1);
    RunMainLoopTurn();  // the finished worker is joined by the frame
    EXPECT_FALSE(app.busyJob.worker.joinable());

    std::ifstream in(base + ".qvtrace");
    ASSERT_TRUE(in.good()) << base;
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    ASSERT_FALSE(doc.HasParseError());
    std::vector<double> spots;
    for (const auto& e : doc["events"].GetArray()) {
        if (std::string(e["type"].GetString()) == "Spot" && std::string(e["layer"].GetString()) == "FG" &&
            e["intensity"].GetDouble() > 0.99) {
            spots.push_back(e["time"].GetDouble());
        }
    }
    ASSERT_EQ(spots.size(), 3u);
    const double times[] = {2.05, 5.05, 8.05};
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(spots[k], times[k], 0.011);
}

// A file that is no video, chosen while a video is loaded and read: the video, its picture and its read
// stay, and the toast says why (a screenshot lands in the test output folder).
TEST_F(PictureReadWindow, AFileThatIsNoVideoKeepsTheLoadedVideoAndItsRead) {
    const std::string clip =
        MakeClip("red.mp4", "-f lavfi -i color=c=red:s=320x180:r=25:d=4 -c:v libx264 -pix_fmt yuv420p");
    AppState& app = GetAppState();
    app.projectPath.clear();
    app.sidePanelTab = kTabTrace;
    app.droppedVideoPath = clip;
    ASSERT_TRUE(TurnFramesUntil(
        [&] { return GetVideoPlayer().loaded && !app.pictureReadRunning.load() && app.traceResult.valid == 1; }, 300.0))
        << "the video was not loaded and read";
    RunMainLoopTurn();

    const std::string fake = ClipFolder().Write("fake_video.mp4", "plain text, not a container");
    app.droppedVideoPath = fake;
    const FramePixels after = NextFrame();
    EXPECT_EQ(app.toastText, "Couldn't open fake_video.mp4 \xE2\x80\x94 not a video.");
    EXPECT_TRUE(GetVideoPlayer().loaded);
    EXPECT_EQ(app.videoPath, clip);
    EXPECT_EQ(app.traceResult.valid, 1) << "the read of the loaded video was dropped";

    const std::string png = TestOutputDir() + "/broken-video-keeps-the-loaded-one.png";
    EXPECT_NE(stbi_write_png(png.c_str(), after.width, after.height, 4, after.rgba.data(), after.width * 4), 0);
    int red = 0;
    for (int y = after.height / 8; y < after.height / 2; ++y) {
        for (int x = 0; x < after.width / 2; ++x) {
            const uint8_t* p = after.rgba.data() + (static_cast<size_t>(y) * after.width + x) * 4;
            red += p[0] > 200 && p[1] < 60 && p[2] < 60 ? 1 : 0;
        }
    }
    EXPECT_GT(red, after.width * after.height / 40) << "the loaded video's picture is gone from " << png;
}

}  // namespace
