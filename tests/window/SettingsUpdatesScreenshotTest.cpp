#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Startup.h"
#include "app/UpdateCheck.h"
#include "platform/GraphicsDevice.h"
#include "support/InProcessStart.h"
#include "support/WindowScreenshot.h"

// The Settings tab of the real window with an update offered: the UPDATES section is drawn in the side
// panel (the PNG is kept in the test output folder for a look).
TEST(SettingsUpdatesScreenshot, OfferIsDrawnInTheSidePanel) {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << exitCode;
    // The first frames read the preferences; the offer is set up after them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunMainLoopTurn());
    AppState& app = GetAppState();
    app.sidePanelTab = kTabSettings;
    app.showLauncher = false;
    app.updateInfo = UpdateInfo{"2026.9.0", "https://example.org/r", "2026-09-01", {"Faster builds", "Fixes"}};
    app.updateAvailable.store(true);
    app.dismissedUpdateVersion.clear();
    app.lastUpdateCheck.store(static_cast<int64_t>(std::time(nullptr)) - 90000);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunMainLoopTurn());
    FramePixels frame;
    RequestFrameReadBack([&frame](FramePixels&& pixels) { frame = std::move(pixels); });
    ASSERT_TRUE(RunMainLoopTurn());
    app.updateInfo.reset();
    app.updateAvailable.store(false);
    app.lastUpdateCheck.store(0);
    app.sidePanelTab = kTabEvents;
    ShutDown();

    ASSERT_GT(frame.width, 0);
    const std::string png = TestOutputDir() + "/settings-updates.png";
    ASSERT_TRUE(stbi_write_png(png.c_str(), frame.width, frame.height, 4, frame.rgba.data(), frame.width * 4));
    // Bright text pixels in the side panel (right of the video area), where the section starts.
    int bright = 0;
    for (int y = 40; y < 220 && y < frame.height; ++y) {
        for (int x = frame.width * 53 / 100; x < frame.width; ++x) {
            const uint8_t* p = frame.rgba.data() + (static_cast<size_t>(y) * frame.width + x) * 4;
            bright += (p[0] > 170 && p[1] > 170 && p[2] > 170) ? 1 : 0;
        }
    }
    EXPECT_GT(bright, 50) << png;
}
