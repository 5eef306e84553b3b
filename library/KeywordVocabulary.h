#pragma once
// The keyword vocabulary that the Events inspector completes from: every word of the enabled libraries'
// file names, parent folders, descriptions and keyword fields, with its count and most frequent written
// form. Also the small text helpers for phrase lists and library-name lists. UI thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/LibraryRecords.h"

struct LibraryManager;

// One word of the vocabulary.
struct KeywordEntry {
    std::string word;     // lower case; the vocabulary is sorted by it in byte order
    std::string display;  // the written form seen most often
    int32_t count = 0;
};

// Running counts while the vocabulary is built.
struct VocabularyStats {
    std::unordered_map<std::string, int32_t> counts;                                   // lower-case word
    std::unordered_map<std::string, std::unordered_map<std::string, int32_t>> forms;  // lower -> written
};

// Rebuilds manager.keywordVocabulary from the enabled libraries and clears manager.keywordsDirty.
void RebuildKeywordIndex(LibraryManager& manager, const std::vector<LibraryIndex>& libraries);

// The vocabulary of the enabled libraries, sorted by word in byte order.
std::vector<KeywordEntry> BuildKeywordVocabulary(const std::vector<LibraryIndex>& libraries);

// Adds the words of text[0, length) to `stats`: separated by ' ', '(', ')', ',', '-', '.', '/', ';', '[',
// '\\', ']', '_' and zero bytes, and between a lower-case and an upper-case letter; 2 to 30 characters,
// not all digits.
void CountVocabularyWords(VocabularyStats& stats, const char* text, size_t length);

// The entries whose word starts with `prefix` (lower case), as a range of the sorted vocabulary.
std::pair<size_t, size_t> FindKeywordPrefix(const std::vector<KeywordEntry>& vocabulary, std::string_view prefix);

// Appends `addition` (trailing spaces, tabs, CR and LF removed), after one space when `text` is not empty,
// unless it is empty or `text` already contains it anywhere (a plain substring, case-sensitive).
void AppendUniqueText(std::string& text, std::string_view addition);

// Replaces every item equal to `oldName` of the comma-separated list in buffer[0, size) by `newName`
// (items trimmed of spaces, joined by ","). False, with the buffer unchanged, when the result would not
// fit in size - 1 bytes; true otherwise (also when nothing matched or the buffer is empty).
bool RenameInNameList(char* buffer, int32_t size, std::string_view oldName, std::string_view newName);

// True when library a's name sorts before library b's ignoring ASCII case (indices into the process-wide
// manager's libraries); a shorter name sorts before a longer one it is a prefix of.
bool CompareLibraryNames(int32_t a, int32_t b);

// The same order for two names.
bool LibraryNameLess(std::string_view a, std::string_view b);
