// The reference video's picture in the program's window: the player copies each new picture into its
// image texture on the user-interface thread, and the window draws that texture.

#include <gtest/gtest.h>
#include <SDL_opengl.h>
#include <imgui.h>

#include <cstdint>
#include <vector>

#include "picture/VideoClips.h"
#include "picture/VideoDialog.h"
#include "picture/VideoDecoder.h"
#include "picture/VideoPlayer.h"
#include "platform/Dialogs.h"
#include "platform/GraphicsDevice.h"
#include "window/InProcessProgram.h"

namespace {

// Reads mip level 0 back from OpenGL as RGBA bytes, asking the texture itself for its size. The
// handle is a GL texture name carried in a pointer. The earlier binding is put back, so a read
// between frames leaves the drawing code's binding as it was.
std::vector<uint8_t> TexturePixels(void* texture) {
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(texture)));
    GLint width = 0;
    GLint height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    // Rows must follow each other without padding, since the vector holds exactly width * height *
    // 4 bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return pixels;
}

// Looks the texture up on each call, so it must not stay installed once the video is closed.
void DrawVideoStretched() {
    ImGui::GetBackgroundDrawList()->AddImage(GetVideoPlayer().frameTexture, ImVec2(0, 0), ImGui::GetIO().DisplaySize);
}

class VideoTextureWindow : public ProgramInProcess {
protected:
    // The frame content goes first, so no later frame draws the deleted texture. The test below
    // has already closed the video, so this close runs on an empty player.
    void TearDown() override {
        SetFrameContent(nullptr);
        CloseVideo(GetVideoPlayer());
        ProgramInProcess::TearDown();
    }
};

TEST_F(VideoTextureWindow, TheTextureFollowsThePictureAndIsDrawn) {
    VideoPlayer& player = GetVideoPlayer();
    player.startOffset = 0.0f;
    ASSERT_TRUE(LoadVideo(player, CounterClip("counter-gop10.mp4", 10, 10.0, 10)));
    ASSERT_NE(player.frameTexture, nullptr);
    // No tick has run yet: loading alone must have uploaded picture 0.
    EXPECT_EQ(TexturePixels(player.frameTexture), VideoPictureBytes(player));
    EXPECT_EQ(CounterFrame(TexturePixels(player.frameTexture)), 0);

    SeekVideo(player, 2.5f);
    // Ticks carry the seek out, and a negative target means none is pending. The bound turns a
    // stuck seek into a failed check instead of a hang.
    for (int i = 0; i < 1000 && player.decoder->pendingTarget >= 0.0f; ++i) TickVideo(player);
    const std::vector<uint8_t> texture = TexturePixels(player.frameTexture);
    EXPECT_EQ(texture, VideoPictureBytes(player));
    EXPECT_EQ(CounterFrame(texture), 25);

    SetFrameContent(DrawVideoStretched);
    const FramePixels frame = NextFrame();
    ASSERT_GT(frame.width, 20);
    // Centre pixel, four bytes each: in a 640x360 frame, (180 * 640 + 320) * 4 = byte 462080.
    const uint8_t* middle = frame.rgba.data() + (static_cast<size_t>(frame.height / 2) * frame.width + frame.width / 2) * 4;
    EXPECT_EQ(CounterFrame(middle), 25);

    // Closing clears the field, so the name is kept to check that the texture was really deleted.
    void* const made = player.frameTexture;
    CloseVideo(player);
    EXPECT_EQ(player.frameTexture, nullptr);
    EXPECT_EQ(glIsTexture(static_cast<GLuint>(reinterpret_cast<intptr_t>(made))), GL_FALSE);
}

}  // namespace

namespace {

// Compares the whole vector, so the order of the filters counts too.
TEST(VideoDialogArguments, VideoFilesThenAllFiles) {
    const std::vector<std::string> args = OpenFileArguments(kVideoDialogTitle, kVideoDialogExtensions);
    const std::vector<std::string> expected = {
        "zenity", "--file-selection", "--title=Select a video file for reference",
        "--file-filter=Video Files | *.mp4 *.MP4 *.mov *.MOV *.m4v *.M4V *.avi *.AVI *.mkv *.MKV *.wmv *.WMV "
        "*.webm *.WEBM *.mxf *.MXF",
        "--file-filter=All Files | *"};
    EXPECT_EQ(args, expected);
    // A plain extension text keeps its one filter.
    EXPECT_EQ(OpenFileArguments("Open", "wav").back(), "--file-filter=Files | *.wav *.WAV");
}

}  // namespace
