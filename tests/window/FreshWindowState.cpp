// Every test of the window suite starts from the state a new process has. The program's state is
// process-wide and outlives the window between the tests of one process, so a test that left the Trace tab
// showing with a read result, a video path or a selection would change what the next one draws: the
// suite passes in any order only when each test starts from the same state. A listener puts back, before
// each test, what tests change: the program's own New Project reset (project, engine, picture-read
// result, selection, view, editor modes), and the panel, video and drop state around it, the cards and
// popups a test may have left open, the scroll requests, the Trace tab's recipe, the preferences tests
// change and the preferences file a started window writes, and the recipes and chains a test wrote into
// the documents folder (a new process has none of these files: with-home gives it an empty home folder).
// The X server outlives the tests too: a test that ends with a key held down there (xdotool sent the
// release to a window that had gone) would have its repeats reach every window after it, so each test is
// checked for that at its end, and fails naming the keys.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/Prefs.h"
#include "model/ProjectSession.h"
#include "presets/PresetRecords.h"
#include "ui/panels/TraceTabState.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>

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
    app.toastDetails.clear();
    app.toastDetailsTitle.clear();

    // Cards, popups and edits in progress.
    app.showLauncher = false;
    app.unsavedCardOpen = 0;
    app.quitPending = false;
    app.quitRequested = false;
    app.librarySaveCardOpen = false;
    app.libraryRenameActive = false;
    app.libraryRenameIndex = -1;
    app.librarySelection.clear();
    app.librarySelectionAnchor = -1;
    app.libraryExpanded.clear();
    app.groupRenameActive = false;
    app.waveformContextOpen = false;
    app.waveformContextPending = false;
    app.sceneRenameActive = false;
    app.sceneNameEditing = false;

    // Scroll requests, soloing, auditioning and drags.
    app.scrollToSelection = false;
    app.scrollListToLayer = -1;
    app.lastSoloLayer = -1;
    app.auditionLayerIndex = -1;
    app.dropAltHeld = false;
    app.dragAltHeld = false;
    app.dragHasFolder = false;
    app.dragHasAudio = false;
    app.dragHasVideo = false;

    // The Trace tab: its recipe and the suggestion slice (the read result and suggestions go with New
    // Project).
    GetTraceTabRecipe() = TraceTabRecipe{};
    app.suggestionSliceLevel = 0.5f;
    app.suggestionKeepAbove = true;

    // Preferences tests change, at their defaults; the file a window wrote would be read by the next start.
    app.fontSizeAuto = true;
    app.boldFonts = true;
    app.showSpectralHeatmap = false;
    app.showSpectralDetail = false;
    app.showAdvancedInspector = false;
    app.exportFormatAAF = true;
    app.exportFormatWAV = true;
    app.exportAAFMarkers = false;
    app.exportWavMixdown = true;
    app.exportWavStems = false;
    app.exportWavTracks = false;
    app.exportWavClips = false;
    app.exportWavLayout = 0;
    app.recentProjects.clear();
    app.updateAvailable.store(false);
    app.updateInfo.reset();
    app.dismissedUpdateVersion.clear();
    // A save a window handed to the preferences' writer lands before the file goes.
    FlushPrefsWrites();
    const std::string prefs = PrefsPath();
    if (!prefs.empty()) {
        std::error_code ignored;
        std::filesystem::remove(prefs, ignored);
    }

    // Recipes and chains a test saved would be loaded by the next start's first frame. Only a home folder
    // under the temporary folder (with-home's) is emptied: never a user's own.
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    const char* home = std::getenv("HOME");
    const std::string documents = GetDocumentsDir();
    if (!error && home != nullptr && !documents.empty() &&
        std::string(home).starts_with(temporary.string() + "/") && documents.starts_with(std::string(home) + "/")) {
        for (const char* folder : {"/Recipes", "/Chains"}) {
            std::error_code ignored;
            std::filesystem::remove_all(documents + folder, ignored);
        }
    }
    RecipeList().clear();
    ChainList().clear();
}

// The key codes the test's X server holds down; none on the caller's own display (QV_TEST_DISPLAY=1),
// where the person watching may hold keys.
std::vector<int> HeldKeys() {
    std::vector<int> held;
    const char* callers = std::getenv("QV_TEST_DISPLAY");
    if (callers != nullptr && std::string(callers) == "1") return held;
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return held;
    char keys[32] = {};
    XQueryKeymap(x, keys);
    XCloseDisplay(x);
    for (int code = 0; code < 256; ++code) {
        if ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1) held.push_back(code);
    }
    return held;
}

class FreshWindowState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& /*test*/) override { StartFromAFreshSession(); }
    // Recorded as a failure of the test that is ending.
    void OnTestEnd(const ::testing::TestInfo& test) override {
        const std::vector<int> held = HeldKeys();
        if (held.empty()) return;
        std::string codes;
        for (int code : held) codes += (codes.empty() ? "" : ", ") + std::to_string(code);
        ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                      << " ended with keys held down in the X server (key codes " << codes << ")";
    }
};

// Installed while the program loads, before any test runs; GoogleTest owns the listener.
[[maybe_unused]] const bool gInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshWindowState);
    return true;
}();

}  // namespace
