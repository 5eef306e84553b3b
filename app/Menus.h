#pragma once
// The title menu and the key chords that stand in for accelerators: one menu model of five menus with
// labels and command ids, three submenus refilled from live lists (recent projects, recipes, chains), the
// eleven chords, and what choosing an item does. The menu is drawn by the user interface (TitleMenu.h)
// from this model each time it opens. UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "app/KeyLayer.h"

struct AppState;

// Command ids the menu handles itself.
inline constexpr int32_t kCommandExit = 900;
inline constexpr int32_t kCommandClearRecent = 901;
// First ids of the dynamic items.
inline constexpr int32_t kCommandRecentBase = 1000;
inline constexpr int32_t kCommandRecipeBase = 2000;
inline constexpr int32_t kCommandChainBase = 3000;
inline constexpr int32_t kMaxRecentMenuItems = 10;
inline constexpr int32_t kMaxPresetMenuItems = 30;

// One item: a command, a separator or a submenu. Labels keep "&" before the mnemonic and, after a tab, the
// shortcut text of the key that runs the command (CommandShortcutText, from the key tables themselves);
// the drawing hides the "&" and right-aligns the shortcut.
struct MenuItem {
    enum class Kind : int32_t { Command, Separator, Submenu };
    Kind kind = Kind::Command;
    std::string label;
    int32_t id = 0;        // Command: the command id
    bool enabled = true;   // a disabled item sends nothing
    std::vector<MenuItem> items;  // Submenu: its items
};

// The root popup: "&File", "&Edit", "&Composition", "&View", "&Help".
struct MenuModel {
    std::vector<MenuItem> menus;
};

// Builds the five menus with their items; Place Recipe and Place Chain are filled once, Open Recent
// starts empty.
void BuildMenus(MenuModel& model);
// Refills Open Recent from app.recentProjects: the first ten entries as items 1000 + i labelled with the
// path's stem (an empty stem adds no item but uses its id), then, when the list is not empty, a
// separator and "Clear Menu" (901).
void RebuildRecentMenu(MenuModel& model, const AppState& app);
// Refills Place Recipe and Place Chain from the recipe and chain lists: at most thirty items 2000 + i
// and 3000 + i, or the disabled "No Recipes Saved" / "No Chains Saved".
void RebuildPresetMenus(MenuModel& model);

// The submenu with the label `label` anywhere in the model; null when there is none.
MenuItem* FindSubmenu(MenuModel& model, const std::string& label);
const MenuItem* FindSubmenu(const MenuModel& model, const std::string& label);

// The process-wide model, built once at start-up.
MenuModel& GetMenuModel();

// The label without the mnemonic marks ("&&" shows one "&") and without the shortcut text.
std::string MenuLabelText(const std::string& label);
// The shortcut text after the tab; empty when none.
std::string MenuShortcutText(const std::string& label);
// The path's stem: the file name without folder ("/" or "\") and without its last extension.
std::string PathStem(const std::string& path);

// What choosing a menu item does: 900 raises the quit request, 901 empties the recent list and saves the
// preferences at once, any other non-zero id is posted as the next frame's command.
void HandleMenuCommand(AppState& app, int32_t id);

// A key chord of the accelerator table: the key with Ctrl and Shift exactly as given.
struct Accelerator {
    QvKey key = QvKey::NoKey;
    bool ctrl = false;
    bool shift = false;
    int32_t id = 0;
};
// The eleven chords.
const std::vector<Accelerator>& AcceleratorTable();
// The id of the first chord pressed in the frame, 0 when none. Key repeats count for the zoom chords only.
int32_t MatchAccelerator(const KeyFrame& keys);
