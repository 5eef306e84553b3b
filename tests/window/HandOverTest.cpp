#include <gtest/gtest.h>
#include <SDL.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stb_image_write.h>

#include "app/AppState.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "platform/MainWindow.h"
#include "platform/SingleInstance.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The waits for a state (a socket, the preferences' content, a process's end) only guard against a hang:
// they are generous, so that a loaded machine, on which sanitized programs start and end many times
// slower, never meets them, and a wait that ends sooner costs nothing.
constexpr std::chrono::seconds kHangGuard{300};

// A user of their own: HOME and XDG_RUNTIME_DIR in the test's folder, no other XDG folders.
struct PrivateUser {
    TempDir dir;
    std::string home = dir.path() + "/home";
    std::string runtime = dir.path() + "/run";
    PrivateUser() {
        mkdir(home.c_str(), 0700);
        mkdir(runtime.c_str(), 0700);
        // A user who has had the demo content already: the first start installs none, so the recent list
        // holds only what these tests open.
        dir.Write("home/Documents/Quorvane/.demo_version", "installed\n");
    }
    std::vector<std::string> Unset() const {
        return {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
    }
    std::vector<std::string> Set() const {
        return {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime};
    }
    std::string SocketPath() const {
        const char* display = getenv("DISPLAY");
        return runtime + "/quorvane/instance-" + (display ? display : "none") + ".sock";
    }
    std::vector<std::string> RecentProjects() const {
        std::ifstream in(home + "/.config/Quorvane/com.quorvane.prefs");
        std::vector<std::string> recent;
        std::string line;
        const std::string key = "recentProject=";
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) == 0) recent.push_back(line.substr(key.size()));
        }
        return recent;
    }
};

// An empty project saved where the test wants it.
void WriteEmptyProject(const std::string& path) {
    auto project = std::make_unique<Project>();
    ProjectSaveContext context;
    context.project = project.get();
    ASSERT_TRUE(WriteProjectFile(path, context)) << path;
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    struct stat info = {};
    while (Clock::now() < deadline) {
        if (lstat(path.c_str(), &info) == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Runs a second start to its end; returns its wait status (-1: still running after `limit`, then killed)
// and how long it lived.
int RunSecondStart(const std::vector<std::string>& args, const PrivateUser& user, std::chrono::seconds limit,
                   Clock::duration* lived, std::string* errors = nullptr) {
    const auto start = Clock::now();
    ChildProcess child = StartChild(args, user.Unset(), user.Set());
    const int status = WaitForExit(child.pid, static_cast<int>(limit.count()));
    *lived = Clock::now() - start;
    const std::string out = ReadAll(child.stdoutFd);
    const std::string err = ReadAll(child.stderrFd);
    if (errors) *errors = out + err;
    return status;
}

// How long a start of the launcher lasts that waits for nothing: with no window running for `user` and no
// window program beside it, it says so and ends at once. A measure of the machine as it is loaded now.
Clock::duration StartThatWaitsForNothing(const PrivateUser& user) {
    const std::string launcher = user.dir.path() + "/quorvane";
    std::filesystem::copy_file(QV_PROGRAM_PATH, launcher);
    Clock::duration lived{};
    const int status = RunSecondStart({launcher, user.dir.path() + "/Film.qvproj"}, user, kHangGuard, &lived);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    return lived;
}

void EndGently(pid_t pid) {
    kill(pid, SIGTERM);
    const int status = WaitForExit(pid, static_cast<int>(kHangGuard.count()));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace

// A second start with a project path hands it to the running window and ends at once without a window of
// its own; the running window opens the projects in turn, a relative path resolved where it was typed.
TEST(HandOver, ASecondStartHandsItsProjectToTheRunningWindow) {
    PrivateUser user;
    const std::string film = user.dir.path() + "/Film.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteEmptyProject(film));
    ASSERT_EQ(mkdir((user.dir.path() + "/x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((user.dir.path() + "/x/Reel").c_str(), 0755), 0);
    const std::string reel = user.dir.path() + "/x/Reel/Reel.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteEmptyProject(reel));

    ChildProcess first = StartChild({QV_PROGRAM_PATH}, user.Unset(), user.Set(), false);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(WaitForFile(user.SocketPath(), kHangGuard)) << user.SocketPath();
    struct stat folder = {};
    ASSERT_EQ(lstat((user.runtime + "/quorvane").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    const PrivateUser nobodyRunning;
    const Clock::duration alone = StartThatWaitsForNothing(nobodyRunning);
    Clock::duration lived{};
    std::string said;
    int status = RunSecondStart({QV_PROGRAM_PATH, film}, user, kHangGuard, &lived, &said);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    // Far from the 5 s a start waits for a window that does not answer.
    EXPECT_LT(lived, alone + 3s) << "handing over waits for nothing; a start alone took "
                                 << std::chrono::duration<double>(alone).count() << " s";
    EXPECT_EQ(said.find("[UI]"), std::string::npos) << "no window of its own: " << said;
    // A path handed over while the one before is still read takes its place: the next comes once the
    // first is open (each open saves the preferences).
    auto deadline = Clock::now() + kHangGuard;
    while (Clock::now() < deadline && user.RecentProjects() != std::vector<std::string>{film}) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(user.RecentProjects(), std::vector<std::string>{film});

    // From another folder, relative.
    status = RunSecondStart({"env", "-C", user.dir.path() + "/x", QV_PROGRAM_PATH, "Reel/Reel.qvproj"}, user,
                            kHangGuard, &lived, &said);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

    // The window opened both in turn: the newest recent project is the one opened last.
    const std::vector<std::string> expected = {reel, film};
    deadline = Clock::now() + kHangGuard;
    while (Clock::now() < deadline && user.RecentProjects() != expected) std::this_thread::sleep_for(50ms);
    EndGently(first.pid);
    EXPECT_EQ(user.RecentProjects(), expected);
    struct stat gone = {};
    EXPECT_NE(lstat(user.SocketPath().c_str(), &gone), 0) << "the socket goes with the window";
}

// A running window that does not answer (stopped) costs a second start 5 s, after which it starts a
// window of its own.
TEST(HandOver, AStoppedWindowIsGivenUpOnAndTheSecondStartRunsItsOwn) {
    PrivateUser user;
    const std::string film = user.dir.path() + "/Film.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteEmptyProject(film));
    ChildProcess first = StartChild({QV_PROGRAM_PATH}, user.Unset(), user.Set(), false);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(WaitForFile(user.SocketPath(), kHangGuard));
    // What a second start costs when the window answers: the process's own start and exit.
    Clock::duration handOver{};
    const int status = RunSecondStart({QV_PROGRAM_PATH, film}, user, kHangGuard, &handOver);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
    // The signal only asks: the window stops once the scheduler has run it to the stop, and a listener
    // that ran on until then would still answer.
    int stopped = 0;
    ASSERT_EQ(waitpid(first.pid, &stopped, WUNTRACED), first.pid);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << "status " << stopped;

    const auto start = Clock::now();
    ChildProcess second = StartChild({QV_PROGRAM_PATH, film}, user.Unset(), user.Set());
    const bool gaveUp = WaitForLine(second.stderrFd, "did not answer within 5 s");
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(gaveUp) << "the second start said: " << ReadAll(second.stdoutFd);
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, handOver + 6s) << "the hand-over alone took " << handOver.count() << " ns";
    EXPECT_TRUE(WaitForLine(second.stdoutFd, "[UI] uiScale")) << "the second start shows its own window";
    kill(second.pid, SIGTERM);
    EXPECT_NE(WaitForExit(second.pid, static_cast<int>(kHangGuard.count())), -1);
    close(second.stdoutFd);
    // The launcher waited; the window program it became does not wait a second time.
    EXPECT_EQ(ReadAll(second.stderrFd).find("did not answer"), std::string::npos);

    kill(first.pid, SIGCONT);
    EndGently(first.pid);
}

// `quorvane` is a launcher that needs none of the window program's libraries: what a second start loads
// before it can hand its path over is the C and C++ run-time and no more.
TEST(HandOver, TheLauncherLoadsOnlyTheRunTime) {
    ChildProcess readelf = StartChild({"readelf", "--dynamic", QV_PROGRAM_PATH});
    ASSERT_GT(readelf.pid, 0);
    const std::string dynamic = ReadAll(readelf.stdoutFd);
    ReadAll(readelf.stderrFd);
    const int status = WaitForExit(readelf.pid, static_cast<int>(kHangGuard.count()));
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> runTime = {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux",
                                              "libpthread.so", "libasan.so", "libubsan.so"};
    std::istringstream lines(dynamic);
    std::string line;
    int needed = 0;
    while (std::getline(lines, line)) {
        const size_t open = line.find("Shared library: [");
        if (open == std::string::npos) continue;
        ++needed;
        const std::string library = line.substr(open + 17, line.find(']', open) - open - 17);
        bool allowed = false;
        for (const std::string& name : runTime) allowed = allowed || library.rfind(name, 0) == 0;
        EXPECT_TRUE(allowed) << library;
    }
    EXPECT_GT(needed, 0) << dynamic;
}

// With no window running, the launcher becomes the window program in the same process with the same
// arguments; two such starts at once leave one window (the window program claims the socket under the
// lock). The other's project, handed over, ends in place: its path waits until the window has started the
// open of its own, which it replaces when that is still being read, or follows.
TEST(HandOver, TwoLaunchesAtOnceLeaveOneWindowWithTheHandedOverProjectInPlace) {
    PrivateUser user;
    const std::string one = user.dir.path() + "/One.qvproj";
    const std::string two = user.dir.path() + "/Two.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteEmptyProject(one));
    ASSERT_NO_FATAL_FAILURE(WriteEmptyProject(two));
    const std::vector<std::vector<std::string>> commands = {{QV_PROGRAM_PATH, "-verbose", one},
                                                            {QV_PROGRAM_PATH, two}};
    ChildProcess starts[2];
    for (int i = 0; i < 2; ++i) {
        starts[i] = StartChild(commands[i], user.Unset(), user.Set(), false);
        ASSERT_GT(starts[i].pid, 0);
    }
    // The one that found the other's socket ends with 0; the other is the window.
    int window = -1;
    const auto deadline = Clock::now() + kHangGuard;
    while (window < 0 && Clock::now() < deadline) {
        for (int i = 0; i < 2 && window < 0; ++i) {
            int status = 0;
            if (waitpid(starts[i].pid, &status, WNOHANG) != starts[i].pid) continue;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            window = 1 - i;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(window, 0) << "both starts still run: two windows";
    const pid_t pid = starts[window].pid;

    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    EXPECT_EQ(exe, std::filesystem::path(QV_PROGRAM_PATH).parent_path().string() + "/quorvane-window");
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    std::vector<std::string> expected = commands[static_cast<size_t>(window)];
    expected[0] = exe;
    EXPECT_EQ(args, expected);

    const std::string handedOver = commands[static_cast<size_t>(1 - window)].back();
    std::vector<std::string> recent;
    const auto opened = Clock::now() + kHangGuard;
    while (Clock::now() < opened && ((recent = user.RecentProjects()).empty() || recent.front() != handedOver)) {
        std::this_thread::sleep_for(50ms);
    }
    EndGently(pid);
    recent = user.RecentProjects();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front(), handedOver);
    for (const std::string& path : recent) EXPECT_TRUE(path == one || path == two) << path;
}

// A launcher without its window program beside it says so and fails.
TEST(HandOver, ALauncherWithoutItsWindowProgramFails) {
    PrivateUser user;
    const std::string launcher = user.dir.path() + "/quorvane";
    std::filesystem::copy_file(QV_PROGRAM_PATH, launcher);
    Clock::duration lived{};
    std::string said;
    const int status = RunSecondStart({launcher, user.dir.path() + "/Film.qvproj"}, user, kHangGuard, &lived, &said);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("cannot start " + user.dir.path() + "/quorvane-window"), std::string::npos) << said;
}

// A path handed over while the window's project has unsaved events asks first: the unsaved-changes card
// opens with the path waiting, and the project stays as it was; Discard then opens it.
TEST_F(ProgramInProcess, AHandedOverPathWaitsBehindTheUnsavedChangesCard) {
    TempDir dir;
    const std::string film = dir.path() + "/Film.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteEmptyProject(film));
    AppState& app = GetAppState();
    AddEvent(GetProject(), 1.0f, kKindClip, 0.3f);
    app.projectDirty = true;
    std::string error;
    const std::string folder = InstanceFolder(&error);
    ASSERT_FALSE(folder.empty()) << error;
    ASSERT_EQ(SendProjectPath(InstanceSocketPath(folder), film, 5s), HandOverResult::Taken);
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    EXPECT_EQ(app.unsavedCardOpen, 1);
    EXPECT_EQ(app.pendingOpenPath, film);
    EXPECT_TRUE(app.pendingProjectPath.empty());
    EXPECT_EQ(GetProject().events.size(), 1u) << "nothing opened yet";
    const FramePixels frame = NextFrame();
    ASSERT_FALSE(frame.rgba.empty());
    const std::string png = TestOutputDir() + "/handover-unsaved-card.png";
    EXPECT_TRUE(stbi_write_png(png.c_str(), frame.width, frame.height, 4, frame.rgba.data(), frame.width * 4));

    // Discard: the card's second button, right of "Unsaved" and Save in the title bar (scale 1 here).
    int windowX = 0;
    int windowY = 0;
    SDL_GetWindowPosition(GetMainWindow(), &windowX, &windowY);
    for (int attempt = 0; attempt < 5 && app.unsavedCardOpen == 1; ++attempt) {
        ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(windowX + 305), std::to_string(windowY + 20),
                           "sleep", "0.2", "click", "1"}),
                  0);
        for (int i = 0; i < 4; ++i) RunMainLoopTurn();
    }
    EXPECT_EQ(app.unsavedCardOpen, 0);
    // Its file is read while the window draws: the frames go on until it is in place.
    const auto deadline = Clock::now() + kHangGuard;
    while (app.projectPath != film && Clock::now() < deadline) RunMainLoopTurn();
    EXPECT_EQ(app.projectPath, film);
    EXPECT_TRUE(GetProject().events.empty()) << "Film, which has no events, is open";
}

// A path handed over while the launcher card is open opens the project and closes the card, as an open
// from the card does (screenshots of both frames land in the test output folder).
TEST_F(ProgramInProcess, AHandedOverProjectClosesTheLauncher) {
    TempDir dir;
    const std::string film = dir.path() + "/Film.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteEmptyProject(film));
    AppState& app = GetAppState();
    app.launcherSuppressed = false;
    app.showLauncher = true;
    const FramePixels open = NextFrame();
    ASSERT_FALSE(open.rgba.empty());
    EXPECT_TRUE(stbi_write_png((TestOutputDir() + "/handover-launcher-before.png").c_str(), open.width, open.height, 4,
                               open.rgba.data(), open.width * 4));

    std::string error;
    const std::string folder = InstanceFolder(&error);
    ASSERT_FALSE(folder.empty()) << error;
    ASSERT_EQ(SendProjectPath(InstanceSocketPath(folder), film, 5s), HandOverResult::Taken);
    // The file is read on the job's thread while frames draw: as many frames as that read takes.
    const auto deadline = Clock::now() + kHangGuard;
    while (app.projectPath != film && Clock::now() < deadline) RunMainLoopTurn();
    EXPECT_EQ(app.projectPath, film);
    EXPECT_FALSE(app.showLauncher);
    const FramePixels after = NextFrame();
    ASSERT_EQ(after.rgba.size(), open.rgba.size());
    EXPECT_TRUE(stbi_write_png((TestOutputDir() + "/handover-launcher-closed.png").c_str(), after.width, after.height,
                               4, after.rgba.data(), after.width * 4));
    // The card sat in the middle of the window: most of its pixels there are gone.
    int changed = 0;
    for (int y = after.height / 2 - 50; y < after.height / 2 + 50; ++y) {
        for (int x = after.width / 2 - 50; x < after.width / 2 + 50; ++x) {
            const size_t at = (static_cast<size_t>(y) * after.width + x) * 4;
            changed += std::equal(open.rgba.begin() + at, open.rgba.begin() + at + 3, after.rgba.begin() + at) ? 0 : 1;
        }
    }
    EXPECT_GT(changed, 5000) << "the launcher card is still drawn";
}
