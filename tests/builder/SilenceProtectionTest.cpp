// Silence protection: gaps between events, cuts at a gap's start, the silence mute and the designer's.

#include "builder/SilenceProtection.h"

#include <gtest/gtest.h>

#include <memory>

#include "model/Project.h"

namespace {

// Builds small projects by hand, runs the protection over them in place and reads back each
// layer's duration, fades and mute flags. The first event covers 0..2 s and the second runs from a
// chosen start to 4 s, so that start alone sets the size of the gap between them. Layers refer to
// their event by index and carry fades that a cut has to change. Later tests add a third event,
// run the protection repeatedly, or use a single event.
std::unique_ptr<Project> TwoEvents(float secondStart) {
    auto project = std::make_unique<Project>();
    project->events.resize(2);
    project->events[0].time = 0.5f;
    project->events[0].syncOffset = 0.5f;  // extent 0..2
    project->events[0].duration = 2.0f;
    project->events[1].time = secondStart;
    project->events[1].duration = 4.0f - secondStart;
    return project;
}

// The fades are picked to break both limits after a cut to 0.5 s: 0.4 is above 0.45 * 0.5 = 0.225,
// and 0.01 is below the 0.03 s minimum for the fade-out.
LayerResult Layer(int32_t event, float start, float duration) {
    LayerResult layer;
    layer.eventIdx = event;
    layer.startTime = start;
    layer.duration = duration;
    layer.fadeIn = 0.4f;
    layer.fadeOut = 0.01f;
    return layer;
}

TEST(ProtectSilenceTest, Table) {
    struct Case {
        const char* name;
        float secondStart;
        int32_t event;
        float start;
        float duration;
        float expectedDuration;
        bool silenced;
    };
    // With the second event at 3.0 the gap is 2..3. A layer from 1.5 to 2.5 is cut at 2 and keeps
    // 0.5 s. One that starts at 1.97 would keep only 0.03 s, so it is silenced and its duration
    // stays as it was. A layer whose event index is out of range is left untouched.
    const Case cases[] = {
        {"5 ms between events is no gap", 2.005f, 0, 1.5f, 1.0f, 1.0f, false},
        {"ends at the gap's start", 3.0f, 0, 1.5f, 0.5f, 0.5f, false},
        {"rings into the gap: cut", 3.0f, 0, 1.5f, 1.0f, 0.5f, false},
        {"less than 50 ms would remain: silenced", 3.0f, 0, 1.97f, 0.5f, 0.5f, true},
        {"starts inside the gap", 3.0f, 0, 2.5f, 1.0f, 1.0f, false},
        {"invalid event", 3.0f, 7, 1.5f, 1.0f, 1.0f, false},
        {"negative event", 3.0f, -1, 1.5f, 1.0f, 1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto project = TwoEvents(c.secondStart);
        project->results.push_back(Layer(c.event, c.start, c.duration));
        ProtectSilence(*project);
        const LayerResult& layer = project->results[0];
        EXPECT_FLOAT_EQ(layer.duration, c.expectedDuration);
        EXPECT_EQ(layer.silenceMuted, c.silenced);
        EXPECT_FALSE(layer.muted) << "the designer's mute is never written";
        // Only a shortened layer has its fades checked, which here is the one that rings into the
        // gap.
        if (c.expectedDuration < c.duration) {
            EXPECT_LE(layer.fadeIn, 0.45f * c.expectedDuration + 1e-6f);
            EXPECT_LE(layer.fadeOut, 0.45f * c.expectedDuration + 1e-6f);
            EXPECT_GE(layer.fadeOut, 0.03f);
        }
    }
}

TEST(ProtectSilenceTest, OnlyGapsAtOrAfterTheLayersOwnEventEnd) {
    // Events 0..2, 3..4 and 5..6: gaps at 2 and at 4.
    auto project = TwoEvents(3.0f);
    Event late;
    late.time = 5.0f;
    late.duration = 1.0f;
    project->events.push_back(late);
    project->results.push_back(Layer(1, 3.5f, 2.0f));  // event 1 ends at 4: cut at 4
    project->results.push_back(Layer(0, 1.0f, 5.0f));  // event 0 ends at 2: cut at the first gap
    // It ends at 2.5, before its event's end at 4, so no gap applies and the duration stays 1.5.
    project->results.push_back(Layer(1, 1.0f, 1.5f));  // rings over the gap at 2, which starts 2 s before its event ends
    project->results.push_back(Layer(1, 1.0f, 3.5f));  // the same layer, longer: cut at 4, the first gap after its event
    ProtectSilence(*project);
    EXPECT_FLOAT_EQ(project->results[0].duration, 0.5f);
    EXPECT_FLOAT_EQ(project->results[1].duration, 1.0f);
    EXPECT_FLOAT_EQ(project->results[2].duration, 1.5f);
    // From 1.0 to the gap at 4 leaves 3 s, although the layer also sounds through the earlier gap
    // at 2..3.
    EXPECT_FLOAT_EQ(project->results[3].duration, 3.0f);
}

TEST(ProtectSilenceTest, DesignerMuteAndRepeatedRuns) {
    auto project = TwoEvents(3.0f);
    project->results.push_back(Layer(0, 1.97f, 0.5f));
    project->results.push_back(Layer(0, 1.5f, 1.0f));
    LayerResult designerMuted = Layer(0, 1.97f, 0.5f);
    designerMuted.muted = true;
    project->results.push_back(designerMuted);
    ProtectSilence(*project);
    // A copy, so the second run cannot change what it is compared with.
    const std::vector<LayerResult> once = project->results;
    ProtectSilence(*project);
    for (size_t i = 0; i < once.size(); ++i) {
        SCOPED_TRACE(i);
        // Exact equality is intended: after the first run the cut layer ends right at the gap's
        // start, so a second run has nothing left to shorten and must not touch the fades again.
        EXPECT_EQ(project->results[i].duration, once[i].duration);
        EXPECT_EQ(project->results[i].fadeIn, once[i].fadeIn);
        EXPECT_EQ(project->results[i].fadeOut, once[i].fadeOut);
        EXPECT_EQ(project->results[i].silenceMuted, once[i].silenceMuted);
    }
    EXPECT_TRUE(project->results[0].silenceMuted);
    EXPECT_TRUE(project->results[2].muted);
    EXPECT_FALSE(project->results[2].silenceMuted) << "a layer the designer muted is left alone";
    // The gap closed by a new event: the silence mute is recomputed away.
    Event filler;
    // The filler covers 2..3 and touches both neighbours, so no gap remains. The silenced layer
    // can come back whole because muting never shortened its 0.5 s.
    filler.time = 2.0f;
    filler.duration = 1.0f;
    project->events.push_back(filler);
    ProtectSilence(*project);
    EXPECT_FALSE(project->results[0].silenceMuted);
}

TEST(ProtectSilenceTest, SingleEventHasNoGaps) {
    auto project = std::make_unique<Project>();
    project->events.resize(1);
    project->events[0].duration = 1.0f;
    // The layer rings far past the one-second event, yet keeps its 10 s: the silence after the
    // last event is not a gap, as no event follows it.
    project->results.push_back(Layer(0, 0.5f, 10.0f));
    ProtectSilence(*project);
    EXPECT_FLOAT_EQ(project->results[0].duration, 10.0f);
}

}  // namespace
