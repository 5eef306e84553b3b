// The shortcuts on the keyboard layouts users type with: the private X server is switched to French
// AZERTY, German and US Dvorak (setxkbmap), and xdotool types into the running window what a user of that
// layout types: the characters the guide names (".", Ctrl+"-", the Trace tab's "-", "=" and ";") wherever
// the layout puts them, the tab chords on the main row's places, and four keys faster than the frames.

#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "picture/SessionTextImport.h"
#include "platform/MainWindow.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"

namespace {

std::string WindowId() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(GetMainWindow(), &info) || info.subsystem != SDL_SYSWM_X11) return "0";
    return std::to_string(static_cast<unsigned long>(info.info.x11.window));
}

// Types keys (xdotool's key names, which it finds on the current layout with the modifiers they need).
void Type(const std::vector<std::string>& keys, int delayMs = 0) {
    std::vector<std::string> args = {"xdotool", "key", "--window", WindowId(), "--delay", std::to_string(delayMs)};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(RunTool(args), 0);
}

// A layout: how setxkbmap sets it, a key whose key code tells that SDL reads it, and the keys its user
// types for "1" to "4" on the main row (AZERTY types & é " ' there without Shift) and for Ctrl+2.
struct Layout {
    const char* name;
    std::vector<std::string> setxkbmap;
    SDL_Scancode probe;
    SDL_Keycode probeKey;
    std::vector<std::string> digits;
    std::string ctrl2;
};

const Layout kLayouts[] = {
    {"fr", {"setxkbmap", "fr"}, SDL_SCANCODE_Q, SDLK_a, {"ampersand", "eacute", "quotedbl", "apostrophe"},
     "ctrl+eacute"},
    {"de", {"setxkbmap", "de"}, SDL_SCANCODE_Y, SDLK_z, {"1", "2", "3", "4"}, "ctrl+2"},
    {"us dvorak", {"setxkbmap", "us", "-variant", "dvorak"}, SDL_SCANCODE_E, SDLK_PERIOD, {"1", "2", "3", "4"},
     "ctrl+2"},
};

class KeyboardLayoutsWindow : public ProgramInProcess {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProgramInProcess::SetUp());
        GetAppState().showLauncher = false;
        ASSERT_TRUE(TurnFramesUntil([] { return GetAppState().titleBarHeight > 0.0f; }));
    }
    void TearDown() override {
        // The X server outlives the test: the next test of the process types on US keys again.
        EXPECT_EQ(RunTool({"setxkbmap", "us"}), 0);
        TurnFramesUntil([] { return SDL_GetKeyFromScancode(SDL_SCANCODE_Q) == SDLK_q; }, 30.0);
        AppState& app = GetAppState();
        app.markerSuggestions.clear();
        app.selectedMarkerSuggestions.clear();
        app.sidePanelTab = kTabEvents;
        NewProject();
        app.projectDirty = false;
        ProgramInProcess::TearDown();
    }

    // Switches the server's layout and draws frames until SDL reads keys with it.
    static void UseLayout(const Layout& layout) {
        ASSERT_EQ(RunTool(layout.setxkbmap), 0) << "setxkbmap (x11-xkb-utils, xkb-data)";
        ASSERT_TRUE(TurnFramesUntil([&] { return SDL_GetKeyFromScancode(layout.probe) == layout.probeKey; }, 30.0))
            << "SDL did not take up the layout";
    }

    // A fresh project of 60 s at 25 frames a second holding one Spot at 10 s, selected; nothing else.
    static void FreshProject() {
        AppState& app = GetAppState();
        NewProject();
        app.projectDirty = false;
        Project& project = GetProject();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        app.sidePanelTab = kTabEvents;
        app.markerSuggestions.clear();
        app.selectedMarkerSuggestions.clear();
        app.selectedFrameSuggestions.clear();
        app.playheadTime = 5.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 10.0f;
        AddEvent(project, 10.0f, kKindSpot, 0.5f);
        app.selectedEvents = {0};
        app.primaryEventIndex = 0;
        RunMainLoopTurn();
    }
};

}  // namespace

TEST_F(KeyboardLayoutsWindow, CharacterShortcutsRunWhereverTheLayoutPutsTheCharacter) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_NO_FATAL_FAILURE(UseLayout(layout));
        ASSERT_NO_FATAL_FAILURE(FreshProject());

        // Period and comma nudge the selected event by one frame.
        ASSERT_NO_FATAL_FAILURE(Type({"period"}));
        EXPECT_TRUE(TurnFramesUntil([&] { return std::fabs(project.events[0].time - 10.04f) < 1e-4f; }, 30.0))
            << "\".\" did not nudge: the event is at " << project.events[0].time;
        ASSERT_NO_FATAL_FAILURE(Type({"comma"}));
        EXPECT_TRUE(TurnFramesUntil([&] { return std::fabs(project.events[0].time - 10.0f) < 1e-4f; }, 30.0))
            << "\",\" did not nudge back: the event is at " << project.events[0].time;

        // Ctrl+minus zooms out about the playhead and shows no other tab; Ctrl+= zooms back in.
        ASSERT_NO_FATAL_FAILURE(Type({"ctrl+minus"}));
        EXPECT_TRUE(TurnFramesUntil([&] { return app.viewDuration != 10.0f; }, 30.0)) << "Ctrl+- did nothing";
        EXPECT_NEAR(app.viewDuration, 14.0f, 1e-3f);
        EXPECT_EQ(app.sidePanelTab, kTabEvents) << "Ctrl+- ran a tab chord";
        ASSERT_NO_FATAL_FAILURE(Type({"ctrl+equal"}));
        EXPECT_TRUE(TurnFramesUntil([&] { return std::fabs(app.viewDuration - 9.8f) < 1e-3f; }, 30.0))
            << "Ctrl+= left the view at " << app.viewDuration << " s";

        // The tab chord on the main row's 2 key shows the Trace tab; with markers its keys apply: Ctrl+A
        // selects them, "-" rejects, "=" keeps and ";" imports them.
        app.markerSuggestions.resize(2);
        app.markerSuggestions[0].time = 20.0f;
        app.markerSuggestions[1].time = 30.0f;
        app.markerSuggestions[1].kind = 1;
        ASSERT_NO_FATAL_FAILURE(Type({layout.ctrl2}));
        ASSERT_TRUE(TurnFramesUntil([&] { return app.sidePanelTab == kTabTrace; }, 30.0)) << layout.ctrl2;
        ASSERT_NO_FATAL_FAILURE(Type({"ctrl+a"}));
        ASSERT_TRUE(TurnFramesUntil([&] { return app.selectedMarkerSuggestions.size() == 2; }, 30.0))
            << "Ctrl+A selected no suggestion";
        ASSERT_NO_FATAL_FAILURE(Type({"minus"}));
        EXPECT_TRUE(TurnFramesUntil(
            [&] { return app.markerSuggestions[0].accepted == 0 && app.markerSuggestions[1].accepted == 0; }, 30.0))
            << "\"-\" rejected nothing";
        ASSERT_NO_FATAL_FAILURE(Type({"equal"}));
        EXPECT_TRUE(TurnFramesUntil(
            [&] { return app.markerSuggestions[0].accepted == 1 && app.markerSuggestions[1].accepted == 1; }, 30.0))
            << "\"=\" kept nothing";
        ASSERT_NO_FATAL_FAILURE(Type({"semicolon"}));
        EXPECT_TRUE(TurnFramesUntil([&] { return project.events.size() == 3; }, 30.0))
            << "\";\" imported " << project.events.size() - 1 << " events of 2";
        EXPECT_NEAR(project.events[0].time, 10.0f, 1e-4f) << "\";\" nudged the event instead";
    }
}

TEST_F(KeyboardLayoutsWindow, FourKeysWithinOneFrameMakeFourEvents) {
    Project& project = GetProject();
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_NO_FATAL_FAILURE(UseLayout(layout));
        ASSERT_NO_FATAL_FAILURE(FreshProject());
        project.events.clear();
        GetAppState().selectedEvents.clear();

        // Typed while no frame is drawn: the four presses and releases wait in SDL's queue, and the next
        // frame takes them all.
        ASSERT_NO_FATAL_FAILURE(Type(layout.digits, 12));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int pressed = 0;
        int released = 0;
        while (std::chrono::steady_clock::now() < end) {
            SDL_PumpEvents();
            SDL_Event events[64];
            const int n = SDL_PeepEvents(events, 64, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYUP);
            pressed = released = 0;
            for (int i = 0; i < n; ++i) (events[i].type == SDL_KEYDOWN ? pressed : released) += 1;
            if (pressed >= 4 && released >= 4) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(pressed, 4) << "the keys did not reach the window";
        RunMainLoopTurn();
        ASSERT_EQ(project.events.size(), 4u) << "one frame's four presses made " << project.events.size() << " events";
        const int32_t kinds[] = {kKindSpot, kKindBloom, kKindContour, kKindFill};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(project.events[i].shape, kinds[i]) << i;

        // Typed 12 ms apart while the frames run, as a fast typist does: four more.
        ChildProcess typing = StartChild({"xdotool", "key", "--window", WindowId(), "--delay", "12",
                                          layout.digits[0], layout.digits[1], layout.digits[2], layout.digits[3]},
                                         {}, {}, false);
        ASSERT_GT(typing.pid, 0);
        int status = 0;
        EXPECT_TRUE(TurnFramesUntil([&] { return waitpid(typing.pid, &status, WNOHANG) == typing.pid; }, 30.0));
        EXPECT_TRUE(TurnFramesUntil([&] { return project.events.size() >= 8; }, 10.0));
        // A few more frames: no press runs twice.
        for (int i = 0; i < 5; ++i) RunMainLoopTurn();
        EXPECT_EQ(project.events.size(), 8u);
    }
}
