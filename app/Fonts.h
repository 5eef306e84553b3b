#pragma once
// The fonts of the program: three text-size presets of four slots (small, body, medium, large) in a regular
// and a bold table, each font merged with the icon font and the logo glyph font, plus the 42 px heading.

#include <imgui.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct AppState;

// Text sizes in pixels by preset (rows) and slot (small, body, medium, large).
inline constexpr float kFontSizes[3][4] = {{15, 17, 17, 21}, {16, 18, 18, 22}, {18, 20, 20, 26}};
inline constexpr float kHeadingFontSize = 42.0f;
inline constexpr float kIconFontScale = 0.78f;

// Glyph ranges (zero-terminated pairs). Text: Basic Latin, Latin-1 and Latin Extended-A (names the user
// types or files carry) and the punctuation the interface writes or names may hold ("–", "—", quotes, "•",
// "…"; the 42 px heading only Basic Latin and these); icons: only the icon code points the program draws
// (IconCodePoints); logo: U+E400.
const ImWchar* TextGlyphRanges();
const ImWchar* IconGlyphRanges();
const ImWchar* LogoGlyphRanges();

// Every icon-font code point the program draws, ascending. Only these are rasterized from the icon font:
// the whole private-use block would be some 1,400 glyphs in every text font. A new icon in the interface
// goes into this list (a test scans the sources for icon code points missing from it).
std::span<const ImWchar> IconCodePoints();

// A font's size in points, the size to hand ImDrawList::AddText and CalcTextSizeA (which do not apply the
// font's Scale): the rasterized size times its Scale.
inline float FontPointSize(const ImFont* font) { return font->FontSize * font->Scale; }

// The text-size preset whose fonts BuildFonts rasterizes before the first frame (the automatic preset).
inline constexpr int32_t kStartFontPreset = 1;

// Builds the fonts of the start preset into the current context's io.Fonts and selects it.
// What it does to io.Fonts: clears it (fonts added before are gone), adds the start preset's regular and
// bold fonts and the heading from "<exeFolder>/Fonts/" (Roboto-Regular, -Medium, -Bold, each merged with
// fa-solid-900 and qv_logo when present; missing or unreadable files are skipped), then builds the atlas
// (without power-of-two height), so the renderer back end only has to upload it. The other presets' fonts
// are left for later (app.fontPresetsToBuild): they cost start-up time and the automatic preset never
// needs them; BuildRequestedFontPreset adds one when it is selected. Slots asking for the same file at
// the same size share one font. When no text font could be loaded, the built-in font is added and becomes
// all four active fonts.
// Density: glyphs are rasterized at size × d pixels, d = min(uiScale, 2), and each font's Scale is 1 / d, so
// fonts lay out in points; the frame must run with io.DisplayFramebufferScale = uiScale. Oversampling is
// 3 × 2 (icons 2 × 1) at d = 1 and shrinks as d grows, which keeps the atlas within texture limits.
// Resets and fills the font fields of `app` (tables, heading, active fonts, autoFontPreset = 1,
// fontSizePreset = 1). Returns true when the body font comes from a font file. Prints nothing.
bool BuildFonts(AppState& app, const std::string& exeFolder, float uiScale);

// Adds the fonts of the selected preset (app.fontSizePreset) when BuildFonts left them for later, rebuilds
// the atlas and selects them. Call between frames (the atlas is locked inside one). Returns true when the
// atlas was rebuilt: its texture must then be uploaded again (UploadFontAtlas).
bool BuildRequestedFontPreset(AppState& app);

// Adds every preset BuildFonts left for later and rebuilds the atlas once; true when it was rebuilt.
bool BuildAllFontPresets(AppState& app);

// Names the program draws (library file names, project and scene names) may hold characters the start-up
// fonts lack. NoteTextGlyphs notes every character of `text` (UTF-8) that the atlas has not covered or been
// asked for yet; cheap for text already covered (ASCII is skipped byte by byte). Characters beyond the
// Basic Multilingual Plane are ignored. Nothing before BuildFonts or with the built-in font.
void NoteTextGlyphs(std::string_view text);
// Adds the noted characters to every text font and rebuilds the atlas; call between frames. A character
// the text font's file (Roboto) has comes from it; another from the first Noto font that has it (Noto
// Sans, the CJK collection, then the other Noto Sans scripts, from /usr/share/fonts), merged after the
// icon and logo fonts into every text font, also those of presets built later; one no font has stays the
// fall-back glyph and is not asked for again. The heading keeps its glyphs. Returns true when the atlas
// was rebuilt: its texture must then be uploaded again (UploadFontAtlas).
bool BuildRequestedGlyphs();
// Counts the BuildFonts calls of the process: text noted before the last one is to be noted again.
uint32_t FontBuildSerial();

// Clamps `preset` to 0..2, stores it in fontSizePreset and selects the active fonts from the bold table
// (when boldFonts is set and that table has the preset's body font) or the regular table. An empty slot
// falls back to the body font; an empty body slot keeps the current body font. The body font becomes
// the toolkit's default font. A preset whose fonts are not built yet (fontPresetsToBuild) is stored but
// the active fonts stay until BuildRequestedFontPreset has built it, between this frame and the next.
void SetTextSizePreset(AppState& app, int32_t preset);

// When fontSizeAuto is set, selects autoFontPreset; the preferences reader calls it after reading the file.
void ApplyAutoTextSizePreset(AppState& app);
