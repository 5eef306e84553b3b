/*
 * Checks the gains that spread sound over the speakers of an output layout: routing by channel
 * role, panning round a ring of speakers, first-order ambisonic encoding and decoding, and the
 * gains of a whole render block. Layouts are picked by index: 0 is stereo, 1 is 5.1, 2 is 7.1.4
 * and 3 has four channels. Expected speaker gains are listed in the layout's channel order. The
 * calls take angles in radians, with positive azimuth to the left.
 */
#include "audio/SpatialGains.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "tests/audio/MixFixtures.h"

namespace {

using mix_fixtures::kDeg;
using mix_fixtures::kPi;

// √½, the gain that carries half the energy: two speakers at this gain give 0.5 + 0.5 = 1, the
// same as one speaker at full gain.
constexpr float kHalf = 0.70710678f;

// Sum of the squared gains, got by multiplying the list with itself; an empty list gives 0.
float Energy(const std::vector<float>& gains)
{
    return std::inner_product(gains.begin(), gains.end(), gains.begin(), 0.0f);
}

void ExpectGains(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what)
{
    // A size mismatch ends this helper before the loop can index past the shorter list. It returns
    // only from here, so the calling test goes on to its next statement.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-4f) << what << " channel " << i;
}

// --- Routing of a source channel by its role -----------------------------------------------------------

struct RouteCase {
    ChannelRole role;
    int32_t layout;
    std::vector<float> mask;
};

class RouteMask : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteMask, GoesToItsOwnSpeakerOrTheFirstFallback)
{
    const RouteCase c = GetParam();
    // One stale value of the wrong size goes in, so a mask that is appended to or left uncleared
    // fails the comparison.
    std::vector<float> mask = {9.0f};
    BuildRouteMask(c.role, GetOutputLayout(c.layout), mask);
    ExpectGains(mask, c.mask, "role " + std::to_string(c.role) + " in layout " + std::to_string(c.layout));
}

// A role without its own speaker is folded down: Ls in stereo goes to L and Rtr in 5.1 to Rs, each
// at √½, while C in stereo goes to L and R together. LFE in stereo is dropped instead of folded.
// With its own speaker a role gets gain 1, as Rtf does at channel 9 of 7.1.4.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteMask,
    ::testing::Values(RouteCase{RoleLs, 0, {kHalf, 0}}, RouteCase{RoleRtr, 1, {0, 0, 0, 0, 0, kHalf}},
                      RouteCase{RoleLFE, 0, {0, 0}}, RouteCase{RoleC, 0, {kHalf, kHalf}},
                      RouteCase{RoleLFE, 1, {0, 0, 0, 1, 0, 0}}, RouteCase{RoleLtr, 1, {0, 0, 0, 0, kHalf, 0}},
                      RouteCase{RoleRrs, 0, {0, kHalf}}, RouteCase{RoleLrs, 1, {0, 0, 0, 0, kHalf, 0}},
                      RouteCase{RoleAmbisonic, 1, {kHalf, kHalf, 0, 0, 0, 0}},
                      RouteCase{RoleRtf, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
                      RouteCase{RoleL, 3, {0, 0, 0, 0}}));

// --- Panning on a speaker ring -----------------------------------------------------------------------

struct RingCase {
    float azimuthDegrees;
    int32_t layout;
    // Picks the ring of height speakers instead of the one at ear level.
    bool height;
    std::vector<float> gains;
};

class SpeakerRing : public ::testing::TestWithParam<RingCase> {};

// Each azimuth is placed on the arc between two neighbouring speakers. 15° is half of the 30° from
// C to L, so both get √½. The arc that closes the ring counts too: in 5.1 it runs 140° from Ls at
// 110° round to Rs, and 180° is its middle.
TEST_P(SpeakerRing, SplitsBetweenTheEnclosingSpeakers)
{
    const RingCase c = GetParam();
    const OutputLayout layout = GetOutputLayout(c.layout);
    // PanToSpeakerRing adds to what it finds, so the gains start at zero with one place for each
    // channel.
    std::vector<float> gains(layout.roles.size(), 0.0f);
    PanToSpeakerRing(c.azimuthDegrees * kDeg, layout, c.height, 1.0f, gains);
    ExpectGains(gains, c.gains, "azimuth " + std::to_string(c.azimuthDegrees));
}

// 5.1 channels: L R C LFE Ls Rs. 7.1.4: ... Ltf Rtf Ltr Rtr at 8 to 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerRing,
    ::testing::Values(RingCase{0.0f, 1, false, {0, 0, 1, 0, 0, 0}},           // all on C
                      RingCase{15.0f, 1, false, {kHalf, 0, kHalf, 0, 0, 0}},  // halfway from C to L
                      RingCase{-70.0f, 1, false, {0, kHalf, 0, 0, 0, kHalf}}, // halfway from R to Rs
                      RingCase{180.0f, 1, false, {0, 0, 0, 0, kHalf, kHalf}}, // behind: across the rear
                      RingCase{110.0f, 1, false, {0, 0, 0, 0, 1, 0}},
                      RingCase{0.0f, 1, true, {0, 0, 0, 0, 0, 0}},            // no height ring in 5.1
                      RingCase{90.0f, 2, true, {0, 0, 0, 0, 0, 0, 0, 0, kHalf, 0, kHalf, 0}},
                      RingCase{180.0f, 0, false, {kHalf, kHalf}}));           // stereo: the long arc

TEST(SpeakerRingTest, AddsToWhatTheGainsHoldAndIgnoresNoWeight)
{
    const OutputLayout layout = GetOutputLayout(1);
    std::vector<float> gains = {0.25f, 0, 0, 0, 0, 0};
    // 30° is exactly L, so the whole weight lands there: 0.25 + 0.5 = 0.75. The next call has
    // weight 0 and must change nothing.
    PanToSpeakerRing(30.0f * kDeg, layout, false, 0.5f, gains);
    PanToSpeakerRing(30.0f * kDeg, layout, false, 0.0f, gains);
    ExpectGains(gains, {0.75f, 0, 0, 0, 0, 0}, "L twice");
}

TEST(SpeakerGainsForDirectionTest, HeightSplitsCosAndSinOfTheElevation)
{
    // Starts empty and then serves layouts of 12, 6 and 12 channels, so each call has to set the
    // size and drop the earlier gains.
    std::vector<float> gains;
    SpeakerGainsForDirection(0.0f, kPi / 4.0f, GetOutputLayout(2), gains);
    // Ear level: all on C at cos(π/4); height: halfway between Ltf and Rtf at sin(π/4).
    ExpectGains(gains, {0, 0, kHalf, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0}, "7.1.4 at 45° up");
    // The energy adds up as 0.5 on C plus 0.25 on each of Ltf and Rtf.
    EXPECT_NEAR(Energy(gains), 1.0f, 1e-5f);
    // Without a height ring the elevation is ignored; below the ear plane counts as level.
    SpeakerGainsForDirection(0.0f, kPi / 4.0f, GetOutputLayout(1), gains);
    ExpectGains(gains, {0, 0, 1, 0, 0, 0}, "5.1 at 45° up");
    SpeakerGainsForDirection(0.0f, -kPi / 4.0f, GetOutputLayout(2), gains);
    ExpectGains(gains, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "7.1.4 below");
}

// --- Ambisonics ----------------------------------------------------------------------------------------

TEST(AmbisonicDecodeTest, SevenOneFourUsesOneEleventhPerDirectionalSpeaker)
{
    const OutputLayout layout = GetOutputLayout(2);
    std::vector<float> matrix;
    AmbisonicDecodeMatrix(layout, matrix);
    // Twelve channels with four terms each; the size is asserted because the loop reads rows
    // through a raw pointer.
    ASSERT_EQ(matrix.size(), 48u);
    const float g = 1.0f / 11.0f;
    for (size_t c = 0; c < 12; ++c) {
        const float* row = matrix.data() + 4 * c;
        if (layout.roles[c] == RoleLFE) {
            EXPECT_EQ(row[0], 0.0f);
            EXPECT_EQ(row[1], 0.0f);
            EXPECT_EQ(row[2], 0.0f);
            EXPECT_EQ(row[3], 0.0f);
            continue;
        }
        EXPECT_NEAR(row[0], g, 1e-7f) << "W of channel " << c;
    }
    // L at +30° level; Ltf at +45° and 36° up; Rtr at -135° and 36° up.
    const float el = 36.0f * kDeg;
    // Terms run W, Y, Z, X, and the directional three carry twice the weight of W. Y is
    // sin(azimuth)·cos(elevation), Z is sin(elevation) and X is cos(azimuth)·cos(elevation). Rtr
    // is on the right, so its Y has the minus sign written out; its X is negative because
    // cos(135°) already is.
    const std::vector<std::pair<size_t, std::array<float, 4>>> rows = {
        {0, {g, 2 * g * 0.5f, 0, 2 * g * std::cos(30 * kDeg)}},
        {8, {g, 2 * g * std::sin(45 * kDeg) * std::cos(el), 2 * g * std::sin(el), 2 * g * std::cos(45 * kDeg) * std::cos(el)}},
        {11, {g, -2 * g * std::sin(135 * kDeg) * std::cos(el), 2 * g * std::sin(el), 2 * g * std::cos(135 * kDeg) * std::cos(el)}},
    };
    for (const auto& [c, expected] : rows) {
        for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(matrix[4 * c + k], expected[k], 1e-6f) << "channel " << c << " term " << k;
    }
}

TEST(AmbisonicDecodeTest, FiveOneUsesOneFifth)
{
    std::vector<float> matrix;
    AmbisonicDecodeMatrix(GetOutputLayout(1), matrix);
    // Six rows of four terms. W is 1/5 since the LFE is not counted, and the LFE row starts at 4 ·
    // 3 = 12.
    ASSERT_EQ(matrix.size(), 24u);
    EXPECT_NEAR(matrix[0], 0.2f, 1e-7f);
    EXPECT_EQ(matrix[12], 0.0f);  // LFE
}

struct EncodeCase {
    std::string name;
    int32_t channels;
    bool simple;
    // May hold fewer entries than there are channels; a channel without a role is encoded into W
    // alone.
    std::vector<int32_t> roles;
    std::vector<std::array<float, 4>> gains;
};

class AmbisonicLayerGains : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(AmbisonicLayerGains, EncodeEachChannelAtItsDirection)
{
    const EncodeCase c = GetParam();
    // Three stale rows: cases with one, two or four channels need the list resized, and the one
    // with three needs its old values overwritten.
    std::vector<std::array<float, 4>> gains(3, {7, 7, 7, 7});
    AmbisonicGainsForLayer(c.channels, c.simple, c.roles, gains);
    ASSERT_EQ(gains.size(), c.gains.size()) << c.name;
    for (size_t ch = 0; ch < c.gains.size(); ++ch) {
        for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(gains[ch][k], c.gains[ch][k], 1e-5f) << c.name << " channel " << ch;
    }
}

const float kCos30 = std::cos(30.0f * kDeg);
const float kSin110 = std::sin(110.0f * kDeg);
const float kCos110 = std::cos(110.0f * kDeg);

INSTANTIATE_TEST_SUITE_P(
    Cases, AmbisonicLayerGains,
    ::testing::Values(EncodeCase{"mono ahead", 1, true, {RoleC}, {{1, 0, 0, 1}}},
                      EncodeCase{"stereo at ±30°", 2, true, {RoleL, RoleR}, {{1, 0.5f, 0, kCos30}, {1, -0.5f, 0, kCos30}}},
                      EncodeCase{"surround pair by role", 2, false, {RoleLs, RoleRs},
                                 {{1, kSin110, 0, kCos110}, {1, -kSin110, 0, kCos110}}},
                      EncodeCase{"LFE, height and unknown feed W only", 4, false,
                                 {RoleLFE, RoleLtf, RoleAmbisonic, RoleC},
                                 {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 1}}},
                      EncodeCase{"roles missing", 3, false, {RoleL},
                                 {{1, 0.5f, 0, kCos30}, {1, 0, 0, 0}, {1, 0, 0, 0}}}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            // Test names may not hold spaces or signs. The cast matters because the bytes of ± and
            // ° can be negative as plain char, for which std::isalnum is undefined.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// --- A block's speaker gains ----------------------------------------------------------------------------

TEST(StereoSourceSpeakerGainsTest, PlacementMovesTheSourceAndKeepsItsEnergy)
{
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    const OutputLayout layout = GetOutputLayout(1);
    RenderBlock block;
    ConstructRenderBlock(block);
    std::vector<float> left;
    std::vector<float> right;

    // A centred mono block with full placement: all on C.
    StereoSourceSpeakerGains(*engine, block, false, layout, 1.0f, left, right);
    ExpectGains(left, {0, 0, 1, 0, 0, 0}, "centred mono");

    // Mono at +110° halfway placed: between C and Ls, at the energy of the centre.
    block.azimuth = 110.0f * kDeg;
    StereoSourceSpeakerGains(*engine, block, false, layout, 0.5f, left, right);
    // Equal gains at energy 1 mean √½ on both C and Ls. A plain average of the two positions would
    // give 0.5 and 0.5, an energy of only 0.5.
    EXPECT_NEAR(left[2] / left[4], 1.0f, 1e-5f);
    EXPECT_NEAR(Energy(left), 1.0f, 1e-5f);

    // A stereo block without placement keeps L and R; fully placed at -110° with 20° width it sits on
    // the right side: its left channel between Rs and R, its right channel on Rs's far side.
    StereoSourceSpeakerGains(*engine, block, true, layout, 0.0f, left, right);
    ExpectGains(left, {1, 0, 0, 0, 0, 0}, "stereo left unplaced");
    ExpectGains(right, {0, 1, 0, 0, 0, 0}, "stereo right unplaced");
    block.azimuth = -110.0f * kDeg;
    block.width = 20.0f * kDeg;
    StereoSourceSpeakerGains(*engine, block, true, layout, 1.0f, left, right);
    // The left channel lies on the R side of Rs but much nearer to Rs. The right channel lies just
    // past Rs on the wide rear arc, where a few degrees take little from Rs, hence the bound of
    // 0.9.
    EXPECT_GT(left[5], left[1]);
    EXPECT_GT(left[1], 0.0f);
    EXPECT_GT(right[5], 0.9f);
    EXPECT_NEAR(Energy(left), 1.0f, 1e-5f);
    EXPECT_NEAR(Energy(right), 1.0f, 1e-5f);
}

}  // namespace
