#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/Menus.h"
#include "library/ToneFiles.h"
#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "model/ProjectSession.h"
#include "model/Prefs.h"
#include "platform/SingleInstance.h"
#include "support/ProcessLimits.h"
#include "support/TempDir.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits that only guard against a hang: a sanitized program on a loaded machine opens a project many
// times slower than a release build.
constexpr auto kHangGuard = 300s;

// The time a quit may take: a second, as the user is promised. A sanitized program (AddressSanitizer or
// ThreadSanitizer) does the same steps (the frame that serves the quit, the shutdown, the leak check at
// exit) several times slower, and on a loaded machine slower still; there it only has to end long before
// its render would (minutes): the release build's time is large_open_bench's to measure. What the quit
// has to stop is checked on its own: the program's log says the render or the read was stopped.
constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;
constexpr auto kQuitLimit = kSanitized ? std::chrono::milliseconds(4000) : std::chrono::milliseconds(1000);

constexpr int kSources = 24;
constexpr int kEvents = 150;
constexpr int kLayers = 3000;

// A saved project of many Spot events with many rendered layers, as a user's long reel is: opening it
// renders every layer under "Loading audio…".
void WriteLargeProject(const std::string& folder, const std::string& path, int layers = kLayers) {
    std::filesystem::create_directories(folder + "/sounds");
    std::vector<std::string> sources;
    for (int i = 0; i < kSources; ++i) {
        sources.push_back(folder + "/sounds/tone" + std::to_string(i) + ".wav");
        // 4 s of a tone of its own pitch: every layer renders real samples.
        ASSERT_NO_FATAL_FAILURE(WriteTone(sources.back(), 110.0 * (i + 1), 4 * 48000));
    }
    auto project = std::make_unique<Project>();
    project->totalDuration = 2.0f * kEvents + 10.0f;
    for (int i = 0; i < kEvents; ++i) AddEvent(*project, 2.0f * static_cast<float>(i), kKindSpot, 0.5f);
    for (int i = 0; i < layers; ++i) {
        LayerResult layer;
        layer.filepath = sources[static_cast<size_t>(i % kSources)];
        layer.name = "layer " + std::to_string(i);
        layer.eventIdx = i % kEvents;
        layer.startTime = 2.0f * static_cast<float>(i % kEvents);
        layer.duration = 3.0f;
        layer.sourceDuration = 4.0f;
        layer.weight = 0.5f;
        layer.track = i % 24;
        layer.layerGain = 0.8f;
        project->results.push_back(std::move(layer));
    }
    project->hasResults = true;
    ProjectSaveContext context;
    context.project = project.get();
    ASSERT_TRUE(WriteProjectFile(path, context)) << path;
}

// Every file under `folder` with its size and modification time, but the open project's lock, which the
// window writes while it has the project open and removes when it ends.
std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> Files(const std::string& folder,
                                                                                   const std::string& lock) {
    std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path() == lock) continue;
        files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
    }
    return files;
}

// The resident memory of process `pid` in bytes, from its status; 0 when it cannot be read.
uint64_t ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return 1024 * std::stoull(line.substr(6));
    }
    return 0;
}

bool WaitForFile(const std::string& path) {
    const auto deadline = Clock::now() + kHangGuard;
    while (Clock::now() < deadline) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Waits for the child's end; its wait status, or -1 when it still ran after `limit` (then it is killed).
int WaitForEnd(pid_t pid, Clock::duration limit, Clock::duration* took) {
    const auto start = Clock::now();
    int status = 0;
    while (Clock::now() - start < limit) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *took = Clock::now() - start;
            return status;
        }
        std::this_thread::sleep_for(2ms);
    }
    *took = Clock::now() - start;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// A saved large project in a temporary folder, beside a private home for the program (one that has had
// the demo content, so the start installs none).
struct QuitReel {
    TempDir dir;
    std::string home = dir.path() + "/home";
    std::string folder = dir.path() + "/Reel";
    std::string path = folder + "/Reel.qvproj";
    std::string lock = LockFilePath(path);
};

void WriteQuitReel(QuitReel& reel, int layers) {
    std::filesystem::create_directories(reel.home + "/Documents/Quorvane");
    reel.dir.Write("home/Documents/Quorvane/.demo_version", "installed\n");
    ASSERT_NO_FATAL_FAILURE(WriteLargeProject(reel.folder, reel.path, layers));
}

// Starts the program on the reel, waits with `reach` until it is in the phase of the open the quit is to
// come in, sends `sig`, and checks the end: within kQuitLimit, a clean exit whose log has `stopped` (and
// not `absent`, when given), every saved file as it was and no lock left.
void QuitDuring(const QuitReel& reel, int sig, const std::function<void(const ChildProcess&)>& reach,
                const std::string& stopped, const char* absent) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    const auto before = Files(reel.folder, reel.lock);
    ChildProcess child = StartChild({QV_PROGRAM_PATH, reel.path}, {"XDG_CONFIG_HOME", "XDG_DATA_HOME"},
                                    {"HOME=" + reel.home});
    ASSERT_GT(child.pid, 0);
    ASSERT_NO_FATAL_FAILURE(reach(child));
    ASSERT_EQ(kill(child.pid, sig), 0);
    Clock::duration took{};
    const int status = WaitForEnd(child.pid, kHangGuard, &took);
    const std::string out = ReadAll(child.stdoutFd);
    const std::string err = ReadAll(child.stderrFd);
    ASSERT_NE(status, -1) << out << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err;
    EXPECT_NE(out.find(stopped), std::string::npos) << "not stopped by the quit:\n" << out;
    if (absent) {
        EXPECT_EQ(out.find(absent), std::string::npos) << out;
    }
    EXPECT_LT(took, kQuitLimit) << std::chrono::duration<double>(took).count() << " s from the signal to the end";
    EXPECT_EQ(Files(reel.folder, reel.lock), before) << "a saved file changed";
    EXPECT_NE(access(reel.lock.c_str(), F_OK), 0) << "the lock goes with the window";
}

// The layers of the project the quit during "Opening project…" comes to: enough that the sanitized
// program is still parsing its file well after the whole file is in memory.
constexpr int kReadLayers = 60000;

}  // namespace

// A quit while "Loading audio…" renders the layers of a large project just opened (the overlay owns the
// window) stops the render and ends the program within a second (kQuitLimit); the project and everything
// beside it stay as they were saved.
TEST(LargeProjectQuit, AQuitDuringLoadingAudioEndsTheProgramWithinASecond) {
    QuitReel reel;
    ASSERT_NO_FATAL_FAILURE(WriteQuitReel(reel, kLayers));
    for (const int sig : {SIGTERM, SIGINT}) {
        QuitDuring(
            reel, sig,
            [&reel](const ChildProcess&) {
                // The open writes the lock in the frame that starts "Loading audio…"; the render then runs
                // on the job's thread for longer than the test waits (the program's log says how far it got).
                ASSERT_TRUE(WaitForFile(reel.lock));
                std::this_thread::sleep_for(500ms);
            },
            "[Audio] The render was stopped after", nullptr);
    }
}

// A quit while "Opening project…" reads the file of a large project (the whole file is in memory and
// being parsed) stops the read and ends the program within a second (kQuitLimit); the project is never
// put in place and nothing beside it changes.
TEST(LargeProjectQuit, AQuitWhileTheFileIsReadEndsTheProgramWithinASecond) {
    QuitReel reel;
    ASSERT_NO_FATAL_FAILURE(WriteQuitReel(reel, kReadLayers));
    const uint64_t fileBytes = std::filesystem::file_size(reel.path);
    for (const int sig : {SIGTERM, SIGINT}) {
        QuitDuring(
            reel, sig,
            [&reel, fileBytes](const ChildProcess& child) {
                // The job's thread says when it starts reading; once the program has grown by the file's
                // size, the whole file has been read and its parse is under way.
                ASSERT_TRUE(WaitForLine(child.stdoutFd, "[Project] Opening "));
                const uint64_t start = ResidentBytes(child.pid);
                const auto deadline = Clock::now() + kHangGuard;
                while (ResidentBytes(child.pid) < start + fileBytes && access(reel.lock.c_str(), F_OK) != 0 &&
                       Clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                ASSERT_NE(access(reel.lock.c_str(), F_OK), 0) << "the project was in place before the quit";
            },
            "[Project] The read of " + reel.path + " was stopped", "[Audio]");
    }
}

namespace {

// The ways a window opens a project file, each as the user starts it.
struct OpenWay {
    const char* name;
    void (*start)(AppState& app, const std::string& path);
};

std::string gChosenFile;

const OpenWay kOpenWays[] = {
    {"CommandLine", [](AppState& app, const std::string& path) { app.pendingProjectPath = path; }},
    {"FileOpen",
     [](AppState& app, const std::string& path) {
         gChosenFile = path;
         app.openFileHook = [](const std::string&, const std::string&) { return gChosenFile; };
         app.pendingCommand.store(38);  // File > Open…
     }},
    {"OpenRecent",
     [](AppState& app, const std::string& path) {
         app.recentProjects.insert(app.recentProjects.begin(), path);
         app.pendingCommand.store(kCommandRecentBase);  // the first entry of Open Recent
     }},
};

}  // namespace

class LargeProjectOpen : public ProgramInProcess, public ::testing::WithParamInterface<OpenWay> {
protected:
    void TearDown() override {
        GetAppState().openFileHook = nullptr;
        ProgramInProcess::TearDown();
    }
};

// The file of a large project is read while the window draws, however the open is asked for: frames
// come with the busy overlay ("Opening project…") while the job reads, and then the project is in place.
TEST_P(LargeProjectOpen, TheFileIsReadWhileTheWindowDrawsFrames) {
    TempDir dir;
    const std::string folder = dir.path() + "/Reel";
    const std::string path = folder + "/Reel.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteLargeProject(folder, path));
    AppState& app = GetAppState();
    GetParam().start(app, path);
    int framesWhileReading = 0;
    const auto deadline = Clock::now() + kHangGuard;
    while (app.projectPath != path && Clock::now() < deadline) {
        RunMainLoopTurn();
        const bool reading = app.busyJob.busy.load() && app.busyJob.started && !app.busyJob.done.load() &&
                             app.busyJob.label.view() == "Opening project\xE2\x80\xA6";
        if (reading && app.projectPath != path) ++framesWhileReading;
    }
    ASSERT_EQ(app.projectPath, path);
    EXPECT_GE(framesWhileReading, 2) << "the window drew no frames while the file was read";
    EXPECT_EQ(GetProject().results.size(), static_cast<size_t>(kLayers));
    EXPECT_EQ(app.toastText, "Project opened");
    EXPECT_EQ(app.recentProjects.front(), path);
    // Its render follows under the overlay.
    EXPECT_EQ(app.busyJob.label.view(), "Loading audio\xE2\x80\xA6");
}

INSTANTIATE_TEST_SUITE_P(Ways, LargeProjectOpen, ::testing::ValuesIn(kOpenWays),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// How long a project handed over may take to be in place: seconds, with the sanitizers' slowdown.
constexpr auto kHandOverLimit = kSanitized ? 40s : 10s;

// The phase of the large project's open in which the other project is handed over.
enum class OpenPhase { Reading, LoadingAudio };

// When the quit of the hand-over test comes: in the frame after the one that took the path, while the
// handed-over project is being read, or once it is in place.
enum class QuitPoint { WhileTheNewOneIsRead, OnceItIsInPlace };

struct HandOverCase {
    const char* name;
    OpenPhase phase;
    QuitPoint quit;
};

const HandOverCase kHandOverCases[] = {
    {"DuringReadQuitWhileRead", OpenPhase::Reading, QuitPoint::WhileTheNewOneIsRead},
    {"DuringReadQuitInPlace", OpenPhase::Reading, QuitPoint::OnceItIsInPlace},
    {"DuringLoadingAudioQuitWhileRead", OpenPhase::LoadingAudio, QuitPoint::WhileTheNewOneIsRead},
    {"DuringLoadingAudioQuitInPlace", OpenPhase::LoadingAudio, QuitPoint::OnceItIsInPlace},
};

// A small saved project of `events` Spot events.
void WriteSmallProject(const std::string& path, int events) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto project = std::make_unique<Project>();
    for (int i = 0; i < events; ++i) AddEvent(*project, 1.0f + static_cast<float>(i), kKindSpot, 0.5f);
    ProjectSaveContext context;
    context.project = project.get();
    ASSERT_TRUE(WriteProjectFile(path, context)) << path;
}

bool JobRuns(const AppState& app, const char* label) {
    return app.busyJob.busy.load() && app.busyJob.started && !app.busyJob.done.load() &&
           app.busyJob.label.view() == label;
}

}  // namespace

class LargeProjectHandOver : public ProgramInProcess, public ::testing::WithParamInterface<HandOverCase> {};

// Another start hands a project over (through the window's socket, as `quorvane <project>` does) while
// the large project's file is read or its audio rendered: the job in progress is stopped, the frames go
// on (none waits for that job's end or for a file read), the handed-over project is in place within
// seconds and the large one never is (or stops rendering), and a quit then, while the new file is read
// or once it is in place, ends the window within a second (kQuitLimit; the preferences are on disk).
TEST_P(LargeProjectHandOver, TheOpenInProgressGivesWayWhileFramesCome) {
    const HandOverCase& c = GetParam();
    TempDir dir;
    const std::string large = dir.path() + "/Reel/Reel.qvproj";
    const std::string small = dir.path() + "/Spots/Spots.qvproj";
    ASSERT_NO_FATAL_FAILURE(
        WriteLargeProject(dir.path() + "/Reel", large, c.phase == OpenPhase::Reading ? kReadLayers : kLayers));
    ASSERT_NO_FATAL_FAILURE(WriteSmallProject(small, 3));
    std::string error;
    const std::string folder = InstanceFolder(&error);
    ASSERT_FALSE(folder.empty()) << error;
    AppState& app = GetAppState();

    testing::internal::CaptureStdout();
    // The large project as the command line names it; frames until the phase the hand-over comes in.
    app.pendingProjectPath = large;
    const char* phaseLabel = c.phase == OpenPhase::Reading ? "Opening project\xE2\x80\xA6" : "Loading audio\xE2\x80\xA6";
    auto deadline = Clock::now() + kHangGuard;
    while (!JobRuns(app, phaseLabel) && Clock::now() < deadline) RunMainLoopTurn();
    const bool reached = JobRuns(app, phaseLabel);
    ASSERT_EQ(SendProjectPath(InstanceSocketPath(folder), small, 5s), HandOverResult::Taken);

    // The path waits in the window's listener until the next frame takes it. Frames until the small
    // project is in place, or, for the quit while it is read, that one frame.
    const bool quitWhileRead = c.quit == QuitPoint::WhileTheNewOneIsRead;
    const auto handedOver = Clock::now();
    Clock::duration longestFrame{};
    int frames = 0;
    bool largeInPlace = false;
    deadline = handedOver + kHangGuard;
    while (app.projectPath != small && Clock::now() < deadline && !(quitWhileRead && frames == 1)) {
        const auto start = Clock::now();
        RunMainLoopTurn();
        longestFrame = std::max(longestFrame, Clock::now() - start);
        ++frames;
        largeInPlace = largeInPlace || (c.phase == OpenPhase::Reading && app.projectPath == large);
    }
    const auto inPlace = Clock::now() - handedOver;
    if (quitWhileRead) {
        // Taken, asked nothing (nothing unsaved) and given to the job's thread to read.
        EXPECT_TRUE(app.pendingProjectPath.empty());
        EXPECT_TRUE(app.pendingOpenPath.empty());
        EXPECT_TRUE(ProjectOpenWaiting());
        EXPECT_EQ(app.busyJob.label.view(), "Opening project\xE2\x80\xA6");
        EXPECT_NE(app.projectPath, small);
    } else {
        ASSERT_EQ(app.projectPath, small);
        EXPECT_LT(inPlace, kHandOverLimit) << std::chrono::duration<double>(inPlace).count() << " s to the new project";
        EXPECT_EQ(GetProject().events.size(), 3u);
        EXPECT_TRUE(GetProject().results.empty()) << "nothing of the large project stays";
        EXPECT_EQ(app.recentProjects.front(), small);
    }
    EXPECT_FALSE(largeInPlace) << "the large project was put in place before the handed-over one";
    EXPECT_LT(longestFrame, kQuitLimit) << "a frame took " << std::chrono::duration<double>(longestFrame).count()
                                        << " s (" << frames << " frames)";

    // The quit, as a SIGTERM asks for it: the loop ends and the window shuts down within the limit.
    const auto quit = Clock::now();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    deadline = quit + kHangGuard;
    while (RunMainLoopTurn() && Clock::now() < deadline) {
    }
    ShutDown();
    started = false;
    const auto took = Clock::now() - quit;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_LT(took, kQuitLimit) << std::chrono::duration<double>(took).count() << " s from the signal to the end";
    std::fprintf(stderr, "[hand-over] %s: %d frames, the longest %.3f s; %s %.2f s after the hand-over; quit %.3f s\n",
                 c.name, frames, std::chrono::duration<double>(longestFrame).count(),
                 quitWhileRead ? "quit" : "new project in place", std::chrono::duration<double>(inPlace).count(),
                 std::chrono::duration<double>(took).count());

    ASSERT_TRUE(reached) << "the large project's open never reached its phase:\n" << log;
    if (c.phase == OpenPhase::Reading) {
        EXPECT_NE(log.find("[Project] The read of " + large + " was stopped"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find("[Audio] The render was stopped after"), std::string::npos) << log;
        EXPECT_EQ(log.find("[Audio] Rendered " + std::to_string(kLayers)), std::string::npos) << log;
    }
    // Every save of the preferences handed to their writer reached the file before the end.
    if (!quitWhileRead) {
        std::ifstream in(PrefsPath());
        std::string prefs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(prefs.find("recentProject=" + small + "\n"), std::string::npos) << prefs;
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, LargeProjectHandOver, ::testing::ValuesIn(kHandOverCases),
                         [](const auto& info) { return std::string(info.param.name); });
