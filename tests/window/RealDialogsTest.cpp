#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/Dialogs.h"
#include "support/TempDir.h"
#include "window/ProgramRunner.h"

namespace {

// Waits for zenity's window titled `title`, gives it the keyboard and sends it `keys` (xdotool commands
// after the window is found).
int AnswerDialog(const std::string& title, const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"xdotool", "search", "--sync", "--name", "^" + title + "$", "windowfocus",
                                     "--sync", "%1", "sleep", "0.5"};
    args.insert(args.end(), keys.begin(), keys.end());
    return RunTool(args);
}

}  // namespace

// The real zenity: a name typed into the Save dialog comes back with the extension added; Escape cancels.
TEST(RealDialogs, TheSaveDialogReturnsTheTypedNameWithItsExtensionAndEscapeCancels) {
    SetDialogParentWindow(0);
    setenv("NO_AT_BRIDGE", "1", 1);
    TempDir dir;
    const std::string typed = dir.path() + "/My Film";
    auto saved = std::async(std::launch::async, [] { return SaveFileDialog("Save Quorvane Project", "qvproj"); });
    EXPECT_EQ(AnswerDialog("Save Quorvane Project", {"key", "ctrl+a", "type", "--delay", "20", typed}), 0);
    EXPECT_EQ(RunTool({"xdotool", "sleep", "0.3", "key", "Return"}), 0);
    EXPECT_EQ(saved.get(), typed + ".qvproj");

    auto cancelled = std::async(std::launch::async, [] { return SaveFileDialog("Save Quorvane Project", "qvproj"); });
    EXPECT_EQ(AnswerDialog("Save Quorvane Project", {"key", "Escape"}), 0);
    EXPECT_EQ(cancelled.get(), "");
}
