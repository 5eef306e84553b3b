/*
 * Checks the window's own title bar at two levels. The hit test and the double-click logic are
 * called directly with plain coordinates and timestamps, so they need no real window or clock.
 * CaptionButtonsTest instead draws the buttons in an ImGui harness, clicks them, and compares the
 * calls that reach a recorder installed in place of the SDL window actions. Window actions, UI
 * scale, quit flag and menu request are global, so the fixture puts them back after each test.
 * Rectangles are in pixels, while title bar height and drag limits are in points, a difference
 * that shows at scale 2.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Theme.h"
#include "platform/MainWindow.h"
#include "platform/WindowChrome.h"
#include "support/ImGuiHarness.h"

namespace {

// Caption buttons of a 1280-pixel-wide window at scale 1 with a 40-pixel title bar.
std::array<PixelRect, 3> ReferenceButtons() {
    // Each button is 46 pixels wide and starts where the one before ends, so the first begins at
    // 1280 - 3 * 46 = 1142.
    return {PixelRect{1142, 0, 1188, 40}, PixelRect{1188, 0, 1234, 40}, PixelRect{1234, 0, 1280, 40}};
}

// Position, window size and button rectangles are pixels; titleBarHeight and the drag limits are
// points, which coincide with pixels at scale 1. `maximised` keeps its default until a test sets
// it.
HitTestInput ReferenceInput(int x, int y) {
    HitTestInput in;
    in.x = x;
    in.y = y;
    in.windowWidth = 1280;
    in.windowHeight = 720;
    in.uiScale = 1.0f;
    in.titleBarHeight = 40.0f;
    in.titleDragStart = 200.0f;
    in.titleDragEnd = 1126.0f;
    in.captionButtons = ReferenceButtons();
    return in;
}

// Turns results into words so that a failed comparison prints "top-left" and not a number. The
// switch has no default, which lets compilers warn when an enumerator lacks a case; other values
// end at "?".
const char* Name(SDL_HitTestResult r) {
    switch (r) {
        case SDL_HITTEST_NORMAL: return "normal";
        case SDL_HITTEST_DRAGGABLE: return "draggable";
        case SDL_HITTEST_RESIZE_TOPLEFT: return "top-left";
        case SDL_HITTEST_RESIZE_TOP: return "top";
        case SDL_HITTEST_RESIZE_TOPRIGHT: return "top-right";
        case SDL_HITTEST_RESIZE_RIGHT: return "right";
        case SDL_HITTEST_RESIZE_BOTTOMRIGHT: return "bottom-right";
        case SDL_HITTEST_RESIZE_BOTTOM: return "bottom";
        case SDL_HITTEST_RESIZE_BOTTOMLEFT: return "bottom-left";
        case SDL_HITTEST_RESIZE_LEFT: return "left";
    }
    return "?";
}

// Records what the caption buttons ask the window to do.
struct RecordedActions {
    std::vector<std::string> calls;
    // What isMaximised reports. The recorded calls do not change it, so a test sets it by hand to
    // play the window's response.
    bool maximised = false;

    // The lambdas hold `this`, so the recorder must stay alive and in place for as long as its
    // actions are installed.
    WindowActions Make() {
        WindowActions a;
        a.minimise = [this] { calls.push_back("minimise"); };
        a.maximise = [this] { calls.push_back("maximise"); };
        a.restore = [this] { calls.push_back("restore"); };
        a.isMaximised = [this] { return maximised; };
        return a;
    }
};

// The title bar of a window whose top-left corner is the display's: caption buttons at its right end.
class CaptionButtonsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetWindowActions(recorded.Make());
        GetAppState().quitRequested = false;
        ClearTitleMenuRequest();
    }
    void TearDown() override {
        // The recorder is destroyed with the fixture, so its actions must be replaced here. The
        // scale is reset because some tests raise it to 2.
        SetWindowActions(SdlWindowActions());
        SetUiScale(1.0f);
        GetAppState().quitRequested = false;
        ClearTitleMenuRequest();
    }

    void DrawTitle() {
        ApplyImGuiTheme();  // the program's style: no window borders
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 40));
        // Begin reads the padding, so the push needs to surround only that call. With zero padding
        // the content starts at the window's corner.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##titletest", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar();
        DrawCaptionButtons(40.0f);
        // Reset in each frame, because DrawTitleMenuButton advances it past the button; otherwise
        // the button would wander to the right.
        menuX = 100.0f;
        DrawTitleMenuButton(menuX, 40.0f);
        ImGui::End();
    }

    ImGuiHarness ui;
    RecordedActions recorded;
    float menuX = 0.0f;
    // Kept as a function object so that the harness can redraw the title in every frame of a
    // click.
    std::function<void()> draw = [this] { DrawTitle(); };
};

}  // namespace

TEST(WindowHitTest, DecisionsAcrossTheWindow) {
    // The band is 6 pixels here: rows 0 to 5 at the top and 714 to 719 at the bottom, so 713 is
    // already normal. The cases also fix the precedence: resize bands win over buttons and
    // caption, and a maximised window has no bands at all.
    const struct {
        const char* what;
        int x;
        int y;
        bool maximised;
        SDL_HitTestResult expected;
    } cases[] = {
        {"top band over the drag area", 600, 0, false, SDL_HITTEST_RESIZE_TOP},
        {"last pixel of the top band", 600, 5, false, SDL_HITTEST_RESIZE_TOP},
        {"first pixel below the top band", 600, 6, false, SDL_HITTEST_DRAGGABLE},
        {"top band over the close button", 1257, 2, false, SDL_HITTEST_RESIZE_TOP},
        {"top-left corner", 2, 3, false, SDL_HITTEST_RESIZE_TOPLEFT},
        {"top-right corner", 1277, 1, false, SDL_HITTEST_RESIZE_TOPRIGHT},
        {"left band", 0, 300, false, SDL_HITTEST_RESIZE_LEFT},
        {"right band", 1275, 300, false, SDL_HITTEST_RESIZE_RIGHT},
        {"bottom band", 640, 719, false, SDL_HITTEST_RESIZE_BOTTOM},
        {"bottom-left corner", 5, 714, false, SDL_HITTEST_RESIZE_BOTTOMLEFT},
        {"bottom-right corner", 1279, 719, false, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
        {"inside the bottom band's edge", 640, 713, false, SDL_HITTEST_NORMAL},
        {"maximised: the top band is caption", 600, 0, true, SDL_HITTEST_DRAGGABLE},
        {"maximised: no left band", 0, 300, true, SDL_HITTEST_NORMAL},
        {"maximised: no bottom band", 640, 719, true, SDL_HITTEST_NORMAL},
        {"maximised: the close button's top row", 1270, 0, true, SDL_HITTEST_NORMAL},
        {"minimise button", 1150, 20, false, SDL_HITTEST_NORMAL},
        {"maximise button", 1200, 20, false, SDL_HITTEST_NORMAL},
        {"close button", 1257, 20, false, SDL_HITTEST_NORMAL},
        {"drag area start", 200, 20, false, SDL_HITTEST_DRAGGABLE},
        {"left of the drag area (menu button)", 199, 20, false, SDL_HITTEST_NORMAL},
        {"drag area end is exclusive", 1126, 20, false, SDL_HITTEST_NORMAL},
        {"last drag pixel", 1125, 20, false, SDL_HITTEST_DRAGGABLE},
        {"last caption row", 600, 39, false, SDL_HITTEST_DRAGGABLE},
        {"below the caption", 600, 40, false, SDL_HITTEST_NORMAL},
        {"middle of the window", 640, 360, false, SDL_HITTEST_NORMAL},
    };
    for (const auto& c : cases) {
        HitTestInput in = ReferenceInput(c.x, c.y);
        in.maximised = c.maximised;
        // Compared through Name, so the message shows both results in words.
        EXPECT_STREQ(Name(DecideHitTest(in)), Name(c.expected)) << c.what << " at " << c.x << "," << c.y;
    }
}

TEST(WindowHitTest, ScaleWidensBandsAndCaption) {
    EXPECT_EQ(ResizeBandPixels(1.0f), 6);
    EXPECT_EQ(ResizeBandPixels(1.5f), 9);
    EXPECT_EQ(ResizeBandPixels(2.0f), 12);
    EXPECT_EQ(ResizeBandPixels(1.25f), 8);  // 7.5 rounds up

    // Only size, scale and button rectangles are changed below. Title bar height and drag limits
    // stay at 40, 200 and 1126 points, so DecideHitTest itself has to multiply them by the scale.
    HitTestInput in = ReferenceInput(0, 0);
    in.windowWidth = 2560;
    in.windowHeight = 1440;
    in.uiScale = 2.0f;
    // Twice the reference rectangles: 92 pixels per button, starting at 2560 - 3 * 92 = 2284.
    in.captionButtons = {PixelRect{2284, 0, 2376, 80}, PixelRect{2376, 0, 2468, 80}, PixelRect{2468, 0, 2560, 80}};
    const struct {
        int x;
        int y;
        SDL_HitTestResult expected;
    } cases[] = {
        {1200, 11, SDL_HITTEST_RESIZE_TOP},   // band of 12 pixels
        {1200, 12, SDL_HITTEST_DRAGGABLE},
        {1200, 79, SDL_HITTEST_DRAGGABLE},    // title bar of 80 pixels
        {1200, 80, SDL_HITTEST_NORMAL},
        {399, 40, SDL_HITTEST_NORMAL},        // drag area from 200 points = 400 pixels
        {400, 40, SDL_HITTEST_DRAGGABLE},
        {2251, 40, SDL_HITTEST_DRAGGABLE},    // to 1126 points = 2252 pixels
        {2252, 40, SDL_HITTEST_NORMAL},
        {2500, 40, SDL_HITTEST_NORMAL},       // close button
        {11, 700, SDL_HITTEST_RESIZE_LEFT},
        {12, 700, SDL_HITTEST_NORMAL},
    };
    for (const auto& c : cases) {
        in.x = c.x;
        in.y = c.y;
        EXPECT_STREQ(Name(DecideHitTest(in)), Name(c.expected)) << c.x << "," << c.y;
    }
}

TEST(WindowHitTest, NoTitleBarMeansNoCaption) {
    // Starts at 6 because rows 0 to 5 belong to the resize band of a window that is not maximised.
    for (int y : {6, 10, 20, 39}) {
        HitTestInput in = ReferenceInput(600, y);
        in.titleBarHeight = 0.0f;
        EXPECT_EQ(DecideHitTest(in), SDL_HITTEST_NORMAL) << y;
        in.maximised = true;
        EXPECT_EQ(DecideHitTest(in), SDL_HITTEST_NORMAL) << y;
    }
}

TEST(CaptionDoubleClick, SecondPressCloseInTimeAndPlace) {
    // The first press is at (300, 20) and time 1000, and t2 is absolute: 1500 is exactly 500 ms
    // later and still counts, 1501 does not. The distance is taken per axis, since 4 pixels off in
    // both directions passes although the diagonal is longer than 5.
    const struct {
        const char* what;
        int x2;
        int y2;
        uint32_t t2;
        bool doubleClick;
    } cases[] = {
        {"same place, 200 ms later", 300, 20, 1200, true},
        {"4 pixels off, at the limit of 500 ms", 304, 16, 1500, true},
        {"too slow", 300, 20, 1501, false},
        {"too far", 305, 20, 1100, false},
    };
    for (const auto& c : cases) {
        CaptionClickTracker tracker;
        // A fresh tracker has no earlier press to pair with, so its first press never completes a
        // double click.
        EXPECT_FALSE(RegisterCaptionPress(&tracker, 300, 20, 1000, kCaptionDoubleClickMs, 4)) << c.what;
        EXPECT_EQ(RegisterCaptionPress(&tracker, c.x2, c.y2, c.t2, kCaptionDoubleClickMs, 4), c.doubleClick) << c.what;
    }
}

TEST(CaptionDoubleClick, ThreePressesMakeOneDoubleClick) {
    CaptionClickTracker tracker;
    EXPECT_FALSE(RegisterCaptionPress(&tracker, 300, 20, 1000, 500, 4));
    EXPECT_TRUE(RegisterCaptionPress(&tracker, 300, 20, 1100, 500, 4));
    // The third press starts a new pair instead of toggling back at once.
    EXPECT_FALSE(RegisterCaptionPress(&tracker, 300, 20, 1200, 500, 4));
    EXPECT_TRUE(RegisterCaptionPress(&tracker, 300, 20, 1300, 500, 4));
    // A slow second press becomes the first of a new pair.
    EXPECT_FALSE(RegisterCaptionPress(&tracker, 300, 20, 3000, 500, 4));
    // 1000 ms after the press at 3000, so it is too late to complete that pair; the press at 4100
    // then pairs with this one.
    EXPECT_FALSE(RegisterCaptionPress(&tracker, 300, 20, 4000, 500, 4));
    EXPECT_TRUE(RegisterCaptionPress(&tracker, 300, 20, 4100, 500, 4));
}

// A double click asks for the opposite of the state the window had at its first press, so a window
// manager that changed the state itself in the meantime is not undone by a second toggle.
TEST(CaptionDoubleClick, AsksForTheOppositeOfTheStateAtTheFirstPress) {
    // `target` is the maximised state to ask for. In the third case the window manager has already
    // maximised the window, so the target is true and matches the present state; SetMaximised then
    // has nothing to do.
    const struct {
        const char* what;
        bool atFirstPress;
        bool atSecondPress;
        bool target;
    } cases[] = {
        {"restored window", false, false, true},
        {"maximised window", true, true, false},
        {"the window manager maximised it at the second press", false, true, true},
        {"the window manager restored it at the second press", true, false, false},
    };
    for (const auto& c : cases) {
        CaptionClickTracker tracker;
        EXPECT_EQ(CaptionDoubleClickTarget(&tracker, 300, 20, 1000, 500, 4, c.atFirstPress), std::nullopt) << c.what;
        // Comparing with a plain bool also demands that a value is present, because an empty
        // optional equals neither true nor false.
        EXPECT_EQ(CaptionDoubleClickTarget(&tracker, 301, 20, 1150, 500, 4, c.atSecondPress), c.target) << c.what;
    }
    // A press that starts a new pair takes the state anew.
    CaptionClickTracker tracker;
    EXPECT_EQ(CaptionDoubleClickTarget(&tracker, 300, 20, 1000, 500, 4, false), std::nullopt);
    EXPECT_EQ(CaptionDoubleClickTarget(&tracker, 300, 20, 2000, 500, 4, true), std::nullopt);  // too slow
    // The press at 2000 began a new pair with the window maximised, so the answer is false; the
    // state from the press at 1000 would have given true.
    EXPECT_EQ(CaptionDoubleClickTarget(&tracker, 300, 20, 2100, 500, 4, true), false);
}

TEST(CaptionDoubleClick, SetMaximisedActsOnlyOnAChange) {
    RecordedActions recorded;
    SetWindowActions(recorded.Make());
    // Already in the asked state, so no call may be recorded. Of the four requests here, just the
    // second and the last ask for a change.
    SetMaximised(false);
    SetMaximised(true);
    // The recorder only logs, so the effect of the maximise call is entered by hand before the
    // next request.
    recorded.maximised = true;
    SetMaximised(true);
    SetMaximised(false);
    // Done before `recorded` goes out of scope, since the installed actions refer to it.
    SetWindowActions(SdlWindowActions());
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"maximise", "restore"}));
}

TEST_F(CaptionButtonsTest, ClickOnCloseRaisesTheQuitRequestOnly) {
    // Draws once before any input, so that ImGui knows the window when the pointer arrives.
    ui.Frame(draw);
    ui.Click(ImVec2(1257, 20), draw);
    EXPECT_TRUE(GetAppState().quitRequested);
    EXPECT_TRUE(recorded.calls.empty());
}

TEST_F(CaptionButtonsTest, ClicksOnMinimiseAndMaximiseAskTheWindow) {
    ui.Frame(draw);
    // 1165 is the middle of the first button (1142 to 1188), and 1211 that of the second (1188 to
    // 1234).
    ui.Click(ImVec2(1165, 20), draw);
    ui.Click(ImVec2(1211, 20), draw);
    // The second button now has to ask for a restore, because it looks at isMaximised when it is
    // clicked.
    recorded.maximised = true;
    ui.Click(ImVec2(1211, 20), draw);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"minimise", "maximise", "restore"}));
    EXPECT_FALSE(GetAppState().quitRequested);
}

TEST_F(CaptionButtonsTest, PressOnCloseReleasedElsewhereDoesNothing) {
    ui.Frame(draw);
    // Each pointer or button change gets a frame of its own, so ImGui sees the press on the button
    // and the release outside as separate events. A click needs both over the same item.
    ui.MoveMouse(ImVec2(1257, 20));
    ui.Frame(draw);
    ui.SetMouseButton(0, true);
    ui.Frame(draw);
    ui.MoveMouse(ImVec2(900, 300));
    ui.Frame(draw);
    ui.SetMouseButton(0, false);
    ui.Frame(draw);
    EXPECT_FALSE(GetAppState().quitRequested);

    // Pressed elsewhere and released over the button: nothing either.
    ui.MoveMouse(ImVec2(900, 20));
    ui.Frame(draw);
    ui.SetMouseButton(0, true);
    ui.Frame(draw);
    ui.MoveMouse(ImVec2(1257, 20));
    ui.Frame(draw);
    ui.SetMouseButton(0, false);
    ui.Frame(draw);
    EXPECT_FALSE(GetAppState().quitRequested);
    EXPECT_TRUE(recorded.calls.empty());
}

TEST_F(CaptionButtonsTest, HoverFollowsThePointer) {
    // `hover` is 0 for none and 1 to 3 from left to right. The points test the edges: 1233 is the
    // last column of the second button, 1141 lies just left of the first, and y = 41 is below the
    // 40-pixel bar.
    const struct {
        ImVec2 at;
        int hover;
    } cases[] = {{{1150, 10}, 1}, {{1233, 39}, 2}, {{1279, 0}, 3}, {{1141, 20}, 0}, {{1257, 41}, 0}};
    for (const auto& c : cases) {
        ui.MoveMouse(c.at);
        // The second frame gives the hover time to follow the pointer's new position.
        ui.Frames(2, draw);
        EXPECT_EQ(CaptionHover(), c.hover) << c.at.x << "," << c.at.y;
    }
}

TEST_F(CaptionButtonsTest, RectanglesAreInWindowPixels) {
    ui.Frame(draw);
    const auto& one = CaptionButtonRects();
    const PixelRect expected1[3] = {{1142, 0, 1188, 40}, {1188, 0, 1234, 40}, {1234, 0, 1280, 40}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(one[i].left, expected1[i].left) << i;
        EXPECT_EQ(one[i].top, expected1[i].top) << i;
        EXPECT_EQ(one[i].right, expected1[i].right) << i;
        EXPECT_EQ(one[i].bottom, expected1[i].bottom) << i;
    }
    // At scale 2 the same points cover twice the pixels.
    SetUiScale(2.0f);
    // The title is drawn again after the scale change, before the rectangles are read for
    // comparison.
    ui.Frame(draw);
    const auto& two = CaptionButtonRects();
    // 46 by 40 points become 92 by 80 pixels, the same rectangles that the hit test at scale 2 is
    // given.
    const PixelRect expected2[3] = {{2284, 0, 2376, 80}, {2376, 0, 2468, 80}, {2468, 0, 2560, 80}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(two[i].left, expected2[i].left) << i;
        EXPECT_EQ(two[i].right, expected2[i].right) << i;
        EXPECT_EQ(two[i].bottom, expected2[i].bottom) << i;
    }
}

TEST_F(CaptionButtonsTest, MenuButtonRaisesTheTitleMenuRequestAndAdvances) {
    ui.Frame(draw);
    // Width round(40 * 0.9) = 36, then 4 points of gap.
    EXPECT_EQ(menuX, 140.0f);
    EXPECT_FALSE(GetTitleMenuRequest().raised);

    ui.Click(ImVec2(60, 20), draw);  // left of the button
    EXPECT_FALSE(GetTitleMenuRequest().raised);
    // Middle of the button: 100 + 36 / 2 = 118.
    ui.Click(ImVec2(118, 20), draw);
    EXPECT_TRUE(GetTitleMenuRequest().raised);
    EXPECT_EQ(GetTitleMenuRequest().x, 100.0f);  // under the button's left edge
    EXPECT_EQ(GetTitleMenuRequest().y, 40.0f);
    EXPECT_FALSE(GetAppState().quitRequested);
    EXPECT_TRUE(recorded.calls.empty());

    SetUiScale(2.0f);
    ui.Frame(draw);
    // 100 + 36 + 4 * 2 = 144: only the gap grows with the scale, the button's width stays at 36.
    EXPECT_EQ(menuX, 144.0f);  // the gap is 4 points times the scale
}
