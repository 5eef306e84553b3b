#pragma once
// Pretty-printing JSON writer. Callers write keys and values in file order; the writer handles commas,
// line breaks and two-space indentation. Its spacing, number formats and escaping are the on-disk format
// of the project file, so they must not change.
//
// Layout: every key and every list element starts on a new line. A keyed array or object puts its
// opening bracket on the line after the key (which ends in ": "), at the key's indentation:
//     "name":
//     [
//       1,
//       2
//     ]
// The top level is opened by the caller: append "{", set depth to 1, and close it with "\n}".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct JsonWriter {
    std::string out;         // the text written so far; the caller takes it when done
    int32_t depth = 0;       // every new line is indented by two spaces per level
    bool needComma = false;  // something was written at this level, so the next key or element needs a comma
};

// A comma when needed, a line feed and the indentation; needComma becomes true.
void JsonWriteNewLine(JsonWriter& w);

// New line, then "key": (unescaped: keys are fixed words of the program); needComma becomes false.
void JsonWriteKey(JsonWriter& w, std::string_view key);
void JsonWriteBool(JsonWriter& w, std::string_view key, bool value);
// "%.6g" of the value widened to double. A NaN or infinity is never written: the fallback (0 when it is
// not finite itself) goes out instead and one line is logged to stderr.
void JsonWriteFloat(JsonWriter& w, std::string_view key, float value, float fallback = 0.0f);
// "%.9g": enough digits for every float to read back exactly. For times and lengths, which would otherwise
// move a little on every save once they reach 100 s. Non-finite values as in JsonWriteFloat.
void JsonWriteFloatExact(JsonWriter& w, std::string_view key, float value, float fallback = 0.0f);
// The shortest text that reads back as the same double, without an exponent for 0.0001 to 10^15 (3600,
// 3603.9964). For the start timecode, whose every digit is a sample at the end of a day. Non-finite
// values as in JsonWriteFloat.
void JsonWriteDoubleExact(JsonWriter& w, std::string_view key, double value, double fallback = 0.0);
// "%.6g" when that reads back as the same float, else "%.9g": for what the sound is made of (gains, curves,
// mix and reverb settings), which must be after a reopen what it was before the save, while values that
// six digits hold keep their short form. Non-finite values as in JsonWriteFloat.
void JsonWriteFloatLossless(JsonWriter& w, std::string_view key, float value, float fallback = 0.0f);
void JsonWriteInt(JsonWriter& w, std::string_view key, int32_t value);
void JsonWriteStringValue(JsonWriter& w, std::string_view key, std::string_view text);
// A quoted, escaped string at the current position (no new line); needComma becomes true.
void JsonWriteEscaped(JsonWriter& w, std::string_view text);

void JsonBeginArray(JsonWriter& w);
void JsonBeginObject(JsonWriter& w);
void JsonEndArray(JsonWriter& w);
void JsonEndObject(JsonWriter& w);

// List elements, one per line: "%.6g" numbers (non-finite values handled as in JsonWriteFloat) and
// escaped strings.
void JsonWriteFloatElement(JsonWriter& w, float value, float fallback = 0.0f);
// The same, each number as JsonWriteFloatLossless writes it.
void JsonWriteFloatElementLossless(JsonWriter& w, float value, float fallback = 0.0f);
void JsonWriteStringElement(JsonWriter& w, std::string_view text);

// A compact list of strings: "key": [ right after the key, each element on its own line indented by exactly
// two spaces whatever the depth, and "]" at the start of the closing line. An empty list is "[" and a line
// holding only "]".
void JsonBeginCompactStringArray(JsonWriter& w, std::string_view key);
void JsonWriteCompactStringElement(JsonWriter& w, std::string_view text);
void JsonEndCompactStringArray(JsonWriter& w);

// A flat list of numbers laid out in rows: "key": [ right after the key, each row on its own line one level
// deeper ("%.4g" values joined by "," without spaces, rows separated by ","), closed by JsonEndArray on a
// line of its own at the key's indentation. Non-finite values are written as 0.
void JsonBeginRowArray(JsonWriter& w, std::string_view key);
void JsonWriteNumberRow(JsonWriter& w, std::span<const float> values);

// "key", then an array of "%.6g" numbers one per line, exactly as JsonWriteKey, JsonBeginArray, one
// JsonWriteFloatElement per value and JsonEndArray would write it (non-finite values as 0, reported once).
void JsonWriteFloatLines(JsonWriter& w, std::string_view key, std::span<const float> values);
// The same, each number as JsonWriteFloatLossless writes it.
void JsonWriteFloatLinesLossless(JsonWriter& w, std::string_view key, std::span<const float> values);

// "key": [v0,v1,...,v255] on one line, each value "%.4g". Non-finite points are written as 0, logged once
// per curve.
void JsonWriteCurve256(JsonWriter& w, std::string_view key, const float* values);
void JsonWriteCurve256(JsonWriter& w, std::string_view key, std::span<const float, 256> values);
// The same with each point "%.4g" when that reads back as the same float, else "%.9g".
void JsonWriteCurve256Lossless(JsonWriter& w, std::string_view key, std::span<const float, 256> values);

// Appends a finite value printed as printf's "%.<significantDigits>g" would in the C locale, whatever the
// process locale. Non-finite values append 0. For rows that callers lay out themselves.
void JsonAppendNumber(std::string& out, double value, int significantDigits);
