// What every Alloy generator owes its callers: the same output on every render and on any thread, and
// finite output from sources that hold NaN or infinity.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "tests/audio/AlloyRender.h"
#include "tests/audio/DspTestSignals.h"

namespace {

constexpr int32_t kRate = 48000;

// Builds a layer whose paths derive from one stem, so two stems give layers that differ in all
// three file names. The weight curve climbs from 0 to 1 and the intensity curve swings within 0 to
// 1.
LayerResult AlloyLayer(const std::string& path, float morph) {
    LayerResult layer;
    layer.filepath = path;
    layer.sourceOffset = 1.25f;
    layer.alloyMid.filepath = path + ".mid";
    layer.alloyHigh.filepath = path + ".high";
    layer.alloyMorph = morph;
    layer.hasAlloyCurves = true;
    std::array<float, 32>& weight = layer.alloyCurveA.Write();
    std::array<float, 32>& intensity = layer.alloyCurveB.Write();
    for (size_t k = 0; k < 32; ++k) {
        weight[k] = static_cast<float>(k) / 31.0f;
        intensity[k] = 0.5f + 0.5f * std::sin(static_cast<float>(k) * 0.4f);
    }
    return layer;
}

// One noise generator feeds all the noise slots in turn, so the same seed and length give the same
// buffers, and reordering these calls changes the signals. The right side gets its own noise, so
// the two sides of a render have different input.
AlloySourceBuffers FourSources(int32_t frames, uint32_t seed) {
    dsp_test::Noise noise(seed);
    AlloySourceBuffers sources;
    sources.frames = frames;
    sources.left[0] = noise.Pink(frames, 0.6);
    sources.left[1] = dsp_test::Sine(660.0, kRate, frames, 0.4);
    sources.left[2] = noise.White(frames, 0.3);
    sources.left[3] = dsp_test::Sine(3.0, kRate, frames, 0.9);
    for (size_t s = 0; s < 4; ++s) sources.right[s] = noise.White(frames, 0.2);
    sources.valid = {1, 1, 1, 1};
    sources.stereo = 1;
    return sources;
}

class AlloyGenerators : public ::testing::TestWithParam<int32_t> {};

TEST_P(AlloyGenerators, RendersAreBitIdenticalAgainAndOnTwoThreads) {
    const int32_t algorithm = GetParam();
    const int32_t n = 20000;
    // The two renders differ in path, morph, noise seed and side, so state shared between them
    // would show up as a changed result.
    const LayerResult a = AlloyLayer("/sfx/a.wav", 0.7f), b = AlloyLayer("/sfx/b.wav", 0.3f);
    const AlloySourceBuffers sa = FourSources(n, 1), sb = FourSources(n, 2);
    const std::vector<float> first = alloy_test::RenderSide(a, algorithm, kRate, sa, AlloySide::Left);
    const std::vector<float> firstB = alloy_test::RenderSide(b, algorithm, kRate, sb, AlloySide::Right);
    ASSERT_EQ(first.size(), static_cast<size_t>(n));
    // The render of b ran in between, so this also catches state that one render leaves behind for
    // the next on the same thread.
    EXPECT_EQ(alloy_test::RenderSide(a, algorithm, kRate, sa, AlloySide::Left), first);

    std::vector<float> onThreadA, onThreadB;
    // Each thread writes its own vector and shares nothing it changes; the results are read only
    // after both joins.
    std::thread ta([&] { onThreadA = alloy_test::RenderSide(a, algorithm, kRate, sa, AlloySide::Left); });
    std::thread tb([&] { onThreadB = alloy_test::RenderSide(b, algorithm, kRate, sb, AlloySide::Right); });
    ta.join();
    tb.join();
    EXPECT_EQ(onThreadA, first);
    EXPECT_EQ(onThreadB, firstB);
    double energy = 0.0;
    // Two silent renders would also compare equal, so the comparisons above mean something only if
    // there is energy in the output.
    for (float v : first) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1.0);  // something was rendered
}

TEST_P(AlloyGenerators, NonFiniteSamplesReadAsZero) {
    const int32_t algorithm = GetParam();
    const int32_t n = 12000;
    const LayerResult layer = AlloyLayer("/sfx/nan.wav", 0.6f);
    AlloySourceBuffers dirty = FourSources(n, 3);
    AlloySourceBuffers clean = dirty;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (size_t s = 0; s < 4; ++s) {
        // The slots start at 100, 137, 174 and 211, so their bad samples fall on different frames.
        // 997 leaves 1 when divided by 3, so i % 3 steps through all three bad values: in slot 0,
        // frame 100 gets +infinity, 1097 gets -infinity and 2094 gets NaN.
        for (size_t i = 100 + s * 37; i < static_cast<size_t>(n); i += 997) {
            dirty.left[s][i] = bad[i % 3];
            clean.left[s][i] = 0.0f;
        }
    }
    const std::vector<float> out = alloy_test::RenderSide(layer, algorithm, kRate, dirty, AlloySide::Left);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    // Exact equality demands that a bad sample acts as 0.0f from the very start: a trace of it in
    // a filter or a level sum would change later samples.
    EXPECT_EQ(out, alloy_test::RenderSide(layer, algorithm, kRate, clean, AlloySide::Left));
}

TEST_P(AlloyGenerators, ShortLayersRender) {
    const int32_t algorithm = GetParam();
    const LayerResult layer = AlloyLayer("/sfx/short.wav", 1.0f);
    // A few samples only, then lengths on both sides of 2048, the frame size of algorithm 0.
    for (const int32_t n : {1, 2, 5, 64, 2047, 2048, 2049}) {
        const std::vector<float> out = alloy_test::RenderSide(layer, algorithm, kRate, FourSources(n, 4), AlloySide::Left);
        ASSERT_EQ(out.size(), static_cast<size_t>(n)) << n;
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << n;
    }
}

// Each number reaches RenderSide through GetParam, so adding one here puts another algorithm
// through all the tests above.
INSTANTIATE_TEST_SUITE_P(Algorithms, AlloyGenerators, ::testing::Values(0, 1, 2, 3, 7));

}  // namespace
