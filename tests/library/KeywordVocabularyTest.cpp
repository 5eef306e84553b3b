/*
 * Checks how the vocabulary of search words is built from library records, along with the text
 * helpers for phrases, comma-separated name lists and library name order. The vocabulary tests
 * make records in memory, pass them through the word counter or the whole build, and compare the
 * resulting words, counts, written forms and order. No sound file or index is read, so the paths
 * are plain text. The helper tests mostly run tables of inputs and expected results. Only the last
 * test touches the shared library manager, and it puts the old libraries back at its end.
 */
#include "library/KeywordVocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "library/LibraryManager.h"

namespace {

LibraryFile Record(std::string path, std::string stem, std::string description = {}, std::string keywords = {}) {
    LibraryFile file;
    file.path = std::move(path);
    file.stem = std::move(stem);
    file.description = std::move(description);
    file.keywords = std::move(keywords);
    return file;
}

LibraryIndex Library(std::vector<LibraryFile> files, uint8_t enabled = 1) {
    LibraryIndex library;
    library.files = std::move(files);
    library.enabled = enabled;
    return library;
}

// Reduces a vocabulary to word and count, so a comparison ignores order and written form. A word
// listed twice would show only its last count, which is why tests that care about duplicates also
// check the size.
std::map<std::string, int32_t> Counts(const std::vector<KeywordEntry>& vocabulary) {
    std::map<std::string, int32_t> counts;
    for (const KeywordEntry& entry : vocabulary) counts[entry.word] = entry.count;
    return counts;
}

// Starts from fresh stats on each call, so counts never carry over from one case to the next.
std::map<std::string, int32_t> WordsOf(const std::string& text) {
    VocabularyStats stats;
    CountVocabularyWords(stats, text.data(), text.size());
    return {stats.counts.begin(), stats.counts.end()};
}

// ---- Counting words -------------------------------------------------------------------------------------

TEST(KeywordVocabulary, SplitsTextIntoWords) {
    using Words = std::map<std::string, int32_t>;
    // The long pair sets the length limit: the 30-letter word counts, while the 31-letter one is
    // dropped whole. Had it been cut to 30 letters, the count would be 2.
    const std::pair<const char*, Words> cases[] = {
        {"DoorSlam_Heavy(Metal)", {{"door", 1}, {"slam", 1}, {"heavy", 1}, {"metal", 1}}},
        {"01 a1 x", {{"a1", 1}}},  // digits only and single characters are not words
        {"rain;rain,RAIN[rain]rain\\rain/rain.rain-rain", {{"rain", 9}}},
        {"it's o'clock", {{"it's", 1}, {"o'clock", 1}}},  // apostrophes belong to words
        {"HTTPServer", {{"httpserver", 1}}},              // only a lower-to-upper change splits
        {"caf\xC3\xA9Noir", {{"caf\xC3\xA9noir", 1}}},      // bytes above 127 are word bytes, never lower-to-upper
        {"abcdefghijklmnopqrstuvwxyzabcd abcdefghijklmnopqrstuvwxyzabcde", {{"abcdefghijklmnopqrstuvwxyzabcd", 1}}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(WordsOf(text), expected) << text;
    }
    // A zero byte separates like a space.
    const char withZero[] = {'r', 'a', 'i', 'n', '\0', 'w', 'i', 'n', 'd'};
    VocabularyStats stats;
    // The array has no terminator, so the length has to be passed. Code that stopped at the zero
    // byte would find "rain" alone.
    CountVocabularyWords(stats, withZero, sizeof withZero);
    EXPECT_EQ(stats.counts.size(), 2u);
    EXPECT_EQ(stats.counts["wind"], 1);
}

TEST(KeywordVocabulary, TakesTheStemAndTheLastThreePartsOfThePath) {
    LibraryManager manager;
    const std::vector<LibraryIndex> libraries = {
        Library({Record("/home/ana/SFX/Doors/Impacts/DoorSlam_Heavy(Metal).wav", "DoorSlam_Heavy(Metal)")})};
    // The words come from the libraries passed in; the manager's own list is empty here.
    RebuildKeywordIndex(manager, libraries);
    EXPECT_EQ(manager.keywordsDirty, 0);
    // Stem words twice (stem and file name), wav once, the two folders once; "SFX" is too far up.
    const std::map<std::string, int32_t> expected = {{"door", 2},  {"slam", 2},    {"heavy", 2}, {"metal", 2},
                                                     {"wav", 1},   {"impacts", 1}, {"doors", 1}};
    EXPECT_EQ(Counts(manager.keywordVocabulary), expected);
}

TEST(KeywordVocabulary, CountsEmptyPathPartsAmongTheThree) {
    struct Case {
        // Parts are counted from the end of the path. In "/aa/bb//cc.wav" they are "cc.wav", the
        // empty part and "bb", which leaves "aa" out.
        const char* path;
        std::map<std::string, int32_t> expected;
    };
    const Case cases[] = {
        {"/aa/bb//cc.wav", {{"bb", 1}, {"cc", 1}, {"wav", 1}}},  // the empty part is the second of three
        {"aa/bb", {{"bb", 1}}},                                  // text before the first '/' never counts
        {"nofolder.wav", {}},
        {"/top/", {{"top", 1}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // The stem is empty, so every counted word comes from the path.
        const std::vector<KeywordEntry> vocabulary = BuildKeywordVocabulary({Library({Record(c.path, "")})});
        EXPECT_EQ(Counts(vocabulary), c.expected) << c.path;
    }
}

// The same word in different case is one entry with the counts added: 3 "Metal" from descriptions
// and 5 "metal" from keywords give 8, shown in the more frequent form. The disabled library would
// raise that to 9 and add "hidden" and "wav", which the size check rules out.
TEST(KeywordVocabulary, MergesWrittenFormsAcrossLibrariesAndSkipsDisabledOnes) {
    std::vector<LibraryFile> first;
    for (int i = 0; i < 3; ++i) first.push_back(Record("", "", "Metal"));
    std::vector<LibraryFile> second;
    for (int i = 0; i < 5; ++i) second.push_back(Record("", "", "", "metal"));
    const std::vector<LibraryIndex> libraries = {Library(first), Library(second),
                                                 Library({Record("/x/Hidden.wav", "Hidden", "metal")}, 0)};
    const std::vector<KeywordEntry> vocabulary = BuildKeywordVocabulary(libraries);
    ASSERT_EQ(vocabulary.size(), 1u);
    EXPECT_EQ(vocabulary[0].word, "metal");
    EXPECT_EQ(vocabulary[0].display, "metal");
    EXPECT_EQ(vocabulary[0].count, 8);

    // The more frequent form wins whichever library it came from; equal counts settle the same way each run.
    const std::vector<KeywordEntry> whoosh =
        BuildKeywordVocabulary({Library({Record("", "", "Whoosh whoosh Whoosh WHOOSH")})});
    ASSERT_EQ(whoosh.size(), 1u);
    EXPECT_EQ(whoosh[0].display, "Whoosh");
    // One of each form: "Rain" is shown although "rain" comes first in the text, so the first form
    // seen does not decide a tie.
    const std::vector<KeywordEntry> tie = BuildKeywordVocabulary({Library({Record("", "", "rain Rain")})});
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].display, "Rain");
}

TEST(KeywordVocabulary, IsSortedForPrefixSearch) {
    const std::vector<KeywordEntry> vocabulary = BuildKeywordVocabulary(
        {Library({Record("", "", "metallic metal met mez Zinc me meta \xC3\xA9t\xC3\xA9 Metals")})});
    std::vector<std::string> words;
    for (const KeywordEntry& entry : vocabulary) words.push_back(entry.word);
    // Order is by unsigned byte value of the lower-case word, so the word starting with byte C3
    // follows "zinc".
    EXPECT_EQ(words, (std::vector<std::string>{"me", "met", "meta", "metal", "metallic", "metals", "mez", "zinc",
                                               "\xC3\xA9t\xC3\xA9"}));
    // The result is a half-open index range: 2 to 6 covers "meta", "metal", "metallic" and
    // "metals", with "mez" at 6 the first word past it.
    const auto [first, last] = FindKeywordPrefix(vocabulary, "meta");
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(last, 6u);
    const auto none = FindKeywordPrefix(vocabulary, "mf");
    EXPECT_EQ(none.first, none.second);
    const auto all = FindKeywordPrefix(vocabulary, "");
    EXPECT_EQ(all.first, 0u);
    EXPECT_EQ(all.second, vocabulary.size());
}

// ---- AppendUniqueText -----------------------------------------------------------------------------------

TEST(AppendUniqueText, AddsAPhraseOnlyWhenTheTextDoesNotContainIt) {
    struct Case {
        const char* text;
        const char* addition;
        const char* expected;
    };
    const Case cases[] = {
        {"Rain heavy storm", "rain heavy", "Rain heavy storm rain heavy"},  // case-sensitive
        {"Rain heavy storm", "heavy", "Rain heavy storm"},
        {"thunderstorm", "storm", "thunderstorm"},  // a plain substring, inside a word too
        {"stairs", "air", "stairs"},
        {"air-raid", "air", "air-raid"},
        {"storm", "thunderstorm", "storm thunderstorm"},  // the text inside the addition is not enough
        {"Storm", "storm", "Storm storm"},
        {"", "rain\r\n \t", "rain"},  // trailing white space removed
        {"rain", "rain \t", "rain"},  // ... before the test
        {"rain", " \r\n", "rain"},   // nothing left
        {"", "", ""},
        {"a", " b", "a  b"},  // leading white space is kept
        {"storm (heavy)", "(heavy)", "storm (heavy)"},
        {"caf\xC3\xA9s", "caf", "caf\xC3\xA9s"},
        {"lead", "rain lead", "lead rain lead"},
    };
    for (const Case& c : cases) {
        // The function changes its text in place, so each case works on its own copy.
        std::string text = c.text;
        AppendUniqueText(text, c.addition);
        EXPECT_EQ(text, c.expected) << '"' << c.text << "\" + \"" << c.addition << '"';
    }
}

// ---- RenameInNameList -----------------------------------------------------------------------------------

TEST(RenameInNameList, ReplacesTrimmedItemsAndRefusesWhatDoesNotFit) {
    // The size is the whole buffer in bytes, terminator included. The result tells whether the
    // list fits, not whether a name was found: a list without the old name still gives true.
    struct Case {
        const char* list;
        int32_t size;
        const char* oldName;
        const char* newName;
        bool ok;
        const char* expected;
    };
    // Items are compared without their surrounding spaces and joined again with bare commas, while
    // empty items stay. A refused rename leaves the list as it was.
    const Case cases[] = {
        {"Foley , Impacts,Wood", 512, "Impacts", "Hits", true, "Foley,Hits,Wood"},
        {"Impacts", 512, "Impacts", "Hits", true, "Hits"},
        {"impacts", 512, "Impacts", "Hits", true, "impacts"},      // case-sensitive
        {"A, B ,A", 512, "A", "C", true, "C,B,C"},
        {"", 512, "A", "B", true, ""},
        {"A,,B", 512, "A", "", true, ",,B"},
        {"Wood,Impacts", 13, "Impacts", "Hits", true, "Wood,Hits"},
        // "Wood,Metal Hits" needs 16 bytes with its terminator: cut short it would name "Metal Hit".
        {"Wood,Impacts", 15, "Impacts", "Metal Hits", false, "Wood,Impacts"},
        {"Wood,Impacts", 16, "Impacts", "Metal Hits", true, "Wood,Metal Hits"},
    };
    for (const Case& c : cases) {
        char buffer[520];
        // The filler makes a stray write visible. The buffer is larger than the biggest size used,
        // 512, so the byte just past the stated size can be read below.
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, c.list);
        EXPECT_EQ(RenameInNameList(buffer, c.size, c.oldName, c.newName), c.ok) << c.list << " " << c.size;
        EXPECT_STREQ(buffer, c.expected) << c.list << " " << c.size;
        EXPECT_EQ(buffer[c.size], '#') << "wrote beyond the buffer";
    }
}

TEST(RenameInNameList, FillsAFullSizedFilter) {
    // A 512-byte filter of 102 four-letter names: renaming one to a longer name no longer fits.
    std::string list;
    for (int i = 0; i < 102; ++i) list += (i ? "," : "") + std::string(i == 50 ? "Rain" : "Wind");
    // 102 names of 4 letters and 101 commas make 408 + 101 = 509 characters, without the
    // terminator.
    ASSERT_EQ(list.size(), 509u);
    char buffer[512] = {};
    std::strcpy(buffer, list.c_str());
    EXPECT_TRUE(RenameInNameList(buffer, 512, "Rain", "Snows"));   // 510 bytes
    EXPECT_EQ(std::strlen(buffer), 510u);
    EXPECT_TRUE(RenameInNameList(buffer, 512, "Snows", "Sleets"));  // 511 bytes, the last that fit
    // "Showers" would make 512 characters, 513 bytes with the terminator, one more than the buffer
    // holds.
    EXPECT_FALSE(RenameInNameList(buffer, 512, "Sleets", "Showers"));
    // The refused rename left "Sleets" in place, after 50 names of 4 letters with a comma each, at
    // offset 250.
    EXPECT_EQ(std::string(buffer).find("Sleets"), 50u * 5u);
}

// ---- CompareLibraryNames --------------------------------------------------------------------------------

TEST(CompareLibraryNames, OrdersByLowerCaseThenLength) {
    // "a_b" comes before "ab" because '_' sorts below lower-case 'b'; comparing in upper case
    // would turn that round. The last byte pair needs unsigned comparison, as 'z' is below C3.
    const std::pair<const char*, const char*> before[] = {
        {"alpha", "Beta"}, {"Alpha", "beta"}, {"Rain", "rainfall"}, {"a_b", "ab"}, {"Z", "\xC3\xA9"}, {"", "a"}};
    for (const auto& [a, b] : before) {
        EXPECT_TRUE(LibraryNameLess(a, b)) << a << " < " << b;
        EXPECT_FALSE(LibraryNameLess(b, a)) << b << " < " << a;
    }
    // Names that differ only in case are equivalent: neither is less than the other, as a strict
    // order for sorting requires.
    EXPECT_FALSE(LibraryNameLess("Rain", "rain"));
    EXPECT_FALSE(LibraryNameLess("rain", "Rain"));

    LibraryManager& manager = GetLibraryManager();
    // CompareLibraryNames gets only indices, so the names have to be in the shared manager. Its
    // libraries are saved here and restored on the last line; an ASSERT in between would return
    // early and skip that.
    const std::vector<LibraryIndex> saved = manager.libraries;
    manager.libraries.clear();
    for (const char* name : {"wood", "Metal", "glass", "Glass Shards"}) {
        LibraryIndex library;
        library.name = name;
        manager.libraries.push_back(library);
    }
    std::vector<int32_t> order = {0, 1, 2, 3};
    std::sort(order.begin(), order.end(), CompareLibraryNames);
    // The sorted indices stand for "glass", "Glass Shards", "Metal" and "wood".
    EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 1, 0}));
    // Index 7 is past the four libraries, and the comparison answers false.
    EXPECT_FALSE(CompareLibraryNames(0, 7));
    manager.libraries = saved;
}

}  // namespace
