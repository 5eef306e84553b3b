/*
 * Small helpers shared by the rest of the program: clamping, escaping and checking text, splitting
 * it into words, looking up paths, random bytes and joining a thread. The text functions work byte
 * by byte with ASCII rules, so the process locale does not affect their letter case. They keep no
 * state between calls and mostly return new strings. RandomBytes falls back on
 * RandomBytesFromFile, and SplitWords chains tokenising, singular reduction and capitalising.
 */
#include "model/TextHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "app/AppState.h"
#include "library/UcsGuess.h"
#include "model/Event.h"
#include "model/Project.h"

namespace {

// Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass unchanged.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// doors -> door, boxes -> box, glasses -> glass; glass, virus, iris and gas stay.
void ReduceToSingular(std::string& word) {
    const std::size_t n = word.size();
    if (n >= 5 && EndsWith(word, "es")) {
        const char before = word[n - 3];
        if (before == 'h' || before == 's' || before == 'x' || before == 'z') {
            word.resize(n - 2);
            return;
        }
    }
    // Words in "es" without one of the four letters before it also arrive here: "tires" loses only
    // its "s" and becomes "tire". The length test is what spares "gas".
    if (n >= 4 && word[n - 1] == 's') {
        const char before = word[n - 2];
        if (before != 's' && before != 'u' && before != 'i') {
            word.resize(n - 1);
        }
    }
}

}  // namespace

// When the bounds are crossed, `low` wins: 12 clamped to 10..3 gives 10.
int32_t ClampInt(int32_t value, int32_t low, int32_t high) {
    if (value < low) {
        return low;
    }
    return std::min(value, std::max(low, high));
}

// NaN comes back as NaN, so a caller that needs a number has to test for it. Crossed bounds give
// `low`, as in ClampInt.
float ClampFloat(float value, float low, float high) {
    if (std::isnan(value)) {
        return value;
    }
    if (value < low) {
        return low;
    }
    return std::min(value, std::max(low, high));
}

namespace {

bool IsControlByte(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without
    // this cast, turning UTF-8 text into control bytes.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool HasControlBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), IsControlByte);
}

// Slashes stay, so the path keeps its segments. A space becomes %20, a percent sign %25, and a
// multi-byte character is encoded one byte at a time.
std::string PercentEncodePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The worst case is three characters for each byte.
    out.reserve(path.size() * 3);
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                           byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

void AppendHexEscape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.append("\\x");
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
}

std::string PrintablePath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (IsControlByte(c)) {
            AppendHexEscape(out, static_cast<unsigned char>(c));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Length in bytes of the UTF-8 character at `p`, or 0 when it is malformed or cut off by `end`.
// The caller must ensure `p` is before `end`, since the first byte is read unchecked.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The lead bytes 0xC0 and 0xC1 are refused because they could only start overlong forms of
    // ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // Only the second byte has a narrower range after certain lead bytes: 0xE0 and 0xF0
        // exclude overlong forms, 0xED excludes surrogates, and 0xF4 excludes values above
        // U+10FFFF.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Has to come before the reads of the following bytes, which could otherwise run past the
    // buffer.
    if (static_cast<size_t>(end - p) < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

std::string HashToHex16(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Fills from the right, lowest four bits first, so leading zeros remain: 255 gives fourteen
    // zeros and "ff".
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

// Takes the first element whose opening tag has no attributes. A missing element and an empty one
// both give an empty string, and nested markup is returned as text.
std::string XmlElementText(std::string_view xml, std::string_view tag) {
    std::string open = "<";
    open.append(tag).append(">");
    std::string close = "</";
    close.append(tag).append(">");
    const std::size_t openAt = xml.find(open);
    if (openAt == std::string_view::npos) {
        return {};
    }
    const std::size_t begin = openAt + open.size();
    const std::size_t end = xml.find(close, begin);
    if (end == std::string_view::npos) {
        return {};
    }
    static constexpr struct {
        std::string_view entity;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    const std::string_view inner = xml.substr(begin, end - begin);
    std::string out;
    out.reserve(inner.size());
    std::size_t i = 0;
    // One pass from left to right, so decoded text is not decoded again: "&amp;lt;" gives "&lt;"
    // rather than "<". Other entities, such as numeric ones, are copied as they stand.
    while (i < inner.size()) {
        bool matched = false;
        if (inner[i] == '&') {
            for (const auto& e : kEntities) {
                if (inner.substr(i, e.entity.size()) == e.entity) {
                    out += e.c;
                    i += e.entity.size();
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) {
            out += inner[i++];
        }
    }
    return out;
}

std::string CapitalizeWord(std::string word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        word[i] = i == 0 ? AsciiUpper(word[i]) : AsciiLower(word[i]);
    }
    return word;
}

std::string ToLower(std::string text) {
    for (char& c : text) {
        c = AsciiLower(c);
    }
    return text;
}

bool ProjectIsBanned(const Project& project, std::string_view path) {
    return std::find(project.bannedFiles.begin(), project.bannedFiles.end(), path) != project.bannedFiles.end();
}

bool EventHasPin(const Event& event, std::string_view path) {
    return std::find(event.pinnedFiles.begin(), event.pinnedFiles.end(), path) != event.pinnedFiles.end();
}

// An empty area, where both ends are equal, is not valid, and neither is one with a NaN end,
// because comparisons with NaN are false.
bool WorkAreaIsValid(const AppState& state) {
    return state.workAreaIn >= 0.0f && state.workAreaOut >= 0.0f && state.workAreaOut > state.workAreaIn;
}

// True only when all `count` bytes were read; after a failure the buffer may be partly filled.
bool RandomBytesFromFile(const char* path, void* buffer, std::size_t count) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = read(fd, out + filled, count - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // error, or the file ended
        }
        filled += static_cast<std::size_t>(got);
    }
    close(fd);
    return filled == count;
}

bool RandomBytes(void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked (large requests, signals); keep asking.
    while (filled < count) {
        const ssize_t got = getrandom(out + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // not available (old kernel, seccomp filter): fall back to the device file
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled == count) {
        return true;
    }
    // Bytes already obtained are kept, and only the remainder is read from the device.
    return RandomBytesFromFile("/dev/urandom", out + filled, count - filled);
}

// Blocks until the thread ends, so it must not be called from the thread in the slot. An empty
// slot is simply reset.
void WaitAndCloseThreadHandle(ThreadHandleSlot& slot) {
    // Also joins a started thread whose flag was never set: destroying a joinable std::thread would
    // terminate the process.
    if (slot.handle.joinable()) {
        slot.handle.join();
    }
    slot.handle = std::thread();
    slot.valid = false;
}

std::vector<KeywordToken> SplitTokens(std::string_view text) {
    std::vector<KeywordToken> tokens;
    auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && !isSeparator(text[i])) {
            ++i;
        }
        const std::string_view token = text.substr(start, i - start);
        KeywordToken keyword;
        // The sign needs at least one character after it, so a lone "+" or "-" stays an ordinary
        // word. "+rain" gives mode 1 and "rain", "-wind" gives mode 2 and "wind".
        if (token.size() >= 2 && token[0] == '+') {
            keyword.mode = 1;
            keyword.word = token.substr(1);
        } else if (token.size() >= 2 && token[0] == '-') {
            keyword.mode = 2;
            keyword.word = token.substr(1);
        } else {
            keyword.word = token;
        }
        tokens.push_back(std::move(keyword));
    }
    return tokens;
}

void SplitLowercaseWords(std::string_view text, std::vector<std::string>& words) {
    std::vector<std::string> found;
    TokeniseWords(text, found);
    for (std::string& word : found) {
        // Checks the words already in the caller's list as well as those just added, so the order
        // of first appearance is kept.
        if (std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(std::move(word));
        }
    }
}

std::string SplitWords(std::string_view text, bool singular) {
    std::vector<std::string> words;
    TokeniseWords(text, words);
    std::string out;
    for (std::string& word : words) {
        if (singular) {
            // Comes before capitalising because the endings are compared in lower case. The words
            // "doors" and "boxes" give "Door Box"; repeated words are kept.
            ReduceToSingular(word);
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += CapitalizeWord(std::move(word));
    }
    return out;
}
