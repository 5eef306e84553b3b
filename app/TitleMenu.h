#pragma once
// The title menu: a popup drawn from the menu model (Menus.h) at the point the title bar's menu button
// asked for. Open Recent and the preset submenus are refilled from their lists each time it opens.

struct AppState;

// Opens the menu when the menu button raised its request, draws it while it is open and hands a chosen
// item to HandleMenuCommand. Call once per frame at the top level, after the main window.
void DrawTitleMenu(AppState& app);

// The menu was open during the last frame that drew it (the command step skips every key then).
bool TitleMenuIsOpen();
