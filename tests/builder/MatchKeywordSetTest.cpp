// Keyword patterns against texts: word bounds, stars, case and what counts as a bound.

#include "builder/Scoring.h"

#include <gtest/gtest.h>

namespace {

struct MatchCase {
    const char* pattern;
    std::string text;
    bool matches;
};

TEST(MatchKeywordSetTest, WordBoundsAndStars) {
    const MatchCase cases[] = {
        {"door", "Door_Slam_01", true},
        {"door", "old-door", true},
        {"door", "doors", false},
        {"door", "trapdoor", false},
        {"door", "the DOOR", true},
        {"door*", "doors", true},
        {"door*", "doorbell_ring", true},
        {"door*", "trapdoor", false},
        {"*door", "trapdoor", true},
        {"*door", "trapdoors", false},
        {"*door", "doorbell", false},
        {"*oor*", "floorboards", true},
        {"*oor*", "MOORING", true},
        {"*oor*", "or", false},
        {"d", "d", false},
        {"d*", "door", false},
        {"*d*", "d", false},
        {"**", "anything", false},
        {"*", "*", false},
        {"door", "door", true},
        {"door", "doo", false},
        {"door", "2door3", true},
        {"door", "_door_", true},
        {"door", "x-door-y", true},
        {"door", "\xC3\xA9" "door\xC3\xA9", true},  // bytes above 127 are bounds
        {"door", "adoor", false},
        {"door", "doorZ", false},
        // A first occurrence inside a word does not hide a later whole word.
        {"door", "doors and door", true},
        {"door", "doors and doorway", false},
        {"", "door", false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
        EXPECT_EQ(MatchKeywordSet(c.text, KeywordToken{c.pattern, 0}), c.matches);
    }
}

TEST(MatchKeywordSetTest, CaseFoldsOnlyAsciiLetters) {
    // The pattern's case does not matter; bytes above 127 are compared as they are.
    EXPECT_TRUE(MatchKeywordSet("Big Door", KeywordToken{"DOOR", 0}));
    EXPECT_TRUE(MatchKeywordSet("caf\xC3\xA9 door", KeywordToken{"*\xC3\xA9*", 0}));
    EXPECT_FALSE(MatchKeywordSet("caf\xC3\x89 door", KeywordToken{"*\xC3\xA9*", 0}));
}

}  // namespace
