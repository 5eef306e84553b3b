// Screenshots of the real window's scene lane: three scenes with the middle one selected and their
// brackets through the panel; the work area offered as a new scene; and the background popup of a scene
// with one background, two Fill recipes and one Bed recipe. The PNG files land in the test output folder
// for a look; the checks find the lane's and the popup's colours where they belong.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "model/Scenes.h"
#include "presets/PresetLists.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineViewState.h"
#include "window/ThreeScenes.h"

namespace {

const uint8_t* Pixel(const FramePixels& f, int x, int y) {
    return f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
}

bool Near(const FramePixels& f, int x, int y, uint32_t packed, int tolerance = 6) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return false;
    const uint8_t* p = Pixel(f, x, y);
    const int want[3] = {static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0xFF),
                         static_cast<int>((packed >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c) {
        if (std::abs(p[c] - want[c]) > tolerance) return false;
    }
    return true;
}

void WriteRecipe(const std::string& folder, const char* name, int kind) {
    std::ofstream(folder + "/" + name + ".qvrecipe")
        << "{\n  \"format\": \"QuorvaneRecipe\",\n  \"formatVersion\": 1,\n  \"name\": \"" << name
        << "\",\n  \"keywords\": \"ambience\",\n  \"shape\": " << kind << "\n}";
}

class SceneScreenshotTest : public ::testing::Test {
protected:
    void TearDown() override {
        AppState& app = GetAppState();
        app.selectedScene = -1;
        app.sceneRecipeTarget = -1;
        app.workAreaIn = app.workAreaOut = -1.0f;
        GetProject().scenes.clear();
        GetProject().events.clear();
    }
    float XOf(const TimelineLayout& lay, float t) const {
        return TimelineTimeToX(GetAppState(), TimelineTrackArea{lay.trackLeft, lay.trackWidth}, t);
    }
};

}  // namespace

TEST_F(SceneScreenshotTest, ThreeScenesOneSelectedWithTheirBrackets) {
    const std::string png = TestOutputDir() + "/scenes-selected.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 3, [] {
        ThreeScenes();
        AppState& app = GetAppState();
        app.selectedScene = 1;
        app.workAreaIn = 11.0f;
        app.workAreaOut = 19.0f;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const TimelineLayout lay = TimelineLayoutOfLastFrame();
    const int laneY = static_cast<int>(lay.sceneTop + lay.sceneHeight * 0.5f);
    EXPECT_TRUE(Near(shot.frame, static_cast<int>(XOf(lay, 10.0f)), laneY, ColSceneLaneBg())) << "between scenes";
    EXPECT_FALSE(Near(shot.frame, static_cast<int>(XOf(lay, 12.0f)), laneY, ColSceneLaneBg())) << "a block";
    // The selected scene's In bracket runs down through the track region in the accent colour.
    const int bracketX = static_cast<int>(XOf(lay, 11.0f)) + 1;
    const int rowY = static_cast<int>(lay.trackRegionTop + 0.5f * lay.trackRegionHeight);
    const uint8_t* p = Pixel(shot.frame, bracketX, rowY);
    const uint32_t accent = ColAccent();
    const int accentSum = static_cast<int>((accent & 0xFF) + ((accent >> 8) & 0xFF) + ((accent >> 16) & 0xFF));
    const int bgSum = static_cast<int>((ColTrackAreaBg() & 0xFF) + ((ColTrackAreaBg() >> 8) & 0xFF) +
                                       ((ColTrackAreaBg() >> 16) & 0xFF));
    const int seen = p[0] + p[1] + p[2];
    EXPECT_GT(std::abs(seen - bgSum), std::abs(accentSum - bgSum) / 3) << "bracket at x " << bracketX;
}

TEST_F(SceneScreenshotTest, TheWorkAreaOfferedAsANewScene) {
    const std::string png = TestOutputDir() + "/scenes-candidate.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 3, [] {
        ThreeScenes();
        AppState& app = GetAppState();
        app.selectedScene = -1;
        app.workAreaIn = 28.0f;
        app.workAreaOut = 31.0f;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const TimelineLayout lay = TimelineLayoutOfLastFrame();
    const int laneY = static_cast<int>(lay.sceneTop + lay.sceneHeight * 0.5f);
    const int middle = static_cast<int>(XOf(lay, 29.5f));
    int plus = 0;
    for (int dx = -6; dx <= 6; ++dx) plus += Near(shot.frame, middle + dx, laneY, ColSceneLaneBg()) ? 0 : 1;
    EXPECT_GT(plus, 0) << "the \"+\" in the middle of the outline";
    EXPECT_FALSE(Near(shot.frame, static_cast<int>(XOf(lay, 28.0f)), laneY, ColSceneLaneBg(), 2)) << "its left edge";
}

TEST_F(SceneScreenshotTest, TheBackgroundPopupWithTwoFillRecipesAndOneBedRecipe) {
    const std::string png = TestOutputDir() + "/scenes-background-popup.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 4, [] {
        const std::string recipes = GetDocumentsDir() + "/Recipes";
        std::error_code ignored;
        std::filesystem::remove_all(recipes, ignored);  // the demo recipes of an earlier first frame
        std::filesystem::create_directories(recipes);
        WriteRecipe(recipes, "City Night", kKindFill);
        WriteRecipe(recipes, "Office Hum", kKindFill);
        WriteRecipe(recipes, "Rain Bed", kKindBed);
        RefreshRecipeList();  // the first frame's refresh may have run for an earlier test of this process
        ThreeScenes();
        Project& project = GetProject();
        project.events.clear();
        AddSceneFillEvent(project, 1);
        AppState& app = GetAppState();
        app.selectedScene = 1;
        app.workAreaIn = 11.0f;
        app.workAreaOut = 19.0f;
        app.sceneRecipeTarget = 1;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const TimelineLayout lay = TimelineLayoutOfLastFrame();
    // The popup hangs under the scene's left edge, over the event lane.
    const int x = static_cast<int>(XOf(lay, 11.0f)) + 30;
    const int y = static_cast<int>(lay.sceneTop + lay.sceneHeight + 40.0f);
    EXPECT_FALSE(Near(shot.frame, x, y, ColEventLaneBg(), 2)) << "the popup covers the lane at " << x << ", " << y;
    EXPECT_EQ(GetAppState().sceneRecipeTarget, 1) << "still open";
    EXPECT_EQ(RecipeList().size(), 3u);
}
