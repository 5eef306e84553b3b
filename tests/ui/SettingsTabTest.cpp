/*
 * Drives the Settings tab with pointer, key and text input in headless ImGui frames, then checks
 * the drawn text, the application state and the saved preferences. The application, project,
 * engine, output and player objects are shared and outlive a single test, so the fixture resets
 * them before and after each one. Find() sweeps the pointer until ImGui reports the wanted item
 * hovered; Click(), Choose() and Type() build on it. Draw() rewrites text_ in every frame, so
 * Shows() answers for the latest frame alone: a test that sets state directly must draw a frame
 * before it looks at the text.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/BusyJobs.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"
#include "ui/panels/SettingsTab.h"

namespace {

// The leading newline lets a search for "\nkey=value\n" match the first line of the file too, and
// the newline in the search keeps a key from matching the tail of a longer one. A file that cannot
// be read gives just "\n".
std::string PrefsText() {
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    return "\n" + text.str();
}

// The Settings tab drawn by headless frames in a window standing for the main window. A tall display
// gives the side panel room for both sections without scrolling. Items are found by sweeping the
// pointer down the left of the scrolling region (or of an open list) until the toolkit reports the
// item hovered; the text the frame drew is kept from the toolkit's text log. The log ends with the
// first popup or tooltip of a frame (the toolkit ends it with every top-level window), so it is taken
// through the clipboard hook, which receives it then; what the frame draws after that is not kept.
class SettingsTab : public ::testing::Test {
protected:
    // The display has the same size that SetUp() gives to ComputeUILayout(); with another size the
    // layout would not fit the window that Draw() stretches over the display.
    SettingsTab() : ui_(ImVec2(1280.0f, 2600.0f)) {}
    void SetUp() override {
        UILayoutInputs in;
        in.displayWidth = 1280.0f;
        in.displayHeight = 2600.0f;
        in.fontSize = 13.0f;
        layout_ = ComputeUILayout(in);
        // The reset comes before the first frame, so nothing an earlier test left behind is drawn.
        Reset();
        ui_.Frame(draw_);
    }
    void TearDown() override {
        // A test may end with a job just started, as BudgetAndScale does after choosing the root
        // note. The job is abandoned before Reset() empties the results and clears the busy flag.
        AbandonBusyJob(GetAppState());
        Reset();
    }
    // Only the fields set here return to a known value. A test that changes another one, such as
    // varNameStyle or exeFolder, restores it itself.
    static void Reset() {
        AppState& app = GetAppState();
        Project& project = GetProject();
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.results.clear();
        }
        project.fps = 25.0f;
        project.startTC = 0.0f;
        project.totalDuration = 30.0f;
        project.scaleType = 0;
        project.budgetMode = false;
        app.projectSampleRate = 48000;
        app.busyJob.busy.store(false);
        app.busyJob.renderCacheStale.store(false);
        app.autoSaveInterval = 300.0f;
        app.toastText.clear();
        app.toastTimer = 0.0f;
        app.updateInfo.reset();
        app.updateAvailable.store(false);
        app.lastUpdateCheck.store(0);
        app.dismissedUpdateVersion.clear();
        app.monitorLayout = 0;
        app.monitorBinaural = false;
        app.channelMaps.clear();
        AudioEngine& engine = GetAudioEngine();
        engine.sampleRate.store(48000);
        engine.monitorLayout.store(0);
        engine.binaural.store(false);
        engine.identifyChannel.store(-1);
        // Entry k holds k, the identity map, so a routing test can tell the one entry it changed
        // from the rest.
        for (size_t k = 0; k < engine.channelMap.size(); ++k) engine.channelMap[k] = static_cast<int32_t>(k);
        AudioOutput& output = GetAudioOutput();
        // The tests on formats and routing put in a made-up device with the channel count they
        // need.
        output.devices.clear();
        output.selectedIndex = -1;
        output.streamOpen = false;
        output.openedChannels = 2;
        output.requestedChannels = 2;
        VideoPlayer& player = GetVideoPlayer();
        player.loaded = 0;
        player.durationSec = 0.0f;
        player.startOffset = 0.0f;
    }

    void Draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        // The clipboard hook appends, so without this the text of earlier frames would stay and
        // Shows() would find lines that are no longer drawn.
        text_.clear();
        ImGui::GetIO().ClipboardUserData = &text_;
        ImGui::GetIO().SetClipboardTextFn = [](void* user, const char* text) {
            *static_cast<std::string*>(user) += text;
        };
        ImGui::LogToClipboard();
        DrawSettingsTab(ImGui::GetWindowDrawList(), layout_);
        // Hands the log to the hook, unless a popup or tooltip has already ended it; logging is
        // then off and this call does nothing.
        ImGui::LogFinish();
        ImGui::End();
        ImGui::PopStyleVar();
    }
    bool Shows(const std::string& text) const { return text_.find(text) != std::string::npos; }

    // ImGui keeps windows that are no longer drawn, so Active is checked to leave out a list that
    // has closed. Among several matches the last one wins. Null means no match, which a test can
    // use to show that a list did not open.
    static ImGuiWindow* Window(const char* namePart) {
        ImGuiWindow* found = nullptr;
        for (ImGuiWindow* window : GImGui->Windows) {
            if (window->Active && std::string(window->Name).find(namePart) != std::string::npos) found = window;
        }
        return found;
    }
    // Finds `label` in the window whose name holds `windowPart`; leaves the pointer over it.
    bool Find(const char* label, ImVec2* at, const char* windowPart = "##settingsscroll") {
        // Draws once first, so that state set since the last frame is on screen and a list opened
        // by the last click can be looked up.
        ui_.Frame(draw_);
        ImGuiWindow* window = Window(windowPart);
        if (!window) return false;
        // ImGui hashes the whole label, with the part after ##, onto the window's ID. The label
        // must be spelled as the tab spells it, and only an item placed directly in this window,
        // outside any pushed ID, can match.
        const ImGuiID id = ImHashStr(label, 0, window->ID);
        // Each probe costs a frame. A window 600 pixels high has 200 rows of six probes, so a
        // label that is not there takes 1200 frames before the answer is false.
        for (float y = window->Pos.y + 2.0f; y < window->Pos.y + window->Size.y; y += 3.0f) {
            for (float dx : {6.0f, 60.0f, 100.0f, 140.0f, 190.0f, 240.0f}) {
                ui_.MoveMouse(ImVec2(window->Pos.x + dx, y));
                ui_.Frame(draw_);
                // ImGui sets the hovered ID for a disabled item too, so finding an item does not
                // show that it can be used.
                if (GImGui->HoveredId == id) {
                    *at = ImVec2(window->Pos.x + dx, y);
                    return true;
                }
            }
        }
        return false;
    }
    bool Click(const char* label, const char* windowPart = "##settingsscroll") {
        ImVec2 at;
        // True means that the item was found and clicked, not that it reacted: clicking a disabled
        // list entry gives true as well. Callers check the state for the effect.
        if (!Find(label, &at, windowPart)) return false;
        ui_.Click(at, draw_);
        // Off the item (no tooltip), and no double-click with the next click.
        if (std::string(windowPart) != "##Combo") ui_.MoveMouse(ImVec2(2.0f, 2.0f));
        ui_.Frames(20, draw_);
        return true;
    }
    // Opens a drop-down list and clicks one of its entries.
    bool Choose(const char* list, const char* entry) { return Click(list) && Click(entry, "##Combo"); }
    // Types into a text field: clicked, emptied, typed, then the pointer released it.
    bool Type(const char* field, const char* text) {
        // The click gives the field the keyboard, select-all and Delete empty it, the frame after
        // TypeText() takes in the characters and Enter commits them. The result tells only that
        // the field was found; what the tab made of the text shows in the project.
        if (!Click(field)) return false;
        ui_.PressKey(ImGuiKey_A, draw_, true);
        ui_.PressKey(ImGuiKey_Delete, draw_);
        ui_.TypeText(text);
        ui_.Frame(draw_);
        ui_.PressKey(ImGuiKey_Enter, draw_);
        return true;
    }
    // The text of the field now being edited.
    std::string EditedText() const { return GImGui->InputTextState.TextA.Data ? GImGui->InputTextState.TextA.Data : ""; }

    ImGuiHarness ui_;
    UILayout layout_;
    std::string text_;
    ImGuiHarness::DrawFn draw_ = [this] { Draw(); };
};

}  // namespace

TEST_F(SettingsTab, TimecodeFieldsShowAndTakeTheSharedTimecode) {
    Project& project = GetProject();
    // At 25 fps, 3725.5 s is 93137.5 frames. The field rounds to the nearest frame, 93138, which
    // is 1 h 2 min 5 s and 13 frames.
    project.startTC = 3725.5;
    ASSERT_TRUE(Click("Start timecode##s"));
    EXPECT_EQ(EditedText(), "01:02:05:13");
    // Enter ends this edit, so that the next click opens the field anew with the text of the new
    // start.
    ui_.PressKey(ImGuiKey_Enter, draw_);
    project.fps = 29.97f;
    // A minute at 29.97 fps is 1798.2 frames, rounded to 1798. The timecode counts 30 frames to
    // its second without dropping any, so this is 59 seconds and 28 frames.
    project.startTC = 60.0;
    ASSERT_TRUE(Click("Start timecode##s"));
    EXPECT_EQ(EditedText(), "00:00:59:28");
    ui_.PressKey(ImGuiKey_Enter, draw_);

    project.fps = 25.0f;
    // Three numbers are enough: hours, minutes and seconds, with the frame taken as 0. That makes
    // 3600 + 120 + 5 = 3725 s.
    ASSERT_TRUE(Type("Start timecode##s", "1:2:5"));
    EXPECT_EQ(project.startTC, 3725.0);
    ASSERT_TRUE(Type("Start timecode##s", "1:2:x5;"));  // only digits and ':' get in
    EXPECT_EQ(project.startTC, 3725.0);
    // The project keeps the typed frame's start in double precision, 1001/30000 s a frame at 29.97.
    project.fps = 29.97f;
    ASSERT_TRUE(Type("Start timecode##s", "23:59:59:29"));
    // The typed timecode is frame 86399 * 30 + 29 = 2591999. The comparison is exact, so a start
    // that had passed through single precision would fail here.
    EXPECT_EQ(project.startTC, 2591999.0 * 1001.0 / 30000.0);
    ASSERT_TRUE(Click("Start timecode##s"));
    EXPECT_EQ(EditedText(), "23:59:59:29");
    ui_.PressKey(ImGuiKey_Enter, draw_);
    project.fps = 24.0f;
    // Every part is beyond its range and is limited on its own: 30 hours to 23, 75 minutes and 80
    // seconds to 59, and frame 99 to 23, the last one at 24 fps.
    ASSERT_TRUE(Type("Start timecode##s", "30:75:80:99"));
    ASSERT_TRUE(Click("Start timecode##s"));
    EXPECT_EQ(EditedText(), "23:59:59:23");
    ui_.PressKey(ImGuiKey_Enter, draw_);
    ASSERT_TRUE(Type("Start timecode##s", "12:30"));
    // The start is still the limited timecode from above. Floats of this size lie about 0.008
    // apart, which the tolerance of 0.01 allows for.
    EXPECT_NEAR(project.startTC, 86399.0f + 23.0f / 24.0f, 0.01f) << "fewer than three numbers change nothing";

    project.fps = 25.0f;
    // Five frames at 25 fps would be 0.2 s; the duration is raised to its minimum of one second.
    ASSERT_TRUE(Type("Timeline duration##dur", "00:00:00:05"));
    EXPECT_EQ(project.totalDuration, 1.0f);
}

TEST_F(SettingsTab, VideoStartGrowsTheTimeline) {
    Project& project = GetProject();
    VideoPlayer& player = GetVideoPlayer();
    ImVec2 at;
    EXPECT_FALSE(Find("Video start##vst", &at)) << "only while a video is loaded";
    player.loaded = 1;
    player.durationSec = 90.0f;
    project.totalDuration = 120.0f;
    // Starting at 60 s, the 90 s video ends at 150 s, past the 120 s timeline, which grows to hold
    // it. Moving the start back to 0 leaves the timeline at 150 s: it grows for a video but does
    // not shrink again.
    ASSERT_TRUE(Type("Video start##vst", "00:01:00:00"));
    EXPECT_EQ(player.startOffset, 60.0f);
    EXPECT_EQ(project.totalDuration, 150.0f);
    ASSERT_TRUE(Type("Video start##vst", "00:00:00:00"));
    EXPECT_EQ(player.startOffset, 0.0f);
    EXPECT_EQ(project.totalDuration, 150.0f);
}

TEST_F(SettingsTab, SampleRateListAndItsGuards) {
    AppState& app = GetAppState();
    // This rate is not among the list's entries, so the tab shows 48000 Hz in its place. Drawing
    // must not write that substitute back to the project.
    app.projectSampleRate = 22050;
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("48000 Hz"));
    EXPECT_EQ(app.projectSampleRate, 22050) << "shown, not changed";

    app.busyJob.busy.store(true);
    ImVec2 at;
    ASSERT_TRUE(Find("Sample Rate##s", &at));
    // The pointer still rests on the disabled list, so this frame draws the tooltip that gives the
    // reason.
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("Wait for the running job to finish.")) << text_;
    ui_.Click(at, draw_);
    EXPECT_EQ(Window("##Combo"), nullptr) << "disabled while a job runs";
    app.busyJob.busy.store(false);

    app.projectSampleRate = 48000;
    // The choice has to reach both the project's rate and the engine's. Reset() left no results,
    // so there is nothing to rebuild.
    ASSERT_TRUE(Choose("Sample Rate##s", "192000 Hz"));
    EXPECT_EQ(app.projectSampleRate, 192000);
    EXPECT_EQ(GetAudioEngine().sampleRate.load(), 192000);
    EXPECT_FALSE(app.busyJob.busy.load()) << "no layers, no rebuild";
    EXPECT_EQ(PrefsText().find("projectSampleRate=192000"), std::string::npos) << "not saved by the change";
}

TEST_F(SettingsTab, BudgetAndScale) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    ASSERT_TRUE(Click("Limit tracks##budget"));
    EXPECT_TRUE(project.budgetMode);
    EXPECT_FALSE(app.busyJob.busy.load()) << "without layers no rebuild starts";
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("FX A tracks")) << text_;

    // Type 4 can be held by a project although the list does not offer it. The closed list still
    // names it, so with the list open the word appears once, in the preview alone.
    project.scaleType = 4;
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("Dorian"));
    ASSERT_TRUE(Click("Scale##ms"));
    EXPECT_TRUE(Shows("Natural Minor"));
    const size_t first = text_.find("Dorian");
    EXPECT_EQ(text_.find("Dorian", first + 1), std::string::npos) << "the list does not offer it";

    // A scale chosen while a build runs: "Updating audio…" once the job is done.
    {
        // One empty result is enough for the tab to see layers, so that a change of scale now
        // calls for a rebuild.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.results.emplace_back();
    }
    app.busyJob.busy.store(true);
    // The list is still open from the click on "Scale##ms", so the entry is clicked directly.
    // While the busy flag is set the choice only marks the rendered audio stale; RunJobRequests()
    // starts the rebuild once the flag is clear.
    ASSERT_TRUE(Click("Major", "##Combo"));
    EXPECT_EQ(project.scaleType, 1);
    EXPECT_TRUE(app.busyJob.renderCacheStale.load());
    app.busyJob.busy.store(false);
    RunJobRequests(app, project);
    EXPECT_TRUE(app.busyJob.busy.load());
    EXPECT_STREQ(app.busyJob.label.c_str(), "Updating audio\xE2\x80\xA6");
    // Without this the root note below would be chosen during a running job and would only leave a
    // mark, instead of starting its own job at once.
    AbandonBusyJob(app);

    ASSERT_TRUE(Choose("Root note##ms", "F#"));
    // Roots count semitones from C at 0, so F# is 6.
    EXPECT_EQ(project.scaleRoot, 6);
    EXPECT_STREQ(app.busyJob.label.c_str(), "Applying musical scale\xE2\x80\xA6");
}

TEST_F(SettingsTab, FormatsFollowTheDevicesChannels) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    AudioOutput& output = GetAudioOutput();
    output.devices = {OutputDevice{0, "Two", true, 2, ""}};
    output.selectedIndex = 0;
    ASSERT_TRUE(Click("Format##mon"));
    ImVec2 at;
    ASSERT_TRUE(Find("5.1", &at, "##Combo"));
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("This device only has 2 output channels.")) << text_;
    // A click on a disabled entry leaves the list open, which is why the next entries are looked
    // for without opening it again.
    ui_.Click(at, draw_);
    EXPECT_EQ(engine.monitorLayout.load(), 0) << "disabled";
    ASSERT_TRUE(Find("7.1.4", &at, "##Combo"));
    ASSERT_TRUE(Click("Headphones (binaural)", "##Combo"));
    EXPECT_TRUE(engine.binaural.load());
    // Headphones work on two channels, so this entry is open to a device that 5.1 is closed to,
    // and it sets the engine's layout to 2 along with the binaural switch.
    EXPECT_EQ(engine.monitorLayout.load(), 2);
    EXPECT_TRUE(app.monitorBinaural);
    EXPECT_NE(PrefsText().find("\nmonitorBinaural=1\n"), std::string::npos);

    // An eight-channel device: stereo asks for all eight, 5.1 for six, 7.1.4 is out of reach.
    output.devices = {OutputDevice{0, "Eight", true, 8, ""}};
    ASSERT_TRUE(Choose("Format##mon", "Stereo"));
    EXPECT_FALSE(engine.binaural.load());
    EXPECT_EQ(output.requestedChannels, 8);
    // Choose() succeeds because the entry is found and clicked; the unchanged layout shows that it
    // was disabled.
    ASSERT_TRUE(Choose("Format##mon", "7.1.4"));
    EXPECT_EQ(engine.monitorLayout.load(), 0);
    ui_.Click(ImVec2(2.0f, 2.0f), draw_);  // the list stays open after a disabled entry: close it
    ASSERT_TRUE(Choose("Format##mon", "5.1"));
    EXPECT_EQ(output.requestedChannels, 6);
}

// The identification and routing block, on an open eight-channel stream (as the device reports it).
TEST_F(SettingsTab, IdentifyAndRouting) {
    AudioEngine& engine = GetAudioEngine();
    AudioOutput& output = GetAudioOutput();
    output.devices = {OutputDevice{0, "Eight", true, 8, ""}};
    output.selectedIndex = 0;
    output.streamOpen = true;
    output.openedChannels = 8;
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("Output routing"));
    ASSERT_TRUE(Click("L##map0"));
    for (int ch = 1; ch <= 8; ++ch) EXPECT_TRUE(Shows("Ch " + std::to_string(ch))) << ch;
    EXPECT_FALSE(Shows("Ch 9"));
    // The list counts channels from 1 and the map from 0, so "Ch 4" is stored as 3.
    ASSERT_TRUE(Click("Ch 4", "##Combo"));
    EXPECT_EQ(engine.channelMap[0], 3);
    // The key joins the device's name and its open channel count. The values are the outputs of L
    // and R: L moved to 3, R still on 1.
    EXPECT_NE(PrefsText().find("\nchmap.Eight|8=3,1\n"), std::string::npos) << PrefsText();
    ImVec2 at;
    EXPECT_FALSE(Find("C##map2", &at)) << "stereo: L and R only";

    // The button's text counts from 1 and its ID from 0, so this one sounds channel 2 of the
    // engine.
    ASSERT_TRUE(Click("3##idt2"));
    EXPECT_EQ(engine.identifyChannel.load(), 2);
    ASSERT_TRUE(Click("3##idt2"));
    EXPECT_EQ(engine.identifyChannel.load(), -1) << "the sounding channel's button turns the tone off";
    ASSERT_TRUE(Click("8##idt7"));
    ASSERT_TRUE(Click("Off##idtoff"));
    EXPECT_EQ(engine.identifyChannel.load(), -1);

    // Layout 1 with six channels gives a map of six entries. It is saved under its own key, apart
    // from the one for eight channels, and L is back on output 0.
    engine.monitorLayout.store(1);
    output.openedChannels = 6;
    ASSERT_TRUE(Click("Reset map##rstmap"));
    EXPECT_NE(PrefsText().find("\nchmap.Eight|6=0,1,2,3,4,5\n"), std::string::npos) << PrefsText();
}

TEST_F(SettingsTab, ApplicationSwitches) {
    AppState& app = GetAppState();
    // 450 s lies between the list's entries; the tab shows one of them but leaves the stored
    // interval alone until the user chooses.
    app.autoSaveInterval = 450.0f;
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("5 min"));
    EXPECT_EQ(app.autoSaveInterval, 450.0f);
    ASSERT_TRUE(Choose("Interval##as", "10 min"));
    EXPECT_EQ(app.autoSaveInterval, 600.0f);

    // Reset() does not set this switch, so the test reads its starting value and expects the
    // opposite, both in the state and in the file.
    const bool follow = app.audioFocusLatched;
    ASSERT_TRUE(Click("Follow selection##af"));
    EXPECT_NE(app.audioFocusLatched, follow);
    EXPECT_NE(PrefsText().find(std::string("\naudioFocusLatched=") + (follow ? "0" : "1")), std::string::npos);
    ASSERT_TRUE(Choose("Filename style##var", "UCS-tagged"));
    EXPECT_EQ(app.varNameStyle, 1);
    EXPECT_NE(PrefsText().find("\nvarNameStyle=1\n"), std::string::npos);
    app.varNameStyle = 0;

    TempDir exe;
    // The button restores from a DemoContent folder under exeFolder, so a temporary folder with
    // one recipe stands for the program's own.
    exe.Write("DemoContent/Recipes/r.qvrecipe", "{\"name\":\"R\"}");
    app.exeFolder = exe.path();
    ASSERT_TRUE(Click("Restore Demo Content"));
    EXPECT_EQ(app.toastText, "Demo content restored");
    app.exeFolder.clear();
}

TEST_F(SettingsTab, UpdatesSectionOffersDismissesAndTellsTheLastCheck) {
    AppState& app = GetAppState();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Days are whole and rounded down: 90000 s is 25 hours, one day, and 200000 s is about 2.3
    // days. The two cases also cover singular and plural.
    app.lastUpdateCheck.store(now - 90000);
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("Last checked 1 day ago."));
    app.lastUpdateCheck.store(now - 200000);
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("Last checked 2 days ago."));

    app.updateInfo = UpdateInfo{"2.0", "", "", {}};
    app.updateAvailable.store(true);
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("Version 2.0 is available."));
    ASSERT_TRUE(Click("Dismiss"));
    EXPECT_FALSE(Shows("Version 2.0 is available."));
    // Dismiss remembers the version, not a general refusal, so another version is offered without
    // setting updateAvailable again.
    app.updateInfo = UpdateInfo{"2.1", "", "", {}};
    ui_.Frame(draw_);
    EXPECT_TRUE(Shows("Version 2.1 is available."));
}
