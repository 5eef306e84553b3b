/*
 * Checks the menu model, the ids its entries carry, and the way from a key stroke or a chosen
 * entry to a command. The fixture builds the model from empty preset lists; tests then change the
 * recent projects or the presets, rebuild the submenu concerned and read it again. Ids link the
 * parts: a menu entry, the accelerator table and the frame's command choice have to name a command
 * by the same number. The last test walks the whole model and compares the shortcut texts with
 * what the keys really run. App state and preset lists are globals, so the fixture resets them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/Menus.h"
#include "model/AppFolders.h"
#include "model/Prefs.h"
#include "presets/PresetLists.h"
#include "app/CommandFixtures.h"

namespace {

// Lists one level of a menu: a separator becomes "-" and a submenu gives its own label without its
// items.
std::vector<std::string> Labels(const MenuItem& menu) {
    std::vector<std::string> labels;
    for (const MenuItem& item : menu.items) {
        labels.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.label);
    }
    return labels;
}

// Separators and submenus are left out, so positions here differ from those in Labels. The File
// menu has 18 labels but 11 ids, without its six separators and Open Recent.
std::vector<int32_t> Ids(const MenuItem& menu) {
    std::vector<int32_t> ids;
    for (const MenuItem& item : menu.items) {
        if (item.kind == MenuItem::Kind::Command) ids.push_back(item.id);
    }
    return ids;
}

// Gives each test a freshly built model. The lists are emptied on both sides because they outlive
// the fixture.
class MenusTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::ResetCommandState();
        RecipeList().clear();
        ChainList().clear();
        // Comes after the clearing, since the build already fills the preset submenus: with empty
        // lists they start out with their placeholder rows.
        BuildMenus(model);
    }
    void TearDown() override {
        RecipeList().clear();
        ChainList().clear();
    }
    MenuModel model;
};

}  // namespace

TEST_F(MenusTest, FiveMenusWithTheirItemsAndIds) {
    // Fatal on a mismatch, because the lines below index menus 0 to 4 without a further check.
    ASSERT_EQ(model.menus.size(), 5u);
    const char* names[] = {"&File", "&Edit", "&Composition", "&View", "&Help"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(model.menus[i].label, names[i]);

    EXPECT_EQ(Ids(model.menus[0]), (std::vector<int32_t>{37, 38, 45, 47, 48, 10, 39, 40, 41, 42, 900}));
    EXPECT_EQ(Labels(model.menus[0]),
              (std::vector<std::string>{"&New\tCtrl+N", "&Open\xE2\x80\xA6\tCtrl+O", "Open &Recent",
                                        "Project &Launcher\xE2\x80\xA6\tCtrl+Shift+1", "-", "Import &Video\xE2\x80\xA6",
                                        "Import &Markers\xE2\x80\xA6", "-", "&Save\tCtrl+S",
                                        "Save &As\xE2\x80\xA6\tCtrl+Shift+S", "-", "&Export\xE2\x80\xA6\tCtrl+Shift+E", "-",
                                        "&Close\tCtrl+W", "-", "Se&ttings\xE2\x80\xA6\tCtrl+,", "-", "E&xit\tAlt+F4"}));
    EXPECT_EQ(Ids(model.menus[1]), (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 21, 22, 28}));
    EXPECT_EQ(Ids(model.menus[2]), (std::vector<int32_t>{23, 29, 30, 31, 32, 59, 60, 24, 25, 26, 27, 11, 20, 61}));
    // 40 and 42 are in the File menu as well: a command may have entries in two menus and keeps
    // one id.
    EXPECT_EQ(Ids(model.menus[3]), (std::vector<int32_t>{14, 15, 46, 49, 50, 52, 51, 40, 42}));
    EXPECT_EQ(Labels(model.menus[4]), (std::vector<std::string>{"&User Guide\tF1", "-", "&About Quorvane"}));
    // These positions count separators and submenus, so inserting an entry higher up in the
    // Composition menu shifts them.
    EXPECT_EQ(Labels(model.menus[2])[9], "Place Recipe");
    EXPECT_EQ(Labels(model.menus[2])[10], "Place Chain");
    EXPECT_EQ(Labels(model.menus[2])[15], "Save Scene\tS");

    // The label text drops the single & that marks the mnemonic and everything from the tab on.
    // The shortcut text is what follows the tab, or empty without one, and a doubled & stands for
    // one real &.
    EXPECT_EQ(MenuLabelText("Se&ttings\xE2\x80\xA6\tCtrl+,"), "Settings\xE2\x80\xA6");
    EXPECT_EQ(MenuShortcutText("Se&ttings\xE2\x80\xA6\tCtrl+,"), "Ctrl+,");
    EXPECT_EQ(MenuLabelText("Salt && Pepper"), "Salt & Pepper");
    EXPECT_EQ(MenuShortcutText("Create &Spot"), "");
}

TEST_F(MenusTest, OpenRecentShowsTenStemsThenClearMenu) {
    AppState& app = GetAppState();
    // The pointer leads into the model and is used again after each rebuild, so RebuildRecentMenu
    // has to refill this item in place rather than replace it.
    const MenuItem* recent = FindSubmenu(model, "Open &Recent");
    ASSERT_NE(recent, nullptr);
    EXPECT_TRUE(recent->items.empty());  // until it opens

    RebuildRecentMenu(model, app);
    EXPECT_TRUE(recent->items.empty()) << "no recents: no Clear Menu either";

    for (int i = 0; i < 12; ++i) app.recentProjects.push_back("/p/Reel" + std::to_string(i) + ".final.qvproj");
    // A path with backslashes must give its stem on this platform too. Only the last extension
    // goes, so "Reel.final" stays.
    app.recentProjects[0] = "C:\\p\\Reel.final.qvproj";
    RebuildRecentMenu(model, app);
    // Ten projects, a separator and Clear Menu. That this equals the twelve paths put in is a
    // coincidence; the last two paths are not shown.
    ASSERT_EQ(recent->items.size(), 12u);
    EXPECT_EQ(recent->items[0].label, "Reel.final");
    // An id is 1000 plus the position in recentProjects, so the tenth entry has 1009.
    EXPECT_EQ(recent->items[0].id, 1000);
    EXPECT_EQ(recent->items[9].id, 1009);
    EXPECT_EQ(recent->items[9].label, "Reel9.final");
    EXPECT_EQ(recent->items[10].kind, MenuItem::Kind::Separator);
    EXPECT_EQ(recent->items[11].label, "Clear Menu");
    EXPECT_EQ(recent->items[11].id, 901);
    for (const MenuItem& item : recent->items) EXPECT_NE(item.kind, MenuItem::Kind::Submenu);

    // An entry without a stem adds no item but keeps its id.
    app.recentProjects = {"/p/", "/p/Two.qvproj"};
    RebuildRecentMenu(model, app);
    ASSERT_EQ(recent->items.size(), 3u);
    // The id stays 1000 plus the position in the list, here 1, so skipping the entry before it
    // does not make the item open the wrong project.
    EXPECT_EQ(recent->items[0].id, 1001);
}

TEST_F(MenusTest, PresetSubmenusListAtMostThirtyOrShowADisabledPlaceholder) {
    const MenuItem* recipes = FindSubmenu(model, "Place Recipe");
    const MenuItem* chains = FindSubmenu(model, "Place Chain");
    // Both pointers are read again after RebuildPresetMenus, which therefore has to keep the
    // submenu items themselves where they are.
    ASSERT_TRUE(recipes && chains);
    ASSERT_EQ(recipes->items.size(), 1u);
    EXPECT_EQ(recipes->items[0].label, "No Recipes Saved");
    // Disabled, because the placeholder is there to be read and stands for no preset.
    EXPECT_FALSE(recipes->items[0].enabled);
    ASSERT_EQ(chains->items.size(), 1u);
    EXPECT_EQ(chains->items[0].label, "No Chains Saved");
    EXPECT_FALSE(chains->items[0].enabled);

    // More recipes than the submenu takes: the first 30 appear, with ids 2000 to 2029, and the
    // other ten are left out.
    for (int i = 0; i < 40; ++i) {
        EventPreset recipe;
        recipe.name.Set("Recipe " + std::to_string(i));
        RecipeList().push_back(recipe);
    }
    ChainPreset chain;
    chain.name.Set("Chase");
    ChainList().push_back(chain);
    RebuildPresetMenus(model);
    ASSERT_EQ(recipes->items.size(), 30u);
    EXPECT_EQ(recipes->items.front().id, 2000);
    EXPECT_EQ(recipes->items.back().id, 2029);
    EXPECT_EQ(recipes->items.back().label, "Recipe 29");
    ASSERT_EQ(chains->items.size(), 1u);
    // Chains count from their own base of 3000, so an id alone tells which list a chosen preset is
    // in.
    EXPECT_EQ(chains->items[0].id, 3000);
    EXPECT_EQ(chains->items[0].label, "Chase");
}

TEST_F(MenusTest, ExitRaisesQuitClearMenuSavesAndOthersArePosted) {
    AppState& app = GetAppState();
    app.recentProjects = {"/p/A.qvproj", "/p/B.qvproj"};
    // Writes a preferences file while both projects are still listed. A Clear Menu that changed
    // only the memory would leave that file as it is.
    ASSERT_TRUE(SavePrefs());
    HandleMenuCommand(app, 901);
    EXPECT_TRUE(app.recentProjects.empty());
    std::ifstream prefs(PrefsPath());
    std::stringstream text;
    text << prefs.rdbuf();
    EXPECT_EQ(text.str().find("recentProject"), std::string::npos) << text.str();
    // Clear Menu is dealt with on the spot, so nothing may be left for the frame to run.
    EXPECT_EQ(app.pendingCommand.load(), 0);

    HandleMenuCommand(app, 900);
    EXPECT_TRUE(app.quitRequested);
    EXPECT_EQ(app.pendingCommand.load(), 0);

    // An id without special handling goes into pendingCommand as it is. The recipe list is empty
    // here, so posting does not depend on the preset being there.
    HandleMenuCommand(app, 2003);
    EXPECT_EQ(app.pendingCommand.load(), 2003);
}

TEST_F(MenusTest, ChordsMatchWithCtrlAndShiftExact) {
    using command_test::Key;
    using command_test::Keys;
    // Strokes of one frame and the command expected from them; 0 means that nothing matches.
    struct Case {
        std::vector<KeyStroke> strokes;
        int32_t id;
    };
    const Case cases[] = {
        {{Key(QvKey::N, true)}, 37},
        {{Key(QvKey::O, true)}, 38},
        {{Key(QvKey::S, true, true)}, 39},
        {{Key(QvKey::E, true, true)}, 40},
        {{Key(QvKey::W, true)}, 41},
        {{Key(QvKey::Digit1, true, true)}, 45},
        {{Key(QvKey::Comma, true)}, 42},
        {{Key(QvKey::Equal, true)}, 14},
        {{Key(QvKey::Minus, true)}, 15},
        {{Key(QvKey::Digit0, true)}, 46},
        {{Key(QvKey::F1)}, 44},
        {{Key(QvKey::S, true)}, 0},
        {{Key(QvKey::N, true, true)}, 0},
        {{Key(QvKey::Digit1, true)}, 0},
        {{Key(QvKey::Keypad1, true, true)}, 0},
        {{Key(QvKey::F1, true)}, 0},
        {{Key(QvKey::N, true, false, true)}, 0},
        {{Key(QvKey::Equal, true, false, true)}, 14},
    };
    // The first eleven rows of the table name eleven different commands, one for each accelerator.
    // An accelerator added later needs a row of its own.
    EXPECT_EQ(AcceleratorTable().size(), 11u);
    for (const Case& c : cases) {
        EXPECT_EQ(MatchAccelerator(Keys(c.strokes)), c.id) << "case for id " << c.id;
    }
}

namespace {

// The key a shortcut text names, read back independently of how the menus write it: "Ctrl+", "Shift+"
// prefixes, then a letter, a main-row digit or one of the named keys.
bool ParseShortcut(const std::string& text, KeyStroke* stroke) {
    std::string rest = text;
    *stroke = KeyStroke{};
    for (;;) {
        // The size test keeps a bare "Ctrl+" from being eaten down to nothing. "Ctrl+Shift+S"
        // loses one prefix in each round until "S" is left, and "Ctrl+=" leaves "=".
        if (rest.rfind("Ctrl+", 0) == 0 && rest.size() > 5) {
            stroke->ctrl = true;
            rest.erase(0, 5);
        } else if (rest.rfind("Shift+", 0) == 0 && rest.size() > 6) {
            stroke->shift = true;
            rest.erase(0, 6);
        } else {
            break;
        }
    }
    if (rest.size() == 1 && rest[0] >= 'A' && rest[0] <= 'Z') {
        // Relies on the letters standing in QvKey in alphabetical order without gaps.
        stroke->key = static_cast<QvKey>(static_cast<int32_t>(QvKey::A) + (rest[0] - 'A'));
        return true;
    }
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') {
        stroke->key = DigitKey(rest[0] - '0');
        return true;
    }
    const struct {
        const char* name;
        QvKey key;
    } named[] = {{",", QvKey::Comma}, {".", QvKey::Period}, {"=", QvKey::Equal}, {"-", QvKey::Minus},
                 {"Del", QvKey::Delete}, {"F1", QvKey::F1}, {"Esc", QvKey::Escape}, {"Space", QvKey::Space}};
    for (const auto& n : named) {
        if (rest == n.name) {
            stroke->key = n.key;
            return true;
        }
    }
    return false;
}

// What one stroke runs in the main window's normal state (no text field, no menu open, nothing busy).
int32_t CommandOfStroke(const KeyStroke& stroke) {
    AppState& app = GetAppState();
    // This field and the tab are set again on each call, so that the answer depends on the stroke
    // and not on what an earlier call or test left behind.
    app.pendingCommand.store(0);
    app.sidePanelTab = kTabEvents;
    return ChooseFrameCommand(GetAppState(), command_test::Keys({stroke}), {});
}

// Every stroke the key layer can record, with and without Ctrl and Shift.
std::vector<KeyStroke> EveryStroke() {
    std::vector<KeyStroke> strokes;
    // The range takes in both ends and gives four strokes per key. A key placed after F1 in QvKey
    // would go untried until the end is moved.
    for (int32_t key = static_cast<int32_t>(QvKey::A); key <= static_cast<int32_t>(QvKey::F1); ++key) {
        for (int ctrl = 0; ctrl < 2; ++ctrl) {
            for (int shift = 0; shift < 2; ++shift) {
                KeyStroke stroke;
                stroke.key = static_cast<QvKey>(key);
                stroke.ctrl = ctrl != 0;
                stroke.shift = shift != 0;
                strokes.push_back(stroke);
            }
        }
    }
    return strokes;
}

// Checks one level of entries and calls itself for submenus. Mismatches are collected as text
// instead of asserted, so one run names them all; label and shortcut of each checked entry go to
// shown for the caller.
void WalkItems(const std::vector<MenuItem>& items, const std::string& menu, std::vector<std::string>* failures,
               std::vector<std::pair<std::string, std::string>>* shown) {
    // Built once and shared by the recursive calls, since the list does not depend on the menu.
    static const std::vector<KeyStroke> everyStroke = EveryStroke();
    for (const MenuItem& item : items) {
        // Entries of a submenu are reported under the name of the top menu. The submenu's own row
        // is then skipped by the next line, as it is not a command.
        if (item.kind == MenuItem::Kind::Submenu) WalkItems(item.items, menu, failures, shown);
        // Exit shows Alt+F4, which ParseShortcut cannot read. An id of 0 is also the answer for a
        // stroke that runs nothing, so such an entry would seem to be run by every idle key.
        if (item.kind != MenuItem::Kind::Command || item.id == kCommandExit || item.id == 0) continue;
        const std::string label = MenuLabelText(item.label);
        const std::string shortcut = MenuShortcutText(item.label);
        shown->emplace_back(label, shortcut);
        if (!shortcut.empty()) {
            KeyStroke stroke;
            if (!ParseShortcut(shortcut, &stroke)) {
                failures->push_back(menu + " > " + label + ": \"" + shortcut + "\" names no key");
            } else if (CommandOfStroke(stroke) != item.id) {
                failures->push_back(menu + " > " + label + ": \"" + shortcut + "\" runs " +
                                    std::to_string(CommandOfStroke(stroke)) + ", not " + std::to_string(item.id));
            }
            // An entry that shows a key is compared with that key alone; the search below is for
            // entries that show none.
            continue;
        }
        // Tries the strokes one by one until one runs this entry's command. One hit is enough, so
        // the entry is reported once.
        for (const KeyStroke& stroke : everyStroke) {
            if (CommandOfStroke(stroke) == item.id) {
                failures->push_back(menu + " > " + label + " shows no key, but a key runs it");
                break;
            }
        }
    }
}

}  // namespace

// Every entry of every menu shows the key that runs it, and an entry that shows none has none: each
// shortcut text, read back as a key stroke and put through the frame's command choice, gives the entry's
// own command; for an entry without one, no stroke of any key with or without Ctrl and Shift does.
TEST_F(MenusTest, EveryEntryShowsTheKeyThatRunsItAndOnlyThat) {
    std::vector<std::string> failures;
    std::vector<std::pair<std::string, std::string>> shown;
    for (const MenuItem& menu : model.menus) WalkItems(menu.items, MenuLabelText(menu.label), &failures, &shown);
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    // Without entries there would be no failures either, so this keeps an empty walk from passing.
    // Commands with entries in two menus count twice.
    EXPECT_GE(shown.size(), 40u) << "every menu was walked";

    // The Composition menu's keys by name: a key that changed would be caught above, these say which.
    const std::map<std::string, std::string> composition = {
        {"Render", "B"},          {"Create Spot", "1"},        {"Create Fill", "4"},     {"Set In Point", "I"},
        {"Set Out Point", "O"},   {"Clear Work Area", "X"},    {"Save Scene", "S"},      {"Draw Mode", "D"},
        {"Mute / Unmute", "M"},   {"Place Clip\xE2\x80\xA6", ""}, {"Bounce Selection to Clip", ""},
    };
    // Built from a range, the map keeps the first pair of a repeated label, in the order in which
    // the menus were walked.
    std::map<std::string, std::string> seen(shown.begin(), shown.end());
    for (const auto& [label, key] : composition) EXPECT_EQ(seen[label], key) << label;
    EXPECT_EQ(seen["Delete"], "Del");
    EXPECT_EQ(seen["Events"], "Ctrl+1");
    EXPECT_EQ(seen["Library"], "Ctrl+4");
    EXPECT_EQ(seen["Zoom In"], "Ctrl+=");
    EXPECT_EQ(seen["User Guide"], "F1");
    EXPECT_EQ(CommandShortcutText(27), "S") << "Ctrl+B runs nothing";
    // Plain B is the key of Render, so this shows that Ctrl is not ignored when a stroke is looked
    // up.
    EXPECT_EQ(CommandOfStroke(command_test::Key(QvKey::B, true)), 0);
}
