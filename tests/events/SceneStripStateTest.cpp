// The scene strip without a display: "All", choosing a scene, the span tooltip, the add button's rule,
// the rename from the strip's field and the delete that keeps the work area.

#include "ui/events/SceneStripState.h"

#include <gtest/gtest.h>

#include <string>

#include "app/CommandFixtures.h"
#include "model/Scenes.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

using command_test::AddBuiltEvent;

namespace {

// Runs each test on the shared app state, project and engine, which the members refer to and do
// not copy. Reset therefore runs both before and after a test, so that nothing is taken over from
// an earlier one or left for a later one.
class SceneStripTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    void Reset() {
        command_test::ResetCommandState();
        app.sceneRenameActive = false;
        // -1 marks no saved view, no scene being renamed and no recipe target; index 0 would be a
        // real scene.
        app.sceneFocusSavedStart = app.sceneFocusSavedLength = -1.0f;
        app.renamingScene = -1;
        app.sceneRecipeTarget = -1;
    }
    // Appends a scene and returns its index, the value that selectedScene and an event's sceneLink
    // hold.
    int32_t AddScene(const char* name, float in, float out) {
        Scene s;
        s.name.Set(name);
        s.inTime = in;
        s.outTime = out;
        project.scenes.push_back(s);
        return static_cast<int32_t>(project.scenes.size()) - 1;
    }
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
};

TEST_F(SceneStripTest, AllShowsTheWholeProjectAtLeastOneSecond) {
    for (const float duration : {0.5f, 42.0f}) {
        project.totalDuration = duration;
        AddScene("A", 1.0f, 2.0f);
        // Set again in each round to values other than the expected ones, so a field that
        // ChooseAllScenes left alone would show.
        app.selectedScene = 0;
        app.workAreaIn = 1.0f;
        app.workAreaOut = 2.0f;
        app.sceneFocusSavedStart = 4.0f;
        app.viewStart = 3.0f;
        ChooseAllScenes(app, project);
        EXPECT_EQ(app.selectedScene, -1);
        EXPECT_FLOAT_EQ(app.workAreaIn, -1.0f);
        EXPECT_FLOAT_EQ(app.workAreaOut, -1.0f);
        EXPECT_FLOAT_EQ(app.sceneFocusSavedStart, -1.0f);
        EXPECT_FLOAT_EQ(app.viewStart, 0.0f);
        // The project of 0.5 s is widened to a view of 1 s; the one of 42 s is shown at its own
        // length.
        EXPECT_FLOAT_EQ(app.viewDuration, std::max(duration, 1.0f));
    }
}

TEST_F(SceneStripTest, ChoosingASceneLinksTheWorkAreaAndFitsTheView) {
    AddScene("A", 1.0f, 2.0f);
    // The reference is taken after both scenes are in, since adding another could move the
    // elements it points into.
    Scene& b = project.scenes[static_cast<size_t>(AddScene("B", 12.0f, 20.0f))];
    b.keywords.Set("rain");
    ChooseStripScene(app, project, GetVideoPlayer(), 1);
    EXPECT_EQ(app.selectedScene, 1);
    EXPECT_FLOAT_EQ(app.workAreaIn, 12.0f);
    EXPECT_FLOAT_EQ(app.workAreaOut, 20.0f);
    EXPECT_FLOAT_EQ(app.playheadTime, 12.0f);
    EXPECT_FLOAT_EQ(app.viewStart, 12.0f);
    // The view spans just the scene: 20 - 12 = 8 seconds, starting at 12.
    EXPECT_FLOAT_EQ(app.viewDuration, 8.0f);
    // The buffer takes the scene's keywords, not its name "B".
    EXPECT_EQ(app.sceneNameBuffer.view(), "rain");
}

TEST_F(SceneStripTest, SpanTextIsMinutesAndTruncatedSeconds) {
    struct Case {
        float in, out;
        const char* text;
    };
    // Seconds are cut, not rounded: 65.9 gives 1:05 and 59.99 gives 0:59. Minutes run on past an
    // hour, so 3661 s reads 61:01.
    for (const Case& c : {Case{65.9f, 125.0f, "1:05 \xE2\x80\x93 2:05"}, Case{0.0f, 59.99f, "0:00 \xE2\x80\x93 0:59"},
                          Case{600.0f, 3661.0f, "10:00 \xE2\x80\x93 61:01"}}) {
        char text[64];
        EXPECT_STREQ(SceneSpanText(c.in, c.out, text, sizeof(text)), c.text);
    }
}

TEST_F(SceneStripTest, AddButtonNeedsAnUnlinkedValidWorkArea) {
    struct Case {
        float in, out;
        int32_t scene;
        bool enabled;
        const char* tooltip;
    };
    // The first two rows share a valid range and differ only in the scene link, which alone
    // disables the button. The last two are unlinked, with the start unset in one and after the
    // end in the other.
    const Case cases[] = {
        {10.0f, 12.5f, -1, true, "Save work area as scene (S)"},
        {10.0f, 12.5f, 0, false, "Detach first (adjust I/O)"},
        {-1.0f, 12.5f, -1, false, "Set work area first (I/O keys)"},
        {12.5f, 10.0f, -1, false, "Set work area first (I/O keys)"},
    };
    for (const Case& c : cases) {
        app.workAreaIn = c.in;
        app.workAreaOut = c.out;
        app.selectedScene = c.scene;
        EXPECT_EQ(CanSaveWorkAreaAsScene(app), c.enabled);
        EXPECT_STREQ(SaveWorkAreaTooltip(app), c.tooltip);
    }
}

TEST_F(SceneStripTest, RenameAppliesANonEmptyNameOnlyWhenItEnds) {
    AddScene("Street", 0.0f, 10.0f);
    app.selectedScene = 0;
    // The fill event's folder carries the scene's name, so a rename and its undo have to change
    // both together.
    const int32_t fill = AddSceneFillEvent(project, 0);
    char buffer[64] = {};
    // Starting the rename fills the buffer with the current name, which is why each later attempt
    // toggles first and then overwrites it.
    ToggleStripRename(app, project, buffer, sizeof(buffer));
    EXPECT_TRUE(app.sceneRenameActive);
    EXPECT_STREQ(buffer, "Street");

    buffer[0] = '\0';  // the field cleared: nothing is stored while it is empty, nor when it closes
    EndStripRename(app, project, buffer, true);
    EXPECT_FALSE(app.sceneRenameActive);
    EXPECT_EQ(project.scenes[0].name.view(), "Street");
    EXPECT_EQ(project.events[static_cast<size_t>(fill)].folder.view(), "Street");

    ToggleStripRename(app, project, buffer, sizeof(buffer));
    std::snprintf(buffer, sizeof(buffer), "Alley");
    EndStripRename(app, project, buffer, false);  // Escape-like end
    EXPECT_EQ(project.scenes[0].name.view(), "Street");
    ToggleStripRename(app, project, buffer, sizeof(buffer));
    std::snprintf(buffer, sizeof(buffer), "Alley");
    // Counted after the rename has started, so the difference below belongs to EndStripRename
    // alone.
    const size_t steps = GetUndoHistory().undoStack.size();
    EndStripRename(app, project, buffer, true);
    EXPECT_EQ(project.scenes[0].name.view(), "Alley");
    EXPECT_EQ(project.events[static_cast<size_t>(fill)].folder.view(), "Alley");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 1) << "the rename is an undo step of its own";
    Undo();
    EXPECT_EQ(project.scenes[0].name.view(), "Street");
    EXPECT_EQ(project.events[static_cast<size_t>(fill)].folder.view(), "Street");
}

TEST_F(SceneStripTest, DeleteKeepsTheWorkAreaUnlinkedAndRemovesTheBackgrounds) {
    // Deleting the middle of three scenes shows both effects on links: those to B are cleared and
    // those to C move down by one.
    AddScene("A", 0.0f, 5.0f);
    AddScene("B", 10.0f, 20.0f);
    AddScene("C", 30.0f, 40.0f);
    const int32_t plain = AddBuiltEvent(12.0f, kKindSpot, 1);
    project.events[static_cast<size_t>(plain)].sceneLink = 1;
    const int32_t later = AddBuiltEvent(31.0f, kKindSpot, 1);
    project.events[static_cast<size_t>(later)].sceneLink = 2;
    // The fill and the bed belong to scene 1 and go with it, so four events become two; the plain
    // spot linked to the same scene stays.
    AddSceneFillEvent(project, 1);
    AddSceneBedEvent(project, 1);
    app.selectedScene = 1;
    app.workAreaIn = 10.0f;
    app.workAreaOut = 20.0f;
    // A saved view that the delete must leave as it is, whereas ChooseAllScenes resets its start
    // to -1.
    app.sceneFocusSavedStart = 2.0f;
    app.sceneFocusSavedLength = 9.0f;
    app.sceneRenameActive = true;
    ASSERT_TRUE(DeleteSceneFromStrip(app, project, engine));
    EXPECT_EQ(project.scenes.size(), 2u);
    ASSERT_EQ(project.events.size(), 2u);
    EXPECT_EQ(project.events[0].sceneLink, -1);
    // This event pointed to C at index 2, which is index 1 once B is gone.
    EXPECT_EQ(project.events[1].sceneLink, 1);
    EXPECT_EQ(app.selectedScene, -1);
    EXPECT_FLOAT_EQ(app.workAreaIn, 10.0f);
    EXPECT_FLOAT_EQ(app.workAreaOut, 20.0f);
    EXPECT_FLOAT_EQ(app.sceneFocusSavedStart, 2.0f);
    EXPECT_FLOAT_EQ(app.sceneFocusSavedLength, 9.0f);
    EXPECT_FALSE(app.sceneRenameActive);
    // The scene, its two background events and the changed links all go into one undo step.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
    // The first delete left no scene selected, so a second call has nothing to delete and returns
    // false.
    EXPECT_FALSE(DeleteSceneFromStrip(app, project, engine));
}

}  // namespace
