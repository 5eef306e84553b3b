#include "app/ManifestJson.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(ManifestCursor& cursor) {
    while (cursor.next < cursor.end && IsSpace(*cursor.next)) ++cursor.next;
}

bool Starts(const ManifestCursor& cursor, const char* word, size_t length) {
    return static_cast<size_t>(cursor.end - cursor.next) >= length && std::memcmp(cursor.next, word, length) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendUtf8(std::string& out, uint32_t code) {
    if (code >= 0xD800 && code <= 0xDFFF) {
        out.push_back('?');  // surrogate halves are not paired up
    } else if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The C locale, made once: strtod_l reads "1.5" the same under any locale the user runs the program in.
locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

bool ParseNumber(ManifestCursor& cursor, ManifestValue& out) {
    // The plain decimal form goes through from_chars (locale-free, correctly rounded, fast); the forms
    // only strtod reads (a leading '+', hexadecimal, an underflowing exponent) through strtod_l in the C
    // locale.
    double value = 0.0;
    const char* stop = nullptr;
    const auto [end, error] = std::from_chars(cursor.next, cursor.end, value);
    const char* digits = cursor.next + (*cursor.next == '-' ? 1 : 0);
    const bool hex = end == digits + 1 && *digits == '0' && end < cursor.end && (*end == 'x' || *end == 'X');
    if (error == std::errc() && !hex) {
        stop = end;
    } else {
        char* after = nullptr;
        value = strtod_l(cursor.next, &after, CLocale());
        stop = after;
    }
    if (stop == cursor.next || stop > cursor.end) return false;
    if (!std::isfinite(value)) return false;  // nan, inf and overflowing exponents are not numbers
    out.type = kManifestNumber;
    out.number = value;
    cursor.next = stop;
    return true;
}

// Per-thread scratch lists, one per nesting level, that keep their capacity between reads: a container's
// children are gathered there and moved once into a list of the exact size, so a tree of many small
// objects costs one allocation per container instead of one per growth step. (A level's list is used
// only while that level's container is being read; deeper levels use their own.)
std::vector<ManifestMember>& ScratchMembers(int32_t depth) {
    thread_local std::vector<std::vector<ManifestMember>> lists(kManifestMaxDepth + 2);
    return lists[static_cast<size_t>(depth)];
}
std::vector<ManifestValue>& ScratchItems(int32_t depth) {
    thread_local std::vector<std::vector<ManifestValue>> lists(kManifestMaxDepth + 2);
    return lists[static_cast<size_t>(depth)];
}

template <typename T>
void TakeFrom(std::vector<T>& scratch, size_t first, std::vector<T>& out) {
    out.reserve(out.size() + scratch.size() - first);
    for (size_t i = first; i < scratch.size(); ++i) out.push_back(std::move(scratch[i]));
    scratch.resize(first);
}

}  // namespace

bool ParseManifestValue(ManifestCursor& cursor, ManifestValue& out) {
    if (++cursor.depth > kManifestMaxDepth) return false;
    SkipSpace(cursor);
    if (cursor.next >= cursor.end) return false;
    bool ok = false;
    const char c = *cursor.next;
    if (c == '{') {
        ok = ParseManifestObject(cursor, out);
    } else if (c == '[') {
        ok = ParseManifestArray(cursor, out);
    } else if (c == '"') {
        out.type = kManifestString;
        ok = ParseManifestString(cursor, out.text);
    } else if ((c >= '0' && c <= '9') || c == '-') {
        ok = ParseNumber(cursor, out);
    } else if (Starts(cursor, "true", 4)) {
        out.type = kManifestBoolean;
        out.boolean = 1;
        cursor.next += 4;
        ok = true;
    } else if (Starts(cursor, "false", 5)) {
        out.type = kManifestBoolean;
        out.boolean = 0;
        cursor.next += 5;
        ok = true;
    } else if (Starts(cursor, "null", 4)) {
        out.type = kManifestNull;
        cursor.next += 4;
        ok = true;
    } else {
        ok = ParseNumber(cursor, out);
    }
    --cursor.depth;
    return ok;
}

bool ParseManifestObject(ManifestCursor& cursor, ManifestValue& out) {
    out.type = kManifestObject;
    ++cursor.next;  // '{'
    SkipSpace(cursor);
    if (cursor.next < cursor.end && *cursor.next == '}') {
        ++cursor.next;
        return true;
    }
    if (cursor.depth < 0 || cursor.depth > kManifestMaxDepth) return false;
    // The members gather in this level's scratch list and then move into a list of the exact size.
    std::vector<ManifestMember>& scratch = ScratchMembers(cursor.depth);
    const size_t first = scratch.size();
    bool ok = false;
    for (;;) {
        SkipSpace(cursor);
        if (cursor.next >= cursor.end || *cursor.next != '"') break;
        ManifestMember& member = scratch.emplace_back();
        if (!ParseManifestString(cursor, member.key)) break;
        SkipSpace(cursor);
        if (cursor.next >= cursor.end || *cursor.next != ':') break;
        ++cursor.next;
        if (!ParseManifestValue(cursor, member.value)) break;
        SkipSpace(cursor);
        if (cursor.next >= cursor.end) break;
        const char c = *cursor.next++;
        if (c == '}') {
            ok = true;
            break;
        }
        if (c != ',') break;
    }
    TakeFrom(scratch, first, out.members);
    return ok;
}

bool ParseManifestArray(ManifestCursor& cursor, ManifestValue& out) {
    out.type = kManifestArray;
    ++cursor.next;  // '['
    SkipSpace(cursor);
    if (cursor.next < cursor.end && *cursor.next == ']') {
        ++cursor.next;
        return true;
    }
    if (cursor.depth < 0 || cursor.depth > kManifestMaxDepth) return false;
    std::vector<ManifestValue>& scratch = ScratchItems(cursor.depth);
    const size_t first = scratch.size();
    bool ok = false;
    for (;;) {
        if (!ParseManifestValue(cursor, scratch.emplace_back())) break;
        SkipSpace(cursor);
        if (cursor.next >= cursor.end) break;
        const char c = *cursor.next++;
        if (c == ']') {
            ok = true;
            break;
        }
        if (c != ',') break;
    }
    TakeFrom(scratch, first, out.items);
    return ok;
}

bool ParseManifestString(ManifestCursor& cursor, std::string& out) {
    if (cursor.next >= cursor.end || *cursor.next != '"') return false;
    ++cursor.next;
    out.clear();
    for (;;) {
        // Plain bytes up to the next quote or backslash go over in one piece.
        const char* run = cursor.next;
        while (cursor.next < cursor.end && *cursor.next != '"' && *cursor.next != '\\') ++cursor.next;
        out.append(run, static_cast<size_t>(cursor.next - run));
        if (cursor.next >= cursor.end) return false;
        if (*cursor.next == '"') {
            ++cursor.next;
            return true;
        }
        ++cursor.next;  // the backslash
        if (cursor.next >= cursor.end) {
            out.push_back('\\');
            return false;  // no closing quote can follow
        }
        const char e = *cursor.next++;
        switch (e) {
            case 'b': out.push_back('\x08'); break;
            case 'f': out.push_back('\x0C'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (cursor.end - cursor.next < 4) return false;
                uint32_t code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = HexDigit(cursor.next[i]);
                    if (digit < 0) return false;
                    code = code * 16 + static_cast<uint32_t>(digit);
                }
                cursor.next += 4;
                AppendUtf8(out, code);
                break;
            }
            default: out.push_back(e); break;
        }
    }
}

bool ParseManifest(const std::string& text, ManifestValue& out) {
    ManifestCursor cursor;
    cursor.next = text.c_str();
    cursor.end = text.c_str() + text.size();
    cursor.depth = 0;  // ParseManifestValue counts the top-level value as level 1
    return ParseManifestValue(cursor, out);
}

const ManifestValue* FindManifestMember(const ManifestValue& value, const char* key) {
    if (value.type != kManifestObject) return nullptr;
    const size_t length = std::strlen(key);
    for (const ManifestMember& member : value.members) {
        if (member.key.size() == length && std::memcmp(member.key.data(), key, length) == 0) return &member.value;
    }
    return nullptr;
}
