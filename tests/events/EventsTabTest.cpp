// The Events tab through headless frames: what the inspector shows for the selection, the header's
// buttons and their disabling.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "presets/PresetRecords.h"

#include "support/ImGuiHarness.h"
#include "tests/app/CommandFixtures.h"
#include "tests/events/EventsTabHarness.h"

namespace {

using events_tab_test::DrawPanel;
using events_tab_test::InInspector;
using events_tab_test::kDisplay;
using events_tab_test::LayoutFor;

bool TooltipSays(const char* text) {
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active && tooltip->ContentSize.x == ImGui::CalcTextSize(text).x;
}

class EventsTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::ResetCommandState();
        project.fps = 25.0f;
        ui.Frame(draw);
        m = ComputeInspectorMetrics(layout, ImGui::GetFrameHeight());
    }
    void TearDown() override { command_test::ResetCommandState(); }

    int32_t SelectNew(int32_t kind) {
        const int32_t i = command_test::AddBuiltEvent(2.0f, kind, 2);
        app.selectedEvents = {i};
        app.primaryEventIndex = i;
        ui.Frame(draw);
        return i;
    }
    // The centre of the header's n-th square button (0 mute, 1 lock, 2 rebuild).
    ImVec2 HeaderButton(int n) const {
        return InInspector(layout, m.pad + static_cast<float>(n) * (m.fh + m.gap) + m.fh * 0.5f, m.pad + m.fh * 0.5f);
    }

    AppState& app = GetAppState();
    Project& project = GetProject();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    InspectorMetrics m;
    ImGuiHarness::DrawFn draw = [this] { DrawPanel(layout); };
};

}  // namespace

TEST_F(EventsTabTest, OneSelectedEventWithoutAValidPrimaryShowsNothingSelected) {
    command_test::AddBuiltEvent(2.0f, kKindSpot, 1);
    app.selectedEvents = {0};
    app.primaryEventIndex = -1;
    ui.Frame(draw);
    // The mute button is not there: a click where it would be changes nothing.
    ui.Click(HeaderButton(0), draw);
    EXPECT_FALSE(project.events[0].muted);
    app.primaryEventIndex = 0;
    ui.Click(HeaderButton(0), draw);
    EXPECT_TRUE(project.events[0].muted);
}

TEST_F(EventsTabTest, AMutedEventDisablesEverythingButMute) {
    const int32_t e = SelectNew(kKindFill);
    ui.Click(HeaderButton(1), draw);
    ASSERT_TRUE(project.events[static_cast<size_t>(e)].locked);  // lock works while unmuted
    ui.Click(HeaderButton(0), draw);
    ASSERT_TRUE(project.events[static_cast<size_t>(e)].muted);
    EXPECT_TRUE(GetAudioEngine().blocks[0].muted);

    ui.Click(HeaderButton(1), draw);
    EXPECT_TRUE(project.events[static_cast<size_t>(e)].locked);  // lock is disabled
    ui.Click(HeaderButton(2), draw);
    EXPECT_EQ(app.buildRequest.mode, 0);  // rebuild is disabled
    // The keyword field does not take the typing.
    ui.Click(InInspector(layout, m.pad + 20.0f, m.pad + m.fh + m.gap + m.fh * 0.5f), draw);
    ui.TypeText("door");
    ui.Frames(2, draw);
    EXPECT_TRUE(project.events[static_cast<size_t>(e)].keywords.empty());

    ui.Click(HeaderButton(0), draw);  // mute stays active
    EXPECT_FALSE(project.events[static_cast<size_t>(e)].muted);
    ui.Click(InInspector(layout, m.pad + 20.0f, m.pad + m.fh + m.gap + m.fh * 0.5f), draw);
    ui.TypeText("door");
    ui.Frames(2, draw);
    EXPECT_EQ(project.events[static_cast<size_t>(e)].keywords.view(), "door");
}

TEST_F(EventsTabTest, RebuildAsksForTheOneEventAndUnlocksIt) {
    const int32_t e = SelectNew(kKindSpot);
    project.events[static_cast<size_t>(e)].locked = true;
    const size_t undo = GetUndoHistory().undoStack.size();
    ui.Click(HeaderButton(2), draw);
    EXPECT_EQ(app.buildRequest.mode, 3);
    EXPECT_EQ(app.buildRequest.eventIndex, e);
    EXPECT_FALSE(project.events[static_cast<size_t>(e)].locked);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);
}

TEST_F(EventsTabTest, ClipAndBedShowAFixedLockAndNoRebuild) {
    for (int32_t kind : {kKindClip, kKindBed}) {
        command_test::ResetCommandState();
        const int32_t e = SelectNew(kind);
        ui.Click(HeaderButton(1), draw);
        EXPECT_FALSE(project.events[static_cast<size_t>(e)].locked) << kind;
        ui.MoveMouse(HeaderButton(1));
        ui.Frames(2, draw);
        EXPECT_TRUE(TooltipSays(kind == kKindBed ? "Bed events are always locked" : "Clip events are always locked"));
        ui.Click(HeaderButton(2), draw);
        EXPECT_EQ(app.buildRequest.mode, 0) << kind;
    }
}

TEST_F(EventsTabTest, AFrameWithoutTheProjectMutexDisablesEveryControl) {
    const int32_t e = SelectNew(kKindSpot);
    std::mutex ready;
    std::unique_lock<std::mutex> gate(ready);
    std::thread job([&] {
        std::lock_guard<std::recursive_mutex> held(project.mutex);
        std::lock_guard<std::mutex> wait(ready);  // released when the test is done clicking
    });
    // Wait until the job holds the project mutex.
    while (project.mutex.try_lock()) {
        project.mutex.unlock();
        std::this_thread::yield();
    }
    ui.Click(HeaderButton(0), draw);
    EXPECT_FALSE(project.events[static_cast<size_t>(e)].muted);
    gate.unlock();
    job.join();
    ui.Click(HeaderButton(0), draw);
    EXPECT_TRUE(project.events[static_cast<size_t>(e)].muted);
}

namespace {

// The first active window whose name holds `part`.
ImGuiWindow* WindowNamed(const char* part) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && std::strstr(w->Name, part)) return w;
    return nullptr;
}

}  // namespace

TEST_F(EventsTabTest, ARecipeAppliedToASpotKeepsItsTime) {
    EventPreset recipe;
    recipe.name.Set("Long rumble");
    recipe.shape = kKindFill;
    recipe.duration = 6.0f;
    RecipeList() = {recipe};
    const int32_t e = SelectNew(kKindSpot);
    project.events[static_cast<size_t>(e)].time = 7.0f;
    const size_t undo = GetUndoHistory().undoStack.size();
    ui.Click(InInspector(layout, m.rightX + m.fh * 0.5f, m.pad + m.fh * 0.5f), draw);
    ui.Frames(2, draw);
    ImGuiWindow* list = WindowNamed("##reciplist");
    ASSERT_NE(list, nullptr);
    ui.Click(ImVec2(list->Pos.x + 20.0f, list->Pos.y + 2.0f + ImGui::GetFontSize() * 0.5f), draw);
    const Event& ev = project.events[static_cast<size_t>(e)];
    EXPECT_EQ(ev.shape, kKindFill);
    EXPECT_FLOAT_EQ(ev.duration, 6.0f);
    EXPECT_FLOAT_EQ(ev.time, 7.0f);
    EXPECT_EQ(ev.presetName.view(), "Long rumble");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);
    ui.Frames(2, draw);
    EXPECT_EQ(WindowNamed("##reciplist"), nullptr);  // the panel closed
    RecipeList().clear();
}

TEST_F(EventsTabTest, BedsKeepIntensityModeTwoAndShowTheirFiles) {
    const int32_t e = SelectNew(kKindBed);
    project.events[static_cast<size_t>(e)].intensityMode = 0;
    ui.Frame(draw);
    EXPECT_EQ(project.events[static_cast<size_t>(e)].intensityMode, 2);
    EXPECT_NE(WindowNamed("##bedfiles"), nullptr);
}

// The panel sets mode 2 on a Fill or Bed it shows with another (a scene's Fill is made with 1; a file may
// hold 0) without an undo step: the history is as it was, the redo history included, and the Undo after
// it takes back the edit before, not the correction.
TEST_F(EventsTabTest, TheIntensityModeCorrectionOfAFillOrBedIsNoUndoStep) {
    struct Case {
        int32_t kind;
        int32_t storedMode;
    };
    for (const Case c : {Case{kKindFill, 1}, Case{kKindBed, 0}}) {
        SCOPED_TRACE(c.kind == kKindFill ? "a Fill with mode 1" : "a Bed with mode 0");
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        ui.Frame(draw);
        const int32_t e = command_test::AddBuiltEvent(2.0f, c.kind, 2);
        const auto ev = [&]() -> const Event& { return std::as_const(project.events)[static_cast<size_t>(e)]; };
        const float original = ev().reverbSend;
        PushUndo();
        project.events[static_cast<size_t>(e)].reverbSend = 0.25f;  // the edit before
        project.events[static_cast<size_t>(e)].intensityMode = c.storedMode;
        PushUndo();
        project.events[static_cast<size_t>(e)].reverbSend = 0.5f;
        Undo();  // something to redo
        ASSERT_EQ(ev().intensityMode, c.storedMode);
        const size_t steps = GetUndoHistory().undoStack.size();
        ASSERT_EQ(GetUndoHistory().redoStack.size(), 1u);

        app.selectedEvents = {e};
        app.primaryEventIndex = e;
        ui.Frames(3, draw);
        EXPECT_EQ(ev().intensityMode, 2);
        EXPECT_EQ(GetUndoHistory().undoStack.size(), steps) << "the correction is no step";
        EXPECT_EQ(GetUndoHistory().redoStack.size(), 1u) << "the redo history stays";
        Undo();
        ui.Frames(2, draw);
        EXPECT_FLOAT_EQ(ev().reverbSend, original) << "the Undo takes back the edit before";
        EXPECT_EQ(ev().intensityMode, 2);
    }
}

TEST_F(EventsTabTest, AWeightEditorDraggedAFullSlotUpRaisesItsOffsetToOne) {
    const int32_t e = SelectNew(kKindFill);
    Event& ev = project.events[static_cast<size_t>(e)];
    ev.weightOffset = 0.0f;
    // Slot 1 starts one row below the keyword row; a drag far upward clamps at +1.
    const float top = m.pad + 2.0f * (m.fh + m.gap);
    const ImVec2 from = InInspector(layout, m.pad + 40.0f, top + 20.0f);
    ui.Drag(0, from, ImVec2(from.x, from.y - 2000.0f), 4, draw);
    EXPECT_FLOAT_EQ(ev.weightOffset, 1.0f);
    EXPECT_FALSE(ev.locked);
}

TEST_F(EventsTabTest, TypingKeywordsIsOneStepThatUndoTakesBackAlone) {
    const int32_t e = SelectNew(kKindSpot);
    const auto ev = [&]() -> const Event& { return std::as_const(project.events)[static_cast<size_t>(e)]; };
    const float created = ev().time;
    NudgeSelection(app, project, GetAudioEngine(), 1, 100.0);  // the step before: a nudge
    ui.Frame(draw);
    const float nudged = ev().time;
    ASSERT_GT(nudged, created);
    const size_t steps = GetUndoHistory().undoStack.size();
    const ImVec2 field = InInspector(layout, m.pad + 20.0f, m.pad + m.fh + m.gap + m.fh * 0.5f);
    const ImVec2 away(layout.videoWidth * 0.5f, layout.titleBarHeight + 40.0f);

    // Entering the field and leaving it without typing is no step.
    ui.Click(field, draw);
    ui.Frames(2, draw);
    ui.Click(away, draw);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps);
    // Every key typed while the field keeps the focus joins one step.
    ui.Click(field, draw);
    ui.TypeText("door");
    ui.Frames(2, draw);
    ui.TypeText(" slam");
    ui.Frames(2, draw);
    EXPECT_EQ(ev().keywords.view(), "door slam");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 1);
    // Leaving the field ends it: typing there again is the next step.
    ui.Click(away, draw);
    ui.Click(field, draw);
    ui.PressKey(ImGuiKey_End, draw);
    ui.TypeText("s");
    ui.Frames(2, draw);
    ui.Click(away, draw);
    EXPECT_EQ(ev().keywords.view(), "door slams");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 2);

    Undo();
    ui.Frames(2, draw);
    ASSERT_EQ(project.events.size(), 1u);
    EXPECT_EQ(ev().keywords.view(), "door slam");
    Undo();
    ui.Frames(2, draw);
    ASSERT_EQ(project.events.size(), 1u) << "the event stays";
    EXPECT_TRUE(ev().keywords.empty());
    EXPECT_FLOAT_EQ(ev().time, nudged) << "the nudge stays";
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps);
    Undo();
    EXPECT_FLOAT_EQ(ev().time, created);
    Redo();
    Redo();
    EXPECT_EQ(ev().keywords.view(), "door slam");
    EXPECT_FLOAT_EQ(ev().time, nudged);
}

TEST_F(EventsTabTest, EachClickOfAToggleIsAStepAndADragWithoutMotionIsNone) {
    const int32_t e = SelectNew(kKindFill);
    const size_t steps = GetUndoHistory().undoStack.size();
    ui.Click(HeaderButton(1), draw);  // lock
    ui.Click(HeaderButton(1), draw);  // unlock
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 2);
    // Pressing on the weight editor and letting go without moving changes nothing.
    const ImVec2 weight = InInspector(layout, m.pad + 40.0f, m.pad + 2.0f * (m.fh + m.gap) + 20.0f);
    ui.Click(weight, draw);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 2);
    // A drag of it is one step however long it runs.
    ui.Drag(0, weight, ImVec2(weight.x, weight.y - 30.0f), 6, draw);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 3);
    const float dragged = std::as_const(project.events)[static_cast<size_t>(e)].weightOffset;
    EXPECT_NE(dragged, 0.0f);
    Undo();
    EXPECT_FLOAT_EQ(std::as_const(project.events)[static_cast<size_t>(e)].weightOffset, 0.0f);
    EXPECT_FALSE(std::as_const(project.events)[static_cast<size_t>(e)].locked);
}
