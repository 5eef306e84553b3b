// Events built on a private copy of the project and spliced in leave the project exactly as builds in
// place do, also when the project was edited while the copy built.

#include "builder/BuildCopy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EventBuildFixtures.h"
#include "builder/EventBuild.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"

using namespace event_build_test;

namespace {

// Swaps the process-wide libraries for one small library of twelve files while a test runs. Builds
// in place and builds from the copy both choose from it, so differences between them cannot come
// from the library.
class BuildCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = std::move(GetLibraryManager().libraries);
        // A moved-from vector has no guaranteed content, so it is cleared before the test library
        // is added.
        GetLibraryManager().libraries.clear();
        AddLibrary(GetLibraryManager(), "main", SpreadFiles("copy", 12));
    }
    void TearDown() override { GetLibraryManager().libraries = std::move(saved); }

    FixedBuildClock clock;
    std::vector<LibraryIndex> saved;
};

// The Fill from 0 to 4 s overlaps all the others, and the list is not in time order. Events built
// later therefore meet layers of earlier ones, which a copy has to know about.
std::vector<Event> Timeline() {
    std::vector<Event> events;
    events.push_back(FlatEvent(kKindSpot, 1.0f, 1.0f, 0.5f, 0.6f));
    events.push_back(FlatEvent(kKindFill, 0.0f, 4.0f, 0.5f, 0.5f));
    events.push_back(FlatEvent(kKindScatter, 2.0f, 0.5f, 0.5f, 1.0f));
    events.push_back(FlatEvent(kKindBloom, 1.5f, 2.0f, 0.3f, 0.9f));
    events.push_back(FlatEvent(kKindSpot, 1.2f, 0.8f, 0.8f, 1.0f));
    events.back().hero = true;
    return events;
}

// Two calls give equal projects, so one can be built in place and the other through the copy.
std::unique_ptr<Project> MakeProject(bool budgetMode) {
    auto project = std::make_unique<Project>();
    project->events = Timeline();
    project->budgetMode = budgetMode;
    for (TrackGroup& group : project->trackGroups) group.trackCount = 2;  // tight enough for budget mutes
    return project;
}

// Everything a build decides about a layer, its id aside (ids come from one process-wide counter).
void ExpectSameLayers(const Project& expected, const Project& actual, const std::string& what) {
    // Stops here when the counts differ, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(expected.results.size(), actual.results.size()) << what;
    for (std::size_t i = 0; i < expected.results.size(); ++i) {
        const LayerResult& a = expected.results[i];
        const LayerResult& b = actual.results[i];
        const std::string at = what + ", layer " + std::to_string(i);
        // Values are compared exactly, floats included: both ways run the same build on the same
        // input, so even a small difference means that the copy had other data.
        EXPECT_EQ(a.eventIdx, b.eventIdx) << at;
        EXPECT_EQ(a.name, b.name) << at;
        EXPECT_EQ(a.filepath, b.filepath) << at;
        EXPECT_EQ(a.startTime, b.startTime) << at;
        EXPECT_EQ(a.duration, b.duration) << at;
        EXPECT_EQ(a.sourceOffset, b.sourceOffset) << at;
        EXPECT_EQ(a.fadeIn, b.fadeIn) << at;
        EXPECT_EQ(a.fadeOut, b.fadeOut) << at;
        EXPECT_EQ(a.group, b.group) << at;
        EXPECT_EQ(a.groupTrack, b.groupTrack) << at;
        EXPECT_EQ(a.track, b.track) << at;
        EXPECT_EQ(a.budgetMuted, b.budgetMuted) << at;
        EXPECT_EQ(a.layerGain, b.layerGain) << at;
        EXPECT_EQ(a.pitchShift, b.pitchShift) << at;
    }
    for (std::size_t g = 0; g < expected.trackGroups.size(); ++g) {
        // Track use is kept per group outside the layers, so the splice has to carry it over as
        // well.
        EXPECT_EQ(expected.trackGroups[g].usedTracks, actual.trackGroups[g].usedTracks) << what << ", group " << g;
    }
    EXPECT_EQ(expected.pickCounter, actual.pickCounter) << what;
    EXPECT_EQ(expected.hasResults, actual.hasResults) << what;
}

TEST_F(BuildCopyTest, EventsBuiltOnTheCopyLeaveTheProjectAsBuildsInPlaceDo) {
    for (const bool budgetMode : {false, true}) {
        const std::string what = budgetMode ? "track budget" : "no budget";
        auto inPlace = MakeProject(budgetMode);
        auto spliced = MakeProject(budgetMode);
        BuildCopy copy;
        // Copied once, before any event is built. From then on BuildEventFromCopy has to keep the
        // copy up to date itself.
        SyncBuildCopy(*spliced, copy);
        // The events are built in turn on both projects, so event 3 is built with the layers of
        // events 0 to 2 present. A layer missing from the copy would show in the later events.
        for (int32_t e = 0; e < static_cast<int32_t>(inPlace->events.size()); ++e) {
            BuildEvent(*inPlace, GetLibraryManager(), e, -1.0f, -1.0f, true, true, 0);
            BuildEventFromCopy(*spliced, copy, e);
        }
        ExpectSameLayers(*inPlace, *spliced, what);
        // The copy still matches the project, so the next event would build without a second copy.
        EXPECT_EQ(copy.revision, spliced->resultsRevision) << what;
        // The new layers have to reach the copy too, not just the project they are spliced into.
        ExpectSameLayers(*spliced, copy.project, what + ", the copy");
    }
}

// An edit the designer makes between the copy and the splice, applied the same way to both projects.
struct Edit {
    const char* what;
    std::function<void(Project&)> apply;
};

TEST_F(BuildCopyTest, AnEditMadeWhileTheCopyBuiltIsBuiltFromAsTheProjectIsNow) {
    // The first three edits leave resultsRevision as it is, so they can be noticed only by
    // comparing the events. The last one changes no event and shows only through the revision.
    const Edit edits[] = {
        {"the built event made longer", [](Project& p) { p.events[1].duration = 6.0f; }},
        {"the built event's weight changed", [](Project& p) { FillCurve(p.events[1].weight, 0.9f); }},
        {"an event added", [](Project& p) { p.events.push_back(FlatEvent(kKindSpot, 3.0f, 1.0f, 0.2f, 0.7f)); }},
        {"another event's layers replaced",
         [](Project& p) {
             std::erase_if(p.results.Writable(), [](const LayerResult& layer) { return layer.eventIdx == 0; });
             // The layers are changed directly here, so the revision has to be raised by hand;
             // otherwise the copy would still count as matching.
             p.resultsRevision += 1;
         }},
    };
    for (const Edit& edit : edits) {
        auto inPlace = MakeProject(false);
        auto spliced = MakeProject(false);
        BuildCopy copy;
        SyncBuildCopy(*spliced, copy);
        // Event 0 first, so that the last edit has layers to replace.
        BuildEvent(*inPlace, GetLibraryManager(), 0, -1.0f, -1.0f, true, true, 0);
        BuildEventFromCopy(*spliced, copy, 0);
        edit.apply(*inPlace);
        {
            // Held for the edit alone and released before the build from the copy begins.
            std::lock_guard<std::recursive_mutex> lock(spliced->mutex);
            edit.apply(*spliced);  // the copy does not see it
        }
        BuildEvent(*inPlace, GetLibraryManager(), 1, -1.0f, -1.0f, true, true, 0);
        // The copy is out of date at this point, so a build that used it as it stands would give
        // layers for the old event. The result must match a build in place on the edited project.
        BuildEventFromCopy(*spliced, copy, 1);
        ExpectSameLayers(*inPlace, *spliced, edit.what);
        EXPECT_EQ(copy.revision, spliced->resultsRevision) << edit.what;
        // The copy has to catch up with the edit: after an event is added, both must hold six
        // events, not five.
        EXPECT_EQ(copy.project.events.size(), spliced->events.size()) << edit.what;
        EXPECT_TRUE(SameEvent(copy.project.events[1], spliced->events[1])) << edit.what;
    }
}

TEST(SameEventTest, AnyFieldTheBuildReadsMakesEventsDiffer) {
    const Event base = FlatEvent(kKindSpot, 1.0f, 1.0f, 0.5f, 0.6f);
    // Each entry changes a single field, down to one point of a curve, so a field left out of the
    // comparison makes exactly its own case fail.
    const std::vector<std::pair<const char*, std::function<void(Event&)>>> changes = {
        {"time", [](Event& e) { e.time = 1.5f; }},
        {"keywords", [](Event& e) { e.keywords.Set("door"); }},
        {"a pinned file", [](Event& e) { e.pinnedFiles.push_back("/a.wav"); }},
        {"the intensity curve", [](Event& e) { e.intensity[200] = 0.1f; }},
        {"the library filter", [](Event& e) { e.libFilter.Set("main"); }},
        {"hero", [](Event& e) { e.hero = true; }},
    };
    // Guards against a comparison that calls everything different, which would pass all the cases
    // below.
    EXPECT_TRUE(SameEvent(base, base));
    for (const auto& [what, change] : changes) {
        Event changed = base;
        change(changed);
        EXPECT_FALSE(SameEvent(base, changed)) << what;
        // One changed event among two is enough for the whole list to count as changed.
        EXPECT_FALSE(EventsUnchanged({base, changed}, {base, base})) << what;
    }
    // Lists of different length differ even when the shorter one matches the beginning of the
    // longer.
    EXPECT_FALSE(EventsUnchanged({base}, {base, base}));
}

}  // namespace
