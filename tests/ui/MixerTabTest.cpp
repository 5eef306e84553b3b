/*
 * Checks the Mixer tab by moving a simulated mouse over it and reading back the audio engine, the
 * app state, the video's gain and the saved preferences. The fixture draws the tab in headless
 * frames, and its helpers turn strips, gains and fader positions into screen points using the
 * computed mixer geometry. Mouse changes are followed by a frame, because the tab reacts while it
 * is drawn. The engine, app state and player outlive a test, so the fixture sets the fields used
 * here to known values before and after it.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "model/AppFolders.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "support/ImGuiHarness.h"
#include "ui/panels/MixerState.h"
#include "ui/panels/MixerTab.h"

namespace {

// The newline put in front lets a search for "\nkey=value\n" match a whole line even when the key
// is on the file's first line. If the file can't be opened, the result is just that newline, so
// searches for a key fail rather than the read.
std::string PrefsText() {
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    return "\n" + text.str();
}

// The Mixer tab drawn by headless frames in a window that stands for the main window, at the place and
// size the main window's layout gives the side panel. The toolkit floors pointer positions to whole
// points; a 1280 × 1050 display puts the fader travel (54 to 319, 265 long) and its 0.8 point (107) on
// whole points, so a drag lands exactly where a designer's would.
class MixerTab : public ::testing::Test {
protected:
    // The display size must equal the one given to ComputeUILayout in SetUp, or the points
    // computed from the layout would miss the controls drawn.
    MixerTab() : ui_(ImVec2(1280.0f, 1050.0f)) {}
    void SetUp() override {
        UILayoutInputs in;
        in.displayWidth = 1280.0f;
        in.displayHeight = 1050.0f;
        in.fontSize = 13.0f;
        layout_ = ComputeUILayout(in);
        origin_ = ImVec2(layout_.videoWidth, layout_.titleBarHeight);
        Reset();
        // One frame has to run before the geometry is computed: ImGui sets the current font size
        // when a frame begins, and ComputeMixerGeometry takes that size.
        ui_.Frame(draw_);
        geo_ = ComputeMixerGeometry(layout_.sidePanelWidth, layout_.videoHeight, ImGui::GetFontSize());
    }
    void TearDown() override { Reset(); }
    static void Reset() {
        AudioEngine& engine = GetAudioEngine();
        engine.masterGain.store(1.0f);
        engine.refGain.store(1.0f);
        for (size_t g = 0; g < 3; ++g) {
            engine.groupGain[g].store(1.0f);
            engine.groupMute[g].store(false);
            engine.groupSolo[g].store(false);
            engine.groupPeakL[g].store(0.0f);
            engine.groupPeakR[g].store(0.0f);
        }
        engine.refMuted.store(false);
        engine.masterMuted.store(false);
        engine.playing.store(false);
        engine.peakL.store(0.0f);
        engine.peakR.store(0.0f);
        // The meter levels are smoothed from frame to frame, so values left by an earlier test
        // would shift the first step that the meter test computes from zero.
        engine.meterDisplay = {};
        engine.reverb = ReverbSettings{};
        engine.deconflictionOffRequested.store(false);
        AppState& app = GetAppState();
        app.spatialAmount = 0.0f;
        app.spatialEnhanced = false;
        app.spatialAmountLast = 0.9f;
        // With no video loaded the Ref strip ignores the mouse; tests that move it set loaded to 1
        // themselves.
        VideoPlayer& player = GetVideoPlayer();
        player.loaded = 0;
        // The gain that VideoRefAudioGain() reports is stored apart from engine.refGain (muting
        // sets it to 0 while refGain stays), so it needs its own reset.
        SetVideoRefAudioGain(player, 1.0f);
    }

    void Draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        // ImGui reads the window padding in Begin, so it is pushed before that call. Pushes and
        // pops must balance within the frame.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        DrawMixerTab(ImGui::GetWindowDrawList(), layout_);
        ImGui::End();
        ImGui::PopStyleVar();
    }

    // Screen point of a panel point.
    ImVec2 At(float x, float y) const { return ImVec2(origin_.x + x, origin_.y + y); }
    float StripCentre(int32_t strip) const { return geo_.stripX[static_cast<size_t>(strip)] + geo_.stripWidth * 0.5f; }
    // The fader's y for a position 0..1 (panel coordinates).
    float FaderY(float position) const {
        return geo_.travelBottom - position * (geo_.travelBottom - geo_.travelTop);
    }
    float CapY(int32_t strip, float gain) const {
        // A strip's maximum gain decides where a gain sits on its track: gain 1.0 is at position
        // 0.8 on a group strip, whose top is 2.0, but at the very top on Ref. The strip's own
        // maxGain is therefore looked up first.
        const MixerStrip s = BuildMixerStrips(GetAudioEngine(), true)[static_cast<size_t>(strip)];
        const float y = FaderY(MixerFaderPositionOfGain(MakeMixerFaderContext(s.maxGain), gain));
        // Keeps the press point on the track when a gain maps to a position beyond its ends.
        return std::clamp(y, geo_.trackTop, geo_.trackBottom);
    }

    // Presses at `from`, moves to each point in turn (one frame each) and releases at the last.
    void Drag(ImVec2 from, std::initializer_list<ImVec2> path) {
        // The pointer rests at the start for one frame before the button goes down, so ImGui
        // already knows what is hovered when the press arrives.
        ui_.MoveMouse(from);
        ui_.Frame(draw_);
        ui_.SetMouseButton(0, true);
        ui_.Frame(draw_);
        for (const ImVec2& p : path) {
            ui_.MoveMouse(p);
            ui_.Frame(draw_);
        }
        ui_.SetMouseButton(0, false);
        ui_.Frame(draw_);
    }
    // Grabs a strip's fader cap and drags it to a fader position.
    void DragFaderTo(int32_t strip, float gainNow, float position) {
        const float x = StripCentre(strip);
        // gainNow must be the gain the strip holds now, or the press misses the cap. Positions
        // outside 0..1 are allowed and aim past the travel: 1.2 gives y = 319 - 318 = 1 and -0.2
        // gives y = 372, which tests that the fader stops at its ends.
        Drag(At(x, CapY(strip, gainNow)), {At(x, FaderY(position) - 1.0f), At(x, FaderY(position))});
    }

    ImGuiHarness ui_;
    UILayout layout_;
    ImVec2 origin_;
    // Filled at the end of SetUp, after the first frame; the point helpers below At() depend on
    // it, while drawing needs just layout_.
    MixerGeometry geo_;
    ImGuiHarness::DrawFn draw_ = [this] { Draw(); };
};

}  // namespace

// Strip kStripFxA drives groupGain[1]. The later drags pass the live gain, so they grab the cap
// where the previous drag left it. A gain of 2.0 is 20 · log10(2) = 6.02 dB.
TEST_F(MixerTab, GroupFaderSpansSilenceToPlusSixDb) {
    AudioEngine& engine = GetAudioEngine();
    DragFaderTo(kStripFxA, 1.0f, 1.0f);
    EXPECT_NEAR(engine.groupGain[1].load(), 2.0f, 1e-4f) << "top: +6.02 dB";
    DragFaderTo(kStripFxA, engine.groupGain[1].load(), 0.8f);
    EXPECT_NEAR(engine.groupGain[1].load(), 1.0f, 1e-4f) << "unity at 0.8";
    DragFaderTo(kStripFxA, engine.groupGain[1].load(), -0.2f);
    // Compared exactly, since the bottom must be true zero and not merely a very small gain; the
    // "-inf" text below goes with it.
    EXPECT_EQ(engine.groupGain[1].load(), 0.0f) << "bottom: silence";
    char text[16];
    MixerValueText(engine.groupGain[1].load(), text, sizeof(text));
    EXPECT_STREQ(text, "-inf");
    EXPECT_EQ(engine.groupGain[2].load(), 1.0f) << "other strips untouched";
}

TEST_F(MixerTab, RefHasNoHeadroomAndMasterTopsOutAtOneAndAHalf) {
    AudioEngine& engine = GetAudioEngine();
    engine.refGain.store(0.5f);
    DragFaderTo(kStripRef, 0.5f, 1.0f);
    EXPECT_EQ(engine.refGain.load(), 0.5f) << "no video: the Ref strip does not react";
    GetVideoPlayer().loaded = 1;
    DragFaderTo(kStripRef, 0.5f, 1.0f);
    EXPECT_NEAR(engine.refGain.load(), 1.0f, 1e-5f);
    EXPECT_NEAR(VideoRefAudioGain(), engine.refGain.load(), 1e-6f);
    DragFaderTo(kStripRef, 1.0f, 0.5f);
    // Position 0.5 lies at y = 319 - 132.5 = 186.5, which the toolkit floors to 186. The fader
    // thus ends at 133 / 265 = 0.502, slightly above the middle, and the tolerance of 0.25 dB
    // covers the difference.
    EXPECT_NEAR(20.0f * std::log10(engine.refGain.load()), -30.0f, 0.25f);  // 0.5 is half a point
    // Aims above the travel, so the gain must stop at the master's own maximum of 1.5 and not at
    // the groups' 2.0.
    DragFaderTo(kStripMaster, 1.0f, 1.2f);
    EXPECT_NEAR(engine.masterGain.load(), 1.5f, 1e-4f);
}

TEST_F(MixerTab, DoubleClickSetsUnityAndHoldsItUntilRelease) {
    AudioEngine& engine = GetAudioEngine();
    // Starts away from unity so that the jump to 1.0 can be seen.
    engine.groupGain[0].store(0.25f);
    const float x = StripCentre(kStripBG);
    const ImVec2 cap = At(x, CapY(kStripBG, 0.25f));
    ui_.MoveMouse(cap);
    ui_.Frame(draw_);
    ui_.SetMouseButton(0, true);
    ui_.Frame(draw_);
    ui_.SetMouseButton(0, false);
    ui_.Frame(draw_);
    // Only three frames separate this press from the first one and the pointer has not moved, so
    // it falls inside ImGui's double-click time and distance.
    ui_.SetMouseButton(0, true);  // the second click of the double-click, held
    ui_.Frame(draw_);
    EXPECT_EQ(engine.groupGain[0].load(), 1.0f);
    for (float y : {FaderY(0.9f), FaderY(0.3f), FaderY(0.1f)}) {
        ui_.MoveMouse(At(x, y));
        ui_.Frame(draw_);
        EXPECT_EQ(engine.groupGain[0].load(), 1.0f) << "the drag after a double-click does nothing";
    }
    ui_.SetMouseButton(0, false);
    ui_.Frame(draw_);
    // 20 frames at 60 a second are a third of a second, longer than ImGui's default double-click
    // time of 0.3 s. Without the wait the next press could count as another double-click and set
    // unity again.
    ui_.Frames(20, draw_);  // past the double-click time
    DragFaderTo(kStripBG, 1.0f, 0.4f);
    EXPECT_LT(engine.groupGain[0].load(), 0.1f) << "a new drag moves it again";
}

TEST_F(MixerTab, MutedRefStaysSilentWhileItsFaderMoves) {
    AudioEngine& engine = GetAudioEngine();
    VideoPlayer& player = GetVideoPlayer();
    player.loaded = 1;
    engine.refGain.store(0.8f);
    // The mute and solo buttons share the strip's width less 3 points on either side; mute is on
    // the left, so its middle is half of this half in from the margin.
    const float half = (geo_.stripWidth - 6.0f) * 0.5f;
    const ImVec2 mute = At(geo_.stripX[kStripRef] + 3.0f + half * 0.5f, geo_.muteRowY + 8.0f);
    ui_.Click(mute, draw_);
    EXPECT_TRUE(engine.refMuted.load());
    EXPECT_EQ(VideoRefAudioGain(), 0.0f);
    ui_.Frames(20, draw_);
    DragFaderTo(kStripRef, 0.8f, 0.9f);
    EXPECT_GT(engine.refGain.load(), 0.2f);
    // The two bounds show that the fader really moved down from 0.8 while muted, without tying the
    // test to the exact curve.
    EXPECT_LT(engine.refGain.load(), 0.8f);
    EXPECT_EQ(VideoRefAudioGain(), 0.0f) << "muted: still silent";
    ui_.Click(mute, draw_);
    EXPECT_FALSE(engine.refMuted.load());
    // Exact equality: unmuting hands over the gain set during the mute, not the 0.8 from before
    // it.
    EXPECT_EQ(VideoRefAudioGain(), engine.refGain.load()) << "unmuting restores the fader's gain";
}

TEST_F(MixerTab, MuteSoloAndSendOfAGroup) {
    AudioEngine& engine = GetAudioEngine();
    const float half = (geo_.stripWidth - 6.0f) * 0.5f;
    const float left = geo_.stripX[kStripFxB] + 3.0f;
    ui_.Click(At(left + half * 0.5f, geo_.muteRowY + 8.0f), draw_);
    ui_.Frames(20, draw_);
    ui_.Click(At(left + half + 2.0f + half * 0.5f, geo_.muteRowY + 8.0f), draw_);
    EXPECT_TRUE(engine.groupMute[2].load());
    EXPECT_TRUE(engine.groupSolo[2].load());
    EXPECT_FALSE(engine.groupMute[1].load());

    const float barY = geo_.sendLabelY + ImGui::GetFontSize() + 2.0f + 2.0f;
    const float barW = geo_.stripWidth - 6.0f;
    // The send follows the pointer's place along the bar, so ending at 0.75 of the width gives
    // about 0.75. The tolerance allows for pointer positions floored to whole points.
    Drag(At(left + 1.0f, barY), {At(left + 0.75f * barW, barY)});
    EXPECT_NEAR(engine.reverb.sends[2], 0.75f, 0.02f);
    EditLiveReverb(engine, [](ReverbSettings& reverb) { reverb.enabled = false; });
    // Aims at 0.1, far from the present 0.75, so any reaction would show clearly.
    Drag(At(left + 1.0f, barY), {At(left + 0.1f * barW, barY)});
    EXPECT_NEAR(engine.reverb.sends[2], 0.75f, 0.02f) << "with the reverb off the send does not react";
}

// Meters move once per frame with the frame time; the master's and the groups' alike.
TEST_F(MixerTab, MetersFollowThePeaksWhilePlaying) {
    AudioEngine& engine = GetAudioEngine();
    engine.playing.store(true);
    engine.peakL.store(0.5f);
    engine.groupPeakR[0].store(0.25f);
    ui_.Frame(draw_);
    const float dt = 1.0f / 60.0f;
    // One frame after a start from zero, the level has covered 1 - exp(-(1/60) / 0.015) = 0.671 of
    // the way to the peak: about 0.335 for a peak of 0.5, and 0.168 for the group's 0.25. A second
    // frame before this check would make the numbers wrong.
    EXPECT_NEAR(engine.meterDisplay[kMeterMaster].levelL, 0.5f * (1.0f - std::exp(-dt / 0.015f)), 1e-5f);
    EXPECT_NEAR(engine.meterDisplay[0].levelR, 0.25f * (1.0f - std::exp(-dt / 0.015f)), 1e-5f);
    // The hold marker jumps to the peak in one frame, unlike the smoothed level.
    EXPECT_EQ(engine.meterDisplay[kMeterMaster].holdL, 0.5f);
    engine.peakL.store(0.0f);
    engine.groupPeakR[0].store(0.0f);
    ui_.Frames(89, draw_);  // 1.5 s after the peak: the shared timer ran out 0.75 s ago
    EXPECT_LT(engine.meterDisplay[kMeterMaster].holdL, 0.5f);
    EXPECT_LT(engine.meterDisplay[kMeterMaster].levelL, 0.01f);
}

TEST_F(MixerTab, PlacementLabelAndAmount) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    const float x = StripCentre(kStripMaster);
    const ImVec2 label = At(x, geo_.sendLabelY + 4.0f);
    // Reset leaves the amount at 0 (Direct), and a click on the label then brings back the
    // remembered amount. 0.35 differs from Reset's 0.9, so the result can only come from here.
    app.spatialAmountLast = 0.35f;
    ui_.Click(label, draw_);
    EXPECT_EQ(PlacementMode(app.spatialAmount, app.spatialEnhanced), kPlacementSpread);
    EXPECT_FLOAT_EQ(app.spatialAmount, 0.35f);
    EXPECT_FLOAT_EQ(engine.spatialAmount.load(), 0.35f);
    EXPECT_NE(PrefsText().find("\nspatialAmount=0.3500\n"), std::string::npos);

    // Dragging the amount to the far left ends in Direct; the preferences are saved when it ends.
    const float barLeft = geo_.stripX[kStripMaster] + 3.0f;
    const float barY = geo_.sendLabelY + ImGui::GetFontSize() + 4.0f;
    const float barW = geo_.stripWidth - 6.0f;
    // The press lands where the bar already stands, at 0.35, so the changes checked below come
    // from the moves that follow.
    ui_.MoveMouse(At(barLeft + 0.35f * barW, barY));
    ui_.Frame(draw_);
    ui_.SetMouseButton(0, true);
    ui_.Frame(draw_);
    // The stop at 0.2 matters: it is the last amount above zero, and spatialAmountLast must keep
    // it once the drag has gone on to 0.
    ui_.MoveMouse(At(barLeft + 0.2f * barW, barY));
    ui_.Frame(draw_);
    // 30 points beyond the bar's left end, so the amount has to be clamped to exactly 0.
    ui_.MoveMouse(At(barLeft - 30.0f, barY));
    ui_.Frame(draw_);
    EXPECT_EQ(app.spatialAmount, 0.0f);
    EXPECT_EQ(PrefsText().find("\nspatialAmount=0.0000\n"), std::string::npos) << "not saved during the drag";
    ui_.SetMouseButton(0, false);
    ui_.Frame(draw_);
    EXPECT_NE(PrefsText().find("\nspatialAmount=0.0000\n"), std::string::npos) << "saved when it ends";
    EXPECT_NEAR(app.spatialAmountLast, 0.2f, 0.02f);
    EXPECT_EQ(engine.spatialAmount.load(), 0.0f);

    // From Direct with no earlier amount: 1.0.
    app.spatialAmountLast = 0.0f;
    ui_.Frames(20, draw_);
    ui_.Click(label, draw_);
    EXPECT_FLOAT_EQ(app.spatialAmount, 1.0f);
}

TEST_F(MixerTab, SpaceMacroAndKnobs) {
    AudioEngine& engine = GetAudioEngine();
    EditLiveReverb(engine, [](ReverbSettings& reverb) { ApplySpaceMacro(reverb, 0.5f); });
    const float cy = (geo_.displayTop + geo_.displayBottom) * 0.5f;
    const float x0 = geo_.displayLeft + 10.0f;
    // Twice the display's width to the right: the whole range, ending exactly on "Sky".
    Drag(At(x0, cy), {At(x0 + geo_.displayWidth * 0.5f, cy), At(x0 + geo_.displayWidth, cy),
                      At(x0 + geo_.displayWidth * 1.5f, cy)});
    // Exact comparisons, because the drag runs on far enough to end on the macro's upper limit.
    EXPECT_EQ(engine.reverb.macro, 1.0f);
    EXPECT_EQ(engine.reverb.size, 1.0f);
    EXPECT_EQ(engine.reverb.preDelay, 0.06f);
    char text[48];
    ReverbMacroLabel(engine.reverb, text, sizeof(text));
    EXPECT_STREQ(text, "Sky  100%");

    // The decay knob: sideways does nothing, up raises, 250 points sweep the range.
    const ImVec2 knob = At(geo_.knobX[1], geo_.knobY[1]);
    // Starts at 0 so that a sideways drag raising the decay would be noticed.
    EditLiveReverb(engine, [](ReverbSettings& reverb) { reverb.decay = 0.0f; });
    Drag(knob, {ImVec2(knob.x + 40.0f, knob.y), ImVec2(knob.x + 80.0f, knob.y)});
    EXPECT_EQ(engine.reverb.decay, 0.0f);
    ui_.Frames(20, draw_);
    // The full range takes 250 points, so the last 50 push past the end and the value must stay at
    // 1.0.
    Drag(knob, {ImVec2(knob.x, knob.y - 100.0f), ImVec2(knob.x, knob.y - 250.0f), ImVec2(knob.x, knob.y - 300.0f)});
    EXPECT_FLOAT_EQ(engine.reverb.decay, 1.0f);
    ui_.Frames(20, draw_);
    // A new drag counts from the value at its press: 1.0 - 125 / 250 = 0.5. The 50 points of
    // overshoot before it leave nothing to undo.
    Drag(knob, {ImVec2(knob.x, knob.y + 125.0f)});
    EXPECT_NEAR(engine.reverb.decay, 0.5f, 1e-5f);

    // Power off: the knobs and the room do not react.
    ui_.Click(At(geo_.reverbRight - 13.0f, geo_.boxTop + 11.0f), draw_);
    EXPECT_FALSE(engine.reverb.enabled);
    ui_.Frames(20, draw_);
    // If the knob still reacted, 100 points up would give 0.5 + 100 / 250 = 0.9.
    Drag(knob, {ImVec2(knob.x, knob.y - 100.0f)});
    EXPECT_NEAR(engine.reverb.decay, 0.5f, 1e-5f);
}

TEST_F(MixerTab, DeconflictionToggleFlipsTheStartMode) {
    AudioEngine& engine = GetAudioEngine();
    // The toggle follows the "MIXER" title, so its place depends on the text's measured width; the
    // last 10 points step into the control.
    const float x = 16.0f + ImGui::CalcTextSize("MIXER").x + 10.0f + 10.0f;
    ui_.Click(At(x, 16.0f), draw_);
    EXPECT_TRUE(engine.deconflictionOffRequested.load());
    ui_.Frames(20, draw_);
    ui_.Click(At(x, 16.0f), draw_);
    EXPECT_FALSE(engine.deconflictionOffRequested.load());
}
