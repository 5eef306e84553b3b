// The decoded-audio cache: how each kind of file comes back as mono or stereo, which requests share a
// source's pages and what separates them, stretches put together from pages exactly as one read gives
// them, the region rules, the budget, eviction by bytes and recency, and a 5.1 file made by ffmpeg folded
// to mono.

#include "audio/DecodedAudioCache.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/ChannelLayout.h"
#include "audio/Resample.h"
#include "library/ChannelInterpretation.h"
#include "model/BackgroundRelease.h"
#include "tests/audio/SoundFixtures.h"
#include "tests/support/FreedOn.h"
#include "tests/support/TempDir.h"

namespace {

using sound_fixtures::RunCommand;
using sound_fixtures::SampleFunction;
using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;

constexpr float kK = 0.70710677f;

// A different slow ramp per channel, so every channel and every frame can be told apart.
float ChannelRamp(int64_t frame, int channel) {
    return 0.05f * static_cast<float>(channel + 1) + 1e-6f * static_cast<float>(frame % 20000);
}

void SetInterpretation(const std::string& path, int32_t interpretation) {
    std::vector<LibraryIndex> libraries(1);
    libraries[0].files.emplace_back();
    libraries[0].files[0].path = path;
    libraries[0].files[0].interpretOverride = interpretation;
    RebuildInterpretationMap(libraries);
}

struct Decoded {
    bool ok = false;
    std::vector<float> left;
    std::vector<float> right;
    int32_t rate = 0;
    uint8_t stereo = 0;
};

Decoded Decode(const std::string& path, float start, float duration, int32_t rate, bool stereo) {
    Decoded out;
    out.ok = GetDecodedAudio(path, start, duration, rate, stereo, out.left, out.right, out.rate, out.stereo);
    return out;
}

// Every test starts from an empty cache with the default budget, the standard channel order and no
// interpretations, and leaves them so.
class DecodedAudioTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        ClearDecodedAudioCache();
        GetDecodedAudioCache().SetByteBudget(DefaultDecodedAudioBudget());
        SetChannelOrderFallback(0);
        RebuildInterpretationMap({});
    }
    TempDir dir;
};

// ---- shapes ---------------------------------------------------------------------------------------------

// Left and right of one frame from the file's channel values x.
using Expectation = std::function<std::array<float, 2>(const std::vector<float>& x)>;

struct ShapeCase {
    const char* name;
    int channels;
    int format;
    std::vector<int> channelMap;
    int32_t interpretation;
    bool stereoRequested;
    uint8_t expectStereo;
    Expectation expect;
};

float Average(const std::vector<float>& x) {
    float sum = 0.0f;
    for (float v : x) sum += v;
    return sum * (1.0f / static_cast<float>(x.size()));
}

// Standard order without a map: L R C LFE Ls Rs.
float FoldLeft51(const std::vector<float>& x) { return x[0] + x[2] * kK + x[4] * kK; }
float FoldRight51(const std::vector<float>& x) { return x[1] + x[2] * kK + x[5] * kK; }

// A WAVE mask of front left, right, centre and LFE: four channels that without the map would be quad.
const std::vector<int> kMapThreeOne = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                       SF_CHANNEL_MAP_LFE};
const std::vector<int> kMapAmbisonicB = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_X,
                                         SF_CHANNEL_MAP_AMBISONIC_B_Y, SF_CHANNEL_MAP_AMBISONIC_B_Z};
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kWavexFloat = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
constexpr int kCafFloat = SF_FORMAT_CAF | SF_FORMAT_FLOAT;

const ShapeCase kShapeCases[] = {
    {"monoAskedStereo", 1, kWavFloat, {}, InterpretAuto, true, 0,
     [](const std::vector<float>& x) { return std::array<float, 2>{x[0], 0.0f}; }},
    {"stereoAskedMono", 2, kWavFloat, {}, InterpretAuto, false, 0,
     [](const std::vector<float>& x) { return std::array<float, 2>{Average(x), 0.0f}; }},
    {"stereoAskedStereo", 2, kWavFloat, {}, InterpretAuto, true, 1,
     [](const std::vector<float>& x) { return std::array<float, 2>{x[0], x[1]}; }},
    {"fiveOneAskedMono", 6, kWavFloat, {}, InterpretAuto, false, 0,
     [](const std::vector<float>& x) {
         return std::array<float, 2>{(FoldLeft51(x) + FoldRight51(x)) * kK, 0.0f};
     }},
    {"fiveOneAskedStereo", 6, kWavFloat, {}, InterpretAuto, true, 1,
     [](const std::vector<float>& x) { return std::array<float, 2>{FoldLeft51(x), FoldRight51(x)}; }},
    // Roles from the file's own map, not the quad order of four channels without one.
    {"threeOneByMapAskedStereo", 4, kWavexFloat, kMapThreeOne, InterpretAuto, true, 1,
     [](const std::vector<float>& x) { return std::array<float, 2>{x[0] + x[2] * kK, x[1] + x[2] * kK}; }},
    {"quadAskedMono", 4, kWavFloat, {}, InterpretAuto, false, 0,
     [](const std::vector<float>& x) {
         return std::array<float, 2>{((x[0] + x[2] * kK) + (x[1] + x[3] * kK)) * kK, 0.0f};
     }},
    {"ambisonicByInterpretationAskedMono", 4, kWavFloat, {}, InterpretAmbisonic, false, 1,
     [](const std::vector<float>& x) {
         return std::array<float, 2>{(x[0] + x[1]) * kK, (x[0] - x[1]) * kK};
     }},
    // The "ambisonic B" map stores W, X, Y, Z with W 3 dB down: Y is channel 2, and W is restored.
    {"ambisonicBMapAskedMono", 4, kCafFloat, kMapAmbisonicB, InterpretAuto, false, 1,
     [](const std::vector<float>& x) {
         const float w = x[0] * std::sqrt(2.0f);
         return std::array<float, 2>{(w + x[2]) * kK, (w - x[2]) * kK};
     }},
    {"secondOrderAmbisonicAskedStereo", 9, kWavFloat, {}, InterpretAuto, true, 1,
     [](const std::vector<float>& x) {
         return std::array<float, 2>{(x[0] + x[1]) * kK, (x[0] - x[1]) * kK};
     }},
    {"discreteStereoAskedStereo", 2, kWavFloat, {}, InterpretDiscrete, true, 0,
     [](const std::vector<float>& x) { return std::array<float, 2>{Average(x), 0.0f}; }},
    // Seven channels have no known layout: no stereo fold, the plain average.
    {"sevenChannelsAskedStereo", 7, kWavFloat, {}, InterpretAuto, true, 0,
     [](const std::vector<float>& x) { return std::array<float, 2>{Average(x), 0.0f}; }},
    // Surround reading of a nine-channel file: roles unknown, so the average.
    {"nineChannelsSurroundAskedMono", 9, kWavFloat, {}, InterpretSurround, false, 0,
     [](const std::vector<float>& x) { return std::array<float, 2>{Average(x), 0.0f}; }},
};

class DecodedAudioShapes : public DecodedAudioTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(DecodedAudioShapes, DeliversTheFoldOfEveryFrameOfTheRegion) {
    const ShapeCase& c = GetParam();
    SoundSpec spec;
    spec.format = c.format;
    spec.channels = c.channels;
    spec.frames = 48000;
    spec.channelMap = c.channelMap;
    const std::string path = dir / (std::string(c.name) + (c.format == kCafFloat ? ".caf" : ".wav"));
    ASSERT_TRUE(WriteSound(path, spec, ChannelRamp));
    if (c.interpretation != InterpretAuto) SetInterpretation(path, c.interpretation);

    // 0.25 s from 0.5 s: frames 24000 .. 35999.
    const Decoded d = Decode(path, 0.5f, 0.25f, 48000, c.stereoRequested);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.stereo, c.expectStereo);
    EXPECT_EQ(d.rate, 48000);
    ASSERT_EQ(d.left.size(), 12000u);
    ASSERT_EQ(d.right.size(), c.expectStereo ? 12000u : 0u);
    std::vector<float> x(static_cast<size_t>(c.channels));
    for (size_t i = 0; i < d.left.size(); i += 97) {
        for (int ch = 0; ch < c.channels; ++ch) x[static_cast<size_t>(ch)] = ChannelRamp(24000 + static_cast<int64_t>(i), ch);
        const std::array<float, 2> want = c.expect(x);
        ASSERT_NEAR(d.left[i], want[0], 2e-6f) << "frame " << i;
        if (c.expectStereo) {
            ASSERT_NEAR(d.right[i], want[1], 2e-6f) << "frame " << i;
        }
    }

    // The hit delivers the same, and stores nothing more.
    const size_t entries = GetDecodedAudioCache().EntryCount();
    const Decoded again = Decode(path, 0.5f, 0.25f, 48000, c.stereoRequested);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.left, d.left);
    EXPECT_EQ(again.right, d.right);
    EXPECT_EQ(again.stereo, d.stereo);
    EXPECT_EQ(GetDecodedAudioCache().EntryCount(), entries);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodedAudioShapes, testing::ValuesIn(kShapeCases),
                         [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// ---- FoldToStereoByRoles ------------------------------------------------------------------------------

struct RoleGain {
    int32_t role;
    float left;
    float right;
};

TEST(FoldToStereoByRoles, SendsEachRoleToItsSideAtItsGain) {
    const RoleGain table[] = {
        {RoleL, 1, 0},      {RoleR, 0, 1},      {RoleC, kK, kK},    {RoleLFE, 0, 0},    {RoleLs, kK, 0},
        {RoleRs, 0, kK},    {RoleLrs, kK, 0},   {RoleRrs, 0, kK},   {RoleLtf, kK, 0},   {RoleRtf, 0, kK},
        {RoleLtr, kK, 0},   {RoleRtr, 0, kK},   {kRoleNone, 1, 1},  {99, 1, 1},         {-1, 1, 1},
    };
    const int32_t channels = static_cast<int32_t>(std::size(table));
    std::vector<int32_t> roles;
    for (const RoleGain& g : table) roles.push_back(g.role);
    // Frame f carries 0.5 on channel f only.
    std::vector<float> interleaved(static_cast<size_t>(channels * channels), 0.0f);
    for (int32_t f = 0; f < channels; ++f) interleaved[static_cast<size_t>(f * channels + f)] = 0.5f;
    std::vector<float> left = {9.0f};
    std::vector<float> right = {9.0f, 9.0f};
    FoldToStereoByRoles(interleaved.data(), channels, channels, roles, left, right);
    ASSERT_EQ(left.size(), static_cast<size_t>(channels));
    ASSERT_EQ(right.size(), static_cast<size_t>(channels));
    for (int32_t f = 0; f < channels; ++f) {
        EXPECT_FLOAT_EQ(left[static_cast<size_t>(f)], 0.5f * table[f].left) << "role " << table[f].role;
        EXPECT_FLOAT_EQ(right[static_cast<size_t>(f)], 0.5f * table[f].right) << "role " << table[f].role;
    }
}

TEST(FoldToStereoByRoles, SumsChannelsAndTreatsChannelsBeyondTheRolesAsUnknown) {
    // L, C and one channel without a role entry: left = 0.1 + 0.2k + 0.3, right = 0.2k + 0.3.
    const std::vector<float> interleaved = {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f};
    std::vector<float> left;
    std::vector<float> right;
    FoldToStereoByRoles(interleaved.data(), 2, 3, {RoleL, RoleC}, left, right);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NEAR(left[0], 0.1f + 0.2f * kK + 0.3f, 1e-6f);
    EXPECT_NEAR(right[0], 0.2f * kK + 0.3f, 1e-6f);
    EXPECT_NEAR(left[1], -(0.1f + 0.2f * kK + 0.3f), 1e-6f);
}

// ---- pages, regions and failures ---------------------------------------------------------------------------

// Sets the file's modification time, so that a rewrite within one tick of the clock is seen as one.
void SetModified(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every stretch of one source, at any start, length or rate, reads the same pages: the cache holds the
// file once (its facts and its two pages of 65,536 frames) and the stretches kept beside them hold at
// most twice as much, however many stretches were asked for. What the shape of the delivery depends on
// (stereo asked for, the channel-order preference, the file's interpretation) separates the pages, and
// so does a rewrite of the file.
TEST_F(DecodedAudioTest, StretchesOfOneSourceShareItsPages) {
    const std::string path = dir / "ramp.wav";
    SoundSpec spec;
    spec.channels = 2;
    spec.frames = 96000;
    ASSERT_TRUE(WriteSound(path, spec, ChannelRamp));
    SetModified(path, 1000000);
    DecodedAudioCache& cache = GetDecodedAudioCache();
    const Decoded first = Decode(path, 1.0001f, 0.1f, 48000, false);
    ASSERT_TRUE(first.ok);
    // rate × 1.0001 rounds to frame 48005; mono is the average of the channels.
    EXPECT_EQ(first.left[0], (ChannelRamp(48005, 0) + ChannelRamp(48005, 1)) * 0.5f);
    EXPECT_EQ(cache.EntryCount(), 3u);  // the facts, the page that holds the stretch, the stretch

    for (int i = 0; i < 400; ++i) {
        const float start = 0.0049f * static_cast<float>(i);
        ASSERT_TRUE(Decode(path, start, 0.01f + 0.0007f * static_cast<float>(i % 50), i % 3 == 0 ? 44100 : 48000,
                           false)
                        .ok);
    }
    const size_t held = cache.BytesHeld();
    const size_t pages = 96000u * sizeof(float);  // the file's two pages, mono
    EXPECT_GE(held, pages);
    EXPECT_LE(held, 3 * (pages + 4096u));

    // Each part of the shape reads the file again into pages of its own: its facts, its page and the
    // stretch.
    size_t entries = cache.EntryCount();
    ASSERT_TRUE(Decode(path, 1.0f, 0.1f, 48000, true).ok);
    EXPECT_EQ(cache.EntryCount(), entries + 3);
    entries = cache.EntryCount();
    SetChannelOrderFallback(1);
    ASSERT_TRUE(Decode(path, 1.0f, 0.1f, 48000, false).ok);
    EXPECT_EQ(cache.EntryCount(), entries + 3);
    entries = cache.EntryCount();
    SetInterpretation(path, InterpretDiscrete);
    ASSERT_TRUE(Decode(path, 1.0f, 0.1f, 48000, false).ok);
    EXPECT_EQ(cache.EntryCount(), entries + 3);
    SetChannelOrderFallback(0);
    RebuildInterpretationMap({});

    // The file written again (the same size) is read again, not served from the pages of before.
    SoundSpec flat = spec;
    ASSERT_TRUE(WriteSound(path, flat, [](int64_t, int) { return 0.25f; }));
    SetModified(path, 2000000);
    const Decoded rewritten = Decode(path, 1.0001f, 0.1f, 48000, false);
    ASSERT_TRUE(rewritten.ok);
    EXPECT_EQ(rewritten.left[0], 0.25f);
}

// A stretch put together from pages is, sample for sample, what one read of the stretch gives: the file's
// frames from the rounded start, shaped, then resampled over the stretch alone when another rate is asked
// for. Stretches start and end inside pages, across one or several page edges, and run into the end of
// the file.
TEST_F(DecodedAudioTest, StretchesFromPagesAreExactlyOneReadOfTheStretch) {
    struct Source {
        int rate;
        int channels;
    };
    for (const Source& f : {Source{48000, 1}, Source{48000, 2}, Source{44100, 2}, Source{96000, 1}}) {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, " << f.channels << " channels");
        const std::string path = dir / ("exact" + std::to_string(f.rate) + std::to_string(f.channels) + ".wav");
        SoundSpec spec;
        spec.rate = f.rate;
        spec.channels = f.channels;
        spec.frames = 5 * 65536 + 1234;
        spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        ASSERT_TRUE(WriteSound(path, spec, [](int64_t frame, int channel) {
            return static_cast<float>(0.4 * std::sin(0.001 * static_cast<double>(frame) * (channel + 1.3)) +
                                      0.1 * std::sin(0.37 * static_cast<double>(frame)));
        }));
        // The whole file as one read gives it.
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
        ASSERT_EQ(sf_readf_float(file, frames.data(), info.frames), info.frames);
        sf_close(file);
        struct Stretch {
            float start, duration;
        };
        for (const Stretch& r : {Stretch{0.0f, 0.5f}, Stretch{1.3f, 0.02f}, Stretch{0.7f, 2.9f}, Stretch{2.5f, 100.0f},
                                 Stretch{0.0f, 100.0f}, Stretch{1.36533332f, 1.36533332f}}) {
            for (const bool stereo : {false, true}) {
                for (const int32_t target : {48000, 44100}) {
                    SCOPED_TRACE(testing::Message() << r.start << " + " << r.duration << " at " << target
                                                    << (stereo ? " stereo" : " mono"));
                    const int64_t begin = std::llround(static_cast<double>(r.start) * f.rate);
                    const int64_t count = std::min<int64_t>(std::llround(static_cast<double>(r.duration) * f.rate),
                                                            info.frames - begin);
                    std::vector<float> left(static_cast<size_t>(count));
                    std::vector<float> right;
                    const bool two = stereo && f.channels == 2;
                    if (two) right.resize(static_cast<size_t>(count));
                    for (int64_t i = 0; i < count; ++i) {
                        const float* x = frames.data() + (begin + i) * f.channels;
                        if (two) {
                            left[static_cast<size_t>(i)] = x[0];
                            right[static_cast<size_t>(i)] = x[1];
                        } else {
                            left[static_cast<size_t>(i)] = f.channels == 2 ? (x[0] + x[1]) * 0.5f : x[0];
                        }
                    }
                    if (f.rate != target) {
                        const auto length = static_cast<int32_t>((2 * count * target + f.rate) / (2 * int64_t{f.rate}));
                        const double step = static_cast<double>(f.rate) / target;
                        std::vector<float> resampled;
                        ResampleToLength(length, step, left.data(), count, resampled);
                        left = resampled;
                        if (two) {
                            ResampleToLength(length, step, right.data(), count, resampled);
                            right = resampled;
                        }
                    }
                    // Asked twice: read into pages, then put together from the pages held.
                    for (int pass = 0; pass < 2; ++pass) {
                        const Decoded d = Decode(path, r.start, r.duration, target, stereo);
                        ASSERT_TRUE(d.ok);
                        EXPECT_EQ(d.rate, target);
                        EXPECT_EQ(d.stereo, two ? 1 : 0);
                        EXPECT_TRUE(d.left == left) << "pass " << pass;
                        EXPECT_TRUE(d.right == right) << "pass " << pass;
                    }
                }
            }
        }
    }
}

// After many builds' worth of different stretches of a small library, the cache holds each file once per
// shape asked for and stretches of at most twice those bytes, not every stretch: a few times the
// library's decoded size, far below the budget.
TEST_F(DecodedAudioTest, MemoryFollowsTheLibraryNotTheStretchesAskedFor) {
    std::vector<std::string> files;
    int64_t decodedBytes = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string path = dir / ("lib" + std::to_string(i) + ".wav");
        SoundSpec spec;
        spec.channels = 1 + i % 2;
        spec.frames = 48000 * (2 + i);
        ASSERT_TRUE(WriteSound(path, spec, ChannelRamp));
        files.push_back(path);
        decodedBytes += spec.frames * spec.channels * static_cast<int64_t>(sizeof(float));
    }
    int64_t asked = 0;
    for (int build = 0; build < 60; ++build) {
        for (int layer = 0; layer < 20; ++layer) {
            const int f = (build + layer) % 4;
            const float start = 0.013f * static_cast<float>((build * 37 + layer * 11) % 97);
            const float duration = 0.25f + 0.01f * static_cast<float>((build + 3 * layer) % 40);
            const Decoded d = Decode(files[static_cast<size_t>(f)], start, duration, 48000, layer % 2 == 0);
            ASSERT_TRUE(d.ok);
            asked += static_cast<int64_t>((d.left.size() + d.right.size()) * sizeof(float));
        }
    }
    const auto held = static_cast<int64_t>(GetDecodedAudioCache().BytesHeld());
    EXPECT_GT(asked, 8 * held) << "the stretches asked for add up to far more than is held";
    // Mono and stereo pages of the stereo files, mono of the mono ones (at most 1.5 times the decoded
    // size), and stretches of at most twice the bytes of the pages.
    EXPECT_LE(held, 9 * decodedBytes / 2 + 65536);
}

// The budget is the smaller of the fixed one and an eighth of the machine's memory.
TEST(DecodedAudioBudget, TheSmallerOfTheFixedBudgetAndAShareOfTheMemory) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    struct Case {
        uint64_t memory;
        uint64_t budget;
    };
    for (const Case& c : {Case{0, 2 * kGiB}, Case{2 * kGiB, kGiB / 4}, Case{4 * kGiB, kGiB / 2},
                          Case{8 * kGiB, kGiB}, Case{16 * kGiB, 2 * kGiB}, Case{24 * kGiB, 2 * kGiB},
                          Case{256 * kGiB, 2 * kGiB}}) {
        EXPECT_EQ(DecodedAudioBudgetFor(c.memory), c.budget) << c.memory;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    ASSERT_GT(pages, 0);
    EXPECT_EQ(DefaultDecodedAudioBudget(),
              DecodedAudioBudgetFor(static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)));
}

TEST_F(DecodedAudioTest, WhatARequestGetsDoesNotDependOnTheOrderOfRequests) {
    // Two stretches of one file that agree to the millisecond, as two layers (or one layer before and
    // after the passes cut it) ask for them: each comes back the same whichever was asked first.
    const std::string path = dir / "ramp.wav";
    SoundSpec spec;
    spec.frames = 96000;
    ASSERT_TRUE(WriteSound(path, spec, ChannelRamp));
    const std::array<std::array<float, 2>, 2> stretches = {{{0.0853333324f, 0.0611565262f}, {0.0853333324f, 0.0608722493f}}};
    std::array<std::array<std::vector<float>, 2>, 2> got;  // [order][stretch]
    for (int order = 0; order < 2; ++order) {
        ClearDecodedAudioCache();
        for (int k = 0; k < 2; ++k) {
            const int s = order == 0 ? k : 1 - k;
            const Decoded d = Decode(path, stretches[s][0], stretches[s][1], 48000, false);
            ASSERT_TRUE(d.ok);
            got[order][s] = d.left;
        }
    }
    for (int s = 0; s < 2; ++s) EXPECT_EQ(got[0][s], got[1][s]) << "stretch " << s;
    EXPECT_NE(got[0][0].size(), got[0][1].size()) << "each stretch has its own length";
}

TEST_F(DecodedAudioTest, AWholeFileLongerThanTenMinutesGivesTenMinutes) {
    const std::string path = dir / "long.wav";
    SoundSpec spec;
    spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    spec.rate = 2000;
    spec.frames = 900 * 2000;
    ASSERT_TRUE(WriteSound(path, spec, [](int64_t frame, int) { return static_cast<float>(frame % 1000) / 32768.0f; }));
    const Decoded d = Decode(path, 0.0f, 900.0f, 2000, true);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.left.size(), 600u * 2000u);
    EXPECT_FLOAT_EQ(d.left.back(), static_cast<float>((600 * 2000 - 1) % 1000) / 32768.0f);
}

TEST_F(DecodedAudioTest, ResamplesToTheRequestedRate) {
    const std::string path = dir / "tone.wav";
    SoundSpec spec;
    spec.frames = 48000;
    spec.channels = 2;
    auto tone = [](double seconds, int channel) { return 0.5 * std::sin(2.0 * M_PI * (440.0 + 220.0 * channel) * seconds); };
    ASSERT_TRUE(WriteSound(path, spec, [&](int64_t frame, int channel) {
        return static_cast<float>(tone(static_cast<double>(frame) / 48000.0, channel));
    }));
    const Decoded d = Decode(path, 0.0f, 1.0f, 44100, true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.stereo, 1);
    ASSERT_EQ(d.left.size(), 44100u);
    ASSERT_EQ(d.right.size(), 44100u);
    // Away from the ends, each channel is its tone sampled at the new rate.
    for (size_t i = 1000; i < 43000; i += 331) {
        const double t = static_cast<double>(i) / 44100.0;
        ASSERT_NEAR(d.left[i], tone(t, 0), 2e-3) << i;
        ASSERT_NEAR(d.right[i], tone(t, 1), 2e-3) << i;
    }
}

// The shared form of a request holds what GetDecodedAudio copies out, at the file's rate or resampled,
// mono or stereo, and the same for every request of the same stretch; a stretch past the file's end gives
// none.
TEST_F(DecodedAudioTest, SharedStretchesHoldTheCopiedSamples) {
    const std::string path = dir / "shared.wav";
    ASSERT_TRUE(WriteSound(path, {.channels = 2, .frames = 48000, .channelMap = {}}, ChannelRamp));
    struct Case {
        float start, duration;
        int32_t rate;
        bool stereo;
    };
    const Case cases[] = {{0.0f, 1.0f, 48000, false}, {0.25f, 0.5f, 48000, true}, {0.1f, 0.7f, 44100, true},
                          {0.0f, 1.0f, 96000, false}};
    for (const Case& c : cases) {
        const std::shared_ptr<const DecodedAudio> first = GetDecodedAudioShared(path, c.start, c.duration, c.rate, c.stereo);
        ASSERT_NE(first, nullptr) << c.rate;
        const std::shared_ptr<const DecodedAudio> again = GetDecodedAudioShared(path, c.start, c.duration, c.rate, c.stereo);
        ASSERT_NE(again, nullptr) << c.rate;
        EXPECT_EQ(first->left, again->left) << c.rate;
        EXPECT_EQ(first->right, again->right) << c.rate;
        const Decoded copied = Decode(path, c.start, c.duration, c.rate, c.stereo);
        ASSERT_TRUE(copied.ok);
        EXPECT_EQ(first->left, copied.left) << c.rate;
        EXPECT_EQ(first->right, copied.right) << c.rate;
        EXPECT_EQ(first->stereo, copied.stereo) << c.rate;
        EXPECT_EQ(first->sampleRate, c.rate);
        EXPECT_EQ(first->frameCount, static_cast<int32_t>(first->left.size()));
        EXPECT_EQ(first->left.capacity(), first->left.size()) << "the budget counts what the entry holds";
    }
    // A resampled stretch decoded afresh is the one decoded before, sample for sample.
    const std::vector<float> before = GetDecodedAudioShared(path, 0.1f, 0.7f, 44100, true)->left;
    ClearDecodedAudioCache();
    EXPECT_EQ(GetDecodedAudioShared(path, 0.1f, 0.7f, 44100, true)->left, before);
    EXPECT_EQ(GetDecodedAudioShared(path, 2.0f, 1.0f, 48000, false), nullptr);
    EXPECT_EQ(GetDecodedAudioShared(dir / "missing.wav", 0.0f, 1.0f, 48000, false), nullptr);
}

TEST_F(DecodedAudioTest, RegionsEndAtTheFileAndAStartPastItFails) {
    const std::string path = dir / "second.wav";
    SoundSpec spec;
    spec.frames = 48000;
    ASSERT_TRUE(WriteSound(path, spec, ChannelRamp));
    const Decoded tail = Decode(path, 0.99f, 5.0f, 48000, false);
    ASSERT_TRUE(tail.ok);
    ASSERT_EQ(tail.left.size(), 480u);
    EXPECT_FLOAT_EQ(tail.left[0], ChannelRamp(47520, 0));

    for (float start : {1.0f, 1.5f, 1000.0f}) {
        Decoded past = Decode(path, start, 0.5f, 48000, false);
        EXPECT_FALSE(past.ok) << start;
        EXPECT_TRUE(past.left.empty()) << start;
    }
    EXPECT_FALSE(Decode(path, 0.5f, 0.0f, 48000, false).ok);      // no frames asked for
    EXPECT_FALSE(Decode(path, NAN, 0.5f, 48000, false).ok);
    EXPECT_FALSE(Decode(path, 0.0f, 0.5f, 100, false).ok);        // a rate no reader takes
    EXPECT_EQ(GetDecodedAudioCache().EntryCount(), 3u);  // the file's facts, its one page, the stretch
}

TEST_F(DecodedAudioTest, AFileThatCannotBeReadFailsEveryTimeAndIsNeverCached) {
    const std::string missing = dir / "missing.wav";
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = dir / "text.wav";
    { std::FILE* f = std::fopen(text.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("not a sound", f); std::fclose(f); }
    for (const std::string& path : {missing, fifo, text, static_cast<std::string>(dir)}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Decoded d;
            d.left = {1.0f};
            d.rate = -7;
            d.ok = GetDecodedAudio(path, 0.0f, 1.0f, 48000, true, d.left, d.right, d.rate, d.stereo);
            EXPECT_FALSE(d.ok) << path;
            EXPECT_EQ(d.rate, -7) << path;  // never opened
        }
    }
    EXPECT_EQ(GetDecodedAudioCache().EntryCount(), 0u);

    // Once the file exists, the next request decodes it.
    SoundSpec spec;
    spec.frames = 4800;
    ASSERT_TRUE(WriteSound(missing, spec, ChannelRamp));
    EXPECT_TRUE(Decode(missing, 0.0f, 1.0f, 48000, false).ok);
    EXPECT_EQ(GetDecodedAudioCache().EntryCount(), 3u);  // its facts, its one page, the stretch
}

// ---- eviction -------------------------------------------------------------------------------------------

std::shared_ptr<const DecodedAudio> Entry(size_t frames, float value) {
    auto audio = std::make_shared<DecodedAudio>();
    audio->left.assign(frames, value);
    audio->sampleRate = 48000;
    audio->frameCount = static_cast<int32_t>(frames);
    return audio;
}

TEST(DecodedAudioCacheEviction, TakesTheLeastRecentlyUsedFirstAndAHitRefreshes) {
    const size_t one = DecodedAudioBytes(*Entry(1000, 0.0f)) + 1;  // + the one-character key
    DecodedAudioCache cache(3 * one);
    cache.Insert("a", Entry(1000, 1.0f));
    cache.Insert("b", Entry(1000, 2.0f));
    cache.Insert("c", Entry(1000, 3.0f));
    EXPECT_EQ(cache.EntryCount(), 3u);
    EXPECT_EQ(cache.BytesHeld(), 3 * one);
    ASSERT_NE(cache.Find("a"), nullptr);  // a is now the most recent; b the least
    cache.Insert("d", Entry(1000, 4.0f));
    EXPECT_TRUE(cache.Contains("a"));
    EXPECT_FALSE(cache.Contains("b"));
    EXPECT_TRUE(cache.Contains("c"));
    EXPECT_TRUE(cache.Contains("d"));
    // Contains is no use: c stays the least recent and goes next.
    EXPECT_TRUE(cache.Contains("c"));
    cache.Insert("e", Entry(1000, 5.0f));
    EXPECT_FALSE(cache.Contains("c"));
    EXPECT_EQ(cache.EntryCount(), 3u);

    // An entry of twice the size makes room for itself by evicting two.
    cache.Insert("f", Entry(2000, 6.0f));
    EXPECT_LE(cache.BytesHeld(), cache.ByteBudget());
    EXPECT_TRUE(cache.Contains("f"));
    EXPECT_EQ(cache.EntryCount(), 2u);

    // Replacing a key keeps one entry and the byte count right; the old entry stays valid for its holder.
    std::shared_ptr<const DecodedAudio> held = cache.Find("f");
    cache.Insert("f", Entry(1000, 7.0f));
    EXPECT_EQ(held->left[0], 6.0f);
    EXPECT_EQ(cache.Find("f")->left[0], 7.0f);
    EXPECT_EQ(cache.BytesHeld(), 2 * one);

    // Larger than the whole budget: not stored, and nothing else is thrown out for it.
    cache.Insert("huge", Entry(10000, 8.0f));
    EXPECT_FALSE(cache.Contains("huge"));
    EXPECT_EQ(cache.EntryCount(), 2u);

    // A smaller budget evicts at once, least recent first.
    cache.SetByteBudget(one);
    EXPECT_EQ(cache.EntryCount(), 1u);
    EXPECT_TRUE(cache.Contains("f"));
    cache.Clear();
    EXPECT_EQ(cache.EntryCount(), 0u);
    EXPECT_EQ(cache.BytesHeld(), 0u);
}

// Emptying the cache (the project replaced) leaves it empty at once and taking entries again. What it
// alone held, pages and stretches alike, is freed beside the caller (the frame that replaces a project);
// what a reader still holds stays whole until the reader lets it go.
TEST(DecodedAudioCacheEviction, ClearEmptiesAtOnceAndFreesWhatItAloneHeldBesideTheCaller) {
    struct Case {
        const char* key;
        bool stretch;
        bool readerHolds;
    };
    const Case cases[] = {{"page", false, false}, {"stretch", true, false}, {"held page", false, true},
                          {"held stretch", true, true}};
    DecodedAudioCache cache(std::size_t{1} << 30);
    std::vector<std::shared_ptr<FreedOn>> records;
    std::vector<std::shared_ptr<const DecodedAudio>> readers;
    for (const Case& c : cases) {
        records.push_back(std::make_shared<FreedOn>());
        DecodedAudio audio = *Entry(1000, 0.25f);
        auto entry = NotedWhereFreed(std::move(audio), records.back());
        if (c.stretch) {
            cache.InsertStretch(c.key, entry);
        } else {
            cache.Insert(c.key, entry);
        }
        if (c.readerHolds) readers.push_back(cache.Find(c.key));
    }
    ASSERT_EQ(cache.EntryCount(), 4u);

    cache.Clear();
    EXPECT_EQ(cache.EntryCount(), 0u);
    EXPECT_EQ(cache.BytesHeld(), 0u);
    for (const Case& c : cases) EXPECT_FALSE(cache.Contains(c.key)) << c.key;
    WaitForBackgroundReleases();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(records[i]->Freed(), !cases[i].readerHolds) << cases[i].key;
        EXPECT_FALSE(records[i]->FreedOnThisThread()) << cases[i].key;
    }
    for (const auto& reader : readers) EXPECT_EQ(reader->left[999], 0.25f);
    readers.clear();  // the readers' copies were the last
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_TRUE(records[i]->Freed()) << cases[i].key;

    // The emptied cache takes the same keys again.
    cache.Insert("page", Entry(1000, 2.0f));
    cache.InsertStretch("stretch", Entry(1000, 3.0f));
    EXPECT_EQ(cache.EntryCount(), 2u);
    ASSERT_NE(cache.Find("page"), nullptr);
    EXPECT_EQ(cache.Find("page")->left[0], 2.0f);
    ASSERT_NE(cache.Find("stretch"), nullptr);
    EXPECT_EQ(cache.Find("stretch")->left[0], 3.0f);
}

// Pages go by bytes in order of use: with room for the facts and two pages, asking for a third page
// evicts the least recently used one (after the stretches), which is read again when asked for.
// Stretches together hold at most twice the bytes of the other entries: the least recently used stretch
// makes room, a stretch larger than that is not kept, and the budget takes stretches before pages.
TEST(DecodedAudioCacheEviction, StretchesHoldAtMostTwiceThePages) {
    const auto bytes = [](size_t frames, size_t key) { return DecodedAudioBytes(*Entry(frames, 0.0f)) + key; };
    DecodedAudioCache cache(std::size_t{1} << 30);
    cache.Insert("page", Entry(1000, 1.0f));
    cache.InsertStretch("s1", Entry(900, 2.0f));
    cache.InsertStretch("s2", Entry(900, 3.0f));
    EXPECT_EQ(cache.EntryCount(), 3u);
    ASSERT_NE(cache.Find("s1"), nullptr);  // s1 is now the more recent stretch
    cache.InsertStretch("s3", Entry(900, 4.0f));
    EXPECT_TRUE(cache.Contains("s1"));
    EXPECT_FALSE(cache.Contains("s2"));
    EXPECT_TRUE(cache.Contains("s3"));
    EXPECT_EQ(cache.BytesHeld(), bytes(1000, 4) + 2 * bytes(900, 2));
    // Larger than twice the pages: not kept, and the stretches held stay.
    cache.InsertStretch("big", Entry(2100, 5.0f));
    EXPECT_FALSE(cache.Contains("big"));
    EXPECT_EQ(cache.EntryCount(), 3u);

    // The budget goes to the stretches first, however recently used, then to the pages; stretches never
    // outlast the pages they would exceed.
    cache.Insert("page2", Entry(1000, 6.0f));
    ASSERT_NE(cache.Find("s3"), nullptr);
    cache.SetByteBudget(bytes(1000, 4) + bytes(1000, 5) + bytes(900, 2));
    EXPECT_TRUE(cache.Contains("page"));
    EXPECT_TRUE(cache.Contains("page2"));
    EXPECT_EQ(cache.EntryCount(), 3u);
    cache.SetByteBudget(bytes(1000, 5) + bytes(900, 2));
    EXPECT_EQ(cache.EntryCount(), 1u);
    EXPECT_TRUE(cache.Contains("page2"));
}

TEST_F(DecodedAudioTest, RequestsEvictPagesByBytesInOrderOfUse) {
    const std::string path = dir / "ramp.wav";
    SoundSpec spec;
    spec.frames = 4 * 65536;
    ASSERT_TRUE(WriteSound(path, spec, ChannelRamp));
    DecodedAudioCache& cache = GetDecodedAudioCache();
    const double page = 65536.0 / 48000.0;
    const auto at = [page](int p) { return static_cast<float>(page * p + 0.1); };
    ASSERT_TRUE(Decode(path, at(0), 0.1f, 48000, false).ok);
    const size_t onePage = cache.BytesHeld();
    ASSERT_GT(onePage, 65536u * sizeof(float));
    cache.SetByteBudget(2 * onePage);  // the facts and two pages, not three

    ASSERT_TRUE(Decode(path, at(1), 0.1f, 48000, false).ok);
    ASSERT_TRUE(Decode(path, at(0), 0.2f, 48000, false).ok);  // another stretch: page 0 is used again
    ASSERT_TRUE(Decode(path, at(2), 0.1f, 48000, false).ok);  // page 1 goes
    EXPECT_LE(cache.BytesHeld(), cache.ByteBudget());
    // Page 0 is still held: rewriting the file's samples in place (same size and time) does not reach it,
    // and page 1 is read again from the rewritten file.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(WriteSound(path, spec, [](int64_t, int) { return 0.5f; }));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(Decode(path, at(0), 0.15f, 48000, false).left[0], ChannelRamp(std::llround(at(0) * 48000.0), 0));
    EXPECT_EQ(Decode(path, at(1), 0.15f, 48000, false).left[0], 0.5f);
}

// ---- a 5.1 file made by ffmpeg ----------------------------------------------------------------------------

bool ToolPresent(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Amplitude of the frequency `hz` in `samples` (a whole number of cycles), by a Goertzel-style single bin.
double ToneAmplitude(const float* samples, size_t count, size_t stride, double hz, double rate) {
    double re = 0.0;
    double im = 0.0;
    const double w = 2.0 * M_PI * hz / rate;
    for (size_t n = 0; n < count; ++n) {
        const double x = samples[n * stride];
        re += x * std::cos(w * static_cast<double>(n));
        im -= x * std::sin(w * static_cast<double>(n));
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(count);
}

TEST_F(DecodedAudioTest, FfmpegFiveOneFoldsToMonoAtTheRoleGains) {
    ASSERT_TRUE(ToolPresent("ffmpeg")) << "ffmpeg is missing (scripts/setup installs it)";
    ASSERT_TRUE(ToolPresent("ffprobe")) << "ffprobe is missing (scripts/setup installs it)";
    // FL FR FC LFE BL BR, each its own tone (whole cycles in one second). The map is spelled out: join
    // would otherwise place each mono (front centre) input by its name before its order.
    const std::array<double, 6> hz = {300.0, 500.0, 700.0, 90.0, 1100.0, 1300.0};
    const std::array<double, 6> gain = {kK, kK, 1.0, 0.0, 0.5, 0.5};
    const std::string path = dir / "join51.wav";
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y";
    for (double f : hz) command += " -f lavfi -i sine=frequency=" + std::to_string(static_cast<int>(f)) + ":sample_rate=48000:duration=2";
    command += " -filter_complex '[0:a][1:a][2:a][3:a][4:a][5:a]join=inputs=6:channel_layout=5.1:map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-BL|5.0-BR[a]' -map '[a]' -c:a pcm_s24le '" + path + "'";
    const std::string made = RunCommand(command);
    ASSERT_TRUE(std::filesystem::exists(path)) << made;
    const std::string layout =
        RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=channel_layout -of default=nw=1:nk=1 '" + path + "'");
    ASSERT_EQ(layout.substr(0, layout.find_first_of("\r\n")), "5.1");

    // Each tone's level in its own channel, read straight from the file.
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(info.channels, 6);
    std::vector<float> raw(static_cast<size_t>(info.frames * 6));
    ASSERT_EQ(sf_readf_float(file, raw.data(), info.frames), info.frames);
    sf_close(file);

    const Decoded mono = Decode(path, 0.5f, 1.0f, 48000, false);
    ASSERT_TRUE(mono.ok);
    ASSERT_EQ(mono.stereo, 0);
    ASSERT_EQ(mono.left.size(), 48000u);
    for (size_t c = 0; c < 6; ++c) {
        const double in = ToneAmplitude(raw.data() + 24000 * 6 + c, 48000, 6, hz[c], 48000.0);
        const double out = ToneAmplitude(mono.left.data(), 48000, 1, hz[c], 48000.0);
        ASSERT_GT(in, 0.05) << c;
        if (gain[c] == 0.0) {
            EXPECT_LT(20.0 * std::log10(out / in), -100.0) << "the LFE tone must not reach the mono fold";
        } else {
            EXPECT_NEAR(20.0 * std::log10(out / in), 20.0 * std::log10(gain[c]), 0.05) << "channel " << c;
        }
    }
}

}  // namespace
