// The program as a user starts it, with a saved project and one unsaved edit, when the session ends under
// it: a quit asked by a signal that nobody answers (a logout: SIGTERM, then SIGKILL), and the display
// server killed under it. Either way a recovery backup of the edited project is left beside it with the
// crash lock, and the next start recovers it.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "support/TempDir.h"
#include "window/PrivateDisplay.h"
#include "window/ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a guard against a hang: a sanitized program on a loaded machine starts many times slower.
constexpr auto kHangGuard = 300s;

constexpr int kSavedEvents = 3;

// The program started on `display` with its own home and runtime folders, its two output streams read
// as they come (both, so that neither pipe fills).
struct Program {
    ChildProcess child;
    std::string out;
    std::string err;

    Program(const std::string& home, const std::string& runtime, const std::string& display,
            const std::string& project) {
        child = StartChild({QV_PROGRAM_PATH, project},
                           {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"},
                           {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + display});
    }
    ~Program() {
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
        }
        if (child.stdoutFd >= 0) close(child.stdoutFd);
        if (child.stderrFd >= 0) close(child.stderrFd);
    }

    // Waits up to `ms` for output and appends what came; false once both streams have ended.
    bool ReadSome(int ms) {
        pollfd fds[2] = {{child.stdoutFd, POLLIN, 0}, {child.stderrFd, POLLIN, 0}};
        if (poll(fds, 2, ms) < 0) return false;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                open = true;
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
                open = true;
            }
        }
        return open;
    }
    bool WaitFor(const std::string& marker) {
        const auto deadline = Clock::now() + kHangGuard;
        while (out.find(marker) == std::string::npos && err.find(marker) == std::string::npos) {
            if (Clock::now() > deadline || !ReadSome(100)) return false;
        }
        return true;
    }
    void ReadFor(std::chrono::milliseconds time) {
        for (const auto end = Clock::now() + time; Clock::now() < end;) ReadSome(20);
    }
    bool Running() { return waitpid(child.pid, nullptr, WNOHANG) == 0; }
    // The wait status once the program has ended, reading its output meanwhile; -1 after the guard.
    int WaitForEnd() {
        const auto deadline = Clock::now() + kHangGuard;
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                child.pid = -1;
                while (ReadSome(0)) {
                }
                return status;
            }
            ReadSome(20);
        }
        return -1;
    }
    void Kill() {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
};

size_t EventsIn(const std::string& path) {
    auto project = std::make_unique<Project>();
    const ProjectLoadResult result = ReadProjectFile(path, *project);
    EXPECT_TRUE(result.ok) << path << ": " << result.error;
    return project->events.size();
}

enum class SessionEnd { QuitSignalUnanswered, DisplayKilled };

}  // namespace

TEST(SessionEndProgram, TheUnsavedEditIsInABackupTheNextStartRecovers) {
    const struct {
        const char* what;
        SessionEnd end;
    } cases[] = {
        {"SIGTERM with the card left unanswered, then SIGKILL", SessionEnd::QuitSignalUnanswered},
        {"the display server killed under the program", SessionEnd::DisplayKilled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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
            for (int i = 0; i < kSavedEvents; ++i) AddEvent(*project, 2.0f + 3.0f * static_cast<float>(i), kKindSpot, 0.5f);
            ProjectSaveContext context;
            context.project = project.get();
            ASSERT_TRUE(WriteProjectFile(film, context));
        }
        // The saved file is older than anything the run writes.
        std::this_thread::sleep_for(20ms);

        {
            PrivateDisplay display(1280, 720);
            ASSERT_TRUE(display.Ok()) << display.Error();
            Program program(home, runtime, display.Name(), film);
            ASSERT_GT(program.child.pid, 0);
            ASSERT_TRUE(program.WaitFor("[Project] Opening ")) << program.err;
            // The open's lock is written once the project is in place.
            const auto deadline = Clock::now() + kHangGuard;
            while (!LockFileExists(film) && Clock::now() < deadline) program.ReadSome(50);
            ASSERT_TRUE(LockFileExists(film)) << program.out;
            program.ReadFor(1000ms);

            // "1" puts a Spot at the playhead: the one unsaved edit.
            EXPECT_EQ(display.Run({"xdotool", "search", "--sync", "--pid", std::to_string(program.child.pid), ".",
                                   "key", "--window", "%1", "1"}),
                      0);
            program.ReadFor(2000ms);
            ASSERT_TRUE(program.Running()) << program.err;
            EXPECT_FALSE(BackupExists(film)) << "no backup before the session ends";

            if (c.end == SessionEnd::QuitSignalUnanswered) {
                kill(program.child.pid, SIGTERM);
                EXPECT_TRUE(program.WaitFor("[AutoSave] Backed up to slot 1")) << program.out;
                // The card waits for an answer that does not come; the session manager kills the program.
                program.ReadFor(1000ms);
                EXPECT_TRUE(program.Running()) << "the quit with unsaved changes waits for the card\n" << program.err;
                program.Kill();
            } else {
                display.KillServer();
                const int status = program.WaitForEnd();
                ASSERT_NE(status, -1) << "no end after the display was lost\n" << program.err;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << "\n"
                                                                           << program.err;
                EXPECT_NE(program.err.find("the connection to the display was lost"), std::string::npos) << program.err;
                EXPECT_NE(program.out.find("[AutoSave] Backed up to slot 1"), std::string::npos) << program.out;
            }
        }

        ASSERT_TRUE(BackupExists(film));
        EXPECT_TRUE(LockFileExists(film)) << "the crash lock stays for the next start";
        EXPECT_EQ(EventsIn(BackupPath(film, 1)), static_cast<size_t>(kSavedEvents + 1)) << "the backup holds the edit";
        EXPECT_EQ(EventsIn(film), static_cast<size_t>(kSavedEvents)) << "the project file is as it was saved";

        // The next start (on a display of its own) finds the lock of the ended run and loads the backup.
        PrivateDisplay next(1280, 720);
        ASSERT_TRUE(next.Ok()) << next.Error();
        Program again(home, runtime, next.Name(), film);
        ASSERT_GT(again.child.pid, 0);
        EXPECT_TRUE(again.WaitFor("[Recovery] Crash lock detected")) << again.out << again.err;
        EXPECT_NE(again.out.find(BackupPath(film, 1)), std::string::npos) << again.out;
        again.Kill();
    }
}
