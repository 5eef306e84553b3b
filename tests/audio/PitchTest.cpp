#include "audio/Pitch.h"

#include <aubio/aubio.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/DspTestSignals.h"

namespace {

using dsp_test::Cents;
using dsp_test::Sine;

// aubio's YIN over the same first `window` samples (buffer and hop of the window's size, so one
// call sees exactly those samples), in Hz; 0 when it finds nothing.
double AubioYin(const std::vector<float>& x, uint32_t window, uint32_t rate) {
    aubio_pitch_t* pitch = new_aubio_pitch("yin", window, window, rate);
    EXPECT_NE(pitch, nullptr);
    aubio_pitch_set_unit(pitch, "Hz");
    fvec_t* in = new_fvec(window);
    fvec_t* out = new_fvec(1);
    for (uint32_t i = 0; i < window; ++i) {
        in->data[i] = x[i];
    }
    aubio_pitch_do(pitch, in, out);
    const double hz = out->data[0];
    del_fvec(out);
    del_fvec(in);
    del_aubio_pitch(pitch);
    return hz;
}

// --- DetectPitchYin on sines ---------------------------------------------------------------------

struct ToneCase {
    double frequency;
    int32_t rate;
};

std::string ToneName(const ::testing::TestParamInfo<ToneCase>& info) {
    return std::to_string(static_cast<int>(std::lround(info.param.frequency * 10))) + "dHz_" +
           std::to_string(info.param.rate);
}

std::vector<ToneCase> ToneTable() {
    std::vector<ToneCase> cases;
    for (int32_t rate : {44100, 48000}) {
        for (double f : {60.0, 82.41, 110.0, 146.83, 196.0, 261.63, 329.63, 440.0, 523.25, 880.0, 1000.0, 1318.5,
                         1760.0, 2050.0, 2489.0, 3000.0, 3520.0, 3900.0, 4000.0}) {
            cases.push_back({f, rate});
        }
    }
    return cases;
}

class YinOnSines : public ::testing::TestWithParam<ToneCase> {};

TEST_P(YinOnSines, WithinFiveCentsOfTheTrueFrequency) {
    const ToneCase c = GetParam();
    const std::vector<float> x = Sine(c.frequency, c.rate, 8192, 0.7, 0.3);
    float confidence = -1.0f;
    const float f = DetectPitchYin(x.data(), 8192, static_cast<float>(c.rate), &confidence);
    ASSERT_GT(f, 0.0f);
    // Five cents is what pitch snapping needs; the refinement on the raw difference does better
    // than one. A parabola fitted to the normalised function instead misses by up to 7 cents near
    // 4 kHz (as aubio's YIN does), one with the wrong sign by 60 cents and more.
    EXPECT_NEAR(Cents(f, c.frequency), 0.0, 1.0) << f << " Hz";
    EXPECT_GT(confidence, 0.9f);
}

TEST_P(YinOnSines, AgreesWithAubioWhereAubioIsRight) {
    const ToneCase c = GetParam();
    for (uint32_t window : {4096u, 8192u}) {
        const std::vector<float> x = Sine(c.frequency, c.rate, window, 0.7, 0.3);
        const double reference = AubioYin(x, window, static_cast<uint32_t>(c.rate));
        if (!(reference > 0.0) || std::fabs(Cents(reference, c.frequency)) > 5.0) {
            continue;  // aubio misses this one; the test above holds us to the truth alone
        }
        const float ours = DetectPitchYin(x.data(), static_cast<int32_t>(window), static_cast<float>(c.rate), nullptr);
        EXPECT_NEAR(Cents(ours, reference), 0.0, 5.0) << "window " << window << ": ours " << ours << ", aubio "
                                                       << reference;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, YinOnSines, ::testing::ValuesIn(ToneTable()), ToneName);

TEST(Yin, AubioIsRightOnMostOfTheTableSoTheComparisonMeansSomething) {
    int32_t right = 0;
    const std::vector<ToneCase> table = ToneTable();
    for (const ToneCase& c : table) {
        const std::vector<float> x = Sine(c.frequency, c.rate, 8192, 0.7, 0.3);
        const double reference = AubioYin(x, 8192, static_cast<uint32_t>(c.rate));
        if (reference > 0.0 && std::fabs(Cents(reference, c.frequency)) <= 5.0) {
            ++right;
        }
    }
    EXPECT_GE(right, static_cast<int32_t>(table.size()) * 3 / 4);
}

TEST(Yin, HighTonesAreRefinedTowardsTheTruePeriod) {
    // With the parabola's vertex on the wrong side of the lag these read 2124 Hz (+61 cents) and
    // 4093 Hz (+84 cents): at short periods a fraction of a lag is a large pitch error.
    for (double f : {2050.0, 3900.0}) {
        const std::vector<float> x = Sine(f, 48000, 8192);
        float confidence = 0.0f;
        const float measured = DetectPitchYin(x.data(), 8192, 48000.0f, &confidence);
        EXPECT_NEAR(Cents(measured, f), 0.0, 5.0) << f << " Hz read as " << measured;
    }
}

TEST(Yin, FourFortyAtFortyEightKilohertzIsConfident) {
    const std::vector<float> x = Sine(440.0, 48000, 8192);
    float confidence = 0.0f;
    const float f = DetectPitchYin(x.data(), 8192, 48000.0f, &confidence);
    EXPECT_NEAR(f, 440.0f, 0.5f);
    EXPECT_GT(confidence, 0.99f);
}

TEST(Yin, FewerThan128SamplesFindsNothing) {
    const std::vector<float> x = Sine(2000.0, 48000, 127);
    float confidence = 0.5f;
    EXPECT_EQ(DetectPitchYin(x.data(), 127, 48000.0f, &confidence), 0.0f);
    EXPECT_EQ(confidence, 0.0f);
    // 128 samples are enough for a 2 kHz tone (period 24 samples, well inside the 64-lag half window).
    const std::vector<float> y = Sine(2000.0, 48000, 128);
    EXPECT_NEAR(Cents(DetectPitchYin(y.data(), 128, 48000.0f, &confidence), 2000.0), 0.0, 20.0);
}

TEST(Yin, WhiteNoiseHasNoPitch) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        dsp_test::Noise noise(seed);
        const std::vector<float> x = noise.White(8192, 0.5);
        float confidence = 0.5f;
        EXPECT_EQ(DetectPitchYin(x.data(), 8192, 48000.0f, &confidence), 0.0f) << seed;
        EXPECT_EQ(confidence, 0.0f);
    }
}

TEST(Yin, TwentyHertzIsBelowTheLagRangeAtFortyFourOne) {
    // At 44.1 kHz the longest lag searched is 1469 samples (30.0 Hz); 20 Hz is a period of 2205.
    const std::vector<float> x = Sine(20.0, 44100, 8192);
    const float f = DetectPitchYin(x.data(), 8192, 44100.0f, nullptr);
    EXPECT_TRUE(f == 0.0f || std::fabs(Cents(f, 20.0)) > 100.0) << f;
    // 31 Hz, a period of 1423 samples, is inside it.
    const std::vector<float> y = Sine(31.0, 44100, 8192);
    EXPECT_NEAR(Cents(DetectPitchYin(y.data(), 8192, 44100.0f, nullptr), 31.0), 0.0, 5.0);
}

TEST(Yin, OnlyTheFirst8192SamplesAreRead) {
    // A tone change after 8192 samples is not seen.
    std::vector<float> x = Sine(440.0, 48000, 8192);
    const std::vector<float> later = Sine(1000.0, 48000, 8192);
    x.insert(x.end(), later.begin(), later.end());
    EXPECT_NEAR(Cents(DetectPitchYin(x.data(), static_cast<int32_t>(x.size()), 48000.0f, nullptr), 440.0), 0.0, 5.0);
}

// --- DetectPitch (YIN refined on the spectrum) ---------------------------------------------------

std::vector<float> Harmonic(double f0, int32_t rate, int32_t count, int32_t harmonics) {
    std::vector<float> x(static_cast<size_t>(count), 0.0f);
    for (int32_t h = 1; h <= harmonics; ++h) {
        const std::vector<float> partial = Sine(f0 * h, rate, count, 0.5 / h, 0.7 * h);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] += partial[i];
        }
    }
    return x;
}

class DetectPitchOnTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(DetectPitchOnTones, SinesAndHarmonicTonesWithinFiveCents) {
    const ToneCase c = GetParam();
    float confidence = 0.0f;
    const std::vector<float> sine = Sine(c.frequency, c.rate, 8192, 0.7);
    const float f = DetectPitch(sine.data(), 8192, static_cast<float>(c.rate), &confidence);
    EXPECT_NEAR(Cents(f, c.frequency), 0.0, 5.0) << "sine read as " << f;
    const std::vector<float> rich = Harmonic(c.frequency, c.rate, 8192, 6);
    const float g = DetectPitch(rich.data(), 8192, static_cast<float>(c.rate), &confidence);
    EXPECT_NEAR(Cents(g, c.frequency), 0.0, 5.0) << "harmonic tone read as " << g;
}

// Frequencies that fall between the 2.93 Hz (48 kHz) and 2.69 Hz (44.1 kHz) bins of the spectrum:
// the peak refinement must move towards the larger neighbour.
INSTANTIATE_TEST_SUITE_P(Table, DetectPitchOnTones,
                         ::testing::Values(ToneCase{100.9, 48000}, ToneCase{110.0, 48000}, ToneCase{123.4, 44100},
                                           ToneCase{207.6, 48000}, ToneCase{440.0, 44100}, ToneCase{611.3, 48000},
                                           ToneCase{1234.5, 48000}, ToneCase{2050.0, 48000}),
                         ToneName);

TEST(DetectPitch, AgreeingHarmonicsRaiseTheConfidenceByAtMostFifteenHundredths) {
    // A harmonic-rich 110 Hz tone dying away in 10 ms, like a pluck: the decay keeps YIN's own
    // confidence well below 1, so the raise is not hidden by the cap at 1.
    std::vector<float> x = Harmonic(110.0, 48000, 8192, 6);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(x[i] * std::exp(-static_cast<double>(i) / 480.0));
    }
    float yinConfidence = 0.0f;
    DetectPitchYin(x.data(), 8192, 48000.0f, &yinConfidence);
    ASSERT_GT(yinConfidence, 0.15f);
    ASSERT_LT(yinConfidence, 0.8f);
    float confidence = 0.0f;
    const float f = DetectPitch(x.data(), 8192, 48000.0f, &confidence);
    EXPECT_NEAR(Cents(f, 110.0), 0.0, 5.0);
    // Harmonics 2 to 6 all agree: three of them already reach the cap of 0.15.
    EXPECT_NEAR(confidence, yinConfidence + 0.15f, 1e-6f);
}

TEST(DetectPitch, NoYinPitchGivesZeroAndZeroConfidence) {
    dsp_test::Noise noise(9);
    const std::vector<float> x = noise.White(8192, 0.5);
    float confidence = 0.5f;
    EXPECT_EQ(DetectPitch(x.data(), 8192, 48000.0f, &confidence), 0.0f);
    EXPECT_EQ(confidence, 0.0f);
    const std::vector<float> silence(8192, 0.0f);
    confidence = 0.5f;
    EXPECT_EQ(DetectPitch(silence.data(), 8192, 48000.0f, &confidence), 0.0f);
    EXPECT_EQ(confidence, 0.0f);
}

TEST(DetectPitch, ThreadsEachUseTheirOwnPlan) {
    // Four threads at once on different tones; a shared plan's scratch memory would mix them up.
    const std::array<double, 4> tones = {98.0, 233.1, 587.3, 1661.2};
    std::array<float, 4> results = {};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < tones.size(); ++t) {
        threads.emplace_back([&, t] {
            const std::vector<float> x = Harmonic(tones[t], 48000, 8192, 4);
            float f = 0.0f;
            for (int32_t repeat = 0; repeat < 8; ++repeat) {
                f = DetectPitch(x.data(), 8192, 48000.0f, nullptr);
            }
            results[t] = f;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t t = 0; t < tones.size(); ++t) {
        EXPECT_NEAR(Cents(results[t], tones[t]), 0.0, 5.0) << tones[t];
    }
}

// --- FindPeakNear --------------------------------------------------------------------------------

TEST(FindPeakNear, ParabolaVertexIsFoundOnEitherSideOfTheBin) {
    // Magnitudes sampled from a parabola whose vertex lies at bin 40 + offset.
    for (double offset : {-0.4, -0.1, 0.0, 0.25, 0.45}) {
        std::vector<float> spectrum(100, 0.0f);
        for (int32_t k = 38; k <= 42; ++k) {
            const double d = k - (40.0 + offset);
            spectrum[static_cast<size_t>(k)] = static_cast<float>(std::max(0.0, 10.0 - d * d));
        }
        const float f = FindPeakNear(spectrum.data(), 2.0f, 100, 80.0f, 0.06f);
        EXPECT_NEAR(f, (40.0 + offset) * 2.0, 1e-4) << offset;
    }
}

TEST(FindPeakNear, SilentNeighbourhoodAndEdges) {
    std::vector<float> spectrum(64, 0.0f);
    EXPECT_EQ(FindPeakNear(spectrum.data(), 1.0f, 64, 20.0f, 0.05f), 0.0f);
    // A peak at bin 1 is not refined (no bin below it to fit): bin × width.
    spectrum[1] = 1.0f;
    spectrum[2] = 0.5f;
    EXPECT_EQ(FindPeakNear(spectrum.data(), 3.0f, 64, 3.0f, 0.05f), 3.0f);
    // The strongest bin in reach wins even when it is a slope: no refinement on a slope.
    std::vector<float> slope(64, 0.0f);
    for (int32_t k = 10; k <= 30; ++k) {
        slope[static_cast<size_t>(k)] = static_cast<float>(k);
    }
    // Search 20 ± 2 bins: bin 22 is strongest but bin 23 beside it is larger.
    EXPECT_EQ(FindPeakNear(slope.data(), 1.0f, 64, 20.0f, 0.01f), 22.0f);
}

// --- FrequencyToNote -----------------------------------------------------------------------------

struct NoteCase {
    float frequency;
    int32_t note;
    float cents;
    float tolerance;
};

class FrequencyToNoteTable : public ::testing::TestWithParam<NoteCase> {};

TEST_P(FrequencyToNoteTable, NearestNoteAndRemainder) {
    const NoteCase c = GetParam();
    int32_t note = 1000;
    float cents = 1000.0f;
    FrequencyToNote(c.frequency, note, cents);
    EXPECT_EQ(note, c.note) << c.frequency;
    EXPECT_NEAR(cents, c.cents, c.tolerance) << c.frequency;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrequencyToNoteTable,
    ::testing::Values(NoteCase{440.0f, 69, 0.0f, 1e-3f}, NoteCase{466.16f, 70, 0.0f, 0.1f},
                      NoteCase{261.6256f, 60, 0.0f, 0.01f},
                      // 12 log2(4/440) + 69 = -12.376: note -12 clamped to 0, remainder -37.6 cents
                      // against the unclamped note.
                      NoteCase{4.0f, 0, -37.6f, 0.1f},
                      // 449.8 Hz is 69.381, 427.5 Hz is 68.501: both round to 69.
                      NoteCase{449.8f, 69, 38.1f, 0.1f}, NoteCase{427.5f, 69, -49.9f, 0.1f},
                      // 13 kHz is note 127.618, nearest 128, clamped to 127 with the remainder to 128.
                      NoteCase{13000.0f, 127, -38.2f, 0.1f}, NoteCase{0.0f, -1, 0.0f, 0.0f},
                      NoteCase{-440.0f, -1, 0.0f, 0.0f}));

}  // namespace
