#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "support/TempDir.h"
#include "window/ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a guard against a hang: a sanitized program on a loaded machine starts many times slower.
constexpr std::chrono::seconds kHangGuard{300};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool RecentListHolds(const std::string& prefs, const std::string& project) {
    return ReadFile(prefs).find("recentProject=" + project) != std::string::npos;
}

}  // namespace

// The program as a user starts it, under a file-size limit far below its project's size (`ulimit -f` in
// the shell that starts it): Ctrl+S fails with the system's reason in the log, the program keeps running
// and ends normally, and the project file on disk is the one that was there, with no temporary beside it.
TEST(FileSizeLimit, TheStartedProgramReportsTheFailedSaveAndKeepsTheOldFile) {
    TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string runtime = dir.path() + "/run";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // A user who has had the demo content: the start copies none.
    dir.Write("home/Documents/Quorvane/.demo_version", "installed\n");

    const std::string folder = dir.path() + "/Film";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string film = folder + "/Film.qvproj";
    {
        auto project = std::make_unique<Project>();
        for (int i = 0; i < 300; ++i) AddEvent(*project, 1.0f + static_cast<float>(i), kKindSpot, 0.5f);
        ProjectSaveContext context;
        context.project = project.get();
        ASSERT_TRUE(WriteProjectFile(film, context));
    }
    constexpr int kLimitKiB = 16;  // bash's `ulimit -f` counts 1024-byte blocks
    const std::string before = ReadFile(film);
    ASSERT_GT(before.size(), 4u * kLimitKiB * 1024) << "the project text must cross the limit";

    // The shell sets the limit and becomes the program (by exec: the same process); stdbuf makes the
    // program's output line-buffered so that each line arrives when it is printed.
    ChildProcess program = StartChild(
        {"bash", "-c", "ulimit -f " + std::to_string(kLimitKiB) + " && exec stdbuf -oL \"$@\"", "bash",
         QV_PROGRAM_PATH, film},
        {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"},
        {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime});
    ASSERT_GT(program.pid, 0);

    // Opening the project puts it on the recent list, which the preferences file holds.
    const std::string prefs = home + "/.config/Quorvane/com.quorvane.prefs";
    const auto deadline = Clock::now() + kHangGuard;
    while (Clock::now() < deadline && !RecentListHolds(prefs, film)) {
        int status = 0;
        ASSERT_EQ(waitpid(program.pid, &status, WNOHANG), 0) << "the program ended at start: status " << status;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(RecentListHolds(prefs, film)) << "the project was not opened";

    // The program's window (any name: the pattern "."), then Ctrl+S to it.
    EXPECT_EQ(RunTool({"xdotool", "search", "--sync", "--pid", std::to_string(program.pid), ".", "key", "--window",
                       "%1", "ctrl+s"}),
              0);
    EXPECT_TRUE(WaitForLine(program.stdoutFd, "[Project] Save failed: File too large"))
        << "the save's failure was not reported";

    kill(program.pid, SIGTERM);
    const int status = WaitForExit(program.pid, static_cast<int>(kHangGuard.count()));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << (WIFSIGNALED(status) ? ", killed by signal " + std::to_string(WTERMSIG(status))
                                                         : std::string());
    ReadAll(program.stdoutFd);
    ReadAll(program.stderrFd);

    EXPECT_EQ(ReadFile(film), before) << "the old project file is kept as it was";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    for (const std::string& name : names) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
    }
}
