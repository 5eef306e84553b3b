// The Library tab's Add Folder on the running window, with the program's own folder picker: a zenity of
// the test's, first on the PATH, writes down the arguments it was started with and answers with a folder.
// The picker must open in a folder (not on GTK's "Recent", where a typed path leaves OK greyed): the
// documents folder at first, then the folder chosen last.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "library/LibraryManager.h"
#include "model/AppFolders.h"
#include "model/ProjectSession.h"
#include "platform/Dialogs.h"
#include "support/TempDir.h"
#include "ui/panels/LibraryTab.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"
#include "window/WindowInput.h"

namespace {

// The "--filename=" arguments of zenity's run `run` (from 1).
std::vector<std::string> StartArguments(const TempDir& dir, int run) {
    std::vector<std::string> found;
    std::ifstream in(dir / ("args" + std::to_string(run) + ".txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("--filename=", 0) == 0) found.push_back(line);
    }
    return found;
}

class AddFolderDialogWindow : public ProgramInProcess {
protected:
    void TearDown() override {
        RecordLibraryTabFrames(nullptr);
        if (!savedPath.empty()) setenv("PATH", savedPath.c_str(), 1);
        ProgramInProcess::TearDown();
    }
    std::string savedPath;
};

}  // namespace

TEST_F(AddFolderDialogWindow, AddFolderOpensInTheDocumentsFolderThenInTheFolderChosenLast) {
    AppState& app = GetAppState();
    ASSERT_EQ(app.pickFolderHook, &PickFolderDialog) << "the program's own picker";
    app.showLauncher = false;
    const std::string documents = GetDocumentsDir();
    ASSERT_FALSE(documents.empty());
    std::filesystem::create_directories(documents);

    TempDir dir;
    const std::string first = dir / "Door Takes";
    const std::string second = dir / "Wind Takes";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    // Run n writes its arguments to args<n>.txt and answers with the folder of line n of answers.txt.
    dir.Write("answers.txt", first + "\n" + second + "\n");
    dir.Write("bin/zenity",
              "#!/bin/sh\nd='" + dir.path() +
                  "'\nn=0; [ -f \"$d/runs\" ] && read -r n < \"$d/runs\"\nn=$((n + 1)); echo \"$n\" > \"$d/runs\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args$n.txt\"\n"
                  "sed -n \"${n}p\" \"$d/answers.txt\"\n",
              true);
    const char* path = getenv("PATH");
    savedPath = path ? path : "/usr/bin:/bin";
    setenv("PATH", (dir / "bin" + ":" + savedPath).c_str(), 1);

    LibraryPanelFrame frame;
    RecordLibraryTabFrames(&frame);
    app.sidePanelTab = kTabLibrary;
    const std::string addFolder = "\xEF\x99\x9E Add Folder##libscan";
    ASSERT_TRUE(TurnFramesUntil([&] { return frame.Item(addFolder) != nullptr; }));

    LibraryManager& manager = GetLibraryManager();
    const std::vector<std::string> chosen = {first, second};
    for (int run = 1; run <= 2; ++run) {
        ClickWindowAt(frame.Item(addFolder)->GetCenter());
        ASSERT_TRUE(TurnFramesUntil([&] { return std::filesystem::exists(dir / ("args" + std::to_string(run) + ".txt")); }))
            << "the picker never ran";
        // The folder's scan (it holds no sound) ends before the next click.
        ASSERT_TRUE(TurnFramesUntil([&] { return manager.scanning.load() == 0; }));
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
        const std::vector<std::string> start = StartArguments(dir, run);
        ASSERT_EQ(start.size(), 1u) << "run " << run << " got no start folder";
        // No test of this suite picks a folder before: the first pick starts in the documents folder.
        const std::string expected = run == 1 ? documents : chosen[static_cast<size_t>(run - 2)];
        EXPECT_EQ(start[0], "--filename=" + expected + "/") << "run " << run;
    }
}
