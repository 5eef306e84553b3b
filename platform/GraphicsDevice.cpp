#include "platform/GraphicsDevice.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "platform/MainWindow.h"

namespace {

SDL_Window* gWindow = nullptr;
SDL_GLContext gContext = nullptr;
bool gInFrame = false;
bool gRunning = false;
bool gNavigationPause = false;
void (*gFrameContent)() = nullptr;
uint64_t gPresentedFrames = 0;
std::function<void(FramePixels&&)> gReadBackReceiver;
ThumbnailWriter gThumbnailWriter;
int gFramebufferWidth = 0;
int gFramebufferHeight = 0;

// The frozen frame of the busy overlay, kept while the window keeps its size.
GLuint gSnapshotTexture = 0;
int gSnapshotWidth = 0;
int gSnapshotHeight = 0;
SnapshotRequestState gSnapshotRequest;
std::chrono::steady_clock::time_point gEarliestNextFrame;
FramePacing gPacing;
// When the previous frame's swap returned; none before the device's first frame.
std::optional<std::chrono::steady_clock::time_point> gLastSwapEnd;

// The mouse position the SDL back end produced, before it was turned into points. It is put back after
// the frame, so the back end always continues from its own window-pixel value whether it sets the
// position from events or polls it every frame.
ImVec2 gBackendMousePosition(-FLT_MAX, -FLT_MAX);
bool gMouseConverted = false;

constexpr float kClearColour[4] = {0.043f, 0.051f, 0.063f, 1.0f};
// This frame's clear colour when one was set (SetFrameClearColour).
std::optional<ImU32> gFrameClearColour;
// When vertical sync does not hold frames back, frames are spaced by at least this much.
constexpr std::chrono::microseconds kMinFrameInterval(16667);

GLuint TextureName(ImTextureID texture) {
    return static_cast<GLuint>(reinterpret_cast<intptr_t>(texture));
}

ImTextureID TextureId(GLuint name) { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(name)); }

// Binds `name` to GL_TEXTURE_2D until the scope ends, then rebinds what was bound before.
class TextureBinding {
public:
    explicit TextureBinding(GLuint name) {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_);
        glBindTexture(GL_TEXTURE_2D, name);
    }
    ~TextureBinding() { glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_)); }
    TextureBinding(const TextureBinding&) = delete;
    TextureBinding& operator=(const TextureBinding&) = delete;

private:
    GLint previous_ = 0;
};

void SetTextureParameters() {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void ReleaseSnapshotTexture() {
    if (gSnapshotTexture != 0) glDeleteTextures(1, &gSnapshotTexture);
    gSnapshotTexture = 0;
    gSnapshotWidth = 0;
    gSnapshotHeight = 0;
}

void UpdateFramebufferSize() {
    SDL_GL_GetDrawableSize(gWindow, &gFramebufferWidth, &gFramebufferHeight);
}

// The SDL back end lays out in window pixels; the user interface lays out in points.
void ConvertFrameToPoints() {
    ImGuiIO& io = ImGui::GetIO();
    const float scale = GetUiScale();
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(gWindow, &windowWidth, &windowHeight);
    gBackendMousePosition = io.MousePos;
    gMouseConverted = true;
    // While the pointer is over the window, its last motion event is the position. The back end asks for
    // the global pointer position instead, which SDL only refreshes on XInput2 raw events: a pointer moved
    // by XTest (xdotool) or without XInput2 would keep a stale position until the next button press.
    ImVec2 windowPosition = io.MousePos;
    if (SDL_GetMouseFocus() == gWindow) {
        int x = 0;
        int y = 0;
        SDL_GetMouseState(&x, &y);
        windowPosition = ImVec2(static_cast<float>(x), static_cast<float>(y));
    }
    bool anyButtonDown = false;
    for (bool down : io.MouseDown) anyButtonDown = anyButtonDown || down;
    io.MousePos = ToLogicalMousePosition(windowPosition, scale, static_cast<float>(windowWidth),
                                         static_cast<float>(windowHeight), anyButtonDown);
    if (scale != 1.0f) {
        io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
        io.DisplayFramebufferScale =
            ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
    }
}

void RestoreBackendMousePosition() {
    if (!gMouseConverted) return;
    ImGui::GetIO().MousePos = gBackendMousePosition;
    gMouseConverted = false;
}

// Mesa's drivers keep some allocations in their own globals for the life of the process. Closing the
// display unloads the driver and leak checkers then report those blocks (with no name to suppress them
// by); keeping the loaded driver until the process ends keeps them what they are: reachable.
void KeepGraphicsDriverLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) -> int {
            const char* name = info->dlpi_name;
            if (name && (std::strstr(name, "_dri.so") || std::strstr(name, "libgallium"))) {
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

void DrawFrameContent() {
    try {
        if (gFrameContent) {
            gFrameContent();
        } else {
            DrawUI();
        }
    } catch (...) {
        // A failure ends only this frame's drawing; close whatever windows and stacks it left open.
        ImGui::ErrorCheckEndFrameRecover(nullptr);
    }
}

}  // namespace

bool CreateGraphicsDevice(SDL_Window* window, std::string* error) {
    gContext = SDL_GL_CreateContext(window);
    if (!gContext) {
        if (error) *error = std::string("cannot create an OpenGL 3.3 context (") + SDL_GetError() + ")";
        return false;
    }
    gWindow = window;
    SDL_GL_MakeCurrent(window, gContext);
    KeepGraphicsDriverLoaded();
    gPacing = FramePacing(SDL_GL_SetSwapInterval(1) == 0);
    if (gPacing.LimiterEngaged()) {
        std::printf("[UI] no vertical sync (%s); frames are paced by the 60 fps limiter\n", SDL_GetError());
        std::fflush(stdout);
    }
    gLastSwapEnd.reset();
    gEarliestNextFrame = {};
    UpdateFramebufferSize();
    gPresentedFrames = 0;
    gSnapshotRequest = SnapshotRequestState{};
    return true;
}

void ReleaseGraphicsDevice() {
    if (gContext) {
        ReleaseFontAtlas();
        ReleaseSnapshotTexture();
        SDL_GL_DeleteContext(gContext);
        gContext = nullptr;
    }
    gWindow = nullptr;
    gReadBackReceiver = nullptr;
    gMouseConverted = false;
}

void* GetGraphicsContext() { return gContext; }

void SetFramesRunning(bool running) { gRunning = running; }

void SetFrameContent(void (*content)()) { gFrameContent = content; }

void SetNavigationPause(bool paused) { gNavigationPause = paused; }
bool NavigationPaused() { return gNavigationPause; }

uint64_t PresentedFrameCount() { return gPresentedFrames; }

FramePacing::FramePacing(bool swapIntervalSet) {
    if (!swapIntervalSet) {
        decided_ = true;
        limiter_ = true;
    }
}

void FramePacing::AddFrame(std::chrono::microseconds sincePreviousSwap, std::chrono::microseconds swap) {
    if (decided_ || sincePreviousSwap > kBackToBack) return;
    swaps_.push_back(swap);
    if (static_cast<int>(swaps_.size()) < kPacingSamples) return;
    auto middle = swaps_.begin() + static_cast<std::ptrdiff_t>(swaps_.size() / 2);
    std::nth_element(swaps_.begin(), middle, swaps_.end());
    limiter_ = *middle < kImmediateSwap;
    decided_ = true;
    swaps_.clear();
    swaps_.shrink_to_fit();
}

const FramePacing& CurrentFramePacing() { return gPacing; }

ImVec2 ToLogicalMousePosition(ImVec2 windowPosition, float uiScale, float windowWidth, float windowHeight,
                              bool anyButtonDown) {
    const ImVec2 unknown(-FLT_MAX, -FLT_MAX);
    if (windowPosition.x <= -FLT_MAX * 0.5f || windowPosition.y <= -FLT_MAX * 0.5f) return unknown;
    const bool inside = windowPosition.x >= 0.0f && windowPosition.y >= 0.0f && windowPosition.x < windowWidth &&
                        windowPosition.y < windowHeight;
    if (!inside && !anyButtonDown) return unknown;
    if (uiScale <= 0.0f) return windowPosition;
    return ImVec2(windowPosition.x / uiScale, windowPosition.y / uiScale);
}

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

void SetThumbnailWriter(ThumbnailWriter writer) { gThumbnailWriter = std::move(writer); }

ImTextureID CaptureFrameSnapshot() {
    if (!gWindow) return nullptr;
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(gWindow, &width, &height);
    if (width <= 0 || height <= 0) return nullptr;
    while (glGetError() != GL_NO_ERROR) {
    }
    if (gSnapshotTexture == 0 || gSnapshotWidth != width || gSnapshotHeight != height) {
        ReleaseSnapshotTexture();
        glGenTextures(1, &gSnapshotTexture);
        if (gSnapshotTexture == 0) return nullptr;
        TextureBinding bind(gSnapshotTexture);
        SetTextureParameters();
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        if (glGetError() != GL_NO_ERROR) {
            ReleaseSnapshotTexture();
            return nullptr;
        }
        gSnapshotWidth = width;
        gSnapshotHeight = height;
    }
    {
        TextureBinding bind(gSnapshotTexture);
        glReadBuffer(GL_BACK);
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    }
    if (glGetError() != GL_NO_ERROR) return nullptr;
    return TextureId(gSnapshotTexture);
}

void ServeFrozenFrameRequest(BusyJob& job, SnapshotRequestState& state, const std::function<ImTextureID()>& capture) {
    if (!job.snapshotPending) return;
    const ImTextureID texture = capture ? capture() : nullptr;
    if (texture) {
        job.snapshot = texture;
        job.snapshotPending = false;
        state.failedAttempts = 0;
        return;
    }
    if (++state.failedAttempts >= kSnapshotAttempts) {
        job.snapshot = nullptr;
        job.snapshotPending = false;
        state.failedAttempts = 0;
    }
}

TextureUVs FrozenFrameUVs() { return TextureUVs{ImVec2(0.0f, 1.0f), ImVec2(1.0f, 0.0f)}; }

void SetFrameClearColour(ImU32 colour) { gFrameClearColour = colour; }

namespace {

GLuint gFontTexture = 0;
// The renderer back end's shaders and buffers have been made for the current back end. They are made once:
// the back end (1.86) keeps the sizes of the buffers it deletes, so buffers made again would be written
// past their end.
bool gRendererObjectsMade = false;

// Makes the renderer back end's shaders and buffers. The back end makes its own font texture with them,
// from io.Fonts converted to RGBA: it is handed a one-pixel atlas for that, and that texture is deleted at
// once, so the real atlas is never converted.
void CreateRendererObjects() {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas standIn;
    standIn.TexWidth = 1;
    standIn.TexHeight = 1;
    standIn.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(sizeof(unsigned int)));
    *standIn.TexPixelsRGBA32 = 0xFFFFFFFFu;
    ImFontAtlas* const atlas = io.Fonts;
    io.Fonts = &standIn;
    gRendererObjectsMade = ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = atlas;
}

void DeleteFontTexture() {
    if (gFontTexture != 0) {
        glDeleteTextures(1, &gFontTexture);
        gFontTexture = 0;
        if (ImGui::GetCurrentContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
}

}  // namespace

bool UploadFontAtlas() {
    if (!gContext || !ImGui::GetCurrentContext()) return false;
    if (!gRendererObjectsMade) CreateRendererObjects();
    if (!gRendererObjectsMade) return false;
    DeleteFontTexture();
    // A texture the back end made as the fall-back goes too.
    ImGui_ImplOpenGL3_DestroyFontsTexture();

    ImGuiIO& io = ImGui::GetIO();
    unsigned char* alpha = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsAlpha8(&alpha, &width, &height);
    if (!alpha || width <= 0 || height <= 0) return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &gFontTexture);
    if (gFontTexture == 0) return false;
    TextureBinding bind(gFontTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    if (glGetError() != GL_NO_ERROR) {
        DeleteFontTexture();
        return false;
    }
    io.Fonts->SetTexID(TextureId(gFontTexture));
    io.Fonts->ClearTexData();
    return true;
}

bool UseRendererFontTexture() {
    if (!gContext || !ImGui::GetCurrentContext()) return false;
    DeleteFontTexture();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGuiIO& io = ImGui::GetIO();
    while (glGetError() != GL_NO_ERROR) {
    }
    bool made = false;
    if (gRendererObjectsMade) {
        made = ImGui_ImplOpenGL3_CreateFontsTexture();
    } else {
        // The back end makes its font texture together with its shaders and buffers.
        made = ImGui_ImplOpenGL3_CreateDeviceObjects();
        gRendererObjectsMade = made;
    }
    if (!made || glGetError() != GL_NO_ERROR || !io.Fonts->TexID) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        return false;
    }
    io.Fonts->ClearTexData();
    return true;
}

void ReleaseFontAtlas() {
    DeleteFontTexture();
    gRendererObjectsMade = false;
}

ImTextureID CreateImageTexture(const uint8_t* rgba, int width, int height) {
    if (!gContext || !rgba || width <= 0 || height <= 0) return nullptr;
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return nullptr;
    const ImTextureID texture = TextureId(name);
    if (!UpdateImageTexture(texture, rgba, width, height)) {
        glDeleteTextures(1, &name);
        return nullptr;
    }
    return texture;
}

bool UpdateImageTexture(ImTextureID texture, const uint8_t* rgba, int width, int height) {
    if (!gContext || !texture || !rgba || width <= 0 || height <= 0) return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    TextureBinding bind(TextureName(texture));
    GLint currentWidth = 0;
    GLint currentHeight = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &currentWidth);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &currentHeight);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (currentWidth == width && currentHeight == height) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    } else {
        SetTextureParameters();
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    }
    return glGetError() == GL_NO_ERROR;
}

void DestroyImageTexture(ImTextureID texture) {
    if (!gContext || !texture) return;
    const GLuint name = TextureName(texture);
    glDeleteTextures(1, &name);
}

void RenderFrame() {
    if (gInFrame || !gRunning || !gWindow) return;
    gInFrame = true;
    // Where the swap does not wait for the display, frames start at most 60 times a second. An idle loop
    // has already waited for input longer than that and draws at once.
    using Clock = std::chrono::steady_clock;
    auto frameStart = Clock::now();
    if (gPacing.LimiterEngaged() && frameStart < gEarliestNextFrame) {
        std::this_thread::sleep_for(gEarliestNextFrame - frameStart);
        frameStart = Clock::now();
    }
    gEarliestNextFrame = frameStart + kMinFrameInterval;

    int resizedWidth = 0;
    int resizedHeight = 0;
    if (TakePendingResize(&resizedWidth, &resizedHeight)) UpdateFramebufferSize();

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ConvertFrameToPoints();
    ImGuiIO& io = ImGui::GetIO();
    const bool pauseNavigation = gNavigationPause && (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
    if (pauseNavigation) io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::NewFrame();
    if (pauseNavigation) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    DrawFrameContent();
    ImGui::Render();

    glViewport(0, 0, gFramebufferWidth, gFramebufferHeight);
    if (gFrameClearColour) {
        const ImVec4 clear = ImGui::ColorConvertU32ToFloat4(*gFrameClearColour);
        glClearColor(clear.x, clear.y, clear.z, 1.0f);
        gFrameClearColour.reset();
    } else {
        glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
    }
    glClear(GL_COLOR_BUFFER_BIT);
    if (ImDrawData* data = ImGui::GetDrawData(); data && data->Valid) ImGui_ImplOpenGL3_RenderDrawData(data);

    // The copies are taken after drawing and before presenting: exactly the frame the user sees.
    AppState& app = GetAppState();
    ServeFrozenFrameRequest(app.busyJob, gSnapshotRequest, CaptureFrameSnapshot);
    if (!app.pendingThumbnailPath.empty() && gThumbnailWriter) gThumbnailWriter(ReadBackFrame());
    if (gReadBackReceiver) {
        auto receiver = std::move(gReadBackReceiver);
        gReadBackReceiver = nullptr;
        receiver(ReadBackFrame());
    }

    const auto swapStart = Clock::now();
    SDL_GL_SwapWindow(gWindow);
    const auto swapEnd = Clock::now();
    ++gPresentedFrames;
    if (!gPacing.Decided() && gLastSwapEnd) {
        using std::chrono::duration_cast;
        using std::chrono::microseconds;
        gPacing.AddFrame(duration_cast<microseconds>(frameStart - *gLastSwapEnd),
                         duration_cast<microseconds>(swapEnd - swapStart));
        if (gPacing.Decided()) {
            std::printf("[UI] frames are paced by %s\n",
                        gPacing.LimiterEngaged() ? "the 60 fps limiter (the swap does not wait)" : "vertical sync");
            std::fflush(stdout);
        }
    }
    gLastSwapEnd = swapEnd;
    RestoreBackendMousePosition();
    gInFrame = false;
}
