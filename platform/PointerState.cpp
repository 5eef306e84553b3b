/*
 * Asks the X server directly for the pointer's position, buttons and modifiers through the
 * window's native handles; LeftButtonHeldNow cuts that answer down to one button.
 */
#include "platform/PointerState.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

std::optional<PointerNow> QueryPointerNow(SDL_Window* window) {
    if (!window) return std::nullopt;
    SDL_SysWMinfo info;
    // SDL compares this version with its own before filling `info`, so it has to be set before the
    // call below.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display) {
        return std::nullopt;
    }
    ::Window root = 0;
    ::Window child = 0;
    int rootX = 0;
    int rootY = 0;
    PointerNow now;
    unsigned int mask = 0;
    // The button and modifier state comes back whether or not the pointer is on the window's screen.
    XQueryPointer(info.info.x11.display, info.info.x11.window, &root, &child, &rootX, &rootY, &now.x, &now.y, &mask);
    now.leftHeld = (mask & Button1Mask) != 0;
    now.altHeld = (mask & Mod1Mask) != 0;
    return now;
}

std::optional<bool> LeftButtonHeldNow(SDL_Window* window) {
    const std::optional<PointerNow> now = QueryPointerNow(window);
    if (!now) return std::nullopt;
    return now->leftHeld;
}
