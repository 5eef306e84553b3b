#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Startup.h"
#include "app/Theme.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "platform/WindowChrome.h"
#include "support/InProcessStart.h"
#include "support/WindowScreenshot.h"
#include "window/InProcessProgram.h"
#include "window/PrivateDisplay.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// Publishes the work area a desktop's panels leave (as its window manager would), or removes it.
void SetWorkArea(const std::string& display, const std::vector<long>& area) {
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr) << display;
    const Atom workArea = XInternAtom(x, "_NET_WORKAREA", False);
    if (area.empty()) {
        XDeleteProperty(x, DefaultRootWindow(x), workArea);
    } else {
        XChangeProperty(x, DefaultRootWindow(x), workArea, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(area.data()), static_cast<int>(area.size()));
    }
    XSync(x, False);
    XCloseDisplay(x);
}

// Where the X server has the program's window on the screen, asked on a connection of our own.
ScreenRect WindowOnScreen(const std::string& display) {
    ScreenRect rect;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(GetMainWindow(), &info) || info.subsystem != SDL_SYSWM_X11) return rect;
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return rect;
    XWindowAttributes attributes;
    ::Window child = 0;
    if (XGetWindowAttributes(x, info.info.x11.window, &attributes)) {
        XTranslateCoordinates(x, info.info.x11.window, DefaultRootWindow(x), 0, 0, &rect.x, &rect.y, &child);
        rect.w = attributes.width;
        rect.h = attributes.height;
    }
    XCloseDisplay(x);
    return rect;
}

}  // namespace

// A scaled window larger than the screen opened with its caption buttons and its footer off screen.
// The first size and place fit the usable area of the display (the screen less its panels), the
// minimum size does not grow the window back, and the frames drawn at that size show the close button
// and the footer inside it.
TEST(MainWindowPlacement, FirstSizeAndPlaceFitTheUsableArea) {
    PrivateDisplay display(1600, 1000);
    ASSERT_TRUE(display.Ok()) << display.Error();
    const struct {
        const char* what;
        const char* scale;
        std::vector<long> workArea;
        ScreenRect expected;
        int minWidth;
        int minHeight;
    } cases[] = {
        {"scale 1.5 on the whole screen", "1.5", {}, {0, 0, 1600, 1000}, 1440, 810},
        {"scale 1.5 between a top and a bottom panel", "1.5", {0, 40, 1600, 920}, {0, 40, 1600, 920}, 1440, 810},
        {"scale 1.5 beside a dock on the left", "1.5", {64, 0, 1536, 1000}, {64, 0, 1536, 1000}, 1440, 810},
        {"scale 1 fits and is centred in the usable area", "1", {0, 40, 1600, 920}, {160, 140, 1280, 720}, 960, 540},
        {"scale 2: the minimum size is cut as well", "2", {}, {0, 0, 1600, 1000}, 1600, 1000},
    };
    for (const auto& c : cases) {
        SetWorkArea(display.Name(), c.workArea);
        DisplayScope onDisplay(display.Name());
        setenv("QV_UI_SCALE", c.scale, 1);
        int exitCode = 0;
        const bool started = StartUpInProcess(&exitCode);
        unsetenv("QV_UI_SCALE");
        ASSERT_TRUE(started) << c.what << ": exit code " << exitCode;

        SDL_Rect usable = {};
        ASSERT_EQ(SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(GetMainWindow()), &usable), 0);
        if (!c.workArea.empty()) {
            EXPECT_EQ(usable.y, c.workArea[1]) << c.what << ": SDL does not see the work area";
        }
        for (int i = 0; i < 5; ++i) RunMainLoopTurn();
        const FramePixels frame = NextFrame();

        const ScreenRect onScreen = WindowOnScreen(display.Name());
        EXPECT_EQ(onScreen.x, c.expected.x) << c.what;
        EXPECT_EQ(onScreen.y, c.expected.y) << c.what;
        EXPECT_EQ(onScreen.w, c.expected.w) << c.what;
        EXPECT_EQ(onScreen.h, c.expected.h) << c.what;
        EXPECT_GE(onScreen.x, usable.x) << c.what;
        EXPECT_GE(onScreen.y, usable.y) << c.what;
        EXPECT_LE(onScreen.x + onScreen.w, usable.x + usable.w) << c.what;
        EXPECT_LE(onScreen.y + onScreen.h, usable.y + usable.h) << c.what;
        int minWidth = 0;
        int minHeight = 0;
        SDL_GetWindowMinimumSize(GetMainWindow(), &minWidth, &minHeight);
        EXPECT_EQ(minWidth, c.minWidth) << c.what;
        EXPECT_EQ(minHeight, c.minHeight) << c.what;

        // The frames were drawn at the fitted size, and what the user needs is inside them.
        EXPECT_EQ(frame.width, c.expected.w) << c.what;
        EXPECT_EQ(frame.height, c.expected.h) << c.what;
        const PixelRect close = CaptionButtonRects()[kCaptionClose];
        // (The button's right edge in pixels is truncated from points: 1066.67 points make 1599 pixels.)
        EXPECT_NEAR(close.right, c.expected.w, 1) << c.what << ": the close button ends at the window's right edge";
        EXPECT_GT(close.bottom, 0) << c.what;
        if (frame.width == c.expected.w && frame.height == c.expected.h) {
            const uint32_t closeGlyph = GetPalette().textDim;
            int glyphPixels = 0;
            for (int y = close.top; y < close.bottom; ++y) {
                for (int x = close.left; x < close.right; ++x) glyphPixels += IsColour(frame, x, y, closeGlyph);
            }
            EXPECT_GT(glyphPixels, 4) << c.what << ": the close button's cross is drawn";
            EXPECT_TRUE(IsColour(frame, frame.width / 2, frame.height - 3, GetPalette().panelBg))
                << c.what << ": the footer is at the bottom of the window";
        }
        if (std::string(c.scale) == "1.5" && c.workArea.empty()) {
            stbi_write_png((TestOutputDir() + "/placement-1.5-on-1600x1000.png").c_str(), frame.width, frame.height,
                           4, frame.rgba.data(), frame.width * 4);
        }
        ShutDown();
    }
}

// Under a window manager the window is placed by the manager, within the work area it publishes.
TEST(MainWindowPlacement, FitsTheWorkAreaUnderAWindowManager) {
    PrivateDisplay display(1600, 1000);
    ASSERT_TRUE(display.Ok()) << display.Error();
    ASSERT_TRUE(display.StartWindowManager());
    DisplayScope onDisplay(display.Name());
    setenv("QV_UI_SCALE", "1.5", 1);
    int exitCode = 0;
    const bool started = StartUpInProcess(&exitCode);
    unsetenv("QV_UI_SCALE");
    ASSERT_TRUE(started) << "exit code " << exitCode;
    for (int i = 0; i < 10; ++i) RunMainLoopTurn();
    SDL_Rect usable = {};
    ASSERT_EQ(SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(GetMainWindow()), &usable), 0);
    const ScreenRect onScreen = WindowOnScreen(display.Name());
    EXPECT_EQ(onScreen.w, usable.w);
    EXPECT_EQ(onScreen.h, usable.h);
    EXPECT_GE(onScreen.x, usable.x);
    EXPECT_GE(onScreen.y, usable.y);
    EXPECT_LE(onScreen.x + onScreen.w, usable.x + usable.w);
    EXPECT_LE(onScreen.y + onScreen.h, usable.y + usable.h);
    ShutDown();
}
