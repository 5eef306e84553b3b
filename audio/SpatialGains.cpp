/*
 * Turns directions and channel roles into per-speaker gain vectors, indexed like the layout's
 * roles. A direction goes through SpeakerGainsForDirection, which shares its power between the
 * ear-level and height rings and lets PanToSpeakerRing pick the enclosing pair in each;
 * StereoSourceSpeakerGains blends two such results. The ambisonic functions and BuildRouteMask
 * work from role azimuths or from the roles alone. Nothing is kept between calls except the
 * engine's scratch vectors, which StereoSourceSpeakerGains overwrites.
 */
#include "audio/SpatialGains.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "audio/AudioEngine.h"
#include "audio/BandEq.h"

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kHalfPi = 1.57079633f;
constexpr float kTwoPi = 6.28318531f;
constexpr float kInvSqrt2 = 0.70710678f;

// Azimuths of roles 0 to 11 (radians, positive to the left).
constexpr std::array<float, 12> kRoleAzimuth = {
    0.5235988f,  -0.5235988f, 0.0f,       0.0f,        1.9198622f, -1.9198622f,
    2.6179938f,  -2.6179938f, 0.7853982f, -0.7853982f, 2.3561945f, -2.3561945f,
};

// An angle wrapped into -π..π.
float WrapPi(float angle) {
    // fmod keeps the sign of its dividend, so a negative remainder is lifted by a full turn. An
    // angle of 3.5 gives 6.6416, then 0.3584, and returns about -2.783; π itself comes back as -π.
    float a = std::fmod(angle + kPi, kTwoPi);
    if (a < 0.0f) a += kTwoPi;
    return a - kPi;
}

// An angle wrapped into 0..2π.
float WrapPositive(float angle) {
    float a = std::fmod(angle, kTwoPi);
    if (a < 0.0f) a += kTwoPi;
    return a;
}

// LFE belongs to neither ring, so panning never reaches it.
bool InRing(int32_t role, bool heightRing) {
    return heightRing ? IsHeightRole(role) : (IsDirectionalRole(role) && !IsHeightRole(role));
}

// When a role occurs twice in a layout, the lower channel index wins; -1 means the role is absent.
int32_t FirstChannelWithRole(const OutputLayout& layout, int32_t role) {
    for (size_t c = 0; c < layout.roles.size(); ++c) {
        if (layout.roles[c] == role) return static_cast<int32_t>(c);
    }
    return -1;
}

bool HasHeightRing(const OutputLayout& layout) {
    return std::any_of(layout.roles.begin(), layout.roles.end(), [](ChannelRole r) { return IsHeightRole(r); });
}

}  // namespace

// LFE lies inside the numeric range of the directional roles, so it has to be excluded by name.
bool IsDirectionalRole(int32_t role) { return role >= RoleL && role <= RoleRtr && role != RoleLFE; }

bool IsHeightRole(int32_t role) { return role >= RoleLtf && role <= RoleRtr; }

// The role test also keeps the table index in range: a negative or too large role gives 0 instead
// of reading outside kRoleAzimuth.
float RoleAzimuth(int32_t role) { return IsDirectionalRole(role) ? kRoleAzimuth[static_cast<size_t>(role)] : 0.0f; }

void EncodeFirstOrderAmbisonic(float azimuth, float elevation, float out[4]) {
    const float ce = std::cos(elevation);
    out[0] = 1.0f;
    out[1] = std::sin(azimuth) * ce;
    out[2] = std::sin(elevation);
    out[3] = std::cos(azimuth) * ce;
}

void AmbisonicDecodeMatrix(const OutputLayout& layout, std::vector<float>& matrix) {
    matrix.assign(layout.roles.size() * 4, 0.0f);
    const auto directional = std::count_if(layout.roles.begin(), layout.roles.end(),
                                           [](ChannelRole r) { return IsDirectionalRole(r); });
    // The floor of 1 avoids a division by zero in a layout without directional speakers. For plain
    // stereo g is 0.5, and the left row becomes 0.5, 0.5, 0, 0.866.
    const float g = 1.0f / static_cast<float>(std::max<std::ptrdiff_t>(directional, 1));
    for (size_t c = 0; c < layout.roles.size(); ++c) {
        const int32_t role = layout.roles[c];
        if (!IsDirectionalRole(role)) continue;
        const float az = RoleAzimuth(role);
        const float el = IsHeightRole(role) ? kHeightDecodeElevation : 0.0f;
        float* row = matrix.data() + c * 4;
        row[0] = g;
        row[1] = 2.0f * g * std::sin(az) * std::cos(el);
        row[2] = 2.0f * g * std::sin(el);
        row[3] = 2.0f * g * std::cos(az) * std::cos(el);
    }
}

void AmbisonicGainsForLayer(int32_t channelCount, bool simple, const std::vector<int32_t>& roles,
                            std::vector<std::array<float, 4>>& gains) {
    // Each array starts at zero, so the W-only channels below need just their first element set.
    gains.assign(static_cast<size_t>(std::max(channelCount, 0)), std::array<float, 4>{});
    if (channelCount < 1) return;
    if (channelCount == 1) {
        EncodeFirstOrderAmbisonic(0.0f, 0.0f, gains[0].data());
        return;
    }
    // Here the roles are not consulted; two channels that are not simple go through the role loop
    // instead.
    if (channelCount == 2 && simple) {
        EncodeFirstOrderAmbisonic(kRoleAzimuth[RoleL], 0.0f, gains[0].data());
        EncodeFirstOrderAmbisonic(kRoleAzimuth[RoleR], 0.0f, gains[1].data());
        return;
    }
    for (int32_t c = 0; c < channelCount; ++c) {
        // The role list may be shorter than the channel count; channels beyond its end count as
        // having no role.
        const int32_t role = static_cast<size_t>(c) < roles.size() ? roles[static_cast<size_t>(c)] : kRoleNone;
        if (role == RoleLFE || role > RoleRrs || role < RoleL) {
            gains[static_cast<size_t>(c)][0] = 1.0f;
            continue;
        }
        EncodeFirstOrderAmbisonic(RoleAzimuth(role), 0.0f, gains[static_cast<size_t>(c)].data());
    }
}

// Adds to `gains` without clearing or resizing, so the caller must size and zero it first and can
// then add both rings to the same vector.
void PanToSpeakerRing(float azimuth, const OutputLayout& layout, bool heightRing, float weight,
                      std::vector<float>& gains) {
    // Written as a negated comparison so that a NaN weight is dropped too, along with the height
    // ring's zero share at ear level.
    if (!(weight > 1e-6f)) return;
    int32_t upper = -1;
    int32_t lower = -1;
    float upperOffset = 0.0f;
    float lowerOffset = 0.0f;
    for (size_t c = 0; c < layout.roles.size() && c < gains.size(); ++c) {
        const int32_t role = layout.roles[c];
        if (!InRing(role, heightRing)) continue;
        // Signed turn from the direction to the speaker, positive to its left. The loop keeps the
        // nearest speaker on each side; one exactly on the direction counts as upper, and on ties
        // the first channel stays.
        const float d = WrapPi(RoleAzimuth(role) - azimuth);
        if (d >= 0.0f) {
            if (upper < 0 || d < upperOffset) {
                upper = static_cast<int32_t>(c);
                upperOffset = d;
            }
        } else if (lower < 0 || d > lowerOffset) {
            lower = static_cast<int32_t>(c);
            lowerOffset = d;
        }
    }
    if (upper < 0 && lower < 0) return;
    // Reached with more than one speaker too, when all offsets have the same sign: in stereo,
    // azimuth -60° sees the speakers at +90° and +30°, so the right one takes the whole weight.
    if (upper < 0 || lower < 0) {
        gains[static_cast<size_t>(upper >= 0 ? upper : lower)] += weight;
        return;
    }
    // The span runs counter-clockwise from the lower speaker to the upper one, so it is taken in 0..2π:
    // with two speakers only (stereo) a rear direction lies on the long arc between them.
    const float lowerAz = RoleAzimuth(layout.roles[static_cast<size_t>(lower)]);
    const float span = WrapPositive(RoleAzimuth(layout.roles[static_cast<size_t>(upper)]) - lowerAz);
    float t = 0.5f;
    // Position on the arc, 0 at the lower speaker and 1 at the upper. Stereo with azimuth 0 gives
    // 30° / 60° = 0.5, hence 0.7071 on each; straight behind, the left speaker is the lower one
    // and 180° - 30° over 300° is 0.5 again.
    if (std::fabs(span) > 1e-6f) t = std::clamp(WrapPositive(azimuth - lowerAz) / span, 0.0f, 1.0f);
    gains[static_cast<size_t>(lower)] += weight * std::cos(t * kHalfPi);
    gains[static_cast<size_t>(upper)] += weight * std::sin(t * kHalfPi);
}

void SpeakerGainsForDirection(float azimuth, float elevation, const OutputLayout& layout, std::vector<float>& gains) {
    gains.assign(layout.roles.size(), 0.0f);
    if (!HasHeightRing(layout)) {
        PanToSpeakerRing(azimuth, layout, false, 1.0f, gains);
        return;
    }
    // Directions below the horizon are panned at ear level. At 45° each ring gets a weight of
    // 0.7071, and the squares still sum to 1.
    const float el = std::clamp(elevation, 0.0f, kHalfPi);
    PanToSpeakerRing(azimuth, layout, false, std::cos(el), gains);
    PanToSpeakerRing(azimuth, layout, true, std::sin(el), gains);
}

void StereoSourceSpeakerGains(AudioEngine& engine, const RenderBlock& block, bool stereo, const OutputLayout& layout,
                              float amount, std::vector<float>& left, std::vector<float>& right) {
    const float a = amount;
    // `left` and `right` must not be these scratch vectors: the bases are read again after both
    // outputs have been filled.
    std::vector<float>& baseL = engine.gainScratch[2];
    std::vector<float>& baseR = engine.gainScratch[3];
    std::vector<float>& placedL = engine.gainScratch[4];
    std::vector<float>& placedR = engine.gainScratch[5];
    const size_t count = layout.roles.size();
    if (stereo) {
        SpeakerGainsForDirection(kRoleAzimuth[RoleL], 0.0f, layout, baseL);
        SpeakerGainsForDirection(kRoleAzimuth[RoleR], 0.0f, layout, baseR);
        // Positive azimuth is to the left, so adding the width moves the left channel outward and
        // subtracting it moves the right one the other way.
        SpeakerGainsForDirection(block.azimuth + block.width, block.elevation, layout, placedL);
        SpeakerGainsForDirection(block.azimuth - block.width, block.elevation, layout, placedR);
        left.assign(count, 0.0f);
        right.assign(count, 0.0f);
        for (size_t s = 0; s < count; ++s) {
            left[s] = a * placedL[s] + (1.0f - a) * baseL[s];
            right[s] = a * placedR[s] + (1.0f - a) * baseR[s];
        }
        // A linear blend loses power when the two positions use different speakers: halfway
        // between two single speakers the gains are 0.5 and 0.5, a power of 0.5 instead of 1. The
        // unplaced gains serve as the reference level.
        MatchRms(baseL, left);
        MatchRms(baseR, right);
        return;
    }
    SpeakerGainsForDirection(0.0f, 0.0f, layout, baseL);
    SpeakerGainsForDirection(block.azimuth, block.elevation, layout, placedL);
    left.assign(count, 0.0f);
    // A mono source has no right channel, so its gains stay zero.
    right.assign(count, 0.0f);
    for (size_t s = 0; s < count; ++s) left[s] = (1.0f - a) * baseL[s] + a * placedL[s];
    MatchRms(baseL, left);
}

void BuildRouteMask(ChannelRole role, const OutputLayout& layout, std::vector<float>& mask) {
    mask.assign(layout.roles.size(), 0.0f);
    const int32_t own = FirstChannelWithRole(layout, role);
    if (own >= 0) {
        mask[static_cast<size_t>(own)] = 1.0f;
        return;
    }
    if (role == RoleLFE) return;
    if (role == RoleC || role == RoleAmbisonic) {
        // Two gains of 0.7071 keep the power at 1; if the layout has just one of the two sides,
        // that side still gets 0.7071.
        for (int32_t side : {RoleL, RoleR}) {
            const int32_t c = FirstChannelWithRole(layout, side);
            if (c >= 0) mask[static_cast<size_t>(c)] = kInvSqrt2;
        }
        return;
    }
    // Fallback lists, first choice first; -1 ends a list.
    std::array<int32_t, 3> fallback = {RoleL, RoleR, -1};
    // Roles without a case keep the list L, R, so a missing L ends up on R. For RoleLtr in a
    // layout that has Ls but no Lrs, the search passes Lrs and stops at Ls.
    switch (role) {
    case RoleLs: fallback = {RoleL, -1, -1}; break;
    case RoleRs: fallback = {RoleR, -1, -1}; break;
    case RoleLrs: fallback = {RoleLs, RoleL, -1}; break;
    case RoleRrs: fallback = {RoleRs, RoleR, -1}; break;
    case RoleLtf: fallback = {RoleL, -1, -1}; break;
    case RoleRtf: fallback = {RoleR, -1, -1}; break;
    case RoleLtr: fallback = {RoleLrs, RoleLs, RoleL}; break;
    case RoleRtr: fallback = {RoleRrs, RoleRs, RoleR}; break;
    default: break;
    }
    for (int32_t candidate : fallback) {
        // Ends a shorter list; when no candidate is in the layout the mask stays all zero and the
        // channel is silent.
        if (candidate < 0) return;
        const int32_t c = FirstChannelWithRole(layout, candidate);
        if (c >= 0) {
            mask[static_cast<size_t>(c)] = kInvSqrt2;
            return;
        }
    }
}
