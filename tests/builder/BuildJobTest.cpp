// The build job over the process-wide project and library: every event it builds gets its layers, the
// layers are written with the project, and the render cache is asked to follow.

#include "builder/BuildJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "builder/RenderTimeline.h"

#include "EventBuildFixtures.h"
#include "app/ShellTestState.h"
#include "model/AudioCollection.h"
#include "model/ProjectFile.h"

using namespace event_build_test;

namespace {

// Each test starts from three unlocked events, at 1 to 2 s, 0 to 4 s and 2 to 2.5 s, and a single
// library. The project, libraries and app state are process-wide, so SetUp replaces them, and
// TearDown puts the libraries back and empties the rest.
class BuildJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetShellState();
        Project& project = GetProject();
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events.clear();
        project.results.clear();
        project.events.push_back(FlatEvent(kKindSpot, 1.0f, 1.0f, 0.5f, 0.6f));
        project.events.push_back(FlatEvent(kKindFill, 0.0f, 4.0f, 0.5f, 0.5f));
        project.events.push_back(FlatEvent(kKindScatter, 2.0f, 0.5f, 0.5f, 1.0f));
        // The libraries present before the test are parked here until TearDown. The clear() that
        // follows makes sure the list is empty before "main" is added, since a moved-from vector
        // has no promised contents.
        saved = std::move(GetLibraryManager().libraries);
        GetLibraryManager().libraries.clear();
        AddLibrary(GetLibraryManager(), "main", SpreadFiles("job", 10));
    }
    void TearDown() override {
        GetLibraryManager().libraries = std::move(saved);
        Project& project = GetProject();
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events.clear();
        project.results.clear();
        // Taking the record of built events also empties it, so indices logged by this test do not
        // turn up in the next one.
        TakeBuiltEvents();
        ResetShellState();
    }

    // Holds the build clock at a fixed reading, which makes the seed taken from it repeatable.
    // Tests call Set() to give a later build a different seed.
    FixedBuildClock clock;
    std::vector<LibraryIndex> saved;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The last argument lets setenv overwrite a value already there. Only the pointer is kept, so
    // the name must outlive the object, as the string literals passed here do.
    explicit ScopedEnv(const char* name) : name_(name) { setenv(name, "1", 1); }
    ~ScopedEnv() { unsetenv(name_); }
    // A copy would unset the variable on its own destruction while the first object still relied
    // on it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// Counts every occurrence of prefix, not only those at the start of a line. The search resumes one
// character after each match, so overlapping matches count too: "aa" is found twice in "aaa".
int CountLines(const std::string& text, const std::string& prefix) {
    int count = 0;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++count;
    return count;
}

// An event without layers gets no key, so size() is the number of events that have layers, and
// at() throws for one that has none. The ordered sets put the lowest id at begin() and the highest
// at rbegin(), which the tests use to tell new layers from old.
std::map<int32_t, std::set<int32_t>> IdsByEvent() {
    std::map<int32_t, std::set<int32_t>> ids;
    for (const LayerResult& layer : GetProject().results) ids[layer.eventIdx].insert(layer.id);
    return ids;
}

// Results refer to events by index, so they are dropped under the same lock; otherwise old layers
// would appear to belong to the new events.
void ReplaceEvents(const std::vector<Event>& events) {
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    project.events = events;
    project.results.clear();
}

// Ten Spot events, one every two seconds.
std::vector<Event> TenSpots() {
    std::vector<Event> events;
    // Starts run from 0 to 18 s and each event lasts 1 s, so no two overlap.
    for (int i = 0; i < 10; ++i) events.push_back(FlatEvent(kKindSpot, 2.0f * static_cast<float>(i), 1.0f, 0.5f, 0.6f));
    return events;
}

BuildJobParams Params(int32_t mode, bool fullRender = false) {
    BuildJobParams params;
    params.mode = mode;
    params.fullRender = fullRender;
    return params;
}

TEST_F(BuildJobTest, ABuildGivesEveryEventLayersThatTheProjectSaves) {
    BuildJobParams params;
    params.mode = 1;
    params.fullRender = true;
    RunBuildJob(params);
    BusyJob& slot = GetAppState().busyJob;
    EXPECT_TRUE(slot.done.load());
    EXPECT_FALSE(slot.renderCacheStale.load());
    EXPECT_TRUE(GetAudioEngine().blocksReady.load());
    EXPECT_TRUE(CheckRenderCacheIntegrity());
    // All three events were built, once each and in index order.
    EXPECT_EQ(TakeBuiltEvents(), (std::vector<int32_t>{0, 1, 2}));
    const Project& project = GetProject();
    for (int32_t e = 0; e < 3; ++e) EXPECT_FALSE(LayersOf(project, e).empty()) << e;
    EXPECT_TRUE(project.hasResults);
    ProjectSaveContext context;
    context.project = &project;
    // The save text is only searched, not parsed. The quotes around each name keep a layer from
    // passing merely because its name is part of a longer string.
    const std::string text = BuildProjectFileText("/tmp/job.qvproj", context, CollectedPathMap());
    for (const LayerResult& l : project.results) {
        EXPECT_NE(text.find("\"" + l.name + "\""), std::string::npos) << l.name;
    }
}

TEST_F(BuildJobTest, ACancelledJobBuildsNothingAndAsksForNoRender) {
    // The cancel is raised before the job starts. SetUp left no results, so any layer found
    // afterwards could only come from this run.
    GetAppState().busyJob.cancel.store(true);
    BuildJobParams params;
    params.mode = 1;
    RunBuildJob(params);
    EXPECT_TRUE(GetProject().results.empty());
    EXPECT_FALSE(GetAppState().busyJob.renderCacheStale.load());
}

TEST_F(BuildJobTest, RebuildingOneListedEventLeavesTheOthersLayers) {
    BuildJobParams all;
    all.mode = 1;
    RunBuildJob(all);
    std::vector<int32_t> kept;
    for (const LayerResult& l : GetProject().results) {
        // Collects the ids of the layers of events 0 and 1, which the second job must leave alone.
        if (l.eventIdx != 2) kept.push_back(l.id);
    }
    GetAppState().busyJob.done.store(false);
    // Locking event 2 checks that naming an event in the list overrides its lock; the
    // whole-timeline modes skip locked events.
    GetProject().events[2].locked = true;
    clock.Set(9999);
    BuildJobParams listed;
    listed.mode = 4;
    listed.eventIndices = {2};
    RunBuildJob(listed);
    std::vector<int32_t> after;
    for (const LayerResult& l : GetProject().results) {
        if (l.eventIdx != 2) after.push_back(l.id);
    }
    // Only the set of ids matters, because a rebuild may change the order of the results.
    std::sort(kept.begin(), kept.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(kept, after);
    EXPECT_FALSE(LayersOf(GetProject(), 2).empty());
}

// Checks the choice of path and the choice of events on a local project, without running a build.
// The events span 1 to 2 s, 6 to 7 s and 12 to 13 s, and the last one is locked.
TEST(BuildJobPathTest, EachRequestTakesItsPathAndBuildsItsEvents) {
    Project project;
    project.events.push_back(FlatEvent(kKindSpot, 1.0f, 1.0f, 0.5f, 0.6f));
    project.events.push_back(FlatEvent(kKindSpot, 6.0f, 1.0f, 0.5f, 0.6f));
    project.events.push_back(FlatEvent(kKindSpot, 12.0f, 1.0f, 0.5f, 0.6f));
    project.events[2].locked = true;
    struct Case {
        const char* what;
        BuildJobParams params;
        BuildJobPath path;
        std::vector<int32_t> targets;
    };
    auto make = [](int32_t mode, int32_t event, std::vector<int32_t> list, float from, float to, bool full) {
        BuildJobParams p;
        p.mode = mode;
        p.eventIndex = event;
        p.eventIndices = std::move(list);
        p.rangeStart = from;
        p.rangeEnd = to;
        p.fullRender = full;
        return p;
    };
    // In {1, 1, 7, 2}, index 7 is dropped because there are three events, the repeated 1 stays,
    // and so does the locked 2. The range 5 to 8 s meets only the event at 6 to 7 s. A range of -1
    // to -1, or one whose end precedes its start, selects every unlocked event.
    const Case cases[] = {
        {"mode 4, empty list: targeted over the unlocked events", make(4, -1, {}, -1, -1, false), BuildJobPath::Targeted,
         {0, 1}},
        {"mode 4 list, an index twice and one out of range", make(4, -1, {1, 1, 7, 2}, -1, -1, false),
         BuildJobPath::Incremental, {1, 1, 2}},
        {"mode 3 ignores range and lock", make(3, 2, {}, 0.0f, 3.0f, false), BuildJobPath::Targeted, {2}},
        {"mode 1 streams", make(1, -1, {}, -1, -1, true), BuildJobPath::Streaming, {0, 1}},
        {"a range keeps the events outside it", make(1, -1, {}, 5.0f, 8.0f, true), BuildJobPath::Streaming, {1}},
        {"an inverted range is the whole timeline", make(2, -1, {}, 8.0f, 5.0f, true), BuildJobPath::Streaming, {0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseBuildJobPath(c.params), c.path) << c.what;
        EXPECT_EQ(BuildTargetEvents(project, c.params), c.targets) << c.what;
    }
}

TEST_F(BuildJobTest, EveryPathWritesOneTimingLineWhenAskedAndNoneOtherwise) {
    struct Case {
        BuildJobParams params;
        const char* line;
    };
    BuildJobParams listed = Params(4);
    // The repeated index is built twice and counted twice, hence "2 event(s)" in the expected
    // line.
    listed.eventIndices = {1, 1};
    const Case cases[] = {{listed, "[RenderTiming] INCREMENTAL | 2 event(s) re-rendered, "},
                          {Params(1, true), "[RenderTiming] double-pass | stream(render+cache)="}};
    for (const Case& c : cases) {
        for (const bool asked : {false, true}) {
            // The variable is set for one iteration only: the pointer is destroyed at the end of
            // the loop body, which unsets it before the next case runs without timing.
            std::unique_ptr<ScopedEnv> env = asked ? std::make_unique<ScopedEnv>("QV_RENDER_TIMING") : nullptr;
            GetAppState().busyJob.done.store(false);
            testing::internal::CaptureStderr();
            RunBuildJob(c.params);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(CountLines(err, "[RenderTiming]"), asked ? 1 : 0) << err;
            if (asked) {
                EXPECT_EQ(CountLines(err, c.line), 1) << err;
            }
        }
    }
    // The record is not taken between runs, so it holds all four in order: the listed case twice
    // gives 1, 1, 1, 1, then the full build twice gives 0, 1, 2, 0, 1, 2.
    EXPECT_EQ(TakeBuiltEvents(), (std::vector<int32_t>{1, 1, 1, 1, 0, 1, 2, 0, 1, 2}));
}

TEST_F(BuildJobTest, EveryPathLeavesACheckedCacheAndPlaybackAtThePlayhead) {
    BuildJobParams listed = Params(4);
    listed.eventIndices = {2};
    BuildJobParams one = Params(3);
    one.eventIndex = 0;
    // In order: the streaming build, an incremental list, a single event, and the targeted build
    // over all unlocked events.
    for (const BuildJobParams& params : {Params(1, true), listed, one, Params(4)}) {
        AudioEngine& engine = GetAudioEngine();
        // Cleared before each run, so that the checks below see what this run did and not what the
        // previous one left.
        engine.reverbClearRequested.store(false);
        engine.playhead.store(0);
        GetAppState().busyJob.done.store(false);
        BuildJobParams copy = params;
        copy.stateCopied = true;
        copy.playheadTime = 1.25f;
        RunBuildJob(copy);
        EXPECT_TRUE(GetAppState().busyJob.done.load());
        EXPECT_TRUE(engine.blocksReady.load());
        EXPECT_TRUE(CheckRenderCacheIntegrity()) << params.mode;
        EXPECT_FALSE(GetAppState().busyJob.renderCacheStale.load()) << params.mode;
        // The playhead is counted in samples, not seconds. At a rate of 48000, for example, 1.25 s
        // is sample 60000.
        EXPECT_EQ(engine.playhead.load(), static_cast<int64_t>(1.25 * engine.sampleRate.load())) << params.mode;
        EXPECT_TRUE(engine.reverbClearRequested.load()) << params.mode;
    }
}

TEST_F(BuildJobTest, WithEveryEventLockedTheStreamBuildsNothingAndStillRebuildsTheCache) {
    RunBuildJob(Params(1, true));
    const auto before = IdsByEvent();
    {
        std::lock_guard<std::recursive_mutex> lock(GetProject().mutex);
        // With all events locked, a full build has no targets, yet their existing layers still
        // have to reach the cache.
        for (Event& event : GetProject().events) event.locked = true;
    }
    // Emptying the cache means the blocks counted below must come from this call and not from the
    // first build.
    ResetRenderCache(GetAudioEngine(), 48000, 0);
    TakeBuiltEvents();
    EXPECT_EQ(RenderTimeline(Params(1, true)), 0);
    EXPECT_EQ(GetAppState().busyJob.eventsTotal.load(), 0);
    EXPECT_EQ(IdsByEvent(), before);
    EXPECT_TRUE(TakeBuiltEvents().empty());
    // One block per layer, although no event was built.
    EXPECT_EQ(GetAudioEngine().blockCount.load(), static_cast<int32_t>(GetProject().results.size()));
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

TEST_F(BuildJobTest, ARangeKeepsTheEventsOutsideItAndRebuildsThoseItTouches) {
    // The events span 2 to 4 s and 4 to 6 s. The range of 5 to 10 s misses the first but overlaps
    // the second, which must be rebuilt even though it starts before the range.
    ReplaceEvents({FlatEvent(kKindSpot, 2.0f, 2.0f, 0.5f, 0.6f), FlatEvent(kKindSpot, 4.0f, 2.0f, 0.5f, 0.6f)});
    RunBuildJob(Params(1, true));
    const auto before = IdsByEvent();
    ASSERT_FALSE(before.at(0).empty());
    ASSERT_FALSE(before.at(1).empty());
    BuildJobParams ranged = Params(1, true);
    ranged.rangeStart = 5.0f;
    ranged.rangeEnd = 10.0f;
    clock.Set(4242);
    RunBuildJob(ranged);
    const auto after = IdsByEvent();
    EXPECT_EQ(after.at(0), before.at(0));
    ASSERT_FALSE(after.at(1).empty());
    // New layers get higher ids than any before them, so if even the lowest new id is above the
    // highest old one, every layer of the event was replaced. The assertions above keep begin()
    // and rbegin() off empty sets.
    EXPECT_LT(*before.at(1).rbegin(), *after.at(1).begin());
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

// Global because the clock hook is a plain function pointer and cannot carry a counter of its own.
std::atomic<int32_t> gClockReadings{0};

// A build clock at 777 that cancels the busy job at its third reading.
uint32_t CancellingClock() {
    // fetch_add returns the count before the increment, so the third reading gives 2 + 1 == 3.
    // Testing for equality raises the cancel once, and later readings do not repeat it.
    if (gClockReadings.fetch_add(1) + 1 == 3) GetAppState().busyJob.cancel.store(true);
    return 777;
}

TEST_F(BuildJobTest, ACancelAfterTheThirdOfTenEventsKeepsTheOtherSevensLayers) {
    ReplaceEvents(TenSpots());
    RunBuildJob(Params(1, true));
    const auto before = IdsByEvent();
    ASSERT_EQ(before.size(), 10u);
    BusyJob& slot = GetAppState().busyJob;
    slot.done.store(false);
    slot.eventsDone.store(0);
    // The designer's Cancel lands while the third event builds: each event build seeds itself from the
    // build clock once, so the clock's third reading is inside that build, and the job stops before the
    // fourth.
    gClockReadings.store(0);
    SetBuildClock(&CancellingClock);
    const int32_t built = RenderTimeline(Params(1, true));
    // Restored ahead of the assertions, since a failing ASSERT leaves the test at once and would
    // skip it.
    SetBuildClock(&FixedClock);  // the fixture's clock again
    // Three readings show that no fourth event build began.
    EXPECT_EQ(gClockReadings.load(), 3);
    EXPECT_EQ(built, 3);
    const auto after = IdsByEvent();
    ASSERT_EQ(after.size(), 10u);
    for (int32_t e = 0; e < 10; ++e) {
        if (e < 3) {
            // Events 0 to 2 carry only new ids, the third included: the event being built when the
            // cancel arrives is finished, not dropped.
            EXPECT_LT(*before.at(e).rbegin(), *after.at(e).begin()) << e;
        } else {
            EXPECT_EQ(after.at(e), before.at(e)) << e;
        }
    }
    EXPECT_FALSE(slot.cancel.load());  // cleared so that the rebuild completes
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

TEST_F(BuildJobTest, SinglePassAndDoublePassGiveTheSameLayersAndBlocks) {
    ReplaceEvents(TenSpots());
    clock.Set(31);
    RunBuildJob(Params(1, true));
    // Start and duration are compared rather than ids, because ids keep rising from one build to
    // the next.
    std::vector<std::pair<float, float>> doublePass;
    for (const LayerResult& l : GetProject().results) doublePass.emplace_back(l.startTime, l.duration);
    const int32_t doubleBlocks = GetAudioEngine().blockCount.load();
    ReplaceEvents(TenSpots());
    // Set only after the first build, so that one runs in two passes. It stays set until the test
    // ends.
    ScopedEnv singlePass("QV_SINGLE_PASS");
    // The same reading as before the first build gives both the same seed; without it the layers
    // could differ for reasons unrelated to the passes.
    clock.Set(31);
    RunBuildJob(Params(1, true));
    std::vector<std::pair<float, float>> single;
    for (const LayerResult& l : GetProject().results) single.emplace_back(l.startTime, l.duration);
    EXPECT_EQ(single, doublePass);
    EXPECT_EQ(GetAudioEngine().blockCount.load(), doubleBlocks);
}

TEST(BuildJobReportTest, EventsBuiltWithoutAnySoundingLayerAreCounted) {
    Project project;
    for (int i = 0; i < 4; ++i) project.events.push_back(FlatEvent(kKindSpot, static_cast<float>(i), 1.0f, 0.5f, 0.5f));
    // A layer without a file keeps an empty filepath and stands for an event that found no sound.
    auto layer = [](int32_t event, bool file) {
        LayerResult l;
        l.eventIdx = event;
        l.name = file ? "hit" : "(no match)";
        if (file) l.filepath = "/sounds/hit.wav";
        return l;
    };
    project.results = {layer(0, true), layer(1, false), layer(3, true)};
    // Event 1 has only a "(no match)" layer, event 2 none; event 3 was not built; event 0 listed twice.
    EXPECT_EQ(CountEventsWithoutLayers(project, {0, 1, 2, 0}), 2);
    // Both events have a layer with a file. Event 2 has none at all, but it is not counted because
    // it is not in the list.
    EXPECT_EQ(CountEventsWithoutLayers(project, {0, 3}), 0);
    EXPECT_EQ(CountEventsWithoutLayers(project, {}), 0);
}

TEST_F(BuildJobTest, ASinglePassBuildHasNoBlockUntilEveryEventIsBuilt) {
    ReplaceEvents(TenSpots());
    for (const bool single : {true, false}) {
        // Declared before the watcher thread and destroyed after its join, so the environment does
        // not change while that thread runs.
        std::unique_ptr<ScopedEnv> env = single ? std::make_unique<ScopedEnv>("QV_SINGLE_PASS") : nullptr;
        BusyJob& slot = GetAppState().busyJob;
        // With both totals at zero the watcher's "done < total" test is false, so nothing is
        // recorded until the build sets its own total.
        slot.eventsDone.store(0);
        slot.eventsTotal.store(0);
        // The blocks a test before left must not count as this build's: the build sets its totals before
        // it replaces the cache.
        ResetRenderCache(GetAudioEngine(), 48000, 0);
        std::atomic<bool> stop{false};
        std::atomic<bool> blocksWhileBuilding{false};
        std::thread watcher([&] {
            while (!stop.load()) {
                // Blocks seen first, then a build still running: the blocks existed before it ended.
                const bool blocks = GetAudioEngine().blockCount.load() > 0;
                // Reading the counters first would be wrong: the build could finish in between,
                // and blocks published at its end would look early.
                if (blocks && slot.eventsDone.load() < slot.eventsTotal.load()) blocksWhileBuilding.store(true);
            }
        });
        RenderTimeline(Params(1, true));
        // The join must come before the flags are read and before they go out of scope, because
        // the watcher refers to them.
        stop.store(true);
        watcher.join();
        // The two-pass build is not checked for early blocks: the watcher only samples, so it
        // could miss them and the test would fail by chance.
        if (single) {
            EXPECT_FALSE(blocksWhileBuilding.load());
        }
        EXPECT_GT(GetAudioEngine().blockCount.load(), 0);
        EXPECT_TRUE(CheckRenderCacheIntegrity());
    }
}

// What the build's holds of the live engine mutex did to the live list, as the observer sees it from inside
// each hold: the list's storage, length and each block's links and place as the hold began, against the
// same as it ended. A hold may exchange the list for a prepared one (the storage changes), but may not
// edit, grow or shrink the list it holds.
struct BlockMark {
    // Negative when the block is linked to no layer; ObserveHold relies on this.
    int32_t resultIndex;
    uint32_t resultKey;
    int32_t eventIndex;
    float start;
    bool muted;
    // Compares every field, the float start exactly, so any change to a block during a hold shows
    // up.
    bool operator==(const BlockMark&) const = default;
};
struct HoldLog {
    // Kept only to compare addresses and never dereferenced, since an exchange may free the old
    // list.
    const RenderBlock* storage = nullptr;
    std::vector<BlockMark> marks;
    int32_t holds = 0;
    int32_t edited = 0;           // holds that changed the list in place
    int32_t exchanges = 0;
    int32_t unlinkedExchanges = 0;  // lists published with a block linked to no layer
};
HoldLog gHoldLog;

// Copies plain values, so the marks still show the old state after the list itself has been
// edited.
std::vector<BlockMark> MarksOf(const AudioEngine& engine) {
    std::vector<BlockMark> marks;
    for (const RenderBlock& b : engine.blocks) marks.push_back({b.resultIndex, b.resultKey, b.eventIndex, b.start, b.muted});
    return marks;
}

// Called twice for each hold, first with ending false to record the list, then with ending true to
// compare it with that record and count the outcome.
void ObserveHold(const AudioEngine& engine, bool ending) {
    if (&engine != &GetAudioEngine()) return;  // the build's private lists
    if (!ending) {
        gHoldLog.storage = engine.blocks.data();
        gHoldLog.marks = MarksOf(engine);
        return;
    }
    gHoldLog.holds += 1;
    // A list that went from empty to filled, or the reverse, counts as an exchange even at an
    // unchanged address. Going from three blocks to four on the same storage counts as an edit.
    if (engine.blocks.data() != gHoldLog.storage || engine.blocks.empty() != gHoldLog.marks.empty()) {
        gHoldLog.exchanges += 1;
        // all_of is true for an empty list, so publishing no blocks is not counted as unlinked.
        const bool linked = std::all_of(engine.blocks.begin(), engine.blocks.end(),
                                        [](const RenderBlock& b) { return b.resultIndex >= 0; });
        gHoldLog.unlinkedExchanges += linked ? 0 : 1;
    } else if (MarksOf(engine) != gHoldLog.marks) {
        gHoldLog.edited += 1;
    }
}

TEST_F(BuildJobTest, EveryPathPublishesBlocksByExchangingLinkedListsNeverByEditingTheLiveOne) {
    ReplaceEvents(TenSpots());
    BuildJobParams listed = Params(4);
    listed.eventIndices = {2, 7};
    BuildJobParams one = Params(3);
    one.eventIndex = 4;
    struct Case {
        const char* name;
        BuildJobParams params;
    };
    // The streaming build twice (the second over a full cache), then each path that builds part of it.
    const Case cases[] = {{"stream", Params(1, true)}, {"stream again", Params(1, true)}, {"listed", listed},
                          {"one event", one}, {"range", Params(4)}};
    for (const Case& c : cases) {
        // Reset before the observer is installed, so each case is judged on its own holds.
        gHoldLog = HoldLog{};
        SetEngineHoldObserver(ObserveHold);
        BuildJobParams params = c.params;
        params.stateCopied = true;
        RunBuildJob(params);
        // Removed before the checks, so that nothing they do is logged.
        SetEngineHoldObserver(nullptr);
        EXPECT_GT(gHoldLog.exchanges, 0) << c.name;
        EXPECT_EQ(gHoldLog.edited, 0) << c.name << ": " << gHoldLog.edited << " of " << gHoldLog.holds << " holds";
        EXPECT_EQ(gHoldLog.unlinkedExchanges, 0) << c.name;
        // A bounded number of holds a built event, however many blocks the list holds.
        EXPECT_LE(gHoldLog.holds, 4 * 10 + 8) << c.name;
        EXPECT_TRUE(CheckRenderCacheIntegrity()) << c.name;
        // blockCount is kept apart from the list and has to match its length after every publish.
        EXPECT_EQ(GetAudioEngine().blockCount.load(), static_cast<int32_t>(GetAudioEngine().blocks.size())) << c.name;
    }
}

TEST_F(BuildJobTest, ACancelledRangeBuildStillLeavesACompleteCache) {
    ReplaceEvents(TenSpots());
    RunBuildJob(Params(1, true));
    // Raised before the second job starts, so it is cancelled from the outset over a project that
    // already has layers and a full cache.
    GetAppState().busyJob.cancel.store(true);
    GetAppState().busyJob.done.store(false);
    RunBuildJob(Params(4));  // an empty list: the targeted path over every unlocked event
    EXPECT_TRUE(GetAppState().busyJob.done.load());
    // All ten events must still have layers; the ids are not compared.
    EXPECT_EQ(IdsByEvent().size(), 10u);
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

}  // namespace

