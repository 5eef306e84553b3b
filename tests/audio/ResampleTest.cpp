#include "audio/Resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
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
                                           ConstantCase{3, 1, 2.5},
                                           ConstantCase{6000, 7325, 0.8191},  // long, not a small fraction
                                           ConstantCase{9000, 6006, 1.4983070768766815}));

// Converting a caller's samples in place of a buffer gives, bit for bit, what converting the buffer gives,
// leaves the input alone, and sizes the output to the new length exactly.
TEST(ResampleToLength, ReadingTheInputInPlaceGivesTheSameSamples) {
    std::vector<float> input(9001);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.013 * static_cast<double>(i)) * 0.7);
    struct Case {
        int32_t length;
        double step;
    };
    const Case cases[] = {{9797, 44100.0 / 48000.0}, {4500, 2.0}, {11000, 0.8181}, {9001, 1.0}, {70, 1.0 / 0.0078}};
    for (const Case& c : cases) {
        std::vector<float> inPlace = input;
        ResampleToLength(c.length, c.step, inPlace);
        std::vector<float> out(3, 5.0f);
        const std::vector<float> before = input;
        ResampleToLength(c.length, c.step, input.data(), static_cast<int64_t>(input.size()), out);
        EXPECT_EQ(out, inPlace) << c.step;
        EXPECT_EQ(out.capacity(), out.size()) << c.step;
        EXPECT_EQ(input, before) << c.step;
    }
    std::vector<float> zeros(4, 1.0f);
    ResampleToLength(6, 1.0, nullptr, 10, zeros);
    EXPECT_EQ(zeros, std::vector<float>(6, 0.0f));
}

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

// --- Long conversions against the kernel evaluated term by term ------------------------------------

namespace {

double BesselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int32_t k = 1; k < 200 && term > 1e-18 * sum; ++k) {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
    }
    return sum;
}

// The resampling kernel written out directly in double precision: for steps up to 1 the Lanczos
// kernel sinc(d) × sinc(d ÷ 8) over |d| < 8; above 1, with u = d ÷ step, sinc(u) under a Kaiser window
// (β = 6) over |u| < 8. Taps outside the input are left out and the remaining weights renormalised.
double DirectKernelAt(const std::vector<float>& input, double position, double step) {
    const double scale = step > 1.0 ? step : 1.0;
    const double reach = 8.0 * scale;
    const int64_t count = static_cast<int64_t>(input.size());
    const auto first = std::max<int64_t>(0, static_cast<int64_t>(std::floor(position - reach)));
    const auto last = std::min<int64_t>(count - 1, static_cast<int64_t>(std::ceil(position + reach)));
    double sum = 0.0;
    double weightSum = 0.0;
    for (int64_t j = first; j <= last; ++j) {
        const double d = static_cast<double>(j) - position;
        if (std::fabs(d) >= reach) {
            continue;
        }
        const double u = d / scale;
        double w = 1.0;
        if (std::fabs(u) >= 1e-9) {
            const double piU = dsp_test::kPi * u;
            if (step > 1.0) {
                w = std::sin(piU) / piU * BesselI0(6.0 * std::sqrt(1.0 - (u / 8.0) * (u / 8.0))) / BesselI0(6.0);
            } else {
                w = std::sin(piU) / piU * std::sin(piU / 8.0) / (piU / 8.0);
            }
        }
        sum += w * input[static_cast<size_t>(j)];
        weightSum += w;
    }
    return weightSum > 1e-12 ? sum / weightSum : 0.0;
}

struct DirectCase {
    const char* name;
    double step;
    int32_t outputs;  // enough for the table (a dense table has up to 4096 rows)
};

class AgainstDirectKernel : public ::testing::TestWithParam<DirectCase> {};

TEST_P(AgainstDirectKernel, EveryOutputIsWithinAMillionthIncludingTheEnds) {
    const DirectCase c = GetParam();
    const auto inputLength = static_cast<int32_t>(std::ceil(c.outputs * c.step));
    const std::vector<float> input = Distinct(inputLength, 11);  // full-scale white noise
    const int32_t edge = static_cast<int32_t>(std::ceil(8.0 * std::max(c.step, 1.0) / c.step)) + 8;

    std::vector<float> viaRatio = input;
    ResampleByRatio(viaRatio, c.step);
    // The same step to a length that runs 40 outputs past the input, where taps go missing and then
    // none is left.
    const int32_t longLength = static_cast<int32_t>(inputLength / c.step) + 40;
    std::vector<float> viaLength = input;
    ResampleToLength(longLength, c.step, viaLength);
    ASSERT_EQ(static_cast<int32_t>(viaLength.size()), longLength);

    for (const std::vector<float>* out : {&viaRatio, &viaLength}) {
        const auto n = static_cast<int32_t>(out->size());
        ASSERT_GE(n, c.outputs - 1);
        double worstInner = 0.0;
        double worstEnds = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double direct = DirectKernelAt(input, static_cast<double>(i) * c.step, c.step);
            // Relative beyond full scale: past the end the renormalisation may lift a few taps' sum
            // far above the input's level, and a float holds that only to its own precision.
            const double error =
                std::fabs(static_cast<double>((*out)[static_cast<size_t>(i)]) - direct) / std::max(1.0, std::fabs(direct));
            const bool nearEnd = i < edge || static_cast<double>(i) * c.step > inputLength - 1 - 8.0 * std::max(c.step, 1.0);
            (nearEnd ? worstEnds : worstInner) = std::max(nearEnd ? worstEnds : worstInner, error);
        }
        const char* which = out == &viaRatio ? "ResampleByRatio" : "ResampleToLength";
        EXPECT_LT(worstInner, 1e-6) << c.name << ", " << which << ", inner outputs";
        EXPECT_LT(worstEnds, 1e-6) << c.name << ", " << which << ", outputs near the ends";
    }

    // The single-output kernel too, at positions on, between, before and after the input's samples.
    for (double position : {0.0, 0.5, 3.25, 100.0 + 1.0 / 3.0, inputLength - 1.0, inputLength - 0.4, inputLength + 4.5,
                            -2.75, -20.0, inputLength + 1e4}) {
        const double direct = DirectKernelAt(input, position, c.step);
        EXPECT_NEAR(SincKernelAt(input.data(), inputLength, position, c.step), direct,
                    1e-6 * std::max(1.0, std::fabs(direct)))
            << c.name << " at " << position;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AgainstDirectKernel,
                         ::testing::Values(DirectCase{"48k to 44.1k", 48000.0 / 44100.0, 5000},
                                           DirectCase{"44.1k to 48k", 44100.0 / 48000.0, 5000},
                                           DirectCase{"96k to 48k", 2.0, 5000},
                                           DirectCase{"octave down", 0.5, 5000},
                                           DirectCase{"fifth up", 1.4983070768766815, 5000},
                                           DirectCase{"five semitones down", 0.7491535384383408, 5000},
                                           DirectCase{"3.7 to 1", 3.7, 5000},
                                           DirectCase{"upsampling 3.4x, irrational", 0.2971234567, 5000},
                                           DirectCase{"downsampling 5.1x, irrational", 5.123456789, 1500}),
                         [](const ::testing::TestParamInfo<DirectCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

TEST(ResampleByRatio, ConversionsOnSeveralThreadsAtOnceMatchTheSameConversionsAlone) {
    // More distinct steps than the kernel tables the conversions keep, so threads build, share and
    // drop tables while others use them.
    const std::vector<double> steps = {48000.0 / 44100.0, 44100.0 / 48000.0, 2.0, 0.5, 1.4983070768766815,
                                       0.7491535384383408, 1.0594630943592953, 0.9438743126816935,
                                       1.1224620483093730, 0.8908987181403393, 1.3348398541700344, 3.7};
    const std::vector<float> input = Distinct(12000, 5);
    std::vector<std::vector<float>> alone;
    for (double step : steps) {
        alone.push_back(input);
        ResampleByRatio(alone.back(), step);
    }
    constexpr int32_t kThreads = 4;
    std::vector<int32_t> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t round = 0; round < 3; ++round) {
                for (size_t k = 0; k < steps.size(); ++k) {
                    const size_t which = (k + static_cast<size_t>(t) * 5) % steps.size();
                    std::vector<float> buffer = input;
                    ResampleByRatio(buffer, steps[which]);
                    if (buffer != alone[which]) {
                        ++mismatches[static_cast<size_t>(t)];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int32_t>(kThreads, 0));
}

}  // namespace
