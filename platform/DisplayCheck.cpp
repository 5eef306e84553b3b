/*
 * Opens its own short connection to the named X server, asks it for TrueColor visuals and the GLX
 * extension, and closes it before wording the answer.
 */
#include "platform/DisplayCheck.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

std::string DisplayShortcoming(const char* name) {
    if (name == nullptr || *name == '\0') return {};
    Display* x = XOpenDisplay(name);
    if (x == nullptr) return {};
    const int screen = DefaultScreen(x);
    XVisualInfo wanted{};
    wanted.screen = screen;
    wanted.c_class = TrueColor;  // what SDL and OpenGL draw to
    int count = 0;
    XVisualInfo* visuals = XGetVisualInfo(x, VisualScreenMask | VisualClassMask, &wanted, &count);
    bool colour = false;
    // One deep enough visual suffices, even if the default depth is lower. Without a match count
    // stays 0.
    for (int i = 0; i < count; ++i) colour = colour || visuals[i].depth >= 16;
    if (visuals != nullptr) XFree(visuals);
    int opcode = 0;
    int firstEvent = 0;
    int firstError = 0;
    const bool glx = XQueryExtension(x, "GLX", &opcode, &firstEvent, &firstError) != 0;
    // Read before XCloseDisplay, which frees the Display.
    const int depth = DefaultDepth(x, screen);
    XCloseDisplay(x);
    if (!colour) return "its screen has " + std::to_string(depth) + "-bit colour; the window needs at least 16-bit colour";
    if (!glx) return "it has no OpenGL (GLX)";
    return {};
}
