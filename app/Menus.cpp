#include "app/Menus.h"

#include "app/AppState.h"
#include "model/Prefs.h"
#include "presets/PresetLists.h"

namespace {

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

MenuItem* FindIn(std::vector<MenuItem>& items, const std::string& label) {
    for (MenuItem& item : items) {
        if (item.kind != MenuItem::Kind::Submenu) continue;
        if (item.label == label) return &item;
        if (MenuItem* found = FindIn(item.items, label)) return found;
    }
    return nullptr;
}

template <typename List>
void FillPresetMenu(MenuItem* menu, const List& list, int32_t base, const char* placeholder) {
    if (!menu) return;
    menu->items.clear();
    if (list.empty()) {
        MenuItem item = Command(0, placeholder);
        item.enabled = false;
        menu->items.push_back(std::move(item));
        return;
    }
    const int32_t count = std::min(static_cast<int32_t>(list.size()), kMaxPresetMenuItems);
    for (int32_t i = 0; i < count; ++i) {
        menu->items.push_back(Command(base + i, list[static_cast<size_t>(i)].name.c_str()));
    }
}

}  // namespace

void BuildMenus(MenuModel& model) {
    model.menus.clear();
    model.menus.push_back(Submenu("&File", {
        Command(37, "&New\tCtrl+N"),
        Command(38, "&Open\xE2\x80\xA6\tCtrl+O"),
        Submenu(kOpenRecent, {}),
        Command(45, "Project &Launcher\xE2\x80\xA6\tCtrl+Shift+1"),
        Separator(),
        Command(47, "Import &Video\xE2\x80\xA6"),
        Command(48, "Import &Markers\xE2\x80\xA6"),
        Separator(),
        Command(10, "&Save\tCtrl+S"),
        Command(39, "Save &As\xE2\x80\xA6\tCtrl+Shift+S"),
        Separator(),
        Command(40, "&Export\xE2\x80\xA6\tCtrl+Shift+E"),
        Separator(),
        Command(41, "&Close\tCtrl+W"),
        Separator(),
        Command(42, "Se&ttings\xE2\x80\xA6\tCtrl+,"),
        Separator(),
        Command(kCommandExit, "E&xit\tAlt+F4"),
    }));
    model.menus.push_back(Submenu("&Edit", {
        Command(3, "&Undo\tCtrl+Z"),
        Command(4, "&Redo\tCtrl+Shift+Z"),
        Separator(),
        Command(5, "Cu&t\tCtrl+X"),
        Command(6, "&Copy\tCtrl+C"),
        Command(7, "&Paste\tCtrl+V"),
        Command(8, "&Delete\tDel"),
        Separator(),
        Command(9, "Select &All\tCtrl+A"),
        Separator(),
        Command(21, "&Group\tCtrl+G"),
        Command(22, "U&ngroup\tCtrl+Shift+G"),
        Command(28, "&Lock / Unlock\tCtrl+L"),
    }));
    model.menus.push_back(Submenu("&Composition", {
        Command(23, "&Render"),
        Separator(),
        Command(29, "Create &Spot"),
        Command(30, "Create &Bloom"),
        Command(31, "Create &Contour"),
        Command(32, "Create &Fill"),
        Separator(),
        Command(59, "Place C&lip\xE2\x80\xA6"),
        Command(60, "Place B&ed"),
        Submenu(kPlaceRecipe, {}),
        Submenu(kPlaceChain, {}),
        Separator(),
        Command(24, "Set &In Point"),
        Command(25, "Set &Out Point"),
        Command(26, "Clear &Work Area"),
        Command(27, "Save Scene\tCtrl+B"),
        Separator(),
        Command(11, "&Draw Mode"),
        Command(20, "&Mute / Unmute"),
        Command(61, "Bou&nce Selection to Clip"),
    }));
    model.menus.push_back(Submenu("&View", {
        Command(14, "Zoom &In\tCtrl+="),
        Command(15, "Zoom &Out\tCtrl+-"),
        Command(46, "Zoom to &Fit\tCtrl+0"),
        Separator(),
        Command(49, "&Events"),
        Command(50, "&Trace"),
        Command(52, "&Mixer"),
        Command(51, "&Library"),
        Command(40, "E&xport"),
        Command(42, "&Settings"),
    }));
    model.menus.push_back(Submenu("&Help", {
        Command(44, "&User Guide\tF1"),
        Separator(),
        Command(43, "&About Quorvane"),
    }));
    RebuildPresetMenus(model);
}

std::string PathStem(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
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
        if (stem.empty()) continue;
        menu->items.push_back(Command(kCommandRecentBase + i, stem.c_str()));
    }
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
    return FindIn(const_cast<MenuModel&>(model).menus, label);
}

MenuModel& GetMenuModel() {
    static MenuModel model;
    return model;
}

std::string MenuLabelText(const std::string& label) {
    const std::string shown = label.substr(0, label.find('\t'));
    std::string text;
    text.reserve(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '&') {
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

int32_t MatchAccelerator(const KeyFrame& keys) {
    for (const KeyStroke& stroke : keys.strokes) {
        for (const Accelerator& chord : AcceleratorTable()) {
            if (stroke.key != chord.key || stroke.ctrl != chord.ctrl || stroke.shift != chord.shift) continue;
            if (stroke.alt) continue;
            if (stroke.repeat && chord.id != 14 && chord.id != 15) continue;
            return chord.id;
        }
    }
    return 0;
}
