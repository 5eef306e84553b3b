#pragma once
// The OpenGL device the main window is drawn with, and the drawing of one frame.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SDL_Window;

// An image of the frame buffer, rows top to bottom, 4 bytes (RGBA) per pixel.
struct FramePixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

// Creates an OpenGL 3.3 core context for the window, makes it current and turns on vertical sync.
bool CreateGraphicsDevice(SDL_Window* window, std::string* error);
void ReleaseGraphicsDevice();
void* GetGraphicsContext();

// Draws one frame: starts a user-interface frame, lets DrawUI draw it (an exception ends only that
// frame's drawing), clears, renders, serves a pending read-back and presents with vertical sync.
// Returns at once when called while a frame is being drawn or when the program is not running.
void RenderFrame();

// Reads the frame drawn so far back from the GL back buffer (before it is presented).
FramePixels ReadBackFrame();

// Asks the next frame to hand its pixels, read back after drawing and before presenting, to `receiver`.
void RequestFrameReadBack(std::function<void(FramePixels&&)> receiver);

// The main loop's running flag: frames are drawn only while it is on.
void SetFramesRunning(bool running);
