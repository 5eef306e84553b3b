#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Menus.h"
#include "model/AppFolders.h"
#include "model/Prefs.h"
#include "presets/PresetLists.h"
#include "app/CommandFixtures.h"

namespace {

std::vector<std::string> Labels(const MenuItem& menu) {
    std::vector<std::string> labels;
    for (const MenuItem& item : menu.items) {
        labels.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.label);
    }
    return labels;
}

std::vector<int32_t> Ids(const MenuItem& menu) {
    std::vector<int32_t> ids;
    for (const MenuItem& item : menu.items) {
        if (item.kind == MenuItem::Kind::Command) ids.push_back(item.id);
    }
    return ids;
}

class MenusTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::ResetCommandState();
        RecipeList().clear();
        ChainList().clear();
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
    EXPECT_EQ(Ids(model.menus[3]), (std::vector<int32_t>{14, 15, 46, 49, 50, 52, 51, 40, 42}));
    EXPECT_EQ(Labels(model.menus[4]), (std::vector<std::string>{"&User Guide\tF1", "-", "&About Quorvane"}));
    EXPECT_EQ(Labels(model.menus[2])[9], "Place Recipe");
    EXPECT_EQ(Labels(model.menus[2])[10], "Place Chain");
    EXPECT_EQ(Labels(model.menus[2])[15], "Save Scene\tCtrl+B");

    EXPECT_EQ(MenuLabelText("Se&ttings\xE2\x80\xA6\tCtrl+,"), "Settings\xE2\x80\xA6");
    EXPECT_EQ(MenuShortcutText("Se&ttings\xE2\x80\xA6\tCtrl+,"), "Ctrl+,");
    EXPECT_EQ(MenuLabelText("Salt && Pepper"), "Salt & Pepper");
    EXPECT_EQ(MenuShortcutText("Create &Spot"), "");
}

TEST_F(MenusTest, OpenRecentShowsTenStemsThenClearMenu) {
    AppState& app = GetAppState();
    const MenuItem* recent = FindSubmenu(model, "Open &Recent");
    ASSERT_NE(recent, nullptr);
    EXPECT_TRUE(recent->items.empty());  // until it opens

    RebuildRecentMenu(model, app);
    EXPECT_TRUE(recent->items.empty()) << "no recents: no Clear Menu either";

    for (int i = 0; i < 12; ++i) app.recentProjects.push_back("/p/Reel" + std::to_string(i) + ".final.qvproj");
    app.recentProjects[0] = "C:\\p\\Reel.final.qvproj";
    RebuildRecentMenu(model, app);
    ASSERT_EQ(recent->items.size(), 12u);
    EXPECT_EQ(recent->items[0].label, "Reel.final");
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
    EXPECT_EQ(recent->items[0].id, 1001);
}

TEST_F(MenusTest, PresetSubmenusListAtMostThirtyOrShowADisabledPlaceholder) {
    const MenuItem* recipes = FindSubmenu(model, "Place Recipe");
    const MenuItem* chains = FindSubmenu(model, "Place Chain");
    ASSERT_TRUE(recipes && chains);
    ASSERT_EQ(recipes->items.size(), 1u);
    EXPECT_EQ(recipes->items[0].label, "No Recipes Saved");
    EXPECT_FALSE(recipes->items[0].enabled);
    ASSERT_EQ(chains->items.size(), 1u);
    EXPECT_EQ(chains->items[0].label, "No Chains Saved");
    EXPECT_FALSE(chains->items[0].enabled);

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
    EXPECT_EQ(chains->items[0].id, 3000);
    EXPECT_EQ(chains->items[0].label, "Chase");
}

TEST_F(MenusTest, ExitRaisesQuitClearMenuSavesAndOthersArePosted) {
    AppState& app = GetAppState();
    app.recentProjects = {"/p/A.qvproj", "/p/B.qvproj"};
    ASSERT_TRUE(SavePrefs());
    HandleMenuCommand(app, 901);
    EXPECT_TRUE(app.recentProjects.empty());
    std::ifstream prefs(PrefsPath());
    std::stringstream text;
    text << prefs.rdbuf();
    EXPECT_EQ(text.str().find("recentProject"), std::string::npos) << text.str();
    EXPECT_EQ(app.pendingCommand.load(), 0);

    HandleMenuCommand(app, 900);
    EXPECT_TRUE(app.quitRequested);
    EXPECT_EQ(app.pendingCommand.load(), 0);

    HandleMenuCommand(app, 2003);
    EXPECT_EQ(app.pendingCommand.load(), 2003);
}

TEST_F(MenusTest, ChordsMatchWithCtrlAndShiftExact) {
    using command_test::Key;
    using command_test::Keys;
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
    EXPECT_EQ(AcceleratorTable().size(), 11u);
    for (const Case& c : cases) {
        EXPECT_EQ(MatchAccelerator(Keys(c.strokes)), c.id) << "case for id " << c.id;
    }
}
