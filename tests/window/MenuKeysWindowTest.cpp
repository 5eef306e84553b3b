// The title menu's shortcut texts on the running window: the menu is opened with the pointer, and for
// every entry of its Composition menu that shows a key, that key is typed into the window through the X
// server (xdotool). The window's own key handling must turn it into the entry's command; an entry that
// shows no key is run by no key of the frame's tables.

#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>

#include <cctype>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/DrawUI.h"
#include "app/KeyLayer.h"
#include "app/Menus.h"
#include "app/TitleMenu.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"
#include "window/WindowInput.h"

namespace {

std::string WindowId() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(GetMainWindow(), &info) || info.subsystem != SDL_SYSWM_X11) return "0";
    return std::to_string(static_cast<unsigned long>(info.info.x11.window));
}

// The command the keys of each frame give, read as the frame starts (before the frame's command step
// takes them), in the normal key set.
std::vector<int32_t> gKeyCommands;

void RecordKeysAndDraw() {
    const KeyFrame& keys = CurrentKeyFrame();
    int32_t id = MatchAccelerator(keys);
    if (id == 0) id = KeyTableCommand(keys, TraceKeySetActive(GetAppState()));
    if (id != 0) gKeyCommands.push_back(id);
    DrawUI();
}

// xdotool's name of a shortcut text: "Ctrl+Shift+E" is "ctrl+shift+e", "S" is "s", "1" is "1".
std::string XdotoolKeys(const std::string& shortcut) {
    std::string keys;
    for (const char c : shortcut) keys.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return keys;
}

class MenuKeysWindow : public ProgramInProcess {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProgramInProcess::SetUp());
        GetAppState().showLauncher = false;
        ASSERT_TRUE(TurnFramesUntil([] { return GetAppState().titleBarHeight > 0.0f; }));
    }
    void TearDown() override {
        SetFrameContent(nullptr);
        NewProject();
        GetAppState().projectDirty = false;
        ProgramInProcess::TearDown();
    }
};

}  // namespace

TEST_F(MenuKeysWindow, EveryCompositionEntryShowsTheKeyThatRunsIt) {
    AppState& app = GetAppState();
    // The menu the window draws, opened with its button.
    const float menuX = app.titleDragStart - 8.0f - 18.0f;
    ClickWindowAt(ImVec2(menuX, app.titleBarHeight * 0.5f));
    ASSERT_TRUE(TurnFramesUntil([] { return TitleMenuIsOpen(); })) << "menu button at " << menuX;
    const MenuItem* composition = nullptr;
    for (const MenuItem& menu : GetMenuModel().menus) {
        if (MenuLabelText(menu.label) == "Composition") composition = &menu;
    }
    ASSERT_NE(composition, nullptr);
    ASSERT_EQ(RunTool({"xdotool", "key", "--window", WindowId(), "Escape"}), 0);
    ASSERT_TRUE(TurnFramesUntil([] { return !TitleMenuIsOpen(); }));

    SetFrameContent(RecordKeysAndDraw);
    int keyed = 0;
    for (const MenuItem& item : composition->items) {
        if (item.kind != MenuItem::Kind::Command) continue;
        const std::string label = MenuLabelText(item.label);
        const std::string shortcut = MenuShortcutText(item.label);
        if (shortcut.empty()) {
            EXPECT_EQ(CommandShortcutText(item.id), "") << label;
            continue;
        }
        ++keyed;
        gKeyCommands.clear();
        ASSERT_EQ(RunTool({"xdotool", "key", "--window", WindowId(), XdotoolKeys(shortcut)}), 0) << shortcut;
        ASSERT_TRUE(TurnFramesUntil([] { return !gKeyCommands.empty(); }, 60.0))
            << label << ": \"" << shortcut << "\" reached the window as no command";
        EXPECT_EQ(gKeyCommands.front(), item.id) << label << ": \"" << shortcut << "\"";
        // The command ran and closed whatever it opened; the next key starts from the plain window.
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
        app.unsavedCardOpen = 0;
    }
    // Render, the four Create entries, Set In, Set Out, Clear Work Area, Save Scene, Draw Mode and Mute.
    EXPECT_EQ(keyed, 11);
    SetFrameContent(nullptr);
}
