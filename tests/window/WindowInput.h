#pragma once
// Input the window tests give the running window: a real pointer click through the X server (xdotool), and
// drop events as SDL queues them for the window system's drag and drop.

#include <gtest/gtest.h>
#include <imgui.h>
#include <SDL.h>
#include <sys/wait.h>

#include <string>

#include "app/Startup.h"
#include "platform/MainWindow.h"
#include "window/ProgramRunner.h"

// A real pointer click at a point of the window (xdotool moves, waits 0.2 s, clicks), with frames drawn
// while the tool runs, then a few more so that the program has seen the click.
inline void ClickWindowAt(ImVec2 at) {
    int wx = 0;
    int wy = 0;
    SDL_GetWindowPosition(GetMainWindow(), &wx, &wy);
    ChildProcess tool = StartChild({"xdotool", "mousemove", std::to_string(wx + static_cast<int>(at.x)),
                                    std::to_string(wy + static_cast<int>(at.y)), "sleep", "0.2", "click", "1"},
                                   {}, {}, false);
    ASSERT_GT(tool.pid, 0);
    while (true) {
        RunMainLoopTurn();
        int status = 0;
        if (waitpid(tool.pid, &status, WNOHANG) == tool.pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool";
            break;
        }
    }
    for (int i = 0; i < 6; ++i) RunMainLoopTurn();
}

// One drop event for the main window. `file` is memory from SDL_strdup (or null), which the program frees
// as it frees SDL's own.
inline void PushDrop(Uint32 type, char* file) {
    SDL_Event event = {};
    event.type = type;
    event.drop.file = file;
    event.drop.windowID = SDL_GetWindowID(GetMainWindow());
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}
