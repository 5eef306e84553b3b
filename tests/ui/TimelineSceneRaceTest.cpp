// Scene edits while a job holds the project mutex and copies the project, as a build taking its copy
// does (or rewrites the events, as a build writing them back does): an edge drag and an In-marker drag
// in the timeline, the lane's inline rename, and the keyboard commands that add a scene or enter draw
// mode. None of them lands while the job holds the mutex (every copy the job takes sees the scenes as they
// were); each lands once the job lets go.

#include "tests/ui/SceneLaneFixture.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/MainWindowLayout.h"
#include "model/EditingFixtures.h"
#include "model/Event.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "support/ImGuiHarness.h"
#include "support/ProjectMutexJob.h"
#include "ui/timeline/SceneState.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

using timeline_panel_test::DrawPanel;
using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

bool SameScenes(const std::vector<Scene>& a, const std::vector<Scene>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].inTime != b[i].inTime || a[i].outTime != b[i].outTime || a[i].name.view() != b[i].name.view()) {
            return false;
        }
    }
    return true;
}

// What the copying job saw: the scenes of its first copy, and how many later copies differed from them.
struct CopiesSeen {
    Project copy;
    std::vector<Scene> first;
    int32_t changed = 0;
};

class TimelineSceneRaceTest : public SceneLaneFixture {
protected:
    // A job that copies the project's document, scenes included, in every round.
    ProjectMutexJob::Work CopyingWork(CopiesSeen& seen) {
        return [this, &seen](int32_t round) {
            CopyProjectDocument(project, seen.copy);
            if (round == 0) {
                seen.first = seen.copy.scenes;
            } else if (!SameScenes(seen.copy.scenes, seen.first)) {
                ++seen.changed;
            }
        };
    }
};

TEST_F(TimelineSceneRaceTest, AnEdgeDragWhileAJobCopiesTheProjectMovesTheEdgeOnlyOnceTheJobLetsGo) {
    // Released while the job holds the mutex, and released after it let go in mid-drag.
    for (const bool releaseWhileHeld : {true, false}) {
        SCOPED_TRACE(releaseWhileHeld ? "released while held" : "released after the job");
        Reset();
        project.scenes.clear();
        AddScene("A", 10.0f, 20.0f);
        AddScene("B", 25.0f, 30.0f);
        Select(0);
        ui.Frame(draw);
        const std::size_t undoBefore = GetUndoHistory().undoStack.size();
        CopiesSeen seen;
        {
            ProjectMutexJob job(project, CopyingWork(seen));
            ui.MoveMouse(OnLane(20.0f));
            ui.Frame(draw);
            ui.SetMouseButton(0, true);
            ui.Frame(draw);
            EXPECT_TRUE(SceneEdgeDragRunning());
            for (int step = 1; step <= 4; ++step) {
                ui.MoveMouse(OnLane(20.0f - 1.0f * static_cast<float>(step)));
                ui.Frame(draw);
            }
            if (releaseWhileHeld) {
                ui.SetMouseButton(0, false);
                ui.Frame(draw);
                EXPECT_TRUE(SceneEdgeDragRunning()) << "the release waits for a frame holding the project";
            }
            EXPECT_EQ(project.scenes[0].outTime, 20.0f);
            EXPECT_EQ(app.workAreaOut, 20.0f);
            EXPECT_EQ(GetUndoHistory().undoStack.size(), undoBefore) << "no undo step before the change";
        }
        EXPECT_EQ(seen.changed, 0) << "no copy the job took saw the scene move";
        ui.Frame(draw);
        EXPECT_NEAR(project.scenes[0].outTime, 16.0f, 0.1f) << "the edge lands where the pointer was";
        EXPECT_EQ(app.workAreaOut, project.scenes[0].outTime);
        EXPECT_EQ(project.scenes[1].inTime, 25.0f);
        EXPECT_EQ(GetUndoHistory().undoStack.size(), undoBefore + 1);
        EXPECT_EQ(SceneEdgeDragRunning(), !releaseWhileHeld);
        if (!releaseWhileHeld) {
            ui.MoveMouse(OnLane(14.0f));
            ui.Frame(draw);
            ui.SetMouseButton(0, false);
            ui.Frame(draw);
            EXPECT_NEAR(project.scenes[0].outTime, 14.0f, 0.1f);
            EXPECT_FALSE(SceneEdgeDragRunning());
            EXPECT_EQ(GetUndoHistory().undoStack.size(), undoBefore + 1) << "one undo step for the drag";
        }
    }
}

TEST_F(TimelineSceneRaceTest, AnInMarkerDragWhileAJobCopiesTheProjectCarriesTheSceneOnceTheJobLetsGo) {
    AddScene("A", 10.0f, 20.0f);
    Select(0);
    ui.Frame(draw);
    const float rulerY = std::floor(Lay().rulerTop + 12.0f);
    CopiesSeen seen;
    {
        ProjectMutexJob job(project, CopyingWork(seen));
        ui.Drag(0, ImVec2(XOf(10.0f), rulerY), ImVec2(XOf(12.0f), rulerY), 3, draw);
        EXPECT_NEAR(app.workAreaIn, 12.0f, 0.05f) << "the work area follows the pointer";
        EXPECT_EQ(project.scenes[0].inTime, 10.0f) << "the scene waits";
        EXPECT_NE(app.workAreaDrag, 0) << "the release waits for a frame holding the project";
    }
    EXPECT_EQ(seen.changed, 0);
    ui.Frame(draw);
    EXPECT_EQ(project.scenes[0].inTime, app.workAreaIn);
    EXPECT_EQ(project.scenes[0].outTime, 20.0f);
    EXPECT_EQ(app.workAreaDrag, 0);
}

TEST_F(TimelineSceneRaceTest, ARenameEndedWhileAJobCopiesTheProjectTakesTheNewNameOnceTheJobLetsGo) {
    AddScene("A", 10.0f, 20.0f);
    ui.Frame(draw);
    StartSceneRename(app, project, 0, false);
    ui.Frames(3, draw);
    ASSERT_TRUE(ImGui::IsAnyItemActive()) << "the field took the keyboard focus";
    CopiesSeen seen;
    {
        ProjectMutexJob job(project, CopyingWork(seen));
        ui.TypeText("Hall");
        ui.Frame(draw);
        ui.PressKey(ImGuiKey_Enter, draw);
        ui.Frames(2, draw);
        EXPECT_EQ(std::string(project.scenes[0].name.view()), "A");
        EXPECT_EQ(app.renamingScene, 0) << "the rename ends in a frame holding the project";
    }
    EXPECT_EQ(seen.changed, 0);
    ui.Frame(draw);
    EXPECT_EQ(std::string(project.scenes[0].name.view()), "Hall");
    EXPECT_EQ(app.renamingScene, -1);
}

TEST_F(TimelineSceneRaceTest, TheSaveSceneCommandWaitsForTheJobToLetGo) {
    AddScene("A", 30.0f, 40.0f);
    app.workAreaIn = 5.0f;
    app.workAreaOut = 9.0f;
    CopiesSeen seen;
    ProjectMutexJob job(project, CopyingWork(seen));
    job.LetGoAfter(400);
    ExecuteCommand(27);  // S: the work area as a new scene
    job.Join();
    EXPECT_GE(job.Rounds(), 400);
    EXPECT_EQ(seen.changed, 0) << "no copy the job took saw the new scene";
    ASSERT_EQ(project.scenes.size(), 2u);
    EXPECT_EQ(project.scenes[0].inTime, 5.0f) << "sorted by in time";
    EXPECT_EQ(app.selectedScene, 0);
    EXPECT_EQ(app.renamingScene, 0);
}

TEST_F(TimelineSceneRaceTest, TheDrawModeCommandReadsTheEventsAsTheJobLeftThem) {
    Event fill;
    fill.shape = kKindFill;
    fill.time = 4.0f;
    fill.duration = 2.0f;
    project.events.push_back(fill);
    app.selectedEvents = {0};
    app.primaryEventIndex = 0;
    // A job writing the event back round after round, its storage moving, as a build's write-back does.
    ProjectMutexJob job(project, [this](int32_t round) {
        Event built = std::as_const(project.events)[0];
        built.time = 8.0f + 0.01f * static_cast<float>(round % 50);
        built.duration = 3.0f;
        built.pinnedFiles.assign(2, std::string(40 + static_cast<std::size_t>(round % 9), 'p'));
        std::vector<Event> events{built};
        project.events.swap(events);
    });
    job.LetGoAfter(400);
    ExecuteCommand(11);  // D
    job.Join();
    EXPECT_TRUE(app.drawMode);
    EXPECT_EQ(app.drawModeExtentStart, project.events[0].time - project.events[0].syncOffset);
    EXPECT_EQ(app.drawModeExtentEnd, app.drawModeExtentStart + 3.0f);
}

}  // namespace
