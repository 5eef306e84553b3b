// The Trace tab's display-free rules and its imports: the slice and work-area tests, the pills and the
// count line, the recipe choice, the folders, scenes and timeline length of an import, its undo, the
// clear actions and the recipe preview.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/Commands.h"
#include "audio/AudioEngine.h"
#include "audio/SoundFileReader.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "presets/PresetRecords.h"
#include "presets/RecipePreview.h"
#include "support/ReadFaults.h"
#include "support/TempDir.h"
#include "ui/panels/TraceImportState.h"
#include "ui/panels/TraceTabState.h"

namespace {

// Every suggestion lasts 2 s with its sync point 0.5 s in, so the event for time t starts at t -
// 0.5. The accepted mark stays at its default, which the import counts as accepted; tests that
// need a rejected one clear it themselves.
TraceEvent Suggestion(float time, float slice = 1.0f, const char* keywords = "") {
    TraceEvent e;
    e.time = time;
    e.sliceScore = slice;
    e.suggestedDuration = 2.0f;
    e.suggestedSyncOffset = 0.5f;
    e.suggestedWeightCenter = 0.4f;
    e.suggestedSpread = 0.2f;
    e.keywords.Set(keywords);
    return e;
}

// Fields not set here keep the marker defaults, and tests rely on them: a weight centre of 0.3 and
// an event length of 3 s.
ImportedMarker Marker(float time, const char* keywords = "") {
    ImportedMarker m;
    m.time = time;
    m.keywords.Set(keywords);
    return m;
}

// Shape 0 is a Spot; the tests use shape 1 for a recipe that is not. The path stays empty, so a
// test that needs a baked preview sets it first.
EventPreset Recipe(const char* name, int32_t shape, float weightCenter, const char* keywords) {
    EventPreset preset;
    preset.name.Set(name);
    preset.shape = shape;
    preset.weightCenter = weightCenter;
    preset.keywords.Set(keywords);
    return preset;
}

// The tests share the global project and application state. Resetting before a test removes what
// other suites left behind, and resetting after it keeps these changes from reaching them.
class TraceTabState : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset() {
        Project& p = GetProject();
        p.events.clear();
        p.scenes.clear();
        p.results.clear();
        p.totalDuration = 60.0f;
        p.fps = 25.0f;
        AppState& app = GetAppState();
        app.traceResult = TraceResult{};
        app.markerSuggestions.clear();
        app.markerScenes.clear();
        app.sessionTextPath.clear();
        // -1 shows both sources, 0 the picture alone and 1 the markers alone.
        app.suggestionSource = -1;
        app.suggestionSliceLevel = 0.5f;
        app.suggestionKeepAbove = true;
        // A negative time means that this end of the work area is not set.
        app.workAreaIn = app.workAreaOut = -1.0f;
        // Negative values mean that no earlier view or timeline length is waiting to be given
        // back.
        app.pendingViewStart = app.pendingViewDuration = app.pendingTimelineDuration = -1.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        app.marqueeBasePictureSelection.clear();
        app.marqueeBaseMarkerSelection.clear();
        app.selectedFrameSuggestions.clear();
        app.selectedMarkerSuggestions.clear();
        app.suggestionImportRequested = false;
        app.markersImported = false;
        app.projectDirty = false;
        app.traceRecipeKeywords.Clear();
        app.openFileHook = nullptr;
        RecipeList().clear();
        GetTraceTabRecipe() = TraceTabRecipe{};
        // Cleared last, after the project was emptied, so that an Undo in a test cannot step back
        // into the events of another.
        ClearUndoHistory();
    }

    // A valid result with the suggestions and frames every 0.1 s whose composite is `composite(t)`.
    static void SetResult(std::vector<TraceEvent> events, float seconds = 30.0f,
                          float (*composite)(float) = [](float) { return 0.5f; }) {
        TraceResult& r = GetAppState().traceResult;
        r.valid = 1;
        r.durationSec = seconds;
        r.analysisFps = 10.0f;
        // Ten frames a second, so the default 30 s give 300 frames. The times are divided out of
        // the index and not summed, which keeps rounding errors from piling up.
        r.frames.resize(static_cast<size_t>(seconds * 10.0f));
        for (size_t i = 0; i < r.frames.size(); ++i) {
            r.frames[i].time = static_cast<float>(i) / 10.0f;
            r.frames[i].composite = composite(r.frames[i].time);
        }
        // The count is kept beside the vector and must be set again whenever the frames are
        // resized.
        r.numFrames = static_cast<int32_t>(r.frames.size());
        r.events = std::move(events);
    }

    static std::vector<std::string> Folders() {
        std::vector<std::string> folders;
        for (const Event& e : GetProject().events) folders.emplace_back(e.folder.view());
        return folders;
    }
};

}  // namespace

TEST_F(TraceTabState, SliceAndWorkAreaTests) {
    // The line has a small tolerance on both sides: with the level at 0.5, 0.49995 still passes as
    // above and 0.50005 still passes as below. A score on the line is therefore kept whichever way
    // the test points.
    struct SliceCase {
        float score;
        bool keepAbove;
        bool kept;
    };
    const SliceCase slices[] = {{0.49995f, true, true}, {0.6f, true, true},    {0.4f, true, false},
                                {0.50005f, false, true}, {0.6f, false, false}, {0.4f, false, true}};
    for (const SliceCase& c : slices) {
        EXPECT_EQ(PassesSliceTest(Suggestion(1.0f, c.score), 0.5f, c.keepAbove), c.kept)
            << c.score << (c.keepAbove ? " above" : " below");
    }
    // Both ends belong to the area, so 10 and 20 s pass. An in point of -1 does not restrict, and
    // an area whose in point lies after its out point lets 5 s through, as if none were set.
    struct AreaCase {
        float time, in, out;
        bool passes;
    };
    const AreaCase areas[] = {{9.0f, 10.0f, 20.0f, false}, {10.0f, 10.0f, 20.0f, true}, {20.0f, 10.0f, 20.0f, true},
                              {20.5f, 10.0f, 20.0f, false}, {5.0f, -1.0f, 20.0f, true}, {5.0f, 20.0f, 10.0f, true}};
    for (const AreaCase& c : areas) EXPECT_EQ(PassesWorkArea(c.time, c.in, c.out), c.passes) << c.time;
}

TEST_F(TraceTabState, ViewsPillsAndCountLines) {
    AppState& app = GetAppState();
    EXPECT_EQ(ChooseTraceTabView(app, CountTraceSuggestions(app)), kTraceViewNothingRead);
    // The flag alone switches the view, before there is any result to show.
    app.pictureReadRunning.store(true);
    EXPECT_EQ(ChooseTraceTabView(app, CountTraceSuggestions(app)), kTraceViewReading);
    app.pictureReadRunning.store(false);

    // Markers alone: their count, and the picture pill asks for a video; the only source has no toggle.
    app.markerSuggestions = {Marker(1.0f), Marker(2.0f), Marker(3.0f)};
    EXPECT_EQ(ChooseTraceTabView(app, CountTraceSuggestions(app)), kTraceViewSuggestions);
    EXPECT_EQ(TraceCountLine(app, CountTraceSuggestions(app)), "3  markers imported");
    EXPECT_STREQ(TraceCountNote(app), "from Pro Tools, review on the timeline");
    const TracePill picture = PicturePillState(app, false);
    EXPECT_FALSE(picture.active);
    EXPECT_FALSE(picture.clearable);
    EXPECT_STREQ(picture.tooltip, "Load a video to read light and motion");
    EXPECT_EQ(PicturePillState(app, true).tooltip, nullptr);
    // Without a video the click asks the caller to open one, in line with the tooltip above;
    // nothing in the application state is switched.
    EXPECT_EQ(ClickPicturePill(app, false), kPillOpenVideo);
    const TracePill markers = MarkersPillState(app);
    EXPECT_TRUE(markers.active);
    EXPECT_FALSE(markers.check);
    EXPECT_EQ(markers.tooltip, nullptr);
    EXPECT_EQ(ClickMarkersPill(app), kPillNothing);
    EXPECT_EQ(app.suggestionSource, -1) << "hiding the only source is impossible";

    // Both sources: each pill hides its own source while the other shows, and shows it again.
    SetResult({Suggestion(1.0f, 0.6f), Suggestion(2.0f, 0.4f), Suggestion(3.0f, 0.9f)});
    // The suggestion scored 0.4 lies below the level of 0.5, so two picture suggestions and three
    // markers make 5.
    EXPECT_EQ(TraceCountLine(app, CountTraceSuggestions(app)), "5  events");
    EXPECT_STREQ(MarkersPillState(app).tooltip, "Hide marker events");
    ClickMarkersPill(app);
    EXPECT_EQ(app.suggestionSource, 0);
    EXPECT_STREQ(MarkersPillState(app).tooltip, "Show marker events");
    ClickPicturePill(app, true);
    EXPECT_EQ(app.suggestionSource, 0) << "the picture is the only source shown";
    EXPECT_EQ(TraceCountLine(app, CountTraceSuggestions(app)), "2  events");
    // The markers have to be shown again before the picture can be hidden, since the pill of the
    // only visible source does nothing. The source thus goes 0, -1, 1.
    ClickMarkersPill(app);
    EXPECT_EQ(app.suggestionSource, -1);
    ClickPicturePill(app, true);
    EXPECT_EQ(app.suggestionSource, 1);
    EXPECT_STREQ(PicturePillState(app, true).tooltip, "Show picture events");

    // Without markers the count is the kept picture suggestions; nothing kept is the nothing-found view.
    app.markerSuggestions.clear();
    app.suggestionSource = -1;
    EXPECT_EQ(TraceCountLine(app, CountTraceSuggestions(app)), "2  events");
    EXPECT_STREQ(TraceCountNote(app), "drag the line on the timeline to adjust");
    EXPECT_STREQ(MarkersPillState(app).tooltip, "Import Pro Tools session text markers");
    EXPECT_EQ(ClickMarkersPill(app), kPillImportMarkers);
    // The best score is 0.9, so a level of 0.95 keeps nothing although the picture was read; that
    // is a different view from nothing read at all.
    app.suggestionSliceLevel = 0.95f;
    EXPECT_EQ(ChooseTraceTabView(app, CountTraceSuggestions(app)), kTraceViewNothingFound);
    // Every suggestion rejected: the Import count is 0.
    app.suggestionSliceLevel = 0.5f;
    // Kept looks at the slice level alone, while accepted also leaves out what the user rejected,
    // so kept stays 2 while accepted drops to 0.
    for (TraceEvent& e : app.traceResult.events) e.accepted = 0;
    EXPECT_EQ(CountTraceSuggestions(app).accepted, 0);
    EXPECT_EQ(CountTraceSuggestions(app).kept, 2);
}

TEST_F(TraceTabState, ImportsFileIntoNumberedAndNamedFoldersInsideTheWorkArea) {
    AppState& app = GetAppState();
    // The third suggestion would land at 13 s, inside the work area, but its score of 0.2 is below
    // the slice level, so it must be missing for that reason alone.
    SetResult({Suggestion(4.0f), Suggestion(6.0f, 1.0f, "door"), Suggestion(8.0f, 0.2f)});
    app.markerSuggestions = {Marker(9.0f), Marker(12.0f, "hit")};
    // A negative gain means that the marker brought none, and the event then gets 1.0. The sync
    // ratio is a share of the length: 0.25 of 2 s gives the 0.5 s offset checked below.
    app.markerSuggestions[1].gain = -1.0f;
    app.markerSuggestions[1].syncRatio = 0.25f;
    app.markerSuggestions[1].duration = 2.0f;
    // The folder takes the file name without its directories and without its last extension only,
    // so the inner dot of "Reel 3.final" survives.
    app.sessionTextPath = "/tmp/sessions/Reel 3.final.txt";
    app.workAreaIn = 10.0f;
    app.workAreaOut = 20.0f;

    // Video start 5 s: the suggestion at 4 s lies at 9 s, outside; the one at 6 s at 11 s, inside. Marker
    // times are taken as they are: 9 s is outside.
    EXPECT_EQ(ImportTraceSuggestions(app, GetProject(), 5.0f), 2);
    ASSERT_EQ(GetProject().events.size(), 2u);
    const Event& picture = GetProject().events[0];
    EXPECT_FLOAT_EQ(picture.time, 11.0f);
    EXPECT_EQ(std::string(picture.folder.view()), "Picture: Import 1");
    EXPECT_EQ(std::string(picture.keywords.view()), "door");
    EXPECT_EQ(picture.shape, kKindSpot);
    EXPECT_FLOAT_EQ(picture.duration, 2.0f);
    EXPECT_FLOAT_EQ(picture.weightCenter, 0.4f);
    const Event& marker = GetProject().events[1];
    EXPECT_FLOAT_EQ(marker.time, 12.0f);
    EXPECT_EQ(std::string(marker.folder.view()), "Markers: Reel 3.final");
    EXPECT_FLOAT_EQ(marker.gain, 1.0f);
    EXPECT_FLOAT_EQ(marker.syncOffset, 0.5f);
    EXPECT_EQ(std::string(marker.keywords.view()), "hit");
    EXPECT_TRUE(app.projectDirty);

    // A second import from the picture goes to the next folder; a marker without a file to "Markers".
    app.markerSuggestions.clear();
    // The same picture suggestion is imported again, so an import does not use it up. The folder
    // number moves on to 2 because Import 1 is already there.
    EXPECT_EQ(ImportTraceSuggestions(app, GetProject(), 5.0f), 1);
    EXPECT_EQ(Folders().back(), "Picture: Import 2");
    EXPECT_EQ(MarkerFolderName(""), "Markers");
    // Backslashes count as separators too, so a session path written on Windows gives the same
    // short name on any platform.
    EXPECT_EQ(MarkerFolderName("C:\\edit\\Reel 4.txt"), "Markers: Reel 4");

    // One undo removes the whole second import, another the first.
    Undo();
    EXPECT_EQ(GetProject().events.size(), 2u);
    Undo();
    EXPECT_TRUE(GetProject().events.empty());
}

TEST_F(TraceTabState, PictureGainsAndTraceCurvesFollowTheComposite) {
    AppState& app = GetAppState();
    // The composite is 1 in the frames at 5.0 and 5.1 s and 0.25 elsewhere.
    SetResult({Suggestion(2.0f), Suggestion(5.0f)}, 30.0f,
              [](float t) { return t > 4.95f && t < 5.15f ? 1.0f : 0.25f; });
    ASSERT_EQ(ImportTraceSuggestions(app, GetProject(), 0.0f), 2);
    const Event& quiet = GetProject().events[0];
    const Event& loud = GetProject().events[1];
    // A picture event's gain is the composite at its own time: 0.25 at 2 s and 1 at 5 s.
    EXPECT_NEAR(quiet.gain, 0.25f, 1e-5f);
    EXPECT_NEAR(loud.gain, 1.0f, 1e-5f);
    // The curve spans the event from its start (5 - 0.5 s) over 2 s, normalised to its largest value.
    ASSERT_TRUE(loud.hasTraceGain);
    EXPECT_NEAR(loud.traceGain[0], 0.25f, 1e-5f);
    // The sync point lies 0.5 s into the 2 s curve: 0.25 * 255 = 63.75, rounded to point 64. That
    // point is at about 5.002 s, inside the loud frames.
    EXPECT_NEAR(loud.traceGain[static_cast<size_t>(std::lround(0.5f / 2.0f * 255.0f))], 1.0f, 1e-5f);
    // The quiet event's composite is 0.25 throughout, and dividing by its own largest value gives
    // 1. Its low level lives in the gain and not in the curve.
    EXPECT_NEAR(quiet.traceGain[100], 1.0f, 1e-5f);

    float out[5];
    // Three points over 4.75 to 5.35 s fall at 4.75, 5.05 and 5.35 s, so both ends of the range
    // are sampled and only the middle one meets the loud frames.
    SampleCompositeForCurve(app.traceResult, 4.75f, 5.35f, out, 3);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_FLOAT_EQ(out[2], 0.25f);
    // Without frames the sampler fills in 1.0, so a missing trace leaves levels as they are and
    // does not silence them.
    TraceResult empty;
    SampleCompositeForCurve(empty, 0.0f, 1.0f, out, 5);
    for (float v : out) EXPECT_EQ(v, 1.0f);
}

// The trace gain is the sampled composite divided by its largest value, bit for bit, however the
// times fall on the frames: many points per frame, frames skipped, more frames than the curve has
// room to treat in runs, times before the first frame or past the last, frame starts hit exactly.
TEST(TraceGainCurveTest, EqualsTheSampledCompositeOverItsLargestValue) {
    // A fixed seed gives the same frames on every run, so a failing row and trial can be run
    // again.
    std::mt19937 random(20261215u);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // The spacing of 0.125 s is exact in binary, so those rows meet frame starts without rounding.
    // The range of 255 / 1024 s over the curve's 256 points makes a step of exactly 1 / 1024 s.
    const struct {
        const char* what;
        int32_t frames;
        float dt;
        float t0;
        float t1;
    } rows[] = {
        {"many points per frame", 300, 0.1f, 3.37f, 4.87f},
        {"frame starts hit exactly", 64, 0.125f, 1.0f, 2.0f},
        {"from a frame start over 255 steps", 64, 0.125f, 0.5f, 0.5f + 255.0f / 1024.0f},
        {"frames skipped", 3000, 0.1f, 1.0f, 200.0f},
        {"more frames than runs", 300, 0.1f, 0.05f, 9.05f},
        {"before the first frame", 100, 0.1f, -2.0f, 0.7f},
        {"past the last frame", 100, 0.1f, 9.5f, 12.0f},
        {"end before start", 100, 0.1f, 5.0f, 4.0f},
        {"two frames", 2, 0.04f, 0.0f, 1.0f},
        {"one frame", 1, 0.1f, 0.0f, 1.0f},
        {"frames at one time", 10, 0.0f, 0.0f, 1.0f},
    };
    for (const auto& row : rows) {
        for (int32_t trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(std::string(row.what) + ", trial " + std::to_string(trial));
            TraceResult result;
            result.frames.resize(static_cast<size_t>(row.frames));
            for (size_t k = 0; k < result.frames.size(); ++k) {
                result.frames[k].time = static_cast<float>(k) * row.dt;
                // Some reads quiet throughout, some with silent frames among the others.
                const float v = unit(random);
                // One trial in five stays below 0.0005, under the 0.001 limit, and must be refused
                // as silent. The others turn values below 0.2 into true zeros, so silent frames
                // sit between loud ones.
                result.frames[k].composite = trial % 5 == 0 ? 0.0005f * v : (v < 0.2f ? 0.0f : v);
            }
            // Odd trials are not shifted, which keeps the exact frame hits exact; even trials move
            // the range by up to 0.37 of a frame. Quiet trials 0 and 10 are shifted, 5 and 15 are
            // not, so both kinds meet both cases.
            const float shift = trial % 2 ? 0.0f : 0.37f * row.dt * unit(random);
            const float t0 = row.t0 + shift;
            const float t1 = row.t1 + shift;
            float sampled[kCurvePoints];
            SampleCompositeForCurve(result, t0, t1, sampled, kCurvePoints);
            const float largest = *std::max_element(sampled, sampled + kCurvePoints);
            Curve256 gain;
            // Filled with a value that no gain can have, so a point left unwritten fails the
            // comparison, also in the refused case, where the curve must be zero throughout.
            gain.fill(-7.0f);
            const bool kept = TraceGainCurve(result, t0, t1, gain);
            ASSERT_EQ(kept, largest > 0.001f);
            for (int32_t i = 0; i < kCurvePoints; ++i) {
                const float expected = kept ? sampled[i] / largest : 0.0f;
                // Comparing the bits allows no tolerance and also tells 0.0 from -0.0, which an
                // ordinary comparison would call equal.
                ASSERT_EQ(std::bit_cast<uint32_t>(gain[i]), std::bit_cast<uint32_t>(expected))
                    << "point " << i << ": " << gain[i] << " against " << expected;
            }
        }
    }
}

TEST_F(TraceTabState, ImportedCurvesAreMadeFromEachEventsOwnValues) {
    AppState& app = GetAppState();
    for (const bool notSpot : {false, true}) {
        // The reset comes first in each pass because it also clears the recipe choice and the
        // events that the previous pass imported.
        Reset();
        SetResult({Suggestion(2.0f)});
        app.markerSuggestions = {Marker(5.0f)};
        app.markerSuggestions[0].weightCenter = 0.7f;
        app.markerSuggestions[0].syncRatio = 0.25f;
        GetTraceTabRecipe().notSpot = notSpot;
        ASSERT_EQ(ImportTraceSuggestions(app, GetProject(), 0.0f), 2);
        // The picture event comes before the marker event, so 0.4 is the suggestion's centre and
        // 0.7 the marker's. Curves built from one shared centre would fail for one of the two.
        const float centres[] = {0.4f, 0.7f};
        for (size_t i = 0; i < 2; ++i) {
            const Event& e = GetProject().events[i];
            EXPECT_EQ(e.shape, notSpot ? kKindBloom : kKindSpot);
            EXPECT_FLOAT_EQ(e.weightCenter, centres[i]);
            Curve256 weight{};
            Curve256 intensity{};
            // The last argument is the sync point as a share of the length. The picture event has
            // 0.5 / 2 = 0.25, and the marker was given the same ratio directly.
            InitEventCurves(e.shape, e.weightCenter, e.spread, weight, intensity, e.syncOffset / e.duration);
            EXPECT_EQ(e.weight, weight) << "event " << i << (notSpot ? " (Bloom)" : " (Spot)");
            EXPECT_EQ(e.intensity, intensity) << "event " << i << (notSpot ? " (Bloom)" : " (Spot)");
        }
    }
}

TEST_F(TraceTabState, RecipeChoiceWeightsKindsAndKeywords) {
    AppState& app = GetAppState();
    RecipeList() = {Recipe("Rumble", 1, 0.15f, "deep rumble"), Recipe("Tick", 0, 0.8f, "tick")};
    // The second suggestion is below the slice level and the third is rejected, so only the first
    // may take the recipe's values; of the two markers, only the accepted one.
    SetResult({Suggestion(1.0f), Suggestion(2.0f, 0.3f), Suggestion(3.0f)});
    app.traceResult.events[2].accepted = 0;
    app.markerSuggestions = {Marker(4.0f), Marker(5.0f)};
    app.markerSuggestions[1].accepted = 0;

    ChooseTraceRecipe(app, 0);
    EXPECT_FLOAT_EQ(app.traceResult.events[0].suggestedWeightCenter, 0.15f);
    EXPECT_FLOAT_EQ(app.traceResult.events[1].suggestedWeightCenter, 0.4f) << "below the slice level";
    EXPECT_FLOAT_EQ(app.traceResult.events[2].suggestedWeightCenter, 0.4f) << "rejected";
    EXPECT_FLOAT_EQ(app.markerSuggestions[0].weightCenter, 0.15f);
    // 0.3 is the marker's default centre, which the choice must leave alone on a rejected marker.
    EXPECT_FLOAT_EQ(app.markerSuggestions[1].weightCenter, 0.3f);
    EXPECT_TRUE(GetTraceTabRecipe().notSpot);
    // Choosing a recipe only stores its keywords in the application state; they reach the events
    // at the next import.
    EXPECT_EQ(std::string(app.traceRecipeKeywords.view()), "deep rumble");

    // A recipe that is no Spot makes Blooms; events without keywords take the recipe's, once.
    ASSERT_EQ(ImportTraceSuggestions(app, GetProject(), 0.0f), 2);
    for (const Event& e : GetProject().events) {
        EXPECT_EQ(e.shape, kKindBloom);
        EXPECT_EQ(std::string(e.keywords.view()), "deep rumble");
    }
    EXPECT_TRUE(app.traceRecipeKeywords.empty()) << "an import empties the recipe keywords";

    // "(none)" goes back to Spot events.
    ChooseTraceRecipe(app, -1);
    EXPECT_FALSE(GetTraceTabRecipe().notSpot);
    EXPECT_EQ(GetTraceTabRecipe().selected, -1);
    // The Blooms of the first import are removed so that the loop below sees only what the second
    // one made.
    GetProject().events.clear();
    ASSERT_EQ(ImportTraceSuggestions(app, GetProject(), 0.0f), 2);
    for (const Event& e : GetProject().events) EXPECT_EQ(e.shape, kKindSpot);
}

TEST_F(TraceTabState, ScenesTimelineLengthAndClearing) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    SetResult({Suggestion(2.0f)}, 10.0f);
    app.markerSuggestions = {Marker(80.0f)};
    // The scene rows are given in the wrong order, 30 s before 10 s, so that the import has to
    // sort them by time.
    ImportedScene a, b;
    a.time = 30.0f;
    a.name.Set("Street");
    b.time = 10.0f;
    b.name.Set("Kitchen");
    b.keywords.Set("night rain");
    app.markerScenes = {a, b};

    // Suggestions past the end lengthen the timeline and keep the earlier view.
    app.viewStart = 4.0f;
    ExtendTimelineForTrace(app, project, app.traceResult);
    // The marker event runs from 80 to 83 s and one more second is left after it, which gives 84.
    // The old length of 60 s is kept as pending so that it can be given back.
    EXPECT_FLOAT_EQ(project.totalDuration, 84.0f);
    EXPECT_FLOAT_EQ(app.viewDuration, 84.0f);
    EXPECT_FLOAT_EQ(app.pendingTimelineDuration, 60.0f);

    // Clearing the markers while the picture stays gives the earlier view back at once.
    ClearMarkerSuggestions(app, project);
    EXPECT_FLOAT_EQ(project.totalDuration, 60.0f);
    EXPECT_FLOAT_EQ(app.viewStart, 4.0f);
    EXPECT_FLOAT_EQ(app.viewDuration, 30.0f);
    // Negative again: the earlier view has been handed back and must not be applied a second time.
    EXPECT_LT(app.pendingViewStart, 0.0f);
    EXPECT_TRUE(app.traceResult.valid);

    // Scene rows become scenes from each row to the next, the last to the project's end.
    app.markerSuggestions = {Marker(70.0f)};
    app.markerScenes = {a, b};
    ExtendTimelineForTrace(app, project, app.traceResult);
    ImportTraceSuggestions(app, project, 0.0f);
    ASSERT_EQ(project.scenes.size(), 2u);
    EXPECT_EQ(std::string(project.scenes[0].name.view()), "Kitchen");
    EXPECT_EQ(std::string(project.scenes[0].keywords.view()), "night rain");
    EXPECT_FLOAT_EQ(project.scenes[0].inTime, 10.0f);
    EXPECT_FLOAT_EQ(project.scenes[0].outTime, 30.0f);
    // The last scene has no following row, so it ends with the lengthened project at 70 + 3 + 1 =
    // 74 s.
    EXPECT_FLOAT_EQ(project.scenes[1].outTime, 74.0f);
    EXPECT_TRUE(app.markerScenes.empty());
    EXPECT_FLOAT_EQ(project.totalDuration, 74.0f) << "the marker event (70 s + 3 s) fits; the length stays";
    EXPECT_LT(app.pendingViewStart, 0.0f) << "an import keeps the lengthened timeline";
    // Scenes and events belong to one undo step, so a single Undo removes both.
    Undo();
    EXPECT_TRUE(project.scenes.empty());
    EXPECT_TRUE(project.events.empty());
}

TEST_F(TraceTabState, SelectedImportFollowsTheImportButtonsRule) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    // 20 picture suggestions at 1 to 20 s, every other one below the suggestion line and every fifth
    // rejected, and four markers, one of them rejected: the Import button takes what is shown.
    const auto setUp = [&](int32_t source, float in, float out) {
        // Runs twice for each case, once for the button and once for the command, so both imports
        // start from an identical state.
        Reset();
        std::vector<TraceEvent> events;
        for (int32_t i = 0; i < 20; ++i) {
            // The suggestion at index i lies at i + 1 s. Even indexes pass the line and 4, 9, 14
            // and 19 are rejected, so the pictures shown are those at 1, 3, 7, 9, 11, 13, 17 and
            // 19 s.
            events.push_back(Suggestion(static_cast<float>(i + 1), i % 2 == 0 ? 0.8f : 0.2f, i % 3 == 0 ? "door" : ""));
            events.back().accepted = i % 5 == 4 ? 0 : 1;
        }
        // The composite rises with time, so events get different gains, and an event carrying a
        // neighbour's gain fails the bit comparison.
        SetResult(std::move(events), 30.0f, [](float t) { return 0.2f + 0.03f * t; });
        app.markerSuggestions = {Marker(3.5f, "hit"), Marker(8.5f), Marker(13.5f), Marker(18.5f)};
        app.markerSuggestions[2].accepted = 0;
        app.sessionTextPath = "/tmp/Reel 1.txt";
        app.suggestionSource = source;
        app.workAreaIn = in;
        app.workAreaOut = out;
        app.traceRecipeKeywords.Set("wood");
    };
    const auto times = [&] {
        std::vector<float> t;
        for (const Event& e : std::as_const(project.events)) t.push_back(e.time);
        return t;
    };
    enum class Select { Nothing, All, Some };
    struct Case {
        const char* name;
        int32_t source;
        float in, out;
        Select select;
    };
    const Case cases[] = {
        {"nothing selected", -1, -1.0f, -1.0f, Select::Nothing},
        {"Ctrl+A", -1, -1.0f, -1.0f, Select::All},
        {"Ctrl+A in a work area", -1, 5.0f, 12.0f, Select::All},
        {"Ctrl+A, pictures shown", 0, -1.0f, -1.0f, Select::All},
        {"Ctrl+A, markers shown", 1, 4.0f, 30.0f, Select::All},
        {"some selected", -1, 2.0f, 16.0f, Select::Some},
    };
    for (const Case& c : cases) {
        setUp(c.source, c.in, c.out);
        const int32_t byButton = ImportTraceSuggestions(app, project, 0.0f);
        ASSERT_GT(byButton, 0) << c.name;
        const std::vector<float> buttonTimes = times();
        // Copied out because the next setup empties the project's events.
        std::vector<Event> buttonEvents(std::as_const(project.events).begin(), std::as_const(project.events).end());

        setUp(c.source, c.in, c.out);
        if (c.select == Select::All) ExecuteCommand(33);  // Ctrl+A of the Trace keys
        if (c.select == Select::Some) {
            // Index k is the suggestion at k + 1 s, so 0 to 9 cover 1 to 10 s, rejected and hidden
            // ones among them, and 19 is the one at 20 s, entered twice. Selecting a suggestion
            // must not override the rules of the button.
            app.selectedFrameSuggestions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 19, 19};
            app.selectedMarkerSuggestions = {1, 2, 3};
        }
        // Counted after the selection was made, so that only the steps added by the import are
        // measured.
        const size_t steps = GetUndoHistory().undoStack.size();
        ExecuteCommand(36);  // semicolon
        RunTraceTabRequests(app, project, 0.0f);
        EXPECT_EQ(GetUndoHistory().undoStack.size(), steps + 1) << c.name << ": one import, one step";
        // With nothing selected the command must import the same events as the button, and
        // selecting all must come to the same result, bit for bit.
        if (c.select != Select::Some) {
            ASSERT_EQ(project.events.size(), buttonEvents.size()) << c.name;
            for (size_t i = 0; i < buttonEvents.size(); ++i) {
                EXPECT_TRUE(SameEventBits(std::as_const(project.events)[i], buttonEvents[i])) << c.name << ", event " << i;
            }
        } else {
            // The selected ones among what the button imports in the work area: the shown pictures at 3, 7
            // and 9 s (5 s is rejected, 20 s outside), and the marker at 8.5 s (13.5 s is rejected, 18.5 s
            // outside).
            const std::vector<float> expected{3.0f, 7.0f, 9.0f, 8.5f};
            EXPECT_EQ(times(), expected) << c.name;
            for (const float t : expected) {
                EXPECT_NE(std::find(buttonTimes.begin(), buttonTimes.end(), t), buttonTimes.end()) << c.name << " " << t;
            }
        }
        EXPECT_TRUE(app.traceRecipeKeywords.empty()) << c.name << ": emptied as after the button";
        Undo();
        EXPECT_TRUE(project.events.empty()) << c.name;
    }
}

TEST_F(TraceTabState, SessionTextImportThroughTheOpenHook) {
    AppState& app = GetAppState();
    // The directory and the paths are static so that the hook lambdas can use them without
    // capturing anything.
    static TempDir dir;
    static std::string path = dir.path() + "/Reel 3.final.txt";
    std::ofstream(path) << "MARKERS LISTING\n#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\tCOMMENTS\n"
                           "1\t00:00:40:00\t1920000\tSamples\tWhoosh, high\tfast\n";
    // The marker is called "Whoosh, high" and the recipe "whoosh": the match ignores case, and the
    // marker takes the recipe's spelling. The keywords come from the comments column.
    RecipeList() = {Recipe("whoosh", 1, 0.5f, "")};
    app.openFileHook = [](const std::string& title, const std::string& extension) {
        EXPECT_EQ(title, "Import Pro Tools Session Text");
        EXPECT_EQ(extension, "txt");
        return path;
    };
    // Starts with the markers hidden, so the import has to switch back to both sources; otherwise
    // the new markers would stay invisible.
    app.suggestionSource = 0;
    EXPECT_EQ(ChooseAndImportSessionText(app, GetProject()), 1);
    ASSERT_EQ(app.markerSuggestions.size(), 1u);
    EXPECT_EQ(std::string(app.markerSuggestions[0].presetName.view()), "whoosh");
    EXPECT_EQ(std::string(app.markerSuggestions[0].keywords.view()), "fast");
    EXPECT_EQ(app.suggestionSource, -1);
    EXPECT_EQ(app.sessionTextPath, path);
    // An empty path stands for a cancelled dialog and gives -1, which keeps it apart from 0, a
    // chosen file that gave no markers.
    app.openFileHook = [](const std::string&, const std::string&) { return std::string(); };
    EXPECT_EQ(ChooseAndImportSessionText(app, GetProject()), -1);
    EXPECT_EQ(app.markerSuggestions.size(), 1u) << "a cancelled dialog changes nothing";

    // A file without markers, and one that cannot be read, say so in the toast.
    static std::string empty = dir.path() + "/notes.txt";
    std::ofstream(empty) << "Reel 3 notes: nothing here is a marker listing.\n";
    app.openFileHook = [](const std::string&, const std::string&) { return empty; };
    app.toastText.clear();
    EXPECT_EQ(ChooseAndImportSessionText(app, GetProject()), 0);
    EXPECT_EQ(app.toastText, "No markers found in notes.txt");
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    app.openFileHook = [](const std::string&, const std::string&) { return dir.path() + "/gone.txt"; };
    // An unreadable file returns 0 just like one without markers, so the toast's text and kind are
    // what tells the two apart.
    EXPECT_EQ(ChooseAndImportSessionText(app, GetProject()), 0);
    EXPECT_EQ(app.toastText, "Couldn't read gone.txt \xE2\x80\x94 unreadable.");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    // The fixture's reset does not touch the toast, so it is emptied here for later tests.
    app.toastText.clear();
    app.openFileHook = nullptr;
}

TEST_F(TraceTabState, ARefusedSampleRateIsAWarningToastWithTheImportsSummary) {
    AppState& app = GetAppState();
    TempDir dir;
    const std::string header = "#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\n";
    // The count of 96000 samples decides the time, not the location column: 2 s at 48000 Hz and 1
    // s at 96000 Hz. The two files below differ only in their rate line and so show which rate was
    // used.
    const std::string rows = "1\t00:00:10:00\t96000\tSamples\thit\n";
    const std::string refused = dir.path() + "/refused.txt";
    std::ofstream(refused) << "SAMPLE RATE:\t1e300\nMARKERS LISTING\n" << header << rows;
    app.toastText.clear();
    EXPECT_EQ(ImportSessionTextFile(app, GetProject(), refused), 1);
    ASSERT_EQ(app.markerSuggestions.size(), 1u);
    EXPECT_FLOAT_EQ(app.markerSuggestions[0].time, 2.0f) << "the count is read at 48 kHz";
    EXPECT_EQ(app.toastText, "1 marker imported. The session's sample rate 1e300 is not a supported rate (1000 to "
                             "768000 Hz): sample counts were read at 48000 Hz.");
    EXPECT_EQ(app.toastKind, ToastKind::Warning);
    EXPECT_GT(app.toastTimer, 0.0f);

    // A file whose rates are taken says nothing.
    const std::string taken = dir.path() + "/taken.txt";
    std::ofstream(taken) << "SAMPLE RATE:\t96000.000000\nMARKERS LISTING\n" << header << rows;
    app.toastText.clear();
    EXPECT_EQ(ImportSessionTextFile(app, GetProject(), taken), 1);
    // Element 0 now holds the new file's marker, not the 2 s one from the import before it.
    EXPECT_FLOAT_EQ(app.markerSuggestions[0].time, 1.0f);
    EXPECT_TRUE(app.toastText.empty()) << app.toastText;
}

TEST_F(TraceTabState, PreviewPlaysAndStopsTheBakedFile) {
    TempDir dir;
    EventPreset recipe = Recipe("Thud", 0, 0.3f, "");
    recipe.path = dir.path() + "/Thud.qvrecipe";
    std::ofstream(recipe.path) << "{}";
    AudioEngine& engine = GetAudioEngine();
    // The engine is shared, so a clip still playing would turn the first toggle into a stop.
    StopPreview(engine);
    EXPECT_FALSE(ToggleRecipePreview(engine, recipe)) << "no preview baked";
    EXPECT_FALSE(TracePreviewPlaying(engine));

    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(RecipePreviewPath(recipe).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> ramp(4800);
    // A ramp that repeats every 100 samples and peaks at 99 / 200 = 0.495, well inside the range
    // of 16-bit samples.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 100) / 200.0f;
    sf_writef_float(file, ramp.data(), static_cast<sf_count_t>(ramp.size()));
    // Closing finishes the file and its header; the preview must not be looked for before that.
    sf_close(file);
    ASSERT_TRUE(RecipePreviewExists(recipe));

    ASSERT_TRUE(ToggleRecipePreview(engine, recipe));
    EXPECT_TRUE(TracePreviewPlaying(engine));
    // The shared pointer keeps the clip alive in the test, whatever the engine does with its own
    // reference.
    const std::shared_ptr<PreviewClip> clip = engine.preview.load();
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->previewSamples.size(), ramp.size());
    // One 16-bit step is about 0.00003, so the tolerance covers the rounding of the file format
    // but not a neighbouring sample, which differs by 0.005.
    EXPECT_NEAR(clip->previewSamples[99], ramp[99], 1e-4f);
    EXPECT_EQ(clip->previewRate, 48000);
    // The return value says that the click was carried out, not that something plays: stopping
    // gives true as well.
    EXPECT_TRUE(ToggleRecipePreview(engine, recipe));
    EXPECT_FALSE(TracePreviewPlaying(engine));
    EXPECT_EQ(engine.preview.load(), nullptr);
}

// A baked preview of 4800 16-bit mono frames, every one of its own value.
void WritePreview(const std::string& path, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    // The helper returns void because the ASSERT macros leave a function by a plain return. A
    // failure here ends only the helper, not the test that called it.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> ramp(4800);
    // Values run from about -0.586 to 0.586 in steps of 1 / 4096, roughly eight 16-bit steps
    // apart, so a lost, repeated or shifted sample changes the comparison.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(static_cast<int>(i) - 2400) / 4096.0f;
    ASSERT_EQ(sf_writef_float(file, ramp.data(), static_cast<sf_count_t>(ramp.size())), 4800);
    sf_close(file);
}

// A preview read from a disk that fails part-way is no preview, however much came before the error: the
// read fails with the cause and the button starts nothing; reads that come a few bytes at a time without
// an error give every sample.
TEST_F(TraceTabState, APreviewWhoseReadFailsIsNoPreviewAndShortReadsGiveItWhole) {
    // The samples take two bytes each and end the file, so the faults are placed by counting back
    // from its size. Adding 6 to their start, for example, lets three samples through before the
    // error.
    constexpr int64_t kDataBytes = 4800 * 2;
    struct Disk {
        const char* name;
        // The fault takes the path and size as arguments because the file is written only inside
        // the loop.
        std::function<void(const std::string& path, int64_t fileBytes)> fault;
        bool fails;
    };
    const std::vector<Disk> disks = {
        {"failing just past the header", [](const std::string& p, int64_t n) { FailReadsAt(p, n - kDataBytes + 6); }, true},
        {"failing near the middle", [](const std::string& p, int64_t n) { FailReadsAt(p, n - kDataBytes / 2 - 1); }, true},
        {"failing on the last byte", [](const std::string& p, int64_t n) { FailReadsAt(p, n - 1); }, true},
        {"3 bytes a read", [](const std::string& p, int64_t) { ChopReads(p, 3); }, false},
        {"4099 bytes a read", [](const std::string& p, int64_t) { ChopReads(p, 4096 + 3); }, false},
    };
    TempDir dir;
    const std::string plain = dir.path() + "/plain.wav";
    // The reference is a fault-free read and not the ramp itself, so the 16-bit rounding is the
    // same on both sides and the samples can be compared exactly.
    WritePreview(plain);
    std::vector<float> whole;
    int32_t rate = 0;
    ASSERT_TRUE(ReadPreviewSamples(plain, &whole, &rate));
    ASSERT_EQ(whole.size(), 4800u);
    AudioEngine& engine = GetAudioEngine();
    int file = 0;
    for (const Disk& disk : disks) {
        SCOPED_TRACE(disk.name);
        // The counter gives each disk its own recipe and preview file, so a fault set on one path
        // does not meet the file of another.
        EventPreset recipe = Recipe(("Thud " + std::to_string(file++)).c_str(), 0, 0.3f, "");
        recipe.path = dir.path() + "/" + recipe.name.c_str() + ".qvrecipe";
        const std::string path = RecipePreviewPath(recipe);
        WritePreview(path);
        // Opened after the preview was written, so the faults apply to reading alone; it is
        // destroyed at the end of each pass, before the next file is written.
        ReadFaultScope scope;
        disk.fault(path, static_cast<int64_t>(std::filesystem::file_size(path)));
        std::vector<float> samples;
        // Cleared so that the 48000 checked below has to come from this read and not from the one
        // before.
        rate = 0;
        const bool read = ReadPreviewSamples(path, &samples, &rate);
        if (disk.fails) {
            EXPECT_FALSE(read);
            EXPECT_TRUE(samples.empty()) << samples.size() << " samples from before the error";
            EXPECT_EQ(SoundFileReadStatus(), "Sound file could not be read: Input/output error");
            // Shows that the injected fault was really reached and that the refusal had no other
            // cause.
            EXPECT_GT(FailedReadCount(), 0);
            // With a clip playing, the toggle would stop it; stopped first, the toggle has to try
            // to start the broken preview.
            StopPreview(engine);
            EXPECT_FALSE(ToggleRecipePreview(engine, recipe));
            EXPECT_FALSE(TracePreviewPlaying(engine));
        } else {
            EXPECT_TRUE(read);
            EXPECT_EQ(samples, whole);
            EXPECT_EQ(rate, 48000);
            // The failing disks come first in the list, so this also shows that a good read clears
            // the status left by an earlier error.
            EXPECT_EQ(SoundFileReadStatus(), "");
        }
    }
    StopPreview(engine);
}

// A preview whose header claims far more frames than the file holds (a FLAC stream's total, which the
// decoder reports as it stands) gives the frames the file holds: the samples are read a chunk at a time,
// not into a list the size of the claim (here two billion frames, 8 GB of samples).
TEST_F(TraceTabState, APreviewHeaderThatClaimsBillionsOfFramesGivesTheFramesTheFileHolds) {
    TempDir dir;
    const std::string path = dir.path() + "/claims.flac";
    WritePreview(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // Read before the header is changed, as the reference for the frames that the file really
    // holds.
    std::vector<float> whole;
    int32_t rate = 0;
    ASSERT_TRUE(ReadPreviewSamples(path, &whole, &rate));
    ASSERT_EQ(whole.size(), 4800u);
    {
        // STREAMINFO follows "fLaC" and the block's 4-byte header; its total of samples is the low 36 bits
        // of its bytes 10 to 17 (big-endian), after the block and frame sizes, rate, channels and depth.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.good());
        unsigned char bytes[8];
        // Offset 18 is 4 bytes of "fLaC", 4 of block header and 10 into STREAMINFO.
        file.seekg(18);
        file.read(reinterpret_cast<char*>(bytes), 8);
        ASSERT_TRUE(file.good());
        const uint64_t claimed = (uint64_t{1} << 31) - 16;
        // The top 4 of the 36 bits share this byte with the sample depth, so the upper half is
        // kept. The claim of 2147483632 fits in 32 bits, which makes the lower half 0.
        bytes[3] = static_cast<unsigned char>((bytes[3] & 0xF0) | ((claimed >> 32) & 0x0F));
        // Writes the low 32 bits with the highest byte first, by shifts of 24, 16, 8 and 0: 7F FF
        // FF F0.
        for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(claimed >> (24 - 8 * i));
        // A file stream has to be repositioned between reading and writing, and the read moved it
        // 8 bytes on, so the changed bytes go back where they came from.
        file.seekp(18);
        file.write(reinterpret_cast<const char*>(bytes), 8);
        ASSERT_TRUE(file.good());
    }
    // Opened only for its header, to prove that the change took effect. Without this check the
    // test would also pass on a file that still stated its true length.
    SF_INFO info{};
    SNDFILE* probe = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(probe, nullptr);
    sf_close(probe);
    ASSERT_EQ(info.frames, (sf_count_t{1} << 31) - 16) << "the header's claim as the decoder reports it";

    std::vector<float> samples;
    rate = 0;
    EXPECT_TRUE(ReadPreviewSamples(path, &samples, &rate));
    EXPECT_EQ(samples, whole);
    // 2^20 samples are far more than the 4800 read and far fewer than the 2^31 - 16 claimed, so
    // normal growth of the vector passes while reserving by the header does not.
    EXPECT_LT(samples.capacity(), size_t{1} << 20) << "room for what was read, not for the claim";
    EXPECT_EQ(rate, 48000);
}
