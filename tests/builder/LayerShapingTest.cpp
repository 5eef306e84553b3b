// Reading event curves and shaping layers: curve reading, weights and bands, jitter and pitch
// variation, smoothing, slot marking, fades and the rebuild range.

#include "builder/LayerShaping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>

#include "builder/BuildRandom.h"
#include "library/LibraryRecords.h"
#include "model/LayerResult.h"
#include "model/Project.h"

namespace {

Curve256 Ramp() {
    Curve256 c;
    for (int i = 0; i < kCurvePoints; ++i) c[static_cast<size_t>(i)] = static_cast<float>(i) * 0.5f + 1.0f;
    return c;
}

// The state that makes the next draw exactly `value` (x >> 16 = value × 65535): the step inverted
// modulo 2^32.
uint32_t SeedDrawing(uint32_t high) {
    const uint32_t a = 1103515245u;
    uint32_t inverse = a;  // Newton's iteration for the inverse of an odd number modulo 2^32
    for (int i = 0; i < 5; ++i) inverse *= 2u - a * inverse;
    return ((high << 16) - 12345u) * inverse;
}
uint32_t SeedDrawingOne() { return SeedDrawing(0xFFFFu); }
uint32_t SeedDrawingZero() { return SeedDrawing(0u); }

TEST(CurveAtTest, ReadsPointsAndInterpolates) {
    const Curve256 c = Ramp();
    struct Case {
        float u;
        float expected;
    };
    const Case cases[] = {
        {0.0f, 1.0f},
        {1.0f, c[255]},  // j = 254, fraction 1
        {10.0f / 255.0f, c[10]},
        {10.5f / 255.0f, (c[10] + c[11]) / 2.0f},
        {-0.5f / 255.0f, 0.75f},  // outside 0..1 the end segment extends
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.u);
        EXPECT_NEAR(CurveAt(c, k.u), k.expected, 1e-4f);
    }
    Curve256 steps = {};
    steps[255] = 7.0f;
    EXPECT_EQ(CurveAt(steps, 1.0f), 7.0f);
}

TEST(CurveAtTest, EventWeightAddsTheOffsetAndClamps) {
    Event event;
    event.weight.fill(0.9f);
    event.weightOffset = 0.3f;
    EXPECT_EQ(EventWeightAt(event, 0.5f), 1.0f);
    event.weightOffset = -1.2f;
    EXPECT_EQ(EventWeightAt(event, 0.5f), 0.0f);
    event.weightOffset = -0.4f;
    EXPECT_NEAR(EventWeightAt(event, 0.5f), 0.5f, 1e-6f);
}

TEST(WeightToBandsTest, PeaksFollowTheWeight) {
    std::array<float, 5> bands;
    WeightToBands(0.5f, bands);
    EXPECT_NEAR(std::accumulate(bands.begin(), bands.end(), 0.0f), 1.0f, 1e-6f);
    EXPECT_EQ(std::max_element(bands.begin(), bands.end()) - bands.begin(), 2);
    // Before normalising the middle band is 1 and each outer band 0.97 e^-2.56 + 0.03.
    EXPECT_NEAR(bands[0] / bands[2], 0.97f * std::exp(-2.56f) + 0.03f, 1e-5f);
    EXPECT_NEAR(bands[0], bands[4], 1e-6f);
    WeightToBands(0.0f, bands);
    EXPECT_EQ(std::max_element(bands.begin(), bands.end()) - bands.begin(), 0);
    WeightToBands(1.0f, bands);
    EXPECT_EQ(std::max_element(bands.begin(), bands.end()) - bands.begin(), 4);
}

TEST(IntensityLevelTest, Thresholds) {
    const std::pair<float, int32_t> cases[] = {{-1.0f, 1}, {0.2499f, 1}, {0.25f, 2}, {0.5f, 3},
                                               {0.74f, 3}, {0.75f, 4},   {1.0f, 5},   {3.0f, 5}};
    for (auto [x, level] : cases) EXPECT_EQ(IntensityLevel(x), level) << x;
}

TEST(TransientScoreTest, NoisyAndSteadyAndClamped) {
    LibraryFile file;
    file.spectralFlux = 0.0f;
    file.flatness = 1.0f;
    file.zeroCrossingRate = 0.0f;
    EXPECT_FLOAT_EQ(TransientScore(file), 0.85f);
    file.flatness = 0.0f;
    EXPECT_FLOAT_EQ(TransientScore(file), 0.3f);
    file.spectralFlux = -10.0f;
    EXPECT_EQ(TransientScore(file), 1.0f);
}

TEST(JitterValueTest, AmountZeroDrawsNothingAndOneMovesAtMostFifteenHundredths) {
    uint32_t seed = 1234;
    EXPECT_EQ(JitterValue(0.4f, 0.0f, seed), 0.4f);
    EXPECT_EQ(JitterValue(0.4f, 0.0009f, seed), 0.4f);
    EXPECT_EQ(seed, 1234u);
    float lowest = 1.0f;
    float highest = 0.0f;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t before = seed;
        const float v = JitterValue(0.5f, 1.0f, seed);
        ASSERT_NE(seed, before);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_GE(lowest, 0.35f - 1e-6f);
    EXPECT_LE(highest, 0.65f + 1e-6f);
    EXPECT_LT(lowest, 0.36f);
    EXPECT_GT(highest, 0.64f);
    uint32_t one = SeedDrawingOne();
    EXPECT_FLOAT_EQ(JitterValue(0.95f, 1.0f, one), 1.0f);  // clamped
}

TEST(ApplyPitchVariationTest, KeepsTheSyncPointAndStaysInsideItsStretch) {
    struct Case {
        const char* name;
        bool up;  // a draw of 1 with amount 0.5 gives +12 semitones (ratio 2), a draw of 0 -12 (ratio 0.5)
        float offset;
        float sync;
        float expectedOffset;
        float expectedSync;
        float expectedStartShift;
        float expectedSourceDuration;
    };
    const Case cases[] = {
        // The stretch [0.1, 1.6] slides to [0, 1.5]: the sync point (0.6 s into the file) is heard 0.3 s
        // into the layer, which starts 0.2 s later; 1.5 s of source last 0.75 s on the timeline.
        {"up, offset would go below 0", true, 0.1f, 0.5f, 0.0f, 0.3f, 0.2f, 1.5f},
        {"up, room before the sync point", true, 1.0f, 0.5f, 0.5f, 0.5f, 0.0f, 1.5f},
        // Slid later by 0.25 s, the stretch is cut where it ended (2.5 s into the file).
        {"down, slid later and cut at the stretch's end", false, 1.0f, 0.5f, 1.25f, 0.5f, 0.0f, 1.25f},
        {"down, sync point at the start", false, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerResult layer;
        layer.sourceOffset = c.offset;
        layer.audioSyncOffset = c.sync;
        layer.sourceDuration = 1.5f;
        layer.startTime = 4.0f;
        layer.pitchShift = 1.0f;
        uint32_t seed = c.up ? SeedDrawingOne() : SeedDrawingZero();
        ApplyPitchVariation(layer, 0.5f, seed);
        const float shift = c.up ? 12.0f : -12.0f;
        const float ratio = c.up ? 2.0f : 0.5f;
        EXPECT_FLOAT_EQ(layer.pitchVarShift, shift);
        EXPECT_FLOAT_EQ(layer.pitchShift, 1.0f + shift);
        EXPECT_NEAR(layer.sourceOffset, c.expectedOffset, 1e-6f);
        EXPECT_NEAR(layer.audioSyncOffset, c.expectedSync, 1e-6f);
        EXPECT_NEAR(layer.startTime - 4.0f, c.expectedStartShift, 1e-6f);
        EXPECT_NEAR(layer.sourceDuration, c.expectedSourceDuration, 1e-6f);
        // The same source moment on the same timeline moment, and no read past the stretch's end.
        EXPECT_NEAR(layer.sourceOffset + layer.audioSyncOffset * ratio, c.offset + c.sync, 1e-5f);
        EXPECT_NEAR(layer.startTime + layer.audioSyncOffset, 4.0f + c.sync, 1e-5f);
        EXPECT_LE(layer.sourceOffset + layer.sourceDuration, c.offset + 1.5f + 1e-6f);
    }
    LayerResult still;
    uint32_t seed = 99;
    ApplyPitchVariation(still, 0.0005f, seed);
    EXPECT_EQ(seed, 99u);
    EXPECT_EQ(still.pitchVarShift, 0.0f);
    for (int i = 0; i < 2000; ++i) {
        LayerResult layer;
        ApplyPitchVariation(layer, 1.0f, seed);
        ASSERT_LE(std::fabs(layer.pitchVarShift), 24.0f);
    }
}

TEST(OnePoleSmoothCurveTest, ConstantsAndShortCurvesStay) {
    std::array<float, 256> constant;
    constant.fill(0.37f);
    OnePoleSmoothCurve(constant.data(), 256, 3.0f);
    for (float v : constant) ASSERT_NEAR(v, 0.37f, 1e-6f);
    float two[2] = {0.0f, 1.0f};
    OnePoleSmoothCurve(two, 2, 5.0f);
    EXPECT_EQ(two[0], 0.0f);
    EXPECT_EQ(two[1], 1.0f);
    float step[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    float kept[8];
    std::copy(step, step + 8, kept);
    OnePoleSmoothCurve(step, 8, 0.0f);
    EXPECT_TRUE(std::equal(step, step + 8, kept));
    // A step is softened on both sides and stays within its range.
    OnePoleSmoothCurve(step, 8, 0.5f);
    EXPECT_GT(step[3], 0.0f);
    EXPECT_LT(step[4], 1.0f);
    for (float v : step) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    // Longer curves than the stack copy are smoothed the same way.
    std::vector<float> longCurve(1000, 0.25f);
    OnePoleSmoothCurve(longCurve.data(), 1000, 2.0f);
    for (float v : longCurve) ASSERT_NEAR(v, 0.25f, 1e-6f);
}

TEST(MarkSpanOccupancyTest, Slots) {
    struct Case {
        float t0;
        float t1;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {0.0f, 1.0f, {1, 1, 1, 1}},
        {0.25f, 0.5f, {0, 1, 0, 0}},  // an end on a slot border stays out of the next slot
        {0.3f, 0.3f, {0, 1, 0, 0}},
        {0.6f, 0.1f, {0, 0, 1, 0}},   // t1 before t0 still marks t0's slot
        {-2.0f, 0.1f, {1, 0, 0, 0}},
        {1.5f, 3.0f, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.t0) + ".." + std::to_string(c.t1));
        std::vector<int32_t> counts(4, 0);
        MarkSpanOccupancy(counts, c.t0, c.t1);
        EXPECT_EQ(counts, c.expected);
    }
    std::vector<int32_t> none;
    MarkSpanOccupancy(none, 0.0f, 1.0f);
}

Event FlatEvent(float intensity, float weight) {
    Event event;
    event.time = 1.0f;
    event.duration = 2.0f;
    event.intensity.fill(intensity);
    event.weight.fill(weight);
    return event;
}

TEST(LayerFadeTimesTest, FollowsTheIntensity) {
    float in = 0.0f;
    float out = 0.0f;
    // Already at the threshold at both ends: the shortest fades.
    LayerFadeTimes(FlatEvent(0.9f, 0.5f), 0.0f, 1.0f, 0.5f, 2.0f, in, out);
    EXPECT_FLOAT_EQ(in, 0.01f);
    EXPECT_FLOAT_EQ(out, 0.02f);
    // Never reaching it: 40 % of the length.
    LayerFadeTimes(FlatEvent(0.1f, 0.5f), 0.0f, 1.0f, 0.5f, 2.0f, in, out);
    EXPECT_NEAR(in, 0.8f, 1e-5f);
    EXPECT_NEAR(out, 0.8f, 1e-5f);
    LayerFadeTimes(FlatEvent(0.1f, 0.5f), 0.0f, 1.0f, 0.5f, 0.01f, in, out);
    EXPECT_FLOAT_EQ(in, 0.01f);
    EXPECT_FLOAT_EQ(out, 0.02f);
    // A rise over the first quarter and a fall over the last quarter: fades of about a quarter.
    Event ramp = FlatEvent(1.0f, 0.5f);
    for (int i = 0; i < 256; ++i) {
        const float u = static_cast<float>(i) / 255.0f;
        ramp.intensity[static_cast<size_t>(i)] = std::min({1.0f, 4.0f * u, 4.0f * (1.0f - u)});
    }
    LayerFadeTimes(ramp, 0.0f, 1.0f, 0.5f, 4.0f, in, out);  // threshold 0.7: reached at u = 0.175
    EXPECT_NEAR(in, 0.7f, 4.0f / 256.0f);
    EXPECT_NEAR(out, 0.7f, 4.0f / 256.0f);
}

TEST(ShapeLayerEnvelopeTest, WeightDriftLengthensTheFades) {
    LibraryFile file;
    file.flatness = 0.0f;
    file.spectralFlux = 1.0f;
    file.zeroCrossingRate = 1.0f;  // transient score 0
    float in = 0.0f;
    float out = 0.0f;
    // The weight matches everywhere: the floors 0.04 s and 0.06 s.
    ShapeLayerEnvelope(FlatEvent(1.0f, 0.5f), 0.0f, file, 0.5f, 0.0f, 2.0f, in, out);
    EXPECT_NEAR(in, 0.04f, 1e-6f);
    EXPECT_NEAR(out, 0.06f, 1e-6f);
    // Far from the target everywhere (g < 0.01): 40 % each.
    ShapeLayerEnvelope(FlatEvent(1.0f, 1.0f), 0.0f, file, -1.0f, 0.0f, 2.0f, in, out);
    EXPECT_FLOAT_EQ(in, 0.8f);
    EXPECT_FLOAT_EQ(out, 0.8f);
    // Weight rising towards the target: a long fade-in, a short fade-out; together within the limit.
    Event rising = FlatEvent(1.0f, 0.0f);
    for (int i = 0; i < 256; ++i) rising.weight[static_cast<size_t>(i)] = static_cast<float>(i) / 255.0f;
    ShapeLayerEnvelope(rising, 0.0f, file, 1.0f, 0.0f, 2.0f, in, out);
    EXPECT_GT(in, 0.2f);
    EXPECT_NEAR(out, 0.06f, 1e-6f);
    EXPECT_LE(in + out, 0.8f * 2.0f + 1e-5f);
}

TEST(SampleCurve16Test, ScaledToTheLargest) {
    Event event = FlatEvent(0.5f, 0.5f);
    for (int i = 0; i < 256; ++i) event.intensity[static_cast<size_t>(i)] = static_cast<float>(i) / 255.0f;
    std::array<float, 16> out;
    SampleCurve16(event, 0.5f, 0.0f, 1.0f, out);
    EXPECT_FLOAT_EQ(*std::max_element(out.begin(), out.end()), 1.0f);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_NEAR(out[0], (0.5f / 16.0f) / (15.5f / 16.0f), 1e-4f);
    // Past the event's end the readings stay at its last point.
    SampleCurve16(event, 0.5f, 1.0f, 2.0f, out);
    for (float v : out) EXPECT_FLOAT_EQ(v, 1.0f);
    event.intensity.fill(0.0f);
    SampleCurve16(event, 0.5f, 0.0f, 1.0f, out);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(FillLayerCurveTest, FollowsIntensityAndTraceGainOverTheLayer) {
    Event event = FlatEvent(0.8f, 0.5f);
    event.syncOffset = 1.0f;  // the event spans 0..2 s
    event.intensityScale = 1.5f;
    LayerResult layer;
    layer.startTime = 0.5f;
    layer.duration = 1.0f;
    FillLayerCurve(event, layer);
    EXPECT_TRUE(layer.hasIntGain);
    for (float v : layer.intGain) ASSERT_NEAR(v, 1.0f, 1e-6f);  // 0.8 × 1.5 clamped to 1
    event.intensityScale = 1.0f;
    event.hasTraceGain = true;
    event.traceGain.fill(0.5f);
    FillLayerCurve(event, layer);
    for (float v : layer.intGain) ASSERT_NEAR(v, 0.4f, 1e-6f);
}

TEST(OverlapBandProfileTest, WeighsOverlapVolumeAndGain) {
    auto project = std::make_unique<Project>();
    auto add = [&](int32_t event, float start, float duration, float weight, bool muted = false) {
        LayerResult layer;
        layer.eventIdx = event;
        layer.startTime = start;
        layer.duration = duration;
        layer.weight = weight;
        layer.userVolume = 0.5f;
        layer.layerGain = 2.0f;
        layer.muted = muted;
        project->results.push_back(layer);
    };
    add(0, 0.0f, 10.0f, 0.0f);        // the event being built: left out
    add(1, 1.0f, 1.0f, 0.0f);         // half of 0..2
    add(2, 1.0f, 1.0f, 1.0f, true);   // muted
    add(3, 2.0f, 1.0f, 1.0f);         // touches the end only
    std::array<float, 5> out;
    OverlapBandProfile(*project, 0.0f, 2.0f, 0, out);
    std::array<float, 5> bands;
    WeightToBands(0.0f, bands);
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(out[i], 0.5f * bands[i], 1e-6f);
}

TEST(LayerInRebuildRangeTest, EventsInRangeAndUnlocked) {
    auto project = std::make_unique<Project>();
    project->events.resize(2);
    project->events[0].time = 5.0f;
    project->events[0].duration = 2.0f;
    project->events[1].locked = true;
    LayerResult layer;
    struct Case {
        const char* name;
        int32_t eventIdx;
        bool valid;
        float start;
        float end;
        bool expected;
    };
    const Case cases[] = {
        {"no range", 0, false, 0.0f, 0.0f, true},
        {"inside", 0, true, 6.0f, 6.5f, true},
        {"ends where the event starts", 0, true, 3.0f, 5.0f, false},
        {"starts where the event ends", 0, true, 7.0f, 9.0f, false},
        {"locked", 1, false, 0.0f, 0.0f, false},
        {"no event", 2, false, 0.0f, 0.0f, false},
        {"negative index", -1, false, 0.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer.eventIdx = c.eventIdx;
        EXPECT_EQ(LayerInRebuildRange({project.get(), c.valid, c.start, c.end}, layer), c.expected);
    }
}

}  // namespace
