#include "model/AutoSave.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/HugePages.h"
#include "model/ProjectFile.h"
#include "model/ProjectSession.h"
#include "model/TextHelpers.h"
#include "picture/PictureRead.h"

namespace fs = std::filesystem;

namespace {

// Modification time in nanoseconds; false when the file cannot be queried.
bool ModificationTime(const std::string& path, int64_t* nanoseconds) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    *nanoseconds = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return true;
}

// Writes "pid=<pid>\n" into the lock of `projectPath`; a lock that cannot be written is skipped. The
// temporaries of lock writes that were killed part-way go first.
void WriteLockText(const std::string& projectPath) {
    const std::string lockPath = LockFilePath(projectPath);
    SweepAbandonedTempFiles(lockPath, "[Project]");
    char text[32];
    std::snprintf(text, sizeof text, "pid=%d\n", static_cast<int>(::getpid()));
    WriteTextFileAtomic(lockPath, text);
}

// The thread of StartLockFileWrite: started and joined by the UI thread only. Never destroyed, so that a
// process ending while it runs never meets a destroyed thread object.
struct LockWriter {
    std::thread thread;
    std::function<void()> testHook;
};

LockWriter& TheLockWriter() {
    static LockWriter* writer = new LockWriter;
    return *writer;
}

// Makes `lockPath` the lock this run owns, deleting the lock of another project it owned before.
void RememberLockFile(AppState& app, const std::string& lockPath) {
    WaitForLockFileWrite();
    if (!app.lockFilePath.empty() && app.lockFilePath != lockPath) {
        std::error_code ignored;
        fs::remove(app.lockFilePath, ignored);
    }
    app.lockFilePath = lockPath;
}

// Everything a backup is written from, owned by the worker once it runs. The context points at the
// copies held here, never at the live project.
struct AutoSaveSnapshot {
    std::string projectPath;
    int maxBackups = 5;
    Project project;
    TraceResult trace;
    ProjectSaveContext context;
};

// Copies what the project file needs under the project mutex. Only copies: the sound collection, the
// text and the file writes all happen on the worker.
std::unique_ptr<AutoSaveSnapshot> TakeSnapshot(const AppState& app, const std::string& projectPath) {
    auto snapshot = std::make_unique<AutoSaveSnapshot>();
    snapshot->projectPath = projectPath;
    snapshot->maxBackups = app.maxBackups;
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    FillProjectSaveContext(app, project, snapshot->context);
    CopyProjectDocument(project, snapshot->project);
    snapshot->context.project = &snapshot->project;
    // The file holds the picture read only when it has frames; anything else need not be copied.
    if (TraceResultValid(app) && !app.traceResult.frames.empty()) {
        snapshot->trace = app.traceResult;
        snapshot->context.trace = &snapshot->trace;
    } else {
        snapshot->context.trace = nullptr;
    }
    return snapshot;
}

std::string FileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// The project's "Backups" folder, opened (and made when missing) inside the project's folder, never
// through a link. -1 with errno (ELOOP for a link) when it cannot be had.
int OpenBackupsFolder(const std::string& projectPath) {
    const OpenFolderHandle project(OpenFolderAt(ParentFolder(projectPath)));
    if (project.fd() < 0) return -1;
    return OpenSubfolderNoFollow(project.fd(), "Backups");
}

// RotateBackups inside the open "Backups" folder.
void RotateBackupsIn(int backups, const std::string& projectPath, int maxBackups) {
    if (maxBackups <= 1) return;
    ::unlinkat(backups, FileNameOf(BackupPath(projectPath, maxBackups)).c_str(), 0);
    for (int slot = maxBackups - 1; slot >= 1; --slot) {
        const std::string from = FileNameOf(BackupPath(projectPath, slot));
        const std::string to = FileNameOf(BackupPath(projectPath, slot + 1));
        ::renameat(backups, from.c_str(), backups, to.c_str());  // a missing slot is skipped
    }
}

// One autosave, shared by the UI thread and its worker. `stop` is raised under `placing`, which the
// worker holds while it moves the slots and writes the lock: once a stop has been raised, no slot moves.
struct AutoSaveRun {
    std::string projectPath;
    std::atomic<bool> written{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> stop{false};
    std::atomic<long long> thread{0};  // the worker's kernel thread id, the one its temporaries are named by
    std::mutex placing;
    std::string refusal;  // written by the worker before `finished`: a folder of the backups not written in
    std::string failure;  // written by the worker before `finished`: why no backup was written
};

// The worker's part: collect the sounds, write the staging backup, rotate the older slots and rename the
// new one into slot 1, then rewrite the crash lock. True when slot 1 holds the new backup. Every file goes
// through the open "Backups" folder; `refusal` gets why a folder of the backups was not written in (a
// link at "Backups" or at "Backups/Audio"), `failure` why no backup was written when none was. A stop
// raised before the slots move leaves them as they were and removes the new backup.
bool WriteBackup(const AutoSaveSnapshot& snapshot, AutoSaveRun& run) {
    std::string& refusal = run.refusal;
    std::string& failure = run.failure;
    const std::string& projectPath = snapshot.projectPath;
    const OpenFolderHandle backups(OpenBackupsFolder(projectPath));
    if (backups.fd() < 0) {
        const int error = errno;
        const std::string cause = FolderOpenCause("Backups", error);
        std::printf("[AutoSave] No backup written: %s\n", cause.c_str());
        std::fflush(stdout);
        if (error == ELOOP) refusal = cause;
        failure = cause;
        return false;
    }
    // The new backup is written completely beside the slots first (it collects into Backups/Audio like
    // slot 1 would); the older backups move only once it exists.
    const std::string target = BackupPath(projectPath, 1);
    const std::string staging = BackupPath(projectPath, 0);
    ProjectSaveReport report;
    const bool written = WriteProjectFile(staging, snapshot.context, &report, backups.fd());
    if (report.audio.folderError == ELOOP) refusal = FolderOpenCause("Backups/Audio", ELOOP);
    std::lock_guard<std::mutex> placing(run.placing);
    if (run.stop.load()) {
        if (written) ::unlinkat(backups.fd(), FileNameOf(staging).c_str(), 0);
        std::printf("[AutoSave] The backup was abandoned; the older backups stay as they were\n");
        std::fflush(stdout);
        return false;
    }
    if (!written) {
        failure = report.error.empty() ? std::string("the backup could not be written") : report.error;
        return false;
    }
    RotateBackupsIn(backups.fd(), projectPath, snapshot.maxBackups);
    if (::renameat(backups.fd(), FileNameOf(staging).c_str(), backups.fd(), FileNameOf(target).c_str()) != 0) {
        failure = SystemErrorText(errno);
        std::printf("[AutoSave] Could not move the backup into slot 1: %s\n", failure.c_str());
        std::fflush(stdout);
        ::unlinkat(backups.fd(), FileNameOf(staging).c_str(), 0);
        return false;
    }
    WriteLockText(projectPath);
    std::printf("[AutoSave] Backed up to slot 1 (%s)\n", target.c_str());
    std::fflush(stdout);
    return true;
}

// The one autosave worker: the thread and the run it works on belong to the UI thread.
struct AutoSaveWorker {
    std::thread thread;
    std::shared_ptr<AutoSaveRun> run;  // from StartAutoSave until its result is taken back or abandoned
    // UI thread: the cause of the last failure told (a toast and the log) and the project it was of; empty
    // after a backup was written. The same cause again for the same project is not told again.
    std::string toldFailure;
    std::string toldFailureProject;
    std::function<void()> testHook;
};

// Never destroyed: a worker still running when the process exits must not meet a destroyed thread object.
AutoSaveWorker& Worker() {
    static AutoSaveWorker* worker = new AutoSaveWorker;
    return *worker;
}

AutoSaveResult TakeResult(AppState& app, AutoSaveWorker& worker) {
    worker.thread.join();
    const std::shared_ptr<AutoSaveRun> run = std::move(worker.run);
    worker.run.reset();
    const bool written = run->written.load(std::memory_order_acquire);
    if (written && !run->refusal.empty()) {
        app.ShowToast("Auto-saved (backup) without its sounds: " + run->refusal, 6.0f, ToastKind::Warning);
    }
    if (!written) {
        // A backup abandoned for a quit is no failure to tell.
        if (run->stop.load()) return AutoSaveResult::Failed;
        // The backups are the safety net: losing it is said once per cause (a full disk every few minutes
        // would otherwise repeat itself), and again after a backup was written in between.
        const std::string cause = run->failure.empty() ? std::string("the backup could not be written") : run->failure;
        if (cause != worker.toldFailure || run->projectPath != worker.toldFailureProject) {
            worker.toldFailure = cause;
            worker.toldFailureProject = run->projectPath;
            std::printf("[AutoSave] Auto-save failed: %s\n", PrintablePath(cause).c_str());
            std::fflush(stdout);
            app.ShowToast("Auto-save failed: " + PrintablePath(cause), 6.0f, ToastKind::Error);
        }
        return AutoSaveResult::Failed;
    }
    worker.toldFailure.clear();
    worker.toldFailureProject.clear();
    RememberLockFile(app, LockFilePath(run->projectPath));
    if (run->refusal.empty()) app.ShowToast("Auto-saved (backup)", 2.0f);
    return AutoSaveResult::Written;
}

// A backup of the current state asked for while another was still being written: started once that one
// has ended (UI thread).
bool gRecoveryBackupWanted = false;

}  // namespace

void CopyLayersForSnapshot(const std::vector<LayerResult>& from, std::vector<LayerResult>& to) {
    CopyLargeList(from, to);
}

bool StartAutoSave(AppState& app, const std::string& projectPath) {
    AutoSaveWorker& worker = Worker();
    if (projectPath.empty() || worker.run) return false;
    std::unique_ptr<AutoSaveSnapshot> snapshot = TakeSnapshot(app, projectPath);
    auto run = std::make_shared<AutoSaveRun>();
    run->projectPath = projectPath;
    snapshot->context.stop = [stop = &run->stop] { return stop->load(std::memory_order_relaxed); };
    try {
        worker.thread = std::thread([run, hook = worker.testHook, snapshot = std::move(snapshot)]() mutable {
            run->thread.store(static_cast<long long>(::gettid()));
            if (hook) hook();
            const bool written = WriteBackup(*snapshot, *run);
            // The copies are released here, not in the frame that takes the result back.
            snapshot.reset();
            run->written.store(written, std::memory_order_release);
            run->finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& error) {
        std::printf("[AutoSave] Could not start the backup: %s\n", error.what());
        std::fflush(stdout);
        return false;
    }
    worker.run = std::move(run);
    return true;
}

bool AutoSaveInFlight() { return Worker().run != nullptr; }

std::function<bool()> AutoSaveEndedProbe() {
    std::shared_ptr<AutoSaveRun> run = Worker().run;
    if (!run) return [] { return true; };
    return [run = std::move(run)] { return run->finished.load(std::memory_order_acquire); };
}

AutoSaveResult PollAutoSave(AppState& app) {
    AutoSaveWorker& worker = Worker();
    if (!worker.run || !worker.run->finished.load(std::memory_order_acquire)) return AutoSaveResult::NoResult;
    return TakeResult(app, worker);
}

AutoSaveResult JoinAutoSave(AppState& app) {
    AutoSaveWorker& worker = Worker();
    if (!worker.run) return AutoSaveResult::NoResult;
    return TakeResult(app, worker);
}

void AbandonAutoSave(std::chrono::milliseconds wait) {
    AutoSaveWorker& worker = Worker();
    gRecoveryBackupWanted = false;
    if (!worker.run) return;
    const std::shared_ptr<AutoSaveRun> run = std::move(worker.run);
    worker.run.reset();
    {
        std::lock_guard<std::mutex> placing(run->placing);
        run->stop.store(true);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!run->finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (run->finished.load(std::memory_order_acquire)) {
        worker.thread.join();
        return;
    }
    // Still copying a sound or writing: the worker is left to end with the process. What it is writing is
    // removed under it (its writes then fail); the slots never move after the stop.
    worker.thread.detach();
    const long long thread = run->thread.load();
    const std::string backups = ParentFolder(BackupPath(run->projectPath, 1));
    const int removed = RemoveTempFilesOfThread(backups, thread) + RemoveTempFilesOfThread(backups + "/Audio", thread);
    std::printf("[AutoSave] The backup was abandoned unfinished (%d temporary file%s removed)\n", removed,
                removed == 1 ? "" : "s");
    std::fflush(stdout);
}

bool StartRecoveryBackup(AppState& app) {
    if (app.projectPath.empty()) return false;
    if (AutoSaveInFlight()) {
        // The backup being written holds an older state: this one follows when it ends.
        gRecoveryBackupWanted = true;
        return true;
    }
    return StartAutoSave(app, app.projectPath);
}

bool WriteRecoveryBackupNow(AppState& app) {
    AbandonAutoSave(std::chrono::milliseconds(2000));
    if (app.projectPath.empty() || !StartAutoSave(app, app.projectPath)) return false;
    return JoinAutoSave(app) == AutoSaveResult::Written;
}

void SetAutoSaveWorkerHookForTesting(std::function<void()> hook) { Worker().testHook = std::move(hook); }

bool AutoSaveProject(const std::string& projectPath) {
    AppState& app = GetAppState();
    JoinAutoSave(app);
    if (!StartAutoSave(app, projectPath)) return false;
    if (JoinAutoSave(app) != AutoSaveResult::Written) return false;
    app.autoSaveElapsed = 0.0;
    return true;
}

void RotateBackups(const std::string& projectPath, int maxBackups) {
    if (projectPath.empty() || maxBackups <= 0) return;
    const OpenFolderHandle backups(OpenBackupsFolder(projectPath));
    if (backups.fd() < 0) return;
    // With one slot the new backup replaces slot 1 by its rename; deleting it first would leave a moment
    // without any backup.
    RotateBackupsIn(backups.fd(), projectPath, maxBackups);
}

std::string NewestWholeBackup(const std::string& projectPath) {
    if (projectPath.empty()) return {};
    std::error_code ignored;
    for (int slot = 1; slot <= kMaxBackupSlots; ++slot) {
        const std::string backup = BackupPath(projectPath, slot);
        if (fs::is_regular_file(backup, ignored) && ProjectFileIsWhole(backup)) return backup;
    }
    return {};
}

void WriteLockFile(const std::string& projectPath) {
    AppState& app = GetAppState();
    const std::string lockPath = LockFilePath(projectPath);
    RememberLockFile(app, lockPath);
    WriteLockText(projectPath);
}

void StartLockFileWrite(const std::string& projectPath) {
    AppState& app = GetAppState();
    RememberLockFile(app, LockFilePath(projectPath));  // waits for the write before, if any
    LockWriter& writer = TheLockWriter();
    std::function<void()> hook = writer.testHook;
    try {
        writer.thread = std::thread([projectPath, hook = std::move(hook)] {
            if (hook) hook();
            WriteLockText(projectPath);
        });
    } catch (const std::system_error&) {
        WriteLockText(projectPath);  // no thread to be had: written here
    }
}

void WaitForLockFileWrite() {
    LockWriter& writer = TheLockWriter();
    if (writer.thread.joinable()) writer.thread.join();
}

void SetLockWriteHookForTesting(std::function<void()> hook) { TheLockWriter().testHook = std::move(hook); }

int ReadLockFilePid(const std::string& lockPath) {
    std::ifstream in(lockPath);
    if (!in) return 0;
    std::string line;
    std::getline(in, line);
    if (line.rfind("pid=", 0) != 0) return 0;
    const char* digits = line.c_str() + 4;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || errno != 0 || pid <= 0 || pid > 0x7fffffffL) return 0;
    return static_cast<int>(pid);
}

bool LockMarksCrashedRun(const std::string& projectPath) {
    if (!LockFileExists(projectPath)) return false;
    const int pid = ReadLockFilePid(LockFilePath(projectPath));
    if (pid == 0) return true;
    if (pid == static_cast<int>(::getpid())) return false;
    // EPERM: the process lives under another user; only ESRCH says nobody holds the pid.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool ShouldRecoverFromBackup(const AppState& app, const std::string& projectPath) {
    if (!app.lockFilePath.empty() && app.lockFilePath == LockFilePath(projectPath)) return false;
    if (!LockMarksCrashedRun(projectPath) || !BackupExists(projectPath)) return false;
    int64_t projectTime = 0;
    int64_t backupTime = 0;
    if (!ModificationTime(BackupPath(projectPath, 1), &backupTime)) return false;
    if (!ModificationTime(projectPath, &projectTime)) return true;
    return backupTime > projectTime;
}

void TickAutoSaveTimer(AppState& app, double frameSeconds) {
    PollAutoSave(app);
    if (gRecoveryBackupWanted && !AutoSaveInFlight()) {
        gRecoveryBackupWanted = false;
        StartAutoSave(app, app.projectPath);
        app.autoSaveElapsed = 0.0;
    }
    const bool counting = app.autoSaveEnabled && app.projectDirty && !app.projectPath.empty() &&
                          !app.busyJob.busy.load();
    if (!counting) return;
    app.autoSaveElapsed += frameSeconds;
    if (app.autoSaveElapsed < static_cast<double>(app.autoSaveInterval)) return;
    // The previous backup is still being written: the count stays due and the next frame tries again.
    if (AutoSaveInFlight()) return;
    StartAutoSave(app, app.projectPath);
    app.autoSaveElapsed = 0.0;
}
