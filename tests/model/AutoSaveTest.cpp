// Autosave into rotating backups, the crash lock and recovery after a killed run.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "model/AppFolders.h"
#include "model/AutoSave.h"
#include "model/LifecycleFixtures.h"
#include "model/ProjectFile.h"
#include "model/RecentProjects.h"
#include "support/SmallDisk.h"

namespace {

namespace fs = std::filesystem;
using namespace lifecycle_test;
using pfile_test::ReadText;

// Waits in these tests are bounded only so that a broken worker fails the run instead of hanging it.
constexpr std::chrono::seconds kHangGuard{60};

// Holds the autosave worker before it writes anything until Open(). Opens and waits for the worker
// when it goes, so a failing test never leaves a worker parked on a destroyed gate.
class WorkerGate {
public:
    WorkerGate() {
        SetAutoSaveWorkerHookForTesting([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        });
    }
    ~WorkerGate() {
        Open();
        JoinAutoSave(GetAppState());
        SetAutoSaveWorkerHookForTesting(nullptr);
    }
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    // True once `count` workers have reached the gate; false if that never happens.
    bool WaitForWorkers(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return entered_ >= count; });
    }
    int Entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// The events and layers a project file holds, read into a project of its own.
std::pair<size_t, size_t> EventsAndLayersIn(const std::string& path) {
    auto copy = std::make_unique<Project>();
    if (!ReadProjectFile(path, *copy).ok) return {0, 0};
    return {copy->events.size(), copy->results.size()};
}

class AutoSaveTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSession(); }
    void TearDown() override { ResetSession(); }

    // Frames of a fixed length until the timer starts a worker; returns the seconds it took.
    double RunFramesUntilStarted(double frame) {
        double elapsed = 0.0;
        while (!AutoSaveInFlight() && elapsed < 3600.0) {
            TickAutoSaveTimer(app, frame);
            elapsed += frame;
        }
        return elapsed;
    }

    // Frames in which no time passes until `done` holds; false if it never does. The bound only keeps a
    // broken worker from hanging the run.
    template <typename Done>
    bool PollFramesUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            TickAutoSaveTimer(app, 0.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool PollFramesUntilTakenBack() {
        return PollFramesUntil([] { return !AutoSaveInFlight(); });
    }

    // The saved project of `events` events, dirty, with its sounds and a 30 s interval.
    std::string SavedDirtyProject(int events) {
        FillProject(project, home / "sounds", events);
        EXPECT_TRUE(SaveProject(home / "Work/Film"));
        app.autoSaveInterval = 30.0f;
        app.projectDirty = true;
        return app.projectPath;
    }

    HomeScope home;
    AppState& app = GetAppState();
    Project& project = GetProject();
};

TEST_F(AutoSaveTest, FourAutosavesFillThreeSlotsNewestFirstAndLeaveTheProjectAlone) {
    const std::string file = SavedDirtyProject(2);
    const std::string saved = ReadText(file);
    app.maxBackups = 3;

    for (int take = 1; take <= 4; ++take) {
        app.projectDescription = "take " + std::to_string(take);
        app.projectDirty = true;
        app.toastText.clear();
        const double seconds = RunFramesUntilStarted(0.25);
        EXPECT_DOUBLE_EQ(seconds, 30.0) << "take " << take;
        EXPECT_EQ(app.autoSaveElapsed, 0.0);
        ASSERT_TRUE(PollFramesUntilTakenBack()) << "take " << take;
        EXPECT_EQ(app.toastText, "Auto-saved (backup)");
        EXPECT_FLOAT_EQ(app.toastTimer, 2.0f);
    }
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 1)), "take 4");
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 2)), "take 3");
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 3)), "take 2");
    EXPECT_FALSE(fs::exists(BackupPath(file, 4)));
    EXPECT_FALSE(fs::exists(BackupPath(file, 0))) << "no staging file stays behind";
    EXPECT_TRUE(fs::is_regular_file(home / "Work/Film/Backups/Audio/sound0.wav"));
    EXPECT_EQ(ReadText(file), saved);
    EXPECT_TRUE(app.projectDirty);
    EXPECT_EQ(app.projectPath, file);
    EXPECT_EQ(ReadText(file + ".lock"), "pid=" + std::to_string(getpid()) + "\n");
}

// Every entry below `folder`, by relative path: a file's bytes, a link's target, "folder" for a folder.
std::map<std::string, std::string> FolderContent(const std::string& folder) {
    std::map<std::string, std::string> content;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return content;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            content[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            content[name] = "folder";
        } else {
            content[name] = ReadText(entry.path().string());
        }
    }
    return content;
}

// A process id that no process holds: a child that has ended and was waited for.
pid_t EndedProcessId() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// Links at the project's own folders ("Audio" beside the project file, "Backups" and "Backups/Audio")
// are never written through, whether they lead to a folder or nowhere: the save or the autosave says
// which folder, and the link's target keeps every file as it was, through a save, an autosave and an open.
TEST_F(AutoSaveTest, LinksAtTheProjectsOwnFoldersAreRefusedByNameAndTheirTargetsStayUntouched) {
    const std::string deadPid = std::to_string(EndedProcessId());
    const std::string linkText = " is a link, not written through";
    const struct {
        const char* name;
        const char* link;   // below the project's folder
        bool dangling;      // leads nowhere
        std::string saveToast;
        std::string autoSaveToast;
        bool backupWritten;
    } cases[] = {
        {"Audio at a folder", "Audio", false,
         "Project saved (2 files not collected: folder \"Audio\"" + linkText + ")", "Auto-saved (backup)", true},
        {"Audio nowhere", "Audio", true,
         "Project saved (2 files not collected: folder \"Audio\"" + linkText + ")", "Auto-saved (backup)", true},
        {"Backups at a folder", "Backups", false, "Project saved",
         "Auto-save failed: folder \"Backups\"" + linkText, false},
        {"Backups nowhere", "Backups", true, "Project saved", "Auto-save failed: folder \"Backups\"" + linkText, false},
        {"Backups/Audio at a folder", "Backups/Audio", false, "Project saved",
         "Auto-saved (backup) without its sounds: folder \"Backups/Audio\"" + linkText, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewProject();
        const std::vector<std::string> sounds = FillProject(project, home / "sounds", 2);
        const std::string stem = "Film" + std::to_string(++index);
        const std::string folder = home / ("Work/" + stem);
        const std::string link = folder + "/" + c.link;
        const std::string target = home / ("target" + std::to_string(index));
        // What a target may hold: a sound of the project's names, backups of its names (the rotation
        // deletes the last and renames the others), and a temporary of a killed backup write (an open
        // sweeps those).
        if (!c.dangling) {
            fs::create_directories(target);
            pfile_test::WriteText(target + "/sound0.wav", "not this project's sound");
            for (int slot = 1; slot <= 5; ++slot) {
                pfile_test::WriteText(target + "/" + stem + ".backup" + std::to_string(slot) + ".qvproj",
                                      "backup " + std::to_string(slot));
            }
            pfile_test::WriteText(target + "/" + stem + ".backup0.qvproj.tmp." + deadPid + ".1", "killed write");
        }
        fs::create_directories(fs::path(link).parent_path());
        fs::create_directory_symlink(target, link);
        const auto before = FolderContent(target);

        app.toastText.clear();
        ASSERT_TRUE(SaveProject(folder + "/" + stem + ".qvproj"));
        const std::string file = app.projectPath;
        EXPECT_EQ(app.toastText, c.saveToast);
        app.projectDirty = true;
        app.toastText.clear();
        EXPECT_EQ(AutoSaveProject(file), c.backupWritten);
        EXPECT_EQ(app.toastText, c.autoSaveToast);
        NewProject();
        ASSERT_TRUE(OpenProject(file));
        EXPECT_EQ(project.results.size(), 2u);

        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
        EXPECT_EQ(FolderContent(target), before) << "nothing written, renamed or removed in the link's target";
        if (c.dangling) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing made where it leads";
        }
        if (std::string(c.link) == "Audio") {
            // The project names its sounds where they are.
            for (const std::string& sound : sounds) EXPECT_NE(ReadText(file).find(sound), std::string::npos);
        }
        if (c.backupWritten) {
            EXPECT_TRUE(fs::is_regular_file(BackupPath(file, 1)));
        }
    }
}

TEST_F(AutoSaveTest, TimerCountsOnlyForADirtySavedProjectWithoutABusyJob) {
    app.autoSaveInterval = 30.0f;
    app.projectDirty = true;
    TickAutoSaveTimer(app, 100.0);
    EXPECT_EQ(app.autoSaveElapsed, 0.0) << "an unsaved project is never autosaved";
    EXPECT_FALSE(AutoSaveInFlight());

    ASSERT_TRUE(SaveProject(home / "P"));
    app.projectDirty = true;
    TickAutoSaveTimer(app, 10.0);
    app.busyJob.busy.store(true);
    TickAutoSaveTimer(app, 100.0);
    app.busyJob.busy.store(false);
    app.autoSaveEnabled = false;
    TickAutoSaveTimer(app, 100.0);
    app.autoSaveEnabled = true;
    EXPECT_EQ(app.autoSaveElapsed, 10.0);
    TickAutoSaveTimer(app, 19.9);
    EXPECT_FALSE(AutoSaveInFlight());
    TickAutoSaveTimer(app, 0.1);
    EXPECT_TRUE(AutoSaveInFlight());
    ASSERT_TRUE(PollFramesUntilTakenBack());
    EXPECT_TRUE(BackupExists(app.projectPath));
}

TEST_F(AutoSaveTest, AFailedWriteKeepsTheOnlyBackupAndResetsTheTimer) {
    ASSERT_TRUE(SaveProject(home / "P"));
    const std::string file = app.projectPath;
    app.maxBackups = 1;
    app.projectDescription = "first";
    ASSERT_TRUE(AutoSaveProject(file));
    // The next write cannot be made: its staging name is taken by a folder.
    fs::create_directories(BackupPath(file, 0));
    app.projectDescription = "second";
    app.autoSaveInterval = 30.0f;
    app.projectDirty = true;
    app.toastText.clear();
    TickAutoSaveTimer(app, 30.0);
    EXPECT_EQ(app.autoSaveElapsed, 0.0);
    ASSERT_TRUE(PollFramesUntilTakenBack());
    EXPECT_EQ(app.toastText.rfind("Auto-save failed: ", 0), 0u) << app.toastText;
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 1)), "first");
}

// A full disk: the first failed autosave says so (a toast and the log), the same failure again says
// nothing, and after a backup was written the next failure is said again. The backups stay as they were.
TEST_F(AutoSaveTest, AFailureIsSaidOncePerCauseAndAgainAfterASuccess) {
    const std::string disk = home / "disk";
    fs::create_directories(disk);
    FillProject(project, home / "sounds", 2);
    const SmallDiskRun run = RunOnSmallDisk(disk, "1m", [&] {
        std::string report;
        if (!SaveProject(disk + "/Film")) return std::string("not saved");
        const std::string file = app.projectPath;
        app.maxBackups = 2;
        // The log is read back from the captured standard output (GoogleTest's own exclusive temporary).
        testing::internal::CaptureStdout();
        // Each step: what the autosave returned and the toast it left ("-" for none).
        const auto step = [&] {
            app.toastText.clear();
            const bool written = AutoSaveProject(file);
            report += std::string(written ? "W:" : "F:") + (app.toastText.empty() ? "-" : app.toastText) + "\n";
        };
        step();
        const std::string backup = ReadText(BackupPath(file, 1));
        if (!FillDisk(disk + "/fill")) report += "disk not filled\n";
        step();
        step();
        step();
        report += ReadText(BackupPath(file, 1)) == backup ? "backup kept\n" : "backup changed\n";
        fs::remove(disk + "/fill");
        step();
        if (!FillDisk(disk + "/fill")) report += "disk not filled\n";
        step();
        const std::string logged = testing::internal::GetCapturedStdout();
        size_t lines = 0;
        for (size_t at = logged.find("[AutoSave] Auto-save failed: "); at != std::string::npos;
             at = logged.find("[AutoSave] Auto-save failed: ", at + 1)) {
            ++lines;
        }
        report += "logged " + std::to_string(lines);
        return report;
    });
    if (!run.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string failed = "F:Auto-save failed: No space left on device\n";
    EXPECT_EQ(run.report, "W:Auto-saved (backup)\n" + failed + "F:-\nF:-\nbackup kept\nW:Auto-saved (backup)\n" +
                              failed + "logged 2");
}

TEST_F(AutoSaveTest, LoweringMaxBackupsLeavesHigherSlots) {
    ASSERT_TRUE(SaveProject(home / "P"));
    const std::string file = app.projectPath;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(AutoSaveProject(file));
    app.maxBackups = 2;
    ASSERT_TRUE(AutoSaveProject(file));
    for (int slot = 1; slot <= 5; ++slot) EXPECT_TRUE(fs::exists(BackupPath(file, slot))) << slot;
}

TEST_F(AutoSaveTest, AnEditDuringTheWriteStaysOutOfThatBackupAndGoesIntoTheNext) {
    const std::string file = SavedDirtyProject(2);
    app.projectDescription = "before";
    WorkerGate gate;
    RunFramesUntilStarted(0.25);
    ASSERT_TRUE(gate.WaitForWorkers(1));

    // The worker has the snapshot and waits to write: edit the lists and the settings beside them.
    AddEventWithLayer(project, 20.0f, home / "sounds/sound1.wav");
    project.results[0].name = "renamed";
    app.projectDescription = "after";
    gate.Open();
    ASSERT_TRUE(PollFramesUntilTakenBack());
    EXPECT_EQ(EventsAndLayersIn(BackupPath(file, 1)), std::make_pair(size_t{2}, size_t{2}));
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 1)), "before");
    EXPECT_EQ(ReadText(BackupPath(file, 1)).find("renamed"), std::string::npos);

    RunFramesUntilStarted(0.25);
    ASSERT_TRUE(PollFramesUntilTakenBack());
    EXPECT_EQ(EventsAndLayersIn(BackupPath(file, 1)), std::make_pair(size_t{3}, size_t{3}));
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 1)), "after");
    EXPECT_NE(ReadText(BackupPath(file, 1)).find("renamed"), std::string::npos);
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 2)), "before");
}

TEST_F(AutoSaveTest, TheTimerWaitsForTheRunningWorkerAndStartsTheNextInTheFrameThatTakesItBack) {
    const std::string file = SavedDirtyProject(1);
    WorkerGate gate;
    RunFramesUntilStarted(1.0);
    ASSERT_TRUE(gate.WaitForWorkers(1));

    // A whole further interval while the first backup is still being written: no second worker, and
    // the count stays due.
    for (int frame = 0; frame < 40; ++frame) TickAutoSaveTimer(app, 1.0);
    EXPECT_EQ(gate.Entered(), 1);
    EXPECT_EQ(app.autoSaveElapsed, 40.0);
    EXPECT_FALSE(BackupExists(file));

    gate.Open();
    ASSERT_TRUE(PollFramesUntil([&] { return gate.Entered() == 2; }));
    EXPECT_EQ(app.autoSaveElapsed, 0.0);
    ASSERT_TRUE(PollFramesUntilTakenBack());
    EXPECT_TRUE(fs::exists(BackupPath(file, 2)));
    EXPECT_FALSE(fs::exists(BackupPath(file, 3)));
}

struct JoinCase {
    const char* name;
    std::function<void(const std::string& file)> action;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

class AutoSaveJoinTest : public AutoSaveTest, public ::testing::WithParamInterface<JoinCase> {};

// Nothing polls between the start and the action: only the action's own wait can finish the backup.
TEST_P(AutoSaveJoinTest, FinishesTheRunningBackupFirst) {
    const std::string file = SavedDirtyProject(2);
    app.projectDescription = "backed up";
    ASSERT_TRUE(StartAutoSave(app, file));
    GetParam().action(file);
    EXPECT_FALSE(AutoSaveInFlight());
    EXPECT_EQ(ReadProjectDescriptionFromFile(BackupPath(file, 1)), "backed up");
    EXPECT_EQ(EventsAndLayersIn(BackupPath(file, 1)), std::make_pair(size_t{2}, size_t{2}));
    EXPECT_FALSE(fs::exists(BackupPath(file, 0)));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, AutoSaveJoinTest,
    ::testing::Values(JoinCase{"Save", [](const std::string& file) { ASSERT_TRUE(SaveProject(file)); }},
                      JoinCase{"Open", [](const std::string& file) { ASSERT_TRUE(OpenProject(file)); }},
                      JoinCase{"New", [](const std::string&) { NewProject(); }},
                      JoinCase{"Autosave", [](const std::string& file) { ASSERT_TRUE(AutoSaveProject(file)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Every setting of the document, of the application and of the engine that the file holds, away from
// its default, and a picture read with frames.
void SetEverySavedSetting(AppState& app, Project& project, const std::string& soundFolder) {
    project.totalDuration = 123.5f;
    project.fps = 25.0f;
    project.startTC = 3600.0f;
    project.maxEventDuration = 12.0f;
    project.scaleType = 4;
    project.scaleRoot = 7;
    project.pitchShiftProb = 11;
    project.freqShiftIntensity = 12;
    project.reverseProb = 13;
    project.normalizeLUFS = false;
    project.alloyAlgorithm = 1;
    project.alloyTransferDepth = 0.6f;
    project.alloyAttackGraft = 0.07f;
    project.alloyMicroPitch = 0.09f;
    project.alloyFilterBands = 14;
    project.budgetMode = true;
    project.trackGroups[1].name.Set("Hard FX");
    project.trackGroups[2].trackCount = 5;
    project.bannedFiles = {soundFolder + "/sound1.wav"};
    project.bannedFileIds = {"id-banned"};
    UserShape shape;
    shape.name.Set("Swell");
    shape.keywords.Set("rise");
    shape.defaultDuration = 2.5f;
    shape.weight[10] = 0.5f;
    project.userShapes.push_back(shape);
    Scene scene;
    scene.name.Set("Opening");
    scene.inTime = 1.0f;
    scene.outTime = 9.0f;
    scene.keywords.Set("forest");
    project.scenes.push_back(scene);

    app.projectDescription = "rich";
    app.projectSampleRate = 44100;
    app.handleDuration = 2.5f;
    app.exportWavStems = true;
    app.workAreaIn = 2.0f;
    app.workAreaOut = 8.0f;
    app.linkedGroups = {"doors", "steps"};
    app.spatialAmount = 0.4f;
    app.suggestionSliceLevel = 0.6f;
    app.traceResult.valid = 1;
    app.traceResult.durationSec = 3.0f;
    app.traceResult.analysisFps = 2.0f;
    app.traceResult.numFrames = 6;
    for (int i = 0; i < 6; ++i) {
        TraceFrame frame;
        frame.time = 0.5f * static_cast<float>(i);
        frame.brightness = 0.1f * static_cast<float>(i);
        frame.motion = 0.05f * static_cast<float>(i);
        app.traceResult.frames.push_back(frame);
    }
}

// The application settings SetEverySavedSetting changes that a new project keeps, put back afterwards.
class SavedAppSettings {
public:
    explicit SavedAppSettings(AppState& app)
        : app_(app),
          sampleRate_(app.projectSampleRate),
          handleDuration_(app.handleDuration),
          exportWavStems_(app.exportWavStems),
          spatialAmount_(app.spatialAmount),
          sliceLevel_(app.suggestionSliceLevel) {}
    ~SavedAppSettings() {
        app_.projectSampleRate = sampleRate_;
        app_.handleDuration = handleDuration_;
        app_.exportWavStems = exportWavStems_;
        app_.spatialAmount = spatialAmount_;
        app_.suggestionSliceLevel = sliceLevel_;
    }
    SavedAppSettings(const SavedAppSettings&) = delete;
    SavedAppSettings& operator=(const SavedAppSettings&) = delete;

private:
    AppState& app_;
    int32_t sampleRate_;
    float handleDuration_;
    bool exportWavStems_;
    float spatialAmount_;
    float sliceLevel_;
};

TEST_F(AutoSaveTest, TheBackupHoldsWhatAWriteOfTheLiveProjectHolds) {
    const std::string file = SavedDirtyProject(3);
    SavedAppSettings restore(app);
    SetEverySavedSetting(app, project, home / "sounds");
    ASSERT_TRUE(AutoSaveProject(file));

    // Written beside slot 1, so its stored paths are made relative to the same folder and its sounds
    // find their copies in Backups/Audio.
    const std::string direct = ParentFolder(BackupPath(file, 1)) + "/direct.qvproj";
    ProjectSaveContext context;
    FillProjectSaveContext(app, project, context);
    ASSERT_TRUE(WriteProjectFile(direct, context));
    const std::string backup = ReadText(BackupPath(file, 1));
    EXPECT_NE(backup.find("\"optical\""), std::string::npos) << "the picture read is part of the backup";
    EXPECT_EQ(backup, ReadText(direct));
}

// The descriptors this process has open right now.
int OpenDescriptorCount() {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++count;
    }
    return count - 1;  // the iterator's own
}

// Every save and autosave tests the project's sounds with libsndfile, which closes a descriptor it cannot
// read a sound from. Files with a sound extension that are no sounds (an empty x.wav, text) must cost
// each descriptor exactly one close: a second close would hit whatever another thread has just opened
// under that number. A thread that keeps opening, reading and closing a file meanwhile never fails, and
// no descriptor stays open.
TEST_F(AutoSaveTest, SavesOfAProjectNamingFilesThatAreNoSoundsCloseEachDescriptorOnce) {
    const std::string sounds = home / "sounds";
    pfile_test::WriteText(sounds + "/x.wav", "");
    AddEventWithLayer(project, 1.0f, sounds + "/x.wav");
    for (int i = 0; i < 30; ++i) {
        const std::string path = sounds + "/notes" + std::to_string(i) + (i % 2 == 0 ? ".wav" : ".aiff");
        pfile_test::WriteText(path, "not a sound " + std::to_string(i));
        AddEventWithLayer(project, 2.0f + static_cast<float>(i), path);
    }
    pfile_test::WriteWav(sounds + "/real.wav", pfile_test::UniqueSeed());
    AddEventWithLayer(project, 40.0f, sounds + "/real.wav");
    const std::string readerFile = home / "reader.txt";
    pfile_test::WriteText(readerFile, "what the other thread reads");

    testing::internal::CaptureStdout();
    const bool firstSaved = SaveProject(home / "Work/Film");  // opens whatever the first save opens for good
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(firstSaved);
    const std::string file = app.projectPath;
    const int before = OpenDescriptorCount();
    testing::internal::CaptureStdout();

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> failures{0};
    std::thread reader([&] {
        char buffer[64];
        while (!stop.load(std::memory_order_relaxed)) {
            const int fd = open(readerFile.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                failures.fetch_add(1);
                continue;
            }
            const bool readOk = read(fd, buffer, sizeof buffer) > 0;
            const bool closeOk = close(fd) == 0;
            if (!readOk || !closeOk) failures.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    bool saved = true;
    for (int round = 0; round < 8 && saved; ++round) {
        saved = SaveProject(file);
        app.projectDirty = true;
        saved = saved && AutoSaveProject(file);
    }
    stop.store(true);
    reader.join();
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved);
    EXPECT_NE(output.find("[Project] Failed to collect " + sounds + "/x.wav: not a sound file"), std::string::npos);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(failures.load(), 0) << "of " << reads.load() << " reads of the other thread";
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_TRUE(fs::is_regular_file(BackupPath(file, 1)));
}

pid_t DeadPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

struct LockCase {
    const char* name;
    std::function<std::string()> content;
    bool crashed;
};

void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class LockMarkerTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockMarkerTest, TellsCrashedRunsFromLiveOnes) {
    HomeScope home;
    const std::string project = home / "P.qvproj";
    pfile_test::WriteText(project + ".lock", GetParam().content());
    EXPECT_EQ(LockMarksCrashedRun(project), GetParam().crashed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockMarkerTest,
    ::testing::Values(LockCase{"ThisProcess", [] { return "pid=" + std::to_string(getpid()) + "\n"; }, false},
                      LockCase{"LiveParent", [] { return "pid=" + std::to_string(getppid()) + "\n"; }, false},
                      LockCase{"InitLivesUnderAnotherUser", [] { return std::string("pid=1\n"); }, false},
                      LockCase{"DeadProcess", [] { return "pid=" + std::to_string(DeadPid()) + "\n"; }, true},
                      LockCase{"NoPid", [] { return std::string("garbage"); }, true},
                      LockCase{"Empty", [] { return std::string(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Child side of the crash test: save, edit, autosave, report, then wait to be killed.
[[noreturn]] void SaveEditAutosaveAndWait(const std::string& target, const std::string& soundFolder, int ready) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    FillProject(project, soundFolder, 2);
    bool ok = SaveProject(target);
    AddEventWithLayer(project, 9.0f, soundFolder + "/sound0.wav");
    app.projectDirty = true;
    // The backup must be newer than the file it backs up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ok = ok && AutoSaveProject(app.projectPath);
    const char byte = ok ? 1 : 0;
    if (write(ready, &byte, 1) != 1) _exit(3);
    for (;;) pause();
}

TEST_F(AutoSaveTest, KilledRunRecoversFromBackupWithItsSounds) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string target = home / "Work/Film";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        SaveEditAutosaveAndWait(target, home / "sounds", pipeFds[1]);
    }
    close(pipeFds[1]);
    char byte = 0;
    ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
    close(pipeFds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(byte, 1) << "the child could not save and autosave";

    const std::string file = target + "/Film.qvproj";
    ASSERT_TRUE(fs::exists(file + ".lock"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(OpenProject(file));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("[Recovery] Crash lock detected \xE2\x80\x94 loading backup: " + BackupPath(file, 1)),
              std::string::npos);
    EXPECT_EQ(app.toastText, "Recovered from backup");
    EXPECT_TRUE(app.projectDirty);
    EXPECT_EQ(app.projectPath, file);
    ASSERT_EQ(project.events.size(), 3u) << "the edit after the save is back";
    ASSERT_EQ(project.results.size(), 3u);
    for (const LayerResult& layer : project.results) {
        EXPECT_EQ(fs::path(layer.filepath).parent_path(), fs::path(target + "/Backups/Audio")) << layer.filepath;
        EXPECT_TRUE(fs::is_regular_file(layer.filepath));
    }
    EXPECT_EQ(ReadText(file + ".lock"), "pid=" + std::to_string(getpid()) + "\n");

    // Reopening the open project never recovers, though its backup is newer than the file.
    ASSERT_TRUE(OpenProject(file));
    EXPECT_EQ(app.toastText, "Project opened");
    EXPECT_FALSE(app.projectDirty);
    EXPECT_EQ(project.events.size(), 2u);
}

TEST_F(AutoSaveTest, ProjectSavedAfterItsLastBackupOpensFromTheFile) {
    FillProject(project, home / "sounds", 1);
    ASSERT_TRUE(SaveProject(home / "P"));
    const std::string file = app.projectPath;
    ASSERT_TRUE(AutoSaveProject(file));
    AddEventWithLayer(project, 5.0f, home / "sounds/sound0.wav");
    ASSERT_TRUE(SaveProject(file));
    // As a killed run leaves it: the lock of a dead process, a backup older than the file.
    NewProject();
    pfile_test::WriteText(file + ".lock", "pid=" + std::to_string(DeadPid()) + "\n");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(BackupPath(file, 1), now - std::chrono::seconds(60));
    fs::last_write_time(file, now);

    ASSERT_TRUE(OpenProject(file));
    EXPECT_EQ(app.toastText, "Project opened");
    EXPECT_EQ(project.events.size(), 2u);
    EXPECT_FALSE(app.projectDirty);

    // With the lock but no backup the file itself is read too.
    NewProject();
    fs::remove(BackupPath(file, 1));
    pfile_test::WriteText(file + ".lock", "pid=" + std::to_string(DeadPid()) + "\n");
    ASSERT_TRUE(OpenProject(file));
    EXPECT_EQ(app.toastText, "Project opened");
}

// A newest backup that is cut short is no recovery: the project file as last saved opens instead, and the
// status says so and where an older whole backup lies.
TEST_F(AutoSaveTest, ACutNewestBackupIsNotRecoveredAndTheProjectFileOpens) {
    FillProject(project, home / "sounds", 1);
    ASSERT_TRUE(SaveProject(home / "P"));
    const std::string file = app.projectPath;
    AddEventWithLayer(project, 5.0f, home / "sounds/sound0.wav");
    ASSERT_TRUE(AutoSaveProject(file));
    AddEventWithLayer(project, 6.0f, home / "sounds/sound0.wav");
    ASSERT_TRUE(AutoSaveProject(file));
    ASSERT_EQ(EventsAndLayersIn(BackupPath(file, 2)).first, 2u);
    NewProject();
    // As a killed run leaves it: the lock of a dead process, backups newer than the file, and the newest
    // backup cut short.
    pfile_test::WriteText(file + ".lock", "pid=" + std::to_string(DeadPid()) + "\n");
    const std::string newest = ReadText(BackupPath(file, 1));
    pfile_test::WriteText(BackupPath(file, 1), newest.substr(0, newest.size() / 2));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(60));
    ASSERT_TRUE(ShouldRecoverFromBackup(app, file));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(OpenProject(file));
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string reason = BackupPath(file, 1) + " is incomplete: it ends before the project does";
    EXPECT_NE(output.find("[Recovery] The backup could not be used (" + reason + ")"), std::string::npos) << output;
    EXPECT_EQ(project.events.size(), 1u) << "the project file, not part of the backup";
    EXPECT_FALSE(app.projectDirty);
    EXPECT_EQ(app.projectPath, file);
    EXPECT_EQ(app.toastText, "The newest backup could not be used (" + reason +
                                 "); opened the saved project; an older backup is in " + BackupPath(file, 2));
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    EXPECT_EQ(ReadText(file + ".lock"), "pid=" + std::to_string(getpid()) + "\n");
    EXPECT_EQ(app.recentProjects.front(), file);
}

}  // namespace
