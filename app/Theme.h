#pragma once
// The process-wide colour palette, the seven colour themes that overwrite it, the mapping of the palette
// onto Dear ImGui's style, and small colour helpers.
//
// Colours are 32-bit values in Dear ImGui's packed form (IM_COL32): red in bits 0-7, green 8-15, blue
// 16-23, alpha 24-31. Rgba() turns the readable 0xRRGGBBAA notation into that form.

#include <cstdint>

constexpr uint32_t Rgba(uint32_t rrggbbaa) {
    return ((rrggbbaa >> 24) & 0xFFu) | (((rrggbbaa >> 16) & 0xFFu) << 8) | (((rrggbbaa >> 8) & 0xFFu) << 16) |
           ((rrggbbaa & 0xFFu) << 24);
}

inline constexpr int32_t kColorThemeCount = 7;

// Every colour the shell and the panels draw with. A default-constructed Palette holds the built-in
// values, which are shown until a theme is applied.
struct Palette {
    uint32_t windowBg = Rgba(0x0E0E10FFu);  // window background
    uint32_t panelBg = Rgba(0x18181BFFu);  // side panels, title bar and card background
    uint32_t controlBg = Rgba(0x202024FFu);  // raised controls
    uint32_t cardBg = Rgba(0x1E1E21FFu);  // inspector and scan-card background
    uint32_t laneBg = Rgba(0x0C0C0EFFu);  // timeline lane and waveform backdrop
    uint32_t curveBg = Rgba(0x0C0C0EFFu);  // curve editor and curve lanes
    uint32_t transportBg = Rgba(0x18181BFFu);  // transport strip
    uint32_t videoBg = Rgba(0x040508FFu);  // video area
    uint32_t popupBg = Rgba(0x14141AF2u);  // popups, menus, tooltips
    uint32_t overlayBg = Rgba(0x06080CFFu);  // busy overlay backdrop
    uint32_t timelineHeaderBg = Rgba(0x18181BFFu);  // timeline header strip
    uint32_t timelineBg = Rgba(0x0E0E10FFu);  // timeline background
    uint32_t rulerBg = Rgba(0x0E0E10FFu);  // timeline ruler
    uint32_t timelineAltBg = Rgba(0x202024FFu);  // timeline alternate rows
    uint32_t border = Rgba(0x34343AFFu);  // outlines
    uint32_t borderSubtle = Rgba(0x2C2C30FFu);  // inspector separators
    uint32_t text = Rgba(0xE6E6E8FFu);  // primary text
    uint32_t textDim = Rgba(0x9B9BA5FFu);  // secondary text: titles, labels, hints
    uint32_t textFaint = Rgba(0x5F5F69FFu);  // faint text
    uint32_t accentText = Rgba(0x111113FFu);  // text on accent fills
    uint32_t accent = Rgba(0xC8CFDAFFu);  // accent
    uint32_t accentDark = Rgba(0x828996FFu);  // pressed accent
    uint32_t accentBright = Rgba(0xE1E6F0FFu);  // highlighted accent
    uint32_t accentMuted = Rgba(0xA5ACB9FFu);  // muted accent
    uint32_t frameBg = Rgba(0x242428FFu);  // input fields
    uint32_t frameBgHovered = Rgba(0x2A2A2FFFu);  // hovered fields
    uint32_t frameBgActive = Rgba(0x303036FFu);  // pressed fields
    uint32_t buttonBg = Rgba(0x1C1C21FFu);  // buttons and headers
    uint32_t buttonBgHovered = Rgba(0x26262BFFu);  // hovered buttons and headers
    uint32_t checkMark = Rgba(0xC8C8CEFFu);  // check marks
    uint32_t scrollbarBg = Rgba(0x0D0D0F80u);  // scroll bar track
    uint32_t lightButton = Rgba(0x9B9BA5FFu);  // light button
    uint32_t lightButtonHovered = Rgba(0xA8A8B2FFu);  // light button, hovered
    uint32_t lightButtonText = Rgba(0x141416FFu);  // text on the light button
    uint32_t muteOn = Rgba(0x9B5508C8u);  // mute button on
    uint32_t muteOnHovered = Rgba(0x9B5508C8u);  // mute button on, hovered
    uint32_t muteOnActive = Rgba(0x874802C8u);  // mute button on, pressed
    uint32_t muteOffHovered = Rgba(0x200C00C8u);  // mute button off, hovered
    uint32_t muteOnText = Rgba(0xFFFFFFF0u);  // mute button on, text
    uint32_t soloOn = Rgba(0xC8B432C8u);  // solo button on
    uint32_t soloOnHovered = Rgba(0xDCC846DCu);  // solo button on, hovered
    uint32_t soloOnActive = Rgba(0xB4A22DC8u);  // solo button on, pressed
    uint32_t soloOffHovered = Rgba(0x3C3C28C8u);  // solo button off, hovered
    uint32_t soloOnText = Rgba(0xFFFFFFF0u);  // solo button on, text
    uint32_t dangerText = Rgba(0xFF6464DCu);  // destructive menu items, error text
    uint32_t dangerBgHovered = Rgba(0x4D1414FFu);  // destructive menu item, hovered
    uint32_t warning = Rgba(0xE69933FFu);  // warnings and notices
    uint32_t paletteTag = Rgba(0x66BFA6FFu);  // palette badges and palette filter
    uint32_t playhead = Rgba(0xFFFFFFC8u);  // playhead and seek line
    uint32_t intensityCurve = Rgba(0x50A0FFFFu);  // intensity curve
    uint32_t intensityFill = Rgba(0x5AA0E6FFu);  // intensity curve fill
    uint32_t eventLaneMark = Rgba(0x8CD2FFFFu);  // event-lane marks
    uint32_t meterLow = Rgba(0x00C8A0A0u);  // level meter up to 0.7
    uint32_t meterMid = Rgba(0xDCB428B4u);  // level meter above 0.7
    uint32_t meterHigh = Rgba(0xDC3C28C8u);  // level meter above 0.9
    uint32_t relink = Rgba(0x00B4DCFFu);  // missing files and relinking
    uint32_t traceGold = Rgba(0xDCA028FFu);  // trace overlay
    uint32_t traceRed = Rgba(0xFF503CFFu);  // trace overlay
    uint32_t traceYellow = Rgba(0xFFC850FFu);  // trace overlay
    uint32_t tracePicture = Rgba(0xDC8C50FFu);  // picture-read source
    uint32_t traceMarkers = Rgba(0x6EB978FFu);  // marker-import source
    uint32_t traceAccent = Rgba(0xB4B9C8FFu);  // trace overlay
    uint32_t traceFill = Rgba(0x5078B432u);  // trace overlay fill
    uint32_t traceGrey = Rgba(0x505050FFu);  // trace overlay
    uint32_t reverbSendOn = Rgba(0xAA73DCA0u);  // reverb send on
    uint32_t reverbSendOff = Rgba(0x46464678u);  // reverb send off
    uint32_t reverbAccent = Rgba(0x8C5AC3FFu);  // reverb section accent
    uint32_t placementControl = Rgba(0x549A92FFu);  // placement control
    uint32_t placementControlHovered = Rgba(0x78C0B6FFu);  // placement control, hovered
    uint32_t deconflictIcon = Rgba(0xD2A242FFu);  // deconfliction toggle icon
    uint32_t deconflictIconHovered = Rgba(0xECBE5CFFu);  // deconfliction toggle icon, hovered
};

// The one palette of the process.
Palette& GetPalette();

// Stores `theme` as the current theme index; for 0..6 writes that theme's colours into every slot the theme
// assigns (slots a theme does not assign keep their current value). Call ApplyImGuiTheme afterwards.
void ApplyColorTheme(int32_t theme);
// The theme index last given to ApplyColorTheme; 0 until then. The preferences file stores it.
int32_t GetColorThemeIndex();

// Writes Dear ImGui's style from the palette: the stock dark colours, then the sizes and colours the
// shell uses. Needs a current ImGui context; call it at the start of every frame.
void ApplyImGuiTheme();

// The three user colours a 0..1 weight is coloured with; not part of any theme. Alpha is ignored.
struct WeightColors {
    uint32_t weightColorLow = Rgba(0x440154FFu);
    uint32_t weightColorMid = Rgba(0x21918CFFu);
    uint32_t weightColorHigh = Rgba(0xFDE725FFu);
};
WeightColors& GetWeightColors();

// The colour of an event kind (0 Spot .. 6 Bed; others grey) with the low 8 bits of `alpha` as alpha.
uint32_t EventKindColor(int32_t kind, int32_t alpha);
// The colour of mixer bus 0 (BG), 1 (FX A) or 2 (FX B), others grey; alpha always 0xC8.
uint32_t BusColor(int32_t bus);
// A weight's colour on the low-mid-high ramp, weight clamped to 0..1; alpha always 0xC8.
uint32_t WeightColor(float weight);
// `color` with its alpha byte replaced by the low 8 bits of `alpha`.
uint32_t WithAlpha(uint32_t color, int32_t alpha);
