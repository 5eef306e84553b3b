#include "app/DrawUI.h"

#include <imgui.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AboutBox.h"
#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/BusyJobs.h"
#include "app/BusyOverlay.h"
#include "app/DroppedSounds.h"
#include "app/Commands.h"
#include "app/Footer.h"
#include "app/FrameSteps.h"
#include "app/KeyLayer.h"
#include "app/MainSections.h"
#include "app/MainWindowLayout.h"
#include "app/Menus.h"
#include "app/TextFit.h"
#include "app/Theme.h"
#include "app/TitleMenu.h"
#include "app/UpdateCheck.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/EngineRate.h"
#include "model/TextHelpers.h"
#include "presets/DemoContent.h"
#include "presets/PresetLists.h"
#include "presets/RecipePreview.h"
#include "audio/Reverb.h"
#include "builder/RenderCache.h"
#include "library/LibraryLoad.h"
#include "library/LibraryManager.h"
#include "library/LibraryUpkeep.h"
#include "library/MissingSources.h"
#include "library/SourceWeights.h"
#include "model/AutoSave.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "picture/VideoPlayer.h"
#include "platform/GraphicsDevice.h"
#include "ui/timeline/Timeline.h"

namespace {

constexpr ImWchar kLogoGlyph = 0xE400;
constexpr const char* kProductName = "Quorvane";
constexpr const char* kProductMarkWithLogo = "\xEE\x90\x80  Quorvane";  // U+E400, two spaces, the name

constexpr ImGuiWindowFlags kRegionFlags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// The product mark at the left of the title bar: the logo glyph and the name; a click toggles the About
// box. Without the logo font only the name is shown, never a substitute glyph.
float DrawProductMark(AppState& app, float x, float height) {
    const Palette& pal = GetPalette();
    ImFont* font = app.fontMedium ? app.fontMedium : ImGui::GetFont();
    ImGui::PushFont(font);
    const char* label = font->FindGlyphNoFallback(kLogoGlyph) ? kProductMarkWithLogo : kProductName;
    const ImVec2 origin = ImGui::GetWindowPos();
    const float fs = ImGui::GetFontSize();
    const float textWidth = ImGui::CalcTextSize(label).x;
    const float width = textWidth + 24.0f;

    ImGui::SetCursorPos(ImVec2(x, 0.0f));
    ImGui::InvisibleButton("##aboutbtn", ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.showAbout = !app.showAbout;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (hovered) {
        draw->AddRectFilled(ImVec2(origin.x + x, origin.y + 2.0f), ImVec2(origin.x + x + width, origin.y + height - 2.0f),
                            IM_COL32(255, 255, 255, 8), 4.0f);
    }
    const float textTop = origin.y + height * 0.5f - fs * 0.5f;
    draw->AddText(ImVec2(origin.x + x + 4.0f, textTop), hovered ? pal.text : pal.textDim, label);
    ImGui::PopFont();
    return x + width;
}

// The project's name after the menu button: a separator, then the name in the room left before the tab
// strip (less the card's width while it is open), shortened with "…" when it does not fit.
float DrawProjectName(AppState& app, float x, float height, float tabsLeft) {
    if (app.projectPath.empty()) return x;
    const Palette& pal = GetPalette();
    const ImVec2 origin = ImGui::GetWindowPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddLine(ImVec2(origin.x + x, origin.y + 6.0f), ImVec2(origin.x + x, origin.y + height - 6.0f),
                  WithAlpha(pal.border, 60));
    const std::string name = ProjectDisplayName(app.projectPath);
    if (name.empty()) return x;
    ImFont* font = app.fontMedium ? app.fontMedium : ImGui::GetFont();
    ImGui::PushFont(font);
    const float fs = ImGui::GetFontSize();
    const float nameX = x + 10.0f;
    const float reserved = app.unsavedCardOpen == 1 ? kUnsavedCardWidth : 0.0f;
    const float room = TitleNameRoom(tabsLeft, reserved, nameX);
    const std::string shown = FitWithEllipsis(name, room, [](std::string_view text) {
        return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    });
    const float shownWidth = ImGui::CalcTextSize(shown.c_str()).x;
    draw->AddText(ImVec2(origin.x + nameX, origin.y + height * 0.5f - fs * 0.5f), WithAlpha(pal.textDim, 160),
                  shown.c_str());
    ImGui::PopFont();
    return nameX + shownWidth + 10.0f;
}

// Save, Discard and close on the unsaved-changes card; returns x after it. Save runs the waiting action
// only when the project was written; a failed save or a cancelled dialog leaves the card open.
float DrawUnsavedCard(AppState& app, float x, float height, bool* dialogRan) {
    const Palette& pal = GetPalette();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float fs = ImGui::GetFontSize();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::GetWindowDrawList()->AddText(ImVec2(origin.x + x, origin.y + 4.0f + (height - 8.0f - fs) * 0.5f),
                                        WithAlpha(pal.textFaint, 130), "Unsaved");
    const float bx = x + ImGui::CalcTextSize("Unsaved").x + 8.0f;
    const float bh = height - 8.0f;

    ImGui::SetCursorPos(ImVec2(bx, 4.0f));
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(pal.accent));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(pal.accentDark));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.0f, 0.0f, 0.0f, 1.0f));
    const bool save = ImGui::Button("Save##cnf", ImVec2(56.0f, bh));
    ImGui::PopStyleColor(3);

    ImGui::SetCursorPos(ImVec2(bx + 60.0f, 4.0f));
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(pal.buttonBg));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(pal.buttonBgHovered));
    const bool discard = ImGui::Button("Discard##cnf", ImVec2(56.0f, bh));
    ImGui::PopStyleColor(2);

    ImGui::SetCursorPos(ImVec2(bx + 120.0f, 4.0f));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(pal.buttonBgHovered));
    const bool close = ImGui::Button("\xEF\x80\x8D##cnfx", ImVec2(bh, bh));  // U+F00D
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();

    if (save) {
        std::string path = app.projectPath;
        if (path.empty() && app.saveFileHook) {
            path = app.saveFileHook("Save Quorvane Project", "qvproj");
            *dialogRan = true;
        }
        if (!path.empty()) SaveProjectThen(path, RunPendingProjectAction);
    } else if (discard) {
        RunPendingProjectAction();
    } else if (close) {
        app.unsavedCardOpen = 0;
        app.quitPending = false;
        app.pendingOpenPath.clear();
        OpenDialogPending() = false;
    }
    return bx + 120.0f + bh + 2.0f;
}

// The title bar: background, product mark, menu button, project name, the unsaved-changes card, the
// drag area for the window's hit test and the caption buttons. Returns true when a dialog ran.
bool DrawTitleBar(AppState& app, const UILayout& layout, ImDrawList* mainDraw) {
    const Palette& pal = GetPalette();
    const float W = layout.displayWidth;
    const float TH = layout.titleBarHeight;
    const ImVec2 mainOrigin = ImGui::GetWindowPos();
    mainDraw->AddRectFilled(mainOrigin, ImVec2(mainOrigin.x + W, mainOrigin.y + TH), pal.panelBg);
    mainDraw->AddLine(ImVec2(mainOrigin.x, mainOrigin.y + TH - 1.0f), ImVec2(mainOrigin.x + W, mainOrigin.y + TH - 1.0f),
                      pal.border);

    ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##title", ImVec2(W, TH), false, kRegionFlags);
    const ImVec2 origin = ImGui::GetWindowPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();

    float x = DrawProductMark(app, app.titleBarLeftPad, TH);
    if (app.titleMenuButtonHook) app.titleMenuButtonHook(x, TH);
    app.titleDragStart = x;
    app.titleBarHeight = TH;

    const float tabsLeft = DrawTabStrip(app, layout, x);
    x = DrawProjectName(app, x, TH, tabsLeft);

    bool dialogRan = false;
    ImGui::PushFont(app.fontSmall ? app.fontSmall : ImGui::GetFont());
    x += 10.0f;
    const bool cardOpen = app.unsavedCardOpen == 1;
    if (cardOpen) x = DrawUnsavedCard(app, x, TH, &dialogRan);
    ImGui::PopFont();
    if (cardOpen || app.customTitleBar) {
        draw->AddLine(ImVec2(origin.x + x + 2.0f, origin.y + TH - 6.0f), ImVec2(origin.x + x + 2.0f, origin.y + 6.0f),
                      WithAlpha(pal.border, 120));
        x += 8.0f;
    }
    if (cardOpen) app.titleDragStart = x;

    // Everything from here to the tab strip drags the window.
    app.titleDragEnd = tabsLeft;
    if (app.captionButtonsHook) app.captionButtonsHook(TH);
    ImGui::EndChild();
    return dialogRan;
}

// Process-wide state of the frame: the first frame's steps have run, the launcher was considered, and
// the frames counted before the library folder queue runs (counts to 2 and stays).
bool gFirstFrameDone = false;
bool gLauncherConsidered = false;
int32_t gFrameCount = 0;

// Every 2.5 s of frame time the output is checked for a lost device; a status the output left (a lost or
// switched device, a failed reopen) becomes a 5 s toast. The output only reports trouble: an error while
// no stream runs (the program is silent), a warning when it still plays on another device.
void WatchAudioDevice(AppState& app, float dt) {
    AudioOutput& output = GetAudioOutput();
    output.checkTimer += dt;
    if (output.checkTimer >= 2.5f) {
        output.checkTimer = 0.0f;
        HandleAudioDeviceLost(output);
    }
    if (!output.status.empty()) {
        app.ShowToast(std::exchange(output.status, std::string()), 5.0f,
                      output.streamOpen ? ToastKind::Warning : ToastKind::Error);
    }
    if (!output.streamOpen) {
        // No buffer is mixed while no stream runs: the meters fall to rest instead of holding the last one.
        AudioEngine& engine = GetAudioEngine();
        engine.peakL.store(0.0f, std::memory_order_relaxed);
        engine.peakR.store(0.0f, std::memory_order_relaxed);
        engine.gainReduction.store(0.0f, std::memory_order_relaxed);
        for (size_t g = 0; g < engine.groupPeakL.size(); ++g) {
            engine.groupPeakL[g].store(0.0f, std::memory_order_relaxed);
            engine.groupPeakR[g].store(0.0f, std::memory_order_relaxed);
        }
    }
}

// Once, on the first frame, in this order.
void RunFirstFrameSteps(AppState& app, AudioEngine& engine) {
    // The libraries first: the preferences' library settings apply to the loaded ones.
    InitLibraryManager(GetLibraryManager());
    LoadPrefs();
    // The preset folders of older versions, the demo content once per documents folder, then the recipe
    // and chain lists.
    MigratePresetFolders();
    if (const std::string failure = InstallDemoContent(false); !failure.empty()) {
        app.ShowToast("The demo content was not installed: " + PrintablePath(failure), 6.0f, ToastKind::Error);
    }
    RefreshRecipeList();
    RefreshChainList();
    if (app.projectSampleRate > 0 && app.projectSampleRate != engine.sampleRate.load()) {
        SetEngineSampleRate(engine, GetAudioOutput(), app.projectSampleRate);
    }
    // The daily update check (nothing happens without a release host).
    if (UpdateCheckDue(app, static_cast<int64_t>(std::time(nullptr)))) StartUpdateCheck();
}

// Bed events follow their file lists; a change asks for the render cache to be rebuilt.
void FollowBedEvents(AppState& app, Project& project) {
    if (ImGui::GetIO().MouseDown[ImGuiMouseButton_Left] || app.busyJob.busy.load()) return;
    bool changed = false;
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    const auto count = static_cast<int32_t>(project.events.size());
    // Every frame: the Beds' layers come from one read of the list for all of them, not one each, into
    // lists kept from frame to frame (UI thread only), so a steady frame allocates nothing here.
    static std::vector<std::vector<int32_t>> byEvent;
    bool gathered = false;
    for (int32_t i = 0; i < count; ++i) {
        if (project.events[static_cast<size_t>(i)].shape != kKindBed) continue;
        if (!gathered) {
            LayersByEvent(project, byEvent);
            gathered = true;
        }
        bool erased = false;
        changed = LoadBedEventResults(project, i, true, byEvent[static_cast<size_t>(i)], erased) || changed;
        if (erased) LayersByEvent(project, byEvent);
    }
    if (changed) app.busyJob.renderCacheStale.store(true);
}

// A native dialog took the key releases and the pointer: nothing stays held or active.
void ResetInputAfterDialog() {
    ResetInputAfterJob();
    ClearKeyFrame();
}

bool LibraryHasEntries() { return !GetLibraryManager().libraries.empty(); }

}  // namespace

void DrawUI() {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    VideoPlayer& player = GetVideoPlayer();
    ImGuiIO& io = ImGui::GetIO();

    // 1. Frame start.
    SetNavigationPause(false);
    SuppressHeldButtons();
    ApplyImGuiTheme();
    SetUiClock(ImGui::GetTime());
    const double now = UiClock();
    const float dt = io.DeltaTime;

    // The keys of this frame; the record is emptied when the frame ends, whatever path it takes.
    const KeyFrame keys = CurrentKeyFrame();
    struct ClearKeysAtEnd {
        ~ClearKeysAtEnd() { ClearKeyFrame(); }
    } clearKeysAtEnd;

    // 2. First frame. 3. Launcher at start.
    if (!gFirstFrameDone) {
        gFirstFrameDone = true;
        RunFirstFrameSteps(app, engine);
    }
    if (!gLauncherConsidered) {
        gLauncherConsidered = true;
        if (app.showLauncherOnStartup && !app.launcherSuppressed) app.showLauncher = true;
    }

    // 4. Library folders queued before the third frame wait for it.
    if (gFrameCount < 2) {
        ++gFrameCount;
    } else if (!GetLibraryManager().pendingFolders.empty()) {
        ProcessPendingLibraryFolders();
    }

    // 5.-7. Video loads.
    HandleVideoUnloadRequest(app, player);
    LoadProjectVideo(app, player, engine, PendingVideoStartTime());
    LoadChosenVideo(app, project, player, engine);
    // 8. Dropped sound files: a palette, a scene's Bed, the selected Bed's files, a new Bed or Clips.
    TakeDroppedSoundFiles(app, project, engine, GetLibraryManager());

    // 9.-10. Follow-ups.
    FollowSceneLinks(project);
    FollowBedEvents(app, project);

    // 11. Requests that become jobs (a job a declined quit stopped first), after the project whose file
    // a job has read is put in place. 12. The busy-job poll; an overlay job owns the window until a quit
    // or a project handed over by another start stops it (the frame then goes on to serve the quit or the
    // hand-over).
    ResumeJobStoppedForQuit(app);
    FinishProjectOpen();
    FinishBackupWait();
    RunJobRequests(app, project);
    BusyPollInputs poll;
    poll.now = now;
    poll.escapePressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true);
    poll.libraryHasEntries = LibraryHasEntries();
    const BusyPollResult jobState = PollBusyJob(app, poll);
    if (jobState.released) ResetInputAfterJob();
    // Ctrl+Q asks to quit under the overlay too; the window's close and the signals ask by themselves.
    if (jobState.drawOverlay && MatchAccelerator(keys) == kCommandExit) {
        HandleMenuCommand(app, kCommandExit);
    }
    // Ctrl+S under a build's overlay saves when the build ends.
    if (jobState.drawOverlay) NoteSaveDuringBuild(app, keys, io.WantTextInput);
    if (jobState.drawOverlay && !StopJobForQuit(app) && !StopJobForHandOver(app)) {
        if (jobState.tickVideo && player.loaded) TickVideo(player);
        DrawBusyOverlay(app, now);
        // The timeline waits under the overlay: its list is readied for the layers the job brings.
        MakeTimelineRoomForLayers(project);
        return;
    }

    // 13. The finished picture read's thread. 14. The export.
    JoinFinishedPictureRead(app);
    PollExportJob(app, now);

    // 15. The library's upkeep and the missing-sources list while no busy job runs,
    // then, always, the source weights of Clip and Bed events. A recipe-preview bake reads the library's
    // records on its own thread: finished scans wait until it ends.
    if (!app.busyJob.busy.load()) {
        if (!RecipePreviewBusy().load()) UpdateLibraries(GetLibraryManager(), now);
        RefreshMissingSources(false, now);  // at most every 2 s
    }
    ReportEndedScans(app, GetLibraryManager());
    PollSourceAnalysis(project, app, GetLibraryManager(), now);  // Clip and Bed weights; always

    // 16. Playback clock and video follow.
    PlaybackClockInputs clock;
    clock.deltaTime = dt;
    clock.jobOrExportRuns = app.busyJob.busy.load() || app.exportJob.running.load();
    clock.outputRuns = GetAudioOutput().streamOpen;
    RunPlaybackClock(app, project, engine, player, clock);
    ReportUnreadableVideo(app, player);

    // 17. Keyboard shortcuts and the posted command (a command for each press of the frame), the quit
    // request and the project path handed over by another start.
    CommandKeyContext keyContext;
    keyContext.textInput = io.WantTextInput;
    keyContext.menuOpen = TitleMenuIsOpen();
    if (RunCommandStep(keys, keyContext).resetInput) ResetInputAfterDialog();

    // 18. The main window.
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##main", nullptr, flags);
    ImGui::PopStyleVar();

    // Main-window sizes follow the body font; written straight into the style after the theme.
    const float fontSize = ImGui::GetFontSize();
    const LayoutSpacing spacing = MainWindowSpacing(fontSize);
    ImGuiStyle& style = ImGui::GetStyle();
    style.FramePadding = ImVec2(spacing.x, spacing.y);
    style.ItemSpacing = ImVec2(spacing.x, spacing.y);

    UILayoutInputs inputs;
    inputs.displayWidth = io.DisplaySize.x;
    inputs.displayHeight = io.DisplaySize.y;
    inputs.fontSize = fontSize;
    inputs.captionButtons = static_cast<bool>(app.captionButtonsHook);
    inputs.hasVideo = player.loaded && player.frameTexture != nullptr;
    inputs.videoAspect = player.height > 0 ? static_cast<float>(player.width) / static_cast<float>(player.height) : 0.0f;
    const UILayout layout = ComputeUILayout(inputs);

    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (DrawTitleBar(app, layout, draw)) ResetInputAfterDialog();
    TickToast(app, dt);
    WatchAudioDevice(app, dt);
    TickAutoSaveTimer(app, dt);
    DrawVideoArea(app, layout, draw);
    DrawSidePanel(app, layout, draw);
    DrawToolbar(app, layout, draw);
    DrawTimeline(draw, layout);
    DrawFooter(app, layout, draw);
    ImGui::End();

    // 19. Overlays over the main window.
    DrawTitleMenu(app);
    DrawProjectLauncher(app);
    DrawAboutBox(app);
    HandOverDroppedFolders(app, GetLibraryManager());
    DrawLiveBlock(app);
}
