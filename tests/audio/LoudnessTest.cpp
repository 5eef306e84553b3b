#include "audio/Loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/audio/DspTestSignals.h"

namespace {

using dsp_test::Noise;
using dsp_test::Sine;

// How far our meter reads below ITU-R BS.1770, derived from the standard's own high-pass design:
// the standard's stage-2 numerator is {1, -2, 1}; ours is that divided by a0 = 1 + K/Q + K², with
// K = tan(π f0 / fs). A constant factor on the numerator is a flat gain, so the offset is the same
// for every signal at a given rate: 20·log10(a0) dB (0.047 at 44.1 kHz, 0.043 at 48, 0.022 at 96).
double MeterOffsetDb(int32_t rate) {
    const double f0 = 38.13547087602444;  // BS.1770 high-pass corner
    const double q = 0.5003270373238773;
    const double k = std::tan(dsp_test::kPi * f0 / rate);
    return 20.0 * std::log10(1.0 + k / q + k * k);
}

// libebur128's integrated loudness of the same frames (its mono map weighs channel 0 by 1, like ours).
double ReferenceLoudness(const std::vector<float>& left, const std::vector<float>* right, int32_t rate) {
    const unsigned channels = right != nullptr ? 2u : 1u;
    ebur128_state* state = ebur128_init(channels, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    EXPECT_NE(state, nullptr);
    std::vector<float> interleaved(left.size() * channels);
    for (size_t i = 0; i < left.size(); ++i) {
        interleaved[i * channels] = left[i];
        if (right != nullptr) {
            interleaved[i * channels + 1] = (*right)[i];
        }
    }
    EXPECT_EQ(ebur128_add_frames_float(state, interleaved.data(), left.size()), EBUR128_SUCCESS);
    double loudness = 0.0;
    EXPECT_EQ(ebur128_loudness_global(state, &loudness), EBUR128_SUCCESS);
    ebur128_destroy(&state);
    return loudness;
}

double Ours(const std::vector<float>& left, const std::vector<float>* right, int32_t rate) {
    return MeasureIntegratedLoudness(left.data(), right != nullptr ? right->data() : nullptr,
                                     static_cast<int32_t>(left.size()), rate);
}

std::vector<float> Concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const std::vector<float>& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<float> Silence(double seconds, int32_t rate) {
    return std::vector<float>(static_cast<size_t>(seconds * rate), 0.0f);
}

std::vector<float> Scaled(std::vector<float> x, double gain) {
    for (float& v : x) {
        v = static_cast<float>(v * gain);
    }
    return x;
}

// --- Against libebur128 --------------------------------------------------------------------------

// Signals are made inside the test, not when the table is built: every test process builds the
// table, and most of them run one other test.
struct Signal {
    std::vector<float> left;
    std::vector<float> right;  // empty: mono
};

struct ReferenceCase {
    std::string name;
    int32_t rate;
    std::function<Signal()> make;
};

std::vector<ReferenceCase> ReferenceCases() {
    std::vector<ReferenceCase> cases;
    for (int32_t rate : {44100, 48000, 96000}) {
        const std::string r = std::to_string(rate);
        for (double amplitude : {1.0, 0.5, 0.1, 0.01, 0.001}) {
            const std::string a = std::to_string(static_cast<int>(std::lround(-dsp_test::Db(amplitude))));
            cases.push_back({"Sine997_" + r + "_minus" + a + "dB_stereo", rate, [=] {
                                 const std::vector<float> sine = Sine(997.0, rate, 3 * rate, amplitude);
                                 return Signal{sine, sine};
                             }});
            cases.push_back({"Sine997_" + r + "_minus" + a + "dB_mono", rate,
                             [=] { return Signal{Sine(997.0, rate, 3 * rate, amplitude), {}}; }});
        }
        // Unequal channels: a tone on the left, pink noise on the right.
        cases.push_back({"SineLeftPinkRight_" + r, rate, [=] {
                             Noise noise(11);
                             return Signal{Sine(440.0, rate, 4 * rate, 0.3), noise.Pink(4 * rate, 0.5)};
                         }});
        cases.push_back({"PinkStereo_" + r, rate, [=] {
                             Noise left(1), right(2);
                             return Signal{left.Pink(10 * rate, 0.8), right.Pink(10 * rate, 0.8)};
                         }});
        cases.push_back({"PinkMono_" + r, rate, [=] {
                             Noise mono(3);
                             return Signal{mono.Pink(10 * rate, 0.25), {}};
                         }});
        cases.push_back({"PinkQuiet_" + r, rate, [=] {
                             Noise quiet(4);
                             return Signal{quiet.Pink(5 * rate, 0.002), {}};
                         }});
    }
    // Programme material: loud and very quiet passages and silent gaps. The quiet noise sits about
    // 40 dB under the music (below the relative gate), the silence below the absolute gate.
    auto programme = [](int32_t rate, bool stereo, double gain) {
        Noise n1(21), n2(22), n3(23), n4(24);
        Signal s;
        s.left = Scaled(Concat({Sine(440.0, rate, 2 * rate, 0.3), Silence(1.0, rate), n1.Pink(3 * rate / 2, 0.4),
                                n2.Pink(3 * rate, 0.004), Silence(0.5, rate), Sine(2000.0, rate, 2 * rate, 0.5),
                                Silence(0.25, rate), Sine(60.0, rate, rate, 0.7)}),
                        gain);
        if (stereo) {
            s.right = Scaled(Concat({Sine(660.0, rate, 2 * rate, 0.2), Silence(1.0, rate), n3.Pink(3 * rate / 2, 0.3),
                                     n4.Pink(3 * rate, 0.003), Silence(0.5, rate), Sine(2000.0, rate, 2 * rate, 0.1),
                                     Silence(0.25, rate), Sine(60.0, rate, rate, 0.7)}),
                             gain);
        }
        return s;
    };
    cases.push_back({"ProgrammeStereo_48000", 48000, [=] { return programme(48000, true, 1.0); }});
    cases.push_back({"ProgrammeMono_48000", 48000, [=] { return programme(48000, false, 1.0); }});
    cases.push_back({"ProgrammeMono_44100", 44100, [=] { return programme(44100, false, 0.5); }});
    // A loud second and nine quiet seconds 30 dB lower: the quiet blocks fall to the relative gate.
    cases.push_back({"LoudThenQuiet_48000", 48000, [] {
                         Noise n(31);
                         return Signal{Concat({n.Pink(48000, 0.9),
                                               Scaled(n.Pink(9 * 48000, 0.9), std::pow(10.0, -30.0 / 20.0))}),
                                       {}};
                     }});
    // Short material: exactly one block, a block and half a hop, two blocks, seven blocks.
    for (int32_t frames : {19200, 21600, 24000, 50400}) {
        cases.push_back({"Short_" + std::to_string(frames) + "_frames", 48000, [=] {
                             Noise n(41);
                             std::vector<float> x = Concat({n.Pink(4800, 0.9), Scaled(n.Pink(48000, 0.9), 0.3)});
                             x.resize(static_cast<size_t>(frames));
                             return Signal{x, {}};
                         }});
    }
    return cases;
}

class LoudnessAgainstLibebur128 : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(LoudnessAgainstLibebur128, EqualWithinAHundredthOfADbAfterTheHighPassOffset) {
    const ReferenceCase& c = GetParam();
    const Signal signal = c.make();
    const std::vector<float>* right = signal.right.empty() ? nullptr : &signal.right;
    const double reference = ReferenceLoudness(signal.left, right, c.rate);
    const double ours = Ours(signal.left, right, c.rate);
    ASSERT_TRUE(std::isfinite(reference));
    // The offset is what the a0 division costs; without it (a textbook high-pass) this fails. What
    // remains is libebur128's shelf gain of 3.99984 dB against our 4 dB (0.00016 dB at the top) and
    // float rounding, so the bound is kept five times tighter than the 0.01 dB asked of the meter.
    EXPECT_NEAR(ours - reference, -MeterOffsetDb(c.rate), 0.002)
        << c.name << ": ours " << ours << ", libebur128 " << reference;
}

INSTANTIATE_TEST_SUITE_P(Table, LoudnessAgainstLibebur128, ::testing::ValuesIn(ReferenceCases()),
                         [](const ::testing::TestParamInfo<ReferenceCase>& info) {
                             return info.param.name;
                         });

TEST(Loudness, OffsetStaysWithinFiveHundredthsOfADbOverTheCommonRates) {
    // The comment in Loudness.h promises 0.02 to 0.05 dB; the meter's own coefficients must agree.
    for (int32_t rate : {44100, 48000, 88200, 96000}) {
        std::array<double, 5> shelf, highPass;
        KWeightingCoefficients(rate, shelf, highPass);
        // The numerator is {1, -2, 1} times a flat gain below 1.
        EXPECT_NEAR(highPass[1], -2.0 * highPass[0], 1e-15);
        EXPECT_NEAR(highPass[2], highPass[0], 1e-15);
        const double offset = -20.0 * std::log10(highPass[0]);
        EXPECT_NEAR(offset, MeterOffsetDb(rate), 1e-9) << rate;
        EXPECT_GE(offset, 0.02) << rate;
        EXPECT_LE(offset, 0.05) << rate;
    }
}

// --- The K-weighting filters ---------------------------------------------------------------------

TEST(KWeighting, MatchesTheStandardsFortyEightKilohertzTable) {
    // ITU-R BS.1770-4, tables 1 and 2 (48 kHz). The standard's shelf numerator was rounded from a
    // slightly different design: the shelf formula here lands within 5e-5 of it; the poles agree
    // to the table's last digit.
    std::array<double, 5> shelf, highPass;
    KWeightingCoefficients(48000, shelf, highPass);
    EXPECT_NEAR(shelf[0], 1.53512485958697, 1e-4);
    EXPECT_NEAR(shelf[1], -2.69169618940638, 1e-4);
    EXPECT_NEAR(shelf[2], 1.19839281085285, 1e-4);
    EXPECT_NEAR(shelf[3], -1.69065929318241, 1e-12);
    EXPECT_NEAR(shelf[4], 0.73248077421585, 1e-12);
    EXPECT_NEAR(highPass[3], -1.99004745483398, 1e-12);
    EXPECT_NEAR(highPass[4], 0.99007225036621, 1e-12);
}

TEST(KWeighting, ShelfIsFlatAtDcAndFourDecibelsUpAtTheTop) {
    for (int32_t rate : {44100, 48000, 96000, 192000}) {
        std::array<double, 5> shelf, highPass;
        KWeightingCoefficients(rate, shelf, highPass);
        const double dc = (shelf[0] + shelf[1] + shelf[2]) / (1.0 + shelf[3] + shelf[4]);
        const double nyquist = (shelf[0] - shelf[1] + shelf[2]) / (1.0 - shelf[3] + shelf[4]);
        EXPECT_NEAR(20.0 * std::log10(dc), 0.0, 1e-9) << rate;
        // The shelf's plateau is +4 dB; the bilinear transform squeezes it towards Nyquist, where a
        // higher rate gets closer to the plateau.
        EXPECT_NEAR(20.0 * std::log10(nyquist), 4.0, 0.1) << rate;
        // The high-pass blocks DC entirely.
        EXPECT_NEAR(highPass[0] + highPass[1] + highPass[2], 0.0, 1e-15);
    }
}

// --- Edge cases ----------------------------------------------------------------------------------

TEST(Loudness, FullScale997HzSineReadsJustBelowZeroStereoAndMinusThreeMono) {
    const int32_t rate = 48000;
    const std::vector<float> sine = Sine(997.0, rate, 5 * rate);
    // BS.1770 calibrates a full-scale 997 Hz sine in one front channel to -3.01 LKFS; two channels add
    // 3.01 dB; our meter reads the high-pass offset lower.
    const double offset = MeterOffsetDb(rate);
    EXPECT_NEAR(Ours(sine, &sine, rate), 0.0 - offset, 0.01);
    EXPECT_NEAR(Ours(sine, nullptr, rate), -3.0103 - offset, 0.01);
}

TEST(Loudness, ShorterThanOneBlockIsMeasuredAsOneBlockOverItsLength) {
    const int32_t rate = 48000;
    const std::vector<float> longSine = Sine(997.0, rate, 5 * rate, 0.5);
    const std::vector<float> shortSine(longSine.begin(), longSine.begin() + 14400);  // 0.3 s
    const double longReading = Ours(longSine, nullptr, rate);
    const double shortReading = Ours(shortSine, nullptr, rate);
    EXPECT_GT(shortReading, -90.0);
    // A steady tone reads the same over 0.3 s as over 5 s, up to the filters' start.
    EXPECT_NEAR(shortReading, longReading, 0.02);
}

TEST(Loudness, BlockLayoutFollowsTheFrameCount) {
    // A full-scale tone for 0.1 s, then the same tone 10.5 dB lower. With E the energy of the loud
    // tone and q = 10^(-1.05) that of the quiet one: 0.40 s is one block of 0.25 E + 0.75 qE; 0.50 s
    // adds a second block of qE, which passes both gates, so the mean of the two is read.
    const int32_t rate = 48000;
    std::vector<float> x = Sine(997.0, rate, rate / 2);
    const double q = std::pow(10.0, -1.05);
    for (size_t i = 4800; i < x.size(); ++i) {
        x[i] = static_cast<float>(x[i] * std::sqrt(q));
    }
    const std::vector<float> steady = Sine(997.0, rate, 5 * rate);
    const double loudE = Ours(steady, nullptr, rate);  // 10·log10(E) - 0.691
    const double first = 0.25 + 0.75 * q;
    const double expectOne = loudE + 10.0 * std::log10(first);
    const double expectTwo = loudE + 10.0 * std::log10((first + q) / 2.0);
    const std::vector<float> oneBlock(x.begin(), x.begin() + 19200);
    const std::vector<float> stillOne(x.begin(), x.begin() + 23999);
    EXPECT_NEAR(Ours(oneBlock, nullptr, rate), expectOne, 0.03);
    EXPECT_NEAR(Ours(stillOne, nullptr, rate), expectOne, 0.03);
    EXPECT_NEAR(Ours(x, nullptr, rate), expectTwo, 0.03);
    ASSERT_GT(expectOne - expectTwo, 1.0);  // the two layouts are far apart
}

struct SilentCase {
    std::string name;
    std::vector<float> samples;
    int32_t rate;
};

class LoudnessSilent : public ::testing::TestWithParam<SilentCase> {};

TEST_P(LoudnessSilent, ReturnsMinusHundred) {
    const SilentCase& c = GetParam();
    EXPECT_EQ(MeasureIntegratedLoudness(c.samples.data(), c.samples.data(), static_cast<int32_t>(c.samples.size()), c.rate),
              -100.0f);
    EXPECT_EQ(MeasureIntegratedLoudness(c.samples.data(), nullptr, static_cast<int32_t>(c.samples.size()), c.rate),
              -100.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoudnessSilent,
    ::testing::Values(SilentCase{"DigitalSilence", std::vector<float>(96000, 0.0f), 48000},
                      // -80 dBFS stereo reads about -77 LUFS: every block is under the absolute gate.
                      SilentCase{"BelowAbsoluteGate", Sine(997.0, 48000, 96000, 1e-4), 48000},
                      SilentCase{"ZeroRate", Sine(997.0, 48000, 4800), 0},
                      SilentCase{"NegativeRate", Sine(997.0, 48000, 4800), -48000},
                      SilentCase{"NoFrames", {}, 48000}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

TEST(Loudness, JustAboveTheAbsoluteGateStillReads) {
    // -66 dBFS in both channels reads about -66 LUFS, 4 dB above the gate, and agrees with libebur128.
    const int32_t rate = 48000;
    const std::vector<float> x = Sine(997.0, rate, 2 * rate, std::pow(10.0, -66.0 / 20.0));
    const double ours = Ours(x, &x, rate);
    EXPECT_NEAR(ours, -66.0 - MeterOffsetDb(rate), 0.05);
    EXPECT_NEAR(ours - ReferenceLoudness(x, &x, rate), -MeterOffsetDb(rate), 0.01);
}

TEST(Loudness, LoudSecondThenQuietNineSecondsReadsNearTheLoudSecond) {
    const int32_t rate = 48000;
    Noise n(51);
    const std::vector<float> loud = n.Pink(rate, 0.9);
    const std::vector<float> quiet = Scaled(n.Pink(9 * rate, 0.9), std::pow(10.0, -30.0 / 20.0));
    const std::vector<float> both = Concat({loud, quiet});
    const double loudOnly = Ours(loud, nullptr, rate);
    const double reading = Ours(both, nullptr, rate);
    // The blocks that straddle the step (75, 50 and 25% loud) pass the relative gate too and pull the
    // mean down by 0.7 dB; without the relative gate the quiet blocks would pull it down by about 8 dB.
    EXPECT_NEAR(reading, loudOnly - 0.7, 0.3);
}

TEST(Loudness, RateOfOneUsesOneSampleBlocks) {
    // At 1 Hz every block and every hop is one sample. The meter still reads a finite level that
    // follows the signal: doubling every sample raises it by 6.02 dB.
    const std::vector<float> x = {0.0f, 0.5f, -0.25f, 0.125f, 0.0f, 0.3f};
    std::vector<float> doubled = x;
    for (float& v : doubled) {
        v *= 2.0f;
    }
    const double a = MeasureIntegratedLoudness(x.data(), nullptr, 6, 1);
    const double b = MeasureIntegratedLoudness(doubled.data(), nullptr, 6, 1);
    ASSERT_GT(a, -100.0);
    EXPECT_NEAR(b - a, 20.0 * std::log10(2.0), 1e-4);
}

}  // namespace

// --- Against a plain one-sample-at-a-time meter ----------------------------------------------------

namespace {

// The meter written as plainly as possible: both K-weighting stages in transposed direct form II with
// this meter's coefficients (float rounding between the stages and after), every 400 ms block summed
// on its own, then the two gates.
double PlainLoudness(const std::vector<float>& left, const std::vector<float>* right, int32_t rate) {
    std::array<double, 5> shelf, highPass;
    KWeightingCoefficients(rate, shelf, highPass);
    auto weigh = [&](const std::vector<float>& x) {
        std::vector<double> squares(x.size());
        double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double y1 = shelf[0] * x[i] + a1;
            a1 = shelf[1] * x[i] - shelf[3] * y1 + a2;
            a2 = shelf[2] * x[i] - shelf[4] * y1;
            const double u = static_cast<float>(y1);
            const double y2 = highPass[0] * u + b1;
            b1 = highPass[1] * u - highPass[3] * y2 + b2;
            b2 = highPass[2] * u - highPass[4] * y2;
            const double v = static_cast<float>(y2);
            squares[i] = v * v;
        }
        return squares;
    };
    std::vector<double> squares = weigh(left);
    if (right != nullptr) {
        const std::vector<double> r = weigh(*right);
        for (size_t i = 0; i < squares.size(); ++i) squares[i] += r[i];
    }
    const size_t block = static_cast<size_t>(rate) * 2 / 5, hop = static_cast<size_t>(rate) / 10;
    std::vector<double> energies;
    if (squares.size() < block) {
        double e = 0;
        for (double s : squares) e += s;
        energies.push_back(e / static_cast<double>(squares.size()));
    } else {
        for (size_t start = 0; start + block <= squares.size(); start += hop) {
            double e = 0;
            for (size_t i = start; i < start + block; ++i) e += squares[i];
            energies.push_back(e / static_cast<double>(block));
        }
    }
    auto gatedMean = [&](double gate) {
        double sum = 0;
        int n = 0;
        for (double e : energies) {
            if (e > gate) {
                sum += e;
                ++n;
            }
        }
        return n > 0 ? sum / n : 0.0;
    };
    const double absoluteGate = std::pow(10.0, -6.9309);
    const double m1 = gatedMean(absoluteGate);
    if (m1 <= 0) return -100.0;
    const double m2 = gatedMean(std::max(absoluteGate, m1 * 0.1));
    return m2 > 0 ? 10.0 * std::log10(m2) - 0.691 : -100.0;
}

}  // namespace

class LoudnessAgainstPlainMeter : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(LoudnessAgainstPlainMeter, EqualWithinAThousandthOfALu) {
    const Signal s = GetParam().make();
    const std::vector<float>* right = s.right.empty() ? nullptr : &s.right;
    const double plain = PlainLoudness(s.left, right, GetParam().rate);
    EXPECT_NEAR(Ours(s.left, right, GetParam().rate), plain, 0.001) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, LoudnessAgainstPlainMeter, ::testing::ValuesIn(ReferenceCases()),
                         [](const ::testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

// A long silence after a loud burst: the recursions decay through the range where the meter flushes
// its state, and the reading still matches the plain meter.
TEST(Loudness, LongSilenceAfterABurstMatchesThePlainMeter) {
    Noise n(51);
    const std::vector<float> x = Concat({n.Pink(48000, 0.9), Silence(60.0, 48000), n.Pink(4800, 0.01)});
    EXPECT_NEAR(Ours(x, nullptr, 48000), PlainLoudness(x, nullptr, 48000), 0.001);
    EXPECT_NEAR(Ours(x, &x, 48000), PlainLoudness(x, &x, 48000), 0.001);
}

// Two channels are weighted side by side, one channel alone: the same signal on both sides must read
// exactly twice the mono energy, at rates where the block has a head part and where it has none.
TEST(Loudness, TheSameSignalOnBothSidesReadsTheMonoEnergyTwice) {
    for (int32_t rate : {44100, 48000, 22050}) {
        Noise n(61);
        const std::vector<float> x = Concat({n.Pink(3 * rate, 0.6), Silence(0.3, rate), n.Pink(rate / 3, 0.05)});
        const double mono = Ours(x, nullptr, rate);
        EXPECT_NEAR(Ours(x, &x, rate) - mono, 10.0 * std::log10(2.0), 1e-5) << rate;
        // A left that differs from the right must not leak into the right's reading or back.
        const std::vector<float> quiet = Scaled(x, 0.0);
        EXPECT_NEAR(Ours(x, &quiet, rate), mono, 1e-5) << rate;
        EXPECT_NEAR(Ours(quiet, &x, rate), mono, 1e-5) << rate;
    }
}

// A long channel is weighted in slices side by side, each started a little before its first sample. Low,
// loud content across every slice boundary (where a slice started from rest would read its own start) and
// a length that ends inside a segment: the reading is the plain meter's to a millionth of a LU.
TEST(Loudness, ALongProgrammeReadsAsOneRunThroughIt) {
    for (int32_t rate : {8000, 44100, 48000, 96000}) {
        Noise n(71);
        const std::vector<float> x = Concat({Sine(41.0, rate, 3 * rate, 0.9), n.Pink(2 * rate, 0.7),
                                             Sine(55.0, rate, 4 * rate + rate / 7, 0.8)});
        const std::vector<float> y = Scaled(x, 0.5);
        EXPECT_NEAR(Ours(x, nullptr, rate), PlainLoudness(x, nullptr, rate), 1e-6) << rate;
        EXPECT_NEAR(Ours(x, &y, rate), PlainLoudness(x, &y, rate), 1e-6) << rate;
    }
}

// Where the processor has the lanes, two channels are weighted together, each sliced as it is alone. Each
// channel's sums must be exactly those it gets alone, which the weighted reading (one channel at a time,
// weights of one) adds up in the same order: the readings are the same float. Lengths with and without a
// partial last segment, at rates with and without a head part in the block.
TEST(Loudness, TwoChannelsTogetherReadExactlyAsEachAlone) {
    for (int32_t rate : {44100, 48000, 96000}) {
        for (int32_t extra : {0, rate / 7}) {
            Noise n(81);
            const std::vector<float> left =
                Concat({Sine(41.0, rate, 3 * rate, 0.9), n.Pink(2 * rate + extra, 0.7)});
            const std::vector<float> right = Concat({n.Pink(4 * rate, 0.3), Silence(1.0, rate), n.Pink(extra, 0.2)});
            ASSERT_EQ(left.size(), right.size());
            const auto frames = static_cast<int32_t>(left.size());
            const float together = MeasureIntegratedLoudness(left.data(), right.data(), frames, rate);
            const float alone =
                MeasureIntegratedLoudnessWeighted({left.data(), right.data()}, {1.0f, 1.0f}, frames, rate);
            ASSERT_GT(together, -70.0f);
            EXPECT_EQ(together, alone) << rate << " " << extra;
        }
    }
}
