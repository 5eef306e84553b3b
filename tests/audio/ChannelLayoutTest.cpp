/*
 * Tests how the channels of a sound get speaker roles, what the output layouts contain, and how
 * FuMa ambisonics become AmbiX. Each detection case names a fixture: WriteFixture writes it to a
 * temporary directory, libsndfile opens it again, and DetectChannelLayout receives the handle, or
 * null when the case is about the channel count alone. The other tests call their functions
 * directly on values built by hand. The channel order fallback is shared state, so its test puts
 * it back to 0 at the end.
 */
#include "audio/ChannelLayout.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "library/ChannelInterpretation.h"
#include "tests/audio/SoundFixtures.h"

namespace {

using sound_fixtures::SoundSpec;
using sound_fixtures::WaveChannelMask;
using sound_fixtures::WriteSound;

constexpr int32_t N = kRoleNone;
constexpr double kPi = 3.14159265358979323846;

// The files DetectChannelLayout is asked about: what libsndfile reports as their channel map is what
// matters, so each is written the way such files come to us.
enum class Fixture {
    None,            // no file: the channel count alone (DetectChannelLayout without a handle)
    Mono,
    Stereo997,       // stereo 997 Hz at 0 dBFS
    Stereo96k,
    Wavex51Rear,     // WAVE_FORMAT_EXTENSIBLE, mask 0x3F (FL FR FC LFE BL BR): what our 5.1 export writes
    Wavex51Side,     // mask 0x60F (FL FR FC LFE SL SR)
    Wavex71,         // mask 0x63F (FL FR FC LFE BL BR SL SR)
    WavexQuad,       // mask 0x33 (FL FR BL BR)
    WavexNoRoles,    // mask 0x1C0 (FLC FRC BC): a map, but no channel we have a speaker for
    SixNoMap,        // plain WAVE, 6 channels, no map
    CafAmbisonicB,   // CAF with the "ambisonic B" layout (W, X, Y, Z)
};

// The name becomes part of both the file name and the test name, so each has to be unique and made
// of letters and digits only. The "?" is reached only by a value outside the enum.
const char* FixtureName(Fixture fixture) {
    switch (fixture) {
    case Fixture::None: return "none";
    case Fixture::Mono: return "mono";
    case Fixture::Stereo997: return "stereo997";
    case Fixture::Stereo96k: return "stereo96k";
    case Fixture::Wavex51Rear: return "wavex51rear";
    case Fixture::Wavex51Side: return "wavex51side";
    case Fixture::Wavex71: return "wavex71";
    case Fixture::WavexQuad: return "wavexquad";
    case Fixture::WavexNoRoles: return "wavexnoroles";
    case Fixture::SixNoMap: return "sixnomap";
    case Fixture::CafAmbisonicB: return "cafambib";
    }
    return "?";
}

// Writes the fixture; returns its path, its channel count and (for WAVEX) the mask it must carry.
struct Written {
    // Empty for Fixture::None and when writing failed; the test asserts on it before it opens the
    // file.
    std::string path;
    int channels = 0;
};

// Settings that a case does not touch keep the defaults of SoundSpec. expectedMask stays 0 for
// fixtures without a WAVE mask, which skips the mask check at the end.
Written WriteFixture(const TempDir& dir, Fixture fixture) {
    SoundSpec spec;
    // A few frames are enough, because detection is about the channel count and map, not about the
    // sound.
    spec.frames = 480;
    uint32_t expectedMask = 0;
    std::string name = std::string(FixtureName(fixture)) + ".wav";
    const auto sine = [](double hz, int rate) {
        // The inner function captures by value because it is called after the outer one has
        // returned. Channel 0 is a sine and the others are a cosine, all at full scale.
        return [hz, rate](int64_t n, int c) {
            const double phase = 2.0 * kPi * hz * static_cast<double>(n) / rate;
            return static_cast<float>(c == 0 ? std::sin(phase) : std::cos(phase));
        };
    };
    sound_fixtures::SampleFunction sample = sine(997.0, 48000);
    switch (fixture) {
    case Fixture::None:
        // Nothing is written; the test then passes a null handle and the count from the case.
        return {};
    case Fixture::Mono:
        sample = sine(440.0, 48000);
        break;
    case Fixture::Stereo997:
        spec.channels = 2;
        break;
    case Fixture::Stereo96k:
        spec.channels = 2;
        spec.rate = 96000;
        // The sine has to be built for the file's own rate; with 48000 here the tone would play at
        // 1994 Hz.
        sample = sine(997.0, 96000);
        break;
    case Fixture::Wavex51Rear:
        spec.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
        spec.channels = 6;
        // A WAVE mask records which speakers are present but not their order, so the map lists
        // them from the lowest bit up. Bits 0 to 5 make 0x3F.
        spec.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                           SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        expectedMask = 0x3F;
        break;
    case Fixture::Wavex51Side:
        spec.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
        spec.channels = 6;
        // Side speakers are bits 9 and 10 where back speakers are bits 4 and 5: 0x00F + 0x200 +
        // 0x400 = 0x60F.
        spec.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                           SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
        expectedMask = 0x60F;
        break;
    case Fixture::Wavex71:
        spec.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
        spec.channels = 8;
        // The back pair (bits 4 and 5) precedes the side pair (bits 9 and 10), so the detected
        // roles have Lrs and Rrs before Ls and Rs.
        spec.channelMap = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,      SF_CHANNEL_MAP_CENTER,
                           SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT,  SF_CHANNEL_MAP_REAR_RIGHT,
                           SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
        expectedMask = 0x63F;
        break;
    case Fixture::WavexQuad:
        spec.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
        spec.channels = 4;
        spec.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
                           SF_CHANNEL_MAP_REAR_RIGHT};
        // Bits 0 and 1 for the front pair and 4 and 5 for the back pair: 0x03 + 0x30.
        expectedMask = 0x33;
        break;
    case Fixture::WavexNoRoles:
        spec.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
        spec.channels = 3;
        spec.channelMap = {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
                           SF_CHANNEL_MAP_REAR_CENTER};
        // Bits 6, 7 and 8: 0x40 + 0x80 + 0x100.
        expectedMask = 0x1C0;
        break;
    case Fixture::SixNoMap:
        // Only the count is set. Without a map, the roles must come from the count and the
        // preferred order.
        spec.channels = 6;
        break;
    case Fixture::CafAmbisonicB:
        spec.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
        spec.channels = 4;
        spec.channelMap = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_X, SF_CHANNEL_MAP_AMBISONIC_B_Y,
                           SF_CHANNEL_MAP_AMBISONIC_B_Z};
        // Replaces the default name, which ends in .wav.
        name = "cafambib.caf";
        break;
    }
    const std::string path = dir / name;
    if (!WriteSound(path, spec, sample)) {
        return {};
    }
    // Checks the fixture itself: if libsndfile stored another mask, the failure shows up here and
    // is not taken for a detection error.
    if (expectedMask != 0) {
        EXPECT_EQ(WaveChannelMask(path), expectedMask) << "libsndfile wrote another WAVE channel mask";
    }
    return {path, spec.channels};
}

struct LayoutCase {
    Fixture fixture;
    int32_t channels;  // for Fixture::None; files use their own count
    // The preferred channel order for sounds without a usable map. For six channels, 0 and 2 give
    // L R C LFE Ls Rs, while 1 gives L C R Ls Rs LFE. Order 1 has no layout for 10 or 12 channels,
    // so those get no roles.
    int32_t fallback;
    // Also the index into kInterpretations when CaseName builds the test name.
    int32_t interpretation;
    // One entry per channel in file order, kRoleNone where a channel has no speaker; empty when
    // the count is zero or negative.
    std::vector<int32_t> roles;
    // Without a map, InterpretAuto takes 9 and 16 channels (3 * 3 and 4 * 4) for ambisonic, but
    // reads 4 as L R Ls Rs. InterpretAmbisonic forces it even for 2 or 6 channels, though mono
    // stays C.
    uint8_t ambisonic = 0;
    // 1 exactly in the rows whose channels have speaker roles.
    uint8_t knownLayout = 0;
    // 1 only when the map decided the result. It stays 0 when the map has no speaker of ours, when
    // the count settles it, or when a forced interpretation such as InterpretAmbisonic does.
    uint8_t fromChannelMap = 0;
    // 1 only for InterpretDiscrete, and not for mono, which remains C.
    uint8_t discrete = 0;
    // Describes the stored component order, so it is also 1 when ambisonic is forced on the B
    // format file, but 0 when that file is read as surround or discrete.
    uint8_t fuma = 0;
};

// GoogleTest finds this function by the type's namespace and prints the case with it in failure
// messages; otherwise it would show the raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << FixtureName(c.fixture) << " channels " << c.channels << " fallback " << c.fallback << " interpretation "
        << c.interpretation;
}

class DetectChannelLayoutTable : public testing::TestWithParam<LayoutCase> {};

TEST_P(DetectChannelLayoutTable, GivesTheRolesAndFlags) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    const Written written = WriteFixture(dir, c.fixture);
    SNDFILE* file = nullptr;
    int32_t channels = c.channels;
    if (c.fixture != Fixture::None) {
        // These assertions are fatal because the calls after them need a real path and an open
        // handle.
        ASSERT_FALSE(written.path.empty());
        SF_INFO info = {};
        file = sf_open(written.path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        channels = info.channels;
        // The count read back must match the one written, or the roles below would be compared for
        // a different sound.
        ASSERT_EQ(channels, written.channels);
    }
    ChannelLayoutInfo layout;
    layout.roles = {1, 2, 3};  // stale content from an earlier call must not survive
    layout.knownLayout = 1;
    ChannelLayoutInfo& returned = DetectChannelLayout(layout, file, channels, c.fallback, c.interpretation);
    // Closed before the checks, which need only the filled layout.
    if (file != nullptr) {
        sf_close(file);
    }
    EXPECT_EQ(&returned, &layout);
    EXPECT_EQ(layout.roles, c.roles);
    EXPECT_EQ(layout.ambisonic, c.ambisonic);
    EXPECT_EQ(layout.knownLayout, c.knownLayout);
    EXPECT_EQ(layout.fromChannelMap, c.fromChannelMap);
    EXPECT_EQ(layout.discrete, c.discrete);
    EXPECT_EQ(layout.fumaComponents, c.fuma);
    // The component order is meaningful only for FuMa material, so other rows leave it unchecked.
    if (c.fuma) {
        // The ambisonic B layout stores W, X, Y, Z: AmbiX W, Y, Z, X come from file channels 0, 2, 3, 1.
        EXPECT_EQ(layout.ambiXSource, (std::array<int32_t, 4>{0, 2, 3, 1}));
    }
}

// Short names that keep the table rows readable as layouts, typed int32_t like the role lists they
// fill.
constexpr int32_t L = RoleL, R = RoleR, C = RoleC, LFE = RoleLFE, Ls = RoleLs, Rs = RoleRs, Lrs = RoleLrs,
                  Rrs = RoleRrs, Ltf = RoleLtf, Rtf = RoleRtf, Ltr = RoleLtr, Rtr = RoleRtr;
constexpr int32_t Auto = InterpretAuto, Surround = InterpretSurround, Discrete = InterpretDiscrete,
                  Ambi = InterpretAmbisonic;

// The expected roles when no channel gets a speaker: the list still has one entry per channel and
// is not empty.
std::vector<int32_t> None(int count) {
    return std::vector<int32_t>(static_cast<size_t>(count), N);
}

// {fixture, channels, fallback, interpretation, roles, ambisonic, known, fromMap, discrete, fuma}
const LayoutCase kLayoutCases[] = {
    // One and two channels are decided by the count before any map or preference.
    {Fixture::Mono, 0, 0, Auto, {C}, 0, 1, 0, 0, 0},
    {Fixture::Mono, 0, 1, Discrete, {C}, 0, 1, 0, 0, 0},
    {Fixture::Mono, 0, 0, Ambi, {C}, 0, 1, 0, 0, 0},
    {Fixture::Stereo997, 0, 0, Auto, {L, R}, 0, 1, 0, 0, 0},
    {Fixture::Stereo997, 0, 1, Surround, {L, R}, 0, 1, 0, 0, 0},
    {Fixture::Stereo997, 0, 0, Discrete, None(2), 0, 0, 0, 1, 0},
    {Fixture::Stereo997, 0, 0, Ambi, None(2), 1, 0, 0, 0, 0},
    {Fixture::Stereo96k, 0, 2, Auto, {L, R}, 0, 1, 0, 0, 0},
    // The standard 5.1 mask: libsndfile calls its surrounds REAR; they are Ls/Rs, not Lrs/Rrs.
    {Fixture::Wavex51Rear, 0, 0, Auto, {L, R, C, LFE, Ls, Rs}, 0, 1, 1, 0, 0},
    {Fixture::Wavex51Rear, 0, 1, Auto, {L, R, C, LFE, Ls, Rs}, 0, 1, 1, 0, 0},
    {Fixture::Wavex51Rear, 0, 0, Surround, {L, R, C, LFE, Ls, Rs}, 0, 1, 1, 0, 0},
    {Fixture::Wavex51Rear, 0, 0, Discrete, None(6), 0, 0, 0, 1, 0},
    {Fixture::Wavex51Rear, 0, 0, Ambi, None(6), 1, 0, 0, 0, 0},
    {Fixture::Wavex51Side, 0, 0, Auto, {L, R, C, LFE, Ls, Rs}, 0, 1, 1, 0, 0},
    {Fixture::Wavex51Side, 0, 1, Auto, {L, R, C, LFE, Ls, Rs}, 0, 1, 1, 0, 0},
    // With side channels present the back pair keeps its rear roles.
    {Fixture::Wavex71, 0, 0, Auto, {L, R, C, LFE, Lrs, Rrs, Ls, Rs}, 0, 1, 1, 0, 0},
    {Fixture::Wavex71, 0, 1, Auto, {L, R, C, LFE, Lrs, Rrs, Ls, Rs}, 0, 1, 1, 0, 0},
    {Fixture::WavexQuad, 0, 0, Auto, {L, R, Ls, Rs}, 0, 1, 1, 0, 0},
    // A map of channels without a speaker of ours falls through to the order of the count.
    {Fixture::WavexNoRoles, 0, 0, Auto, {L, R, C}, 0, 1, 0, 0, 0},
    {Fixture::WavexNoRoles, 0, 1, Auto, {L, C, R}, 0, 1, 0, 0, 0},
    {Fixture::SixNoMap, 0, 0, Auto, {L, R, C, LFE, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::SixNoMap, 0, 1, Auto, {L, C, R, Ls, Rs, LFE}, 0, 1, 0, 0, 0},
    {Fixture::SixNoMap, 0, 2, Auto, {L, R, C, LFE, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::SixNoMap, 0, 1, Surround, {L, C, R, Ls, Rs, LFE}, 0, 1, 0, 0, 0},
    {Fixture::SixNoMap, 0, 0, Discrete, None(6), 0, 0, 0, 1, 0},
    {Fixture::SixNoMap, 0, 0, Ambi, None(6), 1, 0, 0, 0, 0},
    // The ambisonic B layout is ambisonic from the map, stored FuMa W, X, Y, Z.
    {Fixture::CafAmbisonicB, 0, 0, Auto, None(4), 1, 0, 1, 0, 1},
    {Fixture::CafAmbisonicB, 0, 1, Auto, None(4), 1, 0, 1, 0, 1},
    {Fixture::CafAmbisonicB, 0, 0, Ambi, None(4), 1, 0, 0, 0, 1},
    {Fixture::CafAmbisonicB, 0, 0, Surround, {L, R, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::CafAmbisonicB, 0, 0, Discrete, None(4), 0, 0, 0, 1, 0},
    // Without a file: the count, the preference and the interpretation.
    {Fixture::None, 0, 0, Auto, {}, 0, 0, 0, 0, 0},
    {Fixture::None, -3, 0, Auto, {}, 0, 0, 0, 0, 0},
    {Fixture::None, 1, 1, Surround, {C}, 0, 1, 0, 0, 0},
    {Fixture::None, 2, 1, Auto, {L, R}, 0, 1, 0, 0, 0},
    {Fixture::None, 3, 0, Auto, {L, R, C}, 0, 1, 0, 0, 0},
    {Fixture::None, 3, 1, Auto, {L, C, R}, 0, 1, 0, 0, 0},
    {Fixture::None, 3, 2, Auto, {L, R, C}, 0, 1, 0, 0, 0},
    {Fixture::None, 4, 0, Auto, {L, R, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::None, 4, 1, Auto, {L, R, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::None, 4, 0, Ambi, None(4), 1, 0, 0, 0, 0},
    {Fixture::None, 4, 0, Discrete, None(4), 0, 0, 0, 1, 0},
    {Fixture::None, 5, 0, Auto, {L, R, C, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::None, 5, 1, Auto, {L, C, R, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::None, 6, 0, Auto, {L, R, C, LFE, Ls, Rs}, 0, 1, 0, 0, 0},
    {Fixture::None, 6, 1, Auto, {L, C, R, Ls, Rs, LFE}, 0, 1, 0, 0, 0},
    {Fixture::None, 7, 0, Auto, None(7), 0, 0, 0, 0, 0},
    {Fixture::None, 8, 0, Auto, {L, R, C, LFE, Ls, Rs, Lrs, Rrs}, 0, 1, 0, 0, 0},
    {Fixture::None, 8, 1, Auto, {L, C, R, Ls, Rs, Lrs, Rrs, LFE}, 0, 1, 0, 0, 0},
    {Fixture::None, 9, 0, Auto, None(9), 1, 0, 0, 0, 0},
    {Fixture::None, 9, 0, Surround, None(9), 0, 0, 0, 0, 0},
    {Fixture::None, 10, 0, Auto, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf}, 0, 1, 0, 0, 0},
    {Fixture::None, 10, 1, Auto, None(10), 0, 0, 0, 0, 0},
    {Fixture::None, 12, 0, Auto, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 0, 1, 0, 0, 0},
    {Fixture::None, 12, 2, Surround, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 0, 1, 0, 0, 0},
    {Fixture::None, 12, 1, Auto, None(12), 0, 0, 0, 0, 0},
    {Fixture::None, 16, 0, Auto, None(16), 1, 0, 0, 0, 0},
    {Fixture::None, 16, 1, Ambi, None(16), 1, 0, 0, 0, 0},
    {Fixture::None, 16, 0, Surround, None(16), 0, 0, 0, 0, 0},
};

// GoogleTest needs unique names of letters, digits and underscores, so a minus sign is spelled
// out: -3 channels give "none_minus3ch_order0_auto". Files leave out the count, as the fixture
// already fixes it. Two rows that share fixture, count, order and interpretation would clash.
std::string CaseName(const testing::TestParamInfo<LayoutCase>& info) {
    // The order must follow the values of the Interpret constants, because the case's
    // interpretation is used as the index without a range check.
    static const char* const kInterpretations[] = {"auto", "surround", "discrete", "ambisonic"};
    const LayoutCase& c = info.param;
    std::string name = FixtureName(c.fixture);
    if (c.fixture == Fixture::None) {
        name += c.channels < 0 ? "_minus" + std::to_string(-c.channels) : std::to_string(c.channels);
        name += "ch";
    }
    return name + "_order" + std::to_string(c.fallback) + "_" + kInterpretations[c.interpretation];
}

INSTANTIATE_TEST_SUITE_P(Table, DetectChannelLayoutTable, testing::ValuesIn(kLayoutCases), CaseName);

TEST(OutputLayouts, HaveTheirMasksAndRoles) {
    struct Row {
        // 0 to 3 are the layouts; the rows for -1 and 4 show that an index outside them gives
        // stereo.
        int32_t index;
        const char* name;
        // 0 means that no WAVE mask describes the layout, as for 7.1.4 and AmbiX.
        uint32_t mask;
        std::vector<ChannelRole> roles;
        bool ambisonic;
        // Not the same as having a mask: AmbiX is extensible with mask 0, while 7.1.4 is not
        // extensible at all.
        bool extensible;
    };
    const Row rows[] = {
        {0, "Stereo", 0x3, {RoleL, RoleR}, false, true},
        {1, "5.1", 0x3F, {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}, false, true},
        {2, "7.1.4", 0, {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs, RoleLrs, RoleRrs, RoleLtf, RoleRtf,
                         RoleLtr, RoleRtr}, false, false},
        {3, "AmbiX", 0, {RoleAmbisonic, RoleAmbisonic, RoleAmbisonic, RoleAmbisonic}, true, true},
        {-1, "Stereo", 0x3, {RoleL, RoleR}, false, true},
        {4, "Stereo", 0x3, {RoleL, RoleR}, false, true},
    };
    for (const Row& row : rows) {
        const OutputLayout layout = GetOutputLayout(row.index);
        EXPECT_EQ(layout.name, row.name) << row.index;
        EXPECT_EQ(layout.channelMask, row.mask) << row.index;
        EXPECT_EQ(layout.roles, row.roles) << row.index;
        EXPECT_EQ(layout.ambisonic, row.ambisonic) << row.index;
        EXPECT_EQ(layout.extensible, row.extensible) << row.index;
    }
    // The 5.1 mask is one bit per channel, in WAVE order FL FR FC LFE BL BR: as many bits as roles.
    EXPECT_EQ(std::popcount(GetOutputLayout(1).channelMask), 6);
    // Stereo follows the same rule: 0x3 has two bits for its two roles.
    EXPECT_EQ(std::popcount(GetOutputLayout(0).channelMask), 2);
}

TEST(ChannelOrderFallback, IsClampedToItsRange) {
    // Each row is the value set and the value expected back: -5 rises to 0, while 3 and 1000 drop
    // to 2.
    const int32_t rows[][2] = {{0, 0}, {1, 1}, {2, 2}, {-5, 0}, {3, 2}, {1000, 2}};
    for (const auto& row : rows) {
        SetChannelOrderFallback(row[0]);
        EXPECT_EQ(GetChannelOrderFallback(), row[1]) << row[0];
    }
    // The setting outlives this test, so it is returned to 0 for whatever runs next in the
    // process.
    SetChannelOrderFallback(0);
}

TEST(ConvertToAmbiX, ReordersFumaComponentsAndRestoresW) {
    ChannelLayoutInfo layout;
    layout.ambisonic = 1;
    layout.fumaComponents = 1;
    // Indexed by AmbiX position, with the file channel as the value: position 1 (Y) takes file
    // channel 2, and position 3 (X) takes file channel 1.
    layout.ambiXSource = {0, 2, 3, 1};  // file W, X, Y, Z
    std::vector<std::vector<float>> channels = {{0.5f, -0.25f}, {0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}};
    ConvertToAmbiX(layout, channels);
    ASSERT_EQ(channels.size(), 4u);
    // FuMa stores W 3 dB lower than AmbiX does, so it is multiplied by the square root of 2: 0.5
    // becomes about 0.7071. The other three only change places. The comparison is exact, so the
    // conversion must arrive at the same floats.
    const float root2 = std::sqrt(2.0f);
    EXPECT_EQ(channels[0], (std::vector<float>{0.5f * root2, -0.25f * root2}));  // W
    EXPECT_EQ(channels[1], (std::vector<float>{0.3f, 0.4f}));                   // Y
    EXPECT_EQ(channels[2], (std::vector<float>{0.5f, 0.6f}));                   // Z
    EXPECT_EQ(channels[3], (std::vector<float>{0.1f, 0.2f}));                   // X
}

// The conversion works in place, so it must check flag, order and channel count before it moves
// anything. Each case below breaks one of these and expects the channels back untouched.
TEST(ConvertToAmbiX, LeavesOtherLayoutsAndBrokenOrdersAlone) {
    const std::vector<std::vector<float>> original = {{1.0f}, {2.0f}, {3.0f}, {4.0f}};
    ChannelLayoutInfo plain;
    // Ambisonic without fumaComponents is taken as it is, with no reordering and no gain on W.
    plain.ambisonic = 1;
    std::vector<std::vector<float>> channels = original;
    ConvertToAmbiX(plain, channels);
    EXPECT_EQ(channels, original);

    ChannelLayoutInfo repeated;
    repeated.fumaComponents = 1;
    // Source 1 appears twice and 2 not at all, so following this order would duplicate one channel
    // and lose another.
    repeated.ambiXSource = {0, 1, 1, 3};
    channels = original;
    ConvertToAmbiX(repeated, channels);
    EXPECT_EQ(channels, original);

    ChannelLayoutInfo fuma;
    fuma.fumaComponents = 1;
    fuma.ambiXSource = {0, 2, 3, 1};
    // The order itself is valid, but it names file channel 3, which does not exist when there are
    // only three channels.
    std::vector<std::vector<float>> three = {{1.0f}, {2.0f}, {3.0f}};
    ConvertToAmbiX(fuma, three);
    EXPECT_EQ(three, (std::vector<std::vector<float>>{{1.0f}, {2.0f}, {3.0f}}));
}

}  // namespace
