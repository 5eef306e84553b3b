#pragma once
// The pointer as the display server sees it at this moment, not as SDL's queued events have reported it
// so far: a press that SDL is handling may already have been released on the server, and while another
// program drags files over the window SDL reports no pointer motion at all.

#include <optional>

struct SDL_Window;

struct PointerNow {
    int x = 0;  // window pixels, relative to the window's top-left corner
    int y = 0;
    bool leftHeld = false;
    bool altHeld = false;
};

// The pointer asked of the X server; nothing where the display cannot be asked (not X11).
std::optional<PointerNow> QueryPointerNow(SDL_Window* window);

// Whether the left button is held now; nothing where the display cannot say.
std::optional<bool> LeftButtonHeldNow(SDL_Window* window);
