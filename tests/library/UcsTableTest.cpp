#include "library/UcsGuess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/Json.h"

namespace {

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
        EXPECT_TRUE(catIds.insert(row.catId).second) << row.catId;
        EXPECT_EQ(std::string(row.catId).rfind(row.code, 0), 0u) << row.catId << " does not start with its code";
        const std::string synonyms = row.synonyms;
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
    std::ifstream input(QV_UCS_JSON_PATH, std::ios::binary);
    ASSERT_TRUE(input) << QV_UCS_JSON_PATH;
    const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    const JsonValue document = JsonParseDocument(text);
    const JsonValue& list = JsonObjectGet(document, "rows");
    const std::vector<UcsRow>& rows = UcsRows();
    ASSERT_EQ(static_cast<size_t>(JsonArraySize(list)), rows.size());
    bool sawHighByte = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const JsonValue& entry = JsonArrayAt(list, static_cast<int64_t>(i));
        EXPECT_EQ(rows[i].catId, JsonObjectGet(entry, "catId").text()) << i;
        EXPECT_EQ(rows[i].code, JsonObjectGet(entry, "categoryCode").text()) << i;
        EXPECT_EQ(rows[i].category, JsonObjectGet(entry, "category").text()) << i;
        EXPECT_EQ(rows[i].subcategory, JsonObjectGet(entry, "subcategory").text()) << i;
        std::string synonyms = "|";
        for (const JsonValue& synonym : JsonObjectGet(entry, "synonyms").elements()) {
            synonyms += synonym.text();
            synonyms += '|';
        }
        EXPECT_EQ(rows[i].synonyms, synonyms) << i;
        for (const char c : synonyms) sawHighByte = sawHighByte || static_cast<unsigned char>(c) > 127;
    }
    EXPECT_TRUE(sawHighByte) << "the list no longer exercises the escaping of bytes above 127";
}

TEST(UcsTable, FindsEveryCatIdInAnyCaseAndNothingElse) {
    const std::vector<UcsRow>& rows = UcsRows();
    size_t found = 0;
    for (const UcsRow& row : rows) {
        if (std::string(row.catId).size() < 3) {
            EXPECT_EQ(FindUcsCategory(row.catId), nullptr) << row.catId << " is too short to be looked up";
            continue;
        }
        ++found;
        EXPECT_EQ(FindUcsCategory(row.catId), &row) << row.catId;
        EXPECT_EQ(FindUcsCategory(Lowered(row.catId)), &row) << row.catId;
        EXPECT_EQ(FindUcsCategory(Uppered(row.catId)), &row) << row.catId;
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
    EXPECT_EQ(FindUcsCategory(std::string("AIR\0low", 7)), nullptr);
}

struct GuessCase {
    std::vector<std::string> words;
    const char* catId;
    int32_t score;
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

}  // namespace
