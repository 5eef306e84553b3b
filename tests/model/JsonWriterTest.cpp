/*
 * Pins down the exact text the JSON writer produces and checks that the reader gets the values
 * back. Each call appends to a plain struct: out collects the text, depth sets the indent and
 * needComma tells whether the next item needs a separator, so the order of calls is the layout of
 * the document. Numbers are compared with printf, first in a short form that may round, then in a
 * lossless form that uses nine digits where the short text would read back as another float. Where
 * a whole document is needed, the root braces are added as plain text.
 */
#include "model/Json.h"
#include "model/JsonWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

// A writer positioned inside a top-level object, as the project file writer sets it up.
JsonWriter TopLevel()
{
    JsonWriter w;
    w.out = "{";
    // Has to match the brace put in by hand, so that members get an indent of two spaces.
    w.depth = 1;
    return w;
}

std::string Printf(const char* format, double value)
{
    // snprintf cuts off what does not fit; the longest texts asked for here, nine digits with sign
    // and exponent, need far less. The decimal sign follows LC_NUMERIC, so this is a reference for
    // the writer only in a locale with a decimal point.
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
}

TEST(JsonWriter, TopLevelMembers)
{
    JsonWriter w = TopLevel();
    JsonWriteFloat(w, "totalDuration", 30.0f);
    JsonWriteInt(w, "version", 5);
    // Comma, newline and indent go before a member, so the text ends right after the last value
    // and needComma stays set for the next one.
    EXPECT_EQ(w.out, "{\n  \"totalDuration\": 30,\n  \"version\": 5");
    EXPECT_TRUE(w.needComma);
}

TEST(JsonWriter, DocumentLayout)
{
    JsonWriter w = TopLevel();
    JsonWriteStringValue(w, "format", "Quorvane");
    JsonWriteBool(w, "on", true);
    JsonWriteBool(w, "off", false);
    // INT32_MIN has no positive counterpart in 32 bits; code that negated it before printing the
    // digits would overflow.
    JsonWriteInt(w, "min", INT32_MIN);
    // A bracket after a key goes on its own line at the key's indent, which leaves a space between
    // the colon and the newline. Ending an array must set needComma even if it was empty, or
    // "list" would follow without a comma.
    JsonWriteKey(w, "empty");
    JsonBeginArray(w);
    JsonEndArray(w);
    JsonWriteKey(w, "list");
    JsonBeginArray(w);
    JsonWriteFloatElement(w, 0.5f);
    JsonWriteStringElement(w, "s");
    JsonBeginObject(w);
    JsonWriteInt(w, "s", 1);
    JsonWriteInt(w, "l", -2);
    JsonEndObject(w);
    JsonBeginObject(w);
    JsonEndObject(w);
    JsonEndArray(w);
    JsonWriteKey(w, "obj");
    JsonBeginObject(w);
    JsonWriteFloat(w, "x", -1.5f);
    JsonEndObject(w);
    w.depth = 0;
    w.out += "\n}";

    EXPECT_EQ(w.out,
              "{\n"
              "  \"format\": \"Quorvane\",\n"
              "  \"on\": true,\n"
              "  \"off\": false,\n"
              "  \"min\": -2147483648,\n"
              "  \"empty\": \n"
              "  [\n"
              "  ],\n"
              "  \"list\": \n"
              "  [\n"
              "    0.5,\n"
              "    \"s\",\n"
              "    {\n"
              "      \"s\": 1,\n"
              "      \"l\": -2\n"
              "    },\n"
              "    {\n"
              "    }\n"
              "  ],\n"
              "  \"obj\": \n"
              "  {\n"
              "    \"x\": -1.5\n"
              "  }\n"
              "}");
}

struct FloatCase {
    float value;
    const char* expected;
};

TEST(JsonWriter, FloatFormat)
{
    // As with "%.6g", exponents below -4 or from 6 up switch to scientific notation: 0.0001 stays,
    // 0.00001 becomes 1e-05. The choice is made after rounding, so 999999.5 first rounds to
    // 1000000 and then comes out as 1e+06.
    const FloatCase cases[] = {
        {30.0f, "30"},          {0.1f, "0.1"},
        {1e-7f, "1e-07"},       {1234567.0f, "1.23457e+06"},
        {123456.0f, "123456"},  {-0.5f, "-0.5"},
        {0.0f, "0"},            {-0.0f, "-0"},
        {0.0001f, "0.0001"},    {0.00001f, "1e-05"},
        {1e20f, "1e+20"},       {3.4028235e38f, "3.40282e+38"},
        {1e-45f, "1.4013e-45"}, {999999.5f, "1e+06"},
    };
    for (const FloatCase& c : cases) {
        JsonWriter w;
        JsonWriteFloat(w, "k", c.value);
        EXPECT_EQ(w.out, std::string("\n\"k\": ") + c.expected) << c.expected;
    }
}

// The writer formats without printf so that the process locale cannot change it; it must still match
// "%.6g" and "%.4g" of the C locale byte for byte.
TEST(JsonWriter, NumbersMatchPrintf)
{
    // Values near the points where rounding adds a digit or changes the form, with the largest and
    // the smallest positive float. They head the list, so the loop over full blocks is sure to
    // reach them.
    std::vector<float> values = {0.5f,       1.0f / 3.0f, 2.0f / 3.0f, 9.9999995f, 99999.95f, 0.00012345f, 1.5e-38f,
                                 16777216.0f, 0.9999f,     0.99995f,    1.00005f,   12345.5f,  1.0625f,     1.1875f,
                                 1234.5f,     1235.5f,     999999.5f,   123456.5f,  9999.5f,   0.000099995f, 1e-5f,
                                 3.4028235e38f, 1e-45f,    1e10f,       9.5e-5f,    99995.0f,  0.0001f,     7e22f};
    // Multiples of a power of two hit exact ties between two roundings, which must go to the even digit.
    for (int i = 0; i < 40000; ++i) {
        // Steps of 1/16 tie at four digits: 1.0625 goes down to 1.062 and 1.1875 up to 1.188. The
        // second series ties at six digits from i = 3125 on, where 100000.5 becomes 100000.
        values.push_back(static_cast<float>(i) * 0.0625f);
        values.push_back(static_cast<float>(i) * 32.0f + 0.5f);
    }
    // The fixed seed repeats the same values on each run. It must not be zero, since shifts and
    // xors of zero give zero again.
    uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Using random bits as a float's bit pattern spreads the samples over all exponents.
        // Infinities and NaNs are dropped because the writer replaces them.
        uint32_t bits = static_cast<uint32_t>(state);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f)) values.push_back(f);
        // Also values of everyday magnitude with few digits, where rounding ties are common.
        values.push_back(static_cast<float>(static_cast<int64_t>(state >> 40) % 2000001 - 1000000) / 1000.0f);
    }

    std::array<float, 256> curve{};
    // Takes full blocks of 256, the size of a curve, so a shorter tail of the list is not
    // compared.
    for (size_t start = 0; start + curve.size() <= values.size(); start += curve.size()) {
        std::string expectedElements;
        std::string expectedCurve = "\n\"c\": [";
        JsonWriter elements;
        for (size_t i = 0; i < curve.size(); ++i) {
            curve[i] = values[start + i];
            JsonWriteFloatElement(elements, curve[i]);
            expectedElements += (i ? ",\n" : "\n") + Printf("%.6g", curve[i]);
            expectedCurve += (i ? "," : "") + Printf("%.4g", curve[i]);
        }
        JsonWriter w;
        JsonWriteCurve256(w, "c", curve);
        ASSERT_EQ(elements.out, expectedElements);
        ASSERT_EQ(w.out, expectedCurve + "]");
    }
}

TEST(JsonWriter, Escaping)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"\x01", "\"\\u0001\""},
        {"a\tb", "\"a\\tb\""},
        {"\n\r", "\"\\n\\r\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        JsonWriter w;
        JsonWriteEscaped(w, c.text);
        EXPECT_EQ(w.out, c.expected);
        EXPECT_TRUE(w.needComma);
    }
}

TEST(JsonWriter, Curve256IsOneLine)
{
    std::array<float, 256> curve;
    // Dividing by 255 makes the first point 0 and the last exactly 1. Point 1 is 0.00392157, which
    // four digits turn into 0.003922.
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<float>(i) / 255.0f;
    JsonWriter w = TopLevel();
    JsonWriteInt(w, "before", 1);
    JsonWriteCurve256(w, "weight", curve.data());
    JsonWriteInt(w, "after", 2);

    // The curve has the only brackets in this text, so the first of each kind marks its ends.
    const size_t open = w.out.find('[');
    const size_t close = w.out.find(']');
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const std::string inside = w.out.substr(open + 1, close - open - 1);
    EXPECT_EQ(std::count(inside.begin(), inside.end(), ','), 255);
    EXPECT_EQ(inside.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(w.out.substr(0, open + 1), "{\n  \"before\": 1,\n  \"weight\": [");
    EXPECT_EQ(inside.substr(0, 20), "0,0.003922,0.007843,");
    EXPECT_EQ(inside.substr(inside.size() - 2), ",1");
    EXPECT_EQ(w.out.substr(close), "],\n  \"after\": 2");
}

TEST(JsonWriter, NonFiniteNeverWritten)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        float fallback;
        const char* expected;
    };
    // A value that is not finite gives way to the fallback, and a fallback that is not finite
    // either gives way to 0, as in the last two cases.
    const Case cases[] = {{nan, 1.0f, "1"}, {inf, 0.25f, "0.25"}, {-inf, 0.0f, "0"}, {nan, nan, "0"}, {inf, -inf, "0"}};
    for (const Case& c : cases) {
        JsonWriter w;
        // Has to be paired with GetCapturedStderr before the next round, since GoogleTest allows
        // one capture of a stream at a time.
        testing::internal::CaptureStderr();
        JsonWriteFloat(w, "gain", c.value, c.fallback);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.out, std::string("\n\"gain\": ") + c.expected);
        EXPECT_EQ(log, std::string("[Json] non-finite value for \"gain\" written as ") + c.expected + "\n");
    }

    JsonWriter defaulted;
    testing::internal::CaptureStderr();
    JsonWriteFloat(defaulted, "time", nan);
    JsonWriteFloatElement(defaulted, -inf);
    JsonWriteFloatElement(defaulted, inf, 2.0f);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(defaulted.out, "\n\"time\": 0,\n0,\n2");

    std::array<float, 256> curve;
    curve.fill(0.5f);
    // The bad points sit at both ends and inside the curve, so replacing them must not disturb the
    // commas. All three become 0 but share one log line.
    curve[0] = nan;
    curve[7] = inf;
    curve[255] = -inf;
    JsonWriter w;
    testing::internal::CaptureStderr();
    JsonWriteCurve256(w, "intensity", curve);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.out.substr(0, 24), "\n\"intensity\": [0,0.5,0.5");
    EXPECT_EQ(w.out.substr(w.out.size() - 7), ",0.5,0]");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line per curve: " << log;
    EXPECT_NE(log.find("[Json]"), std::string::npos);
    EXPECT_NE(log.find("intensity"), std::string::npos);

    // Also covers index 7, which the checks on the two ends do not reach. The key names contain
    // neither word, so a match could only come from a number.
    for (const std::string& text : {defaulted.out, w.out}) {
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    }
}

TEST(JsonWriter, RoundTripThroughReader)
{
    // Each byte value once. The run contains bytes that are not valid UTF-8, and writer and reader
    // both have to pass them on unchanged.
    std::string allBytes;
    for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
    std::array<float, 256> curve;
    // Multiples of 1/8 from -1 to 1, such as -0.875, fit into four digits, so they come back
    // exactly although this curve format rounds.
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<float>(i % 17) * 0.125f - 1.0f;

    JsonWriter w = TopLevel();
    JsonWriteStringValue(w, "bytes", allBytes);
    JsonWriteFloat(w, "f", -123.25f);
    JsonWriteInt(w, "i", INT32_MAX);
    JsonWriteBool(w, "b", true);
    JsonWriteCurve256(w, "curve", curve);
    JsonWriteKey(w, "events");
    JsonBeginArray(w);
    for (int e = 0; e < 3; ++e) {
        JsonBeginObject(w);
        JsonWriteFloat(w, "time", static_cast<float>(e) * 1.5f);
        JsonWriteKey(w, "tags");
        JsonBeginArray(w);
        JsonWriteStringElement(w, "t" + std::to_string(e));
        JsonWriteFloatElement(w, 0.75f);
        JsonEndArray(w);
        JsonEndObject(w);
    }
    JsonEndArray(w);
    w.depth = 0;
    w.out += "\n}";

    const JsonValue doc = JsonParseDocument(w.out);
    EXPECT_EQ(JsonObjectGet(doc, "bytes").text(), allBytes);
    // The fallbacks in these checks differ from the values written, so a missing member cannot
    // pass by chance. The time check uses -1 because event 0 really has time 0.
    EXPECT_EQ(JsonGetFloat(JsonObjectGet(doc, "f"), 0.0f), -123.25f);
    EXPECT_EQ(JsonGetInt(JsonObjectGet(doc, "i"), 0), INT32_MAX);
    EXPECT_TRUE(JsonGetBool(JsonObjectGet(doc, "b"), false));
    const JsonValue& readCurve = JsonObjectGet(doc, "curve");
    ASSERT_EQ(JsonArraySize(readCurve), 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(JsonGetFloat(JsonArrayAt(readCurve, i), 9.0f), curve[i]) << i;
    const JsonValue& events = JsonObjectGet(doc, "events");
    ASSERT_EQ(JsonArraySize(events), 3);
    for (int e = 0; e < 3; ++e) {
        const JsonValue& event = JsonArrayAt(events, e);
        EXPECT_EQ(JsonGetFloat(JsonObjectGet(event, "time"), -1.0f), static_cast<float>(e) * 1.5f);
        const JsonValue& tags = JsonObjectGet(event, "tags");
        ASSERT_EQ(JsonArraySize(tags), 2);
        EXPECT_EQ(JsonArrayAt(tags, 0).text(), "t" + std::to_string(e));
        EXPECT_EQ(JsonGetFloat(JsonArrayAt(tags, 1), 0.0f), 0.75f);
    }
}

// Restores the numeric locale when a test ends, whatever happens.
struct NumericLocaleGuard {
    // Copied into a string, as a later setlocale call may overwrite the buffer that the pointer
    // refers to.
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    ~NumericLocaleGuard() { std::setlocale(LC_NUMERIC, saved.c_str()); }
};

TEST(JsonLocale, NumbersIgnoreDecimalComma)
{
    // Has to come before the first setlocale call below, or it would save the changed locale.
    NumericLocaleGuard guard;
    const char* found = nullptr;
    // Systems spell these names differently. For a name it does not know, setlocale returns null
    // and leaves the locale as it was.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "fr_FR"}) {
        if (std::setlocale(LC_NUMERIC, name)) {
            found = name;
            break;
        }
    }
    if (!found) GTEST_SKIP() << "no locale with a decimal comma is installed";
    // Makes sure the locale really affects printf; otherwise the checks below would prove nothing.
    ASSERT_EQ(Printf("%.1f", 0.5), "0,5") << found << " should use a decimal comma";

    JsonWriter w;
    JsonWriteFloat(w, "a", 0.5f);
    JsonWriteFloatElement(w, 1234567.0f);
    std::array<float, 256> curve;
    curve.fill(0.25f);
    JsonWriteCurve256(w, "c", curve);
    const std::string expected = "\n\"a\": 0.5,\n1.23457e+06,\n\"c\": [0.25,";
    EXPECT_EQ(w.out.substr(0, expected.size()), expected);

    // A reader built on strtod would stop at the dot in this locale and take 0.5 for 0.
    const JsonValue doc = JsonParseDocument("[0.5, -1.25e3, 2.75]");
    ASSERT_EQ(JsonArraySize(doc), 3);
    EXPECT_EQ(JsonArrayAt(doc, 0).number(), 0.5);
    EXPECT_EQ(JsonArrayAt(doc, 1).number(), -1250.0);
    EXPECT_EQ(JsonArrayAt(doc, 2).number(), 2.75);
}

// ---- Lossless numbers ----

// The number a lossless writer put out, read back as the project reader reads it (a double narrowed to
// float), and the text it took.
struct Written {
    std::string text;
    float back;
};

Written Lossless(float value)
{
    JsonWriter w = TopLevel();
    JsonWriteFloatLossless(w, "v", value);
    // Taken before the closing brace is added, so all that follows the colon and space is the
    // number.
    const std::string text = w.out.substr(w.out.find(": ") + 2);
    w.out += "}";
    return {text, JsonGetFloat(JsonObjectGet(JsonParseDocument(w.out), "v"), -99.0f)};
}

TEST(JsonWriter, LosslessNumbersKeepTheShortFormWhereItHoldsTheFloat)
{
    struct Case {
        float value;
        const char* text;
    };
    // 0.769231 would read back as another float, so that value needs nine digits, while 0.0944849
    // already gives the right one. The long text shows the stored float and not the literal:
    // 0.612345678 becomes 0.612345695.
    const Case cases[] = {
        {0.5f, "0.5"},  {0.1f, "0.1"},          {30.0f, "30"}, {1e-07f, "1e-07"},        {-0.25f, "-0.25"},
        {0.8f, "0.8"},  {-24.0f, "-24"},        {0.0f, "0"},   {0.769230783f, "0.769230783"},
        {0.612345678f, "0.612345695"},           {1234567.0f, "1234567"},
        {0.0944849029f, "0.0944849"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Written written = Lossless(c.value);
        EXPECT_EQ(written.text, c.text);
        EXPECT_EQ(written.back, c.value);
    }
    // Every float of a sweep reads back as itself; those six digits hold keep the "%.6g" text.
    for (uint32_t bits = 0x3c000000u; bits < 0x40000000u; bits += 0x00012345u) {
        float value;
        // For positive floats a larger bit pattern means a larger value, so the sweep climbs from
        // 0x3c000000, which is 0.0078125, to just below 0x40000000, which is 2.
        std::memcpy(&value, &bits, sizeof value);
        const Written written = Lossless(value);
        ASSERT_EQ(written.back, value) << written.text;
        const std::string shortText = Printf("%.6g", static_cast<double>(value));
        if (static_cast<float>(std::strtod(shortText.c_str(), nullptr)) == value) {
            ASSERT_EQ(written.text, shortText);
        } else {
            // Nine significant digits are enough to tell any two floats apart, so no longer form
            // is needed.
            ASSERT_EQ(written.text, Printf("%.9g", static_cast<double>(value)));
        }
    }
    // Not finite: the fallback, as JsonWriteFloat does.
    EXPECT_EQ(Lossless(std::numeric_limits<float>::quiet_NaN()).text, "0");
}

// "%.<precision>g" when that reads back (as a double narrowed to float) as the value, else "%.9g".
std::string LosslessReference(float value, int precision)
{
    // Any precision other than 6 means four digits. One third at precision 4 gives 0.3333, which
    // reads back as another float, so the result is 0.333333343.
    const std::string shortText = Printf(precision == 6 ? "%.6g" : "%.4g", static_cast<double>(value));
    if (static_cast<float>(std::strtod(shortText.c_str(), nullptr)) == value) return shortText;
    return Printf("%.9g", static_cast<double>(value));
}

TEST(JsonWriter, LosslessNumbersMatchPrintfAcrossTheWholeFloatRange)
{
    // A sweep over every binade of both signs (denormals to the largest float), with the floats next to
    // each power of two, where the gaps below and above differ; list elements ("%.6g" form) and curve
    // points ("%.4g" form) each against the printf reference.
    std::vector<float> values;
    for (uint32_t bits = 1; bits < 0x7f800000u; bits += 0x0002f0bu) {
        // Clearing the low 23 bits gives the power of two that starts the binade. For 0x3fc00000,
        // which is 1.5, that is 0x3f800000 or 1.0, with 0x3f7fffff and 0x3f800001 as its
        // neighbours.
        for (const uint32_t near : {bits, (bits & 0xff800000u), (bits & 0xff800000u) - 1, (bits & 0xff800000u) + 1}) {
            float value;
            std::memcpy(&value, &near, sizeof value);
            if (!std::isfinite(value)) continue;  // the bit below the lowest binade wraps around to a NaN
            values.push_back(value);
            values.push_back(-value);
        }
    }
    // Cuts the list to a multiple of 256, so 1000 values would become 768. The spans below have a
    // fixed extent and need 256 elements each.
    values.resize(values.size() / 256 * 256);
    for (const float value : values) {
        JsonWriter w;
        JsonWriteFloatElementLossless(w, value);
        // substr(1) skips the newline written before the element. "%a" shows the float exactly in
        // a failure message.
        ASSERT_EQ(w.out.substr(1), LosslessReference(value, 6)) << Printf("%a", static_cast<double>(value));
    }
    for (size_t start = 0; start < values.size(); start += 256) {
        JsonWriter w;
        JsonWriteCurve256Lossless(w, "c", std::span<const float, 256>(values.data() + start, 256));
        std::string expected = "\n\"c\": [";
        for (size_t i = start; i < start + 256; ++i) {
            expected += LosslessReference(values[i], 4);
            expected += i + 1 < start + 256 ? "," : "]";
        }
        ASSERT_EQ(w.out, expected);
    }
}

TEST(JsonWriter, LosslessListsAndCurves)
{
    JsonWriter w = TopLevel();
    const std::array<float, 3> values = {0.25f, 0.885913014f, 0.769230783f};
    JsonWriteFloatLinesLossless(w, "lines", values);
    std::array<float, 256> curve{};
    curve.fill(0.3f);
    // Only this point needs nine digits; its neighbours have to keep the short 0.3, as the form is
    // chosen for each point.
    curve[5] = 0.123456789f;
    JsonWriteCurve256Lossless(w, "curve", curve);
    JsonWriteKey(w, "list");
    JsonBeginArray(w);
    JsonWriteFloatElementLossless(w, 0.212345678f);
    JsonWriteFloatElementLossless(w, 0.2f);
    JsonEndArray(w);
    w.out += "\n}";
    EXPECT_NE(w.out.find("\"lines\": \n  [\n    0.25,\n    0.885913,\n    0.769230783\n  ]"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("[0.3,0.3,0.3,0.3,0.3,0.123456791,0.3,"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("    0.212345675,\n    0.2\n"), std::string::npos) << w.out;
    const JsonValue doc = JsonParseDocument(w.out);
    const JsonValue& read = JsonObjectGet(doc, "curve");
    for (size_t i = 0; i < curve.size(); ++i) ASSERT_EQ(JsonGetFloat(JsonArrayAt(read, static_cast<int32_t>(i)), -1.0f), curve[i]);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(JsonGetFloat(JsonArrayAt(JsonObjectGet(doc, "lines"), i), -1.0f), values[static_cast<size_t>(i)]);
}

}  // namespace
