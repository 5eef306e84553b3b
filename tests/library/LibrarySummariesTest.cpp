/*
 * Checks the texts that SummariseLibrary and SummariseChannelLayouts store in a LibraryIndex,
 * mostly by comparing whole strings. Small builders make the records in memory, so no audio file
 * is opened. Their neutral record lasts one second, has no band energy and yields no words, so a
 * test that varies one property sees only that property's part change. The summary is joined in a
 * fixed order: file count, spectral character, durations, then words, and a part with nothing to
 * say is left out together with its comma. The channel tests also depend on a process-wide channel
 * order preference, which their fixture puts back after each test.
 */
#include "library/LibrarySummaries.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "audio/ChannelLayout.h"
#include "library/UcsGuess.h"

namespace {

// The defaults give a file that adds only ", mostly medium" to a summary: 1.0 second counts as
// medium, and five zero bands give no spectral text.
LibraryFile File(std::string stem, float duration = 1.0f, std::array<float, 5> bands = {}) {
    LibraryFile file;
    // The path has to be built before the stem is moved from on the next line; in the other order
    // it would read a moved-from string.
    file.path = "/sfx/" + stem + ".wav";
    file.stem = std::move(stem);
    file.duration = duration;
    file.bandEnergy = bands;
    file.channels = 1;
    file.layoutCode = 1;
    return file;
}

// n files, all medium length, no band energy and no words of their own.
LibraryIndex Plain(size_t n) {
    LibraryIndex library;
    // Digits are not counted as words, so the stem "01" raises the file count, and with it the
    // word thresholds, without adding a word.
    library.files.assign(n, File("01"));
    return library;
}

// ---- File count -----------------------------------------------------------------------------------------

TEST(LibrarySummaries, PrintsTheFileCountWithThousandsSeparators) {
    // The values sit on both sides of each point where the text changes: only 1 is singular, 0
    // takes the plural, and a comma appears at 1,000 and a second one at 1,000,000.
    const std::pair<size_t, const char*> cases[] = {
        {0, "0 files"},       {1, "1 file"},         {2, "2 files"},
        {999, "999 files"},   {1000, "1,000 files"}, {1001, "1,001 files"},
        {999999, "999,999 files"}, {1000000, "1,000,000 files"}, {1234567, "1,234,567 files"},
    };
    for (const auto& [n, text] : cases) {
        EXPECT_EQ(FormatFileCount(n), text) << n;
    }
    // The same count text must open the full summary. Every file here is medium, a share of 1.0,
    // so the duration part reads "mostly medium".
    for (const size_t n : {size_t{1}, size_t{999}, size_t{1000}}) {
        LibraryIndex library = Plain(n);
        SummariseLibrary(library);
        EXPECT_EQ(library.summary, FormatFileCount(n) + ", mostly medium") << n;
    }
}

// ---- Spectral character ---------------------------------------------------------------------------------

struct SpectralCase {
    const char* name;
    std::vector<std::array<float, 5>> bands;  // one per file
    const char* expected;                     // what follows "<n> files"
};

TEST(LibrarySummaries, DescribesTheSpectralCharacter) {
    // Bands are averaged over the files and judged against the largest average. If every band is
    // above 0.7 of it the text is "balanced". Otherwise the largest band is named, plus the first
    // band in index order that is at least two places away and above 0.6. With {0.65, 0.1, 0.1,
    // 0.9, 1.0}, band 4 gives "airy"; band 3 is skipped as its neighbour, and band 0 at 0.65 adds
    // "sub-heavy".
    const SpectralCase cases[] = {
        {"noEnergy", {{0, 0, 0, 0, 0}}, ""},
        {"allAboveSevenTenths", {{0.8f, 0.9f, 1.0f, 0.75f, 0.71f}}, ", balanced"},
        {"oneAtSevenTenthsIsNotBalanced", {{1.0f, 1.0f, 1.0f, 1.0f, 0.7f}}, ", sub-heavy and mid-range"},
        // Band 2 is high too, but beside the dominant band 1: only the distant band 3 is added.
        {"lowEndAndBright", {{0.1f, 1.0f, 0.9f, 0.7f, 0.1f}}, ", low-end and bright"},
        {"neighbourNeverAdded", {{0.1f, 1.0f, 0.9f, 0.2f, 0.1f}}, ", low-end"},
        {"firstDistantBandInIndexOrder", {{0.65f, 0.1f, 0.1f, 0.9f, 1.0f}}, ", airy and sub-heavy"},
        {"equalBandsLowerIndexWins", {{0.2f, 1.0f, 0.2f, 1.0f, 0.2f}}, ", low-end and bright"},
        {"atSixTenthsNotAdded", {{0.6f, 0.1f, 0.1f, 0.1f, 1.0f}}, ", airy"},
        // Averages, not single files: band 0 averages 0.5, band 4 averages 0.5 as well.
        {"averagedOverFiles", {{1.0f, 0, 0, 0, 0}, {0, 0, 0, 0, 1.0f}}, ", sub-heavy and airy"},
        {"scaleFree", {{0.001f, 0.002f, 0.0001f, 0.0001f, 0.0001f}}, ", low-end"},
        {"damagedValueIgnored", {{0.0f, 1.0f, 0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()}}, ", low-end"},
    };
    for (const SpectralCase& c : cases) {
        LibraryIndex library;
        for (const auto& bands : c.bands) library.files.push_back(File("01", 1.0f, bands));
        SummariseLibrary(library);
        // The count comes from the number of band sets, so the averaged case expects "2 files,
        // sub-heavy and airy, mostly medium".
        EXPECT_EQ(library.summary, FormatFileCount(c.bands.size()) + c.expected + ", mostly medium") << c.name;
    }
}

// ---- Duration character ---------------------------------------------------------------------------------

struct DurationCase {
    // Numbers of files per class. Every row adds up to 100, so a count can be read as a
    // percentage.
    int transient, medium, sustained;
    const char* expected;
};

TEST(LibrarySummaries, DescribesTheDurations) {
    // The largest class comes first, with "mostly" when its share is above 0.65, and the next one
    // is added only above 0.25. For 26/0/74, sustained has 0.74 and gets "mostly", and transient
    // follows because 0.26 is just over a quarter.
    const DurationCase cases[] = {
        {70, 30, 0, ", mostly transient, medium"},
        {50, 50, 0, ", transient, medium"},
        {65, 35, 0, ", transient, medium"},      // 0.65 is not above 0.65
        {66, 34, 0, ", mostly transient, medium"},
        {80, 10, 10, ", mostly transient"},      // neither second class is above a quarter
        {50, 25, 25, ", transient"},             // a quarter is not above a quarter
        {20, 40, 40, ", medium, sustained"},     // the exchange sort keeps medium before sustained
        {0, 0, 100, ", mostly sustained"},
        {26, 0, 74, ", mostly sustained, transient"},
    };
    for (const DurationCase& c : cases) {
        LibraryIndex library;
        // Just under the half second at which medium begins.
        for (int i = 0; i < c.transient; ++i) library.files.push_back(File("01", 0.49f));
        // Alternates between the two ends of the medium class, 0.5 included and 2.99, so a limit
        // moved in either direction shifts files into another class.
        for (int i = 0; i < c.medium; ++i) library.files.push_back(File("01", i % 2 ? 0.5f : 2.99f));
        // Exactly 3.0 seconds already counts as sustained.
        for (int i = 0; i < c.sustained; ++i) library.files.push_back(File("01", i % 2 ? 3.0f : 60.0f));
        SummariseLibrary(library);
        EXPECT_EQ(library.summary, FormatFileCount(library.files.size()) + c.expected)
            << c.transient << "/" << c.medium << "/" << c.sustained;
    }
}

// ---- Words ----------------------------------------------------------------------------------------------

TEST(LibrarySummaries, CountsWordsSplitAtCaseChangesWithoutStopWordsOrDigits) {
    SummaryWordStats stats;
    // The hex escape ends before "glass" because g is not a hex digit. A following letter from a
    // to f would be read as part of the escape.
    CountSummaryWords(stats, "MetalHit_Final take2 the Zorblax ab 3rd GLASS\xC3\xA9glass");
    // "metal" and "glass" are category words; "hit" too in the published list.
    EXPECT_EQ(stats.categoryWords["metal"], 1);
    // Neither byte of the accented letter belongs to a word, so the text around it splits into
    // "GLASS" and "glass", and both count under the lower-case key.
    EXPECT_EQ(stats.categoryWords["glass"], 2);
    EXPECT_EQ(stats.otherWords["zorblax"], 1);
    // Both the whole token and what is left of it without its digits are checked, so "take2" must
    // not slip in as "take". The lookup uses count() because operator[] would insert the missing
    // key.
    for (const char* absent : {"final", "take2", "take", "the", "ab", "3rd", "rd"}) {
        EXPECT_EQ(stats.categoryWords.count(absent) + stats.otherWords.count(absent), 0u) << absent;
    }
    // No camel split inside an upper-case run.
    SummaryWordStats upper;
    CountSummaryWords(upper, "AIRBlow");
    EXPECT_EQ(upper.categoryWords.count("air") + upper.otherWords.count("air"), 0u);
    // Adding both maps leaves open which of them holds the word; operator[] gives 0 for the one
    // that does not.
    EXPECT_EQ(upper.categoryWords["airblow"] + upper.otherWords["airblow"], 1);
}

TEST(LibrarySummaries, BreaksTiesOfTopCountsByWord) {
    // An unordered_map has no defined iteration order, so the order of equal counts must come from
    // TopCounts itself.
    const std::unordered_map<std::string, int32_t> counts = {{"pear", 2}, {"apple", 2}, {"fig", 5}, {"kiwi", 2}};
    using List = std::vector<std::pair<std::string, int32_t>>;
    // The limit of 3 cuts through a three-way tie at 2: apple and kiwi stay, pear drops out.
    EXPECT_EQ(TopCounts(counts, 3), (List{{"fig", 5}, {"apple", 2}, {"kiwi", 2}}));
    EXPECT_EQ(TopCounts(counts, 10), (List{{"fig", 5}, {"apple", 2}, {"kiwi", 2}, {"pear", 2}}));
    EXPECT_TRUE(TopCounts(counts, 0).empty());
    EXPECT_TRUE(TopCounts({}, 3).empty());
}

// Files with these stems, padded to n with word-free files.
LibraryIndex WithStems(size_t n, const std::vector<std::string>& stems) {
    // There must be no more stems than n, since the loop writes into existing records without a
    // bounds check.
    LibraryIndex library = Plain(n);
    for (size_t i = 0; i < stems.size(); ++i) library.files[i].stem = stems[i];
    return library;
}

std::vector<std::string> Repeat(const std::string& stem, size_t times) { return std::vector<std::string>(times, stem); }

TEST(LibrarySummaries, ListsWordsAboveTheThresholds) {
    struct Case {
        const char* name;
        // Size of the whole library, which sets how often a word must occur before it is listed.
        size_t files;
        std::vector<std::string> stems;
        const char* extra;
    };
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The thresholds grow with the library: a word needs 2 hits in 10 files but 4 in 100. In the
    // six-word case Water has 4 hits and six other words have 3, so the tie is cut alphabetically:
    // Wind is dropped, and so is Wood with its 2. When "Air" takes a place, Rain goes as well.
    const Case cases[] = {
        {"tenFilesTwice", 10, Repeat("Zorblax 01", 2), "Zorblax"},
        {"tenFilesOnce", 10, Repeat("Zorblax 01", 1), ""},
        {"hundredFilesFourTimes", 100, Repeat("Zorblax 01", 4), "Zorblax"},
        {"hundredFilesThreeTimes", 100, Repeat("Zorblax 01", 3), ""},
        // A category needs 100 / 20 = 5 files; its CatID is a word of its own as well.
        {"categoryFiveTimes", 100, Repeat("AIRBlow_01", 5), "Air, Airblow"},
        {"categoryFourTimes", 100, Repeat("AIRBlow_01", 4), "Airblow"},
        // A designed-sound CatID never counts as a category; a prefix that is no CatID neither.
        {"designedPrefix", 10, Repeat("DSGNBass_01", 10), "Dsgnbass"},
        {"unknownPrefix", 10, Repeat("Zzzzz_01", 10), "Zzzzz"},
        // Once a category word was counted, other words are not listed at all.
        {"categoryWordsFirst", 10, concat(Repeat("Zorblax 01", 5), Repeat("Glass 01", 2)), "Glass"},
        // The category is listed once: its own word is already used.
        {"noRepeatOfTheCategory", 10, Repeat("GLASBrk glass 01", 2), "Glass"},
        // Highest counts first; equal counts by word; six words at most.
        {"sixWordsByCount", 20,
         concat(Repeat("Wood 01", 2),
                concat(Repeat("Glass Metal Water Wind Rain Fire Door 01", 3), Repeat("Water 01", 1))),
         "Water, Door, Fire, Glass, Metal, Rain"},
        // A listed category takes one of the six places.
        {"categoryTakesAPlace", 20,
         concat(Repeat("AIRBlow_01", 2),
                concat(Repeat("Glass Metal Water Wind Rain Fire Door 01", 3), Repeat("Water 01", 1))),
         "Air, Water, Door, Fire, Glass, Metal"},
    };
    for (const Case& c : cases) {
        LibraryIndex library = WithStems(c.files, c.stems);
        SummariseLibrary(library);
        EXPECT_EQ(library.summaryExtra, c.extra) << c.name;
        const std::string head = FormatFileCount(c.files) + ", mostly medium";
        // Without words the summary must end at the duration part, with no trailing comma.
        EXPECT_EQ(library.summary, library.summaryExtra.empty() ? head : head + ", " + c.extra) << c.name;
    }
}

TEST(LibrarySummaries, CountsDescriptionsToo) {
    LibraryIndex library = Plain(10);
    // The stems hold no words, so both hits must come from descriptions. They differ in case but
    // count as one word, which reaches the 2 needed in 10 files.
    library.files[0].description = "Zorblax";
    library.files[1].description = "a zorblax";
    SummariseLibrary(library);
    EXPECT_EQ(library.summaryExtra, "Zorblax");
}

TEST(LibrarySummaries, AnEmptiedLibraryKeepsNothingOfItsOldTexts) {
    LibraryIndex library = WithStems(10, Repeat("Zorblax 01", 3));
    SummariseLibrary(library);
    // These checks make sure there is old text to clear; without them the empty results below
    // would prove nothing.
    ASSERT_FALSE(library.summary.empty());
    ASSERT_FALSE(library.summaryExtra.empty());
    ASSERT_FALSE(library.channelSummary.empty());
    library.files.clear();
    SummariseLibrary(library);
    // An empty library gets no text at all, although FormatFileCount(0) would give "0 files".
    EXPECT_EQ(library.summary, "");
    EXPECT_EQ(library.summaryExtra, "");
    EXPECT_EQ(library.channelSummary, "");
}

// ---- Channel layouts ------------------------------------------------------------------------------------

LibraryFile Channels(int32_t channels, int32_t layoutCode) {
    // Count and code are set independently, so a test can make them disagree, or pass -1 to have
    // the layout worked out from the channel count.
    LibraryFile file = File("01");
    file.channels = channels;
    file.layoutCode = layoutCode;
    return file;
}

class ChannelSummaryTest : public testing::Test {
protected:
    // The preference is not part of any library, so a test that changes it would affect later
    // ones. TearDown also runs after a failed assertion.
    void TearDown() override { SetChannelOrderFallback(0); }
};

TEST_F(ChannelSummaryTest, CountsFilesPerLayout) {
    LibraryIndex library;
    library.files.insert(library.files.end(), 390, Channels(2, 2));
    library.files.insert(library.files.end(), 2, Channels(6, 6));
    library.files.insert(library.files.end(), 800, Channels(1, 1));
    library.files.insert(library.files.end(), 12, Channels(1, 0));  // mono with a code of 0 is still mono
    SummariseChannelLayouts(library);
    // Mono is 800 + 12 = 812. The parts follow the layout codes, not the order in which the files
    // were added, which began with stereo.
    EXPECT_EQ(library.channelSummary, "812 mono, 390 stereo, 2 5.1");
    EXPECT_TRUE(library.summary.empty()) << "only the channel summary is computed";
}

TEST_F(ChannelSummaryTest, ListsCodesInOrderThenMulti) {
    struct Case {
        std::vector<LibraryFile> files;
        const char* expected;
    };
    // With code 0 the channel count decides: one or two channels count as mono, six as "multi".
    // "multi" comes last, even after ambisonic with code 10.
    const Case cases[] = {
        {{Channels(6, 0)}, "1 multi"},
        {{Channels(2, 0), Channels(6, 0), Channels(4, 10)}, "1 mono, 1 ambisonic, 1 multi"},
        {{Channels(12, 9), Channels(3, 3), Channels(4, 4), Channels(5, 5), Channels(8, 7), Channels(10, 8)},
         "1 LCR, 1 quad, 1 5.0, 1 7.1, 1 7.1.2, 1 7.1.4"},
        {{Channels(2, 11), Channels(2, -2)}, ""},  // unknown codes are not counted
        // Without a code the layout is found from the channel count alone.
        {{Channels(1, -1), Channels(2, -1), Channels(6, -1), Channels(7, -1), Channels(9, -1)},
         "1 mono, 1 stereo, 1 5.1, 1 ambisonic, 1 multi"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        LibraryIndex library;
        library.files = c.files;
        // Old text makes the cases that expect "" prove that the field is overwritten, not merely
        // left alone.
        library.channelSummary = "stale";
        SummariseChannelLayouts(library);
        EXPECT_EQ(library.channelSummary, c.expected);
    }
}

TEST_F(ChannelSummaryTest, DetectsWithTheChannelOrderPreference) {
    LibraryIndex library;
    library.files = {Channels(10, -1)};
    SetChannelOrderFallback(0);
    SummariseChannelLayouts(library);
    EXPECT_EQ(library.channelSummary, "1 7.1.2");
    SetChannelOrderFallback(1);  // the film order names no 10-channel layout
    // The same record now gives a different text, so the first call cannot have stored its
    // detected layout in the file.
    SummariseChannelLayouts(library);
    EXPECT_EQ(library.channelSummary, "1 multi");
}

TEST_F(ChannelSummaryTest, SummaryIncludesTheChannelCounts) {
    LibraryIndex library = Plain(3);
    library.files[2].channels = 2;
    library.files[2].layoutCode = 2;
    // The full summary fills the channel text too, so callers need no separate
    // SummariseChannelLayouts call.
    SummariseLibrary(library);
    EXPECT_EQ(library.channelSummary, "2 mono, 1 stereo");
}

}  // namespace
