// What the user sees of failures in the running window (tests/with-display): a text file dropped as a video
// gives the error toast with the file's name and reason; a folder scan that skips broken files says how
// many and why in the toast, whose "Show list" opens the list of each file with its reason, and the
// Library tab's skipped line opens the same list. Pointer clicks are real (xdotool). The screenshots are
// kept in the test output folder.
//
// Each test runs in a child process with a home folder of its own: the first frame's steps run once per
// process, and the scan leaves a library behind.

#include <gtest/gtest.h>
#include <SDL.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Footer.h"
#include "app/FrameSteps.h"
#include "app/Startup.h"
#include "library/LibraryManager.h"
#include "library/ToneFiles.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "ui/panels/LibraryTab.h"
#include "window/FrameWaits.h"
#include "window/ProgramRunner.h"
#include "window/WindowInput.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildTest = "QV_USER_MESSAGES_CHILD";

void DropPath(const std::string& path) {
    PushDrop(SDL_DROPBEGIN, nullptr);
    PushDrop(SDL_DROPFILE, SDL_strdup(path.c_str()));
    PushDrop(SDL_DROPCOMPLETE, nullptr);
}

// Pixels of the footer strip in the toast's error colour (255, 120, 100 at alpha 200 over the panel):
// strongly red, little green and blue.
int ErrorColouredFooterPixels(const FramePixels& frame, float footerTop) {
    int count = 0;
    for (int y = static_cast<int>(footerTop); y < frame.height; ++y) {
        for (int x = 0; x < frame.width / 2; ++x) {
            const uint8_t* p = frame.rgba.data() + (static_cast<size_t>(y) * frame.width + x) * 4;
            count += (p[0] > 150 && p[0] - p[1] > 70 && p[0] - p[2] > 80) ? 1 : 0;
        }
    }
    return count;
}

void StartWindow() {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << exitCode;
    ASSERT_TRUE(TurnFramesUntil([] { return GetAppState().titleBarHeight > 0.0f; }));
    GetAppState().showLauncher = false;
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
}

void TextFileDroppedAsVideo() {
    StartWindow();
    AppState& app = GetAppState();
    TempDir dir;
    const std::string notes = dir.Write("Session notes.mp4", "Reel 2: door slam at 01:02:03, wind from 01:04.\n");
    app.toastText.clear();
    DropPath(notes);
    ASSERT_TRUE(TurnFramesUntil([&] { return app.toastText.find("Session notes.mp4") != std::string::npos; }))
        << app.toastText;
    EXPECT_EQ(app.toastText, "Couldn't open Session notes.mp4 \xE2\x80\x94 not a video.");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_TRUE(app.videoPath.empty());
    const FramePixels frame = ScreenshotNextFrame("message-video-not-a-video.png");
    ASSERT_FALSE(frame.rgba.empty());
    const float footerTop = static_cast<float>(frame.height) - 40.0f;
    EXPECT_GT(ErrorColouredFooterPixels(frame, footerTop), 40) << "the toast is drawn in the error colour";
    app.projectDirty = false;
    ShutDown();
}

// The video dialog held open for 10 s (a zenity of the test's own, first on the PATH, that waits and then
// answers with a text file): the error toast the failed open gives is drawn with its whole time left, and
// the frames after it take only their own time from it.
void ToastAfterALongDialog() {
    StartWindow();
    AppState& app = GetAppState();
    TempDir dir;
    const std::string notes = dir.Write("fake_video.mp4", "Not a video at all.\n");
    dir.Write("bin/zenity", "#!/bin/sh\nsleep 10\necho '" + notes + "'\n", true);
    const char* path = getenv("PATH");
    setenv("PATH", (dir / "bin" + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    app.toastText.clear();
    app.pendingCommand.store(47);  // File > Import Video
    ASSERT_TRUE(TurnFramesUntil([&] { return app.toastText.find("fake_video.mp4") != std::string::npos; }))
        << app.toastText;
    EXPECT_EQ(app.toastText, "Couldn't open fake_video.mp4 \xE2\x80\x94 not a video.");
    const FramePixels frame = ScreenshotNextFrame("message-toast-after-long-dialog.png");
    ASSERT_FALSE(frame.rgba.empty());
    EXPECT_TRUE(app.toastDrawn);
    EXPECT_GT(ErrorColouredFooterPixels(frame, static_cast<float>(frame.height) - 40.0f), 40)
        << "the toast is drawn after the dialog";
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    EXPECT_GT(app.toastTimer, 8.0f - 5.0f * kToastLongestFrame) << "no frame took the dialog's 10 s from it";
    app.projectDirty = false;
    ShutDown();
}

void ScanWithBrokenFiles() {
    StartWindow();
    AppState& app = GetAppState();
    LibraryManager& manager = GetLibraryManager();
    TempDir dir;
    const std::string folder = dir / "Door Takes";
    WriteTone(folder + "/door_slam.wav", 220.0);
    WriteTone(folder + "/door_creak.wav", 330.0);
    dir.Write("Door Takes/empty take.wav", "");
    WriteTone(dir / "whole.wav", 440.0);
    const std::string whole = [&] {
        std::ifstream in(dir / "whole.wav", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    dir.Write("Door Takes/cut off.wav", whole.substr(0, 30));  // the header stops inside its format chunk
    dir.Write("Door Takes/notes.wav", "Takes 3 and 4 are the good ones.\n");

    // The folder dropped on the window while the Events tab is shown: the shell queues it.
    app.toastText.clear();
    DropPath(folder);
    const std::string summary = "3 files skipped: 1 empty, 1 damaged, 1 not a sound file";
    ASSERT_TRUE(TurnFramesUntil([&] { return app.toastText == summary; }, 600.0)) << app.toastText;
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    ASSERT_TRUE(TurnFramesUntil([&] { return manager.libraries.size() == 1; }));
    const std::vector<std::string> lines = {"cut off.wav \xE2\x80\x94 damaged", "empty take.wav \xE2\x80\x94 empty",
                                            "notes.wav \xE2\x80\x94 not a sound file"};
    EXPECT_EQ(app.toastDetails, lines);
    ASSERT_TRUE(TurnFramesUntil([] { return GetFooterToastList().linkRect.GetWidth() > 0.0f; }));
    ScreenshotNextFrame("message-scan-toast.png");

    // "Show list" in the footer opens the list of each file with its reason.
    ClickWindowAt(GetFooterToastList().linkRect.GetCenter());
    ASSERT_TRUE(TurnFramesUntil([] { return GetFooterToastList().open; })) << "the list opens";
    EXPECT_EQ(GetFooterToastList().title, "Files skipped in Door Takes");
    EXPECT_EQ(GetFooterToastList().lines, lines);
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    ScreenshotNextFrame("message-scan-list.png");
    ClickWindowAt(GetFooterToastList().closeRect.GetCenter());
    ASSERT_TRUE(TurnFramesUntil([] { return !GetFooterToastList().open; })) << "Close closes it";

    // The Library tab's line says the same and opens the same list.
    LibraryPanelFrame frame;
    RecordLibraryTabFrames(&frame);
    app.sidePanelTab = kTabLibrary;
    ASSERT_TRUE(TurnFramesUntil([&] { return frame.HasText(summary) && frame.Item("Show list##skipped"); }));
    ClickWindowAt(frame.Item("Show list##skipped")->GetCenter());
    ASSERT_TRUE(TurnFramesUntil([&] { return frame.HasText("Files skipped in Door Takes"); }));
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    for (const std::string& line : lines) EXPECT_TRUE(frame.HasText(line)) << line;
    ScreenshotNextFrame("message-scan-library-tab.png");
    RecordLibraryTabFrames(nullptr);
    app.projectDirty = false;
    ShutDown();
}

// Runs this test's body in a child process on the same display with a home folder of its own.
void RunInChild(const char* test) {
    TempDir home;
    ChildProcess child =
        StartChild({"/proc/self/exe", std::string("--gtest_filter=UserMessagesWindow.") + test},
                   {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"},  // the child runs this one test whatever shard runs it
                   {std::string(kChildTest) + "=1", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home / ".config",
                    "XDG_DATA_HOME=" + home / ".local/share"});
    ASSERT_GT(child.pid, 0);
    const std::string output = ReadAll(child.stdoutFd);
    const int code = WaitForExit(child.pid, 900);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace

TEST(UserMessagesWindow, ATextFileDroppedAsAVideoShowsTheErrorToastWithItsName) {
    if (getenv(kChildTest)) {
        TextFileDroppedAsVideo();
        return;
    }
    RunInChild("ATextFileDroppedAsAVideoShowsTheErrorToastWithItsName");
}

TEST(UserMessagesWindow, AToastAfterADialogHeldOpenTenSecondsStaysItsFullTime) {
    if (getenv(kChildTest)) {
        ToastAfterALongDialog();
        return;
    }
    RunInChild("AToastAfterADialogHeldOpenTenSecondsStaysItsFullTime");
}

TEST(UserMessagesWindow, AScanNamesEachSkippedFileWithItsReason) {
    if (getenv(kChildTest)) {
        ScanWithBrokenFiles();
        return;
    }
    RunInChild("AScanNamesEachSkippedFileWithItsReason");
}
