#pragma once
// Starts the program's real window (its own start-up, frames and shutdown) on the current display,
// draws a few frames and captures the last one as a PNG file.

#include <functional>
#include <string>

#include "platform/GraphicsDevice.h"

struct WindowScreenshot {
    bool ok = false;
    std::string error;
    FramePixels frame;  // the captured frame, rows top to bottom
};

// `afterStartUp` (optional) runs once the program has started, before the first frame: tests fill the
// process-wide project and state there, after start-up has reset them. `ready` (optional) holds the
// capture back after the `frames` until it returns true (at most 30 s), and `frames` more are drawn then.
WindowScreenshot CaptureProgramWindow(const std::string& pngPath, int frames = 3,
                                      const std::function<void()>& afterStartUp = {},
                                      const std::function<bool()>& ready = {});

// The folder tests write their output files to (created when missing).
std::string TestOutputDir();

// Draws the next frame of the window started in this process, reads it back and writes it as `name` in
// TestOutputDir() (an empty read-back or a failed write fails the test). Returns the frame.
FramePixels ScreenshotNextFrame(const std::string& name);
