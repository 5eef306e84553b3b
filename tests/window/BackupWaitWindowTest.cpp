// An autosave still writing its backup when the user opens, saves, starts a new project or quits: the
// window keeps drawing frames (the step waits in a busy job that says why and follows when the backup has
// ended), and a quit gives the backup up and ends at once, the older backups left as they were. The
// backup's worker is held before it writes, as a large project's sound collection holds it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/AutoSave.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "model/ProjectSession.h"
#include "support/ProcessLimits.h"
#include "support/TempDir.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;
// The longest a frame may take while the backup is written: 100 ms; a sanitized build draws the same
// frame several times slower, and there it only has to stay far below the time the backup is held.
constexpr auto kFrameLimit = kSanitized ? 1000ms : 100ms;
constexpr auto kQuitLimit = kSanitized ? 4000ms : 1000ms;
// How long the worker is held: well beyond both limits.
constexpr auto kHold = 6s;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteSpots(const std::string& path, int events) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto project = std::make_unique<Project>();
    for (int i = 0; i < events; ++i) AddEvent(*project, 1.0f + static_cast<float>(i), kKindSpot, 0.5f);
    ProjectSaveContext context;
    context.project = project.get();
    ASSERT_TRUE(WriteProjectFile(path, context)) << path;
}

size_t EventsIn(const std::string& path) {
    auto project = std::make_unique<Project>();
    EXPECT_TRUE(ReadProjectFile(path, *project).ok) << path;
    return project->events.size();
}

// Holds every autosave worker before it writes, until released or kHold has passed.
class WorkerHold {
public:
    WorkerHold() {
        auto released = released_;
        SetAutoSaveWorkerHookForTesting([released] {
            const auto end = Clock::now() + kHold;
            while (!released->load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
        });
    }
    ~WorkerHold() {
        Release();
        SetAutoSaveWorkerHookForTesting({});
    }
    void Release() { released_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

class BackupWait : public ProgramInProcess {
protected:
    // Opens `path` as the window does and draws frames until it is in place and no job runs.
    void Open(const std::string& path) {
        AppState& app = GetAppState();
        ASSERT_TRUE(StartProjectOpen(path));
        ASSERT_TRUE(TurnFramesUntil([&] { return app.projectPath == path && !app.busyJob.busy.load(); }));
    }
    // One unsaved edit of the open project.
    void Edit() {
        AddEvent(GetProject(), 40.0f, kKindSpot, 0.5f);
        GetAppState().projectDirty = true;
    }
};

enum class Step { Open, Save, New };

}  // namespace

TEST_F(BackupWait, OpenSaveAndNewWaitInABusyJobWhileFramesCome) {
    const struct {
        const char* what;
        Step step;
    } cases[] = {{"an open", Step::Open}, {"a save", Step::Save}, {"a new project", Step::New}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string film = dir.path() + "/Film/Film.qvproj";
        const std::string other = dir.path() + "/Other/Other.qvproj";
        ASSERT_NO_FATAL_FAILURE(WriteSpots(film, 3));
        ASSERT_NO_FATAL_FAILURE(WriteSpots(other, 5));
        ASSERT_NO_FATAL_FAILURE(Open(film));
        Edit();
        AppState& app = GetAppState();

        WorkerHold hold;
        ASSERT_TRUE(StartAutoSave(app, film));
        const auto asked = Clock::now();
        switch (c.step) {
            case Step::Open: ASSERT_TRUE(StartProjectOpen(other)); break;
            case Step::Save: SaveProjectThen(film, nullptr); break;
            case Step::New: StartNewProject(); break;
        }
        auto stepDone = [&] {
            switch (c.step) {
                case Step::Open: return app.projectPath == other && !app.busyJob.busy.load();
                case Step::Save: return !app.projectDirty && !app.busyJob.busy.load();
                case Step::New: return app.projectPath.empty() && !app.busyJob.busy.load();
            }
            return false;
        };
        // The step waits; the overlay says why while the frames go on.
        EXPECT_FALSE(stepDone()) << "done before the backup ended";
        EXPECT_EQ(app.busyJob.label.view(), "Finishing the backup\xE2\x80\xA6");
        Clock::duration longest{};
        int frames = 0;
        while (Clock::now() - asked < 1500ms) {
            const auto start = Clock::now();
            RunMainLoopTurn();
            longest = std::max(longest, Clock::now() - start);
            ++frames;
        }
        EXPECT_FALSE(stepDone()) << "done while the backup was still held";
        EXPECT_FALSE(BackupExists(film));
        EXPECT_GT(frames, 5);
        EXPECT_LT(longest, kFrameLimit) << std::chrono::duration<double>(longest).count() << " s, " << frames
                                        << " frames";

        // The backup ends; the step follows, with the backup's result taken back first.
        hold.Release();
        ASSERT_TRUE(TurnFramesUntil(stepDone));
        EXPECT_TRUE(BackupExists(film));
        EXPECT_EQ(EventsIn(BackupPath(film, 1)), 4u);
        EXPECT_FALSE(AutoSaveInFlight());
        switch (c.step) {
            case Step::Open: EXPECT_EQ(GetProject().events.size(), 5u); break;
            case Step::Save: EXPECT_EQ(EventsIn(film), 4u); break;
            case Step::New: EXPECT_FALSE(LockFileExists(film)) << "a new project removes the lock"; break;
        }
        std::fprintf(stderr, "[backup wait] %s: %d frames while held, the longest %.3f s\n", c.what, frames,
                     std::chrono::duration<double>(longest).count());
    }
}

// A quit (SIGTERM, nothing unsaved) while a backup is held: the window ends within the limit, and the
// backup given up leaves the slots, and no temporary or lock behind, also once its worker goes on.
TEST_F(BackupWait, AQuitGivesTheBackupUpAndEndsAtOnce) {
    TempDir dir;
    const std::string film = dir.path() + "/Film/Film.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteSpots(film, 3));
    ASSERT_NO_FATAL_FAILURE(Open(film));
    AppState& app = GetAppState();
    // An earlier backup, which the given-up one must not move.
    Edit();
    ASSERT_TRUE(AutoSaveProject(film));
    const std::string slot1 = ReadFile(BackupPath(film, 1));
    ASSERT_FALSE(slot1.empty());
    Edit();
    app.projectDirty = false;  // the quit asks nothing

    WorkerHold hold;
    ASSERT_TRUE(StartAutoSave(app, film));
    const auto quit = Clock::now();
    Clock::duration longest{};
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    while (Clock::now() - quit < kQuitLimit * 4) {
        const auto start = Clock::now();
        const bool more = RunMainLoopTurn();
        longest = std::max(longest, Clock::now() - start);
        if (!more) break;
    }
    ShutDown();
    started = false;
    const auto took = Clock::now() - quit;
    EXPECT_LT(took, kQuitLimit) << std::chrono::duration<double>(took).count() << " s from the signal to the end";
    EXPECT_LT(longest, kFrameLimit);
    EXPECT_FALSE(LockFileExists(film)) << "a clean end removes the lock";
    std::fprintf(stderr, "[backup wait] quit during a backup: %.3f s, the longest frame %.3f s\n",
                 std::chrono::duration<double>(took).count(), std::chrono::duration<double>(longest).count());

    // The worker given up goes on after the end: it writes nothing, moves no slot and writes no lock.
    hold.Release();
    const std::string backups = std::filesystem::path(BackupPath(film, 1)).parent_path().string();
    for (const auto end = Clock::now() + 1500ms; Clock::now() < end;) {
        ASSERT_FALSE(LockFileExists(film)) << "the lock came back";
        ASSERT_FALSE(std::filesystem::exists(BackupPath(film, 2))) << "an older slot moved";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ReadFile(BackupPath(film, 1)), slot1) << "the previous backup stays as it was";
    for (const auto& entry : std::filesystem::directory_iterator(backups)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
        EXPECT_NE(entry.path().string(), BackupPath(film, 0)) << "the new backup was left in place";
    }
}
