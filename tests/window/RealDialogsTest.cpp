#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "support/TempDir.h"
#include "window/ProgramRunner.h"

namespace {

// Gives zenity's window titled `title` the keyboard, waiting for it to appear.
int FocusDialog(const std::string& title, bool wait) {
    std::vector<std::string> args = {"xdotool", "search"};
    if (wait) args.emplace_back("--sync");
    args.emplace_back("--name");
    args.push_back("^" + title + "$");
    for (const char* arg : {"windowfocus", "--sync", "%1", "sleep", "0.5"}) args.emplace_back(arg);
    return RunTool(args);
}

// Sends `keys` (xdotool commands) to the window that has the keyboard, on a command line of their own.
// Chained after a window search they would be aimed at the dialog's window, and xdotool sends a key's
// release as an event to that window once it no longer has the focus: a key that closes the dialog on
// its press (Escape, Return) then stays held in the X server, repeating into every window of the
// tests after this one.
int SendKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"xdotool"};
    args.insert(args.end(), keys.begin(), keys.end());
    return RunTool(args);
}

// Waits for zenity's window titled `title`, gives it the keyboard and sends it `keys`. Under load the
// window can be found before it can take the focus: the whole step is tried again a few times.
int AnswerDialog(const std::string& title, const std::vector<std::string>& keys) {
    int status = 1;
    for (int attempt = 0; attempt < 4 && status != 0; ++attempt) {
        if (attempt > 0) RunTool({"xdotool", "sleep", "1"});
        status = FocusDialog(title, true);
        if (status == 0) status = SendKeys(keys);
    }
    return status;
}

// The dialog's answer. Under load a key can reach the dialog before it takes keys (or land in the name
// field's completion list), so the dialog is focused and `key` sent again every few seconds until it
// answers; a dialog that never does is closed, so the test fails instead of waiting for ever.
std::string AwaitAnswer(std::future<std::string>& answer, const std::string& title, const std::string& key) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (answer.wait_for(4s) == std::future_status::ready) return answer.get();
        if (FocusDialog(title, false) == 0) SendKeys({"key", key});
    }
    if (answer.wait_for(4s) != std::future_status::ready) {
        ADD_FAILURE() << "the dialog \"" << title << "\" never answered";
        RunTool({"xdotool", "search", "--name", "^" + title + "$", "windowkill", "%1"});
    }
    return answer.get();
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
    EXPECT_EQ(AwaitAnswer(saved, "Save Quorvane Project", "Return"), typed + ".qvproj");

    auto cancelled = std::async(std::launch::async, [] { return SaveFileDialog("Save Quorvane Project", "qvproj"); });
    EXPECT_EQ(AnswerDialog("Save Quorvane Project", {"key", "Escape"}), 0);
    EXPECT_EQ(AwaitAnswer(cancelled, "Save Quorvane Project", "Escape"), "");
}
