/*
 * Follows a command from the key press to its effect on the project and the view. Strokes become a
 * KeyFrame; the key tables and chords turn it into a command id; ChooseFrameCommand weighs that id
 * against the one posted in pendingCommand; ExecuteCommand carries it out; and RunCommandStep does
 * all of this for the presses of a frame. Commands work on the global AppState and project, so the
 * fixture resets both around each test. File dialogs, opening a path and quitting go through hooks
 * that the tests replace, and ExecuteCommand(0) runs only the follow-up work of a frame.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/CommandFixtures.h"
#include "app/KeyLayer.h"
#include "builder/RenderCache.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/Undo.h"
#include "support/OpenFrames.h"
#include "support/TempDir.h"
#include "ui/panels/TraceImportState.h"

using command_test::AddBuiltEvent;
using command_test::Key;
using command_test::Keys;

namespace {

// Resets the shared command state before and after each test, since hooks, selections and posted
// ids would otherwise carry over. Some hooks capture locals of a test by reference and must be
// gone once it ends.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override { command_test::ResetCommandState(); }
    void TearDown() override { command_test::ResetCommandState(); }

    // Only chooses the id and does not run it. A posted id is taken from pendingCommand in the
    // process, so a second call does not see it again.
    static int32_t Choose(const std::vector<KeyStroke>& strokes, CommandKeyContext context = {}) {
        return ChooseFrameCommand(GetAppState(), Keys(strokes), context);
    }
};

// The strokes all belong to one frame; id is the single command expected from them, with 0 for
// none.
struct KeyCase {
    std::vector<KeyStroke> strokes;
    int32_t id;
};

}  // namespace

TEST_F(CommandsTest, NormalKeySetEveryRow) {
    // Modifiers have to match: Ctrl+B gives 0 and does not fall back to the 23 of plain B, and
    // Shift+X gives 0 where X gives 26. Key repeats count for Up and Period but not for D, so
    // holding D does not switch draw mode back and forth. Two strokes together still yield one id:
    // Space with Comma gives 12, not the 1 of Space.
    const KeyCase cases[] = {
        {{Key(QvKey::Z, true, true)}, 4}, {{Key(QvKey::Z, true)}, 3},      {{Key(QvKey::X, true)}, 5},
        {{Key(QvKey::C, true)}, 6},       {{Key(QvKey::V, true)}, 7},      {{Key(QvKey::O, true)}, 38},
        {{Key(QvKey::N, true)}, 37},      {{Key(QvKey::W, true)}, 41},     {{Key(QvKey::S, true)}, 10},
        {{Key(QvKey::A, true)}, 9},       {{Key(QvKey::G, true, true)}, 22}, {{Key(QvKey::G, true)}, 21},
        {{Key(QvKey::L, true)}, 28},      {{Key(QvKey::Digit1, true)}, 49}, {{Key(QvKey::Digit2, true)}, 50},
        {{Key(QvKey::Digit3, true)}, 52}, {{Key(QvKey::Digit4, true)}, 51}, {{Key(QvKey::Digit5, true)}, 53},
        {{Key(QvKey::Digit6, true)}, 54}, {{Key(QvKey::Space)}, 1},         {{Key(QvKey::Escape)}, 2},
        {{Key(QvKey::D)}, 11},            {{Key(QvKey::T)}, 14},            {{Key(QvKey::R)}, 15},
        {{Key(QvKey::A)}, 16},            {{Key(QvKey::S)}, 27},            {{Key(QvKey::E)}, 17},
        {{Key(QvKey::Up)}, 18},           {{Key(QvKey::Down)}, 19},         {{Key(QvKey::M)}, 20},
        {{Key(QvKey::B)}, 23},            {{Key(QvKey::I)}, 24},            {{Key(QvKey::O)}, 25},
        {{Key(QvKey::X)}, 26},            {{Key(QvKey::X, false, true)}, 0}, {{Key(QvKey::Digit1)}, 29},
        {{Key(QvKey::Digit2)}, 30},       {{Key(QvKey::Digit3)}, 31},       {{Key(QvKey::Digit4)}, 32},
        {{Key(QvKey::Delete)}, 8},        {{Key(QvKey::Backspace)}, 8},     {{Key(QvKey::Comma)}, 12},
        {{Key(QvKey::Period)}, 13},       {{Key(QvKey::Comma), Key(QvKey::Period)}, 13},
        {{Key(QvKey::Space), Key(QvKey::Comma)}, 12},
        {{Key(QvKey::Up, false, false, true)}, 18},   {{Key(QvKey::Period, false, false, true)}, 13},
        {{Key(QvKey::D, false, false, true)}, 0},     {{Key(QvKey::B, true)}, 0},
        {{Key(QvKey::Keypad1)}, 0},       {{Key(QvKey::Keypad1, true)}, 0}, {{Key(QvKey::Minus)}, 0},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(KeyTableCommand(Keys(c.strokes), false), c.id) << "expected " << c.id;
}

TEST_F(CommandsTest, TraceKeySetEveryRowAndWhenItApplies) {
    // The same key may mean something else here: Ctrl+A is 33 instead of 9. Keys that edit or
    // create events in the normal set, such as S, 1 and Ctrl+C, give 0, so they cannot touch
    // events while suggestions are being worked on.
    const KeyCase cases[] = {
        {{Key(QvKey::Z, true, true)}, 4}, {{Key(QvKey::Z, true)}, 3},       {{Key(QvKey::S, true)}, 10},
        {{Key(QvKey::A, true)}, 33},      {{Key(QvKey::O, true)}, 38},       {{Key(QvKey::N, true)}, 37},
        {{Key(QvKey::W, true)}, 41},      {{Key(QvKey::Digit2, true)}, 50},  {{Key(QvKey::Digit6, true)}, 54},
        {{Key(QvKey::Space)}, 1},         {{Key(QvKey::Escape)}, 2},         {{Key(QvKey::T)}, 14},
        {{Key(QvKey::R)}, 15},            {{Key(QvKey::B)}, 23},             {{Key(QvKey::Minus)}, 35},
        {{Key(QvKey::Equal)}, 34},        {{Key(QvKey::Semicolon)}, 36},     {{Key(QvKey::Comma)}, 12},
        {{Key(QvKey::Period)}, 13},       {{Key(QvKey::S)}, 0},              {{Key(QvKey::Digit1)}, 0},
        {{Key(QvKey::C, true)}, 0},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(KeyTableCommand(Keys(c.strokes), true), c.id) << "expected " << c.id;

    AppState& app = GetAppState();
    app.sidePanelTab = kTabTrace;
    // The Trace tab alone is not enough; without suggestions the normal key set stays in force.
    EXPECT_FALSE(TraceKeySetActive(app));
    app.markerSuggestions.resize(1);
    EXPECT_TRUE(TraceKeySetActive(app));
    EXPECT_EQ(Choose({Key(QvKey::Semicolon)}), 36);
    app.sidePanelTab = kTabEvents;
    EXPECT_FALSE(TraceKeySetActive(app));
    // The suggestion is still there, but the other tab is showing, so Semicolon falls to the
    // normal set, which has no row for it.
    EXPECT_EQ(Choose({Key(QvKey::Semicolon)}), 0);
}

// Goes through the whole choice and not just the tables. Ctrl+Comma gives the chord's 42 and not
// the 12 of plain Comma, while strokes that are no chord, such as S, still reach the tables.
TEST_F(CommandsTest, ChordsPostTheirIdAndSilenceTheKeyTables) {
    const KeyCase cases[] = {
        {{Key(QvKey::S, true, true)}, 39},     {{Key(QvKey::S, true)}, 10},     {{Key(QvKey::S)}, 27},
        {{Key(QvKey::B, true)}, 0},            {{Key(QvKey::Digit1, true, true)}, 45},
        {{Key(QvKey::Digit1, true)}, 49},      {{Key(QvKey::Keypad1)}, 0},       {{Key(QvKey::Comma), Key(QvKey::Period)}, 13},
        {{Key(QvKey::Comma, true)}, 42},       {{Key(QvKey::F1)}, 44},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(Choose(c.strokes), c.id) << "expected " << c.id;
    EXPECT_EQ(GetAppState().pendingCommand.load(), 0) << "a posted chord is taken in the same frame";
}

// The two contexts differ: a text field still lets chords through, while an open menu stops those
// too.
TEST_F(CommandsTest, TextFieldLetsOnlyChordsThroughAndTheMenuStopsEveryKey) {
    CommandKeyContext typing;
    typing.textInput = true;
    EXPECT_EQ(Choose({Key(QvKey::N, true)}, typing), 37);
    EXPECT_EQ(Choose({Key(QvKey::S)}, typing), 0);
    // Ctrl+Z is a row of the key table and not a chord, so while typing it is left to the text
    // field and does not undo a project edit.
    EXPECT_EQ(Choose({Key(QvKey::Z, true)}, typing), 0);
    EXPECT_EQ(Choose({Key(QvKey::Delete)}, typing), 0);

    CommandKeyContext menu;
    menu.menuOpen = true;
    EXPECT_EQ(Choose({Key(QvKey::B)}, menu), 0);
    EXPECT_EQ(Choose({Key(QvKey::N, true)}, menu), 0);
    GetAppState().pendingCommand.store(23);  // the menu's own choice still arrives
    EXPECT_EQ(Choose({}, menu), 23);
}

TEST_F(CommandsTest, KeyBeatsPostedIdAndBusyDropsForGood) {
    AppState& app = GetAppState();
    app.pendingCommand.store(3);
    // Both ids are there in the same frame; M's 20 wins and the posted 3 is lost.
    EXPECT_EQ(Choose({Key(QvKey::M)}), 20);
    EXPECT_EQ(app.pendingCommand.load(), 0) << "the lost id is not kept";

    app.busyJob.busy.store(true);
    app.pendingCommand.store(3);
    EXPECT_EQ(Choose({}), 0);
    app.busyJob.busy.store(false);
    // The id was consumed while the job was busy, so it does not run late, against a project that
    // the job may have changed.
    EXPECT_EQ(Choose({}), 0) << "dropped, not delayed";

    app.busyJob.busy.store(true);
    // These still run during a job: view, tab and window commands, transport and Escape.
    for (const int32_t id : {14, 15, 42, 43, 44, 45, 46, 49, 50, 51, 52, 53, 54, 1, 2, 11, 16, 17}) {
        app.pendingCommand.store(id);
        EXPECT_EQ(Choose({}), id);
    }
    // These are refused during a job: undo, clipboard, delete, save, and whatever opens or
    // replaces a project, including the recent files from 1000 on.
    for (const int32_t id : {3, 4, 5, 6, 7, 8, 10, 20, 23, 37, 38, 41, 1000, 2000}) {
        app.pendingCommand.store(id);
        EXPECT_EQ(Choose({}), 0) << id;
    }
    // T and Ctrl+Equal both stand for 14, which is allowed while busy. The difference is the
    // route: T comes from the key table, Ctrl+Equal from the chords.
    EXPECT_EQ(Choose({Key(QvKey::T)}), 0) << "keys are not tested while busy";
    EXPECT_EQ(Choose({Key(QvKey::Equal, true)}), 14) << "chords still are";
}

TEST_F(CommandsTest, FrameSelectionInViewFramesWithMargins) {
    Project& project = GetProject();
    project.totalDuration = 60.0f;
    const int32_t a = AddEvent(project, 10.0f, kKindSpot, 0.5f);
    const int32_t b = AddEvent(project, 20.0f, kKindSpot, 0.5f);
    // With no sync offset, an event's span begins exactly at its time, which keeps the expected
    // views easy to work out.
    project.events[static_cast<size_t>(a)].syncOffset = 0.0f;
    project.events[static_cast<size_t>(a)].duration = 2.0f;
    project.events[static_cast<size_t>(b)].syncOffset = 0.0f;
    project.events[static_cast<size_t>(b)].duration = 3.0f;
    AppState& app = GetAppState();
    ASSERT_TRUE(FrameSelectionInView());  // nothing selected: all events
    // The events span 10 to 23, which is 13 s. The margin is 0.08 × 13 = 1.04 s on each side, so
    // the view starts at 10 - 1.04 = 8.96 and lasts 13 + 2.08 = 15.08.
    EXPECT_NEAR(app.viewStart, 8.96f, 1e-4f);
    EXPECT_NEAR(app.viewDuration, 15.08f, 1e-4f);

    app.selectedEvents = {a};
    ASSERT_TRUE(FrameSelectionInView());
    EXPECT_NEAR(app.viewStart, 9.84f, 1e-4f);  // margin 0.08 × 2 s
    EXPECT_NEAR(app.viewDuration, 2.32f, 1e-4f);

    // A selection without length gives nothing to frame: the call reports false and must leave the
    // view as it was.
    project.events[static_cast<size_t>(a)].duration = 0.0f;
    app.viewStart = 3.0f;
    EXPECT_FALSE(FrameSelectionInView());
    EXPECT_EQ(app.viewStart, 3.0f);
}

TEST_F(CommandsTest, AudioFocusOnReframedOffAndLatched) {
    Project& project = GetProject();
    project.totalDuration = 60.0f;
    for (const float t : {10.0f, 30.0f}) {
        const int32_t i = AddEvent(project, t, kKindSpot, 0.5f);
        project.events[static_cast<size_t>(i)].syncOffset = 0.0f;
        project.events[static_cast<size_t>(i)].duration = 2.0f;
    }
    AppState& app = GetAppState();
    // This is the view to come back to; the values are unlike any framed view, so a restore cannot
    // be mistaken for another framing.
    app.viewStart = 1.0f;
    app.viewDuration = 40.0f;
    app.selectedEvents = {0};
    ExecuteCommand(16);
    EXPECT_TRUE(app.audioFocusActive);
    // Event 0 runs from 10 to 12, so the view starts one margin of 0.16 s earlier.
    EXPECT_NEAR(app.viewStart, 9.84f, 1e-4f);

    app.selectedEvents = {1};
    ExecuteCommand(16);  // another selection: framed again, the first saved view kept
    EXPECT_TRUE(app.audioFocusActive);
    EXPECT_NEAR(app.viewStart, 29.84f, 1e-4f);
    // The selection has not changed since the last press, so this one switches the focus off. The
    // view returns to the one saved at the first press, not to the framing of event 0.
    ExecuteCommand(16);
    EXPECT_FALSE(app.audioFocusActive);
    EXPECT_EQ(app.viewStart, 1.0f);
    EXPECT_EQ(app.viewDuration, 40.0f);

    // Not latched: a changed selection ends the focus in the follow-up.
    app.selectedEvents = {0};
    ExecuteCommand(16);
    app.selectedEvents = {1};
    // No command runs here. The follow-up compares the selection with the one the focus was made
    // for, and ends the focus because they differ.
    ExecuteCommand(0);
    EXPECT_FALSE(app.audioFocusActive);
    EXPECT_EQ(app.viewStart, 1.0f);

    // Latched: it follows the new selection.
    app.audioFocusLatched = true;
    app.selectedEvents = {0};
    ExecuteCommand(16);
    app.selectedEvents = {1};
    ExecuteCommand(0);
    EXPECT_TRUE(app.audioFocusActive);
    EXPECT_NEAR(app.viewStart, 29.84f, 1e-4f);
    // The remembered selection has to move along with the view, or the next follow-up would see a
    // change again.
    EXPECT_EQ(app.audioFocusSelection, (std::set<int32_t>{1}));
}

TEST_F(CommandsTest, DrawModeFramesOneBloomAndRefusesTheRest) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    const int32_t bloom = AddEvent(project, 10.0f, kKindBloom, 0.5f);
    // The sync offset lies before the event's time, so this event spans 9 to 13 and not 10 to 14.
    project.events[static_cast<size_t>(bloom)].syncOffset = 1.0f;
    project.events[static_cast<size_t>(bloom)].duration = 4.0f;
    const int32_t spot = AddEvent(project, 20.0f, kKindSpot, 0.5f);
    const int32_t clip = AddEvent(project, 25.0f, kKindClip, 0.5f);
    app.viewStart = 2.0f;
    app.viewDuration = 20.0f;
    app.timelineLaneMode = 0;

    // A selection for which draw mode must not start, with the event that is primary in it.
    struct Refused {
        std::set<int32_t> selection;
        int32_t primary;
    };
    // The last row has a bloom as primary but a second event beside it, so the kind of the primary
    // event alone does not decide.
    for (const Refused& r : {Refused{{spot}, spot}, Refused{{clip}, clip}, Refused{{bloom, spot}, bloom}}) {
        app.selectedEvents = r.selection;
        app.primaryEventIndex = r.primary;
        ExecuteCommand(11);
        EXPECT_FALSE(app.drawMode);
    }
    app.selectedEvents = {bloom};
    app.primaryEventIndex = bloom;
    ExecuteCommand(11);
    ASSERT_TRUE(app.drawMode);
    EXPECT_EQ(app.timelineLaneMode, 2);
    // The span of 4 s gets a margin of 0.2 s on each side: 9 - 0.2 = 8.8, and 4 + 0.4 = 4.4. That
    // is 0.05 of the length, less than the 0.08 used for framing a selection.
    EXPECT_NEAR(app.viewStart, 8.8f, 1e-4f);
    EXPECT_NEAR(app.viewDuration, 4.4f, 1e-4f);
    // The same command leaves draw mode and puts back the lane mode and the view from before it.
    ExecuteCommand(11);
    EXPECT_FALSE(app.drawMode);
    EXPECT_EQ(app.timelineLaneMode, 0);
    EXPECT_EQ(app.viewStart, 2.0f);
    EXPECT_EQ(app.viewDuration, 20.0f);
}

TEST_F(CommandsTest, UpAndDownWalkTheEventsInTimeOrder) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    // The list order differs from the time order: by time the indices run 1 (1 s), 0 (5 s), 2 (9
    // s). Stepping by index would give other results below.
    for (const float t : {5.0f, 1.0f, 9.0f}) AddEvent(project, t, kKindSpot, 0.5f);
    ExecuteCommand(18);
    EXPECT_EQ(app.primaryEventIndex, 2) << "Up with nothing selected takes the last in time";
    EXPECT_EQ(app.playheadTime, 9.0f);
    // From 9 s back to 5 s, which is index 0.
    ExecuteCommand(18);
    EXPECT_EQ(app.primaryEventIndex, 0);
    app.selectedEvents.clear();
    app.primaryEventIndex = -1;
    ExecuteCommand(19);
    EXPECT_EQ(app.primaryEventIndex, 1) << "Down takes the first";
    ExecuteCommand(18);
    EXPECT_EQ(app.primaryEventIndex, 1) << "clamped at the start";
}

TEST_F(CommandsTest, WorkAreaInOutAndClear) {
    AppState& app = GetAppState();
    app.playheadTime = 4.0f;
    ExecuteCommand(24);
    EXPECT_EQ(app.workAreaIn, 4.0f);
    // The playhead has not moved since the first press, so In is already at this spot and is taken
    // away.
    ExecuteCommand(24);
    EXPECT_EQ(app.workAreaIn, -1.0f) << "Set In twice unsets it";
    ExecuteCommand(24);
    // In stands at 4 and Out would go to 2. An area cannot end before it starts, so the older In
    // gives way to the new Out.
    app.playheadTime = 2.0f;
    ExecuteCommand(25);
    EXPECT_EQ(app.workAreaOut, 2.0f);
    EXPECT_EQ(app.workAreaIn, -1.0f) << "an In not before the new Out goes";
    // In at 1 lies before Out at 2, so both are set when the clear runs.
    app.playheadTime = 1.0f;
    ExecuteCommand(24);
    ExecuteCommand(26);
    EXPECT_EQ(app.workAreaIn, -1.0f);
    EXPECT_EQ(app.workAreaOut, -1.0f);
}

TEST_F(CommandsTest, SaveSceneSortsAndRelinks) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    // The new scene from 2 to 5 will fit between these two, which forces the later one from index
    // 1 to index 2.
    for (const auto& [in, out] : {std::pair{0.0f, 1.0f}, std::pair{6.0f, 8.0f}}) {
        Scene scene;
        scene.inTime = in;
        scene.outTime = out;
        project.scenes.push_back(scene);
    }
    const int32_t linked = AddEvent(project, 6.5f, kKindFill, 0.5f);
    // The link is an index into the scene list, so it has to be rewritten when sorting moves the
    // scene.
    project.events[static_cast<size_t>(linked)].sceneLink = 1;

    ExecuteCommand(27);
    EXPECT_TRUE(app.sceneDrawArmed) << "no work area: arms scene drawing";
    app.workAreaIn = 2.0f;
    app.workAreaOut = 5.0f;
    ExecuteCommand(27);
    ASSERT_EQ(project.scenes.size(), 3u);
    // The name comes from the number of scenes, now three, and not from the place in the list,
    // which is the second.
    EXPECT_EQ(std::string(project.scenes[1].name.view()), "Scene 3");
    EXPECT_EQ(project.scenes[1].inTime, 2.0f);
    // Still the scene from 6 to 8, now at index 2; left at 1, the event would belong to the new
    // scene.
    EXPECT_EQ(project.events[static_cast<size_t>(linked)].sceneLink, 2);
    // The selection follows the new scene to its sorted place, and the name editor opens on it.
    EXPECT_EQ(app.selectedScene, 1);
    EXPECT_TRUE(app.sceneNameEditing);
    EXPECT_EQ(std::string(app.sceneNameInline.view()), "Scene 3");
}

// Piles up everything Escape can take back and presses it once per layer: expanded lane, card,
// draw mode, scene with work area, event selection. Each press must leave the layers below it
// alone.
TEST_F(CommandsTest, EscapeUndoesOneThingInOrder) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    const int32_t bloom = AddEvent(project, 10.0f, kKindBloom, 0.5f);
    app.selectedEvents = {bloom};
    app.primaryEventIndex = bloom;
    ExecuteCommand(11);
    app.selectedScene = 0;
    app.workAreaIn = 1.0f;
    app.workAreaOut = 2.0f;
    app.unsavedCardOpen = 1;
    app.quitPending = true;
    app.eventLaneExpanded = true;

    ExecuteCommand(2);
    EXPECT_FALSE(app.eventLaneExpanded);
    EXPECT_EQ(app.unsavedCardOpen, 1);
    // Closing the card also drops the quit that waited behind it, or the program would still hold
    // a quit nobody confirmed.
    ExecuteCommand(2);
    EXPECT_EQ(app.unsavedCardOpen, 0);
    EXPECT_FALSE(app.quitPending);
    EXPECT_TRUE(app.drawMode);
    ExecuteCommand(2);
    EXPECT_FALSE(app.drawMode);
    EXPECT_EQ(app.selectedScene, 0);
    // The scene selection and the work area go together in one press; the event selection waits
    // for the next.
    ExecuteCommand(2);
    EXPECT_EQ(app.selectedScene, -1);
    EXPECT_EQ(app.workAreaIn, -1.0f);
    EXPECT_FALSE(app.selectedEvents.empty());
    ExecuteCommand(2);
    EXPECT_TRUE(app.selectedEvents.empty());
    EXPECT_EQ(app.primaryEventIndex, -1);
}

TEST_F(CommandsTest, CreateIsOneUndoStepAndMarksTheProjectChanged) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    AddEvent(project, 1.0f, kKindSpot, 0.5f);
    // This step holds the event at 1 s. The edit after it has no step of its own, so the Create
    // must take a fresh snapshot; without one, Undo would bring back 1 s instead of 2 s.
    PushUndo();
    project.events[0].time = 2.0f;  // an edit before the Create
    app.projectDirty = false;
    app.playheadTime = 7.0f;
    // The text in the scene name field becomes the new event's keywords, and the last intensity
    // mode used is taken over as well.
    app.sceneNameBuffer.Set("rain");
    app.lastIntensityMode = 1;
    ExecuteCommand(32);
    ASSERT_EQ(project.events.size(), 2u);
    const Event& fill = project.events[1];
    EXPECT_EQ(fill.shape, kKindFill);
    EXPECT_EQ(fill.time, 7.0f);
    EXPECT_EQ(fill.weightCenter, 0.3f);
    EXPECT_EQ(std::string(fill.keywords.view()), "rain");
    EXPECT_EQ(fill.intensityMode, 1);
    EXPECT_EQ(fill.intensity[128], 0.5f);
    EXPECT_EQ(app.primaryEventIndex, 1);
    EXPECT_TRUE(app.projectDirty);
    ExecuteCommand(3);
    ASSERT_EQ(project.events.size(), 1u);
    EXPECT_EQ(project.events[0].time, 2.0f) << "Undo takes back the Create only";
}

TEST_F(CommandsTest, ProjectActionsWaitBehindTheCardWhenThereAreUnsavedChanges) {
    AppState& app = GetAppState();
    TempDir dir;
    // An empty path is what a cancelled dialog returns, so even if the dialog opened, nothing
    // would be loaded.
    app.openFileHook = [](const std::string&, const std::string&) { return std::string(); };
    app.recentProjects = {dir.path() + "/A.qvproj"};
    int quits = 0;
    app.quitHook = [&quits] { ++quits; };
    // act sets off one project action; waiting tells whether the state remembers that action, and
    // no other, while the card is open.
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<bool()> waiting;
    };
    // New and Close set none of the markers checked here, so their rows test that those stay
    // empty. Id 1000 stands for the first entry of the recent list. The last two rows post no
    // command: the follow-up of ExecuteCommand(0) picks up the path or the quit.
    const Case cases[] = {
        {"New", [] { ExecuteCommand(37); }, [&app] { return !app.quitPending && app.pendingOpenPath.empty() && !OpenDialogPending(); }},
        {"Close", [] { ExecuteCommand(41); }, [&app] { return !app.quitPending && app.pendingOpenPath.empty(); }},
        {"Open", [] { ExecuteCommand(38); }, [] { return OpenDialogPending(); }},
        {"Open Recent", [] { ExecuteCommand(1000); }, [&app, &dir] { return app.pendingOpenPath == dir.path() + "/A.qvproj"; }},
        {"pending project path", [&app, &dir] { app.pendingProjectPath = dir.path() + "/B.qvproj"; ExecuteCommand(0); },
         [&app, &dir] { return app.pendingOpenPath == dir.path() + "/B.qvproj" && app.pendingProjectPath.empty(); }},
        {"window closed", [&app] { app.quitRequested = true; ExecuteCommand(0); }, [&app] { return app.quitPending; }},
    };
    for (const Case& c : cases) {
        // One event together with the dirty flag makes up the unsaved changes, and also serves as
        // proof that the project was not replaced.
        AddEvent(GetProject(), 1.0f, kKindSpot, 0.5f);
        app.projectDirty = true;
        app.unsavedCardOpen = 0;
        c.act();
        EXPECT_EQ(app.unsavedCardOpen, 1) << c.what;
        EXPECT_TRUE(c.waiting()) << c.what;
        EXPECT_EQ(GetProject().events.size(), 1u) << c.what << ": nothing replaced the project yet";
        // Emptied by hand so that the next row starts from nothing and the count of 1 holds again.
        GetProject().events.clear();
        ExecuteCommand(2);  // Escape drops the action
        EXPECT_EQ(app.unsavedCardOpen, 0);
        EXPECT_FALSE(app.quitPending);
    }
    // The quit row only asked; Escape answered it, so the hook never ran.
    EXPECT_EQ(quits, 0);

    // Changes without events ask too.
    app.projectDirty = true;
    ExecuteCommand(37);
    EXPECT_EQ(app.unsavedCardOpen, 1);
    ExecuteCommand(2);

    // A clean project acts at once.
    app.projectDirty = false;
    // With nothing unsaved, the quit goes straight to the hook and no card opens.
    app.quitRequested = true;
    ExecuteCommand(0);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(app.unsavedCardOpen, 0);
}

TEST_F(CommandsTest, SaveNeedsEventsOrChangesAndSaveAsAlwaysAsks) {
    AppState& app = GetAppState();
    TempDir dir;
    // The hook below captures nothing, so it reaches the path and the counter through statics.
    static std::string target;
    target = dir.path() + "/Film.qvproj";
    int asked = 0;
    static int* askedCount = nullptr;
    askedCount = &asked;
    app.saveFileHook = [](const std::string&, const std::string&) {
        ++*askedCount;
        return target;
    };
    // The project is empty and unchanged, so Save does not even open the dialog.
    ExecuteCommand(10);
    EXPECT_EQ(asked, 0) << "nothing to save";
    AddEvent(GetProject(), 1.0f, kKindSpot, 0.5f);
    ExecuteCommand(8);  // not selected: nothing
    app.selectedEvents = {0};
    // Deleting the last event leaves nothing in the project, but the deletion is itself a change,
    // so the Save below has to go through.
    ExecuteCommand(8);  // every event deleted: the project is changed
    ASSERT_TRUE(GetProject().events.empty());
    const CommandStepResult result = ExecuteCommand(10);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(result.resetInput);
    EXPECT_FALSE(app.projectDirty);
    // Compares just the last 11 characters, the length of "Film.qvproj", so the way the folder is
    // spelled does not matter.
    EXPECT_EQ(app.projectPath.substr(app.projectPath.size() - 11), "Film.qvproj");
    // The project has a path by now; Save As asks all the same, where a plain Save would have no
    // need to.
    ExecuteCommand(39);
    EXPECT_EQ(asked, 2);
    NewProject();
}

TEST_F(CommandsTest, OpenRecentOfTheOpenProjectLoadsTheFileNotItsBackup) {
    AppState& app = GetAppState();
    TempDir dir;
    AddEvent(GetProject(), 1.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(dir.path() + "/Reel.qvproj"));
    // Read back from the state, since this is the spelling the recent list is compared with below.
    const std::string path = app.projectPath;
    // A newer backup beside it (as an autosave of later edits would leave).
    AddEvent(GetProject(), 2.0f, kKindSpot, 0.5f);
    std::filesystem::create_directories(ParentFolder(BackupPath(path, 1)));
    std::filesystem::copy_file(path, BackupPath(path, 1), std::filesystem::copy_options::overwrite_existing);
    // Memory now holds three events and the file one, so the count at the end tells whether the
    // file was really read again.
    AddEvent(GetProject(), 3.0f, kKindSpot, 0.5f);
    // Cleared so that the open starts at once; with unsaved changes it would stop at the card.
    app.projectDirty = false;
    ASSERT_EQ(app.recentProjects.front(), path);
    ExecuteCommand(1000);
    // The command only begins the open; the loading is finished over the frames run here.
    ASSERT_TRUE(RunOpenFrames());
    EXPECT_EQ(GetProject().events.size(), 1u);
    EXPECT_EQ(app.projectPath, path);
    NewProject();
}

TEST_F(CommandsTest, TabsAboutLauncherZoomAndGuide) {
    AppState& app = GetAppState();
    GetProject().totalDuration = 100.0f;
    // Tabs 4 and 5 can each be reached by two ids, the other four by one.
    const std::pair<int32_t, int32_t> tabs[] = {{40, 4}, {53, 4}, {42, 5}, {54, 5}, {49, 0}, {50, 1}, {51, 2}, {52, 3}};
    for (const auto& [id, tab] : tabs) {
        ExecuteCommand(id);
        EXPECT_EQ(app.sidePanelTab, tab) << id;
    }
    ExecuteCommand(43);
    EXPECT_TRUE(app.showAbout);
    ExecuteCommand(43);
    EXPECT_FALSE(app.showAbout);
    // Asking for the launcher by command has to lift the suppression too, or the flag would go
    // against the request.
    app.launcherSuppressed = true;
    ExecuteCommand(45);
    EXPECT_TRUE(app.showLauncher);
    EXPECT_FALSE(app.launcherSuppressed);
    ExecuteCommand(46);
    EXPECT_EQ(app.viewStart, 0.0f);
    EXPECT_EQ(app.viewDuration, 100.0f);
    app.playheadTime = 50.0f;
    ExecuteCommand(14);
    // One zoom step multiplies the length by 0.7: 100 s becomes 70 s. With the playhead at 50 in
    // the middle, the view starts at 50 - 35 = 15.
    EXPECT_NEAR(app.viewDuration, 70.0f, 1e-3f);
    EXPECT_NEAR(app.viewStart, 15.0f, 1e-3f);  // the playhead stays at the middle

    TempDir dir;
    static std::vector<std::string> opened;
    opened.clear();
    app.openPathHook = [](const std::string& path) { opened.push_back(path); };
    // The guide is looked for in the program's folder, which is pointed at an empty temporary one
    // here.
    app.exeFolder = dir.path();
    ExecuteCommand(44);
    EXPECT_TRUE(opened.empty()) << "no guide file: nothing opens";
    EXPECT_EQ(app.toastText, "The user guide is missing beside the program.");
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    // The same command now finds the file and passes its full path to the hook, so the file is
    // looked up at each call.
    std::ofstream(dir.path() + "/Quorvane User Guide.html") << "<!DOCTYPE html>";
    ExecuteCommand(44);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], dir.path() + "/Quorvane User Guide.html");
    app.exeFolder.clear();
}

TEST_F(CommandsTest, ImportVideoGoesToTheDroppedVideoPath) {
    AppState& app = GetAppState();
    static std::string title;
    app.openFileHook = [](const std::string& t, const std::string&) {
        title = t;
        return std::string("/films/reel.mov");
    };
    // The chosen file takes the same way as a video dropped on the window; pendingVideoPath stays
    // empty at this stage.
    const CommandStepResult result = ExecuteCommand(47);
    EXPECT_EQ(title, "Select a video file for reference");
    EXPECT_EQ(app.droppedVideoPath, "/films/reel.mov");
    EXPECT_TRUE(app.pendingVideoPath.empty());
    // A dialog ran within the command, so the caller is told to reset its input state.
    EXPECT_TRUE(result.resetInput);
    app.droppedVideoPath.clear();
}

TEST_F(CommandsTest, ImportMarkersThenTheTraceKeysMakeEvents) {
    AppState& app = GetAppState();
    TempDir dir;
    static std::string sessionPath;
    // The name holds a second dot on purpose: only ".txt" is cut off, which leaves "Reel 3.final"
    // for the folder name checked below.
    sessionPath = dir.path() + "/Reel 3.final.txt";
    // The time reference counts samples at 48000 per second, so the markers lie at 48000 / 48000 =
    // 1 s, 2 s and 1920000 / 48000 = 40 s. The last is beyond the 30 s timeline set below.
    std::ofstream(sessionPath) << "SAMPLE RATE:\t48000\nM A R K E R S  L I S T I N G\n"
                                  "#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\n"
                                  "1\t00:00:01:00\t48000\tSamples\tbloom door\n"
                                  "2\t00:00:02:00\t96000\tSamples\tglass\n"
                                  "3\t00:00:40:00\t1920000\tSamples\tlate\n";
    app.openFileHook = [](const std::string& title, const std::string& extension) {
        EXPECT_EQ(title, "Import Pro Tools Session Text");
        EXPECT_EQ(extension, "txt");
        return sessionPath;
    };
    GetProject().totalDuration = 30.0f;
    EXPECT_TRUE(ExecuteCommand(48).resetInput);
    EXPECT_EQ(app.sidePanelTab, kTabTrace);
    ASSERT_EQ(app.markerSuggestions.size(), 3u);
    ASSERT_TRUE(TraceKeySetActive(app));

    // Ctrl+A selects the three suggestions here and no events, because the import has opened the
    // Trace tab and filled it.
    EXPECT_EQ(RunCommandStep(Keys({Key(QvKey::A, true)}), {}).command, 33);
    EXPECT_EQ(app.selectedMarkerSuggestions, (std::vector<int32_t>{0, 1, 2}));
    // Narrowed to the 40 s marker, so that Minus rejects this one alone.
    app.selectedMarkerSuggestions = {2};
    EXPECT_EQ(RunCommandStep(Keys({Key(QvKey::Minus)}), {}).command, 35);
    EXPECT_EQ(app.markerSuggestions[2].accepted, 0);
    // Selects all three again, the rejected one included, so the import has to look at accepted
    // and not just at the selection.
    RunCommandStep(Keys({Key(QvKey::A, true)}), {});
    // Semicolon only raises a request flag; the events are made when RunTraceTabRequests serves
    // it.
    EXPECT_EQ(RunCommandStep(Keys({Key(QvKey::Semicolon)}), {}).command, 36);
    EXPECT_TRUE(app.suggestionImportRequested);

    RunTraceTabRequests(app, GetProject(), 0.0f);
    EXPECT_GE(GetProject().totalDuration, 44.0f) << "the timeline grew for the late marker";
    ASSERT_EQ(GetProject().events.size(), 2u) << "the rejected marker stays out";
    for (const Event& event : GetProject().events) EXPECT_EQ(std::string(event.folder.view()), "Markers: Reel 3.final");
    // The word "bloom" in the marker name "bloom door" decides the kind of event.
    EXPECT_EQ(GetProject().events[0].shape, kKindBloom);
    EXPECT_EQ(GetProject().events[0].time, 1.0f);
    EXPECT_EQ(std::string(GetProject().events[1].keywords.view()), "glass");
    EXPECT_FALSE(app.suggestionImportRequested);
}

TEST_F(CommandsTest, EveryPressOfAFrameRunsItsCommandInOrder) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    project.totalDuration = 60.0f;
    // At 25 frames per second, one nudge by Period is 1 / 25 = 0.04 s.
    project.fps = 25.0f;
    app.playheadTime = 3.0f;
    // Four keys faster than the frames: four events, in the order typed.
    RunCommandStep(Keys({Key(QvKey::Digit1), Key(QvKey::Digit2), Key(QvKey::Digit3), Key(QvKey::Digit4)}), {});
    ASSERT_EQ(project.events.size(), 4u);
    // The kinds made by the digits 1 to 4, in that order.
    const int32_t kinds[] = {kKindSpot, kKindBloom, kKindContour, kKindFill};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(project.events[i].shape, kinds[i]) << i;

    // Key repeats of a held Period, three within one frame: three frames later.
    app.selectedEvents = {0};
    app.primaryEventIndex = 0;
    RunCommandStep(Keys({Key(QvKey::Period), Key(QvKey::Period, false, false, true),
                         Key(QvKey::Period, false, false, true)}),
                   {});
    EXPECT_NEAR(project.events[0].time, 3.0f + 3.0f * 0.04f, 1e-4f);

    // Each press is read in the state the press before left: Ctrl+2 shows the Trace tab, so Ctrl+A and
    // Minus are the Trace tab's (select every suggestion, reject them).
    app.markerSuggestions.resize(2);
    // Both start as accepted, so the 0 checked below can only come from Minus.
    for (ImportedMarker& marker : app.markerSuggestions) marker.accepted = 1;
    app.sidePanelTab = kTabEvents;
    RunCommandStep(Keys({Key(QvKey::Digit2, true), Key(QvKey::A, true), Key(QvKey::Minus)}), {});
    EXPECT_EQ(app.sidePanelTab, kTabTrace);
    EXPECT_EQ(app.selectedMarkerSuggestions, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(app.markerSuggestions[0].accepted, 0);
    EXPECT_EQ(app.markerSuggestions[1].accepted, 0);
    EXPECT_EQ(project.events.size(), 4u) << "Ctrl+A selected suggestions, not events";
}

TEST_F(CommandsTest, APostedIdGoesWithTheFramesFirstPressAndADialogEndsThePresses) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    project.totalDuration = 100.0f;
    // Shorter than the 100 s project, so it shows at once whether Zoom to Fit ran.
    app.viewDuration = 30.0f;
    // A key beats the posted id once; the later presses do not bring it back.
    app.pendingCommand.store(46);
    // The 1 wins against the posted 46 and uses it up. Keypad 1 runs nothing, and neither it nor
    // the 2 may bring the 46 back, so two events are made and the view stays at 30 s.
    RunCommandStep(Keys({Key(QvKey::Digit1), Key(QvKey::Keypad1), Key(QvKey::Digit2)}), {});
    EXPECT_EQ(project.events.size(), 2u);
    EXPECT_EQ(app.viewDuration, 30.0f) << "the posted Zoom to Fit lost to the key";
    EXPECT_EQ(app.pendingCommand.load(), 0);
    // Presses that run nothing leave the posted id its turn.
    app.pendingCommand.store(46);
    // Neither keypad key has a command without Ctrl, so nothing beats the posted id and the view
    // goes to the full 100 s.
    RunCommandStep(Keys({Key(QvKey::Keypad1), Key(QvKey::Keypad2)}), {});
    EXPECT_EQ(app.viewDuration, 100.0f);

    // The open dialog took the keys typed after Ctrl+O.
    static int asked = 0;
    asked = 0;
    // The events made above left unsaved changes; with the flag cleared, Ctrl+O opens the dialog
    // directly instead of the card.
    app.projectDirty = false;
    app.openFileHook = [](const std::string&, const std::string&) {
        ++asked;
        return std::string();
    };
    // Once a command has opened a dialog, the rest of the frame's presses are dropped. The step
    // reports 38 for Ctrl+O and never gets to the 3, even though the dialog was cancelled.
    const CommandStepResult step = RunCommandStep(Keys({Key(QvKey::O, true), Key(QvKey::Digit3)}), {});
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(step.resetInput);
    EXPECT_EQ(step.command, 38);
    EXPECT_EQ(project.events.size(), 2u) << "the 3 typed into the dialog made no Contour";
    app.openFileHook = nullptr;
}
