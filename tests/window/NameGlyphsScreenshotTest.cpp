// Names in other scripts on the real window: scenes and a project named with Cyrillic letters and the
// prime (U+2032), beyond the fonts built at start-up, are drawn with their own glyphs from the next frames
// on, not as "?", and so is such a name while it is typed. The PNGs land in the test output folder for a
// look.

#include <gtest/gtest.h>

#include <imgui.h>
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/AppState.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "platform/MainWindow.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/SceneState.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"
#include "window/ThreeScenes.h"

namespace {

// Улица′ 2, Зал′ and Крыша, and the project Проект′.
constexpr const char* kSceneNames[] = {"\xD0\xA3\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0\xE2\x80\xB2 2",
                                       "\xD0\x97\xD0\xB0\xD0\xBB\xE2\x80\xB2",
                                       "\xD0\x9A\xD1\x80\xD1\x8B\xD1\x88\xD0\xB0"};
constexpr const char* kProjectPath = "/tmp/\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82\xE2\x80\xB2.qvproj";
constexpr ImWchar kNeeded[] = {0x0423, 0x043B, 0x0438, 0x0446, 0x0430, 0x2032, 0x0417, 0x041A, 0x0440, 0x044B,
                               0x0448, 0x041F, 0x043E, 0x0435, 0x043A, 0x0442};

// The code points of kNeeded that `font` draws with a fall-back glyph.
std::string Missing(const ImFont* font) {
    std::string missing;
    for (const ImWchar c : kNeeded) {
        if (font->FindGlyphNoFallback(c) == nullptr) {
            char text[16];
            std::snprintf(text, sizeof text, " U+%04X", static_cast<unsigned>(c));
            missing += text;
        }
    }
    return missing;
}

}  // namespace

TEST(NameGlyphsScreenshot, CyrillicAndPrimeNamesAreDrawnWithTheirGlyphs) {
    const std::string png = TestOutputDir() + "/name-glyphs.png";
    std::string atStart;
    std::string missingSmall = "not drawn";
    std::string missingBody = "not drawn";
    WindowScreenshot shot = CaptureProgramWindow(
        png, 3,
        [&atStart] {
            ThreeScenes();
            for (size_t i = 0; i < 3; ++i) GetProject().scenes[i].name.Set(kSceneNames[i]);
            GetAppState().projectPath = kProjectPath;
            atStart = Missing(GetAppState().fontBody);
        },
        [&] {
            const AppState& app = GetAppState();
            missingSmall = Missing(app.fontSmall);
            missingBody = Missing(app.fontBody);
            return missingSmall.empty() && missingBody.empty();
        });
    ASSERT_TRUE(shot.ok) << shot.error;
    std::printf("screenshot: %s\n", png.c_str());
    EXPECT_FALSE(atStart.empty()) << "the start-up fonts already had them; the test shows nothing";
    EXPECT_EQ(missingSmall, "");
    EXPECT_EQ(missingBody, "");
    GetProject().scenes.clear();
    GetAppState().projectPath.clear();
}

namespace {

// Гроза′ (a storm), typed into a scene's name field.
constexpr const char* kTypedName = "\xD0\x93\xD1\x80\xD0\xBE\xD0\xB7\xD0\xB0\xE2\x80\xB2";
constexpr ImWchar kTyped[] = {0x0413, 0x0440, 0x043E, 0x0437, 0x0430, 0x2032};

std::string MissingTyped(const ImFont* font) {
    std::string missing;
    for (const ImWchar c : kTyped) {
        if (font->FindGlyphNoFallback(c) == nullptr) {
            char text[16];
            std::snprintf(text, sizeof text, " U+%04X", static_cast<unsigned>(c));
            missing += text;
        }
    }
    return missing;
}

class TypedNameGlyphs : public ProgramInProcess {
protected:
    void TearDown() override {
        NewProject();
        GetAppState().projectDirty = false;
        ProgramInProcess::TearDown();
    }
};

}  // namespace

// A scene name typed in Cyrillic is drawn with its own glyphs while it is typed, before Enter hands it to
// the scene: the field's text is noted as the scene names are, between frames.
TEST_F(TypedNameGlyphs, ACyrillicNameIsDrawnWhileItIsTyped) {
    AppState& app = GetAppState();
    app.showLauncher = false;
    ThreeScenes();
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    ASSERT_NE(MissingTyped(app.fontSmall), "") << "the start-up fonts have no Cyrillic: nothing would be shown";
    StartSceneRename(app, GetProject(), 1, false);
    ASSERT_TRUE(TurnFramesUntil([] { return ImGui::GetIO().WantTextInput; })) << "the name field takes the keys";

    // The letters arrive as the window system's text input, one event at a time.
    for (const char* at = kTypedName; *at != '\0';) {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(*at);
        if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        SDL_Event event = {};
        event.type = SDL_TEXTINPUT;
        event.text.windowID = SDL_GetWindowID(GetMainWindow());
        std::memcpy(event.text.text, at, length);
        ASSERT_EQ(SDL_PushEvent(&event), 1);
        at += length;
        RunMainLoopTurn();
    }
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "still typing: no Enter yet";
    EXPECT_EQ(app.renamingScene, 1);
    EXPECT_EQ(GetProject().scenes[1].name.view(), "Hall") << "the name is not the scene's until Enter";
    EXPECT_EQ(MissingTyped(app.fontSmall), "") << "drawn as \"?\" while typed";
    EXPECT_EQ(MissingTyped(app.fontBody), "");
    ScreenshotNextFrame("typed-name-glyphs.png");
}
