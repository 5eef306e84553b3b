#include "platform/MainWindow.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/AppState.h"
#include "model/TextHelpers.h"
#include "platform/DisplayCheck.h"
#include "platform/WindowChrome.h"

namespace {

SDL_Window* gMainWindow = nullptr;
float gUiScale = 1.0f;
PendingResize gPendingResize;
CaptionClickTracker gCaptionClicks;
// The X server's time of the last left press on the window not yet taken by its press event, and whether
// the tracker's last press was timed by the server's clock or by SDL's ticks (two presses timed by
// different clocks are never one double click).
std::optional<uint32_t> gServerPressMs;
bool gCaptionClicksOnServerClock = false;

// The server's time of the press whose SDL event is being handled (its window-system event came just
// before it), once: a press without one, such as an event a test queues, is timed by SDL's ticks.
std::optional<uint32_t> TakeServerPressTime() {
    const std::optional<uint32_t> time = gServerPressMs;
    gServerPressMs.reset();
    return time;
}

// A press on the caption (window pixels; SDL ticks, and the server's time where the window system gave
// it); the second of a double click maximises or restores.
void OnCaptionPress(int x, int y, uint32_t ticksMs, std::optional<uint32_t> serverMs) {
    const bool serverClock = serverMs.has_value();
    const uint32_t timeMs = serverClock ? *serverMs : ticksMs;
    if (serverClock != gCaptionClicksOnServerClock) gCaptionClicks = CaptionClickTracker{};
    gCaptionClicksOnServerClock = serverClock;
    const int slop = std::max(4, static_cast<int>(4.0f * gUiScale + 0.5f));
    const std::optional<bool> target =
        CaptionDoubleClickTarget(&gCaptionClicks, x, y, timeMs, kCaptionDoubleClickMs, slop, IsMaximised());
    if (target) SetMaximised(*target);
}

// The message of a window that could not be had: what the display lacks when its server answered, else
// SDL's words, with the hint to set DISPLAY when no display was reached (`displayHint`).
std::string NoWindowText(const std::string& what, const std::string& sdlError, bool displayHint) {
    const std::string lack = DisplayShortcoming(std::getenv("DISPLAY"));
    if (!lack.empty()) return "the display " + PrintablePath(std::getenv("DISPLAY")) + " cannot show the window: " + lack;
    std::string text = what + " (" + sdlError + ")";
    if (displayHint) text += "; set DISPLAY or start it with xvfb-run";
    return text;
}

// Opens a real display: X11 or Wayland, or the driver the user named in SDL_VIDEODRIVER. SDL would
// otherwise fall back to its off-screen driver and run a window nobody can see. A display that answers
// but cannot be used is named with what it lacks; only one that cannot be reached gets the hint to set
// DISPLAY.
bool InitVideo(std::string* error) {
    const Uint32 subsystems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
    const char* named = SDL_getenv("SDL_VIDEODRIVER");
    if (named && *named) {
        if (SDL_Init(subsystems) == 0) return true;
        if (error) *error = NoWindowText("cannot open a display", SDL_GetError(), true);
        return false;
    }
    std::string failures;
    for (const char* driver : {"x11", "wayland"}) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
        if (SDL_Init(subsystems) == 0) return true;
        failures += std::string(failures.empty() ? "" : "; ") + driver + ": " + SDL_GetError();
        SDL_Quit();
    }
    if (error) *error = NoWindowText("cannot open a display", failures, true);
    return false;
}

bool ParseUiScaleOverride(const char* text, float* scale) {
    const char* end = text + std::strlen(text);
    float value = 0.0f;
    const auto [stop, status] = std::from_chars(text, end, value);
    if (status != std::errc() || stop != end || !std::isfinite(value) || value < 0.5f || value > 4.0f) return false;
    *scale = value;
    return true;
}

float MeasureUiScale(SDL_Window* window) {
    float hdpi = 0.0f;
    const int display = SDL_GetWindowDisplayIndex(window);
    const bool dpiKnown = display >= 0 && SDL_GetDisplayDPI(display, nullptr, &hdpi, nullptr) == 0;
    int windowWidth = 0;
    int windowHeight = 0;
    int drawableWidth = 0;
    int drawableHeight = 0;
    SDL_GetWindowSize(window, &windowWidth, &windowHeight);
    SDL_GL_GetDrawableSize(window, &drawableWidth, &drawableHeight);
    const float pixelRatio =
        windowWidth > 0 ? static_cast<float>(drawableWidth) / static_cast<float>(windowWidth) : 1.0f;
    const char* override = SDL_getenv("QV_UI_SCALE");
    float forced = 0.0f;
    if (override && *override && !ParseUiScaleOverride(override, &forced)) {
        std::fprintf(stderr, "[UI] QV_UI_SCALE=%s ignored: give a number from 0.5 to 4\n", override);
    }
    return ComputeUiScale(hdpi, dpiKnown, pixelRatio, override);
}

// Gives the window its first size, minimum size and place, within the usable area of its display. Without
// a usable area (the display cannot say) the window keeps its place and takes the wanted sizes.
void PlaceOnDisplay(SDL_Window* window, int width, int height, int minWidth, int minHeight) {
    SDL_Rect area = {};
    const int display = std::max(0, SDL_GetWindowDisplayIndex(window));
    const bool known = SDL_GetDisplayUsableBounds(display, &area) == 0 && area.w > 0 && area.h > 0;
    const WindowPlacement place = known ? FitWindowToUsableArea(width, height, minWidth, minHeight, area.x, area.y,
                                                                area.w, area.h)
                                        : WindowPlacement{0, 0, width, height, minWidth, minHeight};
    // The size first: a minimum above the current size would grow the window.
    SDL_SetWindowSize(window, place.width, place.height);
    SDL_SetWindowMinimumSize(window, place.minWidth, place.minHeight);
    if (known) SDL_SetWindowPosition(window, place.x, place.y);
}

void (*gDisplayLost)() = nullptr;

int OnDisplayConnectionLost(Display*) {
    static const char kText[] = "quorvane: the connection to the display was lost; ending\n";
    [[maybe_unused]] const ssize_t written = ::write(2, kText, sizeof kText - 1);
    if (gDisplayLost) gDisplayLost();
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

void SetDisplayLostHandler(void (*onLost)()) {
    gDisplayLost = onLost;
    XSetIOErrorHandler(onLost ? OnDisplayConnectionLost : nullptr);
}

float ComputeUiScale(float horizontalDpi, bool dpiKnown, float pixelRatio, const char* overrideText) {
    float forced = 0.0f;
    if (overrideText && ParseUiScaleOverride(overrideText, &forced)) return forced;
    if (!dpiKnown || !std::isfinite(horizontalDpi) || horizontalDpi <= 0.0f) return 1.0f;
    float scale = horizontalDpi / 96.0f;
    if (scale < 0.5f || scale > 8.0f) return 1.0f;
    if (std::isfinite(pixelRatio) && pixelRatio > 1.0f) scale /= pixelRatio;
    scale = std::round(scale * 4.0f) / 4.0f;
    return std::clamp(scale, 1.0f, 4.0f);
}

WindowPlacement FitWindowToUsableArea(int width, int height, int minWidth, int minHeight, int areaX, int areaY,
                                      int areaWidth, int areaHeight) {
    WindowPlacement place;
    place.width = std::max(1, areaWidth > 0 ? std::min(width, areaWidth) : width);
    place.height = std::max(1, areaHeight > 0 ? std::min(height, areaHeight) : height);
    place.minWidth = std::clamp(minWidth, 1, place.width);
    place.minHeight = std::clamp(minHeight, 1, place.height);
    place.x = areaX + std::max(0, (areaWidth - place.width) / 2);
    place.y = areaY + std::max(0, (areaHeight - place.height) / 2);
    return place;
}

float GetUiScale() { return gUiScale; }

void SetUiScale(float scale) { gUiScale = scale; }

bool CreateMainWindow(std::string* error) {
    // Signals are ours: SIGINT and SIGTERM raise the quit request like a click on close does.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!InitVideo(error)) return false;

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

    const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_BORDERLESS |
                         SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    gMainWindow = SDL_CreateWindow("Quorvane", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kMainWindowWidth,
                                   kMainWindowHeight, flags);
    if (!gMainWindow) {
        if (error) *error = NoWindowText("cannot create the main window", SDL_GetError(), false);
        SDL_Quit();
        return false;
    }
    gPendingResize = PendingResize{};
    gCaptionClicks = CaptionClickTracker{};

    // The scale comes from the monitor the window landed on; the window then grows to match it, as far
    // as that monitor's usable area allows (a scaled window can be larger than a small screen).
    gUiScale = MeasureUiScale(gMainWindow);
    auto scaled = [](int pixels) { return static_cast<int>(static_cast<float>(pixels) * gUiScale); };
    PlaceOnDisplay(gMainWindow, scaled(kMainWindowWidth), scaled(kMainWindowHeight), scaled(kMainWindowMinWidth),
                   scaled(kMainWindowMinHeight));
    InstallWindowHitTest(gMainWindow);
    return true;
}

void ShowMainWindow() {
    if (gMainWindow) SDL_ShowWindow(gMainWindow);
}

void DestroyMainWindow() {
    if (gMainWindow) {
        SDL_DestroyWindow(gMainWindow);
        gMainWindow = nullptr;
    }
    SDL_Quit();
}

SDL_Window* GetMainWindow() { return gMainWindow; }

void NoteWindowSize(PendingResize* pending, int width, int height, bool minimised) {
    if (minimised || width <= 0 || height <= 0) return;
    pending->width = width;
    pending->height = height;
}

bool TakePendingResize(int* width, int* height) {
    if (gPendingResize.width <= 0 || gPendingResize.height <= 0) return false;
    *width = gPendingResize.width;
    *height = gPendingResize.height;
    gPendingResize = PendingResize{};
    return true;
}

void NoteWindowSystemEvent(const SDL_Event& event) {
    if (event.type != SDL_SYSWMEVENT || !gMainWindow) return;
    const SDL_SysWMmsg* message = event.syswm.msg;
    if (!message || message->subsystem != SDL_SYSWM_X11) return;
    const XEvent& x = message->msg.x11.event;
    if (x.type != ButtonPress || x.xbutton.button != Button1) return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(gMainWindow, &info) || info.subsystem != SDL_SYSWM_X11 ||
        x.xbutton.window != info.info.x11.window) {
        return;
    }
    gServerPressMs = static_cast<uint32_t>(x.xbutton.time);
}

void HandleMainWindowEvent(const SDL_Event& event) {
    AppState& app = GetAppState();
    if (event.type == SDL_QUIT) {
        app.quitRequested = true;
        return;
    }
    if (!gMainWindow) return;
    const Uint32 id = SDL_GetWindowID(gMainWindow);
    const bool minimised = (SDL_GetWindowFlags(gMainWindow) & SDL_WINDOW_MINIMIZED) != 0;

    if (event.type == SDL_WINDOWEVENT && event.window.windowID == id) {
        switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                // Closing only asks; the frame decides whether and how the program quits.
                app.quitRequested = true;
                break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                NoteWindowSize(&gPendingResize, event.window.data1, event.window.data2, minimised);
                break;
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_MAXIMIZED: {
                int width = 0;
                int height = 0;
                SDL_GetWindowSize(gMainWindow, &width, &height);
                NoteWindowSize(&gPendingResize, width, height, false);
                break;
            }
            case SDL_WINDOWEVENT_HIT_TEST: {
                // A press that SDL gave to the window system; the hit test noted where it was. A resize
                // press in between breaks a double click on the caption.
                const std::optional<uint32_t> serverMs = TakeServerPressTime();
                const HitTestPress press = TakeHitTestPress();
                if (!press.valid) break;
                if (!press.caption) {
                    gCaptionClicks = CaptionClickTracker{};
                } else {
                    OnCaptionPress(press.x, press.y, press.timeMs, serverMs);
                }
                break;
            }
            default:
                break;
        }
        return;
    }
    // Presses on the caption arrive as ordinary clicks where the display has no hit test, and where the
    // button was up again before the hit test could hand the press to the window manager.
    if (event.type == SDL_MOUSEBUTTONDOWN && event.button.windowID == id && event.button.button == SDL_BUTTON_LEFT) {
        const std::optional<uint32_t> serverMs = TakeServerPressTime();
        if (HitTestMainWindow(event.button.x, event.button.y) == SDL_HITTEST_DRAGGABLE) {
            OnCaptionPress(event.button.x, event.button.y, event.button.timestamp, serverMs);
        }
    }
}

void SetMainWindowIcon(const uint8_t* rgba, int width, int height) {
    SDL_Window* window = GetMainWindow();
    if (!window || !rgba || width <= 0 || height <= 0) return;
    // SDL copies the pixels into the window's icon property; the surface only borrows them.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(rgba), width, height, 32,
                                                              width * 4, SDL_PIXELFORMAT_RGBA32);
    if (!surface) return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}
