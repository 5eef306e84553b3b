// The Trace tab in the running program: with a generated clip of still colour bars and three white flashes
// handed to the window, the tab reads the picture by itself; its Import button (a real pointer click) files
// the suggestions as events in "Picture: Import 1", one within 0.1 s of each flash; the Markers pill, its
// open-file dialog answered by the test, imports a session text whose markers then become events too.
// Screenshots of the nothing-read view, the reading view and the suggestions view land in the test output
// folder.

// Before X11's headers (through SDL_syswm.h), whose "None" macro would clash with its names.
#include "model/AppFolders.h"

#include <gtest/gtest.h>
#include <SDL.h>
#include <stb_image_write.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include "app/AppState.h"
#include "app/Startup.h"
#include "model/Project.h"
#include "picture/PictureRead.h"
#include "picture/VideoClips.h"
#include "picture/VideoPlayer.h"
#include "platform/MainWindow.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "ui/panels/TraceTab.h"
#include "ui/panels/TraceTabState.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"
#include "window/PictureReadHold.h"
#include "window/ProgramRunner.h"
#include "window/WindowInput.h"

namespace {

class TraceTabWindow : public ProgramInProcess {};

std::string gSessionPath;
std::string AnswerSessionDialog(const std::string& title, const std::string& extension) {
    return title == "Import Pro Tools Session Text" && extension == "txt" ? gSessionPath : std::string();
}

void ClickItem(const std::string& id) {
    RunMainLoopTurn();
    const TraceTabFrame::Rect* item = LastTraceTabFrame().Item(id);
    ASSERT_NE(item, nullptr) << id;
    ClickWindowAt(item->Center());
}

void Screenshot(const FramePixels& frame, const std::string& name) {
    const std::string path = TestOutputDir() + "/" + name;
    EXPECT_TRUE(!frame.rgba.empty() &&
                stbi_write_png(path.c_str(), frame.width, frame.height, 4, frame.rgba.data(), frame.width * 4))
        << path;
    std::printf("screenshot: %s\n", path.c_str());
}

}  // namespace

TEST_F(TraceTabWindow, TheReadFlashesBecomeEventsAndSessionMarkersFollow) {
    const std::string clip = MakeClip(
        "flashes.mp4", "-f lavfi -i \"smptebars=s=320x180:r=25:d=10,format=yuv444p,"
                       "geq=lum='if(between(N,50,51)+between(N,125,126)+between(N,200,201),235,lum(X,Y))'"
                       ":cb='cb(X,Y)':cr='cr(X,Y)'\" "
                       "-c:v libx264 -qp 0 -pix_fmt yuv444p");
    TempDir dir;
    gSessionPath = dir.path() + "/Sample A.txt";
    std::ofstream(gSessionPath) << "SAMPLE RATE:\t48000.000000\nSESSION START TIMECODE:\t01:00:00:00\n"
                                   "TIMECODE FORMAT:\t25 Frame\n\nM A R K E R S  L I S T I N G\n"
                                   "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME       \tTRACK NAME\tTRACK TYPE\tCOMMENTS\n"
                                   "1  \t01:00:03:00  \t144000\tSamples  \tdoor slam, sub\tMarkers\tRuler\t\n"
                                   "2  \t01:00:07:00  \t1234\tTicks  \tbloom, air\tMarkers\tRuler\twind\n";
    // The program's state outlives the window between tests of one process: start from no read, no video
    // and no markers.
    AppState& app = GetAppState();
    CancelPictureRead(app);
    CloseVideo(GetVideoPlayer());
    app.videoPath.clear();
    app.traceResult = TraceResult{};
    app.markerSuggestions.clear();
    app.markerScenes.clear();
    GetProject().events.clear();
    app.sidePanelTab = kTabTrace;
    RunMainLoopTurn();
    ASSERT_EQ(LastTraceTabFrame().view, 1);
    Screenshot(NextFrame(), "trace-tab-1-nothing-read.png");

    app.droppedVideoPath = clip;
    // The tab reads the picture by itself; held before its end, the read stays in the reading view while
    // the screenshot is taken.
    ASSERT_TRUE(DrawWhileThePictureReadRuns(app, [&] {
        const bool along = app.busyJob.progress.load() > 0.1f;
        FramePixels frame = NextFrame();
        if (!along || LastTraceTabFrame().view != kTraceViewReading) return false;
        Screenshot(frame, "trace-tab-2-reading.png");
        return true;
    }));
    // The worker writes the result while the read runs: the running flag first, whose clearing publishes
    // the result.
    ASSERT_TRUE(TurnFramesUntil([&] { return !app.pictureReadRunning.load() && app.traceResult.valid; }, 300.0));
    RunMainLoopTurn();
    ASSERT_EQ(LastTraceTabFrame().view, 4);
    EXPECT_TRUE(LastTraceTabFrame().importEnabled);

    ClickItem("import");
    Project& project = GetProject();
    ASSERT_FALSE(project.events.empty()) << "the Import click made no events";
    for (const double flash : {2.0, 5.0, 8.0}) {
        bool near = false;
        for (const Event& e : project.events) {
            near = near || (std::string(e.folder.view()) == "Picture: Import 1" && std::fabs(e.time - flash) <= 0.1);
        }
        EXPECT_TRUE(near) << "no picture event within 0.1 s of the flash at " << flash << " s";
    }
    const size_t pictureEvents = project.events.size();

    app.openFileHook = AnswerSessionDialog;
    ClickItem("##srcMk");
    ASSERT_EQ(app.markerSuggestions.size(), 2u) << "the Markers pill imported nothing";
    EXPECT_FLOAT_EQ(app.markerSuggestions[0].time, 3.0f);
    EXPECT_FLOAT_EQ(app.markerSuggestions[1].time, 7.0f);
    RunMainLoopTurn();
    Screenshot(NextFrame(), "trace-tab-4-suggestions.png");

    ClickItem("import");
    int markerEvents = 0;
    for (const Event& e : project.events) markerEvents += std::string(e.folder.view()) == "Markers: Sample A" ? 1 : 0;
    EXPECT_EQ(markerEvents, 2);
    EXPECT_GT(project.events.size(), pictureEvents + 2) << "the picture's suggestions were imported again too";
}
