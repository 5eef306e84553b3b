#include "platform/MainWindow.h"

#include <SDL.h>

namespace {

SDL_Window* gMainWindow = nullptr;

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;

// Opens a real display: X11 or Wayland, or the driver the user named in SDL_VIDEODRIVER. SDL would
// otherwise fall back to its off-screen driver and run a window nobody can see.
bool InitVideo(std::string* error) {
    const Uint32 subsystems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
    const char* named = SDL_getenv("SDL_VIDEODRIVER");
    if (named && *named) {
        if (SDL_Init(subsystems) == 0) return true;
        if (error) *error = std::string("cannot open a display (") + SDL_GetError() + ")";
        return false;
    }
    std::string failures;
    for (const char* driver : {"x11", "wayland"}) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
        if (SDL_Init(subsystems) == 0) return true;
        failures += std::string(failures.empty() ? "" : "; ") + driver + ": " + SDL_GetError();
        SDL_Quit();
    }
    if (error) *error = "cannot open a display (" + failures + ")";
    return false;
}

}  // namespace

bool CreateMainWindow(std::string* error) {
    // Signals are ours: SIGINT and SIGTERM raise the quit request like a click on close does.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!InitVideo(error)) return false;

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

    const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_BORDERLESS |
                         SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    gMainWindow = SDL_CreateWindow("Quorvane", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWindowWidth,
                                   kWindowHeight, flags);
    if (!gMainWindow) {
        if (error) *error = std::string("cannot create the main window (") + SDL_GetError() + ")";
        SDL_Quit();
        return false;
    }
    return true;
}

void ShowMainWindow() {
    if (gMainWindow) SDL_ShowWindow(gMainWindow);
}

void DestroyMainWindow() {
    if (gMainWindow) {
        SDL_DestroyWindow(gMainWindow);
        gMainWindow = nullptr;
    }
    SDL_Quit();
}

SDL_Window* GetMainWindow() { return gMainWindow; }
