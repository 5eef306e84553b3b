// Screenshots of the real window's trace view with the Trace tab open: a finished picture read (composite
// curve under the slice line with its badge, picture heads with one current suggestion and its span, and
// imported markers), and the live preview of a read half-way through its frames (a stand-in worker holds
// the running flag until the program cancels it at shutdown). The PNG files land in the test output
// folder for a look; the checks find the badge, the current head, a marker's diamond and the preview's
// end where they belong.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "model/Project.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

// Sum of the channel differences between the pixel at (x, y) and the packed colour.
int Distance(const FramePixels& f, int x, int y, uint32_t packed) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return 1 << 20;
    const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
    return std::abs(p[0] - static_cast<int>(packed & 0xFF)) + std::abs(p[1] - static_cast<int>((packed >> 8) & 0xFF)) +
           std::abs(p[2] - static_cast<int>((packed >> 16) & 0xFF));
}

// Pixels of the column x from y0 to y1 that differ from the track area's background.
int Painted(const FramePixels& f, int x, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) n += Distance(f, x, y, ColTrackAreaBg()) > 24 ? 1 : 0;
    return n;
}

void FillFrames(TraceResult& r, size_t count) {
    r.analysisFps = 10.0f;
    r.durationSec = static_cast<float>(count) / 10.0f;
    r.frames.assign(count, TraceFrame{});
    for (size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / 10.0f;
        TraceFrame& f = r.frames[i];
        f.time = t;
        f.composite = std::pow(0.5f + 0.5f * std::sin(t * 0.9f), 3.0f) * (0.6f + 0.4f * std::sin(t * 0.13f));
        f.adaptiveThr = 0.35f + 0.05f * std::sin(t * 0.2f);
        f.motion = 0.3f + 0.3f * std::sin(t * 1.7f) * std::sin(t * 0.31f);
        f.brightnessDelta = 0.8f * std::sin(t * 0.35f);  // sets the two preview curves apart
    }
    r.maxComposite = 1.0f;
}

class TraceViewScreenshotTest : public ::testing::Test {
protected:
    void TearDown() override {
        AppState& app = GetAppState();
        app.sidePanelTab = kTabEvents;
        app.traceResult = TraceResult{};
        app.markerSuggestions.clear();
        app.currentSuggestion = app.currentSuggestionList = -1;
        app.pictureReadRunning.store(false);
        app.pictureReadFrames.store(0);
    }
};

}  // namespace

TEST_F(TraceViewScreenshotTest, CurveSliceLineBadgeHeadsMarkersAndTheCurrentSpan) {
    const std::string png = TestOutputDir() + "/timeline-trace-view.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 4, [] {
        Project& project = GetProject();
        AppState& app = GetAppState();
        project.totalDuration = 40.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 40.0f;
        app.playheadTime = 12.0f;
        app.sidePanelTab = kTabTrace;
        TraceResult& r = app.traceResult;
        FillFrames(r, 400);
        const float times[] = {1.7f, 5.2f, 8.7f, 12.2f, 15.6f, 19.1f, 22.6f, 26.1f, 29.6f, 33.1f};
        for (size_t i = 0; i < 10; ++i) {
            TraceEvent e;
            e.time = times[i];
            e.sliceScore = i % 4 == 3 ? 0.2f : 0.8f;
            e.accepted = i % 3 == 2 ? 0 : 1;
            e.suggestedDuration = 2.5f;
            e.suggestedSyncOffset = 0.4f;
            if (i == 1) e.presetName.Set("Door slam");
            r.events.push_back(e);
        }
        r.valid = 1;
        app.suggestionSliceLevel = 0.45f;
        app.currentSuggestionList = 0;
        app.currentSuggestion = 4;  // 15.6 s
        for (const float t : {3.5f, 24.0f, 31.0f}) {
            ImportedMarker m;
            m.time = t;
            app.markerSuggestions.push_back(m);
        }
        app.markerSuggestions[2].accepted = 0;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const FramePixels& f = shot.frame;
    const AppState& app = GetAppState();
    const TimelineLayout& lay = TimelineLayoutOfLastFrame();
    const TimelineTrackArea area{lay.trackLeft, lay.trackWidth};
    const float top = lay.trackRegionTop;
    const float h = lay.trackRegionHeight;
    ASSERT_GT(h, 40.0f);
    const int sliceY = static_cast<int>(std::lround((1.0f - app.suggestionSliceLevel) * h + top));
    // The badge at the right end of the slice line, in the keep colour.
    const int badgeX = static_cast<int>(lay.trackLeft + lay.trackWidth - 6.0f);
    EXPECT_LT(Distance(f, badgeX, sliceY + 5, ColTraceKeep()), 90) << "badge at " << badgeX << "," << sliceY;
    // The current suggestion's head in the accent colour; a marker's diamond in the marker colour.
    const int currentX = static_cast<int>(std::lround(TimelineTimeToX(app, area, 15.6f)));
    EXPECT_LT(Distance(f, currentX, static_cast<int>(top + 6.0f), ColAccent()), 90);
    const int markerX = static_cast<int>(std::lround(TimelineTimeToX(app, area, 24.0f)));
    EXPECT_LT(Distance(f, markerX, static_cast<int>(top + 6.0f), ColMarkerSuggestion()), 90);
    // The current suggestion's span is shaded; the curve fills the lane's columns above the bottom.
    EXPECT_GT(Painted(f, static_cast<int>(TimelineTimeToX(app, area, 16.5f)), static_cast<int>(top + 20.0f),
                      static_cast<int>(top + h - 3.0f)),
              0);
}

TEST_F(TraceViewScreenshotTest, LivePreviewMidRead) {
    const std::string png = TestOutputDir() + "/timeline-trace-preview.png";
    AppState& app = GetAppState();
    std::atomic<bool> stop{false};
    std::thread worker;
    WindowScreenshot shot = CaptureProgramWindow(png, 4, [&] {
        Project& project = GetProject();
        project.totalDuration = 60.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 60.0f;
        app.sidePanelTab = kTabTrace;
        {
            std::lock_guard<std::mutex> lock(app.traceResultMutex);
            FillFrames(app.traceResult, 600);
            app.traceResult.valid = 0;
        }
        app.pictureReadFrames.store(300, std::memory_order_release);  // half-way: 30 s
        app.pictureReadRunning.store(true, std::memory_order_release);
        // Stands in for the read's worker: it ends when the program cancels the read.
        worker = std::thread([&] {
            while (!stop.load() && !app.busyJob.cancel.load(std::memory_order_acquire)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            app.pictureReadRunning.store(false, std::memory_order_release);
        });
    });
    stop.store(true);
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(shot.ok) << shot.error;
    const FramePixels& f = shot.frame;
    const TimelineLayout& lay = TimelineLayoutOfLastFrame();
    const TimelineTrackArea area{lay.trackLeft, lay.trackWidth};
    const int y0 = static_cast<int>(lay.trackRegionTop + 2.0f);
    const int y1 = static_cast<int>(lay.trackRegionTop + lay.trackRegionHeight - 2.0f);
    const int analysedX = static_cast<int>(TimelineTimeToX(app, area, 15.0f));
    const int pendingX = static_cast<int>(TimelineTimeToX(app, area, 45.0f));
    EXPECT_GT(Painted(f, analysedX, y0, y1), 3) << "the preview fills below its curves";
    EXPECT_EQ(Painted(f, pendingX, y0, y1), 0) << "nothing past the frames analysed";
}
