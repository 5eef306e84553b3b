// The Library tab in the running program on a private X server (tests/with-display) with a private home:
// Add Folder clicked with the pointer (the folder hook answered by the test) scans a folder of generated
// sound files and shows its row; the save-palette card and the missing-sources card are drawn; the
// preferences file keeps the folder, a second start of the program brings the library back, and a folder
// dropped on the window while the tab is shown becomes a library through the tab. The
// screenshots are kept in the test output folder.
//
// Each start is a process of its own (the first frame's steps run once per process), both under one
// home folder made here and handed to the children.

#include <gtest/gtest.h>
#include <SDL.h>
#include <stb_image_write.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/Startup.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "library/ToneFiles.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "ui/panels/LibraryTab.h"
#include "window/FrameWaits.h"
#include "window/ProgramRunner.h"
#include "window/WindowInput.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPhase = "QV_LIBRARY_TAB_PHASE";
constexpr const char* kFolder = "QV_LIBRARY_TAB_FOLDER";
constexpr int kFileCount = 240;

std::string gPickedFolder;
std::string PickFolder() { return gPickedFolder; }

void ClickItem(const LibraryPanelFrame& frame, const std::string& label) {
    const ImRect* item = frame.Item(label);
    ASSERT_NE(item, nullptr) << label;
    ClickWindowAt(item->GetCenter());
}

void FirstStart(const std::string& folder) {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << exitCode;
    AppState& app = GetAppState();
    LibraryManager& manager = GetLibraryManager();
    ASSERT_TRUE(TurnFramesUntil([&] { return app.titleBarHeight > 0.0f; }));
    for (int i = 0; i < 5; ++i) RunMainLoopTurn();
    ASSERT_TRUE(manager.libraries.empty()) << "a fresh home has no library";

    LibraryPanelFrame frame;
    RecordLibraryTabFrames(&frame);
    app.sidePanelTab = kTabLibrary;
    app.showLauncher = false;
    gPickedFolder = folder;
    app.pickFolderHook = PickFolder;
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    EXPECT_TRUE(frame.emptyState);
    ScreenshotNextFrame("library-tab-empty.png");

    ClickItem(frame, "\xEF\x99\x9E Add Folder##libscan");
    ASSERT_TRUE(TurnFramesUntil([&] { return manager.scanning.load() != 0 || manager.libraries.size() == 1; }));
    if (manager.scanning.load() != 0) {
        EXPECT_TRUE(TurnFramesUntil([&] { return frame.scanCard; }));
        ScreenshotNextFrame("library-tab-scan-card.png");
    }
    ASSERT_TRUE(TurnFramesUntil([&] { return manager.scanning.load() == 0 && manager.libraries.size() == 1; }, 600.0));
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    ASSERT_EQ(frame.rows.size(), 1u);
    EXPECT_EQ(frame.rows[0].countText, std::to_string(kFileCount) + " files");
    float tallest = 0.0f;
    for (const float h : frame.rows[0].barHeights) tallest = std::max(tallest, h);
    EXPECT_FLOAT_EQ(tallest, 14.0f) << "the row's bars show the library's bands";
    EXPECT_TRUE(frame.HasText(std::to_string(kFileCount) + " files, 1 library"));
    ScreenshotNextFrame("library-tab-list.png");

    // The save-palette card over a project that uses three of the files, two without a recipe.
    Project& project = GetProject();
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events.resize(2);
        project.events[1].presetName.Set("Rain");
        project.results.resize(3);
        for (int i = 0; i < 3; ++i) {
            project.results[static_cast<size_t>(i)].filepath = manager.libraries[0].files[static_cast<size_t>(i)].path;
            project.results[static_cast<size_t>(i)].eventIdx = i == 2 ? 1 : 0;
        }
        project.hasResults = true;
    }
    RunMainLoopTurn();
    ClickItem(frame, "\xEF\x8E\xA5 Save Palette##libsave");
    ASSERT_TRUE(TurnFramesUntil([&] { return app.librarySaveCardOpen; }));
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    EXPECT_TRUE(frame.HasText("3 files selected"));
    ScreenshotNextFrame("library-tab-save-card.png");
    ClickItem(frame, "Cancel");
    EXPECT_FALSE(app.librarySaveCardOpen);

    // A missing source: a layer whose file was identified, then deleted.
    const std::string gone = folder + "/../Missing Door.wav";
    WriteTone(gone, 330.0);
    const FileRef ref = IdentifyFile(GetFileIdentityCache(), gone);
    fs::remove(gone);
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.results[0].filepath = gone;
        project.results[0].fileId = ref.id;
    }
    ASSERT_TRUE(TurnFramesUntil([&] { return !app.missingSources.empty(); }));
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    EXPECT_TRUE(frame.HasText("\xEF\x84\xA7  MISSING SOURCES (1)"));
    ScreenshotNextFrame("library-tab-missing.png");
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.results.clear();
        project.events.clear();
        project.hasResults = false;
    }
    RecordLibraryTabFrames(nullptr);
    app.projectDirty = false;
    ShutDown();

    std::ifstream prefs(PrefsPath());
    std::stringstream text;
    text << prefs.rdbuf();
    EXPECT_NE(text.str().find("libraryEx=" + folder + "|1|-1"), std::string::npos) << text.str();
}

void SecondStart(const std::string& folder) {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << exitCode;
    AppState& app = GetAppState();
    LibraryManager& manager = GetLibraryManager();
    LibraryPanelFrame frame;
    RecordLibraryTabFrames(&frame);
    ASSERT_TRUE(TurnFramesUntil([&] { return app.titleBarHeight > 0.0f; }));
    app.sidePanelTab = kTabLibrary;
    app.showLauncher = false;
    ASSERT_TRUE(TurnFramesUntil([&] { return manager.libraries.size() == 1 && frame.rows.size() == 1; }));
    for (int i = 0; i < 5; ++i) RunMainLoopTurn();
    EXPECT_EQ(manager.libraries[0].folder, folder);
    EXPECT_EQ(frame.rows[0].countText, std::to_string(kFileCount) + " files");
    EXPECT_EQ(manager.scanning.load(), 0) << "the library came from its index file, not a new scan";
    ScreenshotNextFrame("library-tab-after-restart.png");

    // A folder dropped on the window while the tab is shown is taken by the tab (not the shell's
    // hand-over, whose toast announces the folders it queues).
    const std::string dropped = folder + "/../Wind Takes";
    for (int i = 0; i < 4; ++i) WriteTone(dropped + "/wind_" + std::to_string(i) + ".wav", 150.0 + 90.0 * i);
    app.toastText.clear();
    PushDrop(SDL_DROPBEGIN, nullptr);
    PushDrop(SDL_DROPFILE, SDL_strdup(fs::weakly_canonical(dropped).c_str()));
    PushDrop(SDL_DROPCOMPLETE, nullptr);
    ASSERT_TRUE(TurnFramesUntil([&] { return manager.libraries.size() == 2 && manager.scanning.load() == 0; }, 300.0));
    EXPECT_EQ(app.toastText.find("Adding"), std::string::npos) << app.toastText;
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    EXPECT_EQ(frame.rows.size(), 2u);
    RecordLibraryTabFrames(nullptr);
    ShutDown();
}

// tests/with-display beside this source file, found from the build folder (the compiler is given
// sources relative to it).
std::string WithDisplayScript() {
    const fs::path source(__FILE__);
    const fs::path script = source.parent_path().parent_path() / "with-display";
    if (script.is_absolute()) return script.string();
    const fs::path buildDir = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    return fs::weakly_canonical(buildDir / script).string();
}

}  // namespace

TEST(LibraryTabWindow, AddFolderScansListsAndComesBackAfterARestart) {
    if (const char* phase = getenv(kPhase)) {
        const std::string folder = getenv(kFolder) ? getenv(kFolder) : "";
        if (std::string(phase) == "1") FirstStart(folder);
        if (std::string(phase) == "2") SecondStart(folder);
        return;
    }
    TempDir dir;
    const std::string folder = dir / "Rain Takes";
    for (int i = 0; i < kFileCount; ++i) {
        WriteTone(folder + "/rain_take_" + std::to_string(i) + ".wav", 90.0 + 37.0 * i, 2048 + 64 * (i % 9));
    }
    const std::string home = dir / "home";
    fs::create_directories(home);
    const std::string script = WithDisplayScript();
    ASSERT_TRUE(fs::exists(script)) << script;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char* phase : {"1", "2"}) {
        ChildProcess child = StartChild(
            {script, "env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
             self, "--gtest_filter=LibraryTabWindow.*"},
            {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"},  // the child runs this one test whatever shard runs it
            {std::string(kPhase) + "=" + phase, std::string(kFolder) + "=" + folder});
        ASSERT_GT(child.pid, 0);
        const std::string output = ReadAll(child.stdoutFd);
        const int code = WaitForExit(child.pid, 900);
        EXPECT_EQ(code, 0) << "phase " << phase << "\n" << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << "phase " << phase << "\n" << output;
        if (code != 0) break;
    }
}
