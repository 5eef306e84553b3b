#pragma once
// Fixed-size, zero-terminated text field for the records that are edited in place by text inputs
// (names, keywords, folders, filters and paths inside events, scenes, user shapes and track groups).
// The buffer always holds a terminating zero within its N bytes; a text input gets data() and
// capacity() and writes into it directly.

#include <cstddef>
#include <cstring>
#include <string_view>

// Length of the longest prefix of `text` that fits in `maxBytes` bytes without splitting a UTF-8
// sequence. Only the bytes at the cut are inspected: a cut that would fall inside a multi-byte
// character moves back to that character's first byte (at most three bytes, so malformed text that
// is all continuation bytes is still cut at the byte limit).
inline std::size_t Utf8FitLength(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text.size();
    }
    std::size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0; ++back) {
        const auto c = static_cast<unsigned char>(text[cut]);
        if ((c & 0xC0) != 0x80) {
            break;  // text[cut] starts a character (or is ASCII): cutting here splits nothing
        }
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        return maxBytes;  // not valid UTF-8 around the cut; fall back to the byte limit
    }
    return cut;
}

template <std::size_t N>
struct FixedText {
    static_assert(N >= 2, "a fixed text needs room for at least one byte and the terminating zero");

    // Value-initialised: an empty text with every byte zero.
    char chars[N] = {};

    // Buffer size in bytes, terminating zero included (what a text input takes as its size).
    static constexpr std::size_t capacity() { return N; }
    // Longest text the field can hold.
    static constexpr std::size_t maxLength() { return N - 1; }

    char* data() { return chars; }
    const char* data() const { return chars; }
    const char* c_str() const { return chars; }
    // The text up to its terminating zero (bounded by N even if a writer left none).
    std::string_view view() const { return std::string_view(chars, strnlen(chars, N)); }
    bool empty() const { return chars[0] == '\0'; }

    void Clear() { std::memset(chars, 0, N); }

    // Stores the text, cut to fit: at most N - 1 bytes, never ending in half of a UTF-8 character.
    // A zero byte inside the text ends it there. Bytes after the text are zeroed.
    void Set(std::string_view text) {
        const std::size_t zero = text.find('\0');
        if (zero != std::string_view::npos) {
            text = text.substr(0, zero);
        }
        Store(text.substr(0, Utf8FitLength(text, N - 1)));
    }

    // Stores the text only when it fits whole: false (field unchanged) when it is longer than
    // N - 1 bytes or holds a zero byte, which would otherwise read back as a shorter text.
    [[nodiscard]] bool SetWhole(std::string_view text) {
        if (text.size() > N - 1 || text.find('\0') != std::string_view::npos) {
            return false;
        }
        Store(text);
        return true;
    }

    bool operator==(const FixedText& other) const { return view() == other.view(); }
    bool operator==(std::string_view text) const { return view() == text; }

private:
    void Store(std::string_view text) {
        if (!text.empty()) {
            std::memcpy(chars, text.data(), text.size());  // an empty view may carry a null pointer
        }
        std::memset(chars + text.size(), 0, N - text.size());
    }
};
