#pragma once
// The three short texts each library carries for the Library tab: a one-line sketch (file count, spectral
// and duration character, most telling words), the telling words alone, and the files per channel layout.
// Recomputed from the records whenever a library's content changes; never stored in the index file.
// Any thread, on a library no other thread touches; the built-in word sets are made once and only read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/LibraryRecords.h"

// Word counts gathered from stems and descriptions for a summary.
struct SummaryWordStats {
    std::unordered_map<std::string, int32_t> categoryWords;  // words of the category synonym lists
    std::unordered_map<std::string, int32_t> otherWords;     // every other counted word
};

// Recomputes summary, summaryExtra and channelSummary of `library`.
void SummariseLibrary(LibraryIndex& library);

// "1 file", "999 files", "1,000 files", "1,234,567 files".
std::string FormatFileCount(size_t n);

// Recomputes channelSummary alone, e.g. "812 mono, 390 stereo, 2 5.1".
void SummariseChannelLayouts(LibraryIndex& library);

// The entries of `counts`, highest count first (equal counts in byte order of the word), cut to the first n.
std::vector<std::pair<std::string, int32_t>> TopCounts(const std::unordered_map<std::string, int32_t>& counts,
                                                       int32_t n);

// Adds the words of `text` (split at non-alphanumerics and at lower-to-upper case changes, lower-cased,
// at least 3 characters, no digits, no stop words) to `stats`.
void CountSummaryWords(SummaryWordStats& stats, std::string_view text);
