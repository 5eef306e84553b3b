#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "app/NameGlyphs.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "platform/Hooks.h"
#include "support/ImGuiHarness.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRobotoFolder = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF";

// The icon font: where QV_ICON_FONT points, else the copy the build puts beside the test programs, else
// scripts/setup's cache.
fs::path IconFontFile() {
    if (const char* env = std::getenv("QV_ICON_FONT"); env && *env) return env;
    const fs::path besideTests = fs::path(ExecutableFolder()) / "Fonts/fa-solid-900.ttf";
    if (fs::exists(besideTests)) return besideTests;
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        cache = fs::path(home) / ".cache";
    }
    return cache / "quorvane/fontawesome-free-6.7.2/fa-solid-900.ttf";
}

// A temporary executable folder with a "Fonts" folder the test fills.
class FontsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv_fonts_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        fs::create_directories(folder_ / "Fonts");
        app_ = std::make_unique<AppState>();
    }
    void TearDown() override {
        ImGui::GetIO().FontDefault = nullptr;
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    void CopyRoboto(const char* name) {
        const fs::path from = kRobotoFolder / (std::string(name) + ".ttf");
        ASSERT_TRUE(fs::exists(from)) << from << " is missing; scripts/setup installs fonts-roboto-unhinted";
        fs::copy_file(from, folder_ / "Fonts" / (std::string(name) + ".ttf"));
    }
    bool CopyIconFont() {
        const fs::path from = IconFontFile();
        if (!fs::exists(from)) return false;
        fs::copy_file(from, folder_ / "Fonts" / "fa-solid-900.ttf");
        return true;
    }
    void WriteFile(const char* name, const std::string& bytes) {
        std::ofstream(folder_ / "Fonts" / name, std::ios::binary) << bytes;
    }
    bool Build(float scale = 1.0f) { return BuildFonts(*app_, folder_.string(), scale); }

    // After BuildFonts the atlas is built; the harness needs its texture id set again to draw frames.
    void RefreshAtlas() {
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }

    static float Points(const ImFont* font) { return font->FontSize * font->Scale; }

    ImGuiHarness ui_;
    fs::path folder_;
    std::unique_ptr<AppState> app_;
};

}  // namespace

TEST_F(FontsTest, StartBuildsTheMediumPresetAndLeavesTheOthersForLater) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    ASSERT_TRUE(Build());
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    EXPECT_EQ(app_->fontPresetsToBuild, (1u << 0) | (1u << 2));
    for (int preset = 0; preset < 3; ++preset) {
        for (int slot = 0; slot < 4; ++slot) {
            if (preset == 1) {
                ASSERT_NE(app_->fontTable[preset][slot], nullptr) << slot;
                ASSERT_NE(app_->fontTableBold[preset][slot], nullptr) << slot;
            } else {
                EXPECT_EQ(app_->fontTable[preset][slot], nullptr) << preset << "/" << slot;
                EXPECT_EQ(app_->fontTableBold[preset][slot], nullptr) << preset << "/" << slot;
            }
        }
    }
    ASSERT_NE(app_->fontHeading, nullptr);
    // Bold is on by default, and start-up selects the medium preset.
    EXPECT_EQ(app_->fontSizePreset, 1);
    EXPECT_EQ(app_->fontBody, app_->fontTableBold[1][1]);
}

TEST_F(FontsTest, AllPresetsAreFilledFromTheRobotoFiles) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    ASSERT_TRUE(Build());
    EXPECT_TRUE(BuildAllFontPresets(*app_));
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    EXPECT_EQ(app_->fontPresetsToBuild, 0u);
    EXPECT_FALSE(BuildAllFontPresets(*app_));  // nothing left to add

    for (int preset = 0; preset < 3; ++preset) {
        for (int slot = 0; slot < 4; ++slot) {
            const ImFont* regular = app_->fontTable[preset][slot];
            const ImFont* bold = app_->fontTableBold[preset][slot];
            ASSERT_NE(regular, nullptr) << preset << "/" << slot;
            ASSERT_NE(bold, nullptr) << preset << "/" << slot;
            EXPECT_FLOAT_EQ(Points(regular), kFontSizes[preset][slot]);
            EXPECT_FLOAT_EQ(Points(bold), kFontSizes[preset][slot]);
            EXPECT_NE(regular, bold);
            // Rasterized by the rebuild, the start preset's fonts as well as the added ones.
            EXPECT_NE(regular->FindGlyphNoFallback('W'), nullptr) << preset << "/" << slot;
            EXPECT_NE(bold->FindGlyphNoFallback('W'), nullptr) << preset << "/" << slot;
        }
    }
    ASSERT_NE(app_->fontHeading, nullptr);
    EXPECT_FLOAT_EQ(Points(app_->fontHeading), 42.0f);

    // Bold is on by default, and start-up selects the medium preset.
    EXPECT_EQ(app_->autoFontPreset, 1);
    EXPECT_EQ(app_->fontSizePreset, 1);
    EXPECT_EQ(app_->fontBody, app_->fontTableBold[1][1]);
    EXPECT_EQ(app_->fontSmall, app_->fontTableBold[1][0]);
    EXPECT_EQ(app_->fontMedium, app_->fontTableBold[1][2]);
    EXPECT_EQ(app_->fontLarge, app_->fontTableBold[1][3]);
    EXPECT_EQ(ImGui::GetIO().FontDefault, app_->fontBody);

    // Medium and large come from Roboto-Medium, small and body from Roboto-Regular.
    const ImFont* body = app_->fontTable[1][1];
    const ImFont* medium = app_->fontTable[1][2];
    EXPECT_FLOAT_EQ(Points(body), Points(medium));
    const char* sample = "Wallpaper Sound Design";
    EXPECT_NE(medium->CalcTextSizeA(18.0f, 1000.0f, 0.0f, sample).x, body->CalcTextSizeA(18.0f, 1000.0f, 0.0f, sample).x);

    // The fonts draw in a frame.
    RefreshAtlas();
    ui_.Frame([&] {
        ImGui::PushFont(app_->fontHeading);
        ImGui::Begin("fonts");
        ImGui::TextUnformatted("Quorvane \xE2\x80\xA6");
        ImGui::End();
        ImGui::PopFont();
    });
}

TEST_F(FontsTest, SelectingAPresetNotYetBuiltBuildsItBetweenFrames) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    const bool icons = CopyIconFont();
    ASSERT_TRUE(Build());
    ImFont* startBody = app_->fontBody;
    ImFont* startRegularSmall = app_->fontTable[1][0];
    const float startAdvance = startBody->FindGlyph('M')->AdvanceX;

    for (const int preset : {2, 0}) {
        // Inside a frame only the choice is stored; the fonts in use stay.
        ImFont* inUse = app_->fontBody;
        SetTextSizePreset(*app_, preset);
        EXPECT_EQ(app_->fontSizePreset, preset);
        EXPECT_EQ(app_->fontBody, inUse) << preset;
        EXPECT_EQ(ImGui::GetIO().FontDefault, inUse) << preset;

        // Between frames the preset is added and selected.
        ASSERT_TRUE(BuildRequestedFontPreset(*app_)) << preset;
        EXPECT_EQ(app_->fontPresetsToBuild & (1u << preset), 0u);
        EXPECT_EQ(app_->fontBody, app_->fontTableBold[preset][1]);
        EXPECT_EQ(app_->fontSmall, app_->fontTableBold[preset][0]);
        EXPECT_EQ(app_->fontLarge, app_->fontTableBold[preset][3]);
        EXPECT_FLOAT_EQ(Points(app_->fontBody), kFontSizes[preset][1]);
        EXPECT_FLOAT_EQ(Points(app_->fontLarge), kFontSizes[preset][3]);
        ASSERT_NE(app_->fontTable[preset][0], nullptr);  // the tooltips' regular small font
        EXPECT_NE(app_->fontBody->FindGlyphNoFallback('g'), nullptr);
        if (icons) {
            EXPECT_NE(app_->fontBody->FindGlyphNoFallback(0xF04B), nullptr);
        }
        EXPECT_FALSE(BuildRequestedFontPreset(*app_)) << "built once";
    }
    // The start preset's font objects survive the rebuilds with the same glyphs.
    EXPECT_EQ(app_->fontTableBold[1][1], startBody);
    EXPECT_EQ(app_->fontTable[1][0], startRegularSmall);
    EXPECT_FLOAT_EQ(startBody->FindGlyph('M')->AdvanceX, startAdvance);
    SetTextSizePreset(*app_, 1);
    EXPECT_EQ(app_->fontBody, startBody);
    EXPECT_EQ(app_->fontPresetsToBuild, 0u);

    RefreshAtlas();
    ui_.Frame([&] {
        ImGui::Begin("switched");
        for (int preset = 0; preset < 3; ++preset) {
            ImGui::PushFont(app_->fontTableBold[preset][3]);
            ImGui::TextUnformatted("Text size");
            ImGui::PopFont();
        }
        ImGui::End();
    });
}

TEST_F(FontsTest, TextFontsCarryGeneralPunctuation) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    ASSERT_TRUE(Build());
    ASSERT_TRUE(BuildAllFontPresets(*app_));
    const ImFont* fonts[] = {app_->fontTable[0][0], app_->fontTable[2][3], app_->fontTableBold[1][1]};
    for (const ImFont* font : fonts) {
        for (ImWchar c : {ImWchar(0x2026), ImWchar(0x2014), ImWchar(0x2013), ImWchar(0x2022), ImWchar(0x00E9),
                          ImWchar(0x0142), ImWchar(0x00D7), ImWchar(0x00B7), ImWchar(0x00A9), ImWchar(0x201C)}) {
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << font->GetDebugName() << " U+" << std::hex << c;
        }
    }
    // The heading shows only the interface's own words: Basic Latin and the punctuation.
    for (ImWchar c : {ImWchar('Q'), ImWchar('~'), ImWchar(0x2026), ImWchar(0x2014)}) {
        EXPECT_NE(app_->fontHeading->FindGlyphNoFallback(c), nullptr) << " U+" << std::hex << c;
    }
    EXPECT_EQ(app_->fontHeading->FindGlyphNoFallback(0x00E9), nullptr);
}

// Characters of names beyond the start-up ranges are added between frames: from Roboto where it has them
// (Cyrillic, Greek, U+2010, U+2032), else from Noto (CJK); to every text font, also one built later, and
// keeping the fonts' objects and what they had.
TEST_F(FontsTest, NamesGlyphsAreAddedBetweenFramesFromRobotoOrNoto) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    const bool icons = CopyIconFont();
    ASSERT_TRUE(Build());
    ImFont* body = app_->fontBody;
    const ImWchar fromRoboto[] = {0x0411, 0x044F, 0x03A9, 0x2010, 0x2032};
    const ImWchar cjk[] = {0x97F3, 0x6A02};
    for (const ImWchar c : fromRoboto) EXPECT_EQ(body->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    EXPECT_FALSE(BuildRequestedGlyphs()) << "nothing asked for";

    NoteTextGlyphs("plain ascii and \xC3\xA9");  // covered from the start
    EXPECT_FALSE(BuildRequestedGlyphs());
    // Б я Ω ‐ ′ and 音樂, with a stray byte and a character beyond the Basic Multilingual Plane between them.
    NoteTextGlyphs("\xD0\x91\xD1\x8F \xCE\xA9\xE2\x80\x90\xE2\x80\xB2 \xFF\xF0\x9F\x8E\xB5 \xE9\x9F\xB3\xE6\xA8\x82");
    ASSERT_TRUE(BuildRequestedGlyphs());
    EXPECT_EQ(app_->fontBody, body);
    for (ImFont* font : {app_->fontBody, app_->fontSmall, app_->fontLarge, app_->fontTable[1][2]}) {
        for (const ImWchar c : fromRoboto) EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
        EXPECT_NE(font->FindGlyphNoFallback('M'), nullptr);
        if (icons) {
            EXPECT_NE(font->FindGlyphNoFallback(0xF04B), nullptr);
        }
        const bool noto = fs::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
        for (const ImWchar c : cjk) {
            EXPECT_EQ(font->FindGlyphNoFallback(c) != nullptr, noto) << std::hex << c << " (fonts-noto-cjk)";
        }
    }
    EXPECT_EQ(app_->fontHeading->FindGlyphNoFallback(0x0411), nullptr) << "the heading keeps its glyphs";
    EXPECT_FALSE(BuildRequestedGlyphs()) << "asked once";
    NoteTextGlyphs("\xD0\x91\xD1\x8F");
    EXPECT_FALSE(BuildRequestedGlyphs()) << "asked once";

    // A preset built later has them too.
    ASSERT_TRUE(BuildAllFontPresets(*app_));
    for (const ImWchar c : fromRoboto) EXPECT_NE(app_->fontTableBold[2][3]->FindGlyphNoFallback(c), nullptr);
    EXPECT_EQ(app_->fontTable[0][0]->FindGlyphNoFallback(0x97F3) != nullptr,
              fs::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"));

    RefreshAtlas();
    ui_.Frame([&] {
        ImGui::Begin("names");
        ImGui::TextUnformatted("\xD0\x91\xD1\x8F\xE2\x80\xB2 \xE9\x9F\xB3\xE6\xA8\x82");
        ImGui::End();
    });
}

// The names the program draws reach the atlas: a library's file names (read again when its file list
// changes, and after the fonts are built anew), the project's and the recent projects' names, scene names.
TEST_F(FontsTest, TheProgramsNamesAreNotedOnceAndAgainWhenTheyChange) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    ASSERT_TRUE(Build());
    LibraryManager library;
    Project project;
    LibraryIndex index;
    index.name = "Foley";
    index.files.resize(1);
    index.files[0].path = "/sounds/\xCE\xB1lpha.wav";  // α
    library.libraries.push_back(index);
    app_->projectPath = "/projects/\xD0\x96.qvproj";       // Ж
    app_->recentProjects = {"/projects/\xD0\xA9.qvproj"};  // Щ
    project.scenes.resize(1);
    project.scenes[0].name.Set("\xCE\xA3");  // Σ
    NoteNamesToDraw(*app_, project, library);
    ASSERT_TRUE(BuildRequestedGlyphs());
    for (const ImWchar c : {ImWchar(0x03B1), ImWchar(0x0416), ImWchar(0x0429), ImWchar(0x03A3)}) {
        EXPECT_NE(app_->fontBody->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
    NoteNamesToDraw(*app_, project, library);
    EXPECT_FALSE(BuildRequestedGlyphs()) << "nothing new";

    // A file added to the library is read; the list itself changed (its count).
    library.libraries[0].files.emplace_back().path = "/sounds/\xCE\xB2.wav";  // β
    NoteNamesToDraw(*app_, project, library);
    ASSERT_TRUE(BuildRequestedGlyphs());
    EXPECT_NE(app_->fontBody->FindGlyphNoFallback(0x03B2), nullptr);

    // Fonts built anew start from the start-up ranges: the same library is read again.
    ASSERT_TRUE(Build());
    EXPECT_EQ(app_->fontBody->FindGlyphNoFallback(0x03B2), nullptr);
    NoteNamesToDraw(*app_, project, library);
    ASSERT_TRUE(BuildRequestedGlyphs());
    EXPECT_NE(app_->fontBody->FindGlyphNoFallback(0x03B2), nullptr);
    EXPECT_NE(app_->fontBody->FindGlyphNoFallback(0x03B1), nullptr);
}

TEST_F(FontsTest, IconGlyphsAreMergedIntoEveryTextFont) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    if (!CopyIconFont()) GTEST_SKIP() << "icon font not found at " << IconFontFile() << " (run scripts/setup)";
    ASSERT_TRUE(Build());
    ASSERT_TRUE(BuildAllFontPresets(*app_));
    for (int preset = 0; preset < 3; ++preset) {
        for (int slot = 0; slot < 4; ++slot) {
            for (const ImFont* font : {app_->fontTable[preset][slot], app_->fontTableBold[preset][slot]}) {
                const ImFontGlyph* play = font->FindGlyphNoFallback(0xF04B);
                ASSERT_NE(play, nullptr) << font->GetDebugName();
                // The icons are merged at 0.78 of the text size: smaller than a capital letter box.
                EXPECT_LT(play->Y1 - play->Y0, font->FontSize) << font->GetDebugName();
                // Every icon the interface draws, and none it does not (the icon font has U+F000).
                for (const ImWchar icon : IconCodePoints()) {
                    EXPECT_NE(font->FindGlyphNoFallback(icon), nullptr) << font->GetDebugName() << " U+" << std::hex << icon;
                }
                EXPECT_EQ(font->FindGlyphNoFallback(0xF000), nullptr) << font->GetDebugName();
            }
        }
    }
    // The heading gets no icons.
    EXPECT_EQ(app_->fontHeading->FindGlyphNoFallback(0xF04B), nullptr);
}

// The icon code points the sources draw, written as UTF-8 escapes ("\xEF\x81\x8B") or as characters, in the
// folders whose code draws: each must be in IconCodePoints, or it would show as a missing glyph.
TEST(IconCodePointList, HoldsEveryIconTheInterfaceDraws) {
    const fs::path root = QV_SOURCE_DIR;
    ASSERT_TRUE(fs::exists(root / "app" / "Fonts.cpp")) << root;
    const std::set<ImWchar> listed(IconCodePoints().begin(), IconCodePoints().end());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Three escaped bytes at `at` ("\xEF\x80\x8D"), or -1.
    const auto escaped = [&](const std::string& text, size_t at, unsigned char bytes[3]) {
        if (at + 12 > text.size()) return false;
        for (int i = 0; i < 3; ++i) {
            const size_t p = at + static_cast<size_t>(i) * 4;
            if (text[p] != '\\' || (text[p + 1] != 'x' && text[p + 1] != 'X')) return false;
            const int high = hex(text[p + 2]);
            const int low = hex(text[p + 3]);
            if (high < 0 || low < 0) return false;
            bytes[i] = static_cast<unsigned char>(high * 16 + low);
        }
        return true;
    };
    int found = 0;
    std::vector<std::string> missing;
    for (const char* folder : {"app", "ui", "platform", "picture", "library", "export", "presets"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (size_t at = 0; at + 3 <= text.size(); ++at) {
                unsigned char b[3] = {static_cast<unsigned char>(text[at]), static_cast<unsigned char>(text[at + 1]),
                                      static_cast<unsigned char>(text[at + 2])};
                const bool raw = (b[0] & 0xF0) == 0xE0;
                if (!raw && !escaped(text, at, b)) continue;
                if ((b[0] & 0xF0) != 0xE0 || (b[1] & 0xC0) != 0x80 || (b[2] & 0xC0) != 0x80) continue;
                const unsigned code = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
                // The private-use area is the icon font's; U+E400 is the logo font's glyph.
                if (code < 0xE000 || code > 0xF8FF || code == 0xE400) continue;
                ++found;
                if (!listed.count(static_cast<ImWchar>(code))) {
                    char line[96];
                    std::snprintf(line, sizeof(line), "U+%04X in %s", code, entry.path().lexically_relative(root).c_str());
                    missing.emplace_back(line);
                }
            }
        }
    }
    EXPECT_GT(found, 50);  // the scan does see the icons (the toolbar alone draws a dozen)
    for (const std::string& m : missing) ADD_FAILURE() << m << " is not in IconCodePoints (app/Fonts.cpp)";
}

TEST_F(FontsTest, WithoutTheIconFontTextStillWorks) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    ASSERT_TRUE(Build());
    EXPECT_EQ(app_->fontTable[1][1]->FindGlyphNoFallback(0xF04B), nullptr);
    EXPECT_NE(app_->fontTable[1][1]->FindGlyphNoFallback('A'), nullptr);
}

TEST_F(FontsTest, UiScaleRasterizesLargerButLaysOutInPoints) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    ASSERT_TRUE(Build(1.0f));
    const float advance1 = app_->fontTable[1][1]->FindGlyph('M')->AdvanceX * app_->fontTable[1][1]->Scale;
    ASSERT_TRUE(Build(2.0f));
    const ImFont* body = app_->fontTable[1][1];
    EXPECT_FLOAT_EQ(body->FontSize, 36.0f);
    EXPECT_FLOAT_EQ(Points(body), 18.0f);
    EXPECT_NEAR(body->FindGlyph('M')->AdvanceX * body->Scale, advance1, 0.5f);

    // Laid out in a frame, the text is as tall as the preset says.
    RefreshAtlas();
    float height = 0.0f;
    ui_.Frame([&] {
        ImGui::Begin("scaled");
        ImGui::PushFont(app_->fontTable[1][1]);
        height = ImGui::GetTextLineHeight();
        ImGui::PopFont();
        ImGui::End();
    });
    EXPECT_FLOAT_EQ(height, 18.0f);
}

TEST_F(FontsTest, RasterDensityStopsAtTwiceSoTheAtlasStaysWithinTextureLimits) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    const bool icons = CopyIconFont();
    const struct {
        float uiScale;
        float pixels;  // rasterized size of the 18-point body font
    } cases[] = {{3.0f, 36.0f}, {0.0f, 18.0f}, {-2.0f, 18.0f}, {1.5f, 27.0f}};
    for (const auto& c : cases) {
        ASSERT_TRUE(Build(c.uiScale));
        ASSERT_TRUE(BuildAllFontPresets(*app_));
        EXPECT_FLOAT_EQ(app_->fontTable[1][1]->FontSize, c.pixels) << c.uiScale;
        EXPECT_FLOAT_EQ(Points(app_->fontTable[1][1]), 18.0f) << c.uiScale;
        ASSERT_NE(app_->fontHeading, nullptr);
        EXPECT_FLOAT_EQ(Points(app_->fontHeading), 42.0f) << c.uiScale;
        // OpenGL implementations guarantee far less, but every current one takes 16384 texels a side.
        EXPECT_LE(ImGui::GetIO().Fonts->TexHeight, 16384) << c.uiScale << (icons ? " with icons" : "");
        EXPECT_LE(ImGui::GetIO().Fonts->TexWidth, 16384) << c.uiScale;
    }
}

TEST_F(FontsTest, NoFontFilesGiveTheBuiltInFontInAllFourRoles) {
    EXPECT_FALSE(Build());
    ASSERT_NE(app_->fontBody, nullptr);
    EXPECT_EQ(app_->fontSmall, app_->fontBody);
    EXPECT_EQ(app_->fontMedium, app_->fontBody);
    EXPECT_EQ(app_->fontLarge, app_->fontBody);
    EXPECT_EQ(app_->fontHeading, nullptr);
    for (const auto& row : app_->fontTable) {
        for (const ImFont* font : row) EXPECT_EQ(font, nullptr);
    }
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
    EXPECT_EQ(ImGui::GetIO().FontDefault, app_->fontBody);
    RefreshAtlas();
    ui_.Frame([] {
        ImGui::Begin("built-in");
        ImGui::TextUnformatted("still draws");
        ImGui::End();
    });
}

TEST_F(FontsTest, MissingBoldFileFallsBackToTheRegularFonts) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    ASSERT_TRUE(Build());
    ASSERT_TRUE(app_->boldFonts);
    for (const auto& row : app_->fontTableBold) {
        for (const ImFont* font : row) EXPECT_EQ(font, nullptr);
    }
    EXPECT_EQ(app_->fontHeading, nullptr);
    EXPECT_EQ(app_->fontBody, app_->fontTable[1][1]);
    EXPECT_EQ(app_->fontSmall, app_->fontTable[1][0]);
    EXPECT_EQ(app_->fontMedium, app_->fontTable[1][2]);
    EXPECT_EQ(app_->fontLarge, app_->fontTable[1][3]);
}

TEST_F(FontsTest, MissingMediumFileLeavesTheBodyFontForMediumAndLarge) {
    CopyRoboto("Roboto-Regular");
    ASSERT_TRUE(Build());
    EXPECT_EQ(app_->fontTable[1][2], nullptr);
    EXPECT_EQ(app_->fontMedium, app_->fontBody);
    EXPECT_EQ(app_->fontLarge, app_->fontBody);
    EXPECT_EQ(app_->fontBody, app_->fontTable[1][1]);
}

TEST_F(FontsTest, AFileThatIsNotAFontIsSkippedWithoutAborting) {
    WriteFile("Roboto-Regular.ttf", "this is not a font file at all, just some text");
    WriteFile("Roboto-Bold.ttf", "");
    CopyRoboto("Roboto-Medium");
    WriteFile("fa-solid-900.ttf", std::string(4096, '\x01'));
    // No body font can be made: the built-in font stands in, and the program goes on.
    EXPECT_FALSE(Build());
    ASSERT_NE(app_->fontBody, nullptr);
    EXPECT_EQ(app_->fontLarge, app_->fontBody);
}

TEST_F(FontsTest, BuildingAgainReplacesTheFonts) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    ASSERT_TRUE(Build());
    const int count = ImGui::GetIO().Fonts->Fonts.Size;
    ASSERT_TRUE(Build());
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, count);
}

TEST_F(FontsTest, SlotsWithTheSameFileAndSizeShareOneFont) {
    CopyRoboto("Roboto-Regular");
    CopyRoboto("Roboto-Medium");
    CopyRoboto("Roboto-Bold");
    ASSERT_TRUE(Build());
    // The start: Regular 16 18, Medium 18 22, Bold 16 18 22 (18 twice), and the heading.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 2 + 2 + 3 + 1);
    EXPECT_EQ(app_->fontTableBold[1][1], app_->fontTableBold[1][2]);
    ASSERT_TRUE(BuildAllFontPresets(*app_));
    // Regular 18 is the medium preset's body and the large preset's small font.
    EXPECT_EQ(app_->fontTable[1][1], app_->fontTable[2][0]);
    EXPECT_EQ(app_->fontTableBold[0][1], app_->fontTableBold[0][2]);  // bold 17 twice in one preset
    EXPECT_NE(app_->fontTable[1][1], app_->fontTable[1][2]);          // same size, other file
    // Regular 15 16 17 18 20, Medium 17 18 20 21 22 26, Bold 15 16 17 18 20 21 22 26, and the heading.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 5 + 6 + 8 + 1);
}

namespace {

// SetTextSizePreset only selects among fonts already built, so unbuilt font objects serve as markers.
class TextSizePresetTest : public ::testing::Test {
protected:
    void SetUp() override { app_ = std::make_unique<AppState>(); }
    void TearDown() override { ImGui::GetIO().FontDefault = nullptr; }

    void FillRegular() {
        for (int p = 0; p < 3; ++p)
            for (int s = 0; s < 4; ++s) app_->fontTable[p][s] = &regular_[p][s];
    }
    void FillBold() {
        for (int p = 0; p < 3; ++p)
            for (int s = 0; s < 4; ++s) app_->fontTableBold[p][s] = &bold_[p][s];
    }
    void ExpectRoles(ImFont* small, ImFont* body, ImFont* medium, ImFont* large) {
        EXPECT_EQ(app_->fontSmall, small);
        EXPECT_EQ(app_->fontBody, body);
        EXPECT_EQ(app_->fontMedium, medium);
        EXPECT_EQ(app_->fontLarge, large);
        EXPECT_EQ(ImGui::GetIO().FontDefault, body);
    }

    ImGuiHarness ui_;
    std::unique_ptr<AppState> app_;
    ImFont regular_[3][4];
    ImFont bold_[3][4];
};

}  // namespace

TEST_F(TextSizePresetTest, PresetIsClampedAndStored) {
    FillRegular();
    app_->boldFonts = false;
    const struct {
        int in;
        int stored;
    } cases[] = {{7, 2}, {-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {-100, 0}};
    for (const auto& c : cases) {
        SetTextSizePreset(*app_, c.in);
        EXPECT_EQ(app_->fontSizePreset, c.stored) << c.in;
        const int p = c.stored;
        ExpectRoles(&regular_[p][0], &regular_[p][1], &regular_[p][2], &regular_[p][3]);
    }
}

TEST_F(TextSizePresetTest, BoldFlagChoosesTheBoldTable) {
    FillRegular();
    FillBold();
    app_->boldFonts = true;
    SetTextSizePreset(*app_, 2);
    ExpectRoles(&bold_[2][0], &bold_[2][1], &bold_[2][2], &bold_[2][3]);
    app_->boldFonts = false;
    SetTextSizePreset(*app_, 2);
    ExpectRoles(&regular_[2][0], &regular_[2][1], &regular_[2][2], &regular_[2][3]);
}

TEST_F(TextSizePresetTest, EmptyBoldTableFallsBackToTheRegularTable) {
    FillRegular();
    app_->boldFonts = true;
    SetTextSizePreset(*app_, 0);
    ExpectRoles(&regular_[0][0], &regular_[0][1], &regular_[0][2], &regular_[0][3]);
}

TEST_F(TextSizePresetTest, EmptySlotsFallBackToTheBodyFont) {
    app_->boldFonts = false;
    app_->fontTable[1][1] = &regular_[1][1];
    SetTextSizePreset(*app_, 1);
    ExpectRoles(&regular_[1][1], &regular_[1][1], &regular_[1][1], &regular_[1][1]);
}

TEST_F(TextSizePresetTest, EmptyBodySlotKeepsTheCurrentBodyFont) {
    ImFont builtIn;
    app_->fontBody = &builtIn;
    app_->boldFonts = true;
    SetTextSizePreset(*app_, 2);  // both tables empty
    ExpectRoles(&builtIn, &builtIn, &builtIn, &builtIn);

    app_->fontTable[0][3] = &regular_[0][3];  // a lone large font still takes its role
    SetTextSizePreset(*app_, 0);
    ExpectRoles(&builtIn, &builtIn, &builtIn, &regular_[0][3]);
}

TEST_F(TextSizePresetTest, NoFontsAtAllLeaveEveryRoleEmpty) {
    SetTextSizePreset(*app_, 1);
    ExpectRoles(nullptr, nullptr, nullptr, nullptr);
}

TEST_F(TextSizePresetTest, AutoPresetAppliesOnlyWhenAutoIsOn) {
    FillRegular();
    FillBold();
    app_->autoFontPreset = 1;
    app_->fontSizeAuto = true;
    SetTextSizePreset(*app_, 2);
    ApplyAutoTextSizePreset(*app_);
    EXPECT_EQ(app_->fontSizePreset, 1);
    EXPECT_EQ(app_->fontBody, &bold_[1][1]);

    app_->fontSizeAuto = false;
    SetTextSizePreset(*app_, 2);
    ApplyAutoTextSizePreset(*app_);
    EXPECT_EQ(app_->fontSizePreset, 2);
    EXPECT_EQ(app_->fontBody, &bold_[2][1]);
}

// The logo glyph font the build makes from data/quorvane.svg and puts in the Fonts folder beside the test
// programs, as it does beside the program: loaded from that folder, every text font carries the mark.
TEST(LogoFont, TheBuiltFontGivesEveryTextFontTheMark) {
    const fs::path besideTests = fs::path(ExecutableFolder());
#ifndef QV_LOGO_FONT_MADE
    if (!fs::exists(besideTests / "Fonts/qv_logo.ttf")) GTEST_SKIP() << "the build made no logo glyph font (fontforge missing)";
#endif
    ASSERT_TRUE(fs::exists(besideTests / "Fonts/qv_logo.ttf")) << besideTests;
    ImGuiHarness ui;
    auto app = std::make_unique<AppState>();
    ASSERT_TRUE(BuildFonts(*app, besideTests.string(), 1.0f));
    // Start-up builds one preset; the others are built on first use. Every one of them must carry the mark.
    ASSERT_TRUE(BuildAllFontPresets(*app));
    ASSERT_NE(app->fontTableBold[1][1], nullptr) << "Roboto-Bold beside the tests";

    unsigned char* atlas = nullptr;
    int atlasWidth = 0;
    int atlasHeight = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&atlas, &atlasWidth, &atlasHeight);
    ASSERT_NE(atlas, nullptr);
    for (int preset = 0; preset < 3; ++preset) {
        for (int slot = 0; slot < 4; ++slot) {
            for (const ImFont* font : {app->fontTable[preset][slot], app->fontTableBold[preset][slot]}) {
                ASSERT_NE(font, nullptr);
                const ImFontGlyph* mark = font->FindGlyphNoFallback(0xE400);
                ASSERT_NE(mark, nullptr) << font->GetDebugName();
                EXPECT_TRUE(mark->Visible) << font->GetDebugName();
                const ImFontGlyph* capital = font->FindGlyphNoFallback('H');
                ASSERT_NE(capital, nullptr);
                // An icon on the text line: a little taller than a capital, its middle on the capitals' middle
                // (one pixel lower, the merge's glyph offset), from the baseline to above the capitals.
                const float height = mark->Y1 - mark->Y0;
                const float capitalHeight = capital->Y1 - capital->Y0;
                EXPECT_GT(height, 1.1f * capitalHeight) << font->GetDebugName();
                EXPECT_LT(height, 1.5f * capitalHeight) << font->GetDebugName();
                EXPECT_NEAR((mark->Y0 + mark->Y1) * 0.5f, (capital->Y0 + capital->Y1) * 0.5f + 1.0f, 1.0f)
                    << font->GetDebugName();
                EXPECT_GE(mark->Y1, capital->Y1) << font->GetDebugName();
                EXPECT_LT(mark->Y0, capital->Y0) << font->GetDebugName();
                // Its advance leaves room after the ink, so the two spaces after it read as a gap.
                EXPECT_GE(mark->AdvanceX, mark->X1) << font->GetDebugName();
                EXPECT_GE(mark->X0, 0.0f) << font->GetDebugName();

                // The ring, the wave and the tail in one colour: the rasterised glyph is about a third ink.
                // The gradient ground behind the mark in the drawing would make it a filled tile.
                const int u0 = static_cast<int>(mark->U0 * atlasWidth);
                const int v0 = static_cast<int>(mark->V0 * atlasHeight);
                const int u1 = static_cast<int>(mark->U1 * atlasWidth);
                const int v1 = static_cast<int>(mark->V1 * atlasHeight);
                ASSERT_GT(u1, u0);
                ASSERT_GT(v1, v0);
                int ink = 0;
                for (int v = v0; v < v1; ++v) {
                    for (int u = u0; u < u1; ++u) {
                        if (atlas[static_cast<size_t>(v) * atlasWidth + u] >= 128) ++ink;
                    }
                }
                const float share = static_cast<float>(ink) / static_cast<float>((u1 - u0) * (v1 - v0));
                EXPECT_GT(share, 0.2f) << font->GetDebugName();
                EXPECT_LT(share, 0.6f) << font->GetDebugName();
            }
        }
    }
    // The heading carries no merged glyphs.
    EXPECT_EQ(app->fontHeading->FindGlyphNoFallback(0xE400), nullptr);
    ImGui::GetIO().FontDefault = nullptr;
}
