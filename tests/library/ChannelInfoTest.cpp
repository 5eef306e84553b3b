/*
 * Checks how a file's channels are turned into a layout code and a short text, from the two plain
 * conversions up to a lookup by path. The fixture tests fill a LibraryManager with hand-made
 * records and set channelInfoDirty, because assigning the libraries directly does not refresh the
 * cache kept beside them. The text for a path also depends on the interpretation map and the
 * channel order fallback, both held outside the manager, so the fixture resets them after each
 * test.
 */
#include "library/ChannelInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/ChannelLayout.h"
#include "library/ChannelInterpretation.h"
#include "library/LibraryManager.h"

namespace {

// Code 10 gives "ambisonic" for 4 and for 9 channels alike. Codes 0, -1 and 11 have no name, so
// the text is built from the count, and a negative count shows as 0: {0, -3} gives "0ch".
TEST(ChannelLayoutName, NamesEachCode) {
    struct Case {
        int32_t code;
        int32_t channels;
        const char* name;
    };
    const Case cases[] = {
        {1, 1, "mono"},   {2, 2, "stereo"}, {3, 3, "LCR"},      {4, 4, "quad"},         {5, 5, "5.0"},
        {6, 6, "5.1"},    {7, 8, "7.1"},    {8, 10, "7.1.2"},   {9, 12, "7.1.4"},       {10, 4, "ambisonic"},
        {10, 9, "ambisonic"}, {0, 6, "6ch"}, {0, 0, "0ch"},     {-1, 7, "7ch"},         {11, 2, "2ch"},
        {0, -3, "0ch"},   {-1, 64, "64ch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChannelLayoutName(c.code, c.channels), c.name) << c.code << ", " << c.channels;
    }
}

// The ambisonic flag wins even with a count of 0. Mono and stereo get their codes without the
// known flag, but six channels need it: {6, 0, 1} gives 6 and {6, 0, 0} gives 0. Counts such as 7
// or 9 give 0 even when flagged as known.
TEST(ChannelLayoutCode, CodesDetectedLayouts) {
    struct Case {
        int32_t channels;
        uint8_t ambisonic;
        uint8_t known;
        int32_t code;
    };
    const Case cases[] = {
        {4, 1, 0, 10}, {4, 1, 1, 10}, {0, 1, 0, 10}, {0, 0, 0, 0},  {-2, 0, 1, 0}, {1, 0, 0, 1},
        {2, 0, 0, 2},  {3, 0, 1, 3},  {4, 0, 1, 4},  {5, 0, 1, 5},  {6, 0, 1, 6},  {8, 0, 1, 7},
        {10, 0, 1, 8}, {12, 0, 1, 9}, {7, 0, 1, 0},  {9, 0, 1, 0},  {11, 0, 1, 0}, {13, 0, 1, 0},
        {6, 0, 0, 0},  {3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ChannelLayoutInfo layout;
        layout.ambisonic = c.ambisonic;
        layout.knownLayout = c.known;
        EXPECT_EQ(ChannelLayoutCode(c.channels, layout), c.code)
            << c.channels << " channels, ambisonic " << int(c.ambisonic) << ", known " << int(c.known);
    }
}

LibraryFile Record(std::string path, int32_t channels, int32_t layoutCode) {
    LibraryFile file;
    file.path = std::move(path);
    file.channels = channels;
    file.layoutCode = layoutCode;
    return file;
}

class ChannelInfoTest : public testing::Test {
protected:
    void TearDown() override {
        RebuildInterpretationMap({});
        SetChannelOrderFallback(0);
    }
    LibraryManager manager;
};

TEST_F(ChannelInfoTest, CachesTheLaterRecordOfAPathUntilMarkedDirty) {
    LibraryIndex first;
    first.files = {Record("/a.wav", 2, 2), Record("/b.wav", 1, 1)};
    first.files[0].groupId = 77;
    first.files[0].groupChannel = 1;
    LibraryIndex second;
    second.files = {Record("/a.wav", 6, 6)};
    manager.libraries = {first, second};
    manager.channelInfoDirty = 1;
    RebuildChannelInfoCache(manager);
    EXPECT_EQ(manager.channelInfoDirty, 0);
    ASSERT_EQ(manager.channelInfo.size(), 2u);
    EXPECT_EQ(manager.channelInfo["/a.wav"].channels, 6);
    EXPECT_EQ(manager.channelInfo["/a.wav"].layoutCode, 6);
    // The later record replaces the earlier one whole: its default group 0 stands, and the 77 set
    // on the first record is not carried over.
    EXPECT_EQ(manager.channelInfo["/a.wav"].groupId, 0u);

    // Not dirty: the cache stays as it was even though the libraries changed.
    manager.libraries.pop_back();
    RebuildChannelInfoCache(manager);
    EXPECT_EQ(manager.channelInfo["/a.wav"].channels, 6);
    // Only the first library is left, so this rebuild brings back its record, with 2 channels and
    // group 77.
    manager.channelInfoDirty = 1;
    RebuildChannelInfoCache(manager);
    EXPECT_EQ(manager.channelInfo["/a.wav"].channels, 2);
    EXPECT_EQ(manager.channelInfo["/a.wav"].groupId, 77u);
    EXPECT_EQ(manager.channelInfo["/a.wav"].groupChannel, 1);
}

TEST_F(ChannelInfoTest, DescribesUnderTheFileInterpretation) {
    LibraryIndex library;
    library.files = {Record("/six.wav", 6, -1), Record("/coded.wav", 6, 0), Record("/stereo.wav", 2, 2),
                     Record("/ten.wav", 10, -1), Record("/four.wav", 4, 10)};
    manager.libraries = {library};
    manager.channelInfoDirty = 1;
    struct Case {
        const char* path;
        int32_t mode;
        int32_t channelOrder;
        const char* expected;
    };
    const Case cases[] = {
        {"/six.wav", InterpretAuto, 0, "5.1"},  // detected from the count: a known speaker layout
        {"/six.wav", InterpretDiscrete, 0, "6ch"},
        {"/six.wav", InterpretAmbisonic, 0, "ambisonic"},
        {"/six.wav", InterpretSurround, 0, "5.1"},
        {"/coded.wav", InterpretAuto, 0, "6ch"},      // the file's own map said discrete
        {"/coded.wav", InterpretSurround, 0, "5.1"},  // Surround always detects afresh
        {"/stereo.wav", InterpretDiscrete, 0, "2ch"},
        {"/ten.wav", InterpretAuto, 0, "7.1.2"},
        {"/ten.wav", InterpretAuto, 1, "10ch"},       // the film order names no 10-channel layout
        {"/four.wav", InterpretAuto, 0, "ambisonic"},
        {"/unknown.wav", InterpretAmbisonic, 0, ""},
        {"", InterpretAuto, 0, ""},
    };
    for (const Case& c : cases) {
        LibraryIndex modes = library;
        // The override goes onto a copy. The manager's own records keep theirs, so the mode can
        // reach the answer only through the interpretation map.
        for (LibraryFile& file : modes.files) file.interpretOverride = file.path == c.path ? c.mode : 0;
        RebuildInterpretationMap({modes});
        SetChannelOrderFallback(c.channelOrder);
        EXPECT_EQ(DescribeFileChannels(manager, c.path), c.expected) << c.path << " mode " << c.mode;
    }
}

}  // namespace
