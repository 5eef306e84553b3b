// The scene lane driven through headless frames of the timeline panel: drawing a scene in the armed lane
// and naming it, the menu on empty lane, the In marker carrying its scene, the background popup's
// removal taken on the main window's next frame, focus with the step buttons, the hint, and an edge drag
// started from the track region.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/MainWindowLayout.h"
#include "builder/RenderCache.h"
#include "model/EditingFixtures.h"
#include "model/EventOps.h"
#include "model/Project.h"
#include "model/Scenes.h"
#include "support/ImGuiHarness.h"
#include "support/ProjectMutexJob.h"
#include "ui/timeline/RulerState.h"
#include "tests/ui/SceneLaneFixture.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

using timeline_panel_test::DrawPanel;
using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// The popup open on top, or null.
ImGuiWindow* TopPopup() {
    ImGuiContext& g = *GImGui;
    return g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
}

// The remove button of the first background in the scene-backgrounds popup: its row is the popup's second
// line, and the button ends at the content's right edge.
ImVec2 FirstBackgroundRemoveButton(const ImGuiWindow& popup) {
    const float line = ImGui::GetFontSize() + GImGui->Style.ItemSpacing.y;
    return {std::floor(popup.ContentRegionRect.Max.x - 3.0f),
            std::floor(popup.DC.CursorStartPos.y + line + ImGui::GetFontSize() * 0.5f)};
}

class SceneLaneTest : public SceneLaneFixture {};

}  // namespace

TEST_F(SceneLaneTest, ADragInTheArmedLaneMakesASceneWhoseNameIsTypedAndThenOffersItsBackgrounds) {
    AddScene("Before", 0.0f, 2.0f);
    app.sceneDrawArmed = true;
    ui.Frame(draw);
    ui.Drag(0, OnLane(4.0f), OnLane(9.0f), 4, draw);
    ASSERT_EQ(project.scenes.size(), 2u);
    const Scene& made = project.scenes[1];
    EXPECT_EQ(std::string(made.name.view()), "Scene 2");
    EXPECT_NEAR(made.inTime, 4.0f, 0.05f);
    EXPECT_NEAR(made.outTime, 9.0f, 0.05f);
    EXPECT_NEAR(made.inTime * 25.0f, std::round(made.inTime * 25.0f), 1e-3f) << "on frames";
    EXPECT_EQ(app.selectedScene, 1);
    EXPECT_EQ(app.workAreaIn, made.inTime);
    EXPECT_FALSE(app.sceneDrawArmed);
    EXPECT_EQ(app.renamingScene, 1);

    ui.Frames(3, draw);
    EXPECT_FALSE(app.sceneNameEditFocus) << "the field took the keyboard focus";
    EXPECT_TRUE(ImGui::IsAnyItemActive());
    ui.TypeText("Hall");
    ui.Frame(draw);
    ui.PressKey(ImGuiKey_Enter, draw);
    EXPECT_EQ(std::string(project.scenes[1].name.view()), "Hall");
    EXPECT_EQ(app.renamingScene, -1);
    EXPECT_EQ(app.sceneRecipeTarget, 1);
    ui.Frames(2, draw);
    ImGuiWindow* popup = TopPopup();
    ASSERT_NE(popup, nullptr) << "\"##sceneRecipe\" opened";
    EXPECT_NEAR(popup->Pos.x, TimelineTimeToX(app, Area(), project.scenes[1].inTime), 1.0f) << "under the left edge";
    EXPECT_NEAR(popup->Pos.y, Lay().sceneTop + Lay().sceneHeight + 2.0f, 1.0f);

    ui.PressKey(ImGuiKey_Escape, draw);
    ui.Frame(draw);
    EXPECT_EQ(TopPopup(), nullptr);
    EXPECT_EQ(app.sceneRecipeTarget, -1);
}

TEST_F(SceneLaneTest, ARightClickOnEmptyLaneOpensTheMenuForTheSelectedScene) {
    AddScene("A", 2.0f, 6.0f);
    AddScene("B", 10.0f, 14.0f);
    Select(1);
    ui.Frame(draw);
    ui.Click(OnLane(8.0f), draw, 1);
    ASSERT_NE(TopPopup(), nullptr) << "\"##sceneCtx\" opened";
    EXPECT_EQ(app.selectedScene, 1) << "the menu acts on the scene already selected";
    EXPECT_EQ(app.workAreaIn, 10.0f);

    ui.PressKey(ImGuiKey_Escape, draw);
    ui.Click(OnLane(3.0f), draw, 1);
    EXPECT_EQ(app.selectedScene, 0) << "a right-click on a scene selects it first";
    EXPECT_EQ(app.workAreaIn, 2.0f);
    EXPECT_EQ(app.workAreaOut, 6.0f);
}

TEST_F(SceneLaneTest, DraggingTheInMarkerMovesTheLinkedScene) {
    AddScene("A", 10.0f, 20.0f);
    Select(0);
    ui.Frame(draw);
    const float rulerY = std::floor(Lay().rulerTop + 12.0f);
    ui.Drag(0, ImVec2(XOf(10.0f), rulerY), ImVec2(XOf(12.0f), rulerY), 3, draw);
    EXPECT_NEAR(project.scenes[0].inTime, 12.0f, 0.05f);
    EXPECT_EQ(project.scenes[0].inTime, app.workAreaIn);
    EXPECT_EQ(project.scenes[0].outTime, 20.0f);
    EXPECT_FALSE(SceneEdgeDragRunning());
}

TEST_F(SceneLaneTest, ARemovalChosenInThePopupIsTakenOnTheNextFrameWithTheCacheInStep) {
    AddScene("A", 10.0f, 20.0f);
    const int32_t fill = AddSceneFillEvent(project, 0);
    const int32_t bed = AddSceneBedEvent(project, 0);
    for (const int32_t e : {fill, bed}) {
        LayerResult layer = editing_test::MakeLayer(e, 10.0f);
        RenderBlock block;
        block.eventIndex = e;
        block.resultIndex = static_cast<int32_t>(project.results.size());
        block.resultKey = static_cast<uint32_t>(layer.id);
        block.samplesL.Assign(64, 0.1f);
        block.samplesR.Assign(64, 0.1f);
        block.sampleCount = 64;
        engine.blocks.push_back(std::move(block));
        engine.blockFadeIns.push_back(0.0f);
        engine.blockFadeOuts.push_back(0.0f);
        project.results.push_back(std::move(layer));
    }
    engine.blockCount.store(2);
    ASSERT_TRUE(CheckRenderCacheIntegrity(engine, project));
    app.sceneRecipeTarget = 0;
    ui.Frames(2, draw);
    ImGuiWindow* popup = TopPopup();
    ASSERT_NE(popup, nullptr);
    const ImVec2 remove = FirstBackgroundRemoveButton(*popup);
    ui.Click(remove, draw);
    EXPECT_EQ(app.pendingBackgroundRemoval, fill);
    EXPECT_EQ(project.events.size(), 2u) << "not in the popup's frame";
    ui.Frame(draw);
    EXPECT_EQ(TopPopup(), nullptr) << "a choice closes the popup";

    app.busyJob.busy.store(true);  // the cache rebuild waits; the cache is checked as the removal left it
    RunJobRequests(app, project);
    ASSERT_EQ(project.events.size(), 1u);
    EXPECT_EQ(project.events[0].shape, kKindBed);
    EXPECT_EQ(project.events[0].sceneLink, 0);
    ASSERT_EQ(engine.blocks.size(), 1u);
    EXPECT_EQ(engine.blocks[0].eventIndex, 0);
    EXPECT_TRUE(CheckRenderCacheIntegrity(engine, project));
}

TEST_F(SceneLaneTest, FocusZoomsToTheSelectedSceneAndStepsKeepTheViewFromBeforeTheFirstZoom) {
    AddScene("A", 2.0f, 6.0f);
    AddScene("B", 10.0f, 14.0f);
    AddScene("C", 20.0f, 24.0f);
    ui.Click(OnLane(4.0f), draw);
    EXPECT_EQ(app.selectedScene, 0);
    EXPECT_EQ(app.viewDuration, 30.0f) << "selecting does not zoom";
    ui.Click(OnLane(4.0f), draw);
    EXPECT_EQ(app.viewStart, 2.0f);
    EXPECT_EQ(app.viewDuration, 4.0f);
    ui.Frame(draw);
    const ImVec2 next(std::floor(Lay().trackRight - 10.0f), OnLane(0.0f).y);
    ui.Click(next, draw);
    EXPECT_EQ(app.selectedScene, 1) << "\"##scNext\"";
    EXPECT_EQ(app.viewStart, 10.0f);
    EXPECT_EQ(app.viewDuration, 4.0f);
    EXPECT_EQ(app.sceneFocusSavedStart, 0.0f);
    ui.Click(OnLane(12.0f), draw);
    EXPECT_EQ(app.viewStart, 0.0f) << "leaving the focus returns to the view before the first zoom";
    EXPECT_EQ(app.viewDuration, 30.0f);
    EXPECT_EQ(app.sceneFocusSavedStart, -1.0f);
}

TEST_F(SceneLaneTest, TheHintFadesInOverTheArmedEmptyLane) {
    app.sceneDrawArmed = true;
    ui.MoveMouse(OnLane(15.0f));
    ui.Frames(16, draw);  // 0.25 s at the harness's 60 frames a second
    EXPECT_EQ(SceneLaneHintValue(), 1.0f);
    app.sceneDrawArmed = false;
    ui.Frames(16, draw);
    EXPECT_EQ(SceneLaneHintValue(), 0.0f);
}

TEST_F(SceneLaneTest, APressNearTheSelectedScenesEdgeInTheTrackRegionDragsThatEdge) {
    AddScene("A", 10.0f, 20.0f);
    AddScene("B", 25.0f, 30.0f);
    Select(0);
    ui.Frame(draw);
    const float y = std::floor(Lay().trackRegionTop + 20.0f);
    ui.MoveMouse(ImVec2(XOf(20.0f) + 3.0f, y));
    ui.Frame(draw);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
    ui.Drag(0, ImVec2(XOf(20.0f) + 3.0f, y), ImVec2(XOf(24.9f), y), 4, draw);
    EXPECT_EQ(project.scenes[0].outTime, 25.0f) << "snapped to B's in edge";
    EXPECT_EQ(app.workAreaOut, 25.0f);
    EXPECT_FALSE(SceneEdgeDragRunning());
}

TEST_F(SceneLaneTest, SoundFilesDraggedOverASceneMakeItTheDropTargetUntilTheDragEnds) {
    AddScene("A", 2.0f, 6.0f);
    AddScene("B", 10.0f, 14.0f);
    ui.Frame(draw);
    // The drag-over fields as the window's drop target fills them; SDL gives the point only at the drop.
    app.dragHasAudio = true;
    app.dropPointX = XOf(12.0f);
    app.dropPointY = OnLane(12.0f).y;
    ui.Frame(draw);
    EXPECT_EQ(app.sceneDropTarget, 1);
    app.dropPointX = XOf(8.0f);
    ui.Frame(draw);
    EXPECT_EQ(app.sceneDropTarget, -1) << "between scenes";
    app.dropPointX = XOf(3.0f);
    ui.Frame(draw);
    EXPECT_EQ(app.sceneDropTarget, 0);
    app.dragHasAudio = false;
    ui.Frame(draw);
    EXPECT_EQ(app.sceneDropTarget, -1) << "reset in a frame without a drag";
}

TEST_F(SceneLaneTest, AClickOnTheLaneJustInsideTheEdgeGrabActsOnTheBlockAndLeavesTheEdge) {
    AddScene("A", 10.0f, 20.0f);
    Select(0);
    ui.Frame(draw);
    // The out edge half a point past a whole point, the press 5.5 points inside it: outside the lane's
    // 5-point grab, inside the panel's 6.
    const float xo = std::floor(TimelineTimeToX(app, Area(), 20.0f)) + 0.5f;
    const float out = TimelineXToTime(app, Area(), xo);
    project.scenes[0].outTime = out;
    app.workAreaOut = out;
    ui.Click(ImVec2(xo - 5.5f, OnLane(15.0f).y), draw);
    EXPECT_EQ(project.scenes[0].outTime, out);
    EXPECT_FALSE(SceneEdgeDragRunning());
    EXPECT_NE(TopPopup(), nullptr) << "the menu glyph's zone opened the scene menu";
}

// The scene menu's Delete Scene removes the scene's backgrounds in the middle of a frame holding the project,
// after the frame took its views of the events and before the event lane draws: the lane draws the list as it
// is after the removal, with no body or label of the background that is gone.
TEST_F(SceneLaneTest, DeletingASceneWithItsBackgroundLeavesTheEventLaneDrawingTheEventsThatRemain) {
    AddScene("A", 10.0f, 20.0f);
    const int32_t spot = AddEvent(project, 4.0f, kKindSpot, 1.0f);
    project.events[static_cast<size_t>(spot)].keywords.Set("alpha");
    const int32_t fill = AddSceneFillEvent(project, 0);
    ASSERT_GT(fill, spot);
    project.events[static_cast<size_t>(fill)].keywords.Set("bravo");
    ui.Frame(draw);
    ui.Click(OnLane(15.0f), draw, 1);
    ASSERT_EQ(app.selectedScene, 0);
    ASSERT_TRUE(timeline_panel_test::ClickMenuItem(ui, draw, "Delete Scene"));
    ASSERT_EQ(project.scenes.size(), 0u);
    ASSERT_EQ(project.events.size(), 1u);

    const EventLaneFrameInfo& lane = EventLaneOfLastFrame();
    EXPECT_TRUE(lane.projectHeld);
    EXPECT_EQ(lane.events, 1);
    EXPECT_EQ(lane.bodies, 1);
    EXPECT_EQ(lane.names, 1);
}

// The background popup lists the scene's backgrounds as the last frame holding the project took them. A job
// that holds the project may renumber the events meanwhile (as a bounce does): a remove chosen in a frame
// without the mutex would name whichever event now has the listed index. It is taken only in frames that
// hold the project, so no other event is ever removed.
TEST_F(SceneLaneTest, ABackgroundRemoveClickedWhileAJobRenumbersTheEventsRemovesNoOtherEvent) {
    AddScene("A", 10.0f, 20.0f);
    AddEvent(project, 2.0f, kKindSpot, 1.0f);
    const int32_t fill = AddSceneFillEvent(project, 0);
    const int32_t bed = AddSceneBedEvent(project, 0);
    ASSERT_EQ(fill, 1);
    ASSERT_EQ(bed, 2);
    app.sceneRecipeTarget = 0;
    ui.Frames(2, draw);
    ImGuiWindow* popup = TopPopup();
    ASSERT_NE(popup, nullptr);
    const ImVec2 remove = FirstBackgroundRemoveButton(*popup);  // the fill's
    {
        // The job removes the first event: the fill is now event 0 and the bed event 1.
        ProjectMutexJob job(project, [this](int32_t round) {
            if (round == 0) RemoveEvents(project, {0});
        });
        ui.Click(remove, draw);
        job.Stop();
    }
    ui.Frame(draw);
    app.busyJob.busy.store(true);  // the cache rebuild waits
    RunJobRequests(app, project);
    bool bedKept = false;
    for (const Event& e : project.events) bedKept = bedKept || e.shape == kKindBed;
    EXPECT_TRUE(bedKept) << "the bed, which was not clicked, is still there";
    EXPECT_EQ(project.events.size(), 2u) << "only a frame holding the project takes a removal";
}
