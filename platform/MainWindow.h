#pragma once
// The one borderless main window of the program, on SDL2 with an OpenGL context, its UI scale and the
// handling of its window events (close, resize, caption double click).

#include <cstdint>
#include <string>

struct SDL_Window;
union SDL_Event;

inline constexpr int kMainWindowWidth = 1280;  // at UI scale 1
inline constexpr int kMainWindowHeight = 720;
inline constexpr int kMainWindowMinWidth = 960;
inline constexpr int kMainWindowMinHeight = 540;

// The UI scale from the monitor's horizontal DPI: DPI / 96 in steps of 0.25 between 1 and 4, or 1 when
// the DPI is unknown or absurd. X11 reports a DPI measured from the monitor's physical size (94 or 101
// on an ordinary monitor), hence the steps. When the compositor already scales (drawable larger than
// the window), that part is left to it. `overrideText` (QV_UI_SCALE), a number from 0.5 to 4, wins.
float ComputeUiScale(float horizontalDpi, bool dpiKnown, float pixelRatio, const char* overrideText);

// Where the main window opens and the smallest size it may be given, in screen pixels.
struct WindowPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
};
// The first placement of a window that wants `width` by `height` pixels (at least `minWidth` by
// `minHeight`) on a display whose usable area (the screen less panels and docks) is the rectangle at
// (areaX, areaY) of areaWidth by areaHeight: the size cut to the area, centred in it. The minimum is cut
// to that size too, or the window would grow back past the screen. An empty area leaves the size as
// wanted, at the area's corner.
WindowPlacement FitWindowToUsableArea(int width, int height, int minWidth, int minHeight, int areaX, int areaY,
                                      int areaWidth, int areaHeight);

// The process-wide UI scale, fixed at start-up: the window, the frame, the hit test and the title-bar
// widgets multiply or divide by it.
float GetUiScale();
void SetUiScale(float scale);

// Creates the hidden main window, 1280 by 720 pixels times the UI scale (which it computes), minimum
// size 960 by 540 times the scale, both fitted into the usable area of its display and centred there
// (FitWindowToUsableArea), with its hit test installed. Initialises SDL's video subsystem first; false
// with a message in `error` when there is no window to be had: what the display lacks when its server
// answered ("the display :1 cannot show the window: its screen has 8-bit colour; ..."), else SDL's words,
// with the hint to set DISPLAY or start it with xvfb-run when no display could be opened.
bool CreateMainWindow(std::string* error);
void ShowMainWindow();
void DestroyMainWindow();

// What to do when the connection to the X server is lost (the server ended, a logout, a dropped ssh or
// XWayland connection): Xlib's I/O-error handler says so on standard error, runs `onLost` and ends the
// process with status 1 (Xlib would end it after the handler anyway). `onLost` runs inside Xlib on the
// thread that met the loss (the user-interface thread) and must not touch the display, the window or the
// graphics context. Installed after the window exists, so that it replaces SDL's; nullptr gives Xlib's
// own handler back.
void SetDisplayLostHandler(void (*onLost)());

SDL_Window* GetMainWindow();
// The icon the window manager shows for the window: RGBA pixels, `width` × `height`, rows without padding.
// Nothing happens without a window or pixels.
void SetMainWindowIcon(const uint8_t* rgba, int width, int height);

// A resize waiting for the next frame, in window pixels; 0 by 0 when none.
struct PendingResize {
    int width = 0;
    int height = 0;
};
// Records a new window size unless the window is minimised or a side is zero.
void NoteWindowSize(PendingResize* pending, int width, int height, bool minimised);
// Takes the resize waiting for this frame; false when there is none.
bool TakePendingResize(int* width, int* height);

// The window's share of event handling: closing raises the quit request, a size change becomes the
// pending resize, a double click on the caption maximises or restores.
void HandleMainWindowEvent(const SDL_Event& event);
// Notes the X server's time of a left-button press on the main window from a window-system event (the
// press's own SDL event follows it): a double click on the caption is judged by when the presses
// happened, not by when a frame, late on a busy machine, got round to them. Other events are ignored.
void NoteWindowSystemEvent(const SDL_Event& event);
