#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ui/events/KeywordFieldState.h"

namespace {

// A vocabulary sorted by key as the library builds it.
std::vector<KeywordEntry> Vocabulary(std::vector<KeywordEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const KeywordEntry& a, const KeywordEntry& b) { return a.word < b.word; });
    return entries;
}

std::vector<KeywordEntry> WhVocabulary() {
    std::vector<KeywordEntry> v;
    const char* words[] = {"whack", "whale", "wheel", "wheeze", "whip", "whir", "whirl", "whisper", "whistle", "white", "whoosh", "whump"};
    int32_t count = 1;
    for (const char* w : words) {
        std::string display = w;
        display[0] = 'W';
        v.push_back({w, display, count});
        count += 3;
    }
    v.push_back({"wh", "Wh", 1000});   // equal to the query: never offered
    v.push_back({"wax", "Wax", 500});  // before the range
    v.push_back({"wind", "Wind", 900});  // after the range
    return Vocabulary(v);
}

}  // namespace

TEST(KeywordCompletions, OffersTheMostFrequentWordsOfThePrefixAndNotTheWordItself) {
    const auto vocabulary = WhVocabulary();
    std::vector<std::string> out;
    FindKeywordCompletions(vocabulary, "wh", out, 8);
    // Counts rise by 3 along the list, so the eight best are the last eight, most frequent first.
    const std::vector<std::string> expected = {"Whump", "Whoosh", "White", "Whistle", "Whisper", "Whirl", "Whir", "Whip"};
    EXPECT_EQ(out, expected);
    // Upper-case typing finds the same words.
    FindKeywordCompletions(vocabulary, "WH", out, 8);
    EXPECT_EQ(out, expected);
}

TEST(KeywordCompletions, QueriesThatOfferNothing) {
    const auto vocabulary = WhVocabulary();
    struct Case {
        std::string query;
        const char* why;
    };
    const Case cases[] = {
        {"", "empty query"},
        {std::string(64, 'w'), "64 bytes"},
        {"whx", "no key starts with it"},
        {"whoosh", "only the equal key matches"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out = {"stale"};
        FindKeywordCompletions(vocabulary, c.query, out, 8);
        EXPECT_TRUE(out.empty()) << c.why;
    }
    std::vector<std::string> out = {"stale"};
    FindKeywordCompletions({}, "wh", out, 8);
    EXPECT_TRUE(out.empty());
    // 63 bytes is still searched.
    auto longWord = Vocabulary({{std::string(63, 'a') + "b", "long", 1}});
    FindKeywordCompletions(longWord, std::string(63, 'a'), out, 8);
    EXPECT_EQ(out.size(), 1u);
}

TEST(KeywordCompletions, TakesAtMost64CandidatesFromTheRangeStart) {
    std::vector<KeywordEntry> v;
    for (int i = 0; i < 100; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "ab%03d", i);
        v.push_back({word, word, i});  // the most frequent lie beyond the first 64
    }
    std::vector<std::string> out;
    FindKeywordCompletions(Vocabulary(v), "ab", out, 8);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out.front(), "ab063");
    EXPECT_EQ(out.back(), "ab056");
}

TEST(KeywordSpanTest, TheWordAroundTheCursor) {
    struct Case {
        const char* text;
        int32_t cursor;
        int32_t start, typedEnd, end;
    };
    const Case cases[] = {
        {"metal +sc", 9, 7, 9, 9},
        {"metal +scr ape", 8, 7, 8, 10},
        {"door-slam", 6, 5, 6, 9},
        {"door", 0, 0, 0, 4},
        {"ab", 10, 0, 2, 2},
        {"", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const KeywordSpan s = CurrentKeyword(c.text, c.cursor);
        EXPECT_EQ(s.start, c.start) << c.text;
        EXPECT_EQ(s.typedEnd, c.typedEnd) << c.text;
        EXPECT_EQ(s.end, c.end) << c.text;
    }
}

TEST(KeywordReplacementTest, AcceptingASuggestion) {
    struct Case {
        const char* text;
        int32_t cursor;
        const char* suggestion;
        size_t bufferSize;
        const char* expected;
        int32_t expectedCursor;
    };
    const Case cases[] = {
        // Only the word after '+' is replaced; one space follows and the cursor lies after it.
        {"metal +sc", 9, "scrape", 256, "metal +scrape ", 14},
        // Mid-word: the part after the cursor goes too.
        {"metal scxyz", 8, "scrape", 256, "metal scrape ", 13},
        // A space already follows the word: no second space; the cursor ends after the word.
        {"sc metal", 2, "scrape", 256, "scrape metal", 6},
        // Exactly fits: 14 bytes and the terminator.
        {"metal +sc", 9, "scrape", 15, "metal +scrape ", 14},
        // Does not fit (the trailing space is one byte too many): nothing changes, the word stays.
        {"metal +sc", 9, "scrape", 14, "metal +sc", 9},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.bufferSize, 0);
        std::strncpy(buffer.data(), c.text, c.bufferSize - 1);
        int32_t cursor = c.cursor;
        const bool applied = ApplyKeywordCompletion(buffer.data(), buffer.size(), cursor, c.suggestion);
        EXPECT_EQ(applied, std::strcmp(c.expected, c.text) != 0) << c.text;
        EXPECT_STREQ(buffer.data(), c.expected) << c.text;
        EXPECT_EQ(cursor, c.expectedCursor) << c.text;
    }
}
