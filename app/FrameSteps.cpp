#include "app/FrameSteps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "audio/AudioEngine.h"
#include "builder/LazyBlocks.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "library/ScanSkips.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "picture/PictureRead.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"

namespace {

constexpr float kDefaultFrameRate = 24.0f;

void ResetTraceSuggestions(AppState& app) {
    app.selectedFrameSuggestions.clear();
    app.selectedMarkerSuggestions.clear();
    app.pictureMenuTargets.clear();
    app.currentSuggestion = -1;
    app.currentSuggestionList = -1;
    if (app.suggestionSource == 0) app.suggestionSource = -1;
}

bool InVideo(const VideoPlayer& player, float t) {
    return player.loaded && t >= player.startOffset && t < player.startOffset + player.durationSec;
}

void StopPlayback(AppState& app, AudioEngine& engine, VideoPlayer& player) {
    app.isPlaying = false;
    engine.playing.store(false);
    if (player.loaded) PauseVideo(player);
}

}  // namespace

std::string VideoOpenToastText(const std::string& path, const VideoOpenFailure& failure, bool projectVideo) {
    const std::string name = PrintablePath(std::filesystem::path(path).filename().string());
    const std::string what = projectVideo ? "the project's video " + name : name;
    std::string reason = VideoOpenErrorText(failure.error);
    if (reason.empty()) reason = "not a video";
    if (!failure.codec.empty()) reason += " (" + PrintablePath(failure.codec) + ")";
    // A proxy helps only a video that is there but cannot be decoded.
    const bool proxyHelps = failure.error == VideoOpenError::UnsupportedCodec ||
                            failure.error == VideoOpenError::Damaged || failure.error == VideoOpenError::NoPicture;
    if (proxyHelps) return "Couldn't decode " + what + " \xE2\x80\x94 " + reason + "; use an H.264 .mp4 proxy.";
    return "Couldn't open " + what + " \xE2\x80\x94 " + reason + ".";
}

bool VideoFrameRateUsable(float fps) { return std::isfinite(fps) && fps > 0.0f; }

float FrameDurationSeconds(float fps, float fallbackFps) {
    if (VideoFrameRateUsable(fps)) return 1.0f / fps;
    if (VideoFrameRateUsable(fallbackFps)) return 1.0f / fallbackFps;
    return 1.0f / kDefaultFrameRate;
}

void HandleVideoUnloadRequest(AppState& app, VideoPlayer& player) {
    if (!app.videoUnloadRequested) return;
    app.videoUnloadRequested = false;
    CancelPictureRead(app);
    CloseVideo(player);
    app.videoPath.clear();
    ResetTraceSuggestions(app);
    if (app.sidePanelTab == kTabTrace && !TraceResultValid(app) && app.markerSuggestions.empty()) {
        app.sidePanelTab = kTabEvents;
    }
}

void LoadProjectVideo(AppState& app, VideoPlayer& player, const AudioEngine& engine, float& pendingStartOffset) {
    if (app.pendingVideoPath.empty()) return;
    const std::string path = std::exchange(app.pendingVideoPath, std::string());
    const float offset = std::exchange(pendingStartOffset, 0.0f);
    if (!FileIsReadable(path)) return;
    VideoOpenFailure failure;
    if (LoadVideo(player, path, &failure)) {
        app.videoPath = path;
        player.startOffset = std::isfinite(offset) ? offset : 0.0f;
        SyncReferenceAudioGain(engine, player);
    } else {
        app.ShowToast(VideoOpenToastText(path, failure, true), 8.0f, ToastKind::Error);
    }
}

void LoadChosenVideo(AppState& app, Project& project, VideoPlayer& player, const AudioEngine& engine) {
    if (app.droppedVideoPath.empty()) return;
    const std::string path = std::exchange(app.droppedVideoPath, std::string());
    // The new file is tried first: one that cannot be opened keeps the loaded video, its picture read and
    // its suggestions, and only says why.
    VideoPlayer opened;
    VideoOpenFailure failure;
    if (!OpenVideo(opened, path, &failure)) {
        app.ShowToast(VideoOpenToastText(path, failure, false), 8.0f, ToastKind::Error);
        return;
    }
    // The picture read decodes through the player: it ends before the player changes videos.
    CancelPictureRead(app);
    ReplaceVideo(player, std::move(opened));
    SyncReferenceAudioGain(engine, player);
    app.videoPath = path;
    ApplyLoadedVideoToProject(app, project, player);
    app.viewStart = 0.0f;
    app.viewDuration = project.totalDuration;
    app.playheadTime = 0.0f;
    ResetTraceSuggestions(app);
    app.suggestionImportRequested = false;
}

void ReportUnreadableVideo(AppState& app, VideoPlayer& player) {
    // The sound, read once when the video loads, first: a failing disk shows there before the picture.
    const std::string sound = TakeVideoRefAudioFailure();
    if (!sound.empty()) {
        const std::string name = PrintablePath(std::filesystem::path(app.videoPath).filename().string());
        app.ShowToast("The sound of the video " + name + " " + sound, 8.0f, ToastKind::Error);
    }
    if (!TakeVideoReadFailure(player)) return;
    const std::string name = PrintablePath(std::filesystem::path(app.videoPath).filename().string());
    app.ShowToast("The video " + name + " can no longer be read", 8.0f, ToastKind::Error);
}

void ApplyLoadedVideoToProject(AppState& app, Project& project, const VideoPlayer& player) {
    // The project grows to hold the video and takes its frame rate; a duration or rate that is not a
    // positive finite number is not taken, so frame steps never divide by zero.
    const float videoEnd = player.durationSec + player.startOffset;
    if (std::isfinite(videoEnd) && videoEnd > project.totalDuration) {
        project.totalDuration = videoEnd;
        app.projectDirty = true;
    }
    if (!VideoFrameRateUsable(player.fps)) {
        std::printf("[Video] the video gives no usable frame rate; the project keeps %.3f fps\n",
                    static_cast<double>(project.fps));
        std::fflush(stdout);
    } else if (player.fps != project.fps) {
        project.fps = player.fps;
        app.projectDirty = true;
    }
}

namespace {

bool SameFloatBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

}  // namespace

void FollowSceneLinks(Project& project) {
    const auto sceneCount = static_cast<int32_t>(project.scenes.size());
    // A job that holds the lists (a build writing its layers back) is never waited for: the links are
    // followed on the next frame that gets the lock.
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    // Every frame: an event is read through const access and written (marked changed for the undo
    // snapshot) only when its scene moved it.
    const auto& events = std::as_const(project.events);
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        if (event.sceneLink < 0) continue;
        if (event.sceneLink >= sceneCount) {
            project.events[i].sceneLink = -1;
            continue;
        }
        const Scene& scene = project.scenes[static_cast<size_t>(event.sceneLink)];
        const float duration = scene.outTime - scene.inTime;
        if (SameFloatBits(event.time, scene.inTime) && SameFloatBits(event.duration, duration) &&
            SameFloatBits(event.syncOffset, 0.0f)) {
            continue;
        }
        Event& linked = project.events[i];
        linked.time = scene.inTime;
        linked.duration = duration;
        linked.syncOffset = 0.0f;
    }
}

void RunPlaybackClock(AppState& app, Project& project, AudioEngine& engine, VideoPlayer& player,
                      const PlaybackClockInputs& in) {
    const float dt = std::isfinite(in.deltaTime) && in.deltaTime > 0.0f ? in.deltaTime : 0.0f;
    const bool wasInVideo = InVideo(player, app.playheadTime);
    const bool ready = engine.blocksReady.load();

    if (app.isPlaying) {
        const bool engineDrives = ready && engine.playing.load() && in.outputRuns;
        const float t = engineDrives ? static_cast<float>(GetPlayheadSeconds(engine)) : app.playheadTime + dt;
        if (player.loaded) {
            if (InVideo(player, t)) {
                const float shown = TickVideo(player);
                const float videoEnd = player.startOffset + player.durationSec;
                if (!wasInVideo || (t < videoEnd - 0.3f && std::fabs(shown - t) > 0.25f)) {
                    SeekVideo(player, t);
                    PlayVideo(player);
                }
            } else if (wasInVideo) {
                PauseVideo(player);
            }
        }
        app.playheadTime = t;
        // The end of the project stops playback and rewinds, even when the engine has audio beyond it.
        if (!(t < project.totalDuration)) {
            app.playheadTime = 0.0f;
            StopPlayback(app, engine, player);
            SeekPlayhead(engine, 0.0);
            if (player.loaded) SeekVideo(player, 0.0f);
        }
    } else if (player.loaded) {
        TickVideo(player);
    }

    // A layer played alone ends with playback, or a little after the end of the layer.
    if (app.auditionLayerIndex >= 0) {
        if (!app.isPlaying) {
            engine.soloBlock.store(-1);
            app.auditionLayerIndex = -1;
        } else if (ready) {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            const auto index = static_cast<size_t>(app.auditionLayerIndex);
            if (index < project.results.size()) {
                const LayerResult& layer = std::as_const(project.results)[index];
                if (app.playheadTime > layer.startTime + layer.duration + 0.1f) StopPlayback(app, engine, player);
            }
        }
    }

    // Without an output the engine waits at the playhead, to play on from there when one opens.
    if ((!app.isPlaying || !in.outputRuns) && ready) SeekPlayhead(engine, static_cast<double>(app.playheadTime));

    if (!in.jobOrExportRuns && engine.blocksReady.load(std::memory_order_acquire)) {
        // Only the blocks around the playhead keep their audio; the frame never waits for the layers.
        std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            MaterializeBlocksNearPlayhead(engine, project.results, static_cast<int32_t>(project.results.size()), 4.0,
                                          &project.events);
        }
    }
}

void TickToast(AppState& app, float deltaTime) {
    if (app.toastTimer <= 0.0f || !app.toastDrawn || !std::isfinite(deltaTime)) return;
    app.toastTimer = std::max(0.0f, app.toastTimer - std::clamp(deltaTime, 0.0f, kToastLongestFrame));
}

namespace {

// The toast of the scan that ended since the last call, if any.
void ReportLastScan(AppState& app, LibraryManager& library) {
    ScanReport report = LastScanReport(library);
    if (report.serial == app.libraryScansReported) return;
    app.libraryScansReported = report.serial;
    const std::string folder = PrintablePath(report.folderLabel);
    std::vector<std::string> lines;
    lines.reserve(report.skipped.size());
    for (const ScanSkippedFile& file : report.skipped) lines.push_back(SkippedFileLine(file));
    const std::string title = "Files skipped in " + folder;
    if (!report.error.empty()) {
        app.ShowToast(report.error, 8.0f, ToastKind::Error, title, std::move(lines));
    } else if (!report.skipped.empty()) {
        app.ShowToast(SkippedFilesSummary(report.skipped), 10.0f, ToastKind::Warning, title, std::move(lines));
    } else if (report.found == 0) {
        app.ShowToast("No sound files found in " + folder, 5.0f, ToastKind::Warning);
    }
}

}  // namespace

void ReportEndedScans(AppState& app, LibraryManager& library) {
    ReportLastScan(app, library);
    // An index file that a change on the UI thread could not write (a scan's failed write is its error).
    if (!library.indexWriteError.empty()) {
        app.ShowToast(std::exchange(library.indexWriteError, std::string()), 8.0f, ToastKind::Error);
    }
    // A folder to add that could not be read at all.
    if (!library.folderReadError.empty()) {
        app.ShowToast(std::exchange(library.folderReadError, std::string()), 8.0f, ToastKind::Error);
    }
}

int32_t HandOverDroppedFolders(AppState& app, LibraryManager& library) {
    if (app.droppedFolders.empty()) return 0;
    const std::vector<std::string> folders = std::exchange(app.droppedFolders, std::vector<std::string>());
    for (const std::string& folder : folders) {
        LibraryFolderRequest request;
        request.folder = folder;
        QueueLibraryFolder(library, request);
    }
    const auto count = static_cast<int32_t>(folders.size());
    char text[96];
    std::snprintf(text, sizeof(text), "Adding %d folder%s to the library", count, count == 1 ? "" : "s");
    app.ShowToast(text, 4.0f);
    return count;
}
