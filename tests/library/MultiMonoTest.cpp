#include "library/MultiMono.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// ---- ParseChannelSuffix ---------------------------------------------------------------------------------

struct SuffixCase {
    const char* stem;
    int32_t channel;
    const char* base;  // expected base; for -1 the base must stay "untouched"
};

void PrintTo(const SuffixCase& c, std::ostream* os) { *os << '"' << c.stem << '"'; }

class SuffixTable : public testing::TestWithParam<SuffixCase> {};

TEST_P(SuffixTable, GivesTheChannelAndBase) {
    const SuffixCase& c = GetParam();
    std::string base = "untouched";
    EXPECT_EQ(ParseChannelSuffix(c.stem, base), c.channel);
    EXPECT_EQ(base, c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuffixTable,
    testing::Values(SuffixCase{"Rain_L", 0, "Rain"}, SuffixCase{"Rain_R", 1, "Rain"}, SuffixCase{"Rain-C", 2, "Rain"},
                    SuffixCase{"Rain.LFE", 3, "Rain"}, SuffixCase{"Rain_Ls", 4, "Rain"}, SuffixCase{"Rain_rs", 5, "Rain"},
                    SuffixCase{"Rain_Lrs", 6, "Rain"}, SuffixCase{"Rain_RRS", 7, "Rain"}, SuffixCase{"Rain_Ltf", 8, "Rain"},
                    SuffixCase{"Rain_Rtf", 9, "Rain"}, SuffixCase{"Rain_Ltr", 10, "Rain"}, SuffixCase{"Rain_Rtr", 11, "Rain"},
                    SuffixCase{"Take.5.1_LFE", 3, "Take.5.1"}, SuffixCase{"Rain_lfe", 3, "Rain"},
                    SuffixCase{"Rain_L_R", 1, "Rain_L"}, SuffixCase{"Big Rain-L", 0, "Big Rain"},
                    SuffixCase{"L", -1, "untouched"}, SuffixCase{"_L", -1, "untouched"}, SuffixCase{"Rain_", -1, "untouched"},
                    SuffixCase{"", -1, "untouched"}, SuffixCase{"Rain_LEFT", -1, "untouched"},
                    SuffixCase{"Rain_Lx", -1, "untouched"}, SuffixCase{"Rain L", -1, "untouched"},
                    SuffixCase{"Rain_L ", -1, "untouched"}));

// ---- Group identifier -----------------------------------------------------------------------------------

TEST(MultiMonoGroupId, IsFnv1aWithTheQuickHashBasis) {
    EXPECT_EQ(MultiMonoGroupId("/sfx/Rain\nRain"), 0x4b3d77f457074b9eull);
    // The empty key is the basis itself; one byte is one step of xor and multiply.
    EXPECT_EQ(MultiMonoGroupId(""), 0x14650fb0739d0383ull);
    EXPECT_EQ(MultiMonoGroupId("a"), (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull);
    EXPECT_NE(MultiMonoGroupId("/a\nRain"), MultiMonoGroupId("/b\nRain"));
}

// ---- GroupMultiMonoSiblings -----------------------------------------------------------------------------

struct Sound {
    const char* path;
    int32_t channels;
    float sampleRate;
    float duration;
    int64_t frameCount = 0;
};

struct GroupCase {
    const char* name;
    std::vector<Sound> sounds;
    std::vector<int32_t> channels;  // expected groupChannel per sound, -1 ungrouped
    std::vector<int32_t> groups;    // expected group label per sound (equal labels share an id; 0 none)
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

LibraryIndex LibraryOf(const std::vector<Sound>& sounds) {
    LibraryIndex library;
    for (const Sound& sound : sounds) {
        LibraryFile file;
        file.path = sound.path;
        const std::string name = file.path.substr(file.path.rfind('/') + 1);
        file.stem = name.substr(0, name.rfind('.'));
        file.channels = sound.channels;
        file.sampleRate = sound.sampleRate;
        file.duration = sound.duration;
        file.frameCount = sound.frameCount;
        // Stale group fields from an earlier pass must go.
        file.groupId = 77;
        file.groupChannel = 5;
        library.files.push_back(file);
    }
    return library;
}

class GroupTable : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupTable, GroupsExactlyTheSiblings) {
    const GroupCase& c = GetParam();
    LibraryIndex library = LibraryOf(c.sounds);
    GroupMultiMonoSiblings(library);
    ASSERT_EQ(library.files.size(), c.channels.size());
    for (size_t i = 0; i < library.files.size(); ++i) {
        const LibraryFile& file = library.files[i];
        EXPECT_EQ(file.groupChannel, c.channels[i]) << file.path;
        EXPECT_EQ(file.groupId == 0, c.groups[i] == 0) << file.path;
        for (size_t j = 0; j < i; ++j) {
            if (c.groups[i] != 0 && c.groups[j] != 0) {
                EXPECT_EQ(file.groupId == library.files[j].groupId, c.groups[i] == c.groups[j]) << file.path;
            }
        }
    }
}

constexpr float k48k = 48000.0f;
constexpr float kFrame = 1.0f / 48000.0f;

INSTANTIATE_TEST_SUITE_P(
    Table, GroupTable,
    testing::Values(
        GroupCase{"leftAndRight",
                  {{"/sfx/Rain/Rain_L.wav", 1, k48k, 12.5f}, {"/sfx/Rain/Rain_R.wav", 1, k48k, 12.5f}},
                  {0, 1},
                  {1, 1}},
        GroupCase{"monoWithStereo",
                  {{"/sfx/Rain/Rain_L.wav", 1, k48k, 12.5f}, {"/sfx/Rain/Rain_R.wav", 2, k48k, 12.5f}},
                  {-1, -1},
                  {0, 0}},
        GroupCase{"sameChannelTwice",
                  {{"/sfx/Rain/Rain_L.wav", 1, k48k, 12.5f},
                   {"/sfx/Rain/Rain-L.wav", 1, k48k, 12.5f},
                   {"/sfx/Rain/Rain_R.wav", 1, k48k, 12.5f}},
                  {-1, -1, -1},
                  {0, 0, 0}},
        GroupCase{"twoFolders",
                  {{"/sfx/A/Rain_L.wav", 1, k48k, 12.5f},
                   {"/sfx/A/Rain_R.wav", 1, k48k, 12.5f},
                   {"/sfx/B/Rain_L.wav", 1, k48k, 12.5f},
                   {"/sfx/B/Rain_R.wav", 1, k48k, 12.5f}},
                  {0, 1, 0, 1},
                  {1, 1, 2, 2}},
        GroupCase{"differentRates",
                  {{"/sfx/Rain/Rain_L.wav", 1, k48k, 12.5f}, {"/sfx/Rain/Rain_R.wav", 1, 44100.0f, 12.5f}},
                  {-1, -1},
                  {0, 0}},
        GroupCase{"oneFrameApart",
                  {{"/sfx/Rain/Rain_L.wav", 1, k48k, 12.5f}, {"/sfx/Rain/Rain_R.wav", 1, k48k, 12.5f + kFrame}},
                  {-1, -1},
                  {0, 0}},
        // Ten minutes: the float durations are equal, the frame counts are not.
        GroupCase{"tenMinutesOneFrameApart",
                  {{"/sfx/Amb/Amb_L.wav", 1, k48k, 600.0f, 28800000}, {"/sfx/Amb/Amb_R.wav", 1, k48k, 600.0f, 28800001}},
                  {-1, -1},
                  {0, 0}},
        GroupCase{"tenMinutesSameFrames",
                  {{"/sfx/Amb/Amb_L.wav", 1, k48k, 600.0f, 28800001}, {"/sfx/Amb/Amb_R.wav", 1, k48k, 600.0f, 28800001}},
                  {0, 1},
                  {1, 1}},
        GroupCase{"rateRoundsToTheSameHz",
                  {{"/sfx/Rain/Rain_L.wav", 1, 47999.7f, 2.0f}, {"/sfx/Rain/Rain_R.wav", 1, 48000.2f, 2.0f}},
                  {0, 1},
                  {1, 1}},
        GroupCase{"noSeparatorAndSeparatorFirst",
                  {{"/sfx/L.wav", 1, k48k, 1.0f}, {"/sfx/_L.wav", 1, k48k, 1.0f}, {"/sfx/R.wav", 1, k48k, 1.0f}},
                  {-1, -1, -1},
                  {0, 0, 0}},
        GroupCase{"fiveOneOfSixFiles",
                  {{"/f/Take_L.wav", 1, k48k, 3.0f}, {"/f/Take_R.wav", 1, k48k, 3.0f}, {"/f/Take_C.wav", 1, k48k, 3.0f},
                   {"/f/Take_LFE.wav", 1, k48k, 3.0f}, {"/f/Take_Ls.wav", 1, k48k, 3.0f}, {"/f/Take_Rs.wav", 1, k48k, 3.0f},
                   {"/f/Other_L.wav", 1, k48k, 3.0f}},
                  {0, 1, 2, 3, 4, 5, -1},
                  {1, 1, 1, 1, 1, 1, 0}},
        GroupCase{"zeroLengthOrRate",
                  {{"/z/A_L.wav", 1, k48k, 0.0f}, {"/z/A_R.wav", 1, k48k, 0.0f},
                   {"/z/B_L.wav", 1, 0.0f, 1.0f}, {"/z/B_R.wav", 1, 0.0f, 1.0f}},
                  {-1, -1, -1, -1},
                  {0, 0, 0, 0}}));

TEST(GroupMultiMonoSiblings, TheGroupIdIsTheHashOfFolderAndBase) {
    LibraryIndex library = LibraryOf({{"/sfx/Rain/Rain_L.wav", 1, k48k, 1.0f}, {"/sfx/Rain/Rain_R.wav", 1, k48k, 1.0f}});
    GroupMultiMonoSiblings(library);
    EXPECT_EQ(library.files[0].groupId, MultiMonoGroupId("/sfx/Rain\nRain"));
    EXPECT_EQ(library.files[1].groupId, 0x4b3d77f457074b9eull);
}

TEST(SiblingFrameCount, PrefersTheKnownCountElseRoundsDurationAtTheRoundedRate) {
    LibraryFile file;
    file.sampleRate = 44100.4f;
    file.duration = 0.5f;
    EXPECT_EQ(SiblingFrameCount(file), 22050);
    file.frameCount = 22051;
    EXPECT_EQ(SiblingFrameCount(file), 22051);
    file.frameCount = 0;
    file.sampleRate = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(SiblingFrameCount(file), 0);
}

}  // namespace
