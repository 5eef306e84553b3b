#include "model/ProjectSession.h"

#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "builder/AlloyLayerRender.h"
#include "builder/BuildJob.h"
#include "builder/PostBuildPasses.h"
#include "builder/RenderCache.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/EngineRate.h"
#include "audio/DecodedAudioCache.h"
#include "audio/Reverb.h"
#include "audio/WaveformPeaks.h"
#include "library/LibraryManager.h"
#include "library/LibraryUpkeep.h"
#include "library/RelinkedPaths.h"
#include "model/AppFolders.h"
#include "model/AutoSave.h"
#include "model/BackgroundRelease.h"
#include "model/Prefs.h"
#include "model/TextHelpers.h"
#include "model/ProjectFile.h"
#include "model/RecentProjects.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"
#include "picture/PictureRead.h"
#include "picture/VideoDialog.h"
#include "picture/VideoPlayer.h"

namespace {

constexpr const char* kProjectExtension = ".qvproj";

bool EndsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The session is about to be replaced: a job working on the project's lists is cancelled and its
// worker joined, and a picture read is cancelled and its result dropped, before anything changes.
void StopWorkOnSession(AppState& app) {
    CancelPictureRead(app);
    // The job's results belong to the project being replaced: no completion steps (placeholder report,
    // locking the built events).
    AbandonBusyJob(app);
    // Requests and build bookkeeping name events of the project being replaced by index: a waiting
    // build or re-render would work on other events of the next project, and the lock step of a build
    // stopped here would lock the next project's events at the indices the old job built.
    app.buildRequest = BuildRequest{};
    app.busyJob.pendingRerenderEvent = -1;
    // A request to render the old project's cache anew would start a rebuild of the next one's (and
    // replace the blocks it is given) for nothing.
    app.busyJob.renderCacheStale.store(false, std::memory_order_release);
    app.pendingBackgroundRemoval = -1;
    TakeBuiltEvents();
    // A job a quit or a hand-over stopped worked on this session too: it is not started again.
    DropJobStoppedForQuit();
}

// Stops playback and empties the engine's render blocks, their fade lists and the caches built from the
// previous project, so nothing of it plays or is reused.
void EmptyEngine(AppState& app) {
    AudioEngine& engine = GetAudioEngine();
    engine.blocksReady.store(false);
    engine.blockCount.store(0);
    engine.renderedCount.store(0);
    engine.playing.exchange(false);
    app.isPlaying = false;
    std::vector<RenderBlock> old;  // freed after the hold, with the samples it alone holds
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        old.swap(engine.blocks);
        engine.blockFadeIns.clear();
        engine.blockFadeOuts.clear();
    }
    // A large project's blocks take the frame long to free.
    ReleaseInBackground(std::move(old));
    // Each cache under its own mutex, one after the other.
    ClearAlloyRenderCache();
    ClearDecodedAudioCache();
}

void EmptyClipboard(AppState& app) {
    app.clipboardEvents.clear();
    app.clipboardEventIndices.clear();
    app.clipboardLayers.clear();
    app.clipboardBlocks.clear();
}

void EmptyWaveformSummaries() { ClearWaveformPeakCache(); }

// The waveforms the timeline draws for the Clip events of the project just loaded. The files are read
// after the project's lock is released.
void LoadClipWaveforms(Project& project) {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (const Event& event : project.events) {
            if (event.shape == kKindClip && !event.pinnedFile.empty()) {
                paths.emplace_back(event.pinnedFile.view());
            }
        }
    }
    for (const std::string& path : paths) {
        LoadWaveformPeaks(path.c_str());
    }
}

uint32_t gProjectGeneration = 0;

void ResetSelectionAndView(AppState& app, float totalDuration) {
    ++gProjectGeneration;
    app.selectedEvents.clear();
    app.primaryEventIndex = -1;
    app.secondaryEventIndex = -1;
    app.playheadTime = 0.0f;
    app.viewStart = 0.0f;
    app.viewDuration = totalDuration;
}

void ResetEditorModes(AppState& app) {
    app.drawMode = false;
    app.timelineLaneMode = 0;
    app.hoverScene = -1;
    app.sceneRecipeTarget = -1;
    app.selectedScene = -1;
    app.renamingScene = -1;
    app.sceneNameEditing = false;
    app.sceneRenameThenBackground = false;
    app.sceneFocusSavedStart = -1.0f;
    app.sceneFocusSavedLength = -1.0f;
}

void InstallExportSettings(AppState& app, Project& project, ProjectExportSettings&& settings) {
    app.handleDuration = settings.handleDuration;
    app.handleFullSource = settings.handleFullSource;
    app.fadeInDuration = settings.fadeInDuration;
    app.fadeOutDuration = settings.fadeOutDuration;
    app.exportAAFMarkers = settings.exportAAFMarkers;
    app.exportAAFVolAuto = settings.exportAAFVolAuto;
    app.exportAAFSourceChannels = settings.exportAAFSourceChannels;
    app.exportFormatAAF = settings.exportFormatAAF;
    app.exportFormatWAV = settings.exportFormatWAV;
    app.exportWavMixdown = settings.exportWavMixdown;
    app.exportWavStems = settings.exportWavStems;
    app.exportWavTracks = settings.exportWavTracks;
    app.exportWavClips = settings.exportWavClips;
    app.exportReverbStem = settings.exportReverbStem;
    app.workAreaIn = settings.workAreaIn;
    app.workAreaOut = settings.workAreaOut;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.scenes = std::move(settings.scenes);
        RemapSceneLinks(project, settings.sceneIndexOfFileScene);
    }
    app.selectedScene = -1;
    AudioEngine& engine = GetAudioEngine();
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.reverb = settings.reverb;
    }
    engine.masterGain.store(settings.masterGain);
    engine.refGain.store(settings.refGain);
    for (size_t g = 0; g < engine.groupGain.size(); ++g) engine.groupGain[g].store(settings.groupGain[g]);
}

void ApplyProjectSampleRate(AppState& app, int32_t rate) {
    app.projectSampleRate = rate;
    SetEngineSampleRate(GetAudioEngine(), GetAudioOutput(), rate);
}

}  // namespace

namespace {

// A save, an open or a new project that waits for the backup being written. Written by the UI thread
// before the waiting job starts and after it has ended.
struct BackupWait {
    std::function<void()> then;
    bool waiting = false;
};

BackupWait& TheBackupWait() {
    static BackupWait* wait = new BackupWait;
    return *wait;
}

}  // namespace

bool WaitForBackupThen(std::function<void()> then) {
    BackupWait& wait = TheBackupWait();
    AppState& app = GetAppState();
    if (wait.waiting && app.busyJob.busy.load()) {
        // The step asked for last is the one done once the backup has ended.
        wait.then = std::move(then);
        return true;
    }
    wait.waiting = false;
    wait.then = nullptr;
    if (!AutoSaveInFlight() || app.busyJob.busy.load()) return false;
    // A wait that a hand-over stopped is not run again: this one takes its place.
    DropJobStoppedForQuit();
    std::function<bool()> ended = AutoSaveEndedProbe();
    const bool started = StartBusyJob(
        "Finishing the backup\xE2\x80\xA6",
        [ended = std::move(ended)] {
            AppState& state = GetAppState();
            while (!ended() && !state.busyJob.cancel.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            state.busyJob.done.store(true, std::memory_order_release);
        },
        false, -1.0f);
    if (!started) return false;
    wait.then = std::move(then);
    wait.waiting = true;
    return true;
}

bool BackupWaitPending() { return TheBackupWait().waiting; }

void FinishBackupWait() {
    BackupWait& wait = TheBackupWait();
    if (!wait.waiting) return;
    AppState& app = GetAppState();
    const bool busy = app.busyJob.busy.load();
    if (busy && !app.busyJob.done.load(std::memory_order_acquire)) return;
    // Stopped by a quit that may yet be declined: the job is run again then.
    if (!busy && (app.quitRequested || app.quitPending || app.unsavedCardOpen != 0)) return;
    // The slot is freed at once, without the overlay's linger, so that the step's own job follows in this
    // frame.
    if (busy) AbandonBusyJob(app);
    std::function<void()> then = std::move(wait.then);
    wait.then = nullptr;
    wait.waiting = false;
    // Stopped before the backup ended (a hand-over): waited for again, else here.
    if (!AutoSaveEndedProbe()() && WaitForBackupThen(then)) return;
    JoinAutoSave(app);
    if (then) then();
}

void SaveProjectThen(const std::string& path, std::function<void()> afterSaved) {
    if (path.empty()) return;
    if (WaitForBackupThen([path, afterSaved] {
            if (SaveProject(path) && afterSaved) afterSaved();
        })) {
        return;
    }
    if (SaveProject(path) && afterSaved) afterSaved();
}

bool& OpenDialogPending() {
    static bool pending = false;
    return pending;
}

float& PendingVideoStartTime() {
    static float startTime = 0.0f;
    return startTime;
}

void FillProjectSaveContext(const AppState& app, const Project& project, ProjectSaveContext& context) {
    const AudioEngine& engine = GetAudioEngine();
    context.project = &project;
    context.videoPath = app.videoPath;
    context.videoStartTime = GetVideoPlayer().startOffset;
    context.libraryPaths = LibraryFolders(GetLibraryManager());
    context.projectDescription = app.projectDescription;
    context.projectSampleRate = static_cast<uint32_t>(app.projectSampleRate);
    context.handleDuration = app.handleDuration;
    context.handleFullSource = app.handleFullSource;
    context.fadeInDuration = app.fadeInDuration;
    context.fadeOutDuration = app.fadeOutDuration;
    context.exportAAFMarkers = app.exportAAFMarkers;
    context.exportAAFVolAuto = app.exportAAFVolAuto;
    context.exportAAFSourceChannels = app.exportAAFSourceChannels;
    context.exportFormatAAF = app.exportFormatAAF;
    context.exportFormatWAV = app.exportFormatWAV;
    context.exportWavMixdown = app.exportWavMixdown;
    context.exportWavStems = app.exportWavStems;
    context.exportWavTracks = app.exportWavTracks;
    context.exportWavClips = app.exportWavClips;
    context.exportReverbStem = app.exportReverbStem;
    context.reverb = engine.reverb;
    context.workAreaIn = app.workAreaIn;
    context.workAreaOut = app.workAreaOut;
    context.scenes = project.scenes;
    // A read still running writes the result: the file then holds no picture read (its start emptied it).
    context.trace = TraceResultValid(app) ? &app.traceResult : nullptr;
    context.opticalDetail = app.suggestionSliceLevel;
    context.traceKeepAbove = app.suggestionKeepAbove;
    context.spatialAmount = app.spatialAmount;
    context.spatialEnhanced = app.spatialEnhanced;
    context.linkedGroups = app.linkedGroups;
    context.masterGain = engine.masterGain.load();
    context.refGain = engine.refGain.load();
    for (size_t g = 0; g < context.groupGain.size(); ++g) context.groupGain[g] = engine.groupGain[g].load();
}

bool SaveProject(std::string path) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    if (path.empty()) return false;
    // A backup being written finishes first: it may share the folder, and its result belongs to the
    // project as it was before this save.
    JoinAutoSave(app);
    if (!EndsWith(path, kProjectExtension)) path += kProjectExtension;
    // A first save and Save As put the file into a folder named after its stem; saving the open project
    // again keeps it where it was opened from.
    if (path != app.projectPath) path = PlaceInProjectFolder(path);

    ApplyRelinkedPaths(project);
    ProjectSaveContext context;
    ProjectSaveReport report;
    bool written = false;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        FillProjectSaveContext(app, project, context);
        written = WriteProjectFile(path, context, &report);
    }
    if (!written) {
        // The system's reason goes with it; the log has no more to say.
        app.ShowToast(report.error.empty() ? std::string("Save failed") : "Save failed: " + PrintablePath(report.error),
                      report.error.empty() ? 3.0f : 6.0f, ToastKind::Error);
        return false;
    }

    app.projectPath = path;
    const int uncollected = report.audio.uncollected();
    if (uncollected > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "Project saved (%d file%s not collected", uncollected,
                      uncollected == 1 ? "" : "s");
        // A link at "Audio" (or a folder that cannot be made) keeps every copy out: say which folder.
        const std::string cause =
            report.audio.folderError != 0 ? ": " + FolderOpenCause("Audio", report.audio.folderError) : std::string();
        app.ShowToast(text + cause + ")", report.audio.folderError != 0 ? 6.0f : 4.0f, ToastKind::Warning);
    } else {
        app.ShowToast("Project saved", 3.0f);
    }
    app.projectDirty = false;
    app.autoSaveElapsed = 0.0;
    AddRecentProject(app, path);
    WriteLockFile(path);
    SavePrefs();
    app.pendingThumbnailPath = ThumbnailPathFor(path);
    // The thumbnail is written by a later frame; a write of it that was killed left its temporary here.
    SweepAbandonedTempFiles(app.pendingThumbnailPath, "[Project]");
    return true;
}

namespace {

// What an open decided before it reads: the project's path, the file to read and whether that is the
// backup of a crashed run.
struct OpenPlan {
    std::string path;
    std::string readPath;
    bool recovering = false;
};

// The steps of an open before the file is read (UI thread): a running backup write finishes, a file that
// cannot be read is refused with its toast, the leftovers of cut-short writes are swept and the recovery
// rule chooses the file.
bool PlanOpen(AppState& app, const std::string& path, OpenPlan& plan) {
    if (path.empty()) return false;
    // Finished before the recovery rule looks at the backups and before the lists are replaced.
    JoinAutoSave(app);
    if (!FileIsReadable(path)) {
        app.ShowToast("File not found", 3.0f, ToastKind::Error);
        return false;
    }

    // A save or autosave of this project cut short (the program killed while writing) left its temporary
    // file beside the project file or beside the backup being written; so may a write of the thumbnail.
    // (Those of the lock go whenever the lock is written.) "Backups" is looked into only when it is the
    // project's own folder, never through a link.
    ReportRemovedTempFiles(RemoveAbandonedTempFiles(path), path);
    {
        const OpenFolderHandle folder(OpenFolderAt(ParentFolder(path)));
        const OpenFolderHandle backups(folder.fd() < 0 ? -1 : OpenExistingSubfolderNoFollow(folder.fd(), "Backups"));
        if (backups.fd() >= 0) {
            const std::string staging = BackupPath(path, 0);
            const std::string name = std::filesystem::path(staging).filename().string();
            ReportRemovedTempFiles(RemoveAbandonedTempFiles(OpenFolderPath(backups.fd()) + "/" + name), staging);
        }
    }
    SweepAbandonedTempFiles(ThumbnailPathFor(path), "[Project]");

    plan.path = path;
    plan.recovering = ShouldRecoverFromBackup(app, path);
    plan.readPath = plan.recovering ? BackupPath(path, 1) : path;
    if (plan.recovering) {
        std::printf("[Recovery] Crash lock detected \xE2\x80\x94 loading backup: %s\n", plan.readPath.c_str());
        std::fflush(stdout);
    }
    return true;
}

// Reads the planned file without touching the project (any thread). The newest backup that cannot be
// used (cut short, damaged, unreadable) gives way to the project file as last saved, and
// `unusableBackup` says why: reading the backup again at the next open would fail the same way.
ProjectFileContent ReadForOpen(OpenPlan& plan, std::string& unusableBackup, const std::function<bool()>& stop) {
    ProjectFileContent content = ReadProjectFileContent(plan.readPath, stop);
    const bool stopped = !content.result.ok && content.result.error.empty();
    if (!content.result.ok && !stopped && plan.recovering) {
        unusableBackup = content.result.error;
        std::printf("[Recovery] The backup could not be used (%s) \xE2\x80\x94 reading the project file\n",
                    unusableBackup.c_str());
        std::fflush(stdout);
        plan.recovering = false;
        plan.readPath = plan.path;
        content = ReadProjectFileContent(plan.readPath, stop);
    }
    return content;
}

// Puts a read file in place of the open session (UI thread). Work on the open session stops only once
// the file has been read and passed its checks: a file that is refused leaves the open project, its jobs
// and its picture read as they were. `settleOnJob`: a project with built layers is settled by its
// "Loading audio…" job (the window's opens) rather than before this returns (OpenProject).
bool FinishOpen(AppState& app, const OpenPlan& plan, ProjectFileContent& content, const std::string& unusableBackup,
                bool settleOnJob = false) {
    Project& project = GetProject();
    const std::string& path = plan.path;
    const bool recovering = plan.recovering;
    ProjectLoadResult& result = content.result;
    if (!result.ok) {
        // The lock stays: a crashed run's lock keeps offering its backup to the next attempt.
        std::string text = "Error: " + result.error;
        if (result.damaged) {
            const std::string backup = NewestWholeBackup(path);
            if (!backup.empty()) text += "; an older copy is in " + PrintablePath(backup);
        }
        app.ShowToast(text, result.damaged ? 6.0f : 4.0f, ToastKind::Error);
        return false;
    }
    StopWorkOnSession(app);
    InstallProjectFileContent(content, project);
    std::error_code ignored;
    WaitForLockFileWrite();
    std::filesystem::remove(LockFilePath(path), ignored);

    ClearUndoHistory();
    EmptyClipboard(app);
    EmptyEngine(app);

    app.projectPath = path;
    app.projectDescription = result.projectDescription;
    ResetSelectionAndView(app, project.totalDuration);
    ResetEditorModes(app);

    ResetSessionSelection(app);
    app.traceResult = std::move(result.trace);
    app.suggestionSliceLevel = result.opticalDetail;
    app.suggestionKeepAbove = result.traceKeepAbove;

    AudioEngine& engine = GetAudioEngine();
    if (result.spatialAmount >= 0.0f) {
        app.spatialAmount = std::min(result.spatialAmount, 1.0f);
        app.spatialEnhanced = result.spatialEnhanced;
        if (app.spatialAmount > 0.0001f) app.spatialAmountLast = RememberedSpatialAmount(app.spatialAmount);
    }
    engine.spatialAmount.store(app.spatialAmount);
    engine.spatialEnhanced.store(app.spatialEnhanced);

    app.linkedGroups = std::move(result.linkedGroups);

    VideoPlayer& player = GetVideoPlayer();
    if (player.loaded) {
        player.frameTexture = nullptr;
        app.videoUnloadRequested = true;
    }
    app.videoPath.clear();
    app.pendingVideoPath = AskForVideo(result.videoPath);
    PendingVideoStartTime() = result.videoStartTime;

    // Library folders of the project that are not libraries yet wait in the add-folder queue, which the
    // library's per-frame upkeep scans one at a time (also when a scan runs now).
    LibraryManager& libraries = GetLibraryManager();
    for (const std::string& folder : result.libraryPaths) {
        if (FindLibraryByFolder(libraries, folder)) continue;
        if (!std::filesystem::is_directory(folder, ignored)) continue;
        QueueLibraryFolder(libraries, LibraryFolderRequest{folder, 1, -1});
    }
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        ReconcileEventLibraryFilters(libraries.libraries, project);
    }

    // The settings kept outside the project came with the same read of the file.
    InstallExportSettings(app, project, std::move(content.exportSettings));
    ApplyProjectSampleRate(app, result.projectSampleRate);

    EmptyWaveformSummaries();
    // In the window's opens, a project with built layers has them settled, its Clips' waveforms read and
    // its undo base taken on the thread of its "Loading audio…" job, before the render (a large project's
    // took the frame that put it in place over a second); the job's overlay keeps the window off the
    // layers meanwhile.
    const bool protectSilence = app.protectSilence;
    const auto settle = [protectSilence] {
        Project& opened = GetProject();
        SettleOpenedProjectLayers(opened, protectSilence);
        LoadClipWaveforms(opened);
        // The first edit's snapshot then copies only what that edit writes.
        CaptureUndoBase();
    };
    if (!project.hasResults) {
        settle();
    } else if (!settleOnJob) {
        settle();
        RebuildCacheAsync("Loading audio\xE2\x80\xA6", true);
    } else if (!RebuildCacheAsync("Loading audio\xE2\x80\xA6", true, settle)) {
        settle();
    }

    // The window's opens write the lock beside the frame: the write syncs the file and its folder, which
    // a busy disk can make the frame wait for.
    if (settleOnJob) {
        StartLockFileWrite(path);
    } else {
        WriteLockFile(path);
    }
    AddRecentProject(app, path);

    // A recovered project differs from its file until it is saved: it counts as changed, so quitting,
    // New and Open ask first and autosave keeps running.
    app.projectDirty = recovering;
    app.autoSaveElapsed = 0.0;

    if (recovering) {
        app.ShowToast("Recovered from backup", 4.0f);
    } else if (!unusableBackup.empty()) {
        std::string text = "The newest backup could not be used (" + unusableBackup + "); opened the saved project";
        const std::string older = NewestWholeBackup(path);
        if (!older.empty()) text += "; an older backup is in " + PrintablePath(older);
        app.ShowToast(text, 6.0f, ToastKind::Warning);
    } else if (!result.warning.empty()) {
        app.ShowToast(result.warning, 4.0f, ToastKind::Warning);
    } else if (!result.missingFiles.empty()) {
        app.ShowToast("Opened (some files missing)", 4.0f, ToastKind::Warning);
    } else {
        app.ShowToast("Project opened", 4.0f);
    }
    SavePrefs();
    // The parsed file and the replaced project's lists are freed beside the window.
    ReleaseInBackground(std::move(content));
    return true;
}

// An open whose file the busy job reads while the frames draw its overlay. Written by the UI thread
// before the job starts and after it has ended; by the job in between.
struct PendingOpen {
    OpenPlan plan;
    std::string unusableBackup;
    ProjectFileContent content;
    std::atomic<bool> read{false};  // the job read the file to a result it was not stopped in
    bool waiting = false;           // the UI thread waits for the job
};

PendingOpen& ThePendingOpen() {
    static PendingOpen* pending = new PendingOpen;
    return *pending;
}

void ReadPendingOpen() {
    AppState& app = GetAppState();
    PendingOpen& pending = ThePendingOpen();
    // Run again after a quit that did not happen, it starts over.
    pending.read.store(false, std::memory_order_relaxed);
    pending.unusableBackup.clear();
    OpenPlan plan = pending.plan;
    std::printf("[Project] Opening %s\n", PrintablePath(plan.readPath).c_str());
    std::fflush(stdout);
    pending.content = ReadForOpen(plan, pending.unusableBackup, [&app] { return app.busyJob.cancel.load(); });
    if (!pending.content.result.ok && pending.content.result.error.empty()) {
        std::printf("[Project] The read of %s was stopped\n", PrintablePath(plan.readPath).c_str());
        std::fflush(stdout);
    }
    if (!app.busyJob.cancel.load()) {
        pending.plan = std::move(plan);
        pending.read.store(true, std::memory_order_release);
    }
    app.busyJob.done.store(true, std::memory_order_release);
}

}  // namespace

bool OpenProject(const std::string& path) {
    AppState& app = GetAppState();
    OpenPlan plan;
    if (!PlanOpen(app, path, plan)) return false;
    std::string unusableBackup;
    ProjectFileContent content = ReadForOpen(plan, unusableBackup, {});
    return FinishOpen(app, plan, content, unusableBackup);
}

bool StartProjectOpen(const std::string& path) {
    AppState& app = GetAppState();
    PendingOpen& pending = ThePendingOpen();
    if (pending.waiting) {
        // The open asked for last wins: the read of the one before it is stopped and dropped, also one
        // that a quit or a hand-over stopped already (it is not started again).
        pending.waiting = false;
        if (app.busyJob.busy.load()) {
            AbandonBusyJob(app);
        } else {
            DropJobStoppedForQuit();
        }
    }
    // A backup still being written is waited for in a job of its own, the frames going on; the open
    // follows when it has ended.
    if (!path.empty() && WaitForBackupThen([path] { StartProjectOpen(path); })) return true;
    if (app.busyJob.busy.load() || app.pictureReadRunning.load() || app.exportJob.running.load()) {
        return OpenProject(path);
    }
    pending.content = ProjectFileContent{};
    if (!PlanOpen(app, path, pending.plan)) return false;
    if (!StartBusyJob("Opening project\xE2\x80\xA6", ReadPendingOpen, false, -1.0f)) {
        std::string unusableBackup;
        ProjectFileContent content = ReadForOpen(pending.plan, unusableBackup, {});
        return FinishOpen(app, pending.plan, content, unusableBackup);
    }
    pending.waiting = true;
    return true;
}

uint32_t ProjectGeneration() { return gProjectGeneration; }

bool ProjectOpenWaiting() { return ThePendingOpen().waiting; }

void FinishProjectOpen() {
    PendingOpen& pending = ThePendingOpen();
    if (!pending.waiting) return;
    AppState& app = GetAppState();
    if (!app.busyJob.busy.load()) {
        // Stopped (by a quit that may yet be declined, or with the session) before it read the file.
        if (!app.quitRequested && !app.quitPending && app.unsavedCardOpen == 0) pending.waiting = false;
        return;
    }
    // `done` follows the body's last step: a job started again has not read yet until it is set.
    if (!app.busyJob.done.load(std::memory_order_acquire) || !pending.read.load(std::memory_order_acquire)) return;
    pending.waiting = false;
    pending.read.store(false, std::memory_order_relaxed);
    // The job has ended: its thread is joined and the slot freed at once, without the overlay's linger,
    // so that the opened project's first frame and its "Loading audio…" follow in this frame.
    AbandonBusyJob(app);
    ProjectFileContent content = std::move(pending.content);
    pending.content = ProjectFileContent{};
    FinishOpen(app, pending.plan, content, pending.unusableBackup, true);
}

std::string AskForVideo(const std::string& recordedPath) {
    if (recordedPath.empty() || FileIsReadable(recordedPath)) return recordedPath;
    std::string chosen = OpenVideoFileDialog();
    return chosen.empty() ? recordedPath : chosen;
}

void NewProject() {
    AppState& app = GetAppState();
    Project& project = GetProject();

    // The backup being written belongs to the project about to go, and its lock is deleted below.
    JoinAutoSave(app);
    StopWorkOnSession(app);
    ClearUndoHistory();
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events.clear();
        project.results.clear();
        project.hasResults = false;
        project.stableLayerCount.store(0);
        project.userShapes.clear();
        project.bannedFiles.clear();
        project.bannedFileIds.clear();
        project.scenes.clear();
        project.startTC = 0.0;
        project.totalDuration = 30.0f;
        project.fps = 24.0f;
    }

    if (GetVideoPlayer().loaded) app.videoUnloadRequested = true;
    app.traceResult = TraceResult{};
    app.linkedGroups.clear();

    EmptyEngine(app);
    AudioEngine& engine = GetAudioEngine();
    engine.masterGain.store(1.0f);
    engine.refGain.store(1.0f);
    for (auto& gain : engine.groupGain) gain.store(1.0f);

    ResetSelectionAndView(app, project.totalDuration);
    app.selectedScene = -1;
    app.workAreaIn = -1.0f;
    app.workAreaOut = -1.0f;
    app.sceneDrawStart = -1.0f;
    app.sceneDrawEnd = -1.0f;

    WaitForLockFileWrite();  // a late write would bring the lock back
    if (!app.lockFilePath.empty()) {
        std::error_code ignored;
        std::filesystem::remove(app.lockFilePath, ignored);
        app.lockFilePath.clear();
    }
    app.projectDirty = false;
    app.autoSaveElapsed = 0.0;
    app.projectPath.clear();
    app.projectDescription.clear();
    app.ShowToast("New project", 2.0f);

    EmptyClipboard(app);
    ResetSessionSelection(app);
    ResetEditorModes(app);
    app.unsavedCardOpen = 0;
    EmptyWaveformSummaries();
}

void StartNewProject() {
    if (WaitForBackupThen(NewProject)) return;
    NewProject();
}

void RunPendingProjectAction() {
    AppState& app = GetAppState();
    if (app.quitPending) {
        app.unsavedCardOpen = 0;
        app.quitPending = false;
        if (app.quitHook) {
            SavePrefs();
            StopLibraryWorkers();
            app.quitHook();
        }
        return;
    }
    if (!app.pendingOpenPath.empty()) {
        const std::string path = std::move(app.pendingOpenPath);
        app.pendingOpenPath.clear();
        app.unsavedCardOpen = 0;
        StartProjectOpen(path);
        return;
    }
    if (OpenDialogPending()) {
        if (app.openFileHook) {
            const std::string path = app.openFileHook("Open Quorvane Project", "qvproj");
            app.unsavedCardOpen = 0;
            OpenDialogPending() = false;
            if (!path.empty()) StartProjectOpen(path);
        }
        return;
    }
    StartNewProject();
}

void ResetSessionSelection(AppState& app) {
    app.selectedFrameSuggestions.clear();
    app.selectedMarkerSuggestions.clear();
    app.pictureMenuTargets.clear();
    app.markerMenuTargets.clear();
    app.marqueeBasePictureSelection.clear();
    app.marqueeBaseMarkerSelection.clear();
    app.suggestionImportRequested = false;
    app.currentSuggestion = -1;
    app.currentSuggestionList = -1;
    app.timelineScratchFlags[0] = false;
    app.timelineScratchFlags[1] = false;
    app.suggestionSource = -1;
    app.hoveredPictureSuggestion = -1;
    app.hoveredMarkerSuggestion = -1;
    app.sliceDragActive = false;
    app.suggestionMarqueeActive = false;
    app.pendingViewStart = -1.0f;
    app.pendingViewDuration = -1.0f;
    app.pendingTimelineDuration = -1.0f;
    app.traceFilterBuffer.Clear();
    app.markerSuggestions.clear();
    app.markerScenes.clear();
    app.sessionTextPath.clear();
    app.markersImported = false;
}

std::string ThumbnailPathFor(const std::string& projectPath) {
    const size_t at = projectPath.rfind(kProjectExtension);
    if (at == std::string::npos) return projectPath + ".thumb.png";
    return projectPath.substr(0, at) + ".thumb.png" + projectPath.substr(at + std::strlen(kProjectExtension));
}

std::vector<uint8_t> ScaleThumbnail(const uint8_t* rgba, int32_t width, int32_t height, bool flipRows,
                                    int32_t* outHeight) {
    if (outHeight) *outHeight = 0;
    if (!rgba || width <= 0 || height <= 0) return {};
    const int32_t outW = kThumbnailWidth;
    const int32_t outH = std::max<int32_t>(1, static_cast<int32_t>(static_cast<int64_t>(height) * outW / width));
    if (outHeight) *outHeight = outH;
    std::vector<uint8_t> out(static_cast<size_t>(outW) * static_cast<size_t>(outH) * 4);
    const size_t stride = static_cast<size_t>(width) * 4;
    auto row = [&](int32_t y) {
        return rgba + static_cast<size_t>(flipRows ? height - 1 - y : y) * stride;
    };
    // One axis: first sample, next sample and the weight of the next one.
    struct Tap {
        int32_t a;
        int32_t b;
        float f;
    };
    auto tap = [](float s, int32_t size) {
        const int32_t whole = static_cast<int32_t>(s);  // truncated toward zero
        Tap t;
        t.a = std::clamp(whole, 0, size - 1);
        t.b = std::min(t.a + 1, size - 1);
        t.f = std::max(0.0f, s - static_cast<float>(whole));
        return t;
    };
    std::vector<Tap> xs(static_cast<size_t>(outW));
    for (int32_t x = 0; x < outW; ++x) {
        xs[static_cast<size_t>(x)] = tap((static_cast<float>(x) + 0.5f) * static_cast<float>(width) / outW - 0.5f, width);
    }
    for (int32_t y = 0; y < outH; ++y) {
        const Tap ty = tap((static_cast<float>(y) + 0.5f) * static_cast<float>(height) / static_cast<float>(outH) - 0.5f,
                           height);
        const uint8_t* top = row(ty.a);
        const uint8_t* bottom = row(ty.b);
        uint8_t* dst = out.data() + static_cast<size_t>(y) * static_cast<size_t>(outW) * 4;
        for (int32_t x = 0; x < outW; ++x) {
            const Tap& tx = xs[static_cast<size_t>(x)];
            const size_t a = static_cast<size_t>(tx.a) * 4;
            const size_t b = static_cast<size_t>(tx.b) * 4;
            for (int c = 0; c < 4; ++c) {
                const float upper = top[a + c] * (1.0f - tx.f) + top[b + c] * tx.f;
                const float lower = bottom[a + c] * (1.0f - tx.f) + bottom[b + c] * tx.f;
                const float value = upper * (1.0f - ty.f) + lower * ty.f;
                dst[static_cast<size_t>(x) * 4 + c] = static_cast<uint8_t>(std::min(255.0f, value + 0.5f));
            }
            dst[static_cast<size_t>(x) * 4 + 3] = 255;
        }
    }
    return out;
}

std::vector<uint8_t> EncodePng(const uint8_t* rgba, int32_t width, int32_t height) {
    std::vector<uint8_t> bytes;
    if (!rgba || width <= 0 || height <= 0) return bytes;
    auto append = [](void* context, void* data, int size) {
        auto* target = static_cast<std::vector<uint8_t>*>(context);
        const auto* begin = static_cast<const uint8_t*>(data);
        target->insert(target->end(), begin, begin + size);
    };
    if (!stbi_write_png_to_func(append, &bytes, width, height, 4, rgba, width * 4)) bytes.clear();
    return bytes;
}

bool WritePngFile(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height) {
    const std::vector<uint8_t> png = EncodePng(rgba, width, height);
    if (png.empty()) return false;
    return WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

void SaveProjectThumbnail(const uint8_t* rgba, int32_t width, int32_t height, bool flipRows) {
    AppState& app = GetAppState();
    const std::string path = std::move(app.pendingThumbnailPath);
    app.pendingThumbnailPath.clear();
    if (path.empty() || width <= 0 || height <= 0) return;
    int32_t outHeight = 0;
    const std::vector<uint8_t> pixels = ScaleThumbnail(rgba, width, height, flipRows, &outHeight);
    if (pixels.empty()) return;
    WritePngFile(path, pixels.data(), kThumbnailWidth, outHeight);
}
