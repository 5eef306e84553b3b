#include "app/Fonts.h"

#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "platform/Hooks.h"

namespace {

constexpr ImWchar kTextRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0};
constexpr ImWchar kIconRanges[] = {0xE000, 0xE5FF, 0xF000, 0xF8FF, 0};
constexpr ImWchar kLogoRanges[] = {0xE400, 0xE400, 0};

// Font file contents stay alive for the whole process: the atlas keeps pointers to them (it does not own
// them), and every font of a file shares one copy instead of one per size.
std::map<std::string, std::vector<unsigned char>>& FontFileStore() {
    static std::map<std::string, std::vector<unsigned char>> store;
    return store;
}

// The contents of a TrueType/OpenType file, or nullptr when it is missing or not a font. Checked here
// because Dear ImGui aborts the process on a font it cannot open.
const std::vector<unsigned char>* LoadFontFile(const std::string& path) {
    if (path.empty()) return nullptr;
    auto& store = FontFileStore();
    auto found = store.find(path);
    if (found != store.end()) return &found->second;

    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 12) return nullptr;
    const int offset = stbtt_GetFontOffsetForIndex(data.data(), 0);
    stbtt_fontinfo info;
    if (offset < 0 || !stbtt_InitFont(&info, data.data(), offset)) {
        std::fprintf(stderr, "[UI] not a usable font file: %s\n", path.c_str());
        return nullptr;
    }
    return &store.emplace(path, std::move(data)).first->second;
}

// Glyphs are rasterized at this many pixels per point: the UI scale, at most 2. The atlas grows with its
// square, and above 2 it would outgrow what an OpenGL texture may hold.
float RasterDensity(float uiScale) {
    if (!std::isfinite(uiScale) || uiScale <= 0.0f) return 1.0f;
    return std::min(uiScale, 2.0f);
}

// Oversampling stands in for sub-pixel glyph positions. At a higher density a point already spans several
// pixels, so the factor shrinks with it and the atlas stays within bounds.
int Oversample(int atDensityOne, float density) {
    return std::clamp(static_cast<int>(std::lround(static_cast<float>(atDensityOne) / density)), 1, atDensityOne);
}

struct FontFiles {
    const std::vector<unsigned char>* regular = nullptr;
    const std::vector<unsigned char>* medium = nullptr;
    const std::vector<unsigned char>* bold = nullptr;
    const std::vector<unsigned char>* icons = nullptr;
    const std::vector<unsigned char>* logo = nullptr;
};

ImFont* AddFont(const std::vector<unsigned char>& file, ImFontConfig config, const char* name) {
    config.FontData = const_cast<unsigned char*>(file.data());
    config.FontDataSize = static_cast<int>(file.size());
    config.FontDataOwnedByAtlas = false;
    std::snprintf(config.Name, sizeof(config.Name), "%s", name);
    return ImGui::GetIO().Fonts->AddFont(&config);
}

// One text font at `size` points, followed by the icon and logo merges.
ImFont* AddTextFont(const std::vector<unsigned char>& file, const char* family, float size, float density,
                    const FontFiles& files) {
    ImFontConfig base;
    base.SizePixels = size * density;
    base.OversampleH = Oversample(3, density);
    base.OversampleV = Oversample(2, density);
    base.GlyphRanges = kTextRanges;
    char name[40];
    std::snprintf(name, sizeof(name), "%s %.0f", family, static_cast<double>(size));
    ImFont* font = AddFont(file, base, name);
    if (!font) return nullptr;
    font->Scale = 1.0f / density;

    if (files.icons) {
        ImFontConfig icons;
        icons.MergeMode = true;
        icons.PixelSnapH = true;
        icons.OversampleH = Oversample(2, density);
        icons.OversampleV = 1;
        icons.GlyphOffset = ImVec2(0.0f, 1.0f * density);
        icons.SizePixels = kIconFontScale * size * density;
        icons.GlyphRanges = kIconRanges;
        AddFont(*files.icons, icons, "fa-solid-900");
    }
    if (files.logo) {
        ImFontConfig logo;
        logo.MergeMode = true;
        logo.PixelSnapH = true;
        logo.OversampleH = Oversample(3, density);
        logo.OversampleV = Oversample(2, density);
        logo.GlyphOffset = ImVec2(0.0f, 1.0f * density);
        logo.SizePixels = size * density;
        logo.GlyphRanges = kLogoRanges;
        AddFont(*files.logo, logo, "qv_logo");
    }
    return font;
}

// Text fonts by file and size: the presets share sizes (Roboto-Regular 18 is both the medium preset's body
// and the large preset's small font), and one font serves every slot that asks for the same one.
class TextFontSet {
public:
    TextFontSet(float density, const FontFiles& files) : density_(density), files_(files) {}

    ImFont* Get(const std::vector<unsigned char>* file, const char* family, float size) {
        if (!file) return nullptr;
        const auto key = std::make_pair(file, size);
        auto found = fonts_.find(key);
        if (found != fonts_.end()) return found->second;
        ImFont* font = AddTextFont(*file, family, size, density_, files_);
        fonts_.emplace(key, font);
        return font;
    }

private:
    float density_;
    const FontFiles& files_;
    std::map<std::pair<const std::vector<unsigned char>*, float>, ImFont*> fonts_;
};

void ResetFontFields(AppState& app) {
    app.fontTable = {};
    app.fontTableBold = {};
    app.fontHeading = nullptr;
    app.fontBody = nullptr;
    app.fontMedium = nullptr;
    app.fontSmall = nullptr;
    app.fontLarge = nullptr;
}

ImFont* AddBuiltInFont(float scale) {
    ImFontConfig config;
    config.SizePixels = 13.0f * scale;
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    ImFont* font = ImGui::GetIO().Fonts->AddFontDefault(&config);
    font->Scale = 1.0f / scale;
    return font;
}

void UseFontEverywhere(AppState& app, ImFont* font) {
    app.fontBody = font;
    app.fontMedium = font;
    app.fontLarge = font;
    app.fontSmall = font;
    ImGui::GetIO().FontDefault = font;
}

}  // namespace

const ImWchar* TextGlyphRanges() { return kTextRanges; }
const ImWchar* IconGlyphRanges() { return kIconRanges; }
const ImWchar* LogoGlyphRanges() { return kLogoRanges; }

bool BuildFonts(AppState& app, const std::string& exeFolder, float uiScale) {
    const float density = RasterDensity(uiScale);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    // The atlas is tall (every text font carries the icon set); no need to round its height up as well.
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    ResetFontFields(app);
    ImGui::GetIO().FontDefault = nullptr;

    FontFiles files;
    files.regular = LoadFontFile(FontFilePath(exeFolder, "Roboto-Regular"));
    files.medium = LoadFontFile(FontFilePath(exeFolder, "Roboto-Medium"));
    files.bold = LoadFontFile(FontFilePath(exeFolder, "Roboto-Bold"));
    files.icons = LoadFontFile(FontFilePath(exeFolder, "fa-solid-900"));
    files.logo = LoadFontFile(FontFilePath(exeFolder, "qv_logo"));

    TextFontSet fonts(density, files);
    for (int32_t preset = 0; preset < kFontPresetCount; ++preset) {
        auto& row = app.fontTable[static_cast<size_t>(preset)];
        const float* sizes = kFontSizes[preset];
        row[0] = fonts.Get(files.regular, "Roboto-Regular", sizes[0]);
        row[1] = fonts.Get(files.regular, "Roboto-Regular", sizes[1]);
        row[2] = fonts.Get(files.medium, "Roboto-Medium", sizes[2]);
        row[3] = fonts.Get(files.medium, "Roboto-Medium", sizes[3]);
    }
    if (files.bold) {
        for (int32_t preset = 0; preset < kFontPresetCount; ++preset) {
            auto& row = app.fontTableBold[static_cast<size_t>(preset)];
            for (int32_t slot = 0; slot < kFontSlotCount; ++slot) {
                row[static_cast<size_t>(slot)] = fonts.Get(files.bold, "Roboto-Bold", kFontSizes[preset][slot]);
            }
        }
        ImFontConfig heading;
        heading.SizePixels = kHeadingFontSize * density;
        heading.OversampleH = Oversample(3, density);
        heading.OversampleV = Oversample(2, density);
        heading.PixelSnapH = true;
        heading.GlyphRanges = kTextRanges;
        app.fontHeading = AddFont(*files.bold, heading, "Roboto-Bold 42");
        if (app.fontHeading) app.fontHeading->Scale = 1.0f / density;
    }

    if (atlas->Fonts.Size > 0 && !atlas->Build()) {
        std::fprintf(stderr, "[UI] the font atlas could not be built; using the built-in font\n");
        atlas->Clear();
        ResetFontFields(app);
    }

    app.autoFontPreset = 1;
    SetTextSizePreset(app, 1);
    if (app.fontBody) return true;

    // No text font file could be used: the built-in font everywhere.
    atlas->Clear();
    ResetFontFields(app);
    ImFont* builtIn = AddBuiltInFont(density);
    atlas->Build();
    UseFontEverywhere(app, builtIn);
    return false;
}

void SetTextSizePreset(AppState& app, int32_t preset) {
    preset = std::clamp(preset, 0, kFontPresetCount - 1);
    app.fontSizePreset = preset;
    const auto& regular = app.fontTable[static_cast<size_t>(preset)];
    const auto& bold = app.fontTableBold[static_cast<size_t>(preset)];
    // Without the bold file the bold table is empty; the regular fonts stand in for it.
    const auto& row = (app.boldFonts && bold[1]) ? bold : regular;

    if (row[1]) app.fontBody = row[1];
    app.fontSmall = row[0] ? row[0] : app.fontBody;
    app.fontMedium = row[2] ? row[2] : app.fontBody;
    app.fontLarge = row[3] ? row[3] : app.fontBody;
    ImGui::GetIO().FontDefault = app.fontBody;
}

void ApplyAutoTextSizePreset(AppState& app) {
    if (app.fontSizeAuto) SetTextSizePreset(app, app.autoFontPreset);
}
