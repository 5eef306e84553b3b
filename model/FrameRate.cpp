/*
 * Turns a floating-point frame rate into an exact fraction by trying a whole number, then an NTSC
 * rate, then thousandths, and converts seconds to samples with saturation.
 */
#include "model/FrameRate.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr double kTolerance = 0.005;
constexpr double kLargestRate = 1.0e6;  // keeps every fraction within 32 bits

}  // namespace

FrameRateFraction ExactFrameRate(double fps)
{
    if (!std::isfinite(fps) || !(fps > 0.0)) return {};
    const double rate = std::min(fps, kLargestRate);
    const double whole = std::round(rate);
    // Requiring at least 1 keeps a rate such as 0.004 from becoming a zero fraction.
    if (std::fabs(rate - whole) <= kTolerance && whole >= 1.0) return {static_cast<int32_t>(whole), 1};
    // For 23.976 the product is 23.999976, which rounds to 24 and gives 24000/1001.
    const double ntsc = std::round(rate * 1.001);
    if (ntsc >= 1.0 && std::fabs(rate - ntsc * 1000.0 / 1001.0) <= kTolerance)
        return {static_cast<int32_t>(ntsc) * 1000, 1001};
    // At least one thousandth, so 0.0001 becomes 1/1000 and not zero.
    const int64_t thousandths = std::max<int64_t>(1, std::llround(rate * 1000.0));
    const int64_t common = std::gcd(thousandths, int64_t{1000});
    return {static_cast<int32_t>(thousandths / common), static_cast<int32_t>(1000 / common)};
}

double ExactFrameRateValue(double fps)
{
    const FrameRateFraction f = ExactFrameRate(fps);
    return static_cast<double>(f.numerator) / static_cast<double>(f.denominator);
}

int64_t SecondsToSamples(double seconds, int32_t sampleRate)
{
    const double samples = seconds * static_cast<double>(sampleRate);
    if (!std::isfinite(samples)) return 0;
    // Checked before rounding, because a result outside the 64-bit range would be unspecified.
    if (samples >= 9.0e18) return static_cast<int64_t>(9.0e18);
    if (samples <= -9.0e18) return -static_cast<int64_t>(9.0e18);
    return std::llround(samples);
}
