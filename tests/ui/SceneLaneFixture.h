/*
 * Gives scene lane tests a known project and view, helpers that add and select scenes, and
 * conversions from times to screen points. SetUp resets the shared state and draws one frame,
 * because the point helpers read the layout of the last frame drawn. A test that changes the state
 * draws again before it relies on what is on screen.
 */
#pragma once
// The scene lane's tests: the timeline panel drawn in headless frames, starting from a project of 60 s at
// 25 fps with no scene selected, no drag, rename or popup of the lane under way and the view at 0-30 s.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "model/EditingFixtures.h"
#include "model/Project.h"
#include "support/ImGuiHarness.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelinePanel.h"
#include "ui/timeline/TimelineViewState.h"

class SceneLaneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        ui.Frame(draw);
    }
    void TearDown() override {
        // Tests may set this flag to hold jobs back, and Reset() does not clear it.
        app.busyJob.busy.store(false);
        Reset();
    }
    void Reset() {
        editing_test::ResetEditingState();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        app.isPlaying = false;
        app.sceneDrawArmed = false;
        app.selectedScene = -1;
        app.renamingScene = -1;
        app.sceneNameEditing = false;
        app.sceneNameEditFocus = false;
        app.sceneRenameThenBackground = false;
        app.sceneRecipeTarget = -1;
        // -1 means that no view is saved; 0 can't serve, being a valid start.
        app.sceneFocusSavedStart = app.sceneFocusSavedLength = -1.0f;
        app.workAreaIn = app.workAreaOut = -1.0f;
        app.workAreaDrag = 0;
        app.pendingBackgroundRemoval = -1;
        app.sidePanelTab = kTabEvents;
        app.eventLaneExpanded = false;
        app.timelineLaneMode = 0;
        app.drawMode = false;
        app.sceneNameBuffer.Clear();
    }
    void AddScene(const char* name, float in, float out) {
        Scene s;
        s.name.Set(name);
        s.inTime = in;
        s.outTime = out;
        // Appended as given, with no sorting or overlap check, so a scene's index is the order of
        // adding.
        project.scenes.push_back(s);
    }
    // The scene selected, the work area on it.
    void Select(int32_t scene) {
        // Sets the fields directly, without a click, so the view does not zoom. The index must
        // name an existing scene.
        app.selectedScene = scene;
        app.workAreaIn = project.scenes[static_cast<std::size_t>(scene)].inTime;
        app.workAreaOut = project.scenes[static_cast<std::size_t>(scene)].outTime;
    }

    const TimelineLayout& Lay() const { return TimelineLayoutOfLastFrame(); }
    TimelineTrackArea Area() const { return TimelineTrackArea{Lay().trackLeft, Lay().trackWidth}; }
    // Floored because the toolkit floors pointer positions to whole points, so the point used here
    // is the one the panel sees.
    float XOf(float t) const { return std::floor(TimelineTimeToX(app, Area(), t)); }
    ImVec2 OnLane(float t) const { return ImVec2(XOf(t), std::floor(Lay().sceneTop + Lay().sceneHeight * 0.5f)); }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    ImGuiHarness ui{timeline_panel_test::kDisplay};
    UILayout layout = timeline_panel_test::LayoutFor(timeline_panel_test::kDisplay);
    ImGuiHarness::DrawFn draw = [this] { timeline_panel_test::DrawPanel(layout); };
};
