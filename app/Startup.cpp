#include "app/Startup.h"

#include <SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "app/AppState.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"

namespace {

// Set from the signal handler; the main loop turns it into the quit request.
std::atomic<bool> gSignalQuit{false};
// Raised by the quit hook; the main loop ends at the event it posts.
Uint32 gQuitLoopEvent = static_cast<Uint32>(-1);
bool gLoopEnded = false;
float gUiScale = 1.0f;

void OnQuitSignal(int) { gSignalQuit.store(true); }

void InstallSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void QuitProgram() {
    SDL_Event event = {};
    event.type = gQuitLoopEvent;
    SDL_PushEvent(&event);
}

// The interface is busy while anything animates or waits for input; then the loop does not sleep.
bool UiIsBusy() {
    const ImGuiIO& io = ImGui::GetIO();
    return io.WantTextInput || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) || ImGui::IsAnyItemActive();
}

// Returns false when the loop must end.
bool HandleEvent(const SDL_Event& event) {
    if (event.type == gQuitLoopEvent) return false;
    ImGui_ImplSDL2_ProcessEvent(&event);
    AppState& app = GetAppState();
    if (event.type == SDL_QUIT) app.quitRequested = true;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) app.quitRequested = true;
    return true;
}

}  // namespace

bool StartUp(int /*argc*/, char** /*argv*/, int* exitCode) {
    AppState& app = GetAppState();
    gLoopEnded = false;
    gSignalQuit.store(false);
    InstallSignalHandlers();

    std::string error;
    if (!CreateMainWindow(&error)) {
        std::fprintf(stderr, "quorvane: %s; set DISPLAY or start it with xvfb-run\n", error.c_str());
        *exitCode = 1;
        return false;
    }
    if (!CreateGraphicsDevice(GetMainWindow(), &error)) {
        std::fprintf(stderr, "quorvane: %s\n", error.c_str());
        DestroyMainWindow();
        *exitCode = 1;
        return false;
    }
    gQuitLoopEvent = SDL_RegisterEvents(1);
    ShowMainWindow();

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;

    std::printf("[UI] uiScale=%.2f, autoFontPreset=Medium\n", static_cast<double>(gUiScale));
    std::fflush(stdout);

    app.quitHook = QuitProgram;

    ImGui::StyleColorsDark();
    ImGui_ImplSDL2_InitForOpenGL(GetMainWindow(), GetGraphicsContext());
    ImGui_ImplOpenGL3_Init("#version 330 core");

    SetFramesRunning(true);
    return true;
}

bool RunMainLoopTurn() {
    if (gLoopEnded) return false;
    SDL_Event event;
    bool haveEvent = false;
    if (!UiIsBusy()) {
        // Idle: sleep until input arrives, at most 50 ms, so an idle window still draws 20 frames a second.
        haveEvent = SDL_WaitEventTimeout(&event, 50) != 0;
    } else {
        haveEvent = SDL_PollEvent(&event) != 0;
    }
    while (haveEvent) {
        if (!HandleEvent(event)) {
            gLoopEnded = true;
            return false;
        }
        haveEvent = SDL_PollEvent(&event) != 0;
    }
    if (gSignalQuit.exchange(false)) GetAppState().quitRequested = true;

    RenderFrame();
    return true;
}

void ShutDown() {
    SetFramesRunning(false);
    AppState& app = GetAppState();
    app.quitHook = nullptr;

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    ReleaseGraphicsDevice();
    DestroyMainWindow();
}

int QuorvaneMain(int argc, char** argv) {
    int exitCode = 0;
    if (!StartUp(argc, argv, &exitCode)) return exitCode;
    while (RunMainLoopTurn()) {
    }
    ShutDown();
    return 0;
}
