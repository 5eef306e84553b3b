// The four-stage all-pass decorrelator: its delay lengths from the seed, its all-pass character (the
// input's power kept) and the decorrelation of its output from the input and from another seed's output.

#include "audio/Decorrelator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/audio/DspTestSignals.h"

namespace {

double Correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

TEST(Decorrelator, DelayLengthsFollowTheSeed) {
    struct Case {
        uint32_t seed;
        int32_t delays[4];
    };
    // base + 7j + five bits of the seed from bit 5j.
    const Case cases[] = {
        {0u, {43, 74, 111, 152}},
        {0xFFFFFFFFu, {43 + 31, 74 + 31, 111 + 31, 152 + 31}},
        {0x9E3779B9u, {43 + 25, 74 + 13, 111 + 30, 152 + 14}},
    };
    for (const Case& c : cases) {
        SpeakerFilterRecord filter;
        InitDecorrelator(filter, c.seed);
        for (int32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(DecorrelatorDelay(c.seed, j), c.delays[j]) << c.seed << " stage " << j;
            EXPECT_EQ(filter.buffers[j].size(), static_cast<size_t>(c.delays[j]));
            EXPECT_EQ(filter.coefficients[j], 0.6f);
        }
    }
}

TEST(Decorrelator, FirstOutputsFollowTheStageRule) {
    // From zeroed lines the first sample through one stage is −g·x; four stages give (−0.6)^4 x.
    SpeakerFilterRecord filter;
    InitDecorrelator(filter, 0u);
    EXPECT_NEAR(DecorrelatorStep(filter, 1.0f), 0.1296f, 1e-6f);
    // Until the shortest line (43) wraps, the output stays g^4 × the input.
    for (int i = 1; i < 40; ++i) EXPECT_NEAR(DecorrelatorStep(filter, 0.5f), 0.0648f, 1e-6f) << i;
}

TEST(Decorrelator, KeepsThePowerAndLosesTheWaveform) {
    dsp_test::Noise noise(5);
    std::vector<float> input(48000 * 4);
    for (float& v : input) v = static_cast<float>(noise.Uniform() * 0.5);
    std::vector<float> a(input.size()), b(input.size());
    SpeakerFilterRecord fa, fb;
    InitDecorrelator(fa, 0x9E3779B9u);
    InitDecorrelator(fb, 0x85EBCA77u + 0x9D9AF453u);
    DecorrelateBuffer(fa, input.data(), a.data(), static_cast<int64_t>(input.size()));
    DecorrelateBuffer(fb, input.data(), b.data(), static_cast<int64_t>(input.size()));
    double in = 0.0, out = 0.0;
    for (size_t i = 0; i < input.size(); ++i) {
        in += static_cast<double>(input[i]) * input[i];
        out += static_cast<double>(a[i]) * a[i];
    }
    EXPECT_NEAR(out / in, 1.0, 0.02);
    EXPECT_LT(std::fabs(Correlation(input, a)), 0.2);
    EXPECT_LT(std::fabs(Correlation(a, b)), 0.2);
}

}  // namespace
