/*
 * Runs the real program inside the test process and checks its window size, its redrawn layout and
 * its logo texture. Each start is paired with ShutDown before the next one, since the tests share
 * one process and one application state. Resizes come from an external tool, so main loop turns
 * must run before the new size can be seen. Colours are then read from a captured frame at points
 * computed with the program's own layout functions.
 */
#include <gtest/gtest.h>
#include <SDL.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Startup.h"
#include "app/Theme.h"
#include "platform/GraphicsDevice.h"
#include "platform/Hooks.h"
#include "platform/MainWindow.h"
#include "support/WindowScreenshot.h"
#include "window/InProcessProgram.h"
#include "window/PrivateDisplay.h"
#include "window/ProgramRunner.h"
#include "support/InProcessStart.h"

namespace {

bool StartProgramInProcess() {
    int exitCode = 0;
    return StartUpInProcess(&exitCode);
}

// Resizes the program's window from outside, as a window manager or the user would.
void ResizeWindow(int width, int height) {
    // The search result is passed on as %1, the first window whose title matches. The anchors in
    // the pattern keep out windows that merely contain the name.
    ASSERT_EQ(RunTool({"xdotool", "search", "--name", "^Quorvane$", "windowsize", "%1", std::to_string(width),
                       std::to_string(height)}),
              0);
    // The resize arrives as an event, so turns are run until SDL reports the new size, 20 at most.
    // Running out of turns is not a failure here; callers check the frame's size themselves.
    for (int i = 0; i < 20; ++i) {
        RunMainLoopTurn();
        int w = 0;
        int h = 0;
        SDL_GetWindowSize(GetMainWindow(), &w, &h);
        if (w == width && h == height) break;
    }
}

}  // namespace

TEST(MainWindowSize, MinimumSizeFollowsTheScale) {
    // A screen with room for the window at scale 2: nothing is cut to fit.
    PrivateDisplay display(2800, 1600);
    ASSERT_TRUE(display.Ok()) << display.Error();
    DisplayScope onDisplay(display.Name());
    for (const char* scale : {"1", "2"}) {
        setenv("QV_UI_SCALE", scale, 1);
        ASSERT_TRUE(StartProgramInProcess());
        unsetenv("QV_UI_SCALE");
        // Whole-number scales only: atoi turns "2" into 2, giving 2560 x 1440 and a minimum of
        // 1920 x 1080.
        const int factor = std::atoi(scale);
        int w = 0;
        int h = 0;
        SDL_GetWindowSize(GetMainWindow(), &w, &h);
        EXPECT_EQ(w, 1280 * factor);
        EXPECT_EQ(h, 720 * factor);
        SDL_GetWindowMinimumSize(GetMainWindow(), &w, &h);
        EXPECT_EQ(w, 960 * factor);
        EXPECT_EQ(h, 540 * factor);
        ShutDown();
    }
}

TEST(MainWindowSize, ResizedWindowIsLaidOutAgainOnTheNextFrame) {
    ASSERT_TRUE(StartProgramInProcess());
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    const Palette& pal = GetPalette();

    ResizeWindow(1000, 600);
    const FramePixels frame = NextFrame();
    ASSERT_EQ(frame.width, 1000);
    ASSERT_EQ(frame.height, 600);
    UILayoutInputs in;
    in.displayWidth = 1000;
    in.displayHeight = 600;
    in.fontSize = 18;
    in.captionButtons = true;
    const UILayout l = ComputeUILayout(in);
    const LayoutRows rows = MainWindowRows(l);
    EXPECT_TRUE(IsColour(frame, 500, static_cast<int>(rows.timelineTop + l.timelineHeight * 0.5f), pal.timelineBg));
    EXPECT_TRUE(IsColour(frame, 500, 595, pal.panelBg)) << "footer at the new bottom";
    // Five pixels either side of the computed video width, so a boundary left at its old place
    // fails one of the two checks.
    EXPECT_TRUE(IsColour(frame, static_cast<int>(l.videoWidth) - 5, 100, pal.videoBg));
    EXPECT_TRUE(IsColour(frame, static_cast<int>(l.videoWidth) + 5, 100, pal.cardBg)) << "the inspector's card";

    // Nothing here enforces the minimum size: a window too small for a timeline draws without one.
    ResizeWindow(500, 130);
    const FramePixels tiny = NextFrame();
    ASSERT_EQ(tiny.width, 500);
    ASSERT_EQ(tiny.height, 130);
    int timelinePixels = 0;
    for (int y = 45; y < 130; ++y) timelinePixels += IsColour(tiny, 250, y, pal.timelineBg) ? 1 : 0;
    EXPECT_EQ(timelinePixels, 0);
    // The transport's controls cover its middle; its background shows between them.
    int toolbarPixels = 0;
    for (int x = 0; x < 500; ++x) toolbarPixels += IsColour(tiny, x, 120, pal.transportBg) ? 1 : 0;
    EXPECT_GT(toolbarPixels, 100) << "the toolbar reaches the bottom";
    ShutDown();
}

TEST(MainWindowStartUp, LogoBesideTheExecutableBecomesATexture) {
    const std::string logo = ExecutableFolder() + "/" + kLogoFileName;
    // The test writes and later deletes this path, so it stops if a file is already there.
    ASSERT_FALSE(std::filesystem::exists(logo)) << "left from an earlier run: " << logo;
    // Four bytes per pixel, 96 in all; the unequal sides would reveal swapped width and height.
    const std::vector<uint8_t> pixels(6 * 4 * 4, 180);
    ASSERT_TRUE(stbi_write_png(logo.c_str(), 6, 4, 4, pixels.data(), 6 * 4));
    const bool started = StartProgramInProcess();
    // Removed before the start is checked, so a failed start leaves no file to block the next run.
    std::filesystem::remove(logo);
    ASSERT_TRUE(started);
    const AppState& app = GetAppState();
    EXPECT_NE(app.logoTexture, nullptr);
    EXPECT_EQ(app.logoWidth, 6.0f);
    EXPECT_EQ(app.logoHeight, 4.0f);
    ShutDown();
    EXPECT_EQ(app.logoTexture, nullptr);

    // Without the file the logo stays empty.
    ASSERT_TRUE(StartProgramInProcess());
    EXPECT_EQ(app.logoTexture, nullptr);
    EXPECT_EQ(app.logoWidth, 0.0f);
    ShutDown();
}
