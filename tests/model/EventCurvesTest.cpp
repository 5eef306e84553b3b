/*
 * Checks how events get their default curves, group and title, and how curves are read from JSON.
 * Expected curves come from Bump and Scatter, which work in double precision straight from the
 * formulas, so the float curves under test are compared with separate arithmetic. The check of the
 * defaults looks only at the points in kProbe, while the tests of the raised cosine and scatter
 * functions go through every point. Tests that need a project make their own, so none is shared
 * between them.
 */
#include "model/EventCurves.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/Json.h"
#include "model/Project.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Both ends and the two points around the middle: 127/255 is 0.498 and 128/255 is 0.502, so a peak
// at 0.5 lies between them.
constexpr int32_t kProbe[4] = {0, 127, 128, 255};

// The raised-cosine bump written out from its definition, in double precision.
double Bump(int32_t i, double p, double low = 0.0, double high = 1.0) {
    const double t = i / 255.0;
    double v;
    // Peaks this close to an end keep only one half of the bump. The general branches divide by p
    // and by 1 - p, which would be zero at the ends.
    if (p < 0.001) {
        v = (std::cos(kPi * t) + 1) / 2;
    } else if (p > 0.999) {
        v = (1 - std::cos(kPi * t)) / 2;
    } else if (t <= p) {
        // Rises from 0 at t = 0 to 1 at t = p. With p = 0.5 and i = 127, 1 - t / p is 0.0039 and v
        // comes to about 0.99996.
        v = (std::cos(kPi * (1 - t / p)) + 1) / 2;
    } else {
        v = (std::cos(kPi * (t - p) / (1 - p)) + 1) / 2;
    }
    // low may lie above high, which turns the bump into a dip: with low 1 and high 0 the curve
    // touches 0 at the peak.
    return low + v * (high - low);
}

// Point i of a scatter curve: the generator x = x * 1103515245 + 12345 (mod 2^32) stepped i + 1 times
// from the seed, r = bits 16..30 of x / 32767, a peak where r > 0.7.
double Scatter(int32_t i, uint32_t seed, double low, double high) {
    // 64 bits hold the whole product, since x stays below 2^32 and the multiplier is below 2^31.
    // The explicit modulus then gives what 32-bit unsigned wrapping would.
    uint64_t x = seed;
    for (int32_t k = 0; k <= i; ++k) {
        x = (x * 1103515245ull + 12345ull) % 4294967296ull;
    }
    const double r = static_cast<double>((x >> 16) & 0x7FFF) / 32767.0;
    // Stretches r from 0.7..1 onto low..high, so a peak just over the threshold barely leaves the
    // floor.
    return r > 0.7 ? low + (r - 0.7) / 0.3 * (high - low) : low;
}

using Probe = std::array<double, 4>;

Probe Flat(double v) {
    return {v, v, v, v};
}

Probe BumpProbe(double p) {
    return {Bump(0, p), Bump(127, p), Bump(128, p), Bump(255, p)};
}

Probe ScatterProbe(uint32_t seed, double low, double high) {
    return {Scatter(0, seed, low, high), Scatter(127, seed, low, high), Scatter(128, seed, low, high),
            Scatter(255, seed, low, high)};
}

TEST(EventCurvesTest, AddEventGivesEachKindItsDefaults) {
    const struct {
        int32_t kind;
        // Most rows that expect a flat weight of 0.5 pass 0.4 here, so a kind that wrongly took
        // its level from the centre would fail.
        float weightCenter;
        float duration;
        float spread;
        // For the bloom, 2 seconds into a duration of 4 is 0.5, the peak position its expected
        // intensity uses.
        float syncOffset;
        int32_t intensityMode;
        int32_t group;
        Probe weight;
        Probe intensity;
    } rows[] = {
        {kKindSpot, 0.8f, 1.5f, 0.0f, 0.0f, 0, 1, Flat(0.8f), Flat(0.65f)},
        {kKindBloom, 0.4f, 4.0f, 0.3f, 2.0f, 0, 2, Flat(0.5), BumpProbe(0.5)},
        {kKindContour, 0.4f, 4.0f, 0.3f, 0.0f, 2, 2, Flat(0.5), Flat(0.5)},
        {kKindFill, 0.4f, 8.0f, 0.1f, 0.0f, 2, 0, Flat(0.5), Flat(0.5)},
        // Scatter spread 0.5, centre 0.3: weight peaks from 0.3 - 0.1 up to 0.3 + 0.15.
        {kKindScatter, 0.3f, 4.0f, 0.5f, 0.0f, 0, 1, ScatterProbe(42, 0.2, 0.45), ScatterProbe(137, 0.15, 0.8)},
        {kKindClip, 0.4f, 2.0f, 0.0f, 0.0f, 0, 1, Flat(0.5), Flat(1.0)},
        {kKindBed, 0.4f, 8.0f, 0.0f, 0.0f, 2, 0, Flat(0.5), Flat(1.0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(kKindNames[row.kind]);
        auto project = std::make_unique<Project>();
        // Two events are already present, so the expected index 2 shows that the new one goes at
        // the end.
        project->events.resize(2);
        ASSERT_EQ(AddEvent(*project, 12.5f, row.kind, row.weightCenter), 2);
        // Stays valid through the stereo loop below because that loop adds to other projects;
        // growing this list could move its events.
        const Event& e = project->events[2];
        EXPECT_EQ(e.time, 12.5f);
        EXPECT_EQ(e.shape, row.kind);
        EXPECT_EQ(e.userShapeIdx, -1);
        EXPECT_EQ(e.weightCenter, row.weightCenter);
        EXPECT_EQ(e.duration, row.duration);
        EXPECT_FLOAT_EQ(e.spread, row.spread);
        EXPECT_FLOAT_EQ(e.syncOffset, row.syncOffset);
        EXPECT_EQ(e.intensityMode, row.intensityMode);
        for (int32_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(e.weight[kProbe[k]], row.weight[k], 1e-5) << "weight point " << kProbe[k];
            EXPECT_NEAR(e.intensity[kProbe[k]], row.intensity[k], 1e-5) << "intensity point " << kProbe[k];
        }

        // The stereo flag comes from the kind's group: only that group is made stereo in turn.
        for (int32_t stereoGroup = 0; stereoGroup < kTrackGroupCount; ++stereoGroup) {
            auto p = std::make_unique<Project>();
            for (int32_t g = 0; g < kTrackGroupCount; ++g) {
                p->trackGroups[g].stereo = g == stereoGroup;
            }
            // A spot belongs to group 1, for example, so its flag must be set only in the pass
            // where stereoGroup is 1.
            const int32_t index = AddEvent(*p, 0.0f, row.kind, row.weightCenter);
            EXPECT_EQ(p->events[index].stereo, row.group == stereoGroup) << "group " << stereoGroup;
        }
    }
}

// AddEvent builds its event in place without zeroing the curves first: over a list whose storage held
// events with other curves, every point of every curve is still written (weight and intensity as
// InitEventCurves makes them, no trace gain), for every kind.
TEST(EventCurvesTest, AddEventWritesEveryCurvePointOverReusedStorage) {
    auto project = std::make_unique<Project>();
    // One old event per kind, so the additions below fit in the kept capacity and each is built
    // where an old event stood.
    project->events.resize(kKindCount);
    for (Event& e : project->events) {
        e.weight.fill(7.0f);
        e.intensity.fill(7.0f);
        e.traceGain.fill(7.0f);
        // Set beforehand so that the later check for false shows the flag is reset along with the
        // curves.
        e.hasTraceGain = true;
    }
    project->events.clear();  // keeps the storage
    for (int32_t kind = 0; kind < kKindCount; ++kind) {
        SCOPED_TRACE(kKindNames[kind]);
        const float weightCenter = 0.35f;
        ASSERT_EQ(AddEvent(*project, 3.0f, kind, weightCenter), kind);
        const Event& e = project->events[static_cast<size_t>(kind)];
        // The same curves made over storage holding a different value: equal only where both wrote.
        Curve256 weight;
        Curve256 intensity;
        weight.fill(-3.0f);
        intensity.fill(-3.0f);
        // The last argument is the sync point as a fraction of the duration, 2 / 4 = 0.5 for a
        // bloom. A duration of zero cannot be divided by, so the middle is used.
        InitEventCurves(kind, weightCenter, e.spread, weight, intensity,
                        e.duration > 0.0f ? e.syncOffset / e.duration : 0.5f);
        EXPECT_EQ(e.weight, weight);
        EXPECT_EQ(e.intensity, intensity);
        EXPECT_FALSE(e.hasTraceGain);
        for (int32_t i = 0; i < kCurvePoints; ++i) ASSERT_EQ(e.traceGain[i], 0.0f) << i;
    }
}

TEST(EventCurvesTest, AddEventRefusesAKindOutsideTheTable) {
    auto project = std::make_unique<Project>();
    EXPECT_EQ(AddEvent(*project, 1.0f, -1, 0.5f), -1);
    // kKindCount is the first value past the table, as -1 is the last before it. A refused kind
    // must add nothing, which is why the first accepted event below gets index 0.
    EXPECT_EQ(AddEvent(*project, 1.0f, kKindCount, 0.5f), -1);
    EXPECT_TRUE(project->events.empty());
    EXPECT_EQ(AddEvent(*project, 1.0f, kKindBed, 0.5f), 0);
    EXPECT_EQ(AddEvent(*project, 2.0f, kKindSpot, 0.5f), 1);
}

TEST(EventCurvesTest, ScatterCurveOfAnEventStaysWithinItsRange) {
    auto project = std::make_unique<Project>();
    // The argument is evaluated before operator[] runs, so the reference is taken after the list
    // has grown.
    const Event& e = project->events[AddEvent(*project, 0.0f, kKindScatter, 0.3f)];
    int32_t peaks = 0;
    for (int32_t i = 0; i < kCurvePoints; ++i) {
        // The floor is 0.3 - 0.2 * 0.5 up to float rounding; the smallest peak lies 2.6e-6 above it.
        if (std::fabs(e.weight[i] - 0.2) < 1e-7) continue;
        ++peaks;
        EXPECT_GT(e.weight[i], 0.2) << i;
        EXPECT_LE(e.weight[i], 0.45 + 1e-6) << i;
    }
    EXPECT_GT(peaks, 0);
    // r passes 0.7 for roughly three values in ten, so about 77 of 256 points are expected to be
    // peaks, well under half.
    EXPECT_LT(peaks, kCurvePoints / 2) << "peaks are sparse";
}

TEST(EventCurvesTest, RaisedCosineFollowsItsFormula) {
    const struct {
        float peak;
        // The peak the curve should act on: -3 and 7 are pulled to 0 and 1, and 0.0005 and 0.9995
        // count as the ends themselves.
        double clampedPeak;
        float low;
        float high;
    } cases[] = {
        {0.0f, 0.0, 0.0f, 1.0f},  {1.0f, 1.0, 0.0f, 1.0f},   {0.5f, 0.5, 0.0f, 1.0f},
        {0.25f, 0.25, 0.2f, 0.9f}, {0.9f, 0.9, 1.0f, 0.0f},  {-3.0f, 0.0, 0.0f, 1.0f},
        {7.0f, 1.0, 0.0f, 1.0f},  {0.0005f, 0.0, 0.0f, 1.0f}, {0.9995f, 1.0, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peak);
        Curve256 curve;
        // Lies outside the range of every case, so a point left unwritten cannot pass for a
        // computed one.
        curve.fill(-7.0f);
        RaisedCosineCurve(curve, c.peak, c.low, c.high);
        // These checks report every probe that is off, whereas the full pass below stops the test
        // at its first bad point.
        for (int32_t i : kProbe) {
            EXPECT_NEAR(curve[i], Bump(i, c.clampedPeak, c.low, c.high), 1e-5) << i;
        }
        for (int32_t i = 0; i < kCurvePoints; ++i) {
            ASSERT_NEAR(curve[i], Bump(i, c.clampedPeak, c.low, c.high), 1e-5) << i;
        }
    }
    // Peak 0 falls from 1 to 0; peak 1 rises from 0 to 1.
    Curve256 fall;
    Curve256 rise;
    RaisedCosineCurve(fall, 0.0f, 0.0f, 1.0f);
    RaisedCosineCurve(rise, 1.0f, 0.0f, 1.0f);
    EXPECT_NEAR(fall[0], 1.0f, 1e-6);
    EXPECT_NEAR(fall[255], 0.0f, 1e-6);
    EXPECT_NEAR(rise[0], 0.0f, 1e-6);
    EXPECT_NEAR(rise[255], 1.0f, 1e-6);
}

TEST(EventCurvesTest, ScatterCurveFollowsTheGeneratorAndIsStable) {
    // The first two generator states from seed 42, worked out by hand:
    // 42 * 1103515245 + 12345 = 46347652635 = 10 * 2^32 + 3397979675, so x1 = 3397979675;
    // x1 >> 16 = 51849, & 32767 = 19081, r = 19081 / 32767 = 0.582 (no peak: point 0 is low).
    ASSERT_EQ(42u * 1103515245u + 12345u, 3397979675u);
    ASSERT_EQ((3397979675u >> 16) & 32767u, 19081u);

    Curve256 curve;
    FillScatterCurve(curve, 0.2f, 0.45f, 42u);
    EXPECT_EQ(curve[0], 0.2f);
    // Stepping on: x2 = 3263785912 (r 0.520), x3 = 3148160401 (r 0.466), x4 = 3816158454 with
    // bits 16..30 = 25461, r = 0.777: point 3 is the first peak.
    EXPECT_EQ(curve[1], 0.2f);
    EXPECT_EQ(curve[2], 0.2f);
    // Works out to about 0.264: r is 0.077 above the threshold, 0.257 of the way from 0.2 to 0.45.
    EXPECT_NEAR(curve[3], 0.2 + (25461.0 / 32767.0 - 0.7) / 0.3 * 0.25, 1e-6);

    int32_t peaks = 0;
    for (int32_t i = 0; i < kCurvePoints; ++i) {
        const double expected = Scatter(i, 42u, 0.2, 0.45);
        ASSERT_NEAR(curve[i], expected, 1e-6) << i;
        peaks += expected > 0.2 ? 1 : 0;
    }
    EXPECT_GT(peaks, 0) << "the seed must exercise both branches";

    Curve256 again;
    FillScatterCurve(again, 0.2f, 0.45f, 42u);
    // Exact equality holds only if the seed alone decides the curve, with no generator state left
    // over from the previous call.
    EXPECT_EQ(again, curve);
    Curve256 otherSeed;
    FillScatterCurve(otherSeed, 0.2f, 0.45f, 43u);
    EXPECT_NE(otherSeed, curve);
}

std::vector<JsonValue> NumbersFrom(int32_t count, double first) {
    std::vector<JsonValue> numbers;
    for (int32_t i = 0; i < count; ++i) {
        // Steps of 0.001 make neighbouring values differ, so an element stored at the wrong index
        // shows up.
        numbers.push_back(JsonValue::MakeNumber(first + i * 0.001));
    }
    return numbers;
}

JsonValue ArrayOf(int32_t count, double first) {
    return JsonValue::MakeArray(NumbersFrom(count, first));
}

// Numbers replace points, an element that is not a number becomes 0.5, and points past the end of
// a short array keep what they held. A value that is not an array sets the whole curve to 0.5.
TEST(EventCurvesTest, ReadCurve256) {
    Curve256 curve;

    curve.fill(0.9f);
    ReadCurve256(ArrayOf(10, 0.1), curve);
    for (int32_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(curve[i], static_cast<float>(0.1 + i * 0.001)) << i;
    for (int32_t i = 10; i < kCurvePoints; ++i) ASSERT_EQ(curve[i], 0.9f) << "kept " << i;

    curve.fill(0.9f);
    // Text is not parsed even when it spells a number: the curve becomes 0.5, not 0.2.
    const JsonValue text = JsonValue::MakeString("0.2");
    ReadCurve256(text, curve);
    for (float v : curve) ASSERT_EQ(v, 0.5f);

    curve.fill(0.9f);
    ReadCurve256(JsonValue{}, curve);  // null
    for (float v : curve) ASSERT_EQ(v, 0.5f);

    curve.fill(0.9f);
    std::vector<JsonValue> mixedElements = NumbersFrom(5, 0.3);
    // Bad elements sit between good ones to show that reading goes on after them: point 4 still
    // gets 0.3 + 4 * 0.001 = 0.304.
    mixedElements[3] = text;
    mixedElements[1] = JsonValue{};
    ReadCurve256(JsonValue::MakeArray(std::move(mixedElements)), curve);
    EXPECT_EQ(curve[1], 0.5f);
    EXPECT_EQ(curve[3], 0.5f);
    EXPECT_FLOAT_EQ(curve[4], 0.304f);
    EXPECT_EQ(curve[5], 0.9f);

    curve.fill(0.9f);
    ReadCurve256(ArrayOf(300, 0.0), curve);  // the extra elements are ignored
    EXPECT_FLOAT_EQ(curve[255], 0.255f);

    curve.fill(0.9f);
    // An empty array is still an array, so nothing is written, unlike null above, which resets
    // every point.
    ReadCurve256(ArrayOf(0, 0.0), curve);
    for (float v : curve) ASSERT_EQ(v, 0.9f);
}

TEST(EventCurvesTest, GroupOfAnEvent) {
    const struct {
        int32_t kind;
        // In these cases 1 and 2 replace the kind's own group, except for a fill, which stays in
        // group 0. The values -1, 0 and 3 leave the kind's group in place.
        int32_t groupOverride;
        int32_t group;
    } cases[] = {
        {kKindFill, 2, 0},    {kKindFill, 1, 0},    {kKindBed, 1, 1},     {kKindBed, -1, 0},
        {kKindSpot, 0, 1},    {kKindSpot, 2, 2},    {kKindBloom, -1, 2},  {kKindBloom, 0, 2},
        {kKindContour, 1, 1}, {kKindScatter, 3, 1}, {kKindClip, 2, 2},    {kKindClip, -1, 1},
    };
    for (const auto& c : cases) {
        Event e;
        e.shape = c.kind;
        e.groupOverride = c.groupOverride;
        EXPECT_EQ(EventGroupIndex(e), c.group) << kKindNames[c.kind] << " override " << c.groupOverride;
    }
    // Indexed by the kind's value, so the entries must follow the order of the kind constants.
    const int32_t kindGroups[kKindCount] = {1, 2, 2, 0, 1, 1, 0};
    for (int32_t kind = 0; kind < kKindCount; ++kind) {
        EXPECT_EQ(GroupIndexForKind(kind), kindGroups[kind]) << kind;
    }
}

TEST(EventCurvesTest, EventShapeNameAndDisplayName) {
    auto project = std::make_unique<Project>();
    UserShape shape;
    shape.name.Set("Whoosh Template");
    project->userShapes.push_back(shape);

    const std::string longWord(70, 'x');
    const struct {
        std::string keywords;
        int32_t kind;
        int32_t userShape;
        // Built from up to three keywords, split at spaces and commas, skipping words that begin
        // with + or -. Only an ASCII first letter is raised and the rest keeps its case. Titles
        // stop at 62 bytes: "Ab X" plus 58 more. With no word left, the user shape's name is used,
        // then the kind's.
        std::string title;
    } cases[] = {
        {"+metal -wood door slam heavy extra", kKindSpot, -1, "Door Slam Heavy"},
        {"-wood", kKindBloom, -1, "Bloom"},
        {"boom,crash", kKindSpot, -1, "Boom Crash"},
        {"", kKindBed, -1, "Bed"},
        {"", kKindBed, 0, "Whoosh Template"},
        {"-wood +metal", kKindSpot, 0, "Whoosh Template"},
        {"", kKindScatter, 1, "Scatter"},  // user shape index past the list: kind name
        {"  ,door,, ", kKindSpot, -1, "Door"},
        {"+ door", kKindSpot, -1, "Door"},  // a lone "+" is still a skipped word
        {"dOOR a;b", kKindSpot, -1, "DOOR A;b"},
        {"\xC3\xA9lan vital", kKindSpot, -1, "\xC3\xA9lan Vital"},
        {longWord, kKindSpot, -1, "X" + std::string(61, 'x')},
        {"ab " + longWord + " cd", kKindSpot, -1, "Ab X" + std::string(58, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keywords);
        Event e;
        e.shape = c.kind;
        e.userShapeIdx = c.userShape;
        e.keywords.Set(c.keywords);
        EXPECT_EQ(std::string(EventDisplayName(*project, e)), c.title);
    }

    Event custom;
    custom.userShapeIdx = 0;
    EXPECT_STREQ(EventShapeName(*project, custom), "Whoosh Template");
    // Equal to the number of user shapes, so just past the list, and the name must come from the
    // kind instead.
    custom.userShapeIdx = 1;
    custom.shape = kKindContour;
    EXPECT_STREQ(EventShapeName(*project, custom), "Contour");
}

TEST(EventCurvesTest, FourDisplayNamesStayValidTogether) {
    const Project project;
    const char* words[4] = {"alpha", "beta", "gamma", "delta"};
    const char* titles[4];
    for (int32_t i = 0; i < 4; ++i) {
        // Ends with each pass, so the returned pointer must not lead into the event.
        Event e;
        e.keywords.Set(words[i]);
        titles[i] = EventDisplayName(project, e);
    }
    // Compared only after all four calls: with a single shared buffer, every title would read
    // "Delta" by now.
    EXPECT_STREQ(titles[0], "Alpha");
    EXPECT_STREQ(titles[1], "Beta");
    EXPECT_STREQ(titles[2], "Gamma");
    EXPECT_STREQ(titles[3], "Delta");
}

}  // namespace
