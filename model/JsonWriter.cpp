#include "model/JsonWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using U128 = unsigned __int128;

constexpr std::array<U128, 39> MakePowersOfTen()
{
    std::array<U128, 39> powers{};
    U128 p = 1;
    for (U128& power : powers) {
        power = p;
        p *= 10;
    }
    return powers;
}

constexpr std::array<U128, 39> kPowersOfTen = MakePowersOfTen();
constexpr uint64_t kSmallPowersOfTen[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000, 100000000000,
    1000000000000};

// 1e-46 to 1e39 as doubles, for a first guess of the decimal exponent that is verified exactly later.
constexpr double kDecimalPowers[] = {
    1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32,
    1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17,
    1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1,
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18,
    1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35,
    1e36, 1e37, 1e38, 1e39};
constexpr int kDecimalPowersFirst = -46;

int BitWidth(U128 x)
{
    const uint64_t high = static_cast<uint64_t>(x >> 64);
    if (high != 0) return 128 - std::countl_zero(high);
    return 64 - std::countl_zero(static_cast<uint64_t>(x));
}

// floor(m * 2^q * 10^k) exactly, and how the dropped fraction compares with one half (-1 below, 0 equal,
// 1 above). False when the numbers involved do not fit in 128 bits.
bool ScaleExactly(uint32_t m, int q, int k, uint64_t& floorValue, int& versusHalf)
{
    // Everyday magnitudes: m < 2^24 times 10^12 stays below 2^64, and a float's fraction bits shift out.
    if (k >= 0 && k <= 12 && q < 0 && q > -64) {
        const uint64_t product = static_cast<uint64_t>(m) * kSmallPowersOfTen[k];
        const int shift = -q;
        floorValue = product >> shift;
        const uint64_t remainder = product & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        versusHalf = remainder < half ? -1 : (remainder == half ? 0 : 1);
        return true;
    }
    U128 quotient;
    if (k >= 0) {
        if (k > 31) return false;  // m < 2^24 and 10^31 < 2^104 keep the product in range
        const U128 product = static_cast<U128>(m) * kPowersOfTen[k];
        if (q >= 0) {
            if (BitWidth(product) + q > 127) return false;
            quotient = product << q;
            versusHalf = -1;
        } else {
            const int shift = -q;
            if (shift >= 128) return false;
            quotient = product >> shift;
            const U128 remainder = product & ((static_cast<U128>(1) << shift) - 1);
            const U128 half = static_cast<U128>(1) << (shift - 1);
            versusHalf = remainder < half ? -1 : (remainder == half ? 0 : 1);
        }
    } else {
        if (-k > 38) return false;
        U128 numerator = m;
        U128 denominator = kPowersOfTen[-k];
        if (q >= 0) {
            numerator <<= q;  // q <= 104 for a float, so this stays below 2^128
        } else {
            if (BitWidth(denominator) - q > 127) return false;
            denominator <<= -q;
        }
        quotient = numerator / denominator;
        const U128 remainder = numerator % denominator;
        const U128 rest = denominator - remainder;
        versusHalf = remainder < rest ? -1 : (remainder == rest ? 0 : 1);
    }
    if (quotient > UINT64_MAX) return false;
    floorValue = static_cast<uint64_t>(quotient);
    return true;
}

char* WriteDigits(char* out, uint64_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + count;
}

// printf's "%.<precision>g" of a float, rounding the exact binary value half to even as glibc does.
// Returns nullptr for values outside the range handled here (very small or very large magnitudes).
template <int precision>
char* FormatFloatG(char* out, float value)
{
    static_assert(precision >= 1 && precision <= 9);
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    if (bits >> 31) *out++ = '-';
    const int biasedExponent = static_cast<int>((bits >> 23) & 0xFF);
    uint32_t m = bits & 0x7FFFFF;
    int q;
    if (biasedExponent == 0) {
        if (m == 0) {
            *out++ = '0';
            return out;
        }
        q = -149;
    } else {
        m |= 0x800000;
        q = biasedExponent - 150;
    }

    // Decimal exponent of the value: estimated from the binary one, refined against a double power of
    // ten, and verified exactly by the loop below.
    const int binaryExponent = q + 31 - std::countl_zero(m);
    int exponent = (binaryExponent * 78913) >> 18;  // floor(binaryExponent * log10(2)), may be one low
    if (std::fabs(static_cast<double>(value)) >= kDecimalPowers[exponent + 1 - kDecimalPowersFirst]) ++exponent;
    constexpr uint64_t lowest = kSmallPowersOfTen[precision - 1];
    constexpr uint64_t limit = kSmallPowersOfTen[precision];
    uint64_t digits = 0;
    int versusHalf = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3 || !ScaleExactly(m, q, precision - 1 - exponent, digits, versusHalf)) return nullptr;
        if (digits >= limit)
            ++exponent;
        else if (digits < lowest)
            --exponent;
        else
            break;
    }
    if (versusHalf > 0 || (versusHalf == 0 && (digits & 1))) ++digits;
    if (digits == limit) {
        digits = lowest;
        ++exponent;
    }

    int significant = precision;
    while (significant > 1 && digits % 10 == 0) {
        digits /= 10;
        --significant;
    }
    char text[20];
    WriteDigits(text, digits, significant);

    if (exponent >= -4 && exponent < precision) {
        if (exponent >= 0) {
            const int integerDigits = exponent + 1;
            for (int i = 0; i < integerDigits; ++i) *out++ = i < significant ? text[i] : '0';
            if (significant > integerDigits) {
                *out++ = '.';
                for (int i = integerDigits; i < significant; ++i) *out++ = text[i];
            }
        } else {
            *out++ = '0';
            *out++ = '.';
            for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
            for (int i = 0; i < significant; ++i) *out++ = text[i];
        }
        return out;
    }
    *out++ = text[0];
    if (significant > 1) {
        *out++ = '.';
        for (int i = 1; i < significant; ++i) *out++ = text[i];
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    return WriteDigits(out, static_cast<uint64_t>(magnitude), magnitude >= 100 ? 3 : 2);
}

// Formats like printf's %g with the given precision, but always in the C locale.
inline void AppendG(std::string& out, double value, int significantDigits)
{
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, significantDigits);
    out.append(buffer, result.ptr);
}

// The fast exact path handles everyday magnitudes and to_chars the rest.
template <int precision>
inline void AppendFloatG(std::string& out, float value)
{
    char buffer[32];
    const char* end = FormatFloatG<precision>(buffer, value);
    if (end == nullptr) {
        AppendG(out, value, precision);
        return;
    }
    out.append(buffer, static_cast<size_t>(end - buffer));
}

// The value to print for `value`, or the fallback (else 0) when it is not finite.
float FiniteOr(float value, float fallback, bool& replaced)
{
    replaced = !std::isfinite(value);
    if (!replaced) return value;
    return std::isfinite(fallback) ? fallback : 0.0f;
}

inline void AppendIndentedLine(JsonWriter& w)
{
    w.out += '\n';
    if (w.depth > 0) w.out.append(static_cast<size_t>(w.depth) * 2, ' ');
}

void EndContainer(JsonWriter& w, char closing)
{
    --w.depth;
    AppendIndentedLine(w);
    w.out += closing;
    w.needComma = true;
}

// A finite value as AppendFloatG prints it, written at `out`; returns the end. A float in "%.9g" or
// shorter takes at most 15 bytes ("-1.40129846e-45").
constexpr size_t kMaxNumberBytes = 16;

template <int precision>
inline char* PutFloatG(char* out, float value)
{
    char* end = FormatFloatG<precision>(out, value);
    if (end != nullptr) return end;
    return std::to_chars(out, out + kMaxNumberBytes, static_cast<double>(value), std::chars_format::general,
                         precision)
        .ptr;
}

// "%.<precision>g" when that reads back (as a double narrowed to float, as the project reader takes every
// number) to the very same float, else "%.9g", which always does. Values the short form holds keep it.
//
// Most such values need all nine digits, and the test is cut short for them: the shortest decimal that
// reads back as the float (to_chars) tells how many digits any that reads back takes at least. For
// 1e-6 <= |value| < 1e5 reading back through a double cannot differ from reading straight into a float
// for a decimal of at most six digits (the double nearest to it is never a midpoint between two floats),
// so when the shortest takes more than `precision` digits, no "%.<precision>g" text reads back.
template <int precision>
inline char* PutFloatLossless(char* out, float value)
{
    static_assert(precision <= 6);
    const float magnitude = std::fabs(value);
    if (magnitude >= 1e-6f && magnitude < 1e5f) {
        char shortest[32];
        const auto written =
            std::to_chars(shortest, shortest + sizeof(shortest), value, std::chars_format::scientific);
        int digits = 0;
        for (const char* p = shortest; p != written.ptr && *p != 'e'; ++p) digits += (*p >= '0' && *p <= '9');
        if (written.ec == std::errc() && digits > precision) return PutFloatG<9>(out, value);
    }
    char* end = PutFloatG<precision>(out, value);
    double back = 0.0;
    const auto parsed = std::from_chars(out, end, back, std::chars_format::general);
    if (parsed.ec == std::errc() && parsed.ptr == end && static_cast<float>(back) == value) return end;
    return PutFloatG<9>(out, value);
}

// Long runs of numbers are written through a raw pointer: the text grows once by the most they can take
// and is cut back to what was written, instead of several appends (each with its own checks) per number.
template <typename Fill>
inline void AppendDirect(std::string& out, size_t maxBytes, Fill fill)
{
    const size_t start = out.size();
    out.resize(start + maxBytes);
    char* const end = fill(out.data() + start);
    out.resize(static_cast<size_t>(end - out.data()));
}

// Values joined by commas, "%.<precision>g" each; a non-finite value is written as 0 and reported.
template <int precision>
inline char* PutJoined(char* p, std::span<const float> values, bool& replaced)
{
    bool first = true;
    for (const float v : values) {
        if (!first) *p++ = ',';
        first = false;
        if (std::isfinite(v)) {
            p = PutFloatG<precision>(p, v);
        } else {
            *p++ = '0';
            replaced = true;
        }
    }
    return p;
}

void WriteCurve(JsonWriter& w, std::string_view key, const float* values)
{
    JsonWriteKey(w, key);
    bool replaced = false;
    AppendDirect(w.out, 2 + 256 * (kMaxNumberBytes + 1), [values, &replaced](char* p) {
        *p++ = '[';
        p = PutJoined<4>(p, std::span<const float>(values, 256), replaced);
        *p++ = ']';
        return p;
    });
    w.needComma = true;
    if (replaced) {
        std::fprintf(stderr, "[Json] non-finite points in curve \"%.*s\" written as 0\n", static_cast<int>(key.size()),
                     key.data());
    }
}

// WriteCurve with every point lossless ("%.4g" where that holds it).
void WriteCurveLossless(JsonWriter& w, std::string_view key, const float* values)
{
    JsonWriteKey(w, key);
    bool replaced = false;
    AppendDirect(w.out, 2 + 256 * (kMaxNumberBytes + 1), [values, &replaced](char* p) {
        *p++ = '[';
        bool first = true;
        for (int i = 0; i < 256; ++i) {
            if (!first) *p++ = ',';
            first = false;
            if (std::isfinite(values[i])) {
                p = PutFloatLossless<4>(p, values[i]);
            } else {
                *p++ = '0';
                replaced = true;
            }
        }
        *p++ = ']';
        return p;
    });
    w.needComma = true;
    if (replaced) {
        std::fprintf(stderr, "[Json] non-finite points in curve \"%.*s\" written as 0\n", static_cast<int>(key.size()),
                     key.data());
    }
}

}  // namespace

void JsonWriteNewLine(JsonWriter& w)
{
    // One append per line break: the comma, the line feed and the indentation come from one constant.
    static constexpr size_t kMaxIndent = 126;
    static constexpr char kBreak[] =
        ",\n                                                                "
        "                                                              ";
    static_assert(sizeof(kBreak) - 1 == 2 + kMaxIndent);
    const size_t indent = w.depth > 0 ? static_cast<size_t>(w.depth) * 2 : 0;
    if (indent <= kMaxIndent) {
        if (w.needComma)
            w.out.append(kBreak, 2 + indent);
        else
            w.out.append(kBreak + 1, 1 + indent);
    } else {
        if (w.needComma) w.out += ',';
        AppendIndentedLine(w);
    }
    w.needComma = true;
}

void JsonWriteKey(JsonWriter& w, std::string_view key)
{
    JsonWriteNewLine(w);
    w.out += '"';
    w.out.append(key);
    w.out.append("\": ", 3);
    w.needComma = false;
}

void JsonWriteBool(JsonWriter& w, std::string_view key, bool value)
{
    JsonWriteKey(w, key);
    if (value)
        w.out.append("true", 4);
    else
        w.out.append("false", 5);
    w.needComma = true;
}

void JsonWriteFloat(JsonWriter& w, std::string_view key, float value, float fallback)
{
    JsonWriteKey(w, key);
    bool replaced = false;
    const float printed = FiniteOr(value, fallback, replaced);
    AppendFloatG<6>(w.out, printed);
    w.needComma = true;
    if (replaced) {
        std::fprintf(stderr, "[Json] non-finite value for \"%.*s\" written as %g\n", static_cast<int>(key.size()),
                     key.data(), static_cast<double>(printed));
    }
}

void JsonWriteFloatExact(JsonWriter& w, std::string_view key, float value, float fallback)
{
    JsonWriteKey(w, key);
    bool replaced = false;
    const float printed = FiniteOr(value, fallback, replaced);
    AppendFloatG<9>(w.out, printed);
    w.needComma = true;
    if (replaced) {
        std::fprintf(stderr, "[Json] non-finite value for \"%.*s\" written as %g\n", static_cast<int>(key.size()),
                     key.data(), static_cast<double>(printed));
    }
}

void JsonWriteDoubleExact(JsonWriter& w, std::string_view key, double value, double fallback)
{
    JsonWriteKey(w, key);
    const bool replaced = !std::isfinite(value);
    const double printed = !replaced ? value : std::isfinite(fallback) ? fallback : 0.0;
    // The shortest text that reads back as the same double; positional within the range of times, where
    // it is never longer than 24 bytes.
    char buffer[32];
    const double magnitude = std::fabs(printed);
    const bool positional = printed == 0.0 || (magnitude >= 1.0e-4 && magnitude < 1.0e15);
    const std::to_chars_result result = positional ? std::to_chars(buffer, buffer + sizeof buffer, printed,
                                                                   std::chars_format::fixed)
                                                   : std::to_chars(buffer, buffer + sizeof buffer, printed);
    w.out.append(buffer, result.ptr);
    w.needComma = true;
    if (replaced) {
        std::fprintf(stderr, "[Json] non-finite value for \"%.*s\" written as %g\n", static_cast<int>(key.size()),
                     key.data(), printed);
    }
}

void JsonWriteFloatLossless(JsonWriter& w, std::string_view key, float value, float fallback)
{
    JsonWriteKey(w, key);
    bool replaced = false;
    const float printed = FiniteOr(value, fallback, replaced);
    char buffer[kMaxNumberBytes];
    w.out.append(buffer, static_cast<size_t>(PutFloatLossless<6>(buffer, printed) - buffer));
    w.needComma = true;
    if (replaced) {
        std::fprintf(stderr, "[Json] non-finite value for \"%.*s\" written as %g\n", static_cast<int>(key.size()),
                     key.data(), static_cast<double>(printed));
    }
}

void JsonWriteInt(JsonWriter& w, std::string_view key, int32_t value)
{
    JsonWriteKey(w, key);
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    w.out.append(buffer, result.ptr);
    w.needComma = true;
}

void JsonWriteStringValue(JsonWriter& w, std::string_view key, std::string_view text)
{
    JsonWriteKey(w, key);
    JsonWriteEscaped(w, text);
}

void JsonWriteEscaped(JsonWriter& w, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string& out = w.out;
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
        const char* run = p;
        while (p != end) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == '"' || c == '\\') break;
            ++p;
        }
        if (p != run) out.append(run, static_cast<size_t>(p - run));
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, 6);
            break;
        }
        }
    }
    out += '"';
    w.needComma = true;
}

void JsonBeginArray(JsonWriter& w)
{
    JsonWriteNewLine(w);
    w.out += '[';
    ++w.depth;
    w.needComma = false;
}

void JsonBeginObject(JsonWriter& w)
{
    JsonWriteNewLine(w);
    w.out += '{';
    ++w.depth;
    w.needComma = false;
}

void JsonEndArray(JsonWriter& w)
{
    EndContainer(w, ']');
}

void JsonEndObject(JsonWriter& w)
{
    EndContainer(w, '}');
}

void JsonWriteFloatElement(JsonWriter& w, float value, float fallback)
{
    JsonWriteNewLine(w);
    bool replaced = false;
    const float printed = FiniteOr(value, fallback, replaced);
    AppendFloatG<6>(w.out, printed);
    if (replaced) std::fprintf(stderr, "[Json] non-finite list element written as %g\n", static_cast<double>(printed));
}

void JsonWriteFloatElementLossless(JsonWriter& w, float value, float fallback)
{
    JsonWriteNewLine(w);
    bool replaced = false;
    const float printed = FiniteOr(value, fallback, replaced);
    char buffer[kMaxNumberBytes];
    w.out.append(buffer, static_cast<size_t>(PutFloatLossless<6>(buffer, printed) - buffer));
    if (replaced) std::fprintf(stderr, "[Json] non-finite list element written as %g\n", static_cast<double>(printed));
}

void JsonWriteStringElement(JsonWriter& w, std::string_view text)
{
    JsonWriteNewLine(w);
    JsonWriteEscaped(w, text);
}

void JsonBeginCompactStringArray(JsonWriter& w, std::string_view key)
{
    JsonWriteKey(w, key);
    w.out += '[';
    w.needComma = false;
}

void JsonWriteCompactStringElement(JsonWriter& w, std::string_view text)
{
    if (w.needComma) w.out += ',';
    w.out.append("\n  ", 3);
    JsonWriteEscaped(w, text);
}

void JsonEndCompactStringArray(JsonWriter& w)
{
    w.out.append("\n]", 2);
    w.needComma = true;
}

void JsonBeginRowArray(JsonWriter& w, std::string_view key)
{
    JsonWriteKey(w, key);
    w.out += '[';
    ++w.depth;
    w.needComma = false;
}

void JsonWriteNumberRow(JsonWriter& w, std::span<const float> values)
{
    JsonWriteNewLine(w);
    bool replaced = false;
    AppendDirect(w.out, values.size() * (kMaxNumberBytes + 1),
                 [values, &replaced](char* p) { return PutJoined<4>(p, values, replaced); });
}

namespace {

template <bool lossless>
void WriteFloatLines(JsonWriter& w, std::string_view key, std::span<const float> values)
{
    JsonWriteKey(w, key);
    JsonBeginArray(w);
    const size_t indent = static_cast<size_t>(std::max(w.depth, 0)) * 2;
    bool replaced = false;
    AppendDirect(w.out, values.size() * (indent + 2 + kMaxNumberBytes), [values, indent, &replaced](char* p) {
        bool first = true;
        for (const float v : values) {
            if (!first) *p++ = ',';
            first = false;
            *p++ = '\n';
            std::memset(p, ' ', indent);
            p += indent;
            if (std::isfinite(v)) {
                p = lossless ? PutFloatLossless<6>(p, v) : PutFloatG<6>(p, v);
            } else {
                *p++ = '0';
                replaced = true;
            }
        }
        return p;
    });
    if (!values.empty()) w.needComma = true;
    JsonEndArray(w);
    if (replaced) {
        std::fprintf(stderr, "[Json] non-finite values in \"%.*s\" written as 0\n", static_cast<int>(key.size()),
                     key.data());
    }
}

}  // namespace

void JsonWriteFloatLines(JsonWriter& w, std::string_view key, std::span<const float> values)
{
    WriteFloatLines<false>(w, key, values);
}

void JsonWriteFloatLinesLossless(JsonWriter& w, std::string_view key, std::span<const float> values)
{
    WriteFloatLines<true>(w, key, values);
}

void JsonWriteCurve256(JsonWriter& w, std::string_view key, const float* values)
{
    WriteCurve(w, key, values);
}

void JsonWriteCurve256(JsonWriter& w, std::string_view key, std::span<const float, 256> values)
{
    WriteCurve(w, key, values.data());
}

void JsonWriteCurve256Lossless(JsonWriter& w, std::string_view key, std::span<const float, 256> values)
{
    WriteCurveLossless(w, key, values.data());
}

void JsonAppendNumber(std::string& out, double value, int significantDigits)
{
    if (!std::isfinite(value)) value = 0.0;
    AppendG(out, value, significantDigits);
}
