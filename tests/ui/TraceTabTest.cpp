// The Trace tab drawn by headless frames with synthetic clicks: the nothing-read view and its marker
// link, the suggestions view with its count line and Import button, a rejected-all Import that stays
// disabled, the recipe preview button, and the read that starts by itself for a loaded video.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sndfile.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/PictureRead.h"
#include "picture/VideoClips.h"
#include "picture/VideoPlayer.h"
#include "presets/PresetRecords.h"
#include "presets/RecipePreview.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"
#include "ui/panels/TraceTab.h"
#include "ui/panels/TraceTabState.h"

namespace {

// The path that AnswerSession returns lives outside the fixture because that function receives no
// fixture to ask. SetUp gives it a new value before each test.
std::string gSessionPath;
// Ignores both arguments and answers with the prepared session file, so a click on the marker link
// gets its path without a person choosing one.
std::string AnswerSession(const std::string&, const std::string&) { return gSessionPath; }

// App state, project, recipe list and undo history are reached through global getters and outlive
// a test, so Reset runs both before and after each one. Frame draws the tab once and leaves its
// logged text in text_ and its item rectangles in LastTraceTabFrame. Shows and Click read those
// records, so a test has to draw a frame before it uses either.
class TraceTab : public ::testing::Test {
protected:
    // The same 1280 by 720 that SetUp passes to ComputeUILayout, so the layout's rectangles and
    // the harness's display agree and clicks land where items are drawn.
    TraceTab() : ui_(ImVec2(1280.0f, 720.0f)) {}
    void SetUp() override {
        UILayoutInputs in;
        in.displayWidth = 1280.0f;
        in.displayHeight = 720.0f;
        in.fontSize = 13.0f;
        layout_ = ComputeUILayout(in);
        Reset();
        // The name holds a second dot on purpose: the folder expected later, "Markers: Reel
        // 3.final", shows that only the last extension is dropped.
        gSessionPath = dir_.path() + "/Reel 3.final.txt";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before it is imported. At 48000 samples a second, 96000 is 2 s and 1920000 is
        // 40 s. The first marker has an empty comment, the second has "wind".
        std::ofstream(gSessionPath) << "SAMPLE RATE:\t48000.000000\nM A R K E R S  L I S T I N G\n"
                                       "#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\tCOMMENTS\n"
                                       "1\t00:00:02:00\t96000\tSamples\tdoor slam\t\n"
                                       "2\t00:00:40:00\t1920000\tSamples\tbloom, air\twind\n";
    }
    void TearDown() override {
        // The cancel comes before Reset because the worker writes traceResult, and Reset replaces
        // that object without taking its mutex.
        CancelPictureRead(GetAppState());
        CloseVideo(GetVideoPlayer());
        StopPreview(GetAudioEngine());
        Reset();
    }
    static void Reset() {
        AppState& app = GetAppState();
        app.traceResult = TraceResult{};
        app.markerSuggestions.clear();
        app.markerScenes.clear();
        app.sessionTextPath.clear();
        // With -1 both sources are shown, with 0 the picture read alone. A 0 left by one test
        // would hide the markers in the next.
        app.suggestionSource = -1;
        app.pendingViewStart = app.pendingViewDuration = app.pendingTimelineDuration = -1.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        app.openFileHook = nullptr;
        app.sidePanelTab = kTabTrace;
        Project& project = GetProject();
        project.events.clear();
        project.scenes.clear();
        // Shorter than the second marker's 40 s, so the import has to lengthen the timeline.
        project.totalDuration = 30.0f;
        RecipeList().clear();
        GetTraceTabRecipe() = TraceTabRecipe{};
        ClearUndoHistory();
    }

    // The tab draws into a window's draw list, so it gets a bare host window at the origin that
    // fills the display.
    void Draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        // ImGui takes the window padding at Begin, so the zero has to be pushed before it; the pop
        // after End keeps the style stack balanced.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImGui::LogToBuffer();
        DrawTraceTab(ImGui::GetWindowDrawList(), layout_);
        // The text has to be copied here, since LogFinish empties the buffer.
        text_ = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        ImGui::PopStyleVar();
    }
    void Frame() { ui_.Frame([this] { Draw(); }); }
    bool Shows(const std::string& text) const { return text_.find(text) != std::string::npos; }
    // The centre is taken from the last frame's record before the click draws new frames. The
    // extra Frame afterwards refreshes text_ and the record, so the caller sees the state after
    // the click. A missing item ends only this helper: the calling test goes on with the failure
    // recorded.
    void Click(const std::string& id) {
        const TraceTabFrame::Rect* item = LastTraceTabFrame().Item(id);
        ASSERT_NE(item, nullptr) << id;
        ui_.Click(item->Center(), [this] { Draw(); });
        Frame();
    }

    TempDir dir_;
    UILayout layout_;
    ImGuiHarness ui_;
    std::string text_;
};

}  // namespace

// One session goes through the whole flow, and each step needs the state left by the one before:
// import, make events, undo, reject, clear. The undo takes the events away but leaves the
// suggestions for the later steps.
TEST_F(TraceTab, TheMarkerLinkImportsAndTheImportButtonMakesEvents) {
    Frame();
    EXPECT_EQ(LastTraceTabFrame().view, 1);
    EXPECT_TRUE(Shows("Read the picture.")) << text_;
    EXPECT_TRUE(Shows("Trace measures light and motion"));

    GetAppState().openFileHook = AnswerSession;
    Click("importLink");
    AppState& app = GetAppState();
    ASSERT_EQ(app.markerSuggestions.size(), 2u);
    EXPECT_EQ(LastTraceTabFrame().view, 4);
    EXPECT_TRUE(Shows("2  markers imported")) << text_;
    EXPECT_TRUE(Shows("from Pro Tools, review on the timeline"));
    EXPECT_FLOAT_EQ(GetProject().totalDuration, 44.0f) << "the timeline reaches past the last marker";
    EXPECT_EQ(LastTraceTabFrame().importLabel, "   Import  2  Events");

    Click("import");
    ASSERT_EQ(GetProject().events.size(), 2u);
    EXPECT_EQ(std::string(GetProject().events[1].folder.view()), "Markers: Reel 3.final");
    // The shape comes from the marker's name, "bloom, air", and the keywords below from its
    // comment, "wind".
    EXPECT_EQ(GetProject().events[1].shape, kKindBloom);
    EXPECT_EQ(std::string(GetProject().events[1].keywords.view()), "wind");
    // A single undo removes both events, so the import counts as one step.
    Undo();
    EXPECT_TRUE(GetProject().events.empty());

    // Every marker rejected on the timeline: the button shows 0 and a click imports nothing.
    for (ImportedMarker& m : app.markerSuggestions) m.accepted = 0;
    Frame();
    EXPECT_EQ(LastTraceTabFrame().importLabel, "   Import  0  Events");
    EXPECT_FALSE(LastTraceTabFrame().importEnabled);
    Click("import");
    EXPECT_TRUE(GetProject().events.empty());
    // The undo above already took the import's snapshot off the stack, so a size of 0 shows that
    // the click on the disabled button pushed none.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 0u);

    // Clearing the markers (their pill's cross): an import keeps the lengthened timeline.
    const TraceTabFrame::Rect* pill = LastTraceTabFrame().Item("##srcMk");
    ASSERT_NE(pill, nullptr);
    // Aims 8 points inside the pill's right edge, where the cross is. The Click helper would hit
    // the centre, which switches the source on or off instead.
    ui_.Click(ImVec2(pill->max.x - 8.0f, pill->Center().y), [this] { Draw(); });
    Frame();
    EXPECT_TRUE(app.markerSuggestions.empty());
    EXPECT_FLOAT_EQ(GetProject().totalDuration, 44.0f);
    EXPECT_EQ(LastTraceTabFrame().view, 1);
}

TEST_F(TraceTab, ThePreviewButtonPlaysAndStopsTheBakedFile) {
    EventPreset recipe;
    recipe.name.Set("Thud");
    recipe.shape = 0;
    recipe.path = dir_.path() + "/Thud.qvrecipe";
    std::ofstream(recipe.path) << "{}";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // The preview's path is worked out from the recipe, so the recipe's own path has to be set
    // before this call.
    SNDFILE* file = sf_open(RecipePreviewPath(recipe).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // One second of mono at 48000 a second. With one channel frames and samples are the same
    // number, so the loaded preview can be compared with tone.size() directly.
    std::vector<float> tone(48000, 0.25f);
    sf_writef_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
    // Closing completes the WAV header and writes out the data, so the button finds a whole file.
    sf_close(file);
    RecipeList() = {recipe};
    // One default marker is enough to bring up the suggestions view; with no suggestion at all the
    // tab would stay in its nothing-read view.
    GetAppState().markerSuggestions.resize(1);

    Frame();
    Click("##pv");
    EXPECT_FALSE(TracePreviewPlaying(GetAudioEngine())) << "no recipe chosen yet";
    ChooseTraceRecipe(GetAppState(), 0);
    Frame();
    Click("##pv");
    // An assertion that stops the test, because the next line follows the preview pointer.
    ASSERT_TRUE(TracePreviewPlaying(GetAudioEngine()));
    EXPECT_EQ(GetAudioEngine().preview.load()->previewSamples.size(), tone.size());
    Click("##pv");
    EXPECT_FALSE(TracePreviewPlaying(GetAudioEngine()));

    // A preview that cannot be read plays nothing, and the click says why.
    std::ofstream(RecipePreviewPath(recipe), std::ios::trunc) << "not a sound file";
    // Emptied first, so the message checked below can only come from this click.
    GetAppState().toastText.clear();
    Click("##pv");
    EXPECT_FALSE(TracePreviewPlaying(GetAudioEngine()));
    EXPECT_EQ(GetAppState().toastText, "Sound file could not be opened");
    EXPECT_EQ(GetAppState().toastKind, ToastKind::Error);
}

// About 3 s under the sanitizers: ffmpeg makes the 12.34-s clip (50 frames a second, so that its length is
// exact) and the started read is cancelled at the end.
TEST_F(TraceTab, ALoadedVideoIsReadByItselfWithItsFramesSizedFirst) {
    const std::string clip = MakeClip("tab-1234.mkv", "-f lavfi -i color=c=gray:s=160x90:r=50:d=12.34,format=yuv444p -c:v ffv1");
    ASSERT_TRUE(LoadVideo(GetVideoPlayer(), clip));
    AppState& app = GetAppState();
    app.videoPath = clip;
    Frame();
    // Taken from the frame's record, so it stays what that frame drew even if the read ends before
    // the checks below.
    const int32_t view = LastTraceTabFrame().view;
    // The worker writes the result until it clears the running flag: the flag first, then the result
    // under its mutex. The read may end at any time after the frame, which drew it running or done.
    const bool running = app.pictureReadRunning.load(std::memory_order_acquire);
    bool valid = false;
    {
        std::lock_guard<std::mutex> lock(app.traceResultMutex);
        valid = app.traceResult.valid != 0;
        // The frame list has its full length before the read is done, so its size can be checked
        // while the worker is still filling it in.
        if (!valid) {
            EXPECT_EQ(app.traceResult.frames.size(), 125u);
        }
    }
    // This holds because the flag was loaded before the result. Once the flag reads false the
    // result is complete. In the other order a read that ended between the two looks would appear
    // neither valid nor running.
    EXPECT_TRUE(running || valid);
    if (view != kTraceViewReading) {
        EXPECT_EQ(view, kTraceViewSuggestions);
        EXPECT_TRUE(valid) << "the frame showed a result";
    }
}

TEST_F(TraceTab, PillsChooseTheSourceTheImportButtonTakes) {
    AppState& app = GetAppState();
    TraceResult& r = app.traceResult;
    r.valid = 1;
    // A hundred frames 0.1 s apart cover 0 to 9.9 s, so the events placed below at 1.9, 1.2 and
    // 1.7 s fall inside the read.
    r.frames.resize(100);
    for (size_t i = 0; i < r.frames.size(); ++i) {
        r.frames[i].time = static_cast<float>(i) * 0.1f;
        r.frames[i].composite = 0.5f;
    }
    // The score 0.2 falls below the slice line and the other two are kept. With the 3 markers that
    // makes the 5 events on the button, and 2 once the markers are hidden.
    for (const float score : {0.9f, 0.2f, 0.7f}) {
        TraceEvent e;
        e.time = 1.0f + score;
        e.sliceScore = score;
        r.events.push_back(e);
    }
    app.markerSuggestions.resize(3);
    app.markerScenes.resize(1);
    Frame();
    EXPECT_TRUE(Shows("5  events")) << text_;
    EXPECT_TRUE(Shows("drag the line on the timeline to adjust"));
    EXPECT_EQ(LastTraceTabFrame().importLabel, "   Import  5  Events");

    // Hides the markers, which leaves the picture read as the only source.
    Click("##srcMk");
    EXPECT_EQ(app.suggestionSource, 0);
    EXPECT_EQ(LastTraceTabFrame().importLabel, "   Import  2  Events");
    Click("##srcPic");
    EXPECT_EQ(app.suggestionSource, 0) << "the only source shown cannot be hidden";
    Click("import");
    ASSERT_EQ(GetProject().events.size(), 2u);
    for (const Event& e : GetProject().events) EXPECT_EQ(std::string(e.folder.view()), "Picture: Import 1");
    EXPECT_TRUE(GetProject().scenes.empty()) << "the hidden markers' scene rows wait";
    // A second click on the same pill shows the markers again, and the source goes back to both.
    Click("##srcMk");
    EXPECT_EQ(app.suggestionSource, -1);
}
