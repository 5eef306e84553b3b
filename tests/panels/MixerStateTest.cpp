/*
 * Tests the logic behind the mixer panel: fader scale, strip table, meter ballistics, reference
 * gain, placement modes and reverb controls. The fader, norm, macro and knob tests feed plain
 * values to functions and compare results. The others go through the shared objects from
 * GetAudioEngine, GetAppState and GetVideoPlayer, so what one test leaves there is visible to the
 * next. Those tests therefore set the state they depend on first, and several put gains, peaks or
 * reverb settings back at the end. The placement clicks are also followed into the preferences
 * file on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "model/AppFolders.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "ui/panels/MixerState.h"

namespace {

// Reads the whole preferences file afresh on each call, so a test sees what has been written by
// that moment. The newline put in front lets a search for "\nkey=" match the first line of the
// file as well; an absent file gives just that newline.
std::string PrefsText() {
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    return "\n" + text.str();
}

// Returns a std::string so that EXPECT_EQ compares characters; two char pointers would be compared
// by address.
std::string ValueText(float gain) {
    char text[16];
    MixerValueText(gain, text, sizeof(text));
    return text;
}

}  // namespace

// Fader positions and gains of the three kinds of strip (groups 2.0, Ref 1.0, Master 1.5).
TEST(MixerFader, PositionsGainsAndTexts) {
    struct Case {
        float maxGain;
        float position;
        float gain;
        const char* text;
    };
    // Below unity the travel is linear in dB over 60 dB. On a group strip unity sits at 0.8, so
    // 0.4 is half of that stretch: -60 + 30 = -30 dB. Ref has no range above 0 dB, so its 60 dB
    // fill the full travel and -30 dB lies at 0.5.
    const Case cases[] = {
        {2.0f, 1.0f, 2.0f, "6.0"},       // top of a group: +6.02 dB
        {2.0f, 0.8f, 1.0f, "0.0"},       // unity
        {2.0f, 0.4f, std::pow(10.0f, -30.0f / 20.0f), "-30.0"},
        {2.0f, 0.0f, 0.0f, "-inf"},      // bottom: silence
        {1.0f, 1.0f, 1.0f, "0.0"},       // Ref: no headroom, 0 dB at the top
        {1.0f, 0.5f, std::pow(10.0f, -30.0f / 20.0f), "-30.0"},
        {1.5f, 1.0f, 1.5f, "3.5"},       // Master tops out at +3.52 dB
        {1.5f, 0.8f, 1.0f, "0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.maxGain << " position " << c.position);
        const MixerFaderContext context = MakeMixerFaderContext(c.maxGain);
        const float gain = MixerFaderGainAt(context, c.position);
        EXPECT_NEAR(gain, c.gain, 1e-4f);
        EXPECT_EQ(ValueText(gain), c.text);
        // A gain of 0 has no finite dB value, so the silent row is left out of the round trip back
        // to a position.
        if (c.gain > 0.0f) {
            EXPECT_NEAR(MixerFaderPositionOfGain(context, gain), c.position, 1e-5f);
        }
    }
    // The bottom of the travel snaps to true silence: on the 60 dB scale 0.001 would be about
    // -59.9 dB, a gain near 0.00101, yet exactly 0 is expected. In the other direction 0.0009 is
    // about -60.9 dB, below the scale, and lands on position 0.
    EXPECT_EQ(MixerFaderGainAt(MakeMixerFaderContext(2.0f), 0.001f), 0.0f);
    EXPECT_EQ(MixerFaderPositionOfGain(MakeMixerFaderContext(2.0f), 0.0009f), 0.0f);
    EXPECT_NEAR(MakeMixerFaderContext(2.0f).maxDb, 6.02f, 0.01f);
    EXPECT_NEAR(MakeMixerFaderContext(1.5f).maxDb, 3.52f, 0.01f);
}

TEST(MixerFader, ValueTextShowsMinusInfinityNearTheFloor) {
    // The text turns to "-inf" slightly above the -60 dB floor: -59.2 dB already reads as silence
    // while -58.4 dB still shows its number.
    EXPECT_EQ(ValueText(0.0011f), "-inf");  // -59.2 dB
    EXPECT_EQ(ValueText(0.001f), "-inf");
    EXPECT_EQ(ValueText(0.0012f), "-58.4");
}

TEST(MixerFader, ScaleMarksStopAtTheStripsHeadroom) {
    // Joins the labels that pass the filter, in table order and with a space after each, so one
    // string comparison checks both the selection and the order from the top down.
    const auto shown = [](float maxGain) {
        std::string labels;
        const MixerFaderContext context = MakeMixerFaderContext(maxGain);
        for (const MixerScaleMark& mark : MixerScaleMarks()) {
            if (MixerScaleMarkShown(context, mark)) labels += std::string(mark.label) + " ";
        }
        return labels;
    };
    EXPECT_EQ(shown(2.0f), "+6 0 -6 -12 -18 -24 -36 -48 ");
    EXPECT_EQ(shown(1.0f), "0 -6 -12 -18 -24 -36 -48 ");  // Ref: from "0" down
    EXPECT_EQ(shown(1.5f), "0 -6 -12 -18 -24 -36 -48 ");  // Master: no "+6"
    // Each mark sits where its level puts the fader.
    const MixerFaderContext group = MakeMixerFaderContext(2.0f);
    // With unity at 0.8, -12 dB uses up a fifth of the 60 dB stretch, so the mark sits at 0.8 ×
    // 0.8 = 0.64.
    EXPECT_NEAR(MixerFaderLevel(group, -12.0f), 0.8f * (1.0f - 12.0f / 60.0f), 1e-6f);
}

TEST(MixerStrips, FiveStripsEditTheEngine) {
    AudioEngine& engine = GetAudioEngine();
    const auto strips = BuildMixerStrips(engine, false);
    const char* names[5] = {"FX A", "FX B", "BG", "Ref", "Master"};
    // Strip order differs from the engine's group order: FX A, FX B and BG are groups 1, 2 and 0.
    // Ref and Master carry negative numbers, which must not be used to index the group arrays.
    const int32_t groups[5] = {1, 2, 0, -1, -2};
    // Addresses are compared, not values: a strip has to point at the engine's own atomic, so that
    // moving its fader changes the gain the engine holds.
    const std::atomic<float>* gains[5] = {&engine.groupGain[1], &engine.groupGain[2], &engine.groupGain[0],
                                          &engine.refGain, &engine.masterGain};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(strips[i].name, names[i]);
        EXPECT_EQ(strips[i].group, groups[i]);
        EXPECT_EQ(strips[i].gain, gains[i]);
        EXPECT_EQ(strips[i].hasSend, i < 3);
        EXPECT_EQ(strips[i].solo != nullptr, i < 3);
    }
    // The second argument of BuildMixerStrips decides whether the Ref strip is enabled.
    EXPECT_FALSE(strips[kStripRef].enabled);
    EXPECT_TRUE(BuildMixerStrips(engine, true)[kStripRef].enabled);
    // The send index follows the engine group, not the place of the strip: FX A is group 1 and BG
    // group 0.
    EXPECT_EQ(strips[kStripFxA].sendIndex, 1);
    EXPECT_EQ(strips[kStripBG].sendIndex, 0);
}

// Attack 15 ms, release 280 ms, a 1.5 s hold on one timer for both channels, then 3 × dt × peak a frame.
TEST(MixerMeters, Ballistics) {
    MixerMeterDisplay meter;
    // A step of exactly one attack time constant covers 1 - 1/e of the way, so the left level
    // reaches about 0.632 and the right about 0.316. The held peaks jump to the input at once.
    StepMixerMeter(meter, 1.0f, 0.5f, 0.015f);
    EXPECT_NEAR(meter.levelL, 1.0f - std::exp(-1.0f), 1e-5f);
    EXPECT_NEAR(meter.levelR, 0.5f * (1.0f - std::exp(-1.0f)), 1e-5f);
    EXPECT_FLOAT_EQ(meter.holdL, 1.0f);
    EXPECT_FLOAT_EQ(meter.holdR, 0.5f);
    EXPECT_FLOAT_EQ(meter.holdTime, 1.5f);
    const float before = meter.levelL;
    // One release time constant leaves 1/e of the level, here about 0.632 × 0.368 = 0.233.
    StepMixerMeter(meter, 0.0f, 0.0f, 0.28f);
    EXPECT_NEAR(meter.levelL, before * std::exp(-1.0f), 1e-5f);

    // Neither channel sets a new peak: the shared timer loses 2 dt a frame, so the hold lasts 0.75 s of
    // frames (45 at 60 Hz) before the peaks fall.
    MixerMeterDisplay held;
    const float dt = 1.0f / 60.0f;
    StepMixerMeter(held, 0.8f, 0.8f, dt);
    // After 44 silent frames the timer stands at 1.5 - 44 × 2/60 = 0.033 s, so both peaks must
    // still be at their full value.
    for (int frame = 0; frame < 44; ++frame) StepMixerMeter(held, 0.0f, 0.0f, dt);
    EXPECT_FLOAT_EQ(held.holdL, 0.8f);
    EXPECT_FLOAT_EQ(held.holdR, 0.8f);
    // Frame 45 brings the timer to about zero, where float rounding could leave a tiny rest. The
    // second step makes sure that the fall has begun before it is checked.
    StepMixerMeter(held, 0.0f, 0.0f, dt);
    StepMixerMeter(held, 0.0f, 0.0f, dt);
    EXPECT_LT(held.holdL, 0.8f);
    const float peak = held.holdR;
    StepMixerMeter(held, 0.0f, 0.0f, dt);
    // At 60 Hz one frame takes off 3/60, so the peak keeps 95% of its value.
    EXPECT_NEAR(held.holdR, peak - 3.0f * dt * peak, 1e-6f);
}

TEST(MixerMeters, FollowTheEnginesPeaksOnlyWhilePlaying) {
    AudioEngine& engine = GetAudioEngine();
    engine.meterDisplay = {};
    engine.peakL.store(0.9f);
    engine.groupPeakR[2].store(0.5f);
    engine.playing.store(false);
    // With playback stopped the stored peak of 0.9 must not reach the display.
    UpdateMixerMeters(engine, 0.1f);
    EXPECT_EQ(engine.meterDisplay[kMeterMaster].levelL, 0.0f);
    engine.playing.store(true);
    // A step of 0.1 s is more than six attack time constants, so the level ends within about 0.2%
    // of 0.9.
    UpdateMixerMeters(engine, 0.1f);
    engine.playing.store(false);
    EXPECT_GT(engine.meterDisplay[kMeterMaster].levelL, 0.8f);
    EXPECT_FLOAT_EQ(engine.meterDisplay[kMeterMaster].holdL, 0.9f);
    EXPECT_FLOAT_EQ(engine.meterDisplay[2].holdR, 0.5f);
    EXPECT_EQ(engine.meterDisplay[1].holdR, 0.0f);
    // The engine is shared between tests, so the peaks and the display go back to zero.
    engine.peakL.store(0.0f);
    engine.groupPeakR[2].store(0.0f);
    engine.meterDisplay = {};
}

TEST(MixerMeters, NormSpansMinus48To0Db) {
    // 0.0039 is about -48.2 dB, just under the scale. Both ends clamp, as 2.0 (+6 dB) further down
    // gives 1, and -24 dB falls in the middle.
    EXPECT_EQ(MixerMeterNorm(0.0039f), 0.0f);
    EXPECT_NEAR(MixerMeterNorm(1.0f), 1.0f, 1e-6f);
    EXPECT_NEAR(MixerMeterNorm(std::pow(10.0f, -24.0f / 20.0f)), 0.5f, 1e-5f);
    EXPECT_EQ(MixerMeterNorm(2.0f), 1.0f);
}

TEST(MixerReference, MutedReferenceStaysSilent) {
    AudioEngine& engine = GetAudioEngine();
    VideoPlayer& player = GetVideoPlayer();
    player.loaded = 0;
    // Starts from a gain that differs from refGain, so that a sync with no video loaded would show
    // up as 0.7.
    SetVideoRefAudioGain(player, 0.3f);
    engine.refGain.store(0.7f);
    SyncReferenceAudioGain(engine, player);
    EXPECT_EQ(VideoRefAudioGain(), 0.3f) << "no video: nothing to set";
    player.loaded = 1;
    engine.refMuted.store(true);
    SyncReferenceAudioGain(engine, player);
    EXPECT_EQ(VideoRefAudioGain(), 0.0f);
    // Moving the fader while muted must not let sound through; the new gain of 0.5 takes effect at
    // the first sync after the mute is lifted.
    engine.refGain.store(0.5f);
    SyncReferenceAudioGain(engine, player);
    EXPECT_EQ(VideoRefAudioGain(), 0.0f);
    engine.refMuted.store(false);
    SyncReferenceAudioGain(engine, player);
    EXPECT_EQ(VideoRefAudioGain(), 0.5f);
    player.loaded = 0;
    engine.refGain.store(1.0f);
}

// Clicks on the placement label from each starting point.
TEST(MixerPlacement, ClicksCycleTheModes) {
    struct Case {
        float amount;
        bool enhanced;
        float last;
        int32_t mode;  // after the click
        float amountAfter;
        float lastAfter;
    };
    // The mode follows from two values: an amount of 0 is Direct whatever the flag says, otherwise
    // the flag picks Diffuse over Spread. The last amount is overwritten on the click that goes to
    // Direct, which is why the second row still has 0 there after falling back to full.
    const Case cases[] = {
        {0.0f, false, 0.35f, kPlacementSpread, 0.35f, 0.35f},   // back to the last amount
        {0.0f, false, 0.0f, kPlacementSpread, 1.0f, 0.0f},      // no last amount: full
        {0.6f, false, 0.35f, kPlacementDiffuse, 0.6f, 0.35f},
        {0.6f, true, 0.35f, kPlacementDirect, 0.0f, 0.6f},      // Direct remembers the amount
        {0.0f, true, 0.2f, kPlacementSpread, 0.2f, 0.2f},       // Direct with the flag set still goes to Spread
    };
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.amount << " " << c.enhanced << " " << c.last);
        app.spatialAmount = c.amount;
        app.spatialEnhanced = c.enhanced;
        app.spatialAmountLast = c.last;
        // Cleared before each click, so the check below proves that this click marked the project
        // as changed.
        app.projectDirty = false;
        ClickPlacement(app, engine);
        EXPECT_EQ(PlacementMode(app.spatialAmount, app.spatialEnhanced), c.mode);
        EXPECT_FLOAT_EQ(app.spatialAmount, c.amountAfter);
        EXPECT_FLOAT_EQ(app.spatialAmountLast, c.lastAfter);
        EXPECT_FLOAT_EQ(engine.spatialAmount.load(), app.spatialAmount);
        EXPECT_EQ(engine.spatialEnhanced.load(), app.spatialEnhanced);
        EXPECT_TRUE(app.projectDirty);
        char line[64];
        // For 0.35 the line is "spatialAmount=0.3500". The newlines on both sides make the search
        // match a whole line, not part of a longer key or number.
        std::snprintf(line, sizeof(line), "\nspatialAmount=%.4f\n", static_cast<double>(c.amountAfter));
        EXPECT_NE(PrefsText().find(line), std::string::npos) << "saved at once";
    }
}

TEST(MixerPlacement, DraggingToTheLeftEndsInDirectKeepingTheLastAmount) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    app.spatialAmount = 0.8f;
    app.spatialEnhanced = false;
    app.spatialAmountLast = 0.8f;
    // The values are absolute amounts, not steps. Each positive one becomes the last amount, while
    // -0.2 clamps to 0 and leaves it alone, so 0.05 is what remains.
    for (float value : {0.6f, 0.3f, 0.05f, -0.2f}) DragPlacementAmount(app, engine, value);
    EXPECT_EQ(app.spatialAmount, 0.0f);
    EXPECT_EQ(PlacementMode(app.spatialAmount, app.spatialEnhanced), kPlacementDirect);
    EXPECT_FLOAT_EQ(app.spatialAmountLast, 0.05f);
    EXPECT_EQ(engine.spatialAmount.load(), 0.0f);
    // Clamps at the upper end too. The three clicks that follow go once round the cycle and must
    // return to this 1.0, not to the older 0.05.
    DragPlacementAmount(app, engine, 1.7f);
    EXPECT_EQ(app.spatialAmount, 1.0f);
    ClickPlacement(app, engine);  // Spread → Diffuse
    ClickPlacement(app, engine);  // → Direct
    ClickPlacement(app, engine);  // → Spread at the last amount
    EXPECT_FLOAT_EQ(app.spatialAmount, 1.0f);
}

TEST(MixerReverb, MacroLandsExactlyOnThePresets) {
    const auto& presets = ReverbSpacePresets();
    // Compares with EXPECT_EQ on purpose: at a preset's own macro position the blend must give its
    // stored values bit for bit, with no rounding left over.
    const auto expectPreset = [](const ReverbSettings& s, const ReverbSpacePreset& p) {
        EXPECT_EQ(s.size, p.size);
        EXPECT_EQ(s.decay, p.decay);
        EXPECT_EQ(s.damping, p.damping);
        EXPECT_EQ(s.preDelay, p.preDelay);
        EXPECT_EQ(s.diffusion, p.diffusion);
        EXPECT_EQ(s.modulation, p.modulation);
    };
    // The five presets are spaced a quarter apart along the macro, so preset i sits at i / 4.
    const struct {
        float macro;
        size_t preset;
    } exact[] = {{0.0f, 0}, {0.25f, 1}, {0.5f, 2}, {0.75f, 3}, {1.0f, 4}};
    for (const auto& c : exact) {
        SCOPED_TRACE(c.macro);
        ReverbSettings settings;
        ApplySpaceMacro(settings, c.macro);
        expectPreset(settings, presets[c.preset]);
    }
    EXPECT_STREQ(presets[2].name, "Warehouse");
    EXPECT_STREQ(presets[4].name, "Sky");
    ReverbSettings between;
    // 0.625 lies midway between 0.5 and 0.75, so each value is the mean of its two neighbours.
    ApplySpaceMacro(between, 0.625f);  // halfway from Warehouse to Cathedral
    EXPECT_FLOAT_EQ(between.size, 0.675f);
    EXPECT_FLOAT_EQ(between.preDelay, 0.0205f);
}

TEST(MixerReverb, MacroLabelAndDrag) {
    ReverbSettings settings;
    char label[48];
    // The label names the nearest preset: 0.6 × 4 = 2.4 rounds to 2, Warehouse, while 0.63 × 4 =
    // 2.52 rounds to 3, Cathedral. The change comes at 0.625.
    settings.macro = 0.6f;
    ReverbMacroLabel(settings, label, sizeof(label));
    EXPECT_STREQ(label, "Warehouse  60%");
    settings.macro = 0.63f;
    ReverbMacroLabel(settings, label, sizeof(label));
    EXPECT_STREQ(label, "Cathedral  63%");
    settings.enabled = false;
    ReverbMacroLabel(settings, label, sizeof(label));
    EXPECT_STREQ(label, "Off");

    settings.macro = 0.0f;
    // A movement of half a point is too small to count: the call returns false and leaves the
    // macro as it was.
    EXPECT_FALSE(DragSpaceMacro(settings, 0.5f, 100.0f));
    EXPECT_EQ(settings.macro, 0.0f);
    float dragged = 0.0f;
    // Each 10-point step on a display 100 wide adds 10 / 200 = 0.05, so 20 steps cover the range.
    // Summing the accepted steps to 200 shows that none was refused.
    for (int i = 0; i < 20; ++i) dragged += DragSpaceMacro(settings, 10.0f, 100.0f) ? 10.0f : 0.0f;
    EXPECT_EQ(dragged, 200.0f);
    EXPECT_FLOAT_EQ(settings.macro, 1.0f) << "twice the display's width sweeps the range";
    EXPECT_EQ(settings.size, 1.0f);
    // Dragging back 50 points takes off 50 / 200 = 0.25.
    DragSpaceMacro(settings, -50.0f, 100.0f);
    EXPECT_FLOAT_EQ(settings.macro, 0.75f);
}

TEST(MixerReverb, KnobsMoveVerticallyOnly) {
    for (const ReverbKnob& knob : ReverbKnobs()) {
        SCOPED_TRACE(knob.label);
        // Starts away from both ends, so an unwanted change in either direction would not be
        // hidden by clamping.
        const float start = knob.min + 0.3f * (knob.max - knob.min);
        EXPECT_EQ(DragReverbKnob(knob, start, 40.0f, 0.0f), start) << "horizontal only";
        float value = knob.min;
        // Screen y grows downwards, so negative steps raise the value: 25 × 10 = 250 points is the
        // full range of any knob. The 125 points down that follow bring it back to the middle.
        for (int i = 0; i < 25; ++i) value = DragReverbKnob(knob, value, 0.0f, -10.0f);
        EXPECT_NEAR(value, knob.max, 1e-5f) << "250 points up sweep the range";
        value = DragReverbKnob(knob, value, 0.0f, 125.0f);
        EXPECT_NEAR(ReverbKnobNorm(knob, value), 0.5f, 1e-5f);
        EXPECT_EQ(DragReverbKnob(knob, value, 0.1f, 0.1f), value) << "under 0.2 points";
    }
    // The checks below address knobs by position, so reordering the table breaks them even if the
    // knobs themselves stay the same.
    const auto& knobs = ReverbKnobs();
    EXPECT_EQ(knobs[2].resetValue, 0.5f);  // Damp
    EXPECT_EQ(knobs[4].resetValue, 0.5f);  // Density
    EXPECT_EQ(knobs[3].resetValue, 0.015f);
    char tip[48];
    // Pre-delay is stored in seconds and shown in whole milliseconds, 0.026 as 26 ms; Size is
    // shown as a plain number with two decimals.
    ReverbKnobTooltip(knobs[3], 0.026f, tip, sizeof(tip));
    EXPECT_STREQ(tip, "Pre-Delay: 26 ms");
    ReverbKnobTooltip(knobs[0], 0.4f, tip, sizeof(tip));
    EXPECT_STREQ(tip, "Size: 0.40");
}

// The audio thread copies the reverb settings under the engine mutex; the tab writes them under it too.
TEST(MixerReverb, LiveEditsHoldTheEngineMutex) {
    AudioEngine& engine = GetAudioEngine();
    bool heldDuringEdit = false;
    EditLiveReverb(engine, [&](ReverbSettings& reverb) {
        // The attempt is made from a second thread because a std::mutex must not be try-locked by
        // the thread that already owns it, and a recursive one would let its owner in. A lock
        // gained here is released on the same thread.
        std::thread audio([&] {
            heldDuringEdit = !engine.mutex.try_lock();
            if (!heldDuringEdit) engine.mutex.unlock();
        });
        // Joining inside the edit keeps the attempt within the time the lock should be held, and
        // makes the result visible to this thread before it is read.
        audio.join();
        reverb.sends[1] = 0.45f;
    });
    EXPECT_TRUE(heldDuringEdit);
    EXPECT_EQ(engine.reverb.sends[1], 0.45f);
    // Shows that the lock was released after the edit. ASSERT stops the test on failure, so the
    // unlock below never runs on a mutex this thread does not own.
    ASSERT_TRUE(engine.mutex.try_lock());
    engine.mutex.unlock();
    engine.reverb = ReverbSettings{};
}
