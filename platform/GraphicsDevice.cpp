#include "platform/GraphicsDevice.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <cstring>
#include <utility>

#include "app/DrawUI.h"

namespace {

SDL_Window* gWindow = nullptr;
SDL_GLContext gContext = nullptr;
bool gInFrame = false;
bool gRunning = false;
std::function<void(FramePixels&&)> gReadBackReceiver;

constexpr float kClearColour[4] = {0.043f, 0.051f, 0.063f, 1.0f};

}  // namespace

bool CreateGraphicsDevice(SDL_Window* window, std::string* error) {
    gContext = SDL_GL_CreateContext(window);
    if (!gContext) {
        if (error) *error = std::string("cannot create an OpenGL 3.3 context (") + SDL_GetError() + ")";
        return false;
    }
    gWindow = window;
    SDL_GL_MakeCurrent(window, gContext);
    SDL_GL_SetSwapInterval(1);
    return true;
}

void ReleaseGraphicsDevice() {
    if (gContext) {
        SDL_GL_DeleteContext(gContext);
        gContext = nullptr;
    }
    gWindow = nullptr;
    gReadBackReceiver = nullptr;
}

void* GetGraphicsContext() { return gContext; }

void SetFramesRunning(bool running) { gRunning = running; }

FramePixels ReadBackFrame() {
    FramePixels frame;
    if (!gWindow) return frame;
    SDL_GL_GetDrawableSize(gWindow, &frame.width, &frame.height);
    if (frame.width <= 0 || frame.height <= 0) return FramePixels{};
    const size_t rowBytes = static_cast<size_t>(frame.width) * 4;
    std::vector<uint8_t> bottomUp(rowBytes * static_cast<size_t>(frame.height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, frame.width, frame.height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    // GL rows run bottom-up; images run top-down.
    frame.rgba.resize(bottomUp.size());
    for (int y = 0; y < frame.height; ++y) {
        std::memcpy(frame.rgba.data() + static_cast<size_t>(y) * rowBytes,
                    bottomUp.data() + static_cast<size_t>(frame.height - 1 - y) * rowBytes, rowBytes);
    }
    return frame;
}

void RequestFrameReadBack(std::function<void(FramePixels&&)> receiver) { gReadBackReceiver = std::move(receiver); }

void RenderFrame() {
    if (gInFrame || !gRunning || !gWindow) return;
    gInFrame = true;

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    try {
        DrawUI();
    } catch (...) {
        // A failure ends only this frame's drawing; close whatever windows and stacks it left open.
        ImGui::ErrorCheckEndFrameRecover(nullptr);
    }
    ImGui::Render();

    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(gWindow, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    if (ImDrawData* data = ImGui::GetDrawData(); data && data->Valid) ImGui_ImplOpenGL3_RenderDrawData(data);

    if (gReadBackReceiver) {
        auto receiver = std::move(gReadBackReceiver);
        gReadBackReceiver = nullptr;
        receiver(ReadBackFrame());
    }

    SDL_GL_SwapWindow(gWindow);
    gInFrame = false;
}
