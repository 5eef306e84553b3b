/*
 * Builds the title menu as a tree of items and turns a chosen item or a pressed chord into a
 * command id. BuildMenus lays out the fixed tree, and the rebuild functions then replace the
 * contents of three submenus, which they find again by label. Both rebuilds do nothing on a model
 * that BuildMenus has not filled yet. Ids tie the parts together: an item and an accelerator with
 * the same id stand for the same command. HandleMenuCommand deals with exit and clearing the
 * recent list itself and leaves other non-zero ids in app.pendingCommand.
 */
#include "app/Menus.h"

#include "app/AppState.h"
#include "app/Commands.h"
#include "model/Prefs.h"
#include "presets/PresetLists.h"

namespace {

// These three labels are also the lookup keys, compared byte for byte including the "&". Use the
// constants in both places: if the label in the tree differed, FindSubmenu would return null and
// the refill would silently do nothing.
constexpr const char* kOpenRecent = "Open &Recent";
constexpr const char* kPlaceRecipe = "Place Recipe";
constexpr const char* kPlaceChain = "Place Chain";

MenuItem Command(int32_t id, const char* label) {
    MenuItem item;
    item.kind = MenuItem::Kind::Command;
    item.id = id;
    item.label = label;
    return item;
}

// A command of the key tables: its label shows the key that runs it, taken from those tables.
MenuItem Keyed(int32_t id, const char* label) {
    MenuItem item = Command(id, label);
    const std::string shortcut = CommandShortcutText(id);
    // Without a shortcut no tab is added, so MenuShortcutText returns an empty string for the
    // item.
    if (!shortcut.empty()) item.label += "\t" + shortcut;
    return item;
}

MenuItem Separator() {
    MenuItem item;
    item.kind = MenuItem::Kind::Separator;
    return item;
}

MenuItem Submenu(const char* label, std::vector<MenuItem> items) {
    MenuItem item;
    item.kind = MenuItem::Kind::Submenu;
    item.label = label;
    item.items = std::move(items);
    return item;
}

// Searches depth first and returns the first match, testing a submenu's own label before its
// children. The result points into the vectors of the tree, so it must not be kept across a
// rebuild or any other change to the list that holds it.
MenuItem* FindIn(std::vector<MenuItem>& items, const std::string& label) {
    for (MenuItem& item : items) {
        if (item.kind != MenuItem::Kind::Submenu) continue;
        if (item.label == label) return &item;
        if (MenuItem* found = FindIn(item.items, label)) return found;
    }
    return nullptr;
}

// Works for any list with empty(), size(), indexing and a name that has c_str(). Names are copied
// into the labels, so the menu does not depend on the list afterwards.
template <typename List>
void FillPresetMenu(MenuItem* menu, const List& list, int32_t base, const char* placeholder) {
    if (!menu) return;
    menu->items.clear();
    if (list.empty()) {
        // Id 0 backs up the disabled state: HandleMenuCommand ignores it even if the placeholder
        // were sent.
        MenuItem item = Command(0, placeholder);
        item.enabled = false;
        menu->items.push_back(std::move(item));
        return;
    }
    // The cap keeps the id ranges apart: thirty recipes take 2000 to 2029, well below the chains'
    // 3000.
    const int32_t count = std::min(static_cast<int32_t>(list.size()), kMaxPresetMenuItems);
    for (int32_t i = 0; i < count; ++i) {
        menu->items.push_back(Command(base + i, list[static_cast<size_t>(i)].name.c_str()));
    }
}

}  // namespace

void BuildMenus(MenuModel& model) {
    // Clearing first lets a second call rebuild the menus instead of appending another five;
    // pointers from earlier FindSubmenu calls are invalid from here on.
    model.menus.clear();
    model.menus.push_back(Submenu("&File", {
        Keyed(37, "&New"),
        Keyed(38, "&Open\xE2\x80\xA6"),
        Submenu(kOpenRecent, {}),
        Keyed(45, "Project &Launcher\xE2\x80\xA6"),
        Separator(),
        Keyed(47, "Import &Video\xE2\x80\xA6"),
        Keyed(48, "Import &Markers\xE2\x80\xA6"),
        Separator(),
        Keyed(10, "&Save"),
        Keyed(39, "Save &As\xE2\x80\xA6"),
        Separator(),
        Keyed(40, "&Export\xE2\x80\xA6"),
        Separator(),
        Keyed(41, "&Close"),
        Separator(),
        Keyed(42, "Se&ttings\xE2\x80\xA6"),
        Separator(),
        Command(kCommandExit, "E&xit\tAlt+F4"),
    }));
    model.menus.push_back(Submenu("&Edit", {
        Keyed(3, "&Undo"),
        Keyed(4, "&Redo"),
        Separator(),
        Keyed(5, "Cu&t"),
        Keyed(6, "&Copy"),
        Keyed(7, "&Paste"),
        Keyed(8, "&Delete"),
        Separator(),
        Keyed(9, "Select &All"),
        Separator(),
        Keyed(21, "&Group"),
        Keyed(22, "U&ngroup"),
        Keyed(28, "&Lock / Unlock"),
    }));
    model.menus.push_back(Submenu("&Composition", {
        Keyed(23, "&Render"),
        Separator(),
        Keyed(29, "Create &Spot"),
        Keyed(30, "Create &Bloom"),
        Keyed(31, "Create &Contour"),
        Keyed(32, "Create &Fill"),
        Separator(),
        Keyed(59, "Place C&lip\xE2\x80\xA6"),
        Keyed(60, "Place B&ed"),
        Submenu(kPlaceRecipe, {}),
        Submenu(kPlaceChain, {}),
        Separator(),
        Keyed(24, "Set &In Point"),
        Keyed(25, "Set &Out Point"),
        Keyed(26, "Clear &Work Area"),
        Keyed(27, "Save Scene"),
        Separator(),
        Keyed(11, "&Draw Mode"),
        Keyed(20, "&Mute / Unmute"),
        Keyed(61, "Bou&nce Selection to Clip"),
    }));
    // Export and Settings appear here with the same ids as in the File menu, 40 and 42, so either
    // entry posts the same command.
    model.menus.push_back(Submenu("&View", {
        Keyed(14, "Zoom &In"),
        Keyed(15, "Zoom &Out"),
        Keyed(46, "Zoom to &Fit"),
        Separator(),
        Keyed(49, "&Events"),
        Keyed(50, "&Trace"),
        Keyed(52, "&Mixer"),
        Keyed(51, "&Library"),
        Keyed(40, "E&xport"),
        Keyed(42, "&Settings"),
    }));
    model.menus.push_back(Submenu("&Help", {
        Keyed(44, "&User Guide"),
        Separator(),
        Keyed(43, "&About Quorvane"),
    }));
    // Has to follow the Composition menu, because it looks up the two Place submenus inside it.
    RebuildPresetMenus(model);
}

// Both separators count, whichever comes last: "work/demo.v2.qv" gives "demo.v2", and a path
// ending in a separator gives an empty string.
std::string PathStem(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place is not taken as an extension, so ".demo" stays whole instead of
    // becoming empty.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

void RebuildRecentMenu(MenuModel& model, const AppState& app) {
    MenuItem* menu = FindSubmenu(model, kOpenRecent);
    if (!menu) return;
    menu->items.clear();
    const int32_t count = std::min(static_cast<int32_t>(app.recentProjects.size()), kMaxRecentMenuItems);
    for (int32_t i = 0; i < count; ++i) {
        const std::string stem = PathStem(app.recentProjects[static_cast<size_t>(i)]);
        // Skipping without renumbering keeps id minus 1000 equal to the entry's index in
        // recentProjects.
        if (stem.empty()) continue;
        menu->items.push_back(Command(kCommandRecentBase + i, stem.c_str()));
    }
    // Tests the list, not the menu, so the list can still be cleared when none of its entries gave
    // an item.
    if (!app.recentProjects.empty()) {
        menu->items.push_back(Separator());
        menu->items.push_back(Command(kCommandClearRecent, "Clear Menu"));
    }
}

void RebuildPresetMenus(MenuModel& model) {
    FillPresetMenu(FindSubmenu(model, kPlaceRecipe), RecipeList(), kCommandRecipeBase, "No Recipes Saved");
    FillPresetMenu(FindSubmenu(model, kPlaceChain), ChainList(), kCommandChainBase, "No Chains Saved");
}

MenuItem* FindSubmenu(MenuModel& model, const std::string& label) { return FindIn(model.menus, label); }

const MenuItem* FindSubmenu(const MenuModel& model, const std::string& label) {
    // The cast only lets both overloads share FindIn, which changes nothing; the result is const
    // again for the caller.
    return FindIn(const_cast<MenuModel&>(model).menus, label);
}

MenuModel& GetMenuModel() {
    static MenuModel model;
    return model;
}

// "E&xit\tAlt+F4" gives "Exit". Without a tab, find returns npos and substr keeps the whole label.
std::string MenuLabelText(const std::string& label) {
    const std::string shown = label.substr(0, label.find('\t'));
    std::string text;
    text.reserve(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '&') {
            // Consumes both marks of a pair, so the second is not read as a mnemonic; a single "&"
            // is dropped, also at the end of the label.
            if (i + 1 < shown.size() && shown[i + 1] == '&') {
                text.push_back('&');
                ++i;
            }
            continue;
        }
        text.push_back(shown[i]);
    }
    return text;
}

std::string MenuShortcutText(const std::string& label) {
    const size_t tab = label.find('\t');
    return tab == std::string::npos ? std::string() : label.substr(tab + 1);
}

void HandleMenuCommand(AppState& app, int32_t id) {
    if (id == 0) return;
    if (id == kCommandExit) {
        app.quitRequested = true;
        return;
    }
    if (id == kCommandClearRecent) {
        app.recentProjects.clear();
        SavePrefs();
        return;
    }
    // There is one slot, so a later id replaces one that has not been taken yet.
    app.pendingCommand.store(id);
}

const std::vector<Accelerator>& AcceleratorTable() {
    static const std::vector<Accelerator> table = {
        {QvKey::N, true, false, 37},      {QvKey::O, true, false, 38},      {QvKey::S, true, true, 39},
        {QvKey::E, true, true, 40},       {QvKey::W, true, false, 41},      {QvKey::Digit1, true, true, 45},
        {QvKey::Comma, true, false, 42},  {QvKey::Equal, true, false, 14},  {QvKey::Minus, true, false, 15},
        {QvKey::Digit0, true, false, 46}, {QvKey::F1, false, false, 44},
    };
    return table;
}

// Strokes form the outer loop, so the earliest matching stroke of the frame wins, whatever the
// table order. Modifiers must match exactly: Ctrl+Shift+S gives 39, while plain Ctrl+S matches no
// chord here.
int32_t MatchAccelerator(const KeyFrame& keys) {
    for (const KeyStroke& stroke : keys.strokes) {
        for (const Accelerator& chord : AcceleratorTable()) {
            if (stroke.key != chord.key || stroke.ctrl != chord.ctrl || stroke.shift != chord.shift) continue;
            if (stroke.alt) continue;
            // Holding Ctrl+N must not ask for a new project again and again, while held zoom keys
            // (14 and 15) keep zooming. A skipped repeat does not stop later strokes from
            // matching.
            if (stroke.repeat && chord.id != 14 && chord.id != 15) continue;
            return chord.id;
        }
    }
    return 0;
}
