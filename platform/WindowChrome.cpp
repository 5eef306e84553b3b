/*
 * Decides what a press on the borderless main window means, and draws and runs the caption
 * controls. DrawCaptionButtons leaves the button rectangles in window pixels, and WindowHitTest
 * joins them with the title-bar values of the application state, so a press is judged by the last
 * drawn frame. A press given to the window system is queued until TakeHitTestPress fetches it, and
 * the double-click helpers work on a tracker that the caller owns. Minimising, maximising and
 * restoring go through the replaceable gWindowActions. The shared state sits in file-level
 * variables without a lock.
 */
#include "platform/WindowChrome.h"

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

#include "app/AppState.h"
#include "app/Theme.h"
#include "platform/MainWindow.h"
#include "platform/PointerState.h"

namespace {

// All zero until the buttons are first drawn. A zero rectangle contains no point, because its
// right and bottom are exclusive.
std::array<PixelRect, 3> gCaptionRects = {};
int gCaptionHover = 0;
// Presses the hit test gave to the window system, oldest first. One event pump can run the hit test for
// several presses (a double click) before the first of their events is handled.
std::deque<HitTestPress> gHitTestPresses;
// Bounds the queue if presses are not taken: a ninth press drops the oldest.
constexpr size_t kMaxHitTestPresses = 8;
TitleMenuRequest gTitleMenuRequest;
// Built during static initialisation, which is harmless before a window exists: the actions look
// the window up only when called.
WindowActions gWindowActions = SdlWindowActions();

constexpr uint32_t kCloseHoverFill = IM_COL32(196, 43, 28, 255);
// Opaque, because it has to cover the rear square of the restore glyph; the translucent hover fill
// would let those lines show through.
constexpr uint32_t kRestoreHoverFill = IM_COL32(46, 46, 52, 255);

// Units stay mixed here: the point, window size and button rectangles are in pixels, the title-bar
// values in points. DecideHitTest applies the scale.
HitTestInput MakeHitTestInput(SDL_Window* window, int x, int y) {
    const AppState& app = GetAppState();
    HitTestInput in;
    in.x = x;
    in.y = y;
    SDL_GetWindowSize(window, &in.windowWidth, &in.windowHeight);
    in.maximised = (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0;
    in.uiScale = GetUiScale();
    in.titleBarHeight = app.titleBarHeight;
    in.titleDragStart = app.titleDragStart;
    in.titleDragEnd = app.titleDragEnd;
    in.captionButtons = gCaptionRects;
    return in;
}

SDL_HitTestResult SDLCALL WindowHitTest(SDL_Window* window, const SDL_Point* point, void*) {
    const HitTestInput in = MakeHitTestInput(window, point->x, point->y);
    const SDL_HitTestResult result = DecideHitTest(in);
    if (result == SDL_HITTEST_NORMAL) return result;
    // SDL asks when it handles the press, which can be after the button went up (a quick click, a busy
    // frame). A move or resize the window manager starts then has no button to end it: it follows the
    // pointer until the next click and swallows that click, the second half of a double click. A press
    // that is over is an ordinary click, and reaches the program as one.
    if (LeftButtonHeldNow(window) == std::optional<bool>(false)) return SDL_HITTEST_NORMAL;
    // A maximised window is not moved by its caption: a window manager asked to move it takes it out of
    // the maximised state where it stands (openbox does), so the double click that should restore it
    // finds it no longer maximised and still covering the screen. Its caption presses are clicks.
    if (result == SDL_HITTEST_DRAGGABLE && in.maximised) return SDL_HITTEST_NORMAL;
    // Recorded only after the early returns above: a press answered as normal produces no hit-test
    // event, so its entry would be taken for a later press.
    if (gHitTestPresses.size() >= kMaxHitTestPresses) gHitTestPresses.pop_front();
    gHitTestPresses.push_back(HitTestPress{true, result == SDL_HITTEST_DRAGGABLE, in.x, in.y, SDL_GetTicks()});
    return result;
}

}  // namespace

// The half-open test keeps neighbouring buttons from both claiming the pixel column they share as
// an edge.
bool RectContains(const PixelRect& rect, int x, int y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

// Adding a half before the cast rounds to nearest: scale 1.25 gives 7.5 + 0.5, so 8 pixels.
int ResizeBandPixels(float uiScale) { return static_cast<int>(6.0f * uiScale + 0.5f); }

// Uses nothing but its input. The order of the tests sets the priority: the resize bands come
// before the buttons, so in a restored window at scale 1 the top 6 pixel rows of the close button
// resize instead of clicking.
SDL_HitTestResult DecideHitTest(const HitTestInput& in) {
    if (!in.maximised) {
        const int band = ResizeBandPixels(in.uiScale);
        const bool top = in.y < band;
        // With a height of 600 and a band of 6, rows 594 to 599 belong to the bottom band.
        const bool bottom = in.y >= in.windowHeight - band;
        const bool left = in.x < band;
        const bool right = in.x >= in.windowWidth - band;
        // Corners are tested before the single edges; otherwise a corner press would resize in one
        // direction only.
        if (top && left) return SDL_HITTEST_RESIZE_TOPLEFT;
        if (top && right) return SDL_HITTEST_RESIZE_TOPRIGHT;
        if (bottom && left) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
        if (bottom && right) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
        if (top) return SDL_HITTEST_RESIZE_TOP;
        if (bottom) return SDL_HITTEST_RESIZE_BOTTOM;
        if (left) return SDL_HITTEST_RESIZE_LEFT;
        if (right) return SDL_HITTEST_RESIZE_RIGHT;
    }
    // Tested before the drag area, so a button stays clickable even where the two overlap.
    for (const PixelRect& rect : in.captionButtons) {
        if (RectContains(rect, in.x, in.y)) return SDL_HITTEST_NORMAL;
    }
    // Points become pixels here: a 30 point caption at scale 1.5 covers rows 0 to 44.
    const float h = in.titleBarHeight * in.uiScale;
    if (h > 0.0f && static_cast<float>(in.y) < h && static_cast<float>(in.x) >= in.titleDragStart * in.uiScale &&
        static_cast<float>(in.x) < in.titleDragEnd * in.uiScale) {
        return SDL_HITTEST_DRAGGABLE;
    }
    return SDL_HITTEST_NORMAL;
}

// Unlike the callback, this queues nothing and ignores the button state, and it still reports the
// caption of a maximised window as draggable.
SDL_HitTestResult HitTestMainWindow(int x, int y) {
    SDL_Window* window = GetMainWindow();
    return window ? DecideHitTest(MakeHitTestInput(window, x, y)) : SDL_HITTEST_NORMAL;
}

void InstallWindowHitTest(SDL_Window* window) {
    // Rectangles and presses left from an earlier window must not decide anything for this one.
    gCaptionRects = {};
    gHitTestPresses.clear();
    if (SDL_SetWindowHitTest(window, WindowHitTest, nullptr) != 0) {
        std::fprintf(stderr, "[UI] no window hit test on this display (%s): the caption cannot move the window\n",
                     SDL_GetError());
    }
}

// First in, first out, so presses pair with their events in the order the hit test saw them.
HitTestPress TakeHitTestPress() {
    if (gHitTestPresses.empty()) return HitTestPress{};
    const HitTestPress press = gHitTestPresses.front();
    gHitTestPresses.pop_front();
    return press;
}

bool RegisterCaptionPress(CaptionClickTracker* tracker, int x, int y, uint32_t timeMs, uint32_t intervalMs,
                          int slopPixels) {
    // The unsigned subtraction survives the wrap of the tick counter: from 0xFFFFFFF0 to
    // 0x00000010 gives 32 ms. The slop is checked per axis, so the accepted area is a square.
    const bool second = tracker->armed && timeMs - tracker->timeMs <= intervalMs &&
                        std::abs(x - tracker->x) <= slopPixels && std::abs(y - tracker->y) <= slopPixels;
    // Disarming makes a third quick press start a new pair. A press that comes too late or too far
    // away becomes the new first press instead.
    if (second) {
        *tracker = CaptionClickTracker{};
        return true;
    }
    *tracker = CaptionClickTracker{true, x, y, timeMs};
    return false;
}

std::optional<bool> CaptionDoubleClickTarget(CaptionClickTracker* tracker, int x, int y, uint32_t timeMs,
                                             uint32_t intervalMs, int slopPixels, bool maximised) {
    // Read before the call below, which overwrites the whole tracker and resets this field to
    // false. If the window was restored at the first press, the answer is true even when it has
    // been maximised by the second.
    const bool maximisedAtFirstPress = tracker->maximised;
    if (RegisterCaptionPress(tracker, x, y, timeMs, intervalMs, slopPixels)) return !maximisedAtFirstPress;
    tracker->maximised = maximised;
    return std::nullopt;
}

WindowActions SdlWindowActions() {
    WindowActions actions;
    actions.minimise = [] {
        if (SDL_Window* w = GetMainWindow()) SDL_MinimizeWindow(w);
    };
    actions.maximise = [] {
        if (SDL_Window* w = GetMainWindow()) SDL_MaximizeWindow(w);
    };
    actions.restore = [] {
        if (SDL_Window* w = GetMainWindow()) SDL_RestoreWindow(w);
    };
    actions.isMaximised = [] {
        SDL_Window* w = GetMainWindow();
        return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_MAXIMIZED) != 0;
    };
    return actions;
}

// Replaces the whole set. Members may be empty, since the callers in this file test each one
// before calling it.
void SetWindowActions(WindowActions actions) { gWindowActions = std::move(actions); }

const WindowActions& GetWindowActions() { return gWindowActions; }

// Without an isMaximised action the window counts as restored, so ToggleMaximise then asks to
// maximise.
bool IsMaximised() { return gWindowActions.isMaximised && gWindowActions.isMaximised(); }

void SetMaximised(bool maximised) {
    if (IsMaximised() == maximised) return;
    const std::function<void()>& action = maximised ? gWindowActions.maximise : gWindowActions.restore;
    if (action) action();
}

void ToggleMaximise() { SetMaximised(!IsMaximised()); }

const std::array<PixelRect, 3>& CaptionButtonRects() { return gCaptionRects; }

int CaptionHover() { return gCaptionHover; }

// Drawing uses points in screen position, while the stored rectangles are scaled to pixels. Clicks
// are acted on after the loop, when all three rectangles and the hover value are up to date.
void DrawCaptionButtons(float height) {
    const Palette& pal = GetPalette();
    const float scale = GetUiScale();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float width = ImGui::GetWindowWidth();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const bool maximised = gWindowActions.isMaximised && gWindowActions.isMaximised();
    const float thickness = std::max(scale, 1.0f);
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    static const char* const kIds[3] = {"##captionMinimise", "##captionMaximise", "##captionClose"};

    int hover = 0;
    int clicked = -1;
    for (int i = 0; i < 3; ++i) {
        // Counts back from the right end: in a window 1000 points wide the buttons start at 862,
        // 908 and 954.
        const float left = width - static_cast<float>(3 - i) * kCaptionButtonWidth;
        const ImVec2 min(origin.x + left, origin.y);
        const ImVec2 max(min.x + kCaptionButtonWidth, origin.y + height);
        ImGui::SetCursorScreenPos(min);
        if (ImGui::InvisibleButton(kIds[i], ImVec2(kCaptionButtonWidth, height))) clicked = i;
        const bool hovered = ImGui::IsItemHovered();
        if (hovered) hover = i + 1;

        if (hovered) draw->AddRectFilled(min, max, i == kCaptionClose ? kCloseHoverFill : WithAlpha(pal.text, 0x16));
        const uint32_t glyph = (hovered && i == kCaptionClose) ? IM_COL32_WHITE : pal.textDim;
        const float cx = std::floor(min.x + kCaptionButtonWidth * 0.5f);
        const float cy = std::floor(origin.y + height * 0.5f);
        if (i == kCaptionMinimise) {
            draw->AddLine(ImVec2(cx - 5, cy), ImVec2(cx + 5, cy), glyph, thickness);
        } else if (i == kCaptionMaximise) {
            if (!maximised) {
                draw->AddRect(ImVec2(cx - 5, cy - 5), ImVec2(cx + 5, cy + 5), glyph, 0.0f, 0, thickness);
            } else {
                // Two overlapping squares, back to front: the rear outline, a fill that hides the
                // part behind the front square, then the front outline. The fill has to match the
                // background, hence the separate hover colour.
                draw->AddRect(ImVec2(cx - 3, cy - 5), ImVec2(cx + 5, cy + 3), glyph, 0.0f, 0, thickness);
                draw->AddRectFilled(ImVec2(cx - 5, cy - 3), ImVec2(cx + 3, cy + 5),
                                    hovered ? kRestoreHoverFill : pal.panelBg);
                draw->AddRect(ImVec2(cx - 5, cy - 3), ImVec2(cx + 3, cy + 5), glyph, 0.0f, 0, thickness);
            }
        } else {
            draw->AddLine(ImVec2(cx - 5, cy - 5), ImVec2(cx + 5, cy + 5), glyph, thickness);
            draw->AddLine(ImVec2(cx - 5, cy + 5), ImVec2(cx + 5, cy - 5), glyph, thickness);
        }

        // Window pixels for the hit test, which must leave these presses to the user interface.
        gCaptionRects[static_cast<size_t>(i)] = PixelRect{
            static_cast<int>(scale * (origin.x + left)), static_cast<int>(scale * origin.y),
            static_cast<int>(scale * (origin.x + left + kCaptionButtonWidth)),
            static_cast<int>(scale * (origin.y + height))};
    }
    // Puts the layout cursor back, so items that follow are placed as if the buttons had not been
    // drawn.
    ImGui::SetCursorScreenPos(cursor);
    gCaptionHover = hover;

    if (clicked == kCaptionMinimise) {
        if (gWindowActions.minimise) gWindowActions.minimise();
    } else if (clicked == kCaptionMaximise) {
        ToggleMaximise();
    } else if (clicked == kCaptionClose) {
        // Closing only asks; the frame decides whether and how the program quits.
        GetAppState().quitRequested = true;
    }
}

// `x` is relative to the window, so the origin is added for drawing. At height 32 and scale 1 the
// button is 29 wide and `x` advances by 33.
void DrawTitleMenuButton(float& x, float height) {
    const Palette& pal = GetPalette();
    const float scale = GetUiScale();
    const ImVec2 origin = ImGui::GetWindowPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float w = std::round(height * 0.9f);

    ImGui::SetCursorPos(ImVec2(x, 0.0f));
    ImGui::InvisibleButton("##hamburger", ImVec2(w, height));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) {
        draw->AddRectFilled(ImVec2(origin.x + x + 3, origin.y + 4), ImVec2(origin.x + x + w - 3, origin.y + height - 4),
                            IM_COL32(255, 255, 255, 0x0C), 4.0f);
    }
    const float half = std::round(7.0f * scale);
    const float gap = std::round(4.0f * scale);
    const float cx = std::floor(origin.x + x + w * 0.5f);
    const float cy = std::floor(origin.y + height * 0.5f);
    const uint32_t colour = hovered ? pal.text : pal.textDim;
    for (int line = -1; line <= 1; ++line) {
        const float y = cy + static_cast<float>(line) * gap;
        draw->AddLine(ImVec2(cx - half, y), ImVec2(cx + half, y), colour, std::max(scale, 1.0f));
    }
    // Raised when the button goes down, not on release as with the caption buttons; the result of
    // InvisibleButton is not used. The menu corner is the button's lower left.
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        gTitleMenuRequest = TitleMenuRequest{true, origin.x + x, origin.y + height};
    }
    x += w + std::round(4.0f * scale);
}

// The request stays raised across frames until ClearTitleMenuRequest is called, so whoever opens
// the menu has to clear it.
const TitleMenuRequest& GetTitleMenuRequest() { return gTitleMenuRequest; }

void ClearTitleMenuRequest() { gTitleMenuRequest = TitleMenuRequest{}; }
