/*
 * Computes what a five-strip mixer with a reverb section shows and applies its edits, keeping no
 * state of its own beyond constant tables. Strip pointers lead straight to the engine's atomics,
 * and gains pass through a decibel mapping in both directions. Engine peaks are smoothed into
 * `engine.meterDisplay`, which BuildMixerStrips then copies, so UpdateMixerMeters has to run first
 * in a frame. Placement is held in AppState and copied to the engine after each change. The reverb
 * functions edit the ReverbSettings they are given; for the live settings that must happen inside
 * EditLiveReverb.
 */
#include "ui/panels/MixerState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/AppState.h"
#include "model/Prefs.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"

namespace {

// Equals -60 dB, the default `floorDb` of the fader context; the two must stay in step or the
// fader jumps at its lower end.
constexpr float kMinGain = 0.001f;
constexpr float kDirectAmount = 0.0001f;

// Needs a gain above 0, since log10 of 0 is minus infinity; callers test against kMinGain first or
// pass a strip's fixed maximum.
float GainDb(float gain) { return 20.0f * std::log10(gain); }

// The audio side sees only these engine copies, so a change of either AppState field has no effect
// on the sound until this runs.
void PublishPlacement(const AppState& app, AudioEngine& engine) {
    engine.spatialAmount.store(app.spatialAmount);
    engine.spatialEnhanced.store(app.spatialEnhanced);
}

}  // namespace

// The gain, mute and solo pointers stay valid only as long as `engine`, while the meter values are
// a snapshot taken at this call.
std::array<MixerStrip, kMixerStripCount> BuildMixerStrips(AudioEngine& engine, bool videoLoaded) {
    std::array<MixerStrip, kMixerStripCount> strips;
    const char* groupNames[3] = {"BG", "FX A", "FX B"};
    // Strips are drawn FX A, FX B, BG but the engine's group arrays start with BG, so strip 0
    // reads group 1 and strip 2 reads group 0.
    const int32_t groupOfStrip[3] = {1, 2, 0};
    for (int32_t s = 0; s < 3; ++s) {
        const int32_t g = groupOfStrip[s];
        const size_t gi = static_cast<size_t>(g);
        MixerStrip& strip = strips[static_cast<size_t>(s)];
        strip.name = groupNames[g];
        strip.group = g;
        strip.gain = &engine.groupGain[gi];
        strip.maxGain = 2.0f;
        const MixerMeterDisplay& m = engine.meterDisplay[gi];
        strip.meter = {m.levelL, m.levelR, m.holdL, m.holdR};
        strip.hasSend = true;
        strip.sendIndex = g;
        strip.mute = &engine.groupMute[gi];
        strip.solo = &engine.groupSolo[gi];
    }
    MixerStrip& ref = strips[kStripRef];
    ref.name = "Ref";
    ref.group = kStripCodeRef;
    ref.gain = &engine.refGain;
    ref.maxGain = 1.0f;
    ref.enabled = videoLoaded;
    ref.mute = &engine.refMuted;
    MixerStrip& master = strips[kStripMaster];
    master.name = "Master";
    master.group = kStripCodeMaster;
    master.gain = &engine.masterGain;
    master.maxGain = 1.5f;
    const MixerMeterDisplay& m = engine.meterDisplay[kMeterMaster];
    master.meter = {m.levelL, m.levelR, m.holdL, m.holdR};
    master.mute = &engine.masterMuted;
    return strips;
}

// ---- Geometry ----

MixerGeometry ComputeMixerGeometry(float W, float H, float F) {
    MixerGeometry g;
    // The 18 is the space between strips: four gaps of 3 plus the extra 6 before Master. With W =
    // 1032 the strips share 580 - 18 = 562, or 112.4 each.
    g.stripWidth = std::max((0.58f * (W - 32.0f) - 18.0f) / 5.0f, 8.0f);
    for (int32_t i = 0; i < kMixerStripCount; ++i) {
        g.stripX[static_cast<size_t>(i)] =
            16.0f + static_cast<float>(i) * (g.stripWidth + 3.0f) + (i == kStripMaster ? 6.0f : 0.0f);
    }
    g.boxTop = 28.0f;
    g.boxBottom = H - 16.0f;
    g.travelTop = g.boxTop + 26.0f;
    // Keeps at least 30 points of travel on a short panel, which leaves a track of 2 points after
    // the 14-point inset at both ends.
    g.travelBottom = std::max(g.travelTop + 30.0f, g.boxBottom - 64.0f);
    g.trackTop = g.travelTop + 14.0f;
    g.trackBottom = std::max(g.trackTop + 1.0f, g.travelBottom - 14.0f);
    g.muteRowY = g.travelBottom + 16.0f;
    g.sendLabelY = g.travelBottom + 36.0f;
    g.reverbLeft = g.stripX[kStripMaster] + g.stripWidth + 8.0f;
    // Works out to W - 16, the same margin as on the left, unless the strip width was raised to
    // its minimum of 8.
    g.reverbRight = g.reverbLeft + 0.42f * (W - 32.0f) - 8.0f;
    g.displayLeft = g.reverbLeft + 6.0f;
    g.displayWidth = g.reverbRight - g.reverbLeft - 12.0f;
    // Each of three columns is a third of the display wide, so this limit leaves 4 points between
    // neighbouring knobs. A width of 102 just reaches the full radius of 15.
    g.knobRadius = std::max(4.0f, std::min(15.0f, (g.displayWidth - 12.0f) / 6.0f));
    const float rowStep = 2.0f * g.knobRadius + 4.0f + F + 12.0f;
    g.displayTop = g.boxTop + F + 10.0f;
    // Laid out from the bottom up: two knob rows and one line of text are reserved first, and the
    // room display gets what remains.
    g.displayBottom = g.boxBottom - 2.0f * rowStep - (F + 8.0f);
    const float firstRow = g.displayBottom + F + 8.0f + g.knobRadius + 4.0f;
    for (size_t k = 0; k < 6; ++k) {
        g.knobX[k] = g.displayLeft + g.displayWidth / 6.0f + static_cast<float>(k % 3) * g.displayWidth / 3.0f;
        g.knobY[k] = firstRow + static_cast<float>(k / 3) * rowStep;
    }
    return g;
}

// ---- Fader ----

MixerFaderContext MakeMixerFaderContext(float maxGain) {
    MixerFaderContext context;
    context.maxDb = GainDb(maxGain);
    // A maximum of 2.0 is about 6.02 dB and puts 0 dB at 0.8; a maximum of 1.0 is 0 dB, so unity
    // is the top and the span is 0.
    context.unity = context.maxDb > 0.5f ? 0.8f : 1.0f;
    context.span = 1.0f - context.unity;
    return context;
}

// Two straight lines in dB that meet at unity. With a maximum gain of 2.0, -6 dB gives (1 - 0.1) ×
// 0.8 = 0.72. Without headroom a positive level takes the lower line and is clamped to the top,
// which also avoids dividing by a `maxDb` of 0.
float MixerFaderLevel(const MixerFaderContext& context, float db) {
    if (db >= 0.0f && context.maxDb > 0.5f) {
        return context.unity + std::clamp(db / context.maxDb, 0.0f, 1.0f) * context.span;
    }
    return std::clamp((1.0f - db / context.floorDb) * context.unity, 0.0f, context.unity);
}

float MixerFaderPositionOfGain(const MixerFaderContext& context, float gain) {
    // Written as a negated comparison so that NaN also ends at 0.
    if (!(gain >= kMinGain)) return 0.0f;
    return MixerFaderLevel(context, GainDb(gain));
}

// Inverse of MixerFaderLevel, for positions within 0..1; a larger one would give more than the
// maximum gain. With unity at 0.8, position 0.4 is -30 dB and 0.9 is about +3 dB. Testing `maxDb`
// first keeps a zero span out of the division.
float MixerFaderGainAt(const MixerFaderContext& context, float position) {
    if (position <= 0.001f) return 0.0f;
    float db;
    if (position < context.unity || context.maxDb <= 0.5f) {
        db = (position / context.unity - 1.0f) * -context.floorDb;
    } else {
        db = (position - context.unity) / context.span * context.maxDb;
    }
    return std::pow(10.0f, db / 20.0f);
}

void MixerValueText(float gain, char* out, size_t outSize) {
    // The gain test comes first so the logarithm never sees 0 or a negative gain.
    if (gain <= kMinGain || GainDb(gain) <= -59.0f) {
        std::snprintf(out, outSize, "-inf");
    } else {
        std::snprintf(out, outSize, "%.1f", static_cast<double>(GainDb(gain)));
    }
}

const std::array<MixerScaleMark, 8>& MixerScaleMarks() {
    static const std::array<MixerScaleMark, 8> marks = {{{6.0f, "+6"},
                                                          {0.0f, "0"},
                                                          {-6.0f, "-6"},
                                                          {-12.0f, "-12"},
                                                          {-18.0f, "-18"},
                                                          {-24.0f, "-24"},
                                                          {-36.0f, "-36"},
                                                          {-48.0f, "-48"}}};
    return marks;
}

bool MixerScaleMarkShown(const MixerFaderContext& context, const MixerScaleMark& mark) {
    // Groups reach 6.02 dB and show all eight marks; Master at 3.52 dB and Ref at 0 dB start with
    // "0".
    return mark.db <= context.maxDb + 0.1f;
}

// ---- Meters ----

void StepMixerMeter(MixerMeterDisplay& meter, float levelL, float levelR, float dt) {
    // The exponential form makes the smoothing independent of frame rate: a step of 15 ms covers
    // about 63 % of the distance, whether taken at once or in parts.
    const float attack = 1.0f - std::exp(-dt / 0.015f);
    const float release = 1.0f - std::exp(-dt / 0.28f);
    meter.levelL += (levelL - meter.levelL) * (levelL > meter.levelL ? attack : release);
    meter.levelR += (levelR - meter.levelR) * (levelR > meter.levelR ? attack : release);
    // Left, then right, on the one timer of the strip.
    const auto hold = [&](float level, float& held) {
        // Compares the raw level, not the smoothed one, so a short peak is held even when the bar
        // never reaches it. A new peak on either channel restarts the timer for both.
        if (level > held) {
            held = level;
            meter.holdTime = 1.5f;
            return;
        }
        meter.holdTime -= dt;
        // At 60 frames per second the held value loses 5 % per frame; the limit at 0 matters once
        // `dt` exceeds a third of a second.
        if (meter.holdTime <= 0.0f) held = std::max(0.0f, held - 3.0f * dt * held);
    };
    hold(levelL, meter.holdL);
    hold(levelR, meter.holdR);
}

void UpdateMixerMeters(AudioEngine& engine, float dt) {
    const bool playing = engine.playing.load(std::memory_order_relaxed);
    for (size_t g = 0; g < 3; ++g) {
        // Feeding 0 while stopped lets the bars fall at the release rate instead of freezing at
        // the last peak.
        const float l = playing ? engine.groupPeakL[g].load(std::memory_order_relaxed) : 0.0f;
        const float r = playing ? engine.groupPeakR[g].load(std::memory_order_relaxed) : 0.0f;
        StepMixerMeter(engine.meterDisplay[g], l, r, dt);
    }
    const float l = playing ? engine.peakL.load(std::memory_order_relaxed) : 0.0f;
    const float r = playing ? engine.peakR.load(std::memory_order_relaxed) : 0.0f;
    StepMixerMeter(engine.meterDisplay[kMeterMaster], l, r, dt);
}

float MixerMeterNorm(float value) {
    // 0.004 is just above -48 dB, so the cut causes no visible jump, and it keeps 0 and NaN out of
    // the logarithm. A value of 0.1 is -20 dB and gives 28 / 48 = 0.58.
    if (!(value >= 0.004f)) return 0.0f;
    return std::clamp((20.0f * std::log10(value) + 48.0f) / 48.0f, 0.0f, 1.0f);
}

// ---- Placement ----

int32_t PlacementMode(float amount, bool enhanced) {
    // The amount decides first: with none, the mode is Direct whatever `enhanced` says.
    if (amount <= kDirectAmount) return kPlacementDirect;
    return enhanced ? kPlacementDiffuse : kPlacementSpread;
}

const char* PlacementName(int32_t mode) {
    static const char* names[3] = {"Direct", "Spread", "Diffuse"};
    return names[std::clamp(mode, 0, 2)];
}

const char* PlacementShortName(int32_t mode) {
    static const char* names[3] = {"Dir", "Spr", "Dif"};
    return names[std::clamp(mode, 0, 2)];
}

// The mode is derived from amount and flag, so a click changes those. From Diffuse at 0.6 the
// clicks give amount 0 with 0.6 remembered, then 0.6 with the flag off (Spread), then 0.6 with it
// on.
void ClickPlacement(AppState& app, AudioEngine& engine) {
    const int32_t next = (PlacementMode(app.spatialAmount, app.spatialEnhanced) + 1) % 3;
    if (next == kPlacementDirect) {
        if (app.spatialAmount > kDirectAmount) app.spatialAmountLast = app.spatialAmount;
        app.spatialAmount = 0.0f;
    } else {
        if (app.spatialAmount <= kDirectAmount) {
            // Nothing usable is remembered yet, so the full amount is used; otherwise the mode
            // would stay Direct.
            app.spatialAmount = app.spatialAmountLast > kDirectAmount ? app.spatialAmountLast : 1.0f;
        }
        app.spatialEnhanced = next == kPlacementDiffuse;
    }
    PublishPlacement(app, engine);
    app.projectDirty = true;
    SavePrefs();
}

// Leaves `spatialEnhanced` alone, so dragging up from Direct lands in Spread or Diffuse according
// to the flag.
void DragPlacementAmount(AppState& app, AudioEngine& engine, float value) {
    if (value < 0.0f) {
        app.spatialAmount = 0.0f;
    } else {
        app.spatialAmount = std::min(value, 1.0f);
        if (app.spatialAmount > kDirectAmount) app.spatialAmountLast = app.spatialAmount;
    }
    PublishPlacement(app, engine);
    app.projectDirty = true;
}

// ---- Reverb ----

const std::array<ReverbSpacePreset, 5>& ReverbSpacePresets() {
    // Rows sit at macro 0, 0.25, 0.5, 0.75 and 1. The factor 4 and the index limits in
    // NearestSpacePreset and ApplySpaceMacro depend on there being five.
    static const std::array<ReverbSpacePreset, 5> presets = {{
        {"Booth", 0.0f, 0.0f, 0.0f, 0.0f, 0.4f, 0.0f},
        {"Room", 0.4f, 0.1f, 0.4f, 0.01f, 0.7f, 0.25f},
        {"Warehouse", 0.6f, 0.35f, 0.2f, 0.015f, 0.7f, 0.3f},
        {"Cathedral", 0.75f, 0.65f, 0.45f, 0.026f, 0.8f, 0.5f},
        {"Sky", 1.0f, 1.0f, 0.08f, 0.06f, 0.9f, 0.8f},
    }};
    return presets;
}

int32_t NearestSpacePreset(float macro) {
    // The switch points lie halfway between rows: 0.37 gives 1 (Room), 0.38 gives 2 (Warehouse).
    return std::clamp(static_cast<int32_t>(macro * 4.0f + 0.5f), 0, 4);
}

// Overwrites all six knob values, so settings turned by hand are lost when the macro moves; sends
// and `enabled` stay. Macro 0.6 gives row 2 and fraction 0.4, so size is 0.6 × 0.6 + 0.75 × 0.4 =
// 0.66.
void ApplySpaceMacro(ReverbSettings& settings, float macro) {
    settings.macro = std::clamp(macro, 0.0f, 1.0f);
    // At macro 1 the product is 4; capping at 3 keeps row i + 1 inside the table, and the fraction
    // of 1 then selects the last row.
    const int32_t i = std::min(3, static_cast<int32_t>(settings.macro * 4.0f));
    const float f = settings.macro * 4.0f - static_cast<float>(i);
    const ReverbSpacePreset& a = ReverbSpacePresets()[static_cast<size_t>(i)];
    const ReverbSpacePreset& b = ReverbSpacePresets()[static_cast<size_t>(i + 1)];
    // Weighted so that both ends land exactly on a preset's values.
    const auto mix = [f](float x, float y) { return x * (1.0f - f) + y * f; };
    settings.size = mix(a.size, b.size);
    settings.decay = mix(a.decay, b.decay);
    settings.damping = mix(a.damping, b.damping);
    settings.preDelay = mix(a.preDelay, b.preDelay);
    settings.diffusion = mix(a.diffusion, b.diffusion);
    settings.modulation = mix(a.modulation, b.modulation);
}

bool DragSpaceMacro(ReverbSettings& settings, float dx, float width) {
    if (std::fabs(dx) <= 0.5f || !(width > 0.0f)) return false;
    // A drag of 20 points over a width of 200 adds 0.05; ApplySpaceMacro limits the sum to 0..1.
    ApplySpaceMacro(settings, settings.macro + dx / (2.0f * width));
    return true;
}

void ReverbMacroLabel(const ReverbSettings& settings, char* out, size_t outSize) {
    if (!settings.enabled) {
        std::snprintf(out, outSize, "Off");
        return;
    }
    std::snprintf(out, outSize, "%s  %.0f%%", ReverbSpacePresets()[static_cast<size_t>(NearestSpacePreset(settings.macro))].name,
                  static_cast<double>(settings.macro * 100.0f));
}

const std::array<ReverbKnob, 6>& ReverbKnobs() {
    // The member pointer lets one drag and drawing routine serve all six fields; ranges are in the
    // field's own unit, so the pre-delay runs from 0 to 0.2 seconds.
    static const std::array<ReverbKnob, 6> knobs = {{
        {"Size", "##kSize", &ReverbSettings::size, 0.0f, 1.0f, 0.5f, false},
        {"Decay", "##kDecay", &ReverbSettings::decay, 0.0f, 1.0f, 0.5f, false},
        {"Damp", "##kDamp", &ReverbSettings::damping, 0.0f, 1.0f, 0.5f, false},
        {"Pre-Dly", "##kPreDly", &ReverbSettings::preDelay, 0.0f, 0.2f, 0.015f, true},
        {"Density", "##kDiffuse", &ReverbSettings::diffusion, 0.0f, 1.0f, 0.5f, false},
        {"Mod", "##kMod", &ReverbSettings::modulation, 0.0f, 1.0f, 0.5f, false},
    }};
    return knobs;
}

float ReverbKnobNorm(const ReverbKnob& knob, float value) {
    return std::clamp((value - knob.min) / (knob.max - knob.min), 0.0f, 1.0f);
}

float DragReverbKnob(const ReverbKnob& knob, float value, float dx, float dy) {
    if (std::fabs(dx) <= 0.2f && std::fabs(dy) <= 0.2f) return value;
    const float before = ReverbKnobNorm(knob, value);
    // Only `dy` moves the value; `dx` merely counts toward the threshold. Dragging a pre-delay of
    // 0.05 s up by 25 points takes 0.25 to 0.35 of the range, or 0.07 s.
    const float norm = std::clamp(before - dy * 0.004f, 0.0f, 1.0f);
    // Returns the input itself at an end stop or on a purely horizontal move, so converting to the
    // range and back cannot shift it by rounding.
    if (norm == before) return value;
    return knob.min + norm * (knob.max - knob.min);
}

void ReverbKnobTooltip(const ReverbKnob& knob, float value, char* out, size_t outSize) {
    // The name is fixed here, so a second knob with `milliseconds` set would also be called
    // Pre-Delay.
    if (knob.milliseconds) {
        std::snprintf(out, outSize, "Pre-Delay: %.0f ms", static_cast<double>(value * 1000.0f));
    } else {
        std::snprintf(out, outSize, "%s: %.2f", knob.label, static_cast<double>(value));
    }
}
