/*
 * Decides which speaker each channel of a sound file feeds, and holds the table of output layouts.
 * DetectChannelLayout tries its sources in a fixed order: mono, a forced interpretation, stereo,
 * the file's own channel map, and last the bare channel count with the preferred channel order.
 * Where B-format components are named in the map, it also records their positions, and
 * ConvertToAmbiX later uses that record to reorder and rescale the decoded samples. The
 * channel-order preference is the one piece of changeable shared state and is atomic.
 */
#include "audio/ChannelLayout.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "library/ChannelInterpretation.h"

namespace {

std::atomic<int32_t> gChannelOrderFallback{0};

// libsndfile's channel-map value -> role. Ambisonic components and the channels we have no speaker for
// (MONO, REAR_CENTER, the centre-of-front and top-centre channels) give kRoleNone.
int32_t RoleForMapEntry(int entry, bool sidesPresent) {
    switch (entry) {
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
        return RoleL;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
        return RoleR;
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
        return RoleC;
    case SF_CHANNEL_MAP_LFE:
        return RoleLFE;
    case SF_CHANNEL_MAP_SIDE_LEFT:
        return RoleLs;
    case SF_CHANNEL_MAP_SIDE_RIGHT:
        return RoleRs;
    // libsndfile reads the WAVE back pair (the 5.1 mask 0x3F) and Apple's "Left/Right Surround" as REAR.
    // Without side channels beside them they are the surrounds of a 5.1 or quad layout, at +-110 degrees.
    case SF_CHANNEL_MAP_REAR_LEFT:
        // With a map of L, R, C, LFE, rear left, rear right this gives Ls; once a side channel is
        // in the map too, it gives Lrs.
        return sidesPresent ? RoleLrs : RoleLs;
    case SF_CHANNEL_MAP_REAR_RIGHT:
        return sidesPresent ? RoleRrs : RoleRs;
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
        return RoleLtf;
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
        return RoleRtf;
    case SF_CHANNEL_MAP_TOP_REAR_LEFT:
        return RoleLtr;
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
        return RoleRtr;
    default:
        return kRoleNone;
    }
}

bool IsAmbisonicEntry(int entry) {
    return entry == SF_CHANNEL_MAP_AMBISONIC_B_W || entry == SF_CHANNEL_MAP_AMBISONIC_B_X ||
           entry == SF_CHANNEL_MAP_AMBISONIC_B_Y || entry == SF_CHANNEL_MAP_AMBISONIC_B_Z;
}

// The file's own channel map, or empty when it has none.
std::vector<int> QueryChannelMap(SNDFILE* file, int32_t channels) {
    // libsndfile checks the byte size against the file's channel count, so `channels` must be that
    // count; a mismatch fails the command and reads as having no map.
    std::vector<int> map(static_cast<size_t>(channels), SF_CHANNEL_MAP_INVALID);
    if (file == nullptr ||
        sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) !=
            SF_TRUE) {
        map.clear();
    }
    return map;
}

// A 4-channel map naming each B-format component once: remember where W, Y, Z and X are.
void NoteFumaComponents(ChannelLayoutInfo& layout, const std::vector<int>& map) {
    if (map.size() != 4) {
        return;
    }
    constexpr std::array<int, 4> kAmbiXOrder = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_Y,
                                                SF_CHANNEL_MAP_AMBISONIC_B_Z, SF_CHANNEL_MAP_AMBISONIC_B_X};
    // The slot is the AmbiX position, the value the file channel: a map of W, X, Y, Z ends as {0,
    // 2, 3, 1}.
    std::array<int32_t, 4> source = {-1, -1, -1, -1};
    for (size_t slot = 0; slot < kAmbiXOrder.size(); ++slot) {
        for (size_t channel = 0; channel < map.size(); ++channel) {
            if (map[channel] != kAmbiXOrder[slot]) {
                continue;
            }
            if (source[slot] >= 0) {
                return;  // a component named twice: no usable order
            }
            source[slot] = static_cast<int32_t>(channel);
        }
        if (source[slot] < 0) {
            return;
        }
    }
    // Written only once all four components are found, so an early return leaves the layout's
    // defaults untouched.
    layout.fumaComponents = 1;
    layout.ambiXSource = source;
}

// Replaces the whole role list, so a caller must pass exactly one role per file channel.
void SetRoles(ChannelLayoutInfo& layout, std::initializer_list<int32_t> roles) {
    layout.roles.assign(roles);
    layout.knownLayout = 1;
}

}  // namespace

OutputLayout GetOutputLayout(int32_t index) {
    switch (index) {
    case 1:
        // The mask has six bits set, one for each of the six roles.
        return {"5.1", 0x3F, {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}, false, true};
    case 2:
        return {"7.1.4",
                0,
                {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs, RoleLrs, RoleRrs, RoleLtf, RoleRtf, RoleLtr, RoleRtr},
                false,
                false};
    case 3:
        return {"AmbiX", 0, {RoleAmbisonic, RoleAmbisonic, RoleAmbisonic, RoleAmbisonic}, true, true};
    default:
        return {"Stereo", 0x3, {RoleL, RoleR}, false, true};
    }
}

const OutputLayout& OutputLayoutAt(int32_t index) {
    // Built once, on first use, and never changed, so the returned reference stays valid for later
    // callers.
    static const std::array<OutputLayout, 4> table = {GetOutputLayout(0), GetOutputLayout(1), GetOutputLayout(2),
                                                      GetOutputLayout(3)};
    return table[index >= 0 && index < 4 ? static_cast<size_t>(index) : 0];
}

void SetChannelOrderFallback(int32_t value) {
    // Relaxed order is enough: the value stands alone and publishes no other data.
    gChannelOrderFallback.store(value < 0 ? 0 : (value > 2 ? 2 : value), std::memory_order_relaxed);
}

int32_t GetChannelOrderFallback() {
    return gChannelOrderFallback.load(std::memory_order_relaxed);
}

ChannelLayoutInfo& DetectChannelLayout(ChannelLayoutInfo& layout, SNDFILE* file, int32_t channels,
                                       int32_t channelOrder, int32_t interpretation) {
    // Clears what an earlier detection left, as the caller may pass a used layout.
    layout = ChannelLayoutInfo{};
    if (channels < 1) {
        return layout;
    }
    // From here on, each early return leaves one role per channel, kRoleNone where nothing better
    // was found.
    layout.roles.assign(static_cast<size_t>(channels), kRoleNone);
    // Comes before the interpretation checks, so a mono file is a centre channel even when
    // Discrete or Ambisonic is forced.
    if (channels == 1) {
        SetRoles(layout, {RoleC});
        return layout;
    }
    if (interpretation == InterpretDiscrete) {
        layout.discrete = 1;
        return layout;
    }
    if (interpretation == InterpretAmbisonic) {
        layout.ambisonic = 1;
        // The user's reading does not change how the file stores its components.
        NoteFumaComponents(layout, QueryChannelMap(file, channels));
        return layout;
    }
    // A stereo file is left and right without its map being asked.
    if (channels == 2) {
        SetRoles(layout, {RoleL, RoleR});
        return layout;
    }

    const std::vector<int> map = QueryChannelMap(file, channels);
    if (!map.empty()) {
        // The side channels have to be looked for first, since they decide what a rear entry means
        // and may come after it in the map.
        bool sidesPresent = false;
        for (int entry : map) {
            sidesPresent = sidesPresent || entry == SF_CHANNEL_MAP_SIDE_LEFT || entry == SF_CHANNEL_MAP_SIDE_RIGHT;
        }
        bool ambisonicSeen = false;
        bool anyRole = false;
        for (size_t channel = 0; channel < map.size(); ++channel) {
            ambisonicSeen = ambisonicSeen || IsAmbisonicEntry(map[channel]);
            layout.roles[channel] = RoleForMapEntry(map[channel], sidesPresent);
            anyRole = anyRole || layout.roles[channel] != kRoleNone;
        }
        // One ambisonic entry is enough to treat the whole file as B-format. When Surround is
        // forced, a map of W, X, Y, Z yields no roles at all and falls through to the count rules,
        // which read it as L, R, Ls, Rs.
        if (ambisonicSeen && interpretation != InterpretSurround) {
            layout.fromChannelMap = 1;
            layout.ambisonic = 1;
            NoteFumaComponents(layout, map);
            return layout;
        }
        // A partly understood map still wins over guessing by count; its other channels stay
        // kRoleNone.
        if (anyRole) {
            layout.knownLayout = 1;
            layout.fromChannelMap = 1;
            return layout;
        }
    }

    // Full-sphere ambisonics has (order + 1) squared channels: 9 for second order, 16 for third.
    // With Surround forced, these counts end in the default case below without known roles.
    if ((channels == 9 || channels == 16) && interpretation != InterpretSurround) {
        layout.ambisonic = 1;  // higher-order B-format
        return layout;
    }
    if (channels == 4) {
        SetRoles(layout, {RoleL, RoleR, RoleLs, RoleRs});
        return layout;
    }
    // Besides moving the centre between left and right, the film order puts the LFE last instead
    // of fourth.
    const bool film = channelOrder == 1;
    switch (channels) {
    case 3:
        film ? SetRoles(layout, {RoleL, RoleC, RoleR}) : SetRoles(layout, {RoleL, RoleR, RoleC});
        break;
    case 5:
        film ? SetRoles(layout, {RoleL, RoleC, RoleR, RoleLs, RoleRs})
             : SetRoles(layout, {RoleL, RoleR, RoleC, RoleLs, RoleRs});
        break;
    case 6:
        film ? SetRoles(layout, {RoleL, RoleC, RoleR, RoleLs, RoleRs, RoleLFE})
             : SetRoles(layout, {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs});
        break;
    case 8:
        film ? SetRoles(layout, {RoleL, RoleC, RoleR, RoleLs, RoleRs, RoleLrs, RoleRrs, RoleLFE})
             : SetRoles(layout, {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs, RoleLrs, RoleRrs});
        break;
    case 10:
        // There is no film variant for 10 or 12 channels, so the layout stays unknown rather than
        // taking the standard order.
        if (!film) {
            SetRoles(layout, {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs, RoleLrs, RoleRrs, RoleLtf, RoleRtf});
        }
        break;
    case 12:
        if (!film) {
            SetRoles(layout, {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs, RoleLrs, RoleRrs, RoleLtf, RoleRtf,
                              RoleLtr, RoleRtr});
        }
        break;
    // Other counts keep knownLayout at 0, which makes the decoder average all channels instead of
    // folding them by role.
    default:
        break;
    }
    return layout;
}

// Keeps no state between calls, so a file can be converted chunk by chunk. The layout is not
// marked as converted: a second call on the same samples would reorder and scale them again.
void ConvertToAmbiX(const ChannelLayoutInfo& layout, std::vector<std::vector<float>>& channels) {
    if (!layout.fumaComponents || channels.size() < 4) {
        return;
    }
    // One bit per source channel: {0, 2, 3, 1} sets bits 0, 2, 3 and 1. A repeated source would be
    // moved from twice and leave a channel empty, so the check runs before anything is moved.
    unsigned seen = 0;
    for (int32_t source : layout.ambiXSource) {
        if (source < 0 || source >= 4 || (seen & (1u << source)) != 0) {
            return;  // not a permutation of the first four channels
        }
        seen |= 1u << source;
    }
    // Collected in a second array, because writing in place would overwrite channels that later
    // slots still need. Only the buffers move; no samples are copied.
    std::array<std::vector<float>, 4> reordered;
    for (size_t slot = 0; slot < 4; ++slot) {
        reordered[slot] = std::move(channels[static_cast<size_t>(layout.ambiXSource[slot])]);
    }
    for (size_t slot = 0; slot < 4; ++slot) {
        channels[slot] = std::move(reordered[slot]);
    }
    // FuMa carries W 3 dB down; AmbiX (SN3D) at full level. X, Y and Z agree at first order.
    const float wGain = std::sqrt(2.0f);
    // Slot 0 holds W after the reordering, so the gain must come last; a sample of 0.5 becomes
    // about 0.707.
    for (float& sample : channels[0]) {
        sample *= wGain;
    }
}
