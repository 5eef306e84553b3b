#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/Startup.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "window/FrameWaits.h"
#include "window/PrivateDisplay.h"
#include "window/ProgramRunner.h"

namespace {

void RunTurns(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) RunMainLoopTurn();
}

bool Maximised() { return (SDL_GetWindowFlags(GetMainWindow()) & SDL_WINDOW_MAXIMIZED) != 0; }

// The program's window started in this process on a display of its own that openbox manages.
class CaptionUnderOpenbox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.Ok()) << display.Error();
        ASSERT_TRUE(display.StartWindowManager()) << "openbox did not take over the display";
        onDisplay = std::make_unique<DisplayScope>(display.Name());
        int exitCode = 0;
        ASSERT_TRUE(StartUpInProcess(&exitCode)) << "exit code " << exitCode;
        started = true;
        // Shown, managed and drawn: the title bar has published its drag area.
        ASSERT_TRUE(TurnFramesUntil([] { return GetAppState().titleBarHeight > 0.0f; }));
        RunTurns(500);
    }
    void TearDown() override {
        if (started) ShutDown();
        onDisplay.reset();
        GetAppState().quitRequested = false;
    }

    std::string WindowId() const {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(GetMainWindow(), &info) || info.subsystem != SDL_SYSWM_X11) return "0";
        return std::to_string(static_cast<unsigned long>(info.info.x11.window));
    }

    // Where the window's top-left corner is on the screen, as the X server has it. SDL's own idea lags:
    // a window manager that moves its frame does not move the window within the frame, and SDL hears of
    // no move.
    std::pair<int, int> WindowOnScreen() const {
        std::istringstream geometry(display.Output({"xdotool", "getwindowgeometry", "--shell", WindowId()}));
        int x = -1;
        int y = -1;
        for (std::string line; std::getline(geometry, line);) {
            if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
        }
        return {x, y};
    }

    // A point of the caption's drag area on the screen, where it is now.
    std::pair<int, int> CaptionOnScreen() const {
        const AppState& app = GetAppState();
        const auto [windowX, windowY] = WindowOnScreen();
        const float scale = GetUiScale();
        const int x = static_cast<int>((app.titleDragStart + app.titleDragEnd) * 0.5f * scale);
        const int y = static_cast<int>(app.titleBarHeight * 0.5f * scale);
        return {windowX + x, windowY + y};
    }

    // Runs xdotool on the display while the main loop keeps turning, as a user's input arrives while the
    // program runs: a press is handled while the button is still down when the hand holds it long enough.
    void Input(const std::vector<std::string>& actions) {
        std::vector<std::string> args = {"xdotool"};
        args.insert(args.end(), actions.begin(), actions.end());
        ChildProcess tool = StartChild(args, {}, {"DISPLAY=" + display.Name()}, false);
        ASSERT_GT(tool.pid, 0);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(tool.pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
            RunMainLoopTurn();
        }
        RunTurns(100);
    }

    // xdotool actions that move to the caption and double-click it in the given way.
    std::vector<std::string> DoubleClickOnCaption(const std::vector<std::string>& clicks) const {
        const auto [x, y] = CaptionOnScreen();
        std::vector<std::string> actions = {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2"};
        actions.insert(actions.end(), clicks.begin(), clicks.end());
        return actions;
    }

    // The window manager's own record of the window's state.
    std::string WindowManagerState() const { return display.Output({"xprop", "-id", WindowId(), "_NET_WM_STATE"}); }

    PrivateDisplay display{1600, 1000};
    std::unique_ptr<DisplayScope> onDisplay;
    bool started = false;
};

}  // namespace

// Openbox does not know our title bar: a double click on it must be told apart by the program, whether
// the clicks are quick (both halves of a click arrive before the program looks at the first press) or
// held as a hand holds them (each press starts a window-manager move, which its release ends).
TEST_F(CaptionUnderOpenbox, DoubleClickOnTheCaptionMaximisesAndRestores) {
    const struct {
        const char* what;
        std::vector<std::string> clicks;
    } styles[] = {
        {"quick clicks", {"click", "--repeat", "2", "--delay", "80", "1"}},
        {"held clicks",
         {"mousedown", "1", "sleep", "0.08", "mouseup", "1", "sleep", "0.1", "mousedown", "1", "sleep", "0.08",
          "mouseup", "1"}},
    };
    SDL_Rect usable = {};
    ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0);
    // A held press that the program hands to openbox as a move while the button is down can still be up
    // by the time a starved openbox starts the move (the window system gives no way to close that gap):
    // the move then ends on the second press, which the program never sees. A user clicks again; so
    // does the test, once, after the double-click time. Twice in a row is a fault.
    const auto doubleClickUntil = [&](const std::vector<std::string>& clicks, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Input(DoubleClickOnCaption(clicks));
            if (TurnFramesUntil(done, 60.0)) return true;
            RunTurns(700);
        }
        return false;
    };
    for (const auto& style : styles) {
        ASSERT_FALSE(Maximised()) << style.what;
        const std::pair<int, int> restoredAt = WindowOnScreen();

        if (!doubleClickUntil(style.clicks, Maximised)) {
            ADD_FAILURE() << style.what << ": a double click did not maximise";
            continue;
        }
        EXPECT_NE(WindowManagerState().find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << style.what;
        // The state change and the new size come in separate X events; under load the size can follow a
        // few turns behind.
        int w = 0;
        int h = 0;
        TurnFramesUntil(
            [&] {
                SDL_GetWindowSize(GetMainWindow(), &w, &h);
                return w == usable.w && h == usable.h;
            });
        EXPECT_EQ(w, usable.w) << style.what;
        EXPECT_EQ(h, usable.h) << style.what;
        EXPECT_EQ(WindowOnScreen(), std::make_pair(usable.x, usable.y)) << style.what;

        RunTurns(700);  // past the double-click time, and frames laid out at the new size
        if (!doubleClickUntil(style.clicks, [] { return !Maximised(); })) {
            ADD_FAILURE() << style.what << ": a double click did not restore";
            continue;
        }
        EXPECT_EQ(WindowManagerState().find("_NET_WM_STATE_MAXIMIZED"), std::string::npos) << style.what;
        RunTurns(700);
        EXPECT_EQ(WindowOnScreen(), restoredAt) << style.what << ": restored to where it was";
        int restoredW = 0;
        int restoredH = 0;
        TurnFramesUntil(
            [&] {
                SDL_GetWindowSize(GetMainWindow(), &restoredW, &restoredH);
                return restoredW == 1280 && restoredH == 720;
            });
        EXPECT_EQ(restoredW, 1280) << style.what;
        EXPECT_EQ(restoredH, 720) << style.what;
    }
}

// A quick click on the caption is over before the program sees it. Handed to the window manager as a
// move, it would leave the window following the pointer with no button held, until the next click.
TEST_F(CaptionUnderOpenbox, QuickClickOnTheCaptionLeavesNoMoveBehind) {
    const std::pair<int, int> before = WindowOnScreen();
    const auto [cx, cy] = CaptionOnScreen();
    Input({"mousemove", std::to_string(cx), std::to_string(cy), "sleep", "0.2", "click", "1", "sleep", "0.3",
           "mousemove_relative", "--", "150", "100", "sleep", "0.2", "mousemove_relative", "--", "-40", "30"});
    RunTurns(500);
    EXPECT_EQ(WindowOnScreen(), before) << "the window followed the pointer after the click";
    EXPECT_FALSE(Maximised());
}

// A press held and dragged on the caption still moves the window through the window manager.
TEST_F(CaptionUnderOpenbox, DraggingTheCaptionMovesTheWindow) {
    const auto [x0, y0] = WindowOnScreen();
    const auto [cx, cy] = CaptionOnScreen();
    Input({"mousemove", std::to_string(cx), std::to_string(cy), "sleep", "0.2", "mousedown", "1", "sleep", "0.3",
           "mousemove", std::to_string(cx - 100), std::to_string(cy + 60), "sleep", "0.2", "mousemove",
           std::to_string(cx - 120), std::to_string(cy + 80), "sleep", "0.3", "mouseup", "1"});
    RunTurns(300);
    EXPECT_EQ(WindowOnScreen(), std::make_pair(x0 - 120, y0 + 80));
    EXPECT_FALSE(Maximised());
}
