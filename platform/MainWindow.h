#pragma once
// The one borderless main window of the program, on SDL2 with an OpenGL context.

#include <string>

struct SDL_Window;

// Creates the hidden main window, 1280 by 720, ready for an OpenGL 3.3 core context. Initialises SDL's
// video subsystem first; false with a message in `error` when there is no display to open.
bool CreateMainWindow(std::string* error);
void ShowMainWindow();
void DestroyMainWindow();

SDL_Window* GetMainWindow();
