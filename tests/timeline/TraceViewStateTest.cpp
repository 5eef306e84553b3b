// The trace view's display-free rules: the slice test at its tolerance, the badge count against the
// stepping list, arrow-key stepping, the rubber band, the slice level under the pointer, the display value,
// the live preview's window means, and the suggestion menu's actions with stale indices.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "model/ProjectSession.h"
#include "picture/TraceRecords.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/TimelineViewState.h"
#include "ui/timeline/TraceViewState.h"

namespace {

// Defaults give a type-0 suggestion that is on, so a test spells out type and accepted only where
// they matter. The flag is stored as the integer 1 or 0, which later checks compare against
// directly.
TraceEvent Suggestion(float time, float score, int32_t type = 0, bool accepted = true) {
    TraceEvent e;
    e.time = time;
    e.sliceScore = score;
    e.type = type;
    e.accepted = accepted ? 1 : 0;
    return e;
}

ImportedMarker Marker(float time) {
    ImportedMarker m;
    m.time = time;
    return m;
}

// GoogleTest builds a new fixture for each test, so player starts fresh, but app refers to the
// shared state behind GetAppState(). Resetting it both before and after keeps one test's
// selection, playhead or trace result from reaching the next.
class TraceViewStateTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    void Reset() {
        app.traceResult = TraceResult{};
        ResetSessionSelection(app);
        app.isPlaying = false;
        app.playheadTime = 0.0f;
        // The marquee test depends on this view of 0 to 10 s: across an area 1000 px wide it makes
        // 100 px a second.
        app.viewStart = 0.0f;
        app.viewDuration = 10.0f;
        player.loaded = 0;
        player.startOffset = 0.0f;
    }
    AppState& app = GetAppState();
    VideoPlayer player;
};

}  // namespace

TEST(TraceViewRules, KeptAtTheLevelWithinItsTolerance) {
    struct Case {
        float score, level;
        bool keepAbove, kept;
    };
    // The first two rows bracket the tolerance: 0.00005 under the level is still kept, 0.00015
    // under is dropped. The 0.50005 and 0.50015 rows do the same for keeping below. The other rows
    // lie far from the level and check only the direction.
    const Case cases[] = {
        {0.49995f, 0.5f, true, true},  {0.49985f, 0.5f, true, false}, {0.9f, 0.5f, true, true},
        {0.50005f, 0.5f, false, true}, {0.50015f, 0.5f, false, false}, {0.1f, 0.5f, false, true},
        {0.1f, 0.5f, true, false},     {0.9f, 0.5f, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSuggestionKept(Suggestion(0.0f, c.score), c.level, c.keepAbove), c.kept)
            << c.score << (c.keepAbove ? " above " : " below ") << c.level;
    }
}

TEST(TraceViewRules, DisplayValueIsTheScaledCompositeToThePower072) {
    struct Case {
        float value, m, want;
    };
    // A divisor of 0.0000009 gives 0 while 0.000001 still divides, so the floor lies between them
    // or at the latter. The ratio must be clamped to 0..1 before the power: 2 / 1 shows 1, and -1
    // / 1 shows 0, where a negative base with a fractional exponent would give NaN. 1 / 4 and 0.25
    // / 1 meet at the same value.
    const Case cases[] = {
        {0.5f, 0.0000009f, 0.0f},          {0.5f, 0.0f, 0.0f},   {2.0f, 1.0f, 1.0f}, {-1.0f, 1.0f, 0.0f},
        {0.25f, 1.0f, std::pow(0.25f, 0.72f)}, {1.0f, 4.0f, std::pow(0.25f, 0.72f)}, {0.000001f, 0.000001f, 1.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(TraceDisplayValue(c.value, c.m), c.want, 1e-6f) << c.value << " / " << c.m;
}

TEST(TraceViewRules, SliceLevelClampsAtTheLaneEdges) {
    struct Case {
        float y, want;
    };
    // A lane from 100 to 300.
    const Case cases[] = {{50.0f, 1.0f}, {100.0f, 1.0f}, {150.0f, 0.75f}, {300.0f, 0.0f}, {420.0f, 0.0f}};
    // Screen y grows downwards, so the level falls from 1 at the top to 0 at the bottom: y 150
    // gives 1 - (150 - 100) / 200 = 0.75.
    for (const Case& c : cases) EXPECT_FLOAT_EQ(SliceLevelAt(c.y, 100.0f, 200.0f), c.want) << c.y;
}

TEST(TraceViewRules, BadgeCountSkipsType2AndOffWhileSteppingListKeepsThem) {
    TraceResult result;
    result.events = {Suggestion(1.0f, 0.9f), Suggestion(2.0f, 0.9f, 2), Suggestion(3.0f, 0.9f, 0, false),
                     Suggestion(4.0f, 0.1f), Suggestion(5.0f, 0.6f, 1)};
    // Four events reach 0.5, but index 1 is type 2 and index 2 is off, which leaves 0 and 4 for
    // the badge. The stepping list below looks at the score alone and holds all four.
    EXPECT_EQ(KeptSuggestionCount(result, 0.5f, true), 2);
    std::vector<int32_t> kept;
    CollectKeptSuggestions(result, 0.5f, true, kept);
    EXPECT_EQ(kept, (std::vector<int32_t>{0, 1, 2, 4}));
    EXPECT_EQ(KeptSuggestionCount(result, 0.5f, false), 1);
    // The vector still holds the four indices from above, so this also checks that collecting
    // replaces the contents instead of appending.
    CollectKeptSuggestions(result, 0.5f, false, kept);
    EXPECT_EQ(kept, (std::vector<int32_t>{3}));
}

TEST(TraceViewRules, LivePreviewNeedsFiveFramesAndAveragesOverItsWindow) {
    // The expected radii fit a quarter of the frame rate rounded down: 25 / 4 = 6.25 gives 6 and
    // 30 / 4 = 7.5 gives 7. A rate of 0 still gives 2 frames to each side.
    EXPECT_EQ(LivePreviewRadius(10.0f), 2);
    EXPECT_EQ(LivePreviewRadius(0.0f), 2);
    EXPECT_EQ(LivePreviewRadius(25.0f), 6);
    EXPECT_EQ(LivePreviewRadius(30.0f), 7);

    std::vector<TraceFrame> frames(40);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].motion = static_cast<float>(i % 5) * 0.1f;
        // Alternating signs make the absolute value matter: summed with their signs, neighbouring
        // deltas would cancel in the window mean.
        frames[i].brightnessDelta = (i % 2 == 0 ? -0.05f : 0.05f);
    }
    frames[0].motion = 100.0f;  // frame 0 is no part of the maxima or the windows
    TracePreviewGeometry g;
    g.left = 10.0f;
    g.width = 200.0f;
    g.top = 50.0f;
    g.height = 100.0f;
    // Sampling mid-frame keeps rounding from moving a column into a neighbouring frame: column c
    // lies at 0.05 + 0.1 c seconds, which is frame c + 0.5 and floors to c.
    g.viewStart = 0.05f;   // each column half a frame into its frame
    g.viewLength = 10.0f;  // 20 px a second, 2 px a frame at 10 fps
    std::vector<TracePreviewPoint> points;
    ComputeLivePreview(frames.data(), 4, 10.0f, g, points);
    EXPECT_TRUE(points.empty()) << "4 frames draw nothing";

    // The buffer holds 40 frames but only 20 are passed as analysed. The 200 px width has room for
    // 100 columns, so the count of frames is what ends the curve, at column 19.
    const int32_t n = 20;
    ComputeLivePreview(frames.data(), n, 10.0f, g, points);
    ASSERT_EQ(points.size(), 20u) << "columns stop at the first frame not yet analysed";
    float largestA = 0.0f;
    float largestB = 0.0f;
    // The maxima run over frames 1 to 19 only. Were frame 0 included, its motion of 100 would
    // press every other value almost flat against the bottom.
    for (int32_t i = 1; i < n; ++i) {
        largestA = std::max(largestA, std::fabs(frames[i].brightnessDelta) + 2.0f * frames[i].motion);
        largestB = std::max(largestB, frames[i].motion);
    }
    for (size_t c = 0; c < points.size(); ++c) {
        // Column 0 falls in frame 0 and borrows frame 1's window. Windows are cut at both ends and
        // the mean divides by the frames really in them: column 0 averages frames 1 to 3, whose
        // motions 0.1, 0.2 and 0.3 give 0.2. Against the largest motion of 0.4 that is half
        // height, so yB is 100.
        const int32_t k = std::max(1, static_cast<int32_t>(c));
        const int32_t from = std::max(1, k - 2);
        const int32_t to = std::min(n - 1, k + 2);
        float a = 0.0f;
        float b = 0.0f;
        for (int32_t i = from; i <= to; ++i) {
            a += std::fabs(frames[i].brightnessDelta) + 2.0f * frames[i].motion;
            b += frames[i].motion;
        }
        a /= static_cast<float>(to - from + 1);
        b /= static_cast<float>(to - from + 1);
        EXPECT_FLOAT_EQ(points[c].x, 10.0f + 2.0f * static_cast<float>(c));
        EXPECT_NEAR(points[c].yA, (1.0f - a / largestA) * 100.0f + 50.0f, 1e-3f) << c;
        EXPECT_NEAR(points[c].yB, (1.0f - b / largestB) * 100.0f + 50.0f, 1e-3f) << c;
    }

    // Times before the video's start are skipped, not stopped at.
    g.videoOffset = 1.0f;
    ComputeLivePreview(frames.data(), n, 10.0f, g, points);
    ASSERT_FALSE(points.empty());
    // With the video starting at 1 s, column c reads 0.05 + 0.1 c - 1 seconds into it. Column 9 is
    // still negative and column 10 is the first inside, at 10 + 2 * 10 = 30 px.
    EXPECT_FLOAT_EQ(points.front().x, 30.0f);
}

TEST_F(TraceViewStateTest, ArrowsStepThroughTheKeptSuggestions) {
    app.traceResult.valid = 1;
    app.traceResult.events = {Suggestion(1.0f, 0.9f), Suggestion(2.0f, 0.1f), Suggestion(3.0f, 0.9f, 2, false),
                              Suggestion(4.0f, 0.9f)};
    player.startOffset = 5.0f;  // not loaded: picture times stand unchanged
    std::vector<int32_t> kept;
    CollectKeptSuggestions(app.traceResult, 0.5f, true, kept);
    // These are indices into the event list, not positions in kept. The table below uses the same
    // numbering, which is why one step right from 0 lands on 2.
    ASSERT_EQ(kept, (std::vector<int32_t>{0, 2, 3}));

    struct Step {
        const char* what;
        int32_t current;  // -1 none
        bool right, shift;
        std::vector<int32_t> selectedBefore;
        int32_t wantCurrent;
        std::vector<int32_t> wantSelected;
        float wantPlayhead;
    };
    // A wanted playhead of -1 means no seek took place. A plain step that seeks also clears the
    // selection, even when Left stays on the first one, while Right at the last leaves everything
    // alone. Shift+Right builds on the selection in order: {3} with current 0 becomes {3, 0, 2}.
    const Step steps[] = {
        {"Right with none current goes to the first", -1, true, false, {2}, 0, {}, 1.0f},
        {"Left with none current goes to the last", -1, false, false, {}, 3, {}, 4.0f},
        {"Right at the last does nothing", 3, true, false, {2}, 3, {2}, -1.0f},
        {"Left at the first seeks it again", 0, false, false, {2}, 0, {}, 1.0f},
        {"Right moves on past the type-2 suggestion that is off", 0, true, false, {}, 2, {}, 3.0f},
        {"Shift+Right appends the current and the next", 0, true, true, {3}, 2, {3, 0, 2}, 3.0f},
        {"Shift+Right from none appends the first only", -1, true, true, {}, 0, {0}, 1.0f},
        {"Shift+Left drops the last selected and nothing else", 2, false, true, {0, 3}, 2, {0}, -1.0f},
        {"A stale current counts as none", 17, true, false, {}, 0, {}, 1.0f},
    };
    for (const Step& s : steps) {
        app.currentSuggestionList = s.current >= 0 ? 0 : -1;
        app.currentSuggestion = s.current;
        app.selectedFrameSuggestions = s.selectedBefore;
        // No suggestion lies at a negative time, so a playhead still at -1 proves that the step
        // did not seek.
        app.playheadTime = -1.0f;
        StepSuggestion(app, kept, app.traceResult, s.right, s.shift, player);
        EXPECT_EQ(app.currentSuggestion, s.wantCurrent) << s.what;
        EXPECT_EQ(app.selectedFrameSuggestions, s.wantSelected) << s.what;
        EXPECT_FLOAT_EQ(app.playheadTime, s.wantPlayhead) << s.what;
        if (s.wantPlayhead >= 0.0f) {
            EXPECT_EQ(app.currentSuggestionList, 0) << s.what;
        }
    }

    // While playing the playhead stays; a current marker is no position in the picture list.
    app.isPlaying = true;
    // List 1 is the markers. Were index 0 taken as a picture, Right would go on to 2; the step has
    // to start over at the first picture, 0, and switch the list back to 0.
    app.currentSuggestionList = 1;
    app.currentSuggestion = 0;
    app.playheadTime = 7.0f;
    StepSuggestion(app, kept, app.traceResult, true, false, player);
    EXPECT_EQ(app.currentSuggestion, 0);
    EXPECT_EQ(app.currentSuggestionList, 0);
    EXPECT_FLOAT_EQ(app.playheadTime, 7.0f);
}

TEST_F(TraceViewStateTest, RubberBandSelectsKeptPicturesAndMarkersInRange) {
    app.traceResult.valid = 1;
    // Timeline times with the 1 s offset: 2, 3, 4, 9.
    app.traceResult.events = {Suggestion(1.0f, 0.9f), Suggestion(2.0f, 0.1f), Suggestion(3.0f, 0.9f),
                              Suggestion(8.0f, 0.9f)};
    app.markerSuggestions = {Marker(2.5f), Marker(6.0f), Marker(3.5f)};
    const TimelineTrackArea area{100.0f, 1000.0f};  // 100 px a second
    SuggestionBandSources sources;
    sources.pictures = true;
    sources.markers = true;
    sources.videoOffset = 1.0f;

    struct Case {
        const char* what;
        float fromX, toX;
        bool shift;
        bool pictures, markers;
        std::vector<int32_t> picturesBefore, markersBefore;
        std::vector<int32_t> wantPictures, wantMarkers;
        int32_t wantCurrent;
    };
    // The band from 280 to 550 px covers 1.8 to 4.5 s. Pictures at 2 and 4 s are caught; the one
    // at 3 s is inside too, but its score of 0.1 is not kept. Markers at 2.5 and 3.5 s are caught.
    // With Shift, picture 2 is already in the base {3, 2} and is not added twice. A drag of
    // exactly 3 px still counts as a click.
    const Case cases[] = {
        {"a wide band selects the kept pictures and the markers in range", 280.0f, 550.0f, false, true, true, {3}, {1},
         {0, 2}, {0, 2}, -1},
        {"dragged leftwards the same", 550.0f, 280.0f, false, true, true, {}, {}, {0, 2}, {0, 2}, -1},
        {"Shift keeps the base and appends in list order", 280.0f, 550.0f, true, true, true, {3, 2}, {1}, {3, 2, 0},
         {1, 0, 2}, -1},
        {"markers hidden are not caught", 280.0f, 550.0f, false, true, false, {}, {}, {0, 2}, {}, -1},
        {"pictures hidden are not caught", 280.0f, 550.0f, false, false, true, {}, {}, {}, {0, 2}, -1},
        {"3 px or less without Shift clears", 300.0f, 303.0f, false, true, true, {3}, {1}, {}, {}, -1},
        {"3 px or less with Shift keeps", 300.0f, 302.0f, true, true, true, {3}, {1}, {3}, {1}, 3},
    };
    for (const Case& c : cases) {
        app.selectedFrameSuggestions = c.picturesBefore;
        app.selectedMarkerSuggestions = c.markersBefore;
        app.currentSuggestionList = 0;
        // Starting from a current suggestion makes its loss visible: a band or a plain click drops
        // it to -1, and only the short Shift drag keeps it.
        app.currentSuggestion = 3;
        sources.pictures = c.pictures;
        sources.markers = c.markers;
        BeginSuggestionMarquee(app, c.fromX, c.shift);
        // Two updates imitate a drag in progress. Dragged leftwards, the first spans 415 to 550 px
        // and catches only picture 2 and marker 2, yet the end result must read {0, 2}. Each
        // update therefore has to rebuild from the selection held at the start, not append to the
        // last update's result.
        UpdateSuggestionMarquee(app, (c.fromX + c.toX) * 0.5f, area, app.traceResult, sources);
        UpdateSuggestionMarquee(app, c.toX, area, app.traceResult, sources);
        EndSuggestionMarquee(app);
        EXPECT_FALSE(app.suggestionMarqueeActive) << c.what;
        EXPECT_EQ(app.selectedFrameSuggestions, c.wantPictures) << c.what;
        EXPECT_EQ(app.selectedMarkerSuggestions, c.wantMarkers) << c.what;
        EXPECT_EQ(app.currentSuggestion, c.wantCurrent) << c.what;
    }
}

TEST_F(TraceViewStateTest, MenuActsOnTargetsAndSkipsStaleIndices) {
    app.traceResult.valid = 1;
    app.traceResult.events = {Suggestion(1.0f, 0.9f), Suggestion(2.0f, 0.9f, 0, false), Suggestion(3.0f, 0.9f)};
    app.markerSuggestions = {Marker(2.5f), Marker(6.0f)};
    app.markerSuggestions[1].accepted = 0;

    // Nothing selected, nothing hovered: no menu.
    EXPECT_FALSE(FillSuggestionMenuTargets(app));

    // Over a hovered picture suggestion with nothing selected: it alone is the target.
    app.hoveredPictureSuggestion = 1;
    // A target left from an earlier menu; filling must replace it, not add to it.
    app.pictureMenuTargets = {2};
    ASSERT_TRUE(FillSuggestionMenuTargets(app));
    EXPECT_EQ(app.pictureMenuTargets, (std::vector<int32_t>{1}));
    EXPECT_TRUE(app.markerMenuTargets.empty());
    EXPECT_FALSE(MenuTargetsHaveAccepted(app)) << "one unaccepted target: Import disabled";
    SetMenuTargetsAccepted(app, true);
    EXPECT_EQ(app.traceResult.events[1].accepted, 1);
    EXPECT_TRUE(MenuTargetsHaveAccepted(app));
    ImportMenuTargets(app);
    EXPECT_TRUE(app.suggestionImportRequested);
    EXPECT_EQ(app.selectedFrameSuggestions, (std::vector<int32_t>{1})) << "the Trace tab imports what the menu named";
    EXPECT_TRUE(app.selectedMarkerSuggestions.empty());

    // With a selection the targets are the selections, stale entries included, and the hover is ignored.
    app.selectedFrameSuggestions = {0, 9, -3};
    app.selectedMarkerSuggestions = {1, 4};
    app.hoveredMarkerSuggestion = 0;
    ASSERT_TRUE(FillSuggestionMenuTargets(app));
    // Stale indices stay in the target lists, so each menu action has to check the range itself
    // before it touches an event or marker.
    EXPECT_EQ(app.pictureMenuTargets, (std::vector<int32_t>{0, 9, -3}));
    EXPECT_EQ(app.markerMenuTargets, (std::vector<int32_t>{1, 4}));
    SetMenuTargetsAccepted(app, false);
    EXPECT_EQ(app.traceResult.events[0].accepted, 0);
    EXPECT_EQ(app.traceResult.events[1].accepted, 1) << "not a target";
    EXPECT_EQ(app.traceResult.events[2].accepted, 1) << "not a target";
    // Event 0 and marker 1, the only targets that exist, were just turned off. Event 1 is still on
    // from the earlier step but is not a target, so it must not count either.
    EXPECT_FALSE(MenuTargetsHaveAccepted(app)) << "stale indices count for nothing";
    SetMenuTargetsAccepted(app, true);
    EXPECT_EQ(app.markerSuggestions[1].accepted, 1);
    EXPECT_TRUE(MenuTargetsHaveAccepted(app));

    // Recipe names: copied within 63 bytes, "(none)" empties them.
    const std::string longName(80, 'r');
    SetMenuTargetsRecipe(app, longName.c_str());
    EXPECT_EQ(std::string(app.traceResult.events[0].presetName.c_str()), std::string(63, 'r'));
    EXPECT_EQ(std::string(app.markerSuggestions[1].presetName.c_str()), std::string(63, 'r'));
    EXPECT_TRUE(app.traceResult.events[2].presetName.empty());
    SetMenuTargetsRecipe(app, "");
    EXPECT_TRUE(app.traceResult.events[0].presetName.empty());
    EXPECT_TRUE(app.markerSuggestions[1].presetName.empty());
}

TEST_F(TraceViewStateTest, SeekToSuggestionClampsAndFollowsTheVideoOffset) {
    app.traceResult.events = {Suggestion(1.0f, 0.9f), Suggestion(2.0f, 0.9f)};
    const std::vector<int32_t> kept = {0, 1};
    player.loaded = 0;
    player.startOffset = 3.0f;
    EXPECT_FLOAT_EQ(TraceVideoOffset(player), 0.0f);
    // The fourth argument is a position in kept, not an event index: 7 clamps to the last entry
    // and -4 to the first. The start offset of 3 s stays out of the playhead because no video is
    // loaded.
    SeekToSuggestion(app, kept, app.traceResult, 7, player);
    EXPECT_EQ(app.currentSuggestion, 1);
    EXPECT_FLOAT_EQ(app.playheadTime, 2.0f);
    SeekToSuggestion(app, kept, app.traceResult, -4, player);
    EXPECT_EQ(app.currentSuggestion, 0);
    EXPECT_FLOAT_EQ(app.playheadTime, 1.0f);
    // A stepping list of a former result: nothing happens.
    app.currentSuggestion = -1;
    // Position 0 is valid in this list, but the entry 5 points past the two events. Clamping the
    // position is not enough; the event index needs its own range check before it is read.
    SeekToSuggestion(app, {5}, app.traceResult, 0, player);
    EXPECT_EQ(app.currentSuggestion, -1);
}
