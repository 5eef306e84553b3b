/*
 * Drives the program's main loop from a test and saves a drawn frame as a PNG. Both capture
 * functions request a read-back, run one more loop turn, and take the pixels from a callback that
 * fills a local frame. One works on a window that is already running; the other also starts the
 * program and shuts it down.
 */
#include "support/WindowScreenshot.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/Startup.h"
#include "support/InProcessStart.h"

std::string TestOutputDir() {
    const char* dir = std::getenv("QV_TEST_OUTPUT_DIR");
    // A variable that is set but empty counts as unset.
    std::filesystem::path path = dir && *dir ? dir : std::filesystem::temp_directory_path() / "quorvane-tests";
    std::filesystem::create_directories(path);
    return path.string();
}

FramePixels ScreenshotNextFrame(const std::string& name) {
    FramePixels frame;
    RequestFrameReadBack([&frame](FramePixels&& pixels) { frame = std::move(pixels); });
    RunMainLoopTurn();
    const std::string path = TestOutputDir() + "/" + name;
    EXPECT_TRUE(!frame.rgba.empty() &&
                stbi_write_png(path.c_str(), frame.width, frame.height, 4, frame.rgba.data(), frame.width * 4))
        << path;
    std::printf("screenshot: %s\n", path.c_str());
    return frame;
}

WindowScreenshot CaptureProgramWindow(const std::string& pngPath, int frames,
                                      const std::function<void()>& afterStartUp,
                                      const std::function<bool()>& ready) {
    WindowScreenshot shot;
    int exitCode = 0;
    if (!StartUpInProcess(&exitCode)) {
        shot.error = "start-up failed with exit code " + std::to_string(exitCode);
        return shot;
    }
    if (afterStartUp) afterStartUp();
    for (int i = 0; i < frames && RunMainLoopTurn(); ++i) {
    }
    if (ready) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // ready is asked before each turn, so a condition that already holds costs no extra frame
        // here. Running out of time is not an error: the capture goes ahead with whatever is
        // drawn.
        while (!ready() && std::chrono::steady_clock::now() < end && RunMainLoopTurn()) {
        }
        for (int i = 0; i < frames && RunMainLoopTurn(); ++i) {
        }
    }
    RequestFrameReadBack([&shot](FramePixels&& pixels) { shot.frame = std::move(pixels); });
    RunMainLoopTurn();
    ShutDown();

    // The pixels were moved into shot, so they can be checked and written after shutdown.
    if (shot.frame.rgba.empty()) {
        shot.error = "no frame was read back";
        return shot;
    }
    if (!stbi_write_png(pngPath.c_str(), shot.frame.width, shot.frame.height, 4, shot.frame.rgba.data(),
                        shot.frame.width * 4)) {
        shot.error = "cannot write " + pngPath;
        return shot;
    }
    shot.ok = true;
    return shot;
}
