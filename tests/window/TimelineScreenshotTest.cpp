// Screenshots of the real window's timeline: an empty project, a project of 40 events of every kind with
// a selection, a work area, a video band and the playhead, and the expanded event lane with overlapping
// rows. The PNG files land in the test output folder for a look; the checks here find the timeline's
// colours where they belong. They start the window in this process, on the private X server the window
// suite runs on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineColors.h"

namespace {

// The packed colour has red in its lowest byte, then green, then blue: 0xFF302010 means red 16,
// green 32, blue 48. The top byte is ignored. Each channel may be off by up to the tolerance, and
// a point outside the frame never matches.
bool Near(const FramePixels& f, int x, int y, uint32_t packed, int tolerance = 3) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return false;
    const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
    const int want[3] = {static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0xFF),
                         static_cast<int>((packed >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c) {
        if (std::abs(p[c] - want[c]) > tolerance) return false;
    }
    return true;
}

// Pixels of a row between two x that are not the given colour.
int OtherThan(const FramePixels& f, int y, int x0, int x1, uint32_t packed) {
    int count = 0;
    // The tolerance is 6 here instead of the default 3, so slight shading does not count as
    // different. Pixels outside the frame do count, because Near returns false for them.
    for (int x = x0; x < x1; ++x) count += Near(f, x, y, packed, 6) ? 0 : 1;
    return count;
}

void FillEvents(Project& project, int count) {
    project.events.clear();
    const char* words[] = {"door slam", "glass", "wind gust", "rain", "debris", "dialogue", "room tone"};
    for (int i = 0; i < count; ++i) {
        Event e;
        e.shape = i % 7;
        // Durations cycle through 0.6, 1.3, 2.0, 2.7 and 3.4 s while the events are spaced 0.72 s
        // apart, so many of them overlap.
        e.duration = 0.6f + static_cast<float>(i % 5) * 0.7f;
        e.syncOffset = (i % 3 == 0) ? 0.25f * e.duration : 0.0f;
        // The sync offset is added to the time, so time minus offset stays on the even 0.72 s
        // grid. Event 3 lasts 2.7 s, has an offset of 0.675 s and gets the time 0.5 + 2.16 + 0.675
        // = 3.335 s.
        e.time = 0.5f + static_cast<float>(i) * 0.72f + e.syncOffset;
        e.keywords.Set(words[i % 7]);
        // Events 1, 5, 9 and so on are locked, so event 9 is both locked and muted, and the
        // selected event 5 is a locked one.
        e.locked = (i % 4) == 1;
        e.muted = i == 9;
        e.sceneLink = i == 12 ? 0 : -1;
        project.events.push_back(e);
    }
}

class TimelineScreenshotTest : public ::testing::Test {
protected:
    // The tests change global objects, so their selection, work area, lane state, player fields
    // and events are cleared here, also when an ASSERT ended the test early.
    void TearDown() override {
        AppState& app = GetAppState();
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        app.workAreaIn = app.workAreaOut = -1.0f;
        app.eventLaneExpanded = false;
        VideoPlayer& player = GetVideoPlayer();
        // The test sets these player fields by hand without opening a video, so resetting the
        // fields is enough.
        player.loaded = 0;
        player.durationSec = 0.0f;
        player.startOffset = 0.0f;
        GetProject().events.clear();
    }
};

}  // namespace

TEST_F(TimelineScreenshotTest, EmptyProject) {
    const std::string png = TestOutputDir() + "/timeline-empty.png";
    TimelineLayout lay;
    WindowScreenshot shot = CaptureProgramWindow(png, 3, [] { GetProject().events.clear(); });
    // The layout describes the last drawn frame, so it is read only after the capture has run the
    // program.
    lay = TimelineLayoutOfLastFrame();
    ASSERT_TRUE(shot.ok) << shot.error;
    const int middle = static_cast<int>(lay.trackRegionTop + lay.trackRegionHeight * 0.5f);
    int text = 0;
    for (int y = middle - 12; y <= middle + 12; ++y) {
        // The 25 rows around the middle are added up, so the 200 pixels asked for below come to an
        // average of 8 a row.
        text += OtherThan(shot.frame, y, static_cast<int>(lay.trackLeft) + 2, static_cast<int>(lay.trackRight), ColTrackAreaBg());
    }
    EXPECT_GT(text, 200) << "the prompt's two lines stand in the middle of the track region";
    EXPECT_TRUE(Near(shot.frame, static_cast<int>(lay.trackLeft) + 3, static_cast<int>(lay.sceneTop) + 5, ColSceneLaneBg()));
    EXPECT_TRUE(Near(shot.frame, static_cast<int>(lay.trackLeft) + 3, static_cast<int>(lay.weightTop) + 5, ColCurveLaneBg()));
}

TEST_F(TimelineScreenshotTest, FortyEventsWithSelectionWorkAreaVideoAndPlayhead) {
    const std::string png = TestOutputDir() + "/timeline-events.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 3, [] {
        Project& project = GetProject();
        project.totalDuration = 40.0f;
        FillEvents(project, 40);
        AppState& app = GetAppState();
        app.viewStart = 0.0f;
        // The view is shorter than the 40 s project but still takes in the whole event grid, whose
        // last point is 0.5 + 39 * 0.72 = 28.58 s.
        app.viewDuration = 32.0f;
        app.selectedEvents = {5, 6};
        // The primary event is one of the selected ones.
        app.primaryEventIndex = 5;
        app.workAreaIn = 4.0f;
        app.workAreaOut = 12.0f;
        app.playheadTime = 8.0f;
        VideoPlayer& player = GetVideoPlayer();
        player.loaded = 1;
        player.startOffset = 2.0f;
        player.durationSec = 20.0f;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const TimelineLayout lay = TimelineLayoutOfLastFrame();
    // The 32 must equal the viewDuration set above. A track 1280 wide gives 40 pixels per second,
    // which puts the 8 s playhead 320 pixels from the track's left edge.
    const float pps = lay.trackWidth / 32.0f;
    const int laneY = static_cast<int>(lay.eventTop + 20.0f);
    EXPECT_GT(OtherThan(shot.frame, laneY, static_cast<int>(lay.trackLeft), static_cast<int>(lay.trackRight), ColEventLaneBg()),
              300)
        << "events cover the lane";
    const int playheadX = static_cast<int>(lay.trackLeft + 8.0f * pps);
    const int rowY = static_cast<int>(lay.trackRegionTop + 30.0f);
    int bright = 0;
    std::string seen;
    // Rounding can move the line by a pixel or so, so five columns are looked at and one bright
    // one is enough. Only red is tested, and the values read go into the failure message.
    for (int dx = -2; dx <= 2; ++dx) {
        const uint8_t* p = shot.frame.rgba.data() + (static_cast<size_t>(rowY) * shot.frame.width + playheadX + dx) * 4;
        bright += p[0] > 150 ? 1 : 0;
        seen += std::to_string(p[0]) + " ";
    }
    EXPECT_GE(bright, 1) << "the playhead line crosses the track region at x " << playheadX << ", y " << rowY << ": "
                         << seen;
}

TEST_F(TimelineScreenshotTest, ExpandedLaneWithOverlappingRows) {
    const std::string png = TestOutputDir() + "/timeline-expanded.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 3, [] {
        Project& project = GetProject();
        project.totalDuration = 40.0f;
        // The overlaps are what calls for several rows: event 4 lasts 3.4 s and runs past the
        // starts of the next four.
        FillEvents(project, 40);
        AppState& app = GetAppState();
        app.viewStart = 0.0f;
        app.viewDuration = 32.0f;
        app.selectedEvents = {5, 6};
        app.primaryEventIndex = 5;
        app.eventLaneExpanded = true;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const TimelineLayout lay = TimelineLayoutOfLastFrame();
    // The expanded event lane is expected to replace the curve lanes, not to share the height with
    // them.
    EXPECT_FALSE(lay.curveLanesShown);
    EXPECT_GT(lay.eventHeight, 200.0f);
}
