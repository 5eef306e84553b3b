#include "library/UcsGuess.h"

#include <algorithm>
#include <map>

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
    finish();
}

namespace {

// The rows of the Universal Category System list that the program carries so far, in list order. The
// complete list (753 CatIDs) extends this table; the guessing below does not depend on its size.
const std::vector<UcsRow> kUcsRows = {
    {"AIRBlow", "AIR", "air", "blow", "|air|blow|blowing|breath|exhale|puff|"},
    {"AIRBrst", "AIR", "air", "burst", "|air|burst|blast|release|"},
    {"AIRHiss", "AIR", "air", "hiss", "|air|hiss|leak|pressure|pneumatic|"},
    {"AIRMisc", "AIR", "air", "misc", "|air|"},
    {"AIRSuck", "AIR", "air", "suction", "|air|suck|suction|vacuum|inhale|"},
    {"DSGNBram", "DSGN", "designed", "bram", "|bram|braam|horn|"},
    {"DSGNMisc", "DSGN", "designed", "misc", "|designed|"},
    {"DSGNRise", "DSGN", "designed", "rise", "|rise|riser|build|sweep|"},
    {"DSGNRmbl", "DSGN", "designed", "rumble", "|rumble|low|sub|"},
    {"DSGNWhsh", "DSGN", "designed", "whoosh", "|whoosh|swish|swoosh|pass|by|"},
    {"DOORCreak", "DOOR", "doors", "creak", "|door|creak|squeak|hinge|"},
    {"DOORGlas", "DOOR", "doors", "glass", "|door|glass|"},
    {"DOORHdwr", "DOOR", "doors", "hardware", "|door|handle|knob|latch|lock|hinge|"},
    {"DOORKnck", "DOOR", "doors", "knock", "|door|knock|bang|pound|"},
    {"DOORMetl", "DOOR", "doors", "metal", "|door|metal|steel|iron|"},
    {"DOORMisc", "DOOR", "doors", "misc", "|door|"},
    {"DOORSlid", "DOOR", "doors", "sliding", "|door|slide|sliding|"},
    {"DOORWood", "DOOR", "doors", "wood", "|door|wood|wooden|slam|"},
    {"EXPLDsgn", "EXPL", "explosions", "designed", "|explosion|blast|boom|detonation|"},
    {"EXPLMisc", "EXPL", "explosions", "misc", "|explosion|blast|boom|bomb|detonation|"},
    {"FIREBurn", "FIRE", "fire", "burning", "|fire|burn|burning|flame|blaze|"},
    {"FIRECrkl", "FIRE", "fire", "crackle", "|fire|crackle|crackling|campfire|"},
    {"FIREMisc", "FIRE", "fire", "misc", "|fire|"},
    {"FIREWhsh", "FIRE", "fire", "whoosh", "|fire|whoosh|flame|ignite|"},
    {"FEETMisc", "FEET", "footsteps", "misc", "|footstep|step|walk|run|"},
    {"GLASBrk", "GLAS", "glass", "break", "|glass|break|shatter|smash|"},
    {"GLASCrsh", "GLAS", "glass", "crash", "|glass|crash|debris|"},
    {"GLASImpt", "GLAS", "glass", "impact", "|glass|impact|hit|clink|"},
    {"GLASMisc", "GLAS", "glass", "misc", "|glass|"},
    {"GLASMvmt", "GLAS", "glass", "movement", "|glass|movement|rattle|"},
    {"METLBend", "METL", "metal", "bend", "|metal|bend|creak|stress|groan|"},
    {"METLCrsh", "METL", "metal", "crash", "|metal|crash|debris|"},
    {"METLFric", "METL", "metal", "friction", "|metal|friction|scrape|grind|scratch|"},
    {"METLImpt", "METL", "metal", "impact", "|metal|impact|hit|clang|bang|"},
    {"METLMisc", "METL", "metal", "misc", "|metal|"},
    {"METLMvmt", "METL", "metal", "movement", "|metal|movement|rattle|"},
    {"METLTonl", "METL", "metal", "tonal", "|metal|tonal|ring|resonance|"},
    {"RAINMisc", "RAIN", "rain", "misc", "|rain|drizzle|shower|downpour|"},
    {"WATRFlow", "WATR", "water", "flow", "|water|flow|stream|trickle|"},
    {"WATRMisc", "WATR", "water", "misc", "|water|"},
    {"WATRSplsh", "WATR", "water", "splash", "|water|splash|"},
    {"WINDMisc", "WIND", "wind", "misc", "|wind|gust|breeze|"},
    {"WOODBrk", "WOOD", "wood", "break", "|wood|break|snap|splinter|"},
    {"WOODCrsh", "WOOD", "wood", "crash", "|wood|crash|debris|"},
    {"WOODFric", "WOOD", "wood", "friction", "|wood|friction|creak|scrape|"},
    {"WOODImpt", "WOOD", "wood", "impact", "|wood|impact|hit|knock|thud|"},
    {"WOODMisc", "WOOD", "wood", "misc", "|wood|"},
    {"WOODMvmt", "WOOD", "wood", "movement", "|wood|movement|rattle|"},
};

constexpr const char* kStopWords[] = {
    "loop", "lp", "st", "mono", "stereo", "mix", "final", "take", "takes", "edit", "master",
    "wav", "aiff", "aif", "flac", "seamless", "bounce", "render", "export", "sfx", "fx", "sound",
    "sounds", "audio", "the", "and", "layer", "comp", "raw", "designed", "design"};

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

const std::vector<UcsRow>& UcsRows() {
    return kUcsRows;
}

const UcsRow* FindUcsCategory(std::string_view catId) {
    if (catId.size() < 3) {
        return nullptr;
    }
    const std::string wanted = LowerBytes(catId);
    for (const UcsRow& row : kUcsRows) {
        if (LowerBytes(row.catId) == wanted) {
            return &row;
        }
    }
    return nullptr;
}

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
    std::string needle = "|";
    needle += word;
    needle += '|';
    return std::string_view(row.synonyms).find(needle) != std::string_view::npos ? 1 : 0;
}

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
    struct CodeBest {
        int32_t best = 0;
        int32_t second = 0;
        const UcsRow* row = nullptr;
    };
    std::map<std::string_view, CodeBest> codes;
    for (const UcsRow& row : kUcsRows) {
        int32_t score = 0;
        for (const std::string& word : usable) {
            score += ScoreUcsRow(word, row);
        }
        if (score < 1) {
            continue;
        }
        CodeBest& code = codes[row.code];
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
    for (const auto& [code, best] : codes) {
        if (best.best > top) {
            top = best.best;
            reaching = 1;
            winner = &best;
        } else if (best.best == top) {
            ++reaching;
        }
    }
    if (winner == nullptr || reaching > 1 || top < 3) {
        return match;
    }
    match.catId = winner->row->catId;
    match.categoryCode = winner->row->code;
    match.category = winner->row->category;
    match.subcategory = winner->row->subcategory;
    match.score = top;
    match.margin = top - winner->second;
    match.found = 1;
    return match;
}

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
        if (excluded || std::find(keywords.begin(), keywords.end(), word) != keywords.end()) {
            continue;
        }
        keywords.push_back(std::move(word));
    }
    return keywords;
}

std::string SuggestNameFromFiles(const std::vector<std::string>& guessWords,
                                 const std::vector<std::string>& keywordTokens) {
    const UcsMatch match = GuessUcsCategory(guessWords);
    std::vector<std::string> parts;
    if (match.found != 0 && match.category != "designed") {
        parts.push_back(SplitWords(match.category, true));
    }
    for (std::string& keyword : ExtractKeywords(keywordTokens, match, false, 2)) {
        parts.push_back(CapitalizeWord(std::move(keyword)));
    }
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
