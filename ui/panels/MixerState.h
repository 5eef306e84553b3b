#pragma once
// The Mixer tab's rules without the drawing: the five strips and what each edits, the fader's mapping
// between gain and position, the meters' ballistics, the placement control, the reverb's space macro
// and its six knobs. The tab (MixerTab.cpp) draws with these; tests reach them without a window.
//
// Threads: user interface only. Gains, mutes, solos and the placement copies are engine atomics the
// audio thread reads once per buffer. The reverb settings (sends and macro included) are plain fields
// the audio thread copies under the engine mutex at the start of every mix, so every write of them here
// goes through EditLiveReverb, which holds that mutex: the mix never sees half a change.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "audio/AudioEngine.h"
#include "audio/Reverb.h"

struct AppState;
struct VideoPlayer;

// Strip indices in drawing order, left to right.
inline constexpr int32_t kStripFxA = 0;
inline constexpr int32_t kStripFxB = 1;
inline constexpr int32_t kStripBG = 2;
inline constexpr int32_t kStripRef = 3;
inline constexpr int32_t kStripMaster = 4;
inline constexpr int32_t kMixerStripCount = 5;

// Group codes of the strips that are not track groups.
inline constexpr int32_t kStripCodeRef = -1;
inline constexpr int32_t kStripCodeMaster = -2;

// One strip as the tab draws it this frame.
struct MixerStrip {
    const char* name = "";
    int32_t group = 0;                       // 0..2 a track group, -1 reference audio, -2 master
    std::atomic<float>* gain = nullptr;      // the gain it edits
    float maxGain = 1.0f;
    std::array<float, 4> meter = {};         // smoothed left, smoothed right, held left, held right
    bool hasSend = false;
    int32_t sendIndex = -1;                  // index into ReverbSettings::sends (BG 0, FX A 1, FX B 2)
    bool enabled = true;
    std::atomic<bool>* mute = nullptr;
    std::atomic<bool>* solo = nullptr;       // none for Ref and Master
};

// The strips FX A, FX B, BG, Ref and Master over `engine`; Ref is enabled only while a video is loaded.
// Meter values come from the engine's meter display (Ref has none).
std::array<MixerStrip, kMixerStripCount> BuildMixerStrips(AudioEngine& engine, bool videoLoaded);

// ---- Geometry ----

// Where the tab puts things, in points from the panel's top-left corner, for a panel W × H and a font
// size F. The strips take 58 % of W - 32, the reverb section the rest.
struct MixerGeometry {
    float stripWidth = 0.0f;
    std::array<float, kMixerStripCount> stripX = {};
    float boxTop = 0.0f;
    float boxBottom = 0.0f;
    float travelTop = 0.0f;     // fader travel
    float travelBottom = 0.0f;
    float trackTop = 0.0f;      // fader track (and meter)
    float trackBottom = 0.0f;
    float muteRowY = 0.0f;      // mute and solo buttons, 16 high
    float sendLabelY = 0.0f;    // send or placement label; its bar 2 points below one line
    float reverbLeft = 0.0f;    // REVERB section
    float reverbRight = 0.0f;
    float displayLeft = 0.0f;   // the room display
    float displayTop = 0.0f;
    float displayWidth = 0.0f;
    float displayBottom = 0.0f;
    float knobRadius = 0.0f;
    std::array<float, 6> knobX = {};  // knob centres
    std::array<float, 6> knobY = {};
};
MixerGeometry ComputeMixerGeometry(float W, float H, float F);

// ---- Fader ----

// What the fader mapping of one strip needs.
struct MixerFaderContext {
    float maxDb = 0.0f;     // 20 log10 of the strip's maximum gain
    float unity = 1.0f;     // position of 0 dB: 0.8 with headroom above 0.5 dB, else 1
    float span = 0.0f;      // 1 - unity
    float floorDb = -60.0f;
};
MixerFaderContext MakeMixerFaderContext(float maxGain);

// Fader position 0..1 of a level in dB.
float MixerFaderLevel(const MixerFaderContext& context, float db);
// Position of a linear gain: 0 below 0.001, else MixerFaderLevel of its dB.
float MixerFaderPositionOfGain(const MixerFaderContext& context, float gain);
// Gain at a position: 0 at 0.001 or below, else 10^(dB/20) of the position's level.
float MixerFaderGainAt(const MixerFaderContext& context, float position);
// The text under a fader: "-inf" at gain 0.001 or below or -59 dB or below, else "%.1f" of the dB.
void MixerValueText(float gain, char* out, size_t outSize);

// Scale marks of the fader, top to bottom; a strip draws the ones not above its maxDb + 0.1.
struct MixerScaleMark {
    float db;
    const char* label;
};
const std::array<MixerScaleMark, 8>& MixerScaleMarks();
bool MixerScaleMarkShown(const MixerFaderContext& context, const MixerScaleMark& mark);

// Fader drag state kept across frames: the strip whose drag is suppressed after a double-click, and
// each strip's grab offset (mouse y - cap centre y when its drag began).
struct MixerFaderDrag {
    int32_t suppressedStrip = -1;
    std::array<float, kMixerStripCount> grabOffset = {};
};

// ---- Meters ----

// One frame of a meter: smoothing toward the levels (attack 15 ms, release 280 ms) and the held peaks
// (1.5 s hold on the shared timer, then a fall of 3 × dt × peak per frame).
void StepMixerMeter(MixerMeterDisplay& meter, float levelL, float levelR, float dt);
// Every frame before drawing: the master and the three groups from the engine's peaks while it plays,
// toward silence while it does not.
void UpdateMixerMeters(AudioEngine& engine, float dt);
// Meter height 0..1 of a linear value: -48 dB to 0 dB; 0 below 0.004.
float MixerMeterNorm(float value);

// ---- Placement ----

inline constexpr int32_t kPlacementDirect = 0;
inline constexpr int32_t kPlacementSpread = 1;
inline constexpr int32_t kPlacementDiffuse = 2;
int32_t PlacementMode(float amount, bool enhanced);
const char* PlacementName(int32_t mode);       // "Direct", "Spread", "Diffuse"
const char* PlacementShortName(int32_t mode);  // "Dir", "Spr", "Dif"

// A click on the placement label: the next mode (Direct → Spread → Diffuse → Direct), the amount and
// the last amount as the label's rules say, copied to the engine, the project marked changed and the
// preferences saved.
void ClickPlacement(AppState& app, AudioEngine& engine);
// One frame of an amount drag at `value` = (mouse x - bar left) / bar width: below 0 Direct (the last
// amount stays), else min(value, 1), remembered as the last amount above 0.0001. Copied to the engine,
// the project marked changed. The caller saves the preferences when the drag ends.
void DragPlacementAmount(AppState& app, AudioEngine& engine, float value);

// ---- Reverb ----

// Applies `change` to the engine's reverb settings under the engine mutex.
template <typename Change>
void EditLiveReverb(AudioEngine& engine, Change&& change) {
    std::lock_guard<std::mutex> lock(engine.mutex);
    change(engine.reverb);
}

// The five rooms the space macro moves through (pre-delay in seconds).
struct ReverbSpacePreset {
    const char* name;
    float size;
    float decay;
    float damping;
    float preDelay;
    float diffusion;
    float modulation;
};
const std::array<ReverbSpacePreset, 5>& ReverbSpacePresets();
// The preset nearest to a macro value: int(macro × 4 + 0.5) clamped to 0..4.
int32_t NearestSpacePreset(float macro);
// Sets the macro and the six settings between the two presets around it.
void ApplySpaceMacro(ReverbSettings& settings, float macro);
// A horizontal drag of dx points over a display `width` points wide: twice the width sweeps the range.
// Movements of 0.5 points or less change nothing. Returns whether the macro moved.
bool DragSpaceMacro(ReverbSettings& settings, float dx, float width);
// The label under the room: "Off" while the reverb is off, else "<preset>  <macro %>%".
void ReverbMacroLabel(const ReverbSettings& settings, char* out, size_t outSize);

// The six knobs, two rows of three.
struct ReverbKnob {
    const char* label;
    const char* id;
    float ReverbSettings::*field;
    float min;
    float max;
    float resetValue;  // double-click
    bool milliseconds;  // shown and told in ms (pre-delay)
};
const std::array<ReverbKnob, 6>& ReverbKnobs();
float ReverbKnobNorm(const ReverbKnob& knob, float value);
// One frame of a knob drag by (dx, dy): with more than 0.2 points of movement either way, the value
// moves by -dy × 0.004 of its range (dragging up raises; 250 points sweep it). Returns the new value.
float DragReverbKnob(const ReverbKnob& knob, float value, float dx, float dy);
// The knob's tooltip: "Pre-Delay: %.0f ms" or "<label>: %.2f".
void ReverbKnobTooltip(const ReverbKnob& knob, float value, char* out, size_t outSize);
