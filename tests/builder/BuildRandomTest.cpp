// The build's generator, the weighted choice and the clock hook.

#include "builder/BuildRandom.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(BuildRandomTest, StepsTheSharedGenerator) {
    uint32_t state = 42;
    // 42 × 1103515245 + 12345 = 46347652635 = 10 × 2^32 + 3397979675.
    const float r = NextBuildRandom(state);
    // The state is 32 bits wide, so the multiple of 2^32 falls away and only the remainder is
    // kept.
    EXPECT_EQ(state, 3397979675u);
    // The result comes from the upper 16 bits: 51849 / 65535, about 0.791. Dividing by 65535 makes
    // exactly 1.0 possible, hence the inclusive upper bound below.
    EXPECT_FLOAT_EQ(r, static_cast<float>(3397979675u >> 16) / 65535.0f);
    // Wraps modulo 2^32 and stays in 0..1 over many steps.
    for (int i = 0; i < 100000; ++i) {
        const float v = NextBuildRandom(state);
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
}

TEST(BuildRandomTest, PickWeightedTakesTheFirstEntryReachingTheDraw) {
    // The running totals are 1, 3, 3 and 4. A draw of 0.75 gives 3.0, reached at index 1; 0.76
    // gives 3.04, which passes the zero weight and lands on index 3.
    const float weights[] = {1.0f, 2.0f, 0.0f, 1.0f};
    struct Case {
        float r;
        int32_t expected;
    };
    const Case cases[] = {
        {0.0f, 0},   {0.25f, 0}, {0.26f, 1}, {0.75f, 1},
        {0.76f, 3},  {1.0f, 3},  {1.5f, 0},  // above 1 (rounding): no entry reaches it, the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(PickWeighted(weights, 4, c.r), c.expected);
    }
    const float zeros[] = {0.0f, 0.0f};
    EXPECT_EQ(PickWeighted(zeros, 2, 0.7f), 0);
    // No entries gives -1, so callers must check before indexing.
    EXPECT_EQ(PickWeighted(weights, 0, 0.5f), -1);
}

uint32_t FixedClock() {
    return 0xDEADBEEFu;
}

TEST(BuildRandomTest, ClockHookFixesTheSeed) {
    SetBuildClock(&FixedClock);
    EXPECT_EQ(BuildClockSeconds(), 0xDEADBEEFu);
    EXPECT_EQ(SeedBuildRandom(0x0000FFFFu), 0xDEADBEEFu ^ 0x0000FFFFu);
    SetBuildClock(nullptr);
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    const uint32_t seen = BuildClockSeconds();
    // The subtraction is unsigned, so a reading earlier than now would wrap to a huge value and
    // fail.
    EXPECT_LE(seen - now, 1u) << "the wall clock is back";
}

}  // namespace
