#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "app/AppState.h"
#include "app/Startup.h"
#include "app/Theme.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "window/InProcessProgram.h"

namespace {

// The program's window and device, started in this process; frames are driven by RunMainLoopTurn.
class DeviceInProcess : public ProgramInProcess {
protected:
    void TearDown() override {
        SetFrameContent(nullptr);
        SetThumbnailWriter(nullptr);
        AppState& app = GetAppState();
        app.busyJob.snapshotPending = false;
        app.busyJob.snapshot = nullptr;
        app.pendingThumbnailPath.clear();
        ProgramInProcess::TearDown();
    }
};

// A texture's pixels as GL stores them (first row first).
std::vector<uint8_t> TexturePixels(ImTextureID texture, int* width, int* height) {
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(texture)));
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, height);
    std::vector<uint8_t> pixels(static_cast<size_t>(*width) * static_cast<size_t>(*height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return pixels;
}

const uint8_t* Pixel(const FramePixels& f, int x, int y) {
    return f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
}

// Frame contents for the tests: plain functions, as the frame takes them.
ImTextureID gImage = nullptr;
ImTextureID gSnapshotToDraw = nullptr;

void DrawFullScreen(ImTextureID texture, ImVec2 uv0, ImVec2 uv1) {
    ImGui::GetBackgroundDrawList()->AddImage(texture, ImVec2(0, 0), ImGui::GetIO().DisplaySize, uv0, uv1);
}

// Red top half, blue bottom half.
void DrawTwoBands() {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImDrawList* draw = ImGui::GetBackgroundDrawList();
    draw->AddRectFilled(ImVec2(0, 0), ImVec2(size.x, size.y * 0.5f), IM_COL32(255, 0, 0, 255));
    draw->AddRectFilled(ImVec2(0, size.y * 0.5f), size, IM_COL32(0, 0, 255, 255));
}

void DrawSnapshotUpright() {
    const TextureUVs uv = FrozenFrameUVs();
    DrawFullScreen(gSnapshotToDraw, uv.uv0, uv.uv1);
}

void DrawImageStretched() { DrawFullScreen(gImage, ImVec2(0, 0), ImVec2(1, 1)); }

// White text on the window's dark background, in the top-left quarter.
void DrawWhiteText() {
    ImGui::GetForegroundDrawList()->AddText(ImVec2(40, 40), IM_COL32_WHITE, "Quorvane HHHH MMMM");
}

// Pixels of the top-left 400 x 100 that are nearly white.
int BrightPixels(const FramePixels& frame) {
    int bright = 0;
    for (int y = 0; y < 100 && y < frame.height; ++y) {
        for (int x = 0; x < 400 && x < frame.width; ++x) {
            const uint8_t* p = Pixel(frame, x, y);
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++bright;
        }
    }
    return bright;
}

GLint InternalFormat(ImTextureID texture) {
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(texture)));
    GLint format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return format;
}

// Routes the user-interface library's allocations through malloc and free, as its own defaults do, and
// keeps the largest single request; the library's previous functions come back at the end of the scope.
class AllocationWatch {
public:
    AllocationWatch() {
        ImGui::GetAllocatorFunctions(&savedAlloc_, &savedFree_, &savedUserData_);
        ImGui::SetAllocatorFunctions(Allocate, Free, this);
    }
    ~AllocationWatch() { ImGui::SetAllocatorFunctions(savedAlloc_, savedFree_, savedUserData_); }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    size_t Largest() const { return largest_; }

private:
    static void* Allocate(size_t size, void* self) {
        auto* watch = static_cast<AllocationWatch*>(self);
        watch->largest_ = std::max(watch->largest_, size);
        return std::malloc(size);
    }
    static void Free(void* block, void*) { std::free(block); }

    ImGuiMemAllocFunc savedAlloc_ = nullptr;
    ImGuiMemFreeFunc savedFree_ = nullptr;
    void* savedUserData_ = nullptr;
    size_t largest_ = 0;
};

void DrawHalfAndThrow() {
    ImGui::Begin("##throws");
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
    ImGui::Text("half a frame");
    throw std::runtime_error("drawing failed");
}

}  // namespace

TEST_F(DeviceInProcess, FrozenFrameIsACopyOfTheFrameAsShown) {
    AppState& app = GetAppState();
    app.busyJob.snapshotPending = true;
    const FramePixels shown = NextFrame();
    ASSERT_FALSE(app.busyJob.snapshotPending);
    ASSERT_NE(app.busyJob.snapshot, nullptr);

    int width = 0;
    int height = 0;
    const std::vector<uint8_t> copy = TexturePixels(app.busyJob.snapshot, &width, &height);
    ASSERT_EQ(width, shown.width);
    ASSERT_EQ(height, shown.height);
    // GL keeps the copy bottom-up; row y of the frame is row height-1-y of the texture.
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    int differentRows = 0;
    for (int y = 0; y < height; ++y) {
        if (std::memcmp(copy.data() + static_cast<size_t>(height - 1 - y) * rowBytes,
                        shown.rgba.data() + static_cast<size_t>(y) * rowBytes, rowBytes) != 0) {
            ++differentRows;
        }
    }
    EXPECT_EQ(differentRows, 0);

    // A second request at the same size reuses the texture.
    const ImTextureID first = app.busyJob.snapshot;
    app.busyJob.snapshotPending = true;
    RunMainLoopTurn();
    EXPECT_EQ(app.busyJob.snapshot, first);
}

TEST_F(DeviceInProcess, FrozenFrameDrawsUprightWithItsTextureCoordinates) {
    AppState& app = GetAppState();
    SetFrameContent(DrawTwoBands);
    app.busyJob.snapshotPending = true;
    RunMainLoopTurn();
    ASSERT_NE(app.busyJob.snapshot, nullptr);

    gSnapshotToDraw = app.busyJob.snapshot;
    SetFrameContent(DrawSnapshotUpright);
    const FramePixels frame = NextFrame();
    const uint8_t* top = Pixel(frame, frame.width / 2, frame.height / 4);
    const uint8_t* bottom = Pixel(frame, frame.width / 2, frame.height * 3 / 4);
    EXPECT_EQ(top[0], 255);
    EXPECT_EQ(top[2], 0);
    EXPECT_EQ(bottom[0], 0);
    EXPECT_EQ(bottom[2], 255);
}

TEST_F(DeviceInProcess, ImageTexturesAreMadeUpdatedAndDestroyed) {
    // 2 x 2: red, green on the first row; blue, white on the second.
    const uint8_t pixels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    ImTextureID texture = CreateImageTexture(pixels, 2, 2);
    ASSERT_NE(texture, nullptr);
    int width = 0;
    int height = 0;
    EXPECT_EQ(TexturePixels(texture, &width, &height), std::vector<uint8_t>(pixels, pixels + sizeof(pixels)));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 2);

    // Drawn stretched over the window, the first row is at the top.
    gImage = texture;
    SetFrameContent(DrawImageStretched);
    const FramePixels frame = NextFrame();
    const uint8_t* topLeft = Pixel(frame, 10, 10);
    const uint8_t* bottomRight = Pixel(frame, frame.width - 10, frame.height - 10);
    EXPECT_EQ(topLeft[0], 255);
    EXPECT_EQ(topLeft[1], 0);
    EXPECT_EQ(bottomRight[0], 255);
    EXPECT_EQ(bottomRight[1], 255);
    EXPECT_EQ(bottomRight[2], 255);
    SetFrameContent(nullptr);

    // Same size: new pixels in place. Another size: new storage.
    const uint8_t grey[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(UpdateImageTexture(texture, grey, 2, 2));
    EXPECT_EQ(TexturePixels(texture, &width, &height), std::vector<uint8_t>(grey, grey + 16));
    std::vector<uint8_t> wide(4 * 3 * 4, 200);
    ASSERT_TRUE(UpdateImageTexture(texture, wide.data(), 4, 3));
    EXPECT_EQ(TexturePixels(texture, &width, &height), wide);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 3);

    EXPECT_FALSE(UpdateImageTexture(nullptr, grey, 2, 2));
    EXPECT_FALSE(UpdateImageTexture(texture, grey, 0, 2));
    EXPECT_EQ(CreateImageTexture(nullptr, 2, 2), nullptr);
    EXPECT_EQ(CreateImageTexture(pixels, 0, 2), nullptr);

    DestroyImageTexture(texture);
    EXPECT_EQ(glIsTexture(static_cast<GLuint>(reinterpret_cast<intptr_t>(texture))), GL_FALSE);
}

TEST_F(DeviceInProcess, PendingThumbnailWaitsForItsWriterThenGetsTheFrame) {
    AppState& app = GetAppState();
    SetThumbnailWriter(nullptr);  // start-up installed the program's writer; without one the request waits
    app.pendingThumbnailPath = "/tmp/project.thumb.png";
    RunMainLoopTurn();
    EXPECT_EQ(app.pendingThumbnailPath, "/tmp/project.thumb.png") << "no writer yet: the request stays";

    int calls = 0;
    FramePixels received;
    SetThumbnailWriter([&](FramePixels&& frame) {
        ++calls;
        received = std::move(frame);
        GetAppState().pendingThumbnailPath.clear();
    });
    RunMainLoopTurn();
    RunMainLoopTurn();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(app.pendingThumbnailPath.empty());
    EXPECT_EQ(received.width, 1280);
    EXPECT_EQ(received.height, 720);
    EXPECT_EQ(received.rgba.size(), 1280u * 720u * 4u);
}

TEST_F(DeviceInProcess, AnExceptionEndsOnlyThatFramesDrawing) {
    SetFrameContent(DrawHalfAndThrow);
    const uint64_t before = PresentedFrameCount();
    const FramePixels broken = NextFrame();
    EXPECT_EQ(PresentedFrameCount(), before + 1) << "the frame is still presented";
    EXPECT_EQ(broken.width, 1280);

    // The next frames draw normally: the window and style stacks were closed.
    SetFrameContent(nullptr);
    const FramePixels next = NextFrame();
    ASSERT_EQ(next.width, 1280);
    EXPECT_EQ(ImGui::GetStyle().Alpha, 1.0f);
    const uint32_t panel = GetPalette().panelBg;
    // The middle of the title bar's empty drag area, between the menu button and the tabs, where this frame
    // put them: the tabs' place follows the text's widths, and a fixed pixel fell on a tab's label.
    const AppState& app = GetAppState();
    const float scale = GetUiScale();
    ASSERT_LT(app.titleDragStart + 8.0f, app.titleDragEnd) << "the title bar has a drag area";
    const uint8_t* title = Pixel(next, static_cast<int>(0.5f * (app.titleDragStart + app.titleDragEnd) * scale),
                                 static_cast<int>(0.5f * app.titleBarHeight * scale));
    EXPECT_EQ(title[0], panel & 0xFF);
    EXPECT_EQ(title[1], (panel >> 8) & 0xFF);
    EXPECT_EQ(title[2], (panel >> 16) & 0xFF);
    EXPECT_EQ(PresentedFrameCount(), before + 2);
}

TEST_F(DeviceInProcess, FontAtlasIsOneChannelThatReadsAsWhiteCoverage) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_NE(atlas->TexID, nullptr);
    // The CPU copies are gone once the atlas is on the device.
    EXPECT_EQ(atlas->TexPixelsAlpha8, nullptr);
    EXPECT_EQ(atlas->TexPixelsRGBA32, nullptr);

    const GLuint name = static_cast<GLuint>(reinterpret_cast<intptr_t>(atlas->TexID));
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, name);
    GLint format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    EXPECT_EQ(format, GL_R8);

    // The stored channel is the coverage: full at the atlas's white pixel, which every filled shape
    // samples (the screenshot tests see those shapes in their palette colours through the swizzle).
    int width = 0;
    int height = 0;
    const std::vector<uint8_t> pixels = TexturePixels(atlas->TexID, &width, &height);
    ASSERT_EQ(width, atlas->TexWidth);
    ASSERT_EQ(height, atlas->TexHeight);
    const int x = static_cast<int>(atlas->TexUvWhitePixel.x * static_cast<float>(width));
    const int y = static_cast<int>(atlas->TexUvWhitePixel.y * static_cast<float>(height));
    EXPECT_EQ(pixels[(static_cast<size_t>(y) * width + x) * 4], 255);
}

TEST_F(DeviceInProcess, TextDrawsFromTheOneChannelAtlas) {
    SetFrameContent(DrawWhiteText);
    EXPECT_GT(BrightPixels(NextFrame()), 50);
    // Uploading again, as after a rebuild of the atlas, keeps the renderer drawing.
    ASSERT_TRUE(UploadFontAtlas());
    EXPECT_EQ(InternalFormat(ImGui::GetIO().Fonts->TexID), GL_R8);
    EXPECT_GT(BrightPixels(NextFrame()), 50);
    EXPECT_GT(BrightPixels(NextFrame()), 50);
}

TEST_F(DeviceInProcess, TheRendererRgbaTextureIsTheFallBack) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImTextureID oneChannel = atlas->TexID;
    ASSERT_TRUE(UseRendererFontTexture());
    ASSERT_NE(atlas->TexID, nullptr);
    EXPECT_NE(atlas->TexID, oneChannel);
    EXPECT_EQ(glIsTexture(static_cast<GLuint>(reinterpret_cast<intptr_t>(oneChannel))), GL_FALSE)
        << "the one-channel texture is released";
    const GLint format = InternalFormat(atlas->TexID);
    EXPECT_TRUE(format == GL_RGBA || format == GL_RGBA8) << format;
    EXPECT_EQ(atlas->TexPixelsAlpha8, nullptr);
    EXPECT_EQ(atlas->TexPixelsRGBA32, nullptr);

    int width = 0;
    int height = 0;
    const std::vector<uint8_t> pixels = TexturePixels(atlas->TexID, &width, &height);
    ASSERT_EQ(width, atlas->TexWidth);
    const int x = static_cast<int>(atlas->TexUvWhitePixel.x * static_cast<float>(width));
    const int y = static_cast<int>(atlas->TexUvWhitePixel.y * static_cast<float>(height));
    const uint8_t* white = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
    EXPECT_EQ(white[0], 255);
    EXPECT_EQ(white[3], 255);

    SetFrameContent(DrawWhiteText);
    EXPECT_GT(BrightPixels(NextFrame()), 50);

    // Uploading again goes back to the one-channel texture.
    ASSERT_TRUE(UploadFontAtlas());
    EXPECT_EQ(InternalFormat(atlas->TexID), GL_R8);
    EXPECT_GT(BrightPixels(NextFrame()), 50);
}

// Start-up builds the atlas and uploads it without ever making the four-byte copy: no single allocation
// of the user-interface library reaches the atlas's RGBA size, though the one-channel pixels (a quarter
// of it) were allocated.
TEST(FontAtlasStartUp, TheAtlasIsNeverConvertedToRgba) {
    size_t largest = 0;
    size_t atlasPixels = 0;
    {
        AllocationWatch watch;
        int exitCode = 0;
        ASSERT_TRUE(StartUpInProcess(&exitCode)) << "exit code " << exitCode;
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
        const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        atlasPixels = static_cast<size_t>(atlas->TexWidth) * static_cast<size_t>(atlas->TexHeight);
        EXPECT_EQ(InternalFormat(atlas->TexID), GL_R8);
        ShutDown();
        largest = watch.Largest();
    }
    std::printf("[ font atlas ] %zu pixels; largest allocation %zu bytes\n", atlasPixels, largest);
    ASSERT_GT(atlasPixels, 0u);
    EXPECT_GE(largest, atlasPixels) << "the one-channel pixels went through the watch";
    EXPECT_LT(largest, atlasPixels * 4);
}
