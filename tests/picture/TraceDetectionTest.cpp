/*
 * Runs the trace detection on small made-up traces at 10 frames per second, where frame 20 lies at
 * 2.0 s, and checks the shots, thresholds, events and ranks derived from them. Tests of single
 * steps share one TraceDetection that is passed along: it is started, split into shots, given
 * thresholds, searched by RunTracePasses and finished by RankTraceEvents. DetectTraceEvents does
 * the whole job on a reader's result, and its tests also cover short and cancelled traces.
 */
#include "picture/TraceDetection.h"

#include <gtest/gtest.h>

#include <cmath>

#include "TraceReaderFixture.h"

namespace {

// A detection over n frames at 10 per second whose composite is given directly (all else 0).
TraceDetection WithComposite(const std::vector<float>& composite) {
    TraceResult r;
    r.analysisFps = 10.0f;
    r.durationSec = 0.1f * static_cast<float>(composite.size());
    r.frames.resize(composite.size());
    for (size_t i = 0; i < composite.size(); ++i) {
        r.frames[i].time = 0.1f * static_cast<float>(i);
        r.frames[i].composite = composite[i];
    }
    // The shots come before the thresholds because these are worked out per shot. Histogram
    // differences are 0 here, so the whole trace is one shot; a test that sets them afterwards has
    // to call FindTraceShots again.
    TraceDetection d = StartTraceDetection(std::move(r), TraceModel{}, TraceReadParams{});
    FindTraceShots(d);
    ComputeTraceThresholds(d);
    return d;
}

std::vector<float> Zeros(size_t n) { return std::vector<float>(n, 0.0f); }

// The pointers lead into the events of `d`: they hold only while `d` exists and its event list is
// not changed.
std::vector<const TraceEvent*> Narrow(const TraceDetection& d) {
    std::vector<const TraceEvent*> out;
    for (const TraceEvent& e : d.result.events)
        if (e.type == 0) out.push_back(&e);
    return out;
}

// A trace too short to search still counts as a valid result. It is cut to the 4 analysed frames,
// the 3 events left in it are removed, and the frame values stay as they were, with no impact or
// threshold worked out.
TEST(TraceDetection, FewerThanFiveFramesAreValidWithoutEvents) {
    OwnReader r(10);
    for (int i = 0; i < 4; ++i) {
        r.result.frames[static_cast<size_t>(i)].time = 0.1f * static_cast<float>(i);
        r.result.frames[static_cast<size_t>(i)].histogramDiff = 0.4f;
        r.result.frames[static_cast<size_t>(i)].composite = 0.7f;
    }
    r.result.events.resize(3);
    r.framesAnalysed = 4;
    DetectTraceEvents(r.reader, TraceReadParams{});
    EXPECT_EQ(r.result.valid, 1);
    EXPECT_EQ(r.result.numFrames, 4);
    EXPECT_TRUE(r.result.events.empty());
    ASSERT_EQ(r.result.frames.size(), 4u);
    for (const TraceFrame& f : r.result.frames) {
        EXPECT_EQ(f.composite, 0.7f);
        EXPECT_EQ(f.impact, 0.0f);
        EXPECT_EQ(f.adaptiveThr, 0.0f);
    }
}

TEST(TraceDetection, ShotCutsFollowHistogramSpikes) {
    // A cut list starts with 0 and ends with the frame count, so a trace without cuts gives {0,
    // 30}. Spikes two frames apart give one cut, at the first; three frames apart they give two.
    struct Case {
        std::vector<std::pair<int, float>> spikes;
        std::vector<int32_t> cuts;
    } cases[] = {
        {{}, {0, 30}},
        {{{10, 0.6f}, {12, 0.6f}}, {0, 10, 30}},
        {{{10, 0.6f}, {13, 0.6f}}, {0, 10, 13, 30}},
        {{{10, 0.6f}, {11, 0.6f}}, {0, 11, 30}},  // plateau: the second one
        {{{10, 0.2f}}, {0, 30}},                  // below the 0.25 floor
    };
    for (const Case& c : cases) {
        TraceDetection d = WithComposite(Zeros(30));
        for (auto [frame, h] : c.spikes) d.result.frames[static_cast<size_t>(frame)].histogramDiff = h;
        FindTraceShots(d);
        EXPECT_EQ(d.cuts, c.cuts);
    }
}

TEST(TraceDetection, ShotIndexAtTimes) {
    const std::vector<int32_t> cuts = {0, 50, 120};
    // A cut frame belongs to the shot it opens: 4.9 s is frame 49 in shot 0, 5.0 s is frame 50 in
    // shot 1. Times before the start or past the end go to the first or last shot.
    const std::pair<float, int32_t> cases[] = {{4.9f, 0}, {5.0f, 1}, {30.0f, 1}, {-1.0f, 0}, {0.0f, 0}};
    for (auto [t, shot] : cases) EXPECT_EQ(ShotIndexAt(10.0f, 120, cuts, t), shot) << t;
    EXPECT_EQ(ShotIndexAt(10.0f, 120, {0}, 7.0f), 0);
}

TEST(TraceDetection, ConstantCompositeGivesItsValueAsThreshold) {
    std::vector<float> c(40, 0.2f);
    TraceDetection d = WithComposite(c);
    EXPECT_FLOAT_EQ(d.result.frames[20].adaptiveThr, 0.2f);
    EXPECT_FLOAT_EQ(d.result.frames[20].accentThr, 0.2f);
    d.result.frames[20].histogramDiff = 0.9f;
    d.result.frames[21].histogramDiff = 0.0f;
    d.result.frames[22].histogramDiff = 0.9f;  // too close: no cut
    d.result.frames[38].histogramDiff = 0.9f;  // a cut two frames before the end
    // Both steps run again because the spikes were set after WithComposite had worked out shots
    // and thresholds. The last shot holds only frames 38 and 39 and gets 0.05, although its
    // composite is 0.2.
    FindTraceShots(d);
    ComputeTraceThresholds(d);
    EXPECT_EQ(d.cuts, (std::vector<int32_t>{0, 20, 38, 40}));
    EXPECT_EQ(d.result.frames[39].adaptiveThr, 0.05f);  // a shot of two frames
}

TEST(TraceDetection, OneRaisedFrameIsANarrowEventAtItsTime) {
    // Equal neighbours on both sides keep the event time exactly on the peak frame, 20 / 10 = 2.0
    // s.
    std::vector<float> c = Zeros(40);
    c[19] = 0.2f;
    c[20] = 1.0f;
    c[21] = 0.2f;
    TraceDetection d = WithComposite(c);
    ASSERT_TRUE(RunTracePasses(d, nullptr));
    const auto narrow = Narrow(d);
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_FLOAT_EQ(narrow[0]->time, 2.0f);
    EXPECT_EQ(narrow[0]->peelLayer, 0);
    EXPECT_FLOAT_EQ(narrow[0]->intensity, 1.0f);
    EXPECT_FLOAT_EQ(narrow[0]->suggestedDuration, 0.3f);
    EXPECT_EQ(narrow[0]->hasIntensityCurve, 1);

    // Unequal neighbours move the time towards the higher one, by less than a frame.
    c[21] = 0.6f;
    TraceDetection tilted = WithComposite(c);
    ASSERT_TRUE(RunTracePasses(tilted, nullptr));
    ASSERT_FALSE(Narrow(tilted).empty());
    EXPECT_GT(Narrow(tilted)[0]->time, 2.0f);
    EXPECT_LT(Narrow(tilted)[0]->time, 2.1f);
}

TEST(TraceDetection, HalfProminenceWidthOfHalfASecondIsWide) {
    // Half of the peak is 0.5, and frames 18 to 23 stay above it: five frame steps, or 0.5 s. That
    // makes the event wide (type 1), with its sync point in the middle of the suggested duration.
    std::vector<float> c = Zeros(50);
    const float peak[] = {0.6f, 0.8f, 1.0f, 0.8f, 0.7f, 0.6f};  // frames 18 .. 23 above 0.5
    for (int k = 0; k < 6; ++k) c[static_cast<size_t>(18 + k)] = peak[k];
    TraceDetection d = WithComposite(c);
    ASSERT_TRUE(RunTracePasses(d, nullptr));
    ASSERT_FALSE(d.result.events.empty());
    const TraceEvent& e = d.result.events.front();
    EXPECT_EQ(e.type, 1);
    EXPECT_EQ(e.suggestedShape, 1);
    EXPECT_NEAR(e.time, 2.0f, 0.1f);
    EXPECT_FLOAT_EQ(e.suggestedSyncOffset, e.suggestedDuration / 2.0f);
    EXPECT_TRUE(Narrow(d).empty());
}

TEST(TraceDetection, CandidatesCloserThanTheGapKeepTheMoreProminent) {
    // The dip at frame 21 makes frames 20 and 22 two separate peaks, 0.2 s apart. Only the higher
    // one, at 2.0 s, may remain.
    std::vector<float> c = Zeros(50);
    c[20] = 1.0f;
    c[21] = 0.1f;
    c[22] = 0.8f;
    TraceDetection d = WithComposite(c);
    ASSERT_TRUE(RunTracePasses(d, nullptr));
    const auto narrow = Narrow(d);
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_NEAR(narrow[0]->time, 2.0f, 0.1f);
}

TEST(TraceDetection, AZeroCompositeHasNoEvents) {
    TraceDetection d = WithComposite(Zeros(60));
    ASSERT_TRUE(RunTracePasses(d, nullptr));
    EXPECT_TRUE(d.result.events.empty());
    // Ranking still marks the result valid when there is nothing to rank, and the maximum is
    // reported as 1 although the composite is 0 throughout.
    RankTraceEvents(d);
    EXPECT_EQ(d.result.valid, 1);
    EXPECT_FLOAT_EQ(d.result.maxComposite, 1.0f);
}

TEST(TraceDetection, ACancelBetweenPassesStopsThem) {
    std::vector<float> c = Zeros(40);
    c[20] = 1.0f;
    TraceDetection d = WithComposite(c);
    // The reader only supplies the cancel flag here; the trace comes from `d`. Without the cancel,
    // the raised frame would give an event, so the empty list shows that the passes stopped.
    OwnReader r;
    r.cancel = true;
    EXPECT_FALSE(RunTracePasses(d, &r.reader));
    EXPECT_TRUE(d.result.events.empty());
}

// Events 0.5 s apart, all narrow.
std::vector<TraceEvent> EventRun(const std::vector<float>& times, const std::vector<float>& intensities) {
    std::vector<TraceEvent> events(times.size());
    for (size_t k = 0; k < times.size(); ++k) {
        events[k].time = times[k];
        events[k].intensity = intensities[k];
    }
    return events;
}

TEST(TraceRanking, RegularEvenRunsCollapseIntoTheirStrongestEvent) {
    TraceResult frames;
    frames.analysisFps = 10.0f;
    frames.durationSec = 5.0f;
    frames.frames.resize(50);
    const std::vector<float> evenTimes = {1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f};
    struct Case {
        std::vector<float> times;
        std::vector<float> intensities;
        bool collapses;
    } cases[] = {
        {evenTimes, {0.5f, 0.52f, 0.48f, 0.5f, 0.51f, 0.49f}, true},
        {evenTimes, {0.5f, 0.9f, 0.48f, 0.5f, 0.51f, 0.49f}, false},   // one stands out
        {{1.0f, 1.4f, 1.8f, 2.8f, 3.2f}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, false},  // irregular
        {{1.0f, 1.5f, 2.0f, 2.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, false},  // too short
    };
    for (const Case& c : cases) {
        std::vector<TraceEvent> events = EventRun(c.times, c.intensities);
        std::vector<uint8_t> remove(events.size(), 0);
        // The last index is inclusive, hence size - 1. The function does not erase anything: it
        // flags events in `remove` and rewrites the surviving one in place, so the indices stay
        // valid for the checks below.
        TraceWindowStats(events, 0, static_cast<int32_t>(events.size()) - 1, 5, 0.22f, frames, 50, remove);
        size_t removed = 0;
        for (uint8_t r : remove) removed += r;
        if (!c.collapses) {
            EXPECT_EQ(removed, 0u);
            continue;
        }
        EXPECT_EQ(removed, 5u);
        EXPECT_EQ(remove[1], 0);
        // The strongest of the six is event 1 (0.52). It now covers the run from 1.0 to 3.5 s, a
        // duration of 2.5 s, and keeps its own time of 1.5 s, which lies 0.5 s after the start of
        // the run.
        const TraceEvent& w = events[1];
        EXPECT_EQ(w.type, 1);
        EXPECT_EQ(w.tier, 1);
        EXPECT_FLOAT_EQ(w.time, 1.5f);
        EXPECT_FLOAT_EQ(w.suggestedDuration, 2.5f);
        EXPECT_FLOAT_EQ(w.suggestedSyncOffset, 0.5f);
        EXPECT_EQ(w.hasIntensityCurve, 1);
    }
}

TEST(TraceRanking, ForegroundRanksAndSliceScores) {
    std::vector<float> c = Zeros(60);
    c[10] = 1.0f;
    c[30] = 0.8f;
    c[50] = 0.25f;
    TraceDetection d = WithComposite(c);
    // The low accent threshold, set by hand, puts even the weakest event (0.25) above it, so all
    // three count as foreground.
    for (TraceFrame& f : d.result.frames) f.accentThr = 0.05f;
    for (int frame : {10, 30, 50}) {
        TraceEvent e;
        e.time = 0.1f * static_cast<float>(frame);
        e.intensity = c[static_cast<size_t>(frame)];
        e.confidence = c[static_cast<size_t>(frame)];
        d.result.events.push_back(e);
    }
    RankTraceEvents(d);
    ASSERT_EQ(d.result.events.size(), 3u);
    // Salience follows the rank and not the size: three events get 1, 0.5 and 0, although the
    // second has an intensity of 0.8.
    const float salience[] = {1.0f, 0.5f, 0.0f};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(d.result.events[k].layer, 0) << k;
        EXPECT_FLOAT_EQ(d.result.events[k].depthSalience, salience[k]) << k;
        EXPECT_EQ(d.result.events[k].shotIndex, 0);
    }
    EXPECT_FLOAT_EQ(d.result.events[0].sliceScore, 1.0f);
    EXPECT_NEAR(d.result.events[2].sliceScore, 0.369f, 1e-3f);
    EXPECT_NEAR(d.result.events[2].sliceScore, std::pow(0.25f, 0.72f), 1e-6f);
    EXPECT_EQ(d.result.valid, 1);
    EXPECT_EQ(d.result.numFrames, 60);
}

TEST(TraceRanking, AnEventOnAHighPlateauIsBackground) {
    // The peak rises only 0.1 above its surroundings, so it is background in spite of its height.
    // As the only event it still gets the full salience of 1.
    std::vector<float> c(60, 0.9f);
    c[30] = 1.0f;
    TraceDetection d = WithComposite(c);
    TraceEvent e;
    e.time = 3.0f;
    d.result.events.push_back(e);
    RankTraceEvents(d);
    ASSERT_EQ(d.result.events.size(), 1u);
    EXPECT_EQ(d.result.events[0].layer, 1);
    EXPECT_EQ(d.result.events[0].tier, 1);
    EXPECT_FLOAT_EQ(d.result.events[0].depthSalience, 1.0f);
}

TEST(TraceDetection, TheWholeDetectionInstallsItsResultLast) {
    OwnReader r(62);
    // A flash of one frame: the brightness rises at frame 30 and falls back at frame 31. Both
    // changes count, so the event is expected about midway, at 3.05 s.
    for (int i = 0; i < 60; ++i) {
        TraceFrame& f = r.result.frames[static_cast<size_t>(i)];
        f.time = 0.1f * static_cast<float>(i);
        f.brightness = i == 30 ? 1.0f : 0.0f;
        f.brightnessDelta = i == 30 ? 1.0f : (i == 31 ? -1.0f : 0.0f);
    }
    r.framesAnalysed = 60;
    DetectTraceEvents(r.reader, TraceReadParams{});
    EXPECT_EQ(r.result.valid, 1);
    EXPECT_EQ(r.result.frames.size(), 60u);  // trimmed to the analysed frames
    const TraceEvent* spot = nullptr;
    for (const TraceEvent& e : r.result.events) {
        if (e.type == 0 && e.layer == 0) spot = &e;
    }
    ASSERT_NE(spot, nullptr);
    EXPECT_NEAR(spot->time, 3.05f, 0.06f);
    EXPECT_FLOAT_EQ(spot->sliceScore, 1.0f);
    for (size_t k = 1; k < r.result.events.size(); ++k) EXPECT_LE(r.result.events[k - 1].time, r.result.events[k].time);
    EXPECT_GT(r.result.frames[30].impact, 0.9f);

    // A cancelled detection installs nothing.
    OwnReader cancelled(62);
    cancelled.result.frames = r.result.frames;
    cancelled.result.frames.resize(62);
    cancelled.framesAnalysed = 60;
    cancelled.cancel = true;
    DetectTraceEvents(cancelled.reader, TraceReadParams{});
    EXPECT_EQ(cancelled.result.valid, 0);
    EXPECT_EQ(cancelled.result.frames.size(), 62u);
    EXPECT_TRUE(cancelled.result.events.empty());
}

}  // namespace
