/*
 * Turns the file records of one library into short descriptive texts: a file count, the dominant
 * frequency band, typical durations, frequent categories and words, and channel layouts.
 * SummariseLibrary drives it all and writes only the three text fields of the LibraryIndex,
 * leaving the records as they are. Each text helper appends its own leading comma, so the file
 * count has to be written first. Category and word counts are gathered in one pass over the files,
 * then cut down to the most frequent entries that reach a floor growing with the library's size.
 */
#include "library/LibrarySummaries.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "audio/ChannelLayout.h"
#include "library/ChannelInfo.h"
#include "library/UcsGuess.h"
#include "model/TextHelpers.h"

namespace {

constexpr const char* kBandWords[5] = {"sub-heavy", "low-end", "mid-range", "bright", "airy"};

// Words too common in sound-file names to say anything about a library.
const std::unordered_set<std::string>& SummaryStopWords() {
    // Entries must be lower case, because CountSummaryWords lowers a word before looking it up
    // here.
    static const std::unordered_set<std::string> words = {
        "the",  "and",  "for",   "with",  "from", "out",    "off",  "this", "that", "designed",
        "misc", "wav",  "aiff",  "aif",   "flac", "mono",   "stereo", "mix", "final", "take",
        "master", "edit", "pse", "boom",  "sfx",  "fx"};
    return words;
}

// Every synonym of three or more characters of the category table.
const std::unordered_set<std::string>& CategoryVocabulary() {
    // Built on the first call and kept for the rest of the run, so the table is split only once.
    static const std::unordered_set<std::string> words = [] {
        std::unordered_set<std::string> made;
        for (const UcsRow& row : UcsRows()) {
            const std::string_view synonyms(row.synonyms);
            size_t start = 0;
            while (start < synonyms.size()) {
                size_t bar = synonyms.find('|', start);
                if (bar == std::string_view::npos) {
                    // The last synonym has no '|' after it; the end of the text closes it, and
                    // start then moves past the end and stops the loop.
                    bar = synonyms.size();
                }
                if (bar - start >= 3) {
                    made.emplace(synonyms.substr(start, bar - start));
                }
                start = bar + 1;
            }
        }
        return made;
    }();
    return words;
}

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes of multi-byte UTF-8 characters are not alphanumeric here, so an accented letter splits a
// word.
bool IsAsciiAlnum(char c) { return IsAsciiUpper(c) || IsAsciiLower(c) || IsAsciiDigit(c); }

}  // namespace

std::string FormatFileCount(size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in when the digits still to come are a multiple of three: for 12345 at i =
        // 2 three remain, giving "12,345 files". The test on i keeps 123 from starting with a
        // comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out + (n == 1 ? " file" : " files");
}

namespace {

// Needs at least one file, since the averages are divided by the file count; SummariseLibrary
// returns early for an empty library. Example: averages 0.2, 0.5, 0.4, 0.1, 0.35 give shares 0.4,
// 1, 0.8, 0.2, 0.7. Band 1 dominates, band 2 is skipped as its neighbour, band 4 qualifies, and
// the text is ", low-end and airy".
void AppendSpectralCharacter(const LibraryIndex& library, std::string& summary) {
    std::array<double, 5> average = {};
    for (const LibraryFile& file : library.files) {
        for (size_t band = 0; band < 5; ++band) {
            // A damaged record must not turn the whole sketch into noise.
            if (std::isfinite(file.bandEnergy[band])) {
                average[band] += file.bandEnergy[band];
            }
        }
    }
    for (double& value : average) {
        // Skipped non-finite values still count in the divisor, so they act as zero energy.
        value /= static_cast<double>(library.files.size());
    }
    const double largest = *std::max_element(average.begin(), average.end());
    // With practically no energy in any band there is nothing to compare, and the division below
    // could be by zero.
    if (largest <= 0.000001) {
        return;
    }
    // Compared in single precision, the precision of the records, so that a band at 0.6 is not above 0.6.
    std::array<float, 5> share = {};
    for (size_t band = 0; band < 5; ++band) {
        share[band] = static_cast<float>(average[band] / largest);
    }
    if (*std::min_element(share.begin(), share.end()) > 0.7f) {
        summary += ", balanced";
        return;
    }
    // max_element keeps the first of equal values: the lower band wins.
    const size_t dominant = static_cast<size_t>(std::max_element(share.begin(), share.end()) - share.begin());
    summary += ", ";
    summary += kBandWords[dominant];
    for (size_t band = 0; band < 5; ++band) {
        const size_t distance = band > dominant ? band - dominant : dominant - band;
        if (band != dominant && share[band] > 0.6f && distance > 1) {
            summary += " and ";
            summary += kBandWords[band];
            // At most one second band is named: the lowest that qualifies, not the strongest.
            break;
        }
    }
}

// Example: 7 files under 0.5 seconds and 3 under 3 seconds give shares 0.7 and 0.3, so the text is
// ", mostly transient, medium".
void AppendDurationCharacter(const LibraryIndex& library, std::string& summary) {
    struct DurationClass {
        const char* name;
        size_t count;
    };
    std::array<DurationClass, 3> classes = {{{"transient", 0}, {"medium", 0}, {"sustained", 0}}};
    for (const LibraryFile& file : library.files) {
        const size_t index = file.duration < 0.5f ? 0 : (file.duration < 3.0f ? 1 : 2);
        ++classes[index].count;
    }
    // Sorts the classes by falling count. Equal counts need not keep their order: 1, 1, 2 ends as
    // sustained, medium, transient.
    for (size_t i = 0; i < 2; ++i) {
        for (size_t j = i + 1; j < 3; ++j) {
            if (classes[i].count < classes[j].count) {
                std::swap(classes[i], classes[j]);
            }
        }
    }
    if (classes[0].count == 0) {
        return;
    }
    const double n = static_cast<double>(library.files.size());
    summary += ", ";
    if (static_cast<double>(classes[0].count) / n > 0.65) {
        summary += "mostly ";
    }
    summary += classes[0].name;
    if (static_cast<double>(classes[1].count) / n > 0.25) {
        summary += ", ";
        summary += classes[1].name;
    }
}

// The category code counted for a file name that starts with a CatID, with its display name.
struct CategoryCounts {
    std::unordered_map<std::string, int32_t> counts;
    std::unordered_map<std::string, std::string> displayNames;
};

void CountCategoryPrefix(CategoryCounts& categories, std::string_view stem) {
    // Without a separator find_first_of returns npos, and the whole stem is tried as the category.
    const std::string_view prefix = stem.substr(0, stem.find_first_of("_ -."));
    if (prefix.size() <= 2) {
        return;
    }
    const UcsRow* row = FindUcsCategory(prefix);
    // Files under the code DSGN are left out of the category counts.
    if (row == nullptr || std::string_view(row->code) == "DSGN") {
        return;
    }
    const std::string code = row->code;
    ++categories.counts[code];
    if (categories.displayNames.find(code) == categories.displayNames.end()) {
        categories.displayNames.emplace(code, SplitWords(row->category, true));
    }
}

}  // namespace

// Adds to the counts already in stats, so one object can gather a whole library. "DoorSlam_02"
// yields "door" and "slam"; "02" is dropped. A run of capitals is not split: "WAVFile" becomes
// "wavfile".
void CountSummaryWords(SummaryWordStats& stats, std::string_view text) {
    const std::unordered_set<std::string>& stopWords = SummaryStopWords();
    const std::unordered_set<std::string>& vocabulary = CategoryVocabulary();
    std::string word;
    auto finish = [&] {
        // One digit anywhere rejects the whole word, so "door2" is not counted as "door".
        if (word.size() >= 3 && std::none_of(word.begin(), word.end(), IsAsciiDigit) &&
            stopWords.find(word) == stopWords.end()) {
            ++(vocabulary.find(word) != vocabulary.end() ? stats.categoryWords : stats.otherWords)[word];
        }
        word.clear();
    };
    // Runs one step past the end: the '\0' read there is no letter and so finishes the last word.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '\0';
        const bool camel = i > 0 && IsAsciiLower(text[i - 1]) && IsAsciiUpper(c);
        if (!IsAsciiAlnum(c) || camel) {
            finish();
        }
        // Not an else branch: a capital that ends the previous word is also the first letter of
        // the next.
        if (IsAsciiAlnum(c)) {
            word += IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
}

std::vector<std::pair<std::string, int32_t>> TopCounts(const std::unordered_map<std::string, int32_t>& counts,
                                                       int32_t n) {
    std::vector<std::pair<std::string, int32_t>> top(counts.begin(), counts.end());
    // Equal counts in word order, so a summary reads the same on every run.
    const auto before = [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    // A negative n counts as 0, and n may exceed the number of entries.
    const size_t keep = std::min(top.size(), static_cast<size_t>(std::max(n, 0)));
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(keep), top.end(), before);
    top.resize(keep);
    return top;
}

void SummariseChannelLayouts(LibraryIndex& library) {
    library.channelSummary.clear();
    // Indexed directly by layout code 1 to 10; slot 0 stays unused.
    std::array<int64_t, 11> perCode = {};
    int64_t multi = 0;
    const int32_t channelOrder = GetChannelOrderFallback();
    ChannelLayoutInfo layout;
    for (const LibraryFile& file : library.files) {
        int32_t code = file.layoutCode;
        // A record with code -1 gets its layout worked out from the channel count. The result
        // serves this count only and is not stored in the record.
        if (code == -1) {
            DetectChannelLayout(layout, nullptr, file.channels, channelOrder, 0);
            code = ChannelLayoutCode(file.channels, layout);
        }
        if (code == 0) {
            if (file.channels < 3) {
                ++perCode[1];
            } else {
                ++multi;
            }
        } else if (code >= 1 && code <= 10) {
            ++perCode[static_cast<size_t>(code)];
        }
    }
    std::string& out = library.channelSummary;
    for (int32_t code = 1; code <= 10; ++code) {
        if (perCode[static_cast<size_t>(code)] == 0) {
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += std::to_string(perCode[static_cast<size_t>(code)]) + " " + ChannelLayoutName(code, 0);
    }
    if (multi > 0) {
        if (!out.empty()) {
            out += ", ";
        }
        out += std::to_string(multi) + " multi";
    }
}

void SummariseLibrary(LibraryIndex& library) {
    // Nothing of an earlier content may survive into an emptied library's texts.
    library.summary.clear();
    library.summaryExtra.clear();
    // Runs before the return for an empty library so that channelSummary is cleared as well.
    SummariseChannelLayouts(library);
    const size_t n = library.files.size();
    if (n == 0) {
        return;
    }
    library.summary = FormatFileCount(n);
    AppendSpectralCharacter(library, library.summary);
    AppendDurationCharacter(library, library.summary);

    CategoryCounts categories;
    SummaryWordStats words;
    for (const LibraryFile& file : library.files) {
        CountCategoryPrefix(categories, file.stem);
        CountSummaryWords(words, file.stem);
        if (!file.description.empty()) {
            // Counts are occurrences, not files: a word in both stem and description counts twice.
            CountSummaryWords(words, file.description);
        }
    }

    std::vector<std::string> listed;
    std::unordered_set<std::string> used;  // lower case
    // An entry needs about 5 percent of the files but never fewer than 2: 30 files give a floor of
    // 2, 1000 files give 50.
    const int64_t categoryFloor = std::max<int64_t>(2, static_cast<int64_t>(n / 20));
    for (const auto& [code, count] : TopCounts(categories.counts, 3)) {
        const std::string& display = categories.displayNames[code];
        // The set is shared with the word loop below, so a word equal to a listed category,
        // ignoring case, is not repeated.
        if (count >= categoryFloor && used.insert(ToLower(display)).second) {
            listed.push_back(display);
        }
    }
    const int64_t wordFloor = std::max<int64_t>(2, static_cast<int64_t>(n / 25));
    // A single category word is enough to shut out the other words, even if it then misses the
    // floor.
    const auto& wordCounts = words.categoryWords.empty() ? words.otherWords : words.categoryWords;
    for (const auto& [word, count] : TopCounts(wordCounts, 6)) {
        // Categories take up to three of the six places; words fill the rest.
        if (listed.size() >= 6) {
            break;
        }
        if (count >= wordFloor && used.insert(ToLower(word)).second) {
            listed.push_back(CapitalizeWord(word));
        }
    }
    for (const std::string& entry : listed) {
        if (!library.summaryExtra.empty()) {
            library.summaryExtra += ", ";
        }
        library.summaryExtra += entry;
    }
    if (!library.summaryExtra.empty()) {
        library.summary += ", " + library.summaryExtra;
    }
}
