// Placing recipes and chains at the playhead on the open project: one undo step each, the selection, the
// Clip rendered at once, the Bed handed to its loading job, chain folders and linked groups.

#include <sndfile.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "presets/PresetPlacing.h"
#include "presets/PresetRecords.h"
#include "tests/support/TempDir.h"

namespace {

// Drives PlaceRecipeAtPlayhead, PlaceChainAtPlayhead and PlaceChainEvents against the global
// project, app state, undo history and audio engine, then reads those globals back. Because they
// are process-wide, the fixture resets them both before and after each test, so no test depends on
// the order in which they run. A test fills the recipe or chain list, sets the playhead, places by
// list index and checks the new events, the selection and the undo stack. Tests that need real
// audio write small WAV files into the fixture's temporary folder.
class PlacingTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    // Leaves the globals in a known state whose values differ from what placing produces: no
    // primary event (-1), the Trace tab, no scroll request and no pending rerender. A placing that
    // forgot to set one of them would then show up as a failed check.
    static void Reset() {
        AppState& app = GetAppState();
        Project& project = GetProject();
        {
            // The lock covers the project's lists and length, and the inner block releases it
            // before ResetRenderCache runs.
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.events.clear();
            project.results.clear();
            project.totalDuration = 120.0f;
        }
        GetUndoHistory().undoStack.clear();
        GetUndoHistory().redoStack.clear();
        ResetRenderCache(GetAudioEngine(), 48000, 0);
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        app.sidePanelTab = kTabTrace;
        app.scrollToSelection = false;
        app.playheadTime = 0.0f;
        app.linkedGroups.clear();
        app.chainsImportAsGroup = true;
        app.busyJob.pendingRerenderEvent = -1;
        app.projectSampleRate = 48000;
        RecipeList().clear();
        ChainList().clear();
    }

    // A mono 48 kHz file of `seconds` of a quiet sine (`step` radians a sample: files that differ in it
    // differ in content, and so in identity).
    std::string Sound(const std::string& name, double seconds, float step = 0.05f) {
        const std::string path = dir_ / name;
        SF_INFO info = {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr);
        // The length is seconds times the 48000 Hz rate, so 0.75 s gives 36000 samples.
        std::vector<float> samples(static_cast<size_t>(seconds * 48000.0));
        // The peak of 0.3 stays well inside the -1 to 1 range that libsndfile converts to 16-bit
        // PCM without clipping.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * step);
        sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        // Closing finishes the WAV header, so the file must be closed before its path is handed to
        // code that reads it.
        sf_close(file);
        return path;
    }

    TempDir dir_;
};

// A chain step with the kind and the offset from the chain's start filled in; the other fields
// keep their defaults, and tests change them where needed.
ChainStep Step(int shape, float relTime) {
    ChainStep step;
    step.preset.shape = shape;
    step.relTime = relTime;
    return step;
}

}  // namespace

TEST_F(PlacingTest, ABloomRecipeIsOneSelectedEventAtThePlayheadUndoneInOneStep) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    EventPreset bloom;
    bloom.name.Set("Swell");
    bloom.shape = 1;
    bloom.duration = 3.0f;
    bloom.syncOffset = 1.0f;
    RecipeList().push_back(bloom);
    app.playheadTime = 10.0f;

    // The list holds one recipe, so 1 is the first index past its end and -1 lies before its
    // start. Both must leave the events and the undo stack untouched.
    PlaceRecipeAtPlayhead(1);
    PlaceRecipeAtPlayhead(-1);
    EXPECT_TRUE(project.events.empty());
    EXPECT_TRUE(GetUndoHistory().undoStack.empty()) << "an index outside the list takes no undo step";

    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(project.events.size(), 1u);
    // This reference points into project.events, so it must not be read after Undo() has changed
    // that list.
    const Event& event = project.events[0];
    // The event starts at the playhead itself: the recipe's sync offset of 1 s does not shift it
    // to 9 s.
    EXPECT_EQ(event.time, 10.0f);
    EXPECT_EQ(event.duration, 3.0f);
    EXPECT_EQ(event.shape, 1);
    EXPECT_EQ(event.presetName, "Swell");
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{0});
    EXPECT_EQ(app.primaryEventIndex, 0);
    EXPECT_EQ(app.sidePanelTab, kTabEvents);
    EXPECT_TRUE(app.scrollToSelection);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
    Undo();
    EXPECT_TRUE(project.events.empty());
}

TEST_F(PlacingTest, AClipRecipeTakesItsLayersLengthAndSoundsAtOnce) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    EventPreset clip;
    clip.shape = 5;
    // This differs from the file's 0.75 s on purpose, so the check below can tell the file's
    // length from the recipe's.
    clip.duration = 2.0f;
    clip.pinnedFile.Set(Sound("slam.wav", 0.75));
    RecipeList().push_back(clip);
    app.playheadTime = 4.0f;
    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(project.events.size(), 1u);
    EXPECT_NEAR(project.events[0].duration, 0.75f, 1e-3f);
    EXPECT_TRUE(project.events[0].locked);
    ASSERT_EQ(project.results.size(), 1u);
    EXPECT_EQ(project.results[0].eventIdx, 0);
    AudioEngine& engine = GetAudioEngine();
    // The lock stays held to the end of the test, so blocks and the playhead are read under one
    // hold of the engine's mutex.
    std::lock_guard<std::mutex> lock(engine.mutex);
    ASSERT_EQ(engine.blocks.size(), 1u);
    EXPECT_GT(engine.blocks[0].sampleCount, 0);
    // Placing must leave the engine's playhead at the 4 s that was set in the app state, even
    // though it also renders the Clip.
    EXPECT_NEAR(GetPlayheadSeconds(engine), 4.0, 1e-3);
}

TEST_F(PlacingTest, ABedRecipeGetsWeightsFromTheLibrariesAndWaitsForItsLoadingJob) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    EventPreset bed;
    bed.shape = 6;
    // The two sounds are equally long but use different sine steps, so they count as two distinct
    // files.
    bed.pinnedFiles = {Sound("rain.wav", 0.5, 0.05f), Sound("wind.wav", 0.5, 0.07f)};
    RecipeList().push_back(bed);
    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(project.events.size(), 1u);
    const Event& event = project.events[0];
    EXPECT_EQ(event.bedLayerWeight, (std::vector<float>{-1.0f, -1.0f})) << "no library lists these files";
    EXPECT_TRUE(event.locked);
    // The pending job names the event by its index, 0, where Reset had left -1. The one event
    // already has a result for each of its two files.
    EXPECT_EQ(app.busyJob.pendingRerenderEvent, 0);
    EXPECT_EQ(project.results.size(), 2u);
}

TEST_F(PlacingTest, AChainPlacedThreeTimesGetsThreeFolders) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    ChainPreset hits;
    hits.name.Set("Hits");
    hits.steps = {Step(0, 0.0f), Step(0, 0.5f)};
    ChainList().push_back(hits);
    // The playhead is not moved in between, so the three copies overlap in time and are told apart
    // by folder name and index alone.
    for (int i = 0; i < 3; ++i) PlaceChainAtPlayhead(0);
    ASSERT_EQ(project.events.size(), 6u);
    EXPECT_EQ(project.events[0].folder, "Hits");
    EXPECT_EQ(project.events[1].folder, "Hits");
    EXPECT_EQ(project.events[2].folder, "Hits 2");
    EXPECT_EQ(project.events[5].folder, "Hits 3");
    EXPECT_EQ(app.linkedGroups, (std::set<std::string>{"Hits", "Hits 2", "Hits 3"}));
    // Each placing replaces the selection, so it ends on the third copy's events 4 and 5, with the
    // first of them as primary.
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{4, 5}));
    EXPECT_EQ(app.primaryEventIndex, 4);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 3u);
    Undo();
    // One undo takes back a whole chain, not a single event: 6 - 2 = 4.
    EXPECT_EQ(project.events.size(), 4u);
}

TEST_F(PlacingTest, ALongChainNameStaysUniqueWhenCut) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    // The name fills the folder's 63 characters, so a number can only be added by cutting the
    // name: 61 characters plus the two of " 2" make 63 again.
    const std::string longName(63, 'x');
    ChainPreset chain;
    chain.name.Set(longName);
    chain.steps = {Step(0, 0.0f)};
    // PlaceChainEvents takes the chain and start time directly, so neither the chain list nor the
    // playhead is involved here.
    PlaceChainEvents(project, app, chain, 0.0f);
    PlaceChainEvents(project, app, chain, 1.0f);
    ASSERT_EQ(project.events.size(), 2u);
    EXPECT_EQ(project.events[0].folder, longName);
    EXPECT_EQ(project.events[1].folder, std::string(61, 'x') + " 2");
}

TEST_F(PlacingTest, StepsTakeTheirTimeHeroAndGainAndStayUnlinkedWhenAskedTo) {
    Project& project = GetProject();
    AppState& app = GetAppState();
    app.chainsImportAsGroup = false;
    ChainPreset chain;
    chain.name.Set("Pair");
    ChainStep first = Step(2, 0.0f);
    ChainStep second = Step(0, 1.5f);
    second.hero = 1;
    second.alloy = 1;
    // The sync offset is set on the step, not on its preset, and the event must take the step's
    // value.
    second.syncOffset = 0.2f;
    second.preset.gain = 0.4f;
    second.preset.keywords.Set("crash");
    ChainStep bed = Step(6, 3.0f);
    bed.preset.pinnedFiles = {"/snd/a.wav", "/snd/b.wav"};
    chain.steps = {first, second, bed};
    ChainList().push_back(chain);
    app.playheadTime = 20.0f;
    PlaceChainAtPlayhead(0);
    ASSERT_EQ(project.events.size(), 3u);
    const Event& event = project.events[1];
    // A step's time is added to the playhead: 20 + 1.5 = 21.5.
    EXPECT_EQ(event.time, 21.5f);
    EXPECT_TRUE(event.hero);
    EXPECT_TRUE(event.alloy);
    EXPECT_EQ(event.gain, 0.4f);
    EXPECT_EQ(event.syncOffset, 0.2f);
    EXPECT_EQ(event.keywords, "crash");
    EXPECT_TRUE(event.presetName.empty());
    EXPECT_EQ(project.events[0].folder, "Pair");
    // With chainsImportAsGroup off the events still share the folder "Pair", but the folder is not
    // added to the linked groups.
    EXPECT_TRUE(app.linkedGroups.empty());
    EXPECT_EQ(project.events[2].pinnedFiles.size(), 2u);
    EXPECT_TRUE(project.events[2].hasPins);
    // Unlike a Bed placed as a recipe, a Bed inside a chain has its pins but is neither locked nor
    // given results at once.
    EXPECT_FALSE(project.events[2].locked);
    EXPECT_TRUE(project.results.empty()) << "the Bed waits for the next Build";
}

TEST_F(PlacingTest, AChainWithoutStepsAddsNothingAndEmptiesTheSelection) {
    AppState& app = GetAppState();
    // Index 3 refers to no event in the empty project, so a selection left standing would be a
    // dangling index.
    app.selectedEvents = {3};
    app.primaryEventIndex = 3;
    PlaceChainEvents(GetProject(), app, ChainPreset{}, 0.0f);
    EXPECT_TRUE(GetProject().events.empty());
    EXPECT_TRUE(app.selectedEvents.empty());
    EXPECT_EQ(app.primaryEventIndex, -1);
}
