#pragma once
// The display-free half of the keyword field: the word under the text cursor, the completions the
// vocabulary offers for its typed part, and the replacement of that word by an accepted suggestion. The
// drawing half (ui/events/KeywordField.h) keeps one KeywordCompletionState per field and calls these.
// UI thread only; the vocabulary is read without a lock (it is replaced only on the UI thread).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/KeywordVocabulary.h"

// What one keyword field remembers across frames, kept per toolkit ID for the whole run.
struct KeywordCompletionState {
    int32_t selected = -1;                  // highlighted suggestion; -1 none
    int32_t count = 0;                      // suggestions shown
    std::string pending;                    // accepted suggestion not inserted yet; empty when none
    std::vector<std::string> suggestions;   // the current suggestions (display words)
    bool scrollToSelected = false;          // centre the selected row in the list
    int32_t cursor = 0;                     // byte offset of the text cursor at the field's last callback
    bool popupOpen = false;                 // the suggestion window was shown in the last frame
    bool acceptByKey = false;               // a suggestion was accepted with a key in this frame
    std::array<float, 4> popupRect = {};    // last frame's suggestion window: min x, min y, max x, max y
    bool refocused = false;                 // the field took the focus back; its select-all is undone
};

// The word around byte offset `cursor` of a zero-terminated text. Words are separated by ' ', '+' and
// '-'. `start` follows the last separator before the cursor, `typedEnd` is the cursor (or the end of the
// text when that comes first), `end` the next separator or the end of the text.
struct KeywordSpan {
    int32_t start = 0;
    int32_t typedEnd = 0;
    int32_t end = 0;
};
KeywordSpan CurrentKeyword(const char* text, int32_t cursor);

// Fills `out` with at most `maxResults` display words whose lower-case key starts with `query` (lower-cased
// here) and is not equal to it, the most frequent first, from the first 64 matching entries of the sorted
// vocabulary. An empty query, an empty vocabulary or a query of 64 bytes or more gives none.
void FindKeywordCompletions(const std::vector<KeywordEntry>& vocabulary, std::string_view query,
                            std::vector<std::string>& out, int32_t maxResults);

// How accepting `suggestion` changes a text: the word [start, end) is replaced by the suggestion, followed
// by one space unless the byte after the word is a space; the cursor ends after the inserted text.
// `fits` is false when the result would not fit in bufferSize bytes with its terminator; then nothing
// may be changed.
struct KeywordReplacement {
    bool fits = false;
    int32_t start = 0;
    int32_t end = 0;
    bool addSpace = false;
    int32_t newLength = 0;
    int32_t newCursor = 0;
};
KeywordReplacement PlanKeywordReplacement(const char* text, int32_t length, int32_t cursor, std::string_view suggestion,
                                          size_t bufferSize);

// Applies PlanKeywordReplacement to a zero-terminated buffer of `bufferSize` bytes and moves `cursor`.
// False, with buffer and cursor unchanged, when the result does not fit.
bool ApplyKeywordCompletion(char* buffer, size_t bufferSize, int32_t& cursor, std::string_view suggestion);
