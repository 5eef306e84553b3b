/*
 * Splits text into lower-case ASCII words, guesses from them the Universal Category System row
 * they fit best, and builds keywords and a suggested name on that guess. GuessUcsCategory filters
 * the words, adds up points per table row through a word index, and accepts a row only when one
 * category code alone leads. ExtractKeywords and SuggestNameFromFiles work from that match.
 * FindUcsCategory takes a separate path, a binary search of sorted lower-case CatIDs. The row list
 * and both lookups are static, built on first use and constant afterwards, so pointers to rows
 * stay valid while the program runs.
 */
#include "library/UcsGuess.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <unordered_map>
#include <utility>

#include "model/TextHelpers.h"

namespace {

// Decided by byte value, not by <cctype>, so that the locale can never change what a word is.
bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Appends to `words` without clearing it, so callers either clear it first or gather several texts
// in one list. A word is a run of ASCII letters and digits; every other byte, non-ASCII ones
// included, ends it, and runs of one character are dropped. "Door_Slam-A 02" gives "door", "slam"
// and "02".
void TokeniseWords(std::string_view text, std::vector<std::string>& words) {
    std::string word;
    auto finish = [&] {
        if (word.size() >= 2) {
            words.push_back(word);
        }
        word.clear();
    };
    for (const char c : text) {
        if (IsAsciiAlnum(c)) {
            word.push_back(AsciiLower(c));
        } else {
            finish();
        }
    }
    // Text that ends in a word has no separator after it, so the last word is closed here.
    finish();
}

// The rows of the Universal Category System list, in list order; generated at build time from the
// published list.
extern const UcsRow kUcsTableRows[];
extern const size_t kUcsTableRowCount;

namespace {

// Ignored both by the guess and by the keywords. Words are lower-cased before they are compared
// with this list, so entries must be lower case.
constexpr const char* kStopWords[] = {
    "loop", "lp", "st", "mono", "stereo", "mix", "final", "take", "takes", "edit", "master",
    "wav", "aiff", "aif", "flac", "seamless", "bounce", "render", "export", "sfx", "fx", "sound",
    "sounds", "audio", "the", "and", "layer", "comp", "raw", "designed", "design"};

// Kept out of the keywords only: a word such as "deep" still earns points in the guess.
constexpr const char* kDescriptorWords[] = {
    "sub", "deep", "heavy", "body", "bright", "air", "light", "big", "small", "large", "huge", "tiny",
    "soft", "hard", "loud", "quiet", "high", "low", "long", "short", "fast", "slow", "thick", "thin",
    "wet", "dry", "warm", "dark", "full", "wide", "near", "far", "close", "distant", "mid", "mids",
    "hi", "lo", "med", "medium"};

template <std::size_t N>
bool InList(const char* const (&list)[N], std::string_view word) {
    return std::any_of(std::begin(list), std::end(list), [word](const char* w) { return word == w; });
}

std::string LowerBytes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = AsciiLower(c);
    }
    return out;
}

bool HasDigit(std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The vector is never changed after it is made; the CatID lookup and the guess hold pointers into
// it.
const std::vector<UcsRow>& UcsRows() {
    static const std::vector<UcsRow> rows(kUcsTableRows, kUcsTableRows + kUcsTableRowCount);
    return rows;
}

namespace {

// The CatIDs lower-cased once, sorted, each with its first row in list order; the library scan and the
// summaries look up a prefix of every file name.
struct CatIdLookup {
    std::vector<std::pair<std::string, const UcsRow*>> entries;
    // Length of the longest CatID, which lets a longer text be turned away without a search.
    size_t longest = 0;
};

const CatIdLookup& GetCatIdLookup() {
    static const CatIdLookup lookup = [] {
        CatIdLookup made;
        const std::vector<UcsRow>& rows = UcsRows();
        made.entries.reserve(rows.size());
        for (const UcsRow& row : rows) {
            made.entries.emplace_back(LowerBytes(row.catId), &row);
            made.longest = std::max(made.longest, made.entries.back().first.size());
        }
        // Stable, so that of two CatIDs equal but for case the earlier row stays first.
        std::stable_sort(made.entries.begin(), made.entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return made;
    }();
    return lookup;
}

}  // namespace

// Finds a whole CatID regardless of ASCII case. Null when the text is shorter than 3 bytes, longer
// than any CatID, or not in the list.
const UcsRow* FindUcsCategory(std::string_view catId) {
    if (catId.size() < 3) {
        return nullptr;
    }
    const CatIdLookup& lookup = GetCatIdLookup();
    if (catId.size() > lookup.longest) {
        return nullptr;
    }
    // Lower-cased on the stack, so that a lookup allocates nothing. The size check below keeps the
    // copy within the buffer whatever length the table's CatIDs have.
    char buffer[256];
    if (catId.size() > sizeof buffer) {
        return nullptr;
    }
    for (size_t i = 0; i < catId.size(); ++i) {
        buffer[i] = AsciiLower(catId[i]);
    }
    const std::string_view wanted(buffer, catId.size());
    // Lands on the first of equal entries, which the stable sort has made the earliest row of the
    // list.
    const auto found = std::lower_bound(lookup.entries.begin(), lookup.entries.end(), wanted,
                                        [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (found == lookup.entries.end() || found->first != wanted) {
        return nullptr;
    }
    return found->second;
}

// Equal words match at any length. Otherwise the longer must be the shorter plus "s" or "es", and
// the shorter needs at least 3 bytes: "door" matches "doors" and "glass" matches "glasses", but
// "ax" does not match "axes". The order of the arguments makes no difference.
bool WordsMatch(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    const std::string_view shorter = a.size() < b.size() ? a : b;
    const std::string_view longer = a.size() < b.size() ? b : a;
    if (shorter.size() < 3 || longer.substr(0, shorter.size()) != shorter) {
        return false;
    }
    const std::string_view rest = longer.substr(shorter.size());
    return rest == "s" || rest == "es";
}

// Gives the points of the best field only, not a sum: 6 for a category word, 3 for a subcategory
// word, 1 for a synonym, else 0. `word` must already be lower case, as the table's words are after
// TokeniseWords.
int32_t ScoreUcsRow(std::string_view word, const UcsRow& row) {
    std::vector<std::string> words;
    TokeniseWords(row.category, words);
    for (const std::string& w : words) {
        if (WordsMatch(word, w)) {
            return 6;
        }
    }
    words.clear();
    TokeniseWords(row.subcategory, words);
    for (const std::string& w : words) {
        if (WordsMatch(word, w)) {
            return 3;
        }
    }
    // The bars on both sides demand a whole synonym, so "car" is not found inside "|scar|".
    // Plurals are not tried here.
    std::string needle = "|";
    needle += word;
    needle += '|';
    return std::string_view(row.synonyms).find(needle) != std::string_view::npos ? 1 : 0;
}

namespace {

// The words of the table, each with the rows it scores for: the words of every row's category and of its
// subcategory, and its synonyms whole, listed by row number in table order. Made once, so that a guess
// looks each of its words up instead of scoring it against every row (a variation take guesses from all
// the words of its sources' descriptions).
struct UcsWordIndex {
    std::unordered_map<std::string, std::vector<int32_t>> category;
    std::unordered_map<std::string, std::vector<int32_t>> subcategory;
    // Keys stay as the table spells them, neither split nor lower-cased, to agree with the
    // "|word|" search in ScoreUcsRow.
    std::unordered_map<std::string, std::vector<int32_t>> synonym;
};

void IndexRow(std::unordered_map<std::string, std::vector<int32_t>>& map, const std::string& word, int32_t row) {
    std::vector<int32_t>& rows = map[word];
    // Rows are indexed in ascending order, so comparing with the last entry is enough to list a
    // row once when its text repeats a word.
    if (rows.empty() || rows.back() != row) {
        rows.push_back(row);
    }
}

const UcsWordIndex& GetUcsWordIndex() {
    static const UcsWordIndex index = [] {
        UcsWordIndex made;
        const std::vector<UcsRow>& rows = UcsRows();
        std::vector<std::string> words;
        for (size_t r = 0; r < rows.size(); ++r) {
            const auto row = static_cast<int32_t>(r);
            words.clear();
            TokeniseWords(rows[r].category, words);
            for (const std::string& word : words) IndexRow(made.category, word, row);
            words.clear();
            TokeniseWords(rows[r].subcategory, words);
            for (const std::string& word : words) IndexRow(made.subcategory, word, row);
            const std::string_view synonyms = rows[r].synonyms;
            size_t start = 0;
            // For "|creak|slam|" the piece before the first bar is empty and skipped, then bytes 1
            // to 5 give "creak" and 7 to 10 give "slam". "creak|slam" would give neither, as each
            // lacks a bar on one side.
            while (start < synonyms.size()) {
                size_t bar = synonyms.find('|', start);
                if (bar == std::string_view::npos) bar = synonyms.size();
                // Only a synonym between two bars counts, as "|word|" is looked for.
                if (bar > start && start > 0 && bar < synonyms.size()) {
                    IndexRow(made.synonym, std::string(synonyms.substr(start, bar - start)), row);
                }
                start = bar + 1;
            }
        }
        return made;
    }();
    return index;
}

// Raises scores[row] to `points` for every row listed under one of `keys` in `map`, remembering in
// `touched` the rows it scored first.
void MarkRows(const std::unordered_map<std::string, std::vector<int32_t>>& map, const std::vector<std::string>& keys,
              int32_t points, std::vector<int32_t>& scores, std::vector<int32_t>& touched) {
    for (const std::string& key : keys) {
        const auto found = map.find(key);
        if (found == map.end()) {
            continue;
        }
        for (const int32_t row : found->second) {
            int32_t& score = scores[static_cast<size_t>(row)];
            // Zero means not yet scored for this word, so `scores` must be all zero before the
            // word's first call and `points` above zero. Each row then enters `touched` once.
            if (score == 0) {
                touched.push_back(row);
            }
            score = std::max(score, points);
        }
    }
}

// Adds ScoreUcsRow(word, row) of every table row to totals[row].
void AddWordScores(const std::string& word, std::vector<int32_t>& totals, std::vector<int32_t>& scratch,
                   std::vector<int32_t>& touched) {
    const std::vector<UcsRow>& rows = UcsRows();
    if (word.find('|') != std::string::npos) {
        // "|a|b|" holds "|word|" for no single synonym: the long way.
        for (size_t r = 0; r < rows.size(); ++r) totals[r] += ScoreUcsRow(word, rows[r]);
        return;
    }
    // The table words WordsMatch pairs with `word`: itself, it less a plural "s" or "es", it plus one.
    std::vector<std::string> forms{word};
    const auto endsWith = [&word](std::string_view tail) {
        return word.size() >= tail.size() && word.compare(word.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The stem must keep 3 bytes, the same limit as in WordsMatch. "glasses" yields "glasse" here
    // and "glass" on the next line. endsWith has already ensured that the subtraction cannot wrap.
    if (endsWith("s") && word.size() - 1 >= 3) forms.push_back(word.substr(0, word.size() - 1));
    if (endsWith("es") && word.size() - 2 >= 3) forms.push_back(word.substr(0, word.size() - 2));
    if (word.size() >= 3) {
        forms.push_back(word + "s");
        forms.push_back(word + "es");
    }
    const UcsWordIndex& index = GetUcsWordIndex();
    touched.clear();
    // MarkRows keeps the maximum, so a row hit by category and by synonym gets 6, not 7. Synonyms
    // are looked up by the word alone, without its plural forms.
    MarkRows(index.category, forms, 6, scratch, touched);
    MarkRows(index.subcategory, forms, 3, scratch, touched);
    MarkRows(index.synonym, {word}, 1, scratch, touched);
    for (const int32_t row : touched) {
        totals[static_cast<size_t>(row)] += scratch[static_cast<size_t>(row)];
        // Puts `scratch` back to all zero for the next word, visiting only the rows this one
        // reached.
        scratch[static_cast<size_t>(row)] = 0;
    }
}

}  // namespace

// Words with a digit, stop words and words under 2 bytes are left out; a word given twice counts
// twice. `found` is set only at the end, so each early return hands back the match as it was
// constructed.
UcsMatch GuessUcsCategory(const std::vector<std::string>& words) {
    UcsMatch match;
    std::vector<std::string> usable;
    for (const std::string& word : words) {
        std::string lower = LowerBytes(word);
        if (lower.size() >= 2 && !HasDigit(lower) && !InList(kStopWords, lower)) {
            usable.push_back(std::move(lower));
        }
    }
    if (usable.empty()) {
        return match;
    }
    const std::vector<UcsRow>& rows = UcsRows();
    std::vector<int32_t> totals(rows.size(), 0);
    std::vector<int32_t> scratch(rows.size(), 0);
    std::vector<int32_t> touched;
    for (const std::string& word : usable) {
        AddWordScores(word, totals, scratch, touched);
    }
    // The two highest row scores of one category code, and the row that holds the best.
    struct CodeBest {
        int32_t best = 0;
        int32_t second = 0;
        const UcsRow* row = nullptr;
    };
    std::map<std::string_view, CodeBest> codes;
    for (size_t r = 0; r < rows.size(); ++r) {
        const UcsRow& row = rows[r];
        const int32_t score = totals[r];
        if (score < 1) {
            continue;
        }
        CodeBest& code = codes[row.code];
        // Strictly greater, so of equal rows the earliest stays the winner and the later one
        // becomes the second. Scores 6, 9, 9 end with best 9 held by the middle row and second 9,
        // a margin of 0.
        if (score > code.best) {
            code.second = code.best;
            code.best = score;
            code.row = &row;
        } else if (score > code.second) {
            code.second = score;
        }
    }
    int32_t top = 0;
    int32_t reaching = 0;
    const CodeBest* winner = nullptr;
    // Counts the codes that share the top score: 9, 9 and 6 leave `reaching` at 2, and such a tie
    // between codes gives no match.
    for (const auto& [code, best] : codes) {
        if (best.best > top) {
            top = best.best;
            reaching = 1;
            winner = &best;
        } else if (best.best == top) {
            ++reaching;
        }
    }
    // A lone synonym earns 1 point and two earn 2, both too weak. It takes a category or
    // subcategory word, or three synonym hits on the same row.
    if (winner == nullptr || reaching > 1 || top < 3) {
        return match;
    }
    match.catId = winner->row->catId;
    match.categoryCode = winner->row->code;
    match.category = winner->row->category;
    match.subcategory = winner->row->subcategory;
    match.score = top;
    // The lead over the next row of the same code, not over other codes. With no other scoring row
    // there it equals the score.
    match.margin = top - winner->second;
    match.found = 1;
    return match;
}

// Keeps the tokens' order and stops at `maxWords`; zero or less gives an empty list. Words of the
// matched category, and on request of its subcategory, are left out in singular and plural alike.
std::vector<std::string> ExtractKeywords(const std::vector<std::string>& tokens, const UcsMatch& match,
                                         bool alsoSubcategory, int32_t maxWords) {
    std::vector<std::string> exclusions;
    TokeniseWords(match.category, exclusions);
    if (alsoSubcategory) {
        TokeniseWords(match.subcategory, exclusions);
    }
    std::vector<std::string> keywords;
    for (const std::string& token : tokens) {
        if (static_cast<int32_t>(keywords.size()) >= maxWords) {
            break;
        }
        std::string word = LowerBytes(token);
        if (word.size() < 2 || HasDigit(word) || InList(kStopWords, word) || InList(kDescriptorWords, word)) {
            continue;
        }
        const bool excluded = std::any_of(exclusions.begin(), exclusions.end(),
                                          [&word](const std::string& e) { return WordsMatch(word, e); });
        // Repeats are found by exact comparison, so "door" and "doors" can both become keywords.
        if (excluded || std::find(keywords.begin(), keywords.end(), word) != keywords.end()) {
            continue;
        }
        keywords.push_back(std::move(word));
    }
    return keywords;
}

// The name is the category followed by up to two keywords. The guess and the keywords may come
// from different word lists.
std::string SuggestNameFromFiles(const std::vector<std::string>& guessWords,
                                 const std::vector<std::string>& keywordTokens) {
    const UcsMatch match = GuessUcsCategory(guessWords);
    std::vector<std::string> parts;
    if (match.found != 0 && match.category != "designed") {
        parts.push_back(SplitWords(match.category, true));
    }
    // Subcategory words are not excluded here, so they can appear in the name.
    for (std::string& keyword : ExtractKeywords(keywordTokens, match, false, 2)) {
        parts.push_back(CapitalizeWord(std::move(keyword)));
    }
    // Reached without parts when no keyword was left and the category was either not found or
    // "designed". The latter was held back above and now serves as the name; otherwise the name is
    // empty.
    if (parts.empty()) {
        return match.found != 0 ? SplitWords(match.category, true) : std::string();
    }
    std::string name;
    for (const std::string& part : parts) {
        if (!name.empty()) {
            name += ' ';
        }
        name += part;
    }
    return name;
}
