/*
 * Checks that a list of channel roles turns into the PulseAudio position of each output channel.
 * Each case hands PulseChannelPositions the roles that Roles reads from a layout, with a channel
 * count that may exceed them, and the parameterised test compares the result entry by entry. The
 * expected positions are PulseAudio's own enum constants, so the plain integers the function
 * returns are tied to that enum.
 */
#include "audio/PulseStream.h"

#include <gtest/gtest.h>

#include <pulse/channelmap.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/ChannelLayout.h"

namespace {

struct PositionCase {
    std::string name;
    std::vector<int32_t> roles;
    int32_t channels;
    std::vector<pa_channel_position_t> positions;
};

class PulsePositions : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PulsePositions, EachChannelTakesThePositionOfItsRole)
{
    const PositionCase c = GetParam();
    const std::vector<int32_t> positions = PulseChannelPositions(c.roles, c.channels);
    // Must stop the test on a mismatch, because the loop indexes c.positions by the size of the
    // result.
    ASSERT_EQ(positions.size(), c.positions.size()) << c.name;
    for (size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(positions[i], static_cast<int32_t>(c.positions[i]))
            << c.name << " channel " << i << ": " << pa_channel_position_to_string(static_cast<pa_channel_position_t>(positions[i]));
    }
}

std::vector<int32_t> Roles(int32_t layout)
{
    const OutputLayout l = GetOutputLayout(layout);
    return std::vector<int32_t>(l.roles.begin(), l.roles.end());
}

// Channels beyond the layout's roles take auxiliary positions in order: stereo fills channels 0
// and 1, so on eight channels channel 2 becomes AUX0 and channel 7 becomes AUX5.
INSTANTIATE_TEST_SUITE_P(
    Cases, PulsePositions,
    ::testing::Values(
        PositionCase{"five_one", Roles(1), 6,
                     {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
                      PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT}},
        PositionCase{"seven_one_four", Roles(2), 12,
                     {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
                      PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT,
                      PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT, PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
                      PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, PA_CHANNEL_POSITION_TOP_REAR_LEFT,
                      PA_CHANNEL_POSITION_TOP_REAR_RIGHT}},
        PositionCase{"stereo_on_eight_channels", Roles(0), 8,
                     {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_AUX0,
                      PA_CHANNEL_POSITION_AUX1, PA_CHANNEL_POSITION_AUX2, PA_CHANNEL_POSITION_AUX3,
                      PA_CHANNEL_POSITION_AUX4, PA_CHANNEL_POSITION_AUX5}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
