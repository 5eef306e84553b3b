#pragma once
// Speaker roles and channel layouts: which speaker each channel of a sound file feeds (DetectChannelLayout),
// and the four output layouts that monitoring and export speak.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

// The role of one speaker or source channel. Roles are stored as int32_t in layouts and render blocks.
enum ChannelRole : int32_t {
    RoleL = 0,
    RoleR = 1,
    RoleC = 2,
    RoleLFE = 3,
    RoleLs = 4,
    RoleRs = 5,
    RoleLrs = 6,
    RoleRrs = 7,
    RoleLtf = 8,
    RoleRtf = 9,
    RoleLtr = 10,
    RoleRtr = 11,
    RoleAmbisonic = 12,  // an ambisonic component; also every channel of no known role
};
inline constexpr int32_t kRoleNone = RoleAmbisonic;

struct OutputLayout {
    std::string name;
    uint32_t channelMask = 0;          // WAVE channel mask
    std::vector<ChannelRole> roles;    // one per channel, in channel order
    bool ambisonic = false;
    bool extensible = false;           // written as WAVE_FORMAT_EXTENSIBLE with channelMask
};

// 0 "Stereo", 1 "5.1", 2 "7.1.4", 3 "AmbiX" (W, Y, Z, X); any other index gives Stereo.
OutputLayout GetOutputLayout(int32_t index);

// The same table entry without a copy, for the audio thread (which must not allocate). The table is
// built on the first call; the engine's construction makes that call, so the audio thread never does.
const OutputLayout& OutputLayoutAt(int32_t index);

// The channel roles of a sound file and how they were found. Member-wise copyable and movable.
struct ChannelLayoutInfo {
    std::vector<int32_t> roles;  // one ChannelRole per file channel, in file order; kRoleNone when unknown
    uint8_t ambisonic = 0;       // B-format components (first order with 4 channels, or 9 and 16 channels)
    uint8_t knownLayout = 0;     // roles are valid speaker roles for every channel that has one
    uint8_t fromChannelMap = 0;  // the result came from the file's own channel map
    uint8_t discrete = 0;        // the Discrete interpretation was forced: independent mono sources
    // Set for a 4-channel ambisonic file whose own map names the B-format components, which libsndfile
    // does only for the CAF/AIFF "ambisonic B" layout: W, X, Y, Z with FuMa weighting (W at -3 dB). The
    // file channels holding W, Y, Z and X; ConvertToAmbiX reorders them and restores W.
    uint8_t fumaComponents = 0;
    std::array<int32_t, 4> ambiXSource = {0, 1, 2, 3};
};

// The film order (L C R ...) for files without a channel map when 1; the standard order for 0 and 2.
// A process-wide preference, read by every reader at each call from any thread.
void SetChannelOrderFallback(int32_t value);  // below 0 reads as 0, above 2 as 2
int32_t GetChannelOrderFallback();

// Fills `layout` from the channel count, the file's channel map (when `file` is given), the channel-order
// preference and the interpretation (0 Auto, 1 Surround, 2 Discrete, 3 Ambisonic) and returns it.
// Reads no samples.
ChannelLayoutInfo& DetectChannelLayout(ChannelLayoutInfo& layout, SNDFILE* file, int32_t channels,
                                       int32_t channelOrder, int32_t interpretation);

// Turns the first four channels of a file with fumaComponents into AmbiX order (W, Y, Z, X) with W
// scaled by sqrt(2). Anything else is left alone.
void ConvertToAmbiX(const ChannelLayoutInfo& layout, std::vector<std::vector<float>>& channels);
