// Names of designed layers: the category code from the keywords, the first word of a source name.

#include "builder/DesignedNames.h"

#include <gtest/gtest.h>

namespace {

TEST(NameDesignedLayerTest, Table) {
    struct Case {
        const char* keywords;
        const char* nameA;
        const char* nameB;
        int32_t index;
        const char* expected;
    };
    const Case cases[] = {
        {"door slam -metal", "x", "", 0, "AMBExt_Door Slam_01"},
        {"", "whoosh_fast_03", "Whoosh-Long", 1, "DSGNMisc_whoosh Whoosh Designed_02"},
        {"", "whoosh_fast_03", "whoosh.long", 2, "DSGNMisc_whoosh Designed_03"},
        {"", "_-. ", "", 0, "DSGNMisc_Sound Designed_01"},
        {"", "", "", 0, "DSGNMisc_Sound Designed_01"},
        {"", "--rain", "", 0, "DSGNMisc_rain Designed_01"},
        {"+rain wave", "a", "b", 0, "WATR_Rain Wave_01"},
        {"slam wood", "a", "b", 4, "HIT_Slam Wood_05"},
        {"gunshots", "a", "", 0, "GUN_Gunshots_01"},
        {"laser* -metal", "a", "", 99, "SCI_Laser*_100"},
        {"-metal", "clang_01", "", 0, "DSGNMisc_clang Designed_01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keywords);
        EXPECT_EQ(NameDesignedLayer(SplitTokens(c.keywords), c.nameA, c.nameB, c.index), c.expected);
    }
}

TEST(DesignedCatIDTest, RowScores) {
    struct Case {
        const char* keywords;
        const char* expected;
    };
    const Case cases[] = {
        {"", "DSGNMisc"},
        {"zzz", "DSGNMisc"},
        {"+rain wave", "WATR"},      // 5 against STRN's 3 (rain occurs in strain)
        {"+rain", "STRN"},           // 3 and 3: STRN is listed before WATR
        {"RAIN WAVE", "WATR"},       // case does not matter
        {"slam wood", "HIT"},        // 2 and 2: HIT is listed first
        {"-metal", "DSGNMisc"},      // excluded words never score
        {"door", "AMBExt"},          // door occurs in outdoor and indoor
        {"gunshots", "GUN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keywords);
        EXPECT_EQ(DesignedCatID(SplitTokens(c.keywords)), c.expected);
    }
}

TEST(FirstStemWordTest, Separators) {
    EXPECT_EQ(FirstStemWord("Door_Slam"), "Door");
    EXPECT_EQ(FirstStemWord("  .-big one"), "big");
    EXPECT_EQ(FirstStemWord("plain"), "plain");
    EXPECT_EQ(FirstStemWord("caf\xC3\xA9-x"), "caf\xC3\xA9");
    EXPECT_EQ(FirstStemWord("___"), "Sound");
}

}  // namespace
