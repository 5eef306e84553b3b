/*
 * Checks the built-in category table against the JSON list, then the two ways of reading it:
 * lookup by CatID and guessing from words. The table tests compare row counts, the shape of each
 * row and its text. The lookup must return the table's own row whatever the letter case. The guess
 * is tested twice: on fixed word lists with known scores, and on random lists whose answer is
 * worked out here by adding ScoreUcsRow over each row. That second test relies on ScoreUcsRow as
 * its reference, so a mistake shared by it and the guess would not show.
 */
#include "library/UcsGuess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "model/Json.h"

namespace {

// Changes ASCII letters only, whatever the locale; bytes above 127 pass through as they are.
std::string Lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string Uppered(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

TEST(UcsTable, HoldsThePublishedListOfSevenHundredFiftyThreeRowsAndOneHundredCodes) {
    const std::vector<UcsRow>& rows = UcsRows();
    ASSERT_EQ(rows.size(), 753u);
    std::set<std::string> codes;
    std::set<std::string> catIds;
    for (const UcsRow& row : rows) {
        codes.insert(row.code);
        // insert() reports false in `second` for a value already in the set, so a repeated CatID
        // fails here by name.
        EXPECT_TRUE(catIds.insert(row.catId).second) << row.catId;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(std::string(row.catId).rfind(row.code, 0), 0u) << row.catId << " does not start with its code";
        const std::string synonyms = row.synonyms;
        // Stops the test on an empty string, since front() and back() are undefined there.
        ASSERT_GE(synonyms.size(), 1u);
        EXPECT_EQ(synonyms.front(), '|') << row.catId;
        EXPECT_EQ(synonyms.back(), '|') << row.catId;
    }
    EXPECT_EQ(codes.size(), 100u);
    EXPECT_STREQ(rows.front().catId, "AIRBlow");
}

// The generated table must be the list itself, row for row, bytes included (a few synonyms hold bytes
// above 127, which the generator has to escape).
TEST(UcsTable, EqualsTheListItWasGeneratedFrom) {
    // Binary mode keeps the bytes as stored, with no newline translation.
    std::ifstream input(QV_UCS_JSON_PATH, std::ios::binary);
    ASSERT_TRUE(input) << QV_UCS_JSON_PATH;
    const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    const JsonValue document = JsonParseDocument(text);
    const JsonValue& list = JsonObjectGet(document, "rows");
    const std::vector<UcsRow>& rows = UcsRows();
    // Has to be an ASSERT: the loop indexes both lists with the same i, so unequal lengths must
    // end the test first.
    ASSERT_EQ(static_cast<size_t>(JsonArraySize(list)), rows.size());
    bool sawHighByte = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const JsonValue& entry = JsonArrayAt(list, static_cast<int64_t>(i));
        EXPECT_EQ(rows[i].catId, JsonObjectGet(entry, "catId").text()) << i;
        EXPECT_EQ(rows[i].code, JsonObjectGet(entry, "categoryCode").text()) << i;
        EXPECT_EQ(rows[i].category, JsonObjectGet(entry, "category").text()) << i;
        EXPECT_EQ(rows[i].subcategory, JsonObjectGet(entry, "subcategory").text()) << i;
        // Rebuilds the bar-delimited form from the JSON array: the entries a and b give "|a|b|",
        // and an empty array gives a single "|".
        std::string synonyms = "|";
        for (const JsonValue& synonym : JsonObjectGet(entry, "synonyms").elements()) {
            synonyms += synonym.text();
            synonyms += '|';
        }
        EXPECT_EQ(rows[i].synonyms, synonyms) << i;
        // Where plain char is signed, a high byte is negative and would never compare above 127
        // without the cast.
        for (const char c : synonyms) sawHighByte = sawHighByte || static_cast<unsigned char>(c) > 127;
    }
    EXPECT_TRUE(sawHighByte) << "the list no longer exercises the escaping of bytes above 127";
}

TEST(UcsTable, FindsEveryCatIdInAnyCaseAndNothingElse) {
    const std::vector<UcsRow>& rows = UcsRows();
    size_t found = 0;
    for (const UcsRow& row : rows) {
        // CatIDs under three characters are in the table, yet the lookup must refuse them, so they
        // are left out of the count.
        if (std::string(row.catId).size() < 3) {
            EXPECT_EQ(FindUcsCategory(row.catId), nullptr) << row.catId << " is too short to be looked up";
            continue;
        }
        ++found;
        // Compares addresses: the result has to be this very element of the table, not a copy or
        // another row with equal text.
        EXPECT_EQ(FindUcsCategory(row.catId), &row) << row.catId;
        EXPECT_EQ(FindUcsCategory(Lowered(row.catId)), &row) << row.catId;
        EXPECT_EQ(FindUcsCategory(Uppered(row.catId)), &row) << row.catId;
        // Adding or dropping a letter may happen to spell another CatID, so a hit is accepted when
        // the row found has exactly that spelling apart from case. A match on a mere prefix fails.
        const std::string longer = std::string(row.catId) + "x";
        if (FindUcsCategory(longer) != nullptr) {
            EXPECT_STRCASEEQ(FindUcsCategory(longer)->catId, longer.c_str());
        }
        const std::string shorter = std::string(row.catId).substr(0, std::string(row.catId).size() - 1);
        if (FindUcsCategory(shorter) != nullptr) {
            EXPECT_STRCASEEQ(FindUcsCategory(shorter)->catId, shorter.c_str());
        }
    }
    EXPECT_EQ(found, rows.size() - 1);  // every CatID but IR
    const UcsRow* airBlow = FindUcsCategory("airblow");
    ASSERT_NE(airBlow, nullptr);
    EXPECT_STREQ(airBlow->catId, "AIRBlow");
    EXPECT_STREQ(airBlow->code, "AIR");
    EXPECT_EQ(FindUcsCategory("AI"), nullptr);
    EXPECT_EQ(FindUcsCategory(""), nullptr);
    EXPECT_EQ(FindUcsCategory("AIRBlowing"), nullptr);
    EXPECT_EQ(FindUcsCategory(std::string(1000, 'a')), nullptr);
    // The explicit length keeps the zero byte inside the string. It is as long as AIRBlow and
    // differs only at the fourth character, so a comparison that stops at the zero byte would be
    // caught.
    EXPECT_EQ(FindUcsCategory(std::string("AIR\0low", 7)), nullptr);
}

// A word list with the full answer expected. When nothing is chosen, the answer is DSGNMisc with
// score, margin and found all 0.
struct GuessCase {
    std::vector<std::string> words;
    const char* catId;
    int32_t score;
    // Lead over the next best row of the same category code, not over the next code: score 9 with
    // margin 2 means another DOOR row stands at 7.
    int32_t margin;
    uint8_t found;
};

TEST(UcsTable, GuessesWithThePublishedList) {
    const GuessCase cases[] = {
        {{"glass", "shatter"}, "GLASBrk", 7, 1, 1},
        {{"metal", "door"}, "DOORMetl", 9, 2, 1},
        {{"Metal", "DOOR"}, "DOORMetl", 9, 2, 1},
        // DSGN, FIRE and WHSH each reach 3 with a whoosh subcategory: a tie chooses nothing.
        {{"whoosh"}, "DSGNMisc", 0, 0, 0},
        // A CatID is not a word of the list.
        {{"airblow"}, "DSGNMisc", 0, 0, 0},
        {{"door01", "stereo"}, "DSGNMisc", 0, 0, 0},
    };
    for (const GuessCase& c : cases) {
        const UcsMatch match = GuessUcsCategory(c.words);
        EXPECT_EQ(match.catId, c.catId) << c.words[0];
        EXPECT_EQ(match.score, c.score) << c.words[0];
        EXPECT_EQ(match.margin, c.margin) << c.words[0];
        EXPECT_EQ(match.found, c.found) << c.words[0];
    }
    // The whoosh tie: exactly these three codes reach the top score of 3.
    std::map<std::string, int32_t> best;
    for (const UcsRow& row : UcsRows()) {
        // A code seen for the first time starts at 0 in the map, so max() needs no special case.
        best[row.code] = std::max(best[row.code], ScoreUcsRow("whoosh", row));
    }
    std::set<std::string> atThree;
    for (const auto& [code, score] : best) {
        EXPECT_LE(score, 3) << code;
        if (score == 3) atThree.insert(code);
    }
    EXPECT_EQ(atThree, (std::set<std::string>{"DSGN", "FIRE", "WHSH"}));

    const UcsMatch door = GuessUcsCategory({"metal", "door"});
    EXPECT_EQ(door.categoryCode, "DOOR");
    EXPECT_EQ(door.category, "doors");
    EXPECT_EQ(door.subcategory, "metal");
}

// The guess scores each word through an index of the table's words; it must choose as scoring every word
// against every row with ScoreUcsRow does. Words drawn from the table itself (category, subcategory and
// synonym words, their plural and singular forms, synonyms with spaces, words holding a bar) and noise.
TEST(UcsTable, GuessAgreesWithScoringEveryRow) {
    const std::vector<UcsRow>& rows = UcsRows();
    // The fixed seed repeats the same draws on each run with one standard library; the
    // distribution's algorithm is left to the library, so another may draw differently.
    std::mt19937 random(43);
    std::vector<std::string> pool = {"air|blow", "|air", "blow|", "zzq", "ab", "abs", "doorses", "metalses", "s", "es"};
    // Both bounds are inclusive, hence n - 1. n must be at least 1, because 0 would wrap round to
    // the largest size_t.
    const auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    std::vector<std::string> tokens;
    for (int i = 0; i < 70; ++i) {
        const UcsRow& row = rows[pick(rows.size())];
        tokens.clear();
        TokeniseWords(row.category, tokens);
        TokeniseWords(row.subcategory, tokens);
        const std::string_view synonyms = row.synonyms;
        std::vector<std::string> synonymList;
        // Starts past the leading bar and cuts at each following one: "|a|bc|" gives "a" from 1
        // and "bc" from 3, then start reaches 6, the length, and the loop ends.
        for (size_t start = 1; start < synonyms.size();) {
            const size_t bar = synonyms.find('|', start);
            if (bar == std::string_view::npos) break;
            synonymList.emplace_back(synonyms.substr(start, bar - start));
            start = bar + 1;
        }
        // Two neighbouring synonyms joined by their bar occur in the raw string but are no single
        // synonym, so a plain substring search could wrongly match them.
        if (i % 10 == 0 && synonymList.size() > 1) pool.push_back(synonymList[0] + "|" + synonymList[1]);
        // The source alternates by i % 2 and the form by i % 5, so ten iterations in a row cover
        // each pairing of source and form.
        const std::string& word = i % 2 == 0 ? tokens[pick(tokens.size())] : synonymList[pick(synonymList.size())];
        switch (i % 5) {
            case 0: pool.push_back(word); break;
            case 1: pool.push_back(word + "s"); break;
            case 2: pool.push_back(word + "es"); break;
            // Cuts the last letter, or two in the next case, but keeps a word that would become
            // empty.
            case 3: pool.push_back(word.size() > 1 ? word.substr(0, word.size() - 1) : word); break;
            default: pool.push_back(word.size() > 2 ? word.substr(0, word.size() - 2) : word); break;
        }
    }
    for (const UcsRow& row : rows) {
        if (std::string_view(row.synonyms).find(' ') == std::string_view::npos) continue;
        const std::string_view synonyms = row.synonyms;
        // Takes the row's first synonym holding a space: in "|a|b c|" the space is at 4, the bar
        // before it at 2 and the one after at 6, which gives "b c".
        const size_t space = synonyms.find(' ');
        const size_t from = synonyms.rfind('|', space) + 1;
        pool.emplace_back(synonyms.substr(from, synonyms.find('|', space) - from));
    }
    // Words the guess ignores (with digits, stop words, one letter) are not drawn: the lists test the
    // scoring.
    const std::set<std::string> stopWords = {"loop", "lp", "st", "mono", "stereo", "mix", "final", "take", "takes",
                                             "edit", "master", "wav", "aiff", "aif", "flac", "seamless", "bounce",
                                             "render", "export", "sfx", "fx", "sound", "sounds", "audio", "the",
                                             "and", "layer", "comp", "raw", "designed", "design"};
    // Filters after the pool is complete, so the altered forms are checked too. The sum below
    // counts each word it is given, and one the guess skips would make the two disagree.
    std::erase_if(pool, [&stopWords](const std::string& w) {
        return w.size() < 2 || std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
               stopWords.count(w) != 0;
    });
    // Scores each word and row pair once; the 800 trials then only add up stored numbers.
    std::vector<std::vector<int32_t>> scores(pool.size(), std::vector<int32_t>(rows.size()));
    for (size_t w = 0; w < pool.size(); ++w) {
        for (size_t r = 0; r < rows.size(); ++r) scores[w][r] = ScoreUcsRow(pool[w], rows[r]);
    }
    int32_t chosen = 0;
    for (int trial = 0; trial < 800; ++trial) {
        std::vector<std::string> words;
        std::vector<int32_t> totals(rows.size(), 0);
        const size_t count = 1 + pick(6);
        for (size_t k = 0; k < count; ++k) {
            // Words are drawn with replacement. One drawn twice adds its score twice to the
            // totals, and the guess must count it the same way.
            const size_t w = pick(pool.size());
            words.push_back(pool[w]);
            for (size_t r = 0; r < rows.size(); ++r) totals[r] += scores[w][r];
        }
        // Each category code's best row (the first in table order at its best score) and second score;
        // the one code strictly on top with at least 3 points wins.
        std::map<std::string, std::pair<int32_t, int32_t>> best;  // code -> (best, second)
        std::map<std::string, const UcsRow*> bestRow;
        for (size_t r = 0; r < rows.size(); ++r) {
            // Rows without a point create no entry for their code, so a list that matches nothing
            // leaves `best` empty and no winner.
            if (totals[r] < 1) continue;
            auto& [top, second] = best[rows[r].code];
            // The strict comparison keeps the earliest row on a tie, while the equal score drops
            // into the branch below and raises `second`. Scores 4, 6, 6 in one code end with top 6
            // held by the second row, second 6 and margin 0.
            if (totals[r] > top) {
                second = top;
                top = totals[r];
                bestRow[rows[r].code] = &rows[r];
            } else if (totals[r] > second) {
                second = totals[r];
            }
        }
        int32_t top = 0;
        int32_t reaching = 0;
        std::string winner;
        for (const auto& [code, pair] : best) {
            // A higher score restarts the count of codes at the top; an equal one adds to it. More
            // than one code there is a tie, even though `winner` still names the first.
            if (pair.first > top) {
                top = pair.first;
                reaching = 1;
                winner = code;
            } else if (pair.first == top) {
                ++reaching;
            }
        }
        const UcsMatch match = GuessUcsCategory(words);
        std::string list;
        for (const std::string& w : words) list += "[" + w + "]";
        if (winner.empty() || reaching > 1 || top < 3) {
            EXPECT_EQ(match.found, 0) << list;
            EXPECT_EQ(match.catId, "DSGNMisc") << list;
            continue;
        }
        ++chosen;
        EXPECT_EQ(match.found, 1) << list;
        EXPECT_EQ(match.catId, bestRow[winner]->catId) << list;
        EXPECT_EQ(match.score, top) << list;
        EXPECT_EQ(match.margin, top - best[winner].second) << list;
    }
    // The lists reach both outcomes often.
    EXPECT_GT(chosen, 80);
    // With 800 trials, the bounds ask for more than a tenth chosen and more than a tenth refused,
    // so neither branch above goes nearly untested.
    EXPECT_LT(chosen, 720);
}

}  // namespace
