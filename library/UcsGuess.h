#pragma once
// Guessing Universal Category System categories and keywords from the words of file names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends the lower-case alphanumeric words of `text` (ASCII letters and digits; every other byte,
// including those above 127, ends a word), dropping words shorter than 2 characters. Repeats are kept.
void TokeniseWords(std::string_view text, std::vector<std::string>& words);

// One row of the Universal Category System list.
struct UcsRow {
    const char* catId;        // category code followed by a subcategory tag, e.g. "AIRBlow"
    const char* code;         // e.g. "AIR"
    const char* category;     // lower case, e.g. "air"
    const char* subcategory;  // lower case, e.g. "blow"
    const char* synonyms;     // "|air|blow|...|": every synonym lower case, each followed by '|'
};

// The best category guessed for a set of words; the default (found 0) is DSGNMisc / "designed".
struct UcsMatch {
    std::string catId = "DSGNMisc";
    std::string categoryCode = "DSGN";
    std::string category = "designed";
    std::string subcategory = "misc";
    int32_t score = 0;   // the chosen row's score
    int32_t margin = 0;  // score minus the second-best row score of the same category code
    uint8_t found = 0;   // a row was chosen
};

// The rows of the built-in table, in list order.
const std::vector<UcsRow>& UcsRows();

// The row whose CatID equals `catId` ignoring ASCII case; nullptr when none (or shorter than 3 characters).
const UcsRow* FindUcsCategory(std::string_view catId);

// Equal, or the longer is the shorter (at least 3 characters) plus "s" or "es".
bool WordsMatch(std::string_view a, std::string_view b);

// 6 when the word matches a word of the row's category, else 3 for a word of its subcategory, else 1 when
// it is one of its synonyms (exact), else 0.
int32_t ScoreUcsRow(std::string_view word, const UcsRow& row);

// The single category code that the words point to most strongly (at least 3 points, no tie), or the
// default. Words with digits, stop words and words shorter than 2 characters are ignored.
UcsMatch GuessUcsCategory(const std::vector<std::string>& words);

// Up to `maxWords` distinct tokens (lower-cased) that are neither stop words, descriptor words, words with
// digits, nor the match's category word (and subcategory words when asked), in token order.
std::vector<std::string> ExtractKeywords(const std::vector<std::string>& tokens, const UcsMatch& match,
                                         bool alsoSubcategory, int32_t maxWords);

// A short display name: the guessed category (left out when it is "designed") followed by up to two
// keywords of `keywordTokens`, each capitalised; empty when nothing fits.
std::string SuggestNameFromFiles(const std::vector<std::string>& guessWords,
                                 const std::vector<std::string>& keywordTokens);
