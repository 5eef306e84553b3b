#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <stb_image_write.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "support/TempDir.h"
#include "app/TitleMenu.h"
#include "app/Startup.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "platform/WindowChrome.h"
#include "support/WindowScreenshot.h"
#include "window/FrameWaits.h"
#include "window/ProgramRunner.h"
#include "support/InProcessStart.h"

namespace {

// Runs main-loop turns for about `ms` milliseconds.
void RunTurns(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!RunMainLoopTurn()) return;
    }
}

// The program's window started in this process, with its window actions recorded.
class CaptionInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        int exitCode = 0;
        ASSERT_TRUE(StartUpInProcess(&exitCode)) << "exit code " << exitCode;
        started = true;
        WindowActions actions;
        actions.minimise = [this] { calls.push_back("minimise"); };
        actions.maximise = [this] { calls.push_back("maximise"); };
        actions.restore = [this] { calls.push_back("restore"); };
        actions.isMaximised = [this] { return maximised; };
        SetWindowActions(actions);
        RunTurns(600);  // shown, drawn, title bar published
        SDL_GetWindowPosition(GetMainWindow(), &windowX, &windowY);
    }
    void TearDown() override {
        SetWindowActions(SdlWindowActions());
        if (started) ShutDown();
        GetAppState().quitRequested = false;
    }

    // Clicks with xdotool at a point of the window given in points (scale 1 here).
    int Click(int x, int y, int repeat) {
        return RunTool({"xdotool", "mousemove", std::to_string(windowX + x), std::to_string(windowY + y), "sleep", "0.2",
                        "click", "--repeat", std::to_string(repeat), "--delay", "80", "1"});
    }

    // A left click (press and release) at a point of the window as SDL queues it, carrying a time of the
    // test's own: SDL_PushEvent would stamp it with the time it was queued.
    static void QueueClick(int x, int y, Uint32 timestamp) {
        for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
            SDL_Event event = {};
            event.type = type;
            event.button.timestamp = timestamp;
            event.button.windowID = SDL_GetWindowID(GetMainWindow());
            event.button.button = SDL_BUTTON_LEFT;
            event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            event.button.clicks = 1;
            event.button.x = x;
            event.button.y = y;
            ASSERT_EQ(SDL_PeepEvents(&event, 1, SDL_ADDEVENT, 0, 0), 1);
        }
    }

    bool started = false;
    bool maximised = false;
    std::vector<std::string> calls;
    int windowX = 0;
    int windowY = 0;
};

}  // namespace

TEST(CaptionWindow, CloseButtonClickEndsTheProgramWithStatus0) {
    // A home of its own: what the program saves on its first start and at exit stays out of the folders
    // the in-process tests of this suite read.
    TempDir home;
    ChildProcess child = StartProgram({"XDG_CONFIG_HOME", "XDG_DATA_HOME"}, {"HOME=" + home.path()});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(WaitForLine(child.stdoutFd, "[UI] uiScale="));
    // The close button is the last 46 points of the 40-point title bar. The program may still be making
    // its first frames when the window appears (a loaded machine, a sanitizer build), and a click before
    // the button is drawn falls on nothing: click again until the program ends, for at most 20 s.
    bool exited = false;
    for (int attempt = 0; attempt < 20 && !exited; ++attempt) {
        const int rc = RunTool({"xdotool", "search", "--sync", "--name", "^Quorvane$", "mousemove", "--window", "%1",
                                "1257", "20", "sleep", "0.3", "click", "1"});
        for (int i = 0; i < 50 && !exited; ++i) {
            siginfo_t info = {};
            exited = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == child.pid;  // ended; left for WaitForExit to collect
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (rc != 0 && !exited) ADD_FAILURE() << "xdotool could not click";
    }
    const int status = WaitForExit(child.pid, 20);
    close(child.stdoutFd);
    const std::string err = ReadAll(child.stderrFd);
    ASSERT_NE(status, -1) << "the program did not quit on a click on its close button";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
}

TEST_F(CaptionInProcess, DoubleClickOnTheCaptionMaximisesAndRestores) {
    const AppState& app = GetAppState();
    ASSERT_FLOAT_EQ(app.titleBarHeight, 40.4f);
    const int captionX = static_cast<int>((app.titleDragStart + app.titleDragEnd) * 0.5f);

    ASSERT_EQ(Click(captionX, 20, 1), 0);
    RunTurns(700);
    EXPECT_TRUE(calls.empty()) << "a single click on the caption only starts a move";

    ASSERT_EQ(Click(captionX, 20, 2), 0);
    RunTurns(300);
    ASSERT_EQ(calls, std::vector<std::string>{"maximise"});

    maximised = true;
    RunTurns(600);  // beyond the double-click time
    ASSERT_EQ(Click(captionX, 20, 2), 0);
    RunTurns(300);
    EXPECT_EQ(calls, (std::vector<std::string>{"maximise", "restore"}));
}

// A window manager that acts on a double click on the caption itself has changed the window by the time
// the second press reaches the program; the program then leaves it so instead of toggling it back.
TEST_F(CaptionInProcess, DoubleClickTheWindowManagerServedItselfIsNotUndone) {
    const AppState& app = GetAppState();
    const int x = static_cast<int>((app.titleDragStart + app.titleDragEnd) * 0.5f);
    // The presses carry times of the test's own (on a loaded machine one frame between two presses can
    // outlast the double-click time): 100 ms apart within a double click, a second between double clicks.
    Uint32 now = SDL_GetTicks();
    auto press = [&](Uint32 after) {
        now += after;
        QueueClick(x, 20, now);
        RunMainLoopTurn();
    };
    press(0);
    maximised = true;  // the window manager maximised the window on the second press
    press(100);
    EXPECT_TRUE(calls.empty());

    press(1000);
    maximised = false;  // and restored it on the next double click
    press(100);
    EXPECT_TRUE(calls.empty());

    // Where the window manager does nothing, the program does it.
    press(1000);
    press(100);
    EXPECT_EQ(calls, std::vector<std::string>{"maximise"});
}

// On X11 each press is timed by the X server, whose time comes in the window-system event just before the
// press: a double click is judged by when the presses happened, not by when a frame got round to them
// (on a loaded machine one frame can outlast the double-click time, or hold two presses far apart).
TEST_F(CaptionInProcess, APressIsTimedByTheServerWhereTheWindowSystemGaveItsTime) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(GetMainWindow(), &info));
    ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
    const AppState& app = GetAppState();
    const int x = static_cast<int>((app.titleDragStart + app.titleDragEnd) * 0.5f);
    std::vector<SDL_SysWMmsg> messages(8);  // alive until the turns have handled them
    size_t used = 0;
    Uint32 ticks = SDL_GetTicks();
    Time server = 1000000;
    auto press = [&](Uint32 ticksAfter, Time serverAfter) {
        ticks += ticksAfter;
        server += serverAfter;
        SDL_SysWMmsg& message = messages[used++];
        message = {};
        SDL_VERSION(&message.version);
        message.subsystem = SDL_SYSWM_X11;
        XButtonEvent& button = message.msg.x11.event.xbutton;
        button.type = ButtonPress;
        button.window = info.info.x11.window;
        button.button = Button1;
        button.time = server;
        SDL_Event wm = {};
        wm.type = SDL_SYSWMEVENT;
        wm.syswm.msg = &message;
        ASSERT_EQ(SDL_PeepEvents(&wm, 1, SDL_ADDEVENT, 0, 0), 1);
        QueueClick(x, 20, ticks);
        RunMainLoopTurn();
    };
    // Two presses 100 ms apart on the server, handled two seconds apart: one double click.
    press(0, 0);
    press(2000, 100);
    ASSERT_EQ(calls, std::vector<std::string>{"maximise"});
    maximised = true;
    // Two presses two seconds apart on the server, handled in quick succession: two single clicks.
    press(100, 3000);
    press(100, 2000);
    EXPECT_EQ(calls, std::vector<std::string>{"maximise"});
}

TEST_F(CaptionInProcess, DoubleClickOutsideTheCaptionDoesNothing) {
    ASSERT_EQ(Click(640, 200, 2), 0);  // video area
    ASSERT_EQ(Click(640, 500, 2), 0);  // timeline
    ASSERT_EQ(Click(640, 2, 2), 0);    // the top resize band
    RunTurns(300);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CaptionInProcess, HoveredCloseButtonTurnsRed) {
    ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(windowX + 1257), std::to_string(windowY + 20)}), 0);
    RunTurns(300);
    FramePixels frame;
    RequestFrameReadBack([&frame](FramePixels&& pixels) { frame = std::move(pixels); });
    RunMainLoopTurn();
    ASSERT_EQ(frame.width, 1280);
    stbi_write_png((TestOutputDir() + "/close-hovered.png").c_str(), frame.width, frame.height, 4, frame.rgba.data(),
                   frame.width * 4);
    const uint8_t* fill = frame.rgba.data() + (static_cast<size_t>(8) * frame.width + 1240) * 4;
    EXPECT_EQ(fill[0], 196);
    EXPECT_EQ(fill[1], 43);
    EXPECT_EQ(fill[2], 28);
    EXPECT_EQ(CaptionHover(), 3);
    // The minimise button next to it is not lit.
    const uint8_t* other = frame.rgba.data() + (static_cast<size_t>(8) * frame.width + 1150) * 4;
    EXPECT_NE(other[0], 196);
}

TEST_F(CaptionInProcess, CaptionButtonsReachTheWindowActions) {
    ASSERT_EQ(Click(1165, 20, 1), 0);  // minimise
    RunTurns(300);
    ASSERT_EQ(Click(1211, 20, 1), 0);  // maximise
    RunTurns(300);
    EXPECT_EQ(calls, (std::vector<std::string>{"minimise", "maximise"}));
    EXPECT_FALSE(GetAppState().quitRequested);
}

// At scale 2 the window has twice the pixels; a click at window pixel (2x, 2y) must reach the user
// interface at point (x, y). The target is the menu button; read as points, the same pixel would be in the
// empty drag area.
TEST(CaptionWindowScaled, ClickInWindowPixelsLandsOnThePointsBelowIt) {
    setenv("QV_UI_SCALE", "2", 1);
    int exitCode = 0;
    const bool started = StartUpInProcess(&exitCode);
    unsetenv("QV_UI_SCALE");
    ASSERT_TRUE(started);
    // Shut down however the test ends, so that a failure here leaves no program running into the next.
    struct ShutDownAtEnd {
        ~ShutDownAtEnd() {
            ClearTitleMenuRequest();
            ShutDown();
        }
    } shutDownAtEnd;
    ClearTitleMenuRequest();
    RunTurns(600);
    int windowX = 0;
    int windowY = 0;
    SDL_GetWindowPosition(GetMainWindow(), &windowX, &windowY);
    const AppState& app = GetAppState();
    // The menu button is 36 points wide and ends 8 points (4 x scale) before the drag area.
    const float menuRight = app.titleDragStart - 8.0f;
    const float menuLeft = menuRight - 36.0f;
    const int pointX = static_cast<int>(menuLeft + 18.0f);
    const int pixelX = 2 * pointX;
    ASSERT_GE(static_cast<float>(pixelX), app.titleDragStart) << "unscaled, the click would miss the button";
    ASSERT_LT(static_cast<float>(pixelX), app.titleDragStart * 2.0f) << "the hit test leaves the pixel to the UI";

    // The request opened the title menu at the button's lower left corner.
    auto drawnMenu = []() -> const ImGuiWindow* {
        const ImGuiWindow* menu = nullptr;
        for (const ImGuiWindow* window : GImGui->Windows) {
            if ((window->Flags & ImGuiWindowFlags_Popup) && window->WasActive) menu = window;
        }
        return menu;
    };
    // On a loaded machine the window may still be settling where the first click lands: click again until
    // the menu opens, for at most ten clicks. A click that reached the drag area instead would never
    // open it.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        SDL_GetWindowPosition(GetMainWindow(), &windowX, &windowY);
        EXPECT_EQ(RunTool({"xdotool", "mousemove", std::to_string(windowX + pixelX), std::to_string(windowY + 40),
                           "sleep", "0.2", "click", "1"}),
                  0);
        opened = TurnFramesUntil([&] { return TitleMenuIsOpen() && drawnMenu() != nullptr; }, 20.0);
    }
    EXPECT_TRUE(opened) << "click at pixel " << pixelX << " = point " << pointX;
    const ImGuiWindow* menu = drawnMenu();
    ASSERT_NE(menu, nullptr);
    // The toolkit puts windows on whole points.
    EXPECT_NEAR(menu->Pos.x, menuLeft, 1.0f);
    EXPECT_NEAR(menu->Pos.y, 40.4f, 1.0f);
    EXPECT_FALSE(app.showAbout);
    EXPECT_FALSE(app.quitRequested);
}
