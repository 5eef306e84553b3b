#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>

#include <string>

#include "platform/GraphicsDevice.h"
#include "support/WindowScreenshot.h"
#include "window/ProgramRunner.h"

namespace {

void DrawNothing() {}

}  // namespace

// The frame is cleared to the background colour before the user interface is rendered on it: with
// nothing drawn, the clear colour is all there is. (The program's own frame covers every pixel.)
TEST(FirstWindow, ScreenshotShowsTheClearColourWhereNothingIsDrawn) {
    SetFrameContent(DrawNothing);
    const std::string png = TestOutputDir() + "/first-window-clear.png";
    WindowScreenshot shot = CaptureProgramWindow(png);
    SetFrameContent(nullptr);
    ASSERT_TRUE(shot.ok) << shot.error;
    EXPECT_EQ(shot.frame.width, 1280);
    EXPECT_EQ(shot.frame.height, 720);

    // The PNG on disk holds the same frame.
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    // Corners and centre are the clear colour (0.043, 0.051, 0.063) in 8-bit form.
    const int points[][2] = {{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}, {width / 2, height / 2}};
    for (const auto& p : points) {
        const unsigned char* px = pixels + (static_cast<size_t>(p[1]) * width + p[0]) * 4;
        EXPECT_NEAR(px[0], 11, 1) << "at " << p[0] << "," << p[1];
        EXPECT_NEAR(px[1], 13, 1) << "at " << p[0] << "," << p[1];
        EXPECT_NEAR(px[2], 16, 1) << "at " << p[0] << "," << p[1];
        EXPECT_EQ(px[3], 255);
    }
    stbi_image_free(pixels);
}

// SIGHUP (the terminal the program was started from closed, or a session ending) quits as SIGTERM does.
TEST(FirstWindow, TerminationSignalsQuitCleanly) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ChildProcess child = StartProgram();
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(WaitForLine(child.stdoutFd, "[UI] uiScale="));
        kill(child.pid, sig);
        const int status = WaitForExit(child.pid, 20);
        close(child.stdoutFd);
        const std::string err = ReadAll(child.stderrFd);
        ASSERT_NE(status, -1) << "the program did not quit on signal " << sig;
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig << "\n" << err;
    }
}

TEST(FirstWindow, NoDisplayIsAClearErrorWithExitCode1) {
    ChildProcess child = StartProgram({"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    ASSERT_GT(child.pid, 0);
    const int status = WaitForExit(child.pid, 20);
    close(child.stdoutFd);
    const std::string err = ReadAll(child.stderrFd);
    ASSERT_NE(status, -1) << "the program kept running without a display";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("display"), std::string::npos) << err;
}
