// Every test of the window suite starts from the state a new process has. The program's state is
// process-wide and outlives the window between the tests of one process, so a test that left the Trace tab
// showing with a read result, a video path or a selection would change what the next one draws: the
// suite passes in any order only when each test starts from the same state. A listener puts back, before
// each test, what tests change: the program's own New Project reset (project, engine, picture-read
// result, selection, view, editor modes), and the panel, video and drop state around it.

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "model/ProjectSession.h"

namespace {

void StartFromAFreshSession() {
    NewProject();
    AppState& app = GetAppState();
    app.sidePanelTab = kTabEvents;
    app.videoUnloadRequested = false;
    app.videoPath.clear();
    app.droppedVideoPath.clear();
    app.pendingVideoPath.clear();
    app.pendingProjectPath.clear();
    app.pendingOpenPath.clear();
    app.droppedFolders.clear();
    app.droppedAudioFiles.clear();
    app.eventLaneExpanded = false;
    app.timelineLaneVisibility = {true, true, true};
    app.groupVisible = {true, true, true};
    app.collapsedGroups.clear();
    app.showAbout = false;
    app.pendingCommand.store(0);
    // New Project says so in the footer; a new process shows nothing there.
    app.toastText.clear();
    app.toastTimer = 0.0f;
}

class FreshWindowState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& /*test*/) override { StartFromAFreshSession(); }
};

// Installed while the program loads, before any test runs; GoogleTest owns the listener.
[[maybe_unused]] const bool gInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshWindowState);
    return true;
}();

}  // namespace
