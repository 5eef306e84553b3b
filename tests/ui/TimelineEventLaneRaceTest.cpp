// The event lane while a job holds the project mutex and rewrites the events, as a build writing its
// events back does: the frames that cannot take the mutex draw last frame's events (bodies, rows and
// label names) and take no edit, collapsed and expanded; the first free frame shows the job's work.

#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "support/ProjectMutexJob.h"
#include "model/Event.h"
#include "model/Project.h"
#include "support/ImGuiHarness.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

using timeline_panel_test::DrawPanel;
using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// What a job holding the project mutex does in each round, as a build writing its events back does:
// names that grow and shrink, times that move, pinned paths on the heap, an event added in one round and
// one taken away in the next (the list's storage moves).
void RewriteEvents(Project& project, int32_t round) {
    if (round % 2 == 0) {
        Event added;
        added.time = 1.0f + 0.5f * static_cast<float>(project.events.size());
        added.duration = 2.0f;
        project.events.push_back(added);
        project.events.shrink_to_fit();
    } else if (project.events.size() > 4) {
        project.events.erase(project.events.begin() + 1);
        project.events.shrink_to_fit();
    }
    for (std::size_t i = 0; i < project.events.size(); ++i) {
        Event built = std::as_const(project.events)[i];
        const std::string name(3 + static_cast<std::size_t>((round + static_cast<int32_t>(i)) % 20),
                               static_cast<char>('a' + round % 26));
        built.keywords.Set(name);
        built.time = 3.0f + 2.0f * static_cast<float>(i) + 0.01f * static_cast<float>(round % 7);
        built.duration = 1.0f + static_cast<float>(round % 4);
        built.pinnedFiles.assign(2, std::string(48 + static_cast<std::size_t>(round % 9), 'p'));
        project.events[i] = built;
    }
}

class TimelineEventLaneRaceTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    void Reset() {
        project.events.clear();
        project.results.clear();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        project.hasResults = false;
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        app.eventLaneExpanded = false;
        app.timelineLaneMode = 0;
        app.sidePanelTab = kTabEvents;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
    }
    // Six events, two pairs overlapping (two rows when expanded), each with a name of its own length.
    void AddEvents() {
        const char* names[6] = {"door", "glass break", "rain on a tin roof", "", "wind", "a long distant thunder"};
        const float times[6] = {2.0f, 2.5f, 8.0f, 12.0f, 12.2f, 20.0f};
        for (int32_t i = 0; i < 6; ++i) {
            Event e;
            e.time = times[i];
            e.duration = 1.5f;
            e.shape = i % 3;
            e.keywords.Set(names[i]);
            project.events.push_back(e);
        }
    }
    const TimelineLayout& Lay() const { return TimelineLayoutOfLastFrame(); }
    float XOf(float t) const {
        return TimelineTimeToX(app, TimelineTrackArea{Lay().trackLeft, Lay().trackWidth}, t);
    }

    AppState& app = GetAppState();
    Project& project = GetProject();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    ImGuiHarness::DrawFn draw = [this] { DrawPanel(layout); };
};

TEST_F(TimelineEventLaneRaceTest, WhileAJobRewritesTheEventsTheLaneDrawsLastFramesEvents) {
    for (const bool expanded : {false, true}) {
        SCOPED_TRACE(expanded ? "expanded" : "collapsed");
        Reset();
        AddEvents();
        app.eventLaneExpanded = expanded;
        ui.Frames(2, draw);
        const EventLaneFrameInfo before = EventLaneOfLastFrame();
        ASSERT_TRUE(before.projectHeld);
        ASSERT_EQ(before.expanded, expanded);
        ASSERT_EQ(before.events, 6);
        ASSERT_EQ(before.bodies, 6);
        ASSERT_EQ(before.rows, expanded ? 2 : 1);
        ASSERT_GE(before.names, expanded ? 5 : 3);
        {
            ProjectMutexJob job(project, [this](int32_t round) { RewriteEvents(project, round); });
            for (int frame = 0; frame < 6; ++frame) {
                ui.Frame(draw);
                const EventLaneFrameInfo& now = EventLaneOfLastFrame();
                EXPECT_FALSE(now.projectHeld);
                EXPECT_EQ(now.expanded, expanded) << "frame " << frame;
                EXPECT_EQ(now.events, before.events) << "frame " << frame << ": no event comes or goes";
                EXPECT_EQ(now.bodies, before.bodies) << "frame " << frame;
                EXPECT_EQ(now.rows, before.rows) << "frame " << frame << ": the rows stay as packed";
                EXPECT_EQ(now.names, before.names) << "frame " << frame;
                EXPECT_EQ(now.nameHash, before.nameHash) << "frame " << frame << ": the labels stay as drawn";
            }
            // A press on an event while the job holds the events selects nothing.
            ui.Click(ImVec2(std::floor(XOf(8.5f)), std::floor(Lay().eventTop + 4.0f)), draw);
            EXPECT_TRUE(app.selectedEvents.empty());
            EXPECT_FALSE(EventLaneOfLastFrame().projectHeld);
            EXPECT_EQ(EventLaneOfLastFrame().bodies, before.bodies);
        }
        ui.Frame(draw);
        const EventLaneFrameInfo& after = EventLaneOfLastFrame();
        EXPECT_TRUE(after.projectHeld);
        EXPECT_EQ(after.events, static_cast<int32_t>(project.events.size()));
        EXPECT_NE(after.nameHash, before.nameHash) << "the first free frame shows the job's names";
        // And the lane takes presses again.
        ui.Click(ImVec2(std::floor(XOf(project.events[0].time + 0.5f)), std::floor(Lay().eventTop + 4.0f)), draw);
        EXPECT_EQ(app.selectedEvents.count(0), 1u);
    }
}

}  // namespace
