// The Mixer side panel: five strips (FX A, FX B, BG, Ref, Master) and the REVERB section.
//
// [SECTION] Panel and header
// [SECTION] Strips: fader, meter, mute and solo, send, placement
// [SECTION] Reverb: power, room, macro, knobs
#include "ui/panels/MixerTab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "model/Prefs.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "ui/panels/MixerState.h"

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr const char* kDeconflictGlyph = "\xEF\x9A\x81";  // U+F681
constexpr const char* kPowerGlyph = "\xEF\x80\x91";       // U+F011

// Fader drag state, and whether the placement drag edited something, across frames.
MixerFaderDrag gFaderDrag;
bool gPlacementDragEdited = false;

ImVec2 TextSize(const char* text) { return ImGui::CalcTextSize(text); }

// cx is the middle of the text and y its top edge. The left edge is rounded down to a whole pixel
// so that the glyphs stay sharp: a text 25 px wide centred on 50 would start at 37.5 and is drawn
// from 37.
void CentredText(ImDrawList* draw, float cx, float y, uint32_t color, const char* text) {
    draw->AddText(ImVec2(std::floor(cx - TextSize(text).x * 0.5f), y), color, text);
}

// The widest of the labels that fits in `room`; the last one when none does.
const char* FittingLabel(std::initializer_list<const char*> labels, float room) {
    // The labels are tried in list order and the first that fits wins, so callers must pass them
    // from widest to narrowest. An empty list gives an empty string.
    const char* last = "";
    for (const char* label : labels) {
        last = label;
        if (TextSize(label).x <= room) return label;
    }
    return last;
}

// Alpha scaled by `factor` (colours of disabled and switched-off parts).
uint32_t Faded(uint32_t color, float factor) {
    // The top byte of a packed colour is its alpha and the product is cut to a whole number, so an
    // opaque colour (255) with factor 0.35 gets alpha 89.
    const int32_t alpha = static_cast<int32_t>(static_cast<float>((color >> 24) & 0xFFu) * factor);
    return WithAlpha(color, alpha);
}

// ---- [SECTION] Panel and header ----

void DrawHeader(ImDrawList* draw, ImVec2 p, AudioEngine& engine) {
    const Palette& pal = GetPalette();
    draw->AddText(ImVec2(p.x + 16.0f, p.y + 10.0f), pal.text, "MIXER");
    const float x = p.x + 16.0f + TextSize("MIXER").x + 10.0f;
    ImGui::SetCursorScreenPos(ImVec2(x, p.y + 6.0f));
    if (ImGui::InvisibleButton("##deconTgl", ImVec2(20.0f, 20.0f))) {
        // The engine holds the request inverted: true means deconfliction is off. The icon's "on"
        // state below is therefore the negated flag.
        engine.deconflictionOffRequested.store(!engine.deconflictionOffRequested.load());
    }
    const bool hovered = ImGui::IsItemHovered();
    // Read again after the click, so the icon colour and the tooltip show the new state in the
    // same frame.
    const bool on = !engine.deconflictionOffRequested.load();
    const uint32_t color = on ? (hovered ? pal.deconflictIconHovered : pal.deconflictIcon)
                              : (hovered ? pal.text : pal.textDim);
    const ImVec2 glyph = TextSize(kDeconflictGlyph);
    // (x + 10, p.y + 16) is the centre of the 20 px square button placed above at (x, p.y + 6).
    draw->AddText(ImVec2(x + 10.0f - glyph.x * 0.5f, p.y + 16.0f - glyph.y * 0.5f), color, kDeconflictGlyph);
    if (hovered) ShowTooltip("%s", on ? "Deconfliction on" : "Deconfliction off");
}

// ---- [SECTION] Strips ----

struct StripGeometry {
    // All positions here are screen coordinates with y growing downward. DrawMixerTab fills the
    // shared values once and sets only x anew for each strip.
    float x = 0.0f;
    float w = 0.0f;
    float boxTop = 0.0f;
    float boxBottom = 0.0f;
    // The travel is the span that fader positions map to: position 0 lies at travelBottom and
    // position 1 at travelTop. The fader's mouse area covers the same span.
    float travelTop = 0.0f;
    float travelBottom = 0.0f;
    float travelLength = 0.0f;
    // The track is the groove that is drawn. The cap's centre is clamped to it and the meter is
    // scaled to its length, so it need not equal the travel.
    float trackTop = 0.0f;
    float trackBottom = 0.0f;
    float cx() const { return x + w * 0.5f; }
};

// Marks are placed with the same context and travel as the cap, so that the cap can be read
// against them. The ticks sit left of the track, which reaches 3 px out from the centre, with a 2
// px gap.
void DrawFaderScale(ImDrawList* draw, const StripGeometry& g, const MixerFaderContext& context) {
    const Palette& pal = GetPalette();
    const float fontSize = ImGui::GetFontSize() * 0.9f;
    ImFont* font = ImGui::GetFont();
    const float tickRight = g.cx() - 3.0f - 2.0f;
    for (const MixerScaleMark& mark : MixerScaleMarks()) {
        if (!MixerScaleMarkShown(context, mark)) continue;
        const float y = g.travelBottom - MixerFaderLevel(context, mark.db) * g.travelLength;
        // Marks within 4 px of either end of the travel are left out, tick and label together.
        if (y < g.travelTop + 4.0f || y > g.travelBottom - 4.0f) continue;
        const uint32_t color = mark.db == 0.0f ? pal.text : pal.textFaint;
        draw->AddLine(ImVec2(tickRight - 3.0f, y), ImVec2(tickRight, y), color);
        const ImVec2 size = font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, mark.label);
        const float labelX = tickRight - 4.0f - size.x;
        // In a narrow strip a label that would cross the left edge is dropped, while its tick
        // stays.
        if (labelX >= g.x + 1.0f) draw->AddText(font, fontSize, ImVec2(labelX, y - size.y * 0.5f), color, mark.label);
    }
}

// Elements 0 and 1 of strip.meter drive the filled bar, and elements 2 and 3 the thin peak line
// above it. Each pair is reduced to its larger value, so both channels share one bar.
void DrawMeter(ImDrawList* draw, const StripGeometry& g, const MixerStrip& strip) {
    const Palette& pal = GetPalette();
    const float length = g.trackBottom - g.trackTop;
    const float norm = std::max(MixerMeterNorm(strip.meter[0]), MixerMeterNorm(strip.meter[1]));
    const float height = norm * length;
    if (height > 0.5f) {
        const float level = std::max(strip.meter[0], strip.meter[1]);
        // The bar's colour is chosen from the raw level, not from the normalised height used for
        // its length. The peak line below compares its normalised value instead, so 0.9 here and
        // 0.94 there are on different scales.
        const uint32_t color = level > 0.9f ? pal.meterHigh : (level > 0.7f ? pal.meterMid : pal.meterLow);
        draw->AddRectFilled(ImVec2(g.cx() - 2.0f, g.trackBottom - height), ImVec2(g.cx() + 2.0f, g.trackBottom), color,
                            1.5f);
    }
    const float peak = std::max(MixerMeterNorm(strip.meter[2]), MixerMeterNorm(strip.meter[3]));
    if (peak > 0.01f) {
        const float y = g.trackBottom - peak * length;
        draw->AddLine(ImVec2(g.cx() - 3.0f, y), ImVec2(g.cx() + 3.0f, y),
                      peak > 0.94f ? pal.meterHigh : IM_COL32(235, 235, 240, 230), 1.5f);
    }
}

// Returns whether the strip's gain changed.
bool DrawFader(ImDrawList* draw, const StripGeometry& g, int32_t index, const MixerStrip& strip) {
    // The mouse is handled before the cap and the value text are drawn, and both read the gain
    // again afterwards, so an edit shows in the same frame. A disabled strip gets no mouse area,
    // scale or meter, only a faded cap and value.
    const Palette& pal = GetPalette();
    const MixerFaderContext context = MakeMixerFaderContext(strip.maxGain);
    const float gainBefore = strip.gain->load();
    bool changed = false;

    // Track and scale.
    draw->AddRectFilled(ImVec2(g.cx() - 3.0f, g.trackTop), ImVec2(g.cx() + 3.0f, g.trackBottom), pal.laneBg, 3.0f);
    if (strip.enabled) DrawFaderScale(draw, g, context);
    if (strip.enabled && strip.group != kStripCodeRef) DrawMeter(draw, g, strip);

    if (strip.enabled) {
        char id[24];
        std::snprintf(id, sizeof(id), "##fader%d", index);
        ImGui::SetCursorScreenPos(ImVec2(g.x, g.travelTop));
        // ImGui asserts on an invisible button with a zero side, hence the minimum of 1 px each
        // way.
        ImGui::InvisibleButton(id, ImVec2(std::max(g.w, 1.0f), std::max(g.travelLength, 1.0f)));
        const float mouseY = ImGui::GetIO().MousePos.y;
        const float capY = std::clamp(g.travelBottom - MixerFaderPositionOfGain(context, gainBefore) * g.travelLength,
                                      g.trackTop, g.trackBottom);
        // Remembers how far from the cap's centre the press landed, so the cap does not jump to
        // the pointer. With the cap at 200 and a press at 206 the offset is 6, and the drag
        // subtracts it each frame. A press far from the cap works the same way and moves it
        // relatively.
        if (ImGui::IsItemActivated()) gFaderDrag.grabOffset[static_cast<size_t>(index)] = mouseY - capY;
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            strip.gain->store(1.0f);
            // The second press of the double-click also makes the item active. Without this mark
            // the drag branch would run on the following frames and overwrite the reset to gain
            // 1.0 while the button is still held.
            gFaderDrag.suppressedStrip = index;
            changed = true;
        } else if (ImGui::IsItemActive() && gFaderDrag.suppressedStrip != index) {
            const float grab = gFaderDrag.grabOffset[static_cast<size_t>(index)];
            // Turns the pointer into a position from 0 to 1, flipped because screen y grows
            // downward. With travelTop 100, travelLength 200 and a corrected pointer at 150 the
            // fraction is 0.25 and the position 0.75. Beyond the ends it stays at 0 or 1.
            const float position = 1.0f - std::clamp((mouseY - grab - g.travelTop) / g.travelLength, 0.0f, 1.0f);
            const float gain = MixerFaderGainAt(context, position);
            // Holding the pointer still reports no change, which spares the Ref strip a gain sync
            // on every frame of a drag.
            if (gain != gainBefore) {
                strip.gain->store(gain);
                changed = true;
            }
        }
        // The suppression ends once the button is released, so the next press can drag again.
        if (!ImGui::IsItemActive() && gFaderDrag.suppressedStrip == index) gFaderDrag.suppressedStrip = -1;
    }

    // Cap.
    const bool muted = strip.mute && strip.mute->load();
    // The gain is loaded again rather than taken from gainBefore, because the block above may just
    // have stored a new one.
    const float position = MixerFaderPositionOfGain(context, strip.gain->load());
    const float capY = std::clamp(g.travelBottom - position * g.travelLength, g.trackTop, g.trackBottom);
    uint32_t upper = IM_COL32(150, 150, 160, 255);
    uint32_t lower = IM_COL32(110, 110, 120, 255);
    if (muted) {
        upper = WithAlpha(pal.muteOn, 0xFF);
        lower = WithAlpha(pal.muteOnActive, 0xFF);
    }
    if (!strip.enabled) {
        upper = Faded(upper, 0.35f);
        lower = Faded(lower, 0.35f);
    }
    // The cap is 28 px high and centred on capY. Its two shades meet there, so the seam marks the
    // current value.
    const ImVec2 capMin(g.cx() - 8.0f, capY - 14.0f);
    const ImVec2 capMax(g.cx() + 8.0f, capY + 14.0f);
    draw->AddRectFilled(capMin, ImVec2(capMax.x, capY), upper, 2.0f, ImDrawFlags_RoundCornersTop);
    draw->AddRectFilled(ImVec2(capMin.x, capY), capMax, lower, 2.0f, ImDrawFlags_RoundCornersBottom);
    const uint32_t grip = Faded(IM_COL32(40, 40, 46, 255), strip.enabled ? 1.0f : 0.35f);
    for (float dy : {-4.0f, 0.0f, 4.0f}) draw->AddLine(ImVec2(capMin.x + 3.0f, capY + dy), ImVec2(capMax.x - 3.0f, capY + dy), grip);

    // Value text.
    char value[16];
    MixerValueText(strip.gain->load(), value, sizeof(value));
    CentredText(draw, g.cx(), g.travelBottom + 2.0f, strip.enabled ? pal.textDim : Faded(pal.textFaint, 0.6f), value);
    return changed;
}

// Returns whether the mute flag changed.
bool DrawMuteSolo(const StripGeometry& g, int32_t index, const MixerStrip& strip) {
    bool muteChanged = false;
    // Each button gets half of what remains after a 3 px left margin, a 2 px gap and a 1 px right
    // margin: a strip 46 px wide gives two buttons of 20 px.
    const float half = std::max((g.w - 6.0f) * 0.5f, 1.0f);
    const float y = g.travelBottom + 16.0f;
    // The default frame padding would leave too little room for a letter in a button 16 px high.
    // The pop at the end must run on every path, so there is no return in between.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.0f, 0.0f));
    char id[16];
    // Mute and solo are pointers that a strip may lack. A missing one draws no button, and the
    // other keeps its place.
    if (strip.mute) {
        const bool muted = strip.mute->load();
        ToggleButtonStyle style(muted);
        // ImGui shows only the text before "##" but hashes the whole string, so the index keeps
        // equal-looking buttons of different strips apart.
        std::snprintf(id, sizeof(id), "M##m%d", index);
        ImGui::SetCursorScreenPos(ImVec2(g.x + 3.0f, y));
        if (ImGui::Button(id, ImVec2(half, 16.0f))) {
            strip.mute->store(!muted);
            muteChanged = true;
        }
        if (ImGui::IsItemHovered()) ShowTooltip("Mute");
    }
    if (strip.solo) {
        const bool soloed = strip.solo->load();
        MixerButtonStyle style(soloed);
        std::snprintf(id, sizeof(id), "S##s%d", index);
        ImGui::SetCursorScreenPos(ImVec2(g.x + 3.0f + half + 2.0f, y));
        if (ImGui::Button(id, ImVec2(half, 16.0f))) strip.solo->store(!soloed);
        if (ImGui::IsItemHovered()) ShowTooltip("Solo");
    }
    ImGui::PopStyleVar();
    return muteChanged;
}

// Shows and edits the strip's share sent to the reverb. strip.sendIndex is used unchecked as an
// index into the sends, so this is called only for strips with hasSend set. While the reverb is
// off, the label and an empty bar are still drawn, but there is no mouse area.
void DrawSend(ImDrawList* draw, const StripGeometry& g, int32_t index, const MixerStrip& strip, AudioEngine& engine) {
    const Palette& pal = GetPalette();
    const bool on = engine.reverb.enabled;
    const float y = g.travelBottom + 36.0f;
    const char* label = FittingLabel({"Reverb", "Rev", "R"}, g.w - 4.0f);
    CentredText(draw, g.cx(), y, on ? pal.reverbAccent : pal.textFaint, label);
    const float barW = std::max(g.w - 6.0f, 1.0f);
    const ImVec2 barMin(g.x + 3.0f, y + ImGui::GetFontSize() + 2.0f);
    draw->AddRectFilled(barMin, ImVec2(barMin.x + barW, barMin.y + 5.0f), pal.reverbSendOff, 2.0f);
    const float send = engine.reverb.sends[static_cast<size_t>(strip.sendIndex)];
    if (on && send > 0.0f) {
        draw->AddRectFilled(barMin, ImVec2(barMin.x + std::clamp(send, 0.0f, 1.0f) * barW, barMin.y + 5.0f),
                            pal.reverbSendOn, 2.0f);
    }
    if (!on) return;
    char id[16];
    std::snprintf(id, sizeof(id), "##send%d", index);
    // The mouse area reaches 3 px above and below the 5 px bar, which makes the thin bar easier to
    // hit.
    ImGui::SetCursorScreenPos(ImVec2(barMin.x, barMin.y - 3.0f));
    ImGui::InvisibleButton(id, ImVec2(barW, 11.0f));
    if (ImGui::IsItemActive()) {
        // The value follows the pointer's absolute place, so a press jumps straight to it: 10 px
        // into a bar 40 px wide gives 0.25. Pulling past either end holds 0 or 1.
        const float value = std::clamp((ImGui::GetIO().MousePos.x - barMin.x) / barW, 0.0f, 1.0f);
        EditLiveReverb(engine, [&](ReverbSettings& reverb) { reverb.sends[static_cast<size_t>(strip.sendIndex)] = value; });
    }
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        // The send is read again here because the drag above may have changed it. The bar itself
        // was drawn before the edit and follows on the next frame.
        ShowTooltip("Reverb Send: %.0f%%", static_cast<double>(engine.reverb.sends[static_cast<size_t>(strip.sendIndex)] * 100.0f));
    }
}

// Draws two controls for the same setting in the row where other strips have their send. A click
// on the label goes to ClickPlacement, and a drag on the bar sets the amount. The label's mode is
// worked out from the amount and the enhanced flag on each frame, so it changes along with the
// drag.
void DrawPlacement(ImDrawList* draw, const StripGeometry& g, int32_t index, AppState& app, AudioEngine& engine) {
    const Palette& pal = GetPalette();
    const float y = g.travelBottom + 36.0f;
    const int32_t mode = PlacementMode(app.spatialAmount, app.spatialEnhanced);
    const char* label = TextSize(PlacementName(mode)).x <= g.w - 4.0f ? PlacementName(mode) : PlacementShortName(mode);
    char id[24];
    std::snprintf(id, sizeof(id), "##placement%d", index);
    ImGui::SetCursorScreenPos(ImVec2(g.x, y));
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(g.w, 1.0f), ImGui::GetFontSize()));
    const bool hovered = ImGui::IsItemHovered();
    CentredText(draw, g.cx(), y, hovered ? pal.placementControlHovered : pal.placementControl, label);
    if (hovered) ShowTooltip("%s", mode == kPlacementDirect ? "Placement: Direct"
                                   : mode == kPlacementSpread ? "Placement: Spread"
                                                              : "Placement: Diffuse");
    // The label above still shows the mode from before the click, while the bar below already
    // reads the amount that the click left.
    if (clicked) ClickPlacement(app, engine);

    const float barW = std::max(g.w - 6.0f, 1.0f);
    const ImVec2 barMin(g.x + 3.0f, y + ImGui::GetFontSize() + 2.0f);
    draw->AddRectFilled(barMin, ImVec2(barMin.x + barW, barMin.y + 5.0f), pal.laneBg, 2.0f);
    draw->AddRectFilled(barMin, ImVec2(barMin.x + std::clamp(app.spatialAmount, 0.0f, 1.0f) * barW, barMin.y + 5.0f),
                        pal.placementControl, 2.0f);
    std::snprintf(id, sizeof(id), "##placeAmt%d", index);
    ImGui::SetCursorScreenPos(ImVec2(barMin.x, barMin.y - 3.0f));
    ImGui::InvisibleButton(id, ImVec2(barW, 11.0f));
    if (ImGui::IsItemActive()) {
        // The fraction is passed on unclamped: a pointer 10 px left of a bar 40 px wide hands over
        // -0.25, and one past the right end hands over more than 1.
        DragPlacementAmount(app, engine, (ImGui::GetIO().MousePos.x - barMin.x) / barW);
        gPlacementDragEdited = true;
    } else if (ImGui::IsItemDeactivated() && gPlacementDragEdited) {
        gPlacementDragEdited = false;
        SavePrefs();
    }
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        ShowTooltip("Placement amount: %.0f%%", static_cast<double>(app.spatialAmount * 100.0f));
    }
}

// Later parts are painted over earlier ones, so the background comes first and the veil of a
// disabled strip last. Mute and solo are offered only on enabled strips.
void DrawStrip(ImDrawList* draw, const StripGeometry& g, int32_t index, const MixerStrip& strip, AppState& app,
               AudioEngine& engine) {
    const Palette& pal = GetPalette();
    const bool master = strip.group == kStripCodeMaster;
    draw->AddRectFilled(ImVec2(g.x, g.boxTop), ImVec2(g.x + g.w, g.boxBottom), master ? pal.frameBg : pal.controlBg, 4.0f);
    const bool muted = strip.mute && strip.mute->load();
    const uint32_t nameColor = !strip.enabled ? pal.textFaint : (muted ? WithAlpha(pal.muteOn, 0xFF) : pal.text);
    CentredText(draw, g.cx(), g.boxTop + 4.0f, nameColor, strip.name);

    bool refChanged = DrawFader(draw, g, index, strip);
    // DrawMuteSolo must stand left of the "||". With the operands swapped, a gain change would
    // short-circuit the call and the buttons would vanish for each frame in which the fader moves.
    if (strip.enabled) refChanged = DrawMuteSolo(g, index, strip) || refChanged;
    if (strip.hasSend) DrawSend(draw, g, index, strip, engine);
    if (master) DrawPlacement(draw, g, index, app, engine);

    // The flag is gathered for each strip but matters only for Ref, whose gain and mute have to be
    // passed on to the reference audio after a change.
    if (strip.group == kStripCodeRef && refChanged) SyncReferenceAudioGain(engine, GetVideoPlayer());
    if (!strip.enabled) draw->AddRectFilled(ImVec2(g.x, g.boxTop), ImVec2(g.x + g.w, g.boxBottom), WithAlpha(pal.panelBg, 0x70), 4.0f);
}

// ---- [SECTION] Reverb ----

void DrawRoom(ImDrawList* draw, ImVec2 min, ImVec2 max, float macro, bool on) {
    // Draws a box in one-point perspective. The front face is the given rectangle, and the back
    // face is the same rectangle shrunk towards a centre. Floor, ceiling and side walls are the
    // quads between matching corners.
    const Palette& pal = GetPalette();
    // Size of the back wall relative to the front: macro 0 gives 0.92, a shallow room, and macro 1
    // gives 0.20, a deep one.
    const float k = 1.0f - (0.08f + 0.72f * macro);
    // The centre sits at 42% of the height, a little above the middle, so the floor shows larger
    // than the ceiling.
    const ImVec2 centre((min.x + max.x) * 0.5f, min.y + (max.y - min.y) * 0.42f);
    const auto scaled = [&](ImVec2 p) { return ImVec2(centre.x + (p.x - centre.x) * k, centre.y + (p.y - centre.y) * k); };
    const ImVec2 fTL = min, fTR(max.x, min.y), fBL(min.x, max.y), fBR = max;
    const ImVec2 bTL = scaled(fTL), bTR = scaled(fTR), bBL = scaled(fBL), bBR = scaled(fBR);
    const float opacity = on ? 1.0f : 0.25f;
    const uint32_t base = on ? pal.reverbAccent : IM_COL32(140, 140, 150, 255);
    // When the reverb is off, alphas shrink to a quarter and the base colour is grey, so the
    // outline's 0xB0 (176) becomes 44.
    const auto tone = [&](int32_t alpha) { return WithAlpha(base, static_cast<int32_t>(static_cast<float>(alpha) * opacity)); };
    draw->AddQuadFilled(fBL, fBR, bBR, bBL, tone(0x22));  // floor
    draw->AddQuadFilled(fTL, fTR, bTR, bTL, tone(0x0C));  // ceiling
    draw->AddQuadFilled(fTL, bTL, bBL, fBL, tone(0x16));  // left wall
    draw->AddQuadFilled(fTR, fBR, bBR, bTR, tone(0x16));  // right wall
    draw->AddRectFilled(bTL, bBR, tone(0x2E));            // back wall
    draw->AddRect(bTL, bBR, tone(0xB0));
    for (int32_t c = 0; c < 4; ++c) {
        // Both arrays must list the corners in the same order, since each edge joins the entries
        // with equal index.
        const ImVec2 front[4] = {fTL, fTR, fBR, fBL};
        const ImVec2 back[4] = {bTL, bTR, bBR, bBL};
        draw->AddLine(front[c], back[c], tone(0x70));
    }
    // Four lines across the floor at 20%, 40%, 60% and 80% of the way to the back wall. They fade
    // with depth: alpha is 82 at the first and 42 at the last when the reverb is on.
    for (int32_t i = 1; i <= 4; ++i) {
        const float t = static_cast<float>(i) / 5.0f;
        const ImVec2 a(fBL.x + (bBL.x - fBL.x) * t, fBL.y + (bBL.y - fBL.y) * t);
        const ImVec2 b(fBR.x + (bBR.x - fBR.x) * t, fBR.y + (bBR.y - fBR.y) * t);
        draw->AddLine(a, b, tone(static_cast<int32_t>(0x60 * (1.0f - 0.7f * t))));
    }
    // Two lines run from front to back at thirds of the floor's width. With the cross lines they
    // form a grid that makes the depth readable.
    for (float u : {1.0f / 3.0f, 2.0f / 3.0f}) {
        const ImVec2 a(fBL.x + (fBR.x - fBL.x) * u, fBL.y);
        const ImVec2 b(bBL.x + (bBR.x - bBL.x) * u, bBL.y);
        draw->AddLine(a, b, tone(0x40));
    }
}

// knob.field is a pointer to a member of ReverbSettings, so one function serves each knob. Edits
// go through EditLiveReverb. With the reverb off the knob has no mouse area and is only drawn
// faded.
void DrawKnob(ImDrawList* draw, const ReverbKnob& knob, ImVec2 centre, float r, AudioEngine& engine) {
    const Palette& pal = GetPalette();
    const bool on = engine.reverb.enabled;
    const float valueAtStart = engine.reverb.*knob.field;
    if (on) {
        ImGui::SetCursorScreenPos(ImVec2(centre.x - r, centre.y - r));
        ImGui::InvisibleButton(knob.id, ImVec2(std::max(2.0f * r, 1.0f), std::max(2.0f * r, 1.0f)));
        // A double-click wins over the drag in its frame. The fader's suppression is not needed
        // here: the drag adds pointer movement to the current value, so holding the button after a
        // reset does not bring the old value back.
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            EditLiveReverb(engine, [&](ReverbSettings& reverb) { reverb.*knob.field = knob.resetValue; });
        } else if (ImGui::IsItemActive()) {
            const ImVec2 delta = ImGui::GetIO().MouseDelta;
            // Only this frame's movement is applied to the present value, so pressing the knob
            // changes nothing until the pointer moves.
            const float moved = DragReverbKnob(knob, valueAtStart, delta.x, delta.y);
            if (moved != valueAtStart) EditLiveReverb(engine, [&](ReverbSettings& reverb) { reverb.*knob.field = moved; });
        }
        if (ImGui::IsItemHovered()) {
            char tip[48];
            ReverbKnobTooltip(knob, valueAtStart, tip, sizeof(tip));
            ShowTooltip("%s", tip);
        }
    }
    const float opacity = on ? 1.0f : 0.3f;
    // Read again after a possible edit, so the arc, the dot and the number all show the new value.
    const float value = engine.reverb.*knob.field;
    const float norm = ReverbKnobNorm(knob, value);
    // Angles grow clockwise because y points down. The dial starts at 135 degrees, lower left, and
    // sweeps 270 degrees to the lower right, leaving a gap at the bottom. A norm of 0.5 lands at
    // 270 degrees, the very top.
    const float a0 = 0.75f * kPi;
    draw->PathArcTo(centre, r, a0, a0 + 1.5f * kPi, 32);
    draw->PathStroke(Faded(pal.border, opacity), 0, 2.5f);
    if (norm > 0.01f) {
        draw->PathArcTo(centre, r, a0, a0 + norm * 1.5f * kPi, 32);
        draw->PathStroke(Faded(pal.reverbAccent, opacity), 0, 2.5f);
    }
    draw->AddCircleFilled(centre, std::max(r - 3.0f, 1.0f), Faded(pal.controlBg, opacity), 24);
    const float angle = a0 + norm * 1.5f * kPi;
    draw->AddCircleFilled(ImVec2(centre.x + std::cos(angle) * r, centre.y + std::sin(angle) * r), 3.0f,
                          Faded(pal.text, opacity));
    char text[16];
    // Fields marked as milliseconds are stored in seconds, so 0.025 shows as "25". The others show
    // their place in the knob's range as a percentage, so a norm of 0.4 shows as "40".
    std::snprintf(text, sizeof(text), "%.0f", static_cast<double>(knob.milliseconds ? value * 1000.0f : norm * 100.0f));
    const ImVec2 size = TextSize(text);
    draw->AddText(ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f), Faded(pal.text, opacity), text);
    CentredText(draw, centre.x, centre.y + r + 4.0f, Faded(pal.textDim, opacity), knob.label);
}

void DrawReverbSection(ImDrawList* draw, ImVec2 p, const MixerGeometry& geo, AudioEngine& engine) {
    const Palette& pal = GetPalette();
    const ImVec2 min(p.x + geo.reverbLeft, p.y + geo.boxTop);
    const ImVec2 max(p.x + geo.reverbRight, p.y + geo.boxBottom);
    // A section under 24 px either way is skipped whole. The return comes before PushClipRect, so
    // push and pop stay paired.
    if (max.x - min.x < 24.0f || max.y - min.y < 24.0f) return;
    draw->AddRectFilled(min, max, pal.controlBg, 4.0f);
    // Passing true intersects the section with the clip rectangle already in force, so long labels
    // and knobs cannot paint over the neighbouring strips or outside the panel.
    draw->PushClipRect(min, max, true);
    CentredText(draw, (min.x + max.x) * 0.5f, min.y + 4.0f, pal.textDim, "REVERB");

    // Power.
    {
        const bool on = engine.reverb.enabled;
        ImGui::SetCursorScreenPos(ImVec2(max.x - 22.0f, min.y + 2.0f));
        if (ImGui::InvisibleButton("##rvPower", ImVec2(18.0f, 18.0f))) {
            EditLiveReverb(engine, [](ReverbSettings& reverb) { reverb.enabled = !reverb.enabled; });
        }
        if (ImGui::IsItemHovered()) ShowTooltip("%s", on ? "Disable reverb" : "Enable reverb");
        const ImVec2 glyph = TextSize(kPowerGlyph);
        // The glyph is centred in the button: its 18 px square starts at (max.x - 22, min.y + 2),
        // which puts the centre at (max.x - 13, min.y + 11).
        draw->AddText(ImVec2(max.x - 13.0f - glyph.x * 0.5f, min.y + 11.0f - glyph.y * 0.5f),
                      on ? IM_COL32(200, 180, 255, 255) : pal.textFaint, kPowerGlyph);
    }

    // Room display, macro label and the two knob rows below it.
    const float dispLeft = p.x + geo.displayLeft;
    const float dispWidth = geo.displayWidth;
    const float dispTop = p.y + geo.displayTop;
    const float dispBottom = p.y + geo.displayBottom;
    // Read again after the power button, so the room, labels and knobs react to a click in the
    // same frame.
    const bool on = engine.reverb.enabled;
    // A display of 8 px or less is left out with its mouse area, while the macro label and the
    // knobs are still drawn.
    if (dispBottom - dispTop > 8.0f && dispWidth > 8.0f) {
        const ImVec2 dMin(dispLeft, dispTop);
        const ImVec2 dMax(dispLeft + dispWidth, dispBottom);
        DrawRoom(draw, dMin, dMax, engine.reverb.macro, on);
        ImGui::SetCursorScreenPos(dMin);
        ImGui::InvisibleButton("##rvspaceMx", ImVec2(dispWidth, dispBottom - dispTop));
        if (on && ImGui::IsItemActive()) {
            const float dx = ImGui::GetIO().MouseDelta.x;
            // The drag is relative: it passes on this frame's horizontal movement together with
            // the display's width, so a press without movement leaves the macro alone.
            EditLiveReverb(engine, [&](ReverbSettings& reverb) { DragSpaceMacro(reverb, dx, dispWidth); });
        }
        if (on && ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            const float macro = engine.reverb.macro;
            ShowTooltip("%s (%.0f%%)  \xE2\x80\x94  drag to adjust",
                        ReverbSpacePresets()[static_cast<size_t>(NearestSpacePreset(macro))].name,
                        static_cast<double>(macro * 100.0f));
        }
    }
    char label[48];
    ReverbMacroLabel(engine.reverb, label, sizeof(label));
    CentredText(draw, dispLeft + dispWidth * 0.5f, dispBottom + 4.0f, on ? pal.text : pal.textFaint, label);

    const auto& knobs = ReverbKnobs();
    for (size_t k = 0; k < knobs.size(); ++k) {
        // Knob k takes the k-th position of the geometry, so the knob list and the knobX and knobY
        // arrays must agree in order and length.
        DrawKnob(draw, knobs[k], ImVec2(p.x + geo.knobX[k], p.y + geo.knobY[k]), geo.knobRadius, engine);
    }
    draw->PopClipRect();
}

}  // namespace

// Runs once per frame. The meters are updated, the geometry is computed relative to the panel's
// corner and shifted to the screen, then the strips and the reverb section are drawn from it. The
// passed draw list goes unused because the panel paints into its own child window's list, which
// clips to the panel.
void DrawMixerTab(ImDrawList* /*draw*/, const UILayout& layout) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    const Palette& pal = GetPalette();
    const float W = layout.sidePanelWidth;
    const float H = layout.videoHeight;
    if (W <= 0.0f || H <= 0.0f) return;

    // Done before the strips are built, so they show this frame's levels. It also stands before
    // BeginChild, so the meters keep advancing when the child window is not visible.
    UpdateMixerMeters(engine, ImGui::GetIO().DeltaTime);

    ImGui::SetCursorPos(ImVec2(layout.videoWidth, layout.titleBarHeight));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoBackground;
    if (ImGui::BeginChild("##mixer_panel", ImVec2(W, H), false, flags)) {
        // The font must be pushed before ComputeMixerGeometry, which lays the panel out from the
        // current font size.
        if (app.fontSmall) ImGui::PushFont(app.fontSmall);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImVec2 p = ImGui::GetWindowPos();
        draw->AddRectFilled(p, ImVec2(p.x + W, p.y + H), pal.panelBg);
        DrawHeader(draw, p, engine);

        const MixerGeometry geo = ComputeMixerGeometry(W, H, ImGui::GetFontSize());
        StripGeometry g;
        g.w = geo.stripWidth;
        g.boxTop = p.y + geo.boxTop;
        g.boxBottom = p.y + geo.boxBottom;
        g.travelTop = p.y + geo.travelTop;
        g.travelBottom = p.y + geo.travelBottom;
        g.travelLength = geo.travelBottom - geo.travelTop;
        g.trackTop = p.y + geo.trackTop;
        g.trackBottom = p.y + geo.trackBottom;

        // The strip descriptions are rebuilt on each frame, so loading or closing a video takes
        // effect at once.
        const auto strips = BuildMixerStrips(engine, GetVideoPlayer().loaded != 0);
        for (int32_t i = 0; i < kMixerStripCount; ++i) {
            g.x = p.x + geo.stripX[static_cast<size_t>(i)];
            if (i == kStripMaster) {
                // The line runs 4.5 px left of the master strip, in the gap that separates it from
                // the others.
                const float sx = g.x - 4.5f;
                draw->AddLine(ImVec2(sx, g.boxTop + 4.0f), ImVec2(sx, g.boxBottom - 4.0f), pal.border);
            }
            DrawStrip(draw, g, i, strips[static_cast<size_t>(i)], app, engine);
        }
        DrawReverbSection(draw, p, geo, engine);
        if (app.fontSmall) ImGui::PopFont();
    }
    // ImGui requires EndChild after each BeginChild, even one that returned false, so it stands
    // outside the if.
    ImGui::EndChild();
}
