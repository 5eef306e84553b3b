#include "picture/VideoDialog.h"

#include <string>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "model/ProjectSession.h"
#include "support/TempDir.h"

namespace {

// The members are static because the hook is a plain function pointer and can carry no state of
// its own.
struct DialogAnswer {
    static inline std::string title;
    static inline std::string extensions;
    static inline std::string answer;
    static inline int asked = 0;
    static std::string Open(const std::string& t, const std::string& e) {
        title = t;
        extensions = e;
        ++asked;
        return answer;
    }
};

class VideoDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        DialogAnswer::asked = 0;
        DialogAnswer::answer.clear();
        // The application state outlives each test, so the earlier hook is kept here and put back
        // in TearDown.
        saved = GetAppState().openFileHook;
        GetAppState().openFileHook = &DialogAnswer::Open;
    }
    void TearDown() override { GetAppState().openFileHook = saved; }
    std::string (*saved)(const std::string&, const std::string&) = nullptr;
};

TEST_F(VideoDialogTest, AsksWithTheVideoTitleAndFilter) {
    DialogAnswer::answer = "/videos/reel.mov";
    EXPECT_EQ(OpenVideoFileDialog(), "/videos/reel.mov");
    EXPECT_EQ(DialogAnswer::title, "Select a video file for reference");
    EXPECT_EQ(DialogAnswer::extensions, "Video Files|mp4;*.mov;*.m4v;*.avi;*.mkv;*.wmv;*.webm;*.mxf");
    // Without a hook the result is the same empty path that a cancelled dialog gives.
    GetAppState().openFileHook = nullptr;
    EXPECT_EQ(OpenVideoFileDialog(), "");
}

TEST_F(VideoDialogTest, AProjectsMissingVideoIsAskedFor) {
    TempDir folder;
    // One byte of text is enough: the path is kept because the file can be read, not because it
    // holds a video.
    const std::string present = folder.Write("present.mp4", "x");
    const std::string missing = folder / "moved.mp4";
    const struct {
        std::string recorded;
        std::string answer;
        std::string result;
        int asked;
    } cases[] = {
        {present, "/elsewhere.mp4", present, 0},  // readable: kept without asking
        {"", "/elsewhere.mp4", "", 0},            // no video: nothing to ask
        {missing, "/found/again.mp4", "/found/again.mp4", 1},
        {missing, "", missing, 1},  // cancelled: the recorded path stays
    };
    for (const auto& c : cases) {
        // The count starts again for each row, so asked is that row's own number of dialogs.
        DialogAnswer::asked = 0;
        DialogAnswer::answer = c.answer;
        EXPECT_EQ(AskForVideo(c.recorded), c.result) << c.recorded;
        EXPECT_EQ(DialogAnswer::asked, c.asked) << c.recorded;
    }
}

}  // namespace
