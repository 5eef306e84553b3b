// Names in other scripts on the real window: scenes and a project named with Cyrillic letters and the
// prime (U+2032), beyond the fonts built at start-up, are drawn with their own glyphs from the next frames
// on, not as "?". The PNG lands in the test output folder for a look.

#include <gtest/gtest.h>

#include <imgui.h>

#include <cstdio>
#include <string>

#include "app/AppState.h"
#include "model/Project.h"
#include "support/WindowScreenshot.h"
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
