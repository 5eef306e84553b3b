#include "audio/Resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/audio/DspTestSignals.h"

namespace {

using dsp_test::Db;
using dsp_test::Sine;
using dsp_test::ToneAmplitude;

// Distinct, non-periodic sample values, so that reading the wrong index shows.
std::vector<float> Distinct(int32_t count, uint32_t seed = 7) {
    dsp_test::Noise noise(seed);
    return noise.White(count, 1.0);
}

// --- ResampleByRatio: lengths and the cases that leave the buffer alone ---------------------------

struct RatioLengthCase {
    int32_t length;
    double ratio;
    int32_t expected;
};

class ResampleByRatioLength : public ::testing::TestWithParam<RatioLengthCase> {};

TEST_P(ResampleByRatioLength, GivesTruncOfLengthOverRatioPlusHalf) {
    const RatioLengthCase c = GetParam();
    std::vector<float> buffer = Distinct(c.length);
    ResampleByRatio(buffer, c.ratio);
    EXPECT_EQ(static_cast<int32_t>(buffer.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ResampleByRatioLength,
                         ::testing::Values(RatioLengthCase{1000, 2.0, 500}, RatioLengthCase{1000, 0.5, 2000},
                                           RatioLengthCase{1001, 2.0, 501},  // 500.5 + 0.5
                                           RatioLengthCase{1000, 3.0, 333},  // 333.3 + 0.5
                                           RatioLengthCase{5, 2.0, 3},       // 2.5 + 0.5
                                           RatioLengthCase{1, 3.0, 0},       // 0.33 + 0.5 truncates to 0
                                           RatioLengthCase{48000, 48000.0 / 44100.0, 44100}));

TEST(ResampleByRatio, LeavesTheBufferUntouchedForRatiosAtOneZeroOrNegative) {
    const std::vector<float> original = Distinct(257);
    for (double ratio : {1.0, 1.0000000001, 0.9999999999, 0.0, -1.0, -2.0}) {
        std::vector<float> buffer = original;
        ResampleByRatio(buffer, ratio);
        EXPECT_EQ(buffer, original) << "ratio " << ratio;
    }
}

TEST(ResampleByRatio, OneSampleByThreeEmptiesTheBuffer) {
    std::vector<float> buffer = {0.5f};
    ResampleByRatio(buffer, 3.0);
    EXPECT_TRUE(buffer.empty());
}

TEST(ResampleByRatio, HalfSpeedInterpolatesASineBetweenItsSamples) {
    // 1 kHz at 48 kHz played at half speed is 500 Hz at 48 kHz: every output is the sine at half the
    // input's time step. Away from the edges the 16-tap kernel is accurate to about 1e-4.
    const std::vector<float> input = Sine(1000.0, 48000.0, 4800);
    std::vector<float> buffer = input;
    ResampleByRatio(buffer, 0.5);
    ASSERT_EQ(buffer.size(), 9600u);
    double worst = 0.0;
    for (size_t i = 64; i < buffer.size() - 64; ++i) {
        const double expected = std::sin(2.0 * dsp_test::kPi * 1000.0 * (0.5 * static_cast<double>(i)) / 48000.0);
        worst = std::max(worst, std::fabs(buffer[i] - expected));
    }
    EXPECT_LT(worst, 2e-4);
    // Every other output falls exactly on an input sample and returns it.
    for (size_t i = 0; i < input.size(); ++i) {
        ASSERT_NEAR(buffer[2 * i], input[i], 1e-6f) << i;
    }
}

// --- ResampleToLength ----------------------------------------------------------------------------

struct ConstantCase {
    int32_t inputLength;
    int32_t newLength;
    double step;
};

class ResampleToLengthConstant : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(ResampleToLengthConstant, StaysConstantUpToTheFirstAndLastOutput) {
    const ConstantCase c = GetParam();
    std::vector<float> buffer(static_cast<size_t>(c.inputLength), 0.37f);
    ResampleToLength(c.newLength, c.step, buffer);
    ASSERT_EQ(static_cast<int32_t>(buffer.size()), c.newLength);
    for (int32_t i = 0; i < c.newLength; ++i) {
        const double position = i * c.step;
        if (position < c.inputLength) {
            ASSERT_NEAR(buffer[static_cast<size_t>(i)], 0.37f, 2e-6f) << "output " << i;
        }
    }
    EXPECT_NEAR(buffer.front(), 0.37f, 2e-6f);
}

INSTANTIATE_TEST_SUITE_P(Table, ResampleToLengthConstant,
                         ::testing::Values(ConstantCase{1000, 1000, 1.0}, ConstantCase{1000, 2000, 0.5},
                                           ConstantCase{1000, 907, 1.1025},   // 48 kHz -> 44.1 kHz
                                           ConstantCase{1000, 500, 2.0},      // 96 kHz -> 48 kHz, stretched
                                           ConstantCase{1000, 212, 4.7},      // far downsampling
                                           ConstantCase{10, 33, 0.3},         // fewer samples than taps
                                           ConstantCase{3, 1, 2.5}));

TEST(ResampleToLength, EmptyInputGivesZerosOfTheNewLength) {
    std::vector<float> buffer;
    ResampleToLength(37, 0.8, buffer);
    EXPECT_EQ(buffer, std::vector<float>(37, 0.0f));
}

TEST(ResampleToLength, UnitStepReturnsTheInput) {
    const std::vector<float> input = Distinct(300);
    std::vector<float> buffer = input;
    ResampleToLength(300, 1.0, buffer);
    for (size_t i = 0; i < input.size(); ++i) {
        ASSERT_NEAR(buffer[i], input[i], 1e-6f) << i;
    }
}

TEST(ResampleToLength, OutputsPastTheInputAreZero) {
    std::vector<float> buffer(10, 1.0f);
    ResampleToLength(20, 1.0, buffer);
    EXPECT_NEAR(buffer[9], 1.0f, 1e-6f);
    // Position 17 lies more than 8 samples past the last input sample: no tap reaches it.
    EXPECT_EQ(buffer[17], 0.0f);
    EXPECT_EQ(buffer[19], 0.0f);
}

// --- Downsampling must not fold the top of the band into the audible range -------------------------

struct AliasCase {
    const char* name;
    double inputRate;
    double outputRate;
    double tone;   // above the output's Nyquist frequency
    double alias;  // where it would fold to
};

class DownsamplingAlias : public ::testing::TestWithParam<AliasCase> {};

TEST_P(DownsamplingAlias, FoldedToneStaysBelowMinus60Db) {
    const AliasCase c = GetParam();
    const int64_t inputCount = static_cast<int64_t>(c.inputRate);  // one second
    const double step = c.inputRate / c.outputRate;
    std::vector<float> viaRatio = Sine(c.tone, c.inputRate, inputCount);
    ResampleByRatio(viaRatio, step);
    std::vector<float> viaLength = Sine(c.tone, c.inputRate, inputCount);
    ResampleToLength(static_cast<int32_t>(c.outputRate), step, viaLength);

    for (const std::vector<float>* out : {&viaRatio, &viaLength}) {
        // Half a second from the middle, clear of the edges.
        const int64_t first = static_cast<int64_t>(c.outputRate * 0.25);
        const int64_t count = static_cast<int64_t>(c.outputRate * 0.5);
        const double alias = ToneAmplitude(*out, c.alias, c.outputRate, first, count);
        EXPECT_LT(Db(alias), -60.0) << c.name << ": alias at " << c.alias << " Hz";
        double energy = 0.0;
        for (int64_t i = first; i < first + count; ++i) {
            energy += static_cast<double>((*out)[static_cast<size_t>(i)]) * (*out)[static_cast<size_t>(i)];
        }
        // Nothing else is left either: the whole output is as quiet (RMS of a -60 dB sine).
        EXPECT_LT(Db(std::sqrt(2.0 * energy / static_cast<double>(count))), -60.0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DownsamplingAlias,
                         ::testing::Values(AliasCase{"96k to 48k", 96000, 48000, 30000, 18000},
                                           AliasCase{"96k to 44.1k", 96000, 44100, 30000, 14100},
                                           AliasCase{"96k to 48k, 40 kHz", 96000, 48000, 40000, 8000},
                                           AliasCase{"48k to 24k", 48000, 24000, 17000, 7000}),
                         [](const ::testing::TestParamInfo<AliasCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

struct PassCase {
    double tone;
    double toleranceDb;
};

class DownsamplingPassband : public ::testing::TestWithParam<PassCase> {};

TEST_P(DownsamplingPassband, KeepsTheAudibleBand) {
    const PassCase c = GetParam();
    std::vector<float> buffer = Sine(c.tone, 96000.0, 96000, 0.5);
    ResampleByRatio(buffer, 2.0);
    ASSERT_EQ(buffer.size(), 48000u);
    const double amplitude = ToneAmplitude(buffer, c.tone, 48000.0, 12000, 24000);
    EXPECT_NEAR(Db(amplitude / 0.5), 0.0, c.toleranceDb) << c.tone << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Table, DownsamplingPassband,
                         ::testing::Values(PassCase{100.0, 0.01}, PassCase{1000.0, 0.01}, PassCase{10000.0, 0.02},
                                           PassCase{16000.0, 0.05}, PassCase{19000.0, 0.2},
                                           PassCase{20000.0, 0.5}));

TEST(Resample, PitchUpByAFifthDoesNotAlias) {
    // A render pitched up by 7 semitones reads its 48 kHz source at step 1.498; a 22 kHz component
    // would land at 33 kHz, above the 24 kHz Nyquist frequency, and fold to 15 kHz.
    const double step = std::pow(2.0, 7.0 / 12.0);
    std::vector<float> buffer = Sine(22000.0, 48000.0, 48000);
    const int32_t newLength = static_cast<int32_t>(48000 / step + 0.5);
    ResampleToLength(newLength, step, buffer);
    const double folded = 48000.0 - 22000.0 * step;
    EXPECT_LT(Db(ToneAmplitude(buffer, folded, 48000.0, 4000, 24000)), -60.0);
}

// --- ResampleLinear -------------------------------------------------------------------------------

TEST(ResampleLinear, InterpolatesBetweenSamplesAndRepeatsTheLastPastTheEnd) {
    std::vector<float> buffer = {0.0f, 1.0f, 3.0f, -1.0f};
    ResampleLinear(12, 0.5, buffer);
    const std::vector<float> expected = {0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    ASSERT_EQ(buffer.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(buffer[i], expected[i]) << i;
    }
}

TEST(ResampleLinear, FarPastTheEndIsExactlyTheLastSample) {
    std::vector<float> buffer = {0.25f, 0.123456789f};
    ResampleLinear(4, 1e6, buffer);
    EXPECT_EQ(buffer, (std::vector<float>{0.25f, 0.123456789f, 0.123456789f, 0.123456789f}));
}

TEST(ResampleLinear, ThreeQuarterStepLandsBetweenSamples) {
    std::vector<float> buffer = {0.0f, 4.0f, 8.0f, 12.0f};
    ResampleLinear(5, 0.75, buffer);
    // Positions 0, 0.75, 1.5, 2.25, 3: a ramp of slope 4 per sample.
    EXPECT_EQ(buffer, (std::vector<float>{0.0f, 3.0f, 6.0f, 9.0f, 12.0f}));
}

// --- LoopToLength ---------------------------------------------------------------------------------

TEST(LoopToLength, ThousandSamplesToTwoAndAHalfThousandCrossfadeOver250) {
    const std::vector<float> x = Distinct(1000);
    std::vector<float> out = x;
    LoopToLength(2500, 48000, out);
    ASSERT_EQ(out.size(), 2500u);
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(out[i], x[i]) << i;
    }
    EXPECT_FLOAT_EQ(out[1000], x[750]);  // t = 0: all tail
    EXPECT_FLOAT_EQ(out[1125], 0.5f * x[125] + 0.5f * x[875]);
    EXPECT_FLOAT_EQ(out[1249], (249.0f / 250.0f) * x[249] + (1.0f / 250.0f) * x[999]);
    EXPECT_EQ(out[1250], x[250]);  // past the crossfade
    EXPECT_EQ(out[1999], x[999]);
    EXPECT_FLOAT_EQ(out[2000], x[750]);  // the next repetition crossfades again
    EXPECT_EQ(out[2499], x[499]);
}

TEST(LoopToLength, ShortSoundCrossfadesSixtyFourSamplesEvenPastAQuarter) {
    const std::vector<float> x = Distinct(100);
    std::vector<float> out = x;
    LoopToLength(350, 48000, out);
    ASSERT_EQ(out.size(), 350u);
    for (int32_t rep = 1; rep <= 2; ++rep) {
        for (int32_t j = 0; j < 100; ++j) {
            const float v = out[static_cast<size_t>(rep * 100 + j)];
            if (j < 64) {
                const float t = static_cast<float>(j) / 64.0f;
                ASSERT_FLOAT_EQ(v, t * x[static_cast<size_t>(j)] + (1.0f - t) * x[static_cast<size_t>(36 + j)]) << j;
            } else {
                ASSERT_EQ(v, x[static_cast<size_t>(j)]) << j;
            }
        }
    }
}

TEST(LoopToLength, CrossfadeLongerThanTheSoundMixesOnlyTapsThatExist) {
    // 40 samples: X = 64, so k = 40 - 64 + j is negative for j < 24 and those samples stay as they are.
    const std::vector<float> x = Distinct(40);
    std::vector<float> out = x;
    LoopToLength(80, 48000, out);
    for (int32_t j = 0; j < 40; ++j) {
        const float v = out[static_cast<size_t>(40 + j)];
        if (j < 24) {
            ASSERT_EQ(v, x[static_cast<size_t>(j)]) << j;
        } else {
            const float t = static_cast<float>(j) / 64.0f;
            ASSERT_FLOAT_EQ(v, t * x[static_cast<size_t>(j)] + (1.0f - t) * x[static_cast<size_t>(j - 24)]) << j;
        }
    }
}

TEST(LoopToLength, FiftyMillisecondsBoundTheCrossfadeOfLongSounds) {
    // 48000 samples at 8 kHz: X = max(min(400, 12000), 64) = 400.
    std::vector<float> x(48000);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(i);
    }
    std::vector<float> out = x;
    LoopToLength(60000, 8000, out);
    EXPECT_FLOAT_EQ(out[48000 + 200], 0.5f * 200.0f + 0.5f * (48000.0f - 400.0f + 200.0f));
    EXPECT_EQ(out[48000 + 400], 400.0f);
}

TEST(LoopToLength, LongerBufferIsCutNotResampled) {
    const std::vector<float> x = Distinct(500);
    std::vector<float> out = x;
    LoopToLength(123, 48000, out);
    EXPECT_EQ(out, std::vector<float>(x.begin(), x.begin() + 123));
}

TEST(LoopToLength, EmptyBufferStaysEmpty) {
    std::vector<float> out;
    LoopToLength(1000, 48000, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace

// --- Long conversions: the tabulated kernel against the exact one -----------------------------------

struct TableCase {
    const char* name;
    double step;
};

class TabulatedKernel : public ::testing::TestWithParam<TableCase> {};

TEST_P(TabulatedKernel, LongConversionsMatchTheExactKernelEverywhere) {
    const TableCase c = GetParam();
    const std::vector<float> input = Distinct(20000, 11);
    std::vector<float> converted = input;
    ResampleByRatio(converted, c.step);
    ASSERT_GE(converted.size(), 4096u) << "long enough to take the table";
    double worst = 0.0;
    for (size_t i = 0; i < converted.size(); ++i) {
        const float exact = SincKernelAt(input.data(), static_cast<int64_t>(input.size()),
                                         static_cast<double>(i) * c.step, c.step);
        worst = std::max(worst, std::fabs(static_cast<double>(converted[i]) - exact));
    }
    // White noise at full scale: the table and float sums may differ from the exact kernel by a
    // few millionths, never by a wrong tap or phase (which would show as errors near 1).
    EXPECT_LT(worst, 2e-5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, TabulatedKernel,
                         ::testing::Values(TableCase{"48k to 44.1k", 48000.0 / 44100.0},
                                           TableCase{"44.1k to 48k", 44100.0 / 48000.0},
                                           TableCase{"96k to 48k", 2.0}, TableCase{"fifth up", 1.4983070768766815},
                                           TableCase{"octave down", 0.5}, TableCase{"3.7 to 1", 3.7}),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });
