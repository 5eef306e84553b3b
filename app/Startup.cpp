#include "app/Startup.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/Fonts.h"
#include "app/NameGlyphs.h"
#include "app/Menus.h"
#include "app/Theme.h"
#include "app/UpdateCheck.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/MixMultichannel.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "library/LibraryManager.h"
#include "library/LibraryUpkeep.h"
#include "model/AutoSave.h"
#include "model/Prefs.h"
#include "model/ProjectSession.h"
#include "platform/Dialogs.h"
#include "platform/DropEvents.h"
#include "platform/XdndEvents.h"
#include "platform/GraphicsDevice.h"
#include "platform/Hooks.h"
#include "platform/KeyInput.h"
#include "platform/HttpClient.h"
#include "platform/Images.h"
#include "platform/MainWindow.h"
#include "platform/SingleInstance.h"
#include "platform/WindowChrome.h"
#include "picture/PictureRead.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"

namespace {

// Set from the signal handler; the main loop turns it into the quit request.
std::atomic<bool> gSignalQuit{false};
// Posted by the quit hook; the main loop ends at this event.
Uint32 gQuitLoopEvent = static_cast<Uint32>(-1);
bool gLoopEnded = false;

// The single-instance listener of the first window on this display, and the event it wakes the loop with
// when another start handed over a project path (0 until SDL's events exist).
InstanceListener gInstanceListener;
std::atomic<Uint32> gHandOverEvent{0};

// How long an idle loop waits for input: an untouched window still draws 20 frames a second.
constexpr int kIdleWaitMs = 50;

void OnQuitSignal(int) { gSignalQuit.store(true); }

void InstallSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The terminal the program was started from closed, or a session ending: the same quit as SIGTERM.
    sigaction(SIGHUP, &action, nullptr);
    // Under a file-size limit (ulimit -f) a write past it would kill the program; ignored, the write fails
    // with EFBIG instead, which every writer reports and rolls back as it does a full disk.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

// The display is gone (MainWindow's handler runs this inside Xlib): unsaved changes go into a recovery
// backup, which needs no window, and the sound stream closes; the handler then ends the process. The next
// start offers the backup, the crash lock staying in place.
void OnDisplayLost() {
    AppState& app = GetAppState();
    if (app.projectDirty && !app.projectPath.empty()) {
        const bool written = WriteRecoveryBackupNow(app);
        std::fprintf(stderr, "quorvane: %s\n",
                     written ? "the unsaved changes are in a recovery backup, offered at the next start"
                             : "no recovery backup could be written");
    }
    StopAudio(GetAudioOutput());
    gInstanceListener.Stop();
    StopPrefsWriter();
}

void QuitProgram() {
    SDL_Event event = {};
    event.type = gQuitLoopEvent;
    SDL_PushEvent(&event);
}

UiInputActivity CurrentUiActivity() {
    UiInputActivity activity;
    if (!ImGui::GetCurrentContext()) return activity;
    activity.wantsText = ImGui::GetIO().WantTextInput;
    activity.popupOpen = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    activity.itemActive = ImGui::IsAnyItemActive();
    return activity;
}

// Returns false when the loop must end.
bool HandleEvent(const SDL_Event& event) {
    if (event.type == gQuitLoopEvent) return false;
    // It only wakes the loop; the turn takes the path.
    if (gHandOverEvent.load() != 0 && event.type == gHandOverEvent.load()) return true;
    // Window-manager events carry the drag messages of files hovering over the window and the server's
    // times of the presses on it.
    NoteWindowSystemEvent(event);
    if (HandleDragHoverEvent(event)) return true;
    // Drop events carry text the receiver frees; nothing else looks at them.
    if (HandleDropEvent(event)) return true;
    ImGui_ImplSDL2_ProcessEvent(&event);
    RecordSdlKeyEvent(event);
    HandleMainWindowEvent(event);
    return true;
}

void WakeForHandOver() {
    const Uint32 type = gHandOverEvent.load();
    if (type == 0) return;
    SDL_Event event = {};
    event.type = type;
    SDL_PushEvent(&event);
}

// The command line's project path goes to a window already running on this display when there is one
// (`*handedOver`); otherwise this process becomes the window that listens, or, when the running one
// cannot be used, a window of its own. Returns the path the command line named.
std::string ClaimSingleInstance(int argc, char** argv, bool* handedOver) {
    *handedOver = false;
    const std::string projectPath = ExtractProjectPath(argc, argv);
    std::string error;
    const std::string folder = InstanceFolder(&error);
    if (folder.empty()) {
        std::fprintf(stderr, "quorvane: %s; starting without handing over project paths\n", error.c_str());
        return projectPath;
    }
    const InstanceRole role =
        ClaimInstance(InstanceSocketPath(folder), projectPath, gInstanceListener, WakeForHandOver, kHandOverAnswerTimeout);
    *handedOver = role == InstanceRole::HandedOver;
    return projectPath;
}

// The next path another start handed over, once the last one has been taken by a frame; the window
// comes to the front with it.
void TakeHandedOverPath(AppState& app) {
    if (!app.pendingProjectPath.empty() || !gInstanceListener.Running()) return;
    std::optional<std::string> path = gInstanceListener.Take();
    if (!path) return;
    app.pendingProjectPath = std::move(*path);
    if (SDL_Window* window = GetMainWindow()) {
        SDL_RestoreWindow(window);
        SDL_RaiseWindow(window);
    }
}

// Dialogs started by the program stay above the main window.
void SetDialogParent(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
        SetDialogParentWindow(static_cast<uint64_t>(info.info.x11.window));
    }
}

// The logo beside the executable, also the window's icon; a missing or unreadable file leaves the logo
// empty and the icon the window manager's own.
void LoadLogo(AppState& app, const std::string& exeFolder) {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    if (exeFolder.empty() || !DecodeImageFile(exeFolder + "/" + kLogoFileName, &pixels, &width, &height)) return;
    SetMainWindowIcon(pixels.data(), width, height);
    app.logoTexture = CreateImageTexture(pixels.data(), width, height);
    if (!app.logoTexture) return;
    app.logoWidth = static_cast<float>(width);
    app.logoHeight = static_cast<float>(height);
}

// The built font atlas to the graphics device, after start-up and after every rebuild.
void UploadFontTexture() {
    if (UploadFontAtlas()) return;
    std::fprintf(stderr, "[UI] the one-channel font texture could not be made; using an RGBA one\n");
    if (!UseRendererFontTexture()) std::fprintf(stderr, "[UI] no font texture could be made; text will not show\n");
}

// The theme, weight colours and text sizes the preferences file carries.
void InstallPrefsDisplayHooks() {
    PrefsDisplayHooks hooks;
    hooks.colorTheme = GetColorThemeIndex;
    hooks.applyColorTheme = [](int32_t theme) {
        ApplyColorTheme(theme);
        ApplyImGuiTheme();
    };
    hooks.getWeightColors = [](uint32_t colors[3]) {
        const WeightColors& weights = GetWeightColors();
        colors[0] = weights.weightColorLow;
        colors[1] = weights.weightColorMid;
        colors[2] = weights.weightColorHigh;
    };
    hooks.setWeightColor = [](int32_t slot, uint32_t color) {
        WeightColors& weights = GetWeightColors();
        uint32_t* slots[3] = {&weights.weightColorLow, &weights.weightColorMid, &weights.weightColorHigh};
        if (slot >= 0 && slot < 3) *slots[slot] = color;
    };
    hooks.setTextSizePreset = SetTextSizePreset;
    SetPrefsDisplayHooks(hooks);
}

}  // namespace

bool UiIsBusy(const AppState& app, const UiInputActivity& input) {
    return app.isPlaying || app.busyJob.busy.load() || app.pictureReadRunning.load() || app.toolbarAnimating ||
           GetLibraryManager().scanning.load() != 0 || app.toastTimer > 0.0f || app.exportJob.running.load() ||
           app.timelineDragActive ||
           app.dragEventIndex >= 0 || app.dragHasFolder || app.dragHasAudio || app.dragHasVideo ||
           input.wantsText || input.popupOpen || input.itemActive;
}

bool StartUp(int argc, char** argv, int* exitCode) {
    AppState& app = GetAppState();
    gLoopEnded = false;
    gSignalQuit.store(false);
    InstallSignalHandlers();
    // libcurl's global set-up must come before any other thread exists.
    InitHttpClient();

    // A project path for a window that already runs is handed over before anything of this process's own
    // window exists.
    bool handedOver = false;
    const std::string commandLineProject = ClaimSingleInstance(argc, argv, &handedOver);
    if (handedOver) {
        *exitCode = 0;
        return false;
    }
    // The X11 class the desktop entry's StartupWMClass names; SDL reads it when it creates the window.
    setenv("SDL_VIDEO_X11_WMCLASS", "Quorvane", 1);

    std::string error;
    if (!CreateMainWindow(&error)) {
        std::fprintf(stderr, "quorvane: %s\n", error.c_str());
        gInstanceListener.Stop();
        *exitCode = 1;
        return false;
    }
    BuildMenus(GetMenuModel());
    if (!CreateGraphicsDevice(GetMainWindow(), &error)) {
        std::fprintf(stderr, "quorvane: %s\n", error.c_str());
        ReleaseGraphicsDevice();
        DestroyMainWindow();
        gInstanceListener.Stop();
        *exitCode = 1;
        return false;
    }
    SetDisplayLostHandler(OnDisplayLost);
    gQuitLoopEvent = SDL_RegisterEvents(1);
    gHandOverEvent.store(SDL_RegisterEvents(1));
    ShowMainWindow();
    // Files and folders dropped on the window arrive as SDL's drop events (DropEvents.h).
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_EventState(SDL_DROPBEGIN, SDL_ENABLE);
    SDL_EventState(SDL_DROPCOMPLETE, SDL_ENABLE);
    // While files hover, the X drag messages light the drop zones (XdndEvents.h).
    StartDragHover(GetMainWindow());

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;

    const float scale = GetUiScale();
    const std::string exeFolder = ExecutableFolder();
    BuildFonts(app, exeFolder, scale);
    std::printf("[UI] uiScale=%.2f, autoFontPreset=Medium\n", static_cast<double>(scale));
    std::fflush(stdout);
    // The video player copies its pictures into an image texture of the graphics device.
    SetVideoTextureService({[](const uint8_t* rgba, int w, int h) -> void* { return CreateImageTexture(rgba, w, h); },
                            [](void* texture, const uint8_t* rgba, int w, int h) {
                                return UpdateImageTexture(static_cast<ImTextureID>(texture), rgba, w, h);
                            },
                            [](void* texture) { DestroyImageTexture(static_cast<ImTextureID>(texture)); }});

    app.customTitleBar = true;
    app.titleBarLeftPad = 12.0f;
    app.titleBarRightPad = 142.0f;

    app.quitHook = QuitProgram;
    app.titleMenuButtonHook = DrawTitleMenuButton;
    app.captionButtonsHook = DrawCaptionButtons;
    // The reference video's sound joins the live mix.
    SetReferenceAudioHook(&MixVideoRefAudioHook);
    InstallPlatformHooks(app);
    InstallPrefsDisplayHooks();
    SetThumbnailWriter([](FramePixels&& frame) {
        SaveProjectThumbnail(frame.rgba.data(), frame.width, frame.height, false);
    });
    SetDialogParent(GetMainWindow());
    // The update check's GET hook, only when the build names a release host.
    if (!ReleaseManifestUrl().empty()) SetUpdateCheckSource(HttpGet, ReleaseManifestUrl());

    ApplyImGuiTheme();
    ImGui_ImplSDL2_InitForOpenGL(GetMainWindow(), GetGraphicsContext());
    ImGui_ImplOpenGL3_Init("#version 330 core");
    UploadFontTexture();

    LoadLogo(app, exeFolder);

    // Audio: the live reverb at the engine's rate, then the default output at 48000 Hz (the project's own
    // rate follows on the first frame). Without a device the program runs silent and says so in the
    // Settings tab.
    {
        AudioEngine& engine = GetAudioEngine();
        InitReverb(engine.reverbState, engine.sampleRate.load());
        SetLimiterRate(engine, engine.sampleRate.load());
        StartAudio(
            GetAudioOutput(),
            [&engine](float* left, float* right, int32_t frames) { MixStereo(engine, left, right, frames); },
            &engine.playing, 48000,
            [&engine](float* interleaved, int32_t channels, int32_t frames) {
                RenderInterleaved(engine, interleaved, channels, frames);
            });
    }
    // The command line's project path that no running window took is opened by the first frame.
    if (!commandLineProject.empty()) app.pendingProjectPath = commandLineProject;
    // Saves of the preferences are written on a thread of their own: a frame or a quit never waits for
    // the disk. Shutdown writes what is left.
    StartPrefsWriter();

    SetFramesRunning(true);
    return true;
}

bool RunMainLoopTurn() {
    if (gLoopEnded) return false;
    AppState& app = GetAppState();
    SDL_Event event;
    bool haveEvent = false;
    if (!UiIsBusy(app, CurrentUiActivity())) {
        haveEvent = SDL_WaitEventTimeout(&event, kIdleWaitMs) != 0;
    } else {
        haveEvent = SDL_PollEvent(&event) != 0;
    }
    while (haveEvent) {
        if (!HandleEvent(event)) {
            // Quitting ends the loop before this turn's frame.
            gLoopEnded = true;
            return false;
        }
        haveEvent = SDL_PollEvent(&event) != 0;
    }
    if (gSignalQuit.exchange(false)) {
        // Nobody may be there to answer the card (a logout ends the process soon after): the changes go
        // into a backup first, which the next start offers when the process is killed.
        if (app.projectDirty && StartRecoveryBackup(app)) {
            std::printf("[AutoSave] Quit asked by a signal with unsaved changes: writing a recovery backup\n");
            std::fflush(stdout);
        }
        app.quitRequested = true;
    }

    // A request that arrives during the save is served on the next turn.
    // A finished update check's result lands here, on this thread, before the save it asks for.
    ApplyUpdateCheckResult(app);
    if (app.savePrefsRequested.exchange(false)) SavePrefs();
    ReportPrefsWriteFailure();

    TakeHandedOverPath(app);
    // A drop that hovered in the last frame lands in this one.
    ServePendingDrop();
    // A text size whose fonts start-up left for later (chosen by the preferences or in Settings), and the
    // glyphs of names that appeared since the last frame, are built here, between frames, where the atlas
    // may change.
    NoteNamesToDraw(app, GetProject(), GetLibraryManager());
    const bool presetBuilt = BuildRequestedFontPreset(app);
    const bool glyphsBuilt = BuildRequestedGlyphs();
    if (presetBuilt || glyphsBuilt) UploadFontTexture();
    RenderFrame();
    return true;
}

void ShutDown() {
    SetFramesRunning(false);
    AppState& app = GetAppState();
    // Later starts find no window to hand their paths to and start their own.
    gInstanceListener.Stop();
    gHandOverEvent.store(0);

    // A backup still being written is given up (the older backups stay as they were) rather than waited
    // for: a quit ends within a second. Given up, it no longer writes the lock, which goes next.
    AbandonAutoSave(std::chrono::milliseconds(500));
    WaitForLockFileWrite();  // a late write would bring the lock back
    if (!app.lockFilePath.empty()) {
        std::error_code ignored;
        std::filesystem::remove(app.lockFilePath, ignored);
        app.lockFilePath.clear();
    }
    // A check waiting for the server is cancelled and joined; what it found before is kept.
    StopUpdateChecks();
    ApplyUpdateCheckResult(app);
    SavePrefs();

    // The library's workers (scan, backfill, recipe-preview bake) end and are joined; the scan leaves its
    // index complete. Then a picture read and a running busy job are cancelled and joined, and the slot is
    // left free.
    StopLibraryWorkers();
    CancelPictureRead(app);
    AbandonBusyJob(app);
    StopAudio(GetAudioOutput());
    // The reference video closes while the graphics device is still there to destroy its texture.
    CloseVideo(GetVideoPlayer());
    SetReferenceAudioHook(nullptr);
    SetVideoTextureService(VideoTextureService{});
    StopDragHover();
    DiscardPendingDrops();

    if (app.logoTexture) {
        DestroyImageTexture(app.logoTexture);
        app.logoTexture = nullptr;
        app.logoWidth = 0.0f;
        app.logoHeight = 0.0f;
    }
    app.busyJob.snapshot = nullptr;
    app.quitHook = nullptr;
    app.titleMenuButtonHook = nullptr;
    app.captionButtonsHook = nullptr;
    // The fonts belong to the context destroyed below.
    app.fontBody = app.fontMedium = app.fontSmall = app.fontLarge = app.fontHeading = nullptr;
    app.fontTable = {};
    app.fontTableBold = {};
    app.fontPresetsToBuild = 0;
    ClearTitleMenuRequest();

    ReleaseFontAtlas();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    ReleaseGraphicsDevice();
    SetDialogParentWindow(0);
    SetDisplayLostHandler(nullptr);
    DestroyMainWindow();
    SetUpdateCheckSource(nullptr, std::string());
    ShutDownHttpClient();
    // The last save of the preferences reaches the disk before the process ends.
    StopPrefsWriter();
}

int QuorvaneMain(int argc, char** argv) {
    int exitCode = 0;
    if (!StartUp(argc, argv, &exitCode)) return exitCode;
    while (RunMainLoopTurn()) {
    }
    ShutDown();
    if (AudioStreamsLeftClosing() > 0) {
        // A sound server or device that does not answer holds an output stream's stop on a thread of its
        // own: what runs at exit would wait for it, or free what that thread still uses. Everything is
        // saved and closed by now; the process ends here.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
