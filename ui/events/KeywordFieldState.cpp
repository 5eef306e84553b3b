/*
 * Finds the word at a text cursor, looks up vocabulary words that extend a typed prefix, and swaps
 * the word for the chosen one. The span from CurrentKeyword feeds PlanKeywordReplacement, which
 * computes offsets and sizes without writing; ApplyKeywordCompletion touches the buffer once that
 * plan says it fits. Offsets are bytes, and nothing is kept between calls.
 */
#include "ui/events/KeywordFieldState.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsKeywordSeparator(char c) { return c == ' ' || c == '+' || c == '-'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

KeywordSpan CurrentKeyword(const char* text, int32_t cursor) {
    KeywordSpan span;
    int32_t i = 0;
    for (; i < cursor && text[i] != 0; ++i) {
        if (IsKeywordSeparator(text[i])) span.start = i + 1;
    }
    span.typedEnd = i;
    // The scan goes on from the cursor, so a cursor inside a word takes in its remaining letters:
    // "red dog-x" with cursor 6 gives start 4, typedEnd 6, end 7.
    int32_t end = std::max(span.start, i);
    while (text[end] != 0 && !IsKeywordSeparator(text[end])) ++end;
    span.end = end;
    return span;
}

void FindKeywordCompletions(const std::vector<KeywordEntry>& vocabulary, std::string_view query,
                            std::vector<std::string>& out, int32_t maxResults) {
    out.clear();
    if (query.empty() || vocabulary.empty() || query.size() >= 64 || maxResults <= 0) return;
    char lowered[64];
    for (size_t i = 0; i < query.size(); ++i) lowered[i] = LowerAscii(query[i]);
    const std::string_view key(lowered, query.size());

    // Relies on the vocabulary being sorted by `word`: the words with this prefix then stand
    // together from here on, and the first mismatch can end the loop.
    auto it = std::lower_bound(vocabulary.begin(), vocabulary.end(), key,
                               [](const KeywordEntry& e, std::string_view k) { return std::string_view(e.word) < k; });
    struct Candidate {
        const std::string* display;
        int32_t count;
    };
    std::array<Candidate, 64> candidates;
    size_t n = 0;
    for (; it != vocabulary.end() && n < candidates.size(); ++it) {
        const std::string_view word(it->word);
        if (word.substr(0, key.size()) != key) break;
        // The fully typed word is passed over without using one of the 64 places.
        if (word.size() == key.size()) continue;
        candidates[n++] = Candidate{&it->display, it->count};
    }
    const size_t best = std::min(n, static_cast<size_t>(maxResults));
    // Sorts just the part that is returned; words with equal counts come in no fixed order.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(best),
                      candidates.begin() + static_cast<std::ptrdiff_t>(n),
                      [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
    out.reserve(best);
    for (size_t i = 0; i < best; ++i) out.push_back(*candidates[i].display);
}

KeywordReplacement PlanKeywordReplacement(const char* text, int32_t length, int32_t cursor, std::string_view suggestion,
                                          size_t bufferSize) {
    KeywordReplacement plan;
    const KeywordSpan span = CurrentKeyword(text, std::clamp(cursor, 0, length));
    plan.start = span.start;
    plan.end = span.end;
    plan.addSpace = text[span.end] != ' ';
    const int32_t inserted = static_cast<int32_t>(suggestion.size()) + (plan.addSpace ? 1 : 0);
    // "red do" with cursor 6 and "dog" replaces 2 bytes by 4 (the space included): newLength 8,
    // newCursor 8, and 9 bytes of buffer are needed.
    plan.newLength = length - (span.end - span.start) + inserted;
    plan.newCursor = span.start + inserted;
    plan.fits = static_cast<size_t>(plan.newLength) + 1 <= bufferSize;
    return plan;
}

bool ApplyKeywordCompletion(char* buffer, size_t bufferSize, int32_t& cursor, std::string_view suggestion) {
    const int32_t length = static_cast<int32_t>(strnlen(buffer, bufferSize));
    const KeywordReplacement plan = PlanKeywordReplacement(buffer, length, cursor, suggestion, bufferSize);
    if (!plan.fits) return false;
    // The rest of the text is copied out first, because a longer suggestion overwrites its
    // beginning.
    const std::string tail(buffer + plan.end, buffer + length);
    char* out = buffer + plan.start;
    std::memcpy(out, suggestion.data(), suggestion.size());
    out += suggestion.size();
    if (plan.addSpace) *out++ = ' ';
    std::memcpy(out, tail.data(), tail.size());
    out[tail.size()] = 0;
    cursor = plan.newCursor;
    return true;
}
