#include "app/Fonts.h"

#include <stb_truetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "platform/Hooks.h"

namespace {

constexpr ImWchar kTextRanges[] = {0x0020, 0x017F,  // Basic Latin, Latin-1, Latin Extended-A
                                   0x2013, 0x2014,  // en and em dash
                                   0x2018, 0x201D,  // typographic quotes (in names)
                                   0x2022, 0x2022,  // bullet
                                   0x2026, 0x2026,  // ellipsis
                                   0};

// The heading shows the interface's own words ("Quorvane", "EXPORT", "TRACE"), never names: Basic Latin and
// the punctuation. At 42 px the full Latin set would be about a third of the whole atlas.
constexpr ImWchar kHeadingRanges[] = {0x0020, 0x007E, 0x2013, 0x2014, 0x2022, 0x2022, 0x2026, 0x2026, 0};

// The icons the interface draws, by code point. U+E400 is not here: the logo font draws it.
constexpr ImWchar kIconCodePoints[] = {
    0xE09A,  // tab strip, export
    0xE131,  // scene lane, event panel
    0xE4C0,  // event context menu
    0xE51E,  // Library tab, palette filter
    0xE52D,  // toolbar, inspector and lanes (event kind)
    0xF001, 0xF008, 0xF00C, 0xF00D, 0xF00E, 0xF010, 0xF011, 0xF021, 0xF023, 0xF028, 0xF039, 0xF048, 0xF04B,
    0xF04D, 0xF051, 0xF053, 0xF054, 0xF065, 0xF066, 0xF067, 0xF077, 0xF078, 0xF07B, 0xF09C, 0xF0AB, 0xF0C1,
    0xF0C7, 0xF0F3, 0xF127, 0xF137, 0xF138, 0xF140, 0xF141, 0xF142, 0xF144, 0xF164, 0xF165, 0xF1DE, 0xF1F8,
    0xF204, 0xF205, 0xF24D, 0xF276, 0xF28B, 0xF28D, 0xF303, 0xF3A5, 0xF478, 0xF525, 0xF5D2, 0xF5FD, 0xF621,
    0xF65E, 0xF681, 0xF682, 0xF6A9, 0xF773, 0xF7AD,
};
constexpr size_t kIconCount = sizeof(kIconCodePoints) / sizeof(kIconCodePoints[0]);

// The icon list as glyph ranges: neighbours share a range.
constexpr size_t CountIconRanges() {
    size_t ranges = 0;
    for (size_t i = 0; i < kIconCount; ++i) {
        if (i == 0 || kIconCodePoints[i] != kIconCodePoints[i - 1] + 1) ++ranges;
    }
    return ranges;
}
constexpr auto MakeIconRanges() {
    std::array<ImWchar, CountIconRanges() * 2 + 1> ranges{};
    size_t at = 0;
    for (size_t i = 0; i < kIconCount; ++i) {
        if (i == 0 || kIconCodePoints[i] != kIconCodePoints[i - 1] + 1) {
            ranges[at++] = kIconCodePoints[i];
            ranges[at++] = kIconCodePoints[i];
        } else {
            ranges[at - 1] = kIconCodePoints[i];
        }
    }
    ranges[at] = 0;
    return ranges;
}
constexpr auto kIconRanges = MakeIconRanges();

constexpr bool Ascending(const ImWchar* list, size_t count) {
    for (size_t i = 1; i < count; ++i) {
        if (list[i] <= list[i - 1]) return false;
    }
    return true;
}
static_assert(Ascending(kIconCodePoints, kIconCount), "keep the icon list ascending and without repeats");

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

    // One read of the whole file (the icon font is some 400 KB; a character at a time is measurable).
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    const std::streamoff size = in.tellg();
    if (size < 12) return nullptr;
    std::vector<unsigned char> data(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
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

// A font that draws what the text fonts lack (Noto, merged after them into every text font), with the
// code points it draws for them.
struct FallbackFont {
    const std::vector<unsigned char>* file = nullptr;
    std::string name;
    std::set<ImWchar> glyphs;
    std::vector<ImWchar> ranges;  // `glyphs` as glyph ranges; the merges point here
};

// A fallback file the program may take glyphs from; its contents are read while glyphs are looked up in
// it and dropped after (a fallback in use keeps its own copy in the font file store).
struct FallbackCandidate {
    std::string path;
    bool unusable = false;
    std::vector<unsigned char> data;
    stbtt_fontinfo info{};
};

// What BuildFonts found, kept so that the presets it left for later and the glyphs of names can be added
// to the same atlas: the font files, the density and the text fonts by file and size. The presets share
// sizes (Roboto-Regular 18 is both the medium preset's body and the large preset's small font), and one
// font serves every slot that asks for the same one.
struct FontBuildState {
    ImFontAtlas* atlas = nullptr;  // the atlas the fonts went into; another one (a new context) starts over
    float density = 1.0f;
    FontFiles files;
    std::map<std::pair<const std::vector<unsigned char>*, float>, ImFont*> fonts;
    // The text fonts' glyph ranges: kTextRanges until a name needs more, then kTextRanges and every code
    // point names asked for (the text files draw those they have).
    const ImWchar* textRanges = kTextRanges;
    std::vector<ImWchar> extendedTextRanges;
    std::set<ImWchar> extraGlyphs;
    std::vector<uint64_t> asked = std::vector<uint64_t>(65536 / 64);  // code points covered or asked for
    std::vector<ImWchar> pending;                                     // asked for since the last build
    std::vector<FallbackFont> fallbacks;                              // in the order they were needed
    std::vector<FallbackCandidate> candidates;                        // filled on first need
};

ImFont* AddFont(const std::vector<unsigned char>& file, ImFontConfig config, const char* name) {
    config.FontData = const_cast<unsigned char*>(file.data());
    config.FontDataSize = static_cast<int>(file.size());
    config.FontDataOwnedByAtlas = false;
    std::snprintf(config.Name, sizeof(config.Name), "%s", name);
    return ImGui::GetIO().Fonts->AddFont(&config);
}

// A fallback's merge into one text font of `size` points.
void AddFallbackMerge(const FallbackFont& fallback, ImFont* font, float size, float density) {
    ImFontConfig merge;
    merge.MergeMode = true;
    merge.DstFont = font;
    merge.OversampleH = Oversample(2, density);
    merge.OversampleV = 1;
    merge.SizePixels = size * density;
    merge.GlyphRanges = fallback.ranges.data();
    AddFont(*fallback.file, merge, fallback.name.c_str());
}

// One text font at `size` points, followed by the icon and logo merges and those of the fallbacks in use.
ImFont* AddTextFont(const std::vector<unsigned char>& file, const char* family, float size, const FontBuildState& build) {
    const float density = build.density;
    const FontFiles& files = build.files;
    ImFontConfig base;
    base.SizePixels = size * density;
    base.OversampleH = Oversample(3, density);
    base.OversampleV = Oversample(2, density);
    base.GlyphRanges = build.textRanges;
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
        icons.GlyphRanges = kIconRanges.data();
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
    for (const FallbackFont& fallback : build.fallbacks) AddFallbackMerge(fallback, font, size, density);
    return font;
}

uint32_t gFontBuildSerial = 0;

FontBuildState& TheFontBuild() {
    static FontBuildState state;
    return state;
}

ImFont* TextFont(FontBuildState& build, const std::vector<unsigned char>* file, const char* family, float size) {
    if (!file) return nullptr;
    const auto key = std::make_pair(file, size);
    auto found = build.fonts.find(key);
    if (found != build.fonts.end()) return found->second;
    ImFont* font = AddTextFont(*file, family, size, build);
    build.fonts.emplace(key, font);
    return font;
}

// Adds one preset's regular and bold fonts (not yet rasterized: the atlas is built after).
void AddPresetFonts(AppState& app, FontBuildState& build, int32_t preset) {
    const auto index = static_cast<size_t>(preset);
    const float* sizes = kFontSizes[preset];
    auto& row = app.fontTable[index];
    row[0] = TextFont(build, build.files.regular, "Roboto-Regular", sizes[0]);
    row[1] = TextFont(build, build.files.regular, "Roboto-Regular", sizes[1]);
    row[2] = TextFont(build, build.files.medium, "Roboto-Medium", sizes[2]);
    row[3] = TextFont(build, build.files.medium, "Roboto-Medium", sizes[3]);
    if (build.files.bold) {
        auto& bold = app.fontTableBold[index];
        for (int32_t slot = 0; slot < kFontSlotCount; ++slot) {
            bold[static_cast<size_t>(slot)] = TextFont(build, build.files.bold, "Roboto-Bold", sizes[slot]);
        }
    }
    app.fontPresetsToBuild &= ~(1u << preset);
}

// Adds the presets in `presets` (a bit each) that are still to be built and rebuilds the atlas; true when
// it was rebuilt. The fonts already there keep their objects, so the tables stay valid.
bool AddPresetsAndRebuild(AppState& app, uint32_t presets) {
    presets &= app.fontPresetsToBuild;
    if (presets == 0) return false;
    ImGuiIO& io = ImGui::GetIO();
    FontBuildState& build = TheFontBuild();
    if (build.atlas != io.Fonts || io.Fonts->Locked) return false;
    for (int32_t preset = 0; preset < kFontPresetCount; ++preset) {
        if (presets & (1u << preset)) AddPresetFonts(app, build, preset);
    }
    if (!io.Fonts->Build()) {
        std::fprintf(stderr, "[UI] the font atlas could not be rebuilt with another text size\n");
        return false;
    }
    return true;
}

bool WasAsked(const FontBuildState& build, uint32_t c) { return (build.asked[c >> 6] >> (c & 63)) & 1u; }
void MarkAsked(FontBuildState& build, uint32_t c) { build.asked[c >> 6] |= uint64_t{1} << (c & 63); }

// Where the fallbacks come from (Debian's fonts-noto-core and fonts-noto-cjk): Noto Sans first (Latin,
// Greek, Cyrillic and many symbols), then the CJK collection, then every other regular Noto Sans script.
std::vector<FallbackCandidate> FallbackCandidates() {
    static constexpr const char* kNotoFolder = "/usr/share/fonts/truetype/noto";
    std::vector<FallbackCandidate> candidates;
    candidates.emplace_back().path = std::string(kNotoFolder) + "/NotoSans-Regular.ttf";
    candidates.emplace_back().path = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    std::vector<std::string> scripts;
    std::error_code error;
    for (std::filesystem::directory_iterator it(kNotoFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("NotoSans") && name.ends_with("-Regular.ttf") && name != "NotoSans-Regular.ttf" &&
            name.find("Mono") == std::string::npos && name.find("Display") == std::string::npos &&
            name.find("UI-") == std::string::npos) {
            scripts.push_back(it->path().string());
        }
    }
    std::sort(scripts.begin(), scripts.end());
    for (std::string& path : scripts) candidates.emplace_back().path = std::move(path);
    return candidates;
}

// Whether the first font of a loaded file has a glyph for `c`.
bool FileHasGlyph(const std::vector<unsigned char>& file, uint32_t c) {
    stbtt_fontinfo info;
    const int offset = stbtt_GetFontOffsetForIndex(file.data(), 0);
    return offset >= 0 && stbtt_InitFont(&info, file.data(), offset) && stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0;
}

// Whether the candidate's file has a glyph for `c`; the file is read on the first question.
bool CandidateHas(FallbackCandidate& candidate, uint32_t c) {
    if (candidate.unusable) return false;
    if (candidate.data.empty()) {
        std::ifstream in(candidate.path, std::ios::binary | std::ios::ate);
        const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
        if (size > 0) {
            candidate.data.resize(static_cast<size_t>(size));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(candidate.data.data()), static_cast<std::streamsize>(size));
            candidate.data.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        }
        const int offset = candidate.data.size() < 12 ? -1 : stbtt_GetFontOffsetForIndex(candidate.data.data(), 0);
        if (offset < 0 || !stbtt_InitFont(&candidate.info, candidate.data.data(), offset)) {
            candidate.unusable = true;
            candidate.data = {};
            return false;
        }
    }
    return stbtt_FindGlyphIndex(&candidate.info, static_cast<int>(c)) != 0;
}

// `glyphs` as zero-terminated glyph ranges, neighbours sharing a range, after `base` (itself ranges).
std::vector<ImWchar> RangesOf(const ImWchar* base, const std::set<ImWchar>& glyphs) {
    std::vector<ImWchar> ranges;
    for (const ImWchar* range = base; range != nullptr && range[0] != 0; range += 2) {
        ranges.push_back(range[0]);
        ranges.push_back(range[1]);
    }
    for (const ImWchar c : glyphs) {
        if (ranges.size() >= 2 && ranges.back() + 1 == c && c > ranges[ranges.size() - 2]) {
            ranges.back() = c;
        } else {
            ranges.push_back(c);
            ranges.push_back(c);
        }
    }
    ranges.push_back(0);
    return ranges;
}

// Points the atlas's configurations that used `from` at `to`.
void Retarget(ImFontAtlas* atlas, const ImWchar* from, const ImWchar* to) {
    for (ImFontConfig& config : atlas->ConfigData) {
        if (config.GlyphRanges == from) config.GlyphRanges = to;
    }
}

// The index of the fallback that takes glyphs from the candidate's file, added (with a merge into every
// text font) the first time it is needed; -1 when the file cannot be used.
int32_t FallbackFor(FontBuildState& build, const FallbackCandidate& candidate) {
    for (size_t i = 0; i < build.fallbacks.size(); ++i) {
        if (build.fallbacks[i].name == candidate.path) return static_cast<int32_t>(i);
    }
    const std::vector<unsigned char>* file = LoadFontFile(candidate.path);
    if (!file) return -1;
    FallbackFont& fallback = build.fallbacks.emplace_back();
    fallback.file = file;
    fallback.name = candidate.path;
    fallback.ranges = {0};
    for (const auto& [key, font] : build.fonts) {
        if (font) AddFallbackMerge(fallback, font, key.second, build.density);
    }
    return static_cast<int32_t>(build.fallbacks.size() - 1);
}

void ResetFontFields(AppState& app) {
    app.fontPresetsToBuild = 0;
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
const ImWchar* IconGlyphRanges() { return kIconRanges.data(); }
std::span<const ImWchar> IconCodePoints() { return {kIconCodePoints, kIconCount}; }
const ImWchar* LogoGlyphRanges() { return kLogoRanges; }

bool BuildFonts(AppState& app, const std::string& exeFolder, float uiScale) {
    const float density = RasterDensity(uiScale);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    // No need to round the atlas's height up to a power of two: that only adds rows to clear and upload.
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    ResetFontFields(app);
    ImGui::GetIO().FontDefault = nullptr;

    FontBuildState& build = TheFontBuild();
    build = FontBuildState{};
    ++gFontBuildSerial;
    build.atlas = atlas;
    build.density = density;
    for (const ImWchar* range = kTextRanges; range[0] != 0; range += 2) {
        for (uint32_t c = range[0]; c <= range[1]; ++c) MarkAsked(build, c);
    }
    FontFiles& files = build.files;
    files.regular = LoadFontFile(FontFilePath(exeFolder, "Roboto-Regular"));
    files.medium = LoadFontFile(FontFilePath(exeFolder, "Roboto-Medium"));
    files.bold = LoadFontFile(FontFilePath(exeFolder, "Roboto-Bold"));
    files.icons = LoadFontFile(FontFilePath(exeFolder, "fa-solid-900"));
    files.logo = LoadFontFile(FontFilePath(exeFolder, "qv_logo"));

    // Only the start preset before the first frame; the others when they are selected.
    app.fontPresetsToBuild = (1u << kFontPresetCount) - 1;
    AddPresetFonts(app, build, kStartFontPreset);
    if (files.bold) {
        ImFontConfig heading;
        heading.SizePixels = kHeadingFontSize * density;
        heading.OversampleH = Oversample(3, density);
        heading.OversampleV = Oversample(2, density);
        heading.PixelSnapH = true;
        heading.GlyphRanges = kHeadingRanges;
        app.fontHeading = AddFont(*files.bold, heading, "Roboto-Bold 42");
        if (app.fontHeading) app.fontHeading->Scale = 1.0f / density;
    }

    if (atlas->Fonts.Size > 0 && !atlas->Build()) {
        std::fprintf(stderr, "[UI] the font atlas could not be built; using the built-in font\n");
        atlas->Clear();
        ResetFontFields(app);
    }

    app.autoFontPreset = kStartFontPreset;
    SetTextSizePreset(app, kStartFontPreset);
    if (app.fontBody) return true;

    // No text font file could be used: the built-in font everywhere, and no preset to build later.
    atlas->Clear();
    ResetFontFields(app);
    build = FontBuildState{};
    ImFont* builtIn = AddBuiltInFont(density);
    atlas->Build();
    UseFontEverywhere(app, builtIn);
    return false;
}

bool BuildRequestedFontPreset(AppState& app) {
    const int32_t preset = std::clamp(app.fontSizePreset, 0, kFontPresetCount - 1);
    if (!AddPresetsAndRebuild(app, 1u << preset)) return false;
    SetTextSizePreset(app, preset);
    return true;
}

bool BuildAllFontPresets(AppState& app) {
    if (!AddPresetsAndRebuild(app, (1u << kFontPresetCount) - 1)) return false;
    SetTextSizePreset(app, app.fontSizePreset);
    return true;
}

void NoteTextGlyphs(std::string_view text) {
    FontBuildState& build = TheFontBuild();
    if (build.atlas == nullptr) return;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    while (at < end) {
        if (*at < 0x80) {
            ++at;
            continue;
        }
        // A UTF-8 sequence of two or three bytes (the Basic Multilingual Plane the atlas can hold); longer
        // sequences and stray bytes are stepped over.
        uint32_t c = 0;
        size_t length = 1;
        if ((*at & 0xE0) == 0xC0 && end - at >= 2) {
            c = ((*at & 0x1Fu) << 6) | (at[1] & 0x3Fu);
            length = 2;
        } else if ((*at & 0xF0) == 0xE0 && end - at >= 3) {
            c = ((*at & 0x0Fu) << 12) | ((at[1] & 0x3Fu) << 6) | (at[2] & 0x3Fu);
            length = 3;
        }
        at += length;
        if (c < 0x80 || WasAsked(build, c)) continue;
        MarkAsked(build, c);
        build.pending.push_back(static_cast<ImWchar>(c));
    }
}

uint32_t FontBuildSerial() { return gFontBuildSerial; }

bool BuildRequestedGlyphs() {
    ImGuiIO& io = ImGui::GetIO();
    FontBuildState& build = TheFontBuild();
    if (build.pending.empty() || build.atlas != io.Fonts || io.Fonts->Locked) return false;
    std::set<int32_t> grown;  // fallbacks that take more glyphs
    bool textGrew = false;    // the text files draw more glyphs
    for (const ImWchar c : build.pending) {
        if (build.files.regular && FileHasGlyph(*build.files.regular, c)) {
            build.extraGlyphs.insert(c);
            textGrew = true;
            continue;
        }
        if (build.candidates.empty()) build.candidates = FallbackCandidates();
        for (FallbackCandidate& candidate : build.candidates) {
            if (!CandidateHas(candidate, c)) continue;
            const int32_t fallback = FallbackFor(build, candidate);
            if (fallback < 0) continue;
            build.fallbacks[static_cast<size_t>(fallback)].glyphs.insert(c);
            grown.insert(fallback);
            break;
        }
    }
    build.pending.clear();
    for (FallbackCandidate& candidate : build.candidates) candidate.data = {};
    if (!textGrew && grown.empty()) return false;
    if (textGrew) {
        std::vector<ImWchar> text = RangesOf(kTextRanges, build.extraGlyphs);
        Retarget(io.Fonts, build.textRanges, text.data());
        build.extendedTextRanges = std::move(text);
        build.textRanges = build.extendedTextRanges.data();
    }
    for (const int32_t index : grown) {
        FallbackFont& fallback = build.fallbacks[static_cast<size_t>(index)];
        std::vector<ImWchar> ranges = RangesOf(nullptr, fallback.glyphs);
        Retarget(io.Fonts, fallback.ranges.data(), ranges.data());
        fallback.ranges = std::move(ranges);
    }
    if (!io.Fonts->Build()) {
        std::fprintf(stderr, "[UI] the font atlas could not be rebuilt with the glyphs of names\n");
        return false;
    }
    return true;
}

void SetTextSizePreset(AppState& app, int32_t preset) {
    preset = std::clamp(preset, 0, kFontPresetCount - 1);
    app.fontSizePreset = preset;
    // Not built yet: the fonts in use stay until BuildRequestedFontPreset has made these.
    if (app.fontPresetsToBuild & (1u << preset)) return;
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
