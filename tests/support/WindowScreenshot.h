#pragma once
// Starts the program's real window (its own start-up, frames and shutdown) on the current display,
// draws a few frames and captures the last one as a PNG file.

#include <string>

#include "platform/GraphicsDevice.h"

struct WindowScreenshot {
    bool ok = false;
    std::string error;
    FramePixels frame;  // the captured frame, rows top to bottom
};

WindowScreenshot CaptureProgramWindow(const std::string& pngPath, int frames = 3);

// The folder tests write their output files to (created when missing).
std::string TestOutputDir();
