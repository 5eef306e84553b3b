// The running window with a fresh home folder: its first frame installs the demo content that the build put
// beside the program, and a demo recipe chosen in the toolbar's preset popup lands at the playhead. The two
// screenshots (the open popup, the placed event) land in the test output folder for a look.

// Before X11's headers (through SDL_syswm.h), whose "None" macro would clash with its names.
#include "model/AppFolders.h"

#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <stb_image_write.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "app/AppState.h"
#include "app/Startup.h"
#include "app/ToolbarHitRects.h"
#include "model/Project.h"
#include "platform/MainWindow.h"
#include "presets/PresetRecords.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "window/FrameWaits.h"
#include "window/ProgramRunner.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildFlag = "QV_PRESETS_REAL_WORLD_CHILD";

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

// A click at the middle of a rectangle given in window points (the window runs at scale 1 here).
void ClickAt(const std::array<float, 4>& rect) {
    int wx = 0;
    int wy = 0;
    SDL_GetWindowPosition(GetMainWindow(), &wx, &wy);
    const int x = wx + static_cast<int>((rect[0] + rect[2]) * 0.5f);
    const int y = wy + static_cast<int>((rect[1] + rect[3]) * 0.5f);
    EXPECT_EQ(RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "click", "1"}), 0);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void RunInChild() {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    char program[] = "quorvane";
    char* argv[] = {program, nullptr};
    int exitCode = 0;
    ASSERT_TRUE(StartUp(1, argv, &exitCode)) << exitCode;
    AppState& app = GetAppState();
    // The real program's folder, where the build made its demo content; the first frame is still to come.
    app.exeFolder = fs::path(QV_PROGRAM_PATH).parent_path().string();
    ASSERT_TRUE(TurnFramesUntil([&app] { return app.titleBarHeight > 0.0f; }));

    const std::string docs = GetDocumentsDir();
    EXPECT_EQ(ReadText(docs + "/.demo_version"), "installed\n");
    for (const char* file : {"/Recipes/Door Slam.qvrecipe", "/Chains/Whoosh and Slam.qvchain",
                             "/Libraries/Demo Impacts/METLImpt_Metal Hit Bright.wav"}) {
        EXPECT_TRUE(fs::exists(docs + file)) << file;
    }
    ASSERT_FALSE(app.recentProjects.empty());
    EXPECT_EQ(app.recentProjects.front(), docs + "/Projects/Demo Scene/Demo Scene.qvproj");
    ASSERT_GE(RecipeList().size(), 6u);
    ASSERT_FALSE(ChainList().empty());
    EXPECT_EQ(ChainList()[0].steps.size(), 3u);

    RunTurns(300);
    if (app.showLauncher && !app.launcherSuppressed) {
        EXPECT_EQ(RunTool({"xdotool", "key", "--window", WindowId(), "Escape"}), 0);
        EXPECT_TRUE(TurnFramesUntil([&app] { return app.launcherSuppressed || !app.showLauncher; }));
    }

    app.playheadTime = 6.0f;
    ASSERT_TRUE(TurnFramesUntil([] { return GetToolbarHitRects().presetButton[2] > 0.0f; }));
    RunTurns(300);
    // A click can land while the launcher's card is still fading out; click again until the popup opens.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        ClickAt(GetToolbarHitRects().presetButton);
        opened = TurnFramesUntil([] { return GetToolbarHitRects().firstRecipeRow[2] > 0.0f; }, 10.0);
    }
    ASSERT_TRUE(opened) << "the popup opens";
    RunTurns(300);
    ScreenshotNextFrame("presets-1-popup.png");
    const std::string first(RecipeList()[0].name.view());
    ClickAt(GetToolbarHitRects().firstRecipeRow);
    ASSERT_TRUE(TurnFramesUntil([] { return GetProject().events.size() == 1; })) << "the recipe is placed";
    const Event& event = GetProject().events[0];
    EXPECT_EQ(event.time, 6.0f);
    EXPECT_EQ(event.presetName.view(), first);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{0});
    EXPECT_EQ(app.sidePanelTab, kTabEvents);
    RunTurns(500);
    ScreenshotNextFrame("presets-2-placed.png");

    app.projectDirty = false;
    ShutDown();
}

}  // namespace

TEST(PresetsRealWorld, FirstStartInstallsTheDemoContentAndARecipeIsPlacedFromTheToolbar) {
    if (getenv(kChildFlag)) {
        RunInChild();
        return;
    }
    ChildProcess child = StartChild({"/proc/self/exe", "--gtest_filter=PresetsRealWorld.*"},
                                    {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"},  // whatever shard runs this one
                                    {std::string(kChildFlag) + "=1"});
    ASSERT_GT(child.pid, 0);
    const std::string output = ReadAll(child.stdoutFd);
    const int code = WaitForExit(child.pid, 180);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
