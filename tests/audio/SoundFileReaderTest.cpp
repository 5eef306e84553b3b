/*
 * Exercises the readers that fetch a stretch of a sound file as float channels, together with the
 * export loaders, file queries and handle functions around them. Fixtures are written so that a
 * sample follows from its frame and channel; a test reads a region and recomputes the expected
 * values from the frame where it should begin. Later tests turn to limits: sample rates, positions
 * far into a file, headers that claim too much, failed allocations and descriptors left open. The
 * interpretation map, the channel-order fallback and the allocation hook outlast the call that
 * sets them, so tests put them back.
 */
#include "audio/SoundFileReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/AudioEngine.h"
#include "library/ChannelInterpretation.h"
#include "model/LayerResult.h"
#include "tests/audio/AllocationHook.h"
#include "tests/audio/SoundFixtures.h"
#include "support/ProcessLimits.h"

namespace {

using sound_fixtures::SampleFunction;
using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;
using sound_fixtures::WriteSparseSound;

constexpr double kPi = 3.14159265358979323846;
using Channels = std::vector<std::vector<float>>;

// ---- the fixtures: every sample is a function of (frame, channel) -------------------------------------

float Stereo997(int64_t n, int c) {  // 997 Hz at 0 dBFS: sine on the left, cosine on the right
    // The phase is worked out in double from the frame number, not accumulated, so any frame can
    // be recomputed alone. The 48000 is fixed: the wave is 997 Hz only in a file written at that
    // rate.
    const double phase = 2.0 * kPi * 997.0 * static_cast<double>(n) / 48000.0;
    return static_cast<float>(c == 0 ? std::sin(phase) : std::cos(phase));
}

float Mono440(int64_t n, int) {
    return static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(n) / 48000.0));
}

// A level per channel plus a slow ramp, so a value tells both its channel and its frame.
float PerChannel(int64_t n, int c) {
    // The ramp stays below the 0.1 between channels (at most 996 × 0.0001 = 0.0996), so no two
    // channels' ranges meet. Frame 12000 of channel 2 gives 0.3 + 36 × 0.0001 = 0.3036. Values
    // repeat every 997 frames.
    return static_cast<float>(c + 1) * 0.1f + static_cast<float>(n % 997) * 1.0e-4f;
}

// A first-order plane wave from azimuth 60 degrees (left), elevation 20 degrees, in the ambisonic B
// layout's FuMa convention: W carries the source at -3 dB, X, Y, Z the direction cosines.
constexpr double kSourceAzimuth = 60.0 * kPi / 180.0;
constexpr double kSourceElevation = 20.0 * kPi / 180.0;
// The signal the wave carries before any channel weighting: half scale at 500 Hz, which is 96
// frames a period at 48 kHz. Both encodings below start from it, so they describe one and the same
// source.
double PlaneWaveSource(int64_t n) {
    return 0.5 * std::sin(2.0 * kPi * 500.0 * static_cast<double>(n) / 48000.0);
}
// Stored order is W, X, Y, Z. Compared with the AmbiX form below, W is smaller by the square root
// of 2 and the direction channels sit in other places, which is the conversion the reader has to
// make.
float FumaPlaneWave(int64_t n, int c) {
    const double s = PlaneWaveSource(n);
    switch (c) {
    case 0: return static_cast<float>(s / std::sqrt(2.0));                                            // W
    case 1: return static_cast<float>(s * std::cos(kSourceAzimuth) * std::cos(kSourceElevation));      // X
    case 2: return static_cast<float>(s * std::sin(kSourceAzimuth) * std::cos(kSourceElevation));      // Y
    default: return static_cast<float>(s * std::sin(kSourceElevation));                               // Z
    }
}
// The same wave as AmbiX (SN3D) encodes it: W = 1, Y = sin az cos el, Z = sin el, X = cos az cos el.
double AmbiXPlaneWave(int64_t n, int c) {
    // Kept in double so that a comparison shows the reader's rounding and not the expectation's.
    // The order is W, Y, Z, X, so stored channel 1 (X) is expected as channel 3.
    const double s = PlaneWaveSource(n);
    switch (c) {
    case 0: return s;
    case 1: return s * std::sin(kSourceAzimuth) * std::cos(kSourceElevation);
    case 2: return s * std::sin(kSourceElevation);
    default: return s * std::cos(kSourceAzimuth) * std::cos(kSourceElevation);
    }
}

float Sine1k96(int64_t n, int c) {
    return static_cast<float>((c + 1) * 0.2 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(n) / 96000.0));
}

const std::vector<int> kMap51Rear = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                                     SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
// The map alone marks a four-channel file as ambisonic B; the quad fixture has as many channels
// and no map, and reads as speakers.
const std::vector<int> kMapAmbisonicB = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_X,
                                         SF_CHANNEL_MAP_AMBISONIC_B_Y, SF_CHANNEL_MAP_AMBISONIC_B_Z};

// Returns an empty path when the fixture cannot be written, so a caller that does not check it
// sees its read fail instead of testing a half-made file.
std::string Write(const TempDir& dir, const std::string& name, SoundSpec spec, const SampleFunction& sample) {
    const std::string path = dir / name;
    return WriteSound(path, spec, sample) ? path : std::string();
}

// The default format stores 32-bit floats, so the fixture's samples come back bit for bit and
// tests can use EXPECT_EQ. Exact comparisons on 16-bit PCM need sample functions whose values are
// whole multiples of 1/32768.
SoundSpec Spec(int channels, int64_t frames, int rate = 48000, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
               std::vector<int> map = {}) {
    SoundSpec spec;
    spec.channels = channels;
    spec.frames = frames;
    spec.rate = rate;
    spec.format = format;
    spec.channelMap = std::move(map);
    return spec;
}

std::string WriteStereo997(const TempDir& dir) { return Write(dir, "stereo997.wav", Spec(2, 96000), Stereo997); }
std::string WriteMono440(const TempDir& dir) { return Write(dir, "mono440.wav", Spec(1, 96000), Mono440); }
std::string Write51(const TempDir& dir) {
    return Write(dir, "surround51.wav", Spec(6, 48000, 48000, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, kMap51Rear),
                 PerChannel);
}
// Same samples as the 5.1 file but no channel map, which leaves the roles to the channel-order
// fallback.
std::string WriteSixNoMap(const TempDir& dir) { return Write(dir, "six.wav", Spec(6, 48000), PerChannel); }
std::string WriteAmbisonicB(const TempDir& dir) {
    return Write(dir, "ambib.caf", Spec(4, 48000, 48000, SF_FORMAT_CAF | SF_FORMAT_FLOAT, kMapAmbisonicB),
                 FumaPlaneWave);
}
std::string WriteQuad(const TempDir& dir) { return Write(dir, "quad.wav", Spec(4, 48000), PerChannel); }
// Three channels over 1 s at 96 kHz: reading at 48 kHz gives a step of exactly two file frames per
// output frame.
std::string Write96k(const TempDir& dir) { return Write(dir, "hi96k.wav", Spec(3, 96000, 96000), Sine1k96); }

// Sets the interpretation of one path as the library would.
void Interpret(const std::string& path, int32_t interpretation) {
    // Builds a library of one file and rebuilds the whole map from it, so a second call replaces
    // what the first one set. The map outlives the call, and the test has to clear it.
    std::vector<LibraryIndex> libraries(1);
    libraries[0].files.emplace_back();
    libraries[0].files[0].path = path;
    libraries[0].files[0].interpretOverride = interpretation;
    RebuildInterpretationMap(libraries);
}

// The interpretation map is kept outside the tests and looked up by path, so tests that set an
// entry use this fixture and get a fresh temporary folder with it.
class InterpretationReset : public testing::Test {
protected:
    // Rebuilding from no libraries drops the entries a test made; it runs even when an ASSERT
    // ended the test early.
    void TearDown() override { RebuildInterpretationMap({}); }
    TempDir dir;
};

// ---- ReadSourceRegion -----------------------------------------------------------------------------------

using ReadSourceRegionTest = InterpretationReset;

TEST_F(ReadSourceRegionTest, StandardFiveOneMaskReadsWithSurroundRoles) {
    const std::string path = Write51(dir);
    // Checks the fixture first: with another mask in the file, the roles expected below would say
    // nothing about the reader.
    ASSERT_EQ(sound_fixtures::WaveChannelMask(path), 0x3Fu);
    Channels channels;
    std::vector<int32_t> roles;
    uint8_t ambisonic = 7;
    ASSERT_TRUE(ReadSourceRegion(path, 0.25f, 0.1f, 48000, channels, roles, &ambisonic));
    EXPECT_EQ(ambisonic, 0);
    EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}));
    ASSERT_EQ(channels.size(), 6u);
    for (int c = 0; c < 6; ++c) {
        ASSERT_EQ(channels[static_cast<size_t>(c)].size(), 4800u) << c;  // 0.1 s at 48 kHz
        // The read starts at frame 0.25 × 48000 = 12000. Checking every 479th of the 4800 frames
        // covers the region from its first frame to frame 4790.
        for (int64_t k = 0; k < 4800; k += 479) {
            EXPECT_EQ(channels[static_cast<size_t>(c)][static_cast<size_t>(k)], PerChannel(12000 + k, c)) << c << " " << k;
        }
    }
}

TEST_F(ReadSourceRegionTest, AmbisonicBLayoutArrivesAsAmbiX) {
    const std::string path = WriteAmbisonicB(dir);
    // Left on automatic, the channel map in the file decides; the explicit setting has to give the
    // same conversion.
    for (const int32_t interpretation : {InterpretAuto, InterpretAmbisonic}) {
        Interpret(path, interpretation);
        Channels channels;
        // Filled beforehand to show that an ambisonic read empties the roles instead of leaving
        // old ones behind.
        std::vector<int32_t> roles = {1, 2};
        uint8_t ambisonic = 0;
        ASSERT_TRUE(ReadSourceRegion(path, 0.5f, 0.05f, 48000, channels, roles, &ambisonic)) << interpretation;
        EXPECT_EQ(ambisonic, 1);
        EXPECT_TRUE(roles.empty());
        ASSERT_EQ(channels.size(), 4u);
        for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(channels[static_cast<size_t>(c)].size(), 2400u);
            for (int64_t k = 0; k < 2400; k += 97) {
                // A tolerance is needed since the reader's conversion rounds in single precision.
                // Output 0 is file frame 0.5 × 48000 = 24000.
                EXPECT_NEAR(channels[static_cast<size_t>(c)][static_cast<size_t>(k)], AmbiXPlaneWave(24000 + k, c), 2e-7)
                    << "interpretation " << interpretation << " channel " << c << " frame " << k;
            }
        }
    }
}

TEST_F(ReadSourceRegionTest, AmbisonicBReadAsSurroundKeepsTheStoredChannels) {
    const std::string path = WriteAmbisonicB(dir);
    // The override beats the file's own map: the four channels get speaker roles and keep their
    // stored order and level, so W is not scaled up.
    Interpret(path, InterpretSurround);
    Channels channels;
    std::vector<int32_t> roles;
    uint8_t ambisonic = 0;
    ASSERT_TRUE(ReadSourceRegion(path, 0.0f, 0.01f, 48000, channels, roles, &ambisonic));
    EXPECT_EQ(ambisonic, 0);
    EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleR, RoleLs, RoleRs}));
    ASSERT_EQ(channels.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(channels[static_cast<size_t>(c)][100], FumaPlaneWave(100, c)) << c;
    }
}

TEST_F(ReadSourceRegionTest, QuadReadAsAmbisonicIsTakenAsAmbiXAsStored) {
    const std::string path = WriteQuad(dir);
    Channels channels;
    std::vector<int32_t> roles;
    uint8_t ambisonic = 0;
    // Four channels without a map read as speakers by default, which gives the override below
    // something to change.
    ASSERT_TRUE(ReadSourceRegion(path, 0.0f, 0.01f, 48000, channels, roles, &ambisonic));
    EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleR, RoleLs, RoleRs}));
    EXPECT_EQ(ambisonic, 0);

    Interpret(path, InterpretAmbisonic);
    // The roles still hold four entries from the read before, so this also shows that they are
    // cleared.
    ASSERT_TRUE(ReadSourceRegion(path, 0.0f, 0.01f, 48000, channels, roles, &ambisonic));
    EXPECT_EQ(ambisonic, 1);
    EXPECT_TRUE(roles.empty());
    ASSERT_EQ(channels.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        // Without the ambisonic B map nothing says the samples are in FuMa form, so they pass
        // through unscaled and in stored order.
        EXPECT_EQ(channels[static_cast<size_t>(c)][200], PerChannel(200, c)) << c;
    }
    // Without a flag to report it, an ambisonic file is refused.
    EXPECT_FALSE(ReadSourceRegion(path, 0.0f, 0.01f, 48000, channels, roles, nullptr));
}

// One file that must be refused: its channel count, how the library says to read it, and whether
// the caller passes a place for the ambisonic flag.
struct RefusalCase {
    const char* name;
    int channels;
    int32_t interpretation;
    bool withFlag;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReadSourceRegionRefuses : public testing::TestWithParam<RefusalCase> {};

// A refusal leaves the caller's channels and roles as they were, which their marker contents make
// visible. The ambisonic flag is still written when there is one, going from 5 to 0.
TEST_P(ReadSourceRegionRefuses, FilesItCannotPlace) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    const std::string path = Write(dir, "refused.wav", Spec(c.channels, 4800), PerChannel);
    ASSERT_FALSE(path.empty());
    Interpret(path, c.interpretation);
    Channels channels = {{42.0f}};
    std::vector<int32_t> roles = {9};
    uint8_t ambisonic = 5;
    EXPECT_FALSE(ReadSourceRegion(path, 0.0f, 0.05f, 48000, channels, roles, c.withFlag ? &ambisonic : nullptr));
    EXPECT_EQ(channels, (Channels{{42.0f}}));
    EXPECT_EQ(roles, (std::vector<int32_t>{9}));
    if (c.withFlag) {
        EXPECT_EQ(ambisonic, 0);
    }
    // The class has no TearDown that clears the map, so the entry is dropped here.
    RebuildInterpretationMap({});
}

// Counts of 1, 2, 7, 9 and 16 have no place in this reader. Six channels fail once read as
// discrete or ambisonic, although a plain six-channel file is taken. The last row fails for the
// missing flag alone, as the same quad is accepted when a flag is passed.
INSTANTIATE_TEST_SUITE_P(Table, ReadSourceRegionRefuses,
                         testing::Values(RefusalCase{"mono", 1, InterpretAuto, true},
                                         RefusalCase{"stereo", 2, InterpretAuto, true},
                                         RefusalCase{"sevenChannels", 7, InterpretAuto, true},
                                         RefusalCase{"nineChannelAmbisonic", 9, InterpretAuto, true},
                                         RefusalCase{"sixteenChannels", 16, InterpretSurround, true},
                                         RefusalCase{"discreteSix", 6, InterpretDiscrete, true},
                                         RefusalCase{"ambisonicSixWithFlag", 6, InterpretAmbisonic, true},
                                         RefusalCase{"ambisonicQuadNoFlag", 4, InterpretAmbisonic, false}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ReadSourceRegionTest, RefusesWhatIsNotARegularSoundFile) {
    const std::string fifo = dir / "pipe.wav";
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a reader
    // that opened it plainly would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir / "folder.wav";
    std::filesystem::create_directory(folder);
    const std::string text = dir / "text.wav";
    { std::FILE* file = std::fopen(text.c_str(), "w"); std::fputs("not a sound file", file); std::fclose(file); }
    const std::string empty = Write(dir, "empty.wav", Spec(6, 0), PerChannel);
    for (const std::string& path : {fifo, folder, text, empty, dir / "missing.wav", std::string()}) {
        Channels channels;
        std::vector<int32_t> roles;
        uint8_t ambisonic = 0;
        EXPECT_FALSE(ReadSourceRegion(path, 0.0f, 0.1f, 48000, channels, roles, &ambisonic)) << path;
        std::vector<float> mono;
        int32_t preRoll = -1;
        EXPECT_FALSE(ReadSourceRegionMono(path, 0.0f, 0.1f, 0.0f, 0.0f, 48000, mono, preRoll)) << path;
        SF_INFO info;
        SNDFILE* file = OpenSoundFile(path, info);
        // A valid file without frames opens; the readers refuse it for having nothing to read.
        EXPECT_EQ(file != nullptr, path == empty) << path;
        CloseSoundFile(file);
    }
}

TEST_F(ReadSourceRegionTest, StartAtOrPastTheEndFailsInsteadOfRewinding) {
    const std::string path = WriteSixNoMap(dir);  // 48000 frames
    // The file is exactly 1 s long, so 1.0 s names frame 48000, the first one past its end; 1.0001
    // s is about 5 frames further on.
    for (const float start : {1.0f, 1.0001f, 1.5f, 600.0f}) {
        Channels channels = {{-1.0f}};
        std::vector<int32_t> roles = {7};
        EXPECT_FALSE(ReadSourceRegion(path, start, 0.1f, 48000, channels, roles, nullptr)) << start;
        EXPECT_EQ(channels, (Channels{{-1.0f}})) << start;
        EXPECT_EQ(roles, (std::vector<int32_t>{7})) << start;
    }
    // The last frame is still inside.
    Channels channels;
    std::vector<int32_t> roles;
    ASSERT_TRUE(ReadSourceRegion(path, 47999.0f / 48000.0f, 0.1f, 48000, channels, roles, nullptr));
    // 4800 frames were asked for and one is left, so the read is shortened and still succeeds.
    ASSERT_EQ(channels[0].size(), 1u);
    EXPECT_EQ(channels[2][0], PerChannel(47999, 2));
    // A start before the file's beginning reads from frame 0 for the requested duration.
    ASSERT_TRUE(ReadSourceRegion(path, -0.5f, 0.1f, 48000, channels, roles, nullptr));
    // The half second before the file is not taken off the duration: all 4800 frames arrive, from
    // 0 to 4799.
    ASSERT_EQ(channels[0].size(), 4800u);
    EXPECT_EQ(channels[3][0], PerChannel(0, 3));
    EXPECT_EQ(channels[3][4799], PerChannel(4799, 3));
}

TEST_F(ReadSourceRegionTest, CapsARegionAtSixHundredSeconds) {
    // At 1 kHz the cap is trunc(1000 × 600) = 600000 frames; the rule scales with the rate, and a low rate
    // keeps the 700-second file small.
    const auto sample = [](int64_t n, int c) { return static_cast<float>((n % 32000) - 16000 + c) / 32768.0f; };
    // Values are whole multiples of 1/32768, which 16-bit PCM holds exactly, so the comparisons
    // can ask for equality.
    const std::string path =
        Write(dir, "long.wav", Spec(3, 700000, 1000, SF_FORMAT_WAV | SF_FORMAT_PCM_16), sample);
    struct Row {
        float start, duration;
        int64_t first, frames;
    };
    const Row rows[] = {
        {0.0f, 700.0f, 0, 600000},          // capped
        {50.0f, 700.0f, 50000, 600000},     // capped, 650 s are left
        {650.0f, 700.0f, 650000, 50000},    // the rest of the file
        {100.0f, 10.0f, 100000, 10000},     // the duration
    };
    // Second row: the read starts at frame 50000 with 650000 left, is cut to 600000 and so ends
    // with frame 649999.
    for (const Row& row : rows) {
        Channels channels;
        std::vector<int32_t> roles;
        ASSERT_TRUE(ReadSourceRegion(path, row.start, row.duration, 1000, channels, roles, nullptr)) << row.start;
        EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleR, RoleC}));
        ASSERT_EQ(channels.size(), 3u);
        for (int c = 0; c < 3; ++c) {
            const std::vector<float>& channel = channels[static_cast<size_t>(c)];
            ASSERT_EQ(static_cast<int64_t>(channel.size()), row.frames) << row.start;
            EXPECT_EQ(channel.front(), sample(row.first, c));
            EXPECT_EQ(channel.back(), sample(row.first + row.frames - 1, c));
            // A frame a third of the way in catches a slip between the blocks of a long read that
            // matching ends could hide.
            EXPECT_EQ(channel[static_cast<size_t>(row.frames / 3)], sample(row.first + row.frames / 3, c));
        }
    }
}

TEST_F(ReadSourceRegionTest, ResamplesWithTheSincKernelToARoundedLength) {
    const std::string path = Write96k(dir);
    Channels channels;
    std::vector<int32_t> roles;
    // The region starts at file frame 0.25 × 96000 = 24000 and spans 48000 file frames.
    ASSERT_TRUE(ReadSourceRegion(path, 0.25f, 0.5f, 48000, channels, roles, nullptr));
    ASSERT_EQ(channels.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        const std::vector<float>& channel = channels[static_cast<size_t>(c)];
        ASSERT_EQ(channel.size(), 24000u);  // 48000 frames at 96 kHz halve
        double worst = 0.0;
        // 64 frames at either end are left out, where a sinc kernel reaches past the edge of the
        // region.
        for (size_t k = 64; k + 64 < channel.size(); ++k) {
            // Output frame k sits at input frame 24000 + 2k.
            const double expected = (c + 1) * 0.2 * std::sin(2.0 * kPi * 1000.0 * (24000.0 + 2.0 * k) / 96000.0);
            worst = std::max(worst, std::fabs(channel[k] - expected));
        }
        // The bound grows with the channel's level: 0.002 against a peak of 0.2 is 1 percent, and
        // the same holds for channels 1 and 2.
        EXPECT_LT(worst, 2e-3 * (c + 1)) << c;
    }
    // 1001 frames at 44.1 kHz are 1089.52 frames at 48 kHz: rounded here, truncated by the linear readers.
    const std::string odd = Write(dir, "odd.wav", Spec(3, 1001, 44100), PerChannel);
    ASSERT_TRUE(ReadSourceRegion(odd, 0.0f, 1.0f, 48000, channels, roles, nullptr));
    EXPECT_EQ(channels[0].size(), 1090u);
    std::vector<float> mono;
    int32_t preRoll = 0;
    ASSERT_TRUE(ReadSourceRegionMono(odd, 0.0f, 1.0f, 0.0f, 0.0f, 48000, mono, preRoll));
    EXPECT_EQ(mono.size(), 1089u);
}

// ---- the readers with handles -----------------------------------------------------------------------------

struct HandleCase {
    // All four are seconds; head and tail ask for extra sound before and after the region.
    float start, duration, head, tail;
    int64_t first;    // first file frame delivered
    int64_t frames;   // frames delivered
    int32_t preRoll;  // frames before the requested start
};

void PrintTo(const HandleCase& c, std::ostream* os) {
    *os << "start " << c.start << " duration " << c.duration << " head " << c.head << " tail " << c.tail;
}

class HandleReaders : public testing::TestWithParam<HandleCase> {};

// First row traced: a start of 1.0 s with a 0.1 s head begins at 0.9 s, frame 43200; 0.1 + 0.25 +
// 0.05 = 0.4 s are 19200 frames, 4800 of them pre-roll. Second row: a head of 0.1 s before 0.05 s
// stops at frame 0, so the pre-roll is 2400 and not 4800. The three readers must agree on all of
// it.
TEST_P(HandleReaders, TakeHandlesAndReportThePreRoll) {
    const HandleCase& c = GetParam();
    TempDir dir;
    const std::string path = WriteMono440(dir);  // 2 s at 48 kHz

    std::vector<float> mono;
    int32_t preRoll = -1;
    ASSERT_TRUE(ReadSourceRegionMono(path, c.start, c.duration, c.head, c.tail, 48000, mono, preRoll));
    EXPECT_EQ(preRoll, c.preRoll);
    ASSERT_EQ(static_cast<int64_t>(mono.size()), c.frames);
    for (int64_t k = 0; k < c.frames; k += 317) {
        EXPECT_EQ(mono[static_cast<size_t>(k)], Mono440(c.first + k, 0)) << k;
    }
    EXPECT_EQ(mono.back(), Mono440(c.first + c.frames - 1, 0));

    // right holds a sample beforehand, and a one-channel file must empty it and set the flag to 0.
    std::vector<float> left, right = {1.0f};
    uint8_t stereo = 9;
    preRoll = -1;
    ASSERT_TRUE(ReadSourceRegionStereo(path, c.start, c.duration, c.head, c.tail, 48000, left, right, preRoll, stereo));
    EXPECT_EQ(stereo, 0);
    EXPECT_TRUE(right.empty());
    // The average of one channel is that channel, so the stereo and mono readers have to deliver
    // the same bits.
    EXPECT_EQ(left, mono);
    EXPECT_EQ(preRoll, c.preRoll);

    Channels channels;
    int32_t count = 0;
    preRoll = -1;
    ASSERT_TRUE(ReadSourceRegionAllChannels(path, c.start, c.duration, c.head, c.tail, 48000, channels, preRoll, count));
    EXPECT_EQ(count, 1);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0], mono);
    EXPECT_EQ(preRoll, c.preRoll);
}

// The region runs from max(start - head, 0) to min(start + duration + tail, 2 s), in frames at 48 kHz.
INSTANTIATE_TEST_SUITE_P(Table, HandleReaders,
                         testing::Values(HandleCase{1.0f, 0.25f, 0.1f, 0.05f, 43200, 19200, 4800},
                                         HandleCase{0.05f, 0.1f, 0.1f, 0.0f, 0, 7200, 2400},    // head past 0
                                         HandleCase{1.9f, 0.5f, 0.0f, 0.2f, 91200, 4800, 0},    // tail past the end
                                         HandleCase{0.0f, 0.5f, 0.0f, 0.0f, 0, 24000, 0},
                                         HandleCase{0.7f, 0.3f, 0.2f, 0.1f, 24000, 28800, 9600}));

TEST(HandleReadersPastTheEnd, Fail) {
    TempDir dir;
    const std::string path = WriteStereo997(dir);  // 2 s
    for (const float start : {2.0f, 2.5f, 100.0f}) {
        std::vector<float> out = {3.0f}, left = {3.0f}, right;
        Channels channels;
        int32_t preRoll = -7, count = 0;
        uint8_t stereo = 0;
        EXPECT_FALSE(ReadSourceRegionMono(path, start, 0.1f, 0.0f, 0.5f, 48000, out, preRoll)) << start;
        EXPECT_FALSE(ReadSourceRegionStereo(path, start, 0.1f, 0.0f, 0.5f, 48000, left, right, preRoll, stereo));
        EXPECT_EQ(stereo, 1);  // reported from the opened file even though the region is empty
        EXPECT_FALSE(ReadSourceRegionAllChannels(path, start, 0.1f, 0.0f, 0.5f, 48000, channels, preRoll, count));
        EXPECT_EQ(count, 2);
        // These failed calls leave the pre-roll alone, unlike the stereo flag and the channel
        // count, which are filled in.
        EXPECT_EQ(preRoll, -7);
    }
    std::vector<float> out;
    int32_t preRoll = 0;
    EXPECT_FALSE(ReadSourceRegionMono(path, 0.5f, 0.0f, 0.0f, 0.0f, 48000, out, preRoll));  // nothing asked
    EXPECT_FALSE(ReadSourceRegionMono(path, 0.5f, 0.1f, 0.0f, 0.0f, 0, out, preRoll));     // no output rate
}

TEST(ReadSourceRegionStereo, KeepsTheFirstTwoChannels) {
    TempDir dir;
    struct Row {
        std::string path;
        int firstFrame;
        uint8_t stereo;
        std::function<float(int64_t, int)> sample;
    };
    const Row rows[] = {
        {WriteStereo997(dir), 24000, 1, Stereo997},
        {Write51(dir), 24000, 1, PerChannel},
        {WriteSixNoMap(dir), 24000, 1, PerChannel},
    };
    for (const Row& row : rows) {
        std::vector<float> left, right;
        int32_t preRoll = -1;
        uint8_t stereo = 0;
        ASSERT_TRUE(ReadSourceRegionStereo(row.path, 0.5f, 0.1f, 0.0f, 0.0f, 48000, left, right, preRoll, stereo));
        EXPECT_EQ(stereo, row.stereo);
        EXPECT_EQ(preRoll, 0);
        ASSERT_EQ(left.size(), 4800u);
        ASSERT_EQ(right.size(), 4800u);
        for (size_t k = 0; k < left.size(); k += 211) {
            // With no averaging and no resampling, the samples match exactly; channels from the
            // third on are dropped without being mixed in.
            EXPECT_EQ(left[k], row.sample(row.firstFrame + static_cast<int64_t>(k), 0)) << row.path << " " << k;
            EXPECT_EQ(right[k], row.sample(row.firstFrame + static_cast<int64_t>(k), 1)) << row.path << " " << k;
        }
    }
}

TEST(ReadSourceRegionMono, AveragesAllChannels) {
    TempDir dir;
    struct Row {
        std::string path;
        int channels;
        std::function<float(int64_t, int)> sample;
    };
    const Row rows[] = {
        {WriteStereo997(dir), 2, Stereo997},
        {Write51(dir), 6, PerChannel},
        {WriteAmbisonicB(dir), 4, FumaPlaneWave},
    };
    for (const Row& row : rows) {
        std::vector<float> out;
        int32_t preRoll = -1;
        ASSERT_TRUE(ReadSourceRegionMono(row.path, 0.25f, 0.01f, 0.0f, 0.0f, 48000, out, preRoll));
        ASSERT_EQ(out.size(), 480u);
        for (size_t k = 0; k < out.size(); k += 37) {
            double sum = 0.0;
            for (int c = 0; c < row.channels; ++c) {
                sum += row.sample(12000 + static_cast<int64_t>(k), c);
            }
            // Every channel has equal weight, the LFE and the ambisonic components included. The
            // sum here is kept in double, hence the tolerance.
            EXPECT_NEAR(out[k], sum / row.channels, 1e-6) << row.path << " " << k;
        }
    }
}

TEST(ReadSourceRegionAllChannels, DeliversEveryChannelAsStored) {
    TempDir dir;
    const std::string path = WriteAmbisonicB(dir);  // stays W, X, Y, Z: this reader knows no layouts
    // Starts with nine channels to show that the reader sets the number itself, down to four.
    Channels channels(9);
    int32_t preRoll = -1, count = 0;
    // The region opens 0.01 s early, at 0.09 s = frame 4320, and holds 480 + 960 = 1440 frames.
    ASSERT_TRUE(ReadSourceRegionAllChannels(path, 0.1f, 0.02f, 0.01f, 0.0f, 48000, channels, preRoll, count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(preRoll, 480);
    ASSERT_EQ(channels.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(channels[static_cast<size_t>(c)].size(), 1440u);
        EXPECT_EQ(channels[static_cast<size_t>(c)][0], FumaPlaneWave(4320, c));
        EXPECT_EQ(channels[static_cast<size_t>(c)][1439], FumaPlaneWave(4320 + 1439, c));
    }
}

TEST(ReadSourceRegionAllChannels, ReadsManyChannelsAcrossSeveralChunks) {
    TempDir dir;
    for (const int channelCount : {3, 16}) {
        const std::string path =
            Write(dir, "many" + std::to_string(channelCount) + ".wav", Spec(channelCount, 9000), PerChannel);
        Channels channels;
        int32_t preRoll = -1, count = 0;
        // 7000 frames of 16 channels are 112000 samples: far more than one read of the file at a time.
        ASSERT_TRUE(ReadSourceRegionAllChannels(path, 1000.0f / 48000.0f, 7000.0f / 48000.0f, 0.0f, 0.0f, 48000,
                                                channels, preRoll, count));
        EXPECT_EQ(count, channelCount);
        ASSERT_EQ(channels.size(), static_cast<size_t>(channelCount));
        for (int c = 0; c < channelCount; ++c) {
            const std::vector<float>& channel = channels[static_cast<size_t>(c)];
            ASSERT_EQ(channel.size(), 7000u);
            // Each frame is compared, since a slip at a block's edge may touch only one; the first
            // mismatch ends the loop so that a shifted channel gives one failure and not
            // thousands.
            for (size_t k = 0; k < channel.size(); ++k) {
                if (channel[k] != PerChannel(1000 + static_cast<int64_t>(k), c)) {
                    ADD_FAILURE() << channelCount << " channels: channel " << c << " frame " << k;
                    break;
                }
            }
        }
        std::vector<float> mono;
        ASSERT_TRUE(ReadSourceRegionMono(path, 1000.0f / 48000.0f, 7000.0f / 48000.0f, 0.0f, 0.0f, 48000, mono,
                                         preRoll));
        ASSERT_EQ(mono.size(), 7000u);
        for (size_t k = 0; k < mono.size(); k += 499) {
            double sum = 0.0;
            for (int c = 0; c < channelCount; ++c) {
                sum += PerChannel(1000 + static_cast<int64_t>(k), c);
            }
            EXPECT_NEAR(mono[k], sum / channelCount, 1e-6) << channelCount << " " << k;
        }
    }
}

// The readers keep no shared state: threads reading different regions of the same files at once each get
// their own frames.
TEST(RegionReaders, RunOnManyThreadsAtOnce) {
    TempDir dir;
    const std::string six = WriteSixNoMap(dir);
    const std::string stereo = WriteStereo997(dir);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                // No two threads or rounds share a start: rounds add at most 24 × 37 = 888, less
                // than the 1000 between threads.
                const int64_t first = 1000 * t + 37 * round;
                const float start = static_cast<float>(first) / 48000.0f;
                Channels channels;
                std::vector<int32_t> roles;
                // The channel count is tested before anything is indexed, and 479 is the last
                // frame of the 0.01 s read.
                if (!ReadSourceRegion(six, start, 0.01f, 48000, channels, roles, nullptr) || channels.size() != 6 ||
                    channels[4][0] != PerChannel(first, 4) || channels[5][479] != PerChannel(first + 479, 5)) {
                    wrong.fetch_add(1);
                }
                std::vector<float> left, right;
                int32_t preRoll = 0;
                uint8_t flag = 0;
                if (!ReadSourceRegionStereo(stereo, start, 0.01f, 0.0f, 0.0f, 48000, left, right, preRoll, flag) ||
                    left[0] != Stereo997(first, 0) || right[479] != Stereo997(first + 479, 1)) {
                    wrong.fetch_add(1);
                }
                if (GetAudioFileInfo(six).channels != 6) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // Destroying a thread that is still joinable ends the program, and the count is final only
    // after the last join.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(LinearReaders, ResampleLinearlyAndCountThePreRollAtTheOutputRate) {
    TempDir dir;
    const std::string path = Write96k(dir);
    // 96 kHz to 48 kHz: a step of exactly 2 input frames, so output i is input frame first + 2i.
    std::vector<float> mono;
    int32_t preRoll = -1;
    // Reading starts at 0.5 - 0.25 = 0.25 s, file frame 24000, and the 0.35 s come out as 16800
    // frames.
    ASSERT_TRUE(ReadSourceRegionMono(path, 0.5f, 0.1f, 0.25f, 0.0f, 48000, mono, preRoll));
    EXPECT_EQ(preRoll, 12000);  // 0.25 s at 48 kHz
    ASSERT_EQ(mono.size(), 16800u);  // 0.35 s
    std::vector<float> left, right;
    uint8_t stereo = 0;
    ASSERT_TRUE(ReadSourceRegionStereo(path, 0.5f, 0.1f, 0.25f, 0.0f, 48000, left, right, preRoll, stereo));
    Channels channels;
    int32_t count = 0;
    ASSERT_TRUE(ReadSourceRegionAllChannels(path, 0.5f, 0.1f, 0.25f, 0.0f, 48000, channels, preRoll, count));
    ASSERT_EQ(left.size(), 16800u);
    ASSERT_EQ(right.size(), 16800u);
    ASSERT_EQ(channels.size(), 3u);
    for (size_t i = 0; i < mono.size(); i += 101) {
        const int64_t n = 24000 + 2 * static_cast<int64_t>(i);
        EXPECT_NEAR(mono[i], (Sine1k96(n, 0) + Sine1k96(n, 1) + Sine1k96(n, 2)) / 3.0, 1e-6) << i;
        // Output frames fall exactly on file frames, so linear interpolation has nothing to blend
        // and single channels match exactly; only the average above needs a tolerance.
        EXPECT_EQ(left[i], Sine1k96(n, 0)) << i;
        EXPECT_EQ(right[i], Sine1k96(n, 1)) << i;
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(channels[static_cast<size_t>(c)][i], Sine1k96(n, c)) << i;
        }
    }
}

// ---- positions far into a file ------------------------------------------------------------------------------

// A marker pattern around the addressed frames: every value within reach of a mark differs from its
// neighbours, so a read that starts a frame early or late is seen. 16-bit, so values are k / 32768.
float Marker(int64_t n, int c) {
    // At most 4093 + 2 × 5000 = 14093 for three channels, so it fits 16 bits. The + 1 keeps values
    // off zero, which is what the unwritten part of a sparse file reads as, and a step of 5000 is
    // more than the 4093 values of one channel, so channels never overlap.
    return static_cast<float>((n % 4093) + 1 + c * 5000) / 32768.0f;
}

TEST(RegionReaders, PositionsBeyond349SecondsAreExactToTheFrame) {
    // Times that f32 holds exactly and whose frame rate × time is an integer above 2^24, where a product in
    // single precision can no longer name every frame.
    const double times[] = {400.0 + 1.0 / 128.0, 700.0 + 3.0 / 128.0, 1000.0 + 5.0 / 128.0, 1400.0 + 3.0 / 128.0};
    std::vector<int64_t> marks;
    // First time traced: 400 + 1/128 s is frame 19200375. Above 2^24 a float can hold only even
    // numbers, so a single-precision product cannot be this odd frame.
    for (const double time : times) {
        // The readers take the time as a float, so it has to survive that conversion; otherwise
        // the expected frame would be wrong from the outset.
        ASSERT_EQ(static_cast<double>(static_cast<float>(time)), time);
        const auto frame = static_cast<int64_t>(time * 48000.0);
        ASSERT_EQ(static_cast<double>(frame), time * 48000.0);
        // The fixture is only a test of the fault when single precision misses the frame.
        ASSERT_NE(static_cast<int64_t>(48000.0f * static_cast<float>(time)), frame) << time;
        marks.push_back(frame);
    }
    TempDir dir;
    const std::string path = dir / "long.wav";
    const int64_t totalFrames = 1401 * 48000;  // 3 channels, 16-bit: 400 MB, nearly all of it a hole
    // 400 is how far around each mark samples are written; the 375-frame head below has to stay
    // inside it.
    ASSERT_TRUE(WriteSparseSound(path, 48000, 3, totalFrames, marks, 400, Marker));

    const float head = 1.0f / 128.0f;  // 375 frames
    const float duration = 8.0f / 48000.0f;
    for (size_t t = 0; t < marks.size(); ++t) {
        const auto start = static_cast<float>(times[t]);
        const int64_t frame = marks[t];
        Channels channels;
        std::vector<int32_t> roles;
        ASSERT_TRUE(ReadSourceRegion(path, start, duration, 48000, channels, roles, nullptr)) << times[t];
        ASSERT_EQ(channels.size(), 3u);
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(channels[static_cast<size_t>(c)].size(), 8u);
            for (int64_t k = 0; k < 8; ++k) {
                EXPECT_EQ(channels[static_cast<size_t>(c)][static_cast<size_t>(k)], Marker(frame + k, c))
                    << times[t] << " channel " << c << " frame " << k;
            }
        }

        std::vector<float> mono;
        int32_t preRoll = -1;
        ASSERT_TRUE(ReadSourceRegionMono(path, start, duration, head, 0.0f, 48000, mono, preRoll));
        EXPECT_EQ(preRoll, 375);
        // 375 frames of head plus the 8 asked for, so index 375 is the requested start and index 0
        // lies 375 frames before the mark.
        ASSERT_EQ(mono.size(), 383u);
        EXPECT_NEAR(mono[375], (Marker(frame, 0) + Marker(frame, 1) + Marker(frame, 2)) / 3.0, 1e-6) << times[t];
        EXPECT_NEAR(mono[0], (Marker(frame - 375, 0) + Marker(frame - 375, 1) + Marker(frame - 375, 2)) / 3.0, 1e-6);

        std::vector<float> left, right;
        uint8_t stereo = 0;
        ASSERT_TRUE(ReadSourceRegionStereo(path, start, duration, 0.0f, 0.0f, 48000, left, right, preRoll, stereo));
        ASSERT_EQ(left.size(), 8u);
        EXPECT_EQ(left[0], Marker(frame, 0)) << times[t];
        EXPECT_EQ(right[0], Marker(frame, 1)) << times[t];

        int32_t count = 0;
        ASSERT_TRUE(ReadSourceRegionAllChannels(path, start, duration, head, 0.0f, 48000, channels, preRoll, count));
        EXPECT_EQ(preRoll, 375);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(channels[static_cast<size_t>(c)][375], Marker(frame, c)) << times[t];
        }
    }
}

// ---- export readers -----------------------------------------------------------------------------------------

TEST(LoadLayerSourceForExport, DeliversLayoutAndChannels) {
    TempDir dir;
    LayerResult layer;
    // The layer's offset of 0.5 s is file frame 24000, so output 0 is that frame and output 10 is
    // frame 24010.
    layer.sourceOffset = 0.5f;
    layer.sourceDuration = 0.01f;
    Channels channels;
    ChannelLayoutInfo layout;

    layer.filepath = Write51(dir);
    // The third argument picks the channel order for files without a map; this file has one, so
    // its roles come from the map.
    ASSERT_TRUE(LoadLayerSourceForExport(layer, 48000, 0, channels, layout));
    EXPECT_EQ(layout.roles, (std::vector<int32_t>{RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}));
    ASSERT_EQ(channels.size(), 6u);
    EXPECT_EQ(channels[5][0], PerChannel(24000, 5));

    layer.filepath = WriteAmbisonicB(dir);
    ASSERT_TRUE(LoadLayerSourceForExport(layer, 48000, 0, channels, layout));
    EXPECT_EQ(layout.ambisonic, 1);
    ASSERT_EQ(channels.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(channels[static_cast<size_t>(c)][10], AmbiXPlaneWave(24010, c), 2e-7) << c;
    }

    layer.filepath = WriteSixNoMap(dir);
    // The same six channels are labelled L C R Ls Rs LFE under order 1; with order 0 they would be
    // L R C LFE Ls Rs.
    ASSERT_TRUE(LoadLayerSourceForExport(layer, 48000, 1, channels, layout));
    EXPECT_EQ(layout.roles, (std::vector<int32_t>{RoleL, RoleC, RoleR, RoleLs, RoleRs, RoleLFE}));

    layer.filepath = Write(dir, "seven.wav", Spec(7, 4800), PerChannel);
    EXPECT_FALSE(LoadLayerSourceForExport(layer, 48000, 0, channels, layout));
    layer.filepath = dir / "missing.wav";
    EXPECT_FALSE(LoadLayerSourceForExport(layer, 48000, 0, channels, layout));
}

TEST(LoadLayerRegionForExport, AssemblesTheFillPlan) {
    TempDir dir;
    const auto ramp = [](int64_t n, int c) { return static_cast<float>(n % 10000) / 10000.0f + static_cast<float>(c); };
    LayerResult layer;
    layer.filepath = Write(dir, "ramp.wav", Spec(2, 48000), ramp);
    layer.duration = 0.01f;  // 480 frames
    // An entry is source start, length and crossfade. A piece begins its crossfade before the end
    // of the one before: the second at 200 - 40 = 160, ending at 310, the third at 310 - 30 = 280.
    RenderBlock block;
    block.segments.push_back({100, 200, 0});    // output 0..199
    block.segments.push_back({5000, 150, 40});  // output 160..309, the first 40 over the tail of the first
    block.segments.push_back({9000, 300, 30});  // output 280..579, cut at 480
    block.segmentCount = 3;
    Channels channels;
    ChannelLayoutInfo layout;
    ASSERT_TRUE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
    EXPECT_EQ(layout.roles, (std::vector<int32_t>{RoleL, RoleR}));
    ASSERT_EQ(channels.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& out = channels[static_cast<size_t>(c)];
        ASSERT_EQ(out.size(), 480u);
        EXPECT_EQ(out[0], ramp(100, c));
        EXPECT_EQ(out[159], ramp(259, c));
        // Equal power at the crossfade's start (all previous), middle (both at cos 45 degrees) and past it.
        EXPECT_EQ(out[160], ramp(260, c));
        // Output 180 is 20 frames into a 40-frame fade: source frame 5000 + 20 of the new piece
        // meets 100 + 180 of the old, each weighted by the square root of one half.
        EXPECT_NEAR(out[180], std::sqrt(0.5) * (ramp(5020, c) + ramp(280, c)), 1e-6);
        EXPECT_EQ(out[200], ramp(5040, c));
        EXPECT_EQ(out[279], ramp(5119, c));
        EXPECT_NEAR(out[295], std::sqrt(0.5) * (ramp(9015, c) + ramp(5135, c)), 1e-6);
        EXPECT_EQ(out[310], ramp(9030, c));
        EXPECT_EQ(out[479], ramp(9199, c));
    }

    // A first piece with a crossfade starts with source frame s + X; what the plan leaves is silence.
    block.segments = {{1000, 100, 20}};
    block.segmentCount = 1;
    ASSERT_TRUE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
    // The piece is placed 20 frames before output 0, so those frames are lost and the 80 left fill
    // outputs 0 to 79.
    EXPECT_EQ(channels[0][0], ramp(1020, 0));
    EXPECT_EQ(channels[1][79], ramp(1099, 1));
    EXPECT_EQ(channels[0][80], 0.0f);
    EXPECT_EQ(channels[1][479], 0.0f);

    // Plan positions count from the layer's source offset (0.05 s = 2400 frames), where the fill read.
    layer.sourceOffset = 0.05f;
    ASSERT_TRUE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
    // 2400 + 1000 + 20 = 3420: the offset is added to the plan's position, while the output places
    // stay as they were.
    EXPECT_EQ(channels[0][0], ramp(3420, 0));
    EXPECT_EQ(channels[1][79], ramp(3499, 1));
    layer.sourceOffset = 0.0f;

    layer.filepath = WriteAmbisonicB(dir);  // no speaker layout: refused
    EXPECT_FALSE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
    layer.filepath = Write(dir, "short.wav", Spec(1, 100), ramp);
    // A duration of 0 leaves no output frames to fill, and the call has to report failure instead
    // of an empty success.
    layer.duration = 0.0f;
    EXPECT_FALSE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
}

// ---- file queries -------------------------------------------------------------------------------------------

TEST(ReadFileChannelLayout, IgnoresThePerFileInterpretation) {
    TempDir dir;
    const std::string ambisonic = WriteAmbisonicB(dir);
    const std::string six = WriteSixNoMap(dir);
    std::vector<LibraryIndex> libraries(1);
    // Set for the whole library, so it reaches both files without an override on either.
    libraries[0].paletteInterpret = InterpretDiscrete;
    for (const std::string& path : {ambisonic, six}) {
        libraries[0].files.emplace_back();
        libraries[0].files.back().path = path;
    }
    RebuildInterpretationMap(libraries);
    // Makes sure the setting is in force; without it the checks below would pass without having
    // tested anything.
    ASSERT_EQ(GetFileChannelInterpretation(six), InterpretDiscrete);

    ChannelLayoutInfo layout;
    ReadFileChannelLayout(layout, ambisonic);
    EXPECT_EQ(layout.ambisonic, 1);
    EXPECT_EQ(layout.fromChannelMap, 1);
    EXPECT_EQ(layout.discrete, 0);

    // The preference decides for a file without a map. It stays set after the call, so it is put
    // back to 0 further down.
    SetChannelOrderFallback(1);
    ReadFileChannelLayout(layout, six);
    EXPECT_EQ(layout.roles, (std::vector<int32_t>{RoleL, RoleC, RoleR, RoleLs, RoleRs, RoleLFE}));
    SetChannelOrderFallback(0);
    ReadFileChannelLayout(layout, six);
    EXPECT_EQ(layout.roles, (std::vector<int32_t>{RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}));

    ReadFileChannelLayout(layout, dir / "missing.wav");  // counts as one channel
    EXPECT_EQ(layout.roles, (std::vector<int32_t>{RoleC}));
    EXPECT_EQ(layout.knownLayout, 1);
    RebuildInterpretationMap({});
}

TEST(ReadSourceRegion, FollowsTheChannelOrderPreference) {
    TempDir dir;
    const std::string six = WriteSixNoMap(dir);
    Channels channels;
    std::vector<int32_t> roles;
    SetChannelOrderFallback(1);
    ASSERT_TRUE(ReadSourceRegion(six, 0.0f, 0.01f, 48000, channels, roles, nullptr));
    EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleC, RoleR, RoleLs, RoleRs, RoleLFE}));
    // Puts the preference back for later tests and, on the same file, shows that the order is
    // looked up at each read and not remembered.
    SetChannelOrderFallback(0);
    ASSERT_TRUE(ReadSourceRegion(six, 0.0f, 0.01f, 48000, channels, roles, nullptr));
    EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}));
}

TEST(GetAudioFileInfo, RemembersEveryAnswerForTheRun) {
    TempDir dir;
    const std::string late = dir / "late.wav";
    // Asking before the file exists makes the failure the remembered answer for this path.
    AudioFileInfo info = GetAudioFileInfo(late);
    EXPECT_EQ(info.channels, 0);
    EXPECT_EQ(info.durationSeconds, 0.0f);
    ASSERT_TRUE(WriteSound(late, Spec(2, 4800), PerChannel));
    info = GetAudioFileInfo(late);
    EXPECT_EQ(info.channels, 0);  // not retried until the program restarts
    EXPECT_EQ(info.durationSeconds, 0.0f);

    const std::string stereo = WriteStereo997(dir);
    info = GetAudioFileInfo(stereo);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.durationSeconds, 2.0f);
    const std::string odd = Write(dir, "odd.wav", Spec(3, 1001, 44100), PerChannel);
    EXPECT_EQ(GetAudioFileInfo(odd).durationSeconds, static_cast<float>(1001.0 / 44100.0));
    // The new file has one channel and lasts 0.01 s, so any fresh look would change both values.
    ASSERT_TRUE(WriteSound(stereo, Spec(1, 480), PerChannel));  // replaced on disk: the cache still answers
    info = GetAudioFileInfo(stereo);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.durationSeconds, 2.0f);
}

TEST(BitsForSubtype, NamesTheSampleWidth) {
    // Compressed formats such as u-law and Vorbis, and a subtype of 0, count as 16 bits.
    const std::pair<int, int32_t> rows[] = {
        {SF_FORMAT_PCM_S8, 8}, {SF_FORMAT_PCM_U8, 8},  {SF_FORMAT_PCM_16, 16}, {SF_FORMAT_PCM_24, 24},
        {SF_FORMAT_PCM_32, 32}, {SF_FORMAT_FLOAT, 32}, {SF_FORMAT_DOUBLE, 64},  {SF_FORMAT_ULAW, 16},
        {SF_FORMAT_VORBIS, 16}, {0, 16},
    };
    for (const auto& [subtype, bits] : rows) {
        EXPECT_EQ(BitsForSubtype(static_cast<int16_t>(subtype)), bits) << subtype;
    }
    // The subtype is the low 16 bits of a format word.
    EXPECT_EQ(BitsForSubtype(static_cast<int16_t>((SF_FORMAT_WAV | SF_FORMAT_PCM_24) & SF_FORMAT_SUBMASK)), 24);
}

// Counts this process's entries in /proc/self/fd. The listing itself holds a descriptor open while
// it runs and is counted each time, so only the difference between two calls means anything.
int OpenDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(SoundFileReaders, CloseEveryFileTheyOpen) {
    TempDir dir;
    const std::string good = Write51(dir);
    const std::string text = dir / "text.wav";
    { std::FILE* file = std::fopen(text.c_str(), "w"); std::fputs("RIFF but no sound", file); std::fclose(file); }
    // One file that opens, one that starts like a WAV file and is not one, one that is missing and
    // a folder, so the readers leave by several different ways.
    const std::string paths[] = {good, text, dir / "missing.wav", dir.path()};
    const int before = OpenDescriptors();
    for (int round = 0; round < 20; ++round) {
        for (const std::string& path : paths) {
            // The good file lasts 1 s: 0.1 reads, and 5.0 fails after the file has been opened,
            // the path on which a handle is easily left open.
            for (const float start : {0.1f, 5.0f}) {
                Channels channels;
                std::vector<int32_t> roles;
                std::vector<float> a, b;
                int32_t preRoll = 0, count = 0;
                uint8_t flag = 0;
                ReadSourceRegion(path, start, 0.01f, 48000, channels, roles, &flag);
                ReadSourceRegionMono(path, start, 0.01f, 0.0f, 0.0f, 44100, a, preRoll);
                ReadSourceRegionStereo(path, start, 0.01f, 0.0f, 0.0f, 48000, a, b, preRoll, flag);
                ReadSourceRegionAllChannels(path, start, 0.01f, 0.0f, 0.0f, 48000, channels, preRoll, count);
                ChannelLayoutInfo layout;
                ReadFileChannelLayout(layout, path);
            }
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// OpenSoundFile reads through a buffer of its own: every format, seek and read size must give what
// libsndfile gives reading the file itself, across the buffer's edges, past the end and from a file cut
// off in its data.
TEST(OpenSoundFile, ReadsWhatLibsndfileReadsFromThePath) {
    TempDir dir;
    struct Format {
        const char* name;
        int format;
    };
    const Format formats[] = {
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"double.w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE},
    };
    constexpr int64_t kFrames = 70001;  // 547 KB of stereo floats: several of the reader's blocks
    const SampleFunction sample = [](int64_t n, int c) {
        return static_cast<float>(std::sin(0.01 * static_cast<double>(n) * (c + 1))) * 0.5f;
    };
    // (seek, frames to read) steps; a negative seek reads on from where the last read stopped.
    const std::pair<int64_t, int64_t> steps[] = {{0, 1},       {-1, 3},      {-1, 5000},  {60000, 20000}, {10, 17},
                                                 {-1, 40000},  {69990, 100}, {1, 70000},  {35000, 1},     {-1, 1}};
    for (const Format& format : formats) {
        const std::string whole = Write(dir, format.name, Spec(2, kFrames, 48000, format.format), sample);
        ASSERT_FALSE(whole.empty()) << format.name;
        const std::string cut = dir / (std::string("cut-") + format.name);
        std::filesystem::copy_file(whole, cut);
        // Dropping about a third of the bytes leaves a header that promises more than follows.
        std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 2 / 3 + 3);
        for (const std::string& path : {whole, cut}) {
            SF_INFO plainInfo = {};
            SNDFILE* plain = sf_open(path.c_str(), SFM_READ, &plainInfo);
            SF_INFO info = {};
            SNDFILE* file = OpenSoundFile(path, info);
            ASSERT_EQ(file != nullptr, plain != nullptr) << path;
            if (plain == nullptr) continue;  // a cut-off file libsndfile refuses is refused alike
            EXPECT_EQ(info.frames, plainInfo.frames) << path;
            EXPECT_EQ(info.channels, plainInfo.channels) << path;
            EXPECT_EQ(info.format, plainInfo.format) << path;
            // The step {60000, 20000} runs off the end of the whole file with 10001 frames left,
            // and the following seek to 10 comes back from there; {69990, 100} has 11 left.
            for (const auto& [seek, frames] : steps) {
                if (seek >= 0) {
                    ASSERT_EQ(sf_seek(file, seek, SEEK_SET), sf_seek(plain, seek, SEEK_SET)) << path << " at " << seek;
                }
                // Both buffers start at -9, so what a short read does to the rest of the buffer is
                // compared too, and not just the frames that were counted.
                std::vector<float> got(static_cast<size_t>(2 * frames), -9.0f);
                std::vector<float> want(got.size(), -9.0f);
                const sf_count_t gotFrames = sf_readf_float(file, got.data(), frames);
                const sf_count_t wantFrames = sf_readf_float(plain, want.data(), frames);
                ASSERT_EQ(gotFrames, wantFrames) << path << " at " << seek;
                ASSERT_EQ(got, want) << path << " at " << seek;
            }
            CloseSoundFile(file);
            sf_close(plain);
        }
    }
}

// ---- sample rates, memory and allocation failures -----------------------------------------------------------

const std::string kNoMemoryStatus = "Not enough memory to read the sound file";

// Spells out the full refusal text; whose tells a bad rate in the file from a bad rate in the
// request.
std::string RateStatus(const std::string& whose, int64_t rate) {
    return whose + " sample rate " + std::to_string(rate) + " Hz is outside the supported range (" +
           std::to_string(kMinSoundFileRate) + " to " + std::to_string(kMaxSoundFileRate) + " Hz)";
}

// Rounds to the nearest frame and caps at the 32-bit limit a plan entry can hold. 0.1 s at 48000
// Hz gives 4800; 700 s at 768000 Hz gives 537600000, still below the cap. A negative rate gives a
// negative count.
int32_t FramesOf(double seconds, int32_t rate) {
    return static_cast<int32_t>(
        std::min<long long>(std::llround(seconds * rate), std::numeric_limits<int32_t>::max()));
}

// One call of a reader for the region [start, start + duration) at `rate`; true when it succeeded. The
// fill-plan reader gets a layer of that duration made of one piece from the region's start.
struct ReaderCall {
    // Becomes part of a test's name, so it may hold letters, digits and underscores only.
    const char* name;
    std::function<bool(const std::string& path, float start, float duration, int32_t rate)> read;
};

void PrintTo(const ReaderCall& call, std::ostream* os) { *os << call.name; }

// Wraps the readers, whose signatures differ, in one call shape so that rate and memory tests can
// loop over them. The outputs are local to each call and thrown away: only success and the status
// matter. The static table is built at the first call and shared by loops and parameterized tests.
const std::vector<ReaderCall>& EveryReader() {
    static const std::vector<ReaderCall> calls = {
        {"ReadSourceRegion",
         [](const std::string& path, float start, float duration, int32_t rate) {
             Channels channels;
             std::vector<int32_t> roles;
             return ReadSourceRegion(path, start, duration, rate, channels, roles, nullptr);
         }},
        {"ReadSourceRegionMono",
         [](const std::string& path, float start, float duration, int32_t rate) {
             std::vector<float> mono;
             int32_t preRoll = 0;
             return ReadSourceRegionMono(path, start, duration, 0.0f, 0.0f, rate, mono, preRoll);
         }},
        {"ReadSourceRegionStereo",
         [](const std::string& path, float start, float duration, int32_t rate) {
             std::vector<float> left, right;
             int32_t preRoll = 0;
             uint8_t stereo = 0;
             return ReadSourceRegionStereo(path, start, duration, 0.0f, 0.0f, rate, left, right, preRoll, stereo);
         }},
        {"ReadSourceRegionAllChannels",
         [](const std::string& path, float start, float duration, int32_t rate) {
             Channels channels;
             int32_t preRoll = 0, count = 0;
             return ReadSourceRegionAllChannels(path, start, duration, 0.0f, 0.0f, rate, channels, preRoll, count);
         }},
        {"LoadLayerSourceForExport",
         [](const std::string& path, float start, float duration, int32_t rate) {
             LayerResult layer;
             layer.filepath = path;
             // The start goes into the layer's offset here, while the plan reader below gets it as
             // a plan position in output frames.
             layer.sourceOffset = start;
             layer.sourceDuration = duration;
             Channels channels;
             ChannelLayoutInfo layout;
             return LoadLayerSourceForExport(layer, rate, 0, channels, layout);
         }},
        {"LoadLayerRegionForExport",
         [](const std::string& path, float start, float duration, int32_t rate) {
             LayerResult layer;
             layer.filepath = path;
             layer.duration = duration;
             RenderBlock block;
             block.segments.push_back({FramesOf(start, rate), FramesOf(duration, rate), 0});
             block.segmentCount = 1;
             Channels channels;
             ChannelLayoutInfo layout;
             return LoadLayerRegionForExport(layer, block, rate, 0, channels, layout);
         }},
    };
    return calls;
}

TEST(SoundFileRates, FilesOutsideTheSupportedRangeAreRefusedWithAStatus) {
    TempDir dir;
    struct Row {
        int rate;
        bool supported;
    };
    // Both limits are themselves allowed, so each is tested together with its neighbour outside.
    const Row rows[] = {{1, false},    {999, false},    {1000, true},       {44100, true},
                        {768000, true}, {768001, false}, {4000000, false}};
    for (const Row& row : rows) {
        // 1024 frames of L R C: a file every reader takes, read whole.
        const std::string path = Write(dir, "rate" + std::to_string(row.rate) + ".wav",
                                       Spec(3, 1024, row.rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16), Marker);
        ASSERT_FALSE(path.empty());
        const float seconds = static_cast<float>(1024.0 / row.rate);
        for (const ReaderCall& call : EveryReader()) {
            EXPECT_EQ(call.read(path, 0.0f, seconds, 48000), row.supported) << call.name << " at " << row.rate;
            // The status after a success is empty, so an earlier refusal on this thread must not
            // linger: the rows at 999 Hz and 1000 Hz run one after the other.
            EXPECT_EQ(SoundFileReadStatus(), row.supported ? "" : RateStatus("Sound file", row.rate))
                << call.name << " at " << row.rate;
        }
    }
}

TEST(SoundFileRates, RequestsOutsideTheSupportedRangeAreRefusedWithAStatus) {
    TempDir dir;
    const std::string path = Write(dir, "three.wav", Spec(3, 4800), PerChannel);
    // The file is an ordinary 48 kHz one, so the requested rate alone decides.
    for (const int32_t rate : {-48000, 0, 999, 1000, 768000, 768001}) {
        const bool supported = rate >= 1000 && rate <= 768000;
        for (const ReaderCall& call : EveryReader()) {
            EXPECT_EQ(call.read(path, 0.0f, 0.1f, rate), supported) << call.name << " at " << rate;
            EXPECT_EQ(SoundFileReadStatus(), supported ? "" : RateStatus("Requested", rate))
                << call.name << " at " << rate;
        }
    }
    // The status belongs to the thread that read.
    std::vector<float> mono;
    int32_t preRoll = 0;
    ASSERT_FALSE(ReadSourceRegionMono(path, 0.0f, 0.1f, 0.0f, 0.0f, 1, mono, preRoll));
    std::string other = "unset";
    // A new thread has read nothing, so it has no status even while this one holds a refusal.
    std::thread([&other] { other = SoundFileReadStatus(); }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(SoundFileReadStatus(), RateStatus("Requested", 1));
}

// A read run in a child process, so that its memory is measured on its own and an address-space limit can be
// set for it alone.
struct ChildOutcome {
    // The struct crosses a pipe as raw bytes, so it may hold plain values only; a std::string
    // would carry a pointer into the child's memory. The defaults describe a child that never
    // wrote back.
    bool reported = false;  // the child finished the read and wrote back (it did not crash)
    bool threw = false;
    bool result = false;
    long peakGrowthKb = 0;  // growth of the child's peak resident set over the read
    int leakedDescriptors = 0;
    char status[160] = {};
};

// Forks, runs read in the child and returns what it measured. The child's memory, limits and
// crashes stay its own, so a crash comes back as a default outcome with reported false. A headroom
// of 0 sets no limit.
ChildOutcome RunInChild(const std::function<bool()>& read, long addressSpaceHeadroomMb = 0) {
    int pipeFds[2];
    ChildOutcome outcome;
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "no pipe";
        return outcome;
    }
    // Output still buffered at the fork would sit in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        ChildOutcome child;
        if (addressSpaceHeadroomMb > 0) {
            rlimit limit = {};
            // The limit counts from what is mapped already: for a headroom of 256, VmSize plus
            // 262144 KB, times 1024 to get bytes. A fixed limit could lie below what the test
            // program uses before the read starts.
            limit.rlim_cur = limit.rlim_max =
                static_cast<rlim_t>(StatusKilobytes("VmSize") + addressSpaceHeadroomMb * 1024) * 1024;
            setrlimit(RLIMIT_AS, &limit);
        }
        // Start the peak at the present resident set ("5" resets VmHWM).
        const int clear = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (clear >= 0) {
            const ssize_t written = write(clear, "5", 1);
            (void)written;
            close(clear);
        }
        const int descriptors = OpenDescriptors();
        const long before = StatusKilobytes("VmHWM");
        // A reader has to report failure by returning false; an exception is caught here so it can
        // be told apart from a crash.
        try {
            child.result = read();
        } catch (...) {
            child.threw = true;
        }
        // The high-water mark does not fall during the read, so memory that was taken and given
        // back still counts.
        child.peakGrowthKb = StatusKilobytes("VmHWM") - before;
        child.leakedDescriptors = OpenDescriptors() - descriptors;
        std::snprintf(child.status, sizeof child.status, "%s", SoundFileReadStatus().c_str());
        child.reported = true;
        // The struct is far smaller than a pipe's buffer, so the write does not wait for the
        // parent to read.
        const ssize_t written = write(pipeFds[1], &child, sizeof child);
        // _exit leaves without running exit handlers or flushing streams, which belong to the
        // parent's test run.
        _exit(written == static_cast<ssize_t>(sizeof child) ? 0 : 1);
    }
    // While the parent held the write end open, its own read would never see the end of the pipe
    // if the child died.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "no fork";
        return outcome;
    }
    ChildOutcome received;
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the parts are collected until the struct is
    // whole. A return of 0 means the child ended early, below 0 an error.
    while (got < sizeof received) {
        const ssize_t n = ::read(pipeFds[0], reinterpret_cast<char*>(&received) + got, sizeof received - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A partly received struct is not used; the untouched defaults then say that nothing was
    // reported.
    return got == sizeof received ? received : outcome;
}

// Room for ordinary working buffers, yet far below what the tests would take if a reader believed
// a header or converted a whole file.
constexpr long kMemoryBoundKb = 10 * 1024;

TEST(SoundFileReaderMemory, AOneHertzHeaderCostsNothingToRefuse) {
    TempDir dir;
    // 1024 stereo 16-bit frames under a header that says 1 Hz: a 4140-byte file that claims 17 minutes.
    const std::string path = Write(dir, "onehertz.wav", Spec(2, 1024, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16), Marker);
    // A 44-byte header plus 1024 frames of 4 bytes. Stretched to 48 kHz, the claimed 1024 s would
    // be 49152000 frames, nearly 200 MB for each channel.
    ASSERT_EQ(std::filesystem::file_size(path), 4140u);
    const std::string refused = RateStatus("Sound file", 1);
    struct Row {
        const char* name;
        std::function<bool()> read;
    };
    const Row rows[] = {
        {"a 1 s export layer from the whole file",
         [&path] {
             LayerResult layer;
             layer.filepath = path;
             layer.duration = 1.0f;
             RenderBlock block;
             block.segments.push_back({0, 48000, 0});
             block.segmentCount = 1;
             Channels channels;
             ChannelLayoutInfo layout;
             return LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout);
         }},
        {"the mono reader, whole file",
         [&path] {
             std::vector<float> mono;
             int32_t preRoll = 0;
             return ReadSourceRegionMono(path, 0.0f, 999999.0f, 0.0f, 0.0f, 48000, mono, preRoll);
         }},
        {"the all-channel reader, whole file",
         [&path] {
             Channels channels;
             int32_t preRoll = 0, count = 0;
             return ReadSourceRegionAllChannels(path, 0.0f, 999999.0f, 0.0f, 0.0f, 48000, channels, preRoll, count);
         }},
    };
    for (const Row& row : rows) {
        const ChildOutcome outcome = RunInChild(row.read);
        // Checked first and fatally: without a report the other fields are only defaults.
        ASSERT_TRUE(outcome.reported) << row.name;
        EXPECT_FALSE(outcome.threw) << row.name;
        EXPECT_LT(outcome.peakGrowthKb, kMemoryBoundKb) << row.name;
        EXPECT_FALSE(outcome.result) << row.name;
        EXPECT_EQ(outcome.status, refused) << row.name;
        EXPECT_EQ(outcome.leakedDescriptors, 0) << row.name;
    }
}

TEST(SoundFileReaderMemory, AnExportLayerReadsOnlyWhatItUses) {
    // 1000 s at 1 kHz (the lowest rate taken), stereo: whole at 48 kHz it would be 384 MB of samples. The
    // layer takes 1 s from two places of it, 200 s and 900 s in.
    TempDir dir;
    const std::string path = dir / "long1k.wav";
    ASSERT_TRUE(WriteSparseSound(path, 1000, 2, 1000000, {200000, 900000}, 1000, Marker));
    LayerResult layer;
    layer.filepath = path;
    layer.duration = 1.0f;
    RenderBlock block;
    // Plan positions count at the output rate, 48 per file frame. The second piece starts at 30000
    // - 2000 = 28000 and ends at 48000, filling the layer exactly.
    block.segments.push_back({200 * 48000, 30000, 0});
    block.segments.push_back({900 * 48000, 20000, 2000});
    block.segmentCount = 2;
    const ChildOutcome outcome = RunInChild([&] {
        Channels channels;
        ChannelLayoutInfo layout;
        return LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout);
    });
    ASSERT_TRUE(outcome.reported);
    EXPECT_FALSE(outcome.threw);
    EXPECT_TRUE(outcome.result) << outcome.status;
    EXPECT_LT(outcome.peakGrowthKb, kMemoryBoundKb);

    // What it delivers is what the region readers give for the same stretches (up to the last bit: they
    // count positions from their own start, the export from the file's).
    Channels channels;
    ChannelLayoutInfo layout;
    ASSERT_TRUE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
    Channels first, second;
    int32_t preRoll = 0, count = 0;
    ASSERT_TRUE(
        ReadSourceRegionAllChannels(path, 200.0f, 30000.0f / 48000.0f, 0.0f, 0.0f, 48000, first, preRoll, count));
    ASSERT_TRUE(
        ReadSourceRegionAllChannels(path, 900.0f, 20000.0f / 48000.0f, 0.0f, 0.0f, 48000, second, preRoll, count));
    ASSERT_EQ(channels.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& out = channels[static_cast<size_t>(c)];
        ASSERT_EQ(out.size(), 48000u);
        // Frames 28000 to 29999 are the crossfade and are left out; before them only the first
        // piece sounds, after them only the second, whose own frame number is 28000 less.
        for (size_t i = 0; i < 28000; i += 97) {
            EXPECT_NEAR(out[i], first[static_cast<size_t>(c)][i], 1e-5) << c << " " << i;
        }
        for (size_t i = 30000; i < 48000; i += 89) {
            EXPECT_NEAR(out[i], second[static_cast<size_t>(c)][i - 28000], 1e-5) << c << " " << i;
        }
        // Guards against comparing silence with silence, which would pass if both missed the
        // written parts of the sparse file.
        EXPECT_NE(out[100], 0.0f);
        EXPECT_NE(out[40000], 0.0f);
    }
}

TEST(SoundFileReaderMemory, AHeaderClaimingMoreFramesThanTheFileHoldsCostsNothing) {
    // A 3-channel FLAC file of 4800 frames whose header says 2^35 frames (8 days at 48 kHz).
    TempDir dir;
    const std::string path = Write(dir, "claims.flac", Spec(3, 4800, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16), Marker);
    ASSERT_TRUE(sound_fixtures::SetFlacTotalFrames(path, uint64_t{1} << 35));
    SF_INFO info;
    SNDFILE* file = OpenSoundFile(path, info);
    ASSERT_NE(file, nullptr);
    CloseSoundFile(file);
    // Confirms that the claim reaches the readers; had it been ignored on opening, the memory
    // checks below would prove nothing.
    ASSERT_EQ(info.frames, int64_t{1} << 35);

    struct Row {
        const char* name;
        std::function<bool(Channels&)> read;
    };
    const Row rows[] = {
        {"ReadSourceRegion for 600 s",
         [&path](Channels& channels) {
             std::vector<int32_t> roles;
             return ReadSourceRegion(path, 0.0f, 600.0f, 48000, channels, roles, nullptr);
         }},
        {"ReadSourceRegionAllChannels, whole file",
         [&path](Channels& channels) {
             int32_t preRoll = 0, count = 0;
             return ReadSourceRegionAllChannels(path, 0.0f, 999999.0f, 0.0f, 0.0f, 48000, channels, preRoll, count);
         }},
        {"ReadSourceRegionMono, whole file",
         [&path](Channels& channels) {
             // The average is kept as a single channel, and the check below takes a size of 1 as
             // the sign of the mono reader.
             channels.resize(1);
             int32_t preRoll = 0;
             return ReadSourceRegionMono(path, 0.0f, 999999.0f, 0.0f, 0.0f, 48000, channels[0], preRoll);
         }},
    };
    for (const Row& row : rows) {
        // The samples cannot come back through the pipe, so the read runs twice: in the child for
        // its memory, then here for its contents.
        const ChildOutcome outcome = RunInChild([&row] {
            Channels channels;
            return row.read(channels);
        });
        ASSERT_TRUE(outcome.reported) << row.name;
        EXPECT_FALSE(outcome.threw) << row.name;
        EXPECT_TRUE(outcome.result) << row.name << ": " << outcome.status;
        EXPECT_LT(outcome.peakGrowthKb, kMemoryBoundKb) << row.name;

        Channels channels;
        ASSERT_TRUE(row.read(channels)) << row.name;
        for (size_t c = 0; c < channels.size(); ++c) {
            // What counts is what could be decoded, not the 28800000 frames that 600 s at 48 kHz
            // would be.
            ASSERT_EQ(channels[c].size(), 4800u) << row.name;
            for (int64_t n = 0; n < 4800; n += 599) {
                const float expected = channels.size() == 1
                                           ? (Marker(n, 0) + Marker(n, 1) + Marker(n, 2)) / 3.0f
                                           : Marker(n, static_cast<int>(c));
                EXPECT_NEAR(channels[c][static_cast<size_t>(n)], expected, 1e-6) << row.name << " " << c << " " << n;
            }
        }
    }
}

// The fill plan walked frame by frame over the whole source read at once, as the export once did.
Channels WalkFillPlan(const Channels& source, const RenderBlock& block, int64_t length) {
    Channels out(source.size(), std::vector<float>(static_cast<size_t>(length), 0.0f));
    const auto sourceLength = static_cast<int64_t>(source[0].size());
    int64_t position = 0;
    // The count may exceed the entries, so the smaller of the two ends the loop.
    for (int32_t k = 0; k < std::min(block.segmentCount, static_cast<int32_t>(block.segments.size())); ++k) {
        const int64_t s = block.segments[static_cast<size_t>(k)][0];
        const int64_t l = block.segments[static_cast<size_t>(k)][1];
        const int64_t x = block.segments[static_cast<size_t>(k)][2];
        for (int64_t j = 0; j < l; ++j) {
            // position is where the previous piece ended, and the crossfade reaches x frames back
            // from it. The sums are 64-bit: a piece of 2147483647 frames after 2000 others would
            // overflow 32 bits.
            const int64_t target = position - x + j;
            if (target >= length) {
                break;  // the rest of the piece lands further on
            }
            // Frames before the output or outside the source are passed over one at a time, since
            // later ones of the same piece may still count; a piece starting at -500 begins to
            // sound at its frame 500.
            if (target < 0 || s + j < 0 || s + j >= sourceLength) {
                continue;
            }
            for (size_t c = 0; c < source.size(); ++c) {
                const float sample = source[c][static_cast<size_t>(s + j)];
                float& to = out[c][static_cast<size_t>(target)];
                if (j < x) {
                    // The angle runs from 0 towards a quarter turn, so the squares of the two
                    // weights add up to 1. The export is compared bit for bit, so a change to the
                    // order or precision of this arithmetic can break the match.
                    const float angle = (static_cast<float>(j) / static_cast<float>(x)) * 1.5707964f;
                    to = std::sin(angle) * sample + std::cos(angle) * to;
                } else {
                    to = sample;
                }
            }
        }
        // Goes backwards when the crossfade is longer than the piece: after 3000 frames, a piece
        // of 200 with a crossfade of 700 covers 2300 to 2499 and leaves position at 2500.
        position += l - x;
    }
    return out;
}

struct PlanCase {
    const char* name;
    std::vector<std::array<int32_t, 3>> segments;
    int32_t segmentCount;  // -1: as many as listed
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

constexpr int32_t kLongest = std::numeric_limits<int32_t>::max();

// Each plan aims at one awkward shape. Sources last 3 s, 144000 frames at the output rate, so the
// piece from 142000 runs 3000 frames past the end. In the plan with kLongest the third piece lands
// far beyond the layer and must add nothing.
std::vector<PlanCase> PlanCases() {
    std::vector<PlanCase> cases = {
        {"crossfadedChain", {{100, 4000, 0}, {9000, 3000, 500}, {15000, 4000, 800}}, -1},
        {"firstPieceCrossfaded", {{2000, 5000, 300}, {12000, 6000, 1000}}, -1},
        {"pastTheSourceEnd", {{142000, 5000, 0}, {0, 6000, 100}}, -1},
        {"negativeSourceStart", {{-500, 3000, 0}, {3000, 8000, 200}}, -1},
        {"pieceLongerThanAnything", {{300, 2000, 0}, {5000, kLongest, 400}, {0, 100, 0}}, -1},
        {"crossfadeLongerThanItsPiece", {{1000, 3000, 0}, {6000, 200, 700}, {8000, 5000, 100}}, -1},
        // Pieces longer than the export reads at a time (64Ki file frames), the seam inside the second.
        {"piecesLongerThanOneRead", {{1000, 70000, 0}, {50000, 200000, 5000}}, -1},
    };
    // A count of 500 with 65 entries: the reader has to stop at the entries. The first has no
    // crossfade; together they cover 65 × 200 - 64 × 20 = 11720 frames, and the rest of the layer
    // is silence.
    PlanCase full{"countBeyondTheEntries", {}, 500};
    for (int32_t k = 0; k < 65; ++k) {
        full.segments.push_back({(k * 337) % 20000, 200, k == 0 ? 0 : 20});
    }
    cases.push_back(full);
    return cases;
}

class FillPlanExport : public testing::TestWithParam<std::tuple<int, PlanCase>> {};

// Compares two routes to the same output: the loader, which reads pieces as the plan needs them,
// and a whole-file read followed by WalkFillPlan.
TEST_P(FillPlanExport, MatchesTheWholeSourceResampledAtOnce) {
    const auto& [rate, plan] = GetParam();
    TempDir dir;
    // The length is 3 s at each rate, so one plan fits all four rates.
    const std::string path = Write(dir, "source.wav", Spec(2, 3 * rate, rate), PerChannel);  // 3 s
    LayerResult layer;
    layer.filepath = path;
    layer.duration = 2.0f;  // 96000 frames at 48 kHz
    RenderBlock block;
    for (size_t k = 0; k < plan.segments.size(); ++k) {
        block.segments.push_back(plan.segments[k]);
    }
    block.segmentCount = plan.segmentCount >= 0 ? plan.segmentCount : static_cast<int32_t>(plan.segments.size());

    Channels source;
    int32_t preRoll = 0, count = 0;
    // Started at frame 0, like the loader's own counting, so resampled values can match to the
    // last bit.
    ASSERT_TRUE(ReadSourceRegionAllChannels(path, 0.0f, 999999.0f, 0.0f, 0.0f, 48000, source, preRoll, count));
    const Channels expected = WalkFillPlan(source, block, 96000);

    Channels channels = {{1.0f}};
    ChannelLayoutInfo layout;
    ASSERT_TRUE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout)) << SoundFileReadStatus();
    EXPECT_EQ(layout.roles, (std::vector<int32_t>{RoleL, RoleR}));
    ASSERT_EQ(channels.size(), 2u);
    for (size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(channels[c].size(), 96000u);
        for (size_t i = 0; i < 96000; ++i) {
            // No tolerance is given. One mismatch per channel is reported, or a shifted piece
            // would print tens of thousands.
            if (channels[c][i] != expected[c][i]) {
                ADD_FAILURE() << "channel " << c << " frame " << i << ": " << channels[c][i] << " instead of "
                              << expected[c][i];
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FillPlanExport, testing::Combine(testing::Values(48000, 44100, 96000, 8000),
                                                                 testing::ValuesIn(PlanCases())),
                         [](const testing::TestParamInfo<std::tuple<int, PlanCase>>& info) {
                             return std::get<1>(info.param).name + std::string("At") +
                                    std::to_string(std::get<0>(info.param));
                         });

// A 3-channel file of 700 s at 1 kHz (a hole on disk but for its last frame). Read at 768 kHz, every reader
// asks for well over a gigabyte per channel.
std::string WriteLongThinFile(const TempDir& dir) {
    const std::string path = dir / "long-thin.wav";
    // At 768 kHz, 700 s are 537600000 frames, over 2 GB of floats per channel; a test that gets an
    // empty path stops at once.
    return WriteSparseSound(path, 1000, 3, 700000, {}, 0, Marker) ? path : std::string();
}

class ReaderUnderMemoryPressure : public testing::TestWithParam<ReaderCall> {};

TEST_P(ReaderUnderMemoryPressure, AFailedAllocationFailsTheReadWithAStatus) {
    if (!allocation_hook::Installed()) GTEST_SKIP() << "no allocation hook in this build (ThreadSanitizer)";
    TempDir dir;
    const std::string path = WriteLongThinFile(dir);
    ASSERT_FALSE(path.empty());
    // Counted before the failure is provoked, to see afterwards that the file was closed on the
    // way out.
    const int descriptors = OpenDescriptors();
    bool result = true;
    // Requests above 64 MB fail while small ones go on working, so opening the file succeeds and
    // the sample buffers are what fails.
    allocation_hook::FailAllocationsAbove(std::size_t{64} << 20);
    try {
        result = GetParam().read(path, 0.0f, 700.0f, 768000);
    } catch (const std::exception& error) {
        // Lifted before FAIL, which returns from the test at once and would leave the limit in
        // place for the tests after it.
        allocation_hook::AllowAllAllocations();
        FAIL() << "threw " << error.what();
    }
    allocation_hook::AllowAllAllocations();
    EXPECT_FALSE(result);
    EXPECT_EQ(SoundFileReadStatus(), kNoMemoryStatus);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // With memory to spare the same file reads.
    EXPECT_TRUE(GetParam().read(path, 0.0f, 1.0f, 48000)) << SoundFileReadStatus();
}

TEST_P(ReaderUnderMemoryPressure, UnderAnAddressSpaceLimitItReturnsFalse) {
    if (kAddressSanitizer || kThreadSanitizer) {
        GTEST_SKIP() << "the sanitizer maps terabytes of shadow memory, so no address-space limit can be set; "
                        "AFailedAllocationFailsTheReadWithAStatus fails the same allocations through a hook";
    }
    TempDir dir;
    const std::string path = WriteLongThinFile(dir);
    ASSERT_FALSE(path.empty());
    const ReaderCall& call = GetParam();
    // 256 MB of headroom is plenty to open the file and far too little for the samples.
    const ChildOutcome outcome = RunInChild([&] { return call.read(path, 0.0f, 700.0f, 768000); }, 256);
    // A child that ran out of memory and died would show up here, not as a returned false.
    ASSERT_TRUE(outcome.reported);
    EXPECT_FALSE(outcome.threw);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.status, kNoMemoryStatus);
    EXPECT_EQ(outcome.leakedDescriptors, 0);
}

// Runs both tests once for each reader in EveryReader, so a reader added there is covered as well.
INSTANTIATE_TEST_SUITE_P(Table, ReaderUnderMemoryPressure, testing::ValuesIn(EveryReader()),
                         [](const testing::TestParamInfo<ReaderCall>& info) { return std::string(info.param.name); });

}  // namespace
