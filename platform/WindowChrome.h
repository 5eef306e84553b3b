#pragma once
// The frame of the borderless window, which the program draws itself: where a press drags or resizes the
// window (SDL's hit test), the caption buttons (minimise, maximise/restore, close), the title-bar menu
// button and the double click on the caption.

#include <SDL_video.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

// A rectangle in window pixels; left and top inclusive, right and bottom exclusive.
struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};
bool RectContains(const PixelRect& rect, int x, int y);

enum CaptionButton : int { kCaptionMinimise = 0, kCaptionMaximise = 1, kCaptionClose = 2 };

// Width of one caption button in points.
inline constexpr float kCaptionButtonWidth = 46.0f;

struct HitTestInput {
    int x = 0;  // the point, in window pixels
    int y = 0;
    int windowWidth = 0;  // window pixels
    int windowHeight = 0;
    bool maximised = false;
    float uiScale = 1.0f;
    float titleBarHeight = 0.0f;  // points; 0 means the window has no caption
    float titleDragStart = 0.0f;  // points
    float titleDragEnd = 0.0f;    // points
    std::array<PixelRect, 3> captionButtons = {};
};

// Width of the resizing band along every edge: 6 pixels times the scale, rounded. A borderless X11
// window has no border of its own, so all four edges and the corners resize through it.
int ResizeBandPixels(float uiScale);

// What a press at the point does: resize (the bands, not while maximised), nothing special over the
// caption buttons (the user interface handles them), drag in the caption's drag area, else normal.
SDL_HitTestResult DecideHitTest(const HitTestInput& in);

// The decision for a point of the main window as it is now (size, maximised, last frame's title bar).
SDL_HitTestResult HitTestMainWindow(int x, int y);

// Installs the hit test for the window; it reads the title-bar values of the application state and the
// caption-button rectangles of the last frame. A press is handed to the window manager (a move from the
// caption, a resize from an edge) only while the button is still held, and a maximised window's caption
// does not move it; such presses reach the program as ordinary clicks, where HandleMainWindowEvent
// finds the double clicks on the caption.
void InstallWindowHitTest(SDL_Window* window);
// A press that the hit test gave to the window system (a move or a resize): where and when (SDL ticks).
struct HitTestPress {
    bool valid = false;
    bool caption = false;  // a move from the caption, not a resize
    int x = 0;
    int y = 0;
    uint32_t timeMs = 0;
};
// The oldest such press not taken yet; SDL reports each with a hit-test window event. Invalid when none.
HitTestPress TakeHitTestPress();

// Double-click detection on the caption: SDL reports no double click there, because a press that
// starts a move never reaches the application as a mouse event.
struct CaptionClickTracker {
    bool armed = false;
    int x = 0;
    int y = 0;
    uint32_t timeMs = 0;
    bool maximised = false;  // the window's state at the armed press
};
inline constexpr uint32_t kCaptionDoubleClickMs = 500;
// Registers one press on the caption; true when it completes a double click (second press within
// `intervalMs` and `slopPixels` of the first). A completed double click disarms the tracker.
bool RegisterCaptionPress(CaptionClickTracker* tracker, int x, int y, uint32_t timeMs, uint32_t intervalMs,
                          int slopPixels);
// The same for a window that is `maximised` at this press. When the press completes a double click, the
// state the window is to take: the opposite of its state at the first press. A window manager that acts
// on the double click itself may have changed the state already; asking for that state again changes
// nothing, where a second toggle would undo it.
std::optional<bool> CaptionDoubleClickTarget(CaptionClickTracker* tracker, int x, int y, uint32_t timeMs,
                                             uint32_t intervalMs, int slopPixels, bool maximised);

// Window operations the caption buttons and the caption double click use. SDL's by default; tests
// replace them to watch what a click asks for.
struct WindowActions {
    std::function<void()> minimise;
    std::function<void()> maximise;
    std::function<void()> restore;
    std::function<bool()> isMaximised;
};
WindowActions SdlWindowActions();
void SetWindowActions(WindowActions actions);
const WindowActions& GetWindowActions();
// Maximises a restored window and restores a maximised one.
void ToggleMaximise();
// Maximises or restores the window unless it is in that state already.
void SetMaximised(bool maximised);
// Whether the window is maximised, as far as the window actions know.
bool IsMaximised();

// The caption buttons of the last frame, in window pixels: minimise, maximise/restore, close.
const std::array<PixelRect, 3>& CaptionButtonRects();
// The caption button under the pointer in the last frame: 0 none, 1 minimise, 2 maximise/restore, 3 close.
int CaptionHover();

// Draws the three caption buttons at the right end of the current window, `height` points high.
// A click (press and release on the same button) minimises, maximises or restores, or raises the quit
// request; a press that is released elsewhere does nothing.
void DrawCaptionButtons(float height);

// Draws the title-bar menu button "##hamburger" at x (points, in the current window) and advances x past
// it. A click raises the title-menu request.
void DrawTitleMenuButton(float& x, float height);

// The title-menu request: raised by the menu button with the menu's top-left corner in points (the
// menu on this system is drawn by the user interface, so it wants points, not screen pixels).
struct TitleMenuRequest {
    bool raised = false;
    float x = 0.0f;
    float y = 0.0f;
};
const TitleMenuRequest& GetTitleMenuRequest();
void ClearTitleMenuRequest();
