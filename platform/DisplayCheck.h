#pragma once
// Whether an X display can show the program's window, asked of the display's server directly: a window
// that cannot be made on a display that answered is then named by what that display lacks, instead of
// being taken for a missing display.

#include <string>

// What the X display `name` (as DISPLAY spells it) lacks for the window: "its screen has 8-bit colour;
// the window needs at least 16-bit colour" when it offers no true-colour visual of 16 bits or more, "it
// has no OpenGL (GLX)" when its server lacks the GLX extension. Empty when the display cannot be reached (or
// `name` is null or empty), and when it lacks neither.
std::string DisplayShortcoming(const char* name);
