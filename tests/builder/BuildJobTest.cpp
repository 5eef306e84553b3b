// The build job over the process-wide project and library: every event it builds gets its layers, the
// layers are written with the project, and the render cache is asked to follow.

#include "builder/BuildJob.h"

#include <gtest/gtest.h>

#include "EventBuildFixtures.h"
#include "app/ShellTestState.h"
#include "model/AudioCollection.h"
#include "model/ProjectFile.h"

using namespace event_build_test;

namespace {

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
        TakeBuiltEvents();
        ResetShellState();
    }

    FixedBuildClock clock;
    std::vector<LibraryIndex> saved;
};

TEST_F(BuildJobTest, ABuildGivesEveryEventLayersThatTheProjectSaves) {
    BuildJobParams params;
    params.mode = 1;
    params.fullRender = true;
    RunBuildJob(params);
    BusyJob& slot = GetAppState().busyJob;
    EXPECT_TRUE(slot.done.load());
    EXPECT_TRUE(slot.renderCacheStale.load());
    EXPECT_EQ(TakeBuiltEvents(), (std::vector<int32_t>{0, 1, 2}));
    const Project& project = GetProject();
    for (int32_t e = 0; e < 3; ++e) EXPECT_FALSE(LayersOf(project, e).empty()) << e;
    EXPECT_TRUE(project.hasResults);
    ProjectSaveContext context;
    context.project = &project;
    const std::string text = BuildProjectFileText("/tmp/job.qvproj", context, CollectedPathMap());
    for (const LayerResult& l : project.results) {
        EXPECT_NE(text.find("\"" + l.name + "\""), std::string::npos) << l.name;
    }
}

TEST_F(BuildJobTest, ACancelledJobBuildsNothingAndAsksForNoRender) {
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
        if (l.eventIdx != 2) kept.push_back(l.id);
    }
    GetAppState().busyJob.done.store(false);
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
    std::sort(kept.begin(), kept.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(kept, after);
    EXPECT_FALSE(LayersOf(GetProject(), 2).empty());
}

}  // namespace
