// Frame rates as exact fractions and the conversion of seconds to whole samples.

#include "model/FrameRate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

TEST(FrameRate, ProjectRatesAsExactFractions) {
    const struct {
        double fps;
        int32_t numerator, denominator;
    } cases[] = {
        // The rates the Settings tab offers, as the project holds them (single precision).
        {23.976f, 24000, 1001}, {24.0f, 24, 1}, {25.0f, 25, 1}, {29.97f, 30000, 1001}, {30.0f, 30, 1},
        {48.0f, 48, 1}, {50.0f, 50, 1}, {59.94f, 60000, 1001}, {60.0f, 60, 1}, {120.0f, 120, 1},
        // The exact values themselves, and rates a reader or a video gives.
        {30000.0 / 1001.0, 30000, 1001}, {24000.0 / 1001.0, 24000, 1001}, {29.974, 30000, 1001},
        {119.88, 120000, 1001}, {47.952, 48000, 1001}, {25.004, 25, 1}, {12.5, 25, 2}, {0.5, 1, 2},
        // No rate counts as 25.
        {0.0, 25, 1}, {-30.0, 25, 1}, {std::nan(""), 25, 1}, {std::numeric_limits<double>::infinity(), 25, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        const FrameRateFraction f = ExactFrameRate(c.fps);
        EXPECT_EQ(f.numerator, c.numerator);
        EXPECT_EQ(f.denominator, c.denominator);
        EXPECT_EQ(ExactFrameRateValue(c.fps), static_cast<double>(c.numerator) / c.denominator);
    }
}

TEST(FrameRate, SecondsToSamplesRoundsToTheNearest) {
    const struct {
        double seconds;
        int32_t rate;
        int64_t samples;
    } cases[] = {
        {1.0, 48000, 48000},
        {0.5 / 48000.0 * 0.98, 48000, 0},           // below half a sample
        {1.5 / 48000.0, 48000, 2},                   // half a sample: away from zero
        {-1.5 / 48000.0, 48000, -2},
        {108012.0 * 1001.0 / 30000.0, 48000, 172992019},    // 01:00:00:12 at 29.97: 172,992,019.2
        {216012.0 * 1001.0 / 60000.0, 48000, 172982410},    // 01:00:00:12 at 59.94: 172,982,409.6
        {86412.0 * 1001.0 / 24000.0, 48000, 172996824},     // 01:00:00:12 at 23.976: exactly 2002 a frame
        {2591999.0 * 1001.0 / 30000.0, 48000, 4151345598},  // 23:59:59:29 at 29.97: 4,151,345,598.4
        {2591999.0 * 1001.0 / 30000.0, 44100, 3814048769},  // the same at 44.1 kHz: ...768.53
        {std::nan(""), 48000, 0},
        {1.0e30, 48000, static_cast<int64_t>(9.0e18)},
        {-1.0e30, 48000, -static_cast<int64_t>(9.0e18)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(SecondsToSamples(c.seconds, c.rate), c.samples);
    }
}
