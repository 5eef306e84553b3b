#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/DrawUI.h"
#include "app/Theme.h"
#include "app/Startup.h"
#include "platform/GraphicsDevice.h"
#include "support/WindowScreenshot.h"
#include "support/InProcessStart.h"
#include "window/FrameWaits.h"

namespace {

// The marker square, in points: top left of the video area, so the frame is plainly not symmetric.
constexpr float kMarkerX0 = 40.0f;
constexpr float kMarkerY0 = 80.0f;
constexpr float kMarkerX1 = 200.0f;
constexpr float kMarkerY1 = 160.0f;

// The window as DrawUI draws it, plus a red square until the job starts: the frozen frame carries it.
void DrawWithMarker() {
    DrawUI();
    if (!GetAppState().busyJob.started) {
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(kMarkerX0, kMarkerY0), ImVec2(kMarkerX1, kMarkerY1),
                                                      IM_COL32(255, 0, 0, 255));
    }
}

struct Rgb {
    int r, g, b;
};

Rgb PixelAt(const FramePixels& f, int x, int y) {
    const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
    return Rgb{p[0], p[1], p[2]};
}

bool Reddish(Rgb c) { return c.r > 80 && c.g < 40 && c.b < 40; }

}  // namespace

TEST(BusyOverlayScreenshot, OverlayShowsTheFrozenFrameUprightUnderRingsLabelAndBar) {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << exitCode;
    SetFrameContent(DrawWithMarker);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunMainLoopTurn());

    AppState& app = GetAppState();
    ASSERT_TRUE(StartBusyJob("Building\xE2\x80\xA6", [] {
        BusyJob& slot = GetAppState().busyJob;
        while (!slot.cancel.load()) std::this_thread::yield();
        slot.done.store(true);
    }, true, 0.4f));
    // Past the fade-in (0.5 s of UI clock) with the job running.
    ASSERT_TRUE(TurnFramesUntil([&app] { return ImGui::GetTime() - app.busyJob.startTime >= 0.7; }));
    ASSERT_TRUE(app.busyJob.started);
    FramePixels frame;
    RequestFrameReadBack([&frame](FramePixels&& pixels) { frame = std::move(pixels); });
    ASSERT_TRUE(RunMainLoopTurn());
    const ImVec4 backdrop = ImGui::ColorConvertU32ToFloat4(GetPalette().overlayBg);
    app.busyJob.cancel.store(true);
    SetFrameContent(nullptr);
    ShutDown();

    ASSERT_EQ(frame.width, 1280);
    ASSERT_EQ(frame.height, 720);
    const std::string png = TestOutputDir() + "/busy-overlay.png";
    ASSERT_TRUE(stbi_write_png(png.c_str(), frame.width, frame.height, 4, frame.rgba.data(), frame.width * 4));

    // The frozen frame the right way up: the dimmed red square where it was drawn, not mirrored below.
    const int cx = static_cast<int>((kMarkerX0 + kMarkerX1) * 0.5f);
    const int cy = static_cast<int>((kMarkerY0 + kMarkerY1) * 0.5f);
    EXPECT_TRUE(Reddish(PixelAt(frame, cx, cy))) << "marker at its place";
    EXPECT_FALSE(Reddish(PixelAt(frame, cx, 720 - cy))) << "marker mirrored";
    const Rgb dimmed = PixelAt(frame, cx, cy);
    EXPECT_LT(dimmed.r, 200) << "the frozen frame is dimmed";
    // Faded in, the dimming is the overlay's backdrop colour at 140 of 255 over the frozen frame.
    const auto over = [](int below, float colour) {
        return static_cast<int>(std::lround((static_cast<float>(below) * 115.0f + colour * 255.0f * 140.0f) / 255.0f));
    };
    EXPECT_NEAR(dimmed.r, over(255, backdrop.x), 2);
    EXPECT_NEAR(dimmed.g, over(0, backdrop.y), 2);
    EXPECT_NEAR(dimmed.b, over(0, backdrop.z), 2);

    // Rings, label and bar are bright against the dimmed frame, around the centre.
    int bright = 0;
    for (int y = 360 - 24 - 100; y < 360 - 24 + 145; ++y) {
        for (int x = 640 - 110; x < 640 + 110; ++x) {
            const Rgb c = PixelAt(frame, x, y);
            bright += (c.r + c.g + c.b > 300) ? 1 : 0;
        }
    }
    EXPECT_GT(bright, 200);
}
