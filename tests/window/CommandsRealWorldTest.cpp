#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <stb_image_write.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/Startup.h"
#include "app/TitleMenu.h"
#include "model/Project.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "window/FrameWaits.h"
#include "window/ProgramRunner.h"

namespace {

constexpr const char* kChildFlag = "QV_REAL_WORLD_CHILD";

void RunTurns(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) RunMainLoopTurn();
}

std::string WindowId() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(GetMainWindow(), &info) || info.subsystem != SDL_SYSWM_X11) return "0";
    return std::to_string(static_cast<unsigned long>(info.info.x11.window));
}

// xdotool against the window: keys go to it, pointer moves are in its own coordinates.
void Keys(const std::string& keys) { EXPECT_EQ(RunTool({"xdotool", "key", "--window", WindowId(), keys}), 0) << keys; }

void ClickAt(int x, int y) {
    int wx = 0;
    int wy = 0;
    SDL_GetWindowPosition(GetMainWindow(), &wx, &wy);
    EXPECT_EQ(RunTool({"xdotool", "mousemove", std::to_string(wx + x), std::to_string(wy + y), "sleep", "0.2",
                       "click", "1"}),
              0);
}

// The body runs in a process of its own, so that its start-up is the process's first (the launcher is
// considered once per process).
void RunInChild() {
    TempDir bin;
    const std::string log = bin.path() + "/xdg-open.log";
    {
        std::ofstream script(bin.path() + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log << "'\n";
    }
    std::filesystem::permissions(bin.path() + "/xdg-open", std::filesystem::perms::owner_all);
    setenv("PATH", (bin.path() + ":" + getenv("PATH")).c_str(), 1);

    char program[] = "quorvane";
    char* argv[] = {program, nullptr};
    int exitCode = 0;
    ASSERT_TRUE(StartUp(1, argv, &exitCode)) << exitCode;
    AppState& app = GetAppState();
    ASSERT_TRUE(TurnFramesUntil([&app] { return app.titleBarHeight > 0.0f; }));
    RunTurns(500);

    // First start: the launcher is shown; Escape closes it.
    EXPECT_TRUE(app.showLauncher && !app.launcherSuppressed);
    ScreenshotNextFrame("real-world-1-launcher.png");
    Keys("Escape");
    EXPECT_TRUE(TurnFramesUntil([&app] { return app.launcherSuppressed; })) << "Escape closes the launcher";

    // "1" creates a Spot; Ctrl+W then asks about the unsaved change.
    Keys("1");
    EXPECT_TRUE(TurnFramesUntil([] { return GetProject().events.size() == 1; }));
    Keys("ctrl+w");
    EXPECT_TRUE(TurnFramesUntil([&app] { return app.unsavedCardOpen == 1; }));
    RunTurns(200);
    ScreenshotNextFrame("real-world-2-unsaved-card.png");
    EXPECT_EQ(GetProject().events.size(), 1u) << "nothing was discarded";

    // The menu button opens the menus.
    Keys("Escape");  // the card goes; the change stays
    EXPECT_TRUE(TurnFramesUntil([&app] { return app.unsavedCardOpen == 0; }));
    const float menuX = app.titleDragStart - 8.0f - 18.0f;
    ClickAt(static_cast<int>(menuX), static_cast<int>(app.titleBarHeight * 0.5f));
    EXPECT_TRUE(TurnFramesUntil([] { return TitleMenuIsOpen(); })) << "menu button at " << menuX;
    ClickAt(static_cast<int>(menuX) + 20, static_cast<int>(app.titleBarHeight) + 10);  // hover File
    RunTurns(400);
    ScreenshotNextFrame("real-world-3-menu.png");
    Keys("Escape");
    EXPECT_TRUE(TurnFramesUntil([] { return !TitleMenuIsOpen(); }));

    // F1 hands the guide beside the program to xdg-open.
    app.exeFolder = std::filesystem::path(QV_PROGRAM_PATH).parent_path().string();
    Keys("F1");
    const std::string guide = app.exeFolder + "/Quorvane User Guide.html";
    EXPECT_TRUE(TurnFramesUntil([&log] { return std::filesystem::exists(log); }));
    RunTurns(300);
    std::ifstream opened(log);
    std::string line;
    std::getline(opened, line);
    EXPECT_EQ(line, guide);
    // The page beside the program is the rendered guide: its table of keys came through, and every
    // picture it shows is in the folder beside it.
    std::stringstream page;
    page << std::ifstream(guide).rdbuf();
    const std::string html = page.str();
    EXPECT_NE(html.find("<title>Quorvane User Guide</title>"), std::string::npos);
    EXPECT_NE(html.find("<table>"), std::string::npos) << "the shortcut table is rendered as a table";
    size_t images = 0;
    for (size_t at = html.find("<img src=\""); at != std::string::npos; at = html.find("<img src=\"", at + 1)) {
        const size_t from = at + 10;
        const std::string source = html.substr(from, html.find('"', from) - from);
        EXPECT_TRUE(std::filesystem::is_regular_file(app.exeFolder + "/" + source)) << source;
        ++images;
    }
    EXPECT_GE(images, 3u) << "the guide shows the program";

    app.projectDirty = false;
    ShutDown();
}

}  // namespace

TEST(CommandsRealWorld, LauncherCardMenuAndGuideOnTheRunningProgram) {
    if (getenv(kChildFlag)) {
        RunInChild();
        return;
    }
    ChildProcess child = StartChild({"/proc/self/exe", "--gtest_filter=CommandsRealWorld.*"},
                                    {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"},  // whatever shard runs this one
                                    {std::string(kChildFlag) + "=1"});
    ASSERT_GT(child.pid, 0);
    const std::string output = ReadAll(child.stdoutFd);
    const int code = WaitForExit(child.pid, 120);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
