// Loudness of surround and ambisonic programmes: every channel with its weight, checked against
// libebur128 with its channel map set.

#include "audio/Loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/audio/DspTestSignals.h"

namespace {

// Signals, both meters and the offset share this one rate, and lengths are written as seconds
// times it: 5 * kRate is 240000 frames.
constexpr int32_t kRate = 48000;

// Decibels by which this meter reads under libebur128, so the tests subtract it from the reference
// before comparing. At 48000, k is about 0.0025 and the sum about 1.005, which gives 0.043 dB,
// over four times the 0.01 dB tolerance used below.
double MeterOffsetDb(int32_t rate) {
    const double f0 = 38.13547087602444;
    const double q = 0.5003270373238773;
    const double k = std::tan(dsp_test::kPi * f0 / rate);
    return 20.0 * std::log10(1.0 + k / q + k * k);
}

// Passes borrowed pointers, so the channels must outlive the call. The frame count comes from
// channel 0 alone: there must be at least one channel, and none may be shorter than the first.
double Ours(const std::vector<std::vector<float>>& channels, const OutputLayout& layout) {
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    return MeasureIntegratedLoudnessWeighted(pointers, LoudnessChannelWeights(layout),
                                             static_cast<int64_t>(channels[0].size()), kRate);
}

// `map` needs one position per channel, in the same order. The checks are EXPECT because gtest's
// ASSERT returns without a value and cannot be used in a function returning double.
double Reference(const std::vector<std::vector<float>>& channels, const std::vector<int>& map) {
    const auto n = static_cast<unsigned>(channels.size());
    ebur128_state* state = ebur128_init(n, kRate, EBUR128_MODE_I);
    EXPECT_NE(state, nullptr);
    for (unsigned c = 0; c < n; ++c) EXPECT_EQ(ebur128_set_channel(state, c, map[c]), EBUR128_SUCCESS);
    const size_t frames = channels[0].size();
    // libebur128 takes whole frames: with six channels, sample 2 of channel 3 lands at 2 * 6 + 3 =
    // 15.
    std::vector<float> interleaved(frames * n);
    for (size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < n; ++c) interleaved[i * n + c] = channels[c][i];
    }
    EXPECT_EQ(ebur128_add_frames_float(state, interleaved.data(), frames), EBUR128_SUCCESS);
    double loudness = 0.0;
    EXPECT_EQ(ebur128_loudness_global(state, &loudness), EBUR128_SUCCESS);
    ebur128_destroy(&state);
    return loudness;
}

// Six different programmes (pink noise at different levels, a tone in the centre, a burst on one
// surround), so that a wrong weight or a missing channel moves the reading.
std::vector<std::vector<float>> FiveOneProgramme(bool withLfe) {
    // One generator feeds the pink channels in turn, so they get different noise. The LFE draws
    // nothing from it, so both variants of the programme are identical outside channel 3.
    dsp_test::Noise noise(7);
    const int64_t n = 5 * kRate;
    std::vector<std::vector<float>> ch;
    ch.push_back(noise.Pink(n, 0.3));                     // L
    ch.push_back(noise.Pink(n, 0.2));                     // R
    ch.push_back(dsp_test::Sine(1000.0, kRate, n, 0.25));  // C
    ch.push_back(withLfe ? dsp_test::Sine(60.0, kRate, n, 0.9) : std::vector<float>(n, 0.0f));
    ch.push_back(noise.Pink(n, 0.4));                     // Ls
    std::vector<float> burst = noise.Pink(n, 0.5);        // Rs: loud for the first two seconds only
    // A factor of 0.05 is a drop of 26 dB, so the channel balance changes over time.
    for (int64_t i = 2 * kRate; i < n; ++i) burst[static_cast<size_t>(i)] *= 0.05f;
    ch.push_back(burst);
    return ch;
}

TEST(LoudnessLayout, FiveOneAgreesWithLibebur128WithItsChannelMap) {
    // Entries follow the push order in FiveOneProgramme; EBUR128_UNUSED makes libebur128 skip the
    // LFE at index 3.
    const std::vector<int> map = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED,
                                  EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (bool lfe : {false, true}) {
        const auto programme = FiveOneProgramme(lfe);
        const double ours = Ours(programme, GetOutputLayout(1));
        const double reference = Reference(programme, map);
        EXPECT_NEAR(ours, reference - MeterOffsetDb(kRate), 0.01) << "LFE " << lfe;
    }
}

TEST(LoudnessLayout, LfeIsLeftOutAndSideSurroundsWeighMore) {
    // The same programme read with the LFE silent and loud: the same loudness.
    EXPECT_NEAR(Ours(FiveOneProgramme(false), GetOutputLayout(1)), Ours(FiveOneProgramme(true), GetOutputLayout(1)),
                1e-6);
    // One tone on C alone, then on Ls alone: 10·log10(1.41) = 1.49 dB apart.
    const int64_t n = 3 * kRate;
    const std::vector<float> tone = dsp_test::Sine(997.0, kRate, n, 0.3);
    // `onLs` is copied while `onC` is still silent, so each programme ends up with the tone in a
    // single channel.
    std::vector<std::vector<float>> onC(6, std::vector<float>(n, 0.0f)), onLs = onC;
    onC[2] = tone;
    onLs[4] = tone;
    const double c = Ours(onC, GetOutputLayout(1));
    const double ls = Ours(onLs, GetOutputLayout(1));
    // Silence reads -100, so this confirms the tone was measured; at amplitude 0.3 it should read
    // about -13.5.
    EXPECT_GT(c, -40.0);
    EXPECT_NEAR(ls - c, 10.0 * std::log10(1.41), 0.001);
}

TEST(LoudnessLayout, SevenOneFourCountsHeightsAndRearsAtOne) {
    const OutputLayout layout = GetOutputLayout(2);
    const std::vector<float> weights = LoudnessChannelWeights(layout);
    const std::vector<float> expected = {1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    EXPECT_EQ(weights, expected);
    const std::vector<int> map = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED,
                                  EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND, EBUR128_Mp135, EBUR128_Mm135,
                                  EBUR128_Up045, EBUR128_Um045, EBUR128_Up135, EBUR128_Um135};
    dsp_test::Noise noise(11);
    std::vector<std::vector<float>> programme;
    // Amplitudes climb from 0.05 to 0.38, so weights given to the wrong channels would shift the
    // sum.
    for (int c = 0; c < 12; ++c) programme.push_back(noise.Pink(4 * kRate, 0.05 + 0.03 * c));
    // libebur128 weighs its ±135° and height positions by 1, as ours does.
    EXPECT_NEAR(Ours(programme, layout), Reference(programme, map) - MeterOffsetDb(kRate), 0.01);
}

TEST(LoudnessLayout, AmbiXIsMeasuredOnWAlone) {
    const OutputLayout layout = GetOutputLayout(3);
    dsp_test::Noise noise(3);
    const int64_t n = 3 * kRate;
    // The other three channels are louder than W: if they counted at weight one, the reading would
    // rise by nearly 10 dB.
    std::vector<std::vector<float>> bformat = {noise.Pink(n, 0.3), noise.Pink(n, 0.5), noise.Pink(n, 0.5),
                                               noise.Pink(n, 0.5)};
    const double w = MeasureIntegratedLoudness(bformat[0].data(), nullptr, static_cast<int32_t>(n), kRate);
    EXPECT_NEAR(Ours(bformat, layout), w, 1e-4);
}

TEST(LoudnessLayout, NothingToMeasureReadsMinusHundred) {
    std::vector<std::vector<float>> silent(6, std::vector<float>(kRate, 0.0f));
    EXPECT_EQ(Ours(silent, GetOutputLayout(1)), -100.0);
    // With no channels the frame count of 1000 has nothing behind it, and the result must still be
    // the silent reading.
    EXPECT_EQ(MeasureIntegratedLoudnessWeighted({}, {}, 1000, kRate), -100.0f);
}

}  // namespace
