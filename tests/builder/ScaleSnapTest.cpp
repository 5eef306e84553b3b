// Scale degrees, the snapping rule, and the pitch the renderer snaps from.

#include "builder/ScaleSnap.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/DspTestSignals.h"
#include "audio/Pitch.h"
#include "model/Project.h"

TEST(ScaleIntervals, EveryNamedScaleStartsAtTheRootAndRises) {
    for (int32_t type = 1; type <= kScaleCount; ++type) {
        int32_t degrees[12] = {};
        int32_t count = 0;
        ScaleIntervals(type, degrees, &count);
        ASSERT_GE(count, 2) << kScaleNames[type - 1];
        EXPECT_EQ(degrees[0], 0) << kScaleNames[type - 1];
        for (int32_t i = 1; i < count; ++i) {
            EXPECT_GT(degrees[i], degrees[i - 1]) << kScaleNames[type - 1];
            EXPECT_LT(degrees[i], 12) << kScaleNames[type - 1];
        }
    }
    struct Case {
        int32_t type;
        std::vector<int32_t> degrees;
    };
    for (const Case& c : {Case{1, {0, 2, 4, 5, 7, 9, 11}}, Case{8, {0, 3, 5, 6, 7, 10}},
                          Case{10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, Case{16, {0, 7}}}) {
        int32_t degrees[12] = {};
        int32_t count = 0;
        ScaleIntervals(c.type, degrees, &count);
        EXPECT_EQ(std::vector<int32_t>(degrees, degrees + count), c.degrees) << c.type;
    }
    for (const int32_t type : {0, 17, -3}) {
        int32_t degrees[12] = {};
        int32_t count = 5;
        ScaleIntervals(type, degrees, &count);
        EXPECT_EQ(count, 0) << type;
    }
}

TEST(ScaleSnap, NearestDegreeWithWrapTiesAndVariation) {
    struct Case {
        float pitch;
        float variation;
        int32_t type;
        int32_t root;
        float snap;
    };
    const Case cases[] = {
        {61.3f, 0.0f, 1, 0, 0.7f},    // C# +30 cents in C major: up to D
        {61.0f, 0.0f, 1, 0, -1.0f},   // halfway between C and D: C comes first
        {71.7f, 0.0f, 11, 0, 0.3f},   // Maj7 (degrees 0 and 11): through the wrap to the root
        {69.0f, 0.0f, 1, 0, 0.0f},    // A in C major
        {69.0f, 1.0f, 1, 0, -1.0f},   // the variation moves it to A#: A and B tie, A comes first
        {69.0f, 0.0f, 1, 2, 0.0f},    // A in D major
        {68.0f, 0.0f, 1, 2, -1.0f},   // G# in D major: G (degree 5) and A (degree 7) tie; G comes first
        {60.0f, 0.0f, 10, 0, 0.0f},   // Chromatic never snaps
        {60.4f, 0.0f, 17, 0, 0.0f},   // no degrees
        {63.5f, 0.0f, 16, 0, -3.5f},  // power chord: halfway between C and G; C comes first
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ScaleSnapSemitones(c.pitch, c.variation, c.type, c.root), c.snap, 1e-4)
            << c.pitch << " var " << c.variation << " type " << c.type << " root " << c.root;
    }
}

// The spectral refinement moves the estimate toward the true peak: a 110 Hz sine reads within a few
// hundredths of a hertz, so a C-major render leaves that A where it is.
TEST(ScaleSnap, SineOf110HzReadsTrueAndStaysInCMajor) {
    for (const double frequency : {110.0, 110.7, 452.0}) {
        const std::vector<float> sine = dsp_test::Sine(frequency, 48000.0, 8192, 0.5);
        float confidence = 0.0f;
        const float f0 = DetectPitch(sine.data(), static_cast<int32_t>(sine.size()), 48000.0f, &confidence);
        EXPECT_NEAR(f0, frequency, frequency * 6e-4) << frequency;
        EXPECT_GT(confidence, 0.25f);
    }
    const std::vector<float> a = dsp_test::Sine(110.0, 48000.0, 8192, 0.5);
    float confidence = 0.0f;
    const float f0 = DetectPitch(a.data(), 8192, 48000.0f, &confidence);
    int32_t note = 0;
    float cents = 0.0f;
    FrequencyToNote(f0, note, cents);
    EXPECT_EQ(note, 45);
    EXPECT_NEAR(ScaleSnapSemitones(static_cast<float>(note) + cents / 100.0f, 0.0f, 1, 0), 0.0f, 0.02f);
}
