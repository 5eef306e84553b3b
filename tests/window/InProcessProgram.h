#pragma once
// The program's window started in the test process: a fixture that starts it and shuts it down, and the
// frames it draws read back (frames are driven by RunMainLoopTurn).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "app/Startup.h"
#include "platform/GraphicsDevice.h"
#include "support/InProcessStart.h"

// Starts the program's window and draws its first three frames; shuts it down after the test. A fixture
// that needs more calls these from its own SetUp and TearDown.
class ProgramInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        int exitCode = 0;
        ASSERT_TRUE(StartUpInProcess(&exitCode)) << "exit code " << exitCode;
        started = true;
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    }
    void TearDown() override {
        if (started) ShutDown();
    }

    bool started = false;
};

// The next frame the window draws, read back (rows top to bottom).
inline FramePixels NextFrame() {
    FramePixels frame;
    RequestFrameReadBack([&frame](FramePixels&& pixels) { frame = std::move(pixels); });
    RunMainLoopTurn();
    return frame;
}

// Whether the pixel at (x, y) is the packed colour (0xAABBGGRR), within 2 in each of red, green and blue.
inline bool IsColour(const FramePixels& f, int x, int y, uint32_t packed) {
    const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
    return std::abs(p[0] - static_cast<int>(packed & 0xFF)) <= 2 &&
           std::abs(p[1] - static_cast<int>((packed >> 8) & 0xFF)) <= 2 &&
           std::abs(p[2] - static_cast<int>((packed >> 16) & 0xFF)) <= 2;
}
