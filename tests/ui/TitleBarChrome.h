#pragma once
// The custom title bar as start-up installs it (pads, the title-menu button and caption-button hooks,
// window actions of a window that is never maximised), and its removal: the state is process-wide, so
// a test that installs it takes it away again.

#include "app/AppState.h"
#include "platform/WindowChrome.h"

inline void InstallTitleBarChrome(AppState& app) {
    app.customTitleBar = true;
    app.titleBarLeftPad = 12.0f;
    app.titleBarRightPad = 142.0f;
    app.titleMenuButtonHook = DrawTitleMenuButton;
    app.captionButtonsHook = DrawCaptionButtons;
    // The launcher would cover the title bar: none now, nor the one the process's first frame shows
    // (whichever test draws that frame).
    app.showLauncher = false;
    app.launcherSuppressed = true;
    WindowActions none;
    none.isMaximised = [] { return false; };
    SetWindowActions(none);
}

// The plain title bar and the SDL window's own actions again, with no title-menu request left.
inline void RemoveTitleBarChrome(AppState& app) {
    app.customTitleBar = false;
    app.titleBarLeftPad = 0.0f;
    app.titleBarRightPad = 0.0f;
    app.titleMenuButtonHook = nullptr;
    app.captionButtonsHook = nullptr;
    app.launcherSuppressed = false;
    SetWindowActions(SdlWindowActions());
    ClearTitleMenuRequest();
}
