// Choosing the stretch of a file a layer plays, over files written here: whole files, Fill stretches,
// separate takes drawn by loudness with used takes set back, long segments cut around their peak, the
// envelope search, and the three numeric helpers.

#include "builder/SourceSegmentChoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/SoundFixtures.h"
#include "audio/SoundMeasures.h"
#include "builder/ScoringFixtures.h"
#include "model/Project.h"
#include "support/TempDir.h"

namespace {

constexpr int kRate = 48000;

class SourceSegmentChoiceTest : public ::testing::Test {
protected:
    // The measure cache is reached through a global accessor and outlives a test, so it is emptied
    // on both sides of each one; the exact envelope entry counts checked below depend on that
    // start.
    void SetUp() override { ClearSegmentMeasureCache(); }
    void TearDown() override { ClearSegmentMeasureCache(); }

    // Samples the given function at frame / kRate seconds and returns a library entry pointing at
    // the written file. spec.rate keeps its default, so the times named in the tests hold only
    // while that default equals kRate.
    LibraryFile Write(const std::string& name, double seconds, const std::function<float(double)>& sample) {
        LibraryFile file = scoring_test::FileForWeight(name, 0.5f);
        file.path = dir.path() + "/" + name + ".wav";
        file.duration = static_cast<float>(seconds);
        sound_fixtures::SoundSpec spec;
        spec.frames = static_cast<int64_t>(seconds * kRate);
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(sound_fixtures::WriteSound(file.path, spec, [&](int64_t f, int) {
            return sample(static_cast<double>(f) / kRate);
        }));
        return file;
    }

    float Noise() { return uniform(rng); }

    TempDir dir;
    // gtest builds a new fixture for each test, so the noise restarts from this fixed seed and
    // does not depend on which tests ran earlier.
    std::mt19937 rng{11};
    std::uniform_real_distribution<float> uniform{-1.0f, 1.0f};
};

TEST_F(SourceSegmentChoiceTest, ASpotWantingMoreThanTheFileTakesItWholeSyncedOnTheOnset) {
    const LibraryFile file = Write("hit", 1.0, [this](double t) {
        return t < 0.4 ? 0.0f : static_cast<float>(0.7 * std::exp(-(t - 0.4) * 8.0)) * Noise();
    });
    uint32_t seed = 5;
    const SegmentChoice choice = ChooseSourceSegment(file, 2.0f, kKindSpot, seed, nullptr, 1.0f, 0.5f, nullptr, nullptr);
    EXPECT_EQ(choice.offset, 0.0f);
    EXPECT_EQ(choice.length, 1.0f);
    EXPECT_NEAR(choice.syncOffset, 0.4f, 0.003f);
    // The seed is passed by reference and advances when a random choice is made, so an unchanged
    // value shows that none was.
    EXPECT_EQ(seed, 5u);  // nothing drawn
    EXPECT_GT(choice.fadeIn, 0.0f);
    EXPECT_GT(choice.fadeOut, 0.0f);
}

TEST_F(SourceSegmentChoiceTest, AFillStretchIsRandomAndHasNoSyncPoint) {
    const LibraryFile file = Write("bed", 3.0, [this](double) { return 0.3f * Noise(); });
    std::set<float> offsets;
    for (uint32_t s = 0; s < 20; ++s) {
        // The odd multiplier, wrapping at 32 bits, gives each index a different seed spread over
        // the whole range.
        uint32_t seed = s * 2654435761u;
        const SegmentChoice choice = ChooseSourceSegment(file, 1.0f, kKindFill, seed, nullptr, 1.0f, 0.9f, nullptr, nullptr);
        EXPECT_EQ(choice.syncOffset, 0.0f);
        EXPECT_EQ(choice.length, 1.0f);
        EXPECT_GE(choice.offset, 0.0f);
        // The latest start that still leaves 1 s of a 3 s file.
        EXPECT_LE(choice.offset, 2.0f);
        offsets.insert(choice.offset);
    }
    EXPECT_GT(offsets.size(), 15u);
}

// Three clicks 0.4 s apart at amplitudes 1, 0.9 and 0.3: the third take's share of the draws, with the
// first two already in use, is peak3 / (0.02 peak1 + 0.02 peak2 + peak3).
TEST_F(SourceSegmentChoiceTest, TakesInUseAreDrawnAtTwoPercentOfTheirWeight) {
    const double amplitude[3] = {1.0, 0.9, 0.3};
    const LibraryFile file = Write("takes", 1.4, [&](double t) {
        for (int k = 0; k < 3; ++k) {
            // Time since click k began: the clicks start at 0.1, 0.5 and 0.9 s and last 0.08 s,
            // which leaves 0.32 s of silence between them. At 900 Hz that is 72 full cycles, so
            // each click ends at a zero crossing.
            const double x = t - 0.1 - 0.4 * k;
            if (x >= 0.0 && x < 0.08) return static_cast<float>(amplitude[k] * std::sin(2.0 * M_PI * 900.0 * x));
        }
        return 0.0f;
    });
    const std::vector<SoundSegment> takes = FindSoundSegments(file, file.duration, 0.05f);
    // Fatal on a mismatch, since the code below indexes all three takes.
    ASSERT_EQ(takes.size(), 3u);
    std::vector<SoundUse> uses(2);
    for (int k = 0; k < 2; ++k) {
        uses[static_cast<size_t>(k)].path = file.path;
        uses[static_cast<size_t>(k)].sourceOffset = takes[static_cast<size_t>(k)].start;
        uses[static_cast<size_t>(k)].sourceDuration = takes[static_cast<size_t>(k)].end - takes[static_cast<size_t>(k)].start;
    }
    // Uses the measured peaks, not the nominal amplitudes. With the nominal ones the share would
    // be 0.3 / (0.02 + 0.018 + 0.3) = 0.89, against 0.3 / 2.2 = 0.14 unweighted.
    const double expected =
        takes[2].peak / (0.02 * takes[0].peak + 0.02 * takes[1].peak + takes[2].peak);
    const double unweighted = takes[2].peak / (takes[0].peak + takes[1].peak + takes[2].peak);
    ASSERT_GT(expected - unweighted, 0.3);  // the fixture tells the two apart
    // With 3000 draws the standard deviation of a share is about 0.006, so the 0.03 tolerance is
    // nearly five of them. The seeds are fixed, so a result repeats from run to run.
    constexpr int kDraws = 3000;
    int third = 0;
    for (uint32_t s = 0; s < kDraws; ++s) {
        uint32_t seed = s * 2246822519u + 1u;
        // Half the draws see the uses as the event's, half as the project's.
        const bool asEvent = (s & 1u) == 0u;
        // Both routes feed one count. If only one of them set used takes back, the share would
        // land near (0.89 + 0.14) / 2 = 0.51 and fail the check.
        const SegmentChoice choice = ChooseSourceSegment(file, 0.1f, kKindScatter, seed, nullptr, 1.0f, 0.5f,
                                                         asEvent ? &uses : nullptr, nullptr, asEvent ? nullptr : &uses);
        if (choice.offset >= takes[2].start - 1e-4f) ++third;
    }
    EXPECT_NEAR(static_cast<double>(third) / kDraws, expected, 0.03);
    // The same draws without uses follow the plain peaks.
    int plain = 0;
    // Repeats the same seeds, so the uses are the only difference between the two counts.
    for (uint32_t s = 0; s < kDraws; ++s) {
        uint32_t seed = s * 2246822519u + 1u;
        if (ChooseSourceSegment(file, 0.1f, kKindScatter, seed, nullptr, 1.0f, 0.5f, nullptr, nullptr).offset >=
            takes[2].start - 1e-4f) {
            ++plain;
        }
    }
    EXPECT_NEAR(static_cast<double>(plain) / kDraws, unweighted, 0.03);
}

TEST_F(SourceSegmentChoiceTest, ALongSegmentIsCutAroundItsPeak) {
    struct Case {
        double peakAt;
        // A peak at 5.0 gives 4.6; at 0.2 it would give -0.2 and is held at 0; at 9.9 it would
        // give 9.5, but the stretch must end by 10 s, so it starts at 8.85.
        float offset;  // where the 1.15 s stretch starts
    };
    // 0.4 s before the peak, or the segment's start, or 1.15 s before its end.
    for (const Case c : {Case{5.0, 4.6f}, Case{0.2, 0.0f}, Case{9.9, 10.0f - 1.15f}}) {
        SCOPED_TRACE(c.peakAt);
        ClearSegmentMeasureCache();
        const LibraryFile file = Write("long" + std::to_string(static_cast<int>(c.peakAt * 10)), 10.0, [&](double t) {
            // The loud window reaches 2 ms to either side of peakAt, so the measured peak may sit
            // that far off; the offset tolerance below matches it.
            const float hump = std::fabs(t - c.peakAt) < 0.002 ? 0.95f : 0.2f;
            return hump * (t < c.peakAt ? std::sin(static_cast<float>(t) * 2000.0f) : Noise());
        });
        // The expected offsets assume a single segment spanning the whole 10 s; a split would move
        // the limits they are held to.
        ASSERT_EQ(FindSoundSegments(file, file.duration, 0.05f).size(), 1u);
        uint32_t seed = 1;
        const SegmentChoice choice = ChooseSourceSegment(file, 1.0f, kKindSpot, seed, nullptr, 1.0f, 0.5f, nullptr, nullptr);
        EXPECT_NEAR(choice.length, 1.15f, 1e-4f);
        EXPECT_NEAR(choice.offset, c.offset, 0.002f);
        EXPECT_GE(choice.syncOffset, 0.0f);
        EXPECT_LE(choice.syncOffset, choice.length);
    }
}

TEST_F(SourceSegmentChoiceTest, ABloomFollowsTheIntensityCurveAlongTheEnvelope) {
    // A 6 s file: quiet, then a swell rising from 3 s to its top at 4 s and falling by 5 s.
    const LibraryFile file = Write("swell", 6.0, [this](double t) {
        // Both branches meet at 0.02 at 3 s and 5 s, and the top is 0.72 at 4 s.
        const double level = t < 3.0 || t > 5.0 ? 0.02 : 0.02 + 0.7 * (1.0 - std::fabs(t - 4.0));
        return static_cast<float>(level) * Noise();
    });
    Curve256 curve;
    // A triangle from 0 up to almost 1 at the middle and back to 0. Stretched over the wanted 2 s
    // it has the shape of the swell, so the best match starts at 3 s.
    for (int i = 0; i < 256; ++i) curve[static_cast<size_t>(i)] = 1.0f - std::fabs(i / 255.0f - 0.5f) * 2.0f;
    uint32_t seed = 3;
    const SegmentChoice choice = ChooseSourceSegment(file, 2.0f, kKindBloom, seed, &curve, 1.0f, 0.5f, nullptr, nullptr);
    EXPECT_NEAR(choice.offset, 3.0f, 0.15f);
    EXPECT_NEAR(choice.length, 2.24f, 1e-4f);  // 2 s and 0.24 s of pad
    // syncOffset counts from the start of the stretch, so the sum is the position in the file,
    // here the top of the swell.
    EXPECT_NEAR(choice.offset + choice.syncOffset, 4.0f, 0.1f);
    EXPECT_EQ(seed, 3u);
    // One cached envelope shows that the placement came from the search, as does the untouched
    // seed above.
    EXPECT_EQ(GetSegmentMeasureCache().EnvelopeEntryCount(), 1u);
}

TEST_F(SourceSegmentChoiceTest, ABloomWithAlmostNoSlackIsPlacedAtRandomWithoutTheEnvelope) {
    // Only 5 ms longer than the stretch wanted, which leaves next to nothing for a search to
    // choose between.
    const LibraryFile file = Write("short_swell", 1.005, [this](double) { return 0.3f * Noise(); });
    Curve256 curve;
    curve.fill(0.5f);
    for (uint32_t s = 0; s < 10; ++s) {
        uint32_t seed = s * 977u;
        const SegmentChoice choice = ChooseSourceSegment(file, 1.0f, kKindContour, seed, &curve, 1.0f, 0.5f, nullptr, nullptr);
        EXPECT_GE(choice.offset, 0.0f);
        EXPECT_LE(choice.offset, 0.0051f);
        // Holds for the first pass too, where the seed starts at 0.
        EXPECT_NE(seed, s * 977u);
    }
    EXPECT_EQ(GetSegmentMeasureCache().EnvelopeEntryCount(), 0u);
}

TEST(SegmentHelpersTest, NormalizedCorrelationIsACosineClampedAtZero) {
    // d is a doubled, so scale must not matter; b shares no non-zero position with a; c is a
    // negated, whose cosine of -1 is raised to 0. The zero vector and the zero length must give 0
    // instead of a division by zero.
    const float a[4] = {1.0f, 2.0f, 0.0f, 3.0f};
    const float b[4] = {0.0f, 0.0f, 5.0f, 0.0f};
    const float c[4] = {-1.0f, -2.0f, 0.0f, -3.0f};
    const float d[4] = {2.0f, 4.0f, 0.0f, 6.0f};
    const float zero[4] = {};
    EXPECT_FLOAT_EQ(NormalizedCorrelation(a, a, 4), 1.0f);
    EXPECT_FLOAT_EQ(NormalizedCorrelation(a, d, 4), 1.0f);
    EXPECT_EQ(NormalizedCorrelation(a, b, 4), 0.0f);
    EXPECT_EQ(NormalizedCorrelation(a, c, 4), 0.0f);
    EXPECT_EQ(NormalizedCorrelation(a, zero, 4), 0.0f);
    EXPECT_EQ(NormalizedCorrelation(a, a, 0), 0.0f);
    const float e[2] = {1.0f, 0.0f};
    const float f[2] = {1.0f, 1.0f};
    EXPECT_NEAR(NormalizedCorrelation(e, f, 2), 1.0f / std::sqrt(2.0f), 1e-6f);
}

TEST(SegmentHelpersTest, EnvelopeBinsHoldMeansScaledToTheStrongest) {
    // Ten points over 10 s; bins of 2 s from 2 s on.
    const std::vector<float> envelope = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    float bins[4];
    BinEnvelopeMax(envelope, 10.0f, 2.0f, 8.0f, bins, 4);
    // Each point covers one second, so the bins average points 2-3, 4-5, 6-7 and 8-9 to 2.5, 4.5,
    // 6.5 and 8.5, then divide by the largest.
    const float expected[4] = {2.5f / 8.5f, 4.5f / 8.5f, 6.5f / 8.5f, 1.0f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(bins[i], expected[i], 1e-6f) << i;
    // A bin narrower than a point still reads the point it starts in.
    float fine[4];
    // Bins of 0.125 s that all start inside the last point, so each reads 9 and scales to 1.
    BinEnvelopeMax(envelope, 10.0f, 9.0f, 0.5f, fine, 4);
    for (float v : fine) EXPECT_FLOAT_EQ(v, 1.0f);
    // Filled with 7 beforehand, so the zeros have to be written by the call even when the envelope
    // is empty.
    float empty[3] = {7, 7, 7};
    BinEnvelopeMax({}, 10.0f, 0.0f, 1.0f, empty, 3);
    for (float v : empty) EXPECT_EQ(v, 0.0f);
}

TEST(SegmentHelpersTest, FeatureVectorSamplesTheCurveAtBinCentres) {
    Curve256 ramp;
    for (int i = 0; i < 256; ++i) ramp[static_cast<size_t>(i)] = static_cast<float>(i) / 255.0f;
    float out[4];
    LayerFeatureVector(ramp, 0.5f, out, 4);
    // The centres 0.125, 0.375, 0.625 and 0.875 divided by the largest give 1/7, 3/7, 5/7 and 1.
    // The 0.5 passed in cancels out in that scaling.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], (i + 0.5f) / 4.0f / (3.5f / 4.0f), 1e-5f) << i;
    // An all-zero curve has no largest value to divide by; the result must be zeros, not NaN.
    Curve256 silent{};
    LayerFeatureVector(silent, 1.0f, out, 4);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace
