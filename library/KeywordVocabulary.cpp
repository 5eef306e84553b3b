/*
 * Turns library text into a sorted word list and edits the small text lists kept beside it.
 * CountVocabularyWords cuts text into pieces and CountWord filters them, filling one map of totals
 * and one of spellings under the same lower-case key. BuildKeywordVocabulary flattens both maps
 * and sorts the result, the order FindKeywordPrefix needs for its binary searches. The remaining
 * functions work on phrases and library names and never touch the vocabulary.
 */
#include "library/KeywordVocabulary.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "library/LibraryManager.h"

namespace {

// Plain ASCII ranges, independent of the locale: bytes of a multi-byte UTF-8 letter match none of
// these tests, so such letters are neither folded nor seen as a case change.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsVocabularySeparator(char c) {
    switch (c) {
        case '\0': case ' ': case '(': case ')': case ',': case '-': case '.':
        case '/': case ';': case '[': case '\\': case ']': case '_':
            return true;
        default:
            return false;
    }
}

void CountWord(VocabularyStats& stats, std::string_view word) {
    // Lengths are bytes, not letters. The empty pieces between neighbouring separators end here
    // too, so callers pass on whatever they cut.
    if (word.size() < 2 || word.size() > 30 || std::all_of(word.begin(), word.end(), IsDigit)) {
        return;
    }
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
    // "Rain" twice and "RAIN" once give a count of 3 for "rain", with the forms Rain 2 and RAIN 1.
    ++stats.counts[lower];
    ++stats.forms[lower][std::string(word)];
}

void CountText(VocabularyStats& stats, std::string_view text) {
    CountVocabularyWords(stats, text.data(), text.size());
}

// The file name and the names of the two folders above it: the text after each of the last three '/'.
void CountPathParts(VocabularyStats& stats, std::string_view path) {
    size_t end = path.size();  // the part ends here
    for (int part = 0; part < 3 && end > 0; ++part) {
        // Searching from end - 1 steps over the slash that closed the previous part.
        // "/sfx/Rain/Heavy/drop.wav" gives "drop.wav", "Heavy" and "Rain"; "sfx" is not reached.
        const size_t slash = path.rfind('/', end - 1);
        if (slash == std::string_view::npos) {
            return;  // text before the first '/' is never taken
        }
        CountText(stats, path.substr(slash + 1, end - slash - 1));
        end = slash;
    }
}

}  // namespace

void CountVocabularyWords(VocabularyStats& stats, const char* text, size_t length) {
    size_t start = 0;
    // Runs one step past the text so the last word is counted as well; testing i == length first
    // keeps text[length] from being read.
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || IsVocabularySeparator(text[i])) {
            CountWord(stats, std::string_view(text + start, i - start));
            start = i + 1;
        } else if (i > start && IsLower(text[i - 1]) && IsUpper(text[i])) {
            CountWord(stats, std::string_view(text + start, i - start));
            // The capital belongs to the next word, so nothing is skipped here. "HeavyRain_02"
            // gives "Heavy", "Rain" and "02", which CountWord drops; "SFXRain" stays whole because
            // no lower-case letter precedes a capital.
            start = i;
        }
    }
}

std::vector<KeywordEntry> BuildKeywordVocabulary(const std::vector<LibraryIndex>& libraries) {
    VocabularyStats stats;
    stats.counts.reserve(32768);
    stats.forms.reserve(32768);
    for (const LibraryIndex& library : libraries) {
        if (library.enabled == 0) {
            continue;
        }
        for (const LibraryFile& file : library.files) {
            CountText(stats, file.stem);
            // The path holds the file name as well, so a word found in both the stem and the file
            // name counts twice.
            CountPathParts(stats, file.path);
            CountText(stats, file.description);
            CountText(stats, file.keywords);
        }
    }
    std::vector<KeywordEntry> vocabulary;
    vocabulary.reserve(stats.counts.size());
    for (const auto& [word, count] : stats.counts) {
        // The lower-case word stands in as display until the first form, whose count is at least
        // 1, beats the starting best of 0.
        KeywordEntry entry{word, word, count};
        const auto forms = stats.forms.find(word);
        if (forms != stats.forms.end()) {
            int32_t best = 0;
            for (const auto& [form, formCount] : forms->second) {
                // Of equally frequent forms the first in byte order, so the choice never depends on hashing.
                if (formCount > best || (formCount == best && form < entry.display)) {
                    best = formCount;
                    entry.display = form;
                }
            }
        }
        vocabulary.push_back(std::move(entry));
    }
    std::sort(vocabulary.begin(), vocabulary.end(),
              [](const KeywordEntry& a, const KeywordEntry& b) { return a.word < b.word; });
    return vocabulary;
}

void RebuildKeywordIndex(LibraryManager& manager, const std::vector<LibraryIndex>& libraries) {
    manager.keywordVocabulary = BuildKeywordVocabulary(libraries);
    // Cleared last, so an exception while building leaves the old vocabulary and the flag as they
    // were.
    manager.keywordsDirty = 0;
}

std::pair<size_t, size_t> FindKeywordPrefix(const std::vector<KeywordEntry>& vocabulary, std::string_view prefix) {
    // Words sharing a prefix lie side by side in byte order. For "rail", "rain", "rainy", "ram"
    // the prefix "rain" gives {1, 3}, the end excluded; an empty prefix gives the whole range, and
    // no match gives two equal positions.
    const auto first = std::lower_bound(vocabulary.begin(), vocabulary.end(), prefix,
                                        [](const KeywordEntry& e, std::string_view p) { return e.word < p; });
    const auto last = std::partition_point(first, vocabulary.end(), [prefix](const KeywordEntry& e) {
        return std::string_view(e.word).substr(0, prefix.size()) == prefix;
    });
    return {static_cast<size_t>(first - vocabulary.begin()), static_cast<size_t>(last - vocabulary.begin())};
}

void AppendUniqueText(std::string& text, std::string_view addition) {
    while (!addition.empty() && (addition.back() == '\n' || addition.back() == '\r' || addition.back() == ' ' ||
                                 addition.back() == '\t')) {
        addition.remove_suffix(1);
    }
    // Already there anywhere, even inside a longer word ("storm" in "thunderstorm"): nothing is added.
    if (addition.empty() || std::string_view(text).find(addition) != std::string_view::npos) {
        return;
    }
    if (!text.empty()) {
        text += ' ';
    }
    text += addition;
}

bool RenameInNameList(char* buffer, int32_t size, std::string_view oldName, std::string_view newName) {
    if (buffer == nullptr || size < 1) {
        return false;
    }
    // The scan stops at size even when the buffer holds no zero byte.
    const std::string_view list(buffer, strnlen(buffer, static_cast<size_t>(size)));
    if (list.empty()) {
        return true;
    }
    std::string joined;
    size_t at = 0;
    while (true) {
        // Without a further comma npos becomes the list's end, so the last item takes the same
        // path as the others.
        const size_t comma = std::min(list.find(',', at), list.size());
        std::string_view item = list.substr(at, comma - at);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        joined += item == oldName ? newName : item;
        if (comma == list.size()) {
            break;
        }
        joined += ',';
        at = comma + 1;
    }
    // One byte is kept for the terminator. The test comes before any write, because the list is
    // still a view of the buffer.
    if (joined.size() > static_cast<size_t>(size) - 1) {
        return false;  // cut short it could name another library
    }
    std::copy(joined.begin(), joined.end(), buffer);
    buffer[joined.size()] = '\0';
    return true;
}

bool LibraryNameLess(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so bytes above 0x7F sort after ASCII whether or not char is
        // signed.
        const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
        const auto cb = static_cast<unsigned char>(AsciiLower(b[i]));
        if (ca != cb) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

bool CompareLibraryNames(int32_t a, int32_t b) {
    const std::vector<LibraryIndex>& libraries = GetLibraryManager().libraries;
    const auto count = static_cast<int64_t>(libraries.size());
    if (a < 0 || b < 0 || a >= count || b >= count) {
        return false;
    }
    return LibraryNameLess(libraries[static_cast<size_t>(a)].name, libraries[static_cast<size_t>(b)].name);
}
