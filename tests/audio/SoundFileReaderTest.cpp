#include "audio/SoundFileReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "audio/AudioEngine.h"
#include "library/ChannelInterpretation.h"
#include "model/LayerResult.h"
#include "tests/audio/SoundFixtures.h"

namespace {

using sound_fixtures::SampleFunction;
using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;
using sound_fixtures::WriteSparseSound;

constexpr double kPi = 3.14159265358979323846;
using Channels = std::vector<std::vector<float>>;

// ---- the fixtures: every sample is a function of (frame, channel) -------------------------------------

float Stereo997(int64_t n, int c) {  // 997 Hz at 0 dBFS: sine on the left, cosine on the right
    const double phase = 2.0 * kPi * 997.0 * static_cast<double>(n) / 48000.0;
    return static_cast<float>(c == 0 ? std::sin(phase) : std::cos(phase));
}

float Mono440(int64_t n, int) {
    return static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(n) / 48000.0));
}

// A level per channel plus a slow ramp, so a value tells both its channel and its frame.
float PerChannel(int64_t n, int c) {
    return static_cast<float>(c + 1) * 0.1f + static_cast<float>(n % 997) * 1.0e-4f;
}

// A first-order plane wave from azimuth 60 degrees (left), elevation 20 degrees, in the ambisonic B
// layout's FuMa convention: W carries the source at -3 dB, X, Y, Z the direction cosines.
constexpr double kSourceAzimuth = 60.0 * kPi / 180.0;
constexpr double kSourceElevation = 20.0 * kPi / 180.0;
double PlaneWaveSource(int64_t n) {
    return 0.5 * std::sin(2.0 * kPi * 500.0 * static_cast<double>(n) / 48000.0);
}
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
const std::vector<int> kMapAmbisonicB = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_X,
                                         SF_CHANNEL_MAP_AMBISONIC_B_Y, SF_CHANNEL_MAP_AMBISONIC_B_Z};

std::string Write(const TempDir& dir, const std::string& name, SoundSpec spec, const SampleFunction& sample) {
    const std::string path = dir / name;
    return WriteSound(path, spec, sample) ? path : std::string();
}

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
std::string WriteSixNoMap(const TempDir& dir) { return Write(dir, "six.wav", Spec(6, 48000), PerChannel); }
std::string WriteAmbisonicB(const TempDir& dir) {
    return Write(dir, "ambib.caf", Spec(4, 48000, 48000, SF_FORMAT_CAF | SF_FORMAT_FLOAT, kMapAmbisonicB),
                 FumaPlaneWave);
}
std::string WriteQuad(const TempDir& dir) { return Write(dir, "quad.wav", Spec(4, 48000), PerChannel); }
std::string Write96k(const TempDir& dir) { return Write(dir, "hi96k.wav", Spec(3, 96000, 96000), Sine1k96); }

// Sets the interpretation of one path as the library would.
void Interpret(const std::string& path, int32_t interpretation) {
    std::vector<LibraryIndex> libraries(1);
    libraries[0].files.emplace_back();
    libraries[0].files[0].path = path;
    libraries[0].files[0].interpretOverride = interpretation;
    RebuildInterpretationMap(libraries);
}

class InterpretationReset : public testing::Test {
protected:
    void TearDown() override { RebuildInterpretationMap({}); }
    TempDir dir;
};

// ---- ReadSourceRegion -----------------------------------------------------------------------------------

using ReadSourceRegionTest = InterpretationReset;

TEST_F(ReadSourceRegionTest, StandardFiveOneMaskReadsWithSurroundRoles) {
    const std::string path = Write51(dir);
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
        for (int64_t k = 0; k < 4800; k += 479) {
            EXPECT_EQ(channels[static_cast<size_t>(c)][static_cast<size_t>(k)], PerChannel(12000 + k, c)) << c << " " << k;
        }
    }
}

TEST_F(ReadSourceRegionTest, AmbisonicBLayoutArrivesAsAmbiX) {
    const std::string path = WriteAmbisonicB(dir);
    for (const int32_t interpretation : {InterpretAuto, InterpretAmbisonic}) {
        Interpret(path, interpretation);
        Channels channels;
        std::vector<int32_t> roles = {1, 2};
        uint8_t ambisonic = 0;
        ASSERT_TRUE(ReadSourceRegion(path, 0.5f, 0.05f, 48000, channels, roles, &ambisonic)) << interpretation;
        EXPECT_EQ(ambisonic, 1);
        EXPECT_TRUE(roles.empty());
        ASSERT_EQ(channels.size(), 4u);
        for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(channels[static_cast<size_t>(c)].size(), 2400u);
            for (int64_t k = 0; k < 2400; k += 97) {
                EXPECT_NEAR(channels[static_cast<size_t>(c)][static_cast<size_t>(k)], AmbiXPlaneWave(24000 + k, c), 2e-7)
                    << "interpretation " << interpretation << " channel " << c << " frame " << k;
            }
        }
    }
}

TEST_F(ReadSourceRegionTest, AmbisonicBReadAsSurroundKeepsTheStoredChannels) {
    const std::string path = WriteAmbisonicB(dir);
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
    ASSERT_TRUE(ReadSourceRegion(path, 0.0f, 0.01f, 48000, channels, roles, &ambisonic));
    EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleR, RoleLs, RoleRs}));
    EXPECT_EQ(ambisonic, 0);

    Interpret(path, InterpretAmbisonic);
    ASSERT_TRUE(ReadSourceRegion(path, 0.0f, 0.01f, 48000, channels, roles, &ambisonic));
    EXPECT_EQ(ambisonic, 1);
    EXPECT_TRUE(roles.empty());
    ASSERT_EQ(channels.size(), 4u);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(channels[static_cast<size_t>(c)][200], PerChannel(200, c)) << c;
    }
    // Without a flag to report it, an ambisonic file is refused.
    EXPECT_FALSE(ReadSourceRegion(path, 0.0f, 0.01f, 48000, channels, roles, nullptr));
}

struct RefusalCase {
    const char* name;
    int channels;
    int32_t interpretation;
    bool withFlag;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReadSourceRegionRefuses : public testing::TestWithParam<RefusalCase> {};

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
    RebuildInterpretationMap({});
}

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
        if (file != nullptr) {
            sf_close(file);
        }
    }
}

TEST_F(ReadSourceRegionTest, StartAtOrPastTheEndFailsInsteadOfRewinding) {
    const std::string path = WriteSixNoMap(dir);  // 48000 frames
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
    ASSERT_EQ(channels[0].size(), 1u);
    EXPECT_EQ(channels[2][0], PerChannel(47999, 2));
    // A start before the file's beginning reads from frame 0 for the requested duration.
    ASSERT_TRUE(ReadSourceRegion(path, -0.5f, 0.1f, 48000, channels, roles, nullptr));
    ASSERT_EQ(channels[0].size(), 4800u);
    EXPECT_EQ(channels[3][0], PerChannel(0, 3));
    EXPECT_EQ(channels[3][4799], PerChannel(4799, 3));
}

TEST_F(ReadSourceRegionTest, CapsARegionAtSixHundredSeconds) {
    // At 1 kHz the cap is trunc(1000 × 600) = 600000 frames; the rule scales with the rate, and a low rate
    // keeps the 700-second file small.
    const auto sample = [](int64_t n, int c) { return static_cast<float>((n % 32000) - 16000 + c) / 32768.0f; };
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
            EXPECT_EQ(channel[static_cast<size_t>(row.frames / 3)], sample(row.first + row.frames / 3, c));
        }
    }
}

TEST_F(ReadSourceRegionTest, ResamplesWithTheSincKernelToARoundedLength) {
    const std::string path = Write96k(dir);
    Channels channels;
    std::vector<int32_t> roles;
    ASSERT_TRUE(ReadSourceRegion(path, 0.25f, 0.5f, 48000, channels, roles, nullptr));
    ASSERT_EQ(channels.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        const std::vector<float>& channel = channels[static_cast<size_t>(c)];
        ASSERT_EQ(channel.size(), 24000u);  // 48000 frames at 96 kHz halve
        double worst = 0.0;
        for (size_t k = 64; k + 64 < channel.size(); ++k) {
            // Output frame k sits at input frame 24000 + 2k.
            const double expected = (c + 1) * 0.2 * std::sin(2.0 * kPi * 1000.0 * (24000.0 + 2.0 * k) / 96000.0);
            worst = std::max(worst, std::fabs(channel[k] - expected));
        }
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
    float start, duration, head, tail;
    int64_t first;    // first file frame delivered
    int64_t frames;   // frames delivered
    int32_t preRoll;  // frames before the requested start
};

void PrintTo(const HandleCase& c, std::ostream* os) {
    *os << "start " << c.start << " duration " << c.duration << " head " << c.head << " tail " << c.tail;
}

class HandleReaders : public testing::TestWithParam<HandleCase> {};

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

    std::vector<float> left, right = {1.0f};
    uint8_t stereo = 9;
    preRoll = -1;
    ASSERT_TRUE(ReadSourceRegionStereo(path, c.start, c.duration, c.head, c.tail, 48000, left, right, preRoll, stereo));
    EXPECT_EQ(stereo, 0);
    EXPECT_TRUE(right.empty());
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
            EXPECT_NEAR(out[k], sum / row.channels, 1e-6) << row.path << " " << k;
        }
    }
}

TEST(ReadSourceRegionAllChannels, DeliversEveryChannelAsStored) {
    TempDir dir;
    const std::string path = WriteAmbisonicB(dir);  // stays W, X, Y, Z: this reader knows no layouts
    Channels channels(9);
    int32_t preRoll = -1, count = 0;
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
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                const int64_t first = 1000 * t + 37 * round;
                const float start = static_cast<float>(first) / 48000.0f;
                Channels channels;
                std::vector<int32_t> roles;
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
    return static_cast<float>((n % 4093) + 1 + c * 5000) / 32768.0f;
}

TEST(RegionReaders, PositionsBeyond349SecondsAreExactToTheFrame) {
    // Times that f32 holds exactly and whose frame rate × time is an integer above 2^24, where a product in
    // single precision can no longer name every frame.
    const double times[] = {400.0 + 1.0 / 128.0, 700.0 + 3.0 / 128.0, 1000.0 + 5.0 / 128.0, 1400.0 + 3.0 / 128.0};
    std::vector<int64_t> marks;
    for (const double time : times) {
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
    layer.sourceOffset = 0.5f;
    layer.sourceDuration = 0.01f;
    Channels channels;
    ChannelLayoutInfo layout;

    layer.filepath = Write51(dir);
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
    RenderBlock block;
    block.segments[0] = {100, 200, 0};    // output 0..199
    block.segments[1] = {5000, 150, 40};  // output 160..309, the first 40 over the tail of the first
    block.segments[2] = {9000, 300, 30};  // output 280..579, cut at 480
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
        EXPECT_NEAR(out[180], std::sqrt(0.5) * (ramp(5020, c) + ramp(280, c)), 1e-6);
        EXPECT_EQ(out[200], ramp(5040, c));
        EXPECT_EQ(out[279], ramp(5119, c));
        EXPECT_NEAR(out[295], std::sqrt(0.5) * (ramp(9015, c) + ramp(5135, c)), 1e-6);
        EXPECT_EQ(out[310], ramp(9030, c));
        EXPECT_EQ(out[479], ramp(9199, c));
    }

    // A first piece with a crossfade starts with source frame s + X; what the plan leaves is silence.
    block.segments[0] = {1000, 100, 20};
    block.segmentCount = 1;
    ASSERT_TRUE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
    EXPECT_EQ(channels[0][0], ramp(1020, 0));
    EXPECT_EQ(channels[1][79], ramp(1099, 1));
    EXPECT_EQ(channels[0][80], 0.0f);
    EXPECT_EQ(channels[1][479], 0.0f);

    layer.filepath = WriteAmbisonicB(dir);  // no speaker layout: refused
    EXPECT_FALSE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
    layer.filepath = Write(dir, "short.wav", Spec(1, 100), ramp);
    layer.duration = 0.0f;
    EXPECT_FALSE(LoadLayerRegionForExport(layer, block, 48000, 0, channels, layout));
}

// ---- file queries -------------------------------------------------------------------------------------------

TEST(ReadFileChannelLayout, IgnoresThePerFileInterpretation) {
    TempDir dir;
    const std::string ambisonic = WriteAmbisonicB(dir);
    const std::string six = WriteSixNoMap(dir);
    std::vector<LibraryIndex> libraries(1);
    libraries[0].paletteInterpret = InterpretDiscrete;
    for (const std::string& path : {ambisonic, six}) {
        libraries[0].files.emplace_back();
        libraries[0].files.back().path = path;
    }
    RebuildInterpretationMap(libraries);
    ASSERT_EQ(GetFileChannelInterpretation(six), InterpretDiscrete);

    ChannelLayoutInfo layout;
    ReadFileChannelLayout(layout, ambisonic);
    EXPECT_EQ(layout.ambisonic, 1);
    EXPECT_EQ(layout.fromChannelMap, 1);
    EXPECT_EQ(layout.discrete, 0);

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
    SetChannelOrderFallback(0);
    ASSERT_TRUE(ReadSourceRegion(six, 0.0f, 0.01f, 48000, channels, roles, nullptr));
    EXPECT_EQ(roles, (std::vector<int32_t>{RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs}));
}

TEST(GetAudioFileInfo, RemembersEveryAnswerForTheRun) {
    TempDir dir;
    const std::string late = dir / "late.wav";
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
    ASSERT_TRUE(WriteSound(stereo, Spec(1, 480), PerChannel));  // replaced on disk: the cache still answers
    info = GetAudioFileInfo(stereo);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.durationSeconds, 2.0f);
}

TEST(BitsForSubtype, NamesTheSampleWidth) {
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
    const std::string paths[] = {good, text, dir / "missing.wav", dir.path()};
    const int before = OpenDescriptors();
    for (int round = 0; round < 20; ++round) {
        for (const std::string& path : paths) {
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

}  // namespace
